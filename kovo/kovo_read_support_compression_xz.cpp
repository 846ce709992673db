// xz read filter: recognises the xz container by its 6-byte stream magic and
// decodes it by running the external "unxz" program through the
// external-program filter; there is no in-process xz decoder. Registering
// says so with a warning, so callers can tell the user.
#include "kovo_read_private.h"

#include <cstring>

namespace {

constexpr unsigned char xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

} // namespace

static int xz_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream);
static int xz_bidder_init(struct kovo_read_filter *);

int kovo_read_support_compression_xz(struct kovo *_a) {
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  // Registering checks the handle, so it comes first.
  if (__kovo_read_register_bidder(a, nullptr, xz_bidder_bid, xz_bidder_init, nullptr, nullptr) != KOVO_OK)
    return KOVO_FATAL;
  kovo_clear_error(_a);
  kovo_set_error(_a, KOVO_ERRNO_MISC, "Using external unxz program for xz decompression");
  return KOVO_WARN;
}

// 8 bits for each magic byte that matches, in order: 48 for the whole magic.
static int xz_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const auto *p = static_cast<const unsigned char *>(__kovo_read_filter_ahead(upstream, sizeof(xz_magic), nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  for (const unsigned char m : xz_magic) {
    if (*p++ != m) return 0;
    bits += 8;
  }
  return bits;
}

static int xz_bidder_init(struct kovo_read_filter *self) {
  const int r = __kovo_read_program(self, "unxz");
  self->code = KOVO_COMPRESSION_XZ;
  self->name = "xz";
  return r;
}
