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
