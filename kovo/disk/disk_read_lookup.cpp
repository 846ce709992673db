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

name_cache::~name_cache() {
  for (auto &slot : cache) {
    if (slot.name != nullptr && slot.name != kovo_name_cache_no_name)
      std::free(const_cast<char *>(slot.name));
  }
}

static void cleanup_name_cache(void *data) { delete static_cast<struct name_cache *>(data); }

namespace {

// What a query of the database found.
enum class answer {
  name,      // the id's name
  none,      // the database has no name for the id
  no_memory, // "Out of memory" is recorded; nothing is learnt about the id
};

// Makes sure the work buffer exists (256 bytes on first use).
bool ensure_buffer(struct name_cache *cache) {
  if (cache->buff == nullptr) {
    cache->buff.reset(static_cast<char *>(std::malloc(256)));
    cache->buff_size = cache->buff != nullptr ? 256 : 0;
  }
  return cache->buff != nullptr;
}

// Runs the reentrant query `ask` (getpwuid_r or getgrgid_r on `rec`) with
// the work buffer, doubling it while the database answers ERANGE, and sets
// `name` to a new copy of the name `name_of` gives.
template <typename Record, typename Ask, typename NameOf>
answer query(struct name_cache *cache, const char *what, int64_t id, Ask ask, NameOf name_of, char *&name) {
  name = nullptr;
  if (!ensure_buffer(cache)) {
    detail::out_of_memory(cache->archive);
    return answer::no_memory;
  }
  Record rec;
  Record *result = nullptr;
  int r;
  for (;;) {
    result = nullptr;
    errno = 0;
    r = ask(id, &rec, cache->buff.get(), cache->buff_size, &result);
    // Past the limit the answer is treated as a failed query rather than
    // growing without end.
    if (r != ERANGE || cache->buff_size >= max_lookup_buffer) break;
    const size_t size = cache->buff_size * 2;
    char *const p = static_cast<char *>(std::realloc(cache->buff.get(), size));
    if (p == nullptr) {
      detail::out_of_memory(cache->archive);
      return answer::no_memory;
    }
    (void)cache->buff.release();
    cache->buff.reset(p);
    cache->buff_size = size;
  }
  if (r != 0) {
    detail::set_system_error(cache->archive, r, "Can't lookup %s for id %d", what, static_cast<int>(id));
    // A database that ran out of memory may know the id next time.
    return r == ENOMEM ? answer::no_memory : answer::none;
  }
  if (result == nullptr) {
    // The C library answers "no such id" when memory runs out reading its
    // databases, and only errno tells the two apart.
    if (errno == ENOMEM) {
      detail::out_of_memory(cache->archive);
      return answer::no_memory;
    }
    return answer::none;
  }
  name = strdup(name_of(rec));
  if (name == nullptr) {
    detail::out_of_memory(cache->archive);
    return answer::no_memory;
  }
  return answer::name;
}

answer query_user(struct name_cache *cache, int64_t id, char *&name) {
  return query<struct passwd>(
      cache, "user", id,
      [](int64_t i, struct passwd *rec, char *buf, size_t size, struct passwd **result) {
        return getpwuid_r(static_cast<uid_t>(i), rec, buf, size, result);
      },
      [](const struct passwd &rec) { return rec.pw_name; }, name);
}

answer query_group(struct name_cache *cache, int64_t id, char *&name) {
  return query<struct group>(
      cache, "group", id,
      [](int64_t i, struct group *rec, char *buf, size_t size, struct group **result) {
        return getgrgid_r(static_cast<gid_t>(i), rec, buf, size, result);
      },
      [](const struct group &rec) { return rec.gr_name; }, name);
}

// The cached name of `id`, asking `ask` on a miss. Null for an id without a
// name, and when memory ran out (the reader's error says so; the slot stays
// empty).
const char *lookup_name(struct name_cache *cache, answer (*ask)(struct name_cache *, int64_t, char *&),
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
  char *name = nullptr;
  if (ask(cache, id, name) == answer::no_memory) return nullptr;
  slot.id = id;
  slot.name = name != nullptr ? name : kovo_name_cache_no_name;
  return name;
}

} // namespace

static const char *lookup_uname(void *data, uid_t uid) {
  return lookup_name(static_cast<struct name_cache *>(data), query_user, static_cast<int64_t>(uid));
}

static const char *lookup_gname(void *data, gid_t gid) {
  return lookup_name(static_cast<struct name_cache *>(data), query_group, static_cast<int64_t>(gid));
}

int kovo_read_disk_set_standard_lookup(struct kovo *a) {
  auto ucache = detail::make_unique_nothrow<struct name_cache>(a);
  auto gcache = detail::make_unique_nothrow<struct name_cache>(a);
  if (ucache == nullptr || gcache == nullptr) {
    kovo_set_error(a, ENOMEM, "Can't allocate uname/gname lookup cache");
    return KOVO_FATAL;
  }
  kovo_read_disk_set_gname_lookup(a, gcache.release(), lookup_gname, cleanup_name_cache);
  kovo_read_disk_set_uname_lookup(a, ucache.release(), lookup_uname, cleanup_name_cache);
  return KOVO_OK;
}
