// The archive writer: its record, and the two plug-in interfaces that
// compression stages and format writers implement.
//
// Bytes flow format writer -> compressor.write -> client_writer. A format
// emits bytes only through compressor.write and may use `nulls` for runs of
// zeros. A compression stage does its own blocking and pads the last block
// by the bytes_per_block / bytes_in_last_block rule.
#ifndef KOVO_WRITE_PRIVATE_H_INCLUDED
#define KOVO_WRITE_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "kovo.h"
#include "core/core.h"
#include "core/core_string.h"

struct kovo_write;
struct stat;

// The compression stage. Selecting a stage (only in state new) stores its
// init, options and config; init runs once at open and must call the
// client's opener (returning its failure unchanged), set the handle's
// compression code and name, allocate `data` and install write and finish.
//   write:  takes all `length` bytes or fails: KOVO_OK or KOVO_FATAL; adds
//           length to file_position and every byte handed to the client to
//           raw_position.
//   finish: flushes, pads and writes the last block, releases `data` (and
//           clears it); KOVO_OK or KOVO_FATAL. Runs at close, also when the
//           open failed after init succeeded.
//   options: KOVO_OK when used, below KOVO_OK when not recognised,
//           KOVO_FATAL to stop option processing; value null when none.
struct kovo_write_compressor {
  void *data;
  void *config;
  int (*init)(struct kovo_write *);
  int (*options)(struct kovo_write *, const char *key, const char *value);
  int (*finish)(struct kovo_write *);
  int (*write)(struct kovo_write *, const void *buff, size_t length);
  // Only the pass-through stage has one: hands every byte held to the
  // client now, so that what the client was given is the whole output so
  // far. KOVO_OK or KOVO_FATAL.
  int (*flush)(struct kovo_write *);
};

// The operations of a compression stage, one constant table per stage (see
// kovo_write_compressor for what each does; options and finish may be null).
struct kovo_write_compressor_ops {
  int (*init)(struct kovo_write *) = nullptr;
  int (*options)(struct kovo_write *, const char *key, const char *value) = nullptr;
  int (*finish)(struct kovo_write *) = nullptr;
};

// The operations of a format writer, one constant table per format. `name`
// is the module name for options. Every operation but write_header and
// write_data may be null. `finish` must do nothing when compressor.write is
// null (the writer was never opened, or its open failed). `write_data`
// returns the bytes consumed (fewer than `size` when the entry's declared
// size allows no more) or a negative status.
struct kovo_write_format_ops {
  const char *name = nullptr;
  int (*init)(struct kovo_write *) = nullptr;
  int (*options)(struct kovo_write *, const char *key, const char *value) = nullptr;
  int (*finish)(struct kovo_write *) = nullptr;
  int (*destroy)(struct kovo_write *) = nullptr;
  int (*finish_entry)(struct kovo_write *) = nullptr;
  int (*write_header)(struct kovo_write *, struct kovo_entry *) = nullptr;
  ssize_t (*write_data)(struct kovo_write *, const void *buff, size_t size) = nullptr;
};

struct kovo_write {
  struct kovo archive;

  // The archive file itself, so it is never added to itself; 0 when unknown.
  dev_t skip_file_dev;
  int64_t skip_file_ino;

  // 1024 zero bytes for formats and stages to pad with.
  const unsigned char *nulls;
  size_t null_length;

  kovo_open_callback *client_opener;
  kovo_write_callback *client_writer;
  kovo_close_callback *client_closer;
  void *client_data;
  // Moves the client's output as lseek does, offsets counting from where
  // the output started; -1 alone when this output cannot seek. Set by the
  // descriptor, file and memory clients before their open; null for
  // others.
  kovo_seek_callback *client_seeker;

  int bytes_per_block;     // 0: unblocked output
  int bytes_in_last_block; // -1 until chosen; 1: unpadded; 0: full block
  // Set by formats that want their uncompressed stream padded to whole
  // blocks before a real compressor finishes.
  int pad_uncompressed;

  struct kovo_write_compressor compressor;

  // The format writer: its table (null until a format is selected) and
  // state. A selection operation first releases the previous format through
  // its destroy operation, then installs its state and table and sets the
  // handle's format code and name.
  void *format_data;
  const struct kovo_write_format_ops *format_ops;

  // The output is a regular file, where the size of each write is not
  // seen: the pass-through stage hands several whole blocks to the client
  // at once (tapes and pipes keep getting one block per write).
  bool coalesce_blocks;

  // The passphrase entries are encrypted with (wiped when the writer is
  // finished), or the callback asked for it when first needed.
  struct kovo_string passphrase;
  kovo_passphrase_callback *passphrase_callback;
  void *passphrase_client_data;
};

namespace kovo_lib::detail {
// The passphrase to encrypt with: the one set, else the callback's answer
// (asked once and kept). Null when there is none (errno ENOMEM when memory
// ran out keeping it).
const char *write_passphrase(struct kovo_write *a);

// Helpers shared by the compression stages.

// Selects a compression stage: first lets the stage selected before (still
// holding its settings when it was never opened) release them through its
// finish, then installs the table's operations and `config`, with no state
// and no write operation until init runs.
void write_select_compressor(struct kovo_write *a, const struct kovo_write_compressor_ops &ops, void *config);

// Calls the client's opener, if any; returns its status unchanged.
int write_open_client(struct kovo_write *a);

// Records that the handle has no client writer (EINVAL); returns KOVO_FATAL.
int write_no_client_writer(struct kovo_write *a);

// One call of the client writer with the `length` (> 0) bytes at `buf`.
// What the client does not take moves to the front of `buf`. Returns the
// bytes taken, also added to raw_position, or -1 when the client failed (it
// has recorded why).
ssize_t write_client_once(struct kovo_write *a, void *buf, size_t length);

// Hands all `length` bytes to the client, calling again after a short write
// and adding what it takes to raw_position. KOVO_OK, or KOVO_FATAL when the
// client failed.
int write_client_all(struct kovo_write *a, const void *buf, size_t length);

// Writes the `held` bytes at the front of the block buffer `buf` (`block`
// bytes long) as the last block: zeros up to a multiple of
// bytes_in_last_block when that is positive, else to the full block, never
// beyond it. Writes nothing when nothing is held.
int write_last_block(struct kovo_write *a, void *buf, size_t held, size_t block);

// For formats that set pad_uncompressed: feeds zeros through `compress`
// from `total_in` up to the next multiple of bytes_per_block (which must be
// positive). KOVO_OK, or the first failure of `compress`.
int write_pad_uncompressed(struct kovo_write *a, int64_t total_in,
                           int (*compress)(struct kovo_write *, const void *, size_t));

// Writes `n` zero bytes from `nulls` through the compression stage, at
// most null_length at a time. KOVO_OK, or the stage's first failure.
int write_nulls(struct kovo_write *a, uint64_t n);

// Shared by the ready-made descriptor and file clients.

// Applies what the output `st` is: a regular file is remembered as the
// archive itself (so it is never added to itself) and, unless the caller
// chose, the last block is padded fully for devices and FIFOs (tape drives
// and pipes into them expect whole blocks), or when `always_pad`, and left
// unpadded otherwise.
void write_note_output(struct kovo *a, const struct stat *st, bool always_pad);

// One write(2) of `length` bytes to `fd`, retried when interrupted. Returns
// the bytes written, or -1 with "Write error" recorded.
ssize_t write_to_fd(struct kovo *a, int fd, const void *buff, size_t length);

// Formats whose header must be patched after their data (7-Zip's start
// header points at a header written last).

// True when bytes already written can be overwritten: the output is the
// format's own bytes (no compression stage between) and the client can
// seek (a regular file, or memory).
bool write_can_seek(struct kovo_write *a);

// Overwrites `length` bytes at `offset` from the start of the output, which
// were written before, and leaves the output where it was. Only when
// write_can_seek. KOVO_OK, or KOVO_FATAL with the client's error.
int write_patch(struct kovo_write *a, int64_t offset, const void *buf, size_t length);

// The seek operation of the descriptor and file clients: `start` is where
// the output began in `fd`, -1 when it is no regular file (then -1 alone).
int64_t write_seek_fd(struct kovo *a, int fd, off_t start, int64_t offset, int whence);

// Releases the previously selected format, if any, through its destroy
// operation, and clears every format slot.
void write_release_format(struct kovo_write *a);
} // namespace kovo_lib::detail

#endif // KOVO_WRITE_PRIVATE_H_INCLUDED
