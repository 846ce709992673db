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

/* ---- end of entry ---- */


/* ==== entry ACLs, file flags and extended attributes ==== */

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

/* ---- end of writedisk ---- */


/* ==== disk reader ==== */

/* ---- end of readdisk ---- */


#ifdef __cplusplus
}
#endif

#endif /* KOVO_H_INCLUDED */
