// cpio writer, new ASCII layout ("newc", magic 070701): a 110-byte header of
// 8-digit lower-case hexadecimal fields, the name with its NUL padded so
// that header and name end on a multiple of 4, then the data padded to a
// multiple of 4; a member named TRAILER!!! ends the archive. The checksum
// field is always 0.
//
// Every link of a multiply-linked file gets a header, and readers expect
// the data on the last one only: pass entries through the link resolver
// with the new-cpio strategy, which holds links back and strips the size of
// all but the last.
//
// Numbers that do not fit are written as ffffffff, silently; an inode above
// 32 bits keeps its low 32 bits with a warning. A file of 4 GiB or more is
// refused: its size cannot be stored and readers would lose their place.

#include "formats/cpio/cpio_layout.h"
#include "formats/cpio/cpio_write_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "kovo.h"

namespace {

namespace layout = detail::cpio_layout;
namespace newc = layout::newc;
using newc::kMaxField;

struct cpio {
  uint64_t entry_bytes_remaining = 0;
  int padding = 0; // zero bytes owed after the data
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
  std::memcpy(h + newc::kMagic.offset, layout::kNewcMagic.data(), newc::kMagic.width);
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

  if (a->compressor.write(a, h, newc::kSize) != KOVO_OK ||
      a->compressor.write(a, path, namesize) != KOVO_OK ||
      detail::write_nulls(a, (0 - (newc::kSize + namesize)) & 3) != KOVO_OK)
    return KOVO_FATAL;

  const uint64_t size = static_cast<uint64_t>(kovo_entry_size(entry));
  c->entry_bytes_remaining = size;
  c->padding = static_cast<int>((0 - size) & 3);

  if (target_length > 0) {
    if (a->compressor.write(a, sl, target_length) != KOVO_OK) return KOVO_FATAL;
    const int r = detail::write_nulls(a, (0 - target_length) & 3);
    if (r != KOVO_OK) return r;
  }
  return ret;
}

static ssize_t newc_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_cpio_data(a, &cpio_state(a)->entry_bytes_remaining, buff, size);
}

// Data the caller declared but did not write is filled with zeros before
// the padding, so the next header is where readers look for it.
static int newc_finish_entry(struct kovo_write *a) {
  cpio *const c = cpio_state(a);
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

extern "C" int kovo_write_set_format_cpio_newc(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  cpio *const c = new (std::nothrow) cpio;
  if (c == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return KOVO_FATAL;
  }
  a->format_data = c;
  a->pad_uncompressed = 1;
  a->format_ops = &newc_format_ops;
  _a->kovo_format = KOVO_FORMAT_CPIO_SVR4_NOCRC;
  _a->kovo_format_name = "SVR4 cpio nocrc";
  return KOVO_OK;
}
