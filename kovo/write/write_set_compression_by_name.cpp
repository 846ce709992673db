// Selects a compression stage by the name listings and the API report.
#include "kovo.h"

#include <cerrno>
#include <cstring>

namespace {

struct compression_by_name {
  const char *name;
  int (*select)(struct kovo *);
};

// Every row needs a real selector: the lookup calls it without a null test.
constexpr compression_by_name kCompressions[] = {
    {"none", kovo_write_set_compression_none},   {"gzip", kovo_write_set_compression_gzip},
    {"bzip2", kovo_write_set_compression_bzip2}, {"compress", kovo_write_set_compression_compress},
    {"lzma", kovo_write_set_compression_lzma},   {"xz", kovo_write_set_compression_xz},
    {"zstd", kovo_write_set_compression_zstd},   {"lz4", kovo_write_set_compression_lz4},
};

} // namespace

// Exact, case-sensitive match, so "xz" selects a stage while "XZ" is refused; the selector's own
// result is returned unchanged.
extern "C" int kovo_write_set_compression_by_name(struct kovo *a, const char *name) {
  for (const compression_by_name &c : kCompressions)
    if (name != nullptr && std::strcmp(name, c.name) == 0) return c.select(a);
  // A null name matches no row and ends here too, printed as "(null)" because passing null to %s
  // is undefined.
  kovo_set_error(a, EINVAL, "No such compression '%s'", name != nullptr ? name : "(null)");
  return KOVO_FATAL;
}
