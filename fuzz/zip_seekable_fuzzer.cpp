// libFuzzer target for the zip reader on a seekable source: the input is
// served from memory, so the reader finds the end record, reads the central
// directory and seeks to each entry's local header. Two passphrases are
// offered (one of them the one the seeds were made with), so that the
// traditional and AES decryption paths, their header checks and their
// end-of-entry checks run on hostile data. The first byte picks how each
// entry's data is pulled (blocks, the copying reader, or a skip) and
// whether one-pass reading is forced.

#include "fuzz_common.h"
#include "kovo.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  kovo_fuzz::init_process();
  const int mode = data[0] % 3;
  const bool streaming = (data[0] & 0x80) != 0;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_zip(a);
  kovo_read_add_passphrase(a, "wrong");
  kovo_read_add_passphrase(a, "secret");
  if ((data[0] & 0x40) != 0) kovo_read_set_options(a, "zip:hdrcharset=ISO-8859-1");
  if (streaming) kovo_read_set_options(a, "zip:streaming");
  if (kovo_read_open_memory(a, data + 1, size - 1) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  for (int i = 0; i < kovo_fuzz::kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r == KOVO_RETRY || r == KOVO_FAILED) continue;
    if (r != KOVO_OK && r != KOVO_WARN) break;
    (void)kovo_fuzz::touch_entry(entry);
    (void)kovo_format_name(a);
    if (kovo_fuzz::pull_data(a, mode) == KOVO_FATAL) break;
  }
  kovo_read_finish(a);
  return 0;
}
