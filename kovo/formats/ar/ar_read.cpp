// ar reader: the container of static libraries and Debian packages.
//
// "!<arch>\n" starts the archive; every member has a 60-byte header of
// space-padded ASCII fields and its data, padded to an even length. Two name
// schemes are in use:
//   GNU/SVR4: short names end in "/"; "/" alone is the symbol table, "//"
//   the string table of long names (each ended by "/\n"), and "/123" the
//   long name at offset 123 of that table.
//   BSD: "#1/20" announces a 20-byte name stored in front of the data (the
//   size field counts it); "__.SYMDEF" is the symbol table.
// Both symbol tables and the string table are handed out as entries like
// any other member, so that an archive copied member by member keeps them.
//
// binutils ar in its deterministic mode and llvm-ar write the mode without
// file type bits ("644"); ar holds nothing but files, so a typeless member
// is taken as a regular file.
//
// The string table and a BSD long name are read as their bytes arrive and
// are bounded: a header claiming more than kMaxNameBytes for either is not
// trusted with memory. A partial member header at the end of the input is
// a truncated archive, not its end.

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "formats/ar/ar_layout.h"
#include "read/read_private.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

namespace layout = detail::ar_layout;
using layout::field;

// Longest string table and longest BSD name accepted. Real ones are a few
// kilobytes; the size field could claim almost 10 GB.
constexpr uint64_t kMaxNameBytes = uint64_t{64} << 20;

constexpr uint64_t kOverflow = UINT64_MAX;

using Buffer = detail::malloc_ptr<char>;

struct ar {
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
  Buffer strtab;
  size_t strtab_size = 0;
};

} // namespace

static int ar_bid(struct kovo_read *);
static int ar_read_header(struct kovo_read *, struct kovo_entry *);
static int ar_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int ar_skip(struct kovo_read *);
static int ar_cleanup(struct kovo_read *);

static struct kovo *base(struct kovo_read *a) { return &a->archive; }
static ar *ar_of(struct kovo_read *a) { return static_cast<ar *>(a->format->data); }

static constexpr kovo_read_format_ops ar_format_ops = {
    .name = "ar",
    .bid = ar_bid,
    .read_header = ar_read_header,
    .read_data = ar_read_data,
    .read_data_skip = ar_skip,
    .cleanup = ar_cleanup,
};

extern "C" int kovo_read_support_format_ar(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_ar");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  ar *const state = new (std::nothrow) ar;
  if (state == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate ar data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, ar_format_ops, state);
  if (r != KOVO_OK) delete state;
  return r;
}

/* ---- bid ---------------------------------------------------------------- */

static int ar_bid(struct kovo_read *a) {
  const int known = a->archive.kovo_format;
  if (known != 0 && (known & KOVO_FORMAT_BASE_MASK) != KOVO_FORMAT_AR) return 0;
  const void *p = detail::read_ahead(a, layout::kMagic.size(), nullptr);
  if (p == nullptr) return -1;
  return std::string_view(static_cast<const char *>(p), layout::kMagic.size()) == layout::kMagic ? 64 : -1;
}

/* ---- numbers ------------------------------------------------------------ */

// A number of up to `width` characters in `base` (8 or 10). Leading blanks
// count against the width; a field that starts with anything else below
// '0' is 0; digits run to the width or the first non-digit. A value past
// 64 bits is kOverflow.
static uint64_t ar_number(std::string_view f, unsigned base) {
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  if (i < f.size() && f[i] < '0') return 0;
  const char top = static_cast<char>('0' + base - 1);
  uint64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= top; ++i) {
    const uint64_t d = static_cast<uint64_t>(f[i] - '0');
    if (v > (UINT64_MAX - d) / base) return kOverflow;
    v = v * base + d;
  }
  return v;
}

static std::string_view field_of(const char *h, const field &f) {
  return std::string_view(h + f.offset, f.width);
}

/* ---- header ------------------------------------------------------------- */

// A look-ahead that came back empty inside a member: a read error keeps
// its own message; the end of the input is a truncated archive.
static int truncated(struct kovo_read *a, ssize_t avail, const char *message = "Truncated ar archive") {
  if (avail < 0) return KOVO_FATAL;
  kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s", message);
  return KOVO_FATAL;
}

// Reads `n` bytes into a new buffer of n + 1 bytes (the last one NUL),
// growing it as the bytes arrive, so that a size claimed by a header costs
// memory only once the input backs it. With `stop_at_nul`, bytes after the
// first NUL are consumed but not kept, and *kept tells how many were.
static int read_bytes(struct kovo_read *a, uint64_t n, bool stop_at_nul, Buffer *out, size_t *kept,
                      const char *nomem, const char *short_input) {
  Buffer buf;
  size_t capacity = 0;
  size_t length = 0;
  bool keeping = true;
  uint64_t left = n;
  while (left > 0) {
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(detail::read_ahead(a, 1, &avail));
    if (p == nullptr) return truncated(a, avail, short_input);
    const size_t take =
        static_cast<uint64_t>(avail) < left ? static_cast<size_t>(avail) : static_cast<size_t>(left);
    size_t keep = keeping ? take : 0;
    if (keeping && stop_at_nul) {
      if (const void *z = std::memchr(p, '\0', take); z != nullptr) {
        keep = static_cast<size_t>(static_cast<const char *>(z) - p);
        keeping = false;
      }
    }
    if (length + keep + 1 > capacity) {
      size_t want = capacity == 0 ? 4096 : capacity * 2;
      if (want < length + keep + 1) want = length + keep + 1;
      if (want > n + 1) want = static_cast<size_t>(n + 1);
      char *const grown = static_cast<char *>(std::realloc(buf.get(), want));
      if (grown == nullptr) {
        kovo_set_error(base(a), ENOMEM, "%s", nomem);
        return KOVO_FATAL;
      }
      (void)buf.release();
      buf.reset(grown);
      capacity = want;
    }
    std::memcpy(buf.get() + length, p, keep);
    length += keep;
    detail::read_consume(a, static_cast<int64_t>(take));
    left -= take;
  }
  if (buf == nullptr) {
    buf.reset(static_cast<char *>(std::malloc(1)));
    if (buf == nullptr) {
      kovo_set_error(base(a), ENOMEM, "%s", nomem);
      return KOVO_FATAL;
    }
  }
  buf.get()[length] = '\0';
  *out = std::move(buf);
  *kept = length;
  return KOVO_OK;
}

// Hands `name` to the entry; the entry keeps a copy, and a copy that could
// not be made is the call's failure.
static int copy_pathname(struct kovo_read *a, struct kovo_entry *entry, const char *name) {
  kovo_entry_copy_pathname(entry, name);
  if (kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));
  return KOVO_OK;
}

static void invalid_strtab(struct kovo_read *a) { kovo_set_error(base(a), EINVAL, "Invalid string table"); }

// Turns every "/\n" of the table into NULs, so each long name is a
// terminated text at its offset, and makes sure the table ends in a NUL.
static int validate_strtab(struct kovo_read *a, ar *state) {
  char *const t = state->strtab.get();
  const size_t n = state->strtab_size;
  size_t i = 0;
  while (i + 1 < n) {
    if (t[i] == layout::kStringTableEnd[0]) {
      if (t[i + 1] != layout::kStringTableEnd[1]) {
        state->strtab.reset();
        state->strtab_size = 0;
        invalid_strtab(a);
        return KOVO_WARN;
      }
      t[i] = '\0';
      t[i + 1] = '\0';
      i += 2;
      continue;
    }
    ++i;
  }
  if (i != n && t[n - 1] != '\n' && t[n - 1] != '`') {
    state->strtab.reset();
    state->strtab_size = 0;
    invalid_strtab(a);
    return KOVO_WARN;
  }
  t[n - 1] = '\0';
  return KOVO_OK;
}

// The GNU/SVR4 string table member: kept for the long names that follow,
// handed out as an entry without data.
static int read_strtab(struct kovo_read *a, ar *state, struct kovo_entry *entry, uint64_t size) {
  if (const int r = copy_pathname(a, entry, layout::kStringTable.data()); r != KOVO_OK) return r;
  kovo_entry_set_filetype(entry, KOVO_FILETYPE_REG);
  if (size == 0) {
    invalid_strtab(a);
    return KOVO_WARN;
  }
  if (state->strtab != nullptr) {
    kovo_set_error(base(a), EINVAL, "More than one string tables exist");
    return KOVO_WARN;
  }
  if (size > kMaxNameBytes) {
    // Its data stays the entry's, to be read or skipped like a member's.
    kovo_set_error(base(a), EINVAL, "String table of %ju bytes at offset %jd exceeds %ju bytes",
                   static_cast<uintmax_t>(size), static_cast<intmax_t>(a->header_position),
                   static_cast<uintmax_t>(kMaxNameBytes));
    return KOVO_WARN;
  }
  // The table is the names' metadata, kept for the members after it.
  if (detail::read_check_limit(a, KOVO_LIMIT_METADATA, static_cast<int64_t>(size)) != KOVO_OK)
    return KOVO_FATAL;
  size_t kept = 0;
  if (const int r = read_bytes(a, size, false, &state->strtab, &kept, "Can't allocate filename table buffer",
                               "Truncated ar archive");
      r != KOVO_OK)
    return r;
  state->strtab_size = kept;
  state->entry_bytes_remaining = 0;
  kovo_entry_set_size(entry, 0);
  return validate_strtab(a, state);
}

// A BSD "#1/<length>" member: the name is the first <length> bytes of the
// data, up to its first NUL.
static int read_bsd_name(struct kovo_read *a, ar *state, struct kovo_entry *entry, std::string_view digits) {
  const uint64_t length = ar_number(digits.substr(0, 13), 10);
  if (length == kOverflow || length > static_cast<uint64_t>(state->entry_bytes_remaining)) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Bad input file size");
    return KOVO_FATAL;
  }
  if (length > kMaxNameBytes) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Long file name of %ju bytes at offset %jd exceeds %ju bytes",
                   static_cast<uintmax_t>(length), static_cast<intmax_t>(a->header_position),
                   static_cast<uintmax_t>(kMaxNameBytes));
    return KOVO_FATAL;
  }
  if (detail::read_check_limit(a, KOVO_LIMIT_PATH_LENGTH, static_cast<int64_t>(length)) != KOVO_OK)
    return KOVO_FATAL;
  state->entry_bytes_remaining -= static_cast<int64_t>(length);
  kovo_entry_set_size(entry, state->entry_bytes_remaining);
  Buffer name;
  size_t kept = 0;
  if (const int r =
          read_bytes(a, length, true, &name, &kept, "Can't allocate fname buffer", "Truncated input file");
      r != KOVO_OK)
    return r;
  return copy_pathname(a, entry, name.get());
}

// A name taken from the 16-byte name field.
static int copy_name(struct kovo_read *a, struct kovo_entry *entry, std::string_view name) {
  char text[layout::kName.width + 1];
  std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  return copy_pathname(a, entry, text);
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static int ar_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  ar *const state = ar_of(a);
  state->entry_bytes_remaining = 0;
  state->entry_offset = 0;
  state->entry_padding = 0;

  if (a->archive.file_position == 0) {
    if (detail::read_ahead(a, layout::kMagic.size(), nullptr) == nullptr) return KOVO_FATAL;
    detail::read_consume(a, static_cast<int64_t>(layout::kMagic.size()));
    a->archive.kovo_format = KOVO_FORMAT_AR;
    a->archive.kovo_format_name = "ar";
  }

  ssize_t avail = 0;
  const auto *h = static_cast<const char *>(detail::read_ahead(a, layout::kHeaderSize, &avail));
  if (h == nullptr) {
    if (avail < 0) return KOVO_FATAL;
    // Once the end of the input has been met, a look-ahead that cannot be
    // met reports 0 even with bytes still held; ask for one byte to tell
    // the end from a cut header, however the input came in blocks.
    if (avail == 0 && detail::read_ahead(a, 1, &avail) == nullptr) return avail < 0 ? KOVO_FATAL : KOVO_EOF;
    kovo_set_error(base(a), KOVO_ERRNO_MISC,
                   "Truncated ar archive: %jd bytes of a member header at offset %jd",
                   static_cast<intmax_t>(avail), static_cast<intmax_t>(a->archive.file_position));
    return KOVO_FATAL;
  }
  // Copied, so that the header outlives the reads of the name bytes.
  char hdr[layout::kHeaderSize];
  std::memcpy(hdr, h, layout::kHeaderSize);
  detail::read_consume(a, static_cast<int64_t>(layout::kHeaderSize));

  if (field_of(hdr, layout::kFmag) != layout::kFmagText) {
    kovo_set_error(base(a), EINVAL, "Incorrect file header signature");
    return KOVO_WARN;
  }

  std::string_view name = field_of(hdr, layout::kName);
  name = name.substr(0, name.find('\0'));
  if (a->archive.kovo_format == KOVO_FORMAT_AR) {
    if (name.starts_with(layout::kBsdLongName) ||
        (name.find('/') == std::string_view::npos && name.starts_with(layout::kBsdSymbolTable))) {
      a->archive.kovo_format = KOVO_FORMAT_AR_BSD;
      a->archive.kovo_format_name = "ar (BSD)";
    } else if (name.find('/') != std::string_view::npos) {
      a->archive.kovo_format = KOVO_FORMAT_AR_GNU;
      a->archive.kovo_format_name = "ar (GNU/SVR4)";
    }
  }
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (!name.empty() && name.front() != '/' && name.back() == '/') name.remove_suffix(1);

  // The fields every member has.
  kovo_entry_set_mtime(entry, static_cast<time_t>(ar_number(field_of(hdr, layout::kMtime), 10)), 0);
  kovo_entry_set_uid(entry, static_cast<uid_t>(ar_number(field_of(hdr, layout::kUid), 10)));
  kovo_entry_set_gid(entry, static_cast<gid_t>(ar_number(field_of(hdr, layout::kGid), 10)));
  mode_t mode = static_cast<mode_t>(ar_number(field_of(hdr, layout::kMode), 8));
  if ((mode & KOVO_FILETYPE_MASK) == 0) mode |= KOVO_FILETYPE_REG;
  kovo_entry_set_mode(entry, mode);
  const uint64_t size = ar_number(field_of(hdr, layout::kSize), 10); // 10 digits: no overflow
  kovo_entry_set_size(entry, static_cast<int64_t>(size));
  state->entry_bytes_remaining = static_cast<int64_t>(size);
  state->entry_padding = static_cast<int64_t>(size & 1);

  if (name == layout::kStringTable) return read_strtab(a, state, entry, size);

  if (name.size() >= 2 && name[0] == '/' && is_digit(name[1])) {
    const uint64_t offset = ar_number(name.substr(1, 15), 10);
    if (state->strtab != nullptr && offset < state->strtab_size)
      return copy_pathname(a, entry, state->strtab.get() + offset);
    if (const int r = copy_name(a, entry, name); r != KOVO_OK) return r;
    kovo_set_error(base(a), EINVAL, "Can't find long filename for entry");
    return KOVO_WARN;
  }

  constexpr size_t kBsd = layout::kBsdLongName.size();
  if (name.size() > kBsd && name.starts_with(layout::kBsdLongName) && is_digit(name[kBsd]))
    return read_bsd_name(a, state, entry, name.substr(kBsd));

  if (const int r = copy_name(a, entry, name); r != KOVO_OK) return r;
  if (name == layout::kSymbolTable) kovo_entry_set_filetype(entry, KOVO_FILETYPE_REG);
  return KOVO_OK;
}

/* ---- data --------------------------------------------------------------- */

static int ar_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  ar *const state = ar_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = state->entry_offset;
  if (state->entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(a, 1, &avail);
    if (p == nullptr) return truncated(a, avail);
    const int64_t n = avail < state->entry_bytes_remaining ? avail : state->entry_bytes_remaining;
    *buff = p;
    *size = static_cast<size_t>(n);
    state->entry_offset += n;
    state->entry_bytes_remaining -= n;
    detail::read_consume(a, n);
    return KOVO_OK;
  }
  if (state->entry_padding > 0) {
    ssize_t avail = 0;
    if (detail::read_ahead(a, static_cast<size_t>(state->entry_padding), &avail) == nullptr)
      return truncated(a, avail);
    detail::read_consume(a, state->entry_padding);
    state->entry_padding = 0;
  }
  return KOVO_EOF;
}

static int ar_skip(struct kovo_read *a) {
  ar *const state = ar_of(a);
  const int64_t n = state->entry_bytes_remaining + state->entry_padding;
  state->entry_bytes_remaining = 0;
  state->entry_padding = 0;
  if (n > 0 && detail::read_skip(a, n) < 0) return KOVO_FATAL;
  return KOVO_OK;
}

static int ar_cleanup(struct kovo_read *a) {
  ar *const state = ar_of(a);
  delete state;
  a->format->data = nullptr;
  return KOVO_OK;
}
