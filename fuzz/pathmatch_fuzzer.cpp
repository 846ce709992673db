// libFuzzer target for the include/exclude path matcher. The first byte
// holds the flags; the rest is the pattern, a NUL, and the name matched
// against it. Patterns come from the command line and stay short; names
// come from archives and may be long.

#include "pathmatch.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int flags = data[0] & (KOFE_PATHMATCH_NO_ANCHOR_START | KOFE_PATHMATCH_NO_ANCHOR_END);
  const char *const rest = reinterpret_cast<const char *>(data + 1);
  const size_t rest_len = size - 1;
  const void *const nul = std::memchr(rest, '\0', rest_len);
  const size_t pattern_len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - rest) : rest_len;
  if (pattern_len > 256) return 0;
  const std::string pattern(rest, pattern_len);
  std::string name;
  if (nul != nullptr) name.assign(rest + pattern_len + 1, rest_len - pattern_len - 1);
  if (name.size() > 4096) return 0;
  // Bytes after a NUL in the name cannot reach the matcher; c_str stops there.
  (void)kofe_pathmatch(pattern.c_str(), name.c_str(), flags);
  (void)kofe_pathmatch(pattern.c_str(), nullptr, flags);
  return 0;
}
