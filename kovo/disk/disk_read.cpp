// Disk reader: the handle, its symbolic-link policy and the two name
// lookups. The handle stays in state "header" for its whole life: it has no
// open or close work, and finish releases the installed lookups.
#include "disk/disk_read_private.h"

#include <new>

// Creates, configures and destroys the disk reader handle. Callers hold a pointer to the embedded
// archive member, and as_disk turns it back into the full object. The setters record the link
// policy, behavior flags and lookups that filling an entry consults later. Close ends a directory
// walk and leaves the handle alive, while finish deletes it and lets the destructor release the
// rest.
static int kovo_read_disk_close_impl(struct kovo *);
static int kovo_read_disk_finish_impl(struct kovo *);

static const struct kovo_vtable *kovo_read_disk_vtable() {
  // Filled by position, so the order must match the struct. The null slots make the write
  // dispatchers answer KOVO_FATAL for a disk reader.
  static const struct kovo_vtable table = {
      kovo_read_disk_close_impl, kovo_read_disk_finish_impl, nullptr, nullptr, nullptr, nullptr,
  };
  return &table;
}

static struct kovo_read_disk *as_disk(struct kovo *_a) {
  // Valid only while archive sits at the very start of kovo_read_disk, because kovo_read_disk_new
  // gives out that member's address.
  return reinterpret_cast<struct kovo_read_disk *>(_a);
}

// Until a lookup is installed, each id gets a null name, which leaves a name already in the entry
// alone.
static const char *trivial_lookup_gname(void *, gid_t) { return nullptr; }
static const char *trivial_lookup_uname(void *, uid_t) { return nullptr; }

kovo_read_disk::kovo_read_disk() : lookup_gname(trivial_lookup_gname), lookup_uname(trivial_lookup_uname) {
  archive.magic = KOVO_READ_DISK_MAGIC;
  archive.state = KOVO_STATE_HEADER;
  archive.vtable = kovo_read_disk_vtable();
}

kovo_read_disk::~kovo_read_disk() {
  detail::read_disk_close_walk(this);
  // A cleanup runs only if its data is non-null, so a lookup installed with null data never gets
  // its cleanup call.
  if (cleanup_gname != nullptr && lookup_gname_data != nullptr) cleanup_gname(lookup_gname_data);
  if (cleanup_uname != nullptr && lookup_uname_data != nullptr) cleanup_uname(lookup_uname_data);
}

struct kovo *kovo_read_disk_new(void) {
  auto *a = new (std::nothrow) kovo_read_disk;
  if (a == nullptr) return nullptr;
  return &a->archive;
}

// The policy setters do no handle check: they only record a letter.
int kovo_read_disk_set_symlink_logical(struct kovo *_a) {
  struct kovo_read_disk *a = as_disk(_a);
  a->symlink_mode = 'L';
  a->follow_symlinks = true;
  return KOVO_OK;
}

int kovo_read_disk_set_symlink_physical(struct kovo *_a) {
  struct kovo_read_disk *a = as_disk(_a);
  a->symlink_mode = 'P';
  a->follow_symlinks = false;
  return KOVO_OK;
}

int kovo_read_disk_set_behavior(struct kovo *_a, int flags) {
  struct kovo_read_disk *a = as_disk(_a);
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_ANY, "kovo_read_disk_set_behavior");
  // Replaces the whole set: setting KOVO_READDISK_NO_ACL and then KOVO_READDISK_NO_XATTR leaves
  // just the second in force.
  a->behavior = flags;
  return KOVO_OK;
}

int kovo_read_disk_set_symlink_hybrid(struct kovo *_a) {
  struct kovo_read_disk *a = as_disk(_a);
  // Link following is on, as in logical mode, so the letter alone tells the two apart.
  a->symlink_mode = 'H';
  a->follow_symlinks = true;
  return KOVO_OK;
}

int kovo_read_disk_set_gname_lookup(struct kovo *_a, void *private_data, const char *(*lookup)(void *, gid_t),
                                    void (*cleanup)(void *)) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_ANY, "kovo_read_disk_set_gname_lookup");
  struct kovo_read_disk *a = as_disk(_a);
  // Releases the old data before the new is stored, so the same pointer must not be installed
  // again if its cleanup frees it.
  if (a->cleanup_gname != nullptr && a->lookup_gname_data != nullptr) a->cleanup_gname(a->lookup_gname_data);
  a->lookup_gname = lookup;
  a->cleanup_gname = cleanup;
  a->lookup_gname_data = private_data;
  return KOVO_OK;
}

int kovo_read_disk_set_uname_lookup(struct kovo *_a, void *private_data, const char *(*lookup)(void *, uid_t),
                                    void (*cleanup)(void *)) {
  detail::check_magic(_a, KOVO_READ_DISK_MAGIC, KOVO_STATE_ANY, "kovo_read_disk_set_uname_lookup");
  struct kovo_read_disk *a = as_disk(_a);
  if (a->cleanup_uname != nullptr && a->lookup_uname_data != nullptr) a->cleanup_uname(a->lookup_uname_data);
  a->lookup_uname = lookup;
  a->cleanup_uname = cleanup;
  // From here the handle owns the data, up to the next install or finish.
  a->lookup_uname_data = private_data;
  return KOVO_OK;
}

const char *kovo_read_disk_gname(struct kovo *_a, gid_t gid) {
  struct kovo_read_disk *a = as_disk(_a);
  // Installing a null lookup is allowed and turns names off.
  if (a->lookup_gname == nullptr) return nullptr;
  return a->lookup_gname(a->lookup_gname_data, gid);
}

const char *kovo_read_disk_uname(struct kovo *_a, uid_t uid) {
  struct kovo_read_disk *a = as_disk(_a);
  if (a->lookup_uname == nullptr) return nullptr;
  return a->lookup_uname(a->lookup_uname_data, uid);
}

static int kovo_read_disk_close_impl(struct kovo *_a) {
  // The destructor closes the walk again, so this must be harmless to repeat.
  detail::read_disk_close_walk(as_disk(_a));
  return KOVO_OK;
}

static int kovo_read_disk_finish_impl(struct kovo *_a) {
  struct kovo_read_disk *a = as_disk(_a);
  a->archive.error = nullptr;
  a->archive.magic = 0;
  // Deleted as the full type that was allocated, so the destructor runs and releases the walk and
  // both lookups' data.
  delete a;
  return KOVO_OK;
}
