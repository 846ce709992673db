// Extended attributes on an entry: name/value pairs in a singly linked
// list. A new attribute goes to the front, so iteration yields them in the
// reverse order of addition. Values are bytes and may hold NULs.
#include "entry/entry_private.h"

#include "core/core.h"

#include <cstdlib>
#include <cstring>

void kovo_entry_xattr_clear(struct kovo_entry *entry) {
  struct ae_xattr *xp = entry->xattr_head;
  while (xp != nullptr) {
    struct ae_xattr *const next = xp->next;
    free(xp->name);
    free(xp->value);
    free(xp);
    xp = next;
  }
  entry->xattr_head = nullptr;
  entry->xattr_p = nullptr;
}

void kovo_entry_xattr_add_entry(struct kovo_entry *entry, const char *name, const void *value, size_t size) {
  auto *const xp = static_cast<struct ae_xattr *>(calloc(1, sizeof(struct ae_xattr)));
  if (xp == nullptr) return;
  xp->name = strdup(name != nullptr ? name : "");
  if (xp->name == nullptr) {
    free(xp);
    return;
  }
  // A value that cannot be copied leaves the attribute without one
  // rather than dropping its name.
  if (value != nullptr) {
    xp->value = malloc(size != 0 ? size : 1);
    if (xp->value != nullptr) {
      if (size != 0) memcpy(xp->value, value, size);
      xp->size = size;
    }
  }
  xp->next = entry->xattr_head;
  entry->xattr_head = xp;
}

int kovo_entry_xattr_count(struct kovo_entry *entry) {
  int count = 0;
  for (const struct ae_xattr *xp = entry->xattr_head; xp != nullptr; xp = xp->next) count++;
  return count;
}

int kovo_entry_xattr_reset(struct kovo_entry *entry) {
  entry->xattr_p = entry->xattr_head;
  return kovo_entry_xattr_count(entry);
}

int kovo_entry_xattr_next(struct kovo_entry *entry, const char **name, const void **value, size_t *size) {
  struct ae_xattr *const xp = entry->xattr_p;
  if (xp == nullptr) {
    *name = nullptr;
    *value = nullptr;
    *size = 0;
    return KOVO_WARN;
  }
  *name = xp->name;
  *value = xp->value;
  *size = xp->size;
  entry->xattr_p = xp->next;
  return KOVO_OK;
}
