// libFuzzer target for the free-form date parser behind --newer: the input
// is the text; "now" is fixed so that runs repeat.

#include "ktape.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool tz_set = setenv("TZ", "Europe/Helsinki", 1) == 0;
  (void)tz_set;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  (void)get_date(1100000000, text.c_str());
  return 0;
}
