// Disk writer: turns entries into regular files, directories, hard and
// symbolic links, device nodes and FIFOs, then restores owner, permissions
// and times. This unit holds the handle, makes each entry's object, writes
// its data (holes left as holes for sparse extraction) and closes the run;
// paths are resolved in disk_write_path.cpp and metadata is restored, and
// the directory fix-ups applied at close, in disk_write_metadata.cpp.
//
// Hard-link targets are resolved with the same rules as entry paths: with
// KOVO_EXTRACT_SECURE_SYMLINKS no symbolic link anywhere on the way, the
// last element included, and never the archive being read as the object
// replaced or rewritten.

#include "disk/disk.h"
#include "disk/disk_write_private.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

#include "entry/entry_private.h"

namespace kovo_lib::detail::disk_writer {

// ---- status cache ------------------------------------------------------

int lazy_stat(kovo_write_disk *a) {
  if (a->pst != nullptr) return KOVO_OK;
  const int r =
      a->fd >= 0 ? fstat(a->fd, &a->st) : fstatat(a->parent_fd, a->leaf, &a->st, AT_SYMLINK_NOFOLLOW);
  if (r == 0) {
    a->pst = &a->st;
    return KOVO_OK;
  }
  detail::set_system_error(&a->archive, errno, "Couldn't stat file");
  return KOVO_WARN;
}

namespace {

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
  kovo_string path;
};

// The object could not be made. A message set on the way (a parent that
// could not be made, a link that was removed) comes first, joined with
// ": "; the system's reason is given once.
int cannot_create(kovo_write_disk *a, int err) {
  const bool before = a->archive.error != nullptr && a->archive.error[0] != '\0';
  const bool reason_given = before && a->archive.kovo_error_number != 0;
  if (before) kovo_set_error(&a->archive, a->archive.kovo_error_number, ": ");
  if (reason_given)
    kovo_set_error(&a->archive, err, "Can't create '%s'", a->name);
  else
    detail::set_system_error(&a->archive, err, "Can't create '%s'", a->name);
  return KOVO_FAILED;
}
// Cleans and resolves the hard-link target with the same rules as an entry
// path: ".." refused under KOVO_EXTRACT_SECURE_NODOTDOT, an absolute path
// under KOVO_EXTRACT_SECURE_NOABSOLUTEPATHS, and with
// KOVO_EXTRACT_SECURE_SYMLINKS no symbolic link anywhere, the last element
// included.
int prepare_link_target(kovo_write_disk *a, const char *linkname, LinkTarget &t) {
  t.present = true;
  if (linkname[0] == '\0') {
    t.err = ENOENT;
    return KOVO_OK;
  }
  if (detail::strcpy(&t.path, linkname) == nullptr) return detail::out_of_memory(&a->archive);
  if (clean_path(a, &t.path) != KOVO_OK) return KOVO_FAILED;
  size_t leaf_at = 0;
  const int r = resolve_parent(a, t.path.s, Walk::lookup, t.dir, leaf_at);
  if (r == kRefused) return KOVO_FAILED;
  if (r == kFatal) return KOVO_FATAL;
  if (r != 0) {
    t.err = r;
    return KOVO_OK;
  }
  t.leaf = leaf_name(t.path.s, leaf_at);
  struct stat st;
  if (fstatat(t.dir.get(), t.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    t.err = errno;
    return KOVO_OK;
  }
  if (S_ISLNK(st.st_mode) && secure_symlinks(a)) {
    kovo_set_error(&a->archive, 0, "Cannot extract through symlink %s", t.path.s);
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

// Remembers a link the handle made, which KOVO_EXTRACT_KEEP_DIR_SYMLINK
// never follows; kFatal with "Out of memory" when there is no room for it.
int note_made_link(kovo_write_disk *a) {
  if (!(a->flags & KOVO_EXTRACT_KEEP_DIR_SYMLINK)) return 0;
  struct stat st;
  if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (a->made_links.push_back({st.st_dev, st.st_ino})) return 0;
  detail::out_of_memory(&a->archive);
  return kFatal;
}

// Creates the object; returns 0 or the system error number.
int create_filesystem_object(kovo_write_disk *a, const LinkTarget &link) {
  if (link.present) {
    if (link.err != 0) return link.err;
    if (linkat(link.dir.get(), link.leaf, a->parent_fd, a->leaf, 0) != 0) return errno;
    return open_linked_data(a, link);
  }
  if (const char *target = kovo_entry_symlink(a->entry.get()); target != nullptr) {
    // A new link is never one of the cached levels, which all exist; with
    // links followed the levels are not trusted past it all the same.
    if (!a->cache.plain) a->cache.stale = true;
    if (symlinkat(target, a->parent_fd, a->leaf) != 0) return errno;
    return note_made_link(a);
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
      if (mode != final_mode || (mode & a->creation_umask) != 0 || (a->flags & KOVO_EXTRACT_PERM))
        a->deferred |= a->todo & TODO_MODE;
      a->todo &= ~TODO_MODE;
    }
    break;
  case KOVO_FILETYPE_CHR:
    r = mknodat(a->parent_fd, a->leaf, mode | S_IFCHR, kovo_entry_rdev(a->entry.get()));
    break;
  case KOVO_FILETYPE_BLK:
    r = mknodat(a->parent_fd, a->leaf, mode | S_IFBLK, kovo_entry_rdev(a->entry.get()));
    break;
  case KOVO_FILETYPE_FIFO:
    r = mkfifoat(a->parent_fd, a->leaf, mode);
    break;
  default:
    // Regular files and every other type, sockets included.
    a->fd = openat(a->parent_fd, a->leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    r = a->fd < 0 ? -1 : 0;
    break;
  }
  if (r != 0) return errno;
  if (mode == final_mode && (mode & a->creation_umask) == 0) a->todo &= ~TODO_MODE;
  return 0;
}

// The object on disk is older than the entry.
bool older(const struct stat &st, kovo_entry *entry) {
  const int64_t sec = st.st_mtim.tv_sec;
  const int64_t esec = kovo_entry_mtime(entry);
  return sec < esec || (sec == esec && st.st_mtim.tv_nsec < kovo_entry_mtime_nsec(entry));
}

// With KOVO_EXTRACT_SECURE_SYMLINKS a symbolic link at the final element is
// removed before the object is made, unless the flags forbid replacing what
// exists, in which case it stays and creation meets it as an existing
// object (creation never follows it). `removed` tells whether it went.
int check_final_symlink(kovo_write_disk *a, bool &removed) {
  struct stat st;
  if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENAMETOOLONG) return KOVO_OK; // creation reports what it meets
    detail::set_system_error(&a->archive, errno, "Can't stat existing object");
    return KOVO_FAILED;
  }
  if (!S_ISLNK(st.st_mode)) return KOVO_OK;
  if (a->flags & (KOVO_EXTRACT_NO_OVERWRITE | KOVO_EXTRACT_NO_OVERWRITE_NEWER)) return KOVO_OK;
  // A directory entry leaves a kept link to a directory in place.
  if (entry_is_dir(a) && kept_dir_symlink(a, a->parent_fd, a->leaf)) return KOVO_OK;
  if (unlinkat(a->parent_fd, a->leaf, 0) != 0) {
    detail::set_system_error(&a->archive, errno, "Could not remove symlink %s", a->name);
    return KOVO_FAILED;
  }
  note_removal(a);
  removed = true;
  if (kovo_entry_symlink(a->entry.get()) == nullptr || kovo_entry_hardlink(a->entry.get()) != nullptr)
    kovo_set_error(&a->archive, 0, "Removing symlink %s", a->name);
  return KOVO_OK;
}

// No creation call follows a link at its last element: each fails with
// EEXIST on one. So the final-link check can wait for that failure, and
// most entries, whose path is free, skip it. With KOVO_EXTRACT_UNLINK the
// path is cleared before creation, and a hard link resolves its target
// first, so for those the check keeps its place before anything is done.
bool lazy_final_check(const kovo_write_disk *a) {
  return !(a->flags & KOVO_EXTRACT_UNLINK) && kovo_entry_hardlink(a->entry.get()) == nullptr;
}

// The path already names the hard-link target (an entry linked to its own
// name, or a second extraction); removing it first would lose the file.
bool already_linked(kovo_write_disk *a, const LinkTarget &link) {
  struct stat st;
  return link.present && link.err == 0 && fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == link.dev && st.st_ino == link.ino;
}

// Produces the object, dealing with what already stands at the path.
int restore_entry(kovo_write_disk *a) {
  LinkTarget link;
  if (const char *linkname = kovo_entry_hardlink(a->entry.get()); linkname != nullptr) {
    if (const int r = prepare_link_target(a, linkname, link); r != KOVO_OK) return r;
  }

  if ((a->flags & KOVO_EXTRACT_UNLINK) && !entry_is_dir(a) && !already_linked(a, link)) {
    struct stat st;
    if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_skip_file(a, st)) {
      kovo_set_error(&a->archive, 0, "Refusing to overwrite archive");
      return KOVO_FAILED;
    }
    if (unlinkat(a->parent_fd, a->leaf, 0) != 0 && errno != ENOENT &&
        unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
      detail::set_system_error(&a->archive, errno, "Could not unlink");
      return KOVO_FAILED;
    }
    note_removal(a);
  }

  int en = create_filesystem_object(a, link);
  if (en == EEXIST && secure_symlinks(a) && lazy_final_check(a)) {
    bool removed = false;
    if (const int rs = check_final_symlink(a, removed); rs != KOVO_OK) return rs;
    if (removed) en = create_filesystem_object(a, link);
  }

  if ((en == EISDIR || en == EEXIST) && (a->flags & KOVO_EXTRACT_NO_OVERWRITE)) {
    kovo_set_error(&a->archive, en, "Already exists");
    return KOVO_FAILED;
  }

  if (en == EISDIR) {
    if (unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
      detail::set_system_error(&a->archive, errno, "Can't remove already-existing dir");
      return KOVO_FAILED;
    }
    note_removal(a);
    en = create_filesystem_object(a, link);
  } else if (en == EEXIST) {
    // A link to a directory counts as a directory for a directory entry.
    int r = -1;
    if (entry_is_dir(a)) r = fstatat(a->parent_fd, a->leaf, &a->st, 0);
    if (r != 0 || !entry_is_dir(a)) r = fstatat(a->parent_fd, a->leaf, &a->st, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      detail::set_system_error(&a->archive, errno, "Can't stat existing object");
      return KOVO_FAILED;
    }
    a->pst = &a->st;
    const bool is_dir = S_ISDIR(a->st.st_mode);
    if ((a->flags & KOVO_EXTRACT_NO_OVERWRITE_NEWER) && !is_dir && !older(a->st, a->entry.get())) {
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
        detail::set_system_error(&a->archive, errno, "Can't unlink already-existing object");
        return KOVO_FAILED;
      }
      note_removal(a);
      en = create_filesystem_object(a, link);
    } else if (!entry_is_dir(a)) {
      if (unlinkat(a->parent_fd, a->leaf, AT_REMOVEDIR) != 0) {
        detail::set_system_error(&a->archive, errno, "Can't remove already-existing dir");
        return KOVO_FAILED;
      }
      note_removal(a);
      en = create_filesystem_object(a, link);
    } else {
      // A directory over a directory stays. Its times are still set after
      // its contents, so that extracting into it does not undo them.
      if (a->mode != a->st.st_mode && (a->todo & TODO_MODE_FORCE)) a->deferred |= a->todo & TODO_MODE;
      a->deferred |= a->todo & TODO_TIMES;
      a->todo &= ~TODO_TIMES;
      en = 0;
    }
  }

  if (en == kFatal) return KOVO_FATAL;
  if (en != 0) return cannot_create(a, en);
  a->pst = nullptr;
  if (link.present && data_has_no_place(a, link)) {
    kovo_set_error(&a->archive, 0, "Can't write data through a hard link to a non-regular file");
    return KOVO_WARN;
  }
  return KOVO_OK;
}

} // namespace

// ---- per-entry reset ---------------------------------------------------

void close_object(kovo_write_disk *a) {
  if (a->fd >= 0) {
    close(a->fd);
    a->fd = -1;
  }
  if (a->parent_fd >= 0 && a->parent_owned) close(a->parent_fd);
  a->parent_fd = -1;
  a->parent_owned = false;
  a->leaf = nullptr;
}

// ---- finishing an entry ------------------------------------------------

int finish_file(kovo_write_disk *a) {
  // Data that ended early or in a hole: make the size right.
  if (a->fd >= 0 && a->filesize >= 0 && a->fd_offset != a->filesize && !a->write_failed) {
    if (ftruncate(a->fd, a->filesize) != 0 && a->filesize == 0) {
      detail::set_system_error(&a->archive, errno, "File size could not be restored");
      return KOVO_FAILED;
    }
    a->pst = nullptr;
    if (const int r = lazy_stat(a); r != KOVO_OK) return r;
    if (a->st.st_size < a->filesize) {
      // The truncation did not extend the file: write its last byte.
      static const char zero = 0;
      if (lseek(a->fd, a->filesize - 1, SEEK_SET) < 0) {
        detail::set_system_error(&a->archive, errno, "Seek failed");
        return KOVO_FATAL;
      }
      if (write(a->fd, &zero, 1) != 1) {
        detail::set_system_error(&a->archive, errno, "Write to restore size failed");
        return KOVO_FATAL;
      }
    }
    a->pst = nullptr;
  }
  return restore_metadata(a);
}

namespace {

int finish_entry(kovo_write_disk *a) {
  if (a->archive.state & KOVO_STATE_HEADER) return KOVO_OK;
  if (a->job_entry) return parallel_submit(a);
  kovo_clear_error(&a->archive);
  // The entry is over whatever happens: its object is closed.
  const int ret = finish_file(a);
  a->entry.reset();
  close_object(a);
  a->archive.state = KOVO_STATE_HEADER;
  if (ret != KOVO_OK && a->par != nullptr) parallel_sync(a);
  return ret;
}

int header_body(kovo_write_disk *a) {
  a->todo = TODO_MODE_BASE;
  if (a->flags & KOVO_EXTRACT_PERM) {
    a->todo |= TODO_MODE_FORCE;
    if (a->mode & S_ISGID) a->todo |= TODO_SGID | TODO_SGID_CHECK;
    if (a->mode & S_ISUID) a->todo |= TODO_SUID | TODO_SUID_CHECK;
  } else {
    a->mode &= ~(S_ISUID | S_ISGID | S_ISVTX);
    a->mode &= ~a->user_umask;
  }
  if (a->flags & KOVO_EXTRACT_OWNER) a->todo |= TODO_OWNER;
  if (a->flags & KOVO_EXTRACT_TIME) a->todo |= TODO_TIMES;
  if (a->flags & KOVO_EXTRACT_ACL) a->todo |= TODO_ACLS;
  if (a->flags & KOVO_EXTRACT_XATTR) a->todo |= TODO_XATTR;
  if (a->flags & KOVO_EXTRACT_FFLAGS) a->todo |= TODO_FFLAGS;

  DirRef parent;
  size_t leaf_at = 0;
  const int r = resolve_parent(a, a->_name_data.s, Walk::create, parent, leaf_at);
  if (r == kRefused) return KOVO_FAILED;
  if (r == kFatal) return KOVO_FATAL;
  if (r != 0) return cannot_create(a, r);
  a->parent_owned = parent.owned();
  a->parent_fd = parent.release();
  a->leaf = leaf_name(a->name, leaf_at);

  if (secure_symlinks(a) && !lazy_final_check(a)) {
    bool removed = false;
    if (const int rs = check_final_symlink(a, removed); rs != KOVO_OK) return rs;
  }
  const int ret = restore_entry(a);
  // A directory's immutable or append-only flag waits for close, after
  // everything inside it has been extracted.
  if (ret >= KOVO_WARN && (a->todo & TODO_FFLAGS) && entry_is_dir(a)) {
    unsigned long set, clear;
    entry_fflags(a, set, clear);
    if (set & kCriticalFlags) a->deferred |= TODO_FFLAGS;
  }
  if (ret >= KOVO_WARN && (a->todo & TODO_ACLS) && entry_is_dir(a) &&
      kovo_entry_acl_count(a->entry.get(), KOVO_ACL_TYPE_DEFAULT) > 0)
    a->deferred |= TODO_ACLS;
  return detail::combine_status(ret, record_deferred(a));
}

// The clone holds every name, link and attribute of the entry: a copy that
// ran out of memory leaves one out, or an attribute's value.
bool clone_is_whole(struct kovo_entry *entry, struct kovo_entry *clone) {
  const auto same = [](const char *a, const char *b) { return (a == nullptr) == (b == nullptr); };
  constexpr int acls = KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT;
  if (!same(kovo_entry_pathname(entry), kovo_entry_pathname(clone)) ||
      !same(kovo_entry_hardlink(entry), kovo_entry_hardlink(clone)) ||
      !same(kovo_entry_symlink(entry), kovo_entry_symlink(clone)) ||
      !same(kovo_entry_uname(entry), kovo_entry_uname(clone)) ||
      !same(kovo_entry_gname(entry), kovo_entry_gname(clone)) ||
      kovo_entry_acl_count(entry, acls) != kovo_entry_acl_count(clone, acls))
    return false;
  // An attribute's value the clone could not copy leaves it without one.
  const auto held = [](const struct kovo_entry *e, size_t &count) {
    size_t bytes = 0;
    count = e->xattr.size();
    for (const struct ae_xattr &x : e->xattr) bytes += x.value != nullptr ? x.size + 1 : 0;
    return bytes;
  };
  size_t n = 0, m = 0;
  return held(entry, n) == held(clone, m) && n == m;
}

int disk_header(struct kovo *_a, struct kovo_entry *entry) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                      "kovo_write_header");
  kovo_clear_error(&a->archive);
  if (a->archive.state & KOVO_STATE_DATA) {
    if (finish_entry(a) == KOVO_FATAL) return KOVO_FATAL;
  }
  a->job_entry = false;
  if (a->par != nullptr && kovo_entry_hardlink(entry) != nullptr && parallel_before_header(a) == KOVO_FATAL)
    return KOVO_FATAL;

  a->pst = nullptr;
  a->current_fixup = nullptr;
  a->deferred = 0;
  close_object(a);
  a->entry.reset(kovo_entry_clone(entry));
  if (a->entry == nullptr || !clone_is_whole(entry, a->entry.get())) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate memory for the entry");
    return KOVO_FATAL;
  }
  a->fd_offset = 0;
  a->offset = 0;
  a->write_failed = false;
  a->uid = a->user_uid;
  a->mode = kovo_entry_mode(a->entry.get());
  a->filesize = kovo_entry_size_is_set(a->entry.get()) ? kovo_entry_size(a->entry.get()) : -1;
  const char *pathname = kovo_entry_pathname(a->entry.get());
  if (detail::strcpy(&a->_name_data, pathname != nullptr ? pathname : "") == nullptr)
    return detail::out_of_memory(&a->archive);
  a->name = a->_name_data.s;
  kovo_clear_error(&a->archive);

  if (const int r = clean_path(a, &a->_name_data); r != KOVO_OK) return r;
  a->name = a->_name_data.s;

  // The permission bits given to the creation calls are used exactly. A
  // parallel writer keeps the umask it read when its threads were set and
  // leaves it in place: what it takes from a new object is put back by an
  // explicit change of mode.
  const bool keep_umask = a->par != nullptr && parallel_umask(a, a->user_umask);
  if (!keep_umask) a->user_umask = umask(0);
  a->creation_umask = keep_umask ? a->user_umask : 0;
  int ret = header_body(a);
  if (a->cache.stale) drop_cache(a);
  if (ret >= KOVO_WARN) a->archive.state = KOVO_STATE_DATA;
  if (a->fd < 0) {
    kovo_entry_set_size(entry, 0);
    a->filesize = 0;
  }
  if (!keep_umask) umask(a->user_umask);
  if (a->par != nullptr) {
    if (ret == KOVO_OK)
      parallel_after_header(a);
    else
      parallel_sync(a);
  }
  return ret;
}

} // namespace

// ---- data --------------------------------------------------------------

ssize_t write_data_block(kovo_write_disk *a, const char *buff, size_t size) {
  if (size == 0) return 0;
  if (a->filesize == 0 || a->fd < 0) {
    kovo_set_error(&a->archive, 0, "Attempt to write to an empty file");
    return KOVO_WARN;
  }
  if (a->job_entry) {
    // Gathered for a worker while the blocks come in order.
    if (a->offset == static_cast<int64_t>(a->job_data.size() - a->job_start)) {
      const size_t room = static_cast<size_t>(a->filesize - a->offset);
      const size_t n = size < room ? size : room;
      if (a->job_data.append(buff, n)) {
        a->offset += static_cast<int64_t>(n);
        a->archive.file_position += static_cast<int64_t>(n);
        a->archive.raw_position += static_cast<int64_t>(n);
        return static_cast<ssize_t>(n);
      }
    }
    if (const int r = parallel_write_now(a); r != KOVO_OK) return r;
  }
  int64_t block_size = 0;
  if (a->flags & KOVO_EXTRACT_SPARSE) {
    if (const int r = lazy_stat(a); r != KOVO_OK) return r;
    block_size = a->pst->st_blksize > 0 ? a->pst->st_blksize : 0;
  }
  // Never more than the declared size, and no offset arithmetic that can
  // overflow.
  const uint64_t room = a->filesize >= 0 ? static_cast<uint64_t>(a->filesize - a->offset)
                                         : static_cast<uint64_t>(INT64_MAX - a->offset);
  if (size > room) size = static_cast<size_t>(room);
  const size_t kept = size;

  while (size > 0) {
    size_t piece = size;
    if (block_size > 0) {
      const char *p = buff;
      const char *const end = buff + size;
      while (p < end && *p == '\0') ++p;
      a->offset += p - buff;
      size -= static_cast<size_t>(p - buff);
      buff = p;
      if (size == 0) break;
      // The distance to the next block boundary, counted without forming
      // the boundary itself, which lies past INT64_MAX for a block near
      // the end of the largest file a sparse map can describe.
      const int64_t to_boundary = block_size - a->offset % block_size;
      piece = size;
      if (static_cast<uint64_t>(to_boundary) < piece) piece = static_cast<size_t>(to_boundary);
    }
    if (a->offset != a->fd_offset) {
      if (lseek(a->fd, a->offset, SEEK_SET) < 0) {
        detail::set_system_error(&a->archive, errno, "Seek failed");
        return KOVO_FATAL;
      }
      a->fd_offset = a->offset;
      a->archive.file_position = a->offset;
      a->archive.raw_position = a->offset;
    }
    const ssize_t w = write(a->fd, buff, piece);
    if (w <= 0) {
      detail::set_system_error(&a->archive, w < 0 ? errno : EIO, "Write failed");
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

namespace {

ssize_t disk_data(struct kovo *_a, const void *buff, size_t size) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_data");
  const ssize_t r = write_data_block(a, static_cast<const char *>(buff), size);
  if (r < 0 && a->par != nullptr) parallel_sync(a);
  return r;
}

ssize_t disk_data_block(struct kovo *_a, const void *buff, size_t size, int64_t offset) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_data_block");
  if (size == 0) return KOVO_OK;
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
  ssize_t r = write_data_block(a, static_cast<const char *>(buff), size);
  if (r >= 0 && static_cast<size_t>(r) < size) {
    kovo_set_error(&a->archive, 0, "Write request too large");
    r = KOVO_WARN;
  }
  if (r < 0) {
    if (a->par != nullptr) parallel_sync(a);
    return r;
  }
  return KOVO_OK;
}

int disk_finish_entry(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                      "kovo_write_finish_entry");
  return finish_entry(a);
}

int disk_close(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA,
                      "kovo_write_close");
  int ret = finish_entry(a);
  close_object(a);
  // Every file is whole, and its failure told, before the fix-ups run.
  if (a->par != nullptr) ret = detail::combine_status(ret, parallel_sync(a));
  drop_cache(a);
  return detail::combine_status(ret, apply_fixups(a));
}

int disk_finish(struct kovo *_a) {
  kovo_write_disk *a = disk(_a);
  const int ret = disk_close(_a);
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

} // namespace kovo_lib::detail::disk_writer

using namespace kovo_lib::detail::disk_writer;

kovo_write_disk::kovo_write_disk()
    : user_uid(geteuid()),
      start_time(std::time(nullptr)),
      lookup_gid(trivial_lookup_gid),
      lookup_uid(trivial_lookup_uid) {
  archive.magic = KOVO_WRITE_DISK_MAGIC;
  archive.state = KOVO_STATE_HEADER;
  archive.vtable = &disk_vtable;
}

kovo_write_disk::~kovo_write_disk() {
  parallel_free(this);
  close_object(this);
  drop_cache(this);
  free_fixups(this);
  if (cleanup_gid != nullptr && lookup_gid_data != nullptr) cleanup_gid(lookup_gid_data);
  if (cleanup_uid != nullptr && lookup_uid_data != nullptr) cleanup_uid(lookup_uid_data);
}

struct kovo *kovo_write_disk_new(void) {
  auto *a = new (std::nothrow) kovo_write_disk;
  if (a == nullptr) return nullptr;
  return &a->archive;
}

int kovo_write_disk_set_options(struct kovo *_a, int flags) {
  kovo_write_disk *a = disk(_a);
  // The cached levels were opened under the old symlink rule.
  if (flags != a->flags) drop_cache(a);
  a->flags = flags;
  return KOVO_OK;
}

int kovo_write_disk_set_skip_file(struct kovo *_a, int64_t dev, int64_t ino) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY, "kovo_write_disk_set_skip_file");
  a->skip_file_dev = dev;
  a->skip_file_ino = ino;
  return KOVO_OK;
}

int kovo_write_disk_set_group_lookup(struct kovo *_a, void *private_data,
                                     gid_t (*lookup_gid)(void *, const char *, gid_t),
                                     void (*cleanup_gid)(void *)) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY, "kovo_write_disk_set_group_lookup");
  a->lookup_gid = lookup_gid;
  a->cleanup_gid = cleanup_gid;
  a->lookup_gid_data = private_data;
  return KOVO_OK;
}

int kovo_write_disk_set_user_lookup(struct kovo *_a, void *private_data,
                                    uid_t (*lookup_uid)(void *, const char *, uid_t),
                                    void (*cleanup_uid)(void *)) {
  kovo_write_disk *a = disk(_a);
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_ANY, "kovo_write_disk_set_user_lookup");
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
  detail::check_magic(&a->archive, KOVO_WRITE_DISK_MAGIC, KOVO_STATE_DATA, "kovo_write_data_block");
  if (length == 0 || a->fd < 0 || a->filesize == 0 || (a->flags & KOVO_EXTRACT_SPARSE) != 0 || offset < 0 ||
      (a->filesize >= 0 && offset >= a->filesize))
    return 0;
  if (a->job_entry) {
    if (const int r = parallel_write_now(a); r != KOVO_OK) return r;
  }
  if (a->filesize >= 0 && static_cast<uint64_t>(a->filesize - offset) < length)
    length = static_cast<size_t>(a->filesize - offset);
  loff_t in = in_offset;
  loff_t out = offset;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = copy_file_range(in_fd, &in, a->fd, &out, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && done == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF ||
         errno == ETXTBSY || errno == EPERM))
      return 0;
    if (n < 0) {
      detail::set_system_error(&a->archive, errno, "Write failed");
      return KOVO_WARN;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // The descriptor's own offset did not move; the next write seeks.
  a->offset = out;
  a->archive.file_position = out;
  a->archive.raw_position = out;
  return static_cast<ssize_t>(done);
}
