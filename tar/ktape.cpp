// ktape start-up: fills the option record with its defaults, applies the
// options in command-line order (later ones override earlier ones), checks
// that every option fits the chosen mode, and runs the mode. Option errors
// end the run at once with status 1; errors inside a mode are remembered in
// return_value and reported once more at the end.
#include "ktape.h"

#include "err.h"
#include "matching.h"
#include "limit.h"
#include "passphrase.h"
#include "pathmatch.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// What the start-up keeps beside the record while it parses.
struct startup_state {
  time_t now;                 // reference time for date arguments
  bool option_o;              // -o: its meaning depends on the mode
  bool possible_help_request; // -h without a mode asks for help
  bool default_tape;          // neither -f nor TAPE named the archive
};
} // namespace

// A decimal value the way atoi reads it: leading white space, a sign, the
// leading digits; no digits give 0. Values beyond int saturate instead of
// wrapping, so a huge -b still counts as out of range.
static int decimal_value(const char *s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) {
      v = static_cast<long long>(INT_MAX) + 1;
      break;
    }
  }
  if (negative) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// "-z" for a compression letter; "--lzma", "--zstd" and "--lz4" have no
// letter of their own.
static const char *compression_option_text(int c, char buf[3]) {
  if (c == OPTION_LZMA) return "--lzma";
  if (c == OPTION_ZSTD) return "--zstd";
  if (c == OPTION_LZ4) return "--lz4";
  if (c == OPTION_LZIP) return "--lzip";
  if (c == OPTION_LZOP) return "--lzop";
  buf[0] = '-';
  buf[1] = static_cast<char>(c);
  buf[2] = '\0';
  return buf;
}

// "-x" for a mode letter; --delete has no letter.
static const char *mode_text(int mode, char buf[3]) {
  if (mode == MODE_DELETE) return "--delete";
  buf[0] = '-';
  buf[1] = static_cast<char>(mode);
  buf[2] = '\0';
  return buf;
}

static void set_mode(struct ktape *kt, int opt) {
  char a[3], b[3];
  if (kt->mode != '\0' && kt->mode != opt)
    kofe_errc(1, 0, "Can't specify both %s and %s", mode_text(opt, a), mode_text(kt->mode, b));
  kt->mode = static_cast<char>(opt);
}

static void only_mode(struct ktape *kt, const char *opt, const char *valid_modes) {
  char buf[3];
  if (std::strchr(valid_modes, kt->mode) == nullptr)
    kofe_errc(1, 0, "Option %s is not permitted in mode %s", opt, mode_text(kt->mode, buf));
}

// Defaults before any option: report name, locale, archive path, and the
// extraction flags, which add ownership and permissions for root.
static void ktape_init(struct ktape *kt, int argc, char **argv, startup_state *su) {
  *kt = ktape{};
  *su = startup_state{};
  kt->fd = -1;
  kt->owner_id = -1;
  kt->group_id = -1;
  kt->incremental_level = -1;
  kt->exclude_match_flags = KOFE_EXCLUSION_FLAGS;
  kt->include_match_flags = KOFE_INCLUSION_FLAGS;

  if (install_report_handler() != 0) kofe_errc(1, errno, "sigaction(SIGUSR1) failed");

  if (argc > 0 && argv[0] != nullptr) {
    const char *const slash = std::strrchr(argv[0], '/');
    kofe_progname = slash != nullptr ? slash + 1 : argv[0];
  } else {
    kofe_progname = "ktape";
  }

  su->now = std::time(nullptr);
  if (std::setlocale(LC_ALL, "") == nullptr) kofe_warnc(0, "Failed to set default locale");

  kt->user_uid = geteuid();
  kt->filename = std::getenv("TAPE");
  if (kt->filename == nullptr) {
    kt->filename = "/dev/tape";
    su->default_tape = true;
  }

  kt->extract_flags = KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE;
  if (kt->user_uid == 0)
    kt->extract_flags |=
        KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS;

  kt->argc = argc;
  kt->argv = argv;
}

// Stricter than set_mode: a second compression option ends the run even if it repeats the first,
// since the test is whether one is already stored.
static void set_compression(struct ktape *kt, int opt) {
  if (kt->create_compression != '\0') {
    // Two buffers, because both texts are in use within the same call and would overwrite each
    // other in one.
    char a[3], b[3];
    kofe_errc(1, 0, "Can't specify both %s and %s", compression_option_text(opt, a),
              compression_option_text(kt->create_compression, b));
  }
  // OPTION_LZMA is 9, so it fits in a char and cannot collide with the letters stored here.
  kt->create_compression = static_cast<char>(opt);
}

// The status of a --newer-*-than reference file, following links.
static struct stat reference_file(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) kofe_errc(1, 0, "Can't open file %s", path);
  return st;
}

// --mtime: "@SECONDS", a date the date parser reads, or the name of a file
// whose modification time is taken (a name starting with "/" or "." is
// always a file).
static int64_t mtime_argument(const char *arg, time_t now) {
  if (arg[0] == '@') {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(arg + 1, &end, 10);
    if (end != arg + 1 && *end == '\0' && errno == 0) return v;
    kofe_errc(1, 0, "Invalid --mtime date: %s", arg);
  }
  struct stat st;
  if (arg[0] != '/' && arg[0] != '.') {
    const time_t t = get_date(now, arg);
    if (t != static_cast<time_t>(-1)) return t;
  }
  if (stat(arg, &st) == 0) return st.st_mtim.tv_sec;
  kofe_errc(1, 0, "Invalid --mtime date or file: %s", arg);
}

// --owner and --group: NAME, NAME:ID, or an id alone (which clears the
// name). A name alone takes its id from the system's database.
static void owner_argument(const char *arg, bool group, const char **name, int64_t *id) {
  // The name part of NAME:ID lives as long as the run.
  static std::string names[2];
  const char *const colon = std::strrchr(arg, ':');
  auto number = [](const char *p, const char *end, int64_t *out) {
    if (p == end) return false;
    int64_t v = 0;
    for (; p != end; ++p) {
      if (*p < '0' || *p > '9' || v > (INT64_C(1) << 31)) return false;
      v = v * 10 + (*p - '0');
    }
    *out = v;
    return true;
  };
  const char *const what = group ? "--group" : "--owner";
  const char *const end = arg + std::strlen(arg);
  if (colon != nullptr) {
    if (colon == arg || !number(colon + 1, end, id)) kofe_errc(1, 0, "Invalid %s argument: %s", what, arg);
    names[group].assign(arg, static_cast<size_t>(colon - arg));
    *name = names[group].c_str();
    return;
  }
  if (number(arg, end, id)) {
    *name = "";
    return;
  }
  if (group) {
    const struct group *const g = getgrnam(arg);
    if (g == nullptr) kofe_errc(1, 0, "Invalid --group argument (no such group): %s", arg);
    *id = g->gr_gid;
  } else {
    const struct passwd *const p = getpwnam(arg);
    if (p == nullptr) kofe_errc(1, 0, "Invalid --owner argument (no such user): %s", arg);
    *id = p->pw_uid;
  }
  *name = arg;
}

// The option handlers below each take the options of one concern and say
// whether opt was one of theirs; the parser tries them in turn, and a code
// none of them takes (a '?' after a diagnostic included) is a usage error.

// The mode, the archive and how it is read: -c/-r/-t/-u/-x, -f, -b, the
// names file, --options, and the help and version requests.
static bool mode_option(struct ktape *kt, startup_state *su, int opt, const char *arg) {
  switch (opt) {
  case 'B': // accepted for compatibility; reads are always complete
    break;
  case 'b': {
    const int n = decimal_value(arg);
    if (n < 1 || n > 8192) kofe_errc(1, 0, "Argument to -b is out of range (1..8192)");
    kt->bytes_per_block = 512 * n;
    break;
  }
  case 'c':
  case 'r':
  case 'u':
  case 'x':
  case 'd':
  case 'A':
    set_mode(kt, opt);
    break;
  case OPTION_DELETE:
    set_mode(kt, MODE_DELETE);
    break;
  case 't':
    set_mode(kt, opt);
    kt->verbose++;
    break;
  case 'f':
    kt->filename = std::strcmp(arg, "-") == 0 ? nullptr : arg;
    su->default_tape = false;
    break;
  case 'I':
  case 'T':
    kt->names_from_file = arg;
    break;
  case OPTION_NULL:
    kt->option_null++;
    break;
  case OPTION_OPTIONS:
    kt->option_options = arg;
    break;
  case OPTION_HELP:
    long_help();
  case OPTION_VERSION:
    version();
  case 'v':
    kt->verbose++;
    break;
  case 'w':
    kt->option_interactive = true;
    break;
  case OPTION_TOTALS:
    kt->option_totals++;
    break;
  case OPTION_PROGRESS:
    kt->option_progress = true;
    break;
  case OPTION_FULL_TIME:
    kt->option_full_time = true;
    break;
  case OPTION_UTC:
    kt->option_utc = true;
    break;
  case 'R':
    kt->option_block_number = true;
    break;
  case OPTION_CHECKPOINT: {
    if (arg == nullptr) {
      kt->checkpoint_every = 10;
      break;
    }
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || errno != 0 || n < 1 || n > INT_MAX)
      kofe_errc(1, 0, "Invalid --checkpoint value '%s' (a number of records, 1 or more)", arg);
    kt->checkpoint_every = static_cast<int>(n);
    break;
  }
  case OPTION_INDEX_FILE:
    if (kt->index_file != nullptr) std::fclose(kt->index_file);
    kt->index_file = std::fopen(arg, "w");
    if (kt->index_file == nullptr) kofe_errc(1, errno, "Can't open --index-file '%s'", arg);
    break;
  case OPTION_CHECKPOINT_ACTION:
    if (std::strcmp(arg, "dot") == 0 || std::strcmp(arg, ".") == 0)
      kt->checkpoint_action = 'd';
    else if (std::strcmp(arg, "echo") == 0)
      kt->checkpoint_action = 'e';
    else
      kofe_errc(1, 0, "Invalid --checkpoint-action '%s' (dot or echo)", arg);
    if (kt->checkpoint_every == 0) kt->checkpoint_every = 10;
    break;
  case OPTION_PASSPHRASE:
    // The word lies in the writable command line; it is copied and
    // overwritten there.
    kofe_passphrase_set(const_cast<char *>(arg));
    break;
  case OPTION_LIMIT:
    kofe_limit_add(&kt->limits, arg);
    break;
  default:
    return false;
  }
  return true;
}

// Which names take part: patterns, dates, -C, the walk's limits and the
// path edits.
static bool selection_option(struct ktape *kt, startup_state *su, int opt, const char *arg) {
  switch (opt) {
  case 'C':
    set_chdir(kt, arg);
    break;
  case OPTION_EXCLUDE:
    if (kofe_exclude_flags(&kt->matching, arg, kt->exclude_match_flags) != 0)
      kofe_errc(1, 0, "Couldn't exclude %s\n", arg);
    break;
  case OPTION_INCLUDE:
    if (kofe_include_flags(&kt->matching, arg, kt->include_match_flags) != 0)
      kofe_errc(1, 0, "Failed to add %s to inclusion list", arg);
    break;
  case 'X':
    if (kofe_exclude_from_file_flags(&kt->matching, arg, kt->exclude_match_flags) != 0)
      kofe_errc(1, 0, "failed to process exclusions from file %s", arg);
    break;
  case OPTION_NEWER_CTIME:
    kt->newer_ctime_sec = get_date(su->now, arg);
    break;
  case OPTION_NEWER_CTIME_THAN: {
    const struct stat st = reference_file(arg);
    kt->newer_ctime_sec = st.st_ctim.tv_sec;
    kt->newer_ctime_nsec = st.st_ctim.tv_nsec;
    break;
  }
  case OPTION_NEWER_MTIME:
    kt->newer_mtime_sec = get_date(su->now, arg);
    break;
  case OPTION_NEWER_MTIME_THAN: {
    const struct stat st = reference_file(arg);
    kt->newer_mtime_sec = st.st_mtim.tv_sec;
    kt->newer_mtime_nsec = st.st_mtim.tv_nsec;
    break;
  }
  case 'H':
    kt->symlink_mode = 'H';
    break;
  case 'h':
    kt->symlink_mode = 'L';
    su->possible_help_request = true;
    break;
  case 'L':
    kt->symlink_mode = 'L';
    break;
  case 'n':
    kt->option_no_subdirs = true;
    break;
  case OPTION_NODUMP:
    kt->option_honor_nodump = true;
    break;
  case OPTION_ONE_FILE_SYSTEM:
    kt->option_dont_traverse_mounts = true;
    break;
  case 'q':
    kt->option_fast_read = true;
    break;
  case 's':
    add_substitution(kt, arg);
    break;
  case OPTION_TRANSFORM:
    add_transform(kt, arg);
    break;
  case OPTION_SHOW_TRANSFORMED_NAMES:
    kt->option_show_transformed = true;
    break;
  case OPTION_STRIP_COMPONENTS:
    kt->strip_components = decimal_value(arg);
    break;
  default:
    return false;
  }
  return true;
}

// The names version-control systems keep beside the files, and the names
// of backup and lock files.
static constexpr const char *kVcsNames[] = {
    "CVS",         ".cvsignore", "RCS",    "SCCS",        ".git",         ".gitignore", ".gitattributes",
    ".gitmodules", ".arch-ids",  "{arch}", "=RELEASE-ID", "=meta-update", "=update",    ".bzr",
    ".bzrignore",  ".bzrtags",   ".hg",    ".hgignore",   ".hgtags",      "_darcs",     ".svn",
};
static constexpr const char *kBackupPatterns[] = {".#*", "*~", "#*#"};

// Sets or clears pattern flags for both kinds of pattern.
static void match_flags(struct ktape *kt, int flag, bool on) {
  if (on) {
    kt->exclude_match_flags |= flag;
    kt->include_match_flags |= flag;
  } else {
    kt->exclude_match_flags &= ~flag;
    kt->include_match_flags &= ~flag;
  }
}

// Exclusions found on disk or by fixed lists, and how patterns match.
static bool exclusion_option(struct ktape *kt, startup_state *, int opt, const char *arg) {
  switch (opt) {
  case OPTION_ANCHORED:
  case OPTION_NO_ANCHORED:
    match_flags(kt, KOFE_PATHMATCH_NO_ANCHOR_START, opt == OPTION_NO_ANCHORED);
    break;
  case OPTION_IGNORE_CASE:
  case OPTION_NO_IGNORE_CASE:
    match_flags(kt, KOFE_PATHMATCH_IGNORE_CASE, opt == OPTION_IGNORE_CASE);
    break;
  case OPTION_WILDCARDS:
  case OPTION_NO_WILDCARDS:
    match_flags(kt, KOFE_PATHMATCH_NO_WILDCARDS, opt == OPTION_NO_WILDCARDS);
    break;
  case OPTION_WILDCARDS_MATCH_SLASH:
  case OPTION_NO_WILDCARDS_MATCH_SLASH:
    match_flags(kt, KOFE_PATHMATCH_NO_SLASH_WILDCARD, opt == OPTION_NO_WILDCARDS_MATCH_SLASH);
    break;
  case OPTION_EXCLUDE_VCS:
    for (const char *name : kVcsNames) kofe_exclude_flags(&kt->matching, name, KOFE_EXCLUSION_FLAGS);
    break;
  case OPTION_EXCLUDE_BACKUPS:
    for (const char *pattern : kBackupPatterns)
      kofe_exclude_flags(&kt->matching, pattern, KOFE_EXCLUSION_FLAGS | KOFE_PATHMATCH_NO_SLASH_WILDCARD);
    break;
  case OPTION_EXCLUDE_VCS_IGNORES:
    add_vcs_ignores(kt);
    break;
  case OPTION_EXCLUDE_CACHES:
    add_exclude_tag(kt, "CACHEDIR.TAG", TAG_CONTENTS, true);
    break;
  case OPTION_EXCLUDE_CACHES_UNDER:
    add_exclude_tag(kt, "CACHEDIR.TAG", TAG_UNDER, true);
    break;
  case OPTION_EXCLUDE_CACHES_ALL:
    add_exclude_tag(kt, "CACHEDIR.TAG", TAG_ALL, true);
    break;
  case OPTION_EXCLUDE_TAG:
    add_exclude_tag(kt, arg, TAG_CONTENTS, false);
    break;
  case OPTION_EXCLUDE_TAG_UNDER:
    add_exclude_tag(kt, arg, TAG_UNDER, false);
    break;
  case OPTION_EXCLUDE_TAG_ALL:
    add_exclude_tag(kt, arg, TAG_ALL, false);
    break;
  default:
    return false;
  }
  return true;
}

// What extraction restores and how it treats what is on disk.
static bool extract_option(struct ktape *kt, startup_state *su, int opt, const char *) {
  switch (opt) {
  case OPTION_CHROOT:
    kt->option_chroot = true;
    break;
  case 'k':
    kt->extract_flags |= KOVO_EXTRACT_NO_OVERWRITE;
    break;
  case OPTION_KEEP_NEWER_FILES:
    kt->extract_flags |= KOVO_EXTRACT_NO_OVERWRITE_NEWER;
    break;
  case 'm':
    kt->extract_flags &= ~KOVO_EXTRACT_TIME;
    break;
  // Each selects both what creation reads and what extraction restores.
  case OPTION_ACLS:
    kt->extract_flags |= KOVO_EXTRACT_ACL;
    kt->readdisk_flags &= ~KOVO_READDISK_NO_ACL;
    break;
  case OPTION_NO_ACLS:
    kt->extract_flags &= ~KOVO_EXTRACT_ACL;
    kt->readdisk_flags |= KOVO_READDISK_NO_ACL;
    break;
  case OPTION_XATTRS:
    kt->extract_flags |= KOVO_EXTRACT_XATTR;
    kt->readdisk_flags &= ~KOVO_READDISK_NO_XATTR;
    break;
  case OPTION_NO_XATTRS:
    kt->extract_flags &= ~KOVO_EXTRACT_XATTR;
    kt->readdisk_flags |= KOVO_READDISK_NO_XATTR;
    break;
  case OPTION_FFLAGS:
    kt->extract_flags |= KOVO_EXTRACT_FFLAGS;
    // Asked for: every flag, from files not otherwise opened too.
    kt->readdisk_flags = (kt->readdisk_flags & ~KOVO_READDISK_NO_FFLAGS) | KOVO_READDISK_ALL_FFLAGS;
    break;
  case OPTION_NO_FFLAGS:
    kt->extract_flags &= ~KOVO_EXTRACT_FFLAGS;
    kt->readdisk_flags = (kt->readdisk_flags & ~KOVO_READDISK_ALL_FFLAGS) | KOVO_READDISK_NO_FFLAGS;
    break;
  case OPTION_NO_SAME_OWNER:
    kt->extract_flags &= ~KOVO_EXTRACT_OWNER;
    break;
  case OPTION_NO_SAME_PERMISSIONS:
    kt->extract_flags &= ~(KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS);
    break;
  case OPTION_SAME_OWNER:
    kt->extract_flags |= KOVO_EXTRACT_OWNER;
    break;
  case OPTION_NUMERIC_OWNER:
    kt->option_numeric_owner++;
    break;
  case 'O':
    kt->option_stdout = true;
    break;
  case 'o':
    su->option_o = true;
    break;
  case 'P':
    kt->extract_flags &= ~KOVO_EXTRACT_SECURE;
    kt->option_absolute_paths = true;
    break;
  case 'p':
    kt->extract_flags |= KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS;
    break;
  case 'S':
    kt->extract_flags |= KOVO_EXTRACT_SPARSE;
    kt->option_sparse = true;
    break;
  case 'U':
    kt->extract_flags |= KOVO_EXTRACT_UNLINK;
    kt->option_unlink_first = true;
    break;
  default:
    return false;
  }
  return true;
}

// How creation writes: format, compression, link checks and what a
// reproducible archive overrides in every entry.
// What extraction does with what stands at a member's path, where the
// data goes, and what creation does with its sources.
static bool policy_option(struct ktape *kt, startup_state *, int opt, const char *arg) {
  switch (opt) {
  case OPTION_OVERWRITE:
    kt->extract_flags &= ~(KOVO_EXTRACT_NO_OVERWRITE | KOVO_EXTRACT_NO_OVERWRITE_NEWER);
    kt->option_skip_old_files = false;
    break;
  case OPTION_SKIP_OLD_FILES:
    kt->option_skip_old_files = true;
    break;
  case OPTION_OVERWRITE_DIR:
    kt->option_no_overwrite_dir = false;
    break;
  case OPTION_NO_OVERWRITE_DIR:
    kt->option_no_overwrite_dir = true;
    break;
  case OPTION_RECURSIVE_UNLINK:
    kt->option_recursive_unlink = true;
    break;
  case OPTION_KEEP_DIRECTORY_SYMLINK:
    kt->option_keep_directory_symlink = true;
    kt->extract_flags |= KOVO_EXTRACT_KEEP_DIR_SYMLINK;
    break;
  case OPTION_ONE_TOP_LEVEL:
    if (arg != nullptr && (*arg == '\0' || std::strcmp(arg, ".") == 0 || std::strcmp(arg, "..") == 0 ||
                           std::strchr(arg, '/') != nullptr))
      kofe_errc(1, 0, "Invalid --one-top-level argument: '%s' (a directory name without '/')", arg);
    kt->one_top_level = arg != nullptr ? arg : "";
    break;
  case OPTION_BACKUP:
    if (arg == nullptr) {
      // GNU's default: VERSION_CONTROL, else existing.
      const char *const vc = std::getenv("VERSION_CONTROL");
      if (vc == nullptr || !set_backup_control(kt, vc)) kt->backup_control = BACKUP_EXISTING;
    } else if (!set_backup_control(kt, arg)) {
      kofe_errc(1, 0,
                "Invalid --backup argument: '%s' (none, off, t, numbered, nil, existing, never, simple)",
                arg);
    }
    break;
  case OPTION_SUFFIX:
    if (*arg == '\0' || std::strchr(arg, '/') != nullptr)
      kofe_errc(1, 0, "Invalid --suffix argument: '%s'", arg);
    kt->backup_suffix = arg;
    // GNU tar: a suffix alone asks for simple backups.
    if (kt->backup_control == BACKUP_NONE) kt->backup_control = BACKUP_SIMPLE;
    break;
  case OPTION_TO_COMMAND:
    kt->to_command = arg;
    break;
  case OPTION_REMOVE_FILES:
    kt->option_remove_files = true;
    break;
  case OPTION_IGNORE_FAILED_READ:
    kt->option_ignore_failed_read = true;
    break;
  case OPTION_SPARSE_VERSION:
    // pax archives get GNU's format 1.0, GNU tar archives its old form.
    if (std::strcmp(arg, "1.0") != 0 && std::strcmp(arg, "1") != 0)
      kofe_errc(1, 0, "Invalid --sparse-version argument: '%s' (only 1.0 is written)", arg);
    kt->option_sparse = true;
    break;
  case OPTION_WARNING:
    if (!set_warning(kt, arg)) kofe_errc(1, 0, "Invalid --warning argument: '%s'", arg);
    break;
  default:
    return false;
  }
  return true;
}

static bool create_option(struct ktape *kt, startup_state *su, int opt, const char *arg) {
  switch (opt) {
  case OPTION_FORMAT:
    kt->create_format = arg;
    break;
  case OPTION_POSIX:
    kt->create_format = "pax";
    break;
  case 'j':
  case 'J':
  case OPTION_LZMA:
  case OPTION_ZSTD:
  case OPTION_LZ4:
  case OPTION_LZIP:
  case OPTION_LZOP:
  case 'y':
  case 'Z':
  case 'z':
    set_compression(kt, opt);
    break;
  case 'a':
    kt->option_auto_compress = true;
    break;
  case OPTION_USE_COMPRESS_PROGRAM:
    kt->compress_program = arg;
    break;
  case OPTION_CHECK_LINKS:
  case 'l':
    kt->option_warn_links = true;
    break;
  case OPTION_SORT:
    if (std::strcmp(arg, "name") == 0)
      kt->option_sort_names = true;
    else if (std::strcmp(arg, "none") == 0)
      kt->option_sort_names = false;
    else
      kofe_errc(1, 0, "Invalid --sort argument '%s' (name or none)", arg);
    break;
  case OPTION_MTIME:
    kt->mtime_sec = mtime_argument(arg, su->now);
    kt->have_mtime = true;
    break;
  case OPTION_CLAMP_MTIME:
    kt->option_clamp_mtime = true;
    break;
  case OPTION_OWNER:
    owner_argument(arg, false, &kt->owner_name, &kt->owner_id);
    break;
  case OPTION_GROUP:
    owner_argument(arg, true, &kt->group_name, &kt->group_id);
    break;
  case 'g':
    kt->listed_incremental = arg;
    break;
  case 'G':
    kt->option_incremental = true;
    break;
  case OPTION_LEVEL: {
    char *end = nullptr;
    errno = 0;
    const long level = std::strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || errno != 0 || level < 0 || level > INT_MAX)
      kofe_errc(1, 0, "Invalid --level argument: %s", arg);
    kt->incremental_level = static_cast<int>(level);
    break;
  }
  case OPTION_MODE:
    mode_change_free(kt->mode_changes);
    kt->mode_changes = mode_change_parse(arg);
    if (kt->mode_changes == nullptr) kofe_errc(1, 0, "Invalid --mode argument: %s", arg);
    break;
  default:
    return false;
  }
  return true;
}

static void ktape_parse(struct ktape *kt, startup_state *su) {
  static constexpr bool (*kHandlers[])(struct ktape *, startup_state *, int, const char *) = {
      mode_option, selection_option, exclusion_option, extract_option, create_option, policy_option};
  // Listing and extracting take options after the patterns too, as GNU
  // tar does; the patterns are gathered here and handed back in order. A
  // pattern that starts with "-" follows "--".
  std::vector<char *> operands;
  for (;;) {
    int opt;
    while ((opt = ktape_getopt(kt)) != -1) {
      bool taken = false;
      for (auto handler : kHandlers)
        if ((taken = handler(kt, su, opt, kt->optarg))) break;
      if (!taken) usage();
    }
    if (kt->mode != 'x' && kt->mode != 't') break;
    const bool after_dashes = kt->argc >= 0 && kt->argv != nullptr && kt->argv[-1] != nullptr &&
                              std::strcmp(kt->argv[-1], "--") == 0;
    if (after_dashes) break;
    while (kt->argc > 0 && kt->argv[0] != nullptr && (kt->argv[0][0] != '-' || kt->argv[0][1] == '\0')) {
      operands.push_back(kt->argv[0]);
      ++kt->argv;
      --kt->argc;
    }
    if (kt->argc <= 0 || kt->argv[0] == nullptr) break;
    ktape_getopt_resume();
  }
  if (operands.empty()) return;
  // The gathered patterns go back in front of what is left (the words
  // after a "--"), in the slots the parser already passed over.
  kt->argv -= operands.size();
  kt->argc += static_cast<int>(operands.size());
  std::copy(operands.begin(), operands.end(), kt->argv);
}

// Every option must suit the mode; -o means different things in each.
static void ktape_check(struct ktape *kt, const startup_state *su) {
  if (kt->mode == '\0' && su->possible_help_request) long_help();
  if (kt->mode == '\0') kofe_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");

  if (kt->option_dont_traverse_mounts) only_mode(kt, "--one-file-system", "cru");
  if (kt->option_fast_read) only_mode(kt, "--fast-read", "xt");
  if (kt->option_honor_nodump) only_mode(kt, "--nodump", "cru");
  if (su->option_o) {
    switch (kt->mode) {
    case 'c':
      kt->create_format = "ustar";
      break;
    case 'x':
      kt->option_no_owner = true;
      kt->extract_flags &= ~KOVO_EXTRACT_OWNER;
      break;
    default:
      only_mode(kt, "-o", "xc");
      break;
    }
  }
  if (kt->option_no_subdirs) only_mode(kt, "-n", "cru");
  if (kt->option_stdout) only_mode(kt, "-O", "xt");
  if (kt->option_unlink_first) only_mode(kt, "-U", "x");
  if (kt->option_warn_links) only_mode(kt, "--check-links", "cr");
  if (kt->create_compression != '\0') {
    char buf[3];
    only_mode(kt, compression_option_text(kt->create_compression, buf), "cxtd");
  }
  if (kt->option_auto_compress) only_mode(kt, "-a", "cxtd");
  if (kt->create_format != nullptr) only_mode(kt, "--format", "cru");
  if (kt->symlink_mode != '\0') {
    const char buf[3] = {'-', kt->symlink_mode, '\0'};
    only_mode(kt, buf, "cru");
  }
  if (kt->strip_components != 0) only_mode(kt, "--strip-components", "xtd");
  if (kt->option_sort_names) only_mode(kt, "--sort", "cru");
  if (kt->have_mtime) only_mode(kt, "--mtime", "cru");
  if (kt->option_clamp_mtime && !kt->have_mtime) kofe_errc(1, 0, "--clamp-mtime needs --mtime");
  if (kt->owner_name != nullptr) only_mode(kt, "--owner", "cru");
  if (kt->group_name != nullptr) only_mode(kt, "--group", "cru");
  if (kt->mode_changes != nullptr) only_mode(kt, "--mode", "cru");
  if (kt->listed_incremental != nullptr) only_mode(kt, "--listed-incremental", "cxt");
  if (kt->option_incremental) only_mode(kt, "--incremental", "cxt");
  if (kt->incremental_level >= 0 && kt->listed_incremental == nullptr) kofe_errc(1, 0, "--level needs -g");
  kt->incremental_extract = kt->mode == 'x' && (kt->listed_incremental != nullptr || kt->option_incremental);
  if (kt->option_skip_old_files) only_mode(kt, "--skip-old-files", "x");
  if (kt->option_no_overwrite_dir) only_mode(kt, "--no-overwrite-dir", "x");
  if (kt->option_recursive_unlink) only_mode(kt, "--recursive-unlink", "x");
  if (kt->option_keep_directory_symlink) only_mode(kt, "--keep-directory-symlink", "x");
  if (kt->backup_control != BACKUP_NONE) only_mode(kt, "--backup", "x");
  if (kt->to_command != nullptr) only_mode(kt, "--to-command", "x");
  if (kt->option_remove_files) only_mode(kt, "--remove-files", "cru");
  if (kt->option_ignore_failed_read) only_mode(kt, "--ignore-failed-read", "cru");
  if (kt->one_top_level != nullptr) {
    only_mode(kt, "--one-top-level", "x");
    if (*kt->one_top_level == '\0') {
      kt->one_top_level = default_top_level(kt->filename);
      if (kt->one_top_level == nullptr)
        kofe_errc(
            1, 0,
            "Cannot deduce top-level directory name; please set it explicitly with --one-top-level=DIR");
    }
  }
  if (kt->backup_suffix == nullptr) {
    kt->backup_suffix = std::getenv("SIMPLE_BACKUP_SUFFIX");
    if (kt->backup_suffix == nullptr || *kt->backup_suffix == '\0' || std::strchr(kt->backup_suffix, '/'))
      kt->backup_suffix = "~";
  }
}

// Before a mode runs: the archive it will use is one it may use.
static void check_archive(const struct ktape *kt, const startup_state *su) {
  // The default archive is used only when it is a tape drive: writing
  // creates no file of that name, reading reads no stray one.
  if (su->default_tape) {
    struct stat st;
    if (stat(kt->filename, &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)))
      kofe_errc(1, 0,
                "No archive given: name it with -f (- for standard input or output) or in TAPE; "
                "%s is not a tape device",
                kt->filename);
  }
  if (kt->filename == nullptr && kt->mode == 'c' && isatty(1))
    kofe_errc(1, 0, "Refusing to write archive contents to terminal (missing -f option?)");
  if (kt->filename == nullptr && (kt->mode == 'x' || kt->mode == 't') && isatty(0))
    kofe_errc(1, 0, "Refusing to read archive contents from terminal (missing -f option?)");
}

static void ktape_run_mode(struct ktape *kt) {
  switch (kt->mode) {
  case 'c':
    tar_mode_c(kt);
    break;
  case 'r':
    tar_mode_r(kt);
    break;
  case 't':
    tar_mode_t(kt);
    break;
  case 'u':
    tar_mode_u(kt);
    break;
  case 'x':
    tar_mode_x(kt);
    break;
  case 'd':
    tar_mode_d(kt);
    break;
  case 'A':
    tar_mode_A(kt);
    break;
  case MODE_DELETE:
    tar_mode_delete(kt);
    break;
  }
}

// Releases what the options left in the record.
static void ktape_cleanup(struct ktape *kt) {
  kofe_cleanup_exclusions(&kt->matching);
  cleanup_substitution(kt);
  cleanup_walk_exclusions(kt);
  cleanup_transforms(kt);
  std::free(kt->pending_chdir);
  kt->pending_chdir = nullptr;
  mode_change_free(kt->mode_changes);
  kt->mode_changes = nullptr;
  policy_cleanup(kt);
  kofe_passphrase_clear();
  if (kt->index_file != nullptr) {
    if (std::fclose(kt->index_file) != 0) {
      kofe_warnc(errno, "Write error on the --index-file");
      kt->return_value = 1;
    }
    kt->index_file = nullptr;
  }
}

[[maybe_unused]] static int ktape_main(int argc, char **argv) {
  struct ktape kt;
  startup_state su;
  ktape_init(&kt, argc, argv, &su);
  ktape_parse(&kt, &su);
  ktape_check(&kt, &su);
  check_archive(&kt, &su);
  ktape_run_mode(&kt);
  ktape_cleanup(&kt);
  if (kt.return_value != 0) kofe_warnc(0, "Error exit delayed from previous errors.");
  // Differences found by -d fail the run without being errors.
  return kt.return_value != 0 || !kt.differences ? kt.return_value : 1;
}

// The tests compile this unit themselves to reach the start-up steps.
#ifndef KTAPE_NO_MAIN
int main(int argc, char **argv) { return ktape_main(argc, argv); }
#endif
