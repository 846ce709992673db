// libFuzzer target for the xar reader alone: the input is a xar archive
// served from memory. Every header is read (the whole table of contents is
// parsed on the first) and the data pulled in blocks, through the copy, or
// skipped. The first byte is the driver's: bit 7 set picks tiny client
// reads (bits 0-6, plus 1 byte), so that the header, the compressed table
// of contents and the heap contents straddle the read-ahead window's
// edges; bits 0-1 pick how data is pulled.

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  if (size == 0) return 0;
  const bool tiny = (data[0] & 0x80) != 0;
  const size_t read_size = tiny ? 1 + (data[0] & 0x7f) : 10240;
  const int data_mode = (data[0] & 3) % 3;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_xar(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  size_t sink = 0;
  for (int i = 0; i < kovo_fuzz::kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r == KOVO_EOF || r == KOVO_FATAL) break;
    if (r != KOVO_OK && r != KOVO_WARN) continue;
    sink += kovo_fuzz::touch_entry(entry);
    if (kovo_fuzz::pull_data(a, data_mode) == KOVO_FATAL) break;
  }
  (void)sink;
  kovo_read_finish(a);
  return 0;
}
