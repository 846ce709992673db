// libFuzzer target that reads one input three ways and demands the same
// result: a memory client handing out 10240 bytes per read, one handing
// out a few bytes per read (the first input byte picks 1 to 64), and a
// seekable descriptor read in 512-byte blocks that skips by seeking. How
// the client cuts the stream must not change what is read: a difference
// means a filter or a reader mishandles the read-ahead window's edges or
// a skip. All filters and formats are registered.
//
// Each run is summed up as a trace: per entry its header status, type,
// mode, size, owner, times, names and link targets, then its data (every
// non-zero byte with its offset, so that block boundaries and holes do not
// count, only content), then the data status; and the last header status.

#include "fuzz_common.h"

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int64_t kMaxData = int64_t{1} << 20;
constexpr int kMaxEntries = 256;

}  // namespace

static void add_text(std::string &t, const char *what, const char *s) {
  t += what;
  t += s == nullptr ? "(none)" : s;
  t += '\n';
}

static std::string trace(const uint8_t *data, size_t size, int how, size_t small) {
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return "no reader";
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  int fd = -1;
  int r;
  if (how == 2) {
    fd = memfd_create("kovo-fuzz", MFD_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < size) {
      const ssize_t n = write(fd, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd < 0 || done != size || lseek(fd, 0, SEEK_SET) != 0) __builtin_trap();
    r = kovo_read_open_fd(a, fd, 512);
  } else {
    r = kovo_read_open_memory2(a, data, size, how == 0 ? 10240 : small);
  }
  std::string t = "open " + std::to_string(r) + "\n";
  if (r == KOVO_OK) {
    for (int i = 0; i < kMaxEntries; ++i) {
      struct kovo_entry *e = nullptr;
      const int h = kovo_read_next_header(a, &e);
      t += "header " + std::to_string(h) + "\n";
      if (h != KOVO_OK && h != KOVO_WARN) break;
      t += "type " + std::to_string(kovo_entry_filetype(e)) + " mode " +
           std::to_string(kovo_entry_mode(e)) + " size " + std::to_string(kovo_entry_size(e)) +
           " uid " + std::to_string(kovo_entry_uid(e)) + " gid " + std::to_string(kovo_entry_gid(e)) +
           " mtime " + std::to_string(kovo_entry_mtime(e)) + "." +
           std::to_string(kovo_entry_mtime_nsec(e)) + " rdev " + std::to_string(kovo_entry_rdev(e)) +
           " nlink " + std::to_string(kovo_entry_nlink(e)) + "\n";
      add_text(t, "path ", kovo_entry_pathname(e));
      add_text(t, "hardlink ", kovo_entry_hardlink(e));
      add_text(t, "symlink ", kovo_entry_symlink(e));
      add_text(t, "uname ", kovo_entry_uname(e));
      add_text(t, "gname ", kovo_entry_gname(e));
      uint64_t hash = 1469598103934665603ull;
      int64_t end = 0, total = 0;
      const void *buff;
      size_t len;
      int64_t offset;
      int d;
      while (total < kMaxData && (d = kovo_read_data_block(a, &buff, &len, &offset)) == KOVO_OK) {
        const auto *p = static_cast<const uint8_t *>(buff);
        for (size_t k = 0; k < len; ++k) {
          if (p[k] == 0) continue;
          hash = (hash ^ static_cast<uint64_t>(offset + static_cast<int64_t>(k))) * 1099511628211ull;
          hash = (hash ^ p[k]) * 1099511628211ull;
        }
        total += static_cast<int64_t>(len);
        if (offset + static_cast<int64_t>(len) > end) end = offset + static_cast<int64_t>(len);
      }
      if (total >= kMaxData) break;  // capped: where the cap falls depends on the blocks
      t += "data " + std::to_string(d) + " hash " + std::to_string(hash) + "\n";
      if (d == KOVO_FATAL) break;
    }
  }
  kovo_read_finish(a);
  if (fd >= 0) close(fd);
  return t;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  if (size == 0) return 0;
  const size_t small = 1 + (data[0] & 63);
  const std::string big = trace(data + 1, size - 1, 0, small);
  for (const int how : {1, 2}) {
    const std::string other = trace(data + 1, size - 1, how, small);
    if (other != big) {
      std::fprintf(stderr, "=== 10240-byte reads:\n%s=== %s:\n%s", big.c_str(),
                   how == 1 ? "small reads" : "descriptor", other.c_str());
      __builtin_trap();
    }
  }
  return 0;
}
