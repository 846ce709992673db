// gzip read filter: a sequence of gzip members (RFC 1952) decoded as one
// stream. ISA-L's inflate (several times faster than zlib's on x86-64, and
// keeping the member's CRC-32 as it goes) decodes the raw deflate data
// straight out of the upstream's look-ahead window; the member header is
// parsed here and dropped. The inflater buffers up to 8 bytes of input
// beyond what it has decoded and, at the end of a member, may still hold
// bytes of the trailer there; so the last 8 bytes given to it stay in the
// window (not consumed) until the next call, and at the member's end the
// bytes it held are handed back and the trailer read from the window.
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
#include "core/core_endian.h"
#include "core/core.h"
#include "read/read_private.h"

#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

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
// The most input bytes the inflater keeps in its bit buffer.
constexpr size_t kHeldBack = 8;

struct private_data {
  std::unique_ptr<inflate_state> inflater; // large (its tables): allocated once
  char in_stream = 0;
  // Bytes at the head of the upstream window already given to the
  // inflater but kept there (at most kHeldBack).
  size_t held = 0;
  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size = 0;
  char eof = 0;
  // Length (mod 2^32) of the current member's output; the inflater keeps
  // its CRC-32.
  uint32_t member_size = 0;
};

// `failed`: the upstream's look-ahead failed, which must not pass for the
// end of the input (the stream would end quietly, as if complete).
enum class header_result { absent, present, too_long, failed };

} // namespace

static int gzip_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int gzip_init(struct kovo_read_filter *);
static ssize_t gzip_read(struct kovo_read_filter *, const void **);
static int gzip_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops gzip_filter_ops = {.read = gzip_read, .close = gzip_close};

static constexpr kovo_read_bidder_ops gzip_bidder_ops = {
    .bid = gzip_bid,
    .init = gzip_init,
};

int kovo_read_support_compression_gzip(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_gzip");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  return detail::read_register_bidder(a, gzip_bidder_ops, nullptr);
}

// Passes a NUL-terminated header field starting at *len, extending the
// look-ahead as the scan proceeds. The NUL is part of the header.
static header_result skip_header_text(struct kovo_read_filter *up, size_t *len, const unsigned char **p,
                                      ssize_t *avail) {
  const size_t start = *len;
  for (;;) {
    if (*len - start >= kMaxHeaderText) return header_result::too_long;
    if (*len >= static_cast<size_t>(*avail)) {
      *p = static_cast<const unsigned char *>(detail::read_filter_ahead(up, *len + 1, avail));
      if (*p == nullptr) return *avail < 0 ? header_result::failed : header_result::absent;
    }
    if ((*p)[(*len)++] == 0) return header_result::present;
  }
}

// Examines the member header at the head of `up` without consuming it.
// On `present`, *len is the header's whole length and *bits the bid.
static header_result examine_header(struct kovo_read_filter *up, size_t *len, int *bits) {
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(up, kFixedHeader, &avail));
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
    p = static_cast<const unsigned char *>(detail::read_filter_ahead(up, *len + 2, &avail));
    if (p == nullptr) return avail < 0 ? header_result::failed : header_result::absent;
    *len += 2 + detail::le16dec(p + kExtraLenOff);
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
  if (detail::read_filter_ahead(up, *len, &avail) == nullptr)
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
  // Inflate's window and tables are fixed: its state and the output block.
  if (detail::read_check_memory(self->archive, "gzip decoder", sizeof(inflate_state) + kOutBlockSize) !=
      KOVO_OK)
    return KOVO_FATAL;
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) {
    state->out_block.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
    state->inflater.reset(new (std::nothrow) inflate_state);
  }
  if (state == nullptr || state->out_block == nullptr || state->inflater == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for gzip decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->name = "gzip";
  self->code = KOVO_COMPRESSION_GZIP;
  self->ops = &gzip_filter_ops;
  state->out_block_size = kOutBlockSize;
  isal_inflate_init(state->inflater.get());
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
  if (h == header_result::failed) return KOVO_FATAL; // the upstream set the message
  if (h == header_result::absent) return KOVO_EOF;
  if (h == header_result::too_long) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip header file name or comment longer than %d bytes",
                   static_cast<int>(kMaxHeaderText));
    return KOVO_FATAL;
  }
  detail::read_filter_consume(self->upstream, static_cast<int64_t>(len));

  // Raw deflate: the gzip wrapper has been taken off here; the inflater
  // keeps the CRC-32 of what it writes.
  isal_inflate_reset(state->inflater.get());
  state->inflater->crc_flag = ISAL_GZIP_NO_HDR;
  state->inflater->crc = 0;
  state->in_stream = 1;
  state->held = 0;
  state->member_size = 0;
  return KOVO_OK;
}

// A look-ahead that came back empty: keep the upstream's message if it
// failed, name the truncation if the input simply ended.
static int truncated(struct kovo_read_filter *self, ssize_t avail) {
  if (avail >= 0) kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Truncated gzip input");
  return KOVO_FATAL;
}

// Ends the member: the trailer is checked against what was decoded.
static int consume_trailer(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  state->in_stream = 0;
  const uint32_t crc = state->inflater->crc;
  ssize_t avail = 0;
  const unsigned char *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, kTrailer, &avail));
  if (p == nullptr) return truncated(self, avail);
  const uint32_t stored_crc = detail::le32dec(p);
  const uint32_t stored_size = detail::le32dec(p + 4);
  if (stored_crc != crc) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip CRC-32 mismatch: trailer says 0x%x, data gives 0x%x",
                   static_cast<unsigned>(stored_crc), static_cast<unsigned>(crc));
    return KOVO_FATAL;
  }
  if (stored_size != state->member_size) {
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "gzip length mismatch: trailer says %u, data gives %u",
                   static_cast<unsigned>(stored_size), static_cast<unsigned>(state->member_size));
    return KOVO_FATAL;
  }
  detail::read_filter_consume(self->upstream, kTrailer);
  return KOVO_OK;
}

static ssize_t gzip_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  inflate_state &s = *state->inflater;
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
    const void *in = detail::read_filter_ahead(self->upstream, state->held + 1, &avail_in);
    // At the end of the input the inflater may still finish from the bytes
    // it holds.
    if (in == nullptr && avail_in >= 0 && state->held > 0)
      in = detail::read_filter_ahead(self->upstream, state->held, &avail_in);
    if (in == nullptr) return truncated(self, avail_in);

    unsigned char *const out = state->out_block.get() + produced;
    // The inflater counts in 32 bits; a larger window is offered in pieces.
    const size_t fresh = static_cast<size_t>(avail_in) - state->held;
    const size_t in_chunk = fresh < UINT32_MAX ? fresh : UINT32_MAX;
    s.next_in = static_cast<uint8_t *>(const_cast<void *>(in)) + state->held;
    s.avail_in = static_cast<uint32_t>(in_chunk);
    s.next_out = out;
    s.avail_out = static_cast<uint32_t>(state->out_block_size - produced);
    const int ret = isal_inflate(&s);
    const size_t used = in_chunk - s.avail_in;
    const size_t made = state->out_block_size - produced - s.avail_out;
    state->member_size += static_cast<uint32_t>(made);
    produced += made;
    if (ret < 0) {
      kovo_set_error(a, KOVO_ERRNO_MISC, "gzip decompression failed");
      return KOVO_FATAL;
    }
    const size_t given = state->held + used;
    if (s.block_state == ISAL_BLOCK_FINISH) {
      // Whole bytes left in the bit buffer follow the deflate data.
      const size_t unread = s.read_in_length > 0 ? static_cast<size_t>(s.read_in_length) / 8 : 0;
      if (unread > given) {
        kovo_set_error(a, KOVO_ERRNO_MISC, "gzip decompression failed");
        return KOVO_FATAL;
      }
      detail::read_filter_consume(self->upstream, static_cast<int64_t>(given - unread));
      state->held = 0;
      const int r = consume_trailer(self);
      if (r != KOVO_OK) return r;
      continue;
    }
    state->held = given < kHeldBack ? given : kHeldBack;
    detail::read_filter_consume(self->upstream, static_cast<int64_t>(given - state->held));
    if (used == 0 && made == 0 && fresh == 0) return truncated(self, 0);
    if (used == 0 && made == 0) {
      // The inflater always moves with input and room; standing still
      // means it refuses the data.
      kovo_set_error(a, KOVO_ERRNO_MISC, "gzip decompression failed");
      return KOVO_FATAL;
    }
  }
  *p = produced == 0 ? nullptr : state->out_block.get();
  return static_cast<ssize_t>(produced);
}

static int gzip_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  if (state == nullptr) return KOVO_OK;
  delete state;
  self->data = nullptr;
  return KOVO_OK;
}
