// Diagnostics: exact layout of warnings and fatal errors.
#include "err.h"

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

}  // namespace
