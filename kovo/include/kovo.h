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
#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. Every reader, writer, disk reader and disk writer is a
 * struct kovo; entries and link resolvers are objects of their own. */
struct kovo;
struct kovo_entry;
struct kovo_entry_linkresolver;

/* printf-style checking for the library's own formatter, which takes
 * printf's directives (all but %n and positional arguments). */
#if defined(__GNUC__)
#define KOVO_PRINTF(fmtarg, firstvararg) __attribute__((format(printf, fmtarg, firstvararg)))
#else
#define KOVO_PRINTF(fmtarg, firstvararg)
#endif

/* ==== status codes, error numbers, format and compression codes, extraction flags, version queries ==== */

/* Status codes. Byte-count operations return these negative values on
 * failure. Where results combine, the lowest (most severe) one wins. */
#define KOVO_OK 0       /* success */
#define KOVO_EOF 1      /* end of archive, or end of the entry's data */
#define KOVO_RETRY (-10) /* failed, but may be repeated */
#define KOVO_WARN (-20) /* partly succeeded; a message is set */
#define KOVO_FAILED (-25) /* failed for this entry; later entries may work */
#define KOVO_FATAL (-30) /* only close and finish remain */

/* Library-wide error numbers; any other value is a system errno. */
#define KOVO_ERRNO_FILE_FORMAT EILSEQ /* malformed or unrecognised archive data */
#define KOVO_ERRNO_PROGRAMMER EINVAL  /* a request the library cannot honour */
#define KOVO_ERRNO_MISC (-1)          /* any other failure */
#define KOVO_ERRNO_LIMIT (-2)         /* the input crossed a limit set with kovo_read_set_limit */

/* Format codes: base in bits 16 to 23, variant in bits 0 to 15. */
#define KOVO_FORMAT_BASE_MASK 0xff0000
#define KOVO_FORMAT_CPIO 0x10000
#define KOVO_FORMAT_CPIO_POSIX (KOVO_FORMAT_CPIO | 1)
#define KOVO_FORMAT_CPIO_BIN_LE (KOVO_FORMAT_CPIO | 2)
#define KOVO_FORMAT_CPIO_BIN_BE (KOVO_FORMAT_CPIO | 3)
#define KOVO_FORMAT_CPIO_SVR4_NOCRC (KOVO_FORMAT_CPIO | 4)
#define KOVO_FORMAT_CPIO_SVR4_CRC (KOVO_FORMAT_CPIO | 5)
#define KOVO_FORMAT_SHAR 0x20000
#define KOVO_FORMAT_SHAR_BASE (KOVO_FORMAT_SHAR | 1)
#define KOVO_FORMAT_SHAR_DUMP (KOVO_FORMAT_SHAR | 2)
#define KOVO_FORMAT_TAR 0x30000
#define KOVO_FORMAT_TAR_USTAR (KOVO_FORMAT_TAR | 1)
#define KOVO_FORMAT_TAR_PAX_INTERCHANGE (KOVO_FORMAT_TAR | 2)
#define KOVO_FORMAT_TAR_PAX_RESTRICTED (KOVO_FORMAT_TAR | 3)
#define KOVO_FORMAT_TAR_GNUTAR (KOVO_FORMAT_TAR | 4)
#define KOVO_FORMAT_ISO9660 0x40000
#define KOVO_FORMAT_ISO9660_ROCKRIDGE (KOVO_FORMAT_ISO9660 | 1)
#define KOVO_FORMAT_ZIP 0x50000
#define KOVO_FORMAT_EMPTY 0x60000
#define KOVO_FORMAT_AR 0x70000
#define KOVO_FORMAT_AR_GNU (KOVO_FORMAT_AR | 1)
#define KOVO_FORMAT_AR_BSD (KOVO_FORMAT_AR | 2)
#define KOVO_FORMAT_MTREE 0x80000
#define KOVO_FORMAT_XAR 0xa0000
#define KOVO_FORMAT_7ZIP 0xe0000

/* Compression codes of the outermost compression layer. */
#define KOVO_COMPRESSION_NONE 0
#define KOVO_COMPRESSION_GZIP 1
#define KOVO_COMPRESSION_BZIP2 2
#define KOVO_COMPRESSION_COMPRESS 3
#define KOVO_COMPRESSION_PROGRAM 4
#define KOVO_COMPRESSION_LZMA 5
#define KOVO_COMPRESSION_XZ 6
#define KOVO_COMPRESSION_UU 7
#define KOVO_COMPRESSION_RPM 8
#define KOVO_COMPRESSION_ZSTD 9
#define KOVO_COMPRESSION_LZ4 10

/* Extraction flags for the disk writer and kovo_read_extract. */
#define KOVO_EXTRACT_OWNER 0x0001            /* restore owner and group */
#define KOVO_EXTRACT_PERM 0x0002             /* full permissions, ignore umask */
#define KOVO_EXTRACT_TIME 0x0004             /* restore access and modification times */
#define KOVO_EXTRACT_NO_OVERWRITE 0x0008     /* never replace an existing object */
#define KOVO_EXTRACT_UNLINK 0x0010           /* remove what stands at the path first */
#define KOVO_EXTRACT_ACL 0x0020              /* restore ACLs */
#define KOVO_EXTRACT_FFLAGS 0x0040           /* restore file flags */
#define KOVO_EXTRACT_XATTR 0x0080            /* restore extended attributes */
#define KOVO_EXTRACT_SECURE_SYMLINKS 0x0100  /* never write through a symlink */
#define KOVO_EXTRACT_SECURE_NODOTDOT 0x0200  /* refuse paths with ".." */
#define KOVO_EXTRACT_NO_AUTODIR 0x0400       /* do not create missing parents */
#define KOVO_EXTRACT_NO_OVERWRITE_NEWER 0x0800 /* keep objects that are not older */
#define KOVO_EXTRACT_SPARSE 0x1000           /* leave holes for runs of zeros */
#define KOVO_EXTRACT_KEEP_DIR_SYMLINK 0x2000 /* keep and follow links to directories made before */
#define KOVO_EXTRACT_SECURE_NOABSOLUTEPATHS 0x4000 /* refuse absolute paths */
/* The safe preset for archives from elsewhere: no "..", no absolute path
 * (entry names and hard-link targets alike) and nothing written through a
 * symbolic link. Each refused entry fails with KOVO_FAILED and a message;
 * the entries after it go on. */
#define KOVO_EXTRACT_SECURE \
  (KOVO_EXTRACT_SECURE_NODOTDOT | KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NOABSOLUTEPATHS)

/* Version: major * 1000000 + minor * 1000 + patch. */
#define KOVO_VERSION_MAJOR 2
#define KOVO_VERSION_MINOR 8
#define KOVO_VERSION_PATCH 4
#define KOVO_VERSION_NUMBER 2008004
#define KOVO_VERSION_STRING "kovo 2.8.4"
#define KOVO_API_VERSION KOVO_VERSION_MAJOR
#define KOVO_API_FEATURE KOVO_VERSION_MINOR

int kovo_version_number(void);        /* 2008004 */
const char *kovo_version_string(void); /* "kovo 2.8.4" */
int kovo_version_stamp(void);         /* same as kovo_version_number() */
const char *kovo_version(void);       /* same as kovo_version_string() */
int kovo_api_version(void);           /* 2 */
int kovo_api_feature(void);           /* 8 */

/* ---- end of frame ---- */


/* ==== handles: accessors, error record, dispatchers ==== */

/* Accessors: any handle, any state. Returned texts are constants or belong
 * to the handle; the error text lives until the next error operation. */
int kovo_errno(struct kovo *a);
/* The current message, or "(Empty error message)" when there is none. */
const char *kovo_error_string(struct kovo *a);
/* Headers read or written; the end of an archive is not counted. */
int kovo_file_count(struct kovo *a);
int kovo_format(struct kovo *a);
/* Never null: "" until the format is known, then a reader's short name
 * ("tar", "zip") once it has chosen its format, and the variant's name
 * ("POSIX ustar format") once a header has named it. */
const char *kovo_format_name(struct kovo *a);
int kovo_compression(struct kovo *a);
const char *kovo_compression_name(struct kovo *a);
int64_t kovo_position_compressed(struct kovo *a);   /* bytes from/to the client */
int64_t kovo_position_uncompressed(struct kovo *a); /* bytes seen by the format */

/* Error record. kovo_clear_error empties the message and keeps the number.
 * kovo_set_error stores the number and appends the formatted message to the
 * current one (a null fmt removes the message); its directives are
 * printf's, flags, widths, precisions and length modifiers included, but
 * not %n or positional arguments; an unknown one is copied as it stands. */
void kovo_clear_error(struct kovo *a);
void kovo_set_error(struct kovo *a, int error_number, const char *fmt, ...) KOVO_PRINTF(3, 4);
void kovo_copy_error(struct kovo *dest, struct kovo *src);

/* Kind-independent operations, routed to the handle's kind. Close releases
 * the handle's resources; finish closes if needed and frees the handle.
 * The data calls return a byte count or a negative status. */
int kovo_read_close(struct kovo *a);
int kovo_read_finish(struct kovo *a);
int kovo_write_close(struct kovo *a);
int kovo_write_finish(struct kovo *a);
int kovo_write_header(struct kovo *a, struct kovo_entry *entry);
int kovo_write_finish_entry(struct kovo *a);
ssize_t kovo_write_data(struct kovo *a, const void *buff, size_t size);
ssize_t kovo_write_data_block(struct kovo *a, const void *buff, size_t size, int64_t offset);

/* ---- end of frame ---- */


/* ==== entries ==== */

/* An entry describes one archive member. Text getters return pointers into
 * the entry that stay valid until the same field changes or the entry is
 * cleared or freed; a null result means the field is absent or cannot be
 * produced in the form asked for, and null with errno ENOMEM means memory
 * ran out (converting, or in the field's last setter, which then left the
 * field absent). The plain getters return the locale's multibyte text, the
 * _w getters wide text. The set_ and copy_ setters copy the text; a null
 * text makes the field absent. The update_..._utf8 setters store UTF-8 text
 * and return 1 when it also converts to wide and multibyte text, 0
 * otherwise (the UTF-8 is kept either way, unless memory ran out: errno
 * ENOMEM). */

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

/* The entry's comment (zip entries can carry one), null when it has none;
 * the update form takes UTF-8 and returns 0 when it cannot be converted. */
const char *kovo_entry_comment(struct kovo_entry *entry);
void kovo_entry_copy_comment(struct kovo_entry *entry, const char *comment);
int kovo_entry_update_comment_utf8(struct kovo_entry *entry, const char *comment);

void kovo_entry_set_link(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_link(struct kovo_entry *entry, const char *target);
void kovo_entry_copy_link_w(struct kovo_entry *entry, const wchar_t *target);
int kovo_entry_update_link_utf8(struct kovo_entry *entry, const char *target);

/* Path of the file on disk the entry was made from (multibyte only). */
const char *kovo_entry_sourcepath(struct kovo_entry *entry);
void kovo_entry_copy_sourcepath(struct kovo_entry *entry, const char *path);
/* GNU incremental archives: the list of names a directory member carries,
 * each a one-letter prefix ('Y' stored in this archive, 'N' not, 'D' a
 * directory) and a name ending at a NUL, the list ending at an empty name.
 * The pax writers store it in a "GNU.dumpdir" record of the directory's
 * extended header, the ustar writer as a type 'D' member whose data is the
 * list. The tar reader sets it from a "GNU.dumpdir" record; a type 'D'
 * member reads as a directory whose data is the list. Null (and *size 0)
 * without one. The setter copies the bytes: KOVO_OK, or KOVO_FATAL with
 * errno ENOMEM; a null list removes it. */
const void *kovo_entry_gnu_dumpdir(struct kovo_entry *entry, size_t *size);
int kovo_entry_set_gnu_dumpdir(struct kovo_entry *entry, const void *list, size_t size);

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
 * and iterating produce them from the mode. An entry that cannot be stored
 * for want of memory is not added, and errno is ENOMEM. */
void kovo_entry_acl_clear(struct kovo_entry *entry);
void kovo_entry_acl_add_entry(struct kovo_entry *entry, int type,
    int permset, int tag, int id, const char *name);
void kovo_entry_acl_add_entry_w(struct kovo_entry *entry, int type,
    int permset, int tag, int id, const wchar_t *name);
int kovo_entry_acl_count(struct kovo_entry *entry, int want_type);
int kovo_entry_acl_reset(struct kovo_entry *entry, int want_type);
/* KOVO_OK with the outputs filled, KOVO_EOF at the end, KOVO_WARN when no
 * iteration was started, KOVO_FATAL (errno ENOMEM) when memory ran out
 * converting the name. The name lives until the list changes. */
int kovo_entry_acl_next(struct kovo_entry *entry, int want_type, int *type,
    int *permset, int *tag, int *id, const char **name);
/* POSIX.1e text form ("user::rwx,group::r-x,other::---,user:bob:rw-"),
 * owned by the entry until the list changes or the next call; null when
 * no stored entry has a requested type, or with errno ENOMEM when memory
 * ran out. */
const wchar_t *kovo_entry_acl_text_w(struct kovo_entry *entry, int flags);

/* File flags: the bits to set and to clear on extraction, and their text
 * form, comma-separated names such as "nodump,sappnd". The copy_ setters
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

/* Extended attributes: name and value are copied (an attribute that cannot
 * be copied for want of memory is not added, and errno is ENOMEM);
 * iteration yields the most recently added attribute first. */
void kovo_entry_xattr_clear(struct kovo_entry *entry);
void kovo_entry_xattr_add_entry(struct kovo_entry *entry, const char *name,
    const void *value, size_t size);
int kovo_entry_xattr_count(struct kovo_entry *entry);
int kovo_entry_xattr_reset(struct kovo_entry *entry);
/* KOVO_OK with pointers owned by the entry, or KOVO_WARN (null outputs,
 * size 0) at the end. */
int kovo_entry_xattr_next(struct kovo_entry *entry, const char **name,
    const void **value, size_t *size);

/* Sparse files: the regions of a regular file that hold data, in order of
 * offset, the rest being holes. The pax and GNU tar writers store only
 * these regions (the caller then writes their bytes, one region after the
 * other, with kovo_write_data); the entry's size stays the file's size.
 * Adding returns KOVO_OK, KOVO_FAILED for a region that is negative, goes
 * past the size limits or does not follow the last one, or KOVO_FATAL
 * (errno ENOMEM) when memory runs out. */
void kovo_entry_sparse_clear(struct kovo_entry *entry);
int kovo_entry_sparse_add_entry(struct kovo_entry *entry, int64_t offset, int64_t length);
int kovo_entry_sparse_count(const struct kovo_entry *entry);
/* Region `index` (from 0): KOVO_OK, or KOVO_WARN past the last one. */
int kovo_entry_sparse_get(const struct kovo_entry *entry, int index, int64_t *offset,
    int64_t *length);

/* ---- end of entry ---- */


/* ==== hard-link resolver ==== */

/* Reshapes multiply-linked files (same device and inode) into the form the
 * output format stores them in. Feed every entry in writing order through
 * kovo_entry_linkify: on return *e is the entry to write now (possibly
 * another one, possibly null) and *f one to write after it (or null).
 * After the last entry, call it with *e null until it returns null, and
 * write what comes out. Entries the resolver hands out become the
 * caller's to free; an entry the caller passes in that is not returned
 * through *e becomes the resolver's. When memory runs out, a link is
 * handed out as a file of its own, with its data, and errno is ENOMEM. */
struct kovo_entry_linkresolver;
struct kovo_entry_linkresolver *kovo_entry_linkresolver_new(void);
/* Picks the strategy for a format code: new cpio for the SVR4 cpio
 * variants, old cpio for the other cpio ones, mtree, else tar. */
void kovo_entry_linkresolver_set_strategy(struct kovo_entry_linkresolver *res, int format_code);
void kovo_entry_linkify(struct kovo_entry_linkresolver *res, struct kovo_entry **e,
                        struct kovo_entry **f);
void kovo_entry_linkresolver_free(struct kovo_entry_linkresolver *res);

/* ---- end of linkresolver ---- */


/* ==== reader handle, formats and iteration ==== */

/* Client operations of a reader. `reader` hands out the next block of raw
 * bytes and returns its length, 0 at the end, negative after setting an error
 * on the handle; the block stays valid until the next call. `skipper` skips
 * at most the request without delivering data and returns the count (0 if it
 * cannot skip), negative on error. The open and close operations return a
 * status. The same open and close types serve the writer. */
#ifndef KOVO_CLIENT_CALLBACKS_DEFINED
#define KOVO_CLIENT_CALLBACKS_DEFINED
typedef int kovo_open_callback(struct kovo *, void *_client_data);
typedef int kovo_close_callback(struct kovo *, void *_client_data);
#endif
typedef ssize_t kovo_read_callback(struct kovo *, void *_client_data, const void **_buffer);
typedef int64_t kovo_skip_callback(struct kovo *, void *_client_data, int64_t _request);

/* A new reader in state "new", or null when memory is exhausted. Release it
 * with kovo_read_finish. */
struct kovo *kovo_read_new(void);

/* Registration of formats and decompression filters (state "new"). Ties
 * between equal bids go to the earliest registered. */
int kovo_read_support_format_all(struct kovo *);
int kovo_read_support_format_empty(struct kovo *);
int kovo_read_support_compression_all(struct kovo *);

/* Option strings ("module:key=value,!key,..."), state "new". A malformed
 * string gives KOVO_WARN with "Illegal format options."; options applied
 * before the fault stay applied. */
int kovo_read_set_format_options(struct kovo *, const char *);
int kovo_read_set_filter_options(struct kovo *, const char *);
int kovo_read_set_options(struct kovo *, const char *);

/* Budgets for untrusted input, state "new". Each limit bounds what one
 * archive may cost; crossing one fails the read with KOVO_FATAL, error
 * number KOVO_ERRNO_LIMIT and a message naming the limit and its value
 * ("Archive exceeds the limit of 10000 entries"). A value at the limit
 * passes; a negative value removes the limit (the default: no limit).
 * Returns KOVO_OK, or KOVO_FAILED for an unknown limit.
 *   KOVO_LIMIT_ENTRIES      entries in the archive
 *   KOVO_LIMIT_DATA_TOTAL   bytes of entry data delivered in all (holes
 *                           count; data skipped does not)
 *   KOVO_LIMIT_ENTRY_SIZE   bytes of one entry, as stored in its header and
 *                           as delivered
 *   KOVO_LIMIT_EXPANSION    ratio of decompressed output (of the filter
 *                           chain, and of the entry data a format decodes)
 *                           to the bytes read from the source, checked as
 *                           data flows once 1 MiB has come out
 *   KOVO_LIMIT_PATH_LENGTH  bytes of an entry's path
 *   KOVO_LIMIT_LINK_LENGTH  bytes of a hard or symbolic link's target
 *   KOVO_LIMIT_METADATA     bytes of metadata of one entry (pax records,
 *                           long names, extended attributes, name tables,
 *                           mtree lines, ...)
 *   KOVO_LIMIT_MEMORY       bytes a format or filter may hold at once
 *                           (decoder dictionaries and windows, xar tables of
 *                           contents, ISO directory queues, zip central
 *                           directories, 7z headers); a smaller memlimit
 *                           option of a filter or format still holds
 * The option strings "read:limit-entries=N", "read:limit-data=N",
 * "read:limit-entry-size=N", "read:limit-expansion=N", "read:limit-path=N",
 * "read:limit-link=N", "read:limit-metadata=N" and "read:limit-memory=N"
 * (sizes with K, M, G or T) set the same through kovo_read_set_options;
 * an unknown limit or a bad value fails with KOVO_FAILED. */
#define KOVO_LIMIT_ENTRIES 1
#define KOVO_LIMIT_DATA_TOTAL 2
#define KOVO_LIMIT_ENTRY_SIZE 3
#define KOVO_LIMIT_EXPANSION 4
#define KOVO_LIMIT_PATH_LENGTH 5
#define KOVO_LIMIT_LINK_LENGTH 6
#define KOVO_LIMIT_METADATA 7
#define KOVO_LIMIT_MEMORY 8
int kovo_read_set_limit(struct kovo *, int _limit, int64_t _value);

/* The file that extraction must not overwrite (normally the archive). */
int kovo_read_extract_set_skip_file(struct kovo *, dev_t, int64_t);

/* Opens the reader on a client and builds the decompression chain. The
 * reader owns the client data until close, which calls the close operation.
 * A failed open leaves the reader in "new". */
int kovo_read_open(struct kovo *, void *_client_data, kovo_open_callback *,
                   kovo_read_callback *, kovo_close_callback *);
int kovo_read_open2(struct kovo *, void *_client_data, kovo_open_callback *,
                    kovo_read_callback *, kovo_skip_callback *, kovo_close_callback *);

/* Client seek operation of a reader: moves the source to `offset` bytes from
 * its start (SEEK_SET), from the current place (SEEK_CUR) or from its end
 * (SEEK_END) and returns the new offset from the start, or a negative status
 * (after setting an error, or -1 alone when this source cannot seek). The
 * descriptor, file and memory sources have their own when their source can
 * seek; a client given to kovo_read_open gives its own with
 * kovo_read_set_seek_callback before the open. Formats that keep their
 * directory at the end (zip, 7zip) read it through this when the archive is
 * not compressed as a whole; without it they read in one forward pass. */
typedef int64_t kovo_seek_callback(struct kovo *, void *_client_data, int64_t _offset, int _whence);
int kovo_read_set_seek_callback(struct kovo *, kovo_seek_callback *);

/* Passphrases for encrypted entries. Each one added (state "new" or later)
 * is tried in turn; when all of them fail, the callback (if any) is asked for
 * another until it returns null or repeats one already tried; what it
 * returns is copied and tried for later entries too. The texts are wiped
 * from memory when the reader is finished. A writer encrypts with the one
 * passphrase set, or asks its callback once when the first entry needs one. */
typedef const char *kovo_passphrase_callback(struct kovo *, void *_client_data);
int kovo_read_add_passphrase(struct kovo *, const char *);
int kovo_read_set_passphrase_callback(struct kovo *, void *_client_data, kovo_passphrase_callback *);
int kovo_write_set_passphrase(struct kovo *, const char *);
int kovo_write_set_passphrase_callback(struct kovo *, void *_client_data, kovo_passphrase_callback *);

/* Reads the next header into the reader's own entry, which stays valid and
 * editable until the next header call. KOVO_EOF at the end of the archive.
 * The previous entry's unread data is skipped. */
int kovo_read_next_header(struct kovo *, struct kovo_entry **);
int kovo_read_next_header2(struct kovo *, struct kovo_entry *);
/* Uncompressed offset at which the current entry's header began. */
int64_t kovo_read_header_position(struct kovo *);
/* The archive's own comment (a zip archive's, read with its directory),
 * known after the first header; null when it has none. */
const char *kovo_read_archive_comment(struct kovo *);

/* The next block of the entry's data: `size` bytes at `buff` belonging at
 * entry offset `offset`; offsets increase and a gap is a hole of zeros.
 * KOVO_EOF at the end. The block stays valid until the next read call. */
int kovo_read_data_block(struct kovo *, const void **_buff, size_t *_size, int64_t *_offset);
/* Copies up to `size` bytes of data, holes filled with zeros; returns the
 * count (0 at the end) or a negative status. */
ssize_t kovo_read_data(struct kovo *, void *_buff, size_t _size);
/* Skips the rest of the entry's data. */
int kovo_read_data_skip(struct kovo *);

/* ---- end of read ---- */


/* ==== client sources and extraction conveniences ==== */

/* Reads from an open descriptor in reads of `block_size` bytes; the
 * descriptor stays open. Regular files are skipped over by seeking. */
int kovo_read_open_fd(struct kovo *, int _fd, size_t _block_size);
/* Opens and reads a file; a null or empty name reads standard input, which
 * is not closed at the end. */
int kovo_read_open_filename(struct kovo *, const char *_filename, size_t _block_size);
int kovo_read_open_file(struct kovo *, const char *_filename, size_t _block_size);
/* Reads `size` bytes of memory that stay the caller's and must outlive the
 * reader; the 2 form hands them out in blocks of at most `read_size`. */
int kovo_read_open_memory(struct kovo *, const void *_buff, size_t _size);
int kovo_read_open_memory2(struct kovo *, const void *_buff, size_t _size, size_t _read_size);
/* Writes the rest of the entry's data to `fd`, seeking over holes (the
 * descriptor is expected at offset 0 when the entry starts). */
int kovo_read_data_into_fd(struct kovo *, int _fd);
/* Extracts the current entry and its data to disk with the KOVO_EXTRACT_*
 * flags, through a disk writer the reader creates on first use and
 * finishes at close (which applies the deferred directory attributes). The
 * 2 form uses the caller's disk writer. A refused or failed entry is
 * KOVO_WARN at worst, its message on the reader; read errors pass on. */
int kovo_read_extract(struct kovo *, struct kovo_entry *, int _flags);
int kovo_read_extract2(struct kovo *, struct kovo_entry *, struct kovo *_disk_writer);
/* progress(user_data) runs after every data block kovo_read_extract writes. */
void kovo_read_extract_set_progress_callback(struct kovo *, void (*_progress)(void *),
                                             void *_user_data);
/* Parallel extraction through kovo_read_extract's disk writer (see
 * kovo_write_disk_set_threads). The reader waits for the files in flight
 * before it returns a failure or a warning of its own, so a message of a
 * later entry or of the archive never comes before an earlier file's. */
typedef void kovo_extract_failure_callback(void *data, struct kovo_entry *entry, int status,
    int error_number, const char *message);
int kovo_read_extract_set_threads(struct kovo *, int _threads,
    kovo_extract_failure_callback *_failed, void *_data);
/* Waits for the files in flight and tells each failure in order. */
int kovo_read_extract_sync(struct kovo *);

/* ---- end of read ---- */


/* ==== read filters ==== */

/* Decompression and decoding stages, registered on a new reader. Each
 * returns KOVO_OK, or KOVO_FATAL when no bidder slot is left. The reader
 * stacks them by bidding when it opens; kovo_compression() then names the
 * stage nearest the format (a uuencoded gzip stream reports gzip). */
/* gzip: concatenated members; each member's CRC-32 and length are checked. */
int kovo_read_support_compression_gzip(struct kovo *);
/* bzip2: concatenated streams (as parallel compressors write them). */
int kovo_read_support_compression_bzip2(struct kovo *);
/* compress (.Z): LZW with 9- to 16-bit codes. */
int kovo_read_support_compression_compress(struct kovo *);
/* lzma: the single-stream form of lzma-utils and xz --format=lzma. */
int kovo_read_support_compression_lzma(struct kovo *);
/* uuencode and base64 ("begin-base64") text, possibly among other text. */
int kovo_read_support_compression_uu(struct kovo *);
/* rpm packages: the lead and headers are passed over, the payload handed on. */
int kovo_read_support_compression_rpm(struct kovo *);
/* External-program filter: the data is piped through the program `cmd`
 * and its output is read instead. `cmd` is split into words (blanks
 * separate them; single and double quotes and backslashes quote; nothing
 * is expanded) and run with no shell, its first word found in the search
 * path. Without a signature it takes any input, once; with one it bids
 * only on data that starts with those bytes. A program that cannot be run
 * fails at once with the system's reason; one that fails (non-zero exit, a
 * signal other than SIGPIPE) fails the read that meets the end of its
 * output. */
int kovo_read_support_compression_program(struct kovo *a, const char *cmd);
int kovo_read_support_compression_program_signature(struct kovo *a, const char *cmd,
                                                    const void *signature, size_t signature_len);
/* xz: concatenated streams and stream padding; every block's integrity
 * check is verified. Decoding is bounded by a memory limit, read option
 * "xz:memlimit" (bytes, or with a K, M or G suffix; default 1 GiB). The
 * external route stays available as the program filter with "unxz". */
int kovo_read_support_compression_xz(struct kovo *a);
/* zstd: concatenated and skippable frames, content checksums verified. The
 * largest window accepted is 2^27 bytes unless the read option
 * "zstd:window-log-max" (10-31) allows more. */
int kovo_read_support_compression_zstd(struct kovo *a);
/* lz4: frames (checksums verified), concatenated and skippable frames, and
 * the legacy format of "lz4 -l". */
int kovo_read_support_compression_lz4(struct kovo *a);
/* lzip ("LZIP") and lzop data, through the programs "lzip -d" and
 * "lzop -d". */
int kovo_read_support_compression_lzip(struct kovo *a);
int kovo_read_support_compression_lzop(struct kovo *a);

/* ---- end of readfilters ---- */


/* ==== format readers ==== */

/* tar: v7, ustar, GNU, pax interchange (with global headers), Solaris ACL
 * headers, GNU and pax sparse files. The gnutar name is the same reader. */
int kovo_read_support_format_tar(struct kovo *);
int kovo_read_support_format_gnutar(struct kovo *);

/* cpio: new ASCII (newc, with or without CRC), portable ASCII (odc) and
 * old binary in either byte order. Later links of a multiply-linked file
 * get the first link's name as their hard-link target. */
int kovo_read_support_format_cpio(struct kovo *);

/* mtree specifications: each line names a file and its attributes; the
 * data and whatever the line leaves out come from the file on disk that
 * the name (or its content keyword) points to, relative to the current
 * directory. */
int kovo_read_support_format_mtree(struct kovo *);
/* xar: the zlib-compressed XML table of contents and the heap, with data
 * stored raw or as gzip (zlib), bzip2 or lzma, MD5 and SHA-1 checksums,
 * hard links and extended attributes. Data is read forward only. */
int kovo_read_support_format_xar(struct kovo *);

/* ar: GNU/SVR4 (string table "//", symbol table "/") and BSD ("#1/" long
 * names, "__.SYMDEF"). The tables are handed out as members; the string
 * table's entry carries no data. */
int kovo_read_support_format_ar(struct kovo *);

/* ISO9660 images, read forward in one pass: Joliet names, Rock Ridge
 * (names, modes, owners, links, devices, times, relocated directories) and
 * zisofs-compressed files, which are delivered decompressed. Directories
 * come first, then files in the order of their data; records sharing an
 * extent or serial number are hard links to the first. Options (module
 * "iso9660"): "joliet" (off when missing, "off", "ignore", "disable" or
 * "0") and "rockridge" (off when missing). */
int kovo_read_support_format_iso9660(struct kovo *);

/* zip. Where the source can seek (see kovo_read_set_seek_callback), the
 * last end record and the central directory give the entries, in the
 * directory's order: Unix modes and file types from the external
 * attributes (MS-DOS read-only and directory bits otherwise), symbolic
 * links (the target is the data Info-ZIP stores), names in UTF-8 (by the
 * flag or the 0x7075 Unicode path block; from hosts other than Unix, code
 * page 437 converted), sizes and CRCs; data before the archive is allowed
 * for. The owner and access time Info-ZIP keeps only in the local header
 * are read from there.
 * Each entry's comment comes with it (kovo_entry_comment), the archive's
 * comment through kovo_read_archive_comment, in the names' charset. Data is read by seeking to each local header: methods
 * stored, deflate, bzip2, LZMA, zstd and xz; traditional and WinZip AES
 * encryption with the passphrases of kovo_read_add_passphrase and the
 * callback, each tried: an entry none opens fails at its header
 * (KOVO_FAILED, "Incorrect passphrase"; "Encrypted file is unsupported"
 * when none was given), or, when a wrong one passes the header's one-byte
 * check, at the end of its data. An entry whose
 * bytes overlap another's, whose local header names another file, whose
 * method is unknown or whose data decodes past its declared size fails
 * alone (KOVO_FAILED); a local header whose sizes differ is a warning.
 * Without seeking (a pipe, or option "streaming"): one forward pass over
 * the local headers with stored and deflated entries, data descriptors
 * with or without signature, Zip64 sizes, extended timestamps and Unix
 * owners, self-extracting executables; a name ending in "/" is a
 * directory, anything else a regular file, and encrypted entries are
 * skipped with "Encrypted file is unsupported". Options (module "zip"):
 * "hdrcharset=NAME", the charset of the directory's names that lack the
 * UTF-8 flag (an unknown one is refused at once), and "streaming", one
 * pass even where the source can seek. */
int kovo_read_support_format_zip(struct kovo *);
/* 7z: read where the source can seek; a pipe is first copied to a
 * temporary file in $TMPDIR, at most "7zip:spool-max" bytes (default 1 GiB).
 * Plain and encoded headers, solid folders decoded once in order, CRCs
 * checked (a mismatch fails that entry). Methods: copy, LZMA, LZMA2, the
 * BCJ, ARM, ARM64, ARMT, PPC, SPARC, IA64 and Delta filters, BCJ2, PPMd,
 * bzip2, deflate, zstd, and AES-256 with the passphrases given to the
 * reader (encrypted headers included). Deflate64 entries are listed and
 * fail with "7z method Deflate64 is not supported". Decoding memory is bounded by
 * "7zip:memlimit" (default 1 GiB). Unix modes, directories, empty files and
 * symbolic links come from the attributes; anti items are passed over with
 * a warning. */
int kovo_read_support_format_7zip(struct kovo *);

/* ---- end of readformats ---- */


/* ==== writer handle and block output ==== */

/* Client callbacks. The open and close callbacks (kovo_open_callback and
 * kovo_close_callback, shared with the reader) return a status; the write
 * callback returns the bytes it took, or 0 or less after recording an error
 * on the handle. */
typedef ssize_t kovo_write_callback(struct kovo *a, void *client_data, const void *buffer,
                                    size_t length);

/* A new writer in state new: 10240-byte blocks, last-block granularity -1
 * (chosen by the client at open, else a full block), no compression. Null
 * when memory is exhausted. Headers, data, close and finish go through
 * kovo_write_header, kovo_write_data, kovo_write_finish_entry,
 * kovo_write_close and kovo_write_finish. */
struct kovo *kovo_write_new(void);
/* Block size of the output; 0 writes unblocked. State new only. */
int kovo_write_set_bytes_per_block(struct kovo *a, int bytes_per_block);
int kovo_write_get_bytes_per_block(struct kovo *a);
/* The last block is padded to a multiple of this (1: not padded); 0 or
 * below pads it to a full block. */
int kovo_write_set_bytes_in_last_block(struct kovo *a, int bytes_in_last_block);
int kovo_write_get_bytes_in_last_block(struct kovo *a);
/* The archive file's identity: an entry with this device and inode is
 * refused with "Can't add archive to itself". */
int kovo_write_set_skip_file(struct kovo *a, dev_t dev, int64_t ino);
int kovo_write_set_compression_none(struct kovo *a);

/* Format by code (KOVO_FORMAT_*) or by name ("ustar", "pax", ...). An
 * unknown one records "No such format" and returns KOVO_FATAL. */
int kovo_write_set_format(struct kovo *a, int format_code);
int kovo_write_set_format_by_name(struct kovo *a, const char *name);

/* Option strings ("key", "!key", "key=value", "module:key=value", comma
 * separated). Unknown options record "Unsupported option ``key''" and give
 * KOVO_WARN. kovo_write_set_options gives both consumers the text and warns
 * only when neither took it. State new only. */
int kovo_write_set_format_options(struct kovo *a, const char *options);
int kovo_write_set_compressor_options(struct kovo *a, const char *options);
int kovo_write_set_options(struct kovo *a, const char *options);

/* Opens the pipeline on client callbacks (opener and closer may be null),
 * on a descriptor (left open at close) or on a named file (created or
 * truncated; a null or empty name is standard output). A failed open
 * leaves only close and finish. kovo_write_open_file is an older name of
 * kovo_write_open_filename. */
int kovo_write_open(struct kovo *a, void *client_data, kovo_open_callback *opener,
                    kovo_write_callback *writer, kovo_close_callback *closer);
int kovo_write_open_fd(struct kovo *a, int fd);
int kovo_write_open_filename(struct kovo *a, const char *filename);
int kovo_write_open_file(struct kovo *a, const char *filename);
/* Writes into `buff` (`size` bytes, the caller's); `*used` counts the bytes
 * written so far. The last block is unpadded unless chosen otherwise;
 * output beyond `size` fails with "Buffer exhausted". */
int kovo_write_open_memory(struct kovo *a, void *buff, size_t size, size_t *used);

/* ---- end of write ---- */


/* ==== write filters ==== */

/* gzip and bzip2 through zlib and libbz2; option "compression-level" takes
 * one digit (gzip 0-9, default zlib's; bzip2 1-9, 0 meaning 1, default 9).
 * gzip needs blocks of at least 10 bytes, bzip2 a non-zero block size. */
int kovo_write_set_compression_gzip(struct kovo *a);
int kovo_write_set_compression_bzip2(struct kovo *a);
/* Unix compress (.Z): LZW codes of 9 to 16 bits in block mode. */
int kovo_write_set_compression_compress(struct kovo *a);
/* Pipes the archive through the program `cmd` (found in the search path,
 * run with no shell and no arguments); its output is written unpadded.
 * The program's failure fails the close with "Filter exited with failure.". */
int kovo_write_set_compression_program(struct kovo *a, const char *cmd);
/* xz (CRC-64 checks) and lzma (the single-stream form) through liblzma;
 * option "compression-level" takes one digit (0-9, default 6). xz also
 * takes "threads" (a count; 0 means one per processor, default 1): with
 * more than one the stream is cut into independent blocks, and the output
 * is then the same for every thread count above one. */
int kovo_write_set_compression_xz(struct kovo *a);
int kovo_write_set_compression_lzma(struct kovo *a);
/* zstd through libzstd, with a content checksum; "compression-level"
 * 1-19 (default 3), "threads" as for xz (zstd's workers; the output is the
 * same for every count above one). */
int kovo_write_set_compression_zstd(struct kovo *a);
/* lz4 frames through liblz4 (4 MiB linked blocks, content checksum);
 * "compression-level" 1-12 (default 1; 3 and above use the HC coder). */
int kovo_write_set_compression_lz4(struct kovo *a);
/* Selects a compression stage by name: "none", "gzip", "bzip2",
 * "compress", "lzma", "xz", "zstd" or "lz4". Any other name: KOVO_FATAL
 * with "No such compression '%s'". */
int kovo_write_set_compression_by_name(struct kovo *a, const char *name);

/* ---- end of writefilters ---- */


/* ==== format writers ==== */

/* POSIX ustar: 512-byte headers, names up to 255 bytes split at a slash,
 * octal numbers only; what does not fit is refused with KOVO_FAILED. */
int kovo_write_set_format_ustar(struct kovo *a);
/* GNU tar ("gnu", "gnutar"): the "ustar  " magic, paths and link targets
 * of any length in 'L' and 'K' long-name records, base-256 numbers where
 * octal does not fit. "oldgnu" is the same with long names cut to 100
 * rather than 99 bytes in the header. v7 tar ("v7"): no magic and no owner
 * names; only regular files, links and directories, names of up to 100
 * bytes, octal numbers; anything else is refused with KOVO_FAILED. */
int kovo_write_set_format_gnutar(struct kovo *a);
int kovo_write_set_format_oldgnutar(struct kovo *a);
int kovo_write_set_format_v7tar(struct kovo *a);
/* pax interchange: an extended header before every entry. Restricted pax:
 * one only where ustar cannot hold the entry. */
int kovo_write_set_format_pax(struct kovo *a);
int kovo_write_set_format_pax_restricted(struct kovo *a);
/* cpio portable ASCII (odc, "POSIX cpio") and new ASCII (newc, "SVR4 cpio
 * nocrc"). Run hard links through kovo_entry_linkify with the writer's
 * format code: odc stores the data with every link, newc only with the
 * last. A file too large for the size field, or a name too long for the
 * name-size field, is refused with KOVO_FAILED. */
int kovo_write_set_format_cpio(struct kovo *a);
/* Old binary cpio ("bin"), little-endian: 16-bit fields, so ids, modes,
 * device numbers and up to 65535 files fit, sizes below 4 GiB; what does
 * not fit is refused with KOVO_FAILED. Links as for odc. */
int kovo_write_set_format_cpio_bin(struct kovo *a);
int kovo_write_set_format_cpio_newc(struct kovo *a);
/* newc with the checksum ("crc", magic 070702, "SVR4 cpio crc"): the sum of
 * each regular file's data bytes. A member's header is written once its
 * data is in: the data is held in memory, or past 256 KiB in an unlinked
 * temporary file in $TMPDIR (or /tmp). Links as for newc. */
int kovo_write_set_format_cpio_crc(struct kovo *a);
/* ar in the BSD scheme (long names in front of the data) or the GNU/SVR4
 * scheme (long names looked up in a string table member "//" the caller
 * writes first). Only the base name of a path is stored; members other
 * than the tables must be regular files. Data left unwritten at the end of
 * a member is filled with zeros and reported with KOVO_WARN. */
int kovo_write_set_format_ar_bsd(struct kovo *a);
int kovo_write_set_format_ar_svr4(struct kovo *a);
/* Shell archives: a /bin/sh script that recreates the entries. The plain
 * form embeds data as text here-documents; the dump form uuencodes it and
 * restores modes, owners and file flags. */
int kovo_write_set_format_shar(struct kovo *a);
int kovo_write_set_format_shar_dump(struct kovo *a);
/* mtree: a text line per entry with its name and the selected keywords,
 * optionally with digests of the data. Options (module "mtree"): "all",
 * each keyword name ("cksum", "device", "flags", "gid", "gname", "link",
 * "md5", "mode", "nlink", "rmd160", "sha1", "sha256", "sha384", "sha512",
 * "size", "time", "type", "uid", "uname"; "!name" drops it), "dironly",
 * "indent" and "use-set". The output is never padded. */
int kovo_write_set_format_mtree(struct kovo *a);

/* zip in one forward pass: a local header with the sizes left to a data
 * descriptor, the data, then the central directory at close. Option
 * "compression": "store", "deflate" (the default), "bzip2", "lzma", "zstd"
 * or "xz"; "compression-level": the method's range (deflate 0-9, bzip2 1-9,
 * lzma and xz 0-9, zstd 1-22), checked at the first entry; "encryption":
 * "zipcrypt" (traditional) or "aes128", "aes192", "aes256" (WinZip AES,
 * AE-2 for entries under 20 bytes and bzip2 ones, else AE-1), with the
 * passphrase of kovo_write_set_passphrase or its callback ("Encryption
 * needs a passphrase" at the first entry without one); "comment": the
 * archive comment; "threads". Zip64 records where a size, an offset or the
 * entry count needs them. Regular files, directories and symbolic links
 * (the target as stored data, S_IFLNK in the external attributes); any
 * other type is refused with KOVO_FAILED ("Filetype not supported"). Names
 * outside ASCII are written in UTF-8 with flag bit 11 when they convert.
 * Data not written is filled with zeros. */
int kovo_write_set_format_zip(struct kovo *a);

/* 7-Zip: the data of regular files and symbolic links (whose data is the
 * target) in one solid folder, or one folder per file (option "solid" =
 * "off"), compressed with "compression" = "lzma2" (the default), "lzma",
 * "bzip2", "deflate" or "copy" at "compression-level" 0 to 9; directories
 * and empty files take no data. The header (names, times, attributes with
 * the Unix mode) is LZMA-compressed at the end, and the start header points
 * at it: on a regular file or memory written directly, the start header is
 * patched at close; on any other output (a pipe, a compression stage) the
 * data is spooled to an unlinked temporary file in $TMPDIR, up to
 * "spool-max" bytes (default 1g; k, m, g, t suffixes), past which writing
 * fails with a message naming the limit. Other file types are refused with
 * KOVO_FAILED ("Filetype not supported"). A bad option value is
 * KOVO_FATAL with a message naming the option. */
int kovo_write_set_format_7zip(struct kovo *a);

/* ---- end of writeformats ---- */


/* ==== disk writer ==== */

/* The disk writer turns entries into objects on disk: kovo_write_header
 * creates the object (with the path checks the KOVO_EXTRACT_* flags ask
 * for), kovo_write_data and kovo_write_data_block write a regular file's
 * data (the latter at a file offset, so holes survive), and
 * kovo_write_finish_entry restores owner, permissions and times. Directory
 * permissions and times are applied by kovo_write_close, inner directories
 * first. kovo_write_header sets the caller's entry size to 0 when the
 * object takes no data. */
struct kovo *kovo_write_disk_new(void);
int kovo_write_disk_set_options(struct kovo *a, int flags);
/* The file that must never be overwritten (the archive being read). */
int kovo_write_disk_set_skip_file(struct kovo *a, int64_t dev, int64_t ino);
/* A lookup gets its data, the name from the entry (possibly null or empty)
 * and the entry's id, and returns the id to use. The cleanup is called on
 * the data when the handle is finished; a previous lookup's cleanup is not
 * called. */
int kovo_write_disk_set_group_lookup(struct kovo *a, void *private_data,
    gid_t (*lookup_gid)(void *private_data, const char *gname, gid_t gid),
    void (*cleanup_gid)(void *private_data));
int kovo_write_disk_set_user_lookup(struct kovo *a, void *private_data,
    uid_t (*lookup_uid)(void *private_data, const char *uname, uid_t uid),
    void (*cleanup_uid)(void *private_data));
/* Looks names up in the user and group databases, with a cache per handle.
 * KOVO_FATAL (the identity lookups stay) when the caches cannot be had. */
int kovo_write_disk_set_standard_lookup(struct kovo *a);
/* Parallel extraction. With `threads` above 1 (0: one per processor) and a
 * failure callback, small regular files are written and finished (data,
 * size, owner, permissions, times) on worker threads while the caller
 * hands over the next entries; path checks and the creation of every
 * object stay on the caller's thread, in order. kovo_write_finish_entry
 * then returns KOVO_OK for such a file, and a failure met later on its
 * worker is told to `failed` (with the entry, the status, the error number
 * and the message the serial path would have returned), in archive order
 * and before the writer reports anything of a later entry: whenever the
 * writer itself fails, and at close, it first waits for the files in
 * flight. A caller that prints messages of its own calls
 * kovo_write_disk_sync first. The process umask and working directory
 * are taken as they are here: the umask stays in force while objects are
 * made (the modes are still set exactly), and relative paths stay below
 * this directory; change either only before this call. 1, or no callback, writes every file on the
 * caller's thread (the default). Only in the header state. The callback
 * type is declared with kovo_read_extract_set_threads. */
int kovo_write_disk_set_threads(struct kovo *a, int threads,
    kovo_extract_failure_callback *failed, void *data);
/* Waits for every file in flight and tells each failure in order. */
int kovo_write_disk_sync(struct kovo *a);
/* Hands the files gathered so far to the workers, without waiting (the
 * reader does it before each read that may wait for the archive). */
int kovo_write_disk_flush(struct kovo *a);
/* Safe in a signal handler: the files of all parallel disk writers of the
 * process that exist but are not whole yet, `gathered` waiting on their
 * caller's thread and `in_flight` on workers (which finish them without
 * the caller). Workers never take signals. */
void kovo_write_disk_unfinished(int64_t *gathered, int64_t *in_flight);

/* ---- end of writedisk ---- */


/* ==== disk reader ==== */

/* A disk reader turns files on disk into entries for archive creation:
 * one file at a time (kovo_read_disk_entry_from_file), or a whole tree
 * (kovo_read_disk_open, below). It holds the symbolic-link policy and the
 * user and group name lookups. Release it with kovo_read_finish;
 * kovo_read_close ends a walk. */
struct kovo *kovo_read_disk_new(void);

/* Symbolic-link policy: logical follows links when the status is taken
 * from a path, physical does not. Hybrid follows the links named on the
 * command line only: a walk (kovo_read_disk_open) follows its starting
 * path and no link below it; for kovo_read_disk_entry_from_file it
 * follows links. A walk takes the policy set when it is opened. */
int kovo_read_disk_set_symlink_logical(struct kovo *);
int kovo_read_disk_set_symlink_physical(struct kovo *);
int kovo_read_disk_set_symlink_hybrid(struct kovo *);

/* Name lookups. A lookup returns a name it keeps owning (the caller copies
 * it before the next lookup), or null when the id has no name. Installing
 * a lookup releases the one before it through its cleanup, if it had both
 * a cleanup and data; kovo_read_finish releases the last one the same way.
 * By default both lookups answer null. */
int kovo_read_disk_set_gname_lookup(struct kovo *, void *_private_data,
    const char *(*_lookup)(void *, gid_t), void (*_cleanup)(void *));
int kovo_read_disk_set_uname_lookup(struct kovo *, void *_private_data,
    const char *(*_lookup)(void *, uid_t), void (*_cleanup)(void *));
const char *kovo_read_disk_gname(struct kovo *, gid_t);
const char *kovo_read_disk_uname(struct kovo *, uid_t);
/* Installs lookups into the system's user and group databases that cache
 * their answers, negative ones included. KOVO_OK, or KOVO_FATAL when the
 * caches cannot be allocated. */
int kovo_read_disk_set_standard_lookup(struct kovo *);

/* Fills `entry` from a file: status, owner and group names, the whole
 * symbolic-link target, and (see kovo_read_disk_set_behavior) ACLs,
 * extended attributes and file flags. The file is the entry's source path when it has
 * one, else its path name. `st` is the file's status when the caller has
 * it, else null. `fd` is -1 or an open descriptor of the file, which the
 * call never closes: without `st` the status is taken from it with fstat,
 * and for a symbolic link opened with O_PATH|O_NOFOLLOW the link text is
 * read through it. A caller that must not race with changes on disk opens
 * the file itself (O_NOFOLLOW), compares fstat with what it expected and
 * passes the descriptor. KOVO_OK; KOVO_WARN when an ACL, attribute or
 * flag could not be read (the entry goes on without it); or KOVO_FAILED,
 * with the reason on the disk reader. */
int kovo_read_disk_entry_from_file(struct kovo *, struct kovo_entry *,
    int _fd, const struct stat *_st);

/* What the disk reader reads besides the status: by default POSIX ACLs,
 * extended attributes (every namespace the process may read, but not the
 * ACLs' own system.posix_acl_* attributes) and file flags. A file system
 * without support for one of them gives none, quietly. A walk takes the
 * flags of a file it does not open for its data (an empty file, a
 * directory) from statx, which reports immutable, append-only, nodump and
 * compressed; ALL_FFLAGS opens those files too, to read every flag.
 * NO_TRAVERSE_MOUNTS keeps a walk on the file system of its starting
 * name; SORT_NAMES walks each directory in byte order of the names. */
#define KOVO_READDISK_NO_ACL             0x0001
#define KOVO_READDISK_NO_XATTR           0x0002
#define KOVO_READDISK_NO_FFLAGS          0x0004
#define KOVO_READDISK_ALL_FFLAGS         0x0008
#define KOVO_READDISK_NO_TRAVERSE_MOUNTS 0x0010
#define KOVO_READDISK_SORT_NAMES         0x0020
int kovo_read_disk_set_behavior(struct kovo *, int _flags);

/* Walking a tree. kovo_read_disk_open starts at `path` (a file or a
 * directory); each kovo_read_next_header (or _next_header2) then returns
 * one name as an entry filled as above, its path name the path given
 * joined with the names below it, its source path the name by which the
 * file is reached from the current directory. A directory is entered only
 * when kovo_read_disk_descend is called after it was returned: a caller
 * prunes a subtree by not asking. The names of a directory come before
 * those of the subdirectories asked for. kovo_read_data gives a regular
 * file's contents (0 at its end); kovo_read_disk_current_fd is the open
 * descriptor they come from (owned by the handle, -1 when the entry has no
 * data or the file could not be opened; valid until the next header).
 *
 * The walk is safe against changes on disk: directories are entered
 * through descriptors and checked to be the ones listed (a directory
 * replaced by a symbolic link is not followed), the way back never uses
 * "..", a directory already on the way down (a loop through links) is not
 * entered again, and only a few dozen descriptors are held however deep
 * the tree. Symbolic links: physical (the default) takes links as links,
 * logical follows every link, hybrid follows the starting path only. The
 * walk moves the process's current directory as it goes and is back where
 * it started at its end or on kovo_read_close: a program must not rely on
 * the current directory in other threads meanwhile.
 *
 * Results: KOVO_OK or KOVO_WARN (an ACL, attribute or flag was not read)
 * with an entry; KOVO_FAILED for a name that cannot be examined ("%s:
 * Cannot stat") or a directory that cannot be entered or listed ("%s:
 * Couldn't visit directory"), with the path in the entry and the walk
 * going on; KOVO_EOF at the end; KOVO_FATAL when the way back is lost. */
int kovo_read_disk_open(struct kovo *, const char *_path);
int kovo_read_disk_descend(struct kovo *);
int kovo_read_disk_current_fd(struct kovo *);
/* Called for each name once its status is in the entry, before anything
 * else is read or opened: returning 0 skips the name (and, unless the
 * callback calls kovo_read_disk_descend, what is below it). */
int kovo_read_disk_set_metadata_filter_callback(struct kovo *,
    int (*_filter)(struct kovo *, void *_data, struct kovo_entry *),
    void *_data);

/* ---- end of readdisk ---- */


#ifdef __cplusplus
}
#endif

#endif /* KOVO_H_INCLUDED */
