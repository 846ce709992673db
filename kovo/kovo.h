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

/* printf-style checking for the library's own formatter, whose directives
 * (%% %c %d %s %o %u %x %X with optional j or l) are a subset of printf's
 * with the same argument types. */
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
int kovo_file_count(struct kovo *a);
int kovo_format(struct kovo *a);
const char *kovo_format_name(struct kovo *a);
int kovo_compression(struct kovo *a);
const char *kovo_compression_name(struct kovo *a);
int64_t kovo_position_compressed(struct kovo *a);   /* bytes from/to the client */
int64_t kovo_position_uncompressed(struct kovo *a); /* bytes seen by the format */

/* Error record. kovo_clear_error empties the message and keeps the number.
 * kovo_set_error stores the number and appends the formatted message to the
 * current one (a null fmt removes the message); its directives are
 * %% %c %d %s %o %u %x %X, with j or l for 64-bit integers. */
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

/* ---- end of entry ---- */


/* ==== entry ACLs, file flags and extended attributes ==== */

/* ---- end of entry ---- */


/* ==== hard-link resolver ==== */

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

/* The file that extraction must not overwrite (normally the archive). */
int kovo_read_extract_set_skip_file(struct kovo *, dev_t, int64_t);

/* Opens the reader on a client and builds the decompression chain. The
 * reader owns the client data until close, which calls the close operation.
 * A failed open leaves the reader in "new". */
int kovo_read_open(struct kovo *, void *_client_data, kovo_open_callback *,
                   kovo_read_callback *, kovo_close_callback *);
int kovo_read_open2(struct kovo *, void *_client_data, kovo_open_callback *,
                    kovo_read_callback *, kovo_skip_callback *, kovo_close_callback *);

/* Reads the next header into the reader's own entry, which stays valid and
 * editable until the next header call. KOVO_EOF at the end of the archive.
 * The previous entry's unread data is skipped. */
int kovo_read_next_header(struct kovo *, struct kovo_entry **);
int kovo_read_next_header2(struct kovo *, struct kovo_entry *);
/* Uncompressed offset at which the current entry's header began. */
int64_t kovo_read_header_position(struct kovo *);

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
