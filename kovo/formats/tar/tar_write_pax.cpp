// pax writer: ustar headers and data, each entry preceded where needed by an
// extended header entry (type 'x') whose data is a list of records
// "LEN key=value\n", LEN counting the whole record including itself.
// Two variants: interchange writes an extended header for every entry
// (always with SCHILY.dev/ino/nlink); restricted writes one only when ustar
// cannot hold the entry: long or non-ASCII names and link targets, numbers
// too large, times out of the 32-bit range, file flags, ACLs, xattrs.
// The ustar header that follows carries a shortened name that keeps the
// leading directories and the file name and always fits; numbers that do
// not fit are written as wide octal or base-256.
// Text values are UTF-8; a name that cannot be converted is stored as its
// raw bytes under "hdrcharset=BINARY" and the entry is written with a
// warning. xattr names are URL-encoded and values base64 without padding.

#include "formats/tar/tar_write_private.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

#include "core/core_raii.h"

#include "kovo.h"

namespace {

constexpr uint64_t kPaxSizeLimit = uint64_t{1} << 33; // 8 GiB: ustar's 11 octal digits
constexpr uint32_t kPaxIdLimit = 01000000;            // 262144: 6 octal digits
constexpr uint32_t kPaxIdClamp = 0777777;
constexpr int64_t kPaxTimeLimit = 2147483647; // beyond the 32-bit time range
namespace layout = detail::tar_layout;
constexpr size_t kUstarNameMax = layout::name.size;
constexpr size_t kUstarPrefixMax = layout::prefix.size;
constexpr size_t kUstarOwnerMax = layout::uname.size;
// An owner name this long or longer goes into the extended header.
constexpr size_t kPaxOwnerLimit = kUstarOwnerMax - 1;

// The writer's state: what the current entry still owes, and the records
// of its extended header, kept to reuse their storage.
struct pax {
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
  struct kovo_string pax_header;
  // The extended header entry and its texts, cleared and filled again for
  // each entry in the storage they have.
  detail::entry_ptr extended;
  struct kovo_string extended_name, extended_owner;
};

} // namespace

static pax *pax_state(struct kovo_write *a) { return static_cast<pax *>(a->format_data); }

// ---- record building ----

static size_t decimal_digits(uint64_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

static void add_pax_attr_bytes(struct kovo_string *h, std::string_view key, const char *value, size_t vlen) {
  if (vlen > SIZE_MAX / 4 || key.size() > SIZE_MAX / 4) {
    h->failed = true;
    return;
  }
  const size_t n = key.size() + vlen + 3; // space, '=' and newline
  size_t d = decimal_digits(n);
  uint64_t next_power = 1;
  for (size_t i = 0; i < d; ++i) next_power *= 10;
  if (n + d >= next_power) ++d;
  char len[24];
  const auto res = std::to_chars(len, len + sizeof(len), static_cast<uint64_t>(n + d));
  const size_t digits = static_cast<size_t>(res.ptr - len);
  // The whole record in one piece of storage, made once.
  const size_t record = digits + n;
  if (record > SIZE_MAX - 1 - h->length) {
    h->failed = true;
    return;
  }
  if (detail::string_ensure(h, h->length + record + 1) == nullptr) return;
  char *p = h->s + h->length;
  std::memcpy(p, len, digits);
  p += digits;
  *p++ = ' ';
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '=';
  if (vlen > 0) std::memcpy(p, value, vlen);
  p += vlen;
  *p++ = '\n';
  *p = '\0';
  h->length += record;
}

static void add_pax_attr(struct kovo_string *h, std::string_view key, const char *value) {
  add_pax_attr_bytes(h, key, value, std::strlen(value));
}

// GNU tar's form of an attribute name in a SCHILY.xattr key: "%" and "=",
// which would end or confuse the key, as %25 and %3D.
static void schily_xattr_key(struct kovo_string *key, const char *name) {
  detail::strcpy(key, "SCHILY.xattr.");
  for (const char *p = name; *p != '\0'; ++p) {
    if (*p == '%')
      detail::string_append(key, "%25", 3);
    else if (*p == '=')
      detail::string_append(key, "%3D", 3);
    else
      detail::strappend_char(key, *p);
  }
}

static void add_pax_attr_int(struct kovo_string *h, std::string_view key, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *res.ptr = '\0';
  add_pax_attr(h, key, buf);
}

static void add_pax_attr_uint(struct kovo_string *h, std::string_view key, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof(buf) - 1, v);
  *res.ptr = '\0';
  add_pax_attr(h, key, buf);
}

// Seconds, then "." and the nanoseconds with trailing zeros dropped. A pax
// time is one signed decimal number, so a time before the epoch with a
// fraction counts the fraction back from the next second: -2 s plus
// 500000000 ns is -1.5.
static void add_pax_attr_time(struct kovo_string *h, std::string_view key, int64_t sec, long nsec) {
  char buf[40];
  char *p = buf;
  uint64_t ns = static_cast<uint64_t>(nsec) % 1000000000u;
  if (sec < 0 && ns != 0) {
    *p++ = '-';
    p = std::to_chars(p, buf + 24, -(sec + 1)).ptr;
    ns = 1000000000u - ns;
  } else {
    p = std::to_chars(p, buf + 24, sec).ptr;
  }
  if (nsec != 0 && ns != 0) {
    *p++ = '.';
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int last = 8;
    while (last > 0 && frac[last] == '0') --last;
    std::memcpy(p, frac, static_cast<size_t>(last + 1));
    p += last + 1;
  }
  *p = '\0';
  add_pax_attr(h, key, buf);
}

// UTF-8 of a wide text, each code point up to 0x7FFFFFFF in one to six
// bytes; surrogate pairs are joined first and larger values dropped. When
// memory runs out the text is left empty and the string marked failed.
static void wcs_to_utf8(struct kovo_string *out, const wchar_t *w) {
  out->length = 0;
  const size_t wlen = std::wcslen(w);
  if (wlen > (SIZE_MAX - 1) / 6 || detail::string_ensure(out, wlen * 6 + 1) == nullptr) {
    out->failed = true;
    return;
  }
  unsigned char *p = reinterpret_cast<unsigned char *>(out->s);
  for (size_t i = 0; i < wlen; ++i) {
    uint32_t c = static_cast<uint32_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wlen) {
      const uint32_t c2 = static_cast<uint32_t>(w[i + 1]);
      if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
        ++i;
      }
    }
    if (c <= 0x7F) {
      *p++ = static_cast<unsigned char>(c);
    } else if (c <= 0x7FF) {
      *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
      *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c <= 0x1FFFFF) {
      *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c <= 0x3FFFFFF) {
      *p++ = static_cast<unsigned char>(0xF8 | (c >> 24));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 18) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c <= 0x7FFFFFFF) {
      *p++ = static_cast<unsigned char>(0xFC | (c >> 30));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 24) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 18) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  *p = '\0';
  out->length = static_cast<size_t>(reinterpret_cast<char *>(p) - out->s);
}

static bool has_non_ascii(const wchar_t *w) {
  for (; *w != L'\0'; ++w)
    if (static_cast<uint32_t>(*w) >= 128) return true;
  return false;
}

// Whether a multibyte text is printable ASCII only. Every locale's
// character set holds these bytes as themselves, so such a text is its own
// wide form and its own UTF-8, and needs no conversion to tell.
static bool is_plain_ascii(const char *s) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p)
    if (*p < 0x20 || *p > 0x7E) return false;
  return true;
}

// Every byte outside 0x21-0x7E, and '%' and '=', become %XX.
static void url_encode(struct kovo_string *out, const char *in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->length = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p != 0; ++p) {
    if (*p < 0x21 || *p > 0x7E || *p == '%' || *p == '=') {
      detail::strappend_char(out, '%');
      detail::strappend_char(out, kHex[*p >> 4]);
      detail::strappend_char(out, kHex[*p & 0xF]);
    } else {
      detail::strappend_char(out, static_cast<char>(*p));
    }
  }
}

// Standard base64 alphabet, no '=' padding.
static void base64_encode(struct kovo_string *out, const unsigned char *in, size_t len) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->length = 0;
  for (; len >= 3; in += 3, len -= 3) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    detail::strappend_char(out, kDigits[(v >> 18) & 63]);
    detail::strappend_char(out, kDigits[(v >> 12) & 63]);
    detail::strappend_char(out, kDigits[(v >> 6) & 63]);
    detail::strappend_char(out, kDigits[v & 63]);
  }
  if (len == 1) {
    const uint32_t v = uint32_t{in[0]} << 16;
    detail::strappend_char(out, kDigits[(v >> 18) & 63]);
    detail::strappend_char(out, kDigits[(v >> 12) & 63]);
  } else if (len == 2) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8);
    detail::strappend_char(out, kDigits[(v >> 18) & 63]);
    detail::strappend_char(out, kDigits[(v >> 12) & 63]);
    detail::strappend_char(out, kDigits[(v >> 6) & 63]);
  }
}

// ---- names ----

// Drops trailing "/" and "/." and says whether anything was dropped.
static std::string_view strip_trailing_slashes(std::string_view p, bool *stripped) {
  *stripped = false;
  for (;;) {
    if (!p.empty() && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() >= 2 && p.back() == '.' && p[p.size() - 2] == '/') {
      p.remove_suffix(2);
    } else {
      return p;
    }
    *stripped = true;
  }
}

// A name for the ustar header that always fits name and prefix: it keeps
// the leading directories (up to 155 bytes) and the file name, and drops
// middle directories first. `insert`, when given, is placed as a directory
// just before the file name.
static void build_ustar_entry_name(struct kovo_string *dest, std::string_view src, std::string_view insert) {
  dest->length = 0;
  if (detail::string_ensure(dest, src.size() + insert.size() + 3) == nullptr) return;
  if (src.size() < kUstarNameMax && insert.empty()) {
    detail::string_append(dest, src.data(), src.size());
    return;
  }
  bool need_slash = false;
  const std::string_view path = strip_trailing_slashes(src, &need_slash);
  const size_t last_slash = path.rfind('/');
  const size_t fstart = last_slash == std::string_view::npos ? 0 : last_slash + 1;

  size_t room = kUstarNameMax - 1;
  if (need_slash) room -= 1;
  if (!insert.empty()) room -= insert.size() + 2;
  std::string_view fname = path.substr(fstart);
  if (fname.size() > room) fname = fname.substr(0, room);
  const size_t suffix_room = room - fname.size();

  const std::string_view dir = path.substr(0, fstart);
  size_t prefix_len = 0;
  if (!dir.empty()) {
    const size_t limit = dir.size() < kUstarPrefixMax ? dir.size() : kUstarPrefixMax;
    const size_t pos = dir.rfind('/', limit - 1);
    prefix_len = pos == std::string_view::npos ? 0 : pos + 1;
  }
  const std::string_view rest = dir.substr(prefix_len);
  size_t suffix_len = 0;
  if (!rest.empty() && suffix_room > 0) {
    const size_t limit = rest.size() < suffix_room ? rest.size() : suffix_room;
    const size_t pos = rest.rfind('/', limit - 1);
    suffix_len = pos == std::string_view::npos ? 0 : pos + 1;
  }

  detail::string_append(dest, dir.data(), prefix_len);
  detail::string_append(dest, rest.data(), suffix_len);
  if (!insert.empty()) {
    detail::string_append(dest, insert.data(), insert.size());
    detail::strappend_char(dest, '/');
  }
  detail::string_append(dest, fname.data(), fname.size());
  if (need_slash) detail::strappend_char(dest, '/');
}

// The extended header entry's own name: the entry's name with "PaxHeader"
// inserted before the file name.
static void build_pax_attribute_name(struct kovo_string *dest, const char *src) {
  dest->length = 0;
  if (src == nullptr || src[0] == '\0') {
    detail::strcpy(dest, "PaxHeader/blank");
    return;
  }
  bool stripped = false;
  const std::string_view path = strip_trailing_slashes(src, &stripped);
  if (path.empty()) {
    detail::strcpy(dest, "/PaxHeader/rootdir");
    return;
  }
  if (path == ".") {
    detail::strcpy(dest, "PaxHeader/currentdir");
    return;
  }
  build_ustar_entry_name(dest, path, "PaxHeader");
}

// Whether ustar can hold the path by splitting it at a slash.
static bool ustar_can_split(std::string_view path) {
  if (path.size() <= kUstarNameMax) return true;
  return detail::ustar_split(path) != std::string_view::npos;
}

// ---- the header ----

static bool is_big_id(uint32_t id) { return id >= kPaxIdLimit; }

static int no_memory_for_attributes(struct kovo *ar) {
  kovo_set_error(ar, ENOMEM, "Not enough memory for attributes");
  return KOVO_FATAL;
}

static int no_memory_for_pax_data(struct kovo *ar) {
  kovo_set_error(ar, ENOMEM, "Can't allocate pax data");
  return KOVO_FATAL;
}

// Whether an entry now holds `want` as the text a getter gives: a setter
// that ran out of memory leaves the old text or none.
static bool holds(const char *got, std::string_view want) { return got != nullptr && got == want; }

// The text value of a name: UTF-8 from the wide form, or the raw bytes when
// the entry is written with hdrcharset=BINARY or has no wide form. When the
// conversion runs out of memory `utf8` is marked failed and "" is given.
static const char *text_value(struct kovo_string *utf8, const char *mbs, const wchar_t *wcs, bool raw) {
  if (raw || wcs == nullptr) return mbs != nullptr ? mbs : "";
  wcs_to_utf8(utf8, wcs);
  return utf8->c_str();
}

// Only some types can be stored; a directory is stored with a trailing
// slash. KOVO_OK to go on, else the status the header call returns.
static int pax_check_type(struct kovo *ar, struct kovo_entry *entry) {
  if (kovo_entry_hardlink(entry) != nullptr) return KOVO_OK;
  switch (kovo_entry_filetype(entry)) {
  case KOVO_FILETYPE_REG:
  case KOVO_FILETYPE_LNK:
  case KOVO_FILETYPE_FIFO:
  case KOVO_FILETYPE_BLK:
  case KOVO_FILETYPE_CHR:
    return KOVO_OK;
  case KOVO_FILETYPE_DIR:
    return detail::tar_directory_slash(ar, entry, "Can't allocate pax data");
  case KOVO_FILETYPE_SOCK:
    kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
    return KOVO_WARN;
  default:
    kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive this (type=0%lo)",
                   static_cast<unsigned long>(kovo_entry_filetype(entry)));
    return KOVO_WARN;
  }
}

namespace {

// A name of the entry in the forms the writer looks at. A plain ASCII
// name is taken as it is, without asking the entry for a wide form.
struct pax_name {
  const char *mbs = nullptr;
  const wchar_t *wcs = nullptr;
  bool ascii = false;

  // Whether the name can be written as UTF-8.
  bool translatable() const { return ascii || wcs != nullptr; }
  // Whether ustar's fields, which are ASCII, cannot hold it as it is.
  bool needs_record() const { return !ascii && (wcs == nullptr || has_non_ascii(wcs)); }
};

// One entry on its way out: the entry as given, the copy whose names and
// sizes are edited to fit its ustar header (made only when an edit is
// needed; until then `e` is the entry as given), and the records gathered
// for its extended header.
struct pax_job {
  struct kovo_write *a;
  struct kovo *ar;
  struct kovo_entry *original;
  struct kovo_entry *e;   // the entry the ustar header is made from
  detail::entry_ptr copy; // the edited copy, once one is needed
  struct kovo_string *h;  // the records
  int ret = KOVO_OK;
  bool need_extension = false;
  bool out_of_memory = false; // a name could not be had for want of memory

  // The names as the entry had them before any edit. Names whose
  // multibyte form has no wide form cannot become UTF-8: the whole header
  // then carries raw bytes.
  bool hard = false;
  bool raw = false;
  pax_name path, uname, gname, link;
  int64_t mtime = 0;

  // The UTF-8 staging text.
  struct kovo_string utf8;
};

} // namespace

// The entry to edit: the copy, made on the first call. Null when memory
// ran out. The names collected before stay valid: they are the given
// entry's, or the copy's own when it was made before they were collected.
static struct kovo_entry *edited(pax_job &j) {
  if (j.copy == nullptr) {
    j.copy.reset(kovo_entry_clone(j.original));
    if (j.copy == nullptr) return nullptr;
    j.e = j.copy.get();
  }
  return j.e;
}

// The text value of a name: itself when it is plain ASCII, else as
// text_value gives it.
static const char *name_value(pax_job &j, const pax_name &n) {
  if (n.ascii) return n.mbs;
  return text_value(&j.utf8, n.mbs, n.wcs, j.raw);
}

// Takes the names of the entry and decides whether they can be written as
// UTF-8; a name that cannot records a warning and makes the header raw.
static void pax_collect_names(pax_job &j) {
  struct kovo_entry *const e = j.e;
  j.hard = kovo_entry_hardlink(e) != nullptr;
  // A getter's null with errno ENOMEM is memory running out, not a text
  // that cannot be translated.
  const int saved_errno = errno;
  const auto take = [&](pax_name &n, const char *mbs, const wchar_t *(*getter)(struct kovo_entry *)) {
    n.mbs = mbs;
    n.ascii = mbs != nullptr && is_plain_ascii(mbs);
    if (n.ascii) return;
    errno = 0;
    n.wcs = getter(e);
    if (n.wcs == nullptr && errno == ENOMEM) j.out_of_memory = true;
  };
  take(j.path, kovo_entry_pathname(e), kovo_entry_pathname_w);
  take(j.uname, kovo_entry_uname(e), kovo_entry_uname_w);
  take(j.gname, kovo_entry_gname(e), kovo_entry_gname_w);
  take(j.link, j.hard ? kovo_entry_hardlink(e) : kovo_entry_symlink(e),
       j.hard ? kovo_entry_hardlink_w : kovo_entry_symlink_w);
  errno = saved_errno;
  const auto check = [&](const pax_name &n, const char *message) {
    if (n.mbs != nullptr && !n.translatable()) {
      kovo_set_error(j.ar, KOVO_ERRNO_FILE_FORMAT, message, n.mbs);
      j.ret = KOVO_WARN;
      j.raw = true;
    }
  };
  check(j.path, "Can't translate pathname '%s' to UTF-8");
  check(j.uname, "Can't translate uname '%s' to UTF-8");
  check(j.gname, "Can't translate gname '%s' to UTF-8");
  check(j.link, "Can't translate linkpath '%s' to UTF-8");
}

// The path and link target records, when ustar cannot hold them, and the
// names that stand in for them in the ustar header. False when memory ran
// out.
static bool pax_add_name_records(pax_job &j) {
  struct kovo_string *const h = j.h;
  if (j.raw) add_pax_attr(h, "hdrcharset", "BINARY");

  if (j.path.mbs == nullptr && j.path.wcs != nullptr) {
    wcs_to_utf8(&j.utf8, j.path.wcs);
    add_pax_attr(h, "path", j.utf8.c_str());
    struct kovo_entry *const e = edited(j);
    if (e == nullptr) return false;
    kovo_entry_copy_pathname(e, "@WidePath");
    if (!holds(kovo_entry_pathname(e), "@WidePath")) return false;
    j.need_extension = true;
  } else if (j.path.mbs != nullptr && (j.path.needs_record() || !ustar_can_split(j.path.mbs))) {
    // The name is read before the copy is edited: it may be the copy's.
    add_pax_attr(h, "path", name_value(j, j.path));
    struct kovo_string shortened;
    build_ustar_entry_name(&shortened, j.path.mbs, "");
    if (!shortened.ok()) return false;
    struct kovo_entry *const e = edited(j);
    if (e == nullptr) return false;
    kovo_entry_copy_pathname(e, shortened.c_str());
    if (!holds(kovo_entry_pathname(e), shortened.view())) return false;
    j.need_extension = true;
  }

  if (j.link.mbs != nullptr || j.link.wcs != nullptr) {
    const size_t link_len = j.link.mbs != nullptr ? std::strlen(j.link.mbs) : 0;
    if (link_len > kUstarNameMax || j.link.needs_record()) {
      add_pax_attr(h, "linkpath", name_value(j, j.link));
      if (link_len > kUstarNameMax) {
        struct kovo_entry *const e = edited(j);
        if (e == nullptr) return false;
        if (j.hard) {
          kovo_entry_copy_hardlink(e, "././@LongHardLink");
          if (!holds(kovo_entry_hardlink(e), "././@LongHardLink")) return false;
        } else {
          kovo_entry_copy_symlink(e, "././@LongSymLink");
          if (!holds(kovo_entry_symlink(e), "././@LongSymLink")) return false;
        }
      }
      j.need_extension = true;
    }
  }
  return true;
}

// Size, owner and device records for numbers and owner names that ustar
// cannot hold.
static void pax_add_owner_records(pax_job &j) {
  struct kovo_string *const h = j.h;
  struct kovo_entry *const e = j.e;
  // Only regular files carry data. Settle that before the size record, so
  // a link that came with a size never announces data it does not have.
  // The entry as given is told the same size once its header is written.
  if ((j.hard || kovo_entry_filetype(e) != KOVO_FILETYPE_REG) && kovo_entry_size(e) != 0)
    kovo_entry_set_size(e, 0);
  // A GNU incremental directory carries its list of names in a record, as
  // GNU tar writes it in this format. The record alone makes the restricted
  // variant write an extended header, without the full set of records.
  size_t dumpdir_size = 0;
  const void *const dumpdir = !j.hard && kovo_entry_filetype(e) == KOVO_FILETYPE_DIR
                                  ? kovo_entry_gnu_dumpdir(e, &dumpdir_size)
                                  : nullptr;
  if (dumpdir != nullptr) {
    add_pax_attr_bytes(h, "GNU.dumpdir", static_cast<const char *>(dumpdir), dumpdir_size);
  }

  if (static_cast<uint64_t>(kovo_entry_size(e)) >= kPaxSizeLimit) {
    add_pax_attr_int(h, "size", kovo_entry_size(e));
    j.need_extension = true;
  }

  const auto owner_name_needs_record = [](const pax_name &n) {
    return n.mbs != nullptr && (std::strlen(n.mbs) > kPaxOwnerLimit || n.needs_record());
  };
  const uint32_t gid = static_cast<uint32_t>(kovo_entry_gid(e));
  if (is_big_id(gid)) {
    add_pax_attr_int(h, "gid", static_cast<int32_t>(gid));
    j.need_extension = true;
  }
  if (owner_name_needs_record(j.gname)) {
    add_pax_attr(h, "gname", name_value(j, j.gname));
    j.need_extension = true;
  }
  const uint32_t uid = static_cast<uint32_t>(kovo_entry_uid(e));
  if (is_big_id(uid)) {
    add_pax_attr_int(h, "uid", static_cast<int32_t>(uid));
    j.need_extension = true;
  }
  if (owner_name_needs_record(j.uname)) {
    add_pax_attr(h, "uname", name_value(j, j.uname));
    j.need_extension = true;
  }

  const auto type = kovo_entry_filetype(e);
  if (type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR) {
    const uint64_t major = kovo_entry_rdevmajor(e);
    const uint64_t minor = kovo_entry_rdevminor(e);
    if (major >= kPaxIdLimit) {
      add_pax_attr_uint(h, "SCHILY.devmajor", major);
      j.need_extension = true;
    }
    if (minor >= kPaxIdLimit) {
      add_pax_attr_uint(h, "SCHILY.devminor", minor);
      j.need_extension = true;
    }
  }
}

// Each extended attribute twice: URL-encoded name and base64 value under
// KOVO.xattr, and the raw bytes under SCHILY.xattr. False when memory ran
// out.
static bool pax_add_xattr_records(pax_job &j) {
  const char *name;
  const void *value;
  size_t size;
  struct kovo_string key, encoded_name, encoded_value;
  kovo_entry_xattr_reset(j.original);
  while (kovo_entry_xattr_next(j.original, &name, &value, &size) == KOVO_OK) {
    if (name == nullptr) continue;
    url_encode(&encoded_name, name);
    base64_encode(&encoded_value, static_cast<const unsigned char *>(value), value != nullptr ? size : 0);
    detail::strcpy(&key, "KOVO.xattr.");
    detail::strcat(&key, encoded_name.c_str());
    if (!key.ok() || !encoded_name.ok() || !encoded_value.ok()) return false;
    add_pax_attr(j.h, key.view(), encoded_value.c_str());
    // The same attribute as GNU tar and star write it, raw bytes after
    // the key, so that `tar --xattrs -x` restores it too.
    schily_xattr_key(&key, name);
    if (!key.ok()) return false;
    add_pax_attr_bytes(j.h, key.view(), value != nullptr ? static_cast<const char *>(value) : "",
                       value != nullptr ? size : 0);
  }
  return true;
}

// The records an interchange header always carries, and a restricted one
// once it is written at all: times, file flags, ACLs, device and inode,
// link count, extended attributes. False when memory ran out.
static bool pax_add_full_records(pax_job &j) {
  struct kovo_string *const h = j.h;
  struct kovo_entry *const e = j.e;
  const int64_t mtime = j.mtime;
  const long mtime_nsec = kovo_entry_mtime_nsec(e);
  if (mtime < 0 || mtime >= kPaxTimeLimit || mtime_nsec != 0)
    add_pax_attr_time(h, "mtime", mtime, mtime_nsec);
  if (kovo_entry_ctime(e) != 0 || kovo_entry_ctime_nsec(e) != 0)
    add_pax_attr_time(h, "ctime", kovo_entry_ctime(e), kovo_entry_ctime_nsec(e));
  if (kovo_entry_atime(e) != 0 || kovo_entry_atime_nsec(e) != 0)
    add_pax_attr_time(h, "atime", kovo_entry_atime(e), kovo_entry_atime_nsec(e));
  if (kovo_entry_birthtime_is_set(e)) {
    const int64_t birth = kovo_entry_birthtime(e);
    const long birth_nsec = kovo_entry_birthtime_nsec(e);
    if (birth < mtime || (birth == mtime && birth_nsec < mtime_nsec))
      add_pax_attr_time(h, "KOVO.creationtime", birth, birth_nsec);
  }
  const char *const fflags = kovo_entry_fflags_text(e);
  if (fflags != nullptr && fflags[0] != '\0') add_pax_attr(h, "SCHILY.fflags", fflags);

  const auto acl_record = [&](int type, std::string_view key) {
    errno = 0;
    const wchar_t *const acl = kovo_entry_acl_text_w(j.original, type | KOVO_ACL_STYLE_EXTRA_ID);
    if (acl == nullptr) return errno != ENOMEM;
    if (acl[0] != L'\0') {
      wcs_to_utf8(&j.utf8, acl);
      add_pax_attr(h, key, j.utf8.c_str());
    }
    return true;
  };
  if (!acl_record(KOVO_ACL_TYPE_ACCESS, "SCHILY.acl.access") ||
      !acl_record(KOVO_ACL_TYPE_DEFAULT, "SCHILY.acl.default"))
    return false;

  add_pax_attr_uint(h, "SCHILY.dev", static_cast<uint64_t>(kovo_entry_dev(e)));
  add_pax_attr_int(h, "SCHILY.ino", kovo_entry_ino64(e));
  add_pax_attr_uint(h, "SCHILY.nlink", kovo_entry_nlink(e));
  return pax_add_xattr_records(j);
}

// The ustar header of the extended header entry itself: named after the
// entry with "PaxHeader" inserted, its size the records' length, owner and
// time taken from the entry as far as ustar can hold them.
static int pax_extended_header(pax_job &j, char out[layout::block]) {
  struct kovo_entry *const e = j.e;
  pax *const px = pax_state(j.a);
  if (px->extended == nullptr)
    px->extended.reset(kovo_entry_new());
  else
    kovo_entry_clear(px->extended.get());
  if (px->extended == nullptr) return no_memory_for_pax_data(j.ar);
  struct kovo_entry *const x = px->extended.get();
  struct kovo_string &pax_name = px->extended_name;
  detail::string_empty(&pax_name); // a failure of the last entry's is forgotten
  build_pax_attribute_name(&pax_name, kovo_entry_pathname(e));
  if (!pax_name.ok()) return no_memory_for_pax_data(j.ar);
  kovo_entry_copy_pathname(x, pax_name.c_str());
  if (!holds(kovo_entry_pathname(x), pax_name.view())) return no_memory_for_pax_data(j.ar);
  kovo_entry_set_size(x, static_cast<int64_t>(j.h->length));
  const uint32_t xuid = static_cast<uint32_t>(kovo_entry_uid(e));
  const uint32_t xgid = static_cast<uint32_t>(kovo_entry_gid(e));
  kovo_entry_set_uid(x, is_big_id(xuid) ? kPaxIdClamp : xuid);
  kovo_entry_set_gid(x, is_big_id(xgid) ? kPaxIdClamp : xgid);
  kovo_entry_set_mode(x, kovo_entry_mode(e) & ~static_cast<mode_t>(07000));
  // The owner names of the extended header entry itself are cut to the
  // ustar fields; the full names are in its records.
  struct kovo_string &owner = px->extended_owner;
  if (j.uname.mbs != nullptr) {
    detail::strncpy(&owner, kovo_entry_uname(e), kUstarOwnerMax);
    kovo_entry_copy_uname(x, owner.c_str());
    if (!owner.ok() || !holds(kovo_entry_uname(x), owner.view())) return no_memory_for_pax_data(j.ar);
  }
  if (j.gname.mbs != nullptr) {
    detail::strncpy(&owner, kovo_entry_gname(e), kUstarOwnerMax);
    kovo_entry_copy_gname(x, owner.c_str());
    if (!owner.ok() || !holds(kovo_entry_gname(x), owner.view())) return no_memory_for_pax_data(j.ar);
  }
  int64_t xmtime = j.mtime;
  if (xmtime < 0) xmtime = 0;
  if (xmtime > kPaxTimeLimit) xmtime = kPaxTimeLimit;
  kovo_entry_set_mtime(x, static_cast<time_t>(xmtime), 0);
  kovo_entry_set_atime(x, 0, 0);
  kovo_entry_set_ctime(x, 0, 0);
  return detail::write_format_header_ustar(j.a, out, x, layout::type_pax_extended, 1);
}

static int pax_write_header(struct kovo_write *a, struct kovo_entry *entry_original) {
  struct kovo *const ar = &a->archive;
  pax *const px = pax_state(a);
  px->entry_bytes_remaining = 0;
  px->entry_padding = 0;

  const int checked = pax_check_type(ar, entry_original);
  if (checked != KOVO_OK) return checked;

  pax_job j;
  j.a = a;
  j.ar = ar;
  j.original = entry_original;
  j.e = entry_original;
  j.h = &px->pax_header;
  detail::string_empty(j.h);

  // A sparse file (GNU's format 1.0): the ustar header names it
  // "GNUSparseFile.0/" in its directory, and its data starts with the map
  // (the count, then each region's offset and length, a line each),
  // padded to a block, followed by the regions' bytes.
  const int64_t sparse_data = detail::tar_sparse_data_size(entry_original);
  struct kovo_string sparse_map, sparse_name, real_name;
  if (sparse_data >= 0) {
    const int n = kovo_entry_sparse_count(entry_original);
    const auto line = [&](int64_t v) {
      char buf[24];
      const int len = std::snprintf(buf, sizeof(buf), "%lld\n", static_cast<long long>(v));
      detail::string_append(&sparse_map, buf, static_cast<size_t>(len));
    };
    line(n);
    for (int i = 0; i < n; ++i) {
      int64_t offset, length;
      kovo_entry_sparse_get(entry_original, i, &offset, &length);
      line(offset);
      line(length);
    }
    const char *const p = kovo_entry_pathname(j.e);
    const std::string_view path = p != nullptr ? p : "";
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    detail::string_append(&real_name, path.data(), path.size());
    detail::string_append(&sparse_name, path.data(), base);
    detail::string_append(&sparse_name, "GNUSparseFile.0/", 16);
    detail::string_append(&sparse_name, path.data() + base, path.size() - base);
    if (!sparse_map.ok() || !sparse_name.ok() || !real_name.ok() || edited(j) == nullptr)
      return no_memory_for_pax_data(ar);
    kovo_entry_copy_pathname(j.e, sparse_name.c_str());
    if (!holds(kovo_entry_pathname(j.e), sparse_name.view())) return no_memory_for_pax_data(ar);
    const uint64_t map_blocks = (sparse_map.length + layout::block - 1) & ~(uint64_t{layout::block} - 1);
    kovo_entry_set_size(j.e, static_cast<int64_t>(map_blocks) + sparse_data);
  }

  pax_collect_names(j);
  if (j.out_of_memory || !pax_add_name_records(j)) return no_memory_for_attributes(ar);
  pax_add_owner_records(j);

  struct kovo_entry *const e = j.e;
  j.mtime = kovo_entry_mtime(e);
  const char *const fflags = kovo_entry_fflags_text(e);
  if (!j.need_extension &&
      (j.mtime < 0 || j.mtime >= kPaxTimeLimit || (fflags != nullptr && fflags[0] != '\0') ||
       kovo_entry_acl_count(entry_original, KOVO_ACL_TYPE_ACCESS) > 0 ||
       kovo_entry_acl_count(entry_original, KOVO_ACL_TYPE_DEFAULT) > 0 ||
       kovo_entry_xattr_count(entry_original) > 0))
    j.need_extension = true;

  if (ar->kovo_format != KOVO_FORMAT_TAR_PAX_RESTRICTED || j.need_extension) {
    if (!pax_add_full_records(j)) return no_memory_for_attributes(ar);
  }
  if (sparse_data >= 0) {
    add_pax_attr_int(j.h, "GNU.sparse.major", 1);
    add_pax_attr_int(j.h, "GNU.sparse.minor", 0);
    add_pax_attr(j.h, "GNU.sparse.name", real_name.c_str());
    add_pax_attr_int(j.h, "GNU.sparse.realsize", kovo_entry_size(entry_original));
  }
  struct kovo_string *const h = j.h;
  if (!h->ok() || !j.utf8.ok()) return no_memory_for_attributes(ar);

  char ustarbuff[layout::block];
  // Lenient: names were shortened to fit, and numbers that do not fit ustar
  // are carried exactly in the records above.
  if (detail::write_format_header_ustar(a, ustarbuff, e, -1, 0) == KOVO_FATAL) return KOVO_FATAL;

  if (h->length > 0) {
    char paxbuff[layout::block];
    const int r = pax_extended_header(j, paxbuff);
    if (r < KOVO_WARN) return r;
    const uint64_t padding = (0 - static_cast<uint64_t>(h->length)) & (layout::block - 1);
    if (a->compressor.write(a, paxbuff, sizeof(paxbuff)) != KOVO_OK ||
        a->compressor.write(a, h->s, h->length) != KOVO_OK || detail::write_nulls(a, padding) != KOVO_OK) {
      px->entry_bytes_remaining = px->entry_padding = 0;
      return KOVO_FATAL;
    }
  }

  const int w = a->compressor.write(a, ustarbuff, sizeof(ustarbuff));
  if (w != KOVO_OK) return w;

  if (sparse_data >= 0) {
    // The caller writes the regions' bytes; the entry keeps its real size.
    const uint64_t map_padding = (0 - static_cast<uint64_t>(sparse_map.length)) & (layout::block - 1);
    if (a->compressor.write(a, sparse_map.s, sparse_map.length) != KOVO_OK ||
        detail::write_nulls(a, map_padding) != KOVO_OK)
      return KOVO_FATAL;
    px->entry_bytes_remaining = static_cast<uint64_t>(sparse_data);
    px->entry_padding = (0 - px->entry_bytes_remaining) & (layout::block - 1);
    return j.ret;
  }

  const int64_t size = kovo_entry_size(e);
  kovo_entry_set_size(entry_original, size);
  px->entry_bytes_remaining = static_cast<uint64_t>(size);
  px->entry_padding = (0 - px->entry_bytes_remaining) & (layout::block - 1);
  return j.ret;
}

static ssize_t pax_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_ustar_data(a, &pax_state(a)->entry_bytes_remaining, buff, size);
}

static int pax_finish_entry(struct kovo_write *a) {
  pax *const px = pax_state(a);
  return detail::write_ustar_finish_entry(a, &px->entry_bytes_remaining, &px->entry_padding);
}

static int pax_destroy(struct kovo_write *a) {
  delete pax_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops pax_format_ops = {
    .name = "pax",
    .finish = detail::write_ustar_finish,
    .destroy = pax_destroy,
    .finish_entry = pax_finish_entry,
    .write_header = pax_write_header,
    .write_data = pax_write_data,
};

extern "C" int kovo_write_set_format_pax(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *px = new (std::nothrow) pax;
  if (px == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate pax data");
    return KOVO_FATAL;
  }
  a->format_data = px;
  a->pad_uncompressed = 1;
  a->format_ops = &pax_format_ops;
  _a->kovo_format = KOVO_FORMAT_TAR_PAX_INTERCHANGE;
  _a->kovo_format_name = "POSIX pax interchange";
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_pax_restricted(struct kovo *_a) {
  const int r = kovo_write_set_format_pax(_a);
  _a->kovo_format = KOVO_FORMAT_TAR_PAX_RESTRICTED;
  _a->kovo_format_name = "restricted POSIX pax interchange";
  return r;
}
