// bzip2 read filter: one or more bzip2 streams, decoded by libbz2 as one
// byte stream. Parallel compressors (pbzip2, lbzip2) write one stream per
// chunk, so each stream end is followed by a fresh bid: a further stream is
// decoded, anything else (zero padding, junk, a short tail) ends the data.
//
// libbz2 checks every block's CRC and the stream CRC itself; a mismatch
// comes back as a data error.

#include "kovo.h"
#include "kovo_private.h"
#include "kovo_read_private.h"

#include <bzlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The smallest complete stream: "BZh", the block size digit, the
// end-of-stream signature and its 32-bit CRC.
constexpr size_t kMinStream = 14;
constexpr unsigned char kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
constexpr size_t kOutBlockSize = 64 * 1024;

struct private_data {
  bz_stream stream;
  char *out_block;
  size_t out_block_size;
  char valid;
  char eof;
};

} // namespace

static int bzip2_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int bzip2_init(struct kovo_read_filter *);
static ssize_t bzip2_read(struct kovo_read_filter *, const void **);
static int bzip2_close(struct kovo_read_filter *);
static int bzip2_free(struct kovo_read_filter_bidder *) { return KOVO_OK; }

int kovo_read_support_compression_bzip2(struct kovo *_a) {
  __kovo_check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_bzip2");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  return __kovo_read_register_bidder(a, nullptr, bzip2_bid, bzip2_init, nullptr, bzip2_free);
}

static int bzip2_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p =
      static_cast<const unsigned char *>(__kovo_read_filter_ahead(upstream, kMinStream, nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  if (std::memcmp(p, "BZh", 3) != 0) return 0;
  bits += 24;
  if (p[3] < '1' || p[3] > '9') return 0;
  bits += 5;
  if (std::memcmp(p + 4, kBlockMagic, 6) != 0 && std::memcmp(p + 4, kEndMagic, 6) != 0) return 0;
  bits += 48;
  return bits;
}

static int bzip2_init(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(std::calloc(1, sizeof(struct private_data)));
  auto *out_block = static_cast<char *>(std::malloc(kOutBlockSize));
  if (state == nullptr || out_block == nullptr) {
    std::free(out_block);
    std::free(state);
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for bzip2 decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->code = KOVO_COMPRESSION_BZIP2;
  self->name = "bzip2";
  self->read = bzip2_read;
  self->skip = nullptr;
  self->close = bzip2_close;
  state->out_block = out_block;
  state->out_block_size = kOutBlockSize;
  return KOVO_OK;
}

// Opens the decompressor for the stream at the head of the upstream.
static int start_stream(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  // Keep the output window across the reset of the record.
  char *const next_out = state->stream.next_out;
  const unsigned avail_out = state->stream.avail_out;
  state->stream = bz_stream{};
  int ret = BZ2_bzDecompressInit(&state->stream, 0, 0);
  if (ret == BZ_MEM_ERROR) {
    // The small-memory algorithm needs about half as much.
    state->stream = bz_stream{};
    ret = BZ2_bzDecompressInit(&state->stream, 0, 1);
  }
  if (ret != BZ_OK) {
    int err = KOVO_ERRNO_MISC;
    const char *detail = nullptr;
    switch (ret) {
    case BZ_PARAM_ERROR:
      detail = "invalid setup parameter";
      break;
    case BZ_MEM_ERROR:
      err = ENOMEM;
      detail = "out of memory";
      break;
    case BZ_CONFIG_ERROR:
      detail = "mis-compiled library";
      break;
    }
    kovo_set_error(a, err, "Internal error initializing decompressor%s%s", detail == nullptr ? "" : ": ",
                   detail == nullptr ? "" : detail);
    return KOVO_FATAL;
  }
  state->stream.next_out = next_out;
  state->stream.avail_out = avail_out;
  state->valid = 1;
  return KOVO_OK;
}

static ssize_t bzip2_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  bz_stream &s = state->stream;

  if (state->eof) {
    *p = nullptr;
    return 0;
  }
  s.next_out = state->out_block;
  s.avail_out = static_cast<unsigned>(state->out_block_size);
  for (;;) {
    if (!state->valid) {
      // Another stream may follow. The bid below cannot tell a failed
      // upstream from the end of the input, which would end the data
      // quietly, so a failure is taken here first.
      ssize_t avail = 0;
      if (__kovo_read_filter_ahead(self->upstream, kMinStream, &avail) == nullptr && avail < 0)
        return KOVO_FATAL;  // the upstream set the message
      if (bzip2_bid(self->bidder, self->upstream) == 0) {
        state->eof = 1;
        const size_t produced = state->out_block_size - s.avail_out;
        *p = produced == 0 ? nullptr : state->out_block;
        return static_cast<ssize_t>(produced);
      }
      const int r = start_stream(self);
      if (r != KOVO_OK) return r;
    }
    ssize_t avail_in = 0;
    const void *in = __kovo_read_filter_ahead(self->upstream, 1, &avail_in);
    if (in == nullptr) {
      // Keep the upstream's message if it failed; name the truncation if the
      // input simply ended inside the stream.
      if (avail_in >= 0) kovo_set_error(a, KOVO_ERRNO_MISC, "Truncated bzip2 input");
      return KOVO_FATAL;
    }
    const unsigned in_chunk = static_cast<size_t>(avail_in) < UINT32_MAX ? static_cast<unsigned>(avail_in) : UINT32_MAX;
    const unsigned out_before = s.avail_out;
    s.next_in = static_cast<char *>(const_cast<void *>(in));
    s.avail_in = in_chunk;
    const int ret = BZ2_bzDecompress(&s);
    const unsigned used = in_chunk - s.avail_in;
    __kovo_read_filter_consume(self->upstream, used);
    switch (ret) {
    case BZ_STREAM_END:
      state->valid = 0;
      if (BZ2_bzDecompressEnd(&s) != BZ_OK) {
        kovo_set_error(a, KOVO_ERRNO_MISC, "Failed to clean up decompressor");
        return KOVO_FATAL;
      }
      [[fallthrough]];
    case BZ_OK:
      if (s.avail_out == 0) {
        *p = state->out_block;
        return static_cast<ssize_t>(state->out_block_size);
      }
      if (ret == BZ_OK && used == 0 && s.avail_out == out_before) {
        // With input and room libbz2 always moves; standing still would
        // loop for ever.
        kovo_set_error(a, KOVO_ERRNO_MISC, "bzip decompression failed");
        return KOVO_FATAL;
      }
      break;
    default:
      kovo_set_error(a, KOVO_ERRNO_MISC, "bzip decompression failed");
      return KOVO_FATAL;
    }
  }
}

static int bzip2_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  int ret = KOVO_OK;
  if (state == nullptr) return ret;
  if (state->valid && BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Failed to clean up decompressor");
    ret = KOVO_FATAL;
  }
  std::free(state->out_block);
  std::free(state);
  self->data = nullptr;
  return ret;
}
