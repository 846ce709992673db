// Diagnostics: exact layout of warnings and fatal errors, and the end of
// the run when the library reports a failed allocation.
#include "err.h"

#include "kovo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Messages begin with this global program name, so it is fixed before each test.
class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override { kofe_progname = "prog"; }
};

TEST_F(ErrTest, WarningLayout) {
  struct Case {
    const char *name;
    int code;
    std::string want;
  };
  // Taken from the C library at run time, so the expected text matches its wording.
  const std::string enoent = std::strerror(ENOENT);
  const Case cases[] = {
      {"no reason", 0, "prog: value 42 in x.tar\n"},
      {"with reason", ENOENT, "prog: value 42 in x.tar: " + enoent + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    kofe_warnc(c.code, "value %d in %s", 42, "x.tar");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST_F(ErrTest, WarningKeepsPercentDirectives) {
  ::testing::internal::CaptureStderr();
  // 12.34 becomes " 12.3" at width 5, "%%" gives one percent sign, and "ab" is padded on the right
  // to four characters.
  kofe_warnc(0, "%5.1f%% %-4s|%c", 12.34, "ab", 'z');
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "prog:  12.3% ab  |z\n");
}

// The call ends the process, so it runs in a child. Code 0 leaves out the reason.
TEST_F(ErrTest, FatalErrorExitsWithStatus) {
  EXPECT_EXIT(kofe_errc(1, EACCES, "Couldn't open %s", "f"), ::testing::ExitedWithCode(1),
              "^prog: Couldn't open f: Permission denied\n$");
  EXPECT_EXIT(kofe_errc(3, 0, "plain"), ::testing::ExitedWithCode(3), "^prog: plain\n$");
}

// A handle with the given error, as the library leaves it after a failure.
struct HandleWithError {
  HandleWithError(int code, const char *message) : a(kovo_read_new()) {
    if (code != 0) kovo_set_error(a, code, "%s", message);
  }
  ~HandleWithError() { kovo_read_finish(a); }
  struct kovo *a;
};

TEST_F(ErrTest, LibraryErrorsAndFailedAllocations) {
  struct Case {
    const char *name;
    int code;
    const char *message;
    int status;    // what the call returned to report
    bool ends_run; // "Out of memory", status 1
  };
  const Case cases[] = {
      {"failed allocation", ENOMEM, "Out of memory", KOVO_FATAL, true},
      {"failed allocation on a warning", ENOMEM, "Out of memory", KOVO_WARN, true},
      // A decoder refusing a window over its limit carries ENOMEM too, with
      // a message that says more than "Out of memory".
      {"refusal with a message of its own", ENOMEM, "zstd frame needs a window over the limit", KOVO_FATAL,
       false},
      {"system error", EIO, "Write error", KOVO_FATAL, false},
      {"format error", KOVO_ERRNO_FILE_FORMAT, "Damaged tar archive", KOVO_WARN, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    HandleWithError h(c.code, c.message);
    if (c.ends_run) {
      EXPECT_EXIT(kofe_error_text(h.a), ::testing::ExitedWithCode(1), "^prog: Out of memory\n$");
      EXPECT_EXIT(kofe_check_result(h.a, c.status), ::testing::ExitedWithCode(1), "^prog: Out of memory\n$");
    } else {
      EXPECT_STREQ(kofe_error_text(h.a), c.message);
    }
  }
}

TEST_F(ErrTest, CheckedResultsPassEverythingElseThrough) {
  // A success leaves an older error alone: it is not this call's.
  HandleWithError stale(ENOMEM, "Out of memory");
  EXPECT_EQ(kofe_check_result(stale.a, KOVO_OK), KOVO_OK);
  HandleWithError other(EINVAL, "No such format");
  EXPECT_EQ(kofe_check_result(other.a, KOVO_WARN), KOVO_WARN);
  EXPECT_EQ(kofe_check_result(other.a, KOVO_FATAL), KOVO_FATAL);
  HandleWithError none(0, nullptr);
  EXPECT_STREQ(kofe_error_text(none.a), "(Empty error message)");
}

// Stand-ins for entry getters and setters that behave as the entry does
// when memory runs out.
const char *getter_out_of_memory(struct kovo_entry *) {
  errno = ENOMEM;
  return nullptr;
}
const char *getter_unset(struct kovo_entry *) { return nullptr; }
void setter_dropping_text(struct kovo_entry *, const char *) {}

TEST_F(ErrTest, EntryTextThatCouldNotBeBuiltEndsTheRun) {
  EXPECT_EXIT(kofe_entry_text(getter_out_of_memory, nullptr), ::testing::ExitedWithCode(1),
              "^prog: Out of memory\n$");
  // A field that is not set is no failure, whatever errno held before.
  errno = ENOMEM;
  EXPECT_EQ(kofe_entry_text(getter_unset, nullptr), nullptr);
  // The caller's errno is kept for the message it may still print.
  errno = EPIPE;
  EXPECT_EQ(kofe_entry_text(getter_unset, nullptr), nullptr);
  EXPECT_EQ(errno, EPIPE);

  struct kovo_entry *const entry = kovo_entry_new();
  ASSERT_NE(entry, nullptr);
  kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, "dir/name");
  EXPECT_STREQ(kofe_entry_text(kovo_entry_pathname, entry), "dir/name");
  kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, nullptr);
  EXPECT_EQ(kofe_entry_text(kovo_entry_hardlink, entry), nullptr);
  // A setter cannot say that it failed: the text missing afterwards does.
  EXPECT_EXIT(kofe_entry_copy(setter_dropping_text, kovo_entry_symlink, entry, "target"),
              ::testing::ExitedWithCode(1), "^prog: Out of memory\n$");
  kovo_entry_free(entry);
}

} // namespace
