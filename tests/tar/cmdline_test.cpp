// ktape command-line parser: the three syntaxes, long-option prefixes, "-W",
// argument rules and their diagnostics, and the progress-request flag.
#include "ktape.h"

#include "err.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// One returned option: its code and its argument ("" when none).
struct Opt {
  // Holds the letter's character code, an OPTION_ value for a long option that has no letter, or
  // '?' for an error.
  int opt;
  std::string arg;
  bool operator==(const Opt &o) const { return opt == o.opt && arg == o.arg; }
};

// GoogleTest finds this operator by argument-dependent lookup when EXPECT_EQ fails, so a mismatch
// prints as 'f'(a.tar) instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Opt &o) {
  // Codes 33 to 126 are visible ASCII characters; anything outside that range prints as a number.
  if (o.opt > 32 && o.opt < 127)
    os << "'" << static_cast<char>(o.opt) << "'";
  else
    os << o.opt;
  return os << "(" << o.arg << ")";
}

struct Parsed {
  std::vector<Opt> opts;         // up to and including a '?'
  std::vector<std::string> rest; // words left in argv
  // Compared as a whole, so an empty expected text also asserts that nothing was printed.
  std::string warnings;          // standard error
};

// Parses words (the first is the program name) up to -1 or the first '?'.
Parsed parse(std::vector<std::string> words) {
  // argv points into the strings of words, so words must not be changed or resized from here until
  // the results are copied out.
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // The closing null entry follows the convention for main's argv; argc below is taken from words
  // and does not count it.
  argv.push_back(nullptr);

  // The empty braces zero the record, so nothing set by an earlier command line carries over.
  struct ktape kt {};
  kt.argc = static_cast<int>(words.size());
  kt.argv = argv.data();
  // The expected diagnostics begin with "ktape: ", and that prefix comes from this global.
  kofe_progname = "ktape";
  // The parser also keeps state outside the record, and many command lines are parsed in one
  // process, so it has to be reset before each one.
  ktape_getopt_reset();

  Parsed p;
  ::testing::internal::CaptureStderr();
  for (int opt; (opt = ktape_getopt(&kt)) != -1;) {
    // A null argument is stored as "", so the tables cannot tell an absent argument from an empty
    // one such as "--options=". An error can still carry an argument: "--verbose=1" yields '?'
    // with "1".
    p.opts.push_back({opt, kt.optarg != nullptr ? kt.optarg : ""});
    if (opt == '?') break;
  }
  // Capturing ends before the caller makes its comparisons, so the text holds only what was
  // written during the parsing loop.
  p.warnings = ::testing::internal::GetCapturedStderr();
  // The parser moves kt.argc and kt.argv past what it consumes, the program name included, so
  // these are the operands. They are copied because words is destroyed on return.
  for (int i = 0; i < kt.argc; ++i) p.rest.emplace_back(kt.argv[i]);
  return p;
}

struct Case {
  const char *name;
  std::vector<std::string> words;
  std::vector<Opt> want;
  std::vector<std::string> rest;
  std::string warnings;
};

// The checks are EXPECT, not ASSERT, so a failing row does not stop the later ones; the trace adds
// the row's name to the failure.
void run_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parse(c.words);
    EXPECT_EQ(p.opts, c.want);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.warnings, c.warnings);
  }
}

// Arguments are handed out in letter order: in "cbf 20 out.tar dir", c takes nothing, b takes
// "20", f takes "out.tar", and "dir" remains. Unknown letters give '?' without a message, while a
// missing argument is reported with the bare letter, without a dash.
TEST(CmdlineTest, OldStyleBundles) {
  run_cases({
      {"xvf a.tar", {"ktape", "xvf", "a.tar"}, {{'x', ""}, {'v', ""}, {'f', "a.tar"}}, {}, ""},
      {"arguments follow the bundle in order",
       {"ktape", "cbf", "20", "out.tar", "dir"},
       {{'c', ""}, {'b', "20"}, {'f', "out.tar"}},
       {"dir"},
       ""},
      {"new-style options may follow the bundle",
       {"ktape", "xf", "a.tar", "-v", "--fast-read", "name"},
       {{'x', ""}, {'f', "a.tar"}, {'v', ""}, {'q', ""}},
       {"name"},
       ""},
      {"missing argument in a bundle",
       {"ktape", "tf"},
       {{'t', ""}, {'?', ""}},
       {},
       "ktape: Option f requires an argument\n"},
      {"unknown letter in a bundle", {"ktape", "tK"}, {{'t', ""}, {'?', ""}}, {}, ""},
      {"a colon is no option letter", {"ktape", "t:"}, {{'t', ""}, {'?', ""}}, {}, ""},
  });
}

// An option that needs an argument takes the rest of its own word, as in "-xvfa.tar", and only if
// nothing is left there the next word. "--" is consumed, whereas the first operand stays in argv
// along with what follows it.
TEST(CmdlineTest, ShortOptions) {
  run_cases({
      {"grouped letters", {"ktape", "-tv", "x"}, {{'t', ""}, {'v', ""}}, {"x"}, ""},
      {"argument run in", {"ktape", "-xvfa.tar"}, {{'x', ""}, {'v', ""}, {'f', "a.tar"}}, {}, ""},
      {"argument in the next word",
       {"ktape", "-cb", "20", "-f", "o.tar", "d"},
       {{'c', ""}, {'b', "20"}, {'f', "o.tar"}},
       {"d"},
       ""},
      {"repeated mode letter", {"ktape", "-tt"}, {{'t', ""}, {'t', ""}}, {}, ""},
      {"missing argument",
       {"ktape", "-t", "-f"},
       {{'t', ""}, {'?', ""}},
       {},
       "ktape: Option -f requires an argument\n"},
      {"unknown letter", {"ktape", "-tK"}, {{'t', ""}, {'?', ""}}, {}, ""},
      {"-- ends the options", {"ktape", "-t", "--", "-v", "--file=x"}, {{'t', ""}}, {"-v", "--file=x"}, ""},
      {"the first operand ends the options", {"ktape", "-t", "name", "-v"}, {{'t', ""}}, {"name", "-v"}, ""},
      {"no words", {"ktape"}, {}, {}, ""},
  });
}

// A name that matches a row exactly is taken even if longer rows start with it: "--newer" is
// accepted, but "--new" is ambiguous. Ambiguity messages repeat the word as typed, while argument
// errors give the full name of the matched row, so "--block" is reported as --block-size.
TEST(CmdlineTest, LongOptionsAndPrefixes) {
  run_cases({
      {"unique prefix with =", {"ktape", "--form=ustar"}, {{OPTION_FORMAT, "ustar"}}, {}, ""},
      {"argument in the next word", {"ktape", "--format", "pax", "x"}, {{OPTION_FORMAT, "pax"}}, {"x"}, ""},
      {"empty argument after =", {"ktape", "--options="}, {{OPTION_OPTIONS, ""}}, {}, ""},
      {"exact name wins over longer rows", {"ktape", "--newer", "x"}, {{OPTION_NEWER_CTIME, "x"}}, {}, ""},
      {"exact bzip before bzip2", {"ktape", "--bzip"}, {{'j', ""}}, {}, ""},
      {"exact exclude before exclude-from", {"ktape", "--exclude=*.o"}, {{OPTION_EXCLUDE, "*.o"}}, {}, ""},
      {"ambiguous names the last two matches",
       {"ktape", "--new=x"},
       {{'?', "x"}},
       {},
       "ktape: Ambiguous option --new=x (matches --newer-than and --newer-mtime-than)\n"},
      {"ambiguous without argument",
       {"ktape", "--ex"},
       {{'?', ""}},
       {},
       "ktape: Ambiguous option --ex (matches --extract and --exclude-vcs-ignores)\n"},
      {"not supported", {"ktape", "--nosuch"}, {{'?', ""}}, {}, "ktape: Option --nosuch is not supported\n"},
      {"only rows with the same first letter count",
       {"ktape", "--xtract"},
       {{'?', ""}},
       {},
       "ktape: Option --xtract is not supported\n"},
      {"no argument allowed",
       {"ktape", "--verbose=1"},
       {{'?', "1"}},
       {},
       "ktape: Option --verbose does not allow an argument\n"},
      {"argument required, prefix named by its full row",
       {"ktape", "--block"},
       {{'?', ""}},
       {},
       "ktape: Option --block-size requires an argument\n"},
      {"prefix names the full row in messages",
       {"ktape", "--verb=1"},
       {{'?', "1"}},
       {},
       "ktape: Option --verbose does not allow an argument\n"},
      {"argument required",
       {"ktape", "--file"},
       {{'?', ""}},
       {},
       "ktape: Option --file requires an argument\n"},
      {"codes without letters",
       {"ktape", "--posix", "--lzma", "--version", "--help"},
       {{OPTION_POSIX, ""}, {OPTION_LZMA, ""}, {OPTION_VERSION, ""}, {OPTION_HELP, ""}},
       {},
       ""},
      {"long and short mixed",
       {"ktape", "-c", "--file", "o.tar", "-v", "dir"},
       {{'c', ""}, {'f', "o.tar"}, {'v', ""}},
       {"dir"},
       ""},
  });
}

// The argument of -W is looked up as a long option and may in turn take the next word: in "-W file
// a.tar d", "file" belongs to -W, "a.tar" to file, and "d" is left over. Messages then show "-W "
// where "--" would stand.
TEST(CmdlineTest, DashW) {
  run_cases({
      {"-W with a separate word", {"ktape", "-W", "format=pax"}, {{OPTION_FORMAT, "pax"}}, {}, ""},
      {"-W run in", {"ktape", "-Wformat=pax"}, {{OPTION_FORMAT, "pax"}}, {}, ""},
      {"-W after other letters", {"ktape", "-cWverbose", "x"}, {{'c', ""}, {'v', ""}}, {"x"}, ""},
      {"-W option taking the next word", {"ktape", "-W", "file", "a.tar", "d"}, {{'f', "a.tar"}}, {"d"}, ""},
      {"-W unknown",
       {"ktape", "-W", "nosuch"},
       {{'?', ""}},
       {},
       "ktape: Option -W nosuch is not supported\n"},
      {"-W ambiguous",
       {"ktape", "-Wnew"},
       {{'?', ""}},
       {},
       "ktape: Ambiguous option -W new (matches --newer-than and --newer-mtime-than)\n"},
      {"-W without its argument",
       {"ktape", "-W"},
       {{'?', ""}},
       {},
       "ktape: Option -W requires an argument\n"},
  });
}

TEST(CmdlineTest, ProgressRequestFlag) {
  // This must come before raise(): the default action of SIGUSR1 ends the process.
  ASSERT_EQ(install_report_handler(), 0);
  EXPECT_EQ(need_report(), 0);
  // In the calling thread raise() returns only after the handler has run, so the flag can be read
  // at once without waiting.
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_EQ(need_report(), 1);
  EXPECT_EQ(need_report(), 0); // cleared by the call
}

} // namespace
