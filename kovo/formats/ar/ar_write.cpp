// ar writer: "!<arch>\n", then per member a 60-byte header of left-aligned,
// space-padded ASCII fields and the data, padded to an even length with a
// newline. Only the base name of a path is stored.
//
// GNU/SVR4 scheme: names of up to 15 bytes are stored with a trailing "/";
// longer ones as "/<offset>" into the string table member "//", which the
// caller writes before them (its data holds each name followed by "/\n").
// BSD scheme: names of up to 15 bytes without spaces are stored as they
// are; others as "#1/<length>", the name then being the first <length>
// bytes of the data. (A 16-byte name would fill its field with no end
// after it, and binutils ar reads one byte less of it.)
//
// A refused member writes nothing and leaves no counts behind, so data the
// caller still sends for it is dropped and the next member starts in the
// right place. Data a member declared but did not receive is filled with
// zeros at its end (and reported), for the same reason.

#include "formats/ar/ar_layout.h"
#include "write/write_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/core.h"
#include "core/core_string.h"
#include "kovo.h"

namespace {

namespace layout = detail::ar_layout;
using layout::field;

// Longest GNU/SVR4 name stored in the header itself (its "/" makes 16).
constexpr size_t kGnuShortMax = 15;
constexpr size_t kBsdShortMax = 15;

struct ar_w {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  bool is_strtab = false;
  bool collecting_strtab = false; // this member's data is the kept table
  bool has_strtab = false;
  kovo_string strtab; // the string table's data, for the long names after it
};

} // namespace

static ar_w *ar_state(struct kovo_write *a) { return static_cast<ar_w *>(a->format_data); }

static bool is_bsd(struct kovo_write *a) { return a->archive.kovo_format == KOVO_FORMAT_AR_BSD; }

// Writes `v` left-aligned in base 8 or 10. A negative value fills the
// field with '0', one that needs more digits with the base's largest
// digit; both return false.
static bool format_number(int64_t v, unsigned base, char *h, const field &f) {
  char *const p = h + f.offset;
  if (v < 0) {
    std::memset(p, '0', f.width);
    return false;
  }
  char digits[24];
  size_t n = 0;
  uint64_t u = static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % base);
    u /= base;
  } while (u != 0);
  if (n > f.width) {
    std::memset(p, base == 8 ? '7' : '9', f.width);
    return false;
  }
  for (size_t i = 0; i < n; ++i) p[i] = digits[n - 1 - i];
  return true;
}

static int refuse(struct kovo_write *a, int err, const char *message) {
  kovo_set_error(&a->archive, err, "%s", message);
  return KOVO_WARN;
}

// Finds the GNU/SVR4 name field "/<offset>" for a long name in the kept
// string table.
static int strtab_reference(struct kovo_write *a, ar_w *ar, std::string_view name, char *h) {
  if (!ar->has_strtab) return refuse(a, EINVAL, "Can't find string table");
  const std::string_view table = ar->strtab.view();
  size_t at = 0;
  for (;;) {
    at = table.find(name, at);
    if (at == std::string_view::npos) return refuse(a, EINVAL, "Invalid string table");
    if (table.substr(at + name.size(), layout::kStringTableEnd.size()) == layout::kStringTableEnd) break;
    ++at;
  }
  h[layout::kName.offset] = '/';
  field offset_field = {layout::kName.offset + 1, layout::kName.width - 1};
  if (!format_number(static_cast<int64_t>(at), 10, h, offset_field))
    return refuse(a, ERANGE, "string table offset too large");
  return KOVO_OK;
}

static int ar_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  ar_w *const ar = ar_state(a);
  ar->is_strtab = false;
  ar->collecting_strtab = false;
  ar->entry_bytes_remaining = 0;
  ar->entry_padding = 0;

  errno = 0;
  const char *const p = kovo_entry_pathname(entry);
  if (p == nullptr && errno == ENOMEM) return detail::out_of_memory(&a->archive);
  const std::string_view path = p != nullptr ? p : "";
  if (path.empty()) return refuse(a, EINVAL, "Invalid filename");

  if (a->archive.file_position == 0) {
    if (const int r = a->compressor.write(a, layout::kMagic.data(), layout::kMagic.size()); r != KOVO_OK)
      return r;
  }

  char h[layout::kHeaderSize];
  std::memset(h, ' ', layout::kHeaderSize);
  std::memcpy(h + layout::kFmag.offset, layout::kFmagText.data(), layout::kFmag.width);

  int64_t size = kovo_entry_size(entry);
  std::string_view long_name; // BSD: written in front of the data
  bool pseudo = true;
  if (path == layout::kSymbolTable || path == layout::kBsdSymbolTable) {
    std::memcpy(h + layout::kName.offset, path.data(), path.size());
  } else if (path == layout::kStringTable) {
    std::memcpy(h + layout::kName.offset, path.data(), path.size());
    ar->is_strtab = true;
  } else {
    pseudo = false;
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty()) return refuse(a, EINVAL, "Invalid filename");
    if (!is_bsd(a)) {
      if (name.size() <= kGnuShortMax) {
        std::memcpy(h + layout::kName.offset, name.data(), name.size());
        h[layout::kName.offset + name.size()] = '/';
      } else if (const int r = strtab_reference(a, ar, name, h); r != KOVO_OK) {
        return r;
      }
    } else if (name.size() <= kBsdShortMax && name.find(' ') == std::string_view::npos) {
      std::memcpy(h + layout::kName.offset, name.data(), name.size());
    } else {
      constexpr size_t kBsd = layout::kBsdLongName.size();
      std::memcpy(h + layout::kName.offset, layout::kBsdLongName.data(), kBsd);
      if (!format_number(static_cast<int64_t>(name.size()), 10, h,
                         {layout::kName.offset + kBsd, layout::kName.width - kBsd}))
        return refuse(a, ERANGE, "File name too long");
      long_name = name;
      size += static_cast<int64_t>(name.size());
    }
  }

  if (!ar->is_strtab) {
    if (!format_number(static_cast<int64_t>(kovo_entry_mtime(entry)), 10, h, layout::kMtime))
      return refuse(a, ERANGE, "File modification time too large");
    if (!format_number(static_cast<int64_t>(kovo_entry_uid(entry)), 10, h, layout::kUid))
      return refuse(a, ERANGE, "Numeric user ID too large");
    if (!format_number(static_cast<int64_t>(kovo_entry_gid(entry)), 10, h, layout::kGid))
      return refuse(a, ERANGE, "Numeric group ID too large");
    if (!format_number(static_cast<int64_t>(kovo_entry_mode(entry)), 8, h, layout::kMode))
      return refuse(a, ERANGE, "Numeric mode too large");
    if (!pseudo && kovo_entry_filetype(entry) != KOVO_FILETYPE_REG)
      return refuse(a, EINVAL, "Regular file required for non-pseudo member");
  }
  if (!format_number(size, 10, h, layout::kSize)) return refuse(a, ERANGE, "File size out of range");

  if (const int r = a->compressor.write(a, h, layout::kHeaderSize); r != KOVO_OK) return r;
  ar->entry_bytes_remaining = static_cast<uint64_t>(size);
  ar->entry_padding = static_cast<uint64_t>(size) & 1;
  if (!long_name.empty()) {
    if (const int r = a->compressor.write(a, long_name.data(), long_name.size()); r != KOVO_OK) return r;
    ar->entry_bytes_remaining -= long_name.size();
  }
  return KOVO_OK;
}

static ssize_t ar_write_data(struct kovo_write *a, const void *buff, size_t size) {
  ar_w *const ar = ar_state(a);
  if (size > ar->entry_bytes_remaining) size = static_cast<size_t>(ar->entry_bytes_remaining);
  if (size == 0) return 0;
  if (ar->is_strtab) {
    if (ar->has_strtab && !ar->collecting_strtab) {
      kovo_set_error(&a->archive, EINVAL, "More than one string tables exist");
      return KOVO_WARN;
    }
    if (!detail::string_append(&ar->strtab, static_cast<const char *>(buff), size)) {
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate strtab buffer");
      return KOVO_FATAL;
    }
    ar->has_strtab = true;
    ar->collecting_strtab = true;
  }
  if (const int r = a->compressor.write(a, buff, size); r != KOVO_OK) return r;
  ar->entry_bytes_remaining -= size;
  return static_cast<ssize_t>(size);
}

static int ar_finish_entry(struct kovo_write *a) {
  ar_w *const ar = ar_state(a);
  const uint64_t owed = ar->entry_bytes_remaining;
  const uint64_t padding = ar->entry_padding;
  ar->entry_bytes_remaining = 0;
  ar->entry_padding = 0;
  if (a->compressor.write == nullptr) return KOVO_OK;
  if (owed > 0) {
    if (const int r = detail::write_nulls(a, owed); r != KOVO_OK) return r;
  }
  if (padding > 1) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Padding wrong size: %d should be 1 or 0",
                   static_cast<int>(padding));
    return KOVO_WARN;
  }
  if (padding == 1) {
    if (const int r = a->compressor.write(a, "\n", 1); r != KOVO_OK) return r;
  }
  if (owed > 0) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Entry remaining bytes larger than 0");
    return KOVO_WARN;
  }
  return KOVO_OK;
}

// An archive without members is the global header alone. The last block
// is not padded: ar readers take trailing zeros for a broken member header.
static int ar_finish(struct kovo_write *a) {
  if (a->compressor.write == nullptr) return KOVO_OK;
  a->bytes_in_last_block = 1;
  if (a->archive.file_position != 0) return KOVO_OK;
  return a->compressor.write(a, layout::kMagic.data(), layout::kMagic.size());
}

static int ar_destroy(struct kovo_write *a) {
  delete ar_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops ar_format_ops = {
    .name = "ar",
    .finish = ar_finish,
    .destroy = ar_destroy,
    .finish_entry = ar_finish_entry,
    .write_header = ar_write_header,
    .write_data = ar_write_data,
};

static int select_ar(struct kovo_write *a) {
  detail::write_release_format(a);
  ar_w *const ar = new (std::nothrow) ar_w{};
  if (ar == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate ar data");
    return KOVO_FATAL;
  }
  a->format_data = ar;
  a->format_ops = &ar_format_ops;
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_ar_bsd(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  const int r = select_ar(a);
  if (r != KOVO_OK) return r;
  _a->kovo_format = KOVO_FORMAT_AR_BSD;
  _a->kovo_format_name = "ar (BSD)";
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_ar_svr4(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  const int r = select_ar(a);
  if (r != KOVO_OK) return r;
  _a->kovo_format = KOVO_FORMAT_AR_GNU;
  _a->kovo_format_name = "ar (GNU/SVR4)";
  return KOVO_OK;
}
