// Standard user and group lookups of the disk writer: a name from the entry
// becomes the id of that name in the user or group database, falling back
// to the id the entry carries. Each handle keeps a cache of 127 buckets per
// database, indexed by a hash of the name, so an archive of many files with
// few owners costs one query per name. A bucket holds one name; a new name
// that hashes to an occupied bucket evicts it. Names the database does not
// know are cached too, with the id of their first request.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "kovo.h"
#include "core/core.h"

namespace {

constexpr size_t cache_size = 127;
constexpr size_t kFirstBufferSize = 128;

struct bucket {
  char *name; // owned; null when the bucket is empty
  int hash;
  id_t id;
};

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// The classic object-file symbol hash; bytes count as signed.
unsigned int hash(const char *p) {
  uint32_t h = 0;
  for (; *p != '\0'; ++p) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= 0x0FFFFFFFu;
    }
  }
  return h;
}

// Runs the reentrant query `lookup` with a work buffer that starts at 128
// bytes and doubles while the database answers ERANGE. Returns true and
// sets `found` when the name is known.
template <typename Record, typename Query>
bool query(const char *name, Record &rec, Query lookup) {
  size_t size = kFirstBufferSize;
  for (;;) {
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) return false;
    Record *result = nullptr;
    const int r = lookup(name, &rec, buffer.get(), size, &result);
    if (r == ERANGE) {
      if (size > SIZE_MAX / 2) return false;
      size *= 2;
      continue;
    }
    return r == 0 && result != nullptr;
  }
}

// Answers the cached id of `name`, asking `ask` on a miss.
template <typename Ask>
id_t lookup(bucket *cache, const char *name, id_t id, Ask ask) {
  if (name == nullptr || name[0] == '\0') return id;
  const int h = static_cast<int>(hash(name));
  bucket &b = cache[static_cast<unsigned>(h) % cache_size];
  if (b.name != nullptr && b.hash == h && std::strcmp(name, b.name) == 0) return b.id;
  std::free(b.name);
  b.name = strdup(name); // a failed copy leaves a bucket that never matches
  b.hash = h;
  id_t result = id;
  ask(name, result);
  b.id = result;
  return result;
}

uid_t lookup_uid(void *data, const char *uname, uid_t uid) {
  return static_cast<uid_t>(
      lookup(static_cast<bucket *>(data), uname, uid, [](const char *name, id_t &result) {
        struct passwd pwent;
        if (query(name, pwent, getpwnam_r)) result = pwent.pw_uid;
      }));
}

gid_t lookup_gid(void *data, const char *gname, gid_t gid) {
  return static_cast<gid_t>(
      lookup(static_cast<bucket *>(data), gname, gid, [](const char *name, id_t &result) {
        struct group grent;
        if (query(name, grent, getgrnam_r)) result = grent.gr_gid;
      }));
}

void cleanup(void *data) {
  auto *cache = static_cast<bucket *>(data);
  for (size_t i = 0; i < cache_size; ++i) std::free(cache[i].name);
  std::free(cache);
}

} // namespace

int kovo_write_disk_set_standard_lookup(struct kovo *a) {
  auto *ucache = static_cast<bucket *>(std::calloc(cache_size, sizeof(bucket)));
  auto *gcache = static_cast<bucket *>(std::calloc(cache_size, sizeof(bucket)));
  if (ucache == nullptr || gcache == nullptr) {
    // The identity lookups stay in place: ids come from the entries.
    std::free(ucache);
    std::free(gcache);
    kovo_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return KOVO_FATAL;
  }
  kovo_write_disk_set_group_lookup(a, gcache, lookup_gid, cleanup);
  kovo_write_disk_set_user_lookup(a, ucache, lookup_uid, cleanup);
  return KOVO_OK;
}
