// Hard-link resolver: reshapes multiply-linked files into the form the
// output format stores them in.
//   tar:      first link carries the data; later links become hard-link
//             entries naming the first, without data.
//   mtree:    as tar, but every link keeps its size.
//   old cpio: every link is a full entry with its own data.
//   new cpio: every link is a header; only the last one carries the data,
//             so each entry is held back until the next link arrives.
// Links are recognised by device and inode and remembered in a chained hash
// table that doubles when it averages more than two records per bucket.
// A record that leaves the table is parked as `spare` and released at the
// next call, so the entries handed out from it stay valid until then.
// Running out of memory degrades instead of failing (the call has no
// status): a link that cannot be remembered or named is handed out as a
// file of its own, with its data, and errno is set to ENOMEM.

#include "core/core_raii.h"

#include "kovo.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

namespace {

enum Strategy {
  kStrategyTar = 0,
  kStrategyMtree = 1,
  kStrategyOldCpio = 2,
  kStrategyNewCpio = 3,
};

constexpr size_t kInitialBuckets = 1024;

} // namespace

struct links_entry {
  links_entry *next = nullptr;
  links_entry *previous = nullptr;
  int links = 0; // links of this file not yet seen
  int hash = 0;
  detail::entry_ptr canonical;
  detail::entry_ptr entry; // held back for the caller (new cpio only)
};

struct kovo_entry_linkresolver {
  std::unique_ptr<links_entry *[]> buckets;
  std::unique_ptr<links_entry> spare;
  unsigned long number_entries = 0;
  size_t number_buckets = 0;
  int strategy = kStrategyTar;

  kovo_entry_linkresolver() = default;
  kovo_entry_linkresolver(const kovo_entry_linkresolver &) = delete;
  kovo_entry_linkresolver &operator=(const kovo_entry_linkresolver &) = delete;
  // The table owns its chains' records.
  ~kovo_entry_linkresolver() {
    for (size_t i = 0; buckets != nullptr && i < number_buckets; ++i) {
      links_entry *le = buckets[i];
      while (le != nullptr) {
        links_entry *const next = le->next;
        delete le;
        le = next;
      }
    }
  }
};

static int link_hash(kovo_entry *entry) {
  const uint64_t v =
      static_cast<uint64_t>(kovo_entry_dev(entry)) ^ static_cast<uint64_t>(kovo_entry_ino64(entry));
  return static_cast<int>(static_cast<uint32_t>(v));
}

static size_t bucket_of(int hash, size_t buckets) {
  // The signed hash is widened before the modulo, so negative hashes spread
  // over the table like any other.
  return static_cast<size_t>(static_cast<uint64_t>(static_cast<int64_t>(hash)) % buckets);
}

static void unlink_record(kovo_entry_linkresolver *res, links_entry *le) {
  if (le->previous != nullptr)
    le->previous->next = le->next;
  else
    res->buckets[bucket_of(le->hash, res->number_buckets)] = le->next;
  if (le->next != nullptr) le->next->previous = le->previous;
  le->next = le->previous = nullptr;
  --res->number_entries;
}

// A record that leaves the table lives as the spare until the next call,
// since the caller may still be handed its held-back entry.
static links_entry *park(kovo_entry_linkresolver *res, links_entry *le) {
  unlink_record(res, le);
  res->spare.reset(le);
  return le;
}

static links_entry *find_entry(kovo_entry_linkresolver *res, kovo_entry *entry) {
  res->spare.reset();
  const int hash = link_hash(entry);
  const dev_t dev = kovo_entry_dev(entry);
  const int64_t ino = kovo_entry_ino64(entry);
  for (links_entry *le = res->buckets[bucket_of(hash, res->number_buckets)]; le != nullptr; le = le->next) {
    if (le->hash != hash || kovo_entry_dev(le->canonical.get()) != dev ||
        kovo_entry_ino64(le->canonical.get()) != ino)
      continue;
    --le->links;
    if (le->links > 0) return le;
    return park(res, le); // last link seen
  }
  return nullptr;
}

static void grow_table(kovo_entry_linkresolver *res) {
  const size_t new_size = res->number_buckets * 2;
  auto fresh = detail::make_array_nothrow<links_entry *>(new_size);
  if (fresh == nullptr) return; // keep the old table; chains just get longer
  for (size_t i = 0; i < res->number_buckets; ++i) {
    links_entry *le = res->buckets[i];
    while (le != nullptr) {
      links_entry *const next = le->next;
      const size_t b = bucket_of(le->hash, new_size);
      le->previous = nullptr;
      le->next = fresh[b];
      if (fresh[b] != nullptr) fresh[b]->previous = le;
      fresh[b] = le;
      le = next;
    }
  }
  res->buckets = std::move(fresh);
  res->number_buckets = new_size;
}

// Remembers the first link of a file; null (errno ENOMEM) when memory ran
// out, and the file is then handled as if it had no other links.
static links_entry *insert_entry(kovo_entry_linkresolver *res, kovo_entry *entry) {
  auto le = detail::make_unique_nothrow<links_entry>();
  if (le != nullptr) le->canonical.reset(kovo_entry_clone(entry));
  if (le == nullptr || le->canonical == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (res->number_entries > res->number_buckets * 2) grow_table(res);
  le->hash = link_hash(entry);
  le->links = static_cast<int>(kovo_entry_nlink(entry)) - 1;
  const size_t b = bucket_of(le->hash, res->number_buckets);
  le->next = res->buckets[b];
  if (le->next != nullptr) le->next->previous = le.get();
  res->buckets[b] = le.get();
  ++res->number_entries;
  return le.release();
}

static links_entry *next_entry(kovo_entry_linkresolver *res) {
  res->spare.reset();
  for (size_t i = 0; i < res->number_buckets; ++i)
    if (res->buckets[i] != nullptr) return park(res, res->buckets[i]);
  return nullptr;
}

// The canonical entry's name becomes the link target of a later link. False
// (errno ENOMEM) when the name could not be had: the link is then left as
// it came, a file of its own.
static bool copy_link_target(kovo_entry *entry, kovo_entry *canonical) {
  const char *const target = kovo_entry_pathname(canonical);
  if (target == nullptr && errno == ENOMEM) return false;
  kovo_entry_copy_hardlink(entry, target);
  if (target == nullptr || kovo_entry_hardlink(entry) != nullptr) return true;
  kovo_entry_copy_hardlink(entry, nullptr);
  errno = ENOMEM;
  return false;
}

// A later link carries no data of its own.
static void make_link_to(kovo_entry *entry, kovo_entry *canonical) {
  if (copy_link_target(entry, canonical)) kovo_entry_unset_size(entry);
}

extern "C" {

struct kovo_entry_linkresolver *kovo_entry_linkresolver_new(void) {
  auto res = detail::make_unique_nothrow<kovo_entry_linkresolver>();
  if (res == nullptr) return nullptr;
  res->buckets = detail::make_array_nothrow<links_entry *>(kInitialBuckets);
  if (res->buckets == nullptr) return nullptr;
  res->number_buckets = kInitialBuckets;
  return res.release();
}

void kovo_entry_linkresolver_set_strategy(struct kovo_entry_linkresolver *res, int fmt) {
  if (res == nullptr) return;
  if ((fmt & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_CPIO) {
    if (fmt == KOVO_FORMAT_CPIO_SVR4_NOCRC || fmt == KOVO_FORMAT_CPIO_SVR4_CRC)
      res->strategy = kStrategyNewCpio;
    else
      res->strategy = kStrategyOldCpio;
  } else if (fmt == KOVO_FORMAT_ZIP || fmt == KOVO_FORMAT_7ZIP) {
    // zip and 7-Zip have no hard links: every link is written with its own
    // data.
    res->strategy = kStrategyOldCpio;
  } else if (fmt == KOVO_FORMAT_MTREE) {
    res->strategy = kStrategyMtree;
  } else {
    res->strategy = kStrategyTar;
  }
}

void kovo_entry_linkresolver_free(struct kovo_entry_linkresolver *res) { delete res; }

void kovo_entry_linkify(struct kovo_entry_linkresolver *res, struct kovo_entry **e, struct kovo_entry **f) {
  *f = nullptr;
  if (*e == nullptr) {
    links_entry *const le = next_entry(res);
    if (le != nullptr) *e = le->entry.release();
    return;
  }

  // A link count of 0 means the source did not say; such entries are not
  // joined, since a wrong guess would drop a file's data.
  if (kovo_entry_nlink(*e) <= 1) return;
  const auto type = kovo_entry_filetype(*e);
  if (type == KOVO_FILETYPE_DIR || type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR) return;

  switch (res->strategy) {
  case kStrategyTar:
  case kStrategyMtree: {
    links_entry *const le = find_entry(res, *e);
    if (le != nullptr) {
      if (res->strategy == kStrategyMtree)
        (void)copy_link_target(*e, le->canonical.get());
      else
        make_link_to(*e, le->canonical.get());
      return;
    }
    (void)insert_entry(res, *e);
    return;
  }
  case kStrategyOldCpio:
    return;
  case kStrategyNewCpio: {
    links_entry *const le = find_entry(res, *e);
    if (le == nullptr) {
      links_entry *const fresh = insert_entry(res, *e);
      if (fresh == nullptr) return; // no memory: write it as if it had no other links
      fresh->entry.reset(*e);
      *e = nullptr;
      return;
    }
    kovo_entry *const earlier = le->entry.release();
    le->entry.reset(*e);
    *e = earlier;
    // The held-back link goes out as a header only: its data comes with
    // the last link.
    if (*e != nullptr) {
      (void)copy_link_target(*e, le->canonical.get());
      kovo_entry_unset_size(*e);
    }
    if (le->links == 0) *f = le->entry.release();
    return;
  }
  }
}

} // extern "C"
