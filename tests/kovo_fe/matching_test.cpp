// Include/exclude lists: decisions, crediting of inclusions, unmatched
// reports, pattern files.
#include "matching.h"
#include "lib/kovo_test_tmppath.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "err.h"

namespace {

// Owns a list object and frees it at the end of the test.
struct Lists {
  // Starts null: the first `kofe_include` or `kofe_exclude` gets `&m` and sets up the list there.
  struct kofe_matching *m = nullptr;
  ~Lists() { kofe_cleanup_exclusions(&m); }
  bool excluded(const char *name) { return kofe_excluded(m, name) != 0; }
};

// A temporary file with the given bytes, removed at the end of the test.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string &bytes) {
    std::string tmpl = kovo_test::temp_path("matching_test.XXXXXX");
    // mkstemp replaces the X's inside `tmpl` itself, so `path` can only be taken from it
    // afterwards.
    const int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    // The length comes from the string, not from a terminator, so pattern files holding NUL bytes
    // are written whole.
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path = tmpl;
  }
  ~TempFile() { unlink(path.c_str()); }
};

TEST(Matching, NoListExcludesNothing) {
  EXPECT_EQ(kofe_excluded(nullptr, "anything"), 0);
  EXPECT_EQ(kofe_unmatched_inclusions(nullptr), 0);
  EXPECT_EQ(kofe_unmatched_inclusions_warn(nullptr, "x"), 0);
  struct kofe_matching *m = nullptr;
  kofe_cleanup_exclusions(&m);
  EXPECT_EQ(m, nullptr);
}

TEST(Matching, ExclusionTable) {
  struct Case {
    const char *pattern;
    const char *name;
    bool excluded;
  };
  // An exclusion may start at any path element but not inside one: "b.o" hits "dir/b.o" and misses
  // "dir/ab.o". A leading "^" ties it to the start of the name. A match that ends at a "/" covers
  // everything below.
  const Case cases[] = {
      {"*.o", "a.o", true},         {"*.o", "dir/b.o", true},      {"b.o", "dir/b.o", true},
      {"b.o", "dir/ab.o", false},   {"^b.o", "dir/b.o", false},    {"sub", "a/sub/file", true},
      {"sub/", "a/sub/file", true}, {"sub", "a/subx/file", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    // A fresh list for each case, so that no earlier pattern can decide this one.
    Lists l;
    EXPECT_EQ(kofe_exclude(&l.m, c.pattern), 0);
    EXPECT_EQ(l.excluded(c.name), c.excluded);
  }
}

TEST(Matching, InclusionTable) {
  struct Case {
    const char *pattern;
    const char *name;
    bool selected;
  };
  // Unlike exclusions, inclusions must match from the start of the name, so "dir" does not select
  // "a/dir". The end is still free at a "/": "dir/sub/x" is selected, "dirx" is not.
  const Case cases[] = {
      {"dir", "dir", true},
      {"dir", "dir/", true},
      {"dir", "./dir/x", true},
      {"dir", "dir/sub/x", true},
      {"dir", "dirx", false},
      {"dir", "a/dir", false},
      {"dir/", "dir", true},
      {"dir/", "dir/sub/x", true},
      {"dir/", "dirx", false},
      {"a/b", "a//b", true},
      {"a/b", "a/./b", true},
      {"./a", "a", true},
      {"dir$", "dir", true},
      {"dir$", "dir/", true},
      {"dir$", "dir/x", false},
      {"a?b", "a/b", true},
      // A lone "/" becomes empty and then matches only "".
      {"/", "", true},
      {"/", "a", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    Lists l;
    EXPECT_EQ(kofe_include(&l.m, c.pattern), 0);
    // Once a list holds an inclusion, a name that matches none is excluded. This lookup also
    // credits the pattern, so it must come before the unmatched count is read.
    EXPECT_EQ(l.excluded(c.name), !c.selected);
    EXPECT_EQ(kofe_unmatched_inclusions(l.m), c.selected ? 0 : 1);
  }
}

TEST(Matching, CountsAndTrailingSlash) {
  Lists l;
  kofe_include(&l.m, "a/");
  kofe_include(&l.m, "b");
  kofe_exclude(&l.m, "x");
  ASSERT_NE(l.m, nullptr);
  EXPECT_EQ(l.m->inclusions_count, 2);
  // No name has been looked up yet, so both inclusions still count as unmatched.
  EXPECT_EQ(l.m->inclusions_unmatched_count, 2);
  EXPECT_EQ(l.m->exclusions_count, 1);
  // Newest first, stored without the trailing "/".
  EXPECT_STREQ(l.m->inclusions->pattern, "b");
  EXPECT_STREQ(l.m->inclusions->next->pattern, "a");
}

TEST(Matching, NameCreditsOneNeverMatchedPattern) {
  Lists l;
  kofe_include(&l.m, "a*");
  kofe_include(&l.m, "ab"); // first in the list
  // Both patterns match "ab", but one lookup credits one pattern: the unmatched count drops from 2
  // to 1, not to 0.
  EXPECT_FALSE(l.excluded("ab"));
  EXPECT_EQ(kofe_unmatched_inclusions(l.m), 1);
  EXPECT_EQ(l.m->inclusions->matches, 1);       // ab
  EXPECT_EQ(l.m->inclusions->next->matches, 0); // a*

  // The same name again: ab has matched, so a* gets the credit.
  EXPECT_FALSE(l.excluded("ab"));
  EXPECT_EQ(kofe_unmatched_inclusions(l.m), 0);
  EXPECT_EQ(l.m->inclusions->next->matches, 1);

  // Both have matched before: the last one in the list counts it.
  EXPECT_FALSE(l.excluded("ab"));
  EXPECT_EQ(l.m->inclusions->matches, 1);
  // Three lookups of "ab" gave three credits in all: one to ab, two to a*.
  EXPECT_EQ(l.m->inclusions->next->matches, 2);

  EXPECT_TRUE(l.excluded("b"));
}

TEST(Matching, UnmatchedWarnNamesPatternsNewestFirst) {
  kofe_progname = "prog";
  Lists l;
  kofe_include(&l.m, "a*");
  kofe_include(&l.m, "ab");
  kofe_include(&l.m, "zz/");
  // Credits only "ab", the newer of the two patterns that match, which leaves "a*" and "zz" to be
  // reported.
  l.excluded("ab");
  testing::internal::CaptureStderr();
  EXPECT_EQ(kofe_unmatched_inclusions_warn(l.m, "Not found in archive"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: zz: Not found in archive\n"
            "prog: a*: Not found in archive\n");
}

TEST(Matching, ExclusionWinsAndCreditsNothing) {
  Lists l;
  kofe_include(&l.m, "dir");
  kofe_exclude(&l.m, "*.o");
  // The name matches both patterns. The exclusion decides, and "dir" stays unmatched until
  // "dir/a.c" is looked up.
  EXPECT_TRUE(l.excluded("dir/a.o"));
  EXPECT_EQ(kofe_unmatched_inclusions(l.m), 1);
  EXPECT_FALSE(l.excluded("dir/a.c"));
  EXPECT_EQ(kofe_unmatched_inclusions(l.m), 0);
  EXPECT_TRUE(l.excluded("other"));
}

TEST(Matching, OnlyExclusionsSelectTheRest) {
  Lists l;
  kofe_exclude(&l.m, "*.o");
  // With no inclusion in the list, a name that matches no exclusion is selected.
  EXPECT_FALSE(l.excluded("a.c"));
  EXPECT_FALSE(l.excluded("deep/dir/file"));
  EXPECT_TRUE(l.excluded("x.o"));
}

TEST(Matching, PatternFiles) {
  // Lines: CR LF and blank lines give nothing; the last line needs
  // no newline.
  TempFile ex("*.o\r\n\n*.tmp\ncore");
  // The explicit length of 9 keeps both NULs; without it the string would end after "a b". The
  // last entry, "c\nd", has no terminator.
  TempFile in(std::string("a b\0dir/\0", 9) + "c\nd");
  Lists l;
  EXPECT_EQ(kofe_exclude_from_file(&l.m, ex.path.c_str()), 0);
  // The final argument 1 makes NUL the separator instead of newline, so "c\nd" stays one pattern
  // and the file yields three.
  EXPECT_EQ(kofe_include_from_file(&l.m, in.path.c_str(), 1), 0);
  EXPECT_EQ(l.m->exclusions_count, 3);
  EXPECT_EQ(l.m->inclusions_count, 3);
  EXPECT_TRUE(l.excluded("x/y.tmp"));
  // The inclusion "dir" matches too, but "core" excludes the name, so "dir" gets its credit only
  // from "dir/file" below.
  EXPECT_TRUE(l.excluded("dir/core"));
  EXPECT_FALSE(l.excluded("a b"));
  EXPECT_FALSE(l.excluded("dir/file"));
  EXPECT_FALSE(l.excluded("c\nd"));
  EXPECT_TRUE(l.excluded("c"));
  EXPECT_EQ(kofe_unmatched_inclusions(l.m), 0);
}

TEST(MatchingDeathTest, MissingPatternFileIsFatal) {
  kofe_progname = "prog";
  struct kofe_matching *m = nullptr;
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program and
  // `m` here stays null, with nothing to free.
  EXPECT_EXIT(kofe_exclude_from_file(&m, "/nonexistent/patterns"), testing::ExitedWithCode(1),
              "prog: Couldn't open /nonexistent/patterns");
}

} // namespace
