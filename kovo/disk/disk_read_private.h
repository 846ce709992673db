// Disk reader internals: the handle record and the name cache behind the
// standard user and group lookups.
#ifndef KOVO_READ_DISK_PRIVATE_H_INCLUDED
#define KOVO_READ_DISK_PRIVATE_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/core.h"

struct kovo_read_disk {
  struct kovo archive;   // common head; magic KOVO_READ_DISK_MAGIC
  char symlink_mode;     // 'L', 'P' or 'H' as last chosen; 0 until then
  bool follow_symlinks;  // status taken through symbolic links
  const char *(*lookup_gname)(void *, gid_t);
  void (*cleanup_gname)(void *);
  void *lookup_gname_data;
  const char *(*lookup_uname)(void *, uid_t);
  void (*cleanup_uname)(void *);
  void *lookup_uname_data;
  int behavior;          // KOVO_READDISK_* bits: what is not read
};

// One cache of id-to-name answers, for users or for groups. A slot holds
// one id; ids equal modulo the slot count evict each other.
inline constexpr int kovo_name_cache_size = 127;

struct kovo_name_cache_slot {
  int64_t id;
  // Owned copy of the name; null for an empty slot, or the no-name marker
  // (kovo_name_cache_no_name) when the database has no name for the id.
  const char *name;
};

struct name_cache {
  struct kovo *archive;  // the disk reader, for error messages
  char *buff;            // work buffer of the database calls, kept between calls
  size_t buff_size;      // 0 until first use
  int probes;            // lookups asked
  int hits;              // lookups answered from the cache
  int size;              // number of slots: kovo_name_cache_size
  struct kovo_name_cache_slot cache[kovo_name_cache_size];
};

// The marker a slot holds for an id without a name; compare by address.
extern const char kovo_name_cache_no_name[];

#endif // KOVO_READ_DISK_PRIVATE_H_INCLUDED
