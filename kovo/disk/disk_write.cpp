// Disk writer: turns entries into regular files, directories, hard and
// symbolic links, device nodes and FIFOs, then restores owner, permissions
// and times. Directory permissions and times are deferred to close and
// applied deepest first, so that filling a directory does not undo them.
//
// Every path is resolved one element at a time through directory
// descriptors, and the object is created and finished relative to the
// descriptor of its parent with the *at calls, never by name from the
// current directory. That makes paths of any depth work without changing
// directory, and it means an entry can never reach further than its own
// path says: with KOVO_EXTRACT_SECURE_SYMLINKS every element is opened with
// O_NOFOLLOW, so a symbolic link planted by an earlier entry (x -> /etc
// followed by x/passwd) is refused or, with KOVO_EXTRACT_UNLINK, removed,
// and no element is trusted because an earlier path passed. Hard-link
// targets are resolved the same way. Deferred fix-ups remember the device
// and inode of their directory and are applied through a descriptor opened
// with O_NOFOLLOW, so a directory that was replaced by a link before close
// is left alone.
//
// The descriptors of the directories on the way to the last entry stay
// open for the next one: an archive of many files in one directory would
// otherwise open every element again for every file. An entry reuses the
// levels it shares with the previous entry's directories and opens the
// rest one element at a time, as above; then the cached levels are exactly
// the directories above its own object. So the writer's own work on that
// object (replacing it, removing it, putting a link in its place) never
// touches a cached level, as long as every level was reached by name with
// O_NOFOLLOW and no element is "..". When that does not hold, any removal
// drops the cache. A change of working directory drops it too.
//
// ACLs, extended attributes and file flags are restored on the object the
// writer created, through a descriptor of it: the data descriptor of a
// regular file, a directory opened with O_NOFOLLOW, or an O_PATH descriptor
// of a device or FIFO (named through /proc/self/fd, so nothing is opened
// and nothing waits). A symbolic link's attributes are set by its name in
// the directory descriptor the writer holds, without following it. Flags
// that forbid later changes (immutable, append-only) go on last: after the
// times for a file, and at close with the other fix-ups for a directory.
// As root every attribute namespace is restored; otherwise only user.*,
// the rest being skipped with one warning per run. A file system without
// support for a kind gives one warning per run for that kind.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include "kovo.h"
#include "entry/entry_private.h"
#include "core/core.h"
#include "core/core_string.h"
#include "read/read_private.h"

namespace {

// Work items of `todo` and `deferred`. Owner, times, ACLs, extended
// attributes and file flags share the values of their extract flags.
constexpr int TODO_OWNER = KOVO_EXTRACT_OWNER;
constexpr int TODO_TIMES = KOVO_EXTRACT_TIME;
constexpr int TODO_ACLS = KOVO_EXTRACT_ACL;
constexpr int TODO_FFLAGS = KOVO_EXTRACT_FFLAGS;
constexpr int TODO_XATTR = KOVO_EXTRACT_XATTR;
constexpr int TODO_MODE_FORCE = 0x40000000;
constexpr int TODO_MODE_BASE = 0x20000000;
constexpr int TODO_SUID = 0x10000000;
constexpr int TODO_SUID_CHECK = 0x08000000;
constexpr int TODO_SGID = 0x04000000;
constexpr int TODO_SGID_CHECK = 0x02000000;
constexpr int TODO_MODE = TODO_MODE_BASE | TODO_SUID | TODO_SGID;

// Descriptors of directories on the way to an object only serve as anchors
// for the *at calls, so they need no read permission.
#ifdef O_PATH
constexpr int kDirAnchor = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirAnchor = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A directory whose permissions or times are set at close.
struct fixup_entry {
  fixup_entry *next;
  mode_t mode;
  int64_t atime;
  int64_t birthtime;
  int64_t mtime;
  uint64_t atime_nanos;
  uint64_t birthtime_nanos; // reserved; creation times are not restored
  uint64_t mtime_nanos;
  uint64_t fflags_set;
  // The default ACL of a directory (an acl_t), set at close: in place
  // earlier, it would be inherited by everything extracted into it.
  void *default_acl;
  int fixup;
  kovo_string name;
  // The directory the record is for; the fix-up applies to nothing else.
  dev_t dev;
  ino_t ino;
};

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory descriptor that is either owned or lent by the cache.
class DirRef {
 public:
  DirRef() = default;
  DirRef(const DirRef &) = delete;
  DirRef &operator=(const DirRef &) = delete;
  ~DirRef() { reset(); }
  int get() const { return fd_; }
  bool owned() const { return owned_; }
  void own(int fd) {
    reset();
    fd_ = fd;
    owned_ = true;
  }
  void lend(int fd) {
    reset();
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    owned_ = false;
    return fd;
  }
  void reset() {
    if (owned_ && fd_ >= 0)
      close(fd_);
    fd_ = -1;
    owned_ = false;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// The directories of the last entry's path. Level 0 is the base ("." or
// "/"), level i the directory after the i-th element of `path`, and
// `end[i]` the length of the text of level i in `path`. On a path deeper
// than the levels hold, the last level is the deepest directory the walk
// reached, so that the entries of a deep tree, each one below the last,
// open one directory each rather than every one below the held levels.
struct dir_cache {
  static constexpr size_t kLevels = 32;
  int fd[kLevels];
  size_t end[kLevels];
  size_t levels; // valid levels, 0 when empty
  kovo_string path;
  bool absolute;
  // The working directory that level 0 of a relative path stands for.
  dev_t cwd_dev;
  ino_t cwd_ino;
  // Every level was reached by name, without following a link or "..".
  bool plain;
  // A removal may have changed what a level's path names; the levels are
  // dropped once the header is done.
  bool stale;
};

struct ScopedString {
  kovo_string s{};
  ScopedString() = default;
  ScopedString(const ScopedString &) = delete;
  ScopedString &operator=(const ScopedString &) = delete;
  ~ScopedString() { detail::string_free(&s); }
};

} // namespace

struct kovo_write_disk {
  struct kovo archive;
  mode_t user_umask;
  fixup_entry *fixup_list;
  fixup_entry *current_fixup;
  uid_t user_uid;
  int64_t skip_file_dev;
  int64_t skip_file_ino;
  time_t start_time;
  gid_t (*lookup_gid)(void *, const char *, gid_t);
  void (*cleanup_gid)(void *);
  void *lookup_gid_data;
  uid_t (*lookup_uid)(void *, const char *, uid_t);
  void (*cleanup_uid)(void *);
  void *lookup_uid_data;
  struct stat st;
  struct stat *pst;
  struct kovo_entry *entry;
  const char *name; // the cleaned path; points into _name_data
  kovo_string _name_data;
  int todo;
  int deferred;
  int flags;
  int fd;
  int64_t offset;
  int64_t fd_offset;
  int64_t filesize;
  // A data write failed: the file keeps the length it reached rather than
  // being stretched to the declared size, which would make it look whole.
  bool write_failed;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  // The directory that holds the current object, and the object's last
  // path element; every operation on the object goes through this pair.
  // The descriptor is closed with the object only when it is not one of
  // the cached levels.
  int parent_fd;
  bool parent_owned;
  const char *leaf;
  dir_cache cache;
  // Warnings given once per run: a kind the file system cannot hold, and
  // attribute namespaces that need root.
  bool warned_acl_unsupported;
  bool warned_xattr_unsupported;
  bool warned_fflags_unsupported;
  bool warned_xattr_namespace;
};

namespace {

// Resolution outcome: 0, a system error number that the entry reports as
// "Can't create '%s'", or kRefused when a message has been recorded and the
// entry fails with it alone.
constexpr int kRefused = -1;

// What resolving the directories before the last element may do.
enum class Walk {
  create, // the entry's own path: create missing parents, apply the checks
  lookup, // a hard-link target: nothing is created or removed
  quiet,  // a fix-up at close: nothing is changed and nothing reported
};

kovo_write_disk *disk(struct kovo *a) { return reinterpret_cast<kovo_write_disk *>(a); }

bool secure_symlinks(const kovo_write_disk *a) { return a->flags & KOVO_EXTRACT_SECURE_SYMLINKS; }

// The object is the file that must never be replaced (the archive being
// read). Every step that would remove or rewrite an existing object asks
// first: not only an entry of the same name, but also an entry that needs a
// directory where the archive stands ("a.tar/x") or one that is unlinked
// first (KOVO_EXTRACT_UNLINK).
bool is_skip_file(const kovo_write_disk *a, const struct stat &st) {
  return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
         static_cast<int64_t>(st.st_dev) == a->skip_file_dev &&
         static_cast<int64_t>(st.st_ino) == a->skip_file_ino;
}

// ---- path cleaning -----------------------------------------------------

// Drops empty and "." elements and a trailing "/" in place; ".." stays
// (refused under KOVO_EXTRACT_SECURE_NODOTDOT). A leading "/" stays.
int clean_path(kovo_write_disk *a, kovo_string *path) {
  if (path->length == 0 || path->s[0] == '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FAILED;
  }
  char *const s = path->s;
  const size_t n = std::strlen(s);
  const bool absolute = s[0] == '/';
  char *const first = s + (absolute ? 1 : 0);
  char *out = first;
  size_t i = 0;
  while (i < n) {
    while (i < n && s[i] == '/')
      ++i;
    const size_t start = i;
    while (i < n && s[i] != '/')
      ++i;
    const std::string_view elem(s + start, i - start);
    if (elem.empty() || elem == ".")
      continue;
    if (elem == ".." && (a->flags & KOVO_EXTRACT_SECURE_NODOTDOT)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Path contains '..'");
      return KOVO_FAILED;
    }
    if (out != first)
      *out++ = '/';
    std::memmove(out, elem.data(), elem.size());
    out += elem.size();
  }
  if (out == first && !absolute)
    *out++ = '.';
  *out = '\0';
  path->length = static_cast<size_t>(out - s);
  return KOVO_OK;
}

// ---- fix-up records ----------------------------------------------------

fixup_entry *new_fixup(kovo_write_disk *a, const char *pathname) {
  auto *fe = static_cast<fixup_entry *>(std::calloc(1, sizeof(fixup_entry)));
  if (fe == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate memory for a directory fix-up");
    return nullptr;
  }
  detail::strcpy(&fe->name, pathname);
  fe->next = a->fixup_list;
  a->fixup_list = fe;
  return fe;
}

fixup_entry *current_fixup(kovo_write_disk *a, const char *pathname) {
  if (a->current_fixup == nullptr)
    a->current_fixup = new_fixup(a, pathname);
  return a->current_fixup;
}

// ---- the directory cache -----------------------------------------------

// Closes the levels from `keep` on.
void cache_truncate(dir_cache &c, size_t keep) {
  while (c.levels > keep)
    close(c.fd[--c.levels]);
}

// Forgets every level. The current object's directory, when it is one of
// them, stays open and is closed with the object.
void drop_cache(kovo_write_disk *a) {
  dir_cache &c = a->cache;
  while (c.levels > 0) {
    const int fd = c.fd[--c.levels];
    if (fd == a->parent_fd && !a->parent_owned)
      a->parent_owned = true;
    else
      close(fd);
  }
  c.stale = false;
}

// The writer removed something at or under the current entry's path.
void note_removal(kovo_write_disk *a) {
  a->pst = nullptr;
  if (!a->cache.plain)
    a->cache.stale = true;
}

bool has_dotdot(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..")
      return true;
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The number of cached levels that are directories of `path`, whose
// directory elements end at `dirs_end` (the position of its last "/").
size_t matching_levels(const dir_cache &c, const char *path, bool absolute, size_t dirs_end) {
  if (c.levels == 0 || c.absolute != absolute)
    return 0;
  size_t n = 1;
  while (n < c.levels) {
    const size_t e = c.end[n];
    if (e > dirs_end || path[e] != '/' || std::memcmp(path, c.path.s, e) != 0)
      break;
    ++n;
  }
  return n;
}

// ---- resolving paths ---------------------------------------------------

int open_base(const char *path) { return open(path[0] == '/' ? "/" : ".", kDirAnchor); }

// Makes the missing (or conflicting) directory `elem` in `dirfd`; `cut` is
// its path for messages and for the fix-up that restores the wanted mode.
bool implicit_dir(kovo_write_disk *a, int dirfd, const char *cut, const char *elem) {
  struct stat st;
  if (fstatat(dirfd, elem, &st, 0) == 0) {
    if (S_ISDIR(st.st_mode))
      return true;
    if (a->flags & KOVO_EXTRACT_NO_OVERWRITE) {
      kovo_set_error(&a->archive, EEXIST, "Can't create directory '%s'", cut);
      return false;
    }
    if (unlinkat(dirfd, elem, 0) != 0) {
      kovo_set_error(&a->archive, errno,
                     "Can't create directory '%s': Conflicting file cannot be removed", cut);
      return false;
    }
    note_removal(a);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    kovo_set_error(&a->archive, errno, "Can't test directory '%s'", cut);
    return false;
  }
  // Implicit directories obey the user's umask even with KOVO_EXTRACT_PERM;
  // while extraction runs the owner can always enter and write them.
  const mode_t final_mode = 0777 & ~a->user_umask;
  const mode_t create_mode = (final_mode | 0700) & 0775;
  if (mkdirat(dirfd, elem, create_mode) == 0) {
    if (create_mode != final_mode) {
      fixup_entry *fe = new_fixup(a, cut);
      if (fe == nullptr)
        return false;
      fe->fixup |= TODO_MODE_BASE;
      fe->mode = final_mode;
      if (fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        fe->dev = st.st_dev;
        fe->ino = st.st_ino;
      }
    }
    return true;
  }
  const int err = errno;
  // Made meanwhile, or reached twice as in a/b/../b/c.
  if (fstatat(dirfd, elem, &st, 0) == 0 && S_ISDIR(st.st_mode))
    return true;
  kovo_set_error(&a->archive, err, "Failed to create dir '%s'", cut);
  return false;
}

// Opens the subdirectory `elem` of `dirfd` into `out`; `cut` is the path
// up to and including `elem`.
int enter_dir(kovo_write_disk *a, int dirfd, const char *cut, const char *elem, Walk how,
              int &out) {
  const bool secure = secure_symlinks(a);
  const int oflags = kDirAnchor | (secure ? O_NOFOLLOW : 0);
  out = openat(dirfd, elem, oflags);
  if (out >= 0)
    return 0;
  int err = errno;
  if (err != ENOENT && err != ENOTDIR && err != ELOOP)
    return err;
  struct stat st;
  if (secure && fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (how == Walk::quiet)
      return kRefused;
    if (how == Walk::lookup || !(a->flags & KOVO_EXTRACT_UNLINK)) {
      kovo_set_error(&a->archive, 0, "Cannot extract through symlink %s", cut);
      return kRefused;
    }
    if (unlinkat(dirfd, elem, 0) != 0) {
      kovo_set_error(&a->archive, 0, "Cannot remove intervening symlink %s", cut);
      return kRefused;
    }
    note_removal(a);
    err = ENOENT;
  }
  if (how != Walk::create || (a->flags & KOVO_EXTRACT_NO_AUTODIR))
    return err;
  // The archive standing where a directory must go is never removed.
  if (fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_skip_file(a, st)) {
    kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
    return kRefused;
  }
  // A failed parent leaves its message; the entry then fails with the
  // error its creation would have met.
  if (!implicit_dir(a, dirfd, cut, elem))
    return err;
  out = openat(dirfd, elem, oflags);
  return out < 0 ? errno : 0;
}

// Before an entry's own path is resolved: a relative path's cached levels
// hold only while the working directory is the one they were opened from.
void check_cache_base(kovo_write_disk *a) {
  dir_cache &c = a->cache;
  if (c.levels == 0 || c.absolute)
    return;
  struct stat st;
#ifdef AT_EMPTY_PATH
  // The working directory itself, without looking up ".".
  const int r = fstatat(AT_FDCWD, "", &st, AT_EMPTY_PATH);
#else
  const int r = stat(".", &st);
#endif
  if (r != 0 || st.st_dev != c.cwd_dev || st.st_ino != c.cwd_ino)
    drop_cache(a);
}

// Opens the directory that holds the last element of the cleaned `path`
// into `dir` and sets `leaf_at` to the offset of that element in `path`
// (the element is empty for "/"). The path is cut in place while it is
// walked and put back before return. The entry's own path (Walk::create)
// starts from the cached levels it shares with the previous entry and
// leaves its own directories in the cache; a hard-link target only reads
// the cache, and a fix-up at close does not use it.
int resolve_parent(kovo_write_disk *a, char *path, Walk how, DirRef &dir, size_t &leaf_at) {
  dir_cache &c = a->cache;
  const bool absolute = path[0] == '/';
  char *const last_slash = std::strrchr(path, '/');
  const size_t dirs_end = last_slash != nullptr ? static_cast<size_t>(last_slash - path) : 0;
  leaf_at = last_slash != nullptr ? dirs_end + 1 : 0;

  size_t level = 0;
  if (how == Walk::create) {
    check_cache_base(a);
    level = matching_levels(c, path, absolute, dirs_end);
    cache_truncate(c, level);
    c.plain = secure_symlinks(a) && !has_dotdot(path);
  } else if (how == Walk::lookup) {
    level = matching_levels(c, path, absolute, dirs_end);
  }
  // Levels are added only by the entry's own path, one after the other.
  bool caching = how == Walk::create;
  int cur;
  size_t pos; // where the next element starts
  if (level > 0) {
    cur = c.fd[level - 1];
    pos = level > 1 ? c.end[level - 1] + 1 : (absolute ? 1 : 0);
    dir.lend(cur);
  } else {
    cur = open_base(path);
    if (cur < 0)
      return errno;
    struct stat st;
    if (caching && (absolute || fstat(cur, &st) == 0)) {
      c.absolute = absolute;
      if (!absolute) {
        c.cwd_dev = st.st_dev;
        c.cwd_ino = st.st_ino;
      }
      c.fd[0] = cur;
      c.end[0] = absolute ? 1 : 0;
      c.levels = 1;
      dir.lend(cur);
    } else {
      caching = false;
      dir.own(cur);
    }
    pos = absolute ? 1 : 0;
  }
  int r = 0;
  while (pos < dirs_end) {
    char *const elem = path + pos;
    char *const slash = std::strchr(elem, '/');
    *slash = '\0';
    int next = -1;
    r = enter_dir(a, cur, path, elem, how, next);
    *slash = '/';
    if (r != 0)
      break;
    cur = next;
    pos = static_cast<size_t>(slash - path) + 1;
    if (caching && c.levels == dir_cache::kLevels) {
      // The walk went on from the last level, which it leaves behind.
      close(c.fd[--c.levels]);
    }
    if (caching) {
      c.fd[c.levels] = cur;
      c.end[c.levels] = pos - 1;
      ++c.levels;
      dir.lend(cur);
    } else {
      caching = false;
      dir.own(cur);
    }
  }
  if (how == Walk::create && c.levels > 0)
    detail::strncpy(&c.path, path, c.end[c.levels - 1]);
  return r;
}

const char *leaf_name(const char *path, size_t leaf_at) {
  return path[leaf_at] != '\0' ? path + leaf_at : ".";
}

// ---- status cache ------------------------------------------------------

int lazy_stat(kovo_write_disk *a) {
  if (a->pst != nullptr)
    return KOVO_OK;
  const int r = a->fd >= 0 ? fstat(a->fd, &a->st)
                           : fstatat(a->parent_fd, a->leaf, &a->st, AT_SYMLINK_NOFOLLOW);
  if (r == 0) {
    a->pst = &a->st;
    return KOVO_OK;
  }
  kovo_set_error(&a->archive, errno, "Couldn't stat file");
  return KOVO_WARN;
}

// ---- creating the object -----------------------------------------------

// The resolved target of a hard-link entry.
struct LinkTarget {
  bool present = false;
  int err = 0; // creation error to report instead of linking
  DirRef dir;
  const char *leaf = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  ScopedString path;
};

// Cleans and resolves the hard-link target with the same rules as an entry
// path: ".." refused under KOVO_EXTRACT_SECURE_NODOTDOT, and with
// KOVO_EXTRACT_SECURE_SYMLINKS no symbolic link anywhere, the last element
// included.
int prepare_link_target(kovo_write_disk *a, const char *linkname, LinkTarget &t) {
  t.present = true;
  if (linkname[0] == '\0') {
    t.err = ENOENT;
    return KOVO_OK;
  }
  detail::strcpy(&t.path.s, linkname);
  if (clean_path(a, &t.path.s) != KOVO_OK)
    return KOVO_FAILED;
  size_t leaf_at = 0;
  const int r = resolve_parent(a, t.path.s.s, Walk::lookup, t.dir, leaf_at);
  if (r == kRefused)
    return KOVO_FAILED;
  if (r != 0) {
    t.err = r;
    return KOVO_OK;
  }
  t.leaf = leaf_name(t.path.s.s, leaf_at);
  struct stat st;
  if (fstatat(t.dir.get(), t.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    t.err = errno;
    return KOVO_OK;
  }
  if (S_ISLNK(st.st_mode) && secure_symlinks(a)) {
    kovo_set_error(&a->archive, 0, "Cannot extract through symlink %s", t.path.s.s);
    return KOVO_FAILED;
  }
  if (a->filesize > 0 && is_skip_file(a, st)) {
    kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
    return KOVO_FAILED;
  }
  t.dev = st.st_dev;
  t.ino = st.st_ino;
  t.mode = st.st_mode;
  return KOVO_OK;
}

// Data carried by a hard link is meant for a regular file. Opening a FIFO
// for it would wait for a reader that never comes, and a device node would
// take the bytes to whatever hardware it names; such a link is made
// without its data.
bool data_has_no_place(const kovo_write_disk *a, const LinkTarget &link) {
  return a->filesize > 0 && !S_ISREG(link.mode);
}

// A hard link that carries data rewrites the linked file.
int open_linked_data(kovo_write_disk *a, const LinkTarget &link) {
  if (a->filesize <= 0 || data_has_no_place(a, link)) {
    // The link shares the target's attributes.
    a->todo = 0;
    a->deferred = 0;
    return 0;
  }
  a->fd = openat(a->parent_fd, a->leaf, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  return a->fd < 0 ? errno : 0;
}

// Creates the object; returns 0 or the system error number.
int create_filesystem_object(kovo_write_disk *a, const LinkTarget &link) {
  if (link.present) {
    if (link.err != 0)
      return link.err;
    if (linkat(link.dir.get(), link.leaf, a->parent_fd, a->leaf, 0) != 0)
      return errno;
    return open_linked_data(a, link);
  }
  if (const char *target = kovo_entry_symlink(a->entry); target != nullptr) {
    // A new link is never one of the cached levels, which all exist; with
    // links followed the levels are not trusted past it all the same.
    if (!a->cache.plain)
      a->cache.stale = true;
    return symlinkat(target, a->parent_fd, a->leaf) == 0 ? 0 : errno;
  }

  const mode_t final_mode = a->mode & 07777;
  mode_t mode = final_mode & 0777;
  int r = 0;
  switch (a->mode & KOVO_FILETYPE_MASK) {
  case KOVO_FILETYPE_DIR:
    // While extraction runs the owner can enter and write, others never write.
    mode = (mode | 0700) & 0775;
    r = mkdirat(a->parent_fd, a->leaf, mode);
    if (r == 0) {
      // Directory times are set after their contents.
      a->deferred |= a->todo & TODO_TIMES;
      a->todo &= ~TODO_TIMES;
      if (mode != final_mode || (a->flags & KOVO_EXTRACT_PERM))
        a->deferred |= a->todo & TODO_MODE;
      a->todo &= ~TODO_MODE;
    }
    break;
  case KOVO_FILETYPE_CHR:
    r = mknodat(a->parent_fd, a->leaf, mode | S_IFCHR, kovo_entry_rdev(a->entry));
    break;
  case KOVO_FILETYPE_BLK:
    r = mknodat(a->parent_fd, a->leaf, mode | S_IFBLK, kovo_entry_rdev(a->entry));
    break;
  case KOVO_FILETYPE_FIFO:
    r = mkfifoat(a->parent_fd, a->leaf, mode);
    break;
  default:
    // Regular files and every other type, sockets included.
    a->fd = openat(a->parent_fd, a->leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode);
    r = a->fd < 0 ? -1 : 0;
    break;
  }
  if (r != 0)
    return errno;
  if (mode == final_mode)
    a->todo &= ~TODO_MODE;
  return 0;
}

// The object on disk is older than the entry.
bool older(const struct stat &st, kovo_entry *entry) {
  const int64_t sec = st.st_mtim.tv_sec;
  const int64_t esec = kovo_entry_mtime(entry);
  return sec < esec || (sec == esec && st.st_mtim.tv_nsec < kovo_entry_mtime_nsec(entry));
}

bool entry_is_dir(const kovo_write_disk *a) {
  return (a->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR;
}

// With KOVO_EXTRACT_SECURE_SYMLINKS a symbolic link at the final element is
// removed before the object is made, unless the flags forbid replacing what
// exists, in which case it stays and creation meets it as an existing
// object (creation never follows it). `removed` tells whether it went.
int check_final_symlink(kovo_write_disk *a, bool &removed) {
  struct stat st;
  if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENAMETOOLONG)
      return KOVO_OK; // creation reports what it meets
    kovo_set_error(&a->archive, errno, "Can't stat existing object");
    return KOVO_FAILED;
  }
  if (!S_ISLNK(st.st_mode))
    return KOVO_OK;
  if (a->flags & (KOVO_EXTRACT_NO_OVERWRITE | KOVO_EXTRACT_NO_OVERWRITE_NEWER))
    return KOVO_OK;
  if (unlinkat(a->parent_fd, a->leaf, 0) != 0) {
    kovo_set_error(&a->archive, errno, "Could not remove symlink %s", a->name);
    return KOVO_FAILED;
  }
  note_removal(a);
  removed = true;
  if (kovo_entry_symlink(a->entry) == nullptr || kovo_entry_hardlink(a->entry) != nullptr)
    kovo_set_error(&a->archive, 0, "Removing symlink %s", a->name);
  return KOVO_OK;
}

// No creation call follows a link at its last element: each fails with
// EEXIST on one. So the final-link check can wait for that failure, and
// most entries, whose path is free, skip it. With KOVO_EXTRACT_UNLINK the
// path is cleared before creation, and a hard link resolves its target
// first, so for those the check keeps its place before anything is done.
bool lazy_final_check(const kovo_write_disk *a) {
  return !(a->flags & KOVO_EXTRACT_UNLINK) && kovo_entry_hardlink(a->entry) == nullptr;
}

// The path already names the hard-link target (an entry linked to its own
// name, or a second extraction); removing it first would lose the file.
bool already_linked(kovo_write_disk *a, const LinkTarget &link) {
  struct stat st;
  return link.present && link.err == 0 &&
         fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == link.dev &&
         st.st_ino == link.ino;
}

// Produces the object, dealing with what already stands at the path.
int restore_entry(kovo_write_disk *a) {
  LinkTarget link;
  if (const char *linkname = kovo_entry_hardlink(a->entry); linkname != nullptr) {
    if (prepare_link_target(a, linkname, link) != KOVO_OK)
      return KOVO_FAILED;
  }

  if ((a->flags & KOVO_EXTRACT_UNLINK) && !entry_is_dir(a) && !already_linked(a, link)) {
    struct stat st;
    if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_skip_file(a, st)) {
      kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
      return KOVO_FAILED;
    }
    if (unlinkat(a->parent_fd, a->leaf, 0) != 0 && errno != ENOENT &&
        unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
      kovo_set_error(&a->archive, errno, "Could not unlink");
      return KOVO_FAILED;
    }
    note_removal(a);
  }

  int en = create_filesystem_object(a, link);
  if (en == EEXIST && secure_symlinks(a) && lazy_final_check(a)) {
    bool removed = false;
    if (const int rs = check_final_symlink(a, removed); rs != KOVO_OK)
      return rs;
    if (removed)
      en = create_filesystem_object(a, link);
  }

  if ((en == EISDIR || en == EEXIST) && (a->flags & KOVO_EXTRACT_NO_OVERWRITE)) {
    kovo_set_error(&a->archive, en, "Already exists");
    return KOVO_FAILED;
  }

  if (en == EISDIR) {
    if (unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
      kovo_set_error(&a->archive, errno, "Can't remove already-existing dir");
      return KOVO_FAILED;
    }
    note_removal(a);
    en = create_filesystem_object(a, link);
  } else if (en == EEXIST) {
    // A link to a directory counts as a directory for a directory entry.
    int r = -1;
    if (entry_is_dir(a))
      r = fstatat(a->parent_fd, a->leaf, &a->st, 0);
    if (r != 0 || !entry_is_dir(a))
      r = fstatat(a->parent_fd, a->leaf, &a->st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      kovo_set_error(&a->archive, errno, "Can't stat existing object");
      return KOVO_FAILED;
    }
    a->pst = &a->st;
    const bool is_dir = S_ISDIR(a->st.st_mode);
    if ((a->flags & KOVO_EXTRACT_NO_OVERWRITE_NEWER) && !is_dir && !older(a->st, a->entry)) {
      kovo_set_error(&a->archive, 0, "File on disk is not older; skipping.");
      return KOVO_FAILED;
    }
    if (is_skip_file(a, a->st)) {
      kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
      return KOVO_FAILED;
    }
    if (link.present && link.err == 0 && a->st.st_dev == link.dev && a->st.st_ino == link.ino) {
      en = open_linked_data(a, link);
    } else if (!is_dir) {
      if (unlinkat(a->parent_fd, a->leaf, 0) != 0) {
        kovo_set_error(&a->archive, errno, "Can't unlink already-existing object");
        return KOVO_FAILED;
      }
      note_removal(a);
      en = create_filesystem_object(a, link);
    } else if (!entry_is_dir(a)) {
      if (unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
        kovo_set_error(&a->archive, errno, "Can't remove already-existing dir");
        return KOVO_FAILED;
      }
      note_removal(a);
      en = create_filesystem_object(a, link);
    } else {
      // A directory over a directory stays. Its times are still set after
      // its contents, so that extracting into it does not undo them.
      if (a->mode != a->st.st_mode && (a->todo & TODO_MODE_FORCE))
        a->deferred |= a->todo & TODO_MODE;
      a->deferred |= a->todo & TODO_TIMES;
      a->todo &= ~TODO_TIMES;
      en = 0;
    }
  }

  if (en != 0) {
    kovo_set_error(&a->archive, en, "Can't create '%s'", a->name);
    return KOVO_FAILED;
  }
  a->pst = nullptr;
  if (link.present && data_has_no_place(a, link)) {
    kovo_set_error(&a->archive, 0, "Can't write data through a hard link to a non-regular file");
    return KOVO_WARN;
  }
  return KOVO_OK;
}

// ---- per-entry reset ---------------------------------------------------

void close_object(kovo_write_disk *a) {
  if (a->fd >= 0) {
    close(a->fd);
    a->fd = -1;
  }
  if (a->parent_fd >= 0 && a->parent_owned)
    close(a->parent_fd);
  a->parent_fd = -1;
  a->parent_owned = false;
  a->leaf = nullptr;
}

// ---- finishing an entry ------------------------------------------------

int set_ownership(kovo_write_disk *a) {
  if (a->user_uid != 0 && a->user_uid != a->uid) {
    kovo_set_error(&a->archive, errno, "Can't set UID=%d", static_cast<int>(a->uid));
    return KOVO_WARN;
  }
  if ((a->fd >= 0 && fchown(a->fd, a->uid, a->gid) == 0) ||
      fchownat(a->parent_fd, a->leaf, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) == 0) {
    // The ids are now known to be right.
    a->todo &= ~(TODO_OWNER | TODO_SGID_CHECK | TODO_SUID_CHECK);
    return KOVO_OK;
  }
  kovo_set_error(&a->archive, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                 static_cast<int>(a->gid), a->name);
  return KOVO_WARN;
}

bool entry_is_symlink(kovo_write_disk *a) {
  if (kovo_entry_hardlink(a->entry) != nullptr)
    return false;
  return kovo_entry_symlink(a->entry) != nullptr ||
         (a->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_LNK;
}

int set_mode(kovo_write_disk *a, mode_t mode) {
  int r = KOVO_OK;
  mode &= 07777;
  if (a->todo & TODO_SGID_CHECK) {
    const int r2 = lazy_stat(a);
    if (r2 != KOVO_OK)
      return r2;
    if (a->pst->st_gid != a->gid) {
      mode &= ~S_ISGID;
      if (a->flags & KOVO_EXTRACT_OWNER) {
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't restore SGID bit");
        r = KOVO_WARN;
      }
    }
    if (a->pst->st_uid != a->uid && (a->todo & TODO_SUID)) {
      mode &= ~S_ISUID;
      if (a->flags & KOVO_EXTRACT_OWNER) {
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't restore SUID bit");
        r = KOVO_WARN;
      }
    }
    a->todo &= ~(TODO_SGID_CHECK | TODO_SUID_CHECK);
  } else if (a->todo & TODO_SUID_CHECK) {
    if (a->user_uid != a->uid) {
      mode &= ~S_ISUID;
      if (a->flags & KOVO_EXTRACT_OWNER) {
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't make file SUID");
        r = KOVO_WARN;
      }
    }
    a->todo &= ~TODO_SUID_CHECK;
  }

  // Symbolic links have no permissions of their own; directories get
  // theirs from the fix-up pass.
  if (entry_is_symlink(a) || entry_is_dir(a))
    return r;
  int rc;
  if (a->fd >= 0) {
    rc = fchmod(a->fd, mode);
  } else {
    rc = fchmodat(a->parent_fd, a->leaf, mode, AT_SYMLINK_NOFOLLOW);
    if (rc != 0 && (errno == EOPNOTSUPP || errno == ENOTSUP || errno == ENOSYS)) {
      // Without a way to refuse links, check that it is none first.
      struct stat st;
      if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode))
        rc = fchmodat(a->parent_fd, a->leaf, mode, 0);
    }
  }
  if (rc != 0) {
    kovo_set_error(&a->archive, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
    r = KOVO_WARN;
  }
  return r;
}

// ---- ACLs, extended attributes and file flags ---------------------------

bool unsupported(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY;
}

// Flags after which the object cannot be changed (or only appended to).
constexpr unsigned long kCriticalFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// The created object as the attribute steps reach it.
struct object_ref {
  UniqueFd own;         // a descriptor opened for the attribute steps
  int fd = -1;          // the descriptor to use, -1 for a symbolic link
  bool readable = false; // fd is a real descriptor (not O_PATH)
  char name[64] = {};   // a name for calls that take one
};

// Opens the current object for the attribute steps. A symbolic link is
// named through the directory descriptor the writer holds; calls on that
// name must not follow it.
bool open_object(kovo_write_disk *a, object_ref &o) {
  if (a->fd >= 0) {
    o.fd = a->fd;
    o.readable = true;
  } else if (entry_is_symlink(a)) {
    if (a->parent_fd < 0 || std::strlen(a->leaf) > sizeof o.name - 32)
      return false;
    std::snprintf(o.name, sizeof o.name, "/proc/self/fd/%d/%s", a->parent_fd, a->leaf);
    return true;
  } else {
    if (entry_is_dir(a)) {
      o.own.reset(openat(a->parent_fd, a->leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      o.readable = static_cast<bool>(o.own);
    }
#ifdef O_PATH
    if (!o.own)
      o.own.reset(openat(a->parent_fd, a->leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
#endif
    if (!o.own)
      return false;
    struct stat st;
    // Only the object this entry made: never something put in its place.
    if (fstat(o.own.get(), &st) != 0 || S_ISLNK(st.st_mode) ||
        (st.st_mode & S_IFMT) != (a->mode & S_IFMT))
      return false;
    o.fd = o.own.get();
  }
  std::snprintf(o.name, sizeof o.name, "/proc/self/fd/%d", o.fd);
  return true;
}

// Records a warning of the attribute steps. One entry may have several
// (two refused attributes, or the first ACL and attribute of a run on a
// file system without either); they are joined with "; ".
__attribute__((format(printf, 3, 4))) void attr_error(kovo_write_disk *a, int err,
                                                      const char *fmt, ...) {
  kovo_string &msg = a->archive.error_string;
  if (a->archive.error != nullptr && msg.length > 0)
    detail::string_append(&msg, "; ", 2);
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(&msg, fmt, ap);
  va_end(ap);
  a->archive.kovo_error_number = err;
  a->archive.error = msg.s;
}

// Records the once-per-run warning for a kind the file system cannot hold.
int warn_unsupported(kovo_write_disk *a, bool &warned, const char *what) {
  if (warned)
    return KOVO_OK;
  warned = true;
  attr_error(a, KOVO_ERRNO_FILE_FORMAT, "Cannot restore %s on this file system",
                 what);
  return KOVO_WARN;
}

void free_acl(void *acl) {
  if (acl != nullptr)
    acl_free(acl);
}

struct acl_deleter {
  void operator()(void *p) const { free_acl(p); }
};
using acl_ptr = std::unique_ptr<void, acl_deleter>;

// Builds the ACL of one type from the entry; the owner, owning-group and
// other entries of an access ACL come from the mode being restored.
acl_ptr build_acl(kovo_write_disk *a, int type) {
  acl_ptr acl(acl_init(8));
  if (!acl)
    return acl;
  acl_t p = static_cast<acl_t>(acl.get());
  kovo_entry *e = a->entry;
  bool has_mask = false, has_named = false;
  int etype, perm, tag, id;
  const char *name;
  kovo_entry_acl_reset(e, type);
  while (kovo_entry_acl_next(e, type, &etype, &perm, &tag, &id, &name) == KOVO_OK) {
    if (type == KOVO_ACL_TYPE_ACCESS) {
      if (tag == KOVO_ACL_USER_OBJ)
        perm = (a->mode >> 6) & 7;
      else if (tag == KOVO_ACL_GROUP_OBJ)
        perm = (a->mode >> 3) & 7;
      else if (tag == KOVO_ACL_OTHER)
        perm = a->mode & 7;
    }
    acl_tag_t atag;
    switch (tag) {
    case KOVO_ACL_USER_OBJ: atag = ACL_USER_OBJ; break;
    case KOVO_ACL_USER: atag = ACL_USER; break;
    case KOVO_ACL_GROUP_OBJ: atag = ACL_GROUP_OBJ; break;
    case KOVO_ACL_GROUP: atag = ACL_GROUP; break;
    case KOVO_ACL_MASK: atag = ACL_MASK; break;
    case KOVO_ACL_OTHER: atag = ACL_OTHER; break;
    default: continue;
    }
    acl_entry_t ae;
    if (acl_create_entry(&p, &ae) != 0)
      return acl_ptr();
    acl.release();
    acl.reset(p);
    acl_set_tag_type(ae, atag);
    if (atag == ACL_USER) {
      uid_t uid = a->lookup_uid(a->lookup_uid_data, name, static_cast<uid_t>(id));
      acl_set_qualifier(ae, &uid);
      has_named = true;
    } else if (atag == ACL_GROUP) {
      gid_t gid = a->lookup_gid(a->lookup_gid_data, name, static_cast<gid_t>(id));
      acl_set_qualifier(ae, &gid);
      has_named = true;
    } else if (atag == ACL_MASK) {
      has_mask = true;
    }
    acl_permset_t ps;
    acl_get_permset(ae, &ps);
    acl_clear_perms(ps);
    if (perm & KOVO_ACL_READ)
      acl_add_perm(ps, ACL_READ);
    if (perm & KOVO_ACL_WRITE)
      acl_add_perm(ps, ACL_WRITE);
    if (perm & KOVO_ACL_EXECUTE)
      acl_add_perm(ps, ACL_EXECUTE);
  }
  if (has_named && !has_mask) {
    acl_calc_mask(&p);
    acl.release();
    acl.reset(p);
  }
  return acl;
}

int set_acl_type(kovo_write_disk *a, const object_ref &o, int type) {
  acl_ptr acl = build_acl(a, type);
  errno = ENOMEM;
  const char *const what = type == KOVO_ACL_TYPE_ACCESS ? "ACL" : "default ACL";
  if (acl) {
    acl_t p = static_cast<acl_t>(acl.get());
    const int rc = type == KOVO_ACL_TYPE_ACCESS && o.readable ? acl_set_fd(o.fd, p)
                   : acl_set_file(o.name, type == KOVO_ACL_TYPE_ACCESS ? ACL_TYPE_ACCESS
                                                                       : ACL_TYPE_DEFAULT, p);
    if (rc == 0)
      return KOVO_OK;
  }
  if (unsupported(errno))
    return warn_unsupported(a, a->warned_acl_unsupported, "ACLs");
  attr_error(a, errno, "Can't restore %s for %s", what, a->name);
  return KOVO_WARN;
}

// The access ACL; a directory's default ACL waits for close.
int set_acls(kovo_write_disk *a) {
  kovo_entry *e = a->entry;
  const bool access = kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS) > 0;
  // Symbolic links have no ACLs of their own.
  if (!access || entry_is_symlink(a))
    return KOVO_OK;
  object_ref o;
  if (!open_object(a, o)) {
    attr_error(a, errno, "Can't restore ACL for %s", a->name);
    return KOVO_WARN;
  }
  return set_acl_type(a, o, KOVO_ACL_TYPE_ACCESS);
}

// The ACLs' own attributes. The ACL step restores an ACL from the entry's
// lists, and written again here they would undo what it decided; an
// archive may carry one only as an attribute (GNU tar with --xattrs but
// not --acls), and then it is the ACL, restored when ACLs are asked for.
int acl_xattr_type(std::string_view name) {
  if (name == "system.posix_acl_access")
    return KOVO_ACL_TYPE_ACCESS;
  if (name == "system.posix_acl_default")
    return KOVO_ACL_TYPE_DEFAULT;
  return 0;
}

int set_xattrs(kovo_write_disk *a) {
  kovo_entry *e = a->entry;
  if (kovo_entry_xattr_count(e) == 0)
    return KOVO_OK;
  object_ref o;
  bool opened = false;
  int r = KOVO_OK;
  const char *name;
  const void *value;
  size_t size;
  kovo_entry_xattr_reset(e);
  while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK) {
    const std::string_view n(name);
    if (n.empty())
      continue;
    if (const int type = acl_xattr_type(n); type != 0) {
      if (!(a->todo & TODO_ACLS) || kovo_entry_acl_count(e, type) > 0 || entry_is_symlink(a))
        continue;
    } else if (a->user_uid != 0 && n.substr(0, 5) != "user.") {
      // Without privilege only the user namespace; trusted.*, security.*
      // (security.capability above all) and system.* need root.
      if (!a->warned_xattr_namespace) {
        a->warned_xattr_namespace = true;
        attr_error(a, KOVO_ERRNO_MISC,
                       "Extended attributes outside user.* are restored only by root; "
                       "skipping %s and others like it",
                       name);
        r = KOVO_WARN;
      }
      continue;
    }
    if (a->warned_xattr_unsupported)
      return r;
    // A namespace no file system knows is refused on its own; the file
    // system's answer for it (EOPNOTSUPP) would read as no support at all.
    if (n.substr(0, 5) != "user." && n.substr(0, 8) != "trusted." && n.substr(0, 9) != "security." &&
        n.substr(0, 7) != "system.") {
      attr_error(a, EOPNOTSUPP, "Can't restore extended attribute %s for %s", name,
                     a->name);
      r = KOVO_WARN;
      continue;
    }
    if (!opened) {
      if (!open_object(a, o)) {
        attr_error(a, errno, "Can't restore extended attributes for %s", a->name);
        return KOVO_WARN;
      }
      opened = true;
    }
    const void *v = value != nullptr ? value : "";
    const int rc = o.readable ? fsetxattr(o.fd, name, v, size, 0)
                   : o.fd >= 0 ? setxattr(o.name, name, v, size, 0)
                               : lsetxattr(o.name, name, v, size, 0);
    if (rc == 0)
      continue;
    // A file system without attributes says so for user.* and trusted.*;
    // for the other namespaces it may only lack that one.
    if (unsupported(errno) && (n.substr(0, 5) == "user." || n.substr(0, 8) == "trusted.")) {
      r = detail::combine_status(
          r, warn_unsupported(a, a->warned_xattr_unsupported, "extended attributes"));
      return r;
    }
    attr_error(a, errno, "Can't restore extended attribute %s for %s", name,
                   a->name);
    r = KOVO_WARN;
  }
  return r;
}

// The flags the entry asks for, limited to those the host's table names.
void entry_fflags(kovo_write_disk *a, unsigned long &set, unsigned long &clear) {
  kovo_entry_fflags(a->entry, &set, &clear);
  const unsigned long known = detail::entry_fflags_known();
  set &= known;
  clear &= known & ~set;
}

// Sets the flags `set` and clears `clear` on a regular file or directory
// descriptor, leaving the file system's own flags as they are.
int apply_fflags(kovo_write_disk *a, int fd, unsigned long set, unsigned long clear,
                 const char *name) {
  int cur = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &cur) == 0) {
    const int want = static_cast<int>((static_cast<unsigned int>(cur) | set) & ~clear);
    if (want == cur || ioctl(fd, FS_IOC_SETFLAGS, &want) == 0)
      return KOVO_OK;
  }
  if (unsupported(errno))
    return warn_unsupported(a, a->warned_fflags_unsupported, "file flags");
  attr_error(a, errno, "Can't set file flags for %s", name);
  return KOVO_WARN;
}

// Flags of a regular file or directory, except the critical ones it still
// waits for: those of a file follow its times, those of a directory its
// fix-up at close. Other types cannot be given flags through a descriptor
// (opening a device would act on the device).
int set_fflags(kovo_write_disk *a, bool critical) {
  unsigned long set, clear;
  entry_fflags(a, set, clear);
  set &= critical ? kCriticalFlags : ~kCriticalFlags;
  if (critical)
    clear = 0;
  if ((set == 0 && clear == 0) || a->warned_fflags_unsupported)
    return KOVO_OK;
  if (entry_is_symlink(a) || (!entry_is_dir(a) && a->fd < 0))
    return KOVO_OK;
  object_ref o;
  if (!open_object(a, o) || !o.readable) {
    attr_error(a, errno, "Can't set file flags for %s", a->name);
    return KOVO_WARN;
  }
  return apply_fflags(a, o.fd, set, clear, a->name);
}

struct timespec entry_time(time_t sec, long nsec, bool set, time_t fallback) {
  struct timespec ts;
  ts.tv_sec = set ? sec : fallback;
  ts.tv_nsec = set ? nsec : 0;
  return ts;
}

int set_times(kovo_write_disk *a) {
  kovo_entry *e = a->entry;
  const bool aset = kovo_entry_atime_is_set(e);
  const bool mset = kovo_entry_mtime_is_set(e);
  if (!aset && !mset)
    return KOVO_OK;
  const struct timespec ts[2] = {
      entry_time(kovo_entry_atime(e), kovo_entry_atime_nsec(e), aset, a->start_time),
      entry_time(kovo_entry_mtime(e), kovo_entry_mtime_nsec(e), mset, a->start_time)};
  const int rc = a->fd >= 0 ? futimens(a->fd, ts)
                            : utimensat(a->parent_fd, a->leaf, ts, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    kovo_set_error(&a->archive, errno, "Can't update time for %s", a->name);
    return KOVO_WARN;
  }
  return KOVO_OK;
}

int finish_entry(kovo_write_disk *a) {
  if (a->archive.state & KOVO_STATE_HEADER)
    return KOVO_OK;
  kovo_clear_error(&a->archive);
  int ret = KOVO_OK;

  // Data that ended early or in a hole: make the size right.
  if (a->fd >= 0 && a->filesize >= 0 && a->fd_offset != a->filesize && !a->write_failed) {
    if (ftruncate(a->fd, a->filesize) != 0 && a->filesize == 0) {
      kovo_set_error(&a->archive, errno, "File size could not be restored");
      close_object(a);
      a->archive.state = KOVO_STATE_HEADER;
      return KOVO_FAILED;
    }
    a->pst = nullptr;
    if (const int r = lazy_stat(a); r != KOVO_OK) {
      close_object(a);
      a->archive.state = KOVO_STATE_HEADER;
      return r;
    }
    if (a->st.st_size < a->filesize) {
      // The truncation did not extend the file: write its last byte.
      static const char zero = 0;
      if (lseek(a->fd, a->filesize - 1, SEEK_SET) < 0) {
        kovo_set_error(&a->archive, errno, "Seek failed");
        close_object(a);
        a->archive.state = KOVO_STATE_HEADER;
        return KOVO_FATAL;
      }
      if (write(a->fd, &zero, 1) != 1) {
        kovo_set_error(&a->archive, errno, "Write to restore size failed");
        close_object(a);
        a->archive.state = KOVO_STATE_HEADER;
        return KOVO_FATAL;
      }
    }
    a->pst = nullptr;
  }

  if (a->todo & (TODO_OWNER | TODO_SUID | TODO_SGID)) {
    a->uid = a->lookup_uid(a->lookup_uid_data, kovo_entry_uname(a->entry), kovo_entry_uid(a->entry));
    a->gid = a->lookup_gid(a->lookup_gid_data, kovo_entry_gname(a->entry), kovo_entry_gid(a->entry));
  }
  if (a->todo & TODO_OWNER)
    ret = set_ownership(a);
  if (a->todo & TODO_MODE)
    ret = detail::combine_status(ret, set_mode(a, a->mode));
  if (a->todo & TODO_ACLS)
    ret = detail::combine_status(ret, set_acls(a));
  if (a->todo & TODO_XATTR)
    ret = detail::combine_status(ret, set_xattrs(a));
  if (a->todo & TODO_FFLAGS)
    ret = detail::combine_status(ret, set_fflags(a, false));
  if (a->todo & TODO_TIMES)
    ret = detail::combine_status(ret, set_times(a));
  // Immutable and append-only last: nothing could be changed after them.
  if ((a->todo & TODO_FFLAGS) && a->fd >= 0)
    ret = detail::combine_status(ret, set_fflags(a, true));

  close_object(a);
  kovo_entry_free(a->entry);
  a->entry = nullptr;
  a->archive.state = KOVO_STATE_HEADER;
  return ret;
}

// ---- writing a header --------------------------------------------------

int record_deferred(kovo_write_disk *a) {
  if (!(a->deferred & (TODO_MODE | TODO_TIMES | TODO_FFLAGS | TODO_ACLS)))
    return KOVO_OK;
  // Deferred work is only ever for a directory; through a link it would
  // land somewhere else, so a link found here gets none.
  struct stat st;
  if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return KOVO_OK;
  fixup_entry *fe = current_fixup(a, a->name);
  if (fe == nullptr)
    return KOVO_FAILED;
  fe->dev = st.st_dev;
  fe->ino = st.st_ino;
  kovo_entry *e = a->entry;
  if (a->deferred & TODO_MODE) {
    fe->fixup |= TODO_MODE_BASE;
    fe->mode = a->mode;
    // The ACL is set before this fix-up, and a mode change sets an ACL's
    // mask from the group bits: those must be the mask's, not the group's.
    if ((a->todo & TODO_ACLS) && kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS) > 0) {
      int type, perm, tag, id;
      const char *name;
      kovo_entry_acl_reset(e, KOVO_ACL_TYPE_ACCESS);
      while (kovo_entry_acl_next(e, KOVO_ACL_TYPE_ACCESS, &type, &perm, &tag, &id, &name) ==
             KOVO_OK)
        if (tag == KOVO_ACL_MASK)
          fe->mode = (fe->mode & ~static_cast<mode_t>(070)) | static_cast<mode_t>((perm & 7) << 3);
    }
  }
  if ((a->deferred & TODO_TIMES) && (kovo_entry_mtime_is_set(e) || kovo_entry_atime_is_set(e))) {
    fe->fixup |= TODO_TIMES;
    if (kovo_entry_atime_is_set(e)) {
      fe->atime = kovo_entry_atime(e);
      fe->atime_nanos = static_cast<uint64_t>(kovo_entry_atime_nsec(e));
    } else {
      fe->atime = a->start_time;
      fe->atime_nanos = 0;
    }
    if (kovo_entry_mtime_is_set(e)) {
      fe->mtime = kovo_entry_mtime(e);
      fe->mtime_nanos = static_cast<uint64_t>(kovo_entry_mtime_nsec(e));
    } else {
      fe->mtime = a->start_time;
      fe->mtime_nanos = 0;
    }
  }
  if (a->deferred & TODO_FFLAGS) {
    unsigned long set, clear;
    entry_fflags(a, set, clear);
    fe->fixup |= TODO_FFLAGS;
    fe->fflags_set = set & kCriticalFlags;
  }
  if (a->deferred & TODO_ACLS) {
    acl_ptr acl = build_acl(a, KOVO_ACL_TYPE_DEFAULT);
    if (!acl) {
      kovo_set_error(&a->archive, ENOMEM, "Can't restore default ACL for %s", a->name);
      return KOVO_WARN;
    }
    free_acl(fe->default_acl);
    fe->default_acl = acl.release();
    fe->fixup |= TODO_ACLS;
  }
  return KOVO_OK;
}

int header_body(kovo_write_disk *a) {
  a->todo = TODO_MODE_BASE;
  if (a->flags & KOVO_EXTRACT_PERM) {
    a->todo |= TODO_MODE_FORCE;
    if (a->mode & S_ISGID)
      a->todo |= TODO_SGID | TODO_SGID_CHECK;
    if (a->mode & S_ISUID)
      a->todo |= TODO_SUID | TODO_SUID_CHECK;
  } else {
    a->mode &= ~(S_ISUID | S_ISGID | S_ISVTX);
    a->mode &= ~a->user_umask;
  }
  if (a->flags & KOVO_EXTRACT_OWNER)
    a->todo |= TODO_OWNER;
  if (a->flags & KOVO_EXTRACT_TIME)
    a->todo |= TODO_TIMES;
  if (a->flags & KOVO_EXTRACT_ACL)
    a->todo |= TODO_ACLS;
  if (a->flags & KOVO_EXTRACT_XATTR)
    a->todo |= TODO_XATTR;
  if (a->flags & KOVO_EXTRACT_FFLAGS)
    a->todo |= TODO_FFLAGS;

  DirRef parent;
  size_t leaf_at = 0;
  const int r = resolve_parent(a, a->_name_data.s, Walk::create, parent, leaf_at);
  if (r == kRefused)
    return KOVO_FAILED;
  if (r != 0) {
    kovo_set_error(&a->archive, r, "Can't create '%s'", a->name);
    return KOVO_FAILED;
  }
  a->parent_owned = parent.owned();
  a->parent_fd = parent.release();
  a->leaf = leaf_name(a->name, leaf_at);

  if (secure_symlinks(a) && !lazy_final_check(a)) {
    bool removed = false;
    if (const int rs = check_final_symlink(a, removed); rs != KOVO_OK)
      return rs;
  }
  const int ret = restore_entry(a);
  // A directory's immutable or append-only flag waits for close, after
  // everything inside it has been extracted.
  if (ret >= KOVO_WARN && (a->todo & TODO_FFLAGS) && entry_is_dir(a)) {
    unsigned long set, clear;
    entry_fflags(a, set, clear);
    if (set & kCriticalFlags)
      a->deferred |= TODO_FFLAGS;
  }
  if (ret >= KOVO_WARN && (a->todo & TODO_ACLS) && entry_is_dir(a) &&
      kovo_entry_acl_count(a->entry, KOVO_ACL_TYPE_DEFAULT) > 0)
    a->deferred |= TODO_ACLS;
  return detail::combine_status(ret, record_deferred(a));
}

int disk_header(struct kovo *_a, struct kovo_entry *entry) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                     "kovo_write_disk_header");
  kovo_clear_error(&a->archive);
  if (a->archive.state & KOVO_STATE_DATA) {
    if (finish_entry(a) == KOVO_FATAL)
      return KOVO_FATAL;
  }

  a->pst = nullptr;
  a->current_fixup = nullptr;
  a->deferred = 0;
  close_object(a);
  kovo_entry_free(a->entry);
  a->entry = kovo_entry_clone(entry);
  if (a->entry == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate memory for the entry");
    return KOVO_FAILED;
  }
  a->fd_offset = 0;
  a->offset = 0;
  a->write_failed = false;
  a->uid = a->user_uid;
  a->mode = kovo_entry_mode(a->entry);
  a->filesize = kovo_entry_size_is_set(a->entry) ? kovo_entry_size(a->entry) : -1;
  const char *pathname = kovo_entry_pathname(a->entry);
  detail::strcpy(&a->_name_data, pathname != nullptr ? pathname : "");
  a->name = a->_name_data.s;
  kovo_clear_error(&a->archive);

  if (const int r = clean_path(a, &a->_name_data); r != KOVO_OK)
    return r;
  a->name = a->_name_data.s;

  // The permission bits given to the creation calls are used exactly.
  a->user_umask = umask(0);
  int ret = header_body(a);
  if (a->cache.stale)
    drop_cache(a);
  if (ret >= KOVO_WARN)
    a->archive.state = KOVO_STATE_DATA;
  if (a->fd < 0) {
    kovo_entry_set_size(entry, 0);
    a->filesize = 0;
  }
  umask(a->user_umask);
  return ret;
}

// ---- data --------------------------------------------------------------

ssize_t write_data_block(kovo_write_disk *a, const char *buff, size_t size) {
  if (size == 0)
    return 0;
  if (a->filesize == 0 || a->fd < 0) {
    kovo_set_error(&a->archive, 0, "Attempt to write to an empty file");
    return KOVO_WARN;
  }
  int64_t block_size = 0;
  if (a->flags & KOVO_EXTRACT_SPARSE) {
    if (const int r = lazy_stat(a); r != KOVO_OK)
      return r;
    block_size = a->pst->st_blksize > 0 ? a->pst->st_blksize : 0;
  }
  // Never more than the declared size, and no offset arithmetic that can
  // overflow.
  const uint64_t room = a->filesize >= 0 ? static_cast<uint64_t>(a->filesize - a->offset)
                                         : static_cast<uint64_t>(INT64_MAX - a->offset);
  if (size > room)
    size = static_cast<size_t>(room);
  const size_t kept = size;

  while (size > 0) {
    size_t piece = size;
    if (block_size > 0) {
      const char *p = buff;
      const char *const end = buff + size;
      while (p < end && *p == '\0')
        ++p;
      a->offset += p - buff;
      size -= static_cast<size_t>(p - buff);
      buff = p;
      if (size == 0)
        break;
      // The distance to the next block boundary, counted without forming
      // the boundary itself, which lies past INT64_MAX for a block near
      // the end of the largest file a sparse map can describe.
      const int64_t to_boundary = block_size - a->offset % block_size;
      piece = size;
      if (static_cast<uint64_t>(to_boundary) < piece)
        piece = static_cast<size_t>(to_boundary);
    }
    if (a->offset != a->fd_offset) {
      if (lseek(a->fd, a->offset, SEEK_SET) < 0) {
        kovo_set_error(&a->archive, errno, "Seek failed");
        return KOVO_FATAL;
      }
      a->fd_offset = a->offset;
      a->archive.file_position = a->offset;
      a->archive.raw_position = a->offset;
    }
    const ssize_t w = write(a->fd, buff, piece);
    if (w <= 0) {
      kovo_set_error(&a->archive, w < 0 ? errno : EIO, "Write failed");
      a->write_failed = true;
      return KOVO_WARN;
    }
    buff += w;
    size -= static_cast<size_t>(w);
    a->offset += w;
    a->archive.file_position += w;
    a->archive.raw_position += w;
    a->fd_offset = a->offset;
  }
  return static_cast<ssize_t>(kept - size);
}

ssize_t disk_data(struct kovo *_a, const void *buff, size_t size) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_data");
  return write_data_block(a, static_cast<const char *>(buff), size);
}

ssize_t disk_data_block(struct kovo *_a, const void *buff, size_t size, int64_t offset) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_disk_block");
  if (size == 0)
    return KOVO_OK;
  if (a->filesize == 0 || a->fd < 0) {
    kovo_set_error(&a->archive, 0, "Attempt to write to an empty file");
    return KOVO_WARN;
  }
  // A block that starts outside the file writes nothing.
  if (offset < 0 || (a->filesize >= 0 && offset >= a->filesize)) {
    kovo_set_error(&a->archive, 0, "Write request too large");
    return KOVO_WARN;
  }
  a->offset = offset;
  const ssize_t r = write_data_block(a, static_cast<const char *>(buff), size);
  if (r < 0)
    return r;
  if (static_cast<size_t>(r) < size) {
    kovo_set_error(&a->archive, 0, "Write request too large");
    return KOVO_WARN;
  }
  return KOVO_OK;
}

int disk_finish_entry(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                     "kovo_write_finish_entry");
  return finish_entry(a);
}

// ---- close -------------------------------------------------------------

// Merge sort of the fix-up list by name, descending byte order: a
// directory's contents come before the directory. Records with equal names
// end up oldest first, so the newest is applied last.
fixup_entry *sort_dir_list(fixup_entry *p) {
  if (p == nullptr || p->next == nullptr)
    return p;
  size_t n = 0;
  for (fixup_entry *t = p; t != nullptr; t = t->next)
    ++n;
  fixup_entry *a = p;
  fixup_entry *t = p;
  for (size_t i = 1; i < (n + 1) / 2; ++i)
    t = t->next;
  fixup_entry *b = t->next;
  t->next = nullptr;
  a = sort_dir_list(a);
  b = sort_dir_list(b);
  fixup_entry head{};
  fixup_entry *tail = &head;
  while (a != nullptr && b != nullptr) {
    if (std::strcmp(a->name.s, b->name.s) > 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a != nullptr ? a : b;
  return head.next;
}

// Folds the records of one directory into one, the newer values winning,
// so that each directory is opened once at close. Applied one after the
// other, an earlier record that takes away read permission (mode 0000, as
// an archive that lists a directory twice may ask) would keep a later one
// from opening the directory at all.
void merge_same_dir(fixup_entry *p) {
  while (p != nullptr && p->next != nullptr) {
    fixup_entry *const q = p->next;
    if (std::strcmp(p->name.s, q->name.s) != 0 || p->dev != q->dev || p->ino != q->ino) {
      p = q;
      continue;
    }
    // Equal names sort oldest first: q is the newer record.
    if (q->fixup & TODO_TIMES) {
      p->atime = q->atime;
      p->atime_nanos = q->atime_nanos;
      p->mtime = q->mtime;
      p->mtime_nanos = q->mtime_nanos;
    }
    if (q->fixup & TODO_MODE_BASE)
      p->mode = q->mode;
    if (q->fixup & TODO_FFLAGS)
      p->fflags_set = q->fflags_set;
    if (q->fixup & TODO_ACLS) {
      free_acl(p->default_acl);
      p->default_acl = q->default_acl;
      q->default_acl = nullptr;
    }
    free_acl(q->default_acl);
    p->fixup |= q->fixup;
    p->next = q->next;
    detail::string_free(&q->name);
    std::free(q);
  }
}

bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == kRefused; }

// The directory of the fix-up applied last, kept for the next one.
struct LastFixed {
  UniqueFd dir;
  const char *name = nullptr;
};

// Fix-ups run deepest first, so the next one is often for the parent of the
// last: that parent is reached through the last directory's "..", and the
// identity check that every fix-up makes still decides whether it is the
// recorded directory. Otherwise (or when ".." cannot be looked up) the
// path is walked from the top.
int open_parent_of_last(const LastFixed &last, const fixup_entry *fe) {
  if (!last.dir || last.name == nullptr)
    return -1;
  const char *const slash = std::strrchr(last.name, '/');
  if (slash == nullptr || slash == last.name)
    return -1;
  const size_t n = static_cast<size_t>(slash - last.name);
  if (std::strlen(fe->name.s) != n || std::memcmp(fe->name.s, last.name, n) != 0)
    return -1;
  return openat(last.dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Applies one fix-up through a descriptor of the very directory it was
// recorded for. A directory that is gone or was replaced (by a link or by
// another directory) is skipped; a failure to change it is a warning.
int apply_fixup(kovo_write_disk *a, fixup_entry *fe, LastFixed &last) {
  UniqueFd dir(open_parent_of_last(last, fe));
  last.dir.reset();
  last.name = nullptr;
  if (!dir) {
    DirRef parent;
    size_t leaf_at = 0;
    const int r = resolve_parent(a, fe->name.s, Walk::quiet, parent, leaf_at);
    if (r != 0) {
      if (vanished(r))
        return KOVO_OK;
      kovo_set_error(&a->archive, r, "Can't open directory '%s'", fe->name.s);
      return KOVO_WARN;
    }
    dir.reset(openat(parent.get(), leaf_name(fe->name.s, leaf_at),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) {
    if (vanished(errno))
      return KOVO_OK;
    kovo_set_error(&a->archive, errno, "Can't open directory '%s'", fe->name.s);
    return KOVO_WARN;
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0 || st.st_dev != fe->dev || st.st_ino != fe->ino)
    return KOVO_OK;
  int r = KOVO_OK;
  if (fe->fixup & TODO_TIMES) {
    // Microsecond precision.
    struct timespec ts[2];
    ts[0].tv_sec = fe->atime;
    ts[0].tv_nsec = static_cast<long>(fe->atime_nanos / 1000 * 1000);
    ts[1].tv_sec = fe->mtime;
    ts[1].tv_nsec = static_cast<long>(fe->mtime_nanos / 1000 * 1000);
    if (futimens(dir.get(), ts) != 0) {
      kovo_set_error(&a->archive, errno, "Can't update time for %s", fe->name.s);
      r = KOVO_WARN;
    }
  }
  if (fe->fixup & TODO_MODE_BASE) {
    if (fchmod(dir.get(), fe->mode & 07777) != 0) {
      kovo_set_error(&a->archive, errno, "Can't set permissions to 0%o",
                     static_cast<unsigned>(fe->mode & 07777));
      r = KOVO_WARN;
    }
  }
  if ((fe->fixup & TODO_ACLS) && fe->default_acl != nullptr && !a->warned_acl_unsupported) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", dir.get());
    if (acl_set_file(name, ACL_TYPE_DEFAULT, static_cast<acl_t>(fe->default_acl)) != 0) {
      if (unsupported(errno)) {
        r = detail::combine_status(r, warn_unsupported(a, a->warned_acl_unsupported, "ACLs"));
      } else {
        kovo_set_error(&a->archive, errno, "Can't restore default ACL for %s", fe->name.s);
        r = KOVO_WARN;
      }
    }
  }
  // Immutable and append-only last, so that nothing above is refused.
  if ((fe->fixup & TODO_FFLAGS) && fe->fflags_set != 0 && !a->warned_fflags_unsupported)
    r = detail::combine_status(r, apply_fflags(a, dir.get(), fe->fflags_set, 0, fe->name.s));
  last.dir.reset(dir.release());
  last.name = fe->name.s;
  return r;
}

int disk_close(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                     "kovo_write_disk_close");
  int ret = finish_entry(a);
  close_object(a);
  drop_cache(a);
  fixup_entry *p = sort_dir_list(a->fixup_list);
  merge_same_dir(p);
  a->fixup_list = nullptr;
  a->current_fixup = nullptr;
  fixup_entry *applied = nullptr; // freed one step late: `last` names it
  LastFixed last;
  while (p != nullptr) {
    a->pst = nullptr;
    ret = detail::combine_status(ret, apply_fixup(a, p, last));
    if (applied != nullptr) {
      detail::string_free(&applied->name);
      free_acl(applied->default_acl);
      std::free(applied);
    }
    applied = p;
    p = p->next;
  }
  last.name = nullptr;
  if (applied != nullptr) {
    detail::string_free(&applied->name);
    free_acl(applied->default_acl);
    std::free(applied);
  }
  return ret;
}

int disk_finish(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  const int ret = disk_close(_a);
  if (a->cleanup_gid != nullptr && a->lookup_gid_data != nullptr)
    a->cleanup_gid(a->lookup_gid_data);
  if (a->cleanup_uid != nullptr && a->lookup_uid_data != nullptr)
    a->cleanup_uid(a->lookup_uid_data);
  kovo_entry_free(a->entry);
  detail::string_free(&a->_name_data);
  detail::string_free(&a->cache.path);
  detail::string_free(&a->archive.error_string);
  a->archive.magic = 0;
  delete a;
  return ret;
}

constexpr kovo_vtable disk_vtable = {
    disk_close, disk_finish, disk_header, disk_finish_entry, disk_data, disk_data_block,
};

gid_t trivial_lookup_gid(void *, const char *, gid_t gid) { return gid; }
uid_t trivial_lookup_uid(void *, const char *, uid_t uid) { return uid; }

} // namespace

struct kovo *kovo_write_disk_new(void) {
  auto *a = new (std::nothrow) kovo_write_disk{};
  if (a == nullptr)
    return nullptr;
  a->archive.magic = KOVO_WRITE_DISK_MAGIC;
  a->archive.state = KOVO_STATE_HEADER;
  a->archive.vtable = &disk_vtable;
  a->lookup_uid = trivial_lookup_uid;
  a->lookup_gid = trivial_lookup_gid;
  a->start_time = std::time(nullptr);
  a->user_uid = geteuid();
  a->fd = -1;
  a->parent_fd = -1;
  return &a->archive;
}

int kovo_write_disk_set_options(struct kovo *_a, int flags) {
  kovo_write_disk *a = disk(_a);
  // The cached levels were opened under the old symlink rule.
  if (flags != a->flags)
    drop_cache(a);
  a->flags = flags;
  return KOVO_OK;
}

int kovo_write_disk_set_skip_file(struct kovo *_a, int64_t dev, int64_t ino) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY,
                     "kovo_write_disk_set_skip_file");
  a->skip_file_dev = dev;
  a->skip_file_ino = ino;
  return KOVO_OK;
}

int kovo_write_disk_set_group_lookup(struct kovo *_a, void *private_data,
                                     gid_t (*lookup_gid)(void *, const char *, gid_t),
                                     void (*cleanup_gid)(void *)) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY,
                     "kovo_write_disk_set_group_lookup");
  a->lookup_gid = lookup_gid;
  a->cleanup_gid = cleanup_gid;
  a->lookup_gid_data = private_data;
  return KOVO_OK;
}

int kovo_write_disk_set_user_lookup(struct kovo *_a, void *private_data,
                                    uid_t (*lookup_uid)(void *, const char *, uid_t),
                                    void (*cleanup_uid)(void *)) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY,
                     "kovo_write_disk_set_user_lookup");
  a->lookup_uid = lookup_uid;
  a->cleanup_uid = cleanup_uid;
  a->lookup_uid_data = private_data;
  return KOVO_OK;
}

// Copies `length` bytes that lie at `in_offset` of the open file `in_fd`
// into the current file at entry offset `offset`, inside the kernel
// (copy_file_range), without passing them through user memory. Returns the
// bytes copied (fewer only at the end of the input), 0 when the kernel
// cannot copy between these files (the caller then writes the bytes as
// usual), or a negative status with the error set as a data write sets it.
// Not used for sparse extraction, which looks at every byte for zeros.
ssize_t detail::write_disk_copy_range(struct kovo *_a, int in_fd, int64_t in_offset, int64_t offset,
                                     size_t length) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_disk_block");
  if (length == 0 || a->fd < 0 || a->filesize == 0 || (a->flags & KOVO_EXTRACT_SPARSE) != 0 || offset < 0 ||
      (a->filesize >= 0 && offset >= a->filesize))
    return 0;
  if (a->filesize >= 0 && static_cast<uint64_t>(a->filesize - offset) < length)
    length = static_cast<size_t>(a->filesize - offset);
  loff_t in = in_offset;
  loff_t out = offset;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = copy_file_range(in_fd, &in, a->fd, &out, length - done, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
         errno == ETXTBSY || errno == EPERM))
      return 0;
    if (n < 0) {
      kovo_set_error(&a->archive, errno, "Write failed");
      return KOVO_WARN;
    }
    if (n == 0)
      break;
    done += static_cast<size_t>(n);
  }
  // The descriptor's own offset did not move; the next write seeks.
  a->offset = out;
  a->archive.file_position = out;
  a->archive.raw_position = out;
  return static_cast<ssize_t>(done);
}
