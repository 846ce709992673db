// Descriptor source: reads, seeks over skipped data of regular files (never
// past their end), reads through pipes, and leaves the descriptor open.
#include "read/read_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "lib/kovo_read_test_format.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_test_tmpdir.h"

namespace {

// The cast reaches the reader's private fields and relies on the public struct being the first
// member of struct kovo_read.
struct kovo_read *R(struct kovo *a) { return reinterpret_cast<struct kovo_read *>(a); }

// A KT archive whose first member holds `hole` bytes that are never written
// (a sparse file), followed by a small member and the end marker.
std::string make_sparse_archive(const kovo_test::TempDir &dir, int64_t hole) {
  const std::string path = dir.file("big.kt");
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  const std::string head = kovo_test::kt_member_header(hole);
  const std::string tail = kovo_test::kt_member("tail") + kovo_test::kt_end;
  EXPECT_EQ(static_cast<ssize_t>(head.size()), pwrite(fd, head.data(), head.size(), 0));
  // Writing beyond the current end leaves a gap that reads as zeros, so the tail lands at 16 +
  // hole without the hole being stored on disk.
  EXPECT_EQ(static_cast<ssize_t>(tail.size()),
            pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size() + hole)));
  close(fd);
  return path;
}

} // namespace

TEST(ReadOpenFd, ListingLargeArchiveSeeksOverData) {
  kovo_test::TempDir dir;
  const int64_t hole = int64_t{1} << 30;
  const std::string path = make_sparse_archive(dir, hole);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), fd, 10240));
  const kovo_test::Listing got = kovo_test::read_all(a.get(), 10, false);
  EXPECT_EQ(KOVO_EOF, got.last_status) << got.last_error;
  ASSERT_EQ(2u, got.members.size());
  EXPECT_EQ(hole, got.members[0].size);
  EXPECT_EQ("m1", got.members[1].pathname);
  // Only the blocks around the headers were read.
  EXPECT_LT(R(a.get())->filter->position, 100000);
  // raw_position also counts bytes passed over by seeking: 16 + 2^30 + 16 + 4 + 3 = 1073741863.
  // filter->position stays small because it does not count them.
  EXPECT_EQ(static_cast<int64_t>(16 + hole + 16 + 4 + 3), a->raw_position);
  // The reader must be gone before the check, since its close is the step that could wrongly close
  // the descriptor. fcntl gives -1 for a closed one.
  a.reset();
  EXPECT_NE(-1, fcntl(fd, F_GETFD)) << "the descriptor must stay open";
  close(fd);
}

TEST(ReadOpenFd, SkipStopsAtEndOfTruncatedFile) {
  // A header that claims more data than the file holds: a seek past the end
  // would succeed and hide the truncation.
  kovo_test::TempDir dir;
  // The file is 16 + 84000 = 84016 bytes long, while its header claims 1000000 bytes of data.
  const std::string path = dir.write("short.kt", kovo_test::kt_member_header(1000000) + std::string(84000, 'x'));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), fd, 10240));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  // The first header is whole, so the shortfall only shows when this second call skips the first
  // member's data.
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("Truncated input file (needed 1000000 bytes, only 84000 available)", kovo_error_string(a.get()));
  // Seeking by 0 from the current place reports the offset without moving it. 84016 is the file's
  // end, so no seek went beyond it.
  EXPECT_EQ(16 + 84000, lseek(fd, 0, SEEK_CUR));
  close(fd);
}

TEST(ReadOpenFd, RegularFileIsTheSkipFile) {
  kovo_test::TempDir dir;
  const std::string path = dir.write("a.kt", kovo_test::kt_end);
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  auto a = kovo_test::make_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), fd, 512));
  // An inode number is unique only within one device, so both values are needed to identify the
  // file.
  EXPECT_EQ(st.st_dev, R(a.get())->skip_file_dev);
  EXPECT_EQ(static_cast<int64_t>(st.st_ino), R(a.get())->skip_file_ino);
  close(fd);
}

TEST(ReadOpenFd, PipeIsReadThroughAndNotSkipFile) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  std::string data = kovo_test::kt_member(std::string(70000, 'q')) + kovo_test::kt_member("end") + kovo_test::kt_end;
  // The data is larger than the usual 65536-byte pipe buffer, so writing it all before reading
  // would block forever. A thread lets both ends run together.
  std::thread writer([&] {
    size_t off = 0;
    while (off < data.size()) {
      // A write to a pipe may take fewer bytes than asked, so the loop goes on from the offset
      // reached.
      const ssize_t w = write(p[1], data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // A read on the pipe can report end of file only once the write end is closed.
    close(p[1]);
  });
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), p[0], 4096));
  // Inode 0 stands for having no skip file; a pipe has no named file that extraction could
  // overwrite.
  EXPECT_EQ(0, R(a.get())->skip_file_ino);
  const kovo_test::Listing got = kovo_test::read_all(a.get(), 10, false);
  EXPECT_EQ(KOVO_EOF, got.last_status) << got.last_error;
  ASSERT_EQ(2u, got.members.size());
  a.reset();
  writer.join();
  // The read end is closed after the join, so the writer cannot meet a broken pipe while it still
  // has data to send.
  close(p[0]);
}

TEST(ReadOpenFd, Errors) {
  {
    auto a = kovo_test::make_reader();
    EXPECT_EQ(KOVO_FATAL, kovo_read_open_fd(a.get(), -1, 512));
    EXPECT_EQ(EBADF, kovo_errno(a.get()));
    EXPECT_STREQ("Can't stat fd -1: Bad file descriptor", kovo_error_string(a.get()));
    // A failed open leaves the state at new, not fatal.
    EXPECT_EQ(KOVO_STATE_NEW, a->state);
  }
  {
    // A directory can be opened and stat'ed but not read.
    kovo_test::TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    auto a = kovo_test::make_reader();
    kovo_test::support_format_kt(a.get());
    // With no filter bidders registered the open reads nothing, so the directory's read error
    // first appears at the header call.
    ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), fd, 512));
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
    EXPECT_EQ(EISDIR, kovo_errno(a.get()));
    EXPECT_EQ("Error reading fd " + std::to_string(fd) + ": Is a directory", kovo_error_string(a.get()));
    a.reset();
    close(fd);
  }
}
