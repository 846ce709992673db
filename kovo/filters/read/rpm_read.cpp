// rpm read filter: an rpm package is a 96-byte lead, a signature header,
// zero padding to an 8-byte boundary, the main header, and the payload
// (normally a compressed cpio archive). The lead and the headers are passed
// over without being interpreted and the payload is handed on, so that the
// chain goes on to bid on its compression and a format reader reads it.
//
// A header is a 16-byte intro (magic 8E AD E8 01, four reserved bytes, the
// index entry count and the data size, both big-endian) followed by 16
// bytes per index entry and the data. Any number of headers is passed
// over; the first 16 bytes after the padding that do not carry the header
// magic are the start of the payload.

#include "kovo.h"
#include "core/core_endian.h"
#include "core/core.h"
#include "read/read_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>

namespace {

constexpr size_t kLeadSize = 96;
constexpr unsigned char kLeadMagic[4] = {0xed, 0xab, 0xee, 0xdb};
constexpr size_t kIntroSize = 16;
constexpr unsigned char kHeaderMagic[4] = {0x8e, 0xad, 0xe8, 0x01};
constexpr size_t kEntriesOff = 8;
constexpr size_t kDataSizeOff = 12;
constexpr size_t kIndexEntrySize = 16;

enum rpm_state { ST_LEAD, ST_HEADER, ST_HEADER_DATA, ST_PADDING, ST_ARCHIVE };

struct rpm {
  int64_t total_in = 0;
  size_t hpos = 0;
  size_t hlen = 0;
  unsigned char header[kIntroSize] = {};
  int state = ST_LEAD;
  int first_header = 0;
};

} // namespace

static int rpm_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int rpm_init(struct kovo_read_filter *);
static ssize_t rpm_filter_read(struct kovo_read_filter *, const void **);
static int rpm_filter_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops rpm_filter_ops = {.read = rpm_filter_read, .close = rpm_filter_close};

static constexpr kovo_read_bidder_ops rpm_bidder_ops = {
    .bid = rpm_bid,
    .init = rpm_init,
};

int kovo_read_support_compression_rpm(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_rpm");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  kovo_clear_error(_a);
  return detail::read_register_bidder(a, rpm_bidder_ops, nullptr);
}

static int rpm_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *b =
      static_cast<const unsigned char *>(detail::read_filter_ahead(upstream, 8, nullptr));
  if (b == nullptr) return 0;
  int bits = 0;
  for (int i = 0; i < 4; ++i) {
    if (b[i] != kLeadMagic[i]) return 0;
    bits += 8;
  }
  // Major version 3 or 4.
  if (b[4] != 3 && b[4] != 4) return 0;
  bits += 8;
  // Package type: 0 binary, 1 source (big-endian).
  if (b[6] != 0) return 0;
  bits += 8;
  if (b[7] != 0 && b[7] != 1) return 0;
  bits += 8;
  return bits;
}

static int rpm_init(struct kovo_read_filter *self) {
  self->code = KOVO_COMPRESSION_RPM;
  self->name = "rpm";
  self->ops = &rpm_filter_ops;
  auto *state = new (std::nothrow) rpm;
  if (state == nullptr) {
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for rpm");
    return KOVO_FATAL;
  }
  self->data = state;
  return KOVO_OK;
}

static ssize_t rpm_filter_read(struct kovo_read_filter *self, const void **buff) {
  auto *rpm = static_cast<struct rpm *>(self->data);
  struct kovo_read_filter *up = self->upstream;
  *buff = nullptr;
  size_t total = 0;
  const unsigned char *b = nullptr; // input in hand
  size_t avail_in = 0;
  size_t used = 0; // bytes of it passed or produced

  while (total == 0) {
    if (b == nullptr) {
      ssize_t got = 0;
      b = static_cast<const unsigned char *>(detail::read_filter_ahead(up, 1, &got));
      if (b == nullptr) {
        if (got < 0) return KOVO_FATAL;
        break;
      }
      avail_in = static_cast<size_t>(got);
      used = 0;
    }
    const unsigned char *p = b + used;
    const size_t n = avail_in - used;
    switch (rpm->state) {
    case ST_LEAD: {
      const size_t left = kLeadSize - static_cast<size_t>(rpm->total_in) - used;
      if (n < left) {
        used += n;
      } else {
        used += left;
        rpm->state = ST_HEADER;
        rpm->hpos = 0;
        rpm->hlen = 0;
        rpm->first_header = 1;
      }
      break;
    }
    case ST_HEADER: {
      size_t take = kIntroSize - rpm->hpos;
      if (take > n) take = n;
      std::memcpy(rpm->header + rpm->hpos, p, take);
      rpm->hpos += take;
      used += take;
      if (rpm->hpos < kIntroSize) break;
      if (std::memcmp(rpm->header, kHeaderMagic, sizeof(kHeaderMagic)) != 0) {
        if (rpm->first_header) {
          kovo_set_error(&self->archive->archive, KOVO_ERRNO_FILE_FORMAT, "Unrecoginized rpm header");
          return KOVO_FATAL;
        }
        // No further header: these 16 bytes begin the payload.
        rpm->state = ST_ARCHIVE;
        *buff = rpm->header;
        total = kIntroSize;
        break;
      }
      // The length is taken modulo 2^32, as rpm computes it.
      const uint32_t entries = detail::be32dec(rpm->header + kEntriesOff);
      const uint32_t data_size = detail::be32dec(rpm->header + kDataSizeOff);
      rpm->hlen = static_cast<uint32_t>(kIntroSize + kIndexEntrySize * entries + data_size);
      rpm->state = ST_HEADER_DATA;
      rpm->first_header = 0;
      break;
    }
    case ST_HEADER_DATA: {
      // A length that wrapped below the intro passes nothing more.
      size_t take = rpm->hlen > rpm->hpos ? rpm->hlen - rpm->hpos : 0;
      if (take > n) take = n;
      rpm->hpos += take;
      used += take;
      if (rpm->hpos >= rpm->hlen) rpm->state = ST_PADDING;
      break;
    }
    case ST_PADDING: {
      size_t i = 0;
      while (i < n && p[i] == 0) ++i;
      used += i;
      if (i < n) {
        rpm->state = ST_HEADER;
        rpm->hpos = 0;
        rpm->hlen = 0;
      }
      break;
    }
    case ST_ARCHIVE:
      // The payload, in place.
      *buff = p;
      total = n;
      used += n;
      break;
    }
    if (used == avail_in) {
      rpm->total_in += static_cast<int64_t>(avail_in);
      detail::read_filter_consume(up, static_cast<int64_t>(avail_in));
      b = nullptr;
      avail_in = 0;
      used = 0;
    }
  }
  if (b != nullptr && used > 0) {
    rpm->total_in += static_cast<int64_t>(used);
    detail::read_filter_consume(up, static_cast<int64_t>(used));
  }
  return static_cast<ssize_t>(total);
}

static int rpm_filter_close(struct kovo_read_filter *self) {
  delete static_cast<struct rpm *>(self->data);
  self->data = nullptr;
  return KOVO_OK;
}
