// libFuzzer target for the whole read pipeline: every read filter and every
// format reader registered, as ktape and kcopy do. The filters bid on the
// input and stack, the formats bid on the result, and every header is read
// and its data pulled (capped). The first byte is the driver's:
//   bit 7 set: a memory client with tiny reads (bits 0-6, plus 1 byte), so
//              that headers straddle the read-ahead window's edges;
//   bit 7 clear: bits 0-1 pick how data is pulled (blocks, copy, skip) and
//              bit 2 the client: memory, or a seekable descriptor (a memory
//              file) with 512-byte blocks, whose skips seek; bit 3 sets
//              small budgets, so that every limit's check is reached.

#include "fuzz_common.h"

#include <sys/mman.h>
#include <unistd.h>

// A memory file holding the input, positioned at its start; -1 on failure.
static int memory_file(const uint8_t *data, size_t size) {
  const int fd = memfd_create("kovo-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  if (size == 0) return 0;
  const bool tiny = (data[0] & 0x80) != 0;
  const size_t read_size = tiny ? 1 + (data[0] & 0x7f) : 10240;
  const int data_mode = tiny ? 0 : (data[0] & 3) % 3;
  const bool use_fd = !tiny && (data[0] & 4) != 0;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  if (!tiny && (data[0] & 8) != 0) {
    static constexpr int64_t budgets[][2] = {
        {KOVO_LIMIT_ENTRIES, 64},       {KOVO_LIMIT_DATA_TOTAL, 1 << 20}, {KOVO_LIMIT_ENTRY_SIZE, 256 << 10},
        {KOVO_LIMIT_EXPANSION, 20},     {KOVO_LIMIT_PATH_LENGTH, 200},    {KOVO_LIMIT_LINK_LENGTH, 200},
        {KOVO_LIMIT_METADATA, 4 << 10}, {KOVO_LIMIT_MEMORY, 4 << 20},
    };
    for (const auto &b : budgets) kovo_read_set_limit(a, static_cast<int>(b[0]), b[1]);
  }
  int fd = -1;
  int r;
  if (use_fd) {
    fd = memory_file(data + 1, size - 1);
    r = fd < 0 ? KOVO_FATAL : kovo_read_open_fd(a, fd, 512);
  } else {
    r = kovo_read_open_memory2(a, data + 1, size - 1, read_size);
  }
  if (r != KOVO_OK) {
    kovo_read_finish(a);
    if (fd >= 0) close(fd);
    return 0;
  }
  size_t sink = 0;
  for (int i = 0; i < kovo_fuzz::kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int h = kovo_read_next_header(a, &entry);
    if (h == KOVO_RETRY) continue;
    if (h != KOVO_OK && h != KOVO_WARN) break;
    sink += kovo_fuzz::touch_entry(entry);
    (void)kovo_format_name(a);
    (void)kovo_compression_name(a);
    if (kovo_fuzz::pull_data(a, data_mode) == KOVO_FATAL) break;
  }
  (void)sink;
  (void)kovo_error_string(a);
  kovo_read_finish(a);
  if (fd >= 0) close(fd);
  return 0;
}
