// Filling an entry from a file on disk: its status (through the caller's
// descriptor, or from the path by the symbolic-link policy), the owner and
// group names from the lookups, and a symbolic link's target.
//
// A link target is read whole. The buffer is sized from the link's status
// and grows when readlink fills it, which means the link was replaced by a
// longer one since the status was taken; a target is never cut short.
//
// Then, unless the behavior set on the handle leaves them out, the file's
// POSIX ACLs (access, and default for a directory), its extended attributes
// and its file flags. They are read from one descriptor opened here and
// checked to be the file whose status the entry holds: a regular file or a
// directory is opened for reading (flags can only be asked through such a
// descriptor), anything else with O_PATH, which never opens a device or
// waits on a FIFO; calls that take a name go through /proc/self/fd. A
// symbolic link's attributes are read by name without following it. A file
// system that supports none of them gives none, quietly; another failure is
// a warning and the entry goes on without that part.
#include "disk/disk_read_private.h"

#include "entry/entry_private.h"

#include "core/core_raii.h"

#include <acl/libacl.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string_view>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Far beyond any file system's limit on a link's length; only guards
// against growing without end if a link keeps changing under us.
constexpr size_t max_link_text = size_t{1} << 20;

// The file system has no support for the kind of metadata asked for.
bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == ENOTTY; }

// The descriptor metadata is read through, and how to name the file.
struct meta_source {
  int fd = -1;           // -1 for a symbolic link
  bool readable = false; // a real descriptor, not O_PATH
  const char *path = nullptr;
  bool follow = false; // by name: through a symbolic link
  char proc[40] = {};  // /proc/self/fd/N for fd
  // Calls that take a name: the descriptor's, else the path's.
  const char *name() const { return fd >= 0 ? proc : path; }
  // Takes `d` as the descriptor and names it in `proc`, without the
  // formatter: this is done for every file read.
  void set_fd(int d) {
    fd = d;
    constexpr std::string_view prefix = "/proc/self/fd/";
    std::memcpy(proc, prefix.data(), prefix.size());
    char *const end = std::to_chars(proc + prefix.size(), proc + sizeof(proc) - 1, d).ptr;
    *end = '\0';
  }
};

bool same_file(int fd, const struct stat *st) {
  struct stat s;
  return fstat(fd, &s) == 0 && s.st_dev == st->st_dev && s.st_ino == st->st_ino &&
         (s.st_mode & S_IFMT) == (st->st_mode & S_IFMT);
}

// Lists the names of `src`'s extended attributes, each one terminated;
// false with errno set (ENOMEM: memory ran out).
bool list_xattrs(const meta_source &src, detail::array<char> &names) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = src.readable  ? flistxattr(src.fd, nullptr, 0)
                : src.fd >= 0 ? listxattr(src.proc, nullptr, 0)
                : src.follow  ? listxattr(src.path, nullptr, 0)
                              : llistxattr(src.path, nullptr, 0);
    if (n < 0) return false;
    if (n == 0) {
      names.clear();
      return true;
    }
    if (!names.resize(static_cast<size_t>(n) + 1)) {
      errno = ENOMEM;
      return false;
    }
    n = src.readable  ? flistxattr(src.fd, names.data(), names.size())
        : src.fd >= 0 ? listxattr(src.proc, names.data(), names.size())
        : src.follow  ? listxattr(src.path, names.data(), names.size())
                      : llistxattr(src.path, names.data(), names.size());
    if (n >= 0) {
      // The room held one byte more than the list: a last name without its
      // terminator gets one.
      const bool open_end = n > 0 && names[static_cast<size_t>(n) - 1] != '\0';
      (void)names.resize(static_cast<size_t>(n) + (open_end ? 1 : 0));
      if (open_end) names.back() = '\0';
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

// One attribute's value; false with errno set (ENODATA: it went away;
// ENOMEM: memory ran out).
bool get_xattr(const meta_source &src, const char *name, detail::array<char> &value) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = src.readable  ? fgetxattr(src.fd, name, nullptr, 0)
                : src.fd >= 0 ? getxattr(src.proc, name, nullptr, 0)
                : src.follow  ? getxattr(src.path, name, nullptr, 0)
                              : lgetxattr(src.path, name, nullptr, 0);
    if (n < 0) return false;
    if (!value.resize(static_cast<size_t>(n))) {
      errno = ENOMEM;
      return false;
    }
    if (n == 0) return true;
    n = src.readable  ? fgetxattr(src.fd, name, value.data(), value.size())
        : src.fd >= 0 ? getxattr(src.proc, name, value.data(), value.size())
        : src.follow  ? getxattr(src.path, name, value.data(), value.size())
                      : lgetxattr(src.path, name, value.data(), value.size());
    if (n >= 0) {
      (void)value.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

// POSIX ACLs are the entry's ACL lists; their attributes are not repeated
// as extended attributes.
bool is_acl_xattr(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// Whether the list of attribute names holds `name`.
bool listed(const detail::array<char> &names, std::string_view name) {
  for (size_t i = 0; i < names.size();) {
    const size_t len = strnlen(names.data() + i, names.size() - i);
    if (std::string_view(names.data() + i, len) == name) return true;
    i += len + 1;
  }
  return false;
}

int read_xattrs(struct kovo *_a, struct kovo_entry *entry, const meta_source &src,
                const detail::array<char> &names) {
  // In name order, whatever order the file system lists them in, so that
  // two copies of a tree give the same archive. The entry puts each new
  // attribute first: adding them last to first keeps that order. Every name
  // in the list is terminated.
  detail::array<std::string_view> list;
  for (size_t i = 0; i < names.size();) {
    const char *const n = names.data() + i;
    const size_t len = strnlen(n, names.size() - i);
    if (len > 0 && !is_acl_xattr(std::string_view(n, len)) && !list.emplace_back(n, len))
      return detail::out_of_memory(_a);
    i += len + 1;
  }
  std::sort(list.begin(), list.end());
  int ret = KOVO_OK;
  detail::array<char> value;
  for (size_t i = list.size(); i-- > 0;) {
    const char *const name = list[i].data();
    if (!get_xattr(src, name, value)) {
      if (errno == ENOMEM) return detail::out_of_memory(_a);
      if (errno == ENODATA || unsupported(errno)) continue;
      detail::set_system_error(_a, errno, "Couldn't read extended attribute %s of %s", name, src.path);
      ret = KOVO_WARN;
      continue;
    }
    const int count = kovo_entry_xattr_count(entry);
    kovo_entry_xattr_add_entry(entry, name, value.empty() ? "" : value.data(), value.size());
    // An attribute the entry could not copy is not there.
    if (kovo_entry_xattr_count(entry) == count) return detail::out_of_memory(_a);
  }
  return ret;
}

// Adds the entries of one ACL. An access ACL that says no more than the
// mode adds nothing; its owner, group and other entries go into the mode.
int add_acl(struct kovo *_a, struct kovo_entry *entry, acl_t acl, int type) {
  if (type == KOVO_ACL_TYPE_ACCESS && acl_equiv_mode(acl, nullptr) == 0) return KOVO_OK;
  acl_entry_t e;
  for (int r = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    acl_permset_t ps;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &ps) != 0) continue;
    int perm = 0;
    if (acl_get_perm(ps, ACL_READ) == 1) perm |= KOVO_ACL_READ;
    if (acl_get_perm(ps, ACL_WRITE) == 1) perm |= KOVO_ACL_WRITE;
    if (acl_get_perm(ps, ACL_EXECUTE) == 1) perm |= KOVO_ACL_EXECUTE;
    int ktag;
    int id = -1;
    const char *name = nullptr;
    switch (tag) {
    case ACL_USER_OBJ:
      ktag = KOVO_ACL_USER_OBJ;
      break;
    case ACL_GROUP_OBJ:
      ktag = KOVO_ACL_GROUP_OBJ;
      break;
    case ACL_MASK:
      ktag = KOVO_ACL_MASK;
      break;
    case ACL_OTHER:
      ktag = KOVO_ACL_OTHER;
      break;
    case ACL_USER:
    case ACL_GROUP: {
      ktag = tag == ACL_USER ? KOVO_ACL_USER : KOVO_ACL_GROUP;
      void *q = acl_get_qualifier(e);
      if (q == nullptr && errno == ENOMEM) return detail::out_of_memory(_a);
      if (q == nullptr) continue;
      if (tag == ACL_USER) {
        id = static_cast<int>(*static_cast<uid_t *>(q));
        name = kovo_read_disk_uname(_a, static_cast<uid_t>(id));
      } else {
        id = static_cast<int>(*static_cast<gid_t *>(q));
        name = kovo_read_disk_gname(_a, static_cast<gid_t>(id));
      }
      acl_free(q);
      break;
    }
    default:
      continue;
    }
    // Owner, group and other of an access ACL go into the mode; any other
    // entry is new in the list (a file's ACL names each once), and one the
    // list does not gain was not kept for want of memory.
    const bool listed = type != KOVO_ACL_TYPE_ACCESS ||
                        (ktag != KOVO_ACL_USER_OBJ && ktag != KOVO_ACL_GROUP_OBJ && ktag != KOVO_ACL_OTHER);
    const int before = listed ? kovo_entry_acl_count(entry, type) : 0;
    kovo_entry_acl_add_entry(entry, type, perm, ktag, id, name);
    if (listed && kovo_entry_acl_count(entry, type) == before) return detail::out_of_memory(_a);
  }
  return KOVO_OK;
}

// An ACL that could not be read: none on this file system, memory that ran
// out (the call fails), or a warning.
int acl_unread(struct kovo *_a, const char *what, const char *path) {
  if (unsupported(errno)) return KOVO_OK;
  detail::set_system_error(_a, errno, "Couldn't read %s of %s", what, path);
  return errno == ENOMEM ? KOVO_FATAL : KOVO_WARN;
}

// The access ACL, and a directory's default ACL, when `access` and
// `dflt` say the file has them.
int read_acls(struct kovo *_a, struct kovo_entry *entry, const meta_source &src, const struct stat *st,
              bool access, bool dflt) {
  detail::acl_ptr acl;
  if (access) {
    acl.reset(src.readable ? acl_get_fd(src.fd) : acl_get_file(src.name(), ACL_TYPE_ACCESS));
    if (!acl) return acl_unread(_a, "ACL", src.path);
    if (const int r = add_acl(_a, entry, static_cast<acl_t>(acl.get()), KOVO_ACL_TYPE_ACCESS); r != KOVO_OK)
      return r;
  }
  if (!dflt || !S_ISDIR(st->st_mode)) return KOVO_OK;
  acl.reset(acl_get_file(src.name(), ACL_TYPE_DEFAULT));
  if (!acl) return acl_unread(_a, "default ACL", src.path);
  return add_acl(_a, entry, static_cast<acl_t>(acl.get()), KOVO_ACL_TYPE_DEFAULT);
}

int read_fflags(struct kovo *_a, struct kovo_entry *entry, const meta_source &src) {
  int flags = 0;
  if (ioctl(src.fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (unsupported(errno) || errno == EINVAL) return KOVO_OK;
    detail::set_system_error(_a, errno, "Couldn't read file flags of %s", src.path);
    return KOVO_WARN;
  }
  // Only the flags the table names: the others (extents, inline data and
  // the like) belong to the file system and cannot be set.
  const unsigned long bits = static_cast<unsigned int>(flags) & detail::entry_fflags_known();
  if (bits != 0) kovo_entry_set_fflags(entry, bits, 0);
  return KOVO_OK;
}

// The file flags statx reports as attribute bits, and the flags they are.
constexpr uint64_t statx_flag_bits =
    STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_NODUMP | STATX_ATTR_COMPRESSED;

void flags_from_statx(struct kovo_entry *entry, uint64_t attributes) {
  if ((attributes & statx_flag_bits) == 0) return; // most files: none set
  unsigned long bits = 0;
  if (attributes & STATX_ATTR_IMMUTABLE) bits |= FS_IMMUTABLE_FL;
  if (attributes & STATX_ATTR_APPEND) bits |= FS_APPEND_FL;
  if (attributes & STATX_ATTR_NODUMP) bits |= FS_NODUMP_FL;
  if (attributes & STATX_ATTR_COMPRESSED) bits |= FS_COMPR_FL;
  bits &= detail::entry_fflags_known();
  if (bits != 0) kovo_entry_set_fflags(entry, bits, 0);
}

// Text just handed to the entry that its getter cannot give back: the entry
// ran out of memory keeping it.
template <typename Get>
bool text_lost(Get get) {
  return get() == nullptr;
}

// A lookup answered null because memory ran out, and recorded that on the
// reader.
bool out_of_memory_told(struct kovo *_a) { return _a->error != nullptr && _a->kovo_error_number == ENOMEM; }

} // namespace

static int read_metadata_from(struct kovo_read_disk *a, struct kovo_entry *entry, const meta_source &src,
                              const struct stat *st, const struct statx *sx);

// ACLs, extended attributes and file flags of the file whose status is
// `st`, through the caller's descriptor or one opened here.
static int read_metadata(struct kovo_read_disk *a, struct kovo_entry *entry, int fd, const char *path,
                         const struct stat *st) {
  const int behavior = a->behavior;
  constexpr int all = KOVO_READDISK_NO_ACL | KOVO_READDISK_NO_XATTR | KOVO_READDISK_NO_FFLAGS;
  if ((behavior & all) == all) return KOVO_OK;
  meta_source src;
  src.path = path != nullptr ? path : "";
  detail::unique_fd own;
  if (fd >= 0) {
    src.fd = fd;
    const int fl = fcntl(fd, F_GETFL);
#ifdef O_PATH
    src.readable = fl >= 0 && (fl & O_PATH) == 0;
#else
    src.readable = fl >= 0;
#endif
    if (S_ISLNK(st->st_mode)) {
      // Through an O_PATH descriptor of the link itself nothing can be
      // read without following it; the name is used instead.
      if (path == nullptr) return KOVO_OK;
      src.fd = -1;
      src.readable = false;
    }
  } else if (path == nullptr) {
    return KOVO_OK;
  } else if (!S_ISLNK(st->st_mode) || a->follow_symlinks) {
    const int nofollow = a->follow_symlinks ? 0 : O_NOFOLLOW;
    int f = -1;
    if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
      f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow);
      src.readable = f >= 0;
    }
#ifdef O_PATH
    if (f < 0) f = open(path, O_PATH | O_CLOEXEC | nofollow);
#endif
    if (f < 0) return KOVO_OK; // gone or unreachable: the status stands alone
    own.reset(f);
    // Replaced since its status was taken: its metadata is not this entry's.
    if (!same_file(f, st)) return KOVO_OK;
    src.fd = f;
  }
  if (src.fd >= 0) src.set_fd(src.fd);
  return read_metadata_from(a, entry, src, st, nullptr);
}

// The metadata of `src`, whose status is `st`. File flags come from the
// descriptor when it is readable, else from `sx`'s attribute bits when the
// file system reports them all and every flag is not asked for; otherwise
// the file (a regular one or a directory) is opened to ask.
static int read_metadata_from(struct kovo_read_disk *a, struct kovo_entry *entry, const meta_source &src,
                              const struct stat *st, const struct statx *sx) {
  const int behavior = a->behavior;
  struct kovo *const _a = &a->archive;
  int ret = KOVO_OK;
  // By name, an ACL call follows a link: a link not followed has none.
  const bool acls = !(behavior & KOVO_READDISK_NO_ACL) && (src.fd >= 0 || !S_ISLNK(st->st_mode));
  const bool xattrs = !(behavior & KOVO_READDISK_NO_XATTR);
  if (acls || xattrs) {
    // One list of names tells which ACLs there are (they are attributes
    // too), so that most files need no ACL calls at all.
    detail::array<char> names;
    const bool have_list = list_xattrs(src, names);
    if (!have_list && errno == ENOMEM) return detail::out_of_memory(_a);
    // Without attributes there are no ACLs either; a link read by name
    // may be gone since its status was taken.
    const bool none = !have_list && (unsupported(errno) || (src.fd < 0 && errno == ENOENT));
    if (!have_list && !none) {
      detail::set_system_error(_a, errno, "Couldn't list extended attributes of %s", src.path);
      ret = KOVO_WARN;
    }
    if (acls && !none)
      ret = detail::combine_status(
          ret, read_acls(_a, entry, src, st, !have_list || listed(names, "system.posix_acl_access"),
                         !have_list || listed(names, "system.posix_acl_default")));
    if (ret == KOVO_FATAL) return ret;
    if (xattrs && have_list) ret = detail::combine_status(ret, read_xattrs(_a, entry, src, names));
    if (ret == KOVO_FATAL) return ret;
  }
  if ((behavior & KOVO_READDISK_NO_FFLAGS) || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return ret;
  if (src.readable) return detail::combine_status(ret, read_fflags(_a, entry, src));
  if (sx != nullptr && !(behavior & KOVO_READDISK_ALL_FFLAGS) &&
      (sx->stx_attributes_mask & statx_flag_bits) == statx_flag_bits) {
    flags_from_statx(entry, sx->stx_attributes);
    return ret;
  }
  if (src.fd >= 0 || src.path == nullptr) return ret; // an O_PATH descriptor cannot be asked
  const int f = open(src.path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (src.follow ? 0 : O_NOFOLLOW));
  if (f < 0) return ret; // gone or unreachable: the status stands alone
  detail::unique_fd own(f);
  if (!same_file(f, st)) return ret;
  meta_source opened = src;
  opened.fd = f;
  opened.readable = true;
  return detail::combine_status(ret, read_fflags(_a, entry, opened));
}

// Reads the link's text into a new buffer: through `fd` when the caller
// gave one (an O_PATH|O_NOFOLLOW descriptor of the link), else from `path`.
// Returns null with errno set on failure.
static detail::malloc_ptr<char> read_link_text(int fd, const char *path, const struct stat *st, size_t *len) {
  // st_size is the target's length for a link; some file systems report 0.
  size_t size = 256;
  if (st->st_size > 0 && static_cast<uint64_t>(st->st_size) < max_link_text)
    size = static_cast<size_t>(st->st_size) + 1;
  for (;;) {
    detail::malloc_ptr<char> buf(static_cast<char *>(std::malloc(size)));
    if (!buf) {
      errno = ENOMEM;
      return nullptr;
    }
    const ssize_t n = fd >= 0 ? readlinkat(fd, "", buf.get(), size) : readlink(path, buf.get(), size);
    if (n < 0) return nullptr;
    // A full buffer may hold a cut text: the link grew since its status.
    if (static_cast<size_t>(n) < size) {
      buf.get()[n] = '\0';
      *len = static_cast<size_t>(n);
      return buf;
    }
    if (size >= max_link_text) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    size *= 2;
  }
}

static int fill_names_and_link(struct kovo_read_disk *a, struct kovo_entry *entry, int fd, const char *path,
                               const struct stat *st);

int kovo_read_disk_entry_from_file(struct kovo *_a, struct kovo_entry *entry, int fd, const struct stat *st) {
  struct kovo_read_disk *a = reinterpret_cast<struct kovo_read_disk *>(_a);
  kovo_clear_error(_a);

  const char *path = kovo_entry_sourcepath(entry);
  if (path == nullptr) path = kovo_entry_pathname(entry);

  struct stat s;
  if (st == nullptr) {
    if (fd >= 0) {
      if (fstat(fd, &s) != 0) {
        detail::set_system_error(_a, errno, "Can't fstat");
        return KOVO_FAILED;
      }
    } else {
      int r = -1;
      errno = ENOENT;
      if (path != nullptr) r = a->follow_symlinks ? stat(path, &s) : lstat(path, &s);
      if (r != 0) {
        detail::set_system_error(_a, errno, "Can't lstat %s", path == nullptr ? "" : path);
        return KOVO_FAILED;
      }
    }
    st = &s;
  }
  kovo_entry_copy_stat(entry, st);
  if (const int r = fill_names_and_link(a, entry, fd, path, st); r != KOVO_OK) return r;
  return read_metadata(a, entry, fd, path, st);
}

int detail::read_disk_fill_walked(struct kovo_read_disk *a, struct kovo_entry *entry, int fd,
                                  const char *path, const struct stat *st, const struct statx *sx,
                                  bool follow) {
  if (const int r = fill_names_and_link(a, entry, -1, path, st); r != KOVO_OK) return r;
  constexpr int all = KOVO_READDISK_NO_ACL | KOVO_READDISK_NO_XATTR | KOVO_READDISK_NO_FFLAGS;
  if ((a->behavior & all) == all) return KOVO_OK;
  meta_source src;
  src.path = path;
  src.follow = follow;
  if (fd >= 0) {
    src.set_fd(fd);
    src.readable = true;
  }
  return read_metadata_from(a, entry, src, st, sx);
}

// Owner and group names from the lookups, and a symbolic link's text
// (through `fd`, an O_PATH descriptor of the link, or by `path`).
static int fill_names_and_link(struct kovo_read_disk *a, struct kovo_entry *entry, int fd, const char *path,
                               const struct stat *st) {
  struct kovo *const _a = &a->archive;
  // A null answer leaves a name the caller already put in the entry; the
  // standard lookups answer null too when memory ran out, and say so.
  if (const char *uname = kovo_read_disk_uname(_a, st->st_uid); uname != nullptr) {
    kovo_entry_copy_uname(entry, uname);
    if (text_lost([&] { return kovo_entry_uname(entry); })) return detail::out_of_memory(_a);
  } else if (out_of_memory_told(_a)) {
    return KOVO_FATAL;
  }
  if (const char *gname = kovo_read_disk_gname(_a, st->st_gid); gname != nullptr) {
    kovo_entry_copy_gname(entry, gname);
    if (text_lost([&] { return kovo_entry_gname(entry); })) return detail::out_of_memory(_a);
  } else if (out_of_memory_told(_a)) {
    return KOVO_FATAL;
  }

  if (S_ISLNK(st->st_mode)) {
    size_t len = 0;
    detail::malloc_ptr<char> text;
    errno = ENOENT;
    if (fd >= 0 || path != nullptr) text = read_link_text(fd, path, st, &len);
    if (!text) {
      const bool no_memory = errno == ENOMEM;
      detail::set_system_error(_a, errno, "Couldn't read link data");
      return no_memory ? KOVO_FATAL : KOVO_FAILED;
    }
    kovo_entry_copy_symlink(entry, text.get());
    if (text_lost([&] { return kovo_entry_symlink(entry); })) return detail::out_of_memory(_a);
  }
  return KOVO_OK;
}
