// Extended attributes on an entry: name/value pairs kept in order of
// addition. Iteration walks them from the newest, so it yields them in the
// reverse order of addition. Values are bytes and may hold NULs.
#include "entry/entry_private.h"

#include "core/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void kovo_entry_xattr_clear(struct kovo_entry *entry) {
  entry->xattr = detail::array<struct ae_xattr>();
  entry->xattr_p = 0;
}

// An attribute that could not be added for want of memory.
static void lost(struct kovo_entry *entry) {
  entry->lost_add = true;
  errno = ENOMEM;
}

void kovo_entry_xattr_add_entry(struct kovo_entry *entry, const char *name, const void *value, size_t size) {
  struct ae_xattr xp;
  xp.name.reset(strdup(name != nullptr ? name : ""));
  if (xp.name == nullptr) return lost(entry);
  if (value != nullptr) {
    xp.value.reset(malloc(size != 0 ? size : 1));
    if (xp.value == nullptr) return lost(entry);
    if (size != 0) memcpy(xp.value.get(), value, size);
    xp.size = size;
  }
  if (!entry->xattr.push_back(std::move(xp))) lost(entry);
}

int kovo_entry_xattr_count(struct kovo_entry *entry) { return static_cast<int>(entry->xattr.size()); }

int kovo_entry_xattr_reset(struct kovo_entry *entry) {
  entry->xattr_p = entry->xattr.size();
  return kovo_entry_xattr_count(entry);
}

int kovo_entry_xattr_next(struct kovo_entry *entry, const char **name, const void **value, size_t *size) {
  if (entry->xattr_p == 0 || entry->xattr_p > entry->xattr.size()) {
    entry->xattr_p = 0;
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    return KOVO_WARN;
  }
  const struct ae_xattr &xp = entry->xattr[--entry->xattr_p];
  *name = xp.name.get();
  *value = xp.value.get();
  *size = xp.size;
  return KOVO_OK;
}
