// Disk reader internals: the handle record and the name cache behind the
// standard user and group lookups.
#ifndef KOVO_DISK_READ_PRIVATE_H_INCLUDED
#define KOVO_DISK_READ_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/core.h"
#include "core/core_raii.h"

struct kovo_entry;
struct statx;
namespace kovo_lib::detail {
struct tree;
}

struct kovo_read_disk {
  // A handle with the lookups that know no names.
  kovo_read_disk();
  kovo_read_disk(const kovo_read_disk &) = delete;
  kovo_read_disk &operator=(const kovo_read_disk &) = delete;
  // Runs the installed lookups' cleanups.
  ~kovo_read_disk();

  struct kovo archive {};       // common head; magic KOVO_READ_DISK_MAGIC
  char symlink_mode = 0;        // 'L', 'P' or 'H' as last chosen; 0 until then
  bool follow_symlinks = false; // status taken through symbolic links
  const char *(*lookup_gname)(void *, gid_t) = nullptr;
  void (*cleanup_gname)(void *) = nullptr;
  void *lookup_gname_data = nullptr;
  const char *(*lookup_uname)(void *, uid_t) = nullptr;
  void (*cleanup_uname)(void *) = nullptr;
  void *lookup_uname_data = nullptr;
  int behavior = 0; // KOVO_READDISK_* bits: what is not read, how to walk

  // The walk kovo_read_disk_open started; null without one.
  kovo_lib::detail::tree *tree = nullptr;
  struct kovo_entry *entry = nullptr; // kovo_read_next_header's, owned
  kovo_lib::detail::unique_fd data;   // the current regular file, for its data
  int open_errno = 0;                 // why `data` could not be opened
  char walk_mode = 'P';               // this walk's link mode; 'H' until its first name
  bool descendable = false;           // the current entry may be entered
  bool have_first_dev = false;        // first_dev holds the first name's device
  dev_t first_dev = 0;
  int (*metadata_filter)(struct kovo *, void *, struct kovo_entry *) = nullptr;
  void *metadata_filter_data = nullptr;
};

namespace kovo_lib::detail {
// Fills the rest of a walked entry whose status is already in it: names,
// link text and, by the behavior, ACLs, attributes and file flags. `fd` is
// the open regular file or -1, `path` the access path, `sx` the status the
// walk took (its attribute bits give file flags without opening a file),
// `follow` whether the name is taken through a symbolic link.
int read_disk_fill_walked(struct kovo_read_disk *a, struct kovo_entry *entry, int fd, const char *path,
                          const struct stat *st, const struct statx *sx, bool follow);
// The walk's parts of kovo_read_next_header2, kovo_read_data and close.
int read_disk_next_header(struct kovo *a, struct kovo_entry *entry);
ssize_t read_disk_data(struct kovo *a, void *buff, size_t size);
void read_disk_close_walk(struct kovo_read_disk *a);
} // namespace kovo_lib::detail

// One cache of id-to-name answers, for users or for groups. A slot holds
// one id; ids equal modulo the slot count evict each other.
inline constexpr int kovo_name_cache_size = 127;

struct kovo_name_cache_slot {
  int64_t id = 0;
  // Owned copy of the name; null for an empty slot, or the no-name marker
  // (kovo_name_cache_no_name) when the database has no name for the id.
  const char *name = nullptr;
};

struct name_cache {
  explicit name_cache(struct kovo *a) : archive(a) {}
  name_cache(const name_cache &) = delete;
  name_cache &operator=(const name_cache &) = delete;
  // Frees the names the slots hold.
  ~name_cache();

  struct kovo *archive;                    // the disk reader, for error messages
  kovo_lib::detail::malloc_ptr<char> buff; // work buffer of the database calls, kept between calls
  size_t buff_size = 0;                    // 0 until first use
  int probes = 0;                          // lookups asked
  int hits = 0;                            // lookups answered from the cache
  int size = kovo_name_cache_size;         // number of slots
  struct kovo_name_cache_slot cache[kovo_name_cache_size];
};

// The marker a slot holds for an id without a name; compare by address.
extern const char kovo_name_cache_no_name[];

#endif // KOVO_DISK_READ_PRIVATE_H_INCLUDED
