// Registers every format reader this build has, in the order that decides
// ties between equal bids: 7zip, ar, cpio, the empty input, iso9660, mtree, tar,
// xar, zip. Formats not built yet are simply absent from the list.
#include "core/core.h"
#include "kovo.h"

extern "C" int kovo_read_support_format_all(struct kovo *a) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_all");
  kovo_read_support_format_7zip(a);
  kovo_read_support_format_ar(a);
  kovo_read_support_format_cpio(a);
  kovo_read_support_format_empty(a);
  kovo_read_support_format_iso9660(a);
  kovo_read_support_format_mtree(a);
  kovo_read_support_format_tar(a);
  kovo_read_support_format_xar(a);
  kovo_read_support_format_zip(a);
  return KOVO_OK;
}
