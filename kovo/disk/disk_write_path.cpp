// Disk writer paths: cleaning an entry's path and resolving it to the
// directory that holds its last element.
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
// drops the cache. A change of working directory drops it too (the caller
// of a parallel writer keeps its directory).

#include "disk/disk_write_private.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace kovo_lib::detail::disk_writer {

namespace {

// Descriptors of directories on the way to an object only serve as anchors
// for the *at calls, so they need no read permission.
#ifdef O_PATH
constexpr int kDirAnchor = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirAnchor = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

} // namespace

// ---- path cleaning -----------------------------------------------------

bool kept_dir_symlink(kovo_write_disk *a, int dirfd, const char *elem) {
  if (!(a->flags & KOVO_EXTRACT_KEEP_DIR_SYMLINK)) return false;
  struct stat lst, st;
  if (fstatat(dirfd, elem, &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(lst.st_mode)) return false;
  if (fstatat(dirfd, elem, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const auto &m : a->made_links)
    if (m.dev == lst.st_dev && m.ino == lst.st_ino) return false;
  return true;
}

int clean_path(kovo_write_disk *a, kovo_string *path) {
  if (path->length == 0 || path->s[0] == '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FAILED;
  }
  char *const s = path->s;
  const size_t n = std::strlen(s);
  const bool absolute = s[0] == '/';
  if (absolute && (a->flags & KOVO_EXTRACT_SECURE_NOABSOLUTEPATHS)) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Path is absolute");
    return KOVO_FAILED;
  }
  char *const first = s + (absolute ? 1 : 0);
  char *out = first;
  size_t i = 0;
  while (i < n) {
    while (i < n && s[i] == '/') ++i;
    const size_t start = i;
    while (i < n && s[i] != '/') ++i;
    const std::string_view elem(s + start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == ".." && (a->flags & KOVO_EXTRACT_SECURE_NODOTDOT)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Path contains '..'");
      return KOVO_FAILED;
    }
    if (out != first) *out++ = '/';
    std::memmove(out, elem.data(), elem.size());
    out += elem.size();
  }
  if (out == first && !absolute) *out++ = '.';
  *out = '\0';
  path->length = static_cast<size_t>(out - s);
  return KOVO_OK;
}

// ---- the directory cache -----------------------------------------------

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

void note_removal(kovo_write_disk *a) {
  a->pst = nullptr;
  if (!a->cache.plain) a->cache.stale = true;
}

namespace {

// Closes the levels from `keep` on.
void cache_truncate(dir_cache &c, size_t keep) {
  while (c.levels > keep) close(c.fd[--c.levels]);
}

bool has_dotdot(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

// The number of cached levels that are directories of `path`, whose
// directory elements end at `dirs_end` (the position of its last "/").
size_t matching_levels(const dir_cache &c, const char *path, bool absolute, size_t dirs_end) {
  if (c.levels == 0 || c.absolute != absolute) return 0;
  size_t n = 1;
  while (n < c.levels) {
    const size_t e = c.end[n];
    if (e > dirs_end || path[e] != '/' || std::memcmp(path, c.path.s, e) != 0) break;
    ++n;
  }
  return n;
}

// ---- resolving paths ---------------------------------------------------

int open_base(const char *path) { return open(path[0] == '/' ? "/" : ".", kDirAnchor); }

// Makes the missing (or conflicting) directory `elem` in `dirfd`; `cut` is
// its path for messages and for the fix-up that restores the wanted mode.
// Every outcome but `made` has its message recorded.
enum class Made { made, failed, no_memory };
Made implicit_dir(kovo_write_disk *a, int dirfd, const char *cut, const char *elem) {
  struct stat st;
  if (fstatat(dirfd, elem, &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return Made::made;
    if (a->flags & KOVO_EXTRACT_NO_OVERWRITE) {
      kovo_set_error(&a->archive, EEXIST, "Can't create directory '%s'", cut);
      return Made::failed;
    }
    if (unlinkat(dirfd, elem, 0) != 0) {
      kovo_set_error(&a->archive, errno, "Can't create directory '%s': Conflicting file cannot be removed",
                     cut);
      return Made::failed;
    }
    note_removal(a);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    detail::set_system_error(&a->archive, errno, "Can't test directory '%s'", cut);
    return Made::failed;
  }
  // Implicit directories obey the user's umask even with KOVO_EXTRACT_PERM;
  // while extraction runs the owner can always enter and write them.
  const mode_t final_mode = 0777 & ~a->user_umask;
  const mode_t create_mode = (final_mode | 0700) & 0775;
  if (mkdirat(dirfd, elem, create_mode) == 0) {
    if (create_mode != final_mode) {
      fixup_entry *fe = new_fixup(a, cut);
      if (fe == nullptr) return Made::no_memory;
      fe->fixup |= TODO_MODE_BASE;
      fe->mode = final_mode;
      if (fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        fe->dev = st.st_dev;
        fe->ino = st.st_ino;
      }
    }
    return Made::made;
  }
  const int err = errno;
  // Made meanwhile, or reached twice as in a/b/../b/c.
  if (fstatat(dirfd, elem, &st, 0) == 0 && S_ISDIR(st.st_mode)) return Made::made;
  detail::set_system_error(&a->archive, err, "Failed to create dir '%s'", cut);
  return Made::failed;
}

// Opens the subdirectory `elem` of `dirfd` into `out`; `cut` is the path
// up to and including `elem`.
int enter_dir(kovo_write_disk *a, int dirfd, const char *cut, const char *elem, Walk how, int &out) {
  const bool secure = secure_symlinks(a);
  const int oflags = kDirAnchor | (secure ? O_NOFOLLOW : 0);
  out = openat(dirfd, elem, oflags);
  if (out >= 0) return 0;
  int err = errno;
  if (err != ENOENT && err != ENOTDIR && err != ELOOP) return err;
  struct stat st;
  if (secure && fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (kept_dir_symlink(a, dirfd, elem)) {
      // The levels past a followed link are not trusted for removals. A
      // fix-up at close goes through it too: it applies only to the
      // directory whose device and inode it recorded.
      a->cache.plain = false;
      out = openat(dirfd, elem, kDirAnchor);
      return out < 0 ? errno : 0;
    }
    if (how == Walk::quiet) return kRefused;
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
  if (how != Walk::create || (a->flags & KOVO_EXTRACT_NO_AUTODIR)) return err;
  // The archive standing where a directory must go is never removed.
  if (fstatat(dirfd, elem, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_skip_file(a, st)) {
    kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
    return kRefused;
  }
  // A failed parent leaves its message; the entry then fails with the
  // error its creation would have met.
  switch (implicit_dir(a, dirfd, cut, elem)) {
  case Made::made:
    break;
  case Made::failed:
    return err;
  case Made::no_memory:
    return kFatal;
  }
  out = openat(dirfd, elem, oflags);
  return out < 0 ? errno : 0;
}

// Before an entry's own path is resolved: a relative path's cached levels
// hold only while the working directory is the one they were opened from.
void check_cache_base(kovo_write_disk *a) {
  dir_cache &c = a->cache;
  // A parallel writer's caller keeps its working directory (kovo.h).
  if (c.levels == 0 || c.absolute || a->par != nullptr) return;
  struct stat st;
#ifdef AT_EMPTY_PATH
  // The working directory itself, without looking up ".".
  const int r = fstatat(AT_FDCWD, "", &st, AT_EMPTY_PATH);
#else
  const int r = stat(".", &st);
#endif
  if (r != 0 || st.st_dev != c.cwd_dev || st.st_ino != c.cwd_ino) drop_cache(a);
}

} // namespace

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
    if (cur < 0) return errno;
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
    if (r != 0) break;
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
  if (how == Walk::create && c.levels > 0 && detail::strncpy(&c.path, path, c.end[c.levels - 1]) == nullptr) {
    // Levels whose path is not known cannot be matched again.
    dir.reset();
    cache_truncate(c, 0);
    detail::out_of_memory(&a->archive);
    return kFatal;
  }
  return r;
}

} // namespace kovo_lib::detail::disk_writer
