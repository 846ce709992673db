// libFuzzer target for extraction: the archive (any format and filter) is
// read and every entry handed to the disk writer with the secure flags, in
// a scratch directory, the way ktape -x does: ktape's own path editing
// first (leading "/", drive letters and climbing "/.." cut from names and
// hard-link targets), then the disk writer. After the run nothing may have changed outside the
// scratch directory: its parent holds only the scratch directory and a
// sentinel file whose status (size, mode, link count, times) is unchanged,
// and the process still sits in the scratch directory.
//
// The first byte is the driver's: its bits add optional extract flags.
// Device nodes are never created (the fuzzer may run as root, and a device
// with data written through a later hard link could reach real hardware).

#include "fuzz_common.h"
#include "err.h"
#include "ktape.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Scratch {
  std::string base;     // parent, holding only "in" and "sentinel"
  std::string in;       // where extraction runs
  std::string sentinel; // a file outside that must not change
  struct stat sentinel_st;
};

} // namespace

static void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "write_disk_fuzzer: %s\n", what);
  __builtin_trap();
}

static Scratch &scratch() {
  // Never destroyed: the removal at exit still needs the names.
  static Scratch &s = *new Scratch([] {
    Scratch t;
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovo-fuzz-disk-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "cannot make the scratch directory");
    t.base = tmpl;
    t.in = t.base + "/in";
    t.sentinel = t.base + "/sentinel";
    check(mkdir(t.in.c_str(), 0755) == 0, "cannot make the extraction directory");
    const int fd = open(t.sentinel.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    check(fd >= 0 && write(fd, "sentinel\n", 9) == 9 && close(fd) == 0, "cannot write the sentinel");
    check(stat(t.sentinel.c_str(), &t.sentinel_st) == 0, "cannot stat the sentinel");
    std::atexit([] {
      // Best effort: leave nothing behind in the temporary directory.
      nftw(
          scratch().base.c_str(),
          [](const char *p, const struct stat *, int, struct FTW *) { return remove(p), 0; }, 32,
          FTW_DEPTH | FTW_PHYS);
    });
    return t;
  }());
  return s;
}

static int remove_one(const char *path, const struct stat *, int, struct FTW *ftw) {
  if (ftw->level == 0) return 0; // keep "in" itself
  if (remove(path) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "write_disk_fuzzer: cannot remove %s: %s\n", path, std::strerror(errno));
    __builtin_trap();
  }
  return 0;
}

static void check_outside(const Scratch &s) {
  char cwd[PATH_MAX];
  check(getcwd(cwd, sizeof cwd) != nullptr && s.in == cwd, "the current directory moved");
  DIR *d = opendir(s.base.c_str());
  check(d != nullptr, "cannot list the scratch parent");
  while (const struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != ".." && n != "in" && n != "sentinel") {
      std::fprintf(stderr, "write_disk_fuzzer: %s appeared outside the extraction directory\n", n.c_str());
      __builtin_trap();
    }
  }
  closedir(d);
  struct stat st;
  check(lstat(s.sentinel.c_str(), &st) == 0, "the sentinel is gone");
  check(S_ISREG(st.st_mode) && st.st_ino == s.sentinel_st.st_ino && st.st_size == s.sentinel_st.st_size &&
            st.st_mode == s.sentinel_st.st_mode && st.st_nlink == s.sentinel_st.st_nlink &&
            st.st_uid == s.sentinel_st.st_uid && st.st_mtim.tv_sec == s.sentinel_st.st_mtim.tv_sec &&
            st.st_mtim.tv_nsec == s.sentinel_st.st_mtim.tv_nsec,
        "the sentinel changed");
  check(lstat(s.in.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the extraction directory is gone");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  kofe_progname = "ktape";
  if (size == 0) return 0;
  Scratch &s = scratch();
  check(chdir(s.in.c_str()) == 0, "cannot enter the extraction directory");

  static constexpr int kOptional[] = {
      KOVO_EXTRACT_PERM,   KOVO_EXTRACT_TIME,       KOVO_EXTRACT_UNLINK, KOVO_EXTRACT_NO_OVERWRITE,
      KOVO_EXTRACT_SPARSE, KOVO_EXTRACT_NO_AUTODIR, KOVO_EXTRACT_OWNER,  KOVO_EXTRACT_NO_OVERWRITE_NEWER};
  int flags = KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT;
  for (int bit = 0; bit < 8; ++bit)
    if (data[0] & (1 << bit)) flags |= kOptional[bit];

  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  if (kovo_read_open_memory(a, data + 1, size - 1) == KOVO_OK) {
    for (int i = 0; i < 512; ++i) {
      struct kovo_entry *entry = nullptr;
      const int r = kovo_read_next_header(a, &entry);
      if (r == KOVO_RETRY) continue;
      if (r != KOVO_OK && r != KOVO_WARN) break;
      const unsigned type = kovo_entry_filetype(entry);
      if (type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR) continue; // data is skipped
      struct ktape ktape {};
      ktape.warned_lead_slash = true; // once per run in ktape; here every run would print it
      if (edit_pathname(&ktape, entry) != 0) continue;
      if (kovo_read_extract(a, entry, flags) == KOVO_FATAL) break;
    }
  }
  kovo_read_finish(a); // applies the deferred directory fix-ups

  check_outside(s);
  chmod(s.in.c_str(), 0755);
  nftw(s.in.c_str(), remove_one, 32, FTW_DEPTH | FTW_PHYS);
  return 0;
}
