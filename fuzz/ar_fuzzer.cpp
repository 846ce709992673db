// libFuzzer target for the ar reader alone: the input is an ar archive in
// either name scheme, served from memory. Every header is read and all data
// pulled (in blocks, through the copying call, or skipped), with a cap so
// that a member claiming gigabytes does not make a run slow. The first byte
// picks the client's read size, so that headers, the string table and BSD
// long names straddle the read-ahead window's edges, and whether each
// member read is written again through an ar writer (BSD or GNU/SVR4) into
// memory.

#include "kovo.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr int kMaxHeaders = 4096;
constexpr int64_t kMaxDataPerEntry = int64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t read_size = (control & 0x80) ? 1 + (control & 0x0f) : 10240;
  const int data_mode = control & 3;  // 0 blocks, 1 copied, 2 skipped, 3 blocks
  const bool rewrite = (control & 0x20) != 0;
  const bool rewrite_gnu = (control & 0x10) != 0;

  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_ar(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  struct kovo *w = nullptr;
  std::vector<char> out;
  size_t used = 0;
  if (rewrite) {
    w = kovo_write_new();
    out.resize(1 << 20);
    kovo_write_set_bytes_per_block(w, 0);
    if (rewrite_gnu)
      kovo_write_set_format_ar_svr4(w);
    else
      kovo_write_set_format_ar_bsd(w);
    if (kovo_write_open_memory(w, out.data(), out.size(), &used) != KOVO_OK) {
      kovo_write_finish(w);
      w = nullptr;
    }
  }

  for (int i = 0; i < kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r != KOVO_OK && r != KOVO_WARN) break;
    (void)kovo_entry_pathname(entry);
    (void)kovo_entry_strmode(entry);
    if (w != nullptr && kovo_write_header(w, entry) == KOVO_FATAL) {
      kovo_write_finish(w);
      w = nullptr;
    }
    int64_t total = 0;
    int d = KOVO_OK;
    if (data_mode == 2) {
      d = kovo_read_data_skip(a);
    } else if (data_mode == 1) {
      char buf[4096];
      ssize_t n;
      while (total < kMaxDataPerEntry && (n = kovo_read_data(a, buf, sizeof buf)) > 0) {
        total += n;
        if (w != nullptr && kovo_write_data(w, buf, static_cast<size_t>(n)) < 0) {
          kovo_write_finish(w);
          w = nullptr;
        }
      }
      if (n < 0) d = static_cast<int>(n);
    } else {
      const void *buff;
      size_t len;
      int64_t offset;
      uint8_t sum = 0;
      while (total < kMaxDataPerEntry &&
             (d = kovo_read_data_block(a, &buff, &len, &offset)) == KOVO_OK) {
        for (size_t k = 0; k < len; ++k) sum ^= static_cast<const uint8_t *>(buff)[k];
        total += static_cast<int64_t>(len);
        if (w != nullptr && kovo_write_data(w, buff, len) < 0) {
          kovo_write_finish(w);
          w = nullptr;
        }
      }
      (void)sum;
    }
    if (d == KOVO_FATAL) break;
  }
  if (w != nullptr) kovo_write_finish(w);
  kovo_read_finish(a);
  return 0;
}
