// libFuzzer target for the zstd read filter alone (see read_filter_fuzz.h).

#include "read_filter_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return kovo_fuzz::run_filter(kovo_read_support_compression_zstd, data, size);
}
