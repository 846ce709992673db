// Archive writer handle: states, configuration, option routing and the
// header / data / close sequence that drives the format writer and the
// compression stage.
//
// States: new (configuring) -> header (after open, even a failed one) ->
// data (after each header) -> header (after finish-entry) -> closed -> freed.
// Close runs every step even after a failure and reports the worst result.

#include "write/write_private.h"
#include "entry/entry_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "kovo.h"
#include "core/core.h"

namespace {

constexpr int kDefaultBytesPerBlock = 10240;
// Size of the shared block of zeros that kovo_write_new allocates; longer runs of padding are
// written in pieces of this length.
constexpr size_t kNullLength = 1024;
// Option parsing buffers, terminator included.
constexpr size_t kOptionKeySize = 64;
constexpr size_t kOptionValueSize = 64;

} // namespace

static int write_close(struct kovo *a);
static int write_free(struct kovo *a);
static int write_header(struct kovo *a, struct kovo_entry *entry);
static int write_finish_entry(struct kovo *a);
static ssize_t write_data(struct kovo *a, const void *buff, size_t size);

// Installed in each handle by kovo_write_new, so the static functions above are reached through
// the handle's vtable.
static constexpr kovo_vtable kWriteVtable = {
    write_close, write_free, write_header, write_finish_entry, write_data, nullptr,
};

static kovo_write *as_write(struct kovo *a) { return reinterpret_cast<kovo_write *>(a); }

// destroy runs while format_data is still set, since it may need it. Clearing format_ops
// afterwards makes a second call do nothing, which write_free relies on after write_close.
void detail::write_release_format(struct kovo_write *a) {
  if (a->format_ops != nullptr && a->format_ops->destroy != nullptr) a->format_ops->destroy(a);
  a->format_data = nullptr;
  a->format_ops = nullptr;
}

// The stage being replaced is finished first, while its own data and config are still in place.
// The new stage starts with write and flush null; check_ready and write_can_seek read those nulls
// as a stage that is not open or cannot flush.
void detail::write_select_compressor(struct kovo_write *a, const struct kovo_write_compressor_ops &ops,
                                     void *config) {
  if (a->compressor.finish != nullptr) a->compressor.finish(a);
  a->compressor.data = nullptr;
  a->compressor.config = config;
  a->compressor.init = ops.init;
  a->compressor.options = ops.options;
  a->compressor.finish = ops.finish;
  a->compressor.write = nullptr;
  a->compressor.flush = nullptr;
}

int detail::write_open_client(struct kovo_write *a) {
  // A client without an opener has nothing to open, which counts as success.
  if (a->client_opener == nullptr) return KOVO_OK;
  return a->client_opener(&a->archive, a->client_data);
}

int detail::write_no_client_writer(struct kovo_write *a) {
  kovo_set_error(&a->archive, EINVAL,
                 "No write callback is registered?  This is probably an internal programming "
                 "error.");
  return KOVO_FATAL;
}

// Makes a single client call and moves what was not taken to the front of buf, so the caller can
// refill behind it. With length 10 and 6 bytes taken, bytes 6 to 9 move to 0 to 3, raw_position
// grows by 6 and 6 is returned.
ssize_t detail::write_client_once(struct kovo_write *a, void *buf, size_t length) {
  const ssize_t n = a->client_writer(&a->archive, a->client_data, buf, length);
  if (n <= 0) return -1;
  // A client that claims more than it was offered is held to length; otherwise the unsigned length
  // - taken would wrap.
  const size_t taken = std::min(static_cast<size_t>(n), length);
  auto *const p = static_cast<unsigned char *>(buf);
  if (taken < length) std::memmove(p, p + taken, length - taken);
  a->archive.raw_position += static_cast<int64_t>(taken);
  return static_cast<ssize_t>(taken);
}

// Repeats the client call until all of buf is out, so short writes are fine. A return of 0 is a
// failure like a negative one, because the loop would otherwise never advance. On failure
// raw_position still counts the pieces that were accepted.
int detail::write_client_all(struct kovo_write *a, const void *buf, size_t length) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (length > 0) {
    const ssize_t n = a->client_writer(&a->archive, a->client_data, p, length);
    if (n <= 0) return KOVO_FATAL; // the client has recorded why
    const size_t taken = std::min(static_cast<size_t>(n), length);
    a->archive.raw_position += static_cast<int64_t>(taken);
    p += taken;
    length -= taken;
  }
  return KOVO_OK;
}

// Writes the final partial block, padded with zeros in place, so buf must have room for a whole
// block and held must not exceed it. An empty buffer writes nothing.
int detail::write_last_block(struct kovo_write *a, void *buf, size_t held, size_t block) {
  if (held == 0) return KOVO_OK;
  size_t target = block;
  if (a->bytes_in_last_block > 0) {
    const size_t unit = static_cast<size_t>(a->bytes_in_last_block);
    // Rounds held up to a multiple of the unit, but not beyond one block. With 700 bytes held, a
    // block of 10240 and a unit of 512 the target is 1024; with a unit of 1 it is 700, so there is
    // no padding. A unit of 0 or less keeps the full block.
    target = std::min(block, (held + unit - 1) / unit * unit);
  }
  if (held < target) std::memset(static_cast<unsigned char *>(buf) + held, 0, target - held);
  return detail::write_client_all(a, buf, target);
}

// Pads the data before compression to a multiple of bytes_per_block, which must be positive
// because it is the divisor. With a block of 10240 and 25000 bytes in, the remainder is 4520, so
// 5720 zeros go through compress.
int detail::write_pad_uncompressed(struct kovo_write *a, int64_t total_in,
                                   int (*compress)(struct kovo_write *, const void *, size_t)) {
  const int64_t block = a->bytes_per_block;
  int64_t n = block - total_in % block;
  // A total that is already a multiple, 0 included, gives n equal to block and needs no padding.
  if (n >= block) return KOVO_OK;
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(a->null_length)));
    if (const int ret = compress(a, a->nulls, chunk); ret != KOVO_OK) return ret;
    n -= static_cast<int64_t>(chunk);
  }
  return KOVO_OK;
}

// The zeros pass through the compression stage like other archive data, so the stage must be open.
// The comparison is made in 64 bits before narrowing, so a count larger than size_t can hold is
// still written in full.
int detail::write_nulls(struct kovo_write *a, uint64_t n) {
  while (n > 0) {
    const size_t chunk = n < a->null_length ? static_cast<size_t>(n) : a->null_length;
    if (const int r = a->compressor.write(a, a->nulls, chunk); r != KOVO_OK) return r;
    n -= chunk;
  }
  return KOVO_OK;
}

// Asks the client for its position with a seek of 0 from the current place, which moves nothing.
// write_patch calls flush and client_seeker without testing them, so it may be used only after
// this returned true.
bool detail::write_can_seek(struct kovo_write *a) {
  return a->compressor.flush != nullptr && a->client_seeker != nullptr &&
         a->client_seeker(&a->archive, a->client_data, 0, SEEK_CUR) >= 0;
}

int detail::write_patch(struct kovo_write *a, int64_t offset, const void *buf, size_t length) {
  // Bytes still held by the stage must reach the client first; otherwise the position read next
  // would not be the true end of the output.
  if (a->compressor.flush(a) != KOVO_OK) return KOVO_FATAL;
  const int64_t end = a->client_seeker(&a->archive, a->client_data, 0, SEEK_CUR);
  if (end < 0 || a->client_seeker(&a->archive, a->client_data, offset, SEEK_SET) != offset) {
    // An error the client recorded is more precise, so the general message is used only when there
    // is none.
    if (a->archive.error == nullptr) kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't seek in the output");
    return KOVO_FATAL;
  }
  // The bytes replace ones already counted.
  const int64_t raw = a->archive.raw_position;
  const int r = detail::write_client_all(a, buf, length);
  // write_client_all has added the patched bytes to raw_position. The old value is put back before
  // the status is tested, so a failed patch does not change the count either.
  a->archive.raw_position = raw;
  if (r != KOVO_OK) return KOVO_FATAL;
  // Later output must continue at the old end; without this seek it would overwrite what follows
  // the patch.
  if (a->client_seeker(&a->archive, a->client_data, end, SEEK_SET) != end) {
    if (a->archive.error == nullptr) kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't seek in the output");
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

// Offsets count from start, the place in the file where the archive begins. With start 100,
// SEEK_SET to 20 seeks the descriptor to 120 and returns 20. A negative start gives -1 without
// setting an error.
int64_t detail::write_seek_fd(struct kovo *a, int fd, off_t start, int64_t offset, int whence) {
  if (start < 0) return -1;
  // Only SEEK_SET needs start added; the other modes are already relative to a place in the file.
  const off_t target = whence == SEEK_SET ? start + static_cast<off_t>(offset) : static_cast<off_t>(offset);
  const off_t r = lseek(fd, target, whence);
  if (r < 0) {
    detail::set_system_error(a, errno, "Can't seek in the output");
    return KOVO_FATAL;
  }
  return static_cast<int64_t>(r - start);
}

void detail::write_note_output(struct kovo *a, const struct stat *st, bool always_pad) {
  if (S_ISREG(st->st_mode)) {
    // Records the output file's identity, so that write_header can refuse to add the archive to
    // itself.
    kovo_write_set_skip_file(a, st->st_dev, static_cast<int64_t>(st->st_ino));
    reinterpret_cast<kovo_write *>(a)->coalesce_blocks = true;
  }
  // A negative value, the default from kovo_write_new, means the caller made no choice. For
  // write_last_block, 0 then pads to a full block and 1 does not pad at all; a value set by the
  // caller is kept.
  if (kovo_write_get_bytes_in_last_block(a) < 0) {
    const bool pad = always_pad || S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode) || S_ISFIFO(st->st_mode);
    kovo_write_set_bytes_in_last_block(a, pad ? 0 : 1);
  }
}

// May write less than length, so the caller has to repeat for the rest. An interrupted call is
// retried, and a result of 0 is reported as an error.
ssize_t detail::write_to_fd(struct kovo *a, int fd, const void *buff, size_t length) {
  ssize_t n;
  do {
    n = write(fd, buff, length);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    detail::set_system_error(a, errno, "Write error");
    return -1;
  }
  return n;
}

extern "C" {

struct kovo *kovo_write_new(void) {
  // Value-initialised: every field starts zeroed.
  auto *a = new (std::nothrow) kovo_write();
  if (a == nullptr) return nullptr;
  a->archive.magic = KOVO_WRITE_MAGIC;
  a->archive.state = KOVO_STATE_NEW;
  a->archive.vtable = &kWriteVtable;
  a->bytes_per_block = kDefaultBytesPerBlock;
  a->bytes_in_last_block = -1;
  auto *nulls = static_cast<unsigned char *>(std::calloc(1, kNullLength));
  if (nulls == nullptr) {
    delete a;
    return nullptr;
  }
  // The handle owns this block until write_free releases it.
  a->nulls = nulls;
  a->null_length = kNullLength;
  // Gives the handle a default stage; selecting another one goes through write_select_compressor,
  // which finishes this one first.
  kovo_write_set_compression_none(&a->archive);
  return &a->archive;
}

int kovo_write_set_bytes_per_block(struct kovo *_a, int bytes_per_block) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_bytes_per_block");
  as_write(_a)->bytes_per_block = bytes_per_block;
  return KOVO_OK;
}

int kovo_write_get_bytes_per_block(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_get_bytes_per_block");
  return as_write(_a)->bytes_per_block;
}

// Allowed in any state, so write_note_output can still call it after kovo_write_open has moved the
// handle to the header state.
int kovo_write_set_bytes_in_last_block(struct kovo *_a, int bytes) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_set_bytes_in_last_block");
  as_write(_a)->bytes_in_last_block = bytes;
  return KOVO_OK;
}

int kovo_write_get_bytes_in_last_block(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_get_bytes_in_last_block");
  return as_write(_a)->bytes_in_last_block;
}

// A device or inode of 0 turns off the check in write_header, which needs both to be nonzero.
int kovo_write_set_skip_file(struct kovo *_a, dev_t dev, int64_t ino) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_set_skip_file");
  kovo_write *const a = as_write(_a);
  a->skip_file_dev = dev;
  a->skip_file_ino = ino;
  return KOVO_OK;
}

int kovo_write_open(struct kovo *_a, void *client_data, kovo_open_callback *opener,
                    kovo_write_callback *writer, kovo_close_callback *closer) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_open");
  kovo_write *const a = as_write(_a);
  kovo_clear_error(_a);
  _a->state = KOVO_STATE_HEADER;
  // The callbacks are stored before the stage's init runs, because init may already open the
  // client or write to it.
  a->client_data = client_data;
  a->client_opener = opener;
  a->client_writer = writer;
  a->client_closer = closer;
  int ret = KOVO_OK;
  if (a->compressor.init != nullptr) {
    ret = a->compressor.init(a);
    // The format's init is not run unless the stage opened with KOVO_OK. The callbacks stay
    // stored, so write_close still calls the client's closer.
    if (ret != KOVO_OK) return ret;
  }
  // Comes after the stage, so that a format that writes something at the start finds it open.
  if (a->format_ops != nullptr && a->format_ops->init != nullptr) return a->format_ops->init(a);
  return ret;
}

// Each consumer of an option string takes the options addressed to its own
// module name; an option it does not know is reported by key.
static int apply_options(kovo_write *a, const char *text, const char *module,
                         int (*handler)(kovo_write *, const char *, const char *), const char *malformed) {
  char key[kOptionKeySize];
  char val[kOptionValueSize];
  int ret = KOVO_OK;
  const char *p = text;
  for (;;) {
    const int n =
        detail::parse_options(p, module != nullptr ? module : "", sizeof(key), key, sizeof(val), val);
    // Options before the malformed part have already been applied and stay in effect.
    if (n < 0) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "%s", malformed);
      return KOVO_WARN;
    }
    if (n == 0) return ret;
    // An option with an empty value reaches the handler as null, so handlers have to accept a null
    // value.
    const int r = handler(a, key, val[0] == '\0' ? nullptr : val);
    // Only a fatal result stops the loop. Any other failure becomes a warning and the remaining
    // options are still tried, so the recorded message names the last key that was refused.
    if (r == KOVO_FATAL) return r;
    if (r < KOVO_OK) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Unsupported option ``%s''", key);
      ret = KOVO_WARN;
    }
    p += n;
  }
}

int kovo_write_set_format_options(struct kovo *_a, const char *options) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_format_options");
  kovo_write *const a = as_write(_a);
  kovo_clear_error(_a);
  if (options == nullptr || options[0] == '\0') return KOVO_OK;
  // A format without options of its own accepts any silently.
  if (a->format_ops == nullptr || a->format_ops->options == nullptr) return KOVO_OK;
  return apply_options(a, options, a->format_ops->name, a->format_ops->options, "Malformed options string.");
}

int kovo_write_set_compressor_options(struct kovo *_a, const char *options) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compressor_options");
  kovo_write *const a = as_write(_a);
  kovo_clear_error(_a);
  if (options == nullptr || options[0] == '\0') return KOVO_OK;
  // Unlike a format, a stage without options refuses the string. kovo_write_set_options depends on
  // the warning to notice that nobody took it.
  if (a->compressor.options == nullptr) {
    kovo_set_error(_a, KOVO_ERRNO_MISC, "Unsupported option ``%s''", options);
    return KOVO_WARN;
  }
  return apply_options(a, options, _a->compression_name, a->compressor.options, "Illegal format options.");
}

// Offers the same string to the format and then to the compression stage. If the format warns
// about a key that the stage accepts, the result is KOVO_OK; a result worse than a warning is
// returned at once, and from the format it keeps the stage from being asked.
int kovo_write_set_options(struct kovo *_a, const char *options) {
  const int r1 = kovo_write_set_format_options(_a, options);
  if (r1 < KOVO_WARN) return r1;
  const int r2 = kovo_write_set_compressor_options(_a, options);
  if (r2 < KOVO_WARN) return r2;
  // Only an option that neither consumer took is a warning for the caller.
  if (r1 == KOVO_WARN && r2 == KOVO_WARN) return KOVO_WARN;
  return KOVO_OK;
}

} // extern "C"

// Writing needs a selected format and a compression stage that opened.
static int check_ready(kovo_write *a) {
  if (a->format_ops == nullptr || a->format_ops->write_header == nullptr ||
      a->format_ops->write_data == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "No format selected for writing");
    return KOVO_FATAL;
  }
  // write is null while a stage is only selected, and again after write_close.
  if (a->compressor.write == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "Archive was not opened for writing");
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

// The format is called only if a header was written since the last finish; in the header state
// this does nothing and returns KOVO_OK. The state goes back to header even if the format fails,
// so the same entry is not finished twice.
static int write_finish_entry(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA, "kovo_write_finish_entry");
  kovo_write *const a = as_write(_a);
  int ret = KOVO_OK;
  if ((_a->state & KOVO_STATE_DATA) != 0 && a->format_ops != nullptr &&
      a->format_ops->finish_entry != nullptr)
    ret = a->format_ops->finish_entry(a);
  _a->state = KOVO_STATE_HEADER;
  return ret;
}

static int write_header(struct kovo *_a, struct kovo_entry *entry) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA, "kovo_write_header");
  kovo_write *const a = as_write(_a);
  kovo_clear_error(_a);
  // Ends the previous entry if the caller has not done so. A warning from it does not stop the new
  // header and is merged into the result below; anything worse is returned before the new entry is
  // touched.
  const int r1 = kovo_write_finish_entry(_a);
  if (r1 < KOVO_OK && r1 != KOVO_WARN) return r1;
  if (a->skip_file_dev != 0 && kovo_entry_dev(entry) == a->skip_file_dev && a->skip_file_ino != 0 &&
      kovo_entry_ino64(entry) == a->skip_file_ino) {
    kovo_set_error(_a, 0, "Can't add archive to itself");
    // The state is still header here, so the caller can go on with the next entry.
    return KOVO_FAILED;
  }
  if (const int r = check_ready(a); r != KOVO_OK) return r;
  // An entry that lost a field for want of memory would be written wrong.
  if (detail::entry_ran_out_of_memory(entry)) return detail::out_of_memory(_a);
  const int r2 = a->format_ops->write_header(a, entry);
  // Set whatever write_header returned, so the format's finish_entry also runs for an entry whose
  // header failed.
  _a->state = KOVO_STATE_DATA;
  return detail::combine_status(r1, r2);
}

static ssize_t write_data(struct kovo *_a, const void *buff, size_t size) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_DATA, "kovo_write_data");
  kovo_write *const a = as_write(_a);
  kovo_clear_error(_a);
  if (const int r = check_ready(a); r != KOVO_OK) return r;
  // The format decides how much of the block it takes, and its return value is passed on
  // unchanged.
  return a->format_ops->write_data(a, buff, size);
}

static int write_close(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_close");
  kovo_write *const a = as_write(_a);
  // Closing twice would finish the stage and close the client twice.
  if (_a->state == KOVO_STATE_CLOSED) return KOVO_OK;
  kovo_clear_error(_a);
  int ret = KOVO_OK;
  // An entry still open is finished before the archive is, since the format's finish may write an
  // ending that has to follow the entry's data.
  if (_a->state == KOVO_STATE_DATA && a->format_ops != nullptr && a->format_ops->finish_entry != nullptr)
    ret = detail::combine_status(ret, a->format_ops->finish_entry(a));
  if (a->format_ops != nullptr && a->format_ops->finish != nullptr)
    ret = detail::combine_status(ret, a->format_ops->finish(a));
  detail::write_release_format(a);
  // The stage is finished after the format, whose last output passes through it, and before the
  // client is closed, because the stage may still have held bytes to write.
  if (a->compressor.finish != nullptr) {
    ret = detail::combine_status(ret, a->compressor.finish(a));
    // Cleared so that the same stage cannot be finished a second time.
    a->compressor.finish = nullptr;
  }
  a->compressor.write = nullptr;
  a->compressor.flush = nullptr;
  // Runs even if an earlier step failed, so the client can release what it holds.
  if (a->client_closer != nullptr) ret = detail::combine_status(ret, a->client_closer(_a, a->client_data));
  a->client_closer = nullptr;
  a->client_writer = nullptr;
  a->client_opener = nullptr;
  a->client_seeker = nullptr;
  _a->state = KOVO_STATE_CLOSED;
  return ret;
}

// Closes the archive first if that has not happened, and returns the status of that close. The
// handle is freed whatever the status, so the caller must not use it again.
static int write_free(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_finish");
  kovo_write *const a = as_write(_a);
  int ret = KOVO_OK;
  if (_a->state != KOVO_STATE_CLOSED) ret = kovo_write_close(_a);
  detail::write_release_format(a);
  std::free(const_cast<unsigned char *>(a->nulls));
  // The passphrase is overwritten before its memory goes back to the allocator with the handle.
  detail::string_wipe(&a->passphrase);
  _a->magic = 0;
  delete a;
  return ret;
}
