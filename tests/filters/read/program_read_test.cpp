// External-program read filter and the child-process helpers: archives made
// by GNU tar, gzip and zstd read through the decompressing program, the
// bids, and programs that are missing, fail, die, stop reading early, or
// write a lot before they read. No case may hang or leave a zombie.
#include "lib/kovo_filter_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

using kovo_filter_test::ChildTest;
using kovo_filter_test::drain;
using kovo_filter_test::script;
using kovo_test::TempDir;

namespace {

struct Listed {
  std::string names; // "name size\n" per entry
  std::string data;  // all entry data, concatenated
  int status = KOVO_OK;
  std::string error;
  std::string compression;
  int code = -1;
};

// Lists `path` with only the program filter `cmd` (and the tar format).
Listed list_with_program(const std::string &path, const char *cmd) {
  Listed out;
  struct kovo *a = kovo_read_new();
  EXPECT_EQ(KOVO_OK, kovo_read_support_compression_program(a, cmd));
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_tar(a));
  out.status = kovo_read_open_filename(a, path.c_str(), 10240);
  if (out.status == KOVO_OK) {
    out.compression = kovo_compression_name(a);
    out.code = kovo_compression(a);
    kovo_entry *e = nullptr;
    int r;
    while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) {
      out.names += std::string(kovo_entry_pathname(e)) + " " + std::to_string(kovo_entry_size(e)) + "\n";
      char buf[8192];
      ssize_t n;
      while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) out.data.append(buf, static_cast<size_t>(n));
    }
    if (r != KOVO_EOF) out.status = r;
  }
  if (out.status != KOVO_OK) out.error = kovo_error_string(a);
  const int c = kovo_read_close(a);
  if (out.status == KOVO_OK) out.status = c;
  kovo_read_finish(a);
  return out;
}

// A tree and GNU tar's own view of it: "name size" per regular file.
std::string make_tree(const TempDir &dir) {
  kovo_test::run("mkdir -p '" + (dir / "t/sub") + "'");
  kovo_test::write_file(dir / "t/a.txt", std::string(100000, 'a') + "end\n");
  kovo_test::write_file(dir / "t/sub/b.txt", "bee\n");
  kovo_test::run("cd '" + dir.path + "' && tar --format=ustar -cf plain.tar t/a.txt t/sub/b.txt");
  return "t/a.txt 100004\nt/sub/b.txt 4\n";
}

// Opens a reader with only the program filter `cmd` over `input`.
struct RawReader {
  struct kovo *a = kovo_read_new();
  std::string input;
  int open_status;
  RawReader(const char *cmd, std::string in) : input(std::move(in)) {
    EXPECT_EQ(KOVO_OK, kovo_read_support_compression_program(a, cmd));
    open_status = kovo_read_open_memory(a, input.data(), input.size());
  }
  ~RawReader() { kovo_read_finish(a); }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 1000) % 26);
  return s;
}

} // namespace

class ReadProgram : public ChildTest {};

TEST_F(ReadProgram, GunzipDecompressesAGnuTarArchive) {
  if (!kovo_test::have_peer("tar") || !kovo_test::have_peer("gzip")) return;
  TempDir dir;
  const std::string want = make_tree(dir);
  kovo_test::run("cd '" + dir.path + "' && gzip -c plain.tar > a.tgz");
  const Listed got = list_with_program(dir / "a.tgz", "gunzip");
  ASSERT_EQ(KOVO_OK, got.status) << got.error;
  EXPECT_EQ(want, got.names);
  EXPECT_EQ(std::string(100000, 'a') + "end\nbee\n", got.data);
  EXPECT_EQ("Program: gunzip", got.compression);
  EXPECT_EQ(KOVO_COMPRESSION_PROGRAM, got.code);
}

TEST_F(ReadProgram, ZstdArchiveThroughUnzstd) {
  if (!kovo_test::have_peer("tar") || !kovo_test::have_peer("zstd")) return;
  TempDir dir;
  const std::string want = make_tree(dir);
  kovo_test::run("cd '" + dir.path + "' && zstd -q -c plain.tar > a.tar.zst");
  int st = -1;
  const std::string peer = kovo_test::run("tar --zstd -tvf '" + (dir / "a.tar.zst") + "' | wc -l", &st);
  ASSERT_EQ(0, st);
  EXPECT_EQ("2\n", peer);
  const Listed got = list_with_program(dir / "a.tar.zst", "unzstd");
  ASSERT_EQ(KOVO_OK, got.status) << got.error;
  EXPECT_EQ(want, got.names);
}

// The command is split into words with no shell: quotes group, nothing is
// expanded.
TEST_F(ReadProgram, CommandWords) {
  if (!kovo_test::have_peer("zstd")) return;
  TempDir dir;
  make_tree(dir);
  kovo_test::run("cd '" + dir.path + "' && zstd -q -c plain.tar > a.tar.zst");
  for (const char *cmd : {"zstd -d", " zstd\t -d -q ", "'zstd' \"-d\" -q", "zst\\d -d", "zstd -d '--'"}) {
    SCOPED_TRACE(cmd);
    const Listed got = list_with_program(dir / "a.tar.zst", cmd);
    EXPECT_EQ(KOVO_OK, got.status) << got.error;
    EXPECT_EQ("t/a.txt 100004\nt/sub/b.txt 4\n", got.names);
  }
  // "$HOME" and "*" reach the program as they are: zstd is asked for a
  // file of that name.
  const Listed got = list_with_program(dir / "a.tar.zst", "zstd -d -c '$HOME' *");
  EXPECT_EQ(KOVO_FATAL, got.status);
}

TEST_F(ReadProgram, BidWithAndWithoutSignature) {
  if (!kovo_test::have_peer("tar") || !kovo_test::have_peer("gzip")) return;
  TempDir dir;
  make_tree(dir);
  kovo_test::run("cd '" + dir.path + "' && gzip -c plain.tar > a.tgz");
  const std::string gz = kovo_test::read_file(dir / "a.tgz");
  const std::string plain = kovo_test::read_file(dir / "plain.tar");
  const std::string sig("\x1f\x8b\x08", 3);
  // The bid looks only at the signature: 8 bits for each of its bytes.
  struct kovo *bidder_owner = kovo_read_new();
  ASSERT_EQ(KOVO_OK,
            kovo_read_support_compression_program_signature(bidder_owner, "gunzip", sig.data(), sig.size()));
  auto *bidder = &reinterpret_cast<kovo_read *>(bidder_owner)->bidders[0];
  for (const std::string *in : {&gz, &plain}) {
    struct kovo *a = kovo_read_new();
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, in->data(), in->size()));
    EXPECT_EQ(in == &gz ? 24 : 0, bidder->ops->bid(bidder, reinterpret_cast<kovo_read *>(a)->filter));
    kovo_read_finish(a);
  }
  kovo_read_finish(bidder_owner);

  for (const bool is_gz : {true, false}) {
    SCOPED_TRACE(is_gz);
    struct kovo *a = kovo_read_new();
    ASSERT_EQ(KOVO_OK, kovo_read_support_compression_program_signature(a, "gunzip", sig.data(), sig.size()));
    const std::string &in = is_gz ? gz : plain;
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, in.data(), in.size()));
    EXPECT_STREQ(is_gz ? "Program: gunzip" : "none", kovo_compression_name(a));
    EXPECT_TRUE(drain(a) == plain);
    EXPECT_EQ(KOVO_OK, kovo_read_close(a));
    kovo_read_finish(a);
  }

  // Without a signature the program takes anything, once: it is not
  // stacked again on its own output.
  struct kovo *a = kovo_read_new();
  ASSERT_EQ(KOVO_OK, kovo_read_support_compression_program(a, "cat"));
  auto *r = reinterpret_cast<kovo_read *>(a);
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, plain.data(), plain.size()));
  ASSERT_NE(nullptr, r->filter->upstream);
  EXPECT_EQ(nullptr, r->filter->upstream->upstream);
  EXPECT_EQ(0, r->bidders[0].ops->bid(&r->bidders[0], r->filter));
  EXPECT_STREQ("Program: cat", kovo_compression_name(a));
  EXPECT_TRUE(drain(a) == plain);
  EXPECT_EQ(KOVO_OK, kovo_read_close(a));
  kovo_read_finish(a);
}

// Programs that fail: the read that meets the end of their output fails
// with the message naming the status or signal, and close reports it again.
TEST_F(ReadProgram, FailingPrograms) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string cmd;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", "kovo-no-such-program", "Can't run 'kovo-no-such-program': No such file or directory"},
      {"missing path", dir / "nothing-here", "Can't run '" + (dir / "nothing-here") + "': No such file or directory"},
      {"exit 3", script(dir, "exit3", "cat; exit 3"), "Child process exited with status 3"},
      {"exit 1 silently", script(dir, "exit1", "exit 1"), "Child process exited with status 1"},
      {"killed", script(dir, "killed", "cat >/dev/null; kill -TERM $$"),
       "Child process exited with signal 15"},
      {"killed while reading", script(dir, "abrt", "head -c 100 >/dev/null; kill -KILL $$"),
       "Child process exited with signal 9"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawReader r(c.cmd.c_str(), pattern(300000));
    // Either opening fails (the first look-ahead meets the end) and the
    // chain is gone, or a later read does and close reports it again.
    if (r.open_status != KOVO_OK) {
      EXPECT_EQ(KOVO_FATAL, r.open_status);
      EXPECT_EQ(c.message, std::string(kovo_error_string(r.a)));
      continue;
    }
    int status = KOVO_OK;
    drain(r.a, &status);
    EXPECT_EQ(KOVO_FATAL, status);
    EXPECT_EQ(c.message, std::string(kovo_error_string(r.a)));
    EXPECT_EQ(KOVO_WARN, kovo_read_close(r.a));
    EXPECT_EQ(c.message, std::string(kovo_error_string(r.a)));
  }
}

// Pipes that fill in either direction: the parent keeps both moving.
TEST_F(ReadProgram, NoDeadlockWhateverTheProgramDoesFirst) {
  TempDir dir;
  const std::string input = pattern(3 << 20);
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"writes a lot before reading", "head -c 2000000 /dev/zero; cat", std::string(2000000, '\0') + input},
      {"reads everything before writing", "t=$(mktemp); cat >\"$t\"; cat \"$t\"; rm -f \"$t\"", input},
      {"interleaves", "cat", input},
      {"stops reading, keeps writing", "head -c 10 >/dev/null; exec <&-; head -c 500000 /dev/zero",
       std::string(500000, '\0')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cmd = script(dir, "p" + std::to_string(&c - cases.data()), c.body);
    RawReader r(cmd.c_str(), input);
    ASSERT_EQ(KOVO_OK, r.open_status) << kovo_error_string(r.a);
    int status = -1;
    const std::string got = drain(r.a, &status);
    EXPECT_EQ(KOVO_OK, status) << kovo_error_string(r.a);
    EXPECT_EQ(c.want.size(), got.size());
    EXPECT_TRUE(got == c.want);
    EXPECT_EQ(KOVO_OK, kovo_read_close(r.a)) << kovo_error_string(r.a);
  }
}

// The reader may stop before the program has written everything. The
// program then dies of SIGPIPE, which is no failure, even though this
// process ignores SIGPIPE: the child gets the default action back.
TEST_F(ReadProgram, EarlyCloseEndsAnEndlessProgram) {
  if (!kovo_test::have_peer("cat")) return;
  TempDir dir;
  const std::string endless = script(dir, "endless", "exec cat /dev/zero");
  RawReader r(endless.c_str(), "ignored");
  ASSERT_EQ(KOVO_OK, r.open_status);
  auto *rd = reinterpret_cast<kovo_read *>(r.a);
  ssize_t avail = 0;
  ASSERT_NE(nullptr, detail::read_ahead(rd, 100000, &avail));
  EXPECT_EQ(KOVO_OK, kovo_read_close(r.a)) << kovo_error_string(r.a);
}

TEST_F(ReadProgram, ChildGetsDefaultSigpipeAndOnlyItsPipes) {
  TempDir dir;
  // Reports the ignored and blocked signals a program started by the child
  // has (the shell's own mask shifts while it forks), and what each of the
  // child's descriptors is.
  const std::string probe = script(dir, "probe",
                                   "grep -E '^Sig(Ign|Blk)' /proc/self/status\n"
                                   "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done");
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigset_t old;
  sigprocmask(SIG_BLOCK, &block, &old);
  int in = -1, out = -1;
  const int extra = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = detail::create_child(probe.c_str(), &in, &out);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  close(extra);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(fcntl(in, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(out, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(in, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(out, F_GETFD) & FD_CLOEXEC);
  struct stat st_in {
  }, st_out{};
  fstat(in, &st_in);
  fstat(out, &st_out);
  const unsigned long long in_ino = st_in.st_ino, out_ino = st_out.st_ino;
  close(in);
  std::string report;
  for (;;) {
    char buf[512];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) {
      report.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == -1 && errno == EAGAIN) {
      detail::check_child(-1, out);
      continue;
    }
    break;
  }
  close(out);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unsigned long long ign = 0, blk = 0;
  ASSERT_EQ(1, std::sscanf(std::strstr(report.c_str(), "SigIgn:"), "SigIgn: %llx", &ign)) << report;
  ASSERT_EQ(1, std::sscanf(std::strstr(report.c_str(), "SigBlk:"), "SigBlk: %llx", &blk)) << report;
  const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(0u, ign & pipe_bit) << report;
  EXPECT_EQ(0u, blk & pipe_bit) << report;
  // Each pipe reaches the child once, as its descriptor 0 or 1: no end
  // the parent keeps leaked into it.
  for (const auto &[fd, child_fd] : {std::pair{in_ino, 0}, std::pair{out_ino, 1}}) {
    const std::string link = "pipe:[" + std::to_string(fd) + "]";
    EXPECT_NE(nullptr, std::strstr(report.c_str(), (std::to_string(child_fd) + " " + link + "\n").c_str()))
        << report;
    EXPECT_EQ(report.find(link), report.rfind(link)) << report;
  }
}

// With descriptors 0 and 1 closed, the new pipes land there; the child must
// still get its input on 0 and its output on 1.
TEST_F(ReadProgram, ChildPipesWhenStdinAndStdoutAreClosed) {
  const int saved_in = dup(0);
  const int saved_out = dup(1);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  close(0);
  close(1);
  int in = -1, out = -1;
  const pid_t pid = detail::create_child("cat", &in, &out);
  // Our ends may sit on 0 or 1 themselves: move them before restoring.
  const int high_in = fcntl(in, F_DUPFD_CLOEXEC, 10);
  const int high_out = fcntl(out, F_DUPFD_CLOEXEC, 10);
  close(in);
  close(out);
  in = high_in;
  out = high_out;
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  ASSERT_GT(pid, 0);
  fcntl(in, F_SETFL, 0);
  fcntl(out, F_SETFL, 0);
  ASSERT_EQ(6, write(in, "hello\n", 6));
  close(in);
  char buf[16] = {};
  EXPECT_EQ(6, read(out, buf, sizeof buf));
  EXPECT_STREQ("hello\n", buf);
  close(out);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {

// The descriptors this process has open, the listing's own excepted.
std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Runs `fn` with room for only `free` more descriptors: every hole below
// the highest open descriptor is filled first, so that each new one takes
// one of the `free` numbers above it.
template <class Fn>
void with_free_descriptors(int free, Fn fn) {
  const std::vector<int> open_now = open_fds();
  const int highest = open_now.empty() ? 2 : open_now.back();
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    if (fd > highest) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  struct rlimit old {};
  getrlimit(RLIMIT_NOFILE, &old);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1 + free);
  setrlimit(RLIMIT_NOFILE, &low);
  fn();
  setrlimit(RLIMIT_NOFILE, &old);
  for (const int f : fillers) close(f);
}

} // namespace

// Every pipe end goes back when the child cannot be started for want of
// descriptors (at the first pipe, at the second, or when an end must move
// off 0 or 1), when the program's filter fails to start, and when it runs
// to its end: afterwards exactly the descriptors of before are open.
TEST_F(ReadProgram, NoPipeEndOutlivesItsOwner) {
  const std::string plain = std::string(5000, 'x');
  struct Subject {
    const char *name;
    std::function<void()> run;
  };
  const std::vector<Subject> subjects = {
      {"create_child",
       [] {
         int in = -1, out = -1;
         const pid_t pid = detail::create_child("cat", &in, &out);
         if (pid == -1) return;
         close(in);
         close(out);
         int status = 0;
         waitpid(pid, &status, 0);
       }},
      {"read filter",
       [&] {
         RawReader r("cat", plain);
         if (r.open_status == KOVO_OK) {
           int status = -1;
           EXPECT_TRUE(drain(r.a, &status) == plain);
           EXPECT_EQ(KOVO_OK, status);
         } else {
           EXPECT_EQ(std::string("Can't initialise filter: ") + std::strerror(EMFILE),
                     kovo_error_string(r.a));
         }
       }},
      {"write stage",
       [] {
         struct kovo *a = kovo_write_new();
         kovo_write_set_bytes_per_block(a, 512);
         ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(a, "cat"));
         ASSERT_EQ(KOVO_OK, kovo_write_set_format_by_name(a, "ustar"));
         static char out[1 << 16];
         size_t used = 0;
         if (kovo_write_open_memory(a, out, sizeof out, &used) == KOVO_OK)
           EXPECT_EQ(KOVO_OK, kovo_write_close(a)) << kovo_error_string(a);
         else
           EXPECT_EQ(std::string("Can't initialise filter: ") + std::strerror(EMFILE), kovo_error_string(a));
         kovo_write_finish(a);
       }},
  };
  for (const auto &s : subjects) {
    for (int free = 0; free <= 5; ++free) {
      SCOPED_TRACE(std::string(s.name) + ", room for " + std::to_string(free) + " descriptors");
      const std::vector<int> before = open_fds();
      with_free_descriptors(free, s.run);
      EXPECT_EQ(before, open_fds());
    }
  }
}
