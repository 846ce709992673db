// List-file reader: line and NUL-separated splitting, buffer growth across
// the 8192-byte start size, standard input, and its fatal errors.
#include "line_reader.h"
#include "lib/kovo_test_tmppath.h"

#include "err.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Gives each test its own temporary directory and a fixed program name, the "prog: " that the
// expected error messages start with.
class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kofe_progname = "prog";
    // mkdtemp replaces the XXXXXX in place, so it needs this writable string; dir_ takes the
    // finished name afterwards.
    std::string tmpl = kovo_test::temp_path("line_reader_testXXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Writes the bytes unchanged, embedded NULs included, under a new name each time, so several
  // inputs in one test do not overwrite each other.
  std::string write_file(const std::string &bytes) {
    const std::string path = dir_ + "/list" + std::to_string(counter_++);
    FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  }

  // Collects lines until the reader returns null. An empty string does not end the loop, because
  // in NUL mode it is a valid name. Each line is copied before the next one is requested.
  static std::vector<std::string> read_all(const std::string &path, int null_sep) {
    std::vector<std::string> out;
    // The function has the same name as the struct, so the type can only be named with the struct
    // keyword.
    struct kofe_line_reader *lr = kofe_line_reader(path.c_str(), null_sep);
    for (const char *line; (line = kofe_line_reader_next(lr)) != nullptr;) out.emplace_back(line);
    kofe_line_reader_free(lr);
    return out;
  }

  std::string dir_;
  int counter_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(LineReaderTest, Splitting) {
  struct Case {
    const char *name;
    std::string input;
    int null_sep;
    Lines want;
  };
  // With null_sep 0, CR and LF each end a line and empty lines vanish, so CR LF yields no extra
  // entry. With null_sep 1, only NUL separates and empty names stay, but a final NUL adds none.
  // Inputs containing NULs need the explicit lengths, such as 9 for the first.
  const Case cases[] = {
      {"empty file", "", 0, {}},
      {"plain lines", "a\nb c\n", 0, {"a", "b c"}},
      {"last line without newline", "a\nlast", 0, {"a", "last"}},
      {"CR LF line ends", "one\r\ntwo\r\n", 0, {"one", "two"}},
      {"lone CR ends a line", "one\rtwo", 0, {"one", "two"}},
      {"only newlines", "\n\n\r\n\n", 0, {}},
      {"blank lines dropped", "\na\n\n\nb\n", 0, {"a", "b"}},
      {"NUL names keep spaces, CR, LF", std::string("a b\0c\r\nd\0", 9), 1, {"a b", "c\r\nd"}},
      {"two NULs give an empty name", std::string("a\0\0b\0", 5), 1, {"a", "", "b"}},
      {"trailing name without NUL", std::string("a\0tail", 6), 1, {"a", "tail"}},
      {"NUL mode empty file", "", 1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(write_file(c.input), c.null_sep), c.want);
  }
}

// Lines that straddle the first buffer, one that fills it exactly, and lines
// several times its size, with and without a final terminator.
TEST_F(LineReaderTest, LongLinesAndBufferBoundaries) {
  struct Case {
    const char *name;
    Lines lines;
    bool final_newline;
  };
  // The sizes sit around 8192: 8191 letters plus a newline fill the buffer exactly, while 8192
  // letters leave no room for a terminator. In the straddling case the second line starts at
  // offset 8001, so 191 of its 500 bytes fall within the first 8192.
  const std::string a8191(8191, 'a'), b8192(8192, 'b'), c20000(20000, 'c'), d70000(70000, 'd');
  const Case cases[] = {
      {"line straddles the first read", {std::string(8000, 'x'), std::string(500, 'y'), "z"}, true},
      {"line of buffer size minus one", {a8191, "next"}, true},
      {"last line fills the buffer exactly", {b8192}, false},
      {"unterminated line fills buffer after a short one", {"s", b8192}, false},
      {"lines longer than the buffer", {c20000, "mid", d70000}, true},
      {"long last line without newline", {"x", d70000}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      input += c.lines[i];
      if (i + 1 < c.lines.size() || c.final_newline) input += '\n';
    }
    EXPECT_EQ(read_all(write_file(input), 0), c.lines);
    // The same names NUL-separated.
    std::string nul_input = input;
    // The same expected lines hold in NUL mode because none of them is empty or contains a
    // newline.
    for (char &ch : nul_input)
      if (ch == '\n') ch = '\0';
    EXPECT_EQ(read_all(write_file(nul_input), 1), c.lines);
  }
}

TEST_F(LineReaderTest, DashReadsStandardInputAndLeavesItOpen) {
  const std::string path = write_file("from\nstdin");
  // Keeps the real standard input so that it can be put back for later tests in this process.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  // Clears an end-of-file or error mark that earlier reads may have left on the stream.
  clearerr(stdin);

  // read_all also frees the reader, so the checks below cover both reaching the end and freeing.
  EXPECT_EQ(read_all("-", 0), (Lines{"from", "stdin"}));
  // Standard input is still usable: it was not closed at its end.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  EXPECT_EQ(fileno(stdin), 0);

  clearerr(stdin);
  dup2(saved, 0);
  close(saved);
}

// Counts directory entries, which include "." and ".." and the descriptor opendir itself uses.
// These extras are the same in each call, so only the difference between two counts has meaning.
static int open_descriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST_F(LineReaderTest, FreeBeforeTheEndClosesTheFile) {
  const std::string path = write_file("a\nb\nc\n");
  const int before = open_descriptors();
  struct kofe_line_reader *lr = kofe_line_reader(path.c_str(), 0);
  // Two lines are still unread here, so closing the file is left to the free call.
  ASSERT_STREQ(kofe_line_reader_next(lr), "a");
  kofe_line_reader_free(lr);
  EXPECT_EQ(open_descriptors(), before);
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program. A
// missing file already fails in the constructor call, a directory only at the first request for a
// line.
TEST_F(LineReaderTest, FatalErrors) {
  EXPECT_EXIT(kofe_line_reader((dir_ + "/missing").c_str(), 0), ::testing::ExitedWithCode(1),
              "^prog: Couldn't open .*/missing: No such file or directory\n$");
  // A directory opens for reading but every read fails.
  EXPECT_EXIT(
      {
        struct kofe_line_reader *lr = kofe_line_reader(dir_.c_str(), 0);
        kofe_line_reader_next(lr);
      },
      ::testing::ExitedWithCode(1), "^prog: Can't read .*: Is a directory\n$");
}

} // namespace
