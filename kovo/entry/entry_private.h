// Entry internals: the entry record, its multi-form strings, ACL and
// extended-attribute records. Library units that need more than the public
// getters (the tar reader's ACL parser call, for one) include this.
#ifndef KOVO_ENTRY_PRIVATE_H_INCLUDED
#define KOVO_ENTRY_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include "kovo.h"
#include "core/core_string.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <sys/stat.h>

// A text held in up to three forms at once: locale multibyte, UTF-8 and
// wide. aes_set says which forms are current; a form whose bit is clear is
// stale whatever its storage holds, and aes_set 0 means the field is
// absent. The getters derive a missing form from a current one on demand
// and then mark it current as well.
struct aes {
  struct kovo_string aes_mbs;
  struct kovo_string aes_utf8;
  wchar_t *aes_wcs; // malloc()ed, owned
  int aes_set;
};

constexpr int AES_SET_MBS = 1;
constexpr int AES_SET_UTF8 = 2;
constexpr int AES_SET_WCS = 4;

namespace kovo_lib::detail {
// Releases all storage; the string is then absent.
void aes_clean(struct aes *);
// Makes dest an exact copy of src (every current form).
void aes_copy(struct aes *dest, const struct aes *src);
// Each returns the form asked for, converting when needed, or null.
const char *aes_get_utf8(struct aes *);
const char *aes_get_mbs(struct aes *);
const wchar_t *aes_get_wcs(struct aes *);
// Store one form; the others become stale. A null text makes it absent.
void aes_copy_mbs(struct aes *, const char *mbs);
void aes_copy_mbs_len(struct aes *, const char *mbs, size_t len);
void aes_copy_wcs(struct aes *, const wchar_t *wcs);
void aes_copy_wcs_len(struct aes *, const wchar_t *wcs, size_t len);
// Stores UTF-8 and derives wide and multibyte forms; 1 when both could be
// produced, 0 otherwise (null text: absent, 1).
int aes_update_utf8(struct aes *, const char *utf8);
} // namespace kovo_lib::detail

// Numeric metadata.
struct aest {
  int64_t aest_atime;
  uint32_t aest_atime_nsec;
  int64_t aest_ctime;
  uint32_t aest_ctime_nsec;
  int64_t aest_mtime;
  uint32_t aest_mtime_nsec;
  int64_t aest_birthtime;
  uint32_t aest_birthtime_nsec;
  gid_t aest_gid;
  int64_t aest_ino;
  mode_t aest_mode;
  uint32_t aest_nlink;
  int64_t aest_size;
  uid_t aest_uid;
  // Each device is held either combined or as major and minor, as its
  // last setter chose, so numbers the host's dev_t cannot hold survive.
  int aest_dev_is_broken_down;
  dev_t aest_dev;
  dev_t aest_devmajor;
  dev_t aest_devminor;
  int aest_rdev_is_broken_down;
  dev_t aest_rdev;
  dev_t aest_rdevmajor;
  dev_t aest_rdevminor;
};

// Bits of kovo_entry::ae_set.
constexpr int AE_SET_HARDLINK = 1;
constexpr int AE_SET_SYMLINK = 2;
constexpr int AE_SET_ATIME = 4;
constexpr int AE_SET_CTIME = 8;
constexpr int AE_SET_MTIME = 16;
constexpr int AE_SET_BIRTHTIME = 32;
constexpr int AE_SET_SIZE = 64;

// One stored ACL entry: the extended access entries (named users and
// groups, mask) and every default entry. The access owner, owning group and
// other entries live in the mode's permission bits instead.
struct ae_acl {
  struct ae_acl *next;
  int type;    // KOVO_ACL_TYPE_ACCESS or KOVO_ACL_TYPE_DEFAULT
  int tag;     // KOVO_ACL_USER ... KOVO_ACL_OTHER
  int permset; // KOVO_ACL_READ | KOVO_ACL_WRITE | KOVO_ACL_EXECUTE
  int id;      // user or group id, -1 when none
  struct aes name;
};

struct ae_xattr {
  struct ae_xattr *next;
  char *name;  // owned
  void *value; // owned, may be null
  size_t size; // length of value, 0 when it could not be copied
};

struct kovo_entry {
  // Cached stat view, allocated on first request; stat_valid is cleared
  // by every change of a field it mirrors.
  struct stat *stat;
  int stat_valid;

  struct aest ae_stat;
  int ae_set; // AE_SET_* presence bits

  struct aes ae_fflags_text;
  unsigned long ae_fflags_set;
  unsigned long ae_fflags_clear;

  struct aes ae_gname;
  struct aes ae_hardlink;
  struct aes ae_pathname;
  struct aes ae_symlink;
  struct aes ae_uname;
  struct aes ae_sourcepath; // multibyte only

  struct ae_acl *acl_head;
  struct ae_acl *acl_p; // iteration cursor
  int acl_state;        // iteration state: 0 inactive, else next tag
  wchar_t *acl_text_w;  // last generated text, malloc()ed

  struct ae_xattr *xattr_head;
  struct ae_xattr *xattr_p; // iteration cursor

  char strmode[12];
};

namespace kovo_lib::detail {
// Parses POSIX.1e ACL text (entries separated by "," or newlines, fields
// by ":") and adds its entries; an entry whose tag word begins with
// "default" is a default entry, any other one is of default_type. Returns
// KOVO_OK, or KOVO_WARN at the first malformed entry (the entries before
// it stay added). A null text adds nothing.
// The file-flag bits the host's flag table names: the bits read from and
// written to the file system, all others being the file system's own.
unsigned long entry_fflags_known(void);

extern "C" int entry_acl_parse_w(struct kovo_entry *entry, const wchar_t *text, int default_type);

// Appends a stored ACL entry without looking for an equal one (clone uses
// it: its source holds no duplicates). Returns the new record with its name
// absent, or null when the type is neither access nor default, when it is
// an access owner, owning-group or other entry (those only set mode bits),
// or when memory is short.
struct ae_acl *entry_acl_append(struct kovo_entry *entry, int type, int permset, int tag, int id);
} // namespace kovo_lib::detail

#endif // KOVO_ENTRY_PRIVATE_H_INCLUDED
