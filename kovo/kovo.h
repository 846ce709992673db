/* kovo: streaming archive library, public interface.
 * Plain C: opaque handles, status codes and constants; compiles as C and
 * as C++, and every function has C linkage. */
#ifndef KOVO_H_INCLUDED
#define KOVO_H_INCLUDED

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

struct kovo;
struct kovo_entry;

/* ==== status codes, error numbers, format and compression codes, extraction flags, version queries ==== */

/* ---- end of frame ---- */


/* ==== handles: accessors, error record, dispatchers ==== */

/* ---- end of frame ---- */


/* ==== entries ==== */

/* An entry describes one archive member. Text getters return pointers into
 * the entry that stay valid until the same field changes or the entry is
 * cleared or freed; a null result means the field is absent or cannot be
 * produced in the form asked for. The plain getters return the locale's
 * multibyte text, the _w getters wide text. The set_ and copy_ setters copy
 * the text; a null text makes the field absent. The update_..._utf8 setters
 * store UTF-8 text and return 1 when it also converts to wide and multibyte
 * text, 0 otherwise (the UTF-8 is kept either way). */

#define KOVO_FILETYPE_MASK 0170000
#define KOVO_FILETYPE_REG  0100000
#define KOVO_FILETYPE_LNK  0120000
#define KOVO_FILETYPE_SOCK 0140000
#define KOVO_FILETYPE_CHR  0020000
#define KOVO_FILETYPE_BLK  0060000
#define KOVO_FILETYPE_DIR  0040000
#define KOVO_FILETYPE_FIFO 0010000

/* Lifecycle. */
struct kovo_entry *kovo_entry_new(void);
void kovo_entry_free(struct kovo_entry *entry);
/* Releases everything the entry owns; the entry is then as new. Returns it. */
struct kovo_entry *kovo_entry_clear(struct kovo_entry *entry);
/* Copies the fields, texts, ACLs and extended attributes (the clone lists
 * the attributes in reverse order); null when out of memory. */
struct kovo_entry *kovo_entry_clone(struct kovo_entry *entry);

/* Times: seconds since the epoch (may be negative) and nanoseconds. */
time_t kovo_entry_atime(const struct kovo_entry *entry);
long kovo_entry_atime_nsec(const struct kovo_entry *entry);
int kovo_entry_atime_is_set(const struct kovo_entry *entry);
void kovo_entry_set_atime(struct kovo_entry *entry, time_t t, long ns);
void kovo_entry_unset_atime(struct kovo_entry *entry);
time_t kovo_entry_birthtime(const struct kovo_entry *entry);
long kovo_entry_birthtime_nsec(const struct kovo_entry *entry);
int kovo_entry_birthtime_is_set(const struct kovo_entry *entry);
void kovo_entry_set_birthtime(struct kovo_entry *entry, time_t t, long ns);
void kovo_entry_unset_birthtime(struct kovo_entry *entry);
time_t kovo_entry_ctime(const struct kovo_entry *entry);
long kovo_entry_ctime_nsec(const struct kovo_entry *entry);
int kovo_entry_ctime_is_set(const struct kovo_entry *entry);
void kovo_entry_set_ctime(struct kovo_entry *entry, time_t t, long ns);
void kovo_entry_unset_ctime(struct kovo_entry *entry);
time_t kovo_entry_mtime(const struct kovo_entry *entry);
long kovo_entry_mtime_nsec(const struct kovo_entry *entry);
int kovo_entry_mtime_is_set(const struct kovo_entry *entry);
void kovo_entry_set_mtime(struct kovo_entry *entry, time_t t, long ns);
void kovo_entry_unset_mtime(struct kovo_entry *entry);

/* Size. */
int64_t kovo_entry_size(const struct kovo_entry *entry);
int kovo_entry_size_is_set(const struct kovo_entry *entry);
void kovo_entry_set_size(struct kovo_entry *entry, int64_t size);
void kovo_entry_unset_size(struct kovo_entry *entry);

/* Mode, file type (mode & KOVO_FILETYPE_MASK) and permissions. */
mode_t kovo_entry_mode(const struct kovo_entry *entry);
void kovo_entry_set_mode(struct kovo_entry *entry, mode_t mode);
mode_t kovo_entry_filetype(const struct kovo_entry *entry);
void kovo_entry_set_filetype(struct kovo_entry *entry, unsigned int type);
void kovo_entry_set_perm(struct kovo_entry *entry, mode_t perm);

/* Owner, inode and link count. */
uid_t kovo_entry_uid(const struct kovo_entry *entry);
void kovo_entry_set_uid(struct kovo_entry *entry, uid_t uid);
gid_t kovo_entry_gid(const struct kovo_entry *entry);
void kovo_entry_set_gid(struct kovo_entry *entry, gid_t gid);
ino_t kovo_entry_ino(const struct kovo_entry *entry);
int64_t kovo_entry_ino64(const struct kovo_entry *entry);
void kovo_entry_set_ino(struct kovo_entry *entry, unsigned long ino);
void kovo_entry_set_ino64(struct kovo_entry *entry, int64_t ino);
unsigned int kovo_entry_nlink(const struct kovo_entry *entry);
void kovo_entry_set_nlink(struct kovo_entry *entry, unsigned int nlink);

/* Devices: each is held as one number or as major and minor, as the last
 * setter chose; the other view is computed with the host's makedev(),
 * major() and minor(). */
dev_t kovo_entry_dev(const struct kovo_entry *entry);
dev_t kovo_entry_devmajor(const struct kovo_entry *entry);
dev_t kovo_entry_devminor(const struct kovo_entry *entry);
void kovo_entry_set_dev(struct kovo_entry *entry, dev_t dev);
void kovo_entry_set_devmajor(struct kovo_entry *entry, dev_t m);
void kovo_entry_set_devminor(struct kovo_entry *entry, dev_t m);
dev_t kovo_entry_rdev(const struct kovo_entry *entry);
dev_t kovo_entry_rdevmajor(const struct kovo_entry *entry);
dev_t kovo_entry_rdevminor(const struct kovo_entry *entry);
void kovo_entry_set_rdev(struct kovo_entry *entry, dev_t dev);
void kovo_entry_set_rdevmajor(struct kovo_entry *entry, dev_t m);
void kovo_entry_set_rdevminor(struct kovo_entry *entry, dev_t m);

/* Text fields. */
const char *kovo_entry_pathname(struct kovo_entry *entry);
const wchar_t *kovo_entry_pathname_w(struct kovo_entry *entry);
void kovo_entry_set_pathname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_pathname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_pathname_w(struct kovo_entry *entry, const wchar_t *name);
int kovo_entry_update_pathname_utf8(struct kovo_entry *entry, const char *name);

const char *kovo_entry_uname(struct kovo_entry *entry);
const wchar_t *kovo_entry_uname_w(struct kovo_entry *entry);
void kovo_entry_set_uname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_uname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_uname_w(struct kovo_entry *entry, const wchar_t *name);
int kovo_entry_update_uname_utf8(struct kovo_entry *entry, const char *name);

const char *kovo_entry_gname(struct kovo_entry *entry);
const wchar_t *kovo_entry_gname_w(struct kovo_entry *entry);
void kovo_entry_set_gname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_gname(struct kovo_entry *entry, const char *name);
void kovo_entry_copy_gname_w(struct kovo_entry *entry, const wchar_t *name);
int kovo_entry_update_gname_utf8(struct kovo_entry *entry, const char *name);

/* Link targets: the hard-link and symbolic-link getters return null unless
 * that kind of link was given. The _link setters store the text as the
 * symbolic-link target when the entry has one, else as the hard-link
 * target, and change neither kind. */
const char *kovo_entry_hardlink(struct kovo_entry *entry);
const wchar_t *kovo_entry_hardlink_w(struct kovo_entry *entry);
void kovo_entry_set_hardlink(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_hardlink(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_hardlink_w(struct kovo_entry *entry, const wchar_t *target);
int kovo_entry_update_hardlink_utf8(struct kovo_entry *entry, const char *target);

const char *kovo_entry_symlink(struct kovo_entry *entry);
const wchar_t *kovo_entry_symlink_w(struct kovo_entry *entry);
void kovo_entry_set_symlink(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_symlink(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_symlink_w(struct kovo_entry *entry, const wchar_t *target);
int kovo_entry_update_symlink_utf8(struct kovo_entry *entry, const char *target);

void kovo_entry_set_link(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_link(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_link_w(struct kovo_entry *entry, const wchar_t *target);
int kovo_entry_update_link_utf8(struct kovo_entry *entry, const char *target);

/* Path of the file on disk the entry was made from (multibyte only). */
const char *kovo_entry_sourcepath(struct kovo_entry *entry);
void kovo_entry_copy_sourcepath(struct kovo_entry *entry, const char *path);

/* A struct stat owned by the entry and filled from its fields (null when
 * out of memory), and the reverse. */
const struct stat *kovo_entry_stat(struct kovo_entry *entry);
void kovo_entry_copy_stat(struct kovo_entry *entry, const struct stat *st);

/* "drwxr-xr-x " style text in a buffer owned by the entry; rewritten on
 * every call. The last character is "+" when the entry has extended
 * access ACL entries. */
const char *kovo_entry_strmode(struct kovo_entry *entry);

/* ---- end of entry ---- */


/* ==== entry ACLs, file flags and extended attributes ==== */

#define KOVO_ACL_EXECUTE 1
#define KOVO_ACL_WRITE   2
#define KOVO_ACL_READ    4

#define KOVO_ACL_TYPE_ACCESS  0x00000100
#define KOVO_ACL_TYPE_DEFAULT 0x00000200

#define KOVO_ACL_USER      10001 /* a named user */
#define KOVO_ACL_USER_OBJ  10002 /* the owner */
#define KOVO_ACL_GROUP     10003 /* a named group */
#define KOVO_ACL_GROUP_OBJ 10004 /* the owning group */
#define KOVO_ACL_MASK      10005
#define KOVO_ACL_OTHER     10006

/* Text styles, or-ed with the types for kovo_entry_acl_text_w(). */
#define KOVO_ACL_STYLE_EXTRA_ID     0x00000400
#define KOVO_ACL_STYLE_MARK_DEFAULT 0x00000800

/* ACLs. Access-type owner, owning-group and other entries are not stored:
 * adding one sets the matching permission bits of the mode, and counting
 * and iterating produce them from the mode. */
void kovo_entry_acl_clear(struct kovo_entry *entry);
void kovo_entry_acl_add_entry(struct kovo_entry *entry, int type,
    int permset, int tag, int id, const char *name);
void kovo_entry_acl_add_entry_w(struct kovo_entry *entry, int type,
    int permset, int tag, int id, const wchar_t *name);
int kovo_entry_acl_count(struct kovo_entry *entry, int want_type);
int kovo_entry_acl_reset(struct kovo_entry *entry, int want_type);
/* KOVO_OK with the outputs filled, KOVO_EOF at the end, KOVO_WARN when no
 * iteration was started. The name lives until the list changes. */
int kovo_entry_acl_next(struct kovo_entry *entry, int want_type, int *type,
    int *permset, int *tag, int *id, const char **name);
/* POSIX.1e text form ("user::rwx,group::r-x,other::---,user:bob:rw-"),
 * owned by the entry until the list changes or the next call; null when
 * no stored entry has a requested type. */
const wchar_t *kovo_entry_acl_text_w(struct kovo_entry *entry, int flags);

/* File flags: the bits to set and to clear on extraction, and their text
 * form, comma-separated names such as "nodump,uappnd". The copy_ setters
 * store the text, replace both bit sets with what it names and return null,
 * or a pointer into the text at the first name they do not know. */
void kovo_entry_fflags(const struct kovo_entry *entry, unsigned long *set,
    unsigned long *clear);
void kovo_entry_set_fflags(struct kovo_entry *entry, unsigned long set,
    unsigned long clear);
const char *kovo_entry_fflags_text(struct kovo_entry *entry);
const char *kovo_entry_copy_fflags_text(struct kovo_entry *entry,
    const char *text);
const wchar_t *kovo_entry_copy_fflags_text_w(struct kovo_entry *entry,
    const wchar_t *text);

/* Extended attributes: name and value are copied; iteration yields the
 * most recently added attribute first. */
void kovo_entry_xattr_clear(struct kovo_entry *entry);
void kovo_entry_xattr_add_entry(struct kovo_entry *entry, const char *name,
    const void *value, size_t size);
int kovo_entry_xattr_count(struct kovo_entry *entry);
int kovo_entry_xattr_reset(struct kovo_entry *entry);
/* KOVO_OK with pointers owned by the entry, or KOVO_WARN (null outputs,
 * size 0) at the end. */
int kovo_entry_xattr_next(struct kovo_entry *entry, const char **name,
    const void **value, size_t *size);

/* ---- end of entry ---- */


/* ==== hard-link resolver ==== */

/* ---- end of linkresolver ---- */


/* ==== reader handle, formats and iteration ==== */

/* ---- end of read ---- */


/* ==== client sources and extraction conveniences ==== */

/* ---- end of read ---- */


/* ==== read filters ==== */

/* ---- end of readfilters ---- */


/* ==== format readers ==== */

/* ---- end of readformats ---- */


/* ==== writer handle and block output ==== */

/* ---- end of write ---- */


/* ==== write filters ==== */

/* ---- end of writefilters ---- */


/* ==== format writers ==== */

/* ---- end of writeformats ---- */


/* ==== disk writer ==== */

/* ---- end of writedisk ---- */


/* ==== disk reader ==== */

/* ---- end of readdisk ---- */


#ifdef __cplusplus
}
#endif

#endif /* KOVO_H_INCLUDED */
