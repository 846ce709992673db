// ktape: the tar-style archiver. One option record, struct ktape, lives for
// the whole run and is handed to every unit; this header declares it and the
// routines the units offer one another:
//   ktape    start-up: defaults, option effects, checks, mode dispatch
//   cmdline  the command-line parser, usage/help/version texts, the
//            progress-request flag
//   read     list and extract modes
//   write    create, append and update modes
//   compare  compare mode (-d)
//   edit     delete (--delete) and concatenate (-A) modes
//   incremental  snapshot files and directory lists of -g and -G
//   util     safe printing, questions, -C, path editing, small helpers
//   tree     the directory tree walker used while creating
//   subst    -s path substitution rules
//   getdate  free-form date parser for the --newer options
#ifndef KTAPE_H_INCLUDED
#define KTAPE_H_INCLUDED

#include "kovo.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#define KTAPE_VERSION_STRING "2.8.4"

struct kofe_matching;           // include/exclude patterns (kovo_fe/matching)
struct kovo_entry_linkresolver; // hard-link resolver of the library
struct kovo_dir;                // names already in the archive (update mode)
struct substitution;            // -s rules (subst)
struct kofe_progress;           // status line (kovo_fe/progress)
struct incremental;             // snapshot of -g while creating (incremental)
struct walk_exclusions;         // tag files and ignore files (exclude)
struct transforms;              // --transform expressions (xform)

struct ktape {
  // Options.
  const char *filename;        // archive; null: standard input or output
  const char *create_format;   // format name for writing; null: default
  char *pending_chdir;         // owned: directory to enter before the next operand
  const char *names_from_file; // -T / -I file of names
  int64_t newer_ctime_sec;     // take only entries with a later change time
  long newer_ctime_nsec;
  int64_t newer_mtime_sec; // the same for the modification time
  long newer_mtime_nsec;
  int bytes_per_block; // from -b; 0: library default
  int verbose;
  int extract_flags;  // KOVO_EXTRACT_* bits
  int readdisk_flags; // KOVO_READDISK_* bits: what creation leaves out
  int strip_components;
  char mode;                    // 'c', 'r', 't', 'u', 'x', 'd', 'A', MODE_DELETE; 0 until one is given
  char symlink_mode;            // 0, 'H' or 'L'
  char create_compression;      // 'j', 'J', 'y', 'z', 'Z', OPTION_LZMA, OPTION_ZSTD, OPTION_LZ4, OPTION_LZIP,
                                // OPTION_LZOP
  const char *compress_program; // --use-compress-program
  bool option_auto_compress;    // -a: compression from the archive name's suffix
  bool option_absolute_paths;   // -P
  bool option_chroot;
  bool option_dont_traverse_mounts;
  bool option_fast_read;      // -q
  const char *option_options; // --options, handed to the reader or writer
  std::string limits;         // --limit: "read:limit-NAME=VALUE,..." for the archive readers
  bool option_honor_nodump;
  bool option_interactive; // -w
  bool option_no_owner;    // -o while extracting
  bool option_no_subdirs;  // -n
  int option_null;         // names in name files end at NUL bytes
  int option_numeric_owner;
  bool option_stdout; // -O
  int option_totals;
  bool option_unlink_first; // -U
  bool option_warn_links;   // --check-links, -l
  bool day_first;           // listing dates show the day before the month
  // Reproducible archives: what creation overrides in every entry.
  bool option_sort_names;  // --sort=name: byte order in each directory
  bool have_mtime;         // --mtime: every mtime set to mtime_sec
  bool option_clamp_mtime; // --clamp-mtime: only later mtimes set back
  int64_t mtime_sec;
  const char *owner_name; // --owner: null keeps; "" clears the name
  int64_t owner_id;       // -1 keeps the id
  const char *group_name; // --group, the same for the group
  int64_t group_id;
  struct mode_change *mode_changes; // --mode, owned
  // How the patterns added from now on match (KOFE_PATHMATCH_* bits):
  // --exclude and -X patterns, and the operands of -x and -t.
  int exclude_match_flags;
  int include_match_flags;
  bool option_progress;           // --progress: a status line on a terminal
  struct kofe_progress *progress; // the line while a mode runs; null if not shown
  // Incremental archives.
  const char *listed_incremental; // -g: the snapshot file
  bool option_incremental;        // -G
  int incremental_level;          // --level; -1 when not given
  bool incremental_extract;       // -x with -g or -G: directory lists remove
  // Extraction policies (policy) and what creation does after the archive.
  bool option_skip_old_files;         // --skip-old-files: existing objects stay, silently
  bool option_no_overwrite_dir;       // --no-overwrite-dir: existing directories keep their metadata
  bool option_recursive_unlink;       // --recursive-unlink: directory trees at a path are removed
  bool option_keep_directory_symlink; // links to directories that were there are kept and followed
  const char *one_top_level;          // --one-top-level: "" until the archive name gives it; null: off
  int backup_control;                 // BACKUP_*
  const char *backup_suffix;          // --suffix, or SIMPLE_BACKUP_SUFFIX, or "~"
  const char *to_command;             // --to-command: each file's data on its standard input
  bool option_remove_files;           // --remove-files: sources removed once the archive is closed
  bool option_ignore_failed_read;     // --ignore-failed-read: unreadable files only warn
  unsigned warnings_off;              // WARN_* bits turned off by --warning
  bool option_sparse;                 // -S when creating: holes are not stored
  struct policy_state *policy;        // run state of the policies while -x runs; owned

  // Run state.
  int fd;   // archive descriptor in append/update; -1 otherwise
  int argc; // words not yet consumed; after parsing, the operands
  char **argv;
  const char *optarg;     // argument of the option the parser just returned
  size_t gs_width;        // verbose listing: group and size columns together
  size_t u_width;         // verbose listing: user column
  uid_t user_uid;         // effective user at start
  int return_value;       // exit status; 1 after any non-fatal error
  bool differences;       // -d found a difference: exit status 1, no error
  bool warned_lead_slash; // "Removing leading" was reported
  bool next_line_is_dir;  // the next name-file line follows "-C"

  // Owned while a mode runs.
  struct kovo *diskreader;
  struct kovo_entry_linkresolver *resolver;
  struct kovo_dir *kovo_dir;
  char *buff;
  struct kofe_matching *matching;
  struct substitution *substitution;
  struct incremental *incremental; // while creating with -g or -G
  struct walk_exclusions *walk_exclusions;
  struct transforms *transforms;
  bool option_show_transformed; // --show-transformed-names: -t lists the new names
  bool option_full_time;        // --full-time: listing dates to the second
  bool option_utc;              // --utc: listing dates in UTC
  bool option_block_number;     // -R: each listed entry's block in the archive
  int checkpoint_every;         // --checkpoint: records between checkpoints; 0 none
  char checkpoint_action;       // 'e' echo, 'd' dot
  int64_t checkpoints_done;     // checkpoints reported so far
  FILE *index_file;             // --index-file: where -v names and listings go; null: the usual streams
};

// Codes the parser returns for long options without a short letter.
enum {
  OPTION_CHECK_LINKS = 1,
  OPTION_CHROOT = 2,
  OPTION_EXCLUDE = 3,
  OPTION_FORMAT = 4,
  OPTION_OPTIONS = 5,
  OPTION_HELP = 6,
  OPTION_INCLUDE = 7,
  OPTION_KEEP_NEWER_FILES = 8,
  OPTION_LZMA = 9,
  OPTION_NEWER_CTIME = 10,
  OPTION_NEWER_CTIME_THAN = 11,
  OPTION_NEWER_MTIME = 12,
  OPTION_NEWER_MTIME_THAN = 13,
  OPTION_NODUMP = 14,
  OPTION_NO_SAME_OWNER = 15,
  OPTION_NO_SAME_PERMISSIONS = 16,
  OPTION_NULL = 17,
  OPTION_NUMERIC_OWNER = 18,
  OPTION_ONE_FILE_SYSTEM = 19,
  OPTION_POSIX = 20,
  OPTION_SAME_OWNER = 21,
  OPTION_STRIP_COMPONENTS = 22,
  OPTION_TOTALS = 23,
  OPTION_USE_COMPRESS_PROGRAM = 24,
  OPTION_VERSION = 25,
  // Reproducible archives and progress.
  OPTION_SORT = 40,
  OPTION_MTIME = 41,
  OPTION_CLAMP_MTIME = 42,
  OPTION_OWNER = 43,
  OPTION_GROUP = 44,
  OPTION_MODE = 45,
  OPTION_PROGRESS = 46,
  OPTION_PASSPHRASE = 47,
  OPTION_LIMIT = 48,
  // What creation reads from disk and extraction restores; above every
  // character a short option or '?' can be.
  OPTION_ACLS = 256,
  OPTION_NO_ACLS = 257,
  OPTION_XATTRS = 258,
  OPTION_NO_XATTRS = 259,
  OPTION_FFLAGS = 260,
  OPTION_NO_FFLAGS = 261,
  // Extraction policies, --remove-files, --ignore-failed-read, --warning.
  OPTION_OVERWRITE = 330,
  OPTION_SKIP_OLD_FILES = 331,
  OPTION_OVERWRITE_DIR = 332,
  OPTION_NO_OVERWRITE_DIR = 333,
  OPTION_RECURSIVE_UNLINK = 334,
  OPTION_ONE_TOP_LEVEL = 335,
  OPTION_KEEP_DIRECTORY_SYMLINK = 336,
  OPTION_BACKUP = 337,
  OPTION_SUFFIX = 338,
  OPTION_TO_COMMAND = 339,
  OPTION_REMOVE_FILES = 340,
  OPTION_IGNORE_FAILED_READ = 341,
  OPTION_WARNING = 342,
  OPTION_SPARSE_VERSION = 343,
  // Compression options, numbered apart from the others.
  OPTION_ZSTD = 60,
  OPTION_LZ4 = 61,
  // Compare, delete and concatenate.
  OPTION_DELETE = 70,
  // Incremental archives.
  OPTION_LEVEL = 75,
  // Exclusions and how patterns match.
  OPTION_ANCHORED = 700,
  OPTION_NO_ANCHORED = 701,
  OPTION_EXCLUDE_BACKUPS = 702,
  OPTION_EXCLUDE_CACHES = 703,
  OPTION_EXCLUDE_CACHES_ALL = 704,
  OPTION_EXCLUDE_CACHES_UNDER = 705,
  OPTION_EXCLUDE_TAG = 706,
  OPTION_EXCLUDE_TAG_ALL = 707,
  OPTION_EXCLUDE_TAG_UNDER = 708,
  OPTION_EXCLUDE_VCS = 709,
  OPTION_EXCLUDE_VCS_IGNORES = 710,
  OPTION_IGNORE_CASE = 711,
  OPTION_NO_IGNORE_CASE = 712,
  OPTION_WILDCARDS = 713,
  OPTION_NO_WILDCARDS = 714,
  OPTION_WILDCARDS_MATCH_SLASH = 715,
  OPTION_NO_WILDCARDS_MATCH_SLASH = 716,
  OPTION_TRANSFORM = 717,
  OPTION_SHOW_TRANSFORMED_NAMES = 718,
  OPTION_FULL_TIME = 719,
  OPTION_UTC = 720,
  OPTION_CHECKPOINT = 721,
  OPTION_CHECKPOINT_ACTION = 722,
  OPTION_INDEX_FILE = 723,
  // Compression options, numbered apart from the others and below 128 (the
  // record keeps the choice in a char); none may be a letter or "?".
  OPTION_LZIP = 26, // through the lzip and lzop programs
  OPTION_LZOP = 27,
};

// The mode of --delete, which has no letter.
constexpr char MODE_DELETE = 'D';

// ---- cmdline ----

// Returns the next option (a short letter, an OPTION_* code, or '?' after a
// diagnostic) with its argument in optarg, or -1 once the options end. It
// consumes words from argv/argc, which then hold the operands. The first
// call skips the program name. The parser keeps its position between calls.
int ktape_getopt(struct ktape *ktape);

// Forgets the parser's position so that a new command line can be parsed
// (the program parses one; tests parse many).
void ktape_getopt_reset(void);
// Goes on parsing options at the current word, after the caller took the
// operands before it.
void ktape_getopt_resume(void);

// Installs the SIGUSR1 handler that requests a progress report; the result
// of sigaction.
int install_report_handler(void);
// 1 if a progress report was requested by SIGUSR1 since the last call; the
// request is then cleared.
int need_report(void);

// Prints the short usage to standard error and exits with status 1.
[[noreturn]] void usage(void);
// Prints "ktape <version> - <library version>" and exits with status 0.
[[noreturn]] void version(void);
// Prints the long help and the version and exits with status 0.
[[noreturn]] void long_help(void);

// ---- read ----

void tar_mode_t(struct ktape *ktape);
void tar_mode_x(struct ktape *ktape);
void tar_mode_d(struct ktape *ktape);

// ---- compare ----

// -d: compares one member with the file of its name on disk and reports
// each difference; *stop is set when the archive cannot be read further.
void compare_entry(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, bool *stop);

// ---- incremental ----

// Creating: reads the snapshot (unless --level=0) and notes the start time.
void incremental_begin(struct ktape *ktape);
// Writes the new snapshot (with -g) and releases the state.
void incremental_end(struct ktape *ktape);
// Whether the walked name at `path` goes into the archive.
bool incremental_selects(struct ktape *ktape, const char *path, const struct stat *st);
// Gives the directory's entry its list of names, read from the directory at
// access_path; false when it cannot be listed.
bool incremental_dumpdir(struct ktape *ktape, struct kovo_entry *entry, const char *path,
                         const char *access_path, const struct stat *st);
// Extracting: reads a directory member's list of names (its data) into the
// entry; a reader status.
int incremental_take_dumpdir(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry);
// After the directory was extracted: removes what it holds that is not in
// its list.
void incremental_prune(struct ktape *ktape, struct kovo_entry *entry);

// ---- edit ----

void tar_mode_delete(struct ktape *ktape);
void tar_mode_A(struct ktape *ktape);
// The entry's data to descriptor fd, holes written as zeros; KOVO_OK or the
// reader's error (a failed write is recorded as "Write error").
int data_to_fd(struct kovo *a, struct kovo_entry *entry, int fd);

// ---- write ----

void tar_mode_c(struct ktape *ktape);
void tar_mode_r(struct ktape *ktape);
void tar_mode_u(struct ktape *ktape);
// Writes the operands and the names from names_from_file to the opened writer a.
void write_archive(struct kovo *a, struct ktape *ktape);

// ---- util ----

// printf to f with unprintable characters escaped (\n, \\, \001, ...).
void safe_fprintf(FILE *f, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Asks fmt " (y/N)? " on standard error; 1 for yes.
int yes(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Records a directory change (-C) for the next file operand.
void set_chdir(struct ktape *ktape, const char *newdir);
// Performs the pending directory change, if any.
void do_chdir(struct ktape *ktape);
// Edits the entry's paths: 0 keep, 1 skip, -1 skip (a substitution emptied it).
int edit_pathname(struct ktape *ktape, struct kovo_entry *entry);
// Applies the --transform expressions alone: 0, or -1 when a new text is
// empty.
int transform_entry(struct ktape *ktape, struct kovo_entry *entry);
// The handle's error text, with the system's reason for its error number
// when the text does not already give it; valid until the next call.
const char *error_with_reason(struct kovo *a);
// --checkpoint: reports each checkpoint passed now that `position` bytes
// of the archive are read or written (at_end: all of them).
void checkpoint(struct ktape *ktape, int64_t position, bool writing, bool at_end = false);
// Where -v names the entries: the --index-file, else standard error.
inline FILE *verbose_stream(const struct ktape *ktape) {
  return ktape->index_file != nullptr ? ktape->index_file : stderr;
}
// Decimal text of n in a static buffer that the next call overwrites.
const char *tar_i64toa(int64_t n);
// Compares paths, ignoring a leading "./" and one trailing "/".
int pathcmp(const char *a, const char *b);
// Reads exactly n bytes at offset; false on an error or a short file (errno
// EIO then).
bool read_at(int fd, void *buf, size_t n, int64_t offset);
// Writes all n bytes at offset; only system calls, so a signal handler may
// use it.
bool write_at(int fd, const void *buf, size_t n, int64_t offset);
// A new temporary file in $TMPDIR (else /tmp), already unlinked; -1 with
// errno on failure.
int temporary_file(void);

// ---- modechange ----

// chmod-style changes ("go-w", "a+rX", "u=rwx,g=rx,o=", or octal), parsed
// once and applied to every entry created.
struct mode_change;
// The parsed list, or null when the text is not a valid change.
struct mode_change *mode_change_parse(const char *text);
// The new permission bits (with set-id and sticky) of an object of
// `mode`; `is_dir` decides what "X" means.
mode_t mode_change_apply(const struct mode_change *changes, mode_t mode, bool is_dir);
void mode_change_free(struct mode_change *changes);

// ---- policy ----

// --backup controls.
enum { BACKUP_NONE = 0, BACKUP_SIMPLE = 1, BACKUP_NUMBERED = 2, BACKUP_EXISTING = 3 };
// --warning keywords that something in ktape reports.
enum : unsigned {
  WARN_ALREADY_EXISTS = 1u << 0,  // existing-file
  WARN_FILE_CHANGED = 1u << 1,    // file-changed
  WARN_FILE_REMOVED = 1u << 2,    // file-removed
  WARN_FILE_SHRANK = 1u << 3,     // file-shrank
  WARN_IGNORE_NEWER = 1u << 4,    // ignore-newer
  WARN_FAILED_READ = 1u << 7,     // failed-read
  WARN_CACHEDIR = 1u << 9,        // cachedir
  WARN_IGNORE_ARCHIVE = 1u << 10, // ignore-archive
  WARN_FILE_IGNORED = 1u << 11,   // file-ignored
  WARN_BAD_DUMPDIR = 1u << 12,    // bad-dumpdir
  WARN_XATTR_WRITE = 1u << 13,    // xattr-write
};
// Applies one --warning argument (a keyword, "no-" a keyword, "all" or
// "none"); false when the keyword is unknown.
bool set_warning(struct ktape *ktape, const char *keyword);
// Whether the library's message on `a` is a warning --warning turned off:
// it is then neither shown nor counted in the exit status.
bool warning_silenced(const struct ktape *ktape, struct kovo *a);
// Parses a --backup control; false when it is none of GNU's words.
bool set_backup_control(struct ktape *ktape, const char *control);
// The directory --one-top-level names when no DIR is given: the archive's
// base name without its archive and compression suffixes; null if none.
const char *default_top_level(const char *archive);
// Notes the archive being read (before any -C), which no removal touches.
void policy_start(struct ktape *ktape);
// Prepares an entry for extraction: --one-top-level, then what stands at
// the path (--skip-old-files, --no-overwrite-dir, --recursive-unlink,
// --backup). 0 extract, 1 skip silently, -1 skip after a reported error.
int policy_before_extract(struct ktape *ktape, struct kovo_entry *entry);
// After a successful extraction: remembers symbolic links the run made.
void policy_after_extract(struct ktape *ktape, struct kovo_entry *entry);
// --to-command: runs the command with the entry's data on its standard
// input; KOVO_OK, or KOVO_FAILED/KOVO_FATAL with the message printed.
int data_to_command(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry);
void policy_cleanup(struct ktape *ktape);
// ---- exclude ----

// What a tag file leaves out of its directory: all but the tag, all but
// the directory itself, or the directory too.
enum { TAG_CONTENTS = 1, TAG_UNDER = 2, TAG_ALL = 3 };
// --exclude-tag* (cache: --exclude-caches*, the tag must hold the cache
// directory signature); a name with a "/" ends the run.
void add_exclude_tag(struct ktape *ktape, const char *name, int kind, bool cache);
// --exclude-vcs-ignores.
void add_vcs_ignores(struct ktape *ktape);
// For a directory about to be archived: 0, or the TAG_* kind of the
// strongest tag it holds (reported with -v). After TAG_CONTENTS the
// directory's other names are excluded by walk_excluded.
int dir_tag(struct ktape *ktape, const char *name, const char *access_path);
// Before the walk enters a directory: reads its ignore files.
void load_vcs_ignores(struct ktape *ktape, const char *name, const char *access_path);
// A name the tags or the ignore files seen so far leave out.
bool walk_excluded(struct ktape *ktape, const char *name);
void cleanup_walk_exclusions(struct ktape *ktape);

// ---- subst ----

// Parses one -s rule and appends it; a bad rule ends the run.
void add_substitution(struct ktape *ktape, const char *rule_text);
// 1: some rule applied and *result holds the new text (the caller frees it);
// 0: none applied; -1: a replacement names a missing sub-expression.
int apply_substitution(struct ktape *ktape, const char *name, char **result, int symlink_only);
void cleanup_substitution(struct ktape *ktape);

// ---- xform ----

// What a --transform expression applies to.
enum { XFORM_REGFILE = 1, XFORM_SYMLINK = 2, XFORM_LINK = 4 };
// Parses one --transform value (expressions separated by ";") and appends
// its expressions; a bad one ends the run with a message naming the option.
void add_transform(struct ktape *ktape, const char *text);
// Applies the expressions that apply to `kind` in order; true, with the
// new text in *result, when any of them replaced something.
bool apply_transform(struct ktape *ktape, const char *name, int kind, std::string *result);
void cleanup_transforms(struct ktape *ktape);

// ---- getdate ----

// Seconds since the epoch for a free-form date, relative to now; -1 if the
// text cannot be parsed.
time_t get_date(time_t now, const char *text);

#endif
