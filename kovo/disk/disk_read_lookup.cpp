// The standard name lookups: the system's user and group databases behind a
// small cache per handle. Archive creation asks for the same few ids for
// every file, so each answer is kept, a negative one too: an id without a
// name is not looked up again. A slot holds one id (the id modulo 127);
// ids that share a slot evict each other.
#include "disk/disk_read_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

const char kovo_name_cache_no_name[] = "";

namespace {

// The reentrant queries ask for more room with ERANGE; past this the answer
// is treated as a failed query rather than growing without end.
constexpr size_t max_lookup_buffer = size_t{1} << 20;

} // namespace

static void cleanup_name_cache(void *data) {
  auto *cache = static_cast<struct name_cache *>(data);
  if (cache == nullptr) return;
  for (auto &slot : cache->cache) {
    if (slot.name != nullptr && slot.name != kovo_name_cache_no_name)
      std::free(const_cast<char *>(slot.name));
  }
  std::free(cache->buff);
  std::free(cache);
}

// Makes sure the work buffer exists (256 bytes on first use); false when it
// could not be had.
static bool ensure_buffer(struct name_cache *cache) {
  if (cache->buff_size == 0) {
    cache->buff_size = 256;
    cache->buff = static_cast<char *>(std::malloc(cache->buff_size));
  }
  return cache->buff != nullptr;
}

// Doubles the work buffer after ERANGE; false when it cannot grow.
static bool grow_buffer(struct name_cache *cache) {
  if (cache->buff_size >= max_lookup_buffer) return false;
  const size_t size = cache->buff_size * 2;
  char *const p = static_cast<char *>(std::realloc(cache->buff, size));
  if (p == nullptr) return false;
  cache->buff = p;
  cache->buff_size = size;
  return true;
}

// A new copy of the user's name, or null when the id has none.
static char *query_user(struct name_cache *cache, int64_t id) {
  if (!ensure_buffer(cache)) return nullptr;
  struct passwd pwent;
  struct passwd *result = nullptr;
  int r;
  for (;;) {
    result = nullptr;
    r = getpwuid_r(static_cast<uid_t>(id), &pwent, cache->buff, cache->buff_size, &result);
    if (r != ERANGE || !grow_buffer(cache)) break;
  }
  if (r != 0) {
    kovo_set_error(cache->archive, r, "Can't lookup user for id %d", static_cast<int>(id));
    return nullptr;
  }
  if (result == nullptr) return nullptr;
  return strdup(result->pw_name);
}

static char *query_group(struct name_cache *cache, int64_t id) {
  if (!ensure_buffer(cache)) return nullptr;
  struct group grent;
  struct group *result = nullptr;
  int r;
  for (;;) {
    result = nullptr;
    r = getgrgid_r(static_cast<gid_t>(id), &grent, cache->buff, cache->buff_size, &result);
    if (r != ERANGE || !grow_buffer(cache)) break;
  }
  if (r != 0) {
    kovo_set_error(cache->archive, r, "Can't lookup group for id %d", static_cast<int>(id));
    return nullptr;
  }
  if (result == nullptr) return nullptr;
  return strdup(result->gr_name);
}

static const char *lookup_name(struct name_cache *cache, char *(*query)(struct name_cache *, int64_t),
                               int64_t id) {
  cache->probes++;
  const auto slot_index = static_cast<size_t>(static_cast<uint64_t>(id) % kovo_name_cache_size);
  struct kovo_name_cache_slot &slot = cache->cache[slot_index];
  if (slot.name != nullptr) {
    if (slot.id == id) {
      cache->hits++;
      return slot.name == kovo_name_cache_no_name ? nullptr : slot.name;
    }
    if (slot.name != kovo_name_cache_no_name) std::free(const_cast<char *>(slot.name));
    slot.name = nullptr;
  }
  char *const name = query(cache, id);
  slot.id = id;
  slot.name = name != nullptr ? name : kovo_name_cache_no_name;
  return name;
}

static const char *lookup_uname(void *data, uid_t uid) {
  return lookup_name(static_cast<struct name_cache *>(data), query_user, static_cast<int64_t>(uid));
}

static const char *lookup_gname(void *data, gid_t gid) {
  return lookup_name(static_cast<struct name_cache *>(data), query_group, static_cast<int64_t>(gid));
}

int kovo_read_disk_set_standard_lookup(struct kovo *a) {
  auto *ucache = static_cast<struct name_cache *>(std::calloc(1, sizeof(struct name_cache)));
  auto *gcache = static_cast<struct name_cache *>(std::calloc(1, sizeof(struct name_cache)));
  if (ucache == nullptr || gcache == nullptr) {
    kovo_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    std::free(ucache);
    std::free(gcache);
    return KOVO_FATAL;
  }
  ucache->archive = a;
  ucache->size = kovo_name_cache_size;
  gcache->archive = a;
  gcache->size = kovo_name_cache_size;
  kovo_read_disk_set_gname_lookup(a, gcache, lookup_gname, cleanup_name_cache);
  kovo_read_disk_set_uname_lookup(a, ucache, lookup_uname, cleanup_name_cache);
  return KOVO_OK;
}
