// Format selection by format code. A format whose writer is not part of
// this build has a null selector and is refused like an unknown code; a new
// writer only fills in its row.

#include "write/write_private.h"

#include <cerrno>

namespace {

struct format_by_code {
  int code;
  int (*setter)(struct kovo *);
};

constexpr format_by_code kFormats[] = {
    {KOVO_FORMAT_7ZIP, kovo_write_set_format_7zip},
    {KOVO_FORMAT_CPIO, kovo_write_set_format_cpio},
    {KOVO_FORMAT_CPIO_SVR4_NOCRC, kovo_write_set_format_cpio_newc},
    {KOVO_FORMAT_CPIO_SVR4_CRC, kovo_write_set_format_cpio_crc},
    {KOVO_FORMAT_CPIO_POSIX, kovo_write_set_format_cpio},
    {KOVO_FORMAT_MTREE, kovo_write_set_format_mtree},
    {KOVO_FORMAT_SHAR, kovo_write_set_format_shar},
    {KOVO_FORMAT_SHAR_BASE, kovo_write_set_format_shar},
    {KOVO_FORMAT_SHAR_DUMP, kovo_write_set_format_shar_dump},
    {KOVO_FORMAT_TAR, kovo_write_set_format_pax_restricted},
    {KOVO_FORMAT_TAR_PAX_INTERCHANGE, kovo_write_set_format_pax},
    {KOVO_FORMAT_TAR_PAX_RESTRICTED, kovo_write_set_format_pax_restricted},
    {KOVO_FORMAT_TAR_USTAR, kovo_write_set_format_ustar},
    {KOVO_FORMAT_TAR_GNUTAR, kovo_write_set_format_gnutar},
    {KOVO_FORMAT_ZIP, kovo_write_set_format_zip},
};

} // namespace

extern "C" int kovo_write_set_format(struct kovo *a, int code) {
  for (const format_by_code &f : kFormats) {
    if (f.code != code) continue;
    if (f.setter == nullptr) break;
    return f.setter(a);
  }
  kovo_set_error(a, EINVAL, "No such format");
  return KOVO_FATAL;
}
