// Standard user and group lookups of the disk writer: a name from the entry
// becomes the id of that name in the user or group database, falling back
// to the id the entry carries. Each handle keeps a cache of 127 buckets per
// database, indexed by a hash of the name, so an archive of many files with
// few owners costs one query per name. A bucket holds one name; a new name
// that hashes to an occupied bucket evicts it. Names the database does not
// know are cached too, as unknown: each request for one answers the id that
// request brings, since entries with the same unknown name may carry
// different ids.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"

namespace {

constexpr size_t cache_size = 127;
constexpr size_t kFirstBufferSize = 128;

struct bucket {
  detail::malloc_ptr<char> name; // null when the bucket is empty
  int hash = 0;
  bool known = false; // the database knows the name, and `id` is its id
  id_t id = 0;
};

// The cache of one database. Running out of memory is recorded on the
// writer, which fails the entry whose owner it was looking up.
struct name_cache {
  explicit name_cache(struct kovo *a) : archive(a) {}
  struct kovo *archive;
  bucket buckets[cache_size];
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

// What a query of the database found.
enum class answer { found, unknown, no_memory };

// Runs the reentrant query `lookup` with a work buffer that starts at 128
// bytes and doubles while the database answers ERANGE.
template <typename Record, typename Query>
answer query(const char *name, Record &rec, Query lookup) {
  size_t size = kFirstBufferSize;
  for (;;) {
    detail::malloc_ptr<char> buffer(static_cast<char *>(std::malloc(size)));
    if (!buffer) return answer::no_memory;
    Record *result = nullptr;
    errno = 0;
    const int r = lookup(name, &rec, buffer.get(), size, &result);
    if (r == ERANGE) {
      if (size > SIZE_MAX / 2) return answer::unknown;
      size *= 2;
      continue;
    }
    // The C library answers "no such name" when memory runs out reading
    // its databases, and only errno tells the two apart.
    if (r == ENOMEM || (r == 0 && result == nullptr && errno == ENOMEM)) return answer::no_memory;
    return r == 0 && result != nullptr ? answer::found : answer::unknown;
  }
}

// Answers the id of `name`, from the cache or by asking `ask` on a miss; a
// name the database does not know answers `id`, the entry's own. When
// memory runs out the answer is the entry's id, nothing is cached and the
// writer's error says so.
template <typename Ask>
id_t lookup(name_cache *cache, const char *name, id_t id, Ask ask) {
  if (name == nullptr || name[0] == '\0') return id;
  const int h = static_cast<int>(hash(name));
  bucket &b = cache->buckets[static_cast<unsigned>(h) % cache_size];
  if (b.name != nullptr && b.hash == h && std::strcmp(name, b.name.get()) == 0) return b.known ? b.id : id;
  b.name.reset();
  id_t found = id;
  const answer r = ask(name, found);
  if (r == answer::no_memory) {
    detail::out_of_memory(cache->archive);
    return id;
  }
  b.name.reset(strdup(name));
  if (b.name == nullptr) detail::out_of_memory(cache->archive);
  b.hash = h;
  b.known = r == answer::found;
  b.id = b.known ? found : 0;
  return found;
}

uid_t lookup_uid(void *data, const char *uname, uid_t uid) {
  return static_cast<uid_t>(
      lookup(static_cast<name_cache *>(data), uname, uid, [](const char *name, id_t &result) {
        struct passwd pwent;
        const answer r = query(name, pwent, getpwnam_r);
        if (r == answer::found) result = pwent.pw_uid;
        return r;
      }));
}

gid_t lookup_gid(void *data, const char *gname, gid_t gid) {
  return static_cast<gid_t>(
      lookup(static_cast<name_cache *>(data), gname, gid, [](const char *name, id_t &result) {
        struct group grent;
        const answer r = query(name, grent, getgrnam_r);
        if (r == answer::found) result = grent.gr_gid;
        return r;
      }));
}

void cleanup(void *data) { delete static_cast<name_cache *>(data); }

} // namespace

int kovo_write_disk_set_standard_lookup(struct kovo *a) {
  auto ucache = detail::make_unique_nothrow<name_cache>(a);
  auto gcache = detail::make_unique_nothrow<name_cache>(a);
  if (ucache == nullptr || gcache == nullptr) {
    // The identity lookups stay in place: ids come from the entries.
    kovo_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return KOVO_FATAL;
  }
  kovo_write_disk_set_group_lookup(a, gcache.release(), lookup_gid, cleanup);
  kovo_write_disk_set_user_lookup(a, ucache.release(), lookup_uid, cleanup);
  return KOVO_OK;
}
