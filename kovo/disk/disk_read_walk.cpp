// Walking a tree with the disk reader: kovo_read_disk_open starts a walk,
// kovo_read_next_header returns each name as an entry, the caller enters a
// directory just returned with kovo_read_disk_descend, and kovo_read_data
// gives a regular file's contents.
//
// One statx per name gives the entry's status; only a name taken through a
// symbolic link (-L, or the operand with -H) is asked a second time, for
// the link's target. A regular file with data is opened once, with
// O_CLOEXEC and, unless links are followed, O_NOFOLLOW (so a name swapped
// for a link is not followed); O_NONBLOCK and O_NOCTTY keep a FIFO or
// terminal swapped in from blocking or becoming the controlling terminal,
// and fstat confirms it is the file whose status the entry holds. Its
// attributes and flags are read through that descriptor. Empty files,
// directories and everything else are never opened: their attributes are
// listed by name and their flags come from statx's attribute bits.
#include "disk/disk_read_private.h"
#include "disk/disk_read_tree.h"

#include "entry/entry_private.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

struct kovo_read_disk *as_disk(struct kovo *a) {
  return reinterpret_cast<struct kovo_read_disk *>(a);
}

// open_errno of a file replaced between its status and its opening.
constexpr int file_changed = -1;

// What the walk asks statx for: what struct stat holds.
constexpr unsigned int statx_mask = STATX_BASIC_STATS;

void statx_to_stat(const struct statx &x, struct stat *st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  st->st_ino = x.stx_ino;
  st->st_mode = x.stx_mode;
  st->st_nlink = x.stx_nlink;
  st->st_uid = x.stx_uid;
  st->st_gid = x.stx_gid;
  st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  st->st_size = static_cast<off_t>(x.stx_size);
  st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
  st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  st->st_atim.tv_sec = x.stx_atime.tv_sec;
  st->st_atim.tv_nsec = x.stx_atime.tv_nsec;
  st->st_mtim.tv_sec = x.stx_mtime.tv_sec;
  st->st_mtim.tv_nsec = x.stx_mtime.tv_nsec;
  st->st_ctim.tv_sec = x.stx_ctime.tv_sec;
  st->st_ctim.tv_nsec = x.stx_ctime.tv_nsec;
}

// Text the entry could not keep: it ran out of memory.
bool copy_lost(struct kovo_entry *entry, const char *(*get)(struct kovo_entry *)) {
  return get(entry) == nullptr;
}

} // namespace

void detail::read_disk_close_walk(struct kovo_read_disk *a) {
  a->data.reset();
  if (a->tree != nullptr) detail::tree_close(a->tree);
  a->tree = nullptr;
  if (a->entry != nullptr) kovo_entry_free(a->entry);
  a->entry = nullptr;
  a->descendable = false;
}

int kovo_read_disk_open(struct kovo *_a, const char *path) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_HEADER, "kovo_read_disk_open");
  struct kovo_read_disk *a = as_disk(_a);
  kovo_clear_error(_a);
  detail::read_disk_close_walk(a);
  if (path == nullptr || path[0] == '\0') {
    kovo_set_error(_a, KOVO_ERRNO_MISC, "No path to walk");
    return KOVO_FAILED;
  }
  a->tree = detail::tree_open(path);
  if (a->tree == nullptr) return detail::out_of_memory(_a);
  if (a->behavior & KOVO_READDISK_SORT_NAMES) detail::tree_set_sort(a->tree);
  a->walk_mode = a->symlink_mode == 'L' || a->symlink_mode == 'H' ? a->symlink_mode : 'P';
  a->have_first_dev = false;
  return KOVO_OK;
}

int kovo_read_disk_set_metadata_filter_callback(struct kovo *_a,
                                                int (*filter)(struct kovo *, void *, struct kovo_entry *),
                                                void *data) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_ANY,
                      "kovo_read_disk_set_metadata_filter_callback");
  struct kovo_read_disk *a = as_disk(_a);
  a->metadata_filter = filter;
  a->metadata_filter_data = data;
  return KOVO_OK;
}

int kovo_read_disk_descend(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_HEADER, "kovo_read_disk_descend");
  struct kovo_read_disk *a = as_disk(_a);
  if (a->tree == nullptr || !a->descendable) {
    kovo_set_error(_a, KOVO_ERRNO_MISC, "Not a directory the walk can enter");
    return KOVO_FAILED;
  }
  a->descendable = false; // entered once, however often asked
  if (!detail::tree_descend(a->tree)) return detail::out_of_memory(_a);
  return KOVO_OK;
}

int kovo_read_disk_current_fd(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_ANY, "kovo_read_disk_current_fd");
  return as_disk(_a)->data.get();
}

int detail::read_disk_next_header(struct kovo *_a, struct kovo_entry *entry) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_HEADER, "kovo_read_next_header");
  struct kovo_read_disk *a = as_disk(_a);
  kovo_clear_error(_a);
  a->data.reset();
  a->open_errno = 0;
  a->descendable = false;
  if (a->tree == nullptr) {
    kovo_set_error(_a, KOVO_ERRNO_PROGRAMMER, "No walk was started (kovo_read_disk_open)");
    return KOVO_FATAL;
  }
  detail::tree *const t = a->tree;
  for (;;) {
    kovo_entry_clear(entry);
    const int step = detail::tree_next(t);
    if (step == 0) return KOVO_EOF;
    const char *const path = detail::tree_current_path(t);
    if (step == detail::TREE_ERROR_FATAL) {
      a->archive.state = KOVO_STATE_FATAL;
      if (detail::tree_errno(t) == ENOMEM) return detail::out_of_memory(_a);
      kovo_set_error(_a, detail::tree_errno(t), "%s: Unable to continue traversing directory tree", path);
      return KOVO_FATAL;
    }
    if (step == detail::TREE_ERROR_DIR) {
      kovo_entry_copy_pathname(entry, path);
      if (copy_lost(entry, kovo_entry_pathname)) return detail::out_of_memory(_a);
      kovo_set_error(_a, detail::tree_errno(t), "%s: Couldn't visit directory", path);
      return KOVO_FAILED;
    }
    if (step != detail::TREE_REGULAR) continue;

    const char *const access = detail::tree_current_access_path(t);
    kovo_entry_copy_pathname(entry, path);
    kovo_entry_copy_sourcepath(entry, access);
    if (copy_lost(entry, kovo_entry_pathname) || copy_lost(entry, kovo_entry_sourcepath))
      return detail::out_of_memory(_a);

    struct statx sx;
    if (statx(AT_FDCWD, access, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, statx_mask, &sx) != 0) {
      kovo_set_error(_a, errno, "%s: Cannot stat", path);
      return KOVO_FAILED;
    }
    struct stat lst;
    statx_to_stat(sx, &lst);
    // -H follows a link named as the operand only; -L follows every link.
    bool logical = a->walk_mode != 'P';
    if (a->walk_mode == 'H') a->walk_mode = 'P';
    struct stat st = lst;
    if (logical && S_ISLNK(lst.st_mode)) {
      struct statx target;
      if (statx(AT_FDCWD, access, AT_STATX_SYNC_AS_STAT, statx_mask, &target) == 0) {
        sx = target;
        statx_to_stat(sx, &st);
      } else {
        logical = false; // a broken link is taken as the link
      }
    }
    detail::tree_set_current_status(t, &lst, S_ISLNK(lst.st_mode) && !logical ? nullptr : &st);
    a->descendable = S_ISDIR(st.st_mode);
    if (!a->have_first_dev) {
      a->first_dev = lst.st_dev;
      a->have_first_dev = true;
    } else if (a->descendable && (a->behavior & KOVO_READDISK_NO_TRAVERSE_MOUNTS) &&
               st.st_dev != a->first_dev) {
      a->descendable = false;
    }
    kovo_entry_copy_stat(entry, &st);

    if (a->metadata_filter != nullptr && !a->metadata_filter(_a, a->metadata_filter_data, entry)) continue;

    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      const int fd = open(access, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (logical ? 0 : O_NOFOLLOW));
      if (fd < 0) {
        a->open_errno = errno;
      } else {
        // Replaced since its status was taken: neither its data nor its
        // metadata are this entry's.
        a->data.reset(fd);
        struct stat now;
        if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
            !S_ISREG(now.st_mode)) {
          a->data.reset();
          a->open_errno = file_changed;
        }
      }
    }
    return detail::read_disk_fill_walked(a, entry, a->data.get(), access, &st, &sx, logical);
  }
}

ssize_t detail::read_disk_data(struct kovo *_a, void *buff, size_t size) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_HEADER, "kovo_read_data");
  struct kovo_read_disk *a = as_disk(_a);
  if (a->data.get() < 0) {
    if (a->open_errno == 0) return 0;
    const char *const path = a->tree != nullptr ? detail::tree_current_path(a->tree) : "";
    if (a->open_errno == file_changed)
      kovo_set_error(_a, KOVO_ERRNO_MISC, "%s: File changed while being archived", path);
    else
      kovo_set_error(_a, a->open_errno, "%s: could not open file", path);
    return KOVO_FAILED;
  }
  if (size > static_cast<size_t>(SSIZE_MAX)) size = static_cast<size_t>(SSIZE_MAX);
  for (;;) {
    const ssize_t n = read(a->data.get(), buff, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    kovo_set_error(_a, errno, "Couldn't read file data");
    return KOVO_FAILED;
  }
}
