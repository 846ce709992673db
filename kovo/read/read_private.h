// Archive reader internals shared by the reader core, the client sources,
// the read filters and the format readers.
//
// Data reaches a format through a chain of filters. The bottom filter wraps
// the client source; every filter above it decodes the output of the one
// below ("upstream"). Each filter keeps a read-ahead window: a consumer asks
// for at least `min` contiguous bytes, looks at them, and consumes what it
// used. The window is served straight from the block the filter's `read`
// last produced whenever it fits there; bytes are copied into the filter's
// own buffer only when a request spans blocks.
#ifndef KOVO_READ_PRIVATE_H_INCLUDED
#define KOVO_READ_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "core/core_string.h"

#include <cstdlib>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct kovo_read;
struct kovo_read_filter;

// The budgets of kovo_read_set_limit, indexed by KOVO_LIMIT_* (slot 0
// unused); a negative value is no limit.
constexpr int kovo_read_limit_slots = KOVO_LIMIT_MEMORY + 1;
// Decompressed output below this never trips the expansion limit: small
// inputs compress far better than any ratio a large one reaches.
constexpr int64_t kovo_read_expansion_floor = int64_t{1} << 20;
struct kovo_read_filter_bidder;
struct extract;

// Limits of the reader's registration tables.
constexpr int kovo_read_format_slots = 9;
constexpr int kovo_read_bidder_slots = 16;
// The most filters that may be stacked above the client. Nested or
// self-reproducing compressed input could otherwise stack filters without end.
constexpr int kovo_read_max_filters = 25;
// The largest look-ahead a consumer may ask for. Larger requests fail with
// KOVO_FATAL without touching the window; no header field can make the
// reader buffer more than this.
constexpr size_t kovo_read_ahead_max = size_t{1} << 30;

// Client operations given to kovo_read_open2 (types in kovo.h).
struct kovo_read_client {
  kovo_read_callback *reader;
  kovo_skip_callback *skipper;
  kovo_close_callback *closer;
  kovo_seek_callback *seeker; // null: the source cannot seek
};

// The operations of a decompression filter's bidder, one constant table per
// filter. `bid` looks at `upstream` through detail::read_filter_ahead and
// never consumes; `init` turns a zeroed filter into this bidder's stage.
// `options` and `free` may be null; `free` releases the bidder's `data` and
// is called once, when the reader closes. A bidder with a `name` and
// `options` takes filter options addressed to that name before the reader
// is opened (the filters themselves exist only after).
struct kovo_read_bidder_ops {
  const char *name = nullptr;
  int (*bid)(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) = nullptr;
  int (*init)(struct kovo_read_filter *) = nullptr;
  int (*options)(struct kovo_read_filter_bidder *, const char *key, const char *value) = nullptr;
  int (*free)(struct kovo_read_filter_bidder *) = nullptr;
};

// One registered decompression filter: its table and its state.
struct kovo_read_filter_bidder {
  void *data;
  const struct kovo_read_bidder_ops *ops; // null: the slot is free
};

// The operations of one stage of the chain, one constant table per kind of
// stage, installed by the bidder's `init`.
// `read` sets the pointer to the next block of output and returns its length,
// 0 at the end of the data, or a negative status after setting an error on
// the reader; the block stays valid until the next `read`, `skip` or `close`.
// `skip` (may be null) discards up to `request` bytes of output and returns
// the count (0 when it cannot skip), negative on error. `close` (may be null)
// releases `data`.
struct kovo_read_filter_ops {
  ssize_t (*read)(struct kovo_read_filter *, const void **buff) = nullptr;
  int64_t (*skip)(struct kovo_read_filter *, int64_t request) = nullptr;
  int (*close)(struct kovo_read_filter *) = nullptr;
};

// One stage of the chain, owned by the reader from the chain build to close.
// `ops` is null until the stage's `init` installs its table.
//
// Invariant: unconsumed bytes are either in the copy buffer (`avail` > 0) or
// in the client block (`avail` == 0), never in both, so the consumer always
// sees one contiguous window.
struct kovo_read_filter {
  struct kovo_read_filter_bidder *bidder; // null for the bottom filter
  struct kovo_read_filter *upstream;      // null for the bottom filter
  struct kovo_read *archive;
  const struct kovo_read_filter_ops *ops;
  void *data;
  const char *name;
  int code;
  // Copy buffer: `next` .. `next` + `avail` are the held unconsumed bytes.
  char *buffer;
  size_t buffer_size;
  char *next;
  size_t avail;
  // The last block `read` returned and its unconsumed tail.
  const char *client_buff;
  size_t client_total;
  const char *client_next;
  size_t client_avail;
  int64_t position; // bytes `read` has produced
  char end_of_file;
  char fatal;
  // The top of the chain: the expansion limit measures its output. Set
  // as the chain is built, before a decoding thread reads below it.
  char chain_top;

  // Made zeroed by `new kovo_read_filter()`; the copy buffer goes with it
  // (`data` is released by `close`).
  ~kovo_read_filter() { std::free(buffer); }
};

// The operations of a format reader, one constant table per format. Every
// operation receives the reader; the format finds its state as
// a->format->data (`format` is set to the slot before each call).
// `options`, `read_data_skip` and `cleanup` may be null. `read_data` returns
// KOVO_OK with a block that belongs at entry offset *offset (offsets
// increase; a gap is a hole of zero bytes), KOVO_EOF at the end of the
// entry's data, or an error status.
struct kovo_read_format_ops {
  const char *name = nullptr;
  int (*bid)(struct kovo_read *) = nullptr;
  int (*options)(struct kovo_read *, const char *key, const char *value) = nullptr;
  int (*read_header)(struct kovo_read *, struct kovo_entry *) = nullptr;
  int (*read_data)(struct kovo_read *, const void **buff, size_t *size, int64_t *offset) = nullptr;
  int (*read_data_skip)(struct kovo_read *) = nullptr;
  int (*cleanup)(struct kovo_read *) = nullptr;
  // Optional, for copying data without reading it: `data_extent` returns
  // how many of the current entry's data bytes follow the stream position
  // stored as they are (0 when none, or when the format cannot say) and
  // sets their entry offset; `data_advance` passes over `n` of them, which
  // the caller has delivered some other way.
  int64_t (*data_extent)(struct kovo_read *, int64_t *offset) = nullptr;
  int (*data_advance)(struct kovo_read *, int64_t n) = nullptr;
};

// One registered format reader: its table and its state.
struct kovo_format_descriptor {
  void *data;
  const struct kovo_read_format_ops *ops; // null: the slot is free
};

// The reader handle. Starts with the common head so a struct kovo * to a
// reader is a struct kovo_read *.
struct kovo_read {
  struct kovo archive;

  struct kovo_entry *entry; // owned; filled by every header call

  // The file extraction must not overwrite (normally the archive itself).
  dev_t skip_file_dev;
  int64_t skip_file_ino;

  // Position of kovo_read_data within the current data block.
  const char *read_data_block;
  int64_t read_data_offset;        // entry offset of read_data_block
  int64_t read_data_output_offset; // entry offset kovo_read_data delivers next
  size_t read_data_remaining;      // bytes left at read_data_block
  // A warning that ended a kovo_read_data call which had delivered bytes:
  // the bytes are returned first, the warning by the next call.
  int read_data_pending_status;

  struct kovo_read_client client;

  struct kovo_read_filter_bidder bidders[kovo_read_bidder_slots];
  struct kovo_read_filter *filter; // top of the chain; the format reads here

  int64_t header_position; // file_position where the current header began

  struct kovo_format_descriptor formats[kovo_read_format_slots];
  struct kovo_format_descriptor *format; // the chosen (or currently called) slot

  // Extraction state, created on first extraction and released at close
  // through cleanup_kovo_extract.
  struct extract *extract;
  int (*cleanup_kovo_extract)(struct kovo_read *);
  // Hands the files extraction gathered to its workers; set with threads.
  void (*flush_kovo_extract)(struct kovo_read *);

  // A regular file the client reads, by descriptor, for copying entry data
  // inside the kernel; -1 when the source is anything else.
  int direct_fd;
  // The descriptor a read of the archive may wait on (a pipe, a terminal,
  // a device), kNeverWaits for a regular file, -1 when not known.
  int wait_fd;

  // The filter options given before open, kept for the filters the chain
  // build adds later (their "threads" setting).
  struct kovo_string decode_options;

  // Passphrases for encrypted entries, in the order they are tried; wiped
  // when the reader is finished.
  detail::array<kovo_string> passphrases;

  // The archive's comment, as the format found it (zip's end record).
  struct kovo_string archive_comment;
  bool has_archive_comment;
  kovo_passphrase_callback *passphrase_callback;
  void *passphrase_client_data;

  // Budgets for untrusted input and what has been spent of them.
  int64_t limits[kovo_read_limit_slots];
  int64_t limit_entries;    // entries returned so far
  int64_t limit_data_done;  // entry data delivered by the entries before this one
  int64_t limit_entry_end;  // end of the data delivered for this entry
  int64_t limit_data_bytes; // bytes of data blocks delivered (holes not counted)
  int64_t limit_source_end; // furthest place in the source read (no decompression)
};

namespace kovo_lib::detail {
// The reader's limit `which` (KOVO_LIMIT_*), negative when none is set.
// `a` may be the reader of a filter or format; null gives no limit.
int64_t read_limit(const struct kovo_read *a, int which);
// KOVO_OK when `value` is within limit `which` (or none is set); otherwise
// sets the error (KOVO_ERRNO_LIMIT, a message naming the limit and its
// value) and returns KOVO_FATAL.
int read_check_limit(struct kovo_read *a, int which, int64_t value);
// The same for KOVO_LIMIT_MEMORY, naming what needs `bytes` ("xz decoder",
// "xar table of contents").
int read_check_memory(struct kovo_read *a, const char *what, uint64_t bytes);
// A memory bound of a filter or format (its memlimit option, UINT64_MAX
// for none) lowered to the reader's memory limit when that is smaller.
uint64_t read_memory_bound(const struct kovo_read *a, uint64_t own);
// Bytes of entry data that may still be delivered from entry offset
// `offset` under the data budgets (INT64_MAX when none is set).
int64_t read_data_budget(const struct kovo_read *a, int64_t offset);
// Counts a block of `size` bytes delivered at entry offset `offset`
// against the data budgets and the expansion limit.
int read_account_data(struct kovo_read *a, int64_t offset, size_t size);
// Checks the expansion limit for `output` bytes decoded so far from
// `input` bytes of the source.
int read_check_expansion(struct kovo_read *a, int64_t output, int64_t input);

// What a bzip2 decoder holds for a stream of level `level` (1 to 9): about
// 4 bytes for each byte of the block size (100 kB a level), and 100 kB of
// tables.
constexpr uint64_t bzip2_decoder_memory(unsigned level) { return 100000 + 400000 * uint64_t{level}; }


// `wait_fd` of a regular file: its reads never wait.
constexpr int kNeverWaits = -2;
// Registers a format with its table and state; KOVO_WARN when the same
// table is registered already (the caller then releases its state),
// KOVO_FATAL with a message when no slot is left.
int read_register_format(struct kovo_read *a, const struct kovo_read_format_ops &ops, void *format_data);

// Registers a filter's bidder with its table and state; KOVO_OK, or
// KOVO_FATAL with a message when all slots are taken.
int read_register_bidder(struct kovo_read *a, const struct kovo_read_bidder_ops &ops, void *data);

// True when the format sees the client's bytes as they are (no
// decompression stage between them) and the client can seek.
bool read_can_seek(struct kovo_read *a);
// Moves the format's stream to `offset` (SEEK_SET, SEEK_CUR or SEEK_END, as
// lseek), dropping the look-ahead window, and keeps file_position in step.
// Returns the new offset, or KOVO_FATAL with a message (also when the
// source cannot seek: ask read_can_seek first).
int64_t read_seek(struct kovo_read *a, int64_t offset, int whence);

// The `index`th passphrase to try (from 0): the ones added, then, once they
// are used up, the callback's answers, each kept for later entries. Null
// when none is left (the callback returned null or repeated one), or when
// memory ran out (errno ENOMEM).
const char *read_passphrase(struct kovo_read *a, size_t index);
// True when passphrase `index` may exist: one was added, or a callback
// may give it. Asks no callback.
bool read_may_have_passphrase(const struct kovo_read *a, size_t index);
// Overwrites every passphrase kept (the reader is being finished).
void read_wipe_passphrases(struct kovo_read *a);

// Look-ahead on one filter. Returns a pointer to at least `min` contiguous
// bytes (at least 1 when `min` is 0) and stores in *avail (if given) how many
// bytes lie there; the pointer stays valid until the next ahead, consume or
// skip on this filter. Returns null when that cannot be had: *avail is then
// negative on error (KOVO_FATAL), or the count of bytes left before the end
// (the first request that meets the end) or 0 (later ones).
const void *read_filter_ahead(struct kovo_read_filter *, size_t min, ssize_t *avail);
// Marks `n` bytes of the current window used; returns `n`. Asking for a
// negative count or more than the window holds is refused with KOVO_FATAL and
// leaves the filter unusable.
int64_t read_filter_consume(struct kovo_read_filter *, int64_t n);
// Discards up to `n` bytes, seeking through `skip` where the filter can.
// Returns the count discarded (less at the end of the data) or a negative
// status.
int64_t read_filter_skip(struct kovo_read_filter *, int64_t n);

// The same on the top filter, keeping the reader's file_position.
const void *read_ahead(struct kovo_read *a, size_t min, ssize_t *avail);
int64_t read_consume(struct kovo_read *a, int64_t n);
int64_t read_skip_lenient(struct kovo_read *a, int64_t n);
// Skips exactly `n` bytes or fails with KOVO_FATAL and a message.
int64_t read_skip(struct kovo_read *a, int64_t n);

// Turns a freshly allocated filter into an external-program filter running
// `cmd` (name "Program: " + cmd, code KOVO_COMPRESSION_PROGRAM). On failure
// nothing is left attached to the filter and no child runs.
int read_program(struct kovo_read_filter *self, const char *cmd);

// Moves a freshly initialised filter's decoder onto a thread of its own
// that runs a bounded distance ahead of the consumer, unless the reader's
// options ("threads=1" for the filter's name) or the processors available
// say otherwise. The filter's window and place in the chain stay as they
// are. Always KOVO_OK: without a thread the decoder runs as before.
int read_decode_beside(struct kovo_read_filter *f);

// The thread setting for a filter: the last valid "threads" option
// addressed to `name` (or to no module) in the reader's option text, 0 when
// none was given. 1 keeps the filter's decoding on the reader's thread.
unsigned read_filter_threads(struct kovo_read *a, const char *name);

// The bzip2 filter's splitter, for its tests: the first bit at or after
// `from` where a block magic (*end false) or an end magic (*end true)
// starts in the `nbits` bits at `p`, UINT64_MAX when none does. When
// `detail::bzip2_false_magic_every` is not 0, its multiples are reported as
// magics too, as chance matches inside compressed data would be.
uint64_t bzip2_find_magic(const unsigned char *p, uint64_t nbits, uint64_t from, bool *end);
extern uint64_t bzip2_false_magic_every;
} // namespace kovo_lib::detail

// What the descriptor and file sources know of the file they read: the
// descriptor's offset (kept up to date by their reads and skips) and the
// file's size, both -1 until first needed, and the size of the next read.
// Regular files are read in growing pieces: a whole number of blocks,
// doubling after every full read up to about 1 MiB, back to one block
// after a seek (a listing that seeks over the data reads no more than
// before). Everything else (tapes, pipes, terminals) is read a block at a
// time.
struct kovo_read_fd_cache {
  int64_t position = -1;
  int64_t size = -1;
  size_t block_size = 0;
  size_t next_read = 0;
  size_t max_read = 0;
};

namespace kovo_lib::detail {
// Sets up `cache` for a file of mode `mode` read in `block_size` blocks.
void read_fd_cache_init(kovo_read_fd_cache *cache, mode_t mode, size_t block_size);

// One read of the next piece into `*buffer` (of `*buffer_size` bytes,
// enlarged as the pieces grow), retried when interrupted. Returns the
// bytes read, 0 at the end, or -1 with errno set.
ssize_t read_fd_read(int fd, char **buffer, size_t *buffer_size, kovo_read_fd_cache *cache);

// Seeks a descriptor forward by whole blocks of `block_size`, at most
// `request` bytes and never past the end of the file, for the descriptor
// and file sources. The offset and size come from `cache` when known, so
// a skip costs one seek; the size is looked up again before a skip would
// stop short at the end (the file may have grown). Returns the bytes
// skipped, or -1 with errno set.
int64_t read_fd_skip(int fd, int64_t block_size, int64_t request, kovo_read_fd_cache *cache);

// Seeks a regular file for the descriptor and file sources; offsets count
// from `base`, where the source started reading. Returns the new offset
// from `base`, or -1 with errno set.
int64_t read_fd_seek(int fd, int64_t base, int64_t offset, int whence, kovo_read_fd_cache *cache);
} // namespace kovo_lib::detail

#endif // KOVO_READ_PRIVATE_H_INCLUDED
