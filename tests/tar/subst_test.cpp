// -s rules: parsing and its fatal errors, applying rules to paths and to
// link targets, back-references, "~", flags.
#include "ktape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "err.h"

namespace {

// An option record with some rules, released at the end of the test.
struct Rules {
  struct ktape k {};
  explicit Rules(std::initializer_list<const char *> rules) {
    for (const char *r : rules)
      add_substitution(&k, r);
  }
  ~Rules() { cleanup_substitution(&k); }

  // The result code and the new text ("(none)" when there is none).
  std::pair<int, std::string> apply(const char *name, bool symlink_only = false) {
    char *out = nullptr;
    const int r = apply_substitution(&k, name, &out, symlink_only ? 1 : 0);
    std::string text = out != nullptr ? out : "(none)";
    std::free(out);
    return {r, text};
  }
};

TEST(Subst, NoRulesChangeNothing) {
  struct ktape k {};
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(apply_substitution(&k, "a", &out, 0), 0);
  EXPECT_EQ(out, nullptr);
  cleanup_substitution(&k);
}

TEST(Subst, ApplyTable) {
  struct Case {
    std::vector<const char *> rules;
    const char *name;
    int want;
    const char *result;
  };
  const Case cases[] = {
      {{",^a,b,"}, "a/x", 1, "b/x"},
      {{"|^a|b|"}, "a/x", 1, "b/x"},
      {{",^a,b,"}, "x/a", 0, "(none)"},
      {{"/x/[~]/"}, "axc", 1, "a[x]c"},
      {{"/\\(a\\)\\(b\\)/\\2\\1/"}, "abc", 1, "bac"},
      {{"/\\(a\\)/\\2/"}, "abc", -1, "(none)"},
      {{"/a/\\9/"}, "abc", -1, "(none)"},
      // A sub-expression that took no part adds nothing.
      {{"/\\(x\\)*b/<\\1>/"}, "abc", 1, "a<>c"},
      // Quoted "~" and backslash; other escapes stay as they are.
      {{"/b/\\~\\\\/"}, "abc", 1, "a~\\c"},
      {{"/b/\\n/"}, "abc", 1, "a\\nc"},
      {{"/b/x\\/"}, "abc", 1, "ax\\c"},
      // One match per rule, even with "g".
      {{"/a/b/"}, "aaa", 1, "baa"},
      {{"/a/b/g"}, "aaa", 1, "baa"},
      // "g" lets later rules work on the text after the match.
      {{"/a/b/g", "/a/c/"}, "aaa", 1, "bca"},
      {{"/a/b/", "/a/c/"}, "aaa", 1, "baa"},
      // A rule that does not match lets the next one try.
      {{"/z/y/", "/a/c/"}, "aaa", 1, "caa"},
      // Emptying the path is a result, not a failure.
      {{"/.*//"}, "dir/file", 1, ""},
      {{",^/*,,"}, "/abs", 1, "abs"},
      // Basic syntax: "+" and "|" are ordinary characters.
      {{"/a+/X/"}, "aa+", 1, "aX"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.rules[0]) + " on " + c.name);
    struct ktape k {};
    for (const char *r : c.rules)
      add_substitution(&k, r);
    char *out = nullptr;
    EXPECT_EQ(apply_substitution(&k, c.name, &out, 0), c.want);
    EXPECT_EQ(std::string(out != nullptr ? out : "(none)"), c.result);
    std::free(out);
    cleanup_substitution(&k);
  }
}

TEST(Subst, LinkTargetsOnlyWithFlagS) {
  Rules rules{",old,new,", ",x,y,s"};
  EXPECT_EQ(rules.apply("old/x"), std::make_pair(1, std::string("new/x")));
  // For link targets only the rule with "s" applies.
  EXPECT_EQ(rules.apply("old/x", true), std::make_pair(1, std::string("old/y")));
  EXPECT_EQ(rules.apply("old", true), std::make_pair(0, std::string("(none)")));
}

TEST(Subst, FlagsInEitherCase) {
  Rules rules{"/a/b/GPS"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rules.apply("xa", true), std::make_pair(1, std::string("xb")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "xa >> xb\n");
}

TEST(Subst, PrintShowsOldAndNew) {
  Rules rules{",^a,b,p", ",c,d,"};
  testing::internal::CaptureStderr();
  rules.apply("a/c");
  rules.apply("x/y");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a/c >> b/c\n");
  // Without "p" nothing is printed.
  testing::internal::CaptureStderr();
  rules.apply("c");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SubstDeathTest, BadRulesEndTheRun) {
  kofe_progname = "ktape";
  const struct {
    const char *rule;
    const char *message;
  } cases[] = {
      {"", "ktape: Empty replacement string\n"},
      {",abc", "ktape: Invalid replacement string\n"},
      {",a,b", "ktape: Invalid replacement string\n"},
      {",a,b,x", "ktape: Invalid replacement flag x\n"},
      {",a\\(,b,", "ktape: Invalid regular expression: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EXIT(
        {
          struct ktape k {};
          add_substitution(&k, c.rule);
        },
        testing::ExitedWithCode(1), testing::StartsWith(c.message));
  }
}

} // namespace
