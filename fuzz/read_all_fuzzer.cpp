// libFuzzer target for the whole read pipeline: every read filter and every
// format reader registered, as ktape and kcopy do, on a memory client. The
// filters bid on the input and stack, the formats bid on the result, and
// every header is read and its data pulled (capped). The first byte is the
// driver's: bit 7 picks a tiny client read size (bits 0-6 + 1) so that
// headers straddle the read-ahead window's edges, bits 0-1 otherwise pick
// how data is pulled (blocks, copy, skip).

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_locale();
  if (size == 0) return 0;
  const size_t read_size = (data[0] & 0x80) ? 1 + (data[0] & 0x7f) : 10240;
  const int data_mode = (data[0] & 3) % 3;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  size_t sink = 0;
  for (int i = 0; i < kovo_fuzz::kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r == KOVO_RETRY) continue;
    if (r != KOVO_OK && r != KOVO_WARN) break;
    sink += kovo_fuzz::touch_entry(entry);
    (void)kovo_format_name(a);
    (void)kovo_compression_name(a);
    if (kovo_fuzz::pull_data(a, data_mode) == KOVO_FATAL) break;
  }
  (void)sink;
  (void)kovo_error_string(a);
  kovo_read_finish(a);
  return 0;
}
