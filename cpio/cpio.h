// kcopy: the cpio-style archiver. One option record, struct cpio, lives for
// the whole run and is read by every mode; this header declares it and the
// routines the two units offer one another:
//   cmdline  the option parser and the owner specification (-R)
//   cpio     start-up: defaults, option effects, checks, usage, help and
//            version texts, and the four modes (copy-out, copy-in, list,
//            pass)
#ifndef KCOPY_CPIO_H_INCLUDED
#define KCOPY_CPIO_H_INCLUDED

#include "kovo.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#define KCOPY_VERSION_STRING "2.8.4"

struct kofe_matching;           // include/exclude patterns (kovo_fe/matching)
struct kovo_entry_linkresolver; // hard-link resolver of the library
struct name_cache;              // id-to-name cache of the verbose listing

struct cpio {
  // Options.
  const char *optarg;   // argument of the option the parser just returned
  const char *filename; // archive; null: standard input or output
  char mode;            // 'o', 'i', 'p'; 0 until one is given
  char compress;        // 'z', 'j', 'y', 'J', 'Z', OPTION_LZMA, OPTION_ZSTD, OPTION_LZ4; 0 for none
  const char *format;   // format name for copy-out, or null
  int bytes_per_block;
  int verbose;
  int quiet;                  // no block count at the end
  int extract_flags;          // KOVO_EXTRACT_* for the disk writer
  int option_append;          // -A
  int option_atime_restore;   // -a
  int option_follow_links;    // -L
  int option_insecure;        // --insecure: keep leading "/" in copy-in
  int option_link;            // -l
  int option_list;            // -t
  char option_null;           // -0: file lists are NUL-separated
  int option_numeric_uid_gid; // -n
  int option_rename;          // -r
  char *destdir;              // owned: pass-mode target directory ending in "/"
  size_t pass_destpath_alloc;
  char *pass_destpath; // owned: destination path of the current file
  int uid_override;    // -R: owner to force, or -1
  int gid_override;    // -R: group to force, or -1
  // The names that go with the forced ids: the name given to -R, or empty
  // when the id was given as a number (the entry's name is then cleared, so
  // that neither the archive nor a name lookup on extraction can bring the
  // original owner back).
  std::string uname_override;
  std::string gname_override;
  struct kovo *archive;        // the archive writer (copy-out) or disk writer (pass)
  struct kovo *kovo_read_disk; // the disk reader (copy-out, pass)
  int argc;                    // words not yet consumed; after parsing, the operands
  char **argv;
  int return_value; // exit status, 0 or 1
  struct kovo_entry_linkresolver *linkresolver;
  struct name_cache *uname_cache;
  struct name_cache *gname_cache;
  struct kofe_matching *matching;
  char *buff; // data buffer for copying file contents
  size_t buff_size;

  bool option_to_stdout;       // --to-stdout: copy-in writes file data to standard output
  bool option_ignore_devno;    // --ignore-devno: copy-out stores device 0
  bool option_renumber_inodes; // --renumber-inodes: copy-out numbers inodes from 1
  const char *directory;       // -D: the directory the mode works in
  bool option_nonmatching;     // --nonmatching: the patterns say what is left out
  bool option_only_verify_crc; // --only-verify-crc: copy-in reads and checks, writes nothing
  const char *pattern_file;    // -E: patterns, one a line, read when the mode starts
  std::map<std::pair<int64_t, int64_t>, int64_t> inode_numbers; // --renumber-inodes
  bool option_progress;                                         // --progress: a status line on a terminal
  struct kofe_progress *progress; // the line while a mode runs; null if not shown

  // Run state.
  bool warned_lead_slash; // "Removing leading" was reported (copy-in)
  // Pass mode: the target directory as the user named it, and the path the
  // disk writer is given for it (symbolic links in the target directory
  // itself resolved, so that the symbolic-link check covers only what lies
  // below it).
  std::string pass_userdir;
  std::string pass_realdir;
  std::string limits; // --limit: "read:limit-NAME=VALUE,..." for the archive reader
};

// Codes the parser returns for long options without a short letter.
enum {
  OPTION_INSECURE = 1,
  OPTION_LZMA = 2,
  OPTION_NO_PRESERVE_OWNER = 3,
  OPTION_PRESERVE_OWNER = 4,
  OPTION_QUIET = 5,
  OPTION_VERSION = 6,
  OPTION_PROGRESS = 20,
  OPTION_PASSPHRASE = 21,
  // Options GNU cpio has that scripts use.
  OPTION_ABSOLUTE_FILENAMES = 30,
  OPTION_NO_ABSOLUTE_FILENAMES = 31,
  OPTION_TO_STDOUT = 32,
  OPTION_IGNORE_DEVNO = 33,
  OPTION_RENUMBER_INODES = 34,
  OPTION_REPRODUCIBLE = 35,
  OPTION_SPARSE = 36,
  OPTION_NONMATCHING = 37,
  OPTION_ONLY_VERIFY_CRC = 38,
  OPTION_LIMIT = 39,
  // Compression options, numbered apart from the others.
  OPTION_ZSTD = 60,
  OPTION_LZ4 = 61,
};

// ---- cmdline ----

// Returns the next option (a short letter, an OPTION_* code, or '?' after a
// diagnostic) with its argument in cpio->optarg, or -1 once the options end.
// It consumes words from argv/argc, which then hold the operands. The first
// call skips the program name. The parser keeps its position between calls.
int cpio_getopt(struct cpio *cpio);

// Forgets the parser's position so that a new command line can be parsed
// (the program parses one; tests parse many).
void cpio_getopt_reset(void);

// Parses an owner specification [user][:|.][group]. Both ids start as -1;
// a user given by name and followed by a separator also sets the gid to the
// user's login group. Null on success, else a message (in a static buffer
// that the next call may overwrite). When `uname` or `gname` is given, it
// receives the name that goes with the id found: the name from the
// specification, or empty when the id was numeric or is a login group.
const char *owner_parse(const char *spec, int *uid, int *gid, std::string *uname = nullptr,
                        std::string *gname = nullptr);

#endif
