// kcopy and a library that runs out of memory: copy-out ends at once with
// "Out of memory" and status 1, whichever file meets the failure. The
// archive's writer is given a client that fails the way the library does
// when an allocation fails (ENOMEM, "Out of memory"). The unit holding
// main() is not part of the program's library, so it is compiled here.
#define KCOPY_NO_MAIN
#include "../../cpio/cpio.cpp"
#include "lib/kovo_test_tmppath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A directory with two files of 1000 bytes, removed afterwards.
class Tree {
 public:
  Tree() {
    std::string tmpl = kovo_test::temp_path("kcopy-oom-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    for (const char *name : {"a.txt", "b.txt"}) {
      FILE *const f = std::fopen(path(name).c_str(), "w");
      for (int i = 0; i < 100; ++i) std::fputs("some data\n", f);
      std::fclose(f);
    }
  }
  ~Tree() {
    unlink(path("a.txt").c_str());
    unlink(path("b.txt").c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The client's writes: those before the failing one succeed.
ssize_t failing_write(struct kovo *a, void *data, const void *, size_t length) {
  int *const writes_before_failure = static_cast<int *>(data);
  if ((*writes_before_failure)-- > 0) return static_cast<ssize_t>(length);
  kovo_set_error(a, ENOMEM, "Out of memory");
  return -1;
}

// Copies both files out as copy-out does, the client's nth write failing;
// ends the process as kcopy would.
[[noreturn]] void copy_out(const Tree &tree, int writes_before_failure) {
  kofe_progname = "kcopy";
  static char buff[kBuffSize];
  struct cpio cpio {};
  cpio.mode = 'o';
  cpio.uid_override = -1;
  cpio.gid_override = -1;
  cpio.buff = buff;
  cpio.buff_size = sizeof(buff);
  cpio.quiet = 1;
  cpio.kovo_read_disk = new_disk_reader(&cpio);
  cpio.archive = kovo_write_new();
  kovo_write_set_format_by_name(cpio.archive, "odc");
  kovo_write_set_bytes_per_block(cpio.archive, 512);
  cpio.linkresolver = kovo_entry_linkresolver_new();
  kovo_entry_linkresolver_set_strategy(cpio.linkresolver, kovo_format(cpio.archive));
  if (kovo_write_open(cpio.archive, &writes_before_failure, nullptr, failing_write, nullptr) != KOVO_OK)
    std::exit(2);
  for (const char *name : {"a.txt", "b.txt"}) file_to_archive(&cpio, tree.path(name).c_str());
  if (kovo_write_close(cpio.archive) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(cpio.archive));
  std::exit(cpio.return_value == 0 ? 0 : 3);
}

TEST(KcopyOutOfMemory, FailedWriteEndsCopyOutAtOnce) {
  const Tree tree;
  // Each write is one 512-byte block of the five the archive takes: the
  // first while the first file is copied, the third with the second file,
  // the fifth while the writer is closed.
  for (int writes_before_failure : {0, 2, 4}) {
    SCOPED_TRACE(writes_before_failure);
    EXPECT_EXIT(copy_out(tree, writes_before_failure), ::testing::ExitedWithCode(1),
                "^kcopy: Out of memory\n$");
  }
}

} // namespace
