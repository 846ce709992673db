// Descriptor and named-file clients: the padding they choose for the last
// block by what the output is, the archive's own identity, and their errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "lib/kovo_write_testlib.h"

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using Entry = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// One small file in a ustar archive: 512 + 512 + 1024 bytes before padding.
constexpr size_t kArchiveBytes = 2048;

int add_one_file(struct kovo *a) {
  Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 3));
  const int r = kovo_write_header(a, e.get());
  if (r != KOVO_OK)
    return r;
  return kovo_write_data(a, "abc", 3) == 3 ? KOVO_OK : KOVO_FATAL;
}

TEST(WriteOpenFd, RegularFileIsUnpaddedAndNotAddedToItself) {
  kovo_test::TempDir dir;
  const std::string path = dir / "a.tar";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_fd(a.get(), fd), KOVO_OK);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), 1);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  Entry self(kovo_test::make_entry("a.tar", KOVO_FILETYPE_REG, 0644, 0));
  kovo_entry_set_dev(self.get(), st.st_dev);
  kovo_entry_set_ino64(self.get(), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(kovo_write_header(a.get(), self.get()), KOVO_FAILED);
  EXPECT_STREQ(kovo_error_string(a.get()), "Can't add archive to itself");
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The descriptor stays open and usable.
  EXPECT_EQ(write(fd, "!", 1), 1);
  close(fd);
  EXPECT_EQ(kovo_test::read_file(path).size(), kArchiveBytes + 1);
}

TEST(WriteOpenFd, PipeGetsAFullLastBlock) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_fd(a.get(), p[1]), KOVO_OK);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), 0);
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got.size(), 10240u);
}

TEST(WriteOpenFd, ExplicitChoiceIsKept) {
  kovo_test::TempDir dir;
  const std::string path = dir / "a.tar";
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  kovo_write_set_bytes_in_last_block(a.get(), 0);
  ASSERT_EQ(kovo_write_open_filename(a.get(), path.c_str()), KOVO_OK);
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_test::read_file(path).size(), 10240u);
}

// Runs `body` in a child whose standard output is `path`; returns its exit
// status.
int with_stdout_to(const std::string &path, int (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0)
      _exit(90);
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int stdout_archive(bool by_name) {
  struct kovo *a = kovo_write_new();
  kovo_write_set_format_ustar(a);
  const int r = by_name ? kovo_write_open_filename(a, "") : kovo_write_open_fd(a, 1);
  if (r != KOVO_OK || add_one_file(a) != KOVO_OK)
    return 1;
  return kovo_write_finish(a) == KOVO_OK ? 0 : 2;
}

TEST(WriteOpenFd, StandardOutputGetsAFullLastBlock) {
  kovo_test::TempDir dir;
  EXPECT_EQ(with_stdout_to(dir / "fd.tar", [] { return stdout_archive(false); }), 0);
  EXPECT_EQ(kovo_test::read_file(dir / "fd.tar").size(), 10240u);
  // An empty name means standard output too.
  EXPECT_EQ(with_stdout_to(dir / "name.tar", [] { return stdout_archive(true); }), 0);
  EXPECT_EQ(kovo_test::read_file(dir / "name.tar").size(), 10240u);
}

TEST(WriteOpenFd, BadDescriptor) {
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  EXPECT_EQ(kovo_write_open_fd(a.get(), 987), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()), "Couldn't stat fd 987: Bad file descriptor");
  EXPECT_EQ(kovo_errno(a.get()), EBADF);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

}  // namespace
