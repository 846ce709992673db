// Create (-c), append (-r) and update (-u) modes. All three hand an opened
// archive writer to write_archive, which takes the operands in order (files
// and directories, "-C dir" changes, "@archive" inclusions) after the names
// of the -T list file, walks directories, builds entries from disk, pairs
// hard links for the output format and writes headers and data.
//
// Appending reads the existing archive first to find where its end marker
// starts and which tar variant it is, then writes over the end marker in
// place; update mode also records every member's name and modification
// time, and adds a file only when it is newer than its copy in the archive.
//
// Files change while they are being archived. A file's header comes from
// the status the walk saw; the file is then opened (never through a
// symbolic link unless links are followed) and its fstat must still show
// the same device, inode and type, else it is left out. A file that shrinks
// is padded with zeros up to the size its header declared, one that grows
// is cut at that size, and either is reported, so the archive stays
// readable and the exit status tells that something was not as recorded.
#include "ktape.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <linux/fs.h>

#include "err.h"
#include "line_reader.h"
#include "matching.h"
#include "limit.h"
#include "passphrase.h"
#include "progress.h"
#include "rollback.h"

// One name already in the archive (update mode).
struct kovo_dir_entry {
  struct kovo_dir_entry *next;
  int64_t mtime_sec;
  int mtime_nsec;
  char *name;
};

// The names of update mode, in archive order. Paths are compared with
// pathcmp, which ignores a leading "./" and one trailing "/"; the index
// groups the names by that key with every trailing "/" removed, so that
// all names pathcmp could call equal share a bucket, which is then searched
// in archive order.
struct kovo_dir {
  struct kovo_dir_entry *head;
  struct kovo_dir_entry *tail;
  std::unordered_map<std::string, std::vector<struct kovo_dir_entry *>> index;
};

namespace {

// What the links check (-l) remembers of a multiply-linked file.
struct link_count {
  std::string path;     // the first name archived
  unsigned int missing; // links not archived yet
};

struct link_check {
  std::vector<link_count> files; // in archiving order, for the report
  std::unordered_map<uint64_t, std::vector<std::pair<int64_t, size_t>>> by_dev; // dev -> (ino, files index)
};

struct write_state {
  // Whether the entries now being written were made through symbolic links
  // (logical mode), so that opening their files may follow a final link.
  bool follow_links = false;
  link_check links;
  // --sort=name numbers devices and inodes in writing order, so that two
  // copies of a tree give the same archive in every format.
  std::map<std::pair<uint64_t, int64_t>, int64_t> inode_numbers;
  // File data written so far, for the status line.
  int64_t data_done = 0;
  // SOURCE_DATE_EPOCH is set: asked once per run, not once per entry.
  bool source_date_epoch = std::getenv("SOURCE_DATE_EPOCH") != nullptr;
  // How much file data one read takes (set when the run starts).
  size_t read_piece = 0;
  // The walk opens a regular file once, reads its metadata through that
  // descriptor and leaves it here for its data (-1: none).
  int prepared_fd = -1;
  const struct kovo_entry *prepared_entry = nullptr;
  // --remove-files: the sources written whole, in writing order, as
  // absolute paths (the walk moves the current directory) with the file
  // they named.
  struct written_source {
    std::string path;
    dev_t dev;
    ino_t ino;
    bool is_dir;
  };
  std::vector<written_source> written;
};

// A descriptor closed when it goes out of scope.
class scoped_fd {
 public:
  scoped_fd() = default;
  explicit scoped_fd(int fd) : fd_(fd) {}
  scoped_fd(const scoped_fd &) = delete;
  scoped_fd &operator=(const scoped_fd &) = delete;
  ~scoped_fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct reader_deleter {
  void operator()(struct kovo *a) const { kovo_read_finish(a); }
};
using reader_ptr = std::unique_ptr<struct kovo, reader_deleter>;

struct entry_deleter {
  void operator()(struct kovo_entry *e) const { kovo_entry_free(e); }
};
using entry_ptr = std::unique_ptr<struct kovo_entry, entry_deleter>;

} // namespace

// Large files are read and handed on in large pieces.
static constexpr size_t kBuffSize = size_t{1} << 20;
static constexpr int kDefaultBlockSize = 10240;

// The state of the current write_archive run.
static write_state *state;
// The last write_archive run could not close its writer (the archive's
// end is not on disk).
static bool state_close_failed;

// The system error behind a writer's failure (a full disk, a closed
// pipe), so that its text follows the message; 0 for the library's own
// (EIO is what the program stage reports for a failed program).
static int system_code(struct kovo *a) {
  const int code = kovo_errno(a);
  return code > 0 && code != KOVO_ERRNO_FILE_FORMAT && code != KOVO_ERRNO_PROGRAMMER && code != EIO ? code
                                                                                                    : 0;
}

// ---- compression choice ----

// The compression stages the writer offers, by option letter.
struct compression_choice {
  int letter;
  int (*select)(struct kovo *);
};
static constexpr compression_choice kCompressions[] = {
    {'z', kovo_write_set_compression_gzip},
    {'j', kovo_write_set_compression_bzip2},
    {'y', kovo_write_set_compression_bzip2},
    {'Z', kovo_write_set_compression_compress},
    {'J', kovo_write_set_compression_xz},
    {OPTION_LZMA, kovo_write_set_compression_lzma},
    {OPTION_ZSTD, kovo_write_set_compression_zstd},
    {OPTION_LZ4, kovo_write_set_compression_lz4},
    {OPTION_LZIP, [](struct kovo *a) { return kovo_write_set_compression_program(a, "lzip"); }},
    {OPTION_LZOP, [](struct kovo *a) { return kovo_write_set_compression_program(a, "lzop"); }},
};

// -a: the archive name's suffix names the stage; no match means none.
struct suffix_choice {
  const char *suffix;
  int letter;
};
static constexpr suffix_choice kSuffixes[] = {
    {".tgz", 'z'},
    {".tar.gz", 'z'},
    {".taz", 'z'},
    {".tbz", 'j'},
    {".tbz2", 'j'},
    {".tar.bz2", 'j'},
    {".tar.Z", 'Z'},
    {".txz", 'J'},
    {".tar.xz", 'J'},
    {".tar.lzma", OPTION_LZMA},
    {".tzst", OPTION_ZSTD},
    {".tar.zst", OPTION_ZSTD},
    {".tar.lz4", OPTION_LZ4},
    {".tar.lz", OPTION_LZIP},
    {".tar.lzo", OPTION_LZOP},
};

// -a also picks a format whose archives have a suffix of their own.
struct format_suffix {
  const char *suffix;
  const char *format;
};
static constexpr format_suffix kFormatSuffixes[] = {
    {".7z", "7zip"},
};

static const char *format_from_suffix(const char *name) {
  if (name == nullptr) return nullptr;
  const size_t len = std::strlen(name);
  for (const format_suffix &s : kFormatSuffixes) {
    const size_t n = std::strlen(s.suffix);
    if (len > n && std::strcmp(name + len - n, s.suffix) == 0) return s.format;
  }
  return nullptr;
}

static int compression_from_suffix(const char *name) {
  if (name == nullptr) return '\0';
  const size_t len = std::strlen(name);
  for (const suffix_choice &s : kSuffixes) {
    const size_t n = std::strlen(s.suffix);
    if (len > n && std::strcmp(name + len - n, s.suffix) == 0) return s.letter;
  }
  // A name that ends in ".tar." and some other suffix asks for a
  // compression this program does not have: better refuse than write an
  // uncompressed archive under that name.
  const char *const base = std::strrchr(name, '/') != nullptr ? std::strrchr(name, '/') + 1 : name;
  const char *const tar = std::strstr(base, ".tar.");
  if (tar != nullptr && std::strchr(tar + 5, '.') == nullptr && tar[5] != '\0')
    kofe_errc(1, 0, "-a: no compression known for the suffix '.%s' of '%s'", tar + 5, name);
  return '\0';
}

// "-z" for a compression letter; --lzma, --zstd and --lz4 have no letter.
static std::string compression_option(int letter) {
  if (letter == OPTION_LZMA) return "--lzma";
  if (letter == OPTION_ZSTD) return "--zstd";
  if (letter == OPTION_LZ4) return "--lz4";
  if (letter == OPTION_LZIP) return "--lzip";
  if (letter == OPTION_LZOP) return "--lzop";
  return std::string("-") + static_cast<char>(letter);
}

static void set_compression(struct ktape *ktape, struct kovo *a) {
  if (ktape->compress_program != nullptr) {
    // The program is a child we feed: if it dies early, the write must fail
    // with EPIPE that the stage reports, not kill us silently.
    std::signal(SIGPIPE, SIG_IGN);
    if (kofe_check_result(a, kovo_write_set_compression_program(a, ktape->compress_program)) != KOVO_OK)
      kofe_errc(1, 0, "Unsupported compression program %s", ktape->compress_program);
    return;
  }
  // An explicit compression option wins over -a.
  int letter = ktape->create_compression;
  if (letter == '\0' && ktape->option_auto_compress) letter = compression_from_suffix(ktape->filename);
  if (letter == '\0') return;
  for (const compression_choice &c : kCompressions) {
    if (c.letter != letter) continue;
    if (kofe_check_result(a, c.select(a)) != KOVO_OK)
      kofe_errc(1, 0, "Unsupported compression option %s", compression_option(letter).c_str());
    return;
  }
  kofe_errc(1, 0, "Unrecognized compression option %s", compression_option(letter).c_str());
}

// ---- progress report ----

// The SIGUSR1 report while writing: files and bytes so far, the entry being
// written and how much of it is out.
static void report_write(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, int64_t progress) {
  if (ktape->verbose) std::fprintf(stderr, "\n");
  const int64_t uncomp = kovo_position_uncompressed(a);
  const int64_t comp = kovo_position_compressed(a);
  const int64_t ratio = uncomp != 0 ? (uncomp - comp) * 100 / uncomp : 0;
  std::fprintf(stderr, "In: %d files, %s bytes;", kovo_file_count(a), tar_i64toa(uncomp));
  std::fprintf(stderr, " Out: %s bytes, compression %d%%\n", tar_i64toa(comp), static_cast<int>(ratio));
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  safe_fprintf(stderr, "Current: %s (%s", path != nullptr ? path : "", tar_i64toa(progress));
  std::fprintf(stderr, "/%s bytes)\n", tar_i64toa(kovo_entry_size(entry)));
}

// ---- update mode's names ----

// The key of the index: no leading "./" (when something follows it), no
// trailing "/".
static std::string dir_key(const char *name) {
  std::string_view v(name);
  if (v.size() > 2 && v[0] == '.' && v[1] == '/') v.remove_prefix(2);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

static void dir_record(struct kovo_dir *dir, const char *name, int64_t sec, long nsec) {
  std::vector<struct kovo_dir_entry *> &bucket = dir->index[dir_key(name)];
  for (struct kovo_dir_entry *p : bucket) {
    if (std::strcmp(p->name, name) == 0) {
      p->mtime_sec = sec;
      p->mtime_nsec = static_cast<int>(nsec);
      return;
    }
  }
  struct kovo_dir_entry *const p =
      static_cast<struct kovo_dir_entry *>(std::calloc(1, sizeof(struct kovo_dir_entry)));
  if (p == nullptr || (p->name = strdup(name)) == nullptr)
    kofe_errc(1, ENOMEM, "Can't read archive directory");
  p->mtime_sec = sec;
  p->mtime_nsec = static_cast<int>(nsec);
  if (dir->tail != nullptr)
    dir->tail->next = p;
  else
    dir->head = p;
  dir->tail = p;
  bucket.push_back(p);
}

static const struct kovo_dir_entry *dir_find(const struct kovo_dir *dir, const char *path) {
  const auto it = dir->index.find(dir_key(path));
  if (it == dir->index.end()) return nullptr;
  for (const struct kovo_dir_entry *p : it->second)
    if (pathcmp(p->name, path) == 0) return p;
  return nullptr;
}

static void dir_free(struct kovo_dir *dir) {
  for (struct kovo_dir_entry *p = dir->head; p != nullptr;) {
    struct kovo_dir_entry *const next = p->next;
    std::free(p->name);
    std::free(p);
    p = next;
  }
  dir->head = dir->tail = nullptr;
  dir->index.clear();
}

// (sec, nsec) strictly after (ref_sec, ref_nsec).
static bool later(int64_t sec, long nsec, int64_t ref_sec, long ref_nsec) {
  return sec != ref_sec ? sec > ref_sec : nsec > ref_nsec;
}

// Whether a file with this status is to be archived under the --newer
// options and, in update mode, against its copy in the archive.
static bool new_enough(struct ktape *ktape, const char *path, const struct stat *st) {
  if (ktape->newer_ctime_sec > 0 &&
      !later(st->st_ctim.tv_sec, st->st_ctim.tv_nsec, ktape->newer_ctime_sec, ktape->newer_ctime_nsec))
    return false;
  if (ktape->newer_mtime_sec > 0 &&
      !later(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, ktape->newer_mtime_sec, ktape->newer_mtime_nsec))
    return false;
  if (ktape->kovo_dir != nullptr) {
    const struct kovo_dir_entry *const p = dir_find(ktape->kovo_dir, path);
    if (p != nullptr) {
      // ustar and GNU headers keep whole seconds only; a member stored so
      // is not older than a file modified within that same second.
      if (p->mtime_nsec == 0) return st->st_mtim.tv_sec > p->mtime_sec;
      return later(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, p->mtime_sec, p->mtime_nsec);
    }
  }
  return true;
}

// ---- links check (-l) ----

static void links_note(struct ktape *ktape, struct kovo_entry *entry) {
  if (!ktape->option_warn_links || kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR ||
      kovo_entry_nlink(entry) < 2)
    return;
  link_check &lc = state->links;
  std::vector<std::pair<int64_t, size_t>> &inodes = lc.by_dev[static_cast<uint64_t>(kovo_entry_dev(entry))];
  const int64_t ino = kovo_entry_ino64(entry);
  for (const auto &[i, index] : inodes) {
    if (i == ino) {
      if (lc.files[index].missing > 0) --lc.files[index].missing;
      return;
    }
  }
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  lc.files.push_back(link_count{path != nullptr ? path : "", kovo_entry_nlink(entry) - 1});
  inodes.emplace_back(ino, lc.files.size() - 1);
}

static void links_report(struct ktape *ktape) {
  if (!ktape->option_warn_links) return;
  for (const link_count &f : state->links.files)
    if (f.missing > 0) kofe_warnc(0, "Missing links to %s", f.path.c_str());
}

// ---- writing one entry from disk ----

// Reports a header result other than KOVO_OK, the way verbose output wants
// it: after the "a name" already on the line, or as a warning of its own.
static void write_entry_body(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry);

static void report_header(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  if (ktape->verbose) {
    std::fprintf(stderr, ": %s", kofe_error_text(a));
    return;
  }
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  kofe_warnc(0, "%s: %s", path != nullptr ? path : "", kofe_error_text(a));
}

// A file or directory of the tree could not be read: an error, or with
// --ignore-failed-read a warning that leaves the exit status alone.
static void failed_read(struct ktape *ktape) {
  if (!ktape->option_ignore_failed_read) ktape->return_value = 1;
}

// Whether the message of a failed read is shown (--warning=no-failed-read
// hides it when --ignore-failed-read makes it a warning).
static bool show_failed_read(const struct ktape *ktape) {
  return !ktape->option_ignore_failed_read || !(ktape->warnings_off & WARN_FAILED_READ);
}

// Copies an open file's data into the entry just started, up to the size
// its header declared.
static void copy_file_data(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, int fd) {
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  const int64_t size = kovo_entry_size(entry);
  int64_t written = 0;
  for (;;) {
    const ssize_t n = read(fd, ktape->buff, state->read_piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (show_failed_read(ktape)) kofe_warnc(errno, "%s: Read error", path);
      failed_read(ktape);
      return;
    }
    if (n == 0) {
      // The writer fills the rest of the declared size with zeros.
      if (written < size) {
        if (!(ktape->warnings_off & WARN_FILE_SHRANK))
          kofe_warnc(0, "%s: File shrank by %s bytes; padding with zeros", path, tar_i64toa(size - written));
        ktape->return_value = 1;
      }
      return;
    }
    const ssize_t w = kovo_write_data(a, ktape->buff, static_cast<size_t>(n));
    if (w < 0) {
      kofe_warnc(system_code(a), "%s", kofe_error_text(a));
      std::exit(1);
    }
    written += w;
    state->data_done += w;
    checkpoint(ktape, kovo_position_compressed(a), true);
    // With -v a name line is open; the status line waits for its end.
    if (!ktape->verbose) kofe_progress_update(ktape->progress, state->data_done, path);
    if (w < n) {
      kofe_warnc(0, "%s: Truncated write; file may have grown while being archived.", path);
      ktape->return_value = 1;
      return;
    }
    if (need_report()) report_write(ktape, a, entry, written);
    // A short read of a regular file is its end: with the declared size
    // all in, asking again would only see that end once more. (A file
    // that grew would have filled the buffer.)
    if (static_cast<size_t>(n) < state->read_piece && written == size) return;
  }
}

// Opens a file of the tree for reading. O_NONBLOCK: a FIFO put in the
// file's place must not hang the run before fstat tells it apart.
static int open_for_reading(const char *path, bool follow_links) {
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

// Opens the file an entry was made from and checks that it is still the
// file whose status the entry holds. -1 when it cannot be used (reported).
static int open_entry_file(struct ktape *ktape, struct kovo_entry *entry) {
  const char *src = kofe_entry_text(kovo_entry_sourcepath, entry);
  if (src == nullptr) src = kofe_entry_text(kovo_entry_pathname, entry);
  const int fd = open_for_reading(src, state->follow_links);
  if (fd < 0) {
    const bool removed = errno == ENOENT && (ktape->warnings_off & WARN_FILE_REMOVED);
    if (ktape->verbose)
      std::fprintf(stderr, ": %s", std::strerror(errno));
    else if (show_failed_read(ktape) && !removed)
      kofe_warnc(errno, "%s: could not open file", src);
    failed_read(ktape);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    kofe_warnc(errno, "%s: Can't fstat", src);
    ktape->return_value = 1;
    close(fd);
    return -1;
  }
  if (st.st_dev != kovo_entry_dev(entry) || static_cast<int64_t>(st.st_ino) != kovo_entry_ino64(entry) ||
      (st.st_mode & S_IFMT) != kovo_entry_filetype(entry)) {
    if (ktape->verbose)
      std::fprintf(stderr, ": File changed while being archived; skipped");
    else if (!(ktape->warnings_off & WARN_FILE_CHANGED))
      kofe_warnc(0, "%s: File changed while being archived; skipped", src);
    ktape->return_value = 1;
    close(fd);
    return -1;
  }
  return fd;
}

// What --mtime, --clamp-mtime, --owner, --group, --mode, --sort=name and
// SOURCE_DATE_EPOCH change in every entry written.
static void apply_overrides(struct ktape *ktape, struct kovo_entry *entry) {
  if (ktape->have_mtime &&
      (!ktape->option_clamp_mtime || kovo_entry_mtime(entry) > ktape->mtime_sec ||
       (kovo_entry_mtime(entry) == ktape->mtime_sec && kovo_entry_mtime_nsec(entry) > 0)))
    kovo_entry_set_mtime(entry, static_cast<time_t>(ktape->mtime_sec), 0);
  if (ktape->owner_id >= 0) kovo_entry_set_uid(entry, static_cast<uid_t>(ktape->owner_id));
  if (ktape->owner_name != nullptr)
    kofe_entry_copy(
        kovo_entry_copy_uname, kovo_entry_uname, entry,
        ktape->owner_name[0] != '\0' && !ktape->option_numeric_owner ? ktape->owner_name : nullptr);
  if (ktape->group_id >= 0) kovo_entry_set_gid(entry, static_cast<gid_t>(ktape->group_id));
  if (ktape->group_name != nullptr)
    kofe_entry_copy(
        kovo_entry_copy_gname, kovo_entry_gname, entry,
        ktape->group_name[0] != '\0' && !ktape->option_numeric_owner ? ktape->group_name : nullptr);
  if (ktape->mode_changes != nullptr && kovo_entry_filetype(entry) != KOVO_FILETYPE_LNK)
    kovo_entry_set_perm(entry, mode_change_apply(ktape->mode_changes, kovo_entry_mode(entry) & 07777,
                                                 kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR));
  // A reproducible build fixes the times it cares about (--mtime, with or
  // without --clamp-mtime, or SOURCE_DATE_EPOCH); access, change and
  // creation times only record when the tree was made or read.
  if (ktape->have_mtime || state->source_date_epoch) {
    kovo_entry_unset_atime(entry);
    kovo_entry_unset_ctime(entry);
    kovo_entry_unset_birthtime(entry);
  }
  if (ktape->option_sort_names) {
    const auto key = std::make_pair(static_cast<uint64_t>(kovo_entry_dev(entry)), kovo_entry_ino64(entry));
    auto [it, added] =
        state->inode_numbers.emplace(key, static_cast<int64_t>(state->inode_numbers.size() + 1));
    (void)added;
    kovo_entry_set_dev(entry, 0);
    kovo_entry_set_ino64(entry, it->second);
  }
}

// --remove-files: notes the source of an entry written whole.
static void note_written(struct kovo_entry *entry) {
  const char *src = kofe_entry_text(kovo_entry_sourcepath, entry);
  if (src == nullptr) return; // not from disk (@archive)
  std::string path = src;
  if (path[0] != '/') {
    char *const cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) kofe_errc(1, errno, "Cannot get the current directory");
    path = std::string(cwd) + "/" + path;
    std::free(cwd);
  }
  state->written.push_back({path, static_cast<dev_t>(kovo_entry_dev(entry)),
                            static_cast<ino_t>(kovo_entry_ino64(entry)),
                            kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR});
}

// --remove-files, once the archive is closed: every source written whole
// is removed, directories after what they held and only when empty; a
// name that no longer stands for the file archived is left alone.
static void remove_written(struct ktape *ktape) {
  for (auto it = state->written.rbegin(); it != state->written.rend(); ++it) {
    struct stat st;
    if (lstat(it->path.c_str(), &st) != 0 || st.st_dev != it->dev || st.st_ino != it->ino) continue;
    if (it->is_dir ? rmdir(it->path.c_str()) != 0 : unlink(it->path.c_str()) != 0) {
      kofe_warnc(errno, "%s: Cannot %s", it->path.c_str(), it->is_dir ? "rmdir" : "unlink");
      ktape->return_value = 1;
    }
  }
}

static void write_entry_backend(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  const int errors_before = ktape->return_value;
  ktape->return_value = 0;
  write_entry_body(ktape, a, entry);
  if (ktape->return_value == 0 && ktape->option_remove_files) note_written(entry);
  ktape->return_value |= errors_before;
}

// -S: the data regions of an open regular file, found with SEEK_DATA and
// SEEK_HOLE, go into the entry when it has holes and the format can hold
// them (pax and GNU tar). A file system that cannot tell leaves the file
// whole.
static void find_sparse_regions(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, int fd) {
  kovo_entry_sparse_clear(entry);
  const int format = kovo_format(a);
  if (!ktape->option_sparse || fd < 0 ||
      (format != KOVO_FORMAT_TAR_PAX_INTERCHANGE && format != KOVO_FORMAT_TAR_PAX_RESTRICTED &&
       format != KOVO_FORMAT_TAR_GNUTAR))
    return;
  const off_t size = static_cast<off_t>(kovo_entry_size(entry));
  struct stat st;
  // Fewer blocks than the size needs: a file without holes is left alone.
  if (fstat(fd, &st) != 0 || st.st_blocks * 512 >= st.st_size) return;
  off_t data_total = 0;
  off_t pos = 0;
  while (pos < size) {
    const off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break; // only a hole is left
    if (data < 0) {
      kovo_entry_sparse_clear(entry);
      return;
    }
    if (data >= size) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    if (kovo_entry_sparse_add_entry(entry, data, hole - data) != KOVO_OK) {
      if (errno == ENOMEM) kofe_errc(1, ENOMEM, "Out of memory");
      kovo_entry_sparse_clear(entry);
      return;
    }
    data_total += hole - data;
    pos = hole;
  }
  if (data_total >= size) {
    kovo_entry_sparse_clear(entry);
    return;
  }
  // A file that ends in a hole ends with an empty region, which readers
  // need to know the size from the map alone.
  int64_t last_offset = 0, last_length = 0;
  const int n = kovo_entry_sparse_count(entry);
  if (n > 0) kovo_entry_sparse_get(entry, n - 1, &last_offset, &last_length);
  if (n == 0 || last_offset + last_length < size) kovo_entry_sparse_add_entry(entry, size, 0);
  lseek(fd, 0, SEEK_SET);
}

// Copies the data regions of a sparse entry, one after the other.
static void copy_sparse_data(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, int fd) {
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  const int n = kovo_entry_sparse_count(entry);
  for (int i = 0; i < n; ++i) {
    int64_t offset, length;
    kovo_entry_sparse_get(entry, i, &offset, &length);
    while (length > 0) {
      const size_t piece = state->read_piece;
      const size_t want = length < static_cast<int64_t>(piece) ? static_cast<size_t>(length) : piece;
      const ssize_t got = pread(fd, ktape->buff, want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Short: the writer fills what is owed with zeros at the end.
        if (show_failed_read(ktape))
          kofe_warnc(got < 0 ? errno : 0, "%s: %s", path, got < 0 ? "Read error" : "File shrank");
        failed_read(ktape);
        return;
      }
      const ssize_t w = kovo_write_data(a, ktape->buff, static_cast<size_t>(got));
      if (w < 0) {
        kofe_warnc(system_code(a), "%s", kofe_error_text(a));
        std::exit(1);
      }
      state->data_done += w;
      offset += got;
      length -= got;
    }
  }
}

static void write_entry_body(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  int fd = -1;
  // The walk's descriptor belongs to the walk, which closes it.
  const bool prepared = entry == state->prepared_entry && state->prepared_fd >= 0;
  if (kovo_entry_size(entry) > 0) {
    fd = prepared ? state->prepared_fd : open_entry_file(ktape, entry);
    if (fd < 0) return;
  }
  // After the file was checked against the entry's device and inode.
  apply_overrides(ktape, entry);
  if (fd >= 0) find_sparse_regions(ktape, a, entry, fd);
  const int r = kovo_write_header(a, entry);
  const bool silenced = r != KOVO_OK && r != KOVO_FATAL && warning_silenced(ktape, a);
  if (r != KOVO_OK && !silenced) report_header(ktape, a, entry);
  if (r == KOVO_FATAL) std::exit(1);
  if (r < KOVO_WARN) {
    if (!silenced) ktape->return_value = 1;
  } else if (fd >= 0 && kovo_entry_sparse_count(entry) > 0)
    copy_sparse_data(ktape, a, entry, fd);
  else if (fd >= 0 && kovo_entry_size(entry) > 0)
    copy_file_data(ktape, a, entry, fd);
  if (fd >= 0 && !prepared) close(fd);
}

// Writes what the link resolver returns for one entry (which it takes).
// Writes the entry as the link resolver hands it out. Gives the entry back
// once written when the resolver did not keep it, for the next name.
static struct kovo_entry *write_linkified(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  struct kovo_entry *e = entry;
  struct kovo_entry *f = nullptr;
  struct kovo_entry *spare = nullptr;
  kovo_entry_linkify(ktape->resolver, &e, &f);
  if (e != nullptr) {
    write_entry_backend(ktape, a, e);
    if (e == entry)
      spare = e;
    else
      kovo_entry_free(e);
  }
  if (f != nullptr) {
    write_entry_backend(ktape, a, f);
    kovo_entry_free(f);
  }
  return spare;
}

// ---- walking one operand ----

// Whether the file carries the no-dump flag (chattr +d). Only regular files
// and directories are opened to ask: opening a device may act on it.
static bool has_nodump_flag(const char *access_path, const struct stat *st, bool logical) {
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return false;
  const int fd = open_for_reading(access_path, logical);
  if (fd < 0) return false;
  int flags = 0;
  const bool nodump = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NODUMP_FL) != 0;
  close(fd);
  return nodump;
}

// Where a held-back entry's file will be found after the walk has moved on:
// the link resolver of the new cpio format keeps the earlier links of a
// file until its last one, and the walker's access paths are relative to
// the directory the walk is in at the time.
static void make_source_path_absolute(struct kovo_entry *entry, const char *access_path) {
  if (access_path[0] == '/') return;
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return;
  std::string path(cwd.get());
  if (path.empty() || path.back() != '/') path += '/';
  path += access_path;
  kofe_entry_copy(kovo_entry_copy_sourcepath, kovo_entry_sourcepath, entry, path.c_str());
}

static bool resolver_holds_entries(struct kovo *a) {
  const int format = kovo_format(a);
  return format == KOVO_FORMAT_CPIO_SVR4_NOCRC || format == KOVO_FORMAT_CPIO_SVR4_CRC;
}

// What the walk of one operand decides before the disk reader reads more
// than a name's status: the walk's exclusions and the selections of -N,
// -g and --nodump. A name left out is not entered either, except a
// directory that is only not new enough: what it holds may be newer.
struct walk_choice {
  struct ktape *ktape;
  bool logical = false; // the current name is taken through a link
  bool first = true;    // the operand itself (-H follows it)
  bool tagged = false;  // a directory its tag keeps the walk out of
};

// Enters the directory just returned, starting with its ignore files.
static void enter_walked(struct ktape *ktape, struct kovo_entry *entry) {
  if (ktape->option_no_subdirs) return;
  const char *const name = kovo_entry_pathname(entry);
  const char *const access = kovo_entry_sourcepath(entry);
  if (name == nullptr || access == nullptr) return;
  load_vcs_ignores(ktape, name, access);
  if (kovo_read_disk_descend(ktape->diskreader) == KOVO_FATAL) kofe_check_memory(ktape->diskreader);
}

static bool is_directory_entry(struct kovo_entry *entry) {
  return kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR;
}

static int walk_filter(struct kovo *, void *data, struct kovo_entry *entry) {
  auto *const choice = static_cast<walk_choice *>(data);
  struct ktape *const ktape = choice->ktape;
  const char *const name = kovo_entry_pathname(entry);
  const char *const access = kovo_entry_sourcepath(entry);
  // -H follows the operand only, -L every link; a link the walk followed
  // has the status of its target.
  choice->logical = ktape->symlink_mode == 'L' || (ktape->symlink_mode == 'H' && choice->first);
  choice->first = false;
  // Not descending into an excluded name leaves out all below it.
  if (kofe_excluded(ktape->matching, name) || walk_excluded(ktape, name)) return 0;
  const struct stat *const stp = kovo_entry_stat(entry);
  if (stp == nullptr) kofe_out_of_memory();
  const struct stat st = *stp;
  if (ktape->option_honor_nodump && has_nodump_flag(access, &st, choice->logical)) return 0;

  bool descend = is_directory_entry(entry);
  if (descend) {
    const int tag = dir_tag(ktape, name, access);
    if (tag == TAG_ALL) return 0;
    if (tag == TAG_UNDER) descend = false;
  }
  // A directory that is not new enough is left out, but what it holds
  // may be newer than the directory itself, so the walk still enters it.
  if (!new_enough(ktape, name, &st)) {
    if (descend) enter_walked(ktape, entry);
    return 0;
  }
  // An incremental archive leaves out what did not change since the
  // snapshot (directories always go in, with their lists of names).
  if (ktape->incremental != nullptr && !incremental_selects(ktape, name, &st)) return 0;
  // The tag's decision stands when the entry comes back.
  choice->tagged = !descend;
  return 1;
}

static void write_hierarchy(struct ktape *ktape, struct kovo *a, const char *path) {
  struct kovo *const disk = ktape->diskreader;
  switch (ktape->symlink_mode) {
  case 'H':
    kovo_read_disk_set_symlink_hybrid(disk);
    break;
  case 'L':
    kovo_read_disk_set_symlink_logical(disk);
    break;
  default:
    kovo_read_disk_set_symlink_physical(disk);
    break;
  }
  walk_choice choice{ktape};
  kovo_read_disk_set_metadata_filter_callback(disk, walk_filter, &choice);
  if (kovo_read_disk_open(disk, path) != KOVO_OK) {
    kofe_check_memory(disk);
    if (show_failed_read(ktape)) kofe_warnc(kovo_errno(disk), "%s: Cannot open", path);
    failed_read(ktape);
    return;
  }

  // The entry of the last name, when the link resolver did not keep it: the
  // walker clears it and fills it again, in the storage it already has.
  entry_ptr spare;
  for (;;) {
    choice.tagged = false;
    // An entry for each name: the writer (or the link resolver, which may
    // keep it) takes it.
    entry_ptr entry(spare != nullptr ? spare.release() : kovo_entry_new());
    if (!entry) kofe_errc(1, ENOMEM, "Can't allocate entry");
    struct kovo_entry *const walked = entry.get();
    const int r = kovo_read_next_header2(disk, walked);
    if (r == KOVO_EOF) break;
    if (r == KOVO_FATAL) {
      kofe_check_memory(disk);
      kofe_errc(1, kovo_errno(disk), "%s", kofe_error_text(disk));
    }
    const char *const name = kovo_entry_pathname(walked);
    if (r == KOVO_FAILED && kovo_entry_filetype(walked) == 0) {
      // A name that cannot be examined, or a directory that cannot be
      // entered or listed; an excluded name is left out quietly.
      if (kofe_excluded(ktape->matching, name) || walk_excluded(ktape, name)) continue;
      if (show_failed_read(ktape)) kofe_warnc(kovo_errno(disk), "%s", kofe_error_text(disk));
      failed_read(ktape);
      continue;
    }
    if (r != KOVO_OK) {
      // A warning: an ACL, attribute or flag of the file could not be read,
      // and the file goes into the archive without it.
      kofe_warnc(kovo_errno(disk), "%s", kofe_error_text(disk));
      // Not for want of memory, though: the run ends then.
      kofe_check_memory(disk);
      ktape->return_value = 1;
      if (r < KOVO_WARN) continue;
    }
    const bool logical = choice.logical;
    const char *const access = kovo_entry_sourcepath(entry.get());

    if (ktape->option_interactive && !yes("add '%s'", name)) continue;

    const struct stat *const stp = kovo_entry_stat(entry.get());
    if (stp == nullptr) kofe_out_of_memory();
    const struct stat st = *stp;
    if (ktape->incremental != nullptr && S_ISDIR(st.st_mode) &&
        !incremental_dumpdir(ktape, entry.get(), name, access, &st)) {
      kofe_warnc(errno, "%s: Cannot list directory", name);
      ktape->return_value = 1;
    }

    if (is_directory_entry(walked) && !choice.tagged) enter_walked(ktape, walked);

    // The entry's name changes with the edits, and the entry goes to the
    // writer: the progress line keeps the name as walked.
    const std::string walked_name = ktape->progress != nullptr ? name : "";
    if (edit_pathname(ktape, entry.get()) != 0) continue;

    if (ktape->verbose) {
      kofe_progress_clear(ktape->progress);
      safe_fprintf(verbose_stream(ktape), "a %s", kofe_entry_text(kovo_entry_pathname, entry.get()));
    }

    if (kovo_entry_filetype(entry.get()) != KOVO_FILETYPE_REG)
      kovo_entry_set_size(entry.get(), 0);
    else if (kovo_entry_nlink(entry.get()) > 1 && resolver_holds_entries(a))
      make_source_path_absolute(entry.get(), access);

    links_note(ktape, entry.get());
    state->follow_links = logical;
    // Entries a link resolver holds back are opened again when written;
    // with -w a file is opened again once the answer is yes, and checked
    // to be the one the walk saw.
    state->prepared_fd =
        resolver_holds_entries(a) || ktape->option_interactive ? -1 : kovo_read_disk_current_fd(disk);
    state->prepared_entry = entry.get();
    spare.reset(write_linkified(ktape, a, entry.release()));
    state->prepared_fd = -1;
    state->prepared_entry = nullptr;

    if (ktape->verbose) std::fprintf(verbose_stream(ktape), "\n");
    kofe_progress_update(ktape->progress, state->data_done, walked_name.c_str());
    checkpoint(ktape, kovo_position_compressed(a), true);
  }
  kovo_read_close(disk);
  kovo_read_disk_set_metadata_filter_callback(disk, nullptr, nullptr);
}

// ---- copying another archive (@archive) ----

static void append_archive_filename(struct ktape *ktape, struct kovo *a, const char *filename) {
  reader_ptr ina(kovo_read_new());
  if (!ina) kofe_errc(1, ENOMEM, "Can't allocate reader");
  kofe_check_result(ina.get(), kovo_read_support_format_all(ina.get()));
  kofe_check_result(ina.get(), kovo_read_support_compression_all(ina.get()));
  kofe_passphrase_to_reader(ina.get());
  kofe_limit_apply(ina.get(), ktape->limits);
  if (std::strcmp(filename, "-") == 0) filename = nullptr; // standard input
  if (kovo_read_open_file(ina.get(), filename, kDefaultBlockSize) != KOVO_OK) {
    kofe_warnc(0, "%s", kofe_error_text(ina.get()));
    ktape->return_value = 1;
    return;
  }

  for (;;) {
    struct kovo_entry *in_entry = nullptr;
    const int rh = kovo_read_next_header(ina.get(), &in_entry);
    if (rh == KOVO_EOF) break;
    if (rh == KOVO_RETRY) { // a damaged header was passed over
      kofe_warnc(0, "%s", kofe_error_text(ina.get()));
      continue;
    }
    if (rh == KOVO_WARN)
      kofe_warnc(0, "%s", kofe_error_text(ina.get()));
    else if (rh != KOVO_OK) {
      kofe_warnc(0, "%s", kofe_error_text(ina.get()));
      ktape->return_value = 1;
      break;
    }

    const char *const path = kofe_entry_text(kovo_entry_pathname, in_entry);
    const char *const shown = path != nullptr ? path : "";
    // A null status view means it could not be allocated.
    const struct stat *const st = kovo_entry_stat(in_entry);
    if (st == nullptr) kofe_out_of_memory();
    if (!new_enough(ktape, shown, st)) continue;
    if (kofe_excluded(ktape->matching, shown)) continue;
    if (ktape->option_interactive && !yes("copy '%s'", shown)) continue;

    if (ktape->verbose) {
      kofe_progress_clear(ktape->progress);
      safe_fprintf(verbose_stream(ktape), "a %s", shown);
    }
    if (need_report()) report_write(ktape, a, in_entry, 0);
    apply_overrides(ktape, in_entry);

    const int e = kovo_write_header(a, in_entry);
    const bool silenced = e != KOVO_OK && e != KOVO_FATAL && warning_silenced(ktape, a);
    if (e != KOVO_OK && !silenced) report_header(ktape, a, in_entry);
    if (e == KOVO_FATAL) std::exit(1);
    if (e < KOVO_WARN) {
      if (!silenced) ktape->return_value = 1;
    } else if (kovo_entry_size(in_entry) > 0) {
      ssize_t len;
      while ((len = kovo_read_data(ina.get(), ktape->buff, kBuffSize)) > 0) {
        const ssize_t w = kovo_write_data(a, ktape->buff, static_cast<size_t>(len));
        if (w < len) {
          kofe_warnc(system_code(a), "%s", kofe_error_text(a));
          std::exit(1);
        }
      }
      if (len < 0) {
        if (ktape->verbose) std::fprintf(verbose_stream(ktape), "\n");
        kofe_warnc(0, "%s", kofe_error_text(ina.get()));
        ktape->return_value = 1;
        // An entry that failed alone (a file a specification names that
        // cannot be opened) is padded out; the entries after it may work.
        if (len == KOVO_FAILED) continue;
        break;
      }
    }
    if (ktape->verbose) std::fprintf(verbose_stream(ktape), "\n");
  }
}

// ---- the shared writing routine ----

static void write_names_from_file(struct ktape *ktape, struct kovo *a) {
  struct kofe_line_reader *const lr = kofe_line_reader(ktape->names_from_file, ktape->option_null);
  const char *line;
  while ((line = kofe_line_reader_next(lr)) != nullptr) {
    if (ktape->next_line_is_dir) {
      set_chdir(ktape, line);
      ktape->next_line_is_dir = false;
    } else if (!ktape->option_null && std::strcmp(line, "-C") == 0) {
      ktape->next_line_is_dir = true;
    } else {
      if (line[0] != '/') do_chdir(ktape);
      write_hierarchy(ktape, a, line);
    }
  }
  kofe_line_reader_free(lr);
  if (ktape->next_line_is_dir)
    kofe_errc(1, errno, "Unexpected end of filename list; directory expected after -C");
}

// The operands in order; false after a "-C" without its directory.
// The status line's total when creating: the sizes of the regular files
// below the operands, found by a quick walk that follows the -C changes as
// the real walk will. -1 (no total) with an "@archive" operand, or when
// the walk takes longer than a moment.
static int64_t operands_size(struct ktape *ktape) {
  static int64_t sum;
  static int visited;
  static struct timespec started;
  sum = 0;
  visited = 0;
  clock_gettime(CLOCK_MONOTONIC, &started);
  std::string dir = ktape->pending_chdir != nullptr ? ktape->pending_chdir : "";
  auto join = [](const std::string &base, const char *name) {
    if (name[0] == '/' || base.empty()) return std::string(name);
    return base + "/" + name;
  };
  for (int i = 0; i < ktape->argc; ++i) {
    const char *arg = ktape->argv[i];
    if (std::strncmp(arg, "-C", 2) == 0) {
      const char *d = arg + 2;
      if (*d == '\0') {
        if (i + 1 >= ktape->argc) return -1;
        d = ktape->argv[++i];
      }
      dir = join(dir, d);
      continue;
    }
    if (arg[0] == '@') return -1;
    const std::string path = join(dir, arg);
    const int r = nftw(
        path.c_str(),
        [](const char *, const struct stat *st, int type, struct FTW *) {
          if (type == FTW_F && S_ISREG(st->st_mode)) sum += st->st_size;
          if (++visited % 1024 == 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - started.tv_sec >= 2) return 1;
          }
          return 0;
        },
        32, FTW_PHYS);
    if (r == 1) return -1;
  }
  return sum;
}

static bool write_operands(struct ktape *ktape, struct kovo *a) {
  for (int i = 0; i < ktape->argc; ++i) {
    const char *const arg = ktape->argv[i];
    if (std::strncmp(arg, "-C", 2) == 0) {
      const char *dir = arg + 2;
      if (*dir == '\0') {
        if (i + 1 >= ktape->argc) {
          kofe_warnc(0, "%s", "Missing argument for -C");
          ktape->return_value = 1;
          return false;
        }
        dir = ktape->argv[++i];
      }
      set_chdir(ktape, dir);
      continue;
    }
    if (arg[0] != '/' && std::strncmp(arg, "@/", 2) != 0) do_chdir(ktape);
    if (arg[0] == '@')
      append_archive_filename(ktape, a, arg + 1);
    else
      write_hierarchy(ktape, a, arg);
  }
  return true;
}

// Uncompressed output to a pipe or device goes out a block per write. Read
// a block at a time too, the reader of the pipe takes each block while the
// next is read; a large read first would leave it idle while the pipe's
// small buffer then holds up the writes, and the two would take turns.
// A file or a compressor takes large pieces.
static size_t read_piece(const struct ktape *ktape, struct kovo *a) {
  const int block = kovo_write_get_bytes_per_block(a);
  if (kovo_compression(a) != KOVO_COMPRESSION_NONE || block <= 0 || static_cast<size_t>(block) > kBuffSize)
    return kBuffSize;
  struct stat st;
  const bool to_stdout = ktape->filename == nullptr || std::strcmp(ktape->filename, "-") == 0;
  if ((to_stdout ? fstat(STDOUT_FILENO, &st) : stat(ktape->filename, &st)) != 0) return kBuffSize;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ? static_cast<size_t>(block)
                                                                             : kBuffSize;
}

void write_archive(struct kovo *a, struct ktape *ktape) {
  write_state run_state;
  state = &run_state;

  ktape->buff = static_cast<char *>(std::malloc(kBuffSize));
  if (ktape->buff == nullptr) kofe_errc(1, 0, "cannot allocate memory");
  run_state.read_piece = read_piece(ktape, a);
  ktape->resolver = kovo_entry_linkresolver_new();
  if (ktape->resolver == nullptr) kofe_errc(1, 0, "cannot create link resolver");
  kovo_entry_linkresolver_set_strategy(ktape->resolver, kovo_format(a));
  ktape->diskreader = kovo_read_disk_new();
  if (ktape->diskreader == nullptr) kofe_errc(1, 0, "Cannot create read_disk object");
  // --numeric-owner stores ids without names.
  if (!ktape->option_numeric_owner)
    kofe_check_result(ktape->diskreader, kovo_read_disk_set_standard_lookup(ktape->diskreader));
  int walk_flags = ktape->readdisk_flags;
  if (ktape->option_sort_names) walk_flags |= KOVO_READDISK_SORT_NAMES;
  if (ktape->option_dont_traverse_mounts) walk_flags |= KOVO_READDISK_NO_TRAVERSE_MOUNTS;
  kovo_read_disk_set_behavior(ktape->diskreader, walk_flags);

  if (ktape->option_progress)
    ktape->progress = kofe_progress_start(ktape->names_from_file == nullptr ? operands_size(ktape) : -1);

  if (ktape->names_from_file != nullptr) write_names_from_file(ktape, a);

  if (write_operands(ktape, a)) {
    // Links of files whose other links never came: the resolver has kept
    // them back and hands them out now.
    state->follow_links = ktape->symlink_mode == 'L';
    for (;;) {
      struct kovo_entry *e = nullptr;
      struct kovo_entry *f = nullptr;
      kovo_entry_linkify(ktape->resolver, &e, &f);
      if (e == nullptr) break;
      write_entry_backend(ktape, a, e);
      kovo_entry_free(e);
    }
    const bool closed = kovo_write_close(a) == KOVO_OK;
    state_close_failed = !closed;
    checkpoint(ktape, kovo_position_compressed(a), true, true);
    if (ktape->checkpoint_action == 'd' && ktape->checkpoints_done > 0) std::fputc('\n', stderr);
    kofe_progress_finish(ktape->progress, state->data_done, closed && ktape->return_value == 0);
    ktape->progress = nullptr;
    if (!closed) {
      kofe_warnc(system_code(a), "%s", kofe_error_text(a));
      ktape->return_value = 1;
    }
    links_report(ktape);
    if (closed && ktape->option_remove_files) remove_written(ktape);
  }
  kofe_progress_finish(ktape->progress, state->data_done, false);
  ktape->progress = nullptr;

  std::free(ktape->buff);
  ktape->buff = nullptr;
  kovo_entry_linkresolver_free(ktape->resolver);
  ktape->resolver = nullptr;
  kovo_read_finish(ktape->diskreader);
  ktape->diskreader = nullptr;
  if (ktape->option_totals)
    std::fprintf(stderr, "Total bytes written: %s\n", tar_i64toa(kovo_position_compressed(a)));
  kovo_write_finish(a);
  state = nullptr;
}

// ---- the three modes ----

static void set_block_size(struct ktape *ktape, struct kovo *a) {
  if (ktape->bytes_per_block != 0) {
    // The archive then ends on a whole block.
    kovo_write_set_bytes_per_block(a, ktape->bytes_per_block);
    kovo_write_set_bytes_in_last_block(a, ktape->bytes_per_block);
  } else {
    kovo_write_set_bytes_per_block(a, kDefaultBlockSize);
  }
}

static struct kovo *new_writer(void) {
  struct kovo *const a = kovo_write_new();
  if (a == nullptr) kofe_errc(1, ENOMEM, "Cannot allocate archive writer");
  return a;
}

// Compression and decompression may run child programs; one that dies
// early must show up as a write error, not kill us. So must a reader of
// standard output that goes away.
static void ignore_sigpipe(void) { std::signal(SIGPIPE, SIG_IGN); }

void tar_mode_c(struct ktape *ktape) {
  if (ktape->argc == 0 && ktape->names_from_file == nullptr)
    kofe_errc(1, 0, "no files or directories specified");
  ignore_sigpipe();

  struct kovo *const a = new_writer();
  // An explicit --format wins over -a.
  if (ktape->create_format == nullptr && ktape->option_auto_compress)
    ktape->create_format = format_from_suffix(ktape->filename);
  if (ktape->create_format == nullptr) {
    kofe_check_result(a, kovo_write_set_format_pax_restricted(a));
    ktape->create_format = "pax restricted";
  } else if (kovo_write_set_format_by_name(a, ktape->create_format) != KOVO_OK) {
    std::fprintf(stderr, "Can't use format %s: %s\n", ktape->create_format, kofe_error_text(a));
    usage();
  }
  set_block_size(ktape, a);
  set_compression(ktape, a);
  // A reproducible archive carries no time of the run: gzip then writes
  // none into its header.
  if ((ktape->have_mtime || std::getenv("SOURCE_DATE_EPOCH") != nullptr) &&
      kovo_compression(a) == KOVO_COMPRESSION_GZIP)
    kofe_check_result(a, kovo_write_set_options(a, "gzip:!timestamp"));

  if (ktape->option_options != nullptr && kovo_write_set_options(a, ktape->option_options) != KOVO_OK) {
    // The writer holds the format's state: released before the exit.
    const std::string message = kofe_error_text(a);
    kovo_write_finish(a);
    kofe_errc(1, 0, "%s", message.c_str());
  }
  kofe_passphrase_to_writer(a);
  if (kovo_write_open_file(a, ktape->filename) != KOVO_OK) kofe_errc(1, 0, "%s", error_with_reason(a));
  const bool incremental = ktape->listed_incremental != nullptr || ktape->option_incremental;
  if (incremental) incremental_begin(ktape);
  write_archive(a, ktape);
  if (incremental) incremental_end(ktape);
}

// What append and update need before they touch the archive.
static void test_for_append(struct ktape *ktape) {
  if (ktape->argc == 0 && ktape->names_from_file == nullptr)
    kofe_errc(1, 0, "no files or directories specified");
  if (ktape->filename == nullptr) kofe_errc(1, 0, "Cannot append to stdout.");
  if (ktape->create_compression != '\0' || ktape->compress_program != nullptr)
    kofe_errc(1, 0, "Cannot append to %s with compression", ktape->filename);
  struct stat st;
  if (stat(ktape->filename, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
    kofe_errc(1, 0, "Cannot append to %s: not a regular file.", ktape->filename);
}

// Reads the existing archive to its end: returns the offset of its end
// marker and sets *format to the tar variant of its last member. With a
// dir, records every member's name and time for update mode.
//
// Members are never overwritten: a header that reads with a warning, or a
// damaged one the reader passes over, does not end the scan, and an
// archive that cannot be read to its end marker is refused.
static int64_t scan_archive(struct ktape *ktape, struct kovo *ra, int *format, struct kovo_dir *dir) {
  const char *const path = ktape->filename;
  for (;;) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(ra, &entry);
    if (kovo_compression(ra) != KOVO_COMPRESSION_NONE) {
      kovo_read_finish(ra);
      close(ktape->fd);
      kofe_errc(1, 0, "Cannot append to compressed archive.");
    }
    if (r == KOVO_EOF) break;
    if (r == KOVO_RETRY) continue;
    if (r != KOVO_OK && r != KOVO_WARN)
      kofe_errc(1, system_code(ra), "Can't read archive %s: %s", path, kofe_error_text(ra));
    *format = kovo_format(ra);
    if (dir != nullptr) {
      const char *const name = kofe_entry_text(kovo_entry_pathname, entry);
      if (name != nullptr) dir_record(dir, name, kovo_entry_mtime(entry), kovo_entry_mtime_nsec(entry));
    }
  }
  return kovo_read_header_position(ra);
}

// The writer for appending: the archive's own tar variant (GNU tar's
// written as ustar), an empty file getting restricted pax.
static int append_format(int format) {
  if (format == KOVO_FORMAT_TAR_GNUTAR) return KOVO_FORMAT_TAR_USTAR;
  if (format == KOVO_FORMAT_EMPTY) return KOVO_FORMAT_TAR_PAX_RESTRICTED;
  return format;
}

static void append_or_update(struct ktape *ktape, bool update) {
  test_for_append(ktape);
  ignore_sigpipe();
  const char *const path = ktape->filename;
  int format = KOVO_FORMAT_TAR_PAX_RESTRICTED;

  ktape->fd = update ? open(path, O_RDWR | O_CLOEXEC) : open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (ktape->fd < 0) kofe_errc(1, errno, "Cannot open %s", path);

  struct kovo_dir dir {};
  int64_t end_offset;
  {
    struct kovo *const ra = kovo_read_new();
    if (ra == nullptr) kofe_errc(1, ENOMEM, "Can't allocate reader");
    kofe_check_result(ra, kovo_read_support_compression_all(ra));
    kofe_check_result(ra, kovo_read_support_format_tar(ra));
    // An empty file is an archive without members.
    kofe_check_result(ra, kovo_read_support_format_empty(ra));
    const size_t block = update && ktape->bytes_per_block != 0 ? static_cast<size_t>(ktape->bytes_per_block)
                                                               : static_cast<size_t>(kDefaultBlockSize);
    if (kovo_read_open_fd(ra, ktape->fd, block) != KOVO_OK) {
      if (update) kofe_errc(1, 0, "Can't open %s: %s", path, kofe_error_text(ra));
      kofe_errc(1, system_code(ra), "Can't read archive %s: %s", path, kofe_error_text(ra));
    }
    if (update) ktape->kovo_dir = &dir;
    end_offset = scan_archive(ktape, ra, &format, update ? &dir : nullptr);
    kovo_read_finish(ra);
  }

  struct kovo *const a = new_writer();
  kofe_check_result(a, kovo_write_set_compression_none(a));
  if (!update && ktape->create_format != nullptr) {
    kofe_check_result(a, kovo_write_set_format_by_name(a, ktape->create_format));
    const int base = format & KOVO_FORMAT_BASE_MASK;
    if (base != (kovo_format(a) & KOVO_FORMAT_BASE_MASK) && base != KOVO_FORMAT_EMPTY)
      kofe_errc(1, 0, "Format %s is incompatible with the archive %s.", ktape->create_format, path);
  } else if (kovo_write_set_format(a, append_format(format)) != KOVO_OK) {
    kofe_errc(1, 0, "%s", kofe_error_text(a));
  }
  if (update) set_block_size(ktape, a);

  if (lseek(ktape->fd, end_offset, SEEK_SET) < 0) kofe_errc(1, errno, "Could not seek to archive end");
  if (ktape->option_options != nullptr && kovo_write_set_options(a, ktape->option_options) != KOVO_OK)
    kofe_errc(1, 0, "%s", kofe_error_text(a));
  kofe_passphrase_to_writer(a);
  if (kovo_write_open_fd(a, ktape->fd) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));

  kofe_rollback_arm(ktape->fd, ktape->filename, end_offset, false);
  write_archive(a, ktape);
  // A failed close left the archive cut short: put it back.
  if (state_close_failed) kofe_rollback_now();
  kofe_rollback_disarm();

  close(ktape->fd);
  ktape->fd = -1;
  if (update) {
    ktape->kovo_dir = nullptr;
    dir_free(&dir);
  }
}

void tar_mode_r(struct ktape *ktape) { append_or_update(ktape, false); }

void tar_mode_u(struct ktape *ktape) { append_or_update(ktape, true); }
