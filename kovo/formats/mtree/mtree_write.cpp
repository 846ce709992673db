// mtree writer: instead of an archive, a specification of the entries, one
// text line each: the name and the selected keywords, optionally with the
// POSIX cksum and digests (MD5, RIPEMD-160, SHA-1, SHA-256, SHA-384,
// SHA-512) of a regular file's data. "/set" lines can carry the owner,
// mode, type and flags that a directory's files share ("use-set"); lines
// can be laid out indented and wrapped at 80 columns ("indent"); "dironly"
// lists directories alone.
//
// Names, owner names, flag texts and link targets are written with every
// byte outside the printable ASCII range, and the space, "#", "=" and
// backslash, as a backslash and three octal digits, which mtree readers
// decode.
//
// A directory whose name has no "/" would make readers descend into it
// and take the names of the lines after it as relative to it; such a line
// is followed by "..", which climbs back, so every name reads back as it
// was written.
//
// The output is text: it is handed on in pieces of more than 32 KiB and
// the last block is not padded.

#include "core/core.h"
#include "core/core_hash.h"
#include "core/core_raii.h"
#include "formats/mtree/mtree_keywords.h"
#include "write/write_private.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "kovo.h"

namespace {

// Keyword bits: the selected keys, the sums being computed, and the keys a
// "/set" line covers.
enum : unsigned {
  F_CKSUM = 0x00000001,
  F_DEV = 0x00000002,
  F_FLAGS = 0x00000004,
  F_GID = 0x00000008,
  F_GNAME = 0x00000010,
  F_MD5 = 0x00000020,
  F_MODE = 0x00000040,
  F_NLINK = 0x00000080,
  F_RMD160 = 0x00000100,
  F_SHA1 = 0x00000200,
  F_SIZE = 0x00000400,
  F_SLINK = 0x00000800,
  F_TIME = 0x00001000,
  F_TYPE = 0x00002000,
  F_UID = 0x00004000,
  F_UNAME = 0x00008000,
  F_SHA256 = 0x00010000,
  F_SHA384 = 0x00020000,
  F_SHA512 = 0x00040000,
  F_ALL = 0x0007ffff,
};

constexpr unsigned kDefaultKeys = F_DEV | F_FLAGS | F_GID | F_GNAME | F_SLINK | F_MODE | F_NLINK | F_SIZE |
                                  F_TIME | F_TYPE | F_UID | F_UNAME;
// The keys a "/set" line may carry.
constexpr unsigned kSetKeys = F_FLAGS | F_GID | F_GNAME | F_NLINK | F_MODE | F_TYPE | F_UID | F_UNAME;

// Output is handed to the block layer once more than this is collected.
constexpr size_t kFlushSize = 32768;

// Indented layout: names take 16 columns, keywords at most 62 bytes a line
// (16 + 62 and " \" make 80 columns).
constexpr size_t kNameColumns = 16;
constexpr size_t kKeywordWidth = 62;

struct option_name {
  std::string_view name;
  unsigned keys;
};

constexpr option_name kKeyOptions[] = {
    {"all", F_ALL},       {"cksum", F_CKSUM},
    {"device", F_DEV},    {"flags", F_FLAGS},
    {"gid", F_GID},       {"gname", F_GNAME},
    {"link", F_SLINK},    {"md5", F_MD5},
    {"md5digest", F_MD5}, {"mode", F_MODE},
    {"nlink", F_NLINK},   {"ripemd160digest", F_RMD160},
    {"rmd160", F_RMD160}, {"rmd160digest", F_RMD160},
    {"sha1", F_SHA1},     {"sha1digest", F_SHA1},
    {"sha256", F_SHA256}, {"sha256digest", F_SHA256},
    {"sha384", F_SHA384}, {"sha384digest", F_SHA384},
    {"sha512", F_SHA512}, {"sha512digest", F_SHA512},
    {"size", F_SIZE},     {"time", F_TIME},
    {"type", F_TYPE},     {"uid", F_UID},
    {"uname", F_UNAME},
};

// The digests in the order they are written.
struct digest_kind {
  unsigned key;
  kovo_hash_algorithm algorithm;
  std::string_view keyword;
  const char *label; // for messages
};

constexpr digest_kind kDigests[] = {
    {F_MD5, kovo_hash_algorithm::md5, " md5digest=", "MD5"},
    {F_RMD160, kovo_hash_algorithm::rmd160, " rmd160digest=", "RIPEMD-160"},
    {F_SHA1, kovo_hash_algorithm::sha1, " sha1digest=", "SHA-1"},
    {F_SHA256, kovo_hash_algorithm::sha256, " sha256digest=", "SHA-256"},
    {F_SHA384, kovo_hash_algorithm::sha384, " sha384digest=", "SHA-384"},
    {F_SHA512, kovo_hash_algorithm::sha512, " sha512digest=", "SHA-512"},
};
constexpr size_t kDigestCount = sizeof(kDigests) / sizeof(kDigests[0]);

// The POSIX cksum CRC: polynomial 0x04C11DB7, most significant bit first.
constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0x04C11DB7u);

struct set_state {
  bool output = false;    // "use-set"
  bool processed = false; // a "/set" line has been written
  kovo_string parent;
  unsigned type = 0; // file type the "/set" line gave
  unsigned keys = 0; // keys the "/set" lines cover
  int64_t uid = 0;
  int64_t gid = 0;
  kovo_string uname; // the names the "/set" lines gave
  kovo_string gname;
  mode_t mode = 0;
  unsigned long fflags_set = 0;
  unsigned long fflags_clear = 0;
};

struct mtree_writer {
  detail::entry_ptr entry; // the entry between its header and its finish
  kovo_string ebuf;        // an entry line before it is laid out ("indent")
  kovo_string buf;         // output not yet handed on
  bool first = true;       // "#mtree" is still to be written
  uint64_t entry_bytes_remaining = 0;
  set_state set;
  unsigned compute_sum = 0;
  uint32_t crc = 0;
  uint64_t crc_len = 0;
  kovo_hash digests[kDigestCount]; // md5, rmd160, sha1, sha256, sha384, sha512
  unsigned keys = kDefaultKeys;
  bool dironly = false;
  bool indent = false;
};

} // namespace

static mtree_writer *writer_of(struct kovo_write *a) { return static_cast<mtree_writer *>(a->format_data); }

// Appends `text` with every byte that mtree readers would take apart
// written as a backslash and three octal digits.
static void append_quoted(kovo_string *s, const char *text) {
  if (text == nullptr) return;
  const char *run = text;
  for (const char *p = text;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\0') {
      detail::string_append(s, run, static_cast<size_t>(p - run));
      return;
    }
    if (c >= 0x21 && c <= 0x7e && c != '#' && c != '=' && c != '\\') continue;
    detail::string_append(s, run, static_cast<size_t>(p - run));
    const char esc[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
    detail::string_append(s, esc, sizeof(esc));
    run = p + 1;
  }
}

static bool is_dir(unsigned type) { return type == KOVO_FILETYPE_DIR; }

// Whether an entry's owner name is the one a "/set" line gave.
static bool same_name(const char *name, const kovo_string &set_name) {
  return name != nullptr && set_name.length > 0 && std::strcmp(name, set_name.s) == 0;
}

// Regular files, and anything of a type the format has no word for, are
// written as files.
static bool is_file_like(unsigned type) {
  switch (type) {
  case KOVO_FILETYPE_LNK:
  case KOVO_FILETYPE_SOCK:
  case KOVO_FILETYPE_CHR:
  case KOVO_FILETYPE_BLK:
  case KOVO_FILETYPE_FIFO:
  case KOVO_FILETYPE_DIR:
    return false;
  default:
    return true;
  }
}

/* ---- options --------------------------------------------------------------- */

static int mtree_options(struct kovo_write *a, const char *key, const char *value) {
  mtree_writer *const w = writer_of(a);
  const std::string_view k = key;
  const bool on = value != nullptr;
  if (k == "dironly") {
    w->dironly = on;
    return KOVO_OK;
  }
  if (k == "indent") {
    w->indent = on;
    return KOVO_OK;
  }
  if (k == "use-set") {
    w->set.output = on;
    return KOVO_OK;
  }
  for (const option_name &o : kKeyOptions) {
    if (o.name != k) continue;
    if (on)
      w->keys |= o.keys;
    else
      w->keys &= ~o.keys;
    return KOVO_OK;
  }
  return KOVO_WARN;
}

/* ---- header ---------------------------------------------------------------- */

// Writes "/unset" and "/set" lines when a regular file (or, with dironly,
// a directory) starts a new directory, so that the lines after them can
// leave out what the "/set" line carries. False when out of memory.
static bool global_settings(mtree_writer *w, kovo_entry *entry) {
  const unsigned type = kovo_entry_filetype(entry);
  if (w->dironly ? !is_dir(type) : !is_file_like(type)) return true;

  const char *const p = kovo_entry_pathname(entry);
  const char *const path = p != nullptr ? p : "";
  const char *const slash = std::strrchr(path, '/');
  const size_t dirlen = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
  kovo_string &parent = w->set.parent;
  if (w->set.processed) {
    if (dirlen == 0) {
      if (parent.length == 0) return true;
      detail::string_empty(&parent);
    } else {
      if (parent.length >= dirlen && std::memcmp(parent.s, path, dirlen) == 0) return true;
      detail::strncpy(&parent, path, dirlen);
    }
  } else {
    detail::strncpy(&parent, path, dirlen);
  }
  if (!parent.ok()) return false;

  const int64_t uid = static_cast<int64_t>(kovo_entry_uid(entry));
  const int64_t gid = static_cast<int64_t>(kovo_entry_gid(entry));
  const mode_t mode = kovo_entry_mode(entry) & 07777;
  unsigned long fset = 0;
  unsigned long fclear = 0;
  kovo_entry_fflags(entry, &fset, &fclear);

  const char *const uname = kovo_entry_uname(entry);
  const char *const gname = kovo_entry_gname(entry);
  unsigned keys = w->keys & kSetKeys;
  if (w->set.processed) {
    keys &= ~F_TYPE;
    if (uid == w->set.uid) keys &= ~F_UID;
    if (same_name(uname, w->set.uname)) keys &= ~F_UNAME;
    if (gid == w->set.gid) keys &= ~F_GID;
    if (same_name(gname, w->set.gname)) keys &= ~F_GNAME;
    if (mode == w->set.mode) keys &= ~F_MODE;
    if (fset == w->set.fflags_set && fclear == w->set.fflags_clear) keys &= ~F_FLAGS;
  }

  kovo_string setstr;
  kovo_string unsetstr;
  unsigned dropped = 0; // keys no longer covered
  if (keys & F_TYPE) {
    w->set.type = w->dironly ? KOVO_FILETYPE_DIR : KOVO_FILETYPE_REG;
    detail::strcat(&setstr, w->dironly ? " type=dir" : " type=file");
  }
  if (keys & F_UNAME) {
    if (uname != nullptr) {
      detail::strcat(&setstr, " uname=");
      append_quoted(&setstr, uname);
      detail::strcpy(&w->set.uname, uname);
    } else {
      if (w->set.keys & F_UNAME) detail::strcat(&unsetstr, " uname");
      keys &= ~F_UNAME;
      dropped |= F_UNAME;
      detail::string_empty(&w->set.uname);
    }
  }
  if (keys & F_UID) {
    detail::string_sprintf(&setstr, " uid=%jd", static_cast<intmax_t>(uid));
    w->set.uid = uid;
  }
  if (keys & F_GNAME) {
    if (gname != nullptr) {
      detail::strcat(&setstr, " gname=");
      append_quoted(&setstr, gname);
      detail::strcpy(&w->set.gname, gname);
    } else {
      if (w->set.keys & F_GNAME) detail::strcat(&unsetstr, " gname");
      keys &= ~F_GNAME;
      dropped |= F_GNAME;
      detail::string_empty(&w->set.gname);
    }
  }
  if (keys & F_GID) {
    detail::string_sprintf(&setstr, " gid=%jd", static_cast<intmax_t>(gid));
    w->set.gid = gid;
  }
  if (keys & F_MODE) {
    detail::string_sprintf(&setstr, " mode=%o", static_cast<unsigned>(mode));
    w->set.mode = mode;
  }
  if (keys & F_FLAGS) {
    if (const char *text = kovo_entry_fflags_text(entry); text != nullptr) {
      detail::strcat(&setstr, " flags=");
      append_quoted(&setstr, text);
      w->set.fflags_set = fset;
      w->set.fflags_clear = fclear;
    } else {
      if (w->set.keys & F_FLAGS) detail::strcat(&unsetstr, " flags");
      keys &= ~F_FLAGS;
      dropped |= F_FLAGS;
    }
  }

  if (!setstr.ok() || !unsetstr.ok() || !w->set.uname.ok() || !w->set.gname.ok()) return false;
  if (unsetstr.length > 0) detail::string_sprintf(&w->buf, "/unset%s\n", unsetstr.s);
  if (setstr.length > 0) detail::string_sprintf(&w->buf, "/set%s\n", setstr.s);
  w->set.keys = (w->set.keys | keys) & ~dropped;
  w->set.processed = true;
  if (w->dironly) w->set.output = false;
  return true;
}

// Whether every text of `from` that the lines use came through the copy
// `to`: a clone that lost one ran out of memory.
static bool texts_kept(kovo_entry *from, kovo_entry *to) {
  const auto kept = [](const char *a, const char *b) { return a == nullptr || b != nullptr; };
  return kept(kovo_entry_pathname(from), kovo_entry_pathname(to)) &&
         kept(kovo_entry_uname(from), kovo_entry_uname(to)) &&
         kept(kovo_entry_gname(from), kovo_entry_gname(to)) &&
         kept(kovo_entry_symlink(from), kovo_entry_symlink(to)) &&
         kept(kovo_entry_fflags_text(from), kovo_entry_fflags_text(to));
}

static int mtree_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  mtree_writer *const w = writer_of(a);
  w->entry.reset(kovo_entry_clone(entry));
  if (w->entry == nullptr || !texts_kept(entry, w->entry.get())) {
    w->entry.reset();
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate mtree data");
    return KOVO_FATAL;
  }
  kovo_entry *const e = w->entry.get();
  if (w->first) {
    w->first = false;
    detail::strcat(&w->buf, "#mtree\n");
  }
  if (w->set.output && !global_settings(w, e)) return detail::out_of_memory(&a->archive);

  detail::string_empty(&w->ebuf);
  const unsigned type = kovo_entry_filetype(e);
  if (!w->dironly || is_dir(type)) append_quoted(w->indent ? &w->ebuf : &w->buf, kovo_entry_pathname(e));
  if (!w->buf.ok() || !w->ebuf.ok()) return detail::out_of_memory(&a->archive);

  const int64_t size = kovo_entry_size(e);
  w->entry_bytes_remaining = size > 0 ? static_cast<uint64_t>(size) : 0;
  w->compute_sum = 0;
  if (type != KOVO_FILETYPE_REG) return KOVO_OK;
  if (w->keys & F_CKSUM) {
    w->compute_sum |= F_CKSUM;
    w->crc = 0;
    w->crc_len = 0;
  }
  for (size_t i = 0; i < kDigestCount; ++i) {
    if ((w->keys & kDigests[i].key) == 0) continue;
    if (!w->digests[i].init(kDigests[i].algorithm)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't compute the %s digest", kDigests[i].label);
      return KOVO_FATAL;
    }
    w->compute_sum |= kDigests[i].key;
  }
  return KOVO_OK;
}

/* ---- data ------------------------------------------------------------------ */

static ssize_t mtree_write_data(struct kovo_write *a, const void *buff, size_t size) {
  mtree_writer *const w = writer_of(a);
  const size_t n = size < w->entry_bytes_remaining ? size : static_cast<size_t>(w->entry_bytes_remaining);
  w->entry_bytes_remaining -= n;
  if (w->dironly || w->compute_sum == 0) return static_cast<ssize_t>(n);
  const auto *p = static_cast<const unsigned char *>(buff);
  if (w->compute_sum & F_CKSUM) {
    uint32_t crc = w->crc;
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ p[i]];
    w->crc = crc;
    w->crc_len += n;
  }
  for (size_t i = 0; i < kDigestCount; ++i)
    if (w->compute_sum & kDigests[i].key) w->digests[i].update(p, n);
  return static_cast<ssize_t>(n);
}

/* ---- finishing an entry --------------------------------------------------- */

// Lays out one entry line of `line` ("name keyword ...\n") indented: the
// name in 16 columns, the keywords after it, wrapped with continuations
// so that a line of keywords stays within 62 bytes unless one keyword
// alone is longer.
static void indent_line(kovo_string *out, std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const size_t name_end = std::min(line.find(' '), line.size());
  const std::string_view name = line.substr(0, name_end);
  std::string_view rest = line.substr(name_end);
  detail::string_append(out, name.data(), name.size());
  static constexpr char kSpaces[kNameColumns + 1] = "                ";
  static constexpr std::string_view kBreak = " \\\n";
  if (rest.empty()) {
    detail::strappend_char(out, '\n');
    return;
  }
  if (name.size() < kNameColumns) {
    detail::string_append(out, kSpaces, kNameColumns - name.size());
  } else {
    detail::string_append(out, kBreak.data(), kBreak.size());
    detail::string_append(out, kSpaces, kNameColumns);
  }
  size_t width = 0; // bytes of keywords on the current output line
  while (!rest.empty()) {
    rest.remove_prefix(1); // the space before the keyword
    const size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view keyword = rest.substr(0, end);
    rest.remove_prefix(end);
    if (width > 0 && width + 1 + keyword.size() > kKeywordWidth) {
      detail::string_append(out, kBreak.data(), kBreak.size());
      detail::string_append(out, kSpaces, kNameColumns);
      width = 0;
    } else if (width > 0) {
      detail::strappend_char(out, ' ');
      ++width;
    }
    detail::string_append(out, keyword.data(), keyword.size());
    width += keyword.size();
  }
  detail::strappend_char(out, '\n');
}

static int flush(struct kovo_write *a, mtree_writer *w) {
  if (!w->buf.ok()) return detail::out_of_memory(&a->archive);
  if (w->buf.length == 0) return KOVO_OK;
  const int r = a->compressor.write(a, w->buf.s, w->buf.length);
  detail::string_empty(&w->buf);
  return r == KOVO_OK ? KOVO_OK : KOVO_FATAL;
}

static int mtree_finish_entry(struct kovo_write *a) {
  mtree_writer *const w = writer_of(a);
  const detail::entry_ptr owned = std::move(w->entry);
  kovo_entry *const entry = owned.get();
  if (entry == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "Finished entry without being open first.");
    return KOVO_FATAL;
  }
  const unsigned type = kovo_entry_filetype(entry);
  if (w->dironly && !is_dir(type)) return KOVO_OK;

  unsigned keys = w->keys;
  const unsigned covered = w->set.keys;
  const int64_t uid = static_cast<int64_t>(kovo_entry_uid(entry));
  const int64_t gid = static_cast<int64_t>(kovo_entry_gid(entry));
  const mode_t mode = kovo_entry_mode(entry) & 07777;
  if (w->set.processed) {
    unsigned long fset = 0;
    unsigned long fclear = 0;
    kovo_entry_fflags(entry, &fset, &fclear);
    if (uid == w->set.uid) keys &= ~(covered & F_UID);
    if (same_name(kovo_entry_uname(entry), w->set.uname)) keys &= ~(covered & F_UNAME);
    if (gid == w->set.gid) keys &= ~(covered & F_GID);
    if (same_name(kovo_entry_gname(entry), w->set.gname)) keys &= ~(covered & F_GNAME);
    if (fset == w->set.fflags_set && fclear == w->set.fflags_clear) keys &= ~(covered & F_FLAGS);
    if (mode == w->set.mode) keys &= ~(covered & F_MODE);
    if ((covered & F_TYPE) != 0 && ((w->set.type == KOVO_FILETYPE_DIR && is_dir(type)) ||
                                    (w->set.type == KOVO_FILETYPE_REG && is_file_like(type))))
      keys &= ~F_TYPE;
  }

  kovo_string *const s = w->indent ? &w->ebuf : &w->buf;
  if ((keys & F_NLINK) && kovo_entry_nlink(entry) != 1 && !is_dir(type))
    detail::string_sprintf(s, " nlink=%u", kovo_entry_nlink(entry));
  if (const char *name = kovo_entry_gname(entry); (keys & F_GNAME) && name != nullptr) {
    detail::strcat(s, " gname=");
    append_quoted(s, name);
  }
  if (const char *name = kovo_entry_uname(entry); (keys & F_UNAME) && name != nullptr) {
    detail::strcat(s, " uname=");
    append_quoted(s, name);
  }
  if (const char *text = kovo_entry_fflags_text(entry); (keys & F_FLAGS) && text != nullptr) {
    detail::strcat(s, " flags=");
    append_quoted(s, text);
  }
  if (keys & F_TIME)
    detail::string_sprintf(s, " time=%jd.%jd", static_cast<intmax_t>(kovo_entry_mtime(entry)),
                           static_cast<intmax_t>(kovo_entry_mtime_nsec(entry)));
  if (keys & F_MODE) detail::string_sprintf(s, " mode=%o", static_cast<unsigned>(mode));
  if (keys & F_GID) detail::string_sprintf(s, " gid=%jd", static_cast<intmax_t>(gid));
  if (keys & F_UID) detail::string_sprintf(s, " uid=%jd", static_cast<intmax_t>(uid));

  const auto device = [&] {
    if (keys & F_DEV)
      detail::string_sprintf(s, " device=native,%d,%d", static_cast<int>(kovo_entry_rdevmajor(entry)),
                             static_cast<int>(kovo_entry_rdevminor(entry)));
  };
  if (keys & F_TYPE) detail::string_sprintf(s, " type=%s", detail::mtree_keywords::word_of(type));
  switch (type) {
  case KOVO_FILETYPE_LNK:
    if (keys & F_SLINK) {
      detail::strcat(s, " link=");
      append_quoted(s, kovo_entry_symlink(entry));
    }
    break;
  case KOVO_FILETYPE_CHR:
  case KOVO_FILETYPE_BLK:
    device();
    break;
  case KOVO_FILETYPE_SOCK:
  case KOVO_FILETYPE_DIR:
  case KOVO_FILETYPE_FIFO:
    break;
  default:
    if (keys & F_SIZE) detail::string_sprintf(s, " size=%jd", static_cast<intmax_t>(kovo_entry_size(entry)));
    break;
  }

  if (w->compute_sum & F_CKSUM) {
    uint32_t crc = w->crc;
    for (uint64_t len = w->crc_len; len != 0; len >>= 8)
      crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ (len & 0xff)];
    detail::string_sprintf(s, " cksum=%ju", static_cast<uintmax_t>(static_cast<uint32_t>(~crc)));
  }
  for (size_t i = 0; i < kDigestCount; ++i) {
    if ((w->compute_sum & kDigests[i].key) == 0) continue;
    unsigned char digest[kovo_hash_max_size];
    const size_t n = w->digests[i].final(digest);
    char hex[2 * kovo_hash_max_size];
    detail::hash_hex(digest, n, hex);
    detail::string_append(s, kDigests[i].keyword.data(), kDigests[i].keyword.size());
    detail::string_append(s, hex, 2 * n);
  }
  w->compute_sum = 0;
  detail::strappend_char(s, '\n');
  if (!s->ok()) return detail::out_of_memory(&a->archive);
  if (w->indent) {
    indent_line(&w->buf, w->ebuf.view());
    detail::string_empty(&w->ebuf);
  }

  // A relative directory line makes readers descend into it; climb back.
  const char *const path = kovo_entry_pathname(entry);
  if (is_dir(type) && path != nullptr && std::strchr(path, '/') == nullptr && std::strcmp(path, ".") != 0 &&
      std::strcmp(path, "..") != 0 && path[0] != '\0')
    detail::strcat(&w->buf, "..\n");

  if (!w->buf.ok()) return detail::out_of_memory(&a->archive);
  if (w->buf.length > kFlushSize) return flush(a, w);
  return KOVO_OK;
}

/* ---- finishing the output and cleanup ---------------------------------------- */

static int mtree_finish(struct kovo_write *a) {
  if (a->compressor.write == nullptr) return KOVO_OK;
  // Text: the last block is not padded.
  a->bytes_in_last_block = 1;
  return flush(a, writer_of(a));
}

static int mtree_destroy(struct kovo_write *a) {
  delete writer_of(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops mtree_format_ops = {
    .name = "mtree",
    .options = mtree_options,
    .finish = mtree_finish,
    .destroy = mtree_destroy,
    .finish_entry = mtree_finish_entry,
    .write_header = mtree_write_header,
    .write_data = mtree_write_data,
};

extern "C" int kovo_write_set_format_mtree(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *w = new (std::nothrow) mtree_writer;
  if (w == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate mtree data");
    return KOVO_FATAL;
  }
  a->format_data = w;
  a->pad_uncompressed = 0;
  a->format_ops = &mtree_format_ops;
  _a->kovo_format = KOVO_FORMAT_MTREE;
  _a->kovo_format_name = "mtree";
  kovo_write_set_bytes_in_last_block(_a, 1);
  return KOVO_OK;
}
