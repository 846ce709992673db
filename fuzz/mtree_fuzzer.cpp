// libFuzzer target for the mtree reader alone: the input is a
// specification, served from memory. A specification names files on disk,
// so the run happens in a scratch directory made for it, which holds a
// regular file, a directory with a file, a symbolic link, a FIFO and a
// link to the directory; names that climb out ("..", absolute ones) must
// not reach anything outside, and the FIFO must never be opened (opening
// it would hang the run). Every header is read and the data pulled with a
// cap. The first byte picks the client's read size and how data is pulled,
// so that lines and continuations straddle the read-ahead window's edges.

#include "fuzz_common.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static void check(bool ok, const char *what) {
  if (ok) return;
  std::fprintf(stderr, "mtree_fuzzer: %s\n", what);
  __builtin_trap();
}

static void write_file(const std::string &path, const char *text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  const size_t n = std::strlen(text);
  check(fd >= 0 && write(fd, text, n) == static_cast<ssize_t>(n) && close(fd) == 0,
        "cannot write a scratch file");
}

// Makes the scratch directory once per process and moves into it.
static const std::string &scratch() {
  // Never destroyed: the removal at exit still needs the name.
  static const std::string &dir = *new std::string([] {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kovo-fuzz-mtree-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "cannot make the scratch directory");
    const std::string d = tmpl;
    write_file(d + "/f", "file data for the mtree reader\n");
    check(mkdir((d + "/d").c_str(), 0755) == 0, "cannot make d");
    write_file(d + "/d/g", "g");
    check(symlink("f", (d + "/l").c_str()) == 0, "cannot make l");
    check(symlink("d", (d + "/s").c_str()) == 0, "cannot make s");
    check(mkfifo((d + "/p").c_str(), 0644) == 0, "cannot make p");
    check(chdir(d.c_str()) == 0, "cannot enter the scratch directory");
    std::atexit([] {
      nftw(
          scratch().c_str(),
          [](const char *p, const struct stat *, int, struct FTW *) { return remove(p), 0; }, 16,
          FTW_DEPTH | FTW_PHYS);
    });
    return d;
  }());
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  const std::string &dir = scratch();
  if (size == 0) return 0;
  char cwd[PATH_MAX];
  check(getcwd(cwd, sizeof cwd) != nullptr && dir == cwd, "not in the scratch directory");

  const size_t read_size = (data[0] & 0x80) ? 1 + (data[0] & 0x3f) : 10240;
  const int mode = data[0] % 3;
  struct kovo *a = kovo_read_new();
  if (a == nullptr) return 0;
  kovo_read_support_format_mtree(a);
  if (kovo_read_open_memory2(a, data + 1, size - 1, read_size) != KOVO_OK) {
    kovo_read_finish(a);
    return 0;
  }
  size_t sum = 0;
  for (int i = 0; i < kovo_fuzz::kMaxHeaders; ++i) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    if (r != KOVO_OK && r != KOVO_WARN) break;
    sum += kovo_fuzz::touch_entry(entry);
    if (kovo_fuzz::pull_data(a, mode) == KOVO_FATAL) break;
  }
  (void)sum;
  kovo_read_finish(a);
  check(getcwd(cwd, sizeof cwd) != nullptr && dir == cwd, "the current directory moved");
  return 0;
}
