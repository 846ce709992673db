// Path source: named files, standard input, FIFOs drained at close, and the
// failure messages that name the file.
#include "read/read_private.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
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

// Gives access to private fields such as skip_file_ino and filter; valid while the public struct
// comes first in struct kovo_read.
struct kovo_read *R(struct kovo *a) { return reinterpret_cast<struct kovo_read *>(a); }

// Counts directory entries, so the result includes ".", ".." and the descriptor opendir itself
// uses. That surplus is the same on each call, so only differences between two counts mean
// anything. It needs /proc and gives -1 without it.
int open_fd_count() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Puts a file on descriptor 0 for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string &path) {
    // A duplicate keeps the original standard input open while descriptor 0 points elsewhere.
    saved_ = dup(0);
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    // Descriptor 0 now refers to the same open file, so the extra number can go without ending the
    // redirection.
    close(fd);
  }
  // Puts the original input back on descriptor 0 and drops the duplicate. A reader using
  // descriptor 0 should be destroyed first.
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

} // namespace

TEST(ReadOpenFilename, ReadsNamedFileAndClosesIt) {
  kovo_test::TempDir dir;
  const std::string path =
      dir.write("a.kt", kovo_test::kt_member("hello") + kovo_test::kt_member(std::string(30000, 'z')) + kovo_test::kt_end);
  // Taken before the reader exists, so the later counts show what the open added and what the
  // destruction gave back.
  const int before = open_fd_count();
  {
    auto a = kovo_test::make_reader();
    kovo_test::support_format_kt(a.get());
    // With 1024-byte blocks the 30000-byte member spans about 30 reads, which tests joining data
    // across blocks.
    ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), path.c_str(), 1024));
    EXPECT_EQ(before + 1, open_fd_count());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(static_cast<int64_t>(st.st_ino), R(a.get())->skip_file_ino);
    const kovo_test::Listing got = kovo_test::read_all(a.get());
    EXPECT_EQ(KOVO_EOF, got.last_status) << got.last_error;
    ASSERT_EQ(2u, got.members.size());
    EXPECT_EQ("hello", got.members[0].data);
    EXPECT_EQ(std::string(30000, 'z'), got.members[1].data);
  }
  // Counted after the inner scope ends, because destroying the reader is what closes the file.
  EXPECT_EQ(before, open_fd_count());
}

TEST(ReadOpenFilename, OldNameIsTheSameOperation) {
  kovo_test::TempDir dir;
  const std::string path = dir.write("a.kt", kovo_test::kt_member("x") + kovo_test::kt_end);
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_file(a.get(), path.c_str(), 10240));
  EXPECT_EQ(1u, kovo_test::read_all(a.get()).members.size());
}

TEST(ReadOpenFilename, NullOrEmptyNameReadsStandardInputAndLeavesItOpen) {
  kovo_test::TempDir dir;
  const std::string path = dir.write("in.kt", kovo_test::kt_member("from stdin") + kovo_test::kt_end);
  // The cast gives both list elements the type const char *, which the braced list needs to deduce
  // one type.
  for (const char *name : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(name == nullptr ? "null" : "empty");
    // Made anew for each name so that reading starts at offset 0. A shared redirection would start
    // the second turn where the first one stopped.
    StdinFrom redirect(path);
    {
      auto a = kovo_test::make_reader();
      kovo_test::support_format_kt(a.get());
      ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), name, 10240));
      const kovo_test::Listing got = kovo_test::read_all(a.get());
      ASSERT_EQ(1u, got.members.size());
      EXPECT_EQ("from stdin", got.members[0].data);
    }
    // The reader has been destroyed by now but the redirection is still in place, so this looks at
    // the descriptor the reader used.
    EXPECT_NE(-1, fcntl(0, F_GETFD)) << "standard input must not be closed";
  }
}

TEST(ReadOpenFilename, FifoIsDrainedAtCloseSoTheWriterFinishes) {
  // If the reader closed the FIFO too early, the write would raise SIGPIPE and kill the process.
  // Ignored, it returns -1 instead and the byte count shows the failure.
  signal(SIGPIPE, SIG_IGN);
  kovo_test::TempDir dir;
  const std::string path = dir.file("fifo");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  // The total is 16 + 5 + 300000 = 300021 bytes, far more than a FIFO normally buffers, so the
  // writer can finish only if somebody reads the rest. The filler is no valid member, which is
  // fine as one header is read.
  const std::string data = kovo_test::kt_member("first") + std::string(300000, 'p');
  ssize_t written = 0;
  std::thread writer([&] {
    // Opening a FIFO for writing waits until a reader opens it, so this has to run beside the main
    // thread.
    const int fd = open(path.c_str(), O_WRONLY);
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Read by the main thread only after the join, which orders the two accesses without a lock.
    written = static_cast<ssize_t>(off);
    close(fd);
  });
  {
    auto a = kovo_test::make_reader();
    kovo_test::support_format_kt(a.get());
    ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), path.c_str(), 4096));
    EXPECT_EQ(0, R(a.get())->skip_file_ino);
    struct kovo_entry *e = nullptr;
    // One header is taken and the data is left, so most of the 300021 bytes are still unread when
    // the scope ends and the reader closes.
    ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
    EXPECT_STREQ("m0", kovo_entry_pathname(e));
  }
  writer.join();
  // A smaller count would mean the writer was cut off by a broken pipe and not drained to its end.
  EXPECT_EQ(static_cast<ssize_t>(data.size()), written);
}

TEST(ReadOpenFilename, FailureMessagesNameTheFile) {
  {
    auto a = kovo_test::make_reader();
    // A missing path fails in the open itself, whereas the directory below opens and fails at its
    // first read.
    EXPECT_EQ(KOVO_FATAL, kovo_read_open_filename(a.get(), "/nonexistent/dir/a.tar", 10240));
    EXPECT_EQ(ENOENT, kovo_errno(a.get()));
    EXPECT_STREQ("Failed to open '/nonexistent/dir/a.tar': No such file or directory",
                 kovo_error_string(a.get()));
    EXPECT_EQ(KOVO_STATE_NEW, a->state);
  }
  {
    kovo_test::TempDir dir;
    auto a = kovo_test::make_reader();
    kovo_test::support_format_kt(a.get());
    // open(2) accepts a directory for reading, so the failure comes later as EISDIR from read.
    ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), dir.path().c_str(), 10240));
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
    EXPECT_EQ(EISDIR, kovo_errno(a.get()));
    EXPECT_EQ("Error reading '" + dir.path() + "': Is a directory", kovo_error_string(a.get()));
  }
}

TEST(ReadOpenFilename, TruncatedMemberIsReportedNotSeekedOver) {
  kovo_test::TempDir dir;
  // The header promises 5000000 bytes and 30000 follow, so the file ends at 30016.
  const std::string path = dir.write("t.kt", kovo_test::kt_member_header(5000000) + std::string(30000, 'x'));
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), path.c_str(), 10240));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  // Moving to the next header skips the unread data, and the skip finds that the file is too
  // short.
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("Truncated input file (needed 5000000 bytes, only 30000 available)", kovo_error_string(a.get()));
}

// ---------------------------------------------------------------------------
// With peers: an archive GNU tar wrote, listed through the file source with
// the tar reader, against what Python's tarfile reports for it.

namespace {

// Runs a shell command and collects its standard output. If popen fails the result is empty and
// *status is left untouched, so callers start it at a known value. Otherwise *status is the wait
// status, where 0 means a normal exit with code 0.
std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status != nullptr) *status = st;
  return out;
}

// A missing tar prints nothing to standard output, so the search fails and the answer is false.
bool have_gnu_tar() { return run("tar --version 2>/dev/null").find("GNU tar") != std::string::npos; }

// "name size" per member, as the peer sees the archive.
std::string peer_listing(const std::string &archive) {
  // The \n becomes a real line break inside the quoted program, because Python does not allow a
  // for statement after an import on the same line. The path sits in single quotes and so must not
  // contain one.
  return run("python3 -c 'import sys,tarfile\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.size)' '" +
             archive + "'");
}

// Builds lines in the form peer_listing gives, such as "t/small 20", so the two strings can be
// compared directly. The count of 1000 bounds the loop if the end is never reported.
std::string our_listing(struct kovo *a, std::string *small_data) {
  std::string out;
  for (int i = 0; i < 1000; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_EOF) break;
    // A warning counts as an error too. The message becomes part of the listing, so the comparison
    // fails and shows it.
    if (r != KOVO_OK) return out + "error: " + kovo_error_string(a);
    std::string name = kovo_entry_pathname(e);
    if (!name.empty() && name.back() == '/') name.pop_back(); // tarfile drops it
    out += name + " " + std::to_string(kovo_entry_size(e)) + "\n";
    // Data is read for this one member; for the others the next header call has to skip it.
    if (name == "t/small" && small_data != nullptr) {
      char buf[256];
      ssize_t n;
      while ((n = kovo_read_data(a, buf, sizeof(buf))) > 0) small_data->append(buf, static_cast<size_t>(n));
    }
  }
  return out;
}

} // namespace

TEST(ReadOpenFilenamePeer, GnuTarArchiveIsListedWithoutReadingItsData) {
  ASSERT_TRUE(have_gnu_tar()) << "GNU tar is needed for this test (scripts/install-deps installs it)";
  kovo_test::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.file("t").c_str(), 0755));
  dir.write("t/small", "small file contents\n");
  const int fd = open(dir.file("t/big").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 20, 'B');
  // 24 chunks of 1 MiB make the 24 MiB member that the position check below depends on.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(static_cast<ssize_t>(chunk.size()), write(fd, chunk.data(), chunk.size()));
  close(fd);
  dir.write("t/zlast", "last\n");
  const std::string archive = dir.file("a.tar");
  int st = 0;
  // Changing directory first keeps the stored names relative, which gives the "t/small" that
  // our_listing looks for.
  run("cd '" + dir.path() + "' && tar --format=gnu -cf a.tar t/small t/big t/zlast 2>&1", &st);
  ASSERT_EQ(0, st);
  const std::string want = peer_listing(archive);
  // Without this check an empty listing on both sides would compare equal and pass.
  ASSERT_NE("", want) << "python3 tarfile listed nothing";

  auto a = kovo_test::make_reader();
  kovo_read_support_format_tar(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), archive.c_str(), 10240));
  std::string small;
  EXPECT_EQ(want, our_listing(a.get(), &small));
  EXPECT_EQ("small file contents\n", small);
  // Reading the large member would push the position past 24 MiB. A limit of 1 MiB leaves room for
  // the blocks around headers and the small members.
  EXPECT_LT(R(a.get())->filter->position, int64_t{1} << 20) << "the 24 MiB member was read, not seeked over";

  // Through a pipe nothing can be seeked; the listing is the same.
  FILE *p = popen(("cat '" + archive + "'").c_str(), "r");
  ASSERT_NE(nullptr, p);
  auto b = kovo_test::make_reader();
  kovo_read_support_format_tar(b.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(b.get(), fileno(p), 10240));
  EXPECT_EQ(want, our_listing(b.get(), nullptr));
  // The reader uses the descriptor owned by p, so it is closed before pclose releases that
  // descriptor and waits for cat.
  b.reset();
  pclose(p);
}
