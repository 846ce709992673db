// Disk writer internals shared by its three units: the handle record, the
// directory cache and the fix-up records it holds, and the steps each unit
// offers the others. disk_write_path.cpp resolves paths (the safe descent
// and the directory cache), disk_write_metadata.cpp restores owners, modes,
// times, ACLs, extended attributes and file flags and applies the fix-ups
// at close, and disk_write.cpp has the handle, headers, data and close.
#ifndef KOVO_DISK_WRITE_PRIVATE_H_INCLUDED
#define KOVO_DISK_WRITE_PRIVATE_H_INCLUDED

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "core/core_pool.h"
#include "core/core_string.h"

namespace kovo_lib::detail::disk_writer {

struct parallel;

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

// A directory whose permissions or times are set at close.
struct fixup_entry {
  fixup_entry *next = nullptr;
  mode_t mode = 0;
  int64_t atime = 0;
  int64_t birthtime = 0;
  int64_t mtime = 0;
  uint64_t atime_nanos = 0;
  uint64_t birthtime_nanos = 0; // reserved; creation times are not restored
  uint64_t mtime_nanos = 0;
  uint64_t fflags_set = 0;
  // The default ACL of a directory (an acl_t), set at close: in place
  // earlier, it would be inherited by everything extracted into it.
  detail::acl_ptr default_acl;
  int fixup = 0;
  kovo_string name;
  // The directory the record is for; the fix-up applies to nothing else.
  dev_t dev = 0;
  ino_t ino = 0;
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
    if (owned_ && fd_ >= 0) close(fd_);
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
  int fd[kLevels] = {};
  size_t end[kLevels] = {};
  size_t levels = 0; // valid levels, 0 when empty
  kovo_string path;
  bool absolute = false;
  // The working directory that level 0 of a relative path stands for.
  dev_t cwd_dev = 0;
  ino_t cwd_ino = 0;
  // Every level was reached by name, without following a link or "..".
  bool plain = false;
  // A removal may have changed what a level's path names; the levels are
  // dropped once the header is done.
  bool stale = false;
};

} // namespace kovo_lib::detail::disk_writer

// The disk writer's handle.
struct kovo_write_disk {
  // The handle of a run that starts now, as the effective user, with the
  // identity lookups.
  kovo_write_disk();
  kovo_write_disk(const kovo_write_disk &) = delete;
  kovo_write_disk &operator=(const kovo_write_disk &) = delete;
  // Closes what is still open, frees the fix-ups never applied and runs
  // the lookups' cleanups.
  ~kovo_write_disk();

  struct kovo archive {};
  mode_t user_umask = 0;
  // What the umask in force takes from the modes of the creation calls (0
  // while the header runs with the umask cleared).
  mode_t creation_umask = 0;
  kovo_lib::detail::disk_writer::fixup_entry *fixup_list = nullptr;
  kovo_lib::detail::disk_writer::fixup_entry *current_fixup = nullptr;
  uid_t user_uid = 0;
  int64_t skip_file_dev = 0;
  int64_t skip_file_ino = 0;
  time_t start_time = 0;
  gid_t (*lookup_gid)(void *, const char *, gid_t) = nullptr;
  void (*cleanup_gid)(void *) = nullptr;
  void *lookup_gid_data = nullptr;
  uid_t (*lookup_uid)(void *, const char *, uid_t) = nullptr;
  void (*cleanup_uid)(void *) = nullptr;
  void *lookup_uid_data = nullptr;
  struct stat st {};
  struct stat *pst = nullptr;
  kovo_lib::detail::entry_ptr entry;
  const char *name = nullptr; // the cleaned path; points into _name_data
  kovo_string _name_data;
  int todo = 0;
  int deferred = 0;
  int flags = 0;
  int fd = -1;
  int64_t offset = 0;
  int64_t fd_offset = 0;
  int64_t filesize = 0;
  // A data write failed: the file keeps the length it reached rather than
  // being stretched to the declared size, which would make it look whole.
  bool write_failed = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // The directory that holds the current object, and the object's last
  // path element; every operation on the object goes through this pair.
  // The descriptor is closed with the object only when it is not one of
  // the cached levels.
  int parent_fd = -1;
  bool parent_owned = false;
  const char *leaf = nullptr;
  kovo_lib::detail::disk_writer::dir_cache cache;
  // Warnings given once per run: a kind the file system cannot hold, and
  // attribute namespaces that need root.
  bool warned_acl_unsupported = false;
  bool warned_xattr_unsupported = false;
  bool warned_fflags_unsupported = false;
  bool warned_xattr_namespace = false;
  // Symbolic links this handle made (device and inode): with
  // KOVO_EXTRACT_KEEP_DIR_SYMLINK only links that were there before are
  // kept and followed, never one an archive planted.
  struct made_link {
    dev_t dev;
    ino_t ino;
  };
  kovo_lib::detail::array<made_link> made_links;
  // Parallel extraction (disk_write_parallel.cpp): null when files are
  // written one at a time on the caller's thread. While `job_entry` is set
  // the current file's data is gathered in `job_data` for a worker.
  kovo_lib::detail::disk_writer::parallel *par = nullptr;
  bool job_entry = false;
  kovo_bytes job_data;  // the data of the files gathered for the next batch
  size_t job_start = 0; // where the current file's data starts in it
  // The owner's ids were looked up already (a worker's copy of an entry).
  bool owner_known = false;
};

namespace kovo_lib::detail::disk_writer {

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

// Outcome of an entry's path resolution that no system error number
// describes: the message is recorded and the call fails with KOVO_FATAL
// (memory ran out).
constexpr int kFatal = -2;

inline kovo_write_disk *disk(struct kovo *a) { return reinterpret_cast<kovo_write_disk *>(a); }

inline bool secure_symlinks(const kovo_write_disk *a) { return a->flags & KOVO_EXTRACT_SECURE_SYMLINKS; }

inline bool entry_is_dir(const kovo_write_disk *a) {
  return (a->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR;
}

inline bool entry_is_symlink(const kovo_write_disk *a) {
  if (kovo_entry_hardlink(a->entry.get()) != nullptr) return false;
  return kovo_entry_symlink(a->entry.get()) != nullptr || (a->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_LNK;
}

// The object is the file that must never be replaced (the archive being
// read). Every step that would remove or rewrite an existing object asks
// first: not only an entry of the same name, but also an entry that needs a
// directory where the archive stands ("a.tar/x") or one that is unlinked
// first (KOVO_EXTRACT_UNLINK).
inline bool is_skip_file(const kovo_write_disk *a, const struct stat &st) {
  return a->skip_file_dev != 0 && a->skip_file_ino != 0 &&
         static_cast<int64_t>(st.st_dev) == a->skip_file_dev &&
         static_cast<int64_t>(st.st_ino) == a->skip_file_ino;
}
// Memory ran out in a step that could only record it on the handle (the
// standard user and group lookups do that).
inline bool out_of_memory_told(const kovo_write_disk *a) {
  return a->archive.error != nullptr && a->archive.kovo_error_number == ENOMEM;
}

// ---- paths and the directory cache (disk_write_path.cpp) ----------------

// With KOVO_EXTRACT_KEEP_DIR_SYMLINK: `elem` of `dirfd` is a symbolic link
// to a directory that this handle did not make, so it is kept and followed.
bool kept_dir_symlink(kovo_write_disk *a, int dirfd, const char *elem);

// Drops empty and "." elements and a trailing "/" in place; ".." stays
// (refused under KOVO_EXTRACT_SECURE_NODOTDOT). A leading "/" stays
// (refused under KOVO_EXTRACT_SECURE_NOABSOLUTEPATHS).
int clean_path(kovo_write_disk *a, kovo_string *path);

// Forgets every cached level. The current object's directory, when it is
// one of them, stays open and is closed with the object.
void drop_cache(kovo_write_disk *a);

// The writer removed something at or under the current entry's path.
void note_removal(kovo_write_disk *a);

// Opens the directory that holds the last element of the cleaned `path`
// into `dir` and sets `leaf_at` to the offset of that element in `path`.
// Returns 0, a system error number, kRefused or kFatal.
int resolve_parent(kovo_write_disk *a, char *path, Walk how, DirRef &dir, size_t &leaf_at);

// The last element of a resolved path ("." for "/").
inline const char *leaf_name(const char *path, size_t leaf_at) {
  return path[leaf_at] != '\0' ? path + leaf_at : ".";
}

// ---- metadata and the fix-ups (disk_write_metadata.cpp) -----------------

// Flags after which the object cannot be changed (or only appended to).
constexpr unsigned long kCriticalFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// A new fix-up record for the directory `pathname`, first on the list; null
// with "Out of memory" recorded when there is no room for it.
fixup_entry *new_fixup(kovo_write_disk *a, const char *pathname);

// The flags the entry asks for, limited to those the host's table names.
void entry_fflags(kovo_write_disk *a, unsigned long &set, unsigned long &clear);

// Owner, mode, ACLs, extended attributes, flags and times of the finished
// object, in that order, the flags that forbid change last.
int restore_metadata(kovo_write_disk *a);

// Records the work the current directory entry defers to close.
int record_deferred(kovo_write_disk *a);

// Applies the fix-up list deepest first and frees it.
int apply_fixups(kovo_write_disk *a);

// Frees the fix-up list without applying it.
void free_fixups(kovo_write_disk *a);

// ---- the object (disk_write.cpp) ----------------------------------------

// Makes sure `st` holds the current object's status.
int lazy_stat(kovo_write_disk *a);

// Writes data at the current offset: the body of the data calls.
ssize_t write_data_block(kovo_write_disk *a, const char *buff, size_t size);

// Gives a finished file its declared size and restores its metadata; the
// object stays open.
int finish_file(kovo_write_disk *a);

// Closes the current object and the directory held for it.
void close_object(kovo_write_disk *a);

// ---- parallel extraction (disk_write_parallel.cpp) ----------------------

// Before an entry's header: waits for the files a worker is writing when
// the entry may touch one of them.
int parallel_before_header(kovo_write_disk *a);

// After a header that succeeded: hands the file to a worker when it can go.
void parallel_after_header(kovo_write_disk *a);

// The current file's data, gathered for a worker, goes to disk here after
// all (the data arrived out of order, or the kernel copies it). Returns
// KOVO_OK or the status of the write.
int parallel_write_now(kovo_write_disk *a);

// Queues the current file with its data for a worker; the entry is over.
int parallel_submit(kovo_write_disk *a);

// Waits for every queued file and reports each failure in order.
int parallel_sync(kovo_write_disk *a);

// The umask read when the threads were set, when headers may keep it in
// force (it leaves the owner every right on the directories being made).
bool parallel_umask(const kovo_write_disk *a, mode_t &mask);

// Hands the files gathered so far to the workers without waiting.
int parallel_flush(kovo_write_disk *a);

// Stops the workers after a last sync.
void parallel_free(kovo_write_disk *a);

} // namespace kovo_lib::detail::disk_writer

#endif // KOVO_DISK_WRITE_PRIVATE_H_INCLUDED
