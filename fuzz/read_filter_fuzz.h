// Shared driver of the read-filter fuzzers: the input, after a first byte
// that picks the client's read size, is served from memory to a reader
// with one filter registered, and everything the top of the chain produces
// is pulled through the look-ahead window, sometimes by skipping, up to a
// cap so that a valid stream of enormous expansion does not make a run
// slow.
#ifndef KOVO_READ_FILTER_FUZZ_H_INCLUDED
#define KOVO_READ_FILTER_FUZZ_H_INCLUDED

#include "kovo.h"
#include "read/read_private.h"

#include <cstddef>
#include <cstdint>

namespace kovo_fuzz {

constexpr int64_t kMaxOutput = int64_t{1} << 26;

inline int run_filter(int (*support)(struct kovo *), const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t read_size = (data[0] & 0x80) ? 1 + (data[0] & 0x3f) : 10240;
  const bool skip = (data[0] & 0x40) != 0;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  support(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  auto *r = reinterpret_cast<struct kovo_read *>(a);
  int64_t total = 0;
  uint8_t sum = 0;
  while (total < kMaxOutput) {
    if (skip && (total & 1) == 0) {
      const int64_t n = detail::read_skip_lenient(r, 4099);
      if (n <= 0) break;
      total += n;
      continue;
    }
    ssize_t avail = 0;
    const void *p = detail::read_ahead(r, 1, &avail);
    if (p == nullptr) break;
    for (ssize_t i = 0; i < avail; ++i) sum ^= static_cast<const uint8_t *>(p)[i];
    detail::read_consume(r, avail);
    total += avail;
  }
  (void)sum;
  kovo_read_finish(a);
  return 0;
}

} // namespace kovo_fuzz

#endif // KOVO_READ_FILTER_FUZZ_H_INCLUDED
