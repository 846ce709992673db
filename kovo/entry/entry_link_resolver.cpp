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

#include "kovo.h"

#include <cstdint>
#include <cstdlib>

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
  links_entry *next;
  links_entry *previous;
  int links; // links of this file not yet seen
  int hash;
  kovo_entry *canonical;
  kovo_entry *entry; // held back for the caller (new cpio only)
};

struct kovo_entry_linkresolver {
  links_entry **buckets;
  links_entry *spare;
  unsigned long number_entries;
  size_t number_buckets;
  int strategy;
};

static void release_record(links_entry *le) {
  if (le == nullptr) return;
  kovo_entry_free(le->canonical);
  kovo_entry_free(le->entry);
  std::free(le);
}

static void release_spare(kovo_entry_linkresolver *res) {
  release_record(res->spare);
  res->spare = nullptr;
}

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

static links_entry *find_entry(kovo_entry_linkresolver *res, kovo_entry *entry) {
  release_spare(res);
  const int hash = link_hash(entry);
  const dev_t dev = kovo_entry_dev(entry);
  const int64_t ino = kovo_entry_ino64(entry);
  for (links_entry *le = res->buckets[bucket_of(hash, res->number_buckets)]; le != nullptr; le = le->next) {
    if (le->hash != hash || kovo_entry_dev(le->canonical) != dev || kovo_entry_ino64(le->canonical) != ino)
      continue;
    --le->links;
    if (le->links > 0) return le;
    // Last link seen: the record leaves the table but lives until the next
    // call, since the caller may still be handed its held-back entry.
    unlink_record(res, le);
    res->spare = le;
    return le;
  }
  return nullptr;
}

static void grow_table(kovo_entry_linkresolver *res) {
  const size_t new_size = res->number_buckets * 2;
  auto **fresh = static_cast<links_entry **>(std::calloc(new_size, sizeof(links_entry *)));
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
  std::free(res->buckets);
  res->buckets = fresh;
  res->number_buckets = new_size;
}

static links_entry *insert_entry(kovo_entry_linkresolver *res, kovo_entry *entry) {
  auto *le = static_cast<links_entry *>(std::calloc(1, sizeof(links_entry)));
  if (le == nullptr) return nullptr;
  le->canonical = kovo_entry_clone(entry);
  if (le->canonical == nullptr) {
    std::free(le);
    return nullptr;
  }
  if (res->number_entries > res->number_buckets * 2) grow_table(res);
  le->hash = link_hash(entry);
  const size_t b = bucket_of(le->hash, res->number_buckets);
  le->next = res->buckets[b];
  if (le->next != nullptr) le->next->previous = le;
  res->buckets[b] = le;
  ++res->number_entries;
  le->links = static_cast<int>(kovo_entry_nlink(entry)) - 1;
  return le;
}

static links_entry *next_entry(kovo_entry_linkresolver *res) {
  release_spare(res);
  for (size_t i = 0; i < res->number_buckets; ++i) {
    links_entry *const le = res->buckets[i];
    if (le == nullptr) continue;
    unlink_record(res, le);
    res->spare = le;
    return le;
  }
  return nullptr;
}

// The canonical entry's name becomes the link target of a later link, which
// carries no data of its own.
static void make_link_to(kovo_entry *entry, kovo_entry *canonical) {
  kovo_entry_unset_size(entry);
  kovo_entry_copy_hardlink(entry, kovo_entry_pathname(canonical));
}

extern "C" {

struct kovo_entry_linkresolver *kovo_entry_linkresolver_new(void) {
  auto *res = static_cast<kovo_entry_linkresolver *>(std::calloc(1, sizeof(kovo_entry_linkresolver)));
  if (res == nullptr) return nullptr;
  res->number_buckets = kInitialBuckets;
  res->buckets = static_cast<links_entry **>(std::calloc(kInitialBuckets, sizeof(links_entry *)));
  if (res->buckets == nullptr) {
    std::free(res);
    return nullptr;
  }
  res->strategy = kStrategyTar;
  return res;
}

void kovo_entry_linkresolver_set_strategy(struct kovo_entry_linkresolver *res, int fmt) {
  if (res == nullptr) return;
  if ((fmt & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_CPIO) {
    if (fmt == KOVO_FORMAT_CPIO_SVR4_NOCRC || fmt == KOVO_FORMAT_CPIO_SVR4_CRC)
      res->strategy = kStrategyNewCpio;
    else
      res->strategy = kStrategyOldCpio;
  } else if (fmt == KOVO_FORMAT_ZIP) {
    // zip has no hard links: every link is written with its own data.
    res->strategy = kStrategyOldCpio;
  } else if (fmt == KOVO_FORMAT_MTREE) {
    res->strategy = kStrategyMtree;
  } else {
    res->strategy = kStrategyTar;
  }
}

void kovo_entry_linkresolver_free(struct kovo_entry_linkresolver *res) {
  if (res == nullptr) return;
  release_spare(res);
  for (size_t i = 0; i < res->number_buckets; ++i) {
    links_entry *le = res->buckets[i];
    while (le != nullptr) {
      links_entry *const next = le->next;
      release_record(le);
      le = next;
    }
  }
  std::free(res->buckets);
  std::free(res);
}

void kovo_entry_linkify(struct kovo_entry_linkresolver *res, struct kovo_entry **e, struct kovo_entry **f) {
  *f = nullptr;
  if (*e == nullptr) {
    links_entry *const le = next_entry(res);
    if (le != nullptr) {
      *e = le->entry;
      le->entry = nullptr;
    }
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
        kovo_entry_copy_hardlink(*e, kovo_entry_pathname(le->canonical));
      else
        make_link_to(*e, le->canonical);
      return;
    }
    insert_entry(res, *e);
    return;
  }
  case kStrategyOldCpio:
    return;
  case kStrategyNewCpio: {
    links_entry *const le = find_entry(res, *e);
    if (le == nullptr) {
      links_entry *const fresh = insert_entry(res, *e);
      if (fresh == nullptr) return; // no memory: write it as if it had no other links
      fresh->entry = *e;
      *e = nullptr;
      return;
    }
    kovo_entry *const earlier = le->entry;
    le->entry = *e;
    *e = earlier;
    if (*e != nullptr) make_link_to(*e, le->canonical);
    if (le->links == 0) {
      *f = le->entry;
      le->entry = nullptr;
    }
    return;
  }
  }
}

} // extern "C"
