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
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kovo.h"
#include "core/core_string.h"

namespace {

// uuencode: 45 input bytes per line, at most 1 + 60 + 1 characters.
constexpr size_t kUuLine = 45;
constexpr size_t kUuLineMax = 62;
// Work text is handed on once it grows past this.
constexpr size_t kFlushAt = 65536;

struct EntryFree {
  void operator()(struct kovo_entry *e) const { kovo_entry_free(e); }
};

struct shar {
  bool dump = false;
  bool end_of_line = false;
  std::unique_ptr<struct kovo_entry, EntryFree> entry;
  bool has_data = false;
  kovo_string last_dir{};
  unsigned char outbuff[kUuLine] = {};
  size_t outpos = 0;
  bool wrote_header = false;
  kovo_string work{};
  kovo_string quoted_name{};
  std::vector<std::string> dir_modes;  // chmod lines for the end of the script

  ~shar() {
    detail::string_free(&last_dir);
    detail::string_free(&work);
    detail::string_free(&quoted_name);
  }
};

// What a quoted text is used as.
enum class quote_as {
  path,  // a path operand: "-x" becomes "./-x"
  text,  // a text whose bytes must stay as they are
};

}  // namespace

static shar *shar_state(struct kovo_write *a) { return static_cast<shar *>(a->format_data); }

// Appends `s` in single quotes.
static void shell_quote(kovo_string *out, std::string_view s, quote_as as) {
  detail::strappend_char(out, '\'');
  if (as == quote_as::path && !s.empty() && s.front() == '-')
    detail::strcat(out, "./");
  for (;;) {
    const size_t q = s.find('\'');
    detail::string_append(out, s.data(), q == std::string_view::npos ? s.size() : q);
    if (q == std::string_view::npos)
      break;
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
    if (c == '\\')
      detail::strappend_char(out, '\\');
    detail::strappend_char(out, c);
  }
}

static int flush_work(struct kovo_write *a, shar *s) {
  if (s->work.length == 0)
    return KOVO_OK;
  const int r = a->compressor.write(a, s->work.s, s->work.length);
  detail::string_empty(&s->work);
  return r == KOVO_OK ? KOVO_OK : KOVO_FATAL;
}

static std::string_view text_of(const char *p) { return p != nullptr ? p : ""; }

// The parent directory of a non-directory entry, created unless the last
// directory made is it or lies inside it.
static void make_parent(shar *s, std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0)
    return;
  const std::string_view dir = path.substr(0, slash);
  if (dir == ".")
    return;
  const std::string_view last(s->last_dir.length > 0 ? s->last_dir.s : "", s->last_dir.length);
  if (last == dir || (last.size() > dir.size() && last.starts_with(dir) && last[dir.size()] == '/'))
    return;
  detail::strcat(&s->work, "mkdir -p ");
  shell_quote(&s->work, dir, quote_as::path);
  detail::strcat(&s->work, " > /dev/null 2>&1\n");
  detail::string_empty(&s->last_dir);
  detail::string_append(&s->last_dir, dir.data(), dir.size());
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

  const std::string_view path = text_of(kovo_entry_pathname(entry));
  const char *const hardlink = kovo_entry_hardlink(entry);
  const char *const symlink = kovo_entry_symlink(entry);
  const bool has_hardlink = hardlink != nullptr && *hardlink != '\0';
  const bool has_symlink = symlink != nullptr && *symlink != '\0';
  const mode_t type = kovo_entry_filetype(entry);
  switch (type) {
    case KOVO_FILETYPE_DIR:
      kovo_entry_set_size(entry, 0);
      if (path == "." || path == "./")
        return KOVO_OK;
      break;
    case KOVO_FILETYPE_REG:
      // A hard link is made with ln; its data is the target's.
      if (has_hardlink)
        kovo_entry_set_size(entry, 0);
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
  const char *const name = s->quoted_name.s;
  detail::string_sprintf(&s->work, "echo x %s\n", name);

  if (type != KOVO_FILETYPE_DIR)
    make_parent(s, path);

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
    detail::string_sprintf(&s->work, "mknod %s %c %d %d\n", name,
                          type == KOVO_FILETYPE_CHR ? 'c' : 'b',
                          static_cast<int>(kovo_entry_rdevmajor(entry)),
                          static_cast<int>(kovo_entry_rdevminor(entry)));
  } else if (type == KOVO_FILETYPE_DIR) {
    detail::string_sprintf(&s->work, "mkdir -p %s > /dev/null 2>&1\n", name);
    std::string_view dir = path;
    while (dir.size() > 1 && dir.back() == '/')
      dir.remove_suffix(1);
    detail::string_empty(&s->last_dir);
    detail::string_append(&s->last_dir, dir.data(), dir.size());
  } else if (kovo_entry_size(entry) != 0) {
    if (s->dump) {
      detail::string_sprintf(&s->work, "uudecode -o /dev/stdout > %s << 'SHAR_END'\n", name);
      detail::string_sprintf(&s->work, "begin %o ",
                            static_cast<unsigned>(kovo_entry_mode(entry) & 0777));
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
  return KOVO_OK;
}

static ssize_t shar_write_data(struct kovo_write *a, const void *buff, size_t size) {
  shar *const s = shar_state(a);
  if (!s->has_data || size == 0)
    return 0;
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
    if (s->work.length >= kFlushAt && flush_work(a, s) != KOVO_OK)
      return KOVO_FATAL;
  }
  return static_cast<ssize_t>(size);
}

static char uu_char(unsigned v) { return v == 0 ? '`' : static_cast<char>(v + 0x20); }

// One uuencoded line of `n` (at most 45) bytes.
static void uuencode_line(kovo_string *out, const unsigned char *in, size_t n) {
  char line[kUuLineMax + 2];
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
  if (len > kUuLineMax)
    detail::errx(1, "Buffer overflow");
  detail::string_append(out, line, len);
}

static ssize_t shar_write_data_uuencode(struct kovo_write *a, const void *buff, size_t size) {
  shar *const s = shar_state(a);
  if (!s->has_data)
    return 0;
  const auto *p = static_cast<const unsigned char *>(buff);
  size_t n = size;
  if (s->outpos > 0) {
    const size_t take = n < kUuLine - s->outpos ? n : kUuLine - s->outpos;
    std::memcpy(s->outbuff + s->outpos, p, take);
    s->outpos += take;
    p += take;
    n -= take;
    if (s->outpos < kUuLine)
      return static_cast<ssize_t>(size);
    uuencode_line(&s->work, s->outbuff, kUuLine);
    s->outpos = 0;
  }
  while (n >= kUuLine) {
    uuencode_line(&s->work, p, kUuLine);
    p += kUuLine;
    n -= kUuLine;
    if (s->work.length >= kFlushAt && flush_work(a, s) != KOVO_OK)
      return KOVO_FATAL;
  }
  if (n > 0) {
    std::memcpy(s->outbuff, p, n);
    s->outpos = n;
  }
  return static_cast<ssize_t>(size);
}

static int shar_finish_entry(struct kovo_write *a) {
  shar *const s = shar_state(a);
  if (s->entry == nullptr)
    return KOVO_OK;
  struct kovo_entry *const e = s->entry.get();
  if (s->dump) {
    if (s->has_data) {
      if (s->outpos > 0)
        uuencode_line(&s->work, s->outbuff, s->outpos);
      s->outpos = 0;
      detail::strcat(&s->work, "`\nend\nSHAR_END\n");
    }
    const std::string_view path = text_of(kovo_entry_pathname(e));
    // chmod, chown and chflags follow a symbolic link to its target, which
    // may be any file: a link's own mode means nothing, its owner and flags
    // are set with -h.
    const char *const sl = kovo_entry_symlink(e);
    const bool is_symlink = kovo_entry_filetype(e) == KOVO_FILETYPE_LNK || (sl != nullptr && *sl != '\0');
    if (!is_symlink) {
      const unsigned mode = static_cast<unsigned>(kovo_entry_mode(e) & 07777);
      // A directory its owner may not write or enter would stop the script
      // from creating what it holds: its mode is set at the end, inner
      // directories first.
      const bool later = kovo_entry_filetype(e) == KOVO_FILETYPE_DIR && (mode & 0300) != 0300;
      kovo_string line{};
      detail::string_sprintf(&line, "chmod %o ", mode);
      shell_quote(&line, path, quote_as::path);
      detail::strcat(&line, "\n");
      if (later)
        s->dir_modes.emplace_back(line.s, line.length);
      else
        detail::string_concat(&s->work, &line);
      detail::string_free(&line);
    }

    const char *const uname = kovo_entry_uname(e);
    const char *const gname = kovo_entry_gname(e);
    const bool has_u = uname != nullptr && *uname != '\0';
    const bool has_g = gname != nullptr && *gname != '\0';
    if (has_u || has_g) {
      detail::strcat(&s->work, is_symlink ? "chown -h " : "chown ");
      if (has_u && uname[0] == '-')
        detail::strcat(&s->work, "-- ");
      if (has_u)
        shell_quote(&s->work, uname, quote_as::text);
      if (has_g) {
        detail::strappend_char(&s->work, ':');
        shell_quote(&s->work, gname, quote_as::text);
      }
      detail::strappend_char(&s->work, ' ');
      shell_quote(&s->work, path, quote_as::path);
      detail::strcat(&s->work, "\n");
    }

    const char *const flags = kovo_entry_fflags_text(e);
    if (flags != nullptr && *flags != '\0') {
      detail::strcat(&s->work, is_symlink ? "chflags -h " : "chflags ");
      if (flags[0] == '-')
        detail::strcat(&s->work, "-- ");
      shell_quote(&s->work, flags, quote_as::text);
      detail::strappend_char(&s->work, ' ');
      shell_quote(&s->work, path, quote_as::path);
      detail::strcat(&s->work, "\n");
    }
  } else if (s->has_data) {
    if (!s->end_of_line)
      detail::strappend_char(&s->work, '\n');
    detail::strcat(&s->work, "SHAR_END\n");
  }
  s->has_data = false;
  s->entry.reset();
  if (s->work.length >= kFlushAt)
    return flush_work(a, s);
  return KOVO_OK;
}

// A script of no entries is empty; any other ends with exit and is not
// padded to a block.
static int shar_finish(struct kovo_write *a) {
  shar *const s = shar_state(a);
  if (!s->wrote_header || a->compressor.write == nullptr)
    return KOVO_OK;
  for (auto it = s->dir_modes.rbegin(); it != s->dir_modes.rend(); ++it)
    detail::string_append(&s->work, it->data(), it->size());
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
  if (r != KOVO_OK)
    return r;
  auto *a = reinterpret_cast<kovo_write *>(_a);
  shar_state(a)->dump = true;
  a->format_ops = &shar_dump_format_ops;
  _a->kovo_format = KOVO_FORMAT_SHAR_DUMP;
  _a->kovo_format_name = "shar dump";
  return KOVO_OK;
}
