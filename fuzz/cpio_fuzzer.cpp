// libFuzzer target for the cpio reader alone: the input is a cpio archive
// in any of its layouts, served from memory. Every header is read and all
// data pulled, in blocks and through the copying call, with a cap so that a
// member claiming gigabytes does not make a run slow. The first byte picks
// the client's read size, so that headers, names and the re-synchronising
// scan straddle the read-ahead window's edges.

#include "kovo.h"
#include "fuzz_drain.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr int kMaxHeaders = 4096;
constexpr int64_t kMaxDataPerEntry = int64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t read_size = (data[0] & 0x80) ? 1 + (data[0] & 0x7f) : 10240;
  const bool copy_data = (data[0] & 1) != 0;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_cpio(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  for (int i = 0; i < kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r != KOVO_OK && r != KOVO_WARN) break;
    (void)kovo_entry_pathname(entry);
    (void)kovo_entry_symlink(entry);
    (void)kovo_entry_hardlink(entry);
    (void)kovo_entry_strmode(entry);
    const int d = fuzz_drain_entry(a, copy_data, kMaxDataPerEntry);
    if (d == KOVO_FATAL) break;
  }
  kovo_read_finish(a);
  return 0;
}
