// ktape start-up: defaults, the effect of each option on the option record,
// and the mode checks after parsing. The unit holding main() is not part of
// the program's library, so it is compiled into this test.
#define KTAPE_NO_MAIN
#include "../../tar/ktape.cpp"
#include "lib/kovo_test_tmppath.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Holds the words for as long as the record points into them.
class Startup {
 public:
  // Builds argv_ only after the program path is in place. Inserting at the front moves the
  // strings, and pointers taken earlier would no longer be valid.
  explicit Startup(std::vector<std::string> words) : words_(std::move(words)) {
    // A full path, so that start-up has to cut the directory off to arrive at the name "ktape".
    words_.insert(words_.begin(), "/usr/bin/ktape");
    for (std::string &w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  // Members are destroyed after this body, so the words the record points into still exist during
  // the cleanup.
  ~Startup() { ktape_cleanup(&kt_); }
  // A copy would have an argv_ that still points into the words of the object it was copied from.
  Startup(const Startup &) = delete;
  Startup &operator=(const Startup &) = delete;
  // Defaults and options, without the checks.
  struct ktape &parse() {
    // The option parser keeps state outside the record, and a test may run several command lines,
    // so it is reset before every parse.
    ktape_getopt_reset();
    // The defaults must be set before parsing because options modify them: "-x -m", for example,
    // removes one bit from the default extract flags.
    ktape_init(&kt_, static_cast<int>(words_.size()), argv_.data(), &su_);
    ktape_parse(&kt_, &su_);
    return kt_;
  }
  // Defaults, options and checks: what the mode would receive.
  struct ktape &check() {
    // Errors raised while an option is being read already end the process here. Tests for those
    // call parse() alone; tests for errors that depend on the final mode need check().
    parse();
    ktape_check(&kt_, &su_);
    return kt_;
  }

 private:
  // Must outlive every use of the returned record. A temporary Startup lives until the end of the
  // full expression, which is long enough for a field to be compared inside one EXPECT macro.
  std::vector<std::string> words_;
  std::vector<char *> argv_;
  struct ktape kt_ {};
  startup_state su_{};
};

constexpr int kSecure = KOVO_EXTRACT_SECURE;
// The bits that are on by default only for root.
constexpr int kRootExtras =
    KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS;
// What -p switches on and --no-same-permissions switches off: the root extras without ownership.
constexpr int kPermBits = KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS;

// The expected defaults depend on who runs the tests, so they are computed from the effective user
// instead of being fixed in the tables.
int default_flags() { return KOVO_EXTRACT_TIME | kSecure | (geteuid() == 0 ? kRootExtras : 0); }

TEST(KtapeStartup, Defaults) {
  // The environment of whoever runs the tests may define TAPE, which would replace the built-in
  // device name.
  unsetenv("TAPE");
  Startup s({"-x"});
  const struct ktape &kt = s.check();
  EXPECT_STREQ(kofe_progname, "ktape");
  EXPECT_STREQ(kt.filename, "/dev/tape");
  EXPECT_EQ(kt.fd, -1);
  EXPECT_EQ(kt.mode, 'x');
  EXPECT_EQ(kt.bytes_per_block, 0);
  EXPECT_EQ(kt.verbose, 0);
  EXPECT_EQ(kt.user_uid, geteuid());
  EXPECT_EQ(kt.extract_flags, default_flags());
  // The mode option has been consumed and there are no operands, so nothing is left.
  EXPECT_EQ(kt.argc, 0);

  // Set before check() is called, since the defaults are worked out there and not in the
  // constructor.
  setenv("TAPE", "/tmp/tape.tar", 1);
  Startup s2({"-t"});
  EXPECT_STREQ(s2.check().filename, "/tmp/tape.tar");
  // Later tests share this process and its environment.
  unsetenv("TAPE");
}

TEST(KtapeStartup, ArchiveAndBlockOptions) {
  // The name "-" is recorded as a null pointer, not as a string.
  EXPECT_EQ(Startup({"-f", "-", "-t"}).check().filename, nullptr);
  EXPECT_STREQ(Startup({"-f", "a.tar", "-t"}).check().filename, "a.tar");

  struct Case {
    const char *arg;
    int want;
  };
  // The argument counts units of 512 bytes: 20 gives 20 * 512 = 10240, and 8192 gives 4194304.
  // Leading blanks are skipped and reading stops at the first character that is no digit, so "20x"
  // counts as 20.
  const Case cases[] = {{"1", 512}, {"20", 10240}, {"8192", 4194304}, {"20x", 10240}, {" 3", 1536}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(Startup({"-t", "-b", c.arg}).check().bytes_per_block, c.want);
  }
}

TEST(KtapeStartup, OldStyleBundleFillsTheRecord) {
  // The letters take their arguments in order: b gets "32", which makes 32 * 512 = 16384 bytes,
  // and f gets "out.tar". The last two words remain as operands.
  Startup s({"cbf", "32", "out.tar", "dir", "file"});
  const struct ktape &kt = s.check();
  EXPECT_EQ(kt.mode, 'c');
  EXPECT_EQ(kt.bytes_per_block, 32 * 512);
  EXPECT_STREQ(kt.filename, "out.tar");
  ASSERT_EQ(kt.argc, 2);
  EXPECT_STREQ(kt.argv[0], "dir");
  EXPECT_STREQ(kt.argv[1], "file");
}

TEST(KtapeStartup, ExtractFlagsFollowCommandLineOrder) {
  const int base = default_flags();
  struct Case {
    std::vector<std::string> words;
    int want;
  };
  // Each row is expressed as a change to the defaults. For an ordinary user the owner and
  // permission bits are already absent, so the rows that clear them expect base itself. The two
  // rows combining -p and --no-same-permissions show that the later option wins.
  const Case cases[] = {
      {{"-x", "-m"}, base & ~KOVO_EXTRACT_TIME},
      {{"-x", "-k"}, base | KOVO_EXTRACT_NO_OVERWRITE},
      {{"-x", "--keep-newer-files"}, base | KOVO_EXTRACT_NO_OVERWRITE_NEWER},
      {{"-x", "-S"}, base | KOVO_EXTRACT_SPARSE},
      {{"-x", "-U"}, base | KOVO_EXTRACT_UNLINK},
      {{"-x", "-P"}, base & ~kSecure},
      {{"-x", "--same-owner"}, base | KOVO_EXTRACT_OWNER},
      {{"-x", "--no-same-owner"}, base & ~KOVO_EXTRACT_OWNER},
      {{"-x", "--no-same-permissions"}, base & ~kPermBits},
      {{"-x", "--no-same-permissions", "-p"}, base | kPermBits},
      {{"-x", "-p", "--no-same-permissions"}, base & ~kPermBits},
      {{"-x", "-o"}, base & ~KOVO_EXTRACT_OWNER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(Startup(c.words).check().extract_flags, c.want);
  }
}

// Each of --acls, --xattrs, --fflags asks for its kind on both sides, and
// its --no- form leaves it out of both; the last word wins.
TEST(KtapeStartup, AclXattrAndFlagOptions) {
  const int base = default_flags();
  struct Case {
    std::vector<std::string> words;
    int extract;
    int readdisk;
  };
  // The read-side bits are negative: leaving a kind out sets a bit, so 0 means that no kind has
  // been excluded.
  constexpr int kAllNo = KOVO_READDISK_NO_ACL | KOVO_READDISK_NO_XATTR | KOVO_READDISK_NO_FFLAGS;
  // The read side must be updated in both directions. After "--fflags --no-fflags" only the NO bit
  // may remain, without the ALL bit set by the first word; after "--no-xattrs --xattrs" the NO bit
  // must be gone again.
  const Case cases[] = {
      {{"-x"}, base, 0},
      {{"-x", "--acls"}, base | KOVO_EXTRACT_ACL, 0},
      {{"-x", "--xattrs"}, base | KOVO_EXTRACT_XATTR, 0},
      // Asked for, every flag is read, from files not opened for data too.
      {{"-x", "--fflags"}, base | KOVO_EXTRACT_FFLAGS, KOVO_READDISK_ALL_FFLAGS},
      {{"-x", "--fflags", "--no-fflags"}, base & ~KOVO_EXTRACT_FFLAGS, KOVO_READDISK_NO_FFLAGS},
      {{"-x", "--no-acls"}, base & ~KOVO_EXTRACT_ACL, KOVO_READDISK_NO_ACL},
      {{"-x", "--no-xattrs"}, base & ~KOVO_EXTRACT_XATTR, KOVO_READDISK_NO_XATTR},
      {{"-x", "--no-fflags"}, base & ~KOVO_EXTRACT_FFLAGS, KOVO_READDISK_NO_FFLAGS},
      {{"-x", "-p", "--no-acls", "--no-xattrs", "--no-fflags"},
       (base | kPermBits) & ~(KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS),
       kAllNo},
      {{"-x", "--no-xattrs", "--xattrs"}, base | KOVO_EXTRACT_XATTR, 0},
      {{"-c", "-f", "a.tar", "--no-acls", "--no-xattrs", "--no-fflags", "x"},
       base & ~(KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS),
       kAllNo},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Startup s(c.words);
    const struct ktape &kt = s.check();
    EXPECT_EQ(kt.extract_flags, c.extract);
    EXPECT_EQ(kt.readdisk_flags, c.readdisk);
  }
}

TEST(KtapeStartup, RootRestoresOwnershipAndPermissions) {
  // For an ordinary user the extra bits are not part of the defaults, so there would be nothing to
  // find or to clear.
  if (geteuid() != 0) GTEST_SKIP() << "runs only as root";
  const int flags = Startup({"-x"}).check().extract_flags;
  // Masking first keeps unrelated defaults, such as restoring times, out of the comparison.
  EXPECT_EQ(flags & kRootExtras, kRootExtras);
  EXPECT_EQ(Startup({"-x", "--no-same-owner", "--no-same-permissions"}).check().extract_flags & kRootExtras,
            0);
}

TEST(KtapeStartup, OptionFields) {
  {
    Startup s({"-tv", "--null", "--null", "--numeric-owner", "-q", "-O", "--strip-components=2", "--options",
               "tar:hdrcharset=UTF-8", "--use-compress-program", "lz4", "-T", "list"});
    const struct ktape &kt = s.check();
    // One -v gives 2 here because -t itself counts as a level; plain -x leaves the value at 0.
    EXPECT_EQ(kt.verbose, 2);
    // This is a counter, not a switch: giving --null twice yields 2.
    EXPECT_EQ(kt.option_null, 2);
    EXPECT_EQ(kt.option_numeric_owner, 1);
    EXPECT_TRUE(kt.option_fast_read);
    EXPECT_TRUE(kt.option_stdout);
    EXPECT_EQ(kt.strip_components, 2);
    EXPECT_STREQ(kt.option_options, "tar:hdrcharset=UTF-8");
    EXPECT_STREQ(kt.compress_program, "lz4");
    EXPECT_STREQ(kt.names_from_file, "list");
  }
  {
    // Options without arguments, read in create mode. --posix is recorded as the format name
    // "pax", and -Z as its own letter.
    Startup s(
        {"-c", "-H", "-l", "-n", "-w", "--one-file-system", "--nodump", "--totals", "-P", "--posix", "-Z"});
    const struct ktape &kt = s.check();
    EXPECT_EQ(kt.symlink_mode, 'H');
    EXPECT_TRUE(kt.option_warn_links);
    EXPECT_TRUE(kt.option_no_subdirs);
    EXPECT_TRUE(kt.option_interactive);
    EXPECT_TRUE(kt.option_dont_traverse_mounts);
    EXPECT_TRUE(kt.option_honor_nodump);
    EXPECT_EQ(kt.option_totals, 1);
    EXPECT_TRUE(kt.option_absolute_paths);
    EXPECT_STREQ(kt.create_format, "pax");
    EXPECT_EQ(kt.create_compression, 'Z');
  }
  EXPECT_EQ(Startup({"-ch", "d"}).check().symlink_mode, 'L');
  // Unlike two different compressions, a second symlink option is no conflict; the later one
  // replaces the earlier.
  EXPECT_EQ(Startup({"-c", "-H", "-L", "d"}).check().symlink_mode, 'L');
  // A compression without a letter is stored as its OPTION_ code, whereas --xz is stored as 'J',
  // exactly like the short form.
  EXPECT_EQ(Startup({"-c", "--lzma", "d"}).check().create_compression, OPTION_LZMA);
  EXPECT_EQ(Startup({"-c", "--zstd", "d"}).check().create_compression, OPTION_ZSTD);
  EXPECT_EQ(Startup({"-c", "--lz4", "d"}).check().create_compression, OPTION_LZ4);
  EXPECT_EQ(Startup({"-cJ", "d"}).check().create_compression, 'J');
  EXPECT_EQ(Startup({"-c", "--xz", "d"}).check().create_compression, 'J');
  // In "-caf" the letter a takes no argument, so the next word goes to f.
  EXPECT_TRUE(Startup({"-caf", "a.tzst", "d"}).check().option_auto_compress);
  EXPECT_TRUE(Startup({"-c", "--auto-compress", "d"}).check().option_auto_compress);
  EXPECT_TRUE(Startup({"-xa"}).check().option_auto_compress);
  EXPECT_TRUE(Startup({"-x", "--chroot"}).check().option_chroot);
}

TEST(KtapeStartup, OptionsHandedToOtherUnits) {
  // A relative directory is appended to the one already pending, so "/tmp" followed by "sub"
  // becomes "/tmp/sub".
  EXPECT_STREQ(Startup({"-C", "/tmp", "-C", "sub", "-t"}).check().pending_chdir, "/tmp/sub");
  {
    Startup s({"-c", "--exclude", "*.o", "--exclude=*.a", "--include", "src", "d"});
    const struct ktape &kt = s.check();
    ASSERT_NE(kt.matching, nullptr);
    // Both spellings count, the pattern as a separate word and the one after "=".
    EXPECT_EQ(kt.matching->exclusions_count, 2);
    EXPECT_EQ(kt.matching->inclusions_count, 1);
  }
  {
    // The character that opens a rule is its delimiter, so one rule uses commas and the other
    // slashes. Only the existence of the rule list is checked here.
    Startup s({"-x", "-s", ",^a,b,", "-s", "/x/y/g"});
    EXPECT_NE(s.check().substitution, nullptr);
  }
  // Dates are read relative to the start time; an unreadable date gives -1,
  // which leaves the time filter off.
  Startup m({"-c", "--newer-mtime", "2004-03-01 00:00 UTC", "--newer", "2004-03-02 UTC", "d"});
  const struct ktape &km = m.check();
  // 1078099200 is midnight UTC on 1 March 2004. The second date is one day, or 86400 seconds,
  // later, and it has no time of day, which also means midnight. --newer-mtime fills the mtime
  // field and --newer the ctime field.
  EXPECT_EQ(km.newer_mtime_sec, 1078099200);
  EXPECT_EQ(km.newer_ctime_sec, 1078099200 + 86400);
  EXPECT_EQ(Startup({"-c", "--newer-ctime", "not a date", "d"}).check().newer_ctime_sec, -1);
}

TEST(KtapeStartup, DashOMeansFormatOrOwnerByMode) {
  // The letter o has a different meaning in each mode: when creating it selects ustar, even over
  // an earlier --format, and when extracting it drops ownership.
  EXPECT_STREQ(Startup({"-c", "--format", "pax", "-o", "d"}).check().create_format, "ustar");
  Startup s({"-x", "-o"});
  const struct ktape &x = s.check();
  EXPECT_TRUE(x.option_no_owner);
  EXPECT_EQ(x.extract_flags & KOVO_EXTRACT_OWNER, 0);
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // pattern is anchored at both ends, which means this message must be the only output on standard
  // error.
  EXPECT_EXIT(Startup({"-t", "-o"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option -o is not permitted in mode -t\n$");
}

TEST(KtapeStartup, NewerThanReferenceFile) {
  std::string path = kovo_test::temp_path("ktape_newerXXXXXX");
  // mkstemp replaces the trailing X characters in place, so path holds the real file name
  // afterwards.
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // futimens takes the access time first and the modification time second. The two differ widely,
  // so reading the wrong one would show.
  const struct timespec times[2] = {{1000, 0}, {1234567890, 987654321}};
  ASSERT_EQ(futimens(fd, times), 0);
  struct stat st;
  // The change time cannot be chosen; the kernel sets it when futimens runs. It therefore has to
  // be read back after that call to know what to expect.
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);

  Startup m({"-c", "--newer-mtime-than", path, "d"});
  const struct ktape &km = m.check();
  EXPECT_EQ(km.newer_mtime_sec, 1234567890);
  EXPECT_EQ(km.newer_mtime_nsec, 987654321);
  // Zero shows that the mtime option left the ctime filter untouched.
  EXPECT_EQ(km.newer_ctime_sec, 0);

  Startup c({"-c", "--newer-than", path, "d"});
  const struct ktape &kc = c.check();
  EXPECT_EQ(kc.newer_ctime_sec, st.st_ctim.tv_sec);
  EXPECT_EQ(kc.newer_ctime_nsec, st.st_ctim.tv_nsec);
  // Removed before the last check on purpose, since that check needs a reference file that cannot
  // be opened.
  unlink(path.c_str());

  EXPECT_EXIT(Startup({"-c", "--newer-ctime-than", path, "d"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Can't open file .*/ktape_newer.*\n$");
}

// Conflicts and misplaced options: message and status 1. (The command-line
// script test covers more of them against the program itself.)
TEST(KtapeStartup, CompressionConflicts) {
  // The option that causes the conflict is named first and the earlier one second, so "-z -j"
  // reports -j and -z. The second option is refused as it is read, so parse() is enough.
  EXPECT_EXIT(Startup({"-c", "-z", "-j"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Can't specify both -j and -z\n$");
  EXPECT_EXIT(Startup({"-c", "--lzma", "-z"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Can't specify both -z and --lzma\n$");
  // Whether a compression is allowed depends on the mode, so this refusal needs check(). An option
  // without a letter is reported by its long name.
  EXPECT_EXIT(Startup({"-r", "--lzma"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option --lzma is not permitted in mode -r\n$");
  EXPECT_EXIT(Startup({"-c", "--lz4", "--zstd"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Can't specify both --zstd and --lz4\n$");
  EXPECT_EXIT(Startup({"-u", "--zstd"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option --zstd is not permitted in mode -u\n$");
  EXPECT_EXIT(Startup({"-u", "-a"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option -a is not permitted in mode -u\n$");
}

// Compare, delete, concatenate and incremental archives: the modes their
// letters and names select, and the options they take or refuse.
TEST(KtapeStartup, CompareDeleteConcatenateAndIncremental) {
  // --delete has no letter and so uses the code MODE_DELETE; the other modes are their own
  // letters. The last row also shows that compare mode accepts a compression option.
  const std::pair<std::vector<std::string>, char> modes[] = {
      {{"-d"}, 'd'},          {{"--diff"}, 'd'},     {{"--compare"}, 'd'},     {{"--delete"}, MODE_DELETE},
      {{"-A", "x.tar"}, 'A'}, {{"--catenate"}, 'A'}, {{"--concatenate"}, 'A'}, {{"-dzf", "a.tgz"}, 'd'},
  };
  for (const auto &[words, mode] : modes) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(Startup(words).check().mode, mode);
  }
  {
    Startup s({"-c", "-g", "snap", "--level=0", "d"});
    const struct ktape &kt = s.check();
    EXPECT_STREQ(kt.listed_incremental, "snap");
    EXPECT_EQ(kt.incremental_level, 0);
    // With -c the snapshot option does not switch on incremental extraction; the same option with
    // -x, further down, does.
    EXPECT_FALSE(kt.incremental_extract);
  }
  // -1 means that no level was given, which keeps it distinct from an explicit level 0.
  EXPECT_EQ(Startup({"-c", "d"}).check().incremental_level, -1);
  EXPECT_TRUE(Startup({"-x", "--listed-incremental=/dev/null"}).check().incremental_extract);
  EXPECT_TRUE(Startup({"-xG"}).check().incremental_extract);
  EXPECT_TRUE(Startup({"-c", "--incremental", "d"}).check().option_incremental);

  EXPECT_EXIT(Startup({"-d", "--delete"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Can't specify both --delete and -d\n$");
  EXPECT_EXIT(Startup({"--delete", "-z"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option -z is not permitted in mode --delete\n$");
  EXPECT_EXIT(Startup({"-A", "-j"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option -j is not permitted in mode -A\n$");
  // The message uses the long name although the short -g was typed.
  EXPECT_EXIT(Startup({"-r", "-g", "s"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: Option --listed-incremental is not permitted in mode -r\n$");
  // -g could still follow --level on the command line, so its absence is only certain after
  // parsing. A level that is not a number, as in the next check, is refused as soon as it is read.
  EXPECT_EXIT(Startup({"-c", "--level=0", "d"}).check(), ::testing::ExitedWithCode(1),
              "^ktape: --level needs -g\n$");
  EXPECT_EXIT(Startup({"-c", "-g", "s", "--level=one", "d"}).parse(), ::testing::ExitedWithCode(1),
              "^ktape: Invalid --level argument: one\n$");
}

// Calls ktape_init directly because the Startup constructor puts a fixed program path first.
TEST(KtapeStartup, ProgramNameIsTheLastPathElement) {
  std::string w0 = "/some/dir/mytar", w1 = "-t";
  char *argv[] = {w0.data(), w1.data(), nullptr};
  struct ktape kt;
  startup_state su;
  ktape_getopt_reset();
  ktape_init(&kt, 2, argv, &su);
  EXPECT_STREQ(kofe_progname, "mytar");
  // With a count of 0, argv + 2 points at the closing null entry: an empty argument vector. The
  // name then falls back to "ktape", which also replaces the "mytar" set just before.
  ktape_init(&kt, 0, argv + 2, &su);
  EXPECT_STREQ(kofe_progname, "ktape");
}

} // namespace
