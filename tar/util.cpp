// Small helpers of ktape shared by the list, extract and create modes:
// printing names with unprintable bytes made visible, the interactive
// question, the pending -C directory change, editing of entry paths before
// they are extracted or archived, a number formatter and the path
// comparison of update mode.
//
// Path editing only removes leading parts ("/", "/../", drive letters,
// \\?\UNC\ and //./ prefixes) that would leave the current directory;
// ".." further in is left to the disk writer's checks.
#include "ktape.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "err.h"

static constexpr size_t kFormatBuffer = 256;
static constexpr size_t kStageBuffer = 256;
// Flushed past this fill, which leaves room for one more four-byte escape.
static constexpr size_t kStageFlushAt = 236;

// Appends the escaped form of byte `c` to `out` at `*len`.
static void expand_char(char *out, size_t *len, unsigned char c) {
  size_t i = *len;
  out[i++] = '\\';
  switch (c) {
  case '\a':
    out[i++] = 'a';
    break;
  case '\b':
    out[i++] = 'b';
    break;
  case '\t':
    out[i++] = 't';
    break;
  case '\n':
    out[i++] = 'n';
    break;
  case '\v':
    out[i++] = 'v';
    break;
  case '\f':
    out[i++] = 'f';
    break;
  case '\r':
    out[i++] = 'r';
    break;
  case '\\':
    out[i++] = '\\';
    break;
  default:
    out[i++] = static_cast<char>('0' + ((c >> 6) & 7));
    out[i++] = static_cast<char>('0' + ((c >> 3) & 7));
    out[i++] = static_cast<char>('0' + (c & 7));
    break;
  }
  *len = i;
}

void safe_fprintf(FILE *f, const char *fmt, ...) {
  char fmtbuff_stack[kFormatBuffer];
  char *fmtbuff_heap = nullptr;
  const char *fmtbuff = fmtbuff_stack;

  va_list ap;
  va_start(ap, fmt);
  int length = std::vsnprintf(fmtbuff_stack, sizeof(fmtbuff_stack), fmt, ap);
  va_end(ap);
  if (length < 0) return;
  if (static_cast<size_t>(length) >= sizeof(fmtbuff_stack)) {
    fmtbuff_heap = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (fmtbuff_heap != nullptr) {
      va_start(ap, fmt);
      std::vsnprintf(fmtbuff_heap, static_cast<size_t>(length) + 1, fmt, ap);
      va_end(ap);
      fmtbuff = fmtbuff_heap;
    } else {
      // Out of memory: print what fitted.
      length = static_cast<int>(sizeof(fmtbuff_stack)) - 1;
    }
  }

  char outbuff[kStageBuffer];
  size_t i = 0;
  std::mbstate_t state{};
  bool try_wc = true;
  const char *p = fmtbuff;
  size_t remaining = static_cast<size_t>(length);
  while (remaining > 0) {
    size_t n = 1;
    bool printable;
    const unsigned char b = static_cast<unsigned char>(*p);
    if (b >= 0x20 && b < 0x7f && std::mbsinit(&state)) {
      // Printable ASCII stands for itself in every locale we run in; most
      // names are nothing else, and decoding them is most of a listing.
      printable = b != '\\';
    } else if (try_wc) {
      wchar_t wc;
      n = std::mbrtowc(&wc, p, remaining, &state);
      if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
        // Undecodable from here on: every byte stands alone.
        try_wc = false;
        n = 1;
        printable = std::isprint(static_cast<unsigned char>(*p)) != 0 && *p != '\\';
      } else {
        if (n == 0) n = 1; // an embedded NUL
        printable = wc != L'\0' && std::iswprint(static_cast<wint_t>(wc)) != 0 && wc != L'\\';
      }
    } else {
      printable = std::isprint(static_cast<unsigned char>(*p)) != 0 && *p != '\\';
    }
    for (size_t k = 0; k < n; ++k) {
      if (printable)
        outbuff[i++] = p[k];
      else
        expand_char(outbuff, &i, static_cast<unsigned char>(p[k]));
      if (i > kStageFlushAt) {
        outbuff[i] = '\0';
        std::fprintf(f, "%s", outbuff);
        i = 0;
      }
    }
    p += n;
    remaining -= n;
  }
  outbuff[i] = '\0';
  std::fprintf(f, "%s", outbuff);
  std::free(fmtbuff_heap);
}

int yes(const char *fmt, ...) {
  // Whatever a buffered listing holds is shown before the question.
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, " (y/N)? ");
  std::fflush(stderr);

  // The answer comes from the terminal the question went to.
  char buff[32];
  // A progress request (SIGUSR1) while the question waits must not count
  // as an answer.
  ssize_t l;
  do {
    l = read(2, buff, sizeof(buff) - 1);
  } while (l < 0 && errno == EINTR);
  if (l <= 0) return 0;
  buff[l] = '\0';
  for (const char *p = buff; *p != '\0'; ++p) {
    if (std::isspace(static_cast<unsigned char>(*p))) continue;
    return *p == 'y' || *p == 'Y';
  }
  return 0;
}

void set_chdir(struct ktape *ktape, const char *newdir) {
  if (newdir[0] == '/' || ktape->pending_chdir == nullptr) {
    // An absolute directory replaces whatever is pending.
    std::free(ktape->pending_chdir);
    ktape->pending_chdir = strdup(newdir);
    if (ktape->pending_chdir == nullptr) kofe_errc(1, errno, "No memory");
    return;
  }
  // A relative one is joined to the pending one.
  size_t old_len = std::strlen(ktape->pending_chdir);
  if (old_len > 0 && ktape->pending_chdir[old_len - 1] == '/') ktape->pending_chdir[--old_len] = '\0';
  const size_t size = old_len + std::strlen(newdir) + 2;
  char *const joined = static_cast<char *>(std::malloc(size));
  if (joined == nullptr) kofe_errc(1, errno, "No memory");
  std::snprintf(joined, size, "%s/%s", ktape->pending_chdir, newdir);
  std::free(ktape->pending_chdir);
  ktape->pending_chdir = joined;
}

void do_chdir(struct ktape *ktape) {
  if (ktape->pending_chdir == nullptr) return;
  if (chdir(ktape->pending_chdir) != 0) kofe_errc(1, 0, "could not chdir to '%s'\n", ktape->pending_chdir);
  std::free(ktape->pending_chdir);
  ktape->pending_chdir = nullptr;
}

// Removes `elements` leading path elements and the "/" run after them;
// null when the path ends first or nothing remains.
static const char *strip_components(const char *p, int elements) {
  const char *rest = p;
  while (elements > 0) {
    const char c = *p++;
    if (c == '\0') return nullptr;
    if (c == '/') {
      --elements;
      rest = p;
    }
  }
  while (*rest == '/') ++rest;
  return *rest == '\0' ? nullptr : rest;
}

static bool is_slash(char c) { return c == '/' || c == '\\'; }

// Skips the leading parts of `name` that would reach outside the current
// directory, warning once per run; "." when nothing remains.
static const char *strip_absolute(struct ktape *ktape, const char *name) {
  const char *p = name;
  bool slashonly = true;

  // //./ and \\?\ prefixes, and \\?\UNC\ (any case).
  if (is_slash(p[0]) && is_slash(p[1]) && (p[2] == '.' || p[2] == '?') && is_slash(p[3])) {
    if (p[2] == '?' && (p[4] == 'U' || p[4] == 'u') && (p[5] == 'N' || p[5] == 'n') &&
        (p[6] == 'C' || p[6] == 'c') && is_slash(p[7]))
      p += 8;
    else
      p += 4;
    slashonly = false;
  }
  const char *before;
  do {
    before = p;
    // A drive letter.
    if (((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
      p += 2;
      slashonly = false;
    }
    // Leading slashes, and "/.." elements that climb above the start.
    while (is_slash(*p)) {
      if (p[1] == '.' && p[2] == '.' && is_slash(p[3])) {
        p += 3;
        slashonly = false;
      } else {
        ++p;
      }
    }
  } while (before != p);

  if (p != name && !ktape->warned_lead_slash) {
    if (slashonly)
      kofe_warnc(0, "Removing leading '%c' from member names", name[0]);
    else
      kofe_warnc(0, "Removing leading drive letter from member names");
    ktape->warned_lead_slash = true;
  }
  return *p == '\0' ? "." : p;
}

// With -P only a run of leading "/" is cut to one.
static const char *one_leading_slash(const char *name) {
  while (name[0] == '/' && name[1] == '/') ++name;
  return name;
}

// Applies the -s rules to one of the entry's texts. 0: nothing changed or
// `*edited` holds the new text; 1: a rule failed (warned); -1: the new
// text is empty.
static int substitute(struct ktape *ktape, const char *text, bool link_target, std::string *edited,
                      bool *changed) {
  char *subst_name = nullptr;
  const int r = apply_substitution(ktape, text, &subst_name, link_target ? 1 : 0);
  *changed = false;
  if (r == -1) {
    kofe_warnc(0, "Invalid substitution, skipping entry");
    return 1;
  }
  if (r == 0) return 0;
  edited->assign(subst_name);
  std::free(subst_name);
  *changed = true;
  return edited->empty() ? -1 : 0;
}

// Applies the --transform expressions for `kind` to one of the entry's
// texts: 0 kept or changed, -1 the new text is empty.
static int transform(struct ktape *ktape, struct kovo_entry *entry, int kind) {
  const auto get = kind == XFORM_REGFILE ? kovo_entry_pathname
                   : kind == XFORM_LINK  ? kovo_entry_hardlink
                                         : kovo_entry_symlink;
  const auto set = kind == XFORM_REGFILE ? kovo_entry_copy_pathname
                   : kind == XFORM_LINK  ? kovo_entry_copy_hardlink
                                         : kovo_entry_copy_symlink;
  const char *const text = kofe_entry_text(get, entry);
  std::string edited;
  if (text == nullptr || !apply_transform(ktape, text, kind, &edited)) return 0;
  if (edited.empty()) return -1;
  kofe_entry_copy(set, get, entry, edited.c_str());
  return 0;
}

int transform_entry(struct ktape *ktape, struct kovo_entry *entry) {
  if (ktape->transforms == nullptr) return 0;
  for (const int kind : {XFORM_REGFILE, XFORM_LINK, XFORM_SYMLINK})
    if (transform(ktape, entry, kind) != 0) return -1;
  return 0;
}

void checkpoint(struct ktape *ktape, int64_t position, bool writing, bool at_end) {
  if (ktape->checkpoint_every <= 0) return;
  const int64_t record = ktape->bytes_per_block != 0 ? ktape->bytes_per_block : 10240;
  // At the end a last, short record counts too.
  const int64_t records = at_end ? (position + record - 1) / record : position / record;
  const int64_t reached = records / ktape->checkpoint_every;
  while (ktape->checkpoints_done < reached) {
    ++ktape->checkpoints_done;
    if (ktape->checkpoint_action == 'd') {
      std::fputc('.', stderr);
      std::fflush(stderr);
    } else {
      kofe_warnc(0, "%s checkpoint %s", writing ? "Write" : "Read",
                 tar_i64toa(ktape->checkpoints_done * ktape->checkpoint_every));
    }
  }
}

const char *error_with_reason(struct kovo *a) {
  static std::string text;
  text = kofe_error_text(a);
  // The reasons a file cannot be opened or made; other codes come with
  // texts that say what went wrong themselves.
  const int code = kovo_errno(a);
  static constexpr int kFileErrors[] = {ENOENT,       EACCES, EPERM,  EISDIR, ENOTDIR, EROFS,  ENOSPC, ELOOP,
                                        ENAMETOOLONG, ENXIO,  ENODEV, EBUSY,  ETXTBSY, EEXIST, EIO};
  const bool file_error =
      std::find(std::begin(kFileErrors), std::end(kFileErrors), code) != std::end(kFileErrors);
  if (file_error && text.find(std::strerror(code)) == std::string::npos) {
    text += ": ";
    text += std::strerror(code);
  }
  return text.c_str();
}

int edit_pathname(struct ktape *ktape, struct kovo_entry *entry) {
  // The entry's getters return pointers into the entry that a setter may
  // invalidate, so each text is taken as a copy before it is edited.
  std::string edited;
  bool changed;

  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  if (path != nullptr) {
    const int r = substitute(ktape, path, false, &edited, &changed);
    if (changed) kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, edited.c_str());
    if (r != 0) return r;
  }
  if (const char *hardlink = kofe_entry_text(kovo_entry_hardlink, entry)) {
    const int r = substitute(ktape, hardlink, true, &edited, &changed);
    if (changed) kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, edited.c_str());
    if (r != 0) return r;
  }
  if (const char *symlink = kofe_entry_text(kovo_entry_symlink, entry)) {
    const int r = substitute(ktape, symlink, true, &edited, &changed);
    if (changed) kofe_entry_copy(kovo_entry_copy_symlink, kovo_entry_symlink, entry, edited.c_str());
    if (r != 0) return r;
  }

  // --transform comes after the -s rules.
  if (transform_entry(ktape, entry) != 0) return -1;

  const char *name = kofe_entry_text(kovo_entry_pathname, entry);
  if (name == nullptr) name = "";
  const char *const hardlink_now = kofe_entry_text(kovo_entry_hardlink, entry);
  const bool has_hardlink = hardlink_now != nullptr;
  // Every step below keeps a tail of its text (or "."), so the edits are
  // pointers into the entry's own texts until one is stored.
  const char *new_name = name;
  const char *new_link = hardlink_now;

  if (ktape->strip_components > 0) {
    new_name = strip_components(new_name, ktape->strip_components);
    if (new_name == nullptr) return 1;
    if (has_hardlink) {
      new_link = strip_components(new_link, ktape->strip_components);
      if (new_link == nullptr) return 1;
    }
  }

  // A hard-link target gets the same treatment as the path: extraction
  // makes the link from the target as given, so an absolute target would
  // link to (and a later entry with data would overwrite) a file outside
  // the extraction directory.
  if (!ktape->option_absolute_paths) {
    new_name = strip_absolute(ktape, new_name);
    if (has_hardlink) new_link = strip_absolute(ktape, new_link);
  } else {
    new_name = one_leading_slash(new_name);
  }

  // Stored through a copy: the setter replaces the text the pointer is in.
  const bool name_changed = std::strcmp(new_name, name) != 0;
  const bool link_changed = has_hardlink && std::strcmp(new_link, hardlink_now) != 0;
  const std::string link_text = link_changed ? new_link : "";
  if (name_changed) {
    const std::string text(new_name);
    kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry, text.c_str());
  }
  if (link_changed) kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry, link_text.c_str());
  return 0;
}

const char *tar_i64toa(int64_t n0) {
  static char buff[24];
  // Work on the magnitude as unsigned so that INT64_MIN has one too.
  uint64_t n = n0 < 0 ? 0 - static_cast<uint64_t>(n0) : static_cast<uint64_t>(n0);
  char *p = buff + sizeof(buff);
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  if (n0 < 0) *--p = '-';
  return p;
}

int pathcmp(const char *a, const char *b) {
  // A leading "./" is ignored when something follows it.
  if (a[0] == '.' && a[1] == '/' && a[2] != '\0') a += 2;
  if (b[0] == '.' && b[1] == '/' && b[2] != '\0') b += 2;
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  // "dir/" and "dir" are the same.
  if (*a == '\0' && b[0] == '/' && b[1] == '\0') return 0;
  if (*b == '\0' && a[0] == '/' && a[1] == '\0') return 0;
  return static_cast<int>(static_cast<unsigned char>(*a)) - static_cast<int>(static_cast<unsigned char>(*b));
}

bool read_at(int fd, void *buf, size_t n, int64_t offset) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t r = pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return true;
}

bool write_at(int fd, const void *buf, size_t n, int64_t offset) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return true;
}

int temporary_file(void) {
  const char *const dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/ktape.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd >= 0) unlink(name.c_str());
  return fd;
}
