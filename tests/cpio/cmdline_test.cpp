// kcopy command-line parser and owner specification: bundled short
// options, arguments in the same or the next word, long-option prefixes
// and their ambiguities, "-W", the end of the options, every parser
// diagnostic, and the forms of -R.
#include "cpio.h"

#include "err.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

// One returned option: its code and its argument ("<null>" when none).
struct Opt {
  // A letter, '?' or one of the OPTION_ codes; only the values from 33 to 126 are printed as
  // characters.
  int opt;
  std::string arg;
  bool operator==(const Opt &o) const { return opt == o.opt && arg == o.arg; }
};

// Lets a failed comparison of option lists print readable values, such as 'C'(512) for -C with its
// argument.
std::ostream &operator<<(std::ostream &os, const Opt &o) {
  if (o.opt > 32 && o.opt < 127)
    os << "'" << static_cast<char>(o.opt) << "'";
  else
    os << o.opt;
  return os << "(" << o.arg << ")";
}

struct Parsed {
  std::vector<Opt> opts;         // up to and including a '?'
  std::vector<std::string> rest; // words left in argv
  std::string warnings;          // standard error
};

// Parses words (the first is the program name) up to -1 or the first '?'.
Parsed parse(std::vector<std::string> words) {
  // The pointers refer to the strings in words, which is the function's own copy and so outlives
  // every use of argv here.
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  // Ends the array with a null pointer, as main's argv does; argc does not count it.
  argv.push_back(nullptr);

  struct cpio c {};
  c.argc = static_cast<int>(words.size());
  c.argv = argv.data();
  // The expected diagnostics begin with this name.
  kofe_progname = "kcopy";
  // The parser keeps state outside the struct, so without the reset one case could carry on where
  // the previous one stopped.
  cpio_getopt_reset();

  Parsed p;
  ::testing::internal::CaptureStderr();
  // The argument is copied before the next call can change it. A null argument becomes "<null>",
  // which keeps "no argument" apart from the empty one that "--file=" gives.
  for (int opt; (opt = cpio_getopt(&c)) != -1;) {
    p.opts.push_back({opt, c.optarg != nullptr ? c.optarg : "<null>"});
    if (opt == '?') break;
  }
  p.warnings = ::testing::internal::GetCapturedStderr();
  // The parser moves argc and argv past what it has consumed, the program name included, so "-i
  // pattern -v" leaves "pattern" and "-v".
  for (int i = 0; i < c.argc; ++i) p.rest.emplace_back(c.argv[i]);
  return p;
}

// Must differ from every real argument in the table, the empty string among them.
const std::string N = "<null>";

// One command line and everything it must produce. The warning is compared in full, so an empty
// one also demands that nothing was printed.
struct ParseCase {
  const char *name;
  std::vector<std::string> words; // after the program name
  std::vector<Opt> want;
  std::vector<std::string> rest;
  std::string warning; // "" for none
};

// Runs each command line through a fresh parse. In "-oF x -v" the F ends its bundle and takes the
// next word, while in "-iEv" the E takes the rest of its own word, so v is an argument and not an
// option. The ambiguity rows also fix which two candidates are named and in what order.
TEST(CpioGetopt, Table) {
  const ParseCase cases[] = {
      {"bundled", {"-itv"}, {{'i', N}, {'t', N}, {'v', N}}, {}, ""},
      {"separate", {"-i", "-t", "-v"}, {{'i', N}, {'t', N}, {'v', N}}, {}, ""},
      {"argument in the word", {"-C512", "-o"}, {{'C', "512"}, {'o', N}}, {}, ""},
      {"argument in the next word", {"-C", "512", "-o"}, {{'C', "512"}, {'o', N}}, {}, ""},
      {"argument ends the bundle", {"-oF", "x", "-v"}, {{'o', N}, {'F', "x"}, {'v', N}}, {}, ""},
      {"rest of bundle is the argument", {"-iEv"}, {{'i', N}, {'E', "v"}}, {}, ""},
      {"long with =", {"--format=newc"}, {{'H', "newc"}}, {}, ""},
      {"long with next word", {"--format", "newc"}, {{'H', "newc"}}, {}, ""},
      {"long with empty value", {"--file="}, {{'F', ""}}, {}, ""},
      {"-W separate", {"-W", "format=newc"}, {{'H', "newc"}}, {}, ""},
      {"-W joined", {"-Wformat=newc"}, {{'H', "newc"}}, {}, ""},
      {"-W takes next word", {"-W", "format", "odc"}, {{'H', "odc"}}, {}, ""},
      {"-W no-argument option", {"-Wquiet", "-v"}, {{OPTION_QUIET, N}, {'v', N}}, {}, ""},
      {"unique prefix", {"--preserve-o"}, {{OPTION_PRESERVE_OWNER, N}}, {}, ""},
      {"unique short prefix", {"--lzm"}, {{OPTION_LZMA, N}}, {}, ""},
      {"zstd and lz4", {"--zstd", "--lz4"}, {{OPTION_ZSTD, N}, {OPTION_LZ4, N}}, {}, ""},
      {"exact name beats longer ones", {"--link", "--list"}, {{'l', N}, {'t', N}}, {}, ""},
      {"codes",
       {"--insecure", "--no-preserve-owner", "--version"},
       {{OPTION_INSECURE, N}, {OPTION_NO_PRESERVE_OWNER, N}, {OPTION_VERSION, N}},
       {},
       ""},
      {"xz", {"--xz", "--null"}, {{'J', N}, {'0', N}}, {}, ""},
      {"operand ends options", {"-i", "pattern", "-v"}, {{'i', N}}, {"pattern", "-v"}, ""},
      {"double dash ends options", {"-i", "--", "-v"}, {{'i', N}}, {"-v"}, ""},
      {"lone dash is skipped", {"-", "-i", "x"}, {{'i', N}}, {"x"}, ""},
      {"unknown letter", {"-x"}, {{'?', N}}, {}, ""},
      {"colon is no option", {"-:"}, {{'?', N}}, {}, ""},
      {"short without argument",
       {"-iF"},
       {{'i', N}, {'?', N}},
       {},
       "kcopy: Option -F requires an argument\n"},
      {"-W without argument", {"-W"}, {{'?', N}}, {}, "kcopy: Option -W requires an argument\n"},
      {"ambiguous --pre",
       {"--pre"},
       {{'?', N}},
       {},
       "kcopy: Ambiguous option --pre (matches --preserve-owner and "
       "--preserve-modification-time)\n"},
      {"ambiguous --pres",
       {"--pres"},
       {{'?', N}},
       {},
       "kcopy: Ambiguous option --pres (matches --preserve-owner and "
       "--preserve-modification-time)\n"},
      {"ambiguous --l", {"--l"}, {{'?', N}}, {}, "kcopy: Ambiguous option --l (matches --lzma and --lz4)\n"},
      {"ambiguous --li",
       {"--li"},
       {{'?', N}},
       {},
       "kcopy: Ambiguous option --li (matches --list and --link)\n"},
      {"ambiguous through -W",
       {"-W", "ver"},
       {{'?', N}},
       {},
       "kcopy: Ambiguous option -W ver (matches --version and --verbose)\n"},
      {"ambiguous with value",
       {"--ver=1"},
       {{'?', N}},
       {},
       "kcopy: Ambiguous option --ver (matches --version and --verbose)\n"},
      {"not supported", {"--nosuch"}, {{'?', N}}, {}, "kcopy: Option --nosuch is not supported\n"},
      {"not supported through -W",
       {"-Wnosuch=1"},
       {{'?', N}},
       {},
       "kcopy: Option -W nosuch is not supported\n"},
      {"prefix longer than any name",
       {"--helpme"},
       {{'?', N}},
       {},
       "kcopy: Option --helpme is not supported\n"},
      {"long without argument", {"--file"}, {{'?', N}}, {}, "kcopy: Option --file requires an argument\n"},
      {"abbreviated without argument",
       {"--own"},
       {{'?', N}},
       {},
       "kcopy: Option --owner requires an argument\n"},
      {"-W without argument value",
       {"-W", "file"},
       {{'?', N}},
       {},
       "kcopy: Option -W file requires an argument\n"},
      {"argument not allowed",
       {"--help=x"},
       {{'?', N}},
       {},
       "kcopy: Option --help does not allow an argument\n"},
      {"argument not allowed, abbreviated",
       {"--verb=2"},
       {{'?', N}},
       {},
       "kcopy: Option --verbose does not allow an argument\n"},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The table leaves out the program name, but the parser expects it as the first word.
    std::vector<std::string> words{"kcopy"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    const Parsed p = parse(words);
    EXPECT_EQ(p.opts, c.want);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(p.warnings, c.warning);
  }
}

// Every letter of the short-option string comes back as itself, and takes
// an argument exactly when the string says so.
TEST(CpioGetopt, EveryShortLetter) {
  // Letters that need an argument. A change to the parser's short-option string has to be repeated
  // here or in the list below.
  const std::string with_arg = "CEFfHIORW";
  for (char c : std::string("0AaBcdhiJjLlmnoprtuvyZz") + with_arg) {
    SCOPED_TRACE(std::string(1, c));
    if (c == 'W') continue; // its argument is a long option
    const bool takes = with_arg.find(c) != std::string::npos;
    // The word "arg" tells the two kinds apart: -C takes it and leaves nothing, while -i leaves it
    // behind as the first operand.
    const Parsed p = parse({"kcopy", std::string("-") + c, "arg"});
    // Stops here on an empty list, since the next lines read its first element.
    ASSERT_FALSE(p.opts.empty());
    EXPECT_EQ(p.opts[0].opt, c);
    EXPECT_EQ(p.opts[0].arg, takes ? "arg" : N);
    EXPECT_EQ(p.rest, takes ? std::vector<std::string>{} : std::vector<std::string>{"arg"});
  }
}

TEST(CpioGetopt, NoWordsAtAll) {
  const Parsed p = parse({"kcopy"});
  EXPECT_TRUE(p.opts.empty());
  EXPECT_TRUE(p.rest.empty());
}

// One owner specification and its expected result. An id of -1 means that the specification does
// not set it, and a name stays empty when an id was given as a number. In rows with an error only
// the message is compared.
struct OwnerCase {
  const char *spec;
  int uid, gid;
  const char *uname, *gname;
  const char *error; // null on success
};

TEST(OwnerParse, Forms) {
  // The expected ids come from the system's own databases, so the rows do not depend on which
  // group root or staff has there.
  const struct passwd *const root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  const int root_gid = static_cast<int>(root->pw_gid);
  ASSERT_NE(getgrnam("staff"), nullptr) << "the staff group is part of every Debian system";
  const int staff = static_cast<int>(getgrnam("staff")->gr_gid);

  // A trailing separator after a user name selects that user's login group, so "root:" gives
  // root_gid, but after a bare number it leaves the group at -1. 4294967296 is 2^32, one more than
  // a 32-bit id can hold; it must be refused and not wrap round to 0, which is root.
  const OwnerCase cases[] = {
      {"0:0", 0, 0, "", "", nullptr},
      {"0.0", 0, 0, "", "", nullptr},
      {":staff", -1, staff, "", "staff", nullptr},
      {".staff", -1, staff, "", "staff", nullptr},
      {":50", -1, 50, "", "", nullptr},
      {"root", 0, -1, "root", "", nullptr},
      {"root:", 0, root_gid, "root", "", nullptr},
      {"root.", 0, root_gid, "root", "", nullptr},
      {"root:staff", 0, staff, "root", "staff", nullptr},
      {"12345", 12345, -1, "", "", nullptr},
      {"12345:", 12345, -1, "", "", nullptr},
      {"12345:678", 12345, 678, "", "", nullptr},
      {"", -1, -1, "", "", "Invalid empty user/group spec"},
      {"nosuchname", -1, -1, "", "", "Couldn't lookup user ``nosuchname''"},
      {"12x", -1, -1, "", "", "Couldn't lookup user ``12x''"},
      {"-5", -1, -1, "", "", "Couldn't lookup user ``-5''"},
      {"4294967296", -1, -1, "", "", "Couldn't lookup user ``4294967296''"},
      {"0:nosuchgroup", 0, -1, "", "", "Couldn't lookup group ``nosuchgroup''"},
      {":", -1, -1, "", "", nullptr},
  };
  for (const OwnerCase &c : cases) {
    SCOPED_TRACE(c.spec);
    // Start values that differ from the listed results, so an output that owner_parse leaves
    // untouched fails the comparison, even where -1 or an empty name is expected.
    int uid = 99, gid = 99;
    std::string uname = "x", gname = "x";
    const char *const err = owner_parse(c.spec, &uid, &gid, &uname, &gname);
    if (c.error != nullptr) {
      ASSERT_NE(err, nullptr);
      EXPECT_STREQ(err, c.error);
      // What the ids and names hold after a failure is left unchecked.
      continue;
    }
    // The message is streamed only if the check fails, and then err is not null.
    EXPECT_EQ(err, nullptr) << err;
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(gid, c.gid);
    EXPECT_EQ(uname, c.uname);
    EXPECT_EQ(gname, c.gname);
  }
}

// The message buffer holds 127 bytes of text.
TEST(OwnerParse, LongNameIsCut) {
  const std::string name(300, 'q');
  int uid, gid;
  // Also covers the call without the two name outputs, which may be left out.
  const char *const err = owner_parse(name.c_str(), &uid, &gid);
  ASSERT_NE(err, nullptr);
  const std::string msg = err;
  // The fixed text before the name takes 23 bytes, so 104 of the 300 letters fit and the closing
  // quotes are cut off.
  EXPECT_EQ(msg.size(), 127u);
  EXPECT_EQ(msg.substr(0, 23), "Couldn't lookup user ``");
}

} // namespace
