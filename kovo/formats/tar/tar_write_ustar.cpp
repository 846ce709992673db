// ustar writer: one 512-byte POSIX ustar header per entry, the data padded
// to a multiple of 512 bytes, and two zero blocks at the end.
// A name longer than 100 bytes is split at a slash into prefix (up to 155
// bytes) and name (up to 100); the slash itself is not stored. Numbers are
// octal; in strict mode (ustar) a number that does not fit refuses the
// entry, in lenient mode (used by pax, which carries the exact value in its
// extended header) a wider octal field or base-256 is used instead. pax
// also writes its data, padding and end blocks through this unit.
// Sockets and unknown file types cannot be stored.

#include "formats/tar/tar_write_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kovo.h"

namespace {

namespace layout = detail::tar_layout;

// Digits written in strict form and the field width lenient numbers may use.
struct numeric_field {
  size_t offset;
  int digits;
  int max_width;
};
constexpr numeric_field kMode = {layout::mode.offset, 6, 8};
constexpr numeric_field kUid = {layout::uid.offset, 6, 8};
constexpr numeric_field kGid = {layout::gid.offset, 6, 8};
constexpr numeric_field kSize = {layout::size.offset, 11, 12};
// Octal mtime keeps its terminating space: at most 11 digits.
constexpr numeric_field kMtime = {layout::mtime.offset, 11, 11};
constexpr numeric_field kRdevmajor = {layout::rdevmajor.offset, 6, 8};
constexpr numeric_field kRdevminor = {layout::rdevminor.offset, 6, 8};
// Readers take a base-256 number over the whole field, so base-256 mtime
// fills all 12 bytes rather than stopping before the terminator.
constexpr int kMtimeFieldSize = static_cast<int>(layout::mtime.size);

constexpr char kTemplate[layout::block] = {
    // name: 100 zero bytes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '0', '0', '0',
    '0', '0', '0', ' ', 0,                                      // mode
    '0', '0', '0', '0', '0', '0', ' ', 0,                       // uid
    '0', '0', '0', '0', '0', '0', ' ', 0,                       // gid
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', ' ', // size
    '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', ' ', // mtime
    ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',                     // checksum
    '0',                                                        // typeflag
    // linkname: 100 zero bytes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'u', 's', 't',
    'a', 'r', 0, // magic
    '0', '0',    // version
    // uname, gname: 64 zero bytes
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '0', '0', '0', '0',
    '0', '0', ' ', 0,                     // rdevmajor
    '0', '0', '0', '0', '0', '0', ' ', 0, // rdevminor
                                          // prefix (155) and 12 unused bytes: zero
};
static_assert(sizeof(kTemplate) == layout::block);
static_assert(std::string_view(kTemplate + layout::magic.offset, layout::magic.size) == layout::ustar_magic);
static_assert(std::string_view(kTemplate + layout::version.offset, layout::version.size) ==
              layout::ustar_version);
static_assert(kTemplate[layout::typeflag] == layout::type_regular);

// The writer's state: what the current entry still owes.
struct ustar {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
};

} // namespace

// The 64 two-digit octal numbers "00" to "77", back to back.
struct octal_pairs {
  char digits[128];
};
static constexpr octal_pairs make_octal_pairs() {
  octal_pairs t{};
  for (int n = 0; n < 64; ++n) {
    t.digits[2 * n] = static_cast<char>('0' + n / 8);
    t.digits[2 * n + 1] = static_cast<char>('0' + n % 8);
  }
  return t;
}
constexpr octal_pairs kOctalPairs = make_octal_pairs();

// Octal in exactly `digits` digits, right-aligned with leading zeros. A
// negative value fills the field with 0s and fails; one that needs more
// digits fills it with 7s and fails.
static bool format_octal(int64_t v, char *p, int digits) {
  if (v < 0) {
    std::memset(p, '0', static_cast<size_t>(digits));
    return false;
  }
  uint64_t u = static_cast<uint64_t>(v);
  // Two digits (six bits) a step, the odd one first.
  int i = digits;
  for (; i >= 2; i -= 2, u >>= 6) std::memcpy(p + i - 2, kOctalPairs.digits + 2 * (u & 63), 2);
  if (i == 1) {
    p[0] = static_cast<char>('0' + (u & 7));
    u >>= 3;
  }
  if (u != 0) {
    std::memset(p, '7', static_cast<size_t>(digits));
    return false;
  }
  return true;
}

// The low `width` bytes of the two's-complement value, big-endian, with the
// top bit of the first byte set to mark base-256.
static void format_base256(int64_t v, char *p, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>(static_cast<unsigned char>(v & 0xff));
    v >>= 8; // arithmetic: a negative value fills the high bytes with 0xff
  }
  p[0] = static_cast<char>(static_cast<unsigned char>(p[0]) | 0x80);
}

// The sum of the block's bytes taken as unsigned, which the header's
// checksum is: with SSE2 sixteen bytes at a time.
static unsigned int block_sum(const char *h) {
#if defined(__SSE2__)
  __m128i acc = _mm_setzero_si128();
  for (size_t i = 0; i < layout::block; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(v, _mm_setzero_si128()));
  }
  return static_cast<unsigned int>(_mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)));
#else
  unsigned int sum = 0;
  for (size_t i = 0; i < layout::block; ++i) sum += static_cast<unsigned char>(h[i]);
  return sum;
#endif
}

static bool format_number(int64_t v, char *h, const numeric_field &f, int strict, int base256_width) {
  char *const p = h + f.offset;
  if (strict) return format_octal(v, p, f.digits);
  if (v >= 0) {
    for (int d = f.digits; d <= f.max_width; ++d) {
      if (d < 22 && (static_cast<uint64_t>(v) >> (3 * d)) != 0) continue;
      format_octal(v, p, d);
      return true;
    }
  }
  format_base256(v, p, base256_width);
  return true;
}

size_t detail::ustar_split(std::string_view path) {
  if (path.size() <= layout::name.size) return std::string_view::npos;
  // The name may hold at most 100 bytes after the slash; the prefix at most
  // 155 before it, and never nothing.
  for (size_t slash = path.size() - layout::name.size - 1;
       slash <= layout::prefix.size && slash + 1 < path.size(); ++slash) {
    if (path[slash] == '/' && slash > 0 && path[slash - 1] != '/') return slash;
  }
  return std::string_view::npos;
}

// A text of the entry through `get`; false when the getter ran out of
// memory (a null text and ENOMEM), which differs from having no text.
static bool entry_text(const char *(*get)(struct kovo_entry *), struct kovo_entry *entry, const char **text) {
  errno = 0;
  *text = get(entry);
  return *text != nullptr || errno != ENOMEM;
}

static void copy_field(char *h, size_t offset, std::string_view text, size_t width) {
  std::memcpy(h + offset, text.data(), text.size() < width ? text.size() : width);
}

int detail::write_format_header_ustar(struct kovo_write *a, char h[layout::block], struct kovo_entry *entry,
                                      int tartype, int strict) {
  struct kovo *const ar = &a->archive;
  int ret = KOVO_OK;
  std::memcpy(h, kTemplate, layout::block);
  const int dialect = strict;
  const bool gnu = dialect == kTarGnu || dialect == kTarOldGnu;
  const bool v7 = dialect == kTarV7;
  strict = dialect == kTarStrict || v7;
  // GNU cuts long names (held in long-name records) to this many bytes.
  const size_t gnu_cut = dialect == kTarGnu ? layout::name.size - 1 : layout::name.size;
  if (gnu || v7) {
    // Neither has a prefix or device numbers for other files; GNU's magic
    // runs over the version, v7 has none.
    std::memset(h + layout::magic.offset, 0, layout::block - layout::magic.offset);
    if (gnu) std::memcpy(h + layout::magic.offset, layout::gnu_magic.data(), layout::gnu_magic.size());
  }

  // Path: up to 100 bytes fit the name field; longer paths are split at a
  // slash so that at most 100 bytes follow it and at most 155 precede it.
  const char *pp, *hardlink, *symlink, *uname, *gname;
  if (!entry_text(kovo_entry_pathname, entry, &pp) || !entry_text(kovo_entry_hardlink, entry, &hardlink) ||
      !entry_text(kovo_entry_symlink, entry, &symlink) || !entry_text(kovo_entry_uname, entry, &uname) ||
      !entry_text(kovo_entry_gname, entry, &gname))
    return detail::out_of_memory(ar);
  const std::string_view path = pp != nullptr ? pp : "";
  if (path.size() <= layout::name.size) {
    copy_field(h, layout::name.offset, path, layout::name.size);
  } else if (gnu) {
    copy_field(h, layout::name.offset, path, gnu_cut);
  } else if (v7) {
    kovo_set_error(ar, ENAMETOOLONG, "Pathname too long");
    ret = KOVO_FAILED;
    copy_field(h, layout::name.offset, path, layout::name.size);
  } else {
    const size_t slash = detail::ustar_split(path);
    if (slash == std::string_view::npos) {
      kovo_set_error(ar, ENAMETOOLONG, "Pathname too long");
      ret = KOVO_FAILED;
      copy_field(h, layout::name.offset, path, layout::name.size);
    } else {
      copy_field(h, layout::prefix.offset, path.substr(0, slash), layout::prefix.size);
      copy_field(h, layout::name.offset, path.substr(slash + 1), layout::name.size);
    }
  }

  const char *const link = hardlink != nullptr ? hardlink : symlink;
  if (link != nullptr && link[0] != '\0') {
    const std::string_view target = link;
    if (target.size() > layout::linkname.size && !gnu) {
      kovo_set_error(ar, ENAMETOOLONG, "Link contents too long");
      ret = KOVO_FAILED;
    }
    copy_field(h, layout::linkname.offset, target,
               gnu && target.size() > layout::linkname.size ? gnu_cut : layout::linkname.size);
  }

  if (v7) uname = gname = nullptr;
  if (uname != nullptr && uname[0] != '\0') {
    const std::string_view u = uname;
    if (u.size() > layout::uname.size && !gnu) {
      kovo_set_error(ar, KOVO_ERRNO_MISC, "Username too long");
      ret = KOVO_FAILED;
    }
    copy_field(h, layout::uname.offset, u, layout::uname.size);
  }
  if (gname != nullptr && gname[0] != '\0') {
    const std::string_view g = gname;
    if (g.size() > layout::gname.size && !gnu) {
      kovo_set_error(ar, KOVO_ERRNO_MISC, "Group name too long");
      ret = KOVO_FAILED;
    }
    copy_field(h, layout::gname.offset, g, layout::gname.size);
  }

  const auto number = [&](int64_t v, const numeric_field &f, const char *message, int base256_width) {
    if (!format_number(v, h, f, strict, base256_width)) {
      kovo_set_error(ar, ERANGE, "%s", message);
      ret = KOVO_FAILED;
    }
  };
  number(static_cast<int64_t>(kovo_entry_mode(entry) & 07777), kMode, "Numeric mode too large",
         kMode.max_width);
  number(static_cast<int64_t>(kovo_entry_uid(entry)), kUid, "Numeric user ID too large", kUid.max_width);
  number(static_cast<int64_t>(kovo_entry_gid(entry)), kGid, "Numeric group ID too large", kGid.max_width);
  number(kovo_entry_size(entry), kSize, "File size out of range", kSize.max_width);
  number(static_cast<int64_t>(kovo_entry_mtime(entry)), kMtime, "File modification time too large",
         kMtimeFieldSize);
  const auto type = kovo_entry_filetype(entry);
  if (v7 && hardlink == nullptr && type != KOVO_FILETYPE_REG && type != KOVO_FILETYPE_DIR &&
      type != KOVO_FILETYPE_LNK && tartype < 0) {
    kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "v7 tar format cannot archive this file type");
    return KOVO_FAILED;
  }
  if (type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR) {
    number(static_cast<int64_t>(kovo_entry_rdevmajor(entry)), kRdevmajor, "Major device number too large",
           kRdevmajor.max_width);
    number(static_cast<int64_t>(kovo_entry_rdevminor(entry)), kRdevminor, "Minor device number too large",
           kRdevminor.max_width);
  }

  if (tartype >= 0) {
    h[layout::typeflag] = static_cast<char>(tartype);
  } else if (hardlink != nullptr) {
    h[layout::typeflag] = layout::type_hardlink;
  } else {
    switch (type) {
    case KOVO_FILETYPE_FIFO:
      h[layout::typeflag] = layout::type_fifo;
      break;
    case KOVO_FILETYPE_CHR:
      h[layout::typeflag] = layout::type_character;
      break;
    case KOVO_FILETYPE_DIR:
      h[layout::typeflag] = layout::type_directory;
      break;
    case KOVO_FILETYPE_BLK:
      h[layout::typeflag] = layout::type_block;
      break;
    case KOVO_FILETYPE_REG:
      h[layout::typeflag] = v7 ? layout::type_old_regular : layout::type_regular;
      break;
    case KOVO_FILETYPE_LNK:
      h[layout::typeflag] = layout::type_symlink;
      break;
    case KOVO_FILETYPE_SOCK:
      kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
      return KOVO_FAILED;
    default:
      kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive this (mode=0%lo)",
                     static_cast<unsigned long>(kovo_entry_mode(entry)));
      ret = KOVO_FAILED;
      break;
    }
  }

  // The checksum counts its own field as eight spaces, which the template
  // holds; it is six octal digits, a NUL and the space left in place.
  format_octal(block_sum(h), h + layout::checksum.offset, 6);
  h[layout::checksum.offset + 6] = '\0';
  return ret;
}

static ustar *ustar_state(struct kovo_write *a) { return static_cast<ustar *>(a->format_data); }

// Padding from `size` data bytes up to the next record boundary.
static uint64_t record_padding(uint64_t size) { return (0 - size) & (layout::block - 1); }

static int ustar_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  ustar *const u = ustar_state(a);
  u->entry_bytes_remaining = 0;
  u->entry_padding = 0;
  // Only regular files carry data; links and everything else are header only.
  if (kovo_entry_hardlink(entry) != nullptr || kovo_entry_symlink(entry) != nullptr ||
      kovo_entry_filetype(entry) != KOVO_FILETYPE_REG)
    kovo_entry_set_size(entry, 0);

  size_t dumpdir_size = 0;
  const void *dumpdir = nullptr;
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR) {
    const int r = detail::tar_directory_slash(&a->archive, entry, "Can't allocate ustar data");
    if (r != KOVO_OK) return r;
    // A GNU incremental directory carries its list of names as data.
    if (kovo_entry_hardlink(entry) == nullptr) dumpdir = kovo_entry_gnu_dumpdir(entry, &dumpdir_size);
    if (dumpdir != nullptr) kovo_entry_set_size(entry, static_cast<int64_t>(dumpdir_size));
  }

  char h[layout::block];
  const int r =
      detail::write_format_header_ustar(a, h, entry, dumpdir != nullptr ? layout::type_gnu_dumpdir : -1, 1);
  if (r < KOVO_WARN) return r;
  const int w = a->compressor.write(a, h, sizeof(h));
  if (w < KOVO_WARN) return w;
  if (dumpdir != nullptr)
    return detail::write_gnu_dumpdir(a, dumpdir, dumpdir_size, detail::combine_status(r, w));
  const uint64_t size = static_cast<uint64_t>(kovo_entry_size(entry));
  u->entry_bytes_remaining = size;
  u->entry_padding = record_padding(size);
  return detail::combine_status(r, w);
}

int detail::write_gnu_dumpdir(struct kovo_write *a, const void *list, size_t size, int status) {
  const int w = a->compressor.write(a, list, size);
  if (w < KOVO_WARN) return w;
  const int n = detail::write_nulls(a, record_padding(size));
  if (n < KOVO_WARN) return n;
  return detail::combine_status(status, detail::combine_status(w, n));
}

int64_t detail::tar_sparse_data_size(struct kovo_entry *entry) {
  const int n = kovo_entry_sparse_count(entry);
  if (n == 0 || kovo_entry_filetype(entry) != KOVO_FILETYPE_REG || kovo_entry_hardlink(entry) != nullptr)
    return -1;
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    int64_t offset, length;
    kovo_entry_sparse_get(entry, i, &offset, &length);
    total += length; // regions do not overlap and end within int64_t
  }
  return total;
}

int detail::tar_directory_slash(struct kovo *a, struct kovo_entry *entry, const char *message) {
  const char *const p = kovo_entry_pathname(entry);
  const size_t len = p != nullptr ? std::strlen(p) : 0;
  if (len > 0 && p[len - 1] == '/') return KOVO_OK;
  struct kovo_string s;
  detail::string_ensure(&s, len + 2);
  detail::string_append(&s, p != nullptr ? p : "", len);
  detail::strappend_char(&s, '/');
  if (s.ok()) {
    kovo_entry_copy_pathname(entry, s.c_str());
    const char *const slashed = kovo_entry_pathname(entry);
    if (slashed != nullptr && std::strlen(slashed) == len + 1) return KOVO_OK;
  }
  kovo_set_error(a, ENOMEM, "%s", message);
  return KOVO_FATAL;
}

ssize_t detail::write_ustar_data(struct kovo_write *a, uint64_t *remaining, const void *buff, size_t size) {
  if (size > *remaining) size = static_cast<size_t>(*remaining);
  if (size == 0) return 0;
  const int r = a->compressor.write(a, buff, size);
  if (r < KOVO_OK) return r;
  *remaining -= size;
  return static_cast<ssize_t>(size);
}

int detail::write_ustar_finish_entry(struct kovo_write *a, uint64_t *remaining, uint64_t *padding) {
  const uint64_t owed = *remaining + *padding;
  *remaining = *padding = 0;
  if (owed == 0 || a->compressor.write == nullptr) return KOVO_OK;
  return detail::write_nulls(a, owed);
}

int detail::write_ustar_finish(struct kovo_write *a) {
  if (a->compressor.write == nullptr) return KOVO_OK;
  return detail::write_nulls(a, 2 * KOVO_TAR_BLOCK);
}

static ssize_t ustar_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_ustar_data(a, &ustar_state(a)->entry_bytes_remaining, buff, size);
}

static int ustar_finish_entry(struct kovo_write *a) {
  ustar *const u = ustar_state(a);
  return detail::write_ustar_finish_entry(a, &u->entry_bytes_remaining, &u->entry_padding);
}

static int ustar_destroy(struct kovo_write *a) {
  delete ustar_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops ustar_format_ops = {
    .name = "ustar",
    .finish = detail::write_ustar_finish,
    .destroy = ustar_destroy,
    .finish_entry = ustar_finish_entry,
    .write_header = ustar_write_header,
    .write_data = ustar_write_data,
};

extern "C" int kovo_write_set_format_ustar(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *u = new (std::nothrow) ustar;
  if (u == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate ustar data");
    return KOVO_FATAL;
  }
  a->format_data = u;
  a->pad_uncompressed = 1;
  a->format_ops = &ustar_format_ops;
  _a->kovo_format = KOVO_FORMAT_TAR_USTAR;
  _a->kovo_format_name = "POSIX ustar";
  return KOVO_OK;
}
