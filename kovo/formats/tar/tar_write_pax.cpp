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

#include "write/write_private.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string_view>

#include "kovo.h"

namespace {

constexpr uint64_t kPaxSizeLimit = uint64_t{1} << 33;  // 8 GiB: ustar's 11 octal digits
constexpr uint32_t kPaxIdLimit = 01000000;             // 262144: 6 octal digits
constexpr uint32_t kPaxIdClamp = 0777777;
constexpr int64_t kPaxTimeLimit = 2147483647;  // beyond the 32-bit time range
constexpr size_t kUstarNameMax = 100;
constexpr size_t kUstarPrefixMax = 155;
constexpr size_t kUstarOwnerMax = 32;
// An owner name this long or longer goes into the extended header.
constexpr size_t kPaxOwnerLimit = 31;

struct pax {
  uint64_t entry_bytes_remaining;
  uint64_t entry_padding;
  struct kovo_string pax_header;
};

// Frees a kovo_string at scope exit.
struct scoped_string {
  struct kovo_string s = {};
  scoped_string() = default;
  scoped_string(const scoped_string &) = delete;
  scoped_string &operator=(const scoped_string &) = delete;
  ~scoped_string() { detail::string_free(&s); }
  const char *c_str() const { return s.length > 0 ? s.s : ""; }
  std::string_view view() const { return s.length > 0 ? std::string_view(s.s, s.length) : ""; }
};

struct entry_deleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};

}  // namespace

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

static void add_pax_attr_bytes(struct kovo_string *h, std::string_view key, const char *value,
                               size_t vlen) {
  const size_t n = key.size() + vlen + 3;  // space, '=' and newline
  size_t d = decimal_digits(n);
  uint64_t next_power = 1;
  for (size_t i = 0; i < d; ++i)
    next_power *= 10;
  if (n + d >= next_power)
    ++d;
  char len[24];
  const auto res = std::to_chars(len, len + sizeof(len), static_cast<uint64_t>(n + d));
  detail::string_append(h, len, static_cast<size_t>(res.ptr - len));
  detail::strappend_char(h, ' ');
  detail::string_append(h, key.data(), key.size());
  detail::strappend_char(h, '=');
  detail::string_append(h, value, vlen);
  detail::strappend_char(h, '\n');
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
static void add_pax_attr_time(struct kovo_string *h, std::string_view key, int64_t sec,
                              long nsec) {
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
    while (last > 0 && frac[last] == '0')
      --last;
    std::memcpy(p, frac, static_cast<size_t>(last + 1));
    p += last + 1;
  }
  *p = '\0';
  add_pax_attr(h, key, buf);
}

// UTF-8 of a wide text, each code point up to 0x7FFFFFFF in one to six
// bytes; surrogate pairs are joined first and larger values dropped.
static void wcs_to_utf8(struct kovo_string *out, const wchar_t *w) {
  out->length = 0;
  const size_t wlen = std::wcslen(w);
  if (detail::string_ensure(out, wlen * 6 + 1) == nullptr)
    detail::errx(1, "Not enough memory for attributes");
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
    if (static_cast<uint32_t>(*w) >= 128)
      return true;
  return false;
}

// Every byte outside 0x21-0x7E, and '%' and '=', become %XX.
static void url_encode(struct kovo_string *out, const char *in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out->length = 0;
  detail::string_ensure(out, 1);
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
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out->length = 0;
  detail::string_ensure(out, 1);
  out->s[0] = '\0';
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
static void build_ustar_entry_name(struct kovo_string *dest, std::string_view src,
                                   std::string_view insert) {
  dest->length = 0;
  detail::string_ensure(dest, src.size() + insert.size() + 3);
  if (src.size() < kUstarNameMax && insert.empty()) {
    detail::string_append(dest, src.data(), src.size());
    return;
  }
  bool need_slash = false;
  const std::string_view path = strip_trailing_slashes(src, &need_slash);
  const size_t last_slash = path.rfind('/');
  const size_t fstart = last_slash == std::string_view::npos ? 0 : last_slash + 1;

  size_t room = kUstarNameMax - 1;
  if (need_slash)
    room -= 1;
  if (!insert.empty())
    room -= insert.size() + 2;
  std::string_view fname = path.substr(fstart);
  if (fname.size() > room)
    fname = fname.substr(0, room);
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
  if (need_slash)
    detail::strappend_char(dest, '/');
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
  if (path.size() <= kUstarNameMax)
    return true;
  return detail::ustar_split(path) != std::string_view::npos;
}

// ---- the header ----

static bool is_big_id(uint32_t id) { return id >= kPaxIdLimit; }

// The text value of a name: UTF-8 from the wide form, or the raw bytes when
// the entry is written with hdrcharset=BINARY or has no wide form.
static const char *text_value(struct kovo_string *utf8, const char *mbs, const wchar_t *wcs,
                              bool raw) {
  if (raw || wcs == nullptr)
    return mbs != nullptr ? mbs : "";
  wcs_to_utf8(utf8, wcs);
  return utf8->s;
}

static int pax_write_header(struct kovo_write *a, struct kovo_entry *entry_original) {
  struct kovo *const ar = &a->archive;
  pax *const px = pax_state(a);
  px->entry_bytes_remaining = 0;
  px->entry_padding = 0;

  if (kovo_entry_hardlink(entry_original) == nullptr) {
    switch (kovo_entry_filetype(entry_original)) {
      case KOVO_FILETYPE_REG:
      case KOVO_FILETYPE_LNK:
      case KOVO_FILETYPE_FIFO:
      case KOVO_FILETYPE_BLK:
      case KOVO_FILETYPE_CHR:
        break;
      case KOVO_FILETYPE_DIR: {
        const char *const p = kovo_entry_pathname(entry_original);
        const size_t len = p != nullptr ? std::strlen(p) : 0;
        if (len == 0 || p[len - 1] != '/') {
          scoped_string s;
          if (detail::string_ensure(&s.s, len + 2) == nullptr) {
            kovo_set_error(ar, ENOMEM, "Can't allocate pax data");
            return KOVO_FATAL;
          }
          detail::string_append(&s.s, p != nullptr ? p : "", len);
          detail::strappend_char(&s.s, '/');
          kovo_entry_copy_pathname(entry_original, s.s.s);
        }
        break;
      }
      case KOVO_FILETYPE_SOCK:
        kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        return KOVO_WARN;
      default:
        kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, "tar format cannot archive this (type=0%lo)",
                       static_cast<unsigned long>(kovo_entry_filetype(entry_original)));
        return KOVO_WARN;
    }
  }

  std::unique_ptr<kovo_entry, entry_deleter> main_entry(kovo_entry_clone(entry_original));
  if (main_entry == nullptr) {
    kovo_set_error(ar, ENOMEM, "Can't allocate pax data");
    return KOVO_FATAL;
  }
  kovo_entry *const e = main_entry.get();
  struct kovo_string *const h = &px->pax_header;
  h->length = 0;
  int ret = KOVO_OK;

  // Names whose multibyte form has no wide form cannot become UTF-8: the
  // whole header then carries raw bytes.
  const bool hard = kovo_entry_hardlink(e) != nullptr;
  const char *const path_mbs = kovo_entry_pathname(e);
  const wchar_t *path_wcs = kovo_entry_pathname_w(e);
  const char *const uname_mbs = kovo_entry_uname(e);
  const wchar_t *uname_wcs = kovo_entry_uname_w(e);
  const char *const gname_mbs = kovo_entry_gname(e);
  const wchar_t *gname_wcs = kovo_entry_gname_w(e);
  const char *const link_mbs = hard ? kovo_entry_hardlink(e) : kovo_entry_symlink(e);
  const wchar_t *link_wcs = hard ? kovo_entry_hardlink_w(e) : kovo_entry_symlink_w(e);
  // An empty text has no wide form, yet nothing in it needs translating.
  const auto empty_is_translatable = [](const char *mbs, const wchar_t *wcs) {
    return wcs == nullptr && mbs != nullptr && mbs[0] == '\0' ? L"" : wcs;
  };
  path_wcs = empty_is_translatable(path_mbs, path_wcs);
  uname_wcs = empty_is_translatable(uname_mbs, uname_wcs);
  gname_wcs = empty_is_translatable(gname_mbs, gname_wcs);
  link_wcs = empty_is_translatable(link_mbs, link_wcs);
  bool raw = false;
  const auto check = [&](const char *mbs, const wchar_t *wcs, const char *message) {
    if (mbs != nullptr && wcs == nullptr) {
      kovo_set_error(ar, KOVO_ERRNO_FILE_FORMAT, message, mbs);
      ret = KOVO_WARN;
      raw = true;
    }
  };
  check(path_mbs, path_wcs, "Can't translate pathname '%s' to UTF-8");
  check(uname_mbs, uname_wcs, "Can't translate uname '%s' to UTF-8");
  check(gname_mbs, gname_wcs, "Can't translate gname '%s' to UTF-8");
  check(link_mbs, link_wcs, "Can't translate linkpath '%s' to UTF-8");

  // The getters' pointers die when a field changes: keep copies of what is
  // still needed after the main entry is edited.
  scoped_string path_copy, link_copy, utf8;
  if (path_mbs != nullptr)
    detail::strcpy(&path_copy.s, path_mbs);
  if (link_mbs != nullptr)
    detail::strcpy(&link_copy.s, link_mbs);

  bool need_extension = false;
  if (raw)
    add_pax_attr(h, "hdrcharset", "BINARY");

  if (path_mbs == nullptr && path_wcs != nullptr) {
    wcs_to_utf8(&utf8.s, path_wcs);
    add_pax_attr(h, "path", utf8.s.s);
    kovo_entry_copy_pathname(e, "@WidePath");
    need_extension = true;
  } else if (path_mbs != nullptr &&
             (path_wcs == nullptr || has_non_ascii(path_wcs) || !ustar_can_split(path_mbs))) {
    add_pax_attr(h, "path", text_value(&utf8.s, path_mbs, path_wcs, raw));
    scoped_string shortened;
    build_ustar_entry_name(&shortened.s, path_copy.view(), "");
    kovo_entry_copy_pathname(e, shortened.c_str());
    need_extension = true;
  }

  if (link_mbs != nullptr || link_wcs != nullptr) {
    const size_t link_len = link_mbs != nullptr ? link_copy.s.length : 0;
    if (link_len > kUstarNameMax || link_wcs == nullptr || has_non_ascii(link_wcs)) {
      add_pax_attr(h, "linkpath", text_value(&utf8.s, link_copy.c_str(), link_wcs, raw));
      if (link_len > kUstarNameMax) {
        if (hard)
          kovo_entry_copy_hardlink(e, "././@LongHardLink");
        else
          kovo_entry_copy_symlink(e, "././@LongSymLink");
      }
      need_extension = true;
    }
  }

  // Only regular files carry data. Settle that before the size record, so
  // a link that came with a size never announces data it does not have.
  if (hard || kovo_entry_filetype(e) != KOVO_FILETYPE_REG)
    kovo_entry_set_size(e, 0);

  if (static_cast<uint64_t>(kovo_entry_size(e)) >= kPaxSizeLimit) {
    add_pax_attr_int(h, "size", kovo_entry_size(e));
    need_extension = true;
  }

  const auto owner_name_needs_record = [](const char *mbs, const wchar_t *wcs) {
    return mbs != nullptr &&
           (std::strlen(mbs) > kPaxOwnerLimit || wcs == nullptr || has_non_ascii(wcs));
  };
  const uint32_t gid = static_cast<uint32_t>(kovo_entry_gid(e));
  if (is_big_id(gid)) {
    add_pax_attr_int(h, "gid", static_cast<int32_t>(gid));
    need_extension = true;
  }
  if (owner_name_needs_record(gname_mbs, gname_wcs)) {
    add_pax_attr(h, "gname", text_value(&utf8.s, gname_mbs, gname_wcs, raw));
    need_extension = true;
  }
  const uint32_t uid = static_cast<uint32_t>(kovo_entry_uid(e));
  if (is_big_id(uid)) {
    add_pax_attr_int(h, "uid", static_cast<int32_t>(uid));
    need_extension = true;
  }
  if (owner_name_needs_record(uname_mbs, uname_wcs)) {
    add_pax_attr(h, "uname", text_value(&utf8.s, uname_mbs, uname_wcs, raw));
    need_extension = true;
  }

  const auto type = kovo_entry_filetype(e);
  if (type == KOVO_FILETYPE_BLK || type == KOVO_FILETYPE_CHR) {
    const uint64_t major = kovo_entry_rdevmajor(e);
    const uint64_t minor = kovo_entry_rdevminor(e);
    if (major >= kPaxIdLimit) {
      add_pax_attr_uint(h, "SCHILY.devmajor", major);
      need_extension = true;
    }
    if (minor >= kPaxIdLimit) {
      add_pax_attr_uint(h, "SCHILY.devminor", minor);
      need_extension = true;
    }
  }

  const int64_t mtime = kovo_entry_mtime(e);
  const char *const fflags = kovo_entry_fflags_text(e);
  if (!need_extension &&
      (mtime < 0 || mtime >= kPaxTimeLimit || (fflags != nullptr && fflags[0] != '\0') ||
       kovo_entry_acl_count(entry_original, KOVO_ACL_TYPE_ACCESS) > 0 ||
       kovo_entry_acl_count(entry_original, KOVO_ACL_TYPE_DEFAULT) > 0 ||
       kovo_entry_xattr_count(entry_original) > 0))
    need_extension = true;

  if (ar->kovo_format != KOVO_FORMAT_TAR_PAX_RESTRICTED || need_extension) {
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
    if (fflags != nullptr && fflags[0] != '\0')
      add_pax_attr(h, "SCHILY.fflags", fflags);

    const wchar_t *acl =
        kovo_entry_acl_text_w(entry_original, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_STYLE_EXTRA_ID);
    if (acl != nullptr && acl[0] != L'\0') {
      wcs_to_utf8(&utf8.s, acl);
      add_pax_attr(h, "SCHILY.acl.access", utf8.s.s);
    }
    acl = kovo_entry_acl_text_w(entry_original, KOVO_ACL_TYPE_DEFAULT | KOVO_ACL_STYLE_EXTRA_ID);
    if (acl != nullptr && acl[0] != L'\0') {
      wcs_to_utf8(&utf8.s, acl);
      add_pax_attr(h, "SCHILY.acl.default", utf8.s.s);
    }

    add_pax_attr_uint(h, "SCHILY.dev", static_cast<uint64_t>(kovo_entry_dev(e)));
    add_pax_attr_int(h, "SCHILY.ino", kovo_entry_ino64(e));
    add_pax_attr_uint(h, "SCHILY.nlink", kovo_entry_nlink(e));

    kovo_entry_xattr_reset(entry_original);
    const char *name;
    const void *value;
    size_t size;
    scoped_string key, encoded_name, encoded_value;
    while (kovo_entry_xattr_next(entry_original, &name, &value, &size) == KOVO_OK) {
      if (name == nullptr)
        continue;
      url_encode(&encoded_name.s, name);
      base64_encode(&encoded_value.s, static_cast<const unsigned char *>(value),
                    value != nullptr ? size : 0);
      detail::strcpy(&key.s, "KOVO.xattr.");
      detail::string_append(&key.s, encoded_name.s.s, encoded_name.s.length);
      add_pax_attr(h, key.view(), encoded_value.s.s);
      // The same attribute as GNU tar and star write it, raw bytes after
      // the key, so that `tar --xattrs -x` restores it too.
      schily_xattr_key(&key.s, name);
      add_pax_attr_bytes(h, key.view(), value != nullptr ? static_cast<const char *>(value) : "",
                         value != nullptr ? size : 0);
    }
  }

  char ustarbuff[512];
  // Lenient: names were shortened to fit, and numbers that do not fit ustar
  // are carried exactly in the records above.
  detail::write_format_header_ustar(a, ustarbuff, e, -1, 0);

  if (h->length > 0) {
    std::unique_ptr<kovo_entry, entry_deleter> pax_entry(kovo_entry_new());
    if (pax_entry == nullptr) {
      kovo_set_error(ar, ENOMEM, "Can't allocate pax data");
      return KOVO_FATAL;
    }
    kovo_entry *const x = pax_entry.get();
    scoped_string pax_name;
    build_pax_attribute_name(&pax_name.s, kovo_entry_pathname(e));
    kovo_entry_copy_pathname(x, pax_name.c_str());
    kovo_entry_set_size(x, static_cast<int64_t>(h->length));
    const uint32_t xuid = static_cast<uint32_t>(kovo_entry_uid(e));
    const uint32_t xgid = static_cast<uint32_t>(kovo_entry_gid(e));
    kovo_entry_set_uid(x, is_big_id(xuid) ? kPaxIdClamp : xuid);
    kovo_entry_set_gid(x, is_big_id(xgid) ? kPaxIdClamp : xgid);
    kovo_entry_set_mode(x, kovo_entry_mode(e) & ~static_cast<mode_t>(07000));
    // The owner names of the extended header entry itself are cut to the
    // ustar fields; the full names are in its records.
    scoped_string owner;
    if (uname_mbs != nullptr) {
      detail::strncpy(&owner.s, kovo_entry_uname(e), kUstarOwnerMax);
      kovo_entry_copy_uname(x, owner.c_str());
    }
    if (gname_mbs != nullptr) {
      detail::strncpy(&owner.s, kovo_entry_gname(e), kUstarOwnerMax);
      kovo_entry_copy_gname(x, owner.c_str());
    }
    int64_t xmtime = mtime;
    if (xmtime < 0)
      xmtime = 0;
    if (xmtime > kPaxTimeLimit)
      xmtime = kPaxTimeLimit;
    kovo_entry_set_mtime(x, static_cast<time_t>(xmtime), 0);
    kovo_entry_set_atime(x, 0, 0);
    kovo_entry_set_ctime(x, 0, 0);

    char paxbuff[512];
    const int r = detail::write_format_header_ustar(a, paxbuff, x, 'x', 1);
    if (r < KOVO_WARN)
      return r;
    const uint64_t padding = (0 - static_cast<uint64_t>(h->length)) & 511;
    if (a->compressor.write(a, paxbuff, sizeof(paxbuff)) != KOVO_OK ||
        a->compressor.write(a, h->s, h->length) != KOVO_OK || detail::write_nulls(a, padding) != KOVO_OK) {
      px->entry_bytes_remaining = px->entry_padding = 0;
      return KOVO_FATAL;
    }
  }

  const int w = a->compressor.write(a, ustarbuff, sizeof(ustarbuff));
  if (w != KOVO_OK)
    return w;

  const int64_t size = kovo_entry_size(e);
  kovo_entry_set_size(entry_original, size);
  px->entry_bytes_remaining = static_cast<uint64_t>(size);
  px->entry_padding = (0 - px->entry_bytes_remaining) & 511;
  return ret;
}

static ssize_t pax_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_ustar_data(a, &pax_state(a)->entry_bytes_remaining, buff, size);
}

static int pax_finish_entry(struct kovo_write *a) {
  pax *const px = pax_state(a);
  return detail::write_ustar_finish_entry(a, &px->entry_bytes_remaining, &px->entry_padding);
}

static int pax_destroy(struct kovo_write *a) {
  pax *const px = pax_state(a);
  if (px != nullptr) {
    detail::string_free(&px->pax_header);
    std::free(px);
  }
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
  auto *px = static_cast<pax *>(std::calloc(1, sizeof(pax)));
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
