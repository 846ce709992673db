// The common head of every handle (archive reader and writer, disk reader and
// writer), its kind tags and states, the handle check, the out-of-memory
// error and the option-string parser shared by readers and writers.
#ifndef KOVO_CORE_H_INCLUDED
#define KOVO_CORE_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>

#include "kovo.h"
#include "core/core_string.h"

// Kind tags ("magic"), set at creation and cleared just before the handle's
// memory is released.
inline constexpr unsigned int KOVO_READ_MAGIC = 0x00DEB0C5u;
inline constexpr unsigned int KOVO_WRITE_MAGIC = 0xB0C5C0DEu;
inline constexpr unsigned int KOVO_READ_DISK_MAGIC = 0x0BADB0C5u;
inline constexpr unsigned int KOVO_WRITE_DISK_MAGIC = 0xC001B0C5u;

// A handle is in exactly one state; operations name the states they allow
// as a mask.
inline constexpr unsigned int KOVO_STATE_NEW = 0x0001u;    // configuring, not opened
inline constexpr unsigned int KOVO_STATE_HEADER = 0x0002u; // next call reads/writes a header
inline constexpr unsigned int KOVO_STATE_DATA = 0x0004u;   // the entry's data may follow
inline constexpr unsigned int KOVO_STATE_EOF = 0x0010u;    // end of archive reached
inline constexpr unsigned int KOVO_STATE_CLOSED = 0x0020u; // only finish remains
inline constexpr unsigned int KOVO_STATE_FATAL = 0x8000u;  // only close and finish remain
inline constexpr unsigned int KOVO_STATE_ANY = 0xFFFFu;    // mask: every state

// One constant table per handle kind. Readers fill close and finish; the
// archive writer also the header, finish-entry and data slots; the disk
// writer all six. The dispatchers never call an empty slot.
struct kovo_vtable {
  int (*kovo_close)(struct kovo *);
  int (*kovo_finish)(struct kovo *);
  int (*kovo_write_header)(struct kovo *, struct kovo_entry *);
  int (*kovo_write_finish_entry)(struct kovo *);
  ssize_t (*kovo_write_data)(struct kovo *, const void *, size_t);
  ssize_t (*kovo_write_data_block)(struct kovo *, const void *, size_t, int64_t);
};

// Embedded as the first member of every kind's record, so a pointer to the
// record is a pointer to its head. Everything but magic, state and vtable
// starts zeroed.
struct kovo {
  unsigned int magic;
  unsigned int state;
  const struct kovo_vtable *vtable;
  int kovo_format;              // 0 until known
  const char *kovo_format_name; // constant text, not owned
  int compression_code;         // outermost compression layer
  const char *compression_name; // not owned
  int64_t file_position;        // bytes in the uncompressed stream
  int64_t raw_position;         // bytes from/to the client
  int file_count;               // header operations performed
  int kovo_error_number;
  const char *error;               // null, or points into error_string
  struct kovo_string error_string; // owned storage of the message
  // The chosen reader's short name ("tar", "zip"), which kovo_format_name
  // reports until the format names itself.
  const char *format_family;
};

namespace kovo_lib::detail {
// The handle check done first by every public operation that takes a handle.
// Returns only when `a` is of kind `magic` and its state is in `state_mask`;
// otherwise prints "INTERNAL ERROR: Function ..." naming `function` and
// aborts. These are caller bugs, never consequences of archive content.
void check_magic(struct kovo *a, unsigned int magic, unsigned int state_mask, const char *function);

// Writes the string `m` to descriptor 2 with plain write(2) calls: no
// stdio and no allocation, so it is safe where the process is about to end.
void errmsg(const char *m);

// Records "Out of memory" (error number ENOMEM) on the handle and returns
// KOVO_FATAL: what every call does that cannot get the memory it needs.
int out_of_memory(struct kovo *a);
// kovo_set_error for a failed system call: the message, then ": " and the
// system's reason for `code` ("Failed to open 'x': No such file or
// directory"). A `code` that is no system error number (0, or one of
// the library's negative ones) adds no reason.
void set_system_error(struct kovo *a, int code, const char *fmt, ...) KOVO_PRINTF(3, 4);
// The system's reason for `code` (thread-safe; the text may live in `buf`),
// or null when `code` is no system error number.
const char *system_reason(int code, char *buf, size_t size);

// Extracts the next option of the option string `p` that applies to module
// `fn` (entries "key", "!key", "key=value", each optionally "module:"-
// prefixed, separated by commas). On success stores the terminated key and
// value ("1" for a plain key, "" for "!key") and returns the characters
// consumed; 0 when no further option applies; -1 on a syntax error or a key
// or value that does not fit keysize/valsize (both include the NUL). Callers
// loop while the result is positive, advancing `p` by it.
int parse_options(const char *p, const char *fn, size_t keysize, char *key, size_t valsize, char *val);

// A byte count for an option: digits with an optional K, M, G or T suffix
// (powers of 1024). False for anything else, or for more than 2^62.
bool parse_size(const char *value, uint64_t *out);

// Combines two statuses: the lower (more severe) one wins.
constexpr int combine_status(int a, int b) { return a < b ? a : b; }

// Child processes for the external-program filters (read and write).
// Starts `cmd`, split into words (quotes respected, nothing expanded) and
// run with no shell, its first word looked up in the search path, its
// standard input and output connected to two pipes. Stores the parent's
// ends (write end to its input, read end of its output), both non-blocking
// and close-on-exec, and returns the process id, or -1 with errno set when
// the command has no word or an open quote (EINVAL), the pipes or the
// process cannot be had, or the program cannot be executed (the reason of
// the exec). The caller reaps the child.
pid_t create_child(const char *cmd, int *child_stdin, int *child_stdout);
// After create_child failed, with its errno: sets the handle's error (a
// program that cannot be run, with the system's reason; an open quote; no
// memory).
void report_child_failure(struct kovo *a, const char *cmd);
// Waits without time limit until `in` can be written or `out` can be read;
// either may be -1 (not watched). Returns at once when both are.
void check_child(int in, int out);
} // namespace kovo_lib::detail

#endif // KOVO_CORE_H_INCLUDED
