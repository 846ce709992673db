// mtree reader: a specification of a file hierarchy, one file per line as
// a name followed by keyword=value pairs, read as an archive. "/set" and
// "/unset" lines keep defaults for the lines after them; a line may be
// continued with a backslash before its newline. Relative names build
// paths: a directory line descends into that directory until a ".." line;
// names with a "/" (and ".") are full paths and leave the current
// directory alone. Several full lines for one path make one entry, the
// later lines overriding.
//
// Entries take their data, and what the specification leaves out, from the
// files on disk that the names (or their "content" keywords) point to,
// relative to the directory that was current when the first header was
// read. Such a name gets the care a tar member's name gets on extraction:
// leading "/" are cut, a name with a ".." element is not looked up at all,
// and no element of it may be a symbolic link (one an earlier line of the
// same specification planted, when it is being extracted, would otherwise
// lead outside). The disk object is examined like lstat in its directory
// (which reads nothing and needs no read permission), and only a regular
// file of the type the specification names is opened, when its data is
// first asked for: listing opens nothing. It is opened without following a
// symbolic link and without blocking, and what is opened must be the object
// examined. Directories, FIFOs and devices are never opened.
// Only regular files deliver data.
//
// Names and the texts of "link", "uname", "gname", "flags" and "content"
// are decoded from the escapes that mtree writers use: octal "\ooo", the C
// escapes, "\s" for a space, and the vis(3) forms NetBSD's mtree writes
// ("\\", "\#" and other escaped punctuation, "\^A", "\M-x", "\M^A").
//
// Digests, "cksum" and "tags" are accepted and not checked. The whole
// specification is read and kept on the first header call. So that a
// small hostile specification cannot cost time or memory out of proportion,
// a logical line holds at most 64 KiB, a "/set" at most 64 keywords (which
// the lines after it share rather than copy), and a path built from
// relative lines at most 4096 bytes.

#include "kovo.h"
#include "core/core.h"
#include "core/core_open.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "formats/mtree/mtree_keywords.h"
#include "read/read_private.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kSignature = "#mtree";
// Longest logical line, continuations joined, its newline and a NUL
// included. Bounds the line buffer; a path of PATH_MAX bytes with every
// byte escaped and all keywords still fits.
constexpr size_t kMaxLineLength = 65536;
constexpr size_t kDataBufferSize = 65536;
// Longest path built from relative lines, as the system's PATH_MAX.
constexpr size_t kMaxPathLength = 4096;
// How much of the input the bid looks at for a specification without the
// "#mtree" mark.
constexpr size_t kBidWindow = 8192;

// Keywords an entry's lines gave, so that the disk fills in only the rest.
enum : unsigned {
  kHasDevice = 0x0001,
  kHasFflags = 0x0002,
  kHasGid = 0x0004,
  kHasGname = 0x0008,
  kHasMtime = 0x0010,
  kHasNlink = 0x0020,
  kHasPerm = 0x0040,
  kHasSize = 0x0080,
  kHasType = 0x0100,
  kHasUid = 0x0200,
  kHasUname = 0x0400,
  kHasOptional = 0x0800,
};

// Deletes the rest of a singly linked chain one link at a time, so that a
// chain of thousands of links costs no deep recursion.
template <class T>
void delete_chain(T *&next) {
  while (next != nullptr) {
    T *const n = next;
    next = n->next;
    n->next = nullptr;
    delete n;
  }
}

// One keyword as written: its name alone, or name, "=" and value. Deleting
// the head of a list deletes the list.
struct mtree_option {
  mtree_option() = default;
  mtree_option(const mtree_option &) = delete;
  mtree_option &operator=(const mtree_option &) = delete;
  ~mtree_option() { delete_chain(next); }

  const char *text() const { return value.c_str(); }
  std::string_view view() const { return value.view(); }

  mtree_option *next = nullptr;
  kovo_string value; // up to the token's first NUL, if it has one
};

// The keywords of the "/set" lines in force, shared by every entry line
// read while they were: entry lines do not copy them, so a long "/set"
// line does not cost memory for every line after it.
struct mtree_defaults {
  mtree_defaults() = default;
  mtree_defaults(const mtree_defaults &) = delete;
  mtree_defaults &operator=(const mtree_defaults &) = delete;
  ~mtree_defaults() { delete options; }

  size_t refs = 1;
  size_t count = 0;
  mtree_option *options = nullptr;
};

void release_defaults(mtree_defaults *d) {
  if (d != nullptr && --d->refs == 0) delete d;
}

// One entry line. Deleting the first line of the specification deletes
// them all.
struct mtree_entry {
  mtree_entry() = default;
  mtree_entry(const mtree_entry &) = delete;
  mtree_entry &operator=(const mtree_entry &) = delete;
  ~mtree_entry() {
    delete options;
    release_defaults(defaults);
    delete_chain(next);
  }

  mtree_entry *next = nullptr;
  mtree_option *options = nullptr;    // the line's own keywords, the last of each name first
  mtree_defaults *defaults = nullptr; // the "/set" keywords; those the line has are overridden
  kovo_string name;                   // escapes decoded
  bool full = false;                  // the name holds a "/" or is "."
  bool used = false;                  // turned into an entry, or merged into one
  // Later full lines with the same name, in file order; the head of such
  // a chain also knows its last member while the chains are built.
  mtree_entry *next_same = nullptr;
  mtree_entry *last_same = nullptr;
};

using resolver_ptr = detail::c_ptr<kovo_entry_linkresolver, kovo_entry_linkresolver_free>;

struct mtree {
  mtree() = default;
  mtree(const mtree &) = delete;
  mtree &operator=(const mtree &) = delete;
  ~mtree() { delete entries; }

  kovo_string line;
  std::unique_ptr<char[]> buff; // kDataBufferSize bytes, made with the first data read
  int64_t offset = 0;
  detail::unique_fd fd;
  int filetype = 0;
  int kovo_format = 0;
  const char *kovo_format_name = nullptr;
  mtree_entry *entries = nullptr;
  mtree_entry *this_entry = nullptr;
  kovo_string current_dir;
  kovo_string contents_name;
  // The regular file whose data the entry delivers, opened on the first
  // data read: its path as the specification wrote it, and the object the
  // header examined.
  kovo_string data_path;
  dev_t data_dev = 0;
  ino_t data_ino = 0;
  bool data_pending = false;
  resolver_ptr resolver;
  // The directory disk names are resolved beneath, opened with the first
  // header; without a descriptor left for it, the current directory.
  detail::unique_fd start_dir;
  // The directory of the last name looked up beneath it, and its path.
  detail::unique_fd parent_dir;
  kovo_string parent_path;
  int64_t cur_size = 0;
  mtree_entry *last_entry = nullptr; // where the next entry line is appended
  bool loaded = false;               // the specification has been read
  bool message_lost = false;         // a warning found no memory for its text
};

// A decimal, octal or hexadecimal number read from the front of a text.
struct number {
  int64_t value;
  bool overflow; // clamped to the largest (or smallest) 64-bit value
  bool negative;
};

} // namespace

static int mtree_bid(struct kovo_read *);
static int mtree_read_header(struct kovo_read *, struct kovo_entry *);
static int mtree_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int mtree_skip(struct kovo_read *);
static int mtree_cleanup(struct kovo_read *);

static std::string_view keyword_name(std::string_view token);
static std::string_view next_token(std::string_view &rest);

static struct kovo *base(struct kovo_read *a) { return &a->archive; }

static mtree *mtree_of(struct kovo_read *a) { return static_cast<mtree *>(a->format->data); }

// Several problems with one entry are each reported, separated by "; ".
static void add_warning(struct kovo_read *a, int error_number, const char *fmt, ...) KOVO_PRINTF(3, 4);
static void add_warning(struct kovo_read *a, int error_number, const char *fmt, ...) {
  struct kovo *const k = base(a);
  k->error_string.failed = false; // what it holds is whole; this message is checked alone
  if (k->error != nullptr && k->error_string.length > 0) detail::strcat(&k->error_string, "; ");
  k->kovo_error_number = error_number;
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(&k->error_string, fmt, ap);
  va_end(ap);
  if (!k->error_string.ok() || k->error_string.s == nullptr) {
    // No room for the message: the header call fails as out of memory.
    k->kovo_error_number = ENOMEM;
    k->error = "Out of memory";
    mtree_of(a)->message_lost = true;
    return;
  }
  k->error = k->error_string.s;
}

static constexpr kovo_read_format_ops mtree_format_ops = {
    .name = "mtree",
    .bid = mtree_bid,
    .read_header = mtree_read_header,
    .read_data = mtree_read_data,
    .read_data_skip = mtree_skip,
    .cleanup = mtree_cleanup,
};

extern "C" int kovo_read_support_format_mtree(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_mtree");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *m = new (std::nothrow) mtree;
  if (m == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate mtree data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, mtree_format_ops, m);
  if (r != KOVO_OK) delete m;
  // Registering twice is harmless; no slot left is the caller's failure.
  return r == KOVO_FATAL ? r : KOVO_OK;
}

/* ---- bid ---------------------------------------------------------------- */

static bool is_keyword(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "cksum", "content",    "contents",  "device",       "flags",  "gid",          "gname",  "ignore",
      "link",  "md5",        "md5digest", "mode",         "nlink",  "optional",     "rmd160", "rmd160digest",
      "sha1",  "sha1digest", "sha256",    "sha256digest", "sha384", "sha384digest", "sha512", "sha512digest",
      "size",  "tags",       "time",      "type",         "uid",    "uname",
  };
  for (const std::string_view k : kKeywords)
    if (k == name) return true;
  return false;
}

// Whether the first line that is neither blank nor a comment looks like
// mtree: "/set" or "/unset", or a name, followed by known keywords only, at
// least one of them with a value. A line cut off by the end of `text`
// counts only when `whole` says that the text is all there is.
static bool looks_like_mtree(std::string_view text, bool whole) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos && !whole) return false;
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || line[start] == '#') continue;
    line.remove_prefix(start);
    std::string_view first = next_token(line);
    if (first[0] == '/' && first != "/set" && first != "/unset") return false;
    bool valued = false;
    for (std::string_view token = next_token(line); !token.empty(); token = next_token(line)) {
      if (token == "\\") break; // a continuation: what was seen must do
      if (!is_keyword(keyword_name(token))) return false;
      valued = valued || token.find('=') != std::string_view::npos;
    }
    return valued;
  }
  return false;
}

// "#mtree" marks a specification. Writers that leave the mark out (NetBSD's
// mtree starts with comments naming the user, machine, tree and date) are
// recognised by their first line of keywords, with a lower bid.
static int mtree_bid(struct kovo_read *a) {
  const auto *p = static_cast<const char *>(detail::read_ahead(a, kSignature.size(), nullptr));
  if (p == nullptr) return -1;
  if (std::string_view(p, kSignature.size()) == kSignature) return static_cast<int>(kSignature.size() * 8);

  ssize_t avail = 0;
  bool whole = false;
  p = static_cast<const char *>(detail::read_ahead(a, kBidWindow, &avail));
  if (p == nullptr) {
    // Shorter than the window: what is left is all held now.
    p = static_cast<const char *>(detail::read_ahead(a, 1, &avail));
    if (p == nullptr) return avail < 0 ? -1 : 0;
    whole = true;
  }
  if (avail > static_cast<ssize_t>(kBidWindow)) avail = static_cast<ssize_t>(kBidWindow);
  return looks_like_mtree(std::string_view(p, static_cast<size_t>(avail)), whole) ? 16 : 0;
}

/* ---- small helpers ------------------------------------------------------- */

// The keyword's name: the token up to its first "=".
static std::string_view keyword_name(std::string_view token) { return token.substr(0, token.find('=')); }

// The next token of `rest` (runs of blanks separate them), or an empty
// view at the end; `rest` moves past it.
static std::string_view next_token(std::string_view &rest) {
  // A plain test per byte: find_first_of calls memchr for every byte.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t start = 0;
  while (start < rest.size() && blank(rest[start])) ++start;
  if (start == rest.size()) {
    rest = {};
    return {};
  }
  size_t end = start;
  while (end < rest.size() && !blank(rest[end])) ++end;
  const std::string_view token = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return token;
}

// Sets `out` to `s`, which a NUL inside ends early, as the
// specification's own readers see it. False when out of memory.
static bool copy_text(kovo_string *out, std::string_view s) {
  detail::strncpy(out, s.data(), s.size());
  return out->ok();
}

// A new option holding `token`; null when out of memory.
static mtree_option *new_option(std::string_view token) {
  auto o = detail::make_unique_nothrow<mtree_option>();
  if (o == nullptr || !copy_text(&o->value, token)) return nullptr;
  return o.release();
}

static uint64_t text_hash(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The keywords of `rest` as a list in which a keyword replaces an earlier
// one of the same name and goes to the front: the last of each name, in
// reverse order of the line. A hash of the names keeps this linear, since
// a line may hold thousands of keywords. False when out of memory (*list
// then holds what was made so far, for the caller to delete).
static bool collect_options(std::string_view rest, mtree_option **list, size_t *count) {
  *list = nullptr;
  *count = 0;
  size_t n = 0;
  for (std::string_view r = rest; !next_token(r).empty();) ++n;
  if (n == 0) return true;
  const auto tokens = detail::make_array_nothrow<std::string_view>(n);
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  const auto seen = detail::make_array_nothrow<size_t>(slots); // index + 1
  bool ok = tokens != nullptr && seen != nullptr;
  if (ok) {
    size_t i = 0;
    for (std::string_view t = next_token(rest); !t.empty(); t = next_token(rest)) tokens[i++] = t;
  }
  mtree_option **tail = list;
  for (size_t i = n; ok && i-- > 0;) {
    const std::string_view name = keyword_name(tokens[i]);
    size_t slot = text_hash(name) & (slots - 1);
    while (seen[slot] != 0 && keyword_name(tokens[seen[slot] - 1]) != name) slot = (slot + 1) & (slots - 1);
    if (seen[slot] != 0) continue;
    seen[slot] = i + 1;
    *tail = new_option(tokens[i]);
    ok = *tail != nullptr;
    if (ok) {
      tail = &(*tail)->next;
      ++*count;
    }
  }
  return ok;
}

// Whether `list` holds a keyword named `name`.
static bool has_option(const mtree_option *list, std::string_view name) {
  for (; list != nullptr; list = list->next)
    if (keyword_name(list->view()) == name) return true;
  return false;
}

static int out_of_memory(struct kovo_read *a) {
  kovo_set_error(base(a), ENOMEM, "Can't allocate memory");
  return KOVO_FATAL;
}

static bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A control character as vis(3) writes it after "^": "?" is DEL.
static unsigned char control_of(char c) { return c == '?' ? 0x7f : static_cast<unsigned char>(c & 0x1f); }

// Decodes the escapes of an mtree text in place; the text only shrinks.
// A backslash that starts no escape stays, and the next character is taken
// as it is.
static void parse_escapes(kovo_string *text) {
  if (text->length == 0) return;
  char *const s = text->s;
  char *dst = s;
  const char *src = s;
  while (*src != '\0') {
    char c = *src++;
    if (c != '\\') {
      *dst++ = c;
      continue;
    }
    const char n = *src;
    if (n >= '0' && n <= '3' && is_octal(src[1]) && is_octal(src[2])) {
      c = static_cast<char>(((n - '0') << 6) | ((src[1] - '0') << 3) | (src[2] - '0'));
      src += 3;
    } else if (n == '0' && !is_octal(src[1])) {
      c = '\0';
      ++src;
    } else if (n == 'a' || n == 'b' || n == 'f' || n == 'n' || n == 'r' || n == 't' || n == 'v' || n == 's') {
      static constexpr std::string_view kLetters = "abfnrtvs";
      static constexpr char kCodes[] = {'\a', '\b', '\f', '\n', '\r', '\t', '\v', ' '};
      c = kCodes[kLetters.find(n)];
      ++src;
    } else if (n == '^' && src[1] != '\0') {
      c = static_cast<char>(control_of(src[1]));
      src += 2;
    } else if (n == 'M' && src[1] == '-' && src[2] != '\0') {
      c = static_cast<char>(static_cast<unsigned char>(src[2]) | 0x80);
      src += 3;
    } else if (n == 'M' && src[1] == '^' && src[2] != '\0') {
      c = static_cast<char>(control_of(src[2]) | 0x80);
      src += 3;
    } else if (n != '\0' && static_cast<unsigned char>(n) < 0x80 &&
               std::ispunct(static_cast<unsigned char>(n))) {
      // NetBSD's mtree escapes "\", "#", "*", "?", "[" and the like so.
      c = n;
      ++src;
    }
    if (c == '\0') break; // a NUL ends the text
    *dst++ = c;
  }
  *dst = '\0';
  text->length = static_cast<size_t>(dst - s);
}

// `s` with its escapes decoded into `out`; false when out of memory.
static bool decode_text(kovo_string *out, std::string_view s) {
  if (!copy_text(out, s)) return false;
  parse_escapes(out);
  return true;
}

// Reads an optionally signed decimal number; digits are taken while they
// come, and a value beyond 64 bits is clamped.
static number parse_decimal(std::string_view s) {
  number n = {0, false, false};
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    n.negative = true;
    ++i;
  }
  uint64_t v = 0;
  const uint64_t limit = n.negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const unsigned d = static_cast<unsigned>(s[i] - '0');
    if (v > (limit - d) / 10) {
      n.overflow = true;
      v = limit;
      break;
    }
    v = v * 10 + d;
  }
  n.value = n.negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return n;
}

// Reads an unsigned number in a given base (8, 10 or 16), clamped at the
// largest signed 64-bit value.
static int64_t parse_unsigned(std::string_view s, unsigned base) {
  uint64_t v = 0;
  for (const char ch : s) {
    unsigned d;
    if (ch >= '0' && ch <= '9')
      d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      d = static_cast<unsigned>(ch - 'A' + 10);
    else
      break;
    if (d >= base) break;
    if (v > (static_cast<uint64_t>(INT64_MAX) - d) / base) return INT64_MAX;
    v = v * base + d;
  }
  return static_cast<int64_t>(v);
}

// Decimal, octal with a leading "0", or hexadecimal with "0x" or "0X".
static int64_t parse_number_any_base(std::string_view s) {
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return parse_unsigned(s.substr(2), 16);
  if (!s.empty() && s[0] == '0') return parse_unsigned(s.substr(1), 8);
  return parse_unsigned(s, 10);
}

/* ---- reading the specification -------------------------------------------- */

// Reads one logical line into m->line (continuations joined; the newline,
// when there is one, kept). Returns its length, 0 at the end of the input,
// or KOVO_FATAL. A last line without a newline is a line all the same.
static ssize_t read_line(struct kovo_read *a, mtree *m) {
  detail::string_empty(&m->line);
  size_t scan = 0;      // where the newly read text starts
  bool comment = false; // a "#" was seen: no continuation on this line
  for (;;) {
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(detail::read_ahead(a, 1, &avail));
    if (p == nullptr) {
      if (avail < 0) return KOVO_FATAL;
      return static_cast<ssize_t>(m->line.length);
    }
    const void *nl = std::memchr(p, '\n', static_cast<size_t>(avail));
    const size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - p) + 1
                                      : static_cast<size_t>(avail);
    if (m->line.length + take + 1 > kMaxLineLength) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Line too long");
      return KOVO_FATAL;
    }
    if (detail::string_ensure(&m->line, m->line.length + take + 1) == nullptr) {
      kovo_set_error(base(a), ENOMEM, "Can't allocate working buffer");
      return KOVO_FATAL;
    }
    detail::string_append(&m->line, p, take);
    detail::read_consume(a, static_cast<int64_t>(take));

    char *const s = m->line.s;
    size_t i = scan;
    bool more = false;
    while (i < m->line.length && !more) {
      const char c = s[i];
      if (c == '\n') return static_cast<ssize_t>(m->line.length);
      if (c == '#') {
        comment = true;
        ++i;
      } else if (c != '\\') {
        ++i;
      } else if (i + 1 == m->line.length) {
        // The backslash ends what was read: its meaning comes with the
        // next byte.
        scan = i;
        more = true;
      } else if (s[i + 1] == '\n') {
        if (comment) return static_cast<ssize_t>(m->line.length);
        // A continuation: the backslash goes, the newline stays as blank.
        std::memmove(s + i, s + i + 1, m->line.length - i);
        --m->line.length;
        scan = m->line.length;
        more = true;
      } else {
        // An escaped byte: "\\" is no continuation and "\#" (as NetBSD's
        // mtree writes a "#" in a name) no comment.
        i += 2;
      }
    }
    if (!more) scan = m->line.length;
  }
}

// Real specifications set a handful of keywords; a "/set" that would hold
// more than this many is refused, since every later line inherits them.
constexpr size_t kMaxDefaults = 64;

// Replaces the defaults in force with a new set made of `options` (taken)
// and the old keywords they do not override (copied); or, for /unset,
// with the old keywords minus those named in `remove`.
static int replace_defaults(struct kovo_read *a, mtree_defaults **current, mtree_option *options,
                            size_t count, const mtree_option *remove, bool remove_all, uintmax_t counter) {
  auto *d = new (std::nothrow) mtree_defaults;
  if (d == nullptr) {
    delete options;
    return out_of_memory(a);
  }
  d->options = options;
  d->count = count;
  mtree_option **tail = &d->options;
  while (*tail != nullptr) tail = &(*tail)->next;
  if (*current != nullptr && !remove_all) {
    for (const mtree_option *o = (*current)->options; o != nullptr; o = o->next) {
      const std::string_view name = keyword_name(o->view());
      if (has_option(options, name) || has_option(remove, name)) continue;
      *tail = new_option(o->view());
      if (*tail == nullptr) {
        release_defaults(d);
        return out_of_memory(a);
      }
      tail = &(*tail)->next;
      ++d->count;
    }
  }
  release_defaults(*current);
  *current = d;
  if (d->count > kMaxDefaults) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Too many keywords in /set at line %ju", counter);
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

static int process_global_set(struct kovo_read *a, mtree_defaults **current, std::string_view rest,
                              uintmax_t counter) {
  mtree_option *options = nullptr;
  size_t count = 0;
  if (!collect_options(rest, &options, &count)) {
    delete options;
    return out_of_memory(a);
  }
  return replace_defaults(a, current, options, count, nullptr, false, counter);
}

static int process_global_unset(struct kovo_read *a, mtree_defaults **current, std::string_view rest,
                                uintmax_t counter) {
  if (rest.find('=') != std::string_view::npos) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "/unset shall not contain `='");
    return KOVO_FATAL;
  }
  mtree_option *names = nullptr;
  size_t count = 0;
  if (!collect_options(rest, &names, &count)) {
    delete names;
    return out_of_memory(a);
  }
  const bool all = has_option(names, "all");
  const int r = replace_defaults(a, current, nullptr, 0, names, all, counter);
  delete names;
  return r;
}

static int process_add_entry(struct kovo_read *a, mtree *m, mtree_defaults *defaults, std::string_view rest) {
  auto *e = new (std::nothrow) mtree_entry;
  if (e == nullptr) return out_of_memory(a);
  if (m->last_entry != nullptr)
    m->last_entry->next = e;
  else
    m->entries = e;
  m->last_entry = e;

  if (!decode_text(&e->name, next_token(rest))) return out_of_memory(a);
  const std::string_view name = e->name.view();
  e->full = name.find('/') != std::string_view::npos || name == ".";
  if (defaults != nullptr) {
    ++defaults->refs;
    e->defaults = defaults;
  }
  size_t count = 0;
  if (!collect_options(rest, &e->options, &count)) return out_of_memory(a);
  return KOVO_OK;
}

// Links every full line to the later full lines with the same name, so
// that merging them costs no search through the whole specification.
static int chain_same_names(struct kovo_read *a, mtree *m) {
  size_t full = 0;
  for (const mtree_entry *e = m->entries; e != nullptr; e = e->next) full += e->full ? 1 : 0;
  if (full < 2) return KOVO_OK;
  size_t slots = 16;
  while (slots < full * 2) slots *= 2;
  const auto table = detail::make_array_nothrow<mtree_entry *>(slots);
  if (table == nullptr) return out_of_memory(a);
  for (mtree_entry *e = m->entries; e != nullptr; e = e->next) {
    if (!e->full) continue;
    for (size_t i = text_hash(e->name.view()) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      mtree_entry *const head = table[i];
      if (head == nullptr) {
        table[i] = e;
        e->last_same = e;
        break;
      }
      if (head->name.view() == e->name.view()) {
        head->last_same->next_same = e;
        head->last_same = e;
        break;
      }
    }
  }
  return KOVO_OK;
}

static int read_mtree(struct kovo_read *a, mtree *m) {
  m->resolver.reset(kovo_entry_linkresolver_new());
  if (m->resolver == nullptr) return out_of_memory(a);
  kovo_entry_linkresolver_set_strategy(m->resolver.get(), KOVO_FORMAT_MTREE);
  m->kovo_format = KOVO_FORMAT_MTREE;
  m->kovo_format_name = "mtree";

  mtree_defaults *defaults = nullptr;
  int r = KOVO_OK;
  // The whole specification is read before the first entry: its entries
  // and the bytes of its lines are counted against the limits as it comes.
  int64_t entry_lines = 0;
  int64_t held = 0;
  for (uintmax_t counter = 1;; ++counter) {
    const ssize_t len = read_line(a, m);
    if (len <= 0) {
      r = len < 0 ? static_cast<int>(len) : KOVO_OK;
      break;
    }
    held += len;
    r = detail::read_check_limit(a, KOVO_LIMIT_METADATA, len);
    if (r == KOVO_OK) r = detail::read_check_memory(a, "mtree specification", static_cast<uint64_t>(held));
    if (r != KOVO_OK) break;
    std::string_view line(m->line.s, static_cast<size_t>(len));
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    const char c = line[0];
    if (c == '\n' || c == '#' || c == '\r') continue;
    if (c == '/') {
      const auto command = [&line](std::string_view word) {
        return line.size() > word.size() && line.substr(0, word.size()) == word &&
               (line[word.size()] == ' ' || line[word.size()] == '\t');
      };
      if (command("/set"))
        r = process_global_set(a, &defaults, line.substr(4), counter);
      else if (command("/unset"))
        r = process_global_unset(a, &defaults, line.substr(6), counter);
      else {
        kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Can't parse line %ju", counter);
        r = KOVO_FATAL;
      }
    } else {
      // A ".." line climbs back out of a directory: no entry of its own.
      const bool up = line.size() > 2 && line.substr(0, 2) == ".." &&
                      (line[2] == ' ' || line[2] == '\t' || line[2] == '\n' || line[2] == '\r');
      if (!up) r = detail::read_check_limit(a, KOVO_LIMIT_ENTRIES, ++entry_lines);
      if (r == KOVO_OK) r = process_add_entry(a, m, defaults, line);
    }
    if (r != KOVO_OK) break;
  }
  release_defaults(defaults);
  m->line = kovo_string(); // the line buffer is not needed again
  if (r == KOVO_OK) r = chain_same_names(a, m);
  m->this_entry = m->entries;
  return r;
}

/* ---- header --------------------------------------------------------------- */

// "device": one opaque number, the device the special file stands for, or
// format,major,minor (the format is not examined).
static int parse_device(struct kovo_read *a, struct kovo_entry *entry, std::string_view val,
                        unsigned *parsed) {
  const size_t first = val.find(',');
  if (first == std::string_view::npos) {
    kovo_entry_set_rdev(entry, static_cast<dev_t>(parse_number_any_base(val)));
    *parsed |= kHasDevice;
    return KOVO_OK;
  }
  const size_t second = val.find(',', first + 1);
  if (second == std::string_view::npos) {
    add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Malformed device attribute");
    return KOVO_WARN;
  }
  kovo_entry_set_rdevmajor(
      entry, static_cast<dev_t>(parse_number_any_base(val.substr(first + 1, second - first - 1))));
  kovo_entry_set_rdevminor(entry, static_cast<dev_t>(parse_number_any_base(val.substr(second + 1))));
  *parsed |= kHasDevice;
  return KOVO_OK;
}

// "type": one of the words the writers use.
static int parse_type(struct kovo_read *a, mtree *m, struct kovo_entry *entry, std::string_view val,
                      unsigned *parsed) {
  for (const auto &t : detail::mtree_keywords::kTypeWords) {
    if (t.word != val) continue;
    kovo_entry_set_filetype(entry, t.type);
    m->filetype = static_cast<int>(t.type);
    *parsed |= kHasType;
    return KOVO_OK;
  }
  // The value ends its keyword's text, so it is terminated as it is.
  add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Unrecognized file type \"%s\"", val.data());
  return KOVO_WARN;
}

// Applies one keyword to the entry.
static int parse_keyword(struct kovo_read *a, mtree *m, struct kovo_entry *entry, const mtree_option *opt,
                         unsigned *parsed) {
  const std::string_view token = opt->view();
  const size_t eq = token.find('=');
  const std::string_view key = token.substr(0, eq);
  if (eq == std::string_view::npos) {
    if (key == "optional") {
      *parsed |= kHasOptional;
      return KOVO_OK;
    }
    if (key == "ignore") return KOVO_OK;
    add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", opt->text(),
                static_cast<int>(static_cast<unsigned char>(opt->text()[0])));
    return KOVO_WARN;
  }
  const std::string_view val = token.substr(eq + 1);
  const char *const cval = opt->text() + eq + 1;

  // Texts with escapes are decoded into a string of their own; the option
  // stays as written. `use` hands the text to the entry and gives back
  // what the entry holds then: null for a text it could not keep.
  const auto with_text = [&](auto &&use) {
    kovo_string d;
    if (!decode_text(&d, val)) return out_of_memory(a);
    if (use(d.c_str()) == nullptr && d.length > 0) return out_of_memory(a);
    return KOVO_OK;
  };

  if (key == "content" || key == "contents")
    return with_text([&](const char *d) {
      detail::strcpy(&m->contents_name, d);
      return m->contents_name.ok() ? m->contents_name.c_str() : nullptr;
    });
  if (key == "cksum" || key == "md5" || key == "md5digest" || key == "rmd160" || key == "rmd160digest" ||
      key == "sha1" || key == "sha1digest" || key == "sha256" || key == "sha256digest" || key == "sha384" ||
      key == "sha384digest" || key == "sha512" || key == "sha512digest" || key == "tags")
    return KOVO_OK;
  if (key == "device") return parse_device(a, entry, val, parsed);
  if (key == "flags") {
    *parsed |= kHasFflags;
    return with_text([&](const char *d) {
      kovo_entry_copy_fflags_text(entry, d);
      return kovo_entry_fflags_text(entry);
    });
  }
  if (key == "gid") {
    *parsed |= kHasGid;
    kovo_entry_set_gid(entry, static_cast<gid_t>(parse_decimal(val).value));
    return KOVO_OK;
  }
  if (key == "gname") {
    *parsed |= kHasGname;
    return with_text([&](const char *d) {
      kovo_entry_copy_gname(entry, d);
      return kovo_entry_gname(entry);
    });
  }
  if (key == "link")
    return with_text([&](const char *d) {
      kovo_entry_copy_symlink(entry, d);
      return kovo_entry_symlink(entry);
    });
  if (key == "mode") {
    if (val.empty() || val[0] < '0' || val[0] > '9') {
      add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Symbolic mode \"%s\" unsupported", cval);
      return KOVO_WARN;
    }
    *parsed |= kHasPerm;
    kovo_entry_set_perm(entry, static_cast<mode_t>(parse_unsigned(val, 8) & 07777));
    return KOVO_OK;
  }
  if (key == "nlink") {
    *parsed |= kHasNlink;
    kovo_entry_set_nlink(entry, static_cast<unsigned int>(parse_decimal(val).value));
    return KOVO_OK;
  }
  if (key == "size") {
    // A size is how much is read from disk: a negative or overflowing one
    // is refused, never used as a length.
    const number n = parse_decimal(val);
    if (n.negative || n.overflow) {
      add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Malformed attribute \"%s\" (%d)", opt->text(),
                  static_cast<int>(static_cast<unsigned char>(opt->text()[0])));
      return KOVO_WARN;
    }
    *parsed |= kHasSize;
    kovo_entry_set_size(entry, n.value);
    return KOVO_OK;
  }
  if (key == "time") {
    // The part after the dot counts nanoseconds as written.
    *parsed |= kHasMtime;
    const size_t dot = val.find('.');
    const int64_t sec = parse_decimal(val).value;
    const int64_t nsec = dot == std::string_view::npos ? 0 : parse_decimal(val.substr(dot + 1)).value;
    kovo_entry_set_mtime(entry, static_cast<time_t>(sec), static_cast<long>(nsec));
    return KOVO_OK;
  }
  if (key == "type") return parse_type(a, m, entry, val, parsed);
  if (key == "uid") {
    *parsed |= kHasUid;
    kovo_entry_set_uid(entry, static_cast<uid_t>(parse_decimal(val).value));
    return KOVO_OK;
  }
  if (key == "uname") {
    *parsed |= kHasUname;
    return with_text([&](const char *d) {
      kovo_entry_copy_uname(entry, d);
      return kovo_entry_uname(entry);
    });
  }
  // The key as its own text, for the message.
  kovo_string k;
  if (!copy_text(&k, key)) return out_of_memory(a);
  add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Unrecognized key %s=%s", k.c_str(), cval);
  return KOVO_WARN;
}

static int parse_line(struct kovo_read *a, mtree *m, struct kovo_entry *entry, const mtree_entry *mentry,
                      unsigned *parsed) {
  int r = KOVO_OK;
  for (const mtree_option *o = mentry->options; o != nullptr; o = o->next) {
    const int r1 = parse_keyword(a, m, entry, o, parsed);
    if (r1 == KOVO_FATAL) return r1;
    r = detail::combine_status(r, r1);
  }
  if (mentry->defaults == nullptr) return r;
  for (const mtree_option *o = mentry->defaults->options; o != nullptr; o = o->next) {
    if (has_option(mentry->options, keyword_name(o->view()))) continue;
    const int r1 = parse_keyword(a, m, entry, o, parsed);
    if (r1 == KOVO_FATAL) return r1;
    r = detail::combine_status(r, r1);
  }
  return r;
}

// The name under which a specification's path is looked up on disk, cut
// as a tar member's name is on extraction: leading "/" removed. Null for a
// name with a ".." element, which is not looked up at all.
static const char *disk_name(const char *path) {
  while (*path == '/') ++path;
  for (const char *p = path; *p != '\0';) {
    const char *const end = std::strchr(p, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return nullptr;
    if (end == nullptr) break;
    p = end + 1;
  }
  return *path == '\0' ? "." : path;
}

static void close_fd(mtree *m) {
  m->fd.reset();
  m->data_pending = false;
}

static int start_dir(const mtree *m) { return m->start_dir ? m->start_dir.get() : AT_FDCWD; }

// The disk object for `path` (as the specification wrote it) could not be
// opened or looked at.
static void cannot_open(struct kovo_read *a, const char *path, int err) {
  char buf[128];
  const char *const reason = detail::system_reason(err, buf, sizeof buf);
  if (err == ELOOP)
    add_warning(a, err, "Can't open %s: path goes through a symbolic link", path);
  else if (reason != nullptr)
    add_warning(a, err, "Can't open %s: %s", path, reason);
  else
    add_warning(a, err, "Can't open %s", path);
}

// Looks at `disk` like lstat, in its directory reached beneath the start
// without following a link: true, or false with errno. The directory stays
// open for the next name: a specification lists a directory's files one
// after another, and each would otherwise resolve it again. The descriptor
// holds the directory that was resolved, so a link planted there later
// (when the specification is being extracted) is never followed.
static bool disk_status(mtree *m, const char *disk, struct stat *st) {
  size_t end = std::strlen(disk);
  while (end > 0 && disk[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && disk[start - 1] != '/') --start;
  const std::string_view parent(disk, start);
  if (start == 0 || !m->parent_dir || m->parent_path.view() != parent) {
    m->parent_dir.reset();
    detail::beneath_parent where;
    if (!detail::open_beneath_parent(start_dir(m), disk, &where)) return false;
    if (where.own && copy_text(&m->parent_path, parent)) m->parent_dir = std::move(where.own);
    return fstatat(where.dir, where.leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  char leaf[NAME_MAX + 1];
  if (end - start > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(leaf, disk + start, end - start);
  leaf[end - start] = '\0';
  return fstatat(m->parent_dir.get(), leaf, st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Names the entry `path`; false when the entry could not keep it.
static bool name_entry(struct kovo_entry *entry, const char *path) {
  kovo_entry_copy_pathname(entry, path);
  return *path == '\0' || kovo_entry_pathname(entry) != nullptr;
}

// Turns an entry line (and the later full lines of the same name) into the
// entry. *use_next is set when the entry is to be skipped.
static int parse_file(struct kovo_read *a, struct kovo_entry *entry, mtree *m, mtree_entry *mentry,
                      bool *use_next) {
  *use_next = false;
  mentry->used = true;
  kovo_entry_clear(entry);
  kovo_entry_set_size(entry, 0);
  detail::string_empty(&m->contents_name);
  m->filetype = 0;
  unsigned parsed = 0;

  int r = parse_line(a, m, entry, mentry, &parsed);
  if (r == KOVO_FATAL) return r;
  if (mentry->full) {
    if (!name_entry(entry, mentry->name.c_str())) return out_of_memory(a);
    for (mtree_entry *same = mentry->next_same; same != nullptr; same = same->next_same) {
      if (same->used) continue;
      same->used = true;
      const int r1 = parse_line(a, m, entry, same, &parsed);
      if (r1 == KOVO_FATAL) return r1;
      r = detail::combine_status(r, r1);
    }
  } else {
    const size_t parent_length = m->current_dir.length;
    // Each relative directory line lengthens the names after it, so a
    // small specification could make names of gigabytes; no path that long
    // names a file.
    if (parent_length + 1 + mentry->name.length >= kMaxPathLength) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Path too long");
      return KOVO_FATAL;
    }
    if (parent_length > 0) detail::strappend_char(&m->current_dir, '/');
    detail::string_append(&m->current_dir, mentry->name.c_str(), mentry->name.length);
    const bool named = m->current_dir.ok() && name_entry(entry, m->current_dir.c_str());
    if (!named || kovo_entry_filetype(entry) != KOVO_FILETYPE_DIR) {
      m->current_dir.length = parent_length;
      if (m->current_dir.s != nullptr) m->current_dir.s[parent_length] = '\0';
    }
    if (!named) {
      m->current_dir.failed = false; // the directory climbed from is intact
      return out_of_memory(a);
    }
  }
  if ((parsed & kHasType) == 0) {
    add_warning(a, KOVO_ERRNO_FILE_FORMAT, "Missing type keyword in mtree specification");
    r = detail::combine_status(r, KOVO_WARN);
  }

  const bool has_contents = m->contents_name.length > 0;
  const char *const path = has_contents ? m->contents_name.c_str() : kovo_entry_pathname(entry);
  const char *const disk = disk_name(path != nullptr ? path : "");
  const unsigned int type = kovo_entry_filetype(entry);
  const bool openable = type == KOVO_FILETYPE_REG || type == KOVO_FILETYPE_DIR;
  const bool optional = (parsed & kHasOptional) != 0;

  // The disk object is looked at in its directory, reached without
  // following a link; a final link is looked at itself.
  struct stat st;
  bool have_status = false;
  if (disk == nullptr) {
    if (!optional) {
      add_warning(a, KOVO_ERRNO_MISC, "Path contains '..'");
      r = detail::combine_status(r, KOVO_WARN);
    }
  } else if (disk_status(m, disk, &st)) {
    have_status = true;
  } else if (errno == ELOOP || (openable && (errno != ENOENT || has_contents))) {
    cannot_open(a, path, errno);
    r = detail::combine_status(r, KOVO_WARN);
  }

  // A regular file of the expected type is opened when its data is asked
  // for.
  if (have_status && type == KOVO_FILETYPE_REG && S_ISREG(st.st_mode)) {
    if (!copy_text(&m->data_path, path)) return out_of_memory(a);
    m->data_dev = st.st_dev;
    m->data_ino = st.st_ino;
    m->data_pending = true;
  }

  if (have_status && (st.st_mode & S_IFMT) != type) {
    close_fd(m);
    if (optional) {
      *use_next = true;
      return KOVO_OK;
    }
    add_warning(a, KOVO_ERRNO_MISC, "mtree specification has different type for %s",
                kovo_entry_pathname(entry));
    return KOVO_WARN;
  }

  if (have_status) {
    if ((type == KOVO_FILETYPE_CHR || type == KOVO_FILETYPE_BLK) && (parsed & kHasDevice) == 0)
      kovo_entry_set_rdev(entry, st.st_rdev);
    if ((parsed & (kHasGid | kHasGname)) == 0) kovo_entry_set_gid(entry, st.st_gid);
    if ((parsed & (kHasUid | kHasUname)) == 0) kovo_entry_set_uid(entry, st.st_uid);
    if ((parsed & kHasMtime) == 0) kovo_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if ((parsed & kHasNlink) == 0) kovo_entry_set_nlink(entry, static_cast<unsigned int>(st.st_nlink));
    if ((parsed & kHasPerm) == 0) kovo_entry_set_perm(entry, st.st_mode & 07777);
    if ((parsed & kHasSize) == 0) kovo_entry_set_size(entry, st.st_size);
    kovo_entry_set_ino64(entry, static_cast<int64_t>(st.st_ino));
    kovo_entry_set_dev(entry, st.st_dev);
    struct kovo_entry *e = entry;
    struct kovo_entry *f = nullptr;
    kovo_entry_linkify(m->resolver.get(), &e, &f);
  } else if (optional) {
    *use_next = true;
    return KOVO_OK;
  }

  m->cur_size = kovo_entry_size(entry);
  m->offset = 0;
  return r;
}

static int mtree_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  mtree *const m = mtree_of(a);
  close_fd(m);
  if (!m->loaded) {
    m->loaded = true;
    m->start_dir.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    const int r = read_mtree(a, m);
    if (r != KOVO_OK) return r;
  }
  a->archive.kovo_format = m->kovo_format;
  a->archive.kovo_format_name = m->kovo_format_name;

  while (m->this_entry != nullptr) {
    mtree_entry *const e = m->this_entry;
    m->this_entry = e->next;
    if (e->name.view() == "..") {
      e->used = true;
      if (m->current_dir.length > 0) {
        const size_t slash = m->current_dir.view().rfind('/');
        m->current_dir.length = slash != std::string_view::npos ? slash : 0;
        m->current_dir.s[m->current_dir.length] = '\0';
      }
      continue;
    }
    if (e->used) continue;
    bool use_next = false;
    const int r = parse_file(a, entry, m, e, &use_next);
    const bool lost = m->message_lost;
    m->message_lost = false;
    if (!use_next) return lost ? KOVO_FATAL : r;
    // A skipped entry's complaints go with it.
    kovo_clear_error(base(a));
  }
  return KOVO_EOF;
}

/* ---- data ----------------------------------------------------------------- */

// Opens the entry's file for its first data read, as the header examined
// it; KOVO_FAILED with the message when it cannot be read (the entries
// after it may still be).
static int open_data(struct kovo_read *a, mtree *m) {
  m->data_pending = false;
  const char *const path = m->data_path.c_str();
  m->fd.reset(detail::open_beneath(start_dir(m), disk_name(path), O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!m->fd) {
    const int err = errno;
    char buf[128];
    const char *const reason =
        err == ELOOP ? "path goes through a symbolic link" : detail::system_reason(err, buf, sizeof buf);
    if (reason != nullptr)
      kovo_set_error(base(a), err, "Can't open %s: %s", path, reason);
    else
      kovo_set_error(base(a), err, "Can't open %s", path);
  } else if (fstat(m->fd.get(), &st) != 0) {
    const int err = errno;
    char buf[128];
    kovo_set_error(base(a), err, "Could not fstat %s: %s", path, detail::system_reason(err, buf, sizeof buf));
  } else if (st.st_dev != m->data_dev || st.st_ino != m->data_ino) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s changed while it was being opened", path);
  } else {
    return KOVO_OK;
  }
  m->fd.reset();
  return KOVO_FAILED;
}

static int mtree_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  mtree *const m = mtree_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = m->offset;
  if (m->data_pending && m->offset < m->cur_size && open_data(a, m) != KOVO_OK) return KOVO_FAILED;
  if (!m->fd || m->offset >= m->cur_size) return KOVO_EOF;
  if (m->buff == nullptr) {
    m->buff.reset(new (std::nothrow) char[kDataBufferSize]);
    if (m->buff == nullptr) return out_of_memory(a);
  }
  const int64_t left = m->cur_size - m->offset;
  const size_t want =
      left < static_cast<int64_t>(kDataBufferSize) ? static_cast<size_t>(left) : kDataBufferSize;
  ssize_t n;
  do {
    n = read(m->fd.get(), m->buff.get(), want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    detail::set_system_error(base(a), errno, "Can't read");
    return KOVO_WARN;
  }
  if (n == 0) return KOVO_EOF;
  *buff = m->buff.get();
  *size = static_cast<size_t>(n);
  m->offset += n;
  return KOVO_OK;
}

static int mtree_skip(struct kovo_read *a) {
  close_fd(mtree_of(a));
  return KOVO_OK;
}

static int mtree_cleanup(struct kovo_read *a) {
  delete mtree_of(a);
  a->format->data = nullptr;
  return KOVO_OK;
}
