// Format selection by name: the names the front ends accept for their
// format options. Exact, case-sensitive match, first row wins. A format
// whose writer is not part of this build has a null selector and is
// refused like an unknown name; a new writer only fills in its row.

#include "write/write_private.h"

#include <cerrno>
#include <string_view>

namespace {

struct format_by_name {
  std::string_view name;
  int (*setter)(struct kovo *);
};

constexpr format_by_name kFormats[] = {
    {"7zip", kovo_write_set_format_7zip},
    {"ar", kovo_write_set_format_ar_bsd},
    {"arbsd", kovo_write_set_format_ar_bsd},
    {"argnu", kovo_write_set_format_ar_svr4},
    {"arsvr4", kovo_write_set_format_ar_svr4},
    {"bin", kovo_write_set_format_cpio_bin},
    {"cpio", kovo_write_set_format_cpio},
    {"crc", kovo_write_set_format_cpio_crc},
    {"gnu", kovo_write_set_format_gnutar},
    {"gnutar", kovo_write_set_format_gnutar},
    {"mtree", kovo_write_set_format_mtree},
    {"newc", kovo_write_set_format_cpio_newc},
    {"odc", kovo_write_set_format_cpio},
    {"oldgnu", kovo_write_set_format_oldgnutar},
    {"pax", kovo_write_set_format_pax},
    {"posix", kovo_write_set_format_pax},
    {"shar", kovo_write_set_format_shar},
    {"shardump", kovo_write_set_format_shar_dump},
    {"ustar", kovo_write_set_format_ustar},
    {"v7", kovo_write_set_format_v7tar},
    {"zip", kovo_write_set_format_zip},
};

} // namespace

extern "C" int kovo_write_set_format_by_name(struct kovo *a, const char *name) {
  const std::string_view wanted = name != nullptr ? name : "";
  for (const format_by_name &f : kFormats) {
    if (f.name != wanted) continue;
    if (f.setter == nullptr) break;
    return f.setter(a);
  }
  kovo_set_error(a, EINVAL, "No such format '%s'", name != nullptr ? name : "");
  return KOVO_FATAL;
}
