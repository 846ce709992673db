// Entry internals: the entry record, its multi-form strings, ACL and
// extended-attribute records. Library units that need more than the public
// getters (the tar reader's ACL parser call, for one) include this.
#ifndef KOVO_ENTRY_PRIVATE_H_INCLUDED
#define KOVO_ENTRY_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include "kovo.h"
#include "core/core_raii.h"
#include "core/core_string.h"

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <sys/stat.h>

// A text held in up to three forms at once: locale multibyte, UTF-8 and
// wide. aes_set says which forms are current; a form whose bit is clear is
// stale whatever its storage holds, and no form bit set means the field is
// absent. The getters derive a missing form from a current one on demand
// and then mark it current as well.
//
// Running out of memory never ends the process; it follows one rule:
//  - A getter that has to derive a form and cannot get the memory for it
//    returns null with errno ENOMEM; the field stays as it was, so a later
//    call tries again.
//  - A setter (copy, update, aes_copy) that cannot get the memory leaves the
//    field absent and marked with AES_NOMEM; every getter then returns null
//    with errno ENOMEM until a setter succeeds, which clears the mark.
//    aes_update_utf8 and aes_copy report it as well (0 and false).
//  - Any other null from a getter (the field is absent, or its text cannot
//    be converted to the form asked for) never leaves errno at ENOMEM, so
//    "null with errno ENOMEM" means memory ran out and nothing else.
struct aes {
  struct kovo_string aes_mbs;
  struct kovo_string aes_utf8;
  detail::malloc_ptr<wchar_t> aes_wcs;
  int aes_set = 0;

  aes() = default;
  aes(const aes &) = delete;
  aes &operator=(const aes &) = delete;
  aes(aes &&) noexcept = default;
  aes &operator=(aes &&) noexcept = default;
  ~aes() = default;
};

constexpr int AES_SET_MBS = 1;
constexpr int AES_SET_UTF8 = 2;
constexpr int AES_SET_WCS = 4;
constexpr int AES_NOMEM = 8; // the last setter ran out of memory

namespace kovo_lib::detail {
// Releases all storage; the string is then absent (and not marked).
void aes_clean(struct aes *);
// Makes dest an exact copy of src (every current form); false, with dest
// absent and marked, when memory ran out.
bool aes_copy(struct aes *dest, const struct aes *src);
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
// produced, 0 otherwise (null text: absent, 1). Out of memory: 0 with errno
// ENOMEM and the field absent and marked.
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
  int type = 0;    // KOVO_ACL_TYPE_ACCESS or KOVO_ACL_TYPE_DEFAULT
  int tag = 0;     // KOVO_ACL_USER ... KOVO_ACL_OTHER
  int permset = 0; // KOVO_ACL_READ | KOVO_ACL_WRITE | KOVO_ACL_EXECUTE
  int id = -1;     // user or group id, -1 when none
  struct aes name;
};

struct ae_xattr {
  detail::malloc_ptr<char> name;
  detail::malloc_ptr<void> value; // may be null
  size_t size = 0;                // length of value
};

// The ACL and extended-attribute adders return nothing; when memory runs
// out they add nothing, set errno to ENOMEM and mark the entry (lost_add).
// kovo_entry_clear resets each field by hand: a new field needs its line
// there too.
struct kovo_entry {
  // Cached stat view, filled on request; stat_valid is cleared by every
  // change of a field it mirrors. Held in the entry: one allocation per
  // entry fewer, and the view can always be had.
  struct stat stat = {};
  int stat_valid = 0;

  struct aest ae_stat = {};
  int ae_set = 0; // AE_SET_* presence bits

  struct aes ae_fflags_text;
  unsigned long ae_fflags_set = 0;
  unsigned long ae_fflags_clear = 0;

  struct aes ae_gname;
  struct aes ae_hardlink;
  struct aes ae_pathname;
  struct aes ae_symlink;
  struct aes ae_uname;
  struct aes ae_sourcepath; // multibyte only
  struct aes ae_comment;

  detail::array<struct ae_acl> acl;  // in order of addition
  size_t acl_p = 0;                  // iteration cursor: index into acl
  int acl_state = 0;                 // iteration state: 0 inactive, else next tag
  detail::array<wchar_t> acl_text_w; // last generated text, empty when none

  // In order of addition; iteration walks it from the back.
  detail::array<struct ae_xattr> xattr;
  size_t xattr_p = 0; // iteration cursor: attributes not yet handed out

  // GNU incremental directory list; has_dumpdir tells an empty one from none.
  detail::malloc_ptr<char> dumpdir;
  size_t dumpdir_size = 0;
  bool has_dumpdir = false;
  // Data regions of a sparse file, in order of offset.
  struct sparse_region {
    int64_t offset;
    int64_t length;
  };
  detail::array<sparse_region> sparse;

  char strmode[12] = {};
  bool lost_add = false; // an ACL entry or attribute was dropped for memory

  kovo_entry() = default;
  kovo_entry(const kovo_entry &) = delete;
  kovo_entry &operator=(const kovo_entry &) = delete;
  ~kovo_entry() = default;
};

namespace kovo_lib::detail {
// Whether a setter met a shortage of memory since the entry was last
// cleared and could not store what it was given: a text field left absent
// and marked, or an ACL entry or attribute dropped. A reader or writer
// checks this once per entry, after it has set the fields, instead of
// checking every setter.
bool entry_ran_out_of_memory(const struct kovo_entry *entry);

// The file-flag bits the host's flag table names: the bits read from and
// written to the file system, all others being the file system's own.
unsigned long entry_fflags_known(void);

// Parses POSIX.1e ACL text (entries separated by "," or newlines, fields
// by ":") and adds its entries; an entry whose tag word begins with
// "default" is a default entry, any other one is of default_type. Returns
// KOVO_OK, KOVO_WARN at the first malformed entry (the entries before it
// stay added), or KOVO_FATAL with errno ENOMEM when memory ran out. A null
// text adds nothing.
extern "C" int entry_acl_parse_w(struct kovo_entry *entry, const wchar_t *text, int default_type);

// Appends a stored ACL entry without looking for an equal one (clone uses
// it: its source holds no duplicates). Returns the new record with its name
// absent, or null when the type is neither access nor default, when it is
// an access owner, owning-group or other entry (those only set mode bits),
// or when memory is short.
struct ae_acl *entry_acl_append(struct kovo_entry *entry, int type, int permset, int tag, int id);
} // namespace kovo_lib::detail

#endif // KOVO_ENTRY_PRIVATE_H_INCLUDED
