// Disk writer metadata: owner, permissions, times, ACLs, extended
// attributes and file flags of each object, and the fix-up records that
// hold what a directory gets only at close. Directory permissions and
// times are applied then, deepest first, so that filling a directory does
// not undo them. A fix-up remembers the device and inode of its directory
// and is applied through a descriptor opened with O_NOFOLLOW, so a
// directory that was replaced by a link before close is left alone.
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

#include "disk/disk_write_private.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include "entry/entry_private.h"

namespace kovo_lib::detail::disk_writer {

// ---- fix-up records ----------------------------------------------------

fixup_entry *new_fixup(kovo_write_disk *a, const char *pathname) {
  auto fe = detail::make_unique_nothrow<fixup_entry>();
  if (fe == nullptr || detail::strcpy(&fe->name, pathname) == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate memory for a directory fix-up");
    return nullptr;
  }
  fe->next = a->fixup_list;
  a->fixup_list = fe.release();
  return a->fixup_list;
}

void free_fixups(kovo_write_disk *a) {
  while (a->fixup_list != nullptr) {
    fixup_entry *const next = a->fixup_list->next;
    delete a->fixup_list;
    a->fixup_list = next;
  }
  a->current_fixup = nullptr;
}

// The entry's record: one per entry, made on its first use.
fixup_entry *current_fixup(kovo_write_disk *a, const char *pathname) {
  if (a->current_fixup == nullptr) a->current_fixup = new_fixup(a, pathname);
  return a->current_fixup;
}

void entry_fflags(kovo_write_disk *a, unsigned long &set, unsigned long &clear) {
  kovo_entry_fflags(a->entry.get(), &set, &clear);
  const unsigned long known = detail::entry_fflags_known();
  set &= known;
  clear &= known & ~set;
}

namespace {

// ---- owner and mode ----------------------------------------------------

int set_ownership(kovo_write_disk *a) {
  if (a->user_uid != 0 && a->user_uid != a->uid) {
    // No call was made: errno would tell of whatever failed before.
    kovo_set_error(&a->archive, EPERM, "Can't set UID=%d", static_cast<int>(a->uid));
    return KOVO_WARN;
  }
  if (a->fd >= 0 ? fchown(a->fd, a->uid, a->gid) == 0
                 : fchownat(a->parent_fd, a->leaf, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) == 0) {
    // The ids are now known to be right.
    a->todo &= ~(TODO_OWNER | TODO_SGID_CHECK | TODO_SUID_CHECK);
    return KOVO_OK;
  }
  detail::set_system_error(&a->archive, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                           static_cast<int>(a->gid), a->name);
  return KOVO_WARN;
}

int set_mode(kovo_write_disk *a, mode_t mode) {
  int r = KOVO_OK;
  mode &= 07777;
  if (a->todo & TODO_SGID_CHECK) {
    const int r2 = lazy_stat(a);
    if (r2 != KOVO_OK) return r2;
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
  if (entry_is_symlink(a) || entry_is_dir(a)) return r;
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
    detail::set_system_error(&a->archive, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
    r = KOVO_WARN;
  }
  return r;
}

// ---- ACLs, extended attributes and file flags ---------------------------

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY; }

// The created object as the attribute steps reach it.
struct object_ref {
  detail::unique_fd own; // a descriptor opened for the attribute steps
  int fd = -1;           // the descriptor to use, -1 for a symbolic link
  bool readable = false; // fd is a real descriptor (not O_PATH)
  char name[64] = {};    // a name for calls that take one
};

// Opens the current object for the attribute steps. A symbolic link is
// named through the directory descriptor the writer holds; calls on that
// name must not follow it.
bool open_object(kovo_write_disk *a, object_ref &o) {
  if (a->fd >= 0) {
    o.fd = a->fd;
    o.readable = true;
  } else if (entry_is_symlink(a)) {
    if (a->parent_fd < 0 || std::strlen(a->leaf) > sizeof o.name - 32) return false;
    std::snprintf(o.name, sizeof o.name, "/proc/self/fd/%d/%s", a->parent_fd, a->leaf);
    return true;
  } else {
    if (entry_is_dir(a)) {
      o.own.reset(openat(a->parent_fd, a->leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      o.readable = static_cast<bool>(o.own);
    }
#ifdef O_PATH
    if (!o.own) o.own.reset(openat(a->parent_fd, a->leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC));
#endif
    if (!o.own) return false;
    struct stat st;
    // Only the object this entry made: never something put in its place.
    if (fstat(o.own.get(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & S_IFMT) != (a->mode & S_IFMT))
      return false;
    o.fd = o.own.get();
  }
  std::snprintf(o.name, sizeof o.name, "/proc/self/fd/%d", o.fd);
  return true;
}

// Records a warning of the attribute steps. One entry may have several
// (two refused attributes, or the first ACL and attribute of a run on a
// file system without either); they are joined with "; ". KOVO_WARN, or
// KOVO_FATAL when the message could not be held.
__attribute__((format(printf, 3, 4))) int attr_error(kovo_write_disk *a, int err, const char *fmt, ...) {
  kovo_string &msg = a->archive.error_string;
  if (a->archive.error != nullptr && msg.length > 0) detail::string_append(&msg, "; ", 2);
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(&msg, fmt, ap);
  va_end(ap);
  if (!msg.ok()) return detail::out_of_memory(&a->archive);
  a->archive.kovo_error_number = err;
  a->archive.error = msg.s;
  return KOVO_WARN;
}

// Records the once-per-run warning for a kind the file system cannot hold.
int warn_unsupported(kovo_write_disk *a, bool &warned, const char *what) {
  if (warned) return KOVO_OK;
  warned = true;
  return attr_error(a, KOVO_ERRNO_FILE_FORMAT, "Cannot restore %s on this file system", what);
}

// Builds the ACL of one type from the entry; the owner, owning-group and
// other entries of an access ACL come from the mode being restored.
detail::acl_ptr build_acl(kovo_write_disk *a, int type) {
  detail::acl_ptr acl(acl_init(8));
  if (!acl) return acl;
  acl_t p = static_cast<acl_t>(acl.get());
  kovo_entry *e = a->entry.get();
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
    case KOVO_ACL_USER_OBJ:
      atag = ACL_USER_OBJ;
      break;
    case KOVO_ACL_USER:
      atag = ACL_USER;
      break;
    case KOVO_ACL_GROUP_OBJ:
      atag = ACL_GROUP_OBJ;
      break;
    case KOVO_ACL_GROUP:
      atag = ACL_GROUP;
      break;
    case KOVO_ACL_MASK:
      atag = ACL_MASK;
      break;
    case KOVO_ACL_OTHER:
      atag = ACL_OTHER;
      break;
    default:
      continue;
    }
    acl_entry_t ae;
    if (acl_create_entry(&p, &ae) != 0) return detail::acl_ptr();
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
    if (perm & KOVO_ACL_READ) acl_add_perm(ps, ACL_READ);
    if (perm & KOVO_ACL_WRITE) acl_add_perm(ps, ACL_WRITE);
    if (perm & KOVO_ACL_EXECUTE) acl_add_perm(ps, ACL_EXECUTE);
  }
  if (has_named && !has_mask) {
    acl_calc_mask(&p);
    acl.release();
    acl.reset(p);
  }
  return acl;
}

int set_acl_type(kovo_write_disk *a, const object_ref &o, int type) {
  const char *const what = type == KOVO_ACL_TYPE_ACCESS ? "ACL" : "default ACL";
  detail::acl_ptr acl = build_acl(a, type);
  // A named entry's id was not found for want of memory.
  if (out_of_memory_told(a)) return KOVO_FATAL;
  if (acl) {
    acl_t p = static_cast<acl_t>(acl.get());
    const int rc =
        type == KOVO_ACL_TYPE_ACCESS && o.readable
            ? acl_set_fd(o.fd, p)
            : acl_set_file(o.name, type == KOVO_ACL_TYPE_ACCESS ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT, p);
    if (rc == 0) return KOVO_OK;
  }
  // The ACL could not be built, or not be put in the form the file system
  // takes: memory ran out, which ends the run rather than this file's ACL.
  if (!acl || errno == ENOMEM) {
    kovo_set_error(&a->archive, ENOMEM, "Can't restore %s for %s", what, a->name);
    return KOVO_FATAL;
  }
  if (unsupported(errno)) return warn_unsupported(a, a->warned_acl_unsupported, "ACLs");
  return attr_error(a, errno, "Can't restore %s for %s", what, a->name);
}

// The access ACL; a directory's default ACL waits for close.
int set_acls(kovo_write_disk *a) {
  kovo_entry *e = a->entry.get();
  const bool access = kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS) > 0;
  // Symbolic links have no ACLs of their own.
  if (!access || entry_is_symlink(a)) return KOVO_OK;
  object_ref o;
  if (!open_object(a, o)) {
    return attr_error(a, errno, "Can't restore ACL for %s", a->name);
  }
  return set_acl_type(a, o, KOVO_ACL_TYPE_ACCESS);
}

// The ACLs' own attributes. The ACL step restores an ACL from the entry's
// lists, and written again here they would undo what it decided; an
// archive may carry one only as an attribute (GNU tar with --xattrs but
// not --acls), and then it is the ACL, restored when ACLs are asked for.
int acl_xattr_type(std::string_view name) {
  if (name == "system.posix_acl_access") return KOVO_ACL_TYPE_ACCESS;
  if (name == "system.posix_acl_default") return KOVO_ACL_TYPE_DEFAULT;
  return 0;
}

int set_xattrs(kovo_write_disk *a) {
  kovo_entry *e = a->entry.get();
  if (kovo_entry_xattr_count(e) == 0) return KOVO_OK;
  object_ref o;
  bool opened = false;
  int r = KOVO_OK;
  const char *name;
  const void *value;
  size_t size;
  kovo_entry_xattr_reset(e);
  while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK) {
    const std::string_view n(name);
    if (n.empty()) continue;
    if (const int type = acl_xattr_type(n); type != 0) {
      if (!(a->todo & TODO_ACLS) || kovo_entry_acl_count(e, type) > 0 || entry_is_symlink(a)) continue;
    } else if (a->user_uid != 0 && n.substr(0, 5) != "user.") {
      // Without privilege only the user namespace; trusted.*, security.*
      // (security.capability above all) and system.* need root.
      if (!a->warned_xattr_namespace) {
        a->warned_xattr_namespace = true;
        r = detail::combine_status(r,
                                   attr_error(a, KOVO_ERRNO_MISC,
                                              "Extended attributes outside user.* are restored only by root; "
                                              "skipping %s and others like it",
                                              name));
        if (r == KOVO_FATAL) return r;
      }
      continue;
    }
    if (a->warned_xattr_unsupported) return r;
    // A namespace no file system knows is refused on its own; the file
    // system's answer for it (EOPNOTSUPP) would read as no support at all.
    if (n.substr(0, 5) != "user." && n.substr(0, 8) != "trusted." && n.substr(0, 9) != "security." &&
        n.substr(0, 7) != "system.") {
      r = detail::combine_status(
          r, attr_error(a, EOPNOTSUPP, "Can't restore extended attribute %s for %s", name, a->name));
      if (r == KOVO_FATAL) return r;
      continue;
    }
    if (!opened) {
      if (!open_object(a, o)) {
        return attr_error(a, errno, "Can't restore extended attributes for %s", a->name);
      }
      opened = true;
    }
    const void *v = value != nullptr ? value : "";
    const int rc = o.readable  ? fsetxattr(o.fd, name, v, size, 0)
                   : o.fd >= 0 ? setxattr(o.name, name, v, size, 0)
                               : lsetxattr(o.name, name, v, size, 0);
    if (rc == 0) continue;
    // A file system without attributes says so for user.* and trusted.*;
    // for the other namespaces it may only lack that one.
    if (unsupported(errno) && (n.substr(0, 5) == "user." || n.substr(0, 8) == "trusted.")) {
      r = detail::combine_status(r, warn_unsupported(a, a->warned_xattr_unsupported, "extended attributes"));
      return r;
    }
    r = detail::combine_status(
        r, attr_error(a, errno, "Can't restore extended attribute %s for %s", name, a->name));
    if (r == KOVO_FATAL) return r;
  }
  return r;
}

// Sets the flags `set` and clears `clear` on a regular file or directory
// descriptor, leaving the file system's own flags as they are.
int apply_fflags(kovo_write_disk *a, int fd, unsigned long set, unsigned long clear, const char *name) {
  int cur = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &cur) == 0) {
    const int want = static_cast<int>((static_cast<unsigned int>(cur) | set) & ~clear);
    if (want == cur || ioctl(fd, FS_IOC_SETFLAGS, &want) == 0) return KOVO_OK;
  }
  if (unsupported(errno)) return warn_unsupported(a, a->warned_fflags_unsupported, "file flags");
  return attr_error(a, errno, "Can't set file flags for %s", name);
}

// Flags of a regular file or directory, except the critical ones it still
// waits for: those of a file follow its times, those of a directory its
// fix-up at close. Other types cannot be given flags through a descriptor
// (opening a device would act on the device).
int set_fflags(kovo_write_disk *a, bool critical) {
  unsigned long set, clear;
  entry_fflags(a, set, clear);
  set &= critical ? kCriticalFlags : ~kCriticalFlags;
  if (critical) clear = 0;
  if ((set == 0 && clear == 0) || a->warned_fflags_unsupported) return KOVO_OK;
  if (entry_is_symlink(a) || (!entry_is_dir(a) && a->fd < 0)) return KOVO_OK;
  object_ref o;
  if (!open_object(a, o) || !o.readable) {
    return attr_error(a, errno, "Can't set file flags for %s", a->name);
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
  kovo_entry *e = a->entry.get();
  const bool aset = kovo_entry_atime_is_set(e);
  const bool mset = kovo_entry_mtime_is_set(e);
  if (!aset && !mset) return KOVO_OK;
  const struct timespec ts[2] = {
      entry_time(kovo_entry_atime(e), kovo_entry_atime_nsec(e), aset, a->start_time),
      entry_time(kovo_entry_mtime(e), kovo_entry_mtime_nsec(e), mset, a->start_time)};
  const int rc = a->fd >= 0 ? futimens(a->fd, ts) : utimensat(a->parent_fd, a->leaf, ts, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    detail::set_system_error(&a->archive, errno, "Can't update time for %s", a->name);
    return KOVO_WARN;
  }
  return KOVO_OK;
}

} // namespace

int restore_metadata(kovo_write_disk *a) {
  int ret = KOVO_OK;
  if ((a->todo & (TODO_OWNER | TODO_SUID | TODO_SGID)) && !a->owner_known) {
    a->uid =
        a->lookup_uid(a->lookup_uid_data, kovo_entry_uname(a->entry.get()), kovo_entry_uid(a->entry.get()));
    a->gid =
        a->lookup_gid(a->lookup_gid_data, kovo_entry_gname(a->entry.get()), kovo_entry_gid(a->entry.get()));
    if (out_of_memory_told(a)) return KOVO_FATAL;
  }
  if (a->todo & TODO_OWNER) ret = set_ownership(a);
  if (a->todo & TODO_MODE) ret = detail::combine_status(ret, set_mode(a, a->mode));
  if (a->todo & TODO_ACLS) ret = detail::combine_status(ret, set_acls(a));
  if (a->todo & TODO_XATTR) ret = detail::combine_status(ret, set_xattrs(a));
  if (a->todo & TODO_FFLAGS) ret = detail::combine_status(ret, set_fflags(a, false));
  if (a->todo & TODO_TIMES) ret = detail::combine_status(ret, set_times(a));
  // Immutable and append-only last: nothing could be changed after them.
  if ((a->todo & TODO_FFLAGS) && a->fd >= 0) ret = detail::combine_status(ret, set_fflags(a, true));
  return ret;
}

// ---- work a directory defers to close ----------------------------------

int record_deferred(kovo_write_disk *a) {
  if (!(a->deferred & (TODO_MODE | TODO_TIMES | TODO_FFLAGS | TODO_ACLS))) return KOVO_OK;
  // Deferred work is only ever for a directory; through a link it would
  // land somewhere else, so a link found here gets none.
  struct stat st;
  if (fstatat(a->parent_fd, a->leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return KOVO_OK;
  fixup_entry *fe = current_fixup(a, a->name);
  if (fe == nullptr) return KOVO_FATAL;
  fe->dev = st.st_dev;
  fe->ino = st.st_ino;
  kovo_entry *e = a->entry.get();
  if (a->deferred & TODO_MODE) {
    fe->fixup |= TODO_MODE_BASE;
    fe->mode = a->mode;
    // The ACL is set before this fix-up, and a mode change sets an ACL's
    // mask from the group bits: those must be the mask's, not the group's.
    if ((a->todo & TODO_ACLS) && kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS) > 0) {
      int type, perm, tag, id;
      const char *name;
      kovo_entry_acl_reset(e, KOVO_ACL_TYPE_ACCESS);
      while (kovo_entry_acl_next(e, KOVO_ACL_TYPE_ACCESS, &type, &perm, &tag, &id, &name) == KOVO_OK)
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
    detail::acl_ptr acl = build_acl(a, KOVO_ACL_TYPE_DEFAULT);
    if (out_of_memory_told(a)) return KOVO_FATAL;
    if (!acl) {
      detail::set_system_error(&a->archive, ENOMEM, "Can't restore default ACL for %s", a->name);
      return KOVO_FATAL;
    }
    fe->default_acl = std::move(acl);
    fe->fixup |= TODO_ACLS;
  }
  return KOVO_OK;
}

namespace {

// ---- the fix-ups at close ----------------------------------------------

// Merge sort of the fix-up list by name, descending byte order: a
// directory's contents come before the directory. Records with equal names
// end up oldest first, so the newest is applied last.
fixup_entry *sort_dir_list(fixup_entry *p) {
  if (p == nullptr || p->next == nullptr) return p;
  size_t n = 0;
  for (fixup_entry *t = p; t != nullptr; t = t->next) ++n;
  fixup_entry *a = p;
  fixup_entry *t = p;
  for (size_t i = 1; i < (n + 1) / 2; ++i) t = t->next;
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
    if (q->fixup & TODO_MODE_BASE) p->mode = q->mode;
    if (q->fixup & TODO_FFLAGS) p->fflags_set = q->fflags_set;
    if (q->fixup & TODO_ACLS) p->default_acl = std::move(q->default_acl);
    p->fixup |= q->fixup;
    p->next = q->next;
    delete q;
  }
}

bool vanished(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == kRefused; }

// The directory of the fix-up applied last, kept for the next one.
struct LastFixed {
  detail::unique_fd dir;
  const char *name = nullptr;
};

// Fix-ups run deepest first, so the next one is often for the parent of the
// last: that parent is reached through the last directory's "..", and the
// identity check that every fix-up makes still decides whether it is the
// recorded directory. Otherwise (or when ".." cannot be looked up) the
// path is walked from the top.
int open_parent_of_last(const LastFixed &last, const fixup_entry *fe) {
  if (!last.dir || last.name == nullptr) return -1;
  const char *const slash = std::strrchr(last.name, '/');
  if (slash == nullptr || slash == last.name) return -1;
  const size_t n = static_cast<size_t>(slash - last.name);
  if (std::strlen(fe->name.s) != n || std::memcmp(fe->name.s, last.name, n) != 0) return -1;
  return openat(last.dir.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Applies one fix-up through a descriptor of the very directory it was
// recorded for. A directory that is gone or was replaced (by a link or by
// another directory) is skipped; a failure to change it is a warning.
int apply_fixup(kovo_write_disk *a, fixup_entry *fe, LastFixed &last) {
  detail::unique_fd dir(open_parent_of_last(last, fe));
  last.dir.reset();
  last.name = nullptr;
  if (!dir) {
    DirRef parent;
    size_t leaf_at = 0;
    const int r = resolve_parent(a, fe->name.s, Walk::quiet, parent, leaf_at);
    if (r != 0) {
      if (vanished(r)) return KOVO_OK;
      detail::set_system_error(&a->archive, r, "Can't open directory '%s'", fe->name.s);
      return KOVO_WARN;
    }
    dir.reset(openat(parent.get(), leaf_name(fe->name.s, leaf_at),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir) {
    if (vanished(errno)) return KOVO_OK;
    detail::set_system_error(&a->archive, errno, "Can't open directory '%s'", fe->name.s);
    return KOVO_WARN;
  }
  struct stat st;
  if (fstat(dir.get(), &st) != 0 || st.st_dev != fe->dev || st.st_ino != fe->ino) return KOVO_OK;
  int r = KOVO_OK;
  if (fe->fixup & TODO_TIMES) {
    // Microsecond precision.
    struct timespec ts[2];
    ts[0].tv_sec = fe->atime;
    ts[0].tv_nsec = static_cast<long>(fe->atime_nanos / 1000 * 1000);
    ts[1].tv_sec = fe->mtime;
    ts[1].tv_nsec = static_cast<long>(fe->mtime_nanos / 1000 * 1000);
    if (futimens(dir.get(), ts) != 0) {
      detail::set_system_error(&a->archive, errno, "Can't update time for %s", fe->name.s);
      r = KOVO_WARN;
    }
  }
  if (fe->fixup & TODO_MODE_BASE) {
    if (fchmod(dir.get(), fe->mode & 07777) != 0) {
      detail::set_system_error(&a->archive, errno, "Can't set permissions to 0%o",
                               static_cast<unsigned>(fe->mode & 07777));
      r = KOVO_WARN;
    }
  }
  if ((fe->fixup & TODO_ACLS) && fe->default_acl != nullptr && !a->warned_acl_unsupported) {
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", dir.get());
    if (acl_set_file(name, ACL_TYPE_DEFAULT, static_cast<acl_t>(fe->default_acl.get())) != 0) {
      if (unsupported(errno)) {
        r = detail::combine_status(r, warn_unsupported(a, a->warned_acl_unsupported, "ACLs"));
      } else {
        detail::set_system_error(&a->archive, errno, "Can't restore default ACL for %s", fe->name.s);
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

} // namespace

int apply_fixups(kovo_write_disk *a) {
  fixup_entry *p = sort_dir_list(a->fixup_list);
  merge_same_dir(p);
  a->fixup_list = nullptr;
  a->current_fixup = nullptr;
  int ret = KOVO_OK;
  fixup_entry *applied = nullptr; // freed one step late: `last` names it
  LastFixed last;
  while (p != nullptr) {
    a->pst = nullptr;
    ret = detail::combine_status(ret, apply_fixup(a, p, last));
    delete applied;
    applied = p;
    p = p->next;
  }
  last.name = nullptr;
  delete applied;
  return ret;
}
} // namespace kovo_lib::detail::disk_writer
