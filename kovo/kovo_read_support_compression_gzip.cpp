// gzip read filter: a sequence of gzip members (RFC 1952) decoded as one
// stream. zlib inflates the raw deflate data straight out of the upstream's
// look-ahead window; the member header is parsed here and dropped.
//
// After a member, anything that is not a complete gzip header (the zero
// blocks tape drivers and some archivers pad with, trailing junk, a cut-off
// header) ends the data quietly. Each member's trailer is checked: a CRC-32
// or length (mod 2^32) that disagrees with the decoded data is an error on
// the read that reaches it.
//
// The header's file name and comment are NUL-terminated and could be any
// length; each is limited to 64 KiB so that the look-ahead stays bounded. A
// header that passes the magic test but breaks that limit is claimed and
// then refused with a message, rather than passed over as "not gzip".
//
// Not supported: the header CRC is skipped unverified; the name, comment
// and modification time are not reported.

#include "kovo.h"
#include "kovo_endian.h"
#include "kovo_private.h"
#include "kovo_read_private.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Fixed part of a member header.
constexpr size_t kFixedHeader = 10;
constexpr unsigned char kId1 = 0x1f, kId2 = 0x8b, kMethodDeflate = 8;
constexpr size_t kFlagsOff = 3;
constexpr size_t kExtraLenOff = 10;
constexpr unsigned kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;
constexpr unsigned kFlagReserved = 0xe0;
// The longest file name or comment accepted, its NUL included.
constexpr size_t kMaxHeaderText = 64 * 1024;
// CRC-32 and input size.
constexpr size_t kTrailer = 8;
constexpr size_t kOutBlockSize = 64 * 1024;

struct private_data {
  z_stream stream;
  char in_stream;
  unsigned char *out_block;
  size_t out_block_size;
  char eof;
  // Running CRC-32 and length (mod 2^32) of the current member's output.
  uLong crc;
  uint32_t member_size;
};

// `failed`: the upstream's look-ahead failed, which must not pass for the
// end of the input (the stream would end quietly, as if complete).
enum class header_result { absent, present, too_long, failed };

} // namespace

static int gzip_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int gzip_init(struct kovo_read_filter *);
static ssize_t gzip_read(struct kovo_read_filter *, const void **);
static int gzip_close(struct kovo_read_filter *);

int kovo_read_support_compression_gzip(struct kovo *_a) {
  __kovo_check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_gzip");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  return __kovo_read_register_bidder(a, nullptr, gzip_bid, gzip_init, nullptr, nullptr);
}

// Passes a NUL-terminated header field starting at *len, extending the
// look-ahead as the scan proceeds. The NUL is part of the header.
static header_result skip_header_text(struct kovo_read_filter *up, size_t *len, const unsigned char **p,
                                      ssize_t *avail) {
  const size_t start = *len;
  for (;;) {
    if (*len - start >= kMaxHeaderText) return header_result::too_long;
    if (*len >= static_cast<size_t>(*avail)) {
      *p = static_cast<const unsigned char *>(__kovo_read_filter_ahead(up, *len + 1, avail));
      if (*p == nullptr) return *avail < 0 ? header_result::failed : header_result::absent;
    }
    if ((*p)[(*len)++] == 0) return header_result::present;
  }
}

// Examines the member header at the head of `up` without consuming it.
// On `present`, *len is the header's whole length and *bits the bid.
static header_result examine_header(struct kovo_read_filter *up, size_t *len, int *bits) {
  ssize_t avail = 0;
  const unsigned char *p = static_cast<const unsigned char *>(__kovo_read_filter_ahead(up, kFixedHeader, &avail));
  *bits = 0;
  if (p == nullptr && avail < 0) return header_result::failed;
  if (p == nullptr || avail == 0) return header_result::absent;
  if (p[0] != kId1) return header_result::absent;
  *bits += 8;
  if (p[1] != kId2) return header_result::absent;
  *bits += 8;
  if (p[2] != kMethodDeflate) return header_result::absent;
  *bits += 8;
  const unsigned flags = p[kFlagsOff];
  if ((flags & kFlagReserved) != 0) return header_result::absent;
  *bits += 3;
  // Modification time, extra flags and operating system are not examined.
  *len = kFixedHeader;
  if (flags & kFlagExtra) {
    p = static_cast<const unsigned char *>(__kovo_read_filter_ahead(up, *len + 2, &avail));
    if (p == nullptr) return avail < 0 ? header_result::failed : header_result::absent;
    *len += 2 + __kovo_le16dec(p + kExtraLenOff);
  }
  if (flags & kFlagName) {
    const header_result r = skip_header_text(up, len, &p, &avail);
    if (r != header_result::present) return r;
  }
  if (flags & kFlagComment) {
    const header_result r = skip_header_text(up, len, &p, &avail);
    if (r != header_result::present) return r;
  }
  if (flags & kFlagHcrc) *len += 2;
  // Every byte of the header, the extra field's included, must be there.
  if (__kovo_read_filter_ahead(up, *len, &avail) == nullptr)
    return avail < 0 ? header_result::failed : header_result::absent;
  return header_result::present;
}

static int gzip_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  size_t len = 0;
  int bits = 0;
  // An over-long name still shows a gzip stream; the read then says why it
  // cannot be decoded.
  const header_result h = examine_header(upstream, &len, &bits);
  if (h == header_result::absent || h == header_result::failed) return 0;
  return bits;
}

static int gzip_init(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(std::calloc(1, sizeof(struct private_data)));
  auto *out_block = static_cast<unsigned char *>(std::malloc(kOutBlockSize));
  if (state == nullptr || out_block == nullptr) {
    std::free(out_block);
    std::free(state);
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for gzip decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->name = "gzip";
  self->code = KOVO_COMPRESSION_GZIP;
  self->read = gzip_read;
  self->skip = nullptr;
  self->close = gzip_close;
  state->out_block = out_block;
  state->out_block_size = kOutBlockSize;
  state->in_stream = 0;
  return KOVO_OK;
}

// Consumes the next member's header and starts inflate. KOVO_EOF when no
// member follows.
static int consume_header(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  size_t len = 0;
  int bits = 0;
  const header_result h = examine_header(self->upstream, &len, &bits);
  if (h == header_result::failed) return KOVO_FATAL;  // the upstream set the message
  if (h == header_result::absent) return KOVO_EOF;
  if (h == header_result::too_long) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip header file name or comment longer than %d bytes",
                   static_cast<int>(kMaxHeaderText));
    return KOVO_FATAL;
  }
  __kovo_read_filter_consume(self->upstream, static_cast<int64_t>(len));

  state->stream = z_stream{};
  // Raw deflate: the gzip wrapper has been taken off here.
  const int ret = inflateInit2(&state->stream, -15);
  switch (ret) {
  case Z_OK:
    break;
  case Z_STREAM_ERROR:
    kovo_set_error(a, KOVO_ERRNO_MISC,
                   "Internal error initializing compression library: invalid setup parameter");
    return KOVO_FATAL;
  case Z_MEM_ERROR:
    kovo_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
    return KOVO_FATAL;
  case Z_VERSION_ERROR:
    kovo_set_error(a, KOVO_ERRNO_MISC,
                   "Internal error initializing compression library: invalid library version");
    return KOVO_FATAL;
  default:
    kovo_set_error(a, KOVO_ERRNO_MISC, "Internal error initializing compression library:  Zlib error %d", ret);
    return KOVO_FATAL;
  }
  state->in_stream = 1;
  state->crc = crc32(0L, Z_NULL, 0);
  state->member_size = 0;
  return KOVO_OK;
}

// A look-ahead that came back empty: keep the upstream's message if it
// failed, name the truncation if the input simply ended.
static int truncated(struct kovo_read_filter *self, ssize_t avail) {
  if (avail >= 0) kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Truncated gzip input");
  return KOVO_FATAL;
}

// Ends the member: inflate is released and the trailer checked against what
// was decoded.
static int consume_trailer(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  state->in_stream = 0;
  if (inflateEnd(&state->stream) != Z_OK) {
    kovo_set_error(a, KOVO_ERRNO_MISC, "Failed to clean up gzip decompressor");
    return KOVO_FATAL;
  }
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(__kovo_read_filter_ahead(self->upstream, kTrailer, &avail));
  if (p == nullptr) return truncated(self, avail);
  const uint32_t stored_crc = __kovo_le32dec(p);
  const uint32_t stored_size = __kovo_le32dec(p + 4);
  if (stored_crc != static_cast<uint32_t>(state->crc)) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip CRC-32 mismatch: trailer says 0x%x, data gives 0x%x",
                   static_cast<unsigned>(stored_crc), static_cast<unsigned>(state->crc));
    return KOVO_FATAL;
  }
  if (stored_size != state->member_size) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip length mismatch: trailer says %u, data gives %u",
                   static_cast<unsigned>(stored_size), static_cast<unsigned>(state->member_size));
    return KOVO_FATAL;
  }
  __kovo_read_filter_consume(self->upstream, kTrailer);
  return KOVO_OK;
}

static ssize_t gzip_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  z_stream &s = state->stream;
  size_t produced = 0;

  while (produced < state->out_block_size && !state->eof) {
    if (!state->in_stream) {
      const int r = consume_header(self);
      if (r == KOVO_EOF) {
        state->eof = 1;
        break;
      }
      if (r != KOVO_OK) return r;
    }
    ssize_t avail_in = 0;
    const void *in = __kovo_read_filter_ahead(self->upstream, 1, &avail_in);
    if (in == nullptr) return truncated(self, avail_in);

    unsigned char *const out = state->out_block + produced;
    // zlib counts in uInt; a larger window is simply offered in pieces.
    const size_t in_chunk = static_cast<size_t>(avail_in) < UINT32_MAX ? static_cast<size_t>(avail_in) : UINT32_MAX;
    s.next_in = static_cast<Bytef *>(const_cast<void *>(in));
    s.avail_in = static_cast<uInt>(in_chunk);
    s.next_out = out;
    s.avail_out = static_cast<uInt>(state->out_block_size - produced);
    const int ret = inflate(&s, Z_NO_FLUSH);
    const size_t used = in_chunk - s.avail_in;
    const size_t made = state->out_block_size - produced - s.avail_out;
    state->crc = crc32(state->crc, out, static_cast<uInt>(made));
    state->member_size += static_cast<uint32_t>(made);
    produced += made;
    if (ret != Z_OK && ret != Z_STREAM_END) {
      kovo_set_error(a, KOVO_ERRNO_MISC, "gzip decompression failed");
      return KOVO_FATAL;
    }
    __kovo_read_filter_consume(self->upstream, static_cast<int64_t>(used));
    if (ret == Z_STREAM_END) {
      const int r = consume_trailer(self);
      if (r != KOVO_OK) return r;
    } else if (used == 0 && made == 0) {
      // inflate always moves with input and room; standing still means the
      // library refuses the data.
      kovo_set_error(a, KOVO_ERRNO_MISC, "gzip decompression failed");
      return KOVO_FATAL;
    }
  }
  *p = produced == 0 ? nullptr : state->out_block;
  return static_cast<ssize_t>(produced);
}

static int gzip_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  int ret = KOVO_OK;
  if (state == nullptr) return ret;
  if (state->in_stream && inflateEnd(&state->stream) != Z_OK) {
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Failed to clean up gzip compressor");
    ret = KOVO_FATAL;
  }
  std::free(state->out_block);
  std::free(state);
  self->data = nullptr;
  return ret;
}
