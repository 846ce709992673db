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

/* Reshapes multiply-linked files (same device and inode) into the form the
 * output format stores them in. Feed every entry in writing order through
 * kovo_entry_linkify: on return *e is the entry to write now (possibly
 * another one, possibly null) and *f one to write after it (or null).
 * After the last entry, call it with *e null until it returns null, and
 * write what comes out. Entries the resolver hands out become the
 * caller's to free; an entry the caller passes in that is not returned
 * through *e becomes the resolver's. */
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

/* ---- end of read ---- */


/* ==== client sources and extraction conveniences ==== */

/* ---- end of read ---- */


/* ==== read filters ==== */

/* ---- end of readfilters ---- */


/* ==== format readers ==== */

/* ---- end of readformats ---- */


/* ==== writer handle and block output ==== */

/* Client callbacks. The open and close callbacks return a status; the write
 * callback returns the bytes it took, or 0 or less after recording an error
 * on the handle. (The reader's open and close callbacks have the same
 * types.) */
typedef int kovo_open_callback(struct kovo *a, void *client_data);
typedef ssize_t kovo_write_callback(struct kovo *a, void *client_data, const void *buffer,
                                    size_t length);
typedef int kovo_close_callback(struct kovo *a, void *client_data);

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

/* ---- end of write ---- */


/* ==== write filters ==== */

/* ---- end of writefilters ---- */


/* ==== format writers ==== */

/* POSIX ustar: 512-byte headers, names up to 255 bytes split at a slash,
 * octal numbers only; what does not fit is refused with KOVO_FAILED. */
int kovo_write_set_format_ustar(struct kovo *a);
/* pax interchange: an extended header before every entry. Restricted pax:
 * one only where ustar cannot hold the entry. */
int kovo_write_set_format_pax(struct kovo *a);
int kovo_write_set_format_pax_restricted(struct kovo *a);

/* ---- end of writeformats ---- */


/* ==== disk writer ==== */

/* ---- end of writedisk ---- */


/* ==== disk reader ==== */

/* ---- end of readdisk ---- */


#ifdef __cplusplus
}
#endif

#endif /* KOVO_H_INCLUDED */
