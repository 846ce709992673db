// ktape command-line parser. Three syntaxes are accepted:
//   old style: a first word without a leading "-" is a bundle of option
//     letters whose arguments are the following words, in order
//     ("xbf 32 /dev/st0" is -x -b 32 -f /dev/st0);
//   short options: "-vf a.tar", "-fa.tar", grouped letters, arguments run-in
//     or in the next word; "-W name=value" is a long option;
//   long options: "--name", "--name=value", "--name value", where any unique
//     prefix of a name is accepted and an exact name always wins.
// Options end at the first word that does not begin with "-", or after "--".
//
// The usage, help and version texts and the progress-request flag live here
// too: the modes call usage() and need_report(), and they must link without
// the unit that holds main().
#include "ktape.h"

#include "err.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Turns the command line into a stream of option codes, one per ktape_getopt call, and holds the
// texts that end the process. The parser consumes words from kt->argv and kt->argc as it goes, so
// when it returns -1 those two describe the operands. Its place inside a word is kept in two
// file-level variables, state and opt_word, which ktape_getopt_reset and ktape_getopt_resume set.
// Long names are mapped through ktape_longopts to a letter or code, so a caller can handle both
// spellings in one place. Separately, a signal flag records requests for a progress report until
// need_report collects them.
struct option {
  const char *name;
  int required;    // 1: takes an argument; 2: takes one only after "="
  int equivalent;  // short letter or OPTION_* code
};
}  // namespace

// A letter followed by ":" takes an argument.
static constexpr char short_options[] = "AaBb:C:cdf:Gg:HhI:JjkLlmnOoPpqRrSs:T:tUuvW:wX:xyZz";

// The prefix rule only compares rows with the same first letter and relies
// on this order to name the last two candidates of an ambiguous prefix.
static constexpr option ktape_longopts[] = {
    {"absolute-paths", 0, 'P'},
    {"acls", 0, OPTION_ACLS},
    {"anchored", 0, OPTION_ANCHORED},
    {"append", 0, 'r'},
    {"auto-compress", 0, 'a'},
    {"backup", 2, OPTION_BACKUP},
    {"block-size", 1, 'b'},
    {"bunzip2", 0, 'j'},
    {"bzip", 0, 'j'},
    {"bzip2", 0, 'j'},
    {"catenate", 0, 'A'},
    {"cd", 1, 'C'},
    {"check-links", 0, OPTION_CHECK_LINKS},
    {"checkpoint", 2, OPTION_CHECKPOINT},
    {"checkpoint-action", 1, OPTION_CHECKPOINT_ACTION},
    {"chroot", 0, OPTION_CHROOT},
    {"clamp-mtime", 0, OPTION_CLAMP_MTIME},
    {"compare", 0, 'd'},
    {"compress", 0, 'Z'},
    {"concatenate", 0, 'A'},
    {"confirmation", 0, 'w'},
    {"create", 0, 'c'},
    {"delete", 0, OPTION_DELETE},
    {"dereference", 0, 'L'},
    {"diff", 0, 'd'},
    {"directory", 1, 'C'},
    {"exclude", 1, OPTION_EXCLUDE},
    {"exclude-backups", 0, OPTION_EXCLUDE_BACKUPS},
    {"exclude-caches", 0, OPTION_EXCLUDE_CACHES},
    {"exclude-caches-all", 0, OPTION_EXCLUDE_CACHES_ALL},
    {"exclude-caches-under", 0, OPTION_EXCLUDE_CACHES_UNDER},
    {"exclude-from", 1, 'X'},
    {"exclude-tag", 1, OPTION_EXCLUDE_TAG},
    {"exclude-tag-all", 1, OPTION_EXCLUDE_TAG_ALL},
    {"exclude-tag-under", 1, OPTION_EXCLUDE_TAG_UNDER},
    {"exclude-vcs", 0, OPTION_EXCLUDE_VCS},
    {"exclude-vcs-ignores", 0, OPTION_EXCLUDE_VCS_IGNORES},
    {"extract", 0, 'x'},
    {"fast-read", 0, 'q'},
    {"fflags", 0, OPTION_FFLAGS},
    {"file", 1, 'f'},
    {"files-from", 1, 'T'},
    {"format", 1, OPTION_FORMAT},
    {"full-time", 0, OPTION_FULL_TIME},
    {"options", 1, OPTION_OPTIONS},
    {"group", 1, OPTION_GROUP},
    {"gunzip", 0, 'z'},
    {"gzip", 0, 'z'},
    {"help", 0, OPTION_HELP},
    {"ignore-case", 0, OPTION_IGNORE_CASE},
    {"ignore-failed-read", 0, OPTION_IGNORE_FAILED_READ},
    {"include", 1, OPTION_INCLUDE},
    {"incremental", 0, 'G'},
    {"index-file", 1, OPTION_INDEX_FILE},
    {"interactive", 0, 'w'},
    {"insecure", 0, 'P'},
    {"keep-directory-symlink", 0, OPTION_KEEP_DIRECTORY_SYMLINK},
    {"keep-newer-files", 0, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", 0, 'k'},
    {"level", 1, OPTION_LEVEL},
    {"list", 0, 't'},
    {"listed-incremental", 1, 'g'},
    {"limit", 1, OPTION_LIMIT},
    {"lz4", 0, OPTION_LZ4},
    {"lzip", 0, OPTION_LZIP},
    {"lzma", 0, OPTION_LZMA},
    {"lzop", 0, OPTION_LZOP},
    {"mode", 1, OPTION_MODE},
    {"modification-time", 0, 'm'},
    {"mtime", 1, OPTION_MTIME},
    {"newer", 1, OPTION_NEWER_CTIME},
    {"newer-ctime", 1, OPTION_NEWER_CTIME},
    {"newer-ctime-than", 1, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", 1, OPTION_NEWER_MTIME},
    {"newer-mtime-than", 1, OPTION_NEWER_MTIME_THAN},
    {"newer-than", 1, OPTION_NEWER_CTIME_THAN},
    {"no-acls", 0, OPTION_NO_ACLS},
    {"no-anchored", 0, OPTION_NO_ANCHORED},
    {"no-overwrite-dir", 0, OPTION_NO_OVERWRITE_DIR},
    {"no-fflags", 0, OPTION_NO_FFLAGS},
    {"no-ignore-case", 0, OPTION_NO_IGNORE_CASE},
    {"no-xattrs", 0, OPTION_NO_XATTRS},
    {"nodump", 0, OPTION_NODUMP},
    {"norecurse", 0, 'n'},
    {"no-recursion", 0, 'n'},
    {"no-same-owner", 0, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", 0, OPTION_NO_SAME_PERMISSIONS},
    {"no-wildcards", 0, OPTION_NO_WILDCARDS},
    {"no-wildcards-match-slash", 0, OPTION_NO_WILDCARDS_MATCH_SLASH},
    {"null", 0, OPTION_NULL},
    {"numeric-owner", 0, OPTION_NUMERIC_OWNER},
    {"one-file-system", 0, OPTION_ONE_FILE_SYSTEM},
    {"one-top-level", 2, OPTION_ONE_TOP_LEVEL},
    {"overwrite", 0, OPTION_OVERWRITE},
    {"overwrite-dir", 0, OPTION_OVERWRITE_DIR},
    {"owner", 1, OPTION_OWNER},
    {"passphrase", 1, OPTION_PASSPHRASE},
    {"posix", 0, OPTION_POSIX},
    {"preserve-permissions", 0, 'p'},
    {"progress", 0, OPTION_PROGRESS},
    {"read-full-blocks", 0, 'B'},
    {"recursive-unlink", 0, OPTION_RECURSIVE_UNLINK},
    {"remove-files", 0, OPTION_REMOVE_FILES},
    {"same-owner", 0, OPTION_SAME_OWNER},
    {"same-permissions", 0, 'p'},
    {"show-transformed-names", 0, OPTION_SHOW_TRANSFORMED_NAMES},
    {"skip-old-files", 0, OPTION_SKIP_OLD_FILES},
    {"sort", 1, OPTION_SORT},
    {"sparse", 0, 'S'},
    {"sparse-version", 1, OPTION_SPARSE_VERSION},
    {"strip-components", 1, OPTION_STRIP_COMPONENTS},
    {"suffix", 1, OPTION_SUFFIX},
    {"to-command", 1, OPTION_TO_COMMAND},
    {"to-stdout", 0, 'O'},
    {"totals", 0, OPTION_TOTALS},
    {"transform", 1, OPTION_TRANSFORM},
    {"uncompress", 0, 'Z'},
    {"unlink", 0, 'U'},
    {"unlink-first", 0, 'U'},
    {"update", 0, 'u'},
    {"use-compress-program", 1, OPTION_USE_COMPRESS_PROGRAM},
    {"utc", 0, OPTION_UTC},
    {"verbose", 0, 'v'},
    {"version", 0, OPTION_VERSION},
    {"warning", 1, OPTION_WARNING},
    {"wildcards", 0, OPTION_WILDCARDS},
    {"wildcards-match-slash", 0, OPTION_WILDCARDS_MATCH_SLASH},
    {"xattrs", 0, OPTION_XATTRS},
    {"xform", 1, OPTION_TRANSFORM},
    {"xz", 0, 'J'},
    {"zstd", 0, OPTION_ZSTD},
};

namespace {
// start has yet to drop the program name; old_tar is inside a first word without a dash; next_word
// stands between words; short_opt is inside a word such as "-vf". Once start and old_tar are left,
// the other two alternate until the options end.
enum class parse_state { start, old_tar, next_word, short_opt };
}

// The parser reads one command line per process, so its position is kept
// here between calls rather than in the option record.
static parse_state state = parse_state::start;
// The unread rest of the current word in old_tar and short_opt, and the name parse_long looks up.
// It points into the caller's argument strings, which have to outlive the parse.
static const char *opt_word;

// The next ktape_getopt call drops a word as the program name and may again take an old-style
// bundle, so kt->argv has to begin with a program name.
void ktape_getopt_reset(void) {
  state = parse_state::start;
  opt_word = nullptr;
}

// Goes on at kt->argv[0] as it stands: no word is dropped, and a word without a dash ends the
// options instead of being read as a bundle.
void ktape_getopt_resume(void) {
  state = parse_state::next_word;
  opt_word = nullptr;
}

// Takes the next command-line word, or null when none is left.
static const char *take_word(struct ktape *kt) {
  if (kt->argc <= 0 || kt->argv[0] == nullptr)
    return nullptr;
  const char *const w = kt->argv[0];
  ++kt->argv;
  --kt->argc;
  return w;
}

// The short-option table row for letter c, or null; ':' is no letter.
static const char *find_short(int c) {
  // strchr would find both of these: the colon as a mark in the table, and the zero byte as the
  // table's terminator.
  if (c == ':' || c == '\0')
    return nullptr;
  // The result points into the table itself, so a caller reads row[1] to learn whether the letter
  // takes an argument.
  return std::strchr(short_options, c);
}

// Looks the long option in opt_word up; long_prefix is "--" or "-W " for
// messages.
static int parse_long(struct ktape *kt, const char *long_prefix) {
  const char *const name = opt_word;
  const char *const eq = std::strchr(name, '=');
  // The name is not cut at the equals sign, so its length goes along: "block-size=20" gives length
  // 10 and the argument "20". With nothing after the sign the argument is an empty string, which
  // still counts as given.
  const size_t name_length = eq != nullptr ? static_cast<size_t>(eq - name) : std::strlen(name);
  if (eq != nullptr)
    kt->optarg = eq + 1;

  const option *match = nullptr;
  const option *match2 = nullptr;
  for (const option &row : ktape_longopts) {
    if (row.name[0] != name[0])
      continue;
    if (std::strncmp(name, row.name, name_length) != 0)
      continue;
    // The first name_length characters already agree, so equal length means an exact match. It
    // ends the search and drops any earlier candidate: "exclude" is accepted although
    // "exclude-from" and others begin with it.
    if (std::strlen(row.name) == name_length) {
      match = &row;
      match2 = nullptr;
      break;
    }
    // A later match pushes the earlier one into match2. "com" matches compare and then compress,
    // so match is compress, match2 is compare, and the option is ambiguous. Rows that share a code
    // are no exception: "bz" is refused although bzip and bzip2 both map to 'j'.
    match2 = match;
    match = &row;
  }

  if (match == nullptr) {
    kofe_warnc(0, "Option %s%s is not supported", long_prefix, name);
    return '?';
  }
  if (match2 != nullptr) {
    kofe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", long_prefix, name, match->name,
               match2->name);
    return '?';
  }
  // A word that follows stays in kt->argv: "--checkpoint 5" returns with a null optarg, and the
  // next call stops at "5" because it has no dash.
  if (match->required == 2) {
    // The argument is optional, and only "--name=value" gives one.
  } else if (match->required) {
    // The next word is taken whatever it looks like, so "--file -" passes "-" and "--file --list"
    // passes "--list".
    if (kt->optarg == nullptr) {
      kt->optarg = take_word(kt);
      if (kt->optarg == nullptr) {
        kofe_warnc(0, "Option %s%s requires an argument", long_prefix, match->name);
        return '?';
      }
    }
  } else if (kt->optarg != nullptr) {
    kofe_warnc(0, "Option %s%s does not allow an argument", long_prefix, match->name);
    return '?';
  }
  // Aliases meet here: "--gunzip" and "--gzip" both return 'z', just as "-z" does.
  return match->equivalent;
}

// Returns a short letter, an OPTION_* code, '?' for an option it cannot use, or -1 when the
// options end. kt->optarg belongs to the option just returned: each call clears it first, and it
// points into the argument strings rather than to a copy. Each pass of the loop either returns or
// changes state, so a word that has run out is left before the next one is read.
int ktape_getopt(struct ktape *kt) {
  kt->optarg = nullptr;

  if (state == parse_state::start) {
    take_word(kt);  // the program name
    if (kt->argc <= 0 || kt->argv[0] == nullptr)
      return -1;
    // Only the first word can be an old-style bundle. One with a dash is left in place for
    // next_word to take; any other is taken here and old_tar walks its letters.
    if (kt->argv[0][0] == '-') {
      state = parse_state::next_word;
    } else {
      opt_word = take_word(kt);
      state = parse_state::old_tar;
    }
  }

  for (;;) {
    switch (state) {
      case parse_state::start:
        return -1;  // not reached: start is left above

      case parse_state::old_tar: {
        const int opt = static_cast<unsigned char>(*opt_word);
        if (opt == '\0') {
          state = parse_state::next_word;
          continue;
        }
        ++opt_word;
        const char *const row = find_short(opt);
        if (row == nullptr)
          return '?';
        // Arguments are taken as their letters come up. For "xbf 32 a.tar" x takes nothing, b
        // takes "32" and f takes "a.tar"; the word after that is left to next_word.
        if (row[1] == ':') {
          kt->optarg = take_word(kt);
          if (kt->optarg == nullptr) {
            kofe_warnc(0, "Option %c requires an argument", opt);
            return '?';
          }
        }
        return opt;
      }

      case parse_state::next_word: {
        // The word is only looked at, not taken, so the first operand is still kt->argv[0] when -1
        // is returned.
        if (kt->argc <= 0 || kt->argv[0] == nullptr || kt->argv[0][0] != '-')
          return -1;
        const char *const w = take_word(kt);
        // Unlike an operand, "--" has been taken by now, so the operands begin after it, even if
        // the first one has a dash.
        if (std::strcmp(w, "--") == 0)
          return -1;
        if (w[1] == '-') {
          opt_word = w + 2;
          return parse_long(kt, "--");
        }
        opt_word = w + 1;
        state = parse_state::short_opt;
        continue;
      }

      case parse_state::short_opt: {
        const int opt = static_cast<unsigned char>(*opt_word);
        if (opt == '\0') {
          state = parse_state::next_word;
          continue;
        }
        ++opt_word;
        const char *const row = find_short(opt);
        if (row == nullptr)
          return '?';
        if (row[1] != ':')
          return opt;
        const char *arg;
        // The rest of the word wins over the next one: in "-vfa.tar" f gets "a.tar", while in "-vf
        // a.tar" nothing is left after f and the next word is taken.
        if (*opt_word != '\0') {
          arg = opt_word;
        } else {
          arg = take_word(kt);
          if (arg == nullptr) {
            kofe_warnc(0, "Option -%c requires an argument", opt);
            return '?';
          }
        }
        // An argument uses up the word. Staying in short_opt would read the 2 of "-b20" as an
        // option letter on the next call.
        state = parse_state::next_word;
        // The argument of -W is itself a long option without its dashes. "-W file=a.tar" and "-W
        // file a.tar" both work, since parse_long takes a missing argument from the next word.
        if (opt == 'W') {
          opt_word = arg;
          return parse_long(kt, "-W ");
        }
        kt->optarg = arg;
        return opt;
      }
    }
  }
}

// ---- progress request ----

static volatile sig_atomic_t report_requested;

static void report_signal_handler(int) { report_requested = 1; }

int install_report_handler(void) {
  struct sigaction sa {};
  sa.sa_handler = report_signal_handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a read or write that is blocked when SIGUSR1 arrives can fail with EINTR,
  // so loops around such calls have to be ready to retry.
  sa.sa_flags = 0;
  return sigaction(SIGUSR1, &sa, nullptr);
}

// Reading also clears the flag, so a request is handed out once, and several signals between two
// calls count as one.
int need_report(void) {
  const int r = report_requested;
  report_requested = 0;
  return r;
}

// ---- texts ----

void usage(void) {
  const char *const p = kofe_progname;
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "  List:    %s -tf <archive-filename>\n", p);
  std::fprintf(stderr, "  Extract: %s -xf <archive-filename>\n", p);
  std::fprintf(stderr, "  Create:  %s -cf <archive-filename> [filenames...]\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  // Does not return. Leaving through exit also runs the atexit handlers, so an archive still armed
  // for rollback is put back on the way.
  std::exit(1);
}

void version(void) {
  std::printf("ktape %s - %s\n", KTAPE_VERSION_STRING, kovo_version_string());
  std::exit(0);
}

// "%p" stands for the program name; any other "%" is printed as it is.
static constexpr const char *long_help_msg[] = {
    "First option must be a mode specifier:",
    "  -c Create  -r Add/Replace  -t List  -u Update  -x Extract",
    "  -d Compare with the disk  --delete Remove members  -A Append other archives",
    "Common Options:",
    "  -b #  Use # 512-byte records per I/O block",
    "  -f <filename>  Location of archive (default /dev/tape)",
    "  -v    Verbose",
    "  --index-file <file>  Write what -v and -t print to <file>",
    "  -w    Interactive",
    "  --progress  Show a status line while working (on a terminal)",
    "  --checkpoint[=N], --checkpoint-action=dot|echo  Report every N records (10)",
    "  --passphrase <text>  Passphrase of encrypted entries (- asks on the terminal)",
    "  --limit <name>=<value>  Refuse an archive beyond a budget (entries, data, entry-size, expansion, path, link, metadata, memory)",
    "Create: %p -c [options] [<file> | <dir> | @<archive> | -C <dir> ]",
    "  <file>, <dir>  add these items to archive",
    "  -z, -j, -J, --lzma  Compress archive with gzip/bzip2/xz/lzma",
    "  --zstd, --lz4  Compress archive with zstd/lz4",
    "  --lzip, --lzop  Compress archive with the lzip/lzop programs",
    "  --use-compress-program <command>  Compress through the command (its words split, no shell)",
    "  -a    Choose the compression from the archive name's suffix",
    "  --format {ustar|pax|gnu|oldgnu|v7|cpio|shar|zip|7zip}  Select archive format",
    "  --exclude <pattern>  Skip files that match pattern",
    "  --exclude-vcs, --exclude-vcs-ignores, --exclude-backups  Skip VCS files, what VCS ignores, backups",
    "  --exclude-caches, --exclude-caches-under, --exclude-caches-all  Skip cache directories",
    "  --exclude-tag, --exclude-tag-under, --exclude-tag-all <file>  Skip tagged directories",
    "  --anchored, --wildcards, --wildcards-match-slash, --ignore-case, --no-anchored,",
    "        --no-wildcards, --no-wildcards-match-slash, --no-ignore-case",
    "        How the --exclude patterns after them, and the operands of -x and -t, match",
    "  -C <dir>  Change to <dir> before processing remaining files",
    "  --transform, --xform <s/regex/replacement/flags>  Rewrite names as sed does",
    "  --show-transformed-names  List (-t) the rewritten names",
    "  @<archive>  Add entries from <archive> to output",
    "  --sort=name  Add each directory's names in byte order",
    "  --mtime <date> [--clamp-mtime]  Set (or cap) every modification time",
    "  --owner <name[:uid]>, --group <name[:gid]>  Store this owner, group",
    "  --mode <changes>  Change permissions as chmod does (go-w,a+rX)",
    "  -g <snapshot> [--level=0], -G  Incremental archive (GNU tar's snapshot file)",
    "List: %p -t [options] [<patterns>]",
    "  <patterns>  If specified, list only entries that match",
    "  --full-time, --utc  Dates to the second, in UTC",
    "  -R    Show each entry's block number in the archive",
    "Extract: %p -x [options] [<patterns>]",
    "  <patterns>  If specified, extract only entries that match",
    "  -k    Keep (don't overwrite) existing files",
    "  -m    Don't restore modification times",
    "  -O    Write entries to stdout, don't restore to disk",
    "  -p    Restore permissions (including ACLs, owner, file flags)",
    "  -G, -g /dev/null  Remove what an incremental archive's directories no longer hold",
    "  --acls, --xattrs, --fflags  Restore ACLs, xattrs, file flags (default: as root or -p)",
    "  --no-acls, --no-xattrs, --no-fflags  Don't store or restore them (stored by default)",
    "  --skip-old-files  Keep existing files without a message; --overwrite replaces them",
    "  --no-overwrite-dir  Keep the metadata of existing directories (--overwrite-dir: restore it)",
    "  --recursive-unlink  Remove an existing directory tree at a member's path first",
    "  --keep-directory-symlink  Keep existing links to directories and extract through them",
    "  --one-top-level[=<dir>]  Extract everything under <dir> (default: the archive's base name)",
    "  --backup[=<control>]  Rename existing files first (none, numbered, existing, simple)",
    "  --suffix <suffix>  Suffix of simple backups (default ~)",
    "  --to-command <command>  Pipe each file's data to <command>, with TAR_* variables set",
    "  --remove-files  Remove the files once they are in the archive (create, append)",
    "  --ignore-failed-read  Unreadable files are warned about and do not fail the run",
    "  --warning=<keyword>  Turn a warning off (no-<keyword>) or on; all, none",
    "  -S, --sparse, --sparse-version=1.0  Create: store only the data of files with holes (pax, gnu)",
};

void long_help(void) {
  const char *const prog = kofe_progname;
  std::fflush(stderr);
  // Run under another name, say tar, the heading begins "tar(ktape):"; under its own name the part
  // in brackets is empty.
  std::printf("%s%s: manipulate archive files\n", prog,
              std::strcmp(prog, "ktape") != 0 ? "(ktape)" : "");
  for (const char *line : long_help_msg) {
    for (const char *c = line; *c != '\0'; ++c) {
      // Looking at c[1] stays inside the string, since even a '%' in last place is followed by the
      // terminating zero. The extra step below moves onto the 'p', and the loop then moves past
      // it.
      if (c[0] == '%' && c[1] == 'p') {
        std::fputs(prog, stdout);
        ++c;
      } else {
        std::putchar(*c);
      }
    }
    std::putchar('\n');
  }
  // Prints the version line below the help and exits with 0, so control does not come back here.
  version();
}
