// Pattern matcher: anchoring, slash handling, "*", "?", bracket lists and
// quoting, as a table of pattern, name, flags and result.
#include "pathmatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int kNone = 0;
constexpr int kStart = KOFE_PATHMATCH_NO_ANCHOR_START;
constexpr int kEnd = KOFE_PATHMATCH_NO_ANCHOR_END;
constexpr int kBoth = kStart | kEnd;

struct Case {
  const char *pattern;
  const char *name;
  int flags;
  int want;
};

void run(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(std::string("pattern '") + (c.pattern ? c.pattern : "(null)") + "' name '" +
                 (c.name ? c.name : "(null)") + "' flags " + std::to_string(c.flags));
    EXPECT_EQ(kofe_pathmatch(c.pattern, c.name, c.flags), c.want);
  }
}

TEST(Pathmatch, EmptyAndNull) {
  const Case cases[] = {
      {"", "", kNone, 1},  {nullptr, nullptr, kNone, 1}, {nullptr, "", kBoth, 1},
      {"", "a", kBoth, 0}, {nullptr, "a", kNone, 0},     {"a", nullptr, kBoth, 0},
      {"a", "", kBoth, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, AnchorsAndElements) {
  const Case cases[] = {
      // Exclusions (both flags): match at any element.
      {"b.o", "dir/b.o", kBoth, 1},
      {"b.o", "dir/ab.o", kBoth, 0},
      {"^b.o", "dir/b.o", kBoth, 0},
      {"^b.o", "b.o", kBoth, 1},
      {"sub", "a/sub/x", kBoth, 1},
      {"sub/x", "a/sub/x", kBoth, 1},
      // Inclusions (end unanchored only).
      {"dir", "dir", kEnd, 1},
      {"dir", "dir/", kEnd, 1},
      {"dir", "./dir/x", kEnd, 1},
      {"dir", "dir/sub/x", kEnd, 1},
      {"dir", "dirx", kEnd, 0},
      {"dir", "a/dir", kEnd, 0},
      // Fully anchored: dir matches dir, dir/ and dir/. only.
      {"dir", "dir/", kNone, 1},
      {"dir", "dir/.", kNone, 1},
      {"dir", "dir//./", kNone, 1},
      {"dir", "dir/x", kNone, 0},
      {"dir", "dir/..", kNone, 0},
      // A leading "/" in the pattern needs one in the name.
      {"/etc", "etc", kEnd, 0},
      {"/etc", "/etc", kEnd, 1},
      {"/etc", "//etc/passwd", kEnd, 1},
      {"etc", "/etc", kNone, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, SlashesAndDots) {
  const Case cases[] = {
      {"a/b", "a//b", kEnd, 1},
      {"a/b", "a/./b", kEnd, 1},
      {"a/b", "a/././/b", kEnd, 1},
      {"a/b", "a/../b", kEnd, 0},
      {"./a", "a", kEnd, 1},
      {"a", "./a", kNone, 1},
      {".//a", ".//./a", kNone, 1},
      {"a/", "a", kNone, 1},
      {"a/", "a/b", kEnd, 1},
      {"a/", "a/b", kNone, 0},
      {"dir$", "dir", kEnd, 1},
      {"dir$", "dir/", kEnd, 1},
      {"dir$", "dir/x", kEnd, 0},
      // Without the end flag "$" is an ordinary byte.
      {"dir$", "dir$", kNone, 1},
      {"dir$", "dir", kNone, 0},
      {"a$b", "a$b", kEnd, 1},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, Wildcards) {
  const Case cases[] = {
      {"*.o", "a.o", kBoth, 1},      {"*.o", "dir/b.o", kBoth, 1}, {"*.o", "dir/b.c", kBoth, 0},
      {"a?b", "a/b", kEnd, 1},       {"a?b", "ab", kEnd, 0},       {"a?", "a", kNone, 0},
      {"*", "", kNone, 1},           {"*", "any/thing", kNone, 1}, {"a*", "a", kNone, 1},
      {"a**b", "axx/yyb", kNone, 1}, {"a*b", "ab", kNone, 1},      {"a*b", "a", kNone, 0},
      {"a*/c", "ab/c", kNone, 1},    {"a*/c", "a/b/c", kNone, 1},  {"a*c", "abd", kNone, 0},
      {"*/x", "a/b/x", kNone, 1},    {"*b", "/ab", kNone, 1},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, BracketLists) {
  const Case cases[] = {
      {"[abc]", "b", kNone, 1},
      {"[abc]", "d", kNone, 0},
      {"[!abc]", "d", kNone, 1},
      {"[!abc]", "a", kNone, 0},
      {"[a-c]x", "bx", kNone, 1},
      {"[a-c]x", "dx", kNone, 0},
      // An empty list never matches, "!" alone matches any byte.
      {"[]", "a", kNone, 0},
      {"[!]", "a", kNone, 1},
      {"[!]", "/", kNone, 1},
      // "-" is literal at the start, at the end and after a range.
      {"[a-]", "a", kNone, 1},
      {"[a-]", "-", kNone, 1},
      {"[-a]", "-", kNone, 1},
      {"[-a]", "a", kNone, 1},
      {"[a-d-e]", "c", kNone, 1},
      {"[a-d-e]", "-", kNone, 1},
      {"[a-d-e]", "e", kNone, 1},
      {"[a-d-e]", "f", kNone, 0},
      // Backslash-quoted "-" is one of three plain bytes.
      {"[a\\-d]", "-", kNone, 1},
      {"[a\\-d]", "d", kNone, 1},
      {"[a\\-d]", "b", kNone, 0},
      // "\]" does not close the list.
      {"[\\]]", "]", kNone, 1},
      {"[a\\]b]", "b", kNone, 1},
      // A range end may be quoted.
      {"[a-\\c]", "b", kNone, 1},
      // No closing bracket: "[" is an ordinary byte.
      {"[ab", "[ab", kNone, 1},
      {"[ab", "a", kNone, 0},
      // Ranges compare signed bytes: 0x80..0xff sort before ASCII.
      {"[\x80-a]", "A", kNone, 1},
      {"[\x80-a]", "\xc3", kNone, 1},
      {"[\x80-a]", "b", kNone, 0},
      {"[a-\xff]", "b", kNone, 0},
      // A list consumes a byte; at the end of the name there is none,
      // even for a negated list or a range that spans NUL.
      {"a[!x]", "a", kNone, 0},
      {"a[\x80-a]", "a", kBoth, 0},
      {"x[!/]", "x", kEnd, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, Quoting) {
  const Case cases[] = {
      {"a\\*", "a*", kNone, 1}, {"a\\*", "ab", kNone, 0}, {"a\\?", "a?", kNone, 1},
      {"a\\", "a\\", kNone, 1}, {"a\\", "a", kNone, 0},   {"\\[x]", "[x]", kNone, 1},
      {"\\[x]", "x", kNone, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, ManyStarsFinish) {
  // A pattern that cannot match must still finish: every "*" tries
  // each position, but a failed attempt never loops.
  const std::string name(40, 'a');
  EXPECT_EQ(kofe_pathmatch("*a*a*a*b", name.c_str(), kNone), 0);
  EXPECT_EQ(kofe_pathmatch("*a*a*a*a", name.c_str(), kBoth), 1);
}

TEST(Pathmatch, ManyStarsOnLongNamesFinish) {
  // Retried naively, every "*" retries all that follows it for each
  // position of the one before: these took longer than any run can wait
  // (a fuzzer found the first shape, ten "*" against a 200-byte name).
  const std::string as(400, 'a');
  std::string slashed;
  for (int i = 0; i < 200; ++i) slashed += "a/";
  const Case cases[] = {
      {"*a*a*a*a*a*a*a*a*a*b", as.c_str(), kNone, 0},
      {"*a*a*a*a*a*a*a*a*a*b", as.c_str(), kBoth, 0},
      {"*a*a*a*a*a*a*a*a*a*a", as.c_str(), kNone, 1},
      {"*a/*a/*a/*a/*a/*a/*a/*b", slashed.c_str(), kStart, 0},
      {"*a/*a/*a/*a/*a/*a/*a/*a", slashed.c_str(), kStart, 1},
      {"a*?*?*?*?*?*?*?*?*[b]", as.c_str(), kEnd, 0},
  };
  run(cases, std::size(cases));
  const std::string ab = as + "b";
  EXPECT_EQ(kofe_pathmatch("*a*a*a*a*a*a*a*a*a*b", ab.c_str(), kNone), 1);
}

} // namespace

namespace {

constexpr int kLiteral = KOFE_PATHMATCH_NO_WILDCARDS;
constexpr int kCase = KOFE_PATHMATCH_IGNORE_CASE;
constexpr int kElement = KOFE_PATHMATCH_NO_SLASH_WILDCARD;

TEST(Pathmatch, LiteralNames) {
  const Case cases[] = {
      {"x[1]", "x[1]", kLiteral | kEnd, 1},
      {"x[1]", "x1", kLiteral | kEnd, 0},
      {"*.c", "a.c", kLiteral | kBoth, 0},
      {"*.c", "d/*.c", kLiteral | kBoth, 1},
      {"a?", "ab", kLiteral, 0},
      {"a\\b", "a\\b", kLiteral, 1},
      {"^a", "^a", kLiteral, 1},
      {"^a", "d/a", kLiteral | kBoth, 0},
      {"a$", "a$", kLiteral | kEnd, 1},
      {"a$", "a", kLiteral | kEnd, 0},
      // The "/" and "./" rules and the end anchor still hold.
      {"d/x[1]", "./d//x[1]/y", kLiteral | kEnd, 1},
      {"d/x", "d/xy", kLiteral | kEnd, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, IgnoreCase) {
  const Case cases[] = {
      {"D/A.C", "d/a.c", kCase, 1},     {"d/a.c", "D/A.C", kCase, 1},     {"d/a.c", "D/A.C", kNone, 0},
      {"*.C", "x/y.c", kCase | kBoth, 1}, {"[A-C]x", "bx", kCase, 1},     {"[!A-C]x", "bx", kCase, 0},
      {"[!A-C]x", "dx", kCase, 1},      {"X[1]", "x[1]", kCase | kLiteral, 1}, {"\xc3\x89", "\xc3\xa9", kCase, 0},
  };
  run(cases, std::size(cases));
}

TEST(Pathmatch, WildcardsWithinOneElement) {
  const Case cases[] = {
      {"d/*.c", "d/a.c", kElement | kEnd, 1},
      {"d/*.c", "d/sub/b.c", kElement | kEnd, 0},
      {"d/*.c", "d/sub/b.c", kEnd, 1},
      {"d?sub", "d/sub", kElement, 0},
      {"d[/]sub", "d/sub", kElement, 0},
      // Unanchored, an element further in may start the match.
      {"*.c", "d/sub/b.c", kElement | kBoth, 1},
      {"*.c", "d/sub/b.c", kElement | kEnd, 0},
      {"*~", "v/y/a~", kElement | kBoth, 1},
      // A trailing "*" stops at the "/", which then needs the end
      // unanchored.
      {"d/s*", "d/sub/x", kElement | kEnd, 1},
      {"d/s*", "d/sub/x", kElement, 0},
      {"d/s*", "d/sub", kElement, 1},
      {"*", "a/b", kElement, 0},
  };
  run(cases, std::size(cases));
  // The remembered failures of a "*" hold only within one element: here
  // the first element fails every way and the second must still be tried.
  EXPECT_EQ(kofe_pathmatch("*a*b", "aaaa/ab", kElement | kBoth), 1);
  const std::string as(400, 'a');
  std::string slashed;
  for (int i = 0; i < 100; ++i) slashed += "aaaaaaaa/";
  EXPECT_EQ(kofe_pathmatch("*a*a*a*a*a*a*a*a*a*b", as.c_str(), kElement | kBoth), 0);
  EXPECT_EQ(kofe_pathmatch("*a*a*a*a*a*a*a*a*a*b", slashed.c_str(), kElement | kBoth), 0);
  EXPECT_EQ(kofe_pathmatch("*a*a*a*a*a*a*a*a*b", (slashed + "aaaaaaaab").c_str(), kElement | kBoth), 1);
}

} // namespace
