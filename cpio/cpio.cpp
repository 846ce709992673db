// kcopy start-up and modes.
//
// Start-up fills the option record with its defaults, applies the options
// in command-line order, checks that they fit the chosen mode and runs it:
//   copy-out (-o)  names from standard input become an archive
//   copy-in  (-i)  an archive is restored to disk, or listed with -t
//   pass     (-p)  names from standard input are copied into a directory
// Option errors end the run at once with status 1. Inside a mode, a file or
// member that cannot be handled is reported and turns the exit status into
// 1; a broken archive or output ends the run.
//
// Copy-in takes member names as the archive gives them, less any leading
// "/" (unless --insecure), and lets the disk writer refuse ".." and paths
// through symbolic links, for hard-link targets as much as for names. Pass
// mode trusts the target directory the user names even when a symbolic
// link leads to it: the disk writer is handed that directory with its links
// resolved, so its checks apply to what lies below it.
#include "cpio.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "err.h"
#include "limit.h"
#include "passphrase.h"
#include "progress.h"
#include "line_reader.h"
#include "matching.h"
#include "rollback.h"

struct name_cache {
  int probes;
  int hits;
  size_t size;
  struct {
    unsigned long id;
    char *name;
  } cache[101];
};

static constexpr size_t kBuffSize = 16384;
// Half of 365 days: listing dates further away than this show the year.
static constexpr time_t kHalfYear = 15724800;

// The messages the disk writer gives for objects it leaves alone on
// purpose; they do not count as failures.
static constexpr const char *kDeliberateSkips[] = {
    "File on disk is not older; skipping.",
    "Already exists",
};

// ---- small helpers ----

// The handle's error number when it is a system error worth showing. The
// library's own codes (KOVO_ERRNO_MISC, and EILSEQ for malformed data) have
// no system text that would help, so they print the message alone.
static int sys_errno(struct kovo *a) {
  const int e = kovo_errno(a);
  return e > 0 && e != KOVO_ERRNO_FILE_FORMAT ? e : 0;
}

static bool is_deliberate_skip(struct kovo *a) {
  const char *const msg = kovo_error_string(a);
  if (msg == nullptr) return false;
  for (const char *s : kDeliberateSkips)
    if (std::strcmp(msg, s) == 0) return true;
  return false;
}

// Decimal text of a signed 64-bit value in a static buffer.
static const char *cpio_i64toa(int64_t n) {
  static char buff[22];
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char *p = buff + sizeof(buff) - 1;
  *p = '\0';
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (n < 0) *--p = '-';
  return p;
}

static void print_block_count(struct cpio *cpio, int64_t bytes) {
  if (cpio->quiet) return;
  const unsigned long blocks = static_cast<unsigned long>((bytes + 511) / 512);
  std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

// ---- usage, help, version ----

[[noreturn]] static void usage(void) {
  const char *const p = kofe_progname;
  std::fprintf(stderr, "Brief Usage:\n");
  std::fprintf(stderr, "  List:    %s -it < archive\n", p);
  std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
  std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
  std::fprintf(stderr, "  Help:    %s --help\n", p);
  std::exit(1);
}

[[noreturn]] static void version(void) {
  std::fprintf(stdout, "kcopy %s -- %s\n", KCOPY_VERSION_STRING, kovo_version_string());
  std::exit(0);
}

static const char *const long_help_msg =
    "First option must be a mode specifier:\n"
    "  -i Input  -o Output  -p Pass\n"
    "Common Options:\n"
    "  -v    Verbose\n"
    "  --progress  Show a status line while working (on a terminal)\n"
    "  --passphrase <text>  Passphrase of encrypted entries (- asks on the terminal)\n"
    "  --limit <name>=<value>  Refuse an archive beyond a budget (entries, data, entry-size, expansion, "
    "path, link, metadata, memory)\n"
    "Create: %p -o [options]  < [list of files] > [archive]\n"
    "  -J,-y,-z,--lzma  Compress archive with xz/bzip2/gzip/lzma\n"
    "  --zstd, --lz4  Compress archive with zstd/lz4\n"
    "  --format {odc|newc|crc|bin|ustar}  Select archive format\n"
    "  -A, --append  Add to the archive named with -O or -F\n"
    "  --reproducible  Same as --ignore-devno --renumber-inodes\n"
    "List: %p -it < [archive]\n"
    "Extract: %p -i [options] < [archive]\n"
    "  --to-stdout  Write file data to standard output\n"
    "  --nonmatching  The patterns name the members left out\n"
    "  --only-verify-crc  Check the checksums of a crc archive, extract nothing\n"
    "  -E <file>, --pattern-file <file>  Read patterns from <file>\n"
    "  -r, --rename  Ask on the terminal for each new name\n"
    "  --no-absolute-filenames  Remove a leading / from names (the default)\n"
    "  --sparse  Leave holes for runs of zeros\n"
    "  --absolute-filenames  Keep a leading / in names\n"
    "  -D <dir>, --directory <dir>  Work in <dir> (the archive is opened first)\n";

[[noreturn]] static void long_help(void) {
  std::fflush(stderr);
  const char *const prog = kofe_progname;
  std::fprintf(stdout, "%s%s: manipulate archive files\n", prog,
               std::strcmp(prog, "kcopy") != 0 ? "(kcopy)" : "");
  for (const char *p = long_help_msg; *p != '\0'; ++p) {
    if (*p == '%') {
      if (p[1] == 'p') {
        std::fputs(prog, stdout);
        ++p;
      } else {
        std::putchar('%');
      }
    } else {
      std::putchar(*p);
    }
  }
  version();
}

// -D: the mode works in the directory; an archive named with -F, -I or -O
// is opened where the run started, as GNU cpio does.
static void enter_directory(struct cpio *cpio) {
  if (cpio->directory != nullptr && chdir(cpio->directory) != 0)
    kofe_errc(1, errno, "Cannot change to directory %s", cpio->directory);
}

// ---- owner and group overrides ----

static void apply_overrides(struct cpio *cpio, struct kovo_entry *entry) {
  if (cpio->uid_override >= 0) {
    kovo_entry_set_uid(entry, static_cast<uid_t>(cpio->uid_override));
    kofe_entry_copy(kovo_entry_copy_uname, kovo_entry_uname, entry,
                    cpio->uname_override.empty() ? nullptr : cpio->uname_override.c_str());
  }
  if (cpio->gid_override >= 0) {
    kovo_entry_set_gid(entry, static_cast<gid_t>(cpio->gid_override));
    kofe_entry_copy(kovo_entry_copy_gname, kovo_entry_gname, entry,
                    cpio->gname_override.empty() ? nullptr : cpio->gname_override.c_str());
  }
}

// ---- renaming (-r) ----

// Asks on the terminal for a new name. The name itself to keep it, a new
// name in a static buffer, or null to skip the file.
static const char *cpio_rename(const char *name) {
  static char buff[1024];
  FILE *const t = std::fopen("/dev/tty", "r+");
  // Without a terminal there is no one to ask: the run stops rather than
  // keeping or skipping every name unasked.
  if (t == nullptr) kofe_errc(1, errno, "-r needs a terminal: /dev/tty");
  std::fprintf(t, "%s (Enter/./(new name))? ", name);
  std::fflush(t);
  char *const ret = std::fgets(buff, sizeof(buff), t);
  std::fclose(t);
  if (ret == nullptr) return nullptr;
  char *p = buff;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\n' || *p == '\0') return nullptr;
  if (*p == '.' && (p[1] == '\n' || p[1] == '\0')) return name;
  if (char *nl = std::strchr(p, '\n'); nl != nullptr) *nl = '\0';
  return p;
}

// ---- verbose listing ----

// The text of an id's name, cached per id; null when the database reported
// an error.
static const char *lookup_name(struct name_cache **pcache, unsigned long id, bool user) {
  if (*pcache == nullptr) {
    *pcache = static_cast<name_cache *>(std::calloc(1, sizeof(name_cache)));
    if (*pcache == nullptr) kofe_errc(1, ENOMEM, "No more memory");
    (*pcache)->size = 101;
  }
  name_cache *const cache = *pcache;
  ++cache->probes;
  auto &slot = cache->cache[id % cache->size];
  if (slot.name != nullptr) {
    if (slot.id == id) {
      ++cache->hits;
      return slot.name;
    }
    std::free(slot.name);
    slot.name = nullptr;
  }

  const char *found = nullptr;
  int error = 0;
  errno = 0;
  if (user) {
    const struct passwd *const pw = getpwuid(static_cast<uid_t>(id));
    if (pw == nullptr) {
      error = errno;
      if (error != 0 && error != ENOENT) kofe_warnc(error, "getpwuid(%d) failed", static_cast<int>(id));
    } else {
      found = pw->pw_name;
    }
  } else {
    const struct group *const gr = getgrgid(static_cast<gid_t>(id));
    if (gr == nullptr) {
      error = errno;
      if (error != 0) kofe_warnc(error, "getgrgid(%d) failed", static_cast<int>(id));
    } else {
      found = gr->gr_name;
    }
  }
  if (error != 0) return nullptr;
  char number[32];
  if (found == nullptr || found[0] == '\0') {
    std::snprintf(number, sizeof(number), "%u", static_cast<unsigned>(id));
    found = number;
  }
  slot.name = strdup(found);
  if (slot.name == nullptr) return nullptr;
  slot.id = id;
  return slot.name;
}

static const char *lookup_uname(struct cpio *cpio, uid_t uid) {
  return lookup_name(&cpio->uname_cache, uid, true);
}

static const char *lookup_gname(struct cpio *cpio, gid_t gid) {
  return lookup_name(&cpio->gname_cache, gid, false);
}

static void free_cache(struct name_cache *cache) {
  if (cache == nullptr) return;
  for (auto &slot : cache->cache) std::free(slot.name);
  std::free(cache);
}

static void list_item_verbose(struct cpio *cpio, struct kovo_entry *entry) {
  static time_t now;
  if (now == 0) now = std::time(nullptr);

  char uids[32], gids[32];
  const char *uname;
  const char *gname;
  std::snprintf(uids, sizeof(uids), "%lu", static_cast<unsigned long>(kovo_entry_uid(entry)));
  std::snprintf(gids, sizeof(gids), "%lu", static_cast<unsigned long>(kovo_entry_gid(entry)));
  if (cpio->option_numeric_uid_gid) {
    uname = uids;
    gname = gids;
  } else {
    uname = kofe_entry_text(kovo_entry_uname, entry);
    if (uname == nullptr || uname[0] == '\0') uname = lookup_uname(cpio, kovo_entry_uid(entry));
    // A lookup the database failed on leaves the number.
    if (uname == nullptr) uname = uids;
    gname = kofe_entry_text(kovo_entry_gname, entry);
    if (gname == nullptr || gname[0] == '\0') gname = lookup_gname(cpio, kovo_entry_gid(entry));
    if (gname == nullptr) gname = gids;
  }

  char size[64];
  const mode_t type = kovo_entry_filetype(entry);
  if (type == KOVO_FILETYPE_CHR || type == KOVO_FILETYPE_BLK)
    std::snprintf(size, sizeof(size), "%lu,%lu", static_cast<unsigned long>(kovo_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(kovo_entry_rdevminor(entry)));
  else
    std::snprintf(size, sizeof(size), "%s", cpio_i64toa(kovo_entry_size(entry)));

  const time_t mtime = kovo_entry_mtime(entry);
  const char *const fmt = (mtime < now - kHalfYear || mtime > now + kHalfYear) ? "%b %e  %Y" : "%b %e %H:%M";
  char date[32];
  struct tm tm_buf;
  const struct tm *const ltime = localtime_r(&mtime, &tm_buf);
  if (ltime == nullptr || std::strftime(date, sizeof(date), fmt, ltime) == 0) date[0] = '\0';

  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  std::fprintf(stdout, "%s%3d %-8s %-8s %8s %12s %s", kofe_entry_text(kovo_entry_strmode, entry),
               static_cast<int>(kovo_entry_nlink(entry)), uname, gname, size, date,
               path != nullptr ? path : "");
  if (const char *hl = kofe_entry_text(kovo_entry_hardlink, entry); hl != nullptr)
    std::fprintf(stdout, " link to %s", hl);
  else if (const char *sl = kofe_entry_text(kovo_entry_symlink, entry); sl != nullptr)
    std::fprintf(stdout, " -> %s", sl);
  std::fputc('\n', stdout);
}

// ---- copy-in and list ----

// The name without its leading "/" (a name of slashes only becomes ".");
// the first removal is reported.
static const char *strip_leading_slashes(struct cpio *cpio, const char *name) {
  const char *p = name;
  while (*p == '/') ++p;
  if (p != name && !cpio->warned_lead_slash) {
    kofe_warnc(0, "Removing leading '/' from member names");
    cpio->warned_lead_slash = true;
  }
  return *p == '\0' ? "." : p;
}

// Names from the archive must not reach above the current directory
// through an absolute path: the disk writer keeps an absolute path as it
// is, so the leading "/" of names and hard-link targets goes here.
static void edit_member_names(struct cpio *cpio, struct kovo_entry *entry) {
  if (cpio->option_insecure) return;
  if (const char *path = kofe_entry_text(kovo_entry_pathname, entry); path != nullptr && path[0] == '/') {
    const std::string edited = strip_leading_slashes(cpio, path);
    kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, edited.c_str());
  }
  if (const char *hl = kofe_entry_text(kovo_entry_hardlink, entry); hl != nullptr && hl[0] == '/') {
    const std::string edited = strip_leading_slashes(cpio, hl);
    kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, edited.c_str());
  }
}

// Opens the archive for copy-in and list.
// The status line of copy-in and list: the archive's position as stored
// against its size when it is a regular file.
static void start_read_progress(struct cpio *cpio) {
  if (!cpio->option_progress) return;
  struct stat st;
  const int r = cpio->filename != nullptr ? stat(cpio->filename, &st) : fstat(0, &st);
  cpio->progress = kofe_progress_start(r == 0 && S_ISREG(st.st_mode) ? st.st_size : -1);
}

static void end_progress(struct cpio *cpio, int64_t done, bool complete) {
  kofe_progress_finish(cpio->progress, done, complete);
  cpio->progress = nullptr;
}

static struct kovo *open_reader(struct cpio *cpio) {
  struct kovo *const a = kovo_read_new();
  if (a == nullptr) kofe_errc(1, 0, "Couldn't allocate archive object");
  kofe_check_result(a, kovo_read_support_compression_all(a));
  kofe_check_result(a, kovo_read_support_format_all(a));
  if (cpio->option_only_verify_crc)
    kofe_check_result(a, kovo_read_set_format_options(a, "cpio:verify-checksum"));
  kofe_passphrase_to_reader(a);
  kofe_limit_apply(a, cpio->limits);
  if (kovo_read_open_filename(a, cpio->filename, static_cast<size_t>(cpio->bytes_per_block)) != KOVO_OK)
    kofe_errc(1, sys_errno(a), "%s", kofe_error_text(a));
  return a;
}

// One header; null at the end of the archive. A broken archive ends the
// run, after `ext` (when given) applied the directory permissions and
// times it deferred, so that what was restored is left as it should be. A header the
// reader could still make sense of (after skipping damaged bytes) is
// reported and taken.
static struct kovo_entry *next_header(struct cpio *cpio, struct kovo *a, struct kovo *ext) {
  struct kovo_entry *entry = nullptr;
  const int r = kovo_read_next_header(a, &entry);
  if (r == KOVO_EOF) return nullptr;
  if (r == KOVO_WARN) {
    kofe_warnc(sys_errno(a), "%s", kofe_error_text(a));
    cpio->return_value = 1;
    return entry;
  }
  if (r != KOVO_OK) {
    kofe_warnc(sys_errno(a), "%s", kofe_error_text(a));
    if (ext != nullptr) kovo_write_close(ext);
    std::exit(1);
  }
  return entry;
}

// Copies the entry's data blocks to the disk writer. KOVO_OK, or the disk
// writer's failure; unreadable archive data ends the run.
static int extract_data(struct cpio *cpio, struct kovo *ar, struct kovo *aw) {
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    const int r = kovo_read_data_block(ar, &block, &size, &offset);
    if (r == KOVO_EOF) return KOVO_OK;
    if (r != KOVO_OK) {
      // The disk writer is not closed: finishing this entry would give the
      // file the size its header claims, filled with zeros.
      kofe_warnc(sys_errno(ar), "%s", kofe_error_text(ar));
      std::exit(1);
    }
    const ssize_t w = kovo_write_data_block(aw, block, size, offset);
    if (w < 0) {
      kofe_warnc(sys_errno(aw), "%s", kofe_error_text(aw));
      return static_cast<int>(w);
    }
    kofe_progress_update(cpio->progress, kovo_position_compressed(ar), nullptr);
  }
}

// newc stores a multiply-linked file's data with its last link only, and
// the reader hands the later links out as hard links to the first name.
// When patterns select some of the names, each one selected must still
// get the data: the first name selected becomes the file, the others
// selected link to it, and the data of the last link goes into it even
// when that link itself was not selected.
struct link_group {
  std::string extracted_as; // the name the file got on disk; empty: none yet
};
using link_groups = std::map<std::string, link_group>;

struct link_member {
  link_group *group = nullptr;    // null: not a newc link member
  const char *selected_name = ""; // null once -r skipped it
  bool data_only = false;         // an unselected link bringing the data
};

static link_member classify_link_member(struct kovo *a, struct kovo_entry *entry, link_groups &groups) {
  link_member m;
  const int format = kovo_format(a);
  if ((format != KOVO_FORMAT_CPIO_SVR4_NOCRC && format != KOVO_FORMAT_CPIO_SVR4_CRC) ||
      kovo_entry_filetype(entry) != KOVO_FILETYPE_REG || kovo_entry_nlink(entry) < 2)
    return m;
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  const char *const link = kofe_entry_text(kovo_entry_hardlink, entry);
  if (link == nullptr) {
    // The first name of the file: later links name it as their target.
    m.group = &groups[path != nullptr ? path : ""];
    m.group->extracted_as.clear();
  } else if (auto it = groups.find(link); it != groups.end()) {
    m.group = &it->second;
  }
  return m;
}

// Settles a link member's names; false when it is passed over.
static bool place_link_member(struct kovo_entry *entry, link_member &m, bool selected) {
  link_group &g = *m.group;
  const bool wanted = selected && m.selected_name != nullptr;
  if (g.extracted_as.empty()) {
    if (!wanted) return false;
    // The first selected name becomes the file itself.
    kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, nullptr);
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    g.extracted_as = path != nullptr ? path : "";
    return true;
  }
  if (wanted) {
    kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, g.extracted_as.c_str());
    return true;
  }
  // Not selected, but it carries the data: into the file already made.
  if (kovo_entry_size(entry) <= 0) return false;
  m.data_only = true;
  kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, g.extracted_as.c_str());
  kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, g.extracted_as.c_str());
  return true;
}

// --to-stdout: the entry's data on standard output, holes as zeros.
static int data_to_stdout(struct cpio *cpio, struct kovo *ar, struct kovo_entry *entry) {
  int64_t written = 0;
  const auto put = [&](const void *p, size_t n) {
    if (n > 0 && std::fwrite(p, 1, n, stdout) != n) {
      kofe_warnc(errno, "Write error");
      return false;
    }
    written += static_cast<int64_t>(n);
    return true;
  };
  const auto zeros_to = [&](int64_t end) {
    static const char zeros[4096] = {};
    while (written < end)
      if (!put(zeros, static_cast<size_t>(std::min<int64_t>(end - written, sizeof(zeros))))) return false;
    return true;
  };
  for (;;) {
    const void *block;
    size_t size;
    int64_t offset;
    const int r = kovo_read_data_block(ar, &block, &size, &offset);
    if (r == KOVO_EOF) break;
    if (r != KOVO_OK) {
      kofe_warnc(sys_errno(ar), "%s", kofe_error_text(ar));
      std::exit(1);
    }
    if (!zeros_to(offset) || !put(block, size)) return KOVO_FATAL;
    (void)cpio;
  }
  if (!zeros_to(kovo_entry_size(entry)) || std::fflush(stdout) != 0) return KOVO_FATAL;
  return KOVO_OK;
}

// The archive being read may lie in the directory being restored to; it
// must never be replaced by a member of the same name or removed to make
// room for one.
static void protect_archive(struct cpio *cpio, struct kovo *ext) {
  struct stat st;
  const int r = cpio->filename != nullptr ? stat(cpio->filename, &st) : fstat(0, &st);
  if (r == 0 && S_ISREG(st.st_mode))
    kovo_write_disk_set_skip_file(ext, static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino));
}

[[noreturn]] static void mode_in(struct cpio *cpio) {
  struct kovo *const ext = kovo_write_disk_new();
  if (ext == nullptr) kofe_errc(1, 0, "Couldn't allocate restore object");
  if (kovo_write_disk_set_options(ext, cpio->extract_flags) != KOVO_OK)
    kofe_errc(1, sys_errno(ext), "%s", kofe_error_text(ext));
  struct kovo *const a = open_reader(cpio);
  protect_archive(cpio, ext);
  start_read_progress(cpio);
  enter_directory(cpio);

  link_groups groups;
  for (struct kovo_entry *entry; (entry = next_header(cpio, a, ext)) != nullptr;) {
    const char *path = kofe_entry_text(kovo_entry_pathname, entry);
    const bool selected = !kofe_excluded(cpio->matching, path != nullptr ? path : "");
    link_member member = classify_link_member(a, entry, groups);
    if (!selected && member.group == nullptr) continue;
    if (selected) {
      edit_member_names(cpio, entry);
      if (cpio->option_rename) {
        const char *const name = kofe_entry_text(kovo_entry_pathname, entry);
        const char *const answer = cpio_rename(name != nullptr ? name : "");
        if (answer == nullptr) {
          if (member.group == nullptr) continue;
          member.selected_name = nullptr;
        } else if (answer != name) {
          kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, answer);
        }
      }
    }
    if (member.group != nullptr && !place_link_member(entry, member, selected)) continue;
    if (member.data_only && cpio->option_to_stdout) continue;
    if (cpio->verbose && !member.data_only) {
      path = kofe_entry_text(kovo_entry_pathname, entry);
      kofe_progress_clear(cpio->progress);
      // With --to-stdout the data has standard output to itself.
      std::fprintf(cpio->option_to_stdout ? stderr : stdout, "%s\n", path != nullptr ? path : "");
      if (cpio->progress != nullptr) std::fflush(stdout);
    }
    apply_overrides(cpio, entry);
    kofe_progress_update(cpio->progress, kovo_position_compressed(a),
                         kofe_entry_text(kovo_entry_pathname, entry));
    if (cpio->option_to_stdout) {
      // Only regular files have data to show; nothing is made on disk.
      if (kovo_entry_filetype(entry) == KOVO_FILETYPE_REG && data_to_stdout(cpio, a, entry) != KOVO_OK)
        cpio->return_value = 1;
      continue;
    }

    // The file this run made takes the data even though it is newer than
    // the member.
    if (member.data_only)
      kovo_write_disk_set_options(ext, cpio->extract_flags & ~KOVO_EXTRACT_NO_OVERWRITE_NEWER);
    const int r = kovo_write_header(ext, entry);
    if (member.data_only) kovo_write_disk_set_options(ext, cpio->extract_flags);
    if (r != KOVO_OK) {
      path = kofe_entry_text(kovo_entry_pathname, entry);
      std::fprintf(stderr, "%s: %s\n", path != nullptr ? path : "", kofe_error_text(ext));
      if (r < KOVO_WARN) {
        if (!is_deliberate_skip(ext)) cpio->return_value = 1;
        continue;
      }
      // The object exists; its data still belongs in it.
    }
    if (kovo_entry_size(entry) > 0 && extract_data(cpio, a, ext) != KOVO_OK) cpio->return_value = 1;
    if (kovo_write_finish_entry(ext) < KOVO_WARN) {
      path = kofe_entry_text(kovo_entry_pathname, entry);
      std::fprintf(stderr, "%s: %s\n", path != nullptr ? path : "", kofe_error_text(ext));
      cpio->return_value = 1;
    }
  }

  end_progress(cpio, kovo_position_compressed(a), cpio->return_value == 0);
  if (kovo_read_close(a) != KOVO_OK) kofe_errc(1, sys_errno(a), "%s", kofe_error_text(a));
  if (kovo_write_close(ext) != KOVO_OK) kofe_errc(1, sys_errno(ext), "%s", kofe_error_text(ext));
  print_block_count(cpio, kovo_position_uncompressed(a));
  kovo_read_finish(a);
  kovo_write_finish(ext);
  std::exit(cpio->return_value);
}

// The end of a run that only reads: the status line, the reader closed,
// the block count, and the exit status.
[[noreturn]] static void finish_reading(struct cpio *cpio, struct kovo *a) {
  end_progress(cpio, kovo_position_compressed(a), cpio->return_value == 0);
  if (kovo_read_close(a) != KOVO_OK) kofe_errc(1, sys_errno(a), "%s", kofe_error_text(a));
  if (std::fflush(stdout) != 0) cpio->return_value = 1;
  print_block_count(cpio, kovo_position_uncompressed(a));
  kovo_read_finish(a);
  std::exit(cpio->return_value);
}

[[noreturn]] static void mode_list(struct cpio *cpio) {
  struct kovo *const a = open_reader(cpio);
  start_read_progress(cpio);
  for (struct kovo_entry *entry; (entry = next_header(cpio, a, nullptr)) != nullptr;) {
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    if (kofe_excluded(cpio->matching, path != nullptr ? path : "")) continue;
    kofe_progress_clear(cpio->progress);
    if (cpio->verbose)
      list_item_verbose(cpio, entry);
    else
      std::fprintf(stdout, "%s\n", path != nullptr ? path : "");
    if (cpio->progress != nullptr) {
      std::fflush(stdout);
      kofe_progress_update(cpio->progress, kovo_position_compressed(a), path);
    }
  }
  finish_reading(cpio, a);
}

// --only-verify-crc: every selected member's data is read, so that the
// reader compares the checksums of a crc archive; nothing is written. A
// mismatch is reported and makes the exit status 1.
[[noreturn]] static void mode_verify(struct cpio *cpio) {
  struct kovo *const a = open_reader(cpio);
  start_read_progress(cpio);
  for (struct kovo_entry *entry; (entry = next_header(cpio, a, nullptr)) != nullptr;) {
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    if (kofe_excluded(cpio->matching, path != nullptr ? path : "")) continue;
    for (;;) {
      const void *block;
      size_t size;
      int64_t offset;
      const int r = kovo_read_data_block(a, &block, &size, &offset);
      if (r == KOVO_OK) continue;
      if (r == KOVO_EOF) break;
      kofe_progress_clear(cpio->progress);
      kofe_warnc(sys_errno(a), "%s", kofe_error_text(a));
      if (r < KOVO_WARN) std::exit(1);
      cpio->return_value = 1;
    }
    if (cpio->verbose) {
      kofe_progress_clear(cpio->progress);
      std::fprintf(stdout, "%s\n", path != nullptr ? path : "");
    }
    kofe_progress_update(cpio->progress, kovo_position_compressed(a), path);
  }
  finish_reading(cpio, a);
}

// ---- copy-out and pass: one file at a time ----

// Puts back the source file's access and modification times (-a). Returns
// the descriptor, or -1 when it was closed here.
static int restore_time(struct cpio *cpio, struct kovo_entry *entry, const char *name, int fd) {
  if (!cpio->option_atime_restore) return fd;
  struct timeval times[2];
  times[0].tv_sec = kovo_entry_atime(entry);
  times[0].tv_usec = kovo_entry_atime_nsec(entry) / 1000;
  times[1].tv_sec = kovo_entry_mtime(entry);
  times[1].tv_usec = kovo_entry_mtime_nsec(entry) / 1000;
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_LNK) return fd;
  if (utimes(name, times) != 0) kofe_warnc(errno, "Can't update time for %s", name);
  return fd;
}

// The destination as the user sees it: in pass mode the target directory
// as named rather than the resolved path the disk writer is given.
static std::string display_path(struct cpio *cpio, const char *path) {
  if (path == nullptr) return std::string();
  if (cpio->mode == 'p' && cpio->pass_realdir != cpio->pass_userdir &&
      std::strncmp(path, cpio->pass_realdir.c_str(), cpio->pass_realdir.size()) == 0)
    return cpio->pass_userdir + (path + cpio->pass_realdir.size());
  return path;
}

// A refused or failed entry counts against the exit status unless the
// disk writer left an existing object alone on purpose.
static void note_left_out(struct cpio *cpio) {
  if (cpio->mode == 'p' && is_deliberate_skip(cpio->archive)) return;
  cpio->return_value = 1;
}

// Writes one entry and its data to the archive writer (copy-out) or the
// disk writer (pass).
static int entry_to_archive(struct cpio *cpio, struct kovo_entry *entry) {
  struct kovo *const out = cpio->archive;
  const char *const srcpath = kofe_entry_text(kovo_entry_sourcepath, entry);
  int fd = -1;

  if (cpio->verbose) {
    kofe_progress_clear(cpio->progress);
    std::fprintf(stderr, "%s", display_path(cpio, kofe_entry_text(kovo_entry_pathname, entry)).c_str());
  }

  bool copy = true;
  if (cpio->option_link && kovo_entry_filetype(entry) == KOVO_FILETYPE_REG) {
    struct kovo_entry *const t = kovo_entry_clone(entry);
    if (t == nullptr) kofe_errc(1, ENOMEM, "Can't create link");
    // The disk writer checks every element of a hard-link target for
    // symbolic links; the source is the user's own file, so the links on
    // the way to it are resolved first.
    char *const real = srcpath != nullptr ? realpath(srcpath, nullptr) : nullptr;
    kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, t, real != nullptr ? real : srcpath);
    std::free(real);
    kovo_entry_set_size(t, 0);
    const int r = kovo_write_header(out, t);
    kovo_entry_free(t);
    if (r != KOVO_OK) {
      kofe_warnc(sys_errno(out), "%s", kofe_error_text(out));
      if (r == KOVO_FATAL) std::exit(1);
    }
    if (r != KOVO_OK && kovo_errno(out) == EXDEV) {
      kofe_warnc(0, "Copying file instead");
    } else {
      if (r < KOVO_WARN) note_left_out(cpio);
      copy = false;
    }
  }

  if (copy) {
    bool write_it = true;
    if (kovo_entry_filetype(entry) == KOVO_FILETYPE_REG && kovo_entry_size(entry) > 0) {
      const int flags = O_RDONLY | O_CLOEXEC | (cpio->option_follow_links ? 0 : O_NOFOLLOW);
      fd = open(srcpath, flags);
      if (fd < 0) {
        kofe_warnc(errno, "%s: could not open file", srcpath);
        cpio->return_value = 1;
        write_it = false;
      }
    } else {
      kovo_entry_set_size(entry, 0);
    }

    if (write_it) {
      const int r = kovo_write_header(out, entry);
      if (r != KOVO_OK) {
        kofe_warnc(sys_errno(out), "%s: %s", srcpath, kofe_error_text(out));
        if (r == KOVO_FATAL) std::exit(1);
        if (r < KOVO_WARN) note_left_out(cpio);
      }
      if (r >= KOVO_WARN && fd >= 0) {
        for (;;) {
          const ssize_t n = read(fd, cpio->buff, cpio->buff_size);
          if (n == 0) break;
          if (n < 0) {
            if (errno == EINTR) continue;
            kofe_warnc(errno, "%s: Read error", srcpath);
            cpio->return_value = 1;
            break;
          }
          const ssize_t w = kovo_write_data(out, cpio->buff, static_cast<size_t>(n));
          if (w < 0) kofe_errc(1, sys_errno(out), "%s", kofe_error_text(out));
          // With -v a name line is open; the status line waits for its end.
          if (!cpio->verbose) kofe_progress_update(cpio->progress, kovo_position_compressed(out), srcpath);
          if (w < n) kofe_warnc(0, "Truncated write; file may have grown while being archived.");
        }
      }
      if (r >= KOVO_WARN) {
        const int f = kovo_write_finish_entry(out);
        if (f == KOVO_FATAL) kofe_errc(1, sys_errno(out), "%s", kofe_error_text(out));
        if (f < KOVO_WARN) {
          kofe_warnc(sys_errno(out), "%s: %s", srcpath, kofe_error_text(out));
          cpio->return_value = 1;
        }
      }
      fd = restore_time(cpio, entry, srcpath, fd);
    }
  }

  if (cpio->verbose) std::fprintf(stderr, "\n");
  if (fd >= 0) close(fd);
  if (cpio->archive != nullptr)
    kofe_progress_update(cpio->progress, kovo_position_compressed(cpio->archive), srcpath);
  return 0;
}

// Grows the pass-mode destination buffer to hold `needed` bytes.
static void grow_destpath(struct cpio *cpio, size_t needed) {
  if (needed < cpio->pass_destpath_alloc) return;
  size_t alloc = cpio->pass_destpath_alloc;
  while (needed >= alloc) {
    alloc += 512;
    alloc *= 2;
  }
  char *const p = static_cast<char *>(std::realloc(cpio->pass_destpath, alloc));
  if (p == nullptr) kofe_errc(1, ENOMEM, "Can't allocate path buffer");
  cpio->pass_destpath = p;
  cpio->pass_destpath_alloc = alloc;
}

// Builds the entry for one name from the list and hands it on.
static int file_to_archive(struct cpio *cpio, const char *srcpath) {
  struct kovo_entry *entry = kovo_entry_new();
  if (entry == nullptr) kofe_errc(1, 0, "Couldn't allocate entry");
  kofe_entry_copy(kovo_entry_copy_sourcepath, kovo_entry_sourcepath, entry, srcpath);
  const int r = kovo_read_disk_entry_from_file(cpio->kovo_read_disk, entry, -1, nullptr);
  if (r < KOVO_FAILED)
    kofe_errc(1, sys_errno(cpio->kovo_read_disk), "%s", kofe_error_text(cpio->kovo_read_disk));
  if (r < KOVO_OK) kofe_warnc(sys_errno(cpio->kovo_read_disk), "%s", kofe_error_text(cpio->kovo_read_disk));
  if (r == KOVO_FAILED) {
    cpio->return_value = 1;
    kovo_entry_free(entry);
    return 0;
  }
  apply_overrides(cpio, entry);
  if (cpio->option_renumber_inodes) {
    // Every link of a file gets the same new number, so links stay links;
    // numbers start at 0, as GNU cpio gives them.
    const auto key = std::make_pair(static_cast<int64_t>(kovo_entry_dev(entry)), kovo_entry_ino64(entry));
    const auto [it, added] =
        cpio->inode_numbers.emplace(key, static_cast<int64_t>(cpio->inode_numbers.size()));
    (void)added;
    kovo_entry_set_ino64(entry, it->second);
  }
  if (cpio->option_ignore_devno) kovo_entry_set_dev(entry, 0);

  // In pass mode the name goes below the target directory whether or not
  // it began with "/".
  std::string destpath = srcpath;
  if (cpio->mode == 'p') {
    const char *rel = srcpath;
    while (*rel == '/') ++rel;
    const size_t len = cpio->pass_userdir.size() + std::strlen(rel);
    grow_destpath(cpio, len + 8);
    std::snprintf(cpio->pass_destpath, cpio->pass_destpath_alloc, "%s%s", cpio->pass_userdir.c_str(), rel);
    destpath = cpio->pass_realdir + rel;
  }
  if (cpio->option_rename) {
    const std::string shown = display_path(cpio, destpath.c_str());
    const char *const answer = cpio_rename(shown.c_str());
    if (answer == nullptr) {
      kovo_entry_free(entry);
      return 0;
    }
    if (answer != shown.c_str()) destpath = answer;
    if (cpio->mode == 'p' && destpath.starts_with(cpio->pass_userdir))
      destpath = cpio->pass_realdir + destpath.substr(cpio->pass_userdir.size());
  }
  kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, destpath.c_str());

  struct kovo_entry *spare = nullptr;
  if (kovo_entry_filetype(entry) != KOVO_FILETYPE_DIR) kovo_entry_linkify(cpio->linkresolver, &entry, &spare);
  if (entry != nullptr) {
    if (entry_to_archive(cpio, entry) == 0 && spare != nullptr) entry_to_archive(cpio, spare);
  }
  kovo_entry_free(entry);
  kovo_entry_free(spare);
  return 0;
}

// Feeds every name of the list on standard input to file_to_archive.
static void read_names(struct cpio *cpio) {
  struct kofe_line_reader *const lr = kofe_line_reader("-", cpio->option_null);
  for (const char *p; (p = kofe_line_reader_next(lr)) != nullptr;) file_to_archive(cpio, p);
  kofe_line_reader_free(lr);
}

static struct kovo *new_disk_reader(struct cpio *cpio) {
  struct kovo *const r = kovo_read_disk_new();
  if (r == nullptr) kofe_errc(1, 0, "Failed to allocate archive object");
  if (cpio->option_follow_links)
    kovo_read_disk_set_symlink_logical(r);
  else
    kovo_read_disk_set_symlink_physical(r);
  kofe_check_result(r, kovo_read_disk_set_standard_lookup(r));
  return r;
}

// The compression stage for copy-out; the caller turns any refusal into
// one message.
static int select_compression(struct cpio *cpio, struct kovo *a) {
  switch (cpio->compress) {
  case OPTION_ZSTD:
    return kovo_write_set_compression_zstd(a);
  case OPTION_LZ4:
    return kovo_write_set_compression_lz4(a);
  case 'J':
    return kovo_write_set_compression_xz(a);
  case OPTION_LZMA:
    return kovo_write_set_compression_lzma(a);
  case 'Z':
    return kovo_write_set_compression_compress(a);
  case 'j':
  case 'y':
    return kovo_write_set_compression_bzip2(a);
  case 'z':
    return kovo_write_set_compression_gzip(a);
  default:
    return kovo_write_set_compression_none(a);
  }
}

// -A: the archive is read through to check that it is an uncompressed
// cpio archive of the format asked for (or of the one taken from it), and
// the new members are written over its trailer. The descriptor, placed at
// the trailer, is returned for the writer.
static int open_for_append(struct cpio *cpio) {
  const int fd = open(cpio->filename, O_RDWR | O_CLOEXEC);
  if (fd < 0) kofe_errc(1, errno, "Cannot open %s", cpio->filename);
  struct kovo *const ra = kovo_read_new();
  if (ra == nullptr) kofe_errc(1, ENOMEM, "Couldn't allocate archive object");
  kofe_check_result(ra, kovo_read_support_format_cpio(ra));
  if (kovo_read_open_fd(ra, fd, 512) != KOVO_OK)
    kofe_errc(1, 0, "%s: %s", cpio->filename, kofe_error_text(ra));
  int r;
  for (struct kovo_entry *e; (r = kovo_read_next_header(ra, &e)) == KOVO_OK;) {}
  if (r != KOVO_EOF) kofe_errc(1, 0, "%s: %s", cpio->filename, kofe_error_text(ra));
  const int format = kovo_format(ra);
  kovo_read_finish(ra);
  const char *name = format == KOVO_FORMAT_CPIO_SVR4_NOCRC ? "newc"
                     : format == KOVO_FORMAT_CPIO_SVR4_CRC ? "crc"
                     : format == KOVO_FORMAT_CPIO_POSIX    ? "odc"
                                                           : nullptr;
  if (name == nullptr)
    kofe_errc(1, 0, "%s: only odc, newc and crc archives can be appended to", cpio->filename);
  if (cpio->format == nullptr) cpio->format = name;
  if (std::strcmp(cpio->format, name) != 0 &&
      !(std::strcmp(name, "odc") == 0 && std::strcmp(cpio->format, "cpio") == 0))
    kofe_errc(1, 0, "%s: the archive is %s, not %s", cpio->filename, name, cpio->format);

  // The trailer is the last header, named TRAILER!!!: its name follows the
  // fixed part of the header (110 bytes in newc, 76 in odc).
  struct stat st;
  if (fstat(fd, &st) != 0) kofe_errc(1, errno, "%s", cpio->filename);
  const bool ascii_new = format != KOVO_FORMAT_CPIO_POSIX;
  const size_t fixed = ascii_new ? 110 : 76;
  const std::string_view magic = format == KOVO_FORMAT_CPIO_SVR4_NOCRC ? "070701"
                                 : format == KOVO_FORMAT_CPIO_SVR4_CRC ? "070702"
                                                                       : "070707";
  const off_t window = std::min<off_t>(st.st_size, 64 * 1024);
  std::string tail(static_cast<size_t>(window), '\0');
  if (pread(fd, tail.data(), tail.size(), st.st_size - window) != window)
    kofe_errc(1, errno, "%s: Read error", cpio->filename);
  const size_t at = tail.rfind(std::string_view("TRAILER!!!\0", 11));
  if (at == std::string::npos || at < fixed || tail.compare(at - fixed, magic.size(), magic) != 0)
    kofe_errc(1, 0, "%s: the archive's trailer was not found", cpio->filename);
  const off_t trailer = st.st_size - window + static_cast<off_t>(at - fixed);
  if (lseek(fd, trailer, SEEK_SET) < 0) kofe_errc(1, errno, "%s", cpio->filename);
  // A run that fails from here on (a full disk, a write error, an
  // interrupt) puts the trailer and whatever followed it back.
  if (!kofe_rollback_arm(fd, cpio->filename, trailer, false))
    kofe_errc(1, errno, "Cannot append to %s: its end cannot be saved for a restore", cpio->filename);
  return fd;
}

static void mode_out(struct cpio *cpio) {
  const int append_fd = cpio->option_append ? open_for_append(cpio) : -1;
  cpio->kovo_read_disk = new_disk_reader(cpio);
  struct kovo *const a = kovo_write_new();
  if (a == nullptr) kofe_errc(1, 0, "Failed to allocate archive object");
  cpio->archive = a;

  if (kofe_check_result(a, select_compression(cpio, a)) < KOVO_WARN)
    kofe_errc(1, 0, "Requested compression not available");
  if (kovo_write_set_format_by_name(a, cpio->format) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
  if (kovo_write_set_bytes_per_block(a, cpio->bytes_per_block) != KOVO_OK)
    kofe_errc(1, 0, "%s", kofe_error_text(a));
  cpio->linkresolver = kovo_entry_linkresolver_new();
  if (cpio->linkresolver == nullptr) kofe_errc(1, ENOMEM, "Failed to allocate archive object");
  kovo_entry_linkresolver_set_strategy(cpio->linkresolver, kovo_format(a));
  kofe_passphrase_to_writer(a);
  const int opened =
      append_fd >= 0 ? kovo_write_open_fd(a, append_fd) : kovo_write_open_filename(a, cpio->filename);
  if (opened != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
  enter_directory(cpio);

  if (cpio->option_progress) cpio->progress = kofe_progress_start(-1);
  read_names(cpio);

  // Links whose other names never came: each still goes out with its data.
  for (;;) {
    struct kovo_entry *entry = nullptr;
    struct kovo_entry *spare = nullptr;
    kovo_entry_linkify(cpio->linkresolver, &entry, &spare);
    if (entry == nullptr) break;
    entry_to_archive(cpio, entry);
    kovo_entry_free(entry);
    kovo_entry_free(spare);
  }

  const bool closed = kovo_write_close(a) == KOVO_OK;
  end_progress(cpio, kovo_position_compressed(a), closed);
  if (!closed) kofe_errc(1, 0, "%s", kofe_error_text(a));
  kofe_rollback_disarm();
  print_block_count(cpio, kovo_position_uncompressed(a));
  kovo_write_finish(a);
  if (append_fd >= 0) close(append_fd);
  cpio->archive = nullptr;
  kovo_entry_linkresolver_free(cpio->linkresolver);
  cpio->linkresolver = nullptr;
  kovo_read_finish(cpio->kovo_read_disk);
  cpio->kovo_read_disk = nullptr;
}

static void mode_pass(struct cpio *cpio, const char *target) {
  enter_directory(cpio);
  std::string dir = target;
  if (dir.back() != '/') dir += '/';
  cpio->destdir = strdup(dir.c_str());
  if (cpio->destdir == nullptr) kofe_errc(1, ENOMEM, "Can't allocate path buffer");
  cpio->pass_userdir = dir;
  cpio->pass_realdir = dir;
  if (char *real = realpath(target, nullptr); real != nullptr) {
    struct stat st;
    if (stat(real, &st) == 0 && S_ISDIR(st.st_mode)) {
      cpio->pass_realdir = real;
      if (cpio->pass_realdir.back() != '/') cpio->pass_realdir += '/';
    }
    std::free(real);
  }

  struct kovo *const ext = kovo_write_disk_new();
  if (ext == nullptr) kofe_errc(1, 0, "Failed to allocate archive object");
  cpio->archive = ext;
  if (kovo_write_disk_set_options(ext, cpio->extract_flags) != KOVO_OK)
    kofe_errc(1, sys_errno(ext), "%s", kofe_error_text(ext));
  cpio->linkresolver = kovo_entry_linkresolver_new();
  if (cpio->linkresolver == nullptr) kofe_errc(1, ENOMEM, "Failed to allocate archive object");
  kofe_check_result(ext, kovo_write_disk_set_standard_lookup(ext));
  cpio->kovo_read_disk = new_disk_reader(cpio);

  read_names(cpio);

  kovo_entry_linkresolver_free(cpio->linkresolver);
  cpio->linkresolver = nullptr;
  if (kovo_write_close(ext) != KOVO_OK) kofe_errc(1, sys_errno(ext), "%s", kofe_error_text(ext));
  print_block_count(cpio, kovo_position_uncompressed(ext));
  kovo_write_finish(ext);
  cpio->archive = nullptr;
  kovo_read_finish(cpio->kovo_read_disk);
  cpio->kovo_read_disk = nullptr;
  std::free(cpio->destdir);
  cpio->destdir = nullptr;
  std::free(cpio->pass_destpath);
  cpio->pass_destpath = nullptr;
}

// ---- start-up ----

// The whole text as a decimal number above 0 that fits an int.
static int blocksize_value(const char *s) {
  long long v = 0;
  if (*s == '\0') return 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return 0;
    v = v * 10 + (*s - '0');
    if (v > INT_MAX) return 0;
  }
  return static_cast<int>(v);
}

static void set_mode(struct cpio *cpio, char opt) {
  if (cpio->mode != 0) kofe_errc(1, 0, "Cannot use both -%c and -%c", opt, cpio->mode);
  cpio->mode = opt;
}

// Defaults before any option: the copy buffer, the report name, and the
// extraction flags, which add ownership for root.
static void cpio_init(struct cpio *cpio, int argc, char **argv) {
  static char buff[kBuffSize];
  cpio->buff = buff;
  cpio->buff_size = sizeof(buff);

  // A reader of our output that goes away shows up as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "");

  kofe_progname = "kcopy";
  if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
    const char *const slash = std::strrchr(argv[0], '/');
    kofe_progname = slash != nullptr ? slash + 1 : argv[0];
  }

  cpio->uid_override = -1;
  cpio->gid_override = -1;
  cpio->extract_flags = KOVO_EXTRACT_NO_AUTODIR | KOVO_EXTRACT_NO_OVERWRITE_NEWER |
                        KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT | KOVO_EXTRACT_PERM |
                        KOVO_EXTRACT_FFLAGS | KOVO_EXTRACT_ACL;
  if (geteuid() == 0) cpio->extract_flags |= KOVO_EXTRACT_OWNER;
  cpio->bytes_per_block = 512;
  cpio->argc = argc;
  cpio->argv = argv;
}

// -R: the owner and group every entry gets; a bad specification is a usage
// error.
static void owner_option(struct cpio *cpio) {
  int uid, gid;
  const char *const errmsg =
      owner_parse(cpio->optarg, &uid, &gid, &cpio->uname_override, &cpio->gname_override);
  if (errmsg != nullptr) {
    kofe_warnc(0, "%s", errmsg);
    usage();
  }
  if (uid != -1) cpio->uid_override = uid;
  if (gid != -1) cpio->gid_override = gid;
}

// Applies one option to the record; an option the parser did not know
// (its '?') is a usage error.
static void cpio_option(struct cpio *cpio, int opt) {
  switch (opt) {
  case '0':
    cpio->option_null = 1;
    break;
  case 'A':
    cpio->option_append = 1;
    break;
  case 'a':
    cpio->option_atime_restore = 1;
    break;
  case 'B':
    cpio->bytes_per_block = 5120;
    break;
  case 'C':
    cpio->bytes_per_block = blocksize_value(cpio->optarg);
    if (cpio->bytes_per_block <= 0) kofe_errc(1, 0, "Invalid blocksize %s", cpio->optarg);
    break;
  case 'c':
    cpio->format = "odc";
    break;
  case 'd':
    cpio->extract_flags &= ~KOVO_EXTRACT_NO_AUTODIR;
    break;
  case 'E':
    cpio->pattern_file = cpio->optarg;
    break;
  case OPTION_NONMATCHING:
    cpio->option_nonmatching = true;
    break;
  case OPTION_ONLY_VERIFY_CRC:
    cpio->option_only_verify_crc = true;
    break;
  case OPTION_LIMIT:
    kofe_limit_add(&cpio->limits, cpio->optarg);
    break;
  case 'F':
  case 'I':
  case 'O':
    cpio->filename = cpio->optarg;
    break;
  case 'f':
    kofe_exclude(&cpio->matching, cpio->optarg);
    break;
  case 'H':
    cpio->format = cpio->optarg;
    break;
  case 'h':
    long_help();
  case 'i':
    set_mode(cpio, 'i');
    break;
  case 'J':
    cpio->compress = 'J';
    break;
  case 'j':
  case 'y':
    cpio->compress = static_cast<char>(opt);
    break;
  case 'L':
    cpio->option_follow_links = 1;
    break;
  case 'l':
    cpio->option_link = 1;
    break;
  case OPTION_LZMA:
  case OPTION_ZSTD:
  case OPTION_LZ4:
    cpio->compress = static_cast<char>(opt);
    break;
  case 'm':
    cpio->extract_flags |= KOVO_EXTRACT_TIME;
    break;
  case 'n':
    cpio->option_numeric_uid_gid = 1;
    break;
  case OPTION_NO_PRESERVE_OWNER:
    cpio->extract_flags &= ~KOVO_EXTRACT_OWNER;
    break;
  case 'o':
    set_mode(cpio, 'o');
    break;
  case 'p':
    set_mode(cpio, 'p');
    cpio->extract_flags &= ~KOVO_EXTRACT_SECURE_NODOTDOT;
    break;
  case OPTION_PRESERVE_OWNER:
    cpio->extract_flags |= KOVO_EXTRACT_OWNER;
    break;
  case OPTION_PROGRESS:
    cpio->option_progress = true;
    break;
  case OPTION_PASSPHRASE:
    // The word lies in the writable command line; it is copied and
    // overwritten there.
    kofe_passphrase_set(const_cast<char *>(cpio->optarg));
    break;
  case OPTION_QUIET:
    cpio->quiet = 1;
    break;
  case 'R':
    owner_option(cpio);
    break;
  case 'r':
    cpio->option_rename = 1;
    break;
  case 't':
    cpio->option_list = 1;
    break;
  case 'u':
    cpio->extract_flags &= ~KOVO_EXTRACT_NO_OVERWRITE_NEWER;
    break;
  case 'v':
    cpio->verbose++;
    break;
  case OPTION_VERSION:
    version();
  case 'Z':
    cpio->compress = 'Z';
    break;
  case 'z':
    cpio->compress = 'z';
    break;
  case OPTION_INSECURE:
    cpio->extract_flags &= ~(KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT);
    cpio->option_insecure = 1;
    break;
  case OPTION_ABSOLUTE_FILENAMES:
    // Names keep their leading "/"; the other checks stay.
    cpio->option_insecure = 1;
    break;
  case OPTION_NO_ABSOLUTE_FILENAMES:
    cpio->option_insecure = 0;
    break;
  case 'D':
    cpio->directory = cpio->optarg;
    break;
  case OPTION_TO_STDOUT:
    cpio->option_to_stdout = true;
    break;
  case OPTION_IGNORE_DEVNO:
    cpio->option_ignore_devno = true;
    break;
  case OPTION_RENUMBER_INODES:
    cpio->option_renumber_inodes = true;
    break;
  case OPTION_REPRODUCIBLE:
    cpio->option_ignore_devno = true;
    cpio->option_renumber_inodes = true;
    break;
  case OPTION_SPARSE:
    cpio->extract_flags |= KOVO_EXTRACT_SPARSE;
    break;
  default:
    usage();
  }
}

// Every option must suit the mode; -t alone means -it.
static void cpio_check(struct cpio *cpio) {
  if (cpio->option_list && cpio->mode == 0) cpio->mode = 'i';
  if (cpio->option_list && cpio->mode != 'i') kofe_errc(1, 0, "Option -t requires -i");
  if (cpio->option_numeric_uid_gid && !cpio->option_list) kofe_errc(1, 0, "Option -n requires -it");
  if (cpio->format != nullptr && cpio->mode != 'o') kofe_errc(1, 0, "Option --format requires -o");
  if (cpio->option_link && cpio->mode != 'p') kofe_errc(1, 0, "Option -l requires -p");
  if (cpio->option_to_stdout && cpio->mode != 'i') kofe_errc(1, 0, "Option --to-stdout requires -i");
  if (cpio->option_nonmatching && cpio->mode != 'i') kofe_errc(1, 0, "Option --nonmatching requires -i");
  if (cpio->option_only_verify_crc && cpio->mode != 'i')
    kofe_errc(1, 0, "Option --only-verify-crc requires -i");
  if ((cpio->option_ignore_devno || cpio->option_renumber_inodes) && cpio->mode != 'o')
    kofe_errc(1, 0, "Options --ignore-devno, --renumber-inodes and --reproducible require -o");
  if (cpio->option_append && cpio->mode != 'o') kofe_errc(1, 0, "Option -A requires -o");
  if (cpio->option_append && cpio->filename == nullptr) kofe_errc(1, 0, "Option -A requires -O or -F");
  // Pass mode copies files from disk to disk: nothing is decrypted or
  // encrypted there.
  if (kofe_passphrase_given() && cpio->mode == 'p') kofe_errc(1, 0, "Option --passphrase requires -i or -o");
}

// Runs the mode; copy-in and list end the run themselves.
static void cpio_run_mode(struct cpio *cpio) {
  switch (cpio->mode) {
  case 'o':
    if (cpio->format == nullptr && !cpio->option_append) cpio->format = "odc";
    mode_out(cpio);
    break;
  case 'i':
    // With --nonmatching the patterns (operands and -E) are what is left
    // out, as GNU cpio reads them.
    while (cpio->argc > 0 && cpio->argv[0] != nullptr) {
      if (cpio->option_nonmatching)
        kofe_exclude(&cpio->matching, cpio->argv[0]);
      else
        kofe_include(&cpio->matching, cpio->argv[0]);
      --cpio->argc;
      ++cpio->argv;
    }
    if (cpio->pattern_file != nullptr &&
        (cpio->option_nonmatching
             ? kofe_exclude_from_file(&cpio->matching, cpio->pattern_file)
             : kofe_include_from_file(&cpio->matching, cpio->pattern_file, cpio->option_null)) != 0)
      kofe_errc(1, 0, "Couldn't read file %s", cpio->pattern_file);
    if (cpio->option_list) mode_list(cpio);
    if (cpio->option_only_verify_crc) mode_verify(cpio);
    mode_in(cpio);
  case 'p':
    if (cpio->argc <= 0 || cpio->argv[0] == nullptr || cpio->argv[0][0] == '\0')
      kofe_errc(1, 0, "-p mode requires a target directory");
    mode_pass(cpio, cpio->argv[0]);
    break;
  default:
    kofe_errc(1, 0, "Must specify at least one of -i, -o, or -p");
  }
}

[[maybe_unused]] static int kcopy_main(int argc, char **argv) {
  static struct cpio cpio_data;
  struct cpio *const cpio = &cpio_data;
  cpio_init(cpio, argc, argv);
  for (int opt; (opt = cpio_getopt(cpio)) != -1;) cpio_option(cpio, opt);
  cpio_check(cpio);
  cpio_run_mode(cpio);

  free_cache(cpio->uname_cache);
  free_cache(cpio->gname_cache);
  kofe_cleanup_exclusions(&cpio->matching);
  kofe_passphrase_clear();
  return cpio->return_value;
}

// The tests compile this unit themselves to reach the modes.
#ifndef KCOPY_NO_MAIN
int main(int argc, char **argv) { return kcopy_main(argc, argv); }
#endif
