// Entry data to a descriptor: holes become seeks (and a trailing hole still
// gives the full length), writes go out whole, a pipe cannot take holes.
#include "read/read_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/kovo_read_test_format.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_test_tmpdir.h"

using kovo_test::Block;
using kovo_test::Script;

namespace {

// A reader positioned at the data of one scripted entry.
kovo_test::Reader entry_with(Script &s, kovo_test::TestClient &c, std::vector<Block> blocks) {
  s.headers = {KOVO_OK};
  s.blocks = std::move(blocks);
  c.data = "x";
  auto a = kovo_test::make_reader();
  // The client is handed over by pointer, so callers declare it before the reader: locals are
  // destroyed in reverse order, and the close then still finds it alive.
  kovo_test::register_script<1>(a.get(), &s);
  EXPECT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  return a;
}

} // namespace

TEST(ReadDataIntoFd, SparseEntryKeepsHolesAndLength) {
  struct Case {
    const char *name;
    std::vector<Block> blocks;
    std::string want;
  };
  // Each block is an offset and its bytes. In "inner hole", "abc" ends at 3 and "def" starts at
  // 100000, so 99997 zero bytes lie between and the file is 100003 long. In "trailing hole" the
  // last block is empty: it carries no bytes, only the end offset 70000, which the output must
  // still reach.
  const std::vector<Case> cases = {
      {"dense", {{0, "abc"}, {3, "def"}}, "abcdef"},
      {"inner hole", {{0, "abc"}, {100000, "def"}}, "abc" + std::string(100000 - 3, '\0') + "def"},
      {"leading hole", {{5, "z"}}, std::string(5, '\0') + "z"},
      {"trailing hole", {{0, "ab"}, {70000, ""}}, "ab" + std::string(70000 - 2, '\0')},
      {"empty", {}, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    kovo_test::TempDir dir;
    const std::string out = dir.file("out");
    const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    Script s;
    kovo_test::TestClient c;
    auto a = entry_with(s, c, k.blocks);
    EXPECT_EQ(KOVO_OK, kovo_read_data_into_fd(a.get(), fd));
    close(fd);
    EXPECT_EQ(k.want, kovo_test::read_file(out));
  }
}

TEST(ReadDataIntoFd, LargeBlockIsWrittenCompletely) {
  // One block of 3145745 bytes; the odd 17 keep the length off any round chunk size, so a lost
  // tail would show in the comparison.
  const std::string big(3 * 1048576 + 17, 'w');
  kovo_test::TempDir dir;
  const std::string out = dir.file("out");
  const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  Script s;
  kovo_test::TestClient c;
  auto a = entry_with(s, c, {{0, big}});
  EXPECT_EQ(KOVO_OK, kovo_read_data_into_fd(a.get(), fd));
  close(fd);
  EXPECT_EQ(big, kovo_test::read_file(out));
}

TEST(ReadDataIntoFd, HoleOnPipeIsSeekError) {
  int p[2];
  ASSERT_EQ(0, pipe(p));
  Script s;
  kovo_test::TestClient c;
  // The first block ends at 2 and the next starts at 50, so a gap of 48 bytes has to be crossed,
  // and seeking on a pipe gives ESPIPE.
  auto a = entry_with(s, c, {{0, "ab"}, {50, "cd"}});
  EXPECT_EQ(KOVO_FATAL, kovo_read_data_into_fd(a.get(), p[1]));
  EXPECT_STREQ("Seek error", kovo_error_string(a.get()));
  EXPECT_EQ(ESPIPE, kovo_errno(a.get()));
  close(p[0]);
  close(p[1]);
}

TEST(ReadDataIntoFd, WriteFailureIsReported) {
  // The descriptor is valid but read-only, so write gives EBADF; the data starts at offset 0, so
  // no hole comes before it.
  const int fd = open("/dev/null", O_RDONLY);
  Script s;
  kovo_test::TestClient c;
  auto a = entry_with(s, c, {{0, "ab"}});
  EXPECT_EQ(KOVO_FATAL, kovo_read_data_into_fd(a.get(), fd));
  EXPECT_STREQ("Write error", kovo_error_string(a.get()));
  EXPECT_EQ(EBADF, kovo_errno(a.get()));
  close(fd);
}

TEST(ReadDataIntoFd, FormatFailurePassesThrough) {
  Script s;
  s.end_status = KOVO_WARN;
  kovo_test::TestClient c;
  auto a = entry_with(s, c, {{0, "ab"}});
  // Writes to /dev/null succeed, so the warning expected below comes from the scripted end status
  // and not from the output.
  const int fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(KOVO_WARN, kovo_read_data_into_fd(a.get(), fd));
  close(fd);
}
