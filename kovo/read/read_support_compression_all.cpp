// Registers every read filter this build has, in the order bzip2, compress,
// gzip, lzma, xz, uu, rpm, zstd, lz4, lzip, lzop. Results are ignored: a filter that cannot be set
// up here only narrows what can be read.
#include "core/core.h"
#include "kovo.h"

extern "C" int kovo_read_support_compression_all(struct kovo *a) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_all");
  kovo_read_support_compression_bzip2(a);
  kovo_read_support_compression_compress(a);
  kovo_read_support_compression_gzip(a);
  kovo_read_support_compression_lzma(a);
  kovo_read_support_compression_xz(a);
  kovo_read_support_compression_uu(a);
  kovo_read_support_compression_rpm(a);
  kovo_read_support_compression_zstd(a);
  kovo_read_support_compression_lz4(a);
  kovo_read_support_compression_lzip(a);
  kovo_read_support_compression_lzop(a);
  // The caller asked for everything; none of it failing is an error here.
  kovo_clear_error(a);
  return KOVO_OK;
}
