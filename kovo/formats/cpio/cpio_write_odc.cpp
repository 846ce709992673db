// cpio writer, portable ASCII layout ("odc", magic 070707): a 76-byte header
// of octal fields, the name with its NUL, then the data, with no padding
// anywhere; a member named TRAILER!!! ends the archive.
//
// Inode numbers are renumbered densely (1, 2, 3 ... in order of first
// appearance) so that they fit the 6-digit field; the links of one file
// share one number, so readers can still pair them. Every link carries its
// own data: pass entries through the link resolver with the old-cpio
// strategy, which leaves them as they are.
//
// Numbers that do not fit their field are written as all 7s, silently,
// except the size and the name size: a member whose data or name could not
// be skipped correctly by a reader is refused instead.
//
// The old binary layout ("bin", magic 070707 as a little-endian 16-bit
// word) is written here too: a 26-byte header of 16-bit words (the time
// and the size in two words, the high one first), the name with its NUL
// and the data each padded to an even length. Inode numbers are
// renumbered the same way, within 16 bits; ids, modes and device numbers
// that do not fit are refused, as is a size of 4 GiB or more.
//
// The rules both ASCII layouts share (which counts refuse an entry, what
// the size field holds, the trailer) are here too, for the newc writer.

#include "formats/cpio/cpio_layout.h"
#include "formats/cpio/cpio_write_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/core.h"
#include "core/core_raii.h"
#include "kovo.h"

namespace {

namespace layout = detail::cpio_layout;
namespace odc = layout::odc;
using layout::field;

constexpr size_t kFirstTableSize = 512;

struct ino_pair {
  int64_t ino;
  int number;
};

struct cpio {
  bool binary = false; // the old binary layout rather than odc
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0; // binary: the byte after odd-sized data
  int64_t ino_next = 0;
  // The numbers given to multiply-linked files, in order of appearance.
  detail::array<ino_pair> ino_list;
  // Open-addressed index over ino_list: pair position + 1, 0 for free;
  // twice the list's capacity, so it is never more than half full.
  std::unique_ptr<uint32_t[]> ino_index;
  size_t ino_index_size = 0;
};

} // namespace

static cpio *cpio_state(struct kovo_write *a) { return static_cast<cpio *>(a->format_data); }

// Right-aligned octal with leading zeros; a negative value or one that
// needs more digits fills the field with 7s.
static void format_octal(int64_t v, char *h, const field &f) {
  char *const p = h + f.offset;
  if (v < 0) {
    std::memset(p, '7', f.width);
    return;
  }
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = f.width; i-- > 0;) {
    p[i] = static_cast<char>('0' + (u & 7));
    u >>= 3;
  }
  if (u != 0) std::memset(p, '7', f.width);
}

static size_t index_slot(int64_t ino, size_t size) {
  return static_cast<size_t>((static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull) >> 17) & (size - 1);
}

// Position of `ino` in ino_list, or -1.
static int64_t find_pair(const cpio *c, int64_t ino) {
  if (c->ino_index == nullptr) return -1;
  for (size_t s = index_slot(ino, c->ino_index_size);; s = (s + 1) & (c->ino_index_size - 1)) {
    const uint32_t v = c->ino_index[s];
    if (v == 0) return -1;
    if (c->ino_list[v - 1].ino == ino) return v - 1;
  }
}

static void index_pair(cpio *c, size_t position) {
  size_t s = index_slot(c->ino_list[position].ino, c->ino_index_size);
  while (c->ino_index[s] != 0) s = (s + 1) & (c->ino_index_size - 1);
  c->ino_index[s] = static_cast<uint32_t>(position + 1);
}

static int next_number(struct kovo_write *a, cpio *c, int64_t *number) {
  if (c->ino_next >= (c->binary ? 0xffff : odc::kMaxSix)) {
    kovo_set_error(&a->archive, ERANGE, "Too many files for this cpio format");
    return KOVO_FATAL;
  }
  *number = ++c->ino_next;
  return KOVO_OK;
}

// Doubles the list's room and rebuilds the index over it. On failure both
// stay as they were.
static int grow_table(struct kovo_write *a, cpio *c) {
  const size_t n = c->ino_index_size == 0 ? kFirstTableSize : c->ino_index_size;
  auto index = detail::make_array_nothrow<uint32_t>(2 * n);
  if (index == nullptr || !c->ino_list.reserve(n)) {
    kovo_set_error(&a->archive, ENOMEM, "No memory for ino translation table");
    return KOVO_FATAL;
  }
  c->ino_index = std::move(index);
  c->ino_index_size = 2 * n;
  for (size_t i = 0; i < c->ino_list.size(); ++i) index_pair(c, i);
  return KOVO_OK;
}

int detail::write_cpio_check_counts(struct kovo_write *a, struct kovo_entry *entry, size_t namesize,
                                    uint64_t max_namesize, uint64_t max_size) {
  // A reader finds the next header by these two counts; a clamped one
  // would leave the rest of the archive unreadable.
  if (namesize > max_namesize) {
    kovo_set_error(&a->archive, ENAMETOOLONG, "Pathname too long for this cpio format (%ju bytes)",
                   static_cast<uintmax_t>(namesize - 1));
    return KOVO_FAILED;
  }
  const int64_t size = kovo_entry_size(entry);
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_REG &&
      (size < 0 || static_cast<uint64_t>(size) > max_size)) {
    kovo_set_error(&a->archive, EFBIG, "File size %jd is out of range for this cpio format",
                   static_cast<intmax_t>(size));
    return KOVO_FAILED;
  }
  return KOVO_OK;
}

int64_t detail::write_cpio_member_size(struct kovo_entry *entry, const char **target, size_t *target_length) {
  if (kovo_entry_filetype(entry) != KOVO_FILETYPE_REG) kovo_entry_set_size(entry, 0);
  const char *const sl = kovo_entry_symlink(entry);
  *target = sl;
  *target_length = sl != nullptr ? std::strlen(sl) : 0;
  if (*target_length == 0) return kovo_entry_size(entry);
  // A regular file that somehow also has a target would otherwise declare
  // the target's length and then write its data as well.
  kovo_entry_set_size(entry, 0);
  return static_cast<int64_t>(*target_length);
}

int detail::write_cpio_trailer(struct kovo_write *a,
                               int (*write_header)(struct kovo_write *, struct kovo_entry *)) {
  if (a->compressor.write == nullptr) return KOVO_OK;
  detail::entry_ptr trailer(kovo_entry_new());
  if (trailer == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate cpio trailer");
    return KOVO_FATAL;
  }
  kovo_entry_set_nlink(trailer.get(), 1);
  kovo_entry_set_pathname(trailer.get(), layout::kTrailer.data());
  // A trailer without its name would be an ordinary member, and the
  // archive would have no end.
  if (kovo_entry_pathname(trailer.get()) == nullptr) return detail::out_of_memory(&a->archive);
  return write_header(a, trailer.get());
}

// The inode number written for `entry`: 0 stays 0; a file with one link
// gets the next number; the links of a multiply-linked file share the
// number its first link got.
static int synthesize_inode(struct kovo_write *a, cpio *c, struct kovo_entry *entry, int64_t *number) {
  const int64_t ino = kovo_entry_ino64(entry);
  if (ino == 0) {
    *number = 0;
    return KOVO_OK;
  }
  if (kovo_entry_nlink(entry) < 2) return next_number(a, c, number);
  if (const int64_t seen = find_pair(c, ino); seen >= 0) {
    *number = c->ino_list[static_cast<size_t>(seen)].number;
    return KOVO_OK;
  }
  // The index must stay at most half full: it grows with the list's room.
  if (2 * (c->ino_list.size() + 1) > c->ino_index_size) {
    if (const int r = grow_table(a, c); r != KOVO_OK) return r;
  }
  if (const int r = next_number(a, c, number); r != KOVO_OK) return r;
  // Room was reserved above: this cannot fail.
  (void)c->ino_list.push_back({ino, static_cast<int>(*number)});
  index_pair(c, c->ino_list.size() - 1);
  return KOVO_OK;
}

const char *detail::write_cpio_pathname(struct kovo_write *a, struct kovo_entry *entry) {
  errno = 0;
  const char *const p = kovo_entry_pathname(entry);
  if (p != nullptr) return p;
  if (errno == ENOMEM) {
    detail::out_of_memory(&a->archive);
    return nullptr;
  }
  return "";
}

// The binary header of `entry` (whose inode number is `ino`) into `h`;
// KOVO_FAILED with the reason when a field cannot hold its value.
static int binary_header(struct kovo_write *a, struct kovo_entry *entry, int64_t ino, size_t namesize,
                         int64_t size, unsigned char h[26]) {
  const auto type = kovo_entry_filetype(entry);
  const bool device = type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR;
  const int64_t dev = static_cast<int64_t>(kovo_entry_dev(entry));
  const int64_t rdev = device ? static_cast<int64_t>(kovo_entry_rdev(entry)) : 0;
  const int64_t mtime = static_cast<int64_t>(kovo_entry_mtime(entry));
  const struct {
    int64_t value;
    const char *what;
  } words[] = {
      {070707, nullptr},
      {dev & 0xffff, nullptr}, // the device only pairs links: its low bits do
      {ino, "Inode number"},
      {static_cast<int64_t>(kovo_entry_mode(entry)), "Mode"},
      {static_cast<int64_t>(kovo_entry_uid(entry)), "User ID"},
      {static_cast<int64_t>(kovo_entry_gid(entry)), "Group ID"},
      {static_cast<int64_t>(kovo_entry_nlink(entry)), "Link count"},
      {rdev, "Device number"},
  };
  size_t at = 0;
  const auto put = [&](int64_t v) {
    h[at++] = static_cast<unsigned char>(v & 0xff);
    h[at++] = static_cast<unsigned char>((v >> 8) & 0xff);
  };
  for (const auto &w : words) {
    if (w.value < 0 || w.value > 0xffff) {
      kovo_set_error(&a->archive, ERANGE, "%s too large for the binary cpio format", w.what);
      return KOVO_FAILED;
    }
    put(w.value);
  }
  if (mtime < 0 || mtime > 0xffffffffLL || size < 0 || size > 0xffffffffLL) {
    kovo_set_error(&a->archive, ERANGE, "%s out of range for the binary cpio format",
                   size < 0 || size > 0xffffffffLL ? "File size" : "Modification time");
    return KOVO_FAILED;
  }
  put(mtime >> 16);
  put(mtime & 0xffff);
  put(static_cast<int64_t>(namesize));
  put(size >> 16);
  put(size & 0xffff);
  return KOVO_OK;
}

static int cpio_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  cpio *const c = cpio_state(a);
  c->entry_bytes_remaining = 0;
  c->entry_padding = 0;
  const char *const path = detail::write_cpio_pathname(a, entry);
  if (path == nullptr) return KOVO_FATAL;
  const size_t namesize = std::strlen(path) + 1;
  const auto type = kovo_entry_filetype(entry);
  if (const int r = detail::write_cpio_check_counts(a, entry, namesize, c->binary ? 0xffff : odc::kMaxSix,
                                                    c->binary ? 0xffffffffULL : odc::kMaxEleven);
      r != KOVO_OK)
    return r;

  int64_t ino = 0;
  if (const int r = synthesize_inode(a, c, entry, &ino); r != KOVO_OK) return r;

  if (c->binary) {
    const char *sl = nullptr;
    size_t target_length = 0;
    const int64_t size = detail::write_cpio_member_size(entry, &sl, &target_length);
    unsigned char h[26];
    if (const int r = binary_header(a, entry, ino, namesize, size, h); r != KOVO_OK) return r;
    if (a->compressor.write(a, h, sizeof(h)) != KOVO_OK) return KOVO_FATAL;
    if (a->compressor.write(a, path, namesize) != KOVO_OK) return KOVO_FATAL;
    if ((namesize & 1) != 0 && detail::write_nulls(a, 1) != KOVO_OK) return KOVO_FATAL;
    if (target_length > 0) {
      if (a->compressor.write(a, sl, target_length) != KOVO_OK) return KOVO_FATAL;
      if ((target_length & 1) != 0 && detail::write_nulls(a, 1) != KOVO_OK) return KOVO_FATAL;
    }
    c->entry_bytes_remaining = static_cast<uint64_t>(kovo_entry_size(entry));
    c->entry_padding = c->entry_bytes_remaining & 1;
    return KOVO_OK;
  }

  char h[odc::kSize];
  std::memcpy(h + odc::kMagic.offset, layout::kOdcMagic.data(), odc::kMagic.width);
  format_octal(static_cast<int64_t>(kovo_entry_dev(entry)), h, odc::kDev);
  format_octal(ino, h, odc::kIno);
  format_octal(static_cast<int64_t>(kovo_entry_mode(entry)), h, odc::kMode);
  format_octal(static_cast<int64_t>(kovo_entry_uid(entry)), h, odc::kUid);
  format_octal(static_cast<int64_t>(kovo_entry_gid(entry)), h, odc::kGid);
  format_octal(static_cast<int64_t>(kovo_entry_nlink(entry)), h, odc::kNlink);
  const bool device = type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR;
  format_octal(device ? static_cast<int64_t>(kovo_entry_rdev(entry)) : 0, h, odc::kRdev);
  format_octal(static_cast<int64_t>(kovo_entry_mtime(entry)), h, odc::kMtime);
  format_octal(static_cast<int64_t>(namesize), h, odc::kNamesize);
  const char *sl = nullptr;
  size_t target_length = 0;
  format_octal(detail::write_cpio_member_size(entry, &sl, &target_length), h, odc::kFilesize);

  if (a->compressor.write(a, h, odc::kSize) != KOVO_OK) return KOVO_FATAL;
  if (a->compressor.write(a, path, namesize) != KOVO_OK) return KOVO_FATAL;
  c->entry_bytes_remaining = static_cast<uint64_t>(kovo_entry_size(entry));
  if (target_length > 0) {
    const int r = a->compressor.write(a, sl, target_length);
    if (r != KOVO_OK) return r;
  }
  return KOVO_OK;
}

ssize_t detail::write_cpio_data(struct kovo_write *a, uint64_t *remaining, const void *buff, size_t size) {
  if (size > *remaining) size = static_cast<size_t>(*remaining);
  if (size == 0) return 0;
  const int r = a->compressor.write(a, buff, size);
  *remaining -= size;
  if (r < KOVO_OK) return r;
  return static_cast<ssize_t>(size);
}

static ssize_t cpio_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_cpio_data(a, &cpio_state(a)->entry_bytes_remaining, buff, size);
}

// Data the caller declared but did not write is filled with zeros, so the
// next header is where readers look for it.
static int cpio_finish_entry(struct kovo_write *a) {
  cpio *const c = cpio_state(a);
  const uint64_t owed = c->entry_bytes_remaining + c->entry_padding;
  c->entry_bytes_remaining = c->entry_padding = 0;
  if (a->compressor.write == nullptr) return KOVO_OK;
  return detail::write_nulls(a, owed);
}

static int cpio_finish(struct kovo_write *a) { return detail::write_cpio_trailer(a, cpio_write_header); }

static int cpio_destroy(struct kovo_write *a) {
  delete cpio_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops cpio_format_ops = {
    .name = "cpio",
    .finish = cpio_finish,
    .destroy = cpio_destroy,
    .finish_entry = cpio_finish_entry,
    .write_header = cpio_write_header,
    .write_data = cpio_write_data,
};

extern "C" int kovo_write_set_format_cpio(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  cpio *const c = new (std::nothrow) cpio;
  if (c == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return KOVO_FATAL;
  }
  a->format_data = c;
  a->pad_uncompressed = 1;
  a->format_ops = &cpio_format_ops;
  _a->kovo_format = KOVO_FORMAT_CPIO_POSIX;
  _a->kovo_format_name = "POSIX cpio";
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_cpio_bin(struct kovo *_a) {
  const int r = kovo_write_set_format_cpio(_a);
  if (r != KOVO_OK) return r;
  cpio_state(reinterpret_cast<kovo_write *>(_a))->binary = true;
  _a->kovo_format = KOVO_FORMAT_CPIO_BIN_LE;
  _a->kovo_format_name = "binary little-endian cpio";
  return KOVO_OK;
}
