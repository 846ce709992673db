// Named-file client: creation with the umask, the padding chosen by what
// the file is, and open and write errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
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

TEST(WriteOpenFilename, RegularFileIsUnpaddedWithUmaskedPermissions) {
  kovo_test::TempDir dir;
  const std::string path = dir / "a.tar";
  kovo_test::write_file(path, std::string(50000, 'x'));  // truncated on open
  const mode_t old = umask(022);
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_file(a.get(), path.c_str()), KOVO_OK);
  umask(old);
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_test::read_file(path).size(), kArchiveBytes);
  struct stat st;
  ASSERT_EQ(stat((dir / "new.tar").c_str(), &st), -1);
  Writer b(kovo_write_new());
  kovo_write_set_format_ustar(b.get());
  umask(027);
  ASSERT_EQ(kovo_write_open_filename(b.get(), (dir / "new.tar").c_str()), KOVO_OK);
  umask(old);
  ASSERT_EQ(stat((dir / "new.tar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriteOpenFilename, FifoGetsAFullLastBlock) {
  kovo_test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string copy = dir / "copy";
  // A reader on the other end, started before the writer opens.
  FILE *reader = popen(("cat '" + fifo + "' > '" + copy + "'").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_filename(a.get(), fifo.c_str()), KOVO_OK);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), 0);
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  pclose(reader);
  EXPECT_EQ(kovo_test::read_file(copy).size(), 10240u);
}

TEST(WriteOpenFilename, OpenFailure) {
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  EXPECT_EQ(kovo_write_open_filename(a.get(), "/nonexistent-dir/a.tar"), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()),
               "Failed to open '/nonexistent-dir/a.tar': No such file or directory");
  EXPECT_EQ(kovo_errno(a.get()), ENOENT);
  // Only close and finish remain, and they cope with the unopened file.
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

TEST(WriteOpenFilename, WriteErrorIsReported) {
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_filename(a.get(), "/dev/full"), KOVO_OK);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), 0);
  ASSERT_EQ(add_one_file(a.get()), KOVO_OK);  // still in the block buffer
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()), "Write error: No space left on device");
  EXPECT_EQ(kovo_errno(a.get()), ENOSPC);
}

}  // namespace
