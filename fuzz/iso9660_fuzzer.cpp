// libFuzzer target for the ISO9660 reader alone. An image starts with a
// 32 KiB system area that readers never look at; inputs leave it out and
// the driver puts it back as zeros, so that the fuzzer spends its bytes on
// descriptors, directories, Rock Ridge entries and zisofs bodies. The first
// byte picks the client's read size (bit 7: 1 to 128 bytes per read, so
// that blocks straddle the read-ahead window), whether data is copied or
// taken in blocks (bit 0), and switches Joliet (bit 1) or Rock Ridge
// (bit 2) off. Every header is read and the data pulled, with a cap per
// entry so that a zisofs file claiming gigabytes of zeros stays quick.

#include "kovo.h"
#include "fuzz_drain.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kSystemArea = 32768;
constexpr int kMaxHeaders = 4096;
constexpr int64_t kMaxDataPerEntry = int64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const size_t read_size = (mode & 0x80) ? 1 + (mode & 0x7f) : 10240;
  const bool copy_data = (mode & 1) != 0;
  std::vector<uint8_t> image(kSystemArea + size - 1, 0);
  if (size > 1) std::memcpy(image.data() + kSystemArea, data + 1, size - 1);

  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_iso9660(a);
  if (mode & 2) kovo_read_set_format_options(a, "iso9660:!joliet");
  if (mode & 4) kovo_read_set_format_options(a, "iso9660:!rockridge");
  if (kovo_read_open_memory2(a, image.data(), image.size(), read_size) != KOVO_OK) {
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
    const int d = fuzz_drain_entry(a, copy_data, kMaxDataPerEntry);
    if (d == KOVO_FATAL) break;
  }
  kovo_read_finish(a);
  return 0;
}
