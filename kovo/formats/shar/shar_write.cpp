// shar writer: a /bin/sh script that recreates the archived entries.
//
// The plain form embeds file data as here-documents whose lines start with
// an "X" (removed by sed), so no data line can end the here-document; it
// recreates directories, links, FIFOs and device nodes. The dump form
// embeds data uuencoded and also restores modes, owners and file flags.
//
// Everything taken from an entry (names, link targets, owner names, the
// file-flags text) goes into the script in single quotes, a quote written
// as '\'', so that no text of an entry can run a command: a newline, a
// dollar sign or a backquote stays part of the name. A name that starts
// with "-" is written as "./-name" so that no command takes it for an
// option; a symbolic-link target, whose text must stay as it is, is passed
// after "--" instead. All here-document delimiters are quoted, so nothing
// inside them is expanded.
//
// The dump form decodes with "uudecode -o /dev/stdout" into the shell's
// redirection: the file name of the "begin" line is not used, and both the
// sharutils and the BSD uudecode accept -o.
//
// The script text collects in a work buffer that is handed to the
// compression stage in large pieces; the last block is not padded.

#include "write/write_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "core/core.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "kovo.h"

namespace {

// uuencode: 45 input bytes per line, at most 1 + 60 + 1 characters.
constexpr size_t kUuLine = 45;
constexpr size_t kUuLineMax = 62;
// Work text is handed on once it grows past this.
constexpr size_t kFlushAt = 65536;

struct shar {
  bool dump = false;
  bool end_of_line = false;
  detail::entry_ptr entry;
  bool has_data = false;
  kovo_string last_dir;
  unsigned char outbuff[kUuLine] = {};
  size_t outpos = 0;
  bool wrote_header = false;
  kovo_string work;
  kovo_string quoted_name;
  detail::array<kovo_string> dir_modes; // chmod lines for the end of the script
};

// What a quoted text is used as.
enum class quote_as {
  path, // a path operand: "-x" becomes "./-x"
  text, // a text whose bytes must stay as they are
};

} // namespace

static shar *shar_state(struct kovo_write *a) { return static_cast<shar *>(a->format_data); }

// Appends `s` in single quotes.
static void shell_quote(kovo_string *out, std::string_view s, quote_as as) {
  detail::strappend_char(out, '\'');
  if (as == quote_as::path && !s.empty() && s.front() == '-') detail::strcat(out, "./");
  for (;;) {
    const size_t q = s.find('\'');
    detail::string_append(out, s.data(), q == std::string_view::npos ? s.size() : q);
    if (q == std::string_view::npos) break;
    detail::strcat(out, "'\\''");
    s.remove_prefix(q + 1);
  }
  detail::strappend_char(out, '\'');
}

// A name on the "begin" line of a uuencoded file, inside a quoted
// here-document: it must stay one line; the shell never reads it.
static void begin_line_name(kovo_string *out, std::string_view s) {
  for (const char c : s) {
    if (c == '\n') {
      detail::strcat(out, "\\n");
      continue;
    }
    if (c == '\\') detail::strappend_char(out, '\\');
    detail::strappend_char(out, c);
  }
}

// The script text collected so far is whole unless an append ran out of
// memory.
static int work_ok(struct kovo_write *a, const shar *s) {
  return s->work.ok() ? KOVO_OK : detail::out_of_memory(&a->archive);
}

static int flush_work(struct kovo_write *a, shar *s) {
  if (const int r = work_ok(a, s); r != KOVO_OK) return r;
  if (s->work.length == 0) return KOVO_OK;
  const int r = a->compressor.write(a, s->work.s, s->work.length);
  detail::string_empty(&s->work);
  return r == KOVO_OK ? KOVO_OK : KOVO_FATAL;
}

static std::string_view text_of(const char *p) { return p != nullptr ? p : ""; }

// Takes a text of the entry through `get`: false when the entry could not
// produce it for want of memory; a text the entry does not have is null.
static bool entry_text(const char *(*get)(struct kovo_entry *), struct kovo_entry *e, const char **out) {
  errno = 0;
  *out = get(e);
  return *out != nullptr || errno != ENOMEM;
}

// The parent directory of a non-directory entry, created unless the last
// directory made is it or lies inside it.
static bool make_parent(shar *s, std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return true;
  const std::string_view dir = path.substr(0, slash);
  if (dir == ".") return true;
  const std::string_view last = s->last_dir.view();
  if (last == dir || (last.size() > dir.size() && last.starts_with(dir) && last[dir.size()] == '/'))
    return true;
  detail::strcat(&s->work, "mkdir -p ");
  shell_quote(&s->work, dir, quote_as::path);
  detail::strcat(&s->work, " > /dev/null 2>&1\n");
  detail::string_empty(&s->last_dir);
  return detail::string_append(&s->last_dir, dir.data(), dir.size()) != nullptr;
}

// An entry whose header could not be made whole: nothing of it is kept and
// its data is not taken. Returns `status`.
static int drop_entry(shar *s, int status) {
  s->entry.reset();
  s->has_data = false;
  return status;
}

// Whether the copy kept for the end of the entry has every text of the
// original: a text the copy lost for want of memory would silently drop a
// line of the script.
static bool clone_is_whole(struct kovo_entry *from, struct kovo_entry *to) {
  static constexpr const char *(*kTexts[])(struct kovo_entry *) = {
      kovo_entry_pathname, kovo_entry_hardlink, kovo_entry_symlink,
      kovo_entry_uname,    kovo_entry_gname,    kovo_entry_fflags_text,
  };
  for (const auto get : kTexts)
    if ((get(from) == nullptr) != (get(to) == nullptr)) return false;
  return true;
}

static int shar_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  shar *const s = shar_state(a);
  if (!s->wrote_header) {
    detail::strcat(&s->work, "#!/bin/sh\n");
    detail::strcat(&s->work, "# This is a shell archive\n");
    s->wrote_header = true;
  }
  s->has_data = false;
  s->entry.reset(kovo_entry_clone(entry));
  if (s->entry == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate shar data");
    return KOVO_FATAL;
  }
  if (!clone_is_whole(entry, s->entry.get())) {
    return drop_entry(s, detail::out_of_memory(&a->archive));
  }

  const char *pathname = nullptr;
  const char *hardlink = nullptr;
  const char *symlink = nullptr;
  if (!entry_text(kovo_entry_pathname, entry, &pathname) ||
      !entry_text(kovo_entry_hardlink, entry, &hardlink) ||
      !entry_text(kovo_entry_symlink, entry, &symlink)) {
    return drop_entry(s, detail::out_of_memory(&a->archive));
  }
  const std::string_view path = text_of(pathname);
  const bool has_hardlink = hardlink != nullptr && *hardlink != '\0';
  const bool has_symlink = symlink != nullptr && *symlink != '\0';
  const mode_t type = kovo_entry_filetype(entry);
  switch (type) {
  case KOVO_FILETYPE_DIR:
    kovo_entry_set_size(entry, 0);
    if (path == "." || path == "./") return KOVO_OK;
    break;
  case KOVO_FILETYPE_REG:
    // A hard link is made with ln; its data is the target's.
    if (has_hardlink) kovo_entry_set_size(entry, 0);
    break;
  case KOVO_FILETYPE_FIFO:
  case KOVO_FILETYPE_CHR:
  case KOVO_FILETYPE_BLK:
    kovo_entry_set_size(entry, 0);
    break;
  default:
    kovo_entry_set_size(entry, 0);
    if (!has_hardlink && !has_symlink) {
      s->entry.reset();
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "shar format cannot archive this");
      return KOVO_WARN;
    }
    break;
  }

  detail::string_empty(&s->quoted_name);
  shell_quote(&s->quoted_name, path, quote_as::path);
  if (!s->quoted_name.ok()) {
    return drop_entry(s, detail::out_of_memory(&a->archive));
  }
  const char *const name = s->quoted_name.c_str();
  detail::string_sprintf(&s->work, "echo x %s\n", name);

  if (type != KOVO_FILETYPE_DIR && !make_parent(s, path)) {
    return drop_entry(s, detail::out_of_memory(&a->archive));
  }

  if (has_hardlink) {
    detail::strcat(&s->work, "ln -f ");
    shell_quote(&s->work, hardlink, quote_as::path);
    detail::string_sprintf(&s->work, " %s\n", name);
  } else if (has_symlink) {
    detail::strcat(&s->work, symlink[0] == '-' ? "ln -fs -- " : "ln -fs ");
    shell_quote(&s->work, symlink, quote_as::text);
    detail::string_sprintf(&s->work, " %s\n", name);
  } else if (type == KOVO_FILETYPE_FIFO) {
    detail::string_sprintf(&s->work, "mkfifo %s\n", name);
  } else if (type == KOVO_FILETYPE_CHR || type == KOVO_FILETYPE_BLK) {
    detail::string_sprintf(&s->work, "mknod %s %c %d %d\n", name, type == KOVO_FILETYPE_CHR ? 'c' : 'b',
                           static_cast<int>(kovo_entry_rdevmajor(entry)),
                           static_cast<int>(kovo_entry_rdevminor(entry)));
  } else if (type == KOVO_FILETYPE_DIR) {
    detail::string_sprintf(&s->work, "mkdir -p %s > /dev/null 2>&1\n", name);
    std::string_view dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    detail::string_empty(&s->last_dir);
    if (!detail::string_append(&s->last_dir, dir.data(), dir.size())) {
      s->entry.reset();
      return detail::out_of_memory(&a->archive);
    }
  } else if (kovo_entry_size(entry) != 0) {
    if (s->dump) {
      detail::string_sprintf(&s->work, "uudecode -o /dev/stdout > %s << 'SHAR_END'\n", name);
      detail::string_sprintf(&s->work, "begin %o ", static_cast<unsigned>(kovo_entry_mode(entry) & 0777));
      begin_line_name(&s->work, path);
      detail::strcat(&s->work, "\n");
    } else {
      detail::string_sprintf(&s->work, "sed 's/^X//' > %s << 'SHAR_END'\n", name);
    }
    s->has_data = true;
    s->end_of_line = true;
    s->outpos = 0;
  } else {
    detail::string_sprintf(&s->work, "test -e %s || :> %s\n", name, name);
  }
  if (const int r = work_ok(a, s); r != KOVO_OK) return drop_entry(s, r);
  return KOVO_OK;
}

static ssize_t shar_write_data(struct kovo_write *a, const void *buff, size_t size) {
  shar *const s = shar_state(a);
  if (!s->has_data || size == 0) return 0;
  const auto *p = static_cast<const char *>(buff);
  const char *const end = p + size;
  while (p < end) {
    if (s->end_of_line) {
      detail::strappend_char(&s->work, 'X');
      s->end_of_line = false;
    }
    // The rest of this line in one piece.
    const void *nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    const char *const stop = nl != nullptr ? static_cast<const char *>(nl) + 1 : end;
    detail::string_append(&s->work, p, static_cast<size_t>(stop - p));
    s->end_of_line = nl != nullptr;
    p = stop;
    if (s->work.length >= kFlushAt && flush_work(a, s) != KOVO_OK) return KOVO_FATAL;
  }
  if (work_ok(a, s) != KOVO_OK) return KOVO_FATAL;
  return static_cast<ssize_t>(size);
}

static char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 0x20); }

// One uuencoded line of `n` (at most 45) bytes. The callers never pass
// more; a longer line would not fit the line buffer, so it is refused
// before anything is encoded.
static int uuencode_line(struct kovo_write *a, kovo_string *out, const unsigned char *in, size_t n) {
  if (n > kUuLine) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Internal error: a uuencoded line of %ju bytes exceeds %ju",
                   static_cast<uintmax_t>(n), static_cast<uintmax_t>(kUuLine));
    return KOVO_FATAL;
  }
  char line[kUuLineMax];
  size_t len = 0;
  line[len++] = uu_char(static_cast<unsigned>(n));
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = in[i];
    const unsigned b1 = i + 1 < n ? in[i + 1] : 0;
    const unsigned b2 = i + 2 < n ? in[i + 2] : 0;
    line[len++] = uu_char(b0 >> 2);
    line[len++] = uu_char(((b0 & 3) << 4) | (b1 >> 4));
    line[len++] = uu_char(((b1 & 0xf) << 2) | (b2 >> 6));
    line[len++] = uu_char(b2 & 0x3f);
  }
  line[len++] = '\n';
  detail::string_append(out, line, len);
  return KOVO_OK;
}

static ssize_t shar_write_data_uuencode(struct kovo_write *a, const void *buff, size_t size) {
  shar *const s = shar_state(a);
  if (!s->has_data) return 0;
  const auto *p = static_cast<const unsigned char *>(buff);
  size_t n = size;
  if (s->outpos > 0) {
    const size_t take = n < kUuLine - s->outpos ? n : kUuLine - s->outpos;
    std::memcpy(s->outbuff + s->outpos, p, take);
    s->outpos += take;
    p += take;
    n -= take;
    if (s->outpos < kUuLine) return static_cast<ssize_t>(size);
    if (uuencode_line(a, &s->work, s->outbuff, kUuLine) != KOVO_OK) return KOVO_FATAL;
    s->outpos = 0;
  }
  while (n >= kUuLine) {
    if (uuencode_line(a, &s->work, p, kUuLine) != KOVO_OK) return KOVO_FATAL;
    p += kUuLine;
    n -= kUuLine;
    if (s->work.length >= kFlushAt && flush_work(a, s) != KOVO_OK) return KOVO_FATAL;
  }
  if (n > 0) {
    std::memcpy(s->outbuff, p, n);
    s->outpos = n;
  }
  if (work_ok(a, s) != KOVO_OK) return KOVO_FATAL;
  return static_cast<ssize_t>(size);
}

// The dump form's chmod line for the entry: at once, or (a directory its
// owner may not write or enter, which would stop the script from creating
// what it holds) kept for the end of the script, inner directories first.
static int dump_mode(struct kovo_write *a, shar *s, struct kovo_entry *e, std::string_view path) {
  const unsigned mode = static_cast<unsigned>(kovo_entry_mode(e) & 07777);
  const bool later = kovo_entry_filetype(e) == KOVO_FILETYPE_DIR && (mode & 0300) != 0300;
  kovo_string line;
  detail::string_sprintf(&line, "chmod %o ", mode);
  shell_quote(&line, path, quote_as::path);
  detail::strcat(&line, "\n");
  if (!line.ok()) return detail::out_of_memory(&a->archive);
  if (!later) {
    detail::string_concat(&s->work, &line);
    return KOVO_OK;
  }
  if (!s->dir_modes.push_back(std::move(line))) return detail::out_of_memory(&a->archive);
  return KOVO_OK;
}

// What the dump form restores after an entry is made: its mode, owner and
// file flags. chmod, chown and chflags follow a symbolic link to its
// target, which may be any file: a link's own mode means nothing, its owner
// and flags are set with -h.
static int dump_attributes(struct kovo_write *a, shar *s, struct kovo_entry *e) {
  const char *pathname = nullptr;
  const char *sl = nullptr;
  const char *uname = nullptr;
  const char *gname = nullptr;
  const char *flags = nullptr;
  if (!entry_text(kovo_entry_pathname, e, &pathname) || !entry_text(kovo_entry_symlink, e, &sl) ||
      !entry_text(kovo_entry_uname, e, &uname) || !entry_text(kovo_entry_gname, e, &gname) ||
      !entry_text(kovo_entry_fflags_text, e, &flags))
    return detail::out_of_memory(&a->archive);
  const std::string_view path = text_of(pathname);
  const bool is_symlink = kovo_entry_filetype(e) == KOVO_FILETYPE_LNK || (sl != nullptr && *sl != '\0');
  if (!is_symlink) {
    if (const int r = dump_mode(a, s, e, path); r != KOVO_OK) return r;
  }

  const bool has_u = uname != nullptr && *uname != '\0';
  const bool has_g = gname != nullptr && *gname != '\0';
  if (has_u || has_g) {
    detail::strcat(&s->work, is_symlink ? "chown -h " : "chown ");
    if (has_u && uname[0] == '-') detail::strcat(&s->work, "-- ");
    if (has_u) shell_quote(&s->work, uname, quote_as::text);
    if (has_g) {
      detail::strappend_char(&s->work, ':');
      shell_quote(&s->work, gname, quote_as::text);
    }
    detail::strappend_char(&s->work, ' ');
    shell_quote(&s->work, path, quote_as::path);
    detail::strcat(&s->work, "\n");
  }

  if (flags != nullptr && *flags != '\0') {
    detail::strcat(&s->work, is_symlink ? "chflags -h " : "chflags ");
    if (flags[0] == '-') detail::strcat(&s->work, "-- ");
    shell_quote(&s->work, flags, quote_as::text);
    detail::strappend_char(&s->work, ' ');
    shell_quote(&s->work, path, quote_as::path);
    detail::strcat(&s->work, "\n");
  }
  return KOVO_OK;
}

static int shar_finish_entry(struct kovo_write *a) {
  shar *const s = shar_state(a);
  if (s->entry == nullptr) return KOVO_OK;
  // The entry is done with whatever happens below.
  const detail::entry_ptr e = std::move(s->entry);
  const bool has_data = std::exchange(s->has_data, false);
  if (s->dump) {
    if (has_data) {
      if (s->outpos > 0 && uuencode_line(a, &s->work, s->outbuff, s->outpos) != KOVO_OK) return KOVO_FATAL;
      s->outpos = 0;
      detail::strcat(&s->work, "`\nend\nSHAR_END\n");
    }
    if (const int r = dump_attributes(a, s, e.get()); r != KOVO_OK) return r;
  } else if (has_data) {
    if (!s->end_of_line) detail::strappend_char(&s->work, '\n');
    detail::strcat(&s->work, "SHAR_END\n");
  }
  if (const int r = work_ok(a, s); r != KOVO_OK) return r;
  if (s->work.length >= kFlushAt) return flush_work(a, s);
  return KOVO_OK;
}

// A script of no entries is empty; any other ends with exit and is not
// padded to a block.
static int shar_finish(struct kovo_write *a) {
  shar *const s = shar_state(a);
  if (!s->wrote_header || a->compressor.write == nullptr) return KOVO_OK;
  for (size_t i = s->dir_modes.size(); i-- > 0;) detail::string_concat(&s->work, &s->dir_modes[i]);
  detail::strcat(&s->work, "exit\n");
  const int r = flush_work(a, s);
  a->bytes_in_last_block = 1;
  return r;
}

static int shar_destroy(struct kovo_write *a) {
  delete shar_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops shar_format_ops = {
    .name = "shar",
    .finish = shar_finish,
    .destroy = shar_destroy,
    .finish_entry = shar_finish_entry,
    .write_header = shar_write_header,
    .write_data = shar_write_data,
};

extern "C" int kovo_write_set_format_shar(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  shar *const s = new (std::nothrow) shar{};
  if (s == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate shar data");
    return KOVO_FATAL;
  }
  a->format_data = s;
  a->pad_uncompressed = 0;
  a->format_ops = &shar_format_ops;
  _a->kovo_format = KOVO_FORMAT_SHAR_BASE;
  _a->kovo_format_name = "shar";
  return KOVO_OK;
}

static constexpr kovo_write_format_ops shar_dump_format_ops = {
    .name = "shar",
    .finish = shar_finish,
    .destroy = shar_destroy,
    .finish_entry = shar_finish_entry,
    .write_header = shar_write_header,
    .write_data = shar_write_data_uuencode,
};

extern "C" int kovo_write_set_format_shar_dump(struct kovo *_a) {
  const int r = kovo_write_set_format_shar(_a);
  if (r != KOVO_OK) return r;
  auto *a = reinterpret_cast<kovo_write *>(_a);
  shar_state(a)->dump = true;
  a->format_ops = &shar_dump_format_ops;
  _a->kovo_format = KOVO_FORMAT_SHAR_DUMP;
  _a->kovo_format_name = "shar dump";
  return KOVO_OK;
}
