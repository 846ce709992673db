// ktape helpers: safe printing, the yes/no question, -C bookkeeping, path
// editing (substitutions, --strip-components, leading "/", "..", drive
// letters), number text and path comparison.
#include "ktape.h"
#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <csignal>
#include <sys/syscall.h>
#include <fstream>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"

namespace {

// Runs safe_fprintf("%s", text) into memory and returns what it wrote.
std::string safe(const std::string &text) {
  char *buf = nullptr;
  size_t len = 0;
  // The stream allocates buf itself. buf and len are only valid once the stream is flushed or
  // closed, so fclose has to come before the string is built, and the buffer is then released with
  // free.
  FILE *f = open_memstream(&buf, &len);
  safe_fprintf(f, "%s", text.c_str());
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Switches the character type locale for one test.
struct ScopedCtype {
  // Holds a copy of the name, because the string setlocale returns may be overwritten by the next
  // setlocale call. It is filled before the constructor body switches the locale.
  std::string old;
  // False when the locale is not installed; setlocale then leaves the current one in force.
  bool ok;
  explicit ScopedCtype(const char *name) : old(std::setlocale(LC_CTYPE, nullptr)) {
    ok = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCtype() { std::setlocale(LC_CTYPE, old.c_str()); }
};

// A backslash in the input is doubled, so an escape in the output cannot be confused with literal
// text. Control bytes without a letter escape become three octal digits, so 0x7f gives \177.
TEST(SafeFprintf, EscapesInCLocale) {
  ScopedCtype loc("C");
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain name", "plain name"},
      {"a\nb", "a\\nb"},
      {"\x01", "\\001"},
      {"back\\slash", "back\\\\slash"},
      {"\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {"\x7f", "\\177"},
      // Not decodable in "C": each byte alone.
      {"\xc3\xa9", "\\303\\251"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(safe(c.in), c.out);
  }
}

TEST(SafeFprintf, MultibyteCharactersStayWhole) {
  ScopedCtype loc("C.UTF-8");
  // Without this locale the two bytes of the accented letter would be escaped one by one, and the
  // checks below would fail for the wrong reason.
  ASSERT_TRUE(loc.ok) << "the C.UTF-8 locale is missing";
  EXPECT_EQ(safe("caf\xc3\xa9"), "caf\xc3\xa9");
  // After an undecodable byte everything is handled byte by byte, so
  // the later valid character is escaped too.
  EXPECT_EQ(safe("a\xff"
                 "b\xc3\xa9"),
            "a\\377b\\303\\251");
  // A non-printable wide character has all its bytes escaped (U+0085).
  EXPECT_EQ(safe("\xc2\x85"), "\\302\\205");
}

TEST(SafeFprintf, LongTextIsComplete) {
  ScopedCtype loc("C");
  // Longer than the format buffer, with escapes around the staging
  // flush points.
  std::string in, want;
  for (int i = 0; i < 300; ++i) {
    in += (i % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    want += (i % 7 == 0) ? std::string("\\n") : std::string(1, static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(safe(in), want);
  EXPECT_EQ(safe(std::string(5000, '\x02')), [] {
    std::string s;
    for (int i = 0; i < 5000; ++i) s += "\\002";
    return s;
  }());
}

TEST(SafeFprintf, FormatsArguments) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  // Escaping applies to the finished text, not just to the %s argument: the newline passed through
  // %c comes out as \n too.
  safe_fprintf(f, "%s=%d%c", "x\ty", 42, '\n');
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len), "x\\ty=42\\n");
  std::free(buf);
}

// Answers the question on a socket put in place of descriptor 2; returns
// yes()'s result and what it asked.
std::pair<int, std::string> ask(const std::string &answer, bool close_input) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(sv[0], 2);
  close(sv[0]);
  if (!answer.empty()) {
    EXPECT_EQ(write(sv[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  if (close_input) shutdown(sv[1], SHUT_WR);
  const int r = yes("extract %s", "f");
  dup2(saved, 2);
  close(saved);
  char q[64] = {};
  const ssize_t n = read(sv[1], q, sizeof(q) - 1);
  close(sv[1]);
  return {r, std::string(q, n > 0 ? static_cast<size_t>(n) : 0)};
}

// Leading blanks are skipped and the first other character decides, in either case: "\t\tyep" is a
// yes, "x y" is a no. An empty line or immediate end of file counts as no, and an answer needs no
// closing newline.
TEST(Yes, Answers) {
  const struct {
    const char *answer;
    int want;
  } cases[] = {
      {"yes\n", 1}, {" y\n", 1}, {"Y", 1},   {"\t\tyep", 1}, {"\n", 0},
      {"n\n", 0},   {"no", 0},   {"x y", 0}, {"", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    const auto [r, question] = ask(c.answer, true);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(question, "extract f (y/N)? ");
  }
}

namespace {

volatile sig_atomic_t signals_seen = 0;

// Whether thread `tid` of this process sits in the read system call.
bool blocked_in_read(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_read;
}

// Waits up to 10 s for `ready`; false when it never came.
template <typename Fn>
bool wait_for(Fn ready) {
  for (int i = 0; i < 10000; ++i) {
    if (ready()) return true;
    usleep(1000);
  }
  return false;
}

} // namespace

extern "C" void count_signal(int) { signals_seen = signals_seen + 1; }

TEST(Yes, ASignalWhileWaitingIsNotAnAnswer) {
  // A progress request (SIGUSR1, installed without SA_RESTART as ktape
  // does) interrupts the read; the question goes on waiting for the user.
  // The signal is sent only once the question sits in its read, and the
  // answer only once the handler ran and the read was entered again, so
  // the interruption is known to have happened.
  struct sigaction sa {
  }, old_sa{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);
  signals_seen = 0;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::fflush(stderr);
  const int saved = dup(2);
  dup2(sv[0], 2);
  close(sv[0]);
  const pthread_t asker = pthread_self();
  const pid_t asker_tid = static_cast<pid_t>(syscall(SYS_gettid));
  bool waited = false, interrupted = false, waits_again = false;
  std::thread answerer([&] {
    waited = wait_for([&] { return blocked_in_read(asker_tid); });
    if (waited) {
      pthread_kill(asker, SIGUSR1);
      interrupted = wait_for([] { return signals_seen > 0; });
      waits_again = wait_for([&] { return blocked_in_read(asker_tid); });
    }
    // The answer goes in whatever happened, so that the question ends.
    EXPECT_EQ(write(sv[1], "y\n", 2), 2);
  });
  const int r = yes("extract %s", "f");
  answerer.join();
  dup2(saved, 2);
  close(saved);
  close(sv[1]);
  sigaction(SIGUSR1, &old_sa, nullptr);
  EXPECT_TRUE(waited) << "the question never waited in read";
  EXPECT_TRUE(interrupted) << "the signal never reached the waiting question";
  EXPECT_EQ(signals_seen, 1);
  EXPECT_TRUE(waits_again) << "the question did not go back to waiting after the signal";
  EXPECT_EQ(r, 1);
}

TEST(Chdir, PendingDirectoriesAccumulate) {
  const struct {
    std::vector<const char *> dirs;
    const char *want;
  } cases[] = {
      {{"/tmp", "sub"}, "/tmp/sub"},
      {{"a", "/b"}, "/b"},
      {{"a/", "b", "c"}, "a/b/c"},
      {{"/", "x"}, "/x"},
      {{"only"}, "only"},
  };
  for (const auto &c : cases) {
    struct ktape k {};
    for (const char *d : c.dirs) set_chdir(&k, d);
    EXPECT_STREQ(k.pending_chdir, c.want);
    std::free(k.pending_chdir);
  }
}

TEST(Chdir, DoChdirEntersAndClears) {
  const kovo_test::TempDir scratch; // removed also when a check fails
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  char *old = getcwd(nullptr, 0);

  struct ktape k {};
  do_chdir(&k); // nothing pending: nothing happens
  set_chdir(&k, dir.c_str());
  set_chdir(&k, "sub");
  do_chdir(&k);
  EXPECT_EQ(k.pending_chdir, nullptr);
  char *now = getcwd(nullptr, 0);
  EXPECT_EQ(std::string(now), dir + "/sub");

  ASSERT_EQ(chdir(old), 0);
  std::free(now);
  std::free(old);
}

TEST(ChdirDeathTest, MissingDirectoryIsFatal) {
  kofe_progname = "ktape";
  // The statement runs in a child process, so its exit leaves the test program running. The
  // expected text is matched as a pattern against the child's stderr.
  EXPECT_EXIT(
      {
        struct ktape k {};
        set_chdir(&k, "/nonexistent/dir");
        do_chdir(&k);
      },
      testing::ExitedWithCode(1), "ktape: could not chdir to '/nonexistent/dir'\n");
}

// An entry with a path and optional link targets, freed at the end.
struct Entry {
  struct kovo_entry *e = kovo_entry_new();
  explicit Entry(const char *path, const char *hardlink = nullptr, const char *symlink = nullptr) {
    kovo_entry_copy_pathname(e, path);
    if (hardlink != nullptr) kovo_entry_copy_hardlink(e, hardlink);
    if (symlink != nullptr) kovo_entry_copy_symlink(e, symlink);
  }
  ~Entry() { kovo_entry_free(e); }
  std::string path() { return kovo_entry_pathname(e); }
  std::string hardlink() { return kovo_entry_hardlink(e) ? kovo_entry_hardlink(e) : "(none)"; }
  std::string symlink() { return kovo_entry_symlink(e) ? kovo_entry_symlink(e) : "(none)"; }
};

// One row for run_edits: want is the result of edit_pathname, 0 to keep the entry and 1 to skip
// it. The out field is compared only when want is 0.
struct EditCase {
  const char *in;
  int want;
  const char *out;
  const char *warning; // "" for none
};

// Each case runs with a fresh record, so each may warn.
void run_edits(const EditCase *cases, size_t n, int strip, bool absolute) {
  kofe_progname = "ktape";
  for (size_t i = 0; i < n; ++i) {
    const EditCase &c = cases[i];
    SCOPED_TRACE(std::string("path '") + c.in + "'");
    struct ktape k {};
    k.strip_components = strip;
    k.option_absolute_paths = absolute;
    Entry e(c.in);
    testing::internal::CaptureStderr();
    EXPECT_EQ(edit_pathname(&k, e.e), c.want);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.want == 0) {
      EXPECT_EQ(e.path(), c.out);
    }
    // An empty warning demands that nothing at all was printed, so unexpected messages fail the
    // case too.
    EXPECT_EQ(err, *c.warning ? std::string("ktape: ") + c.warning + "\n" : "");
  }
}

constexpr const char *kSlash = "Removing leading '/' from member names";
constexpr const char *kDrive = "Removing leading drive letter from member names";

// Removing only slashes gives the slash warning; once a "..", a "." or a drive prefix goes as
// well, the drive letter text is used. "/../x" loses "/../" and reports kDrive, whereas "/..x"
// loses just the slash because "..x" is an ordinary name. A path left empty becomes ".".
TEST(EditPathname, LeadingPartsRemoved) {
  const EditCase cases[] = {
      {"etc/passwd", 0, "etc/passwd", ""},
      {"/etc/passwd", 0, "etc/passwd", kSlash},
      {"///etc", 0, "etc", kSlash},
      {"/../x", 0, "x", kDrive},
      {"/../../x/y", 0, "x/y", kDrive},
      {"C:\\temp\\f", 0, "temp\\f", kDrive},
      {"c:/x", 0, "x", kDrive},
      {"\\x", 0, "x", "Removing leading '\\' from member names"},
      {"//./dev/x", 0, "dev/x", kDrive},
      {"\\\\?\\C:\\x", 0, "x", kDrive},
      {"\\\\?\\UNC\\server\\share", 0, "server\\share", kDrive},
      {"//?/unc/srv/x", 0, "srv/x", kDrive},
      {"/", 0, ".", kSlash},
      {"", 0, ".", ""},
      // ".." further in is for the disk writer to refuse.
      {"a/../../b", 0, "a/../../b", ""},
      {"../x", 0, "../x", ""},
      {"/..x", 0, "..x", kSlash},
  };
  run_edits(cases, std::size(cases), 0, false);
}

// Repeated leading slashes still collapse to one, but ".." and drive letters stay and nothing is
// reported.
TEST(EditPathname, AbsolutePathsKeepOneSlash) {
  const EditCase cases[] = {
      {"//abs/path", 0, "/abs/path", ""},
      {"/abs", 0, "/abs", ""},
      {"/../x", 0, "/../x", ""},
      {"C:\\x", 0, "C:\\x", ""},
  };
  run_edits(cases, std::size(cases), 0, true);
}

// Repeated slashes count as one separator, so "a//b" leaves "b". An entry with nothing left after
// stripping returns 1. Stripping runs before the leading "/" check: "/a/b" loses its empty first
// element and becomes "a/b" without a warning.
TEST(EditPathname, StripComponents) {
  const EditCase one[] = {
      {"a/b/c", 0, "b/c", ""}, {"a", 1, "", ""},       {"a/", 1, "", ""},
      {"a///", 1, "", ""},     {"/a/b", 0, "a/b", ""}, {"a//b", 0, "b", ""},
  };
  run_edits(one, std::size(one), 1, false);
  const EditCase two[] = {
      {"a/b/c", 0, "c", ""},
      {"a/b", 1, "", ""},
      {"a/b/", 1, "", ""},
      // A leading "/" ends an empty first element.
      {"/a/b", 0, "b", ""},
  };
  run_edits(two, std::size(two), 2, false);
}

TEST(EditPathname, WarnsOncePerRun) {
  kofe_progname = "ktape";
  struct ktape k {};
  Entry a("/a"), b("/b"), c("C:x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&k, a.e), 0);
  EXPECT_EQ(edit_pathname(&k, b.e), 0);
  EXPECT_EQ(edit_pathname(&k, c.e), 0);
  // A single flag covers both messages: after the slash warning for "/a", the drive letter in
  // "C:x" is removed silently.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ktape: ") + kSlash + "\n");
  EXPECT_TRUE(k.warned_lead_slash);
  EXPECT_EQ(c.path(), "x");
}

TEST(EditPathname, HardLinkTargets) {
  struct ktape k {};
  k.strip_components = 1;
  Entry e("top/dir/f", "top/dir/g");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&k, e.e), 0);
  EXPECT_EQ(e.path(), "dir/f");
  EXPECT_EQ(e.hardlink(), "dir/g");
  // A target that strips to nothing skips the entry.
  Entry short_link("top/dir/f", "g");
  // The path alone would strip to "dir/f"; the 1 comes from the target "g", which has no second
  // element.
  EXPECT_EQ(edit_pathname(&k, short_link.e), 1);

  // An absolute target would link to a file outside the extraction
  // directory, so it loses its leading "/" like the path.
  struct ktape k2 {};
  Entry abs("x", "/etc/passwd");
  EXPECT_EQ(edit_pathname(&k2, abs.e), 0);
  EXPECT_EQ(abs.hardlink(), "etc/passwd");
  Entry climb("y", "/../../etc/shadow");
  EXPECT_EQ(edit_pathname(&k2, climb.e), 0);
  EXPECT_EQ(climb.hardlink(), "etc/shadow");
  // Ends the capture begun at the top of the test and drops the text, as only the edited names
  // matter here.
  testing::internal::GetCapturedStderr();

  // With -P it stays.
  struct ktape k3 {};
  k3.option_absolute_paths = true;
  Entry kept("x", "/etc/passwd");
  EXPECT_EQ(edit_pathname(&k3, kept.e), 0);
  EXPECT_EQ(kept.hardlink(), "/etc/passwd");
}

// A symlink target is text resolved when the link is followed, not the name of an archive member,
// so both the stripping and the leading "/" removal leave it alone.
TEST(EditPathname, SymlinkTargetsAreNotStripped) {
  struct ktape k {};
  k.strip_components = 1;
  Entry e("a/link", nullptr, "/usr/lib/x");
  EXPECT_EQ(edit_pathname(&k, e.e), 0);
  EXPECT_EQ(e.path(), "link");
  EXPECT_EQ(e.symlink(), "/usr/lib/x");
}

TEST(EditPathname, Substitutions) {
  kofe_progname = "ktape";
  struct ktape k {};
  // The first character of a rule is its delimiter, here a comma, which lets patterns contain "/".
  add_substitution(&k, ",^old,new,");
  add_substitution(&k, ",target,dest,s");

  // The path changes with both rules; the symlink target only with "s".
  Entry link("old/target", nullptr, "old/target");
  EXPECT_EQ(edit_pathname(&k, link.e), 0);
  EXPECT_EQ(link.path(), "new/target");
  EXPECT_EQ(link.symlink(), "old/dest");

  Entry hard("old/a", "old/target");
  EXPECT_EQ(edit_pathname(&k, hard.e), 0);
  EXPECT_EQ(hard.path(), "new/a");
  // Hard link targets follow the same flag: "^old" without "s" leaves the start alone, and the
  // second rule turns "target" into "dest".
  EXPECT_EQ(hard.hardlink(), "old/dest");

  // Substitution runs before the leading "/" is removed.
  Entry abs("/old/x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&k, abs.e), 0);
  testing::internal::GetCapturedStderr();
  // "^old" does not match while the "/" is still in front. In the opposite order the result would
  // be "new/x".
  EXPECT_EQ(abs.path(), "old/x");
  cleanup_substitution(&k);

  // A rule that empties the path skips the entry with -1.
  struct ktape empty {};
  add_substitution(&empty, "/.*//");
  Entry gone("dir/file");
  EXPECT_EQ(edit_pathname(&empty, gone.e), -1);
  cleanup_substitution(&empty);

  // A missing back-reference warns and skips, for paths and targets.
  struct ktape bad {};
  // The pattern has one group, so \2 refers to nothing. For the second entry the path "x" does not
  // match, and the failure comes from its symlink target. Unlike the leading slash warning, this
  // one is printed for each entry.
  add_substitution(&bad, "/\\(a\\)/\\2/s");
  Entry p("abc"), t("x", nullptr, "abc");
  testing::internal::CaptureStderr();
  EXPECT_EQ(edit_pathname(&bad, p.e), 1);
  EXPECT_EQ(edit_pathname(&bad, t.e), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ktape: Invalid substitution, skipping entry\n"
            "ktape: Invalid substitution, skipping entry\n");
  cleanup_substitution(&bad);
}

TEST(TarI64toa, Values) {
  EXPECT_STREQ(tar_i64toa(0), "0");
  EXPECT_STREQ(tar_i64toa(7), "7");
  EXPECT_STREQ(tar_i64toa(1234567890123), "1234567890123");
  EXPECT_STREQ(tar_i64toa(-45), "-45");
  EXPECT_STREQ(tar_i64toa(INT64_MAX), "9223372036854775807");
  // The magnitude of INT64_MIN does not fit in int64_t, so negating the value first would
  // overflow.
  EXPECT_STREQ(tar_i64toa(INT64_MIN), "-9223372036854775808");
}

TEST(Pathcmp, Table) {
  const struct {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"a/b", "a/b", 0}, {"./a/b", "a/b", 0}, {"a/b", "./a/b", 0}, {"a/b/", "a/b", 0}, {"a/b", "a/b/", 0},
      {"./", "./", 0},   {"a", "b", -1},      {"b", "a", 1},       {"a", "ab", -1},    {"a/b//", "a/b", 1},
      {"a\xff", "a", 1}, {"a", "a\xff", -1},  {"a/", "a/b", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const int r = pathcmp(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

} // namespace
