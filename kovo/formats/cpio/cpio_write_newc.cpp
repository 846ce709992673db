// cpio writer, new ASCII layout ("newc", magic 070701): a 110-byte header of
// 8-digit lower-case hexadecimal fields, the name with its NUL padded so
// that header and name end on a multiple of 4, then the data padded to a
// multiple of 4; a member named TRAILER!!! ends the archive. The checksum
// field is 0.
//
// The "crc" twin (magic 070702) stores in that field the sum of the data
// bytes modulo 2^32 (a plain sum, despite the name). The header goes before
// the data, so a regular file's header waits until its data is in: the data
// is held in memory when it is small and in an unlinked temporary file
// otherwise, then header and data are written together. That works on any
// output, a pipe too. Symbolic links and members without data have the sum
// 0, as GNU cpio writes them.
//
// Every link of a multiply-linked file gets a header, and readers expect
// the data on the last one only: pass entries through the link resolver
// with the new-cpio strategy, which holds links back and strips the size of
// all but the last.
//
// Numbers that do not fit are written as ffffffff, silently; an inode above
// 32 bits keeps its low 32 bits with a warning. A file of 4 GiB or more is
// refused: its size cannot be stored and readers would lose their place.

#include "core/core_open.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "formats/cpio/cpio_layout.h"
#include "formats/cpio/cpio_write_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <unistd.h>

#include "kovo.h"

namespace {

namespace layout = detail::cpio_layout;
namespace newc = layout::newc;
using newc::kMaxField;

// Data up to this size waits in memory for its header; larger data in a
// temporary file.
constexpr uint64_t kMemorySpool = 256 * 1024;

struct cpio {
  uint64_t entry_bytes_remaining = 0;
  int padding = 0; // zero bytes owed after the data

  // The "crc" variant.
  bool checksum = false;
  bool held = false;      // a header waits in `header` and `name` for its data
  bool in_memory = false; // the held data goes to `memory`, else to `spool`
  char header[newc::kSize] = {};
  kovo_string name;                // the name with its NUL and padding
  uint32_t sum = 0;                // of the data taken so far
  uint64_t spooled = 0;            // data bytes held
  detail::malloc_ptr<char> memory; // kMemorySpool bytes once needed
  detail::unique_fd spool;         // the temporary file once needed
};

} // namespace

static cpio *cpio_state(struct kovo_write *a) { return static_cast<cpio *>(a->format_data); }

// Right-aligned lower-case hexadecimal with leading zeros; a negative value
// or one above 32 bits is written as ffffffff.
static void format_hex(int64_t v, char *h, const layout::field &f) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint64_t u = v < 0 || static_cast<uint64_t>(v) > kMaxField ? kMaxField : static_cast<uint64_t>(v);
  for (size_t i = f.width; i-- > 0;) {
    h[f.offset + i] = kDigits[u & 15];
    u >>= 4;
  }
}

static int newc_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  cpio *const c = cpio_state(a);
  c->held = false;
  c->entry_bytes_remaining = 0;
  c->padding = 0;
  int ret = KOVO_OK;
  const char *const path = detail::write_cpio_pathname(a, entry);
  if (path == nullptr) return KOVO_FATAL;
  const size_t namesize = std::strlen(path) + 1;
  const auto type = kovo_entry_filetype(entry);
  if (const int r = detail::write_cpio_check_counts(a, entry, namesize, kMaxField, kMaxField); r != KOVO_OK)
    return r;

  char h[newc::kSize];
  const std::string_view magic = c->checksum ? layout::kCrcMagic : layout::kNewcMagic;
  std::memcpy(h + newc::kMagic.offset, magic.data(), newc::kMagic.width);
  format_hex(static_cast<int64_t>(kovo_entry_devmajor(entry)), h, newc::kDevmajor);
  format_hex(static_cast<int64_t>(kovo_entry_devminor(entry)), h, newc::kDevminor);
  const int64_t ino = kovo_entry_ino64(entry);
  if (ino > static_cast<int64_t>(kMaxField)) {
    kovo_set_error(&a->archive, ERANGE, "large inode number truncated");
    ret = KOVO_WARN;
    format_hex(ino & static_cast<int64_t>(kMaxField), h, newc::kIno);
  } else {
    format_hex(ino, h, newc::kIno);
  }
  format_hex(static_cast<int64_t>(kovo_entry_mode(entry)), h, newc::kMode);
  format_hex(static_cast<int64_t>(kovo_entry_uid(entry)), h, newc::kUid);
  format_hex(static_cast<int64_t>(kovo_entry_gid(entry)), h, newc::kGid);
  format_hex(static_cast<int64_t>(kovo_entry_nlink(entry)), h, newc::kNlink);
  const bool device = type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR;
  format_hex(device ? static_cast<int64_t>(kovo_entry_rdevmajor(entry)) : 0, h, newc::kRdevmajor);
  format_hex(device ? static_cast<int64_t>(kovo_entry_rdevminor(entry)) : 0, h, newc::kRdevminor);
  format_hex(static_cast<int64_t>(kovo_entry_mtime(entry)), h, newc::kMtime);
  format_hex(static_cast<int64_t>(namesize), h, newc::kNamesize);
  format_hex(0, h, newc::kChecksum);
  const char *sl = nullptr;
  size_t target_length = 0;
  format_hex(detail::write_cpio_member_size(entry, &sl, &target_length), h, newc::kFilesize);
  const uint64_t size = static_cast<uint64_t>(kovo_entry_size(entry));
  const size_t name_pad = (0 - (newc::kSize + namesize)) & 3;

  if (c->checksum && size > 0) {
    // The sum goes in once the data is in.
    std::memcpy(c->header, h, newc::kSize);
    detail::string_empty(&c->name);
    if (!detail::string_append(&c->name, path, namesize) ||
        !detail::string_append(&c->name, "\0\0\0", name_pad))
      return detail::out_of_memory(&a->archive);
    c->in_memory = size <= kMemorySpool;
    if (!c->in_memory && !c->spool) {
      const char *dir = nullptr;
      c->spool.reset(detail::open_temporary("kovocpio", &dir));
      if (!c->spool) {
        kovo_set_error(&a->archive, errno, "Can't create a temporary file in %s for the cpio checksum", dir);
        return KOVO_FATAL;
      }
    } else if (c->in_memory && c->memory == nullptr) {
      c->memory.reset(static_cast<char *>(std::malloc(kMemorySpool)));
      if (c->memory == nullptr) return detail::out_of_memory(&a->archive);
    }
    c->held = true;
    c->sum = 0;
    c->spooled = 0;
    c->entry_bytes_remaining = size;
    c->padding = static_cast<int>((0 - size) & 3);
    return ret;
  }

  if (a->compressor.write(a, h, newc::kSize) != KOVO_OK ||
      a->compressor.write(a, path, namesize) != KOVO_OK || detail::write_nulls(a, name_pad) != KOVO_OK)
    return KOVO_FATAL;

  c->entry_bytes_remaining = size;
  c->padding = static_cast<int>((0 - size) & 3);

  if (target_length > 0) {
    if (a->compressor.write(a, sl, target_length) != KOVO_OK) return KOVO_FATAL;
    const int r = detail::write_nulls(a, (0 - target_length) & 3);
    if (r != KOVO_OK) return r;
  }
  return ret;
}

// Writes all of `buff` to the spool file at the offset `at`.
static bool spool_write(int fd, const char *buff, size_t size, uint64_t at) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, buff, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buff += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

// Takes data for a held header: summed and kept until finish_entry.
static ssize_t hold_data(struct kovo_write *a, cpio *c, const void *buff, size_t size) {
  if (size > c->entry_bytes_remaining) size = static_cast<size_t>(c->entry_bytes_remaining);
  if (size == 0) return 0;
  const auto *p = static_cast<const unsigned char *>(buff);
  uint32_t sum = c->sum;
  for (size_t i = 0; i < size; ++i) sum += p[i];
  if (c->in_memory) {
    std::memcpy(c->memory.get() + c->spooled, buff, size);
  } else if (!spool_write(c->spool.get(), static_cast<const char *>(buff), size, c->spooled)) {
    kovo_set_error(&a->archive, errno, "Can't write the temporary file for the cpio checksum");
    return KOVO_FATAL;
  }
  c->sum = sum;
  c->spooled += size;
  c->entry_bytes_remaining -= size;
  return static_cast<ssize_t>(size);
}

static ssize_t newc_write_data(struct kovo_write *a, const void *buff, size_t size) {
  cpio *const c = cpio_state(a);
  if (c->held) return hold_data(a, c, buff, size);
  return detail::write_cpio_data(a, &c->entry_bytes_remaining, buff, size);
}

// Writes the held header with its sum, then the held data.
static int release_held(struct kovo_write *a, cpio *c) {
  c->held = false;
  format_hex(c->sum, c->header, newc::kChecksum);
  if (a->compressor.write(a, c->header, newc::kSize) != KOVO_OK ||
      a->compressor.write(a, c->name.s, c->name.length) != KOVO_OK)
    return KOVO_FATAL;
  if (c->in_memory) return c->spooled == 0 ? KOVO_OK : a->compressor.write(a, c->memory.get(), c->spooled);
  char buff[16384];
  for (uint64_t at = 0; at < c->spooled;) {
    const size_t want = c->spooled - at < sizeof(buff) ? static_cast<size_t>(c->spooled - at) : sizeof(buff);
    const ssize_t n = pread(c->spool.get(), buff, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      kovo_set_error(&a->archive, n < 0 ? errno : KOVO_ERRNO_MISC,
                     "Can't read the temporary file for the cpio checksum");
      return KOVO_FATAL;
    }
    if (a->compressor.write(a, buff, static_cast<size_t>(n)) != KOVO_OK) return KOVO_FATAL;
    at += static_cast<uint64_t>(n);
  }
  return KOVO_OK;
}

// Data the caller declared but did not write is filled with zeros before
// the padding, so the next header is where readers look for it.
static int newc_finish_entry(struct kovo_write *a) {
  cpio *const c = cpio_state(a);
  if (c->held && a->compressor.write != nullptr) {
    if (const int r = release_held(a, c); r != KOVO_OK) return r;
  }
  c->held = false;
  const uint64_t owed = c->entry_bytes_remaining + static_cast<uint64_t>(c->padding);
  c->entry_bytes_remaining = 0;
  c->padding = 0;
  if (a->compressor.write == nullptr) return KOVO_OK;
  return detail::write_nulls(a, owed);
}

static int newc_finish(struct kovo_write *a) { return detail::write_cpio_trailer(a, newc_write_header); }

static int newc_destroy(struct kovo_write *a) {
  delete cpio_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops newc_format_ops = {
    .name = "cpio",
    .finish = newc_finish,
    .destroy = newc_destroy,
    .finish_entry = newc_finish_entry,
    .write_header = newc_write_header,
    .write_data = newc_write_data,
};

static int set_format(struct kovo *_a, bool checksum) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  cpio *const c = new (std::nothrow) cpio;
  if (c == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return KOVO_FATAL;
  }
  c->checksum = checksum;
  a->format_data = c;
  a->pad_uncompressed = 1;
  a->format_ops = &newc_format_ops;
  _a->kovo_format = checksum ? KOVO_FORMAT_CPIO_SVR4_CRC : KOVO_FORMAT_CPIO_SVR4_NOCRC;
  _a->kovo_format_name = checksum ? "SVR4 cpio crc" : "SVR4 cpio nocrc";
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_cpio_newc(struct kovo *a) { return set_format(a, false); }

extern "C" int kovo_write_set_format_cpio_crc(struct kovo *a) { return set_format(a, true); }
