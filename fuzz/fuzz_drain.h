// The fuzz targets' way of pulling one entry's data: through the copying
// reader or block by block (touching every byte), at most `cap` bytes so
// that a decompression bomb does not make a run slow. Returns the last
// status of the data calls (KOVO_OK when the cap stopped it first).
#pragma once

#include "kovo.h"

#include <cstddef>
#include <cstdint>

inline int fuzz_drain_entry(struct kovo *a, bool copy_data, int64_t cap) {
  int64_t total = 0;
  if (copy_data) {
    char buf[4096];
    ssize_t n = 0;
    while (total < cap && (n = kovo_read_data(a, buf, sizeof buf)) > 0) total += n;
    return n < 0 ? static_cast<int>(n) : KOVO_OK;
  }
  const void *buff;
  size_t len;
  int64_t offset;
  int d = KOVO_OK;
  volatile uint8_t sum = 0;
  while (total < cap && (d = kovo_read_data_block(a, &buff, &len, &offset)) == KOVO_OK) {
    uint8_t s = 0;
    for (size_t k = 0; k < len; ++k) s ^= static_cast<const uint8_t *>(buff)[k];
    sum = sum ^ s;
    total += static_cast<int64_t>(len);
  }
  return d;
}
