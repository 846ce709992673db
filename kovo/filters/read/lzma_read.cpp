// lzma read filter: the single-stream "alone" form that lzma-utils and
// `xz --format=lzma` write: a properties byte, a 32-bit dictionary size, a
// 64-bit uncompressed size (all ones when unknown, which then needs an end
// marker) and the range-coded data. The header has no magic, so the bid
// weighs what common writers put there: the default properties 0x5D (or
// 0x5E), an unknown size, and a dictionary size that is a power of two or a
// whole number of MiB in the range the lzma presets use.
//
// Data after the end of the stream is ignored; a second stream is not
// decoded. Decoding runs under a memory limit, so a dictionary size in the
// header cannot make the filter allocate without bound.

#include "kovo.h"
#include "core/core_endian.h"
#include "filters/read/lzmadec.h"
#include "core/core.h"
#include "read/read_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr size_t kBidBytes = 14;
// The header and the range coder's first five bytes: no stream is shorter.
constexpr size_t kInitBytes = 18;
constexpr unsigned kMaxProperties = (4 * 5 + 4) * 9 + 8;
constexpr size_t kDictOff = 1;
constexpr size_t kSizeOff = 5;
constexpr size_t kOutBlockSize = 64 * 1024;

struct private_data {
  lzmadec_stream stream{};
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;
  int64_t total_out = 0;
  char eof = 0;
};

} // namespace

static int lzma_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int lzma_bidder_init(struct kovo_read_filter *);
static ssize_t lzma_filter_read(struct kovo_read_filter *, const void **);
static int lzma_filter_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops lzma_filter_ops = {.read = lzma_filter_read,
                                                         .close = lzma_filter_close};

static constexpr kovo_read_bidder_ops lzma_bidder_ops = {
    .bid = lzma_bidder_bid,
    .init = lzma_bidder_init,
};

int kovo_read_support_compression_lzma(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_lzma");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  kovo_clear_error(_a);
  return detail::read_register_bidder(a, lzma_bidder_ops, nullptr);
}

static int lzma_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(upstream, kBidBytes, nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  if (p[0] > kMaxProperties) return 0;
  if (p[0] == 0x5d || p[0] == 0x5e) bits += 8;
  if (detail::le64dec(p + kSizeOff) == UINT64_MAX) bits += 64;
  const uint32_t dict = detail::le32dec(p + kDictOff);
  const bool power_of_two =
      (dict & (dict - 1)) == 0 && dict >= (uint32_t{1} << 12) && dict <= (uint32_t{1} << 27);
  if (power_of_two) {
    bits += 32;
  } else if (dict >= 0x300000 && dict <= 0x3f00000 && (dict % (uint32_t{1} << 20)) == 0 && bits == 72) {
    // Whole MiB sizes come from the presets of the old lzma tools; taken
    // only when the rest of the header looks like theirs as well.
    bits += 32;
  } else {
    return 0;
  }
  return bits;
}

static void release_state(struct kovo_read_filter *self) {
  delete static_cast<struct private_data *>(self->data);
  self->data = nullptr;
}

static int lzma_bidder_init(struct kovo_read_filter *self) {
  struct kovo *a = &self->archive->archive;
  self->code = KOVO_COMPRESSION_LZMA;
  self->name = "lzma";
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) state->out_block.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
  if (state == nullptr || state->out_block == nullptr) {
    delete state;
    kovo_set_error(a, ENOMEM, "Can't allocate data for lzma decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->ops = &lzma_filter_ops;
  state->out_block_size = kOutBlockSize;

  ssize_t avail_in = 0;
  const void *in = detail::read_filter_ahead(self->upstream, kInitBytes, &avail_in);
  if (in == nullptr) {
    // A stream shorter than the smallest one possible is cut off.
    if (avail_in >= 0) kovo_set_error(a, KOVO_ERRNO_MISC, "Insufficient compressed data");
    release_state(self);
    return KOVO_FATAL;
  }
  // The dictionary, its size after the properties byte, is the bulk of
  // what the decoder holds.
  if (detail::read_check_memory(self->archive, "lzma dictionary",
                                detail::le32dec(static_cast<const unsigned char *>(in) + 1)) != KOVO_OK) {
    release_state(self);
    return KOVO_FATAL;
  }
  state->stream.next_in = static_cast<const unsigned char *>(in);
  state->stream.avail_in = static_cast<size_t>(avail_in);
  state->stream.next_out = state->out_block.get();
  state->stream.avail_out = state->out_block_size;
  const int ret = detail::lzmadec_init(&state->stream);
  detail::read_filter_consume(self->upstream, static_cast<int64_t>(state->stream.total_in));
  if (ret == LZMADEC_OK) return KOVO_OK;

  kovo_set_error(a, KOVO_ERRNO_MISC, "Internal error initializing lzma library");
  if (ret == LZMADEC_HEADER_ERROR) {
    kovo_clear_error(a);
    kovo_set_error(a, KOVO_ERRNO_MISC, "Internal error initializing compression library: invalid header");
  } else if (ret == LZMADEC_MEM_ERROR) {
    kovo_clear_error(a);
    kovo_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
  }
  release_state(self);
  return KOVO_FATAL;
}

static ssize_t lzma_filter_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  lzmadec_stream &s = state->stream;

  s.next_out = state->out_block.get();
  s.avail_out = state->out_block_size;
  while (s.avail_out > 0 && !state->eof) {
    ssize_t avail_in = 0;
    const void *in = detail::read_filter_ahead(self->upstream, 1, &avail_in);
    if (in == nullptr && avail_in < 0) return KOVO_FATAL;
    const bool finish = in == nullptr;
    s.next_in = static_cast<const unsigned char *>(in);
    s.avail_in = finish ? 0 : static_cast<size_t>(avail_in);
    const uint64_t in_before = s.total_in;
    const int ret = detail::lzmadec_decode(&s, finish);
    switch (ret) {
    case LZMADEC_STREAM_END:
      state->eof = 1;
      [[fallthrough]];
    case LZMADEC_OK:
      detail::read_filter_consume(self->upstream, static_cast<int64_t>(s.total_in - in_before));
      break;
    case LZMADEC_BUF_ERROR:
      kovo_set_error(a, KOVO_ERRNO_MISC, "Insufficient compressed data");
      return KOVO_FATAL;
    default:
      kovo_set_error(a, KOVO_ERRNO_MISC, "Lzma decompression failed");
      return KOVO_FATAL;
    }
  }
  const size_t produced = state->out_block_size - s.avail_out;
  state->total_out += static_cast<int64_t>(produced);
  *p = produced == 0 ? nullptr : state->out_block.get();
  return static_cast<ssize_t>(produced);
}

static int lzma_filter_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  if (state == nullptr) return KOVO_OK;
  int ret = KOVO_OK;
  if (detail::lzmadec_end(&state->stream) != LZMADEC_OK) {
    const char *name = kovo_compression_name(&self->archive->archive);
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Failed to clean up %s compressor",
                   name != nullptr ? name : self->name);
    ret = KOVO_FATAL;
  }
  release_state(self);
  return ret;
}
