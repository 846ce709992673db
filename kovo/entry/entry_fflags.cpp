// File flags on an entry: two bit sets (flags to set and to clear on
// extraction) and their text form, names joined with commas.
//
// The names are those of the host's per-file attribute bits. Each record
// holds a flag's negative name, beginning with "no"; the positive name is
// the rest. Where the natural name of a flag is itself negative ("nodump",
// "noatime"), the record's bits are its clear bits, so that "nodump" sets
// the bit and "dump" clears it. A name given in a text is matched by its own
// length, so an unambiguous abbreviation matches the first record it begins.
// On Linux the bits are the inode flags of FS_IOC_GETFLAGS (chattr); on a
// host without file flags the table is empty and every name is kept as
// text only.
#include "entry/entry_private.h"

#include "core/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#if defined(__linux__) && __has_include(<linux/fs.h>)
#include <linux/fs.h>
#define KOVO_HAVE_LINUX_FLAGS 1
#endif

namespace {
struct flag {
  const char *name;
  const wchar_t *wname;
  unsigned long set;
  unsigned long clear;
};
} // namespace

static constexpr struct flag fileflags[] = {
#ifdef KOVO_HAVE_LINUX_FLAGS
    {"nosappnd", L"nosappnd", FS_APPEND_FL, 0},
    {"nosappend", L"nosappend", FS_APPEND_FL, 0},
    {"noschg", L"noschg", FS_IMMUTABLE_FL, 0},
    {"noschange", L"noschange", FS_IMMUTABLE_FL, 0},
    {"nosimmutable", L"nosimmutable", FS_IMMUTABLE_FL, 0},
    {"nodump", L"nodump", 0, FS_NODUMP_FL},
    {"nocompress", L"nocompress", FS_COMPR_FL, 0},
    {"noatime", L"noatime", 0, FS_NOATIME_FL},
    {"nosync", L"nosync", FS_SYNC_FL, 0},
    {"nodirsync", L"nodirsync", FS_DIRSYNC_FL, 0},
    {"nojournal", L"nojournal", FS_JOURNAL_DATA_FL, 0},
    {"notail", L"notail", 0, FS_NOTAIL_FL},
    {"nosecuredeletion", L"nosecuredeletion", FS_SECRM_FL, 0},
    {"notopdir", L"notopdir", FS_TOPDIR_FL, 0},
#endif
    {nullptr, nullptr, 0, 0},
};

static constexpr unsigned long known_fflags() {
  unsigned long bits = 0;
  for (const struct flag *f = fileflags; f->name != nullptr; f++) bits |= f->set | f->clear;
  return bits;
}

// Asked once for each file read from disk: worked out when compiling.
unsigned long detail::entry_fflags_known(void) {
  static constexpr unsigned long bits = known_fflags();
  return bits;
}

void kovo_entry_fflags(const struct kovo_entry *entry, unsigned long *set, unsigned long *clear) {
  *set = entry->ae_fflags_set;
  *clear = entry->ae_fflags_clear;
}

void kovo_entry_set_fflags(struct kovo_entry *entry, unsigned long set, unsigned long clear) {
  detail::aes_clean(&entry->ae_fflags_text);
  entry->ae_fflags_set = set;
  entry->ae_fflags_clear = clear;
}

// Text for the bits, walking the table in order; each record's bits are
// used once. Bits that no name describes are left out; out stays empty
// when none is described.
static void fflags_to_text(struct kovo_string *out, unsigned long bitset, unsigned long bitclear) {
  detail::string_empty(out);
  for (const struct flag *f = fileflags; f->name != nullptr; f++) {
    const unsigned long bits = f->set | f->clear;
    if (((bitset | bitclear) & bits) == 0) continue;
    const char *name;
    if ((bitset & f->set) || (bitclear & f->clear))
      name = f->name + 2;
    else if ((bitset & f->clear) || (bitclear & f->set))
      name = f->name;
    else
      continue;
    bitset &= ~bits;
    bitclear &= ~bits;
    if (out->length != 0) detail::strappend_char(out, ',');
    detail::string_append(out, name, strlen(name));
  }
}

const char *kovo_entry_fflags_text(struct kovo_entry *entry) {
  const char *const text = detail::aes_get_mbs(&entry->ae_fflags_text);
  if (text != nullptr || errno == ENOMEM) return text;
  if (entry->ae_fflags_set == 0 && entry->ae_fflags_clear == 0) return nullptr;
  struct kovo_string s;
  fflags_to_text(&s, entry->ae_fflags_set, entry->ae_fflags_clear);
  if (!s.ok()) {
    errno = ENOMEM;
    return nullptr;
  }
  if (s.length != 0) detail::aes_copy_mbs(&entry->ae_fflags_text, s.s);
  return detail::aes_get_mbs(&entry->ae_fflags_text);
}

// Parses names separated by runs of spaces, tabs and commas into the two
// bit sets; returns the first name that matches no record, or null. Char
// is char or wchar_t; the record's name of that width is compared.
template <typename Char>
static const Char *text_to_fflags(const Char *s, unsigned long *setp, unsigned long *clearp) {
  auto is_sep = [](Char c) { return c == ' ' || c == '\t' || c == ','; };
  auto name_of = [](const struct flag *f) -> const Char * {
    if constexpr (sizeof(Char) == 1)
      return f->name;
    else
      return f->wname;
  };
  auto same = [](const Char *a, const Char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
      if (a[i] != b[i] || b[i] == 0) return false;
    return true;
  };

  unsigned long set = 0;
  unsigned long clear = 0;
  const Char *failed = nullptr;
  while (is_sep(*s)) s++;
  while (*s != 0) {
    const Char *end = s;
    while (*end != 0 && !is_sep(*end)) end++;
    const size_t len = static_cast<size_t>(end - s);
    const struct flag *f = fileflags;
    for (; f->name != nullptr; f++) {
      const Char *const neg = name_of(f);
      if (same(s, neg, len)) {
        clear |= f->set;
        set |= f->clear;
        break;
      }
      if (same(s, neg + 2, len)) {
        set |= f->set;
        clear |= f->clear;
        break;
      }
    }
    if (f->name == nullptr && failed == nullptr) failed = s;
    s = end;
    while (is_sep(*s)) s++;
  }
  *setp = set;
  *clearp = clear;
  return failed;
}

const char *kovo_entry_copy_fflags_text(struct kovo_entry *entry, const char *text) {
  detail::aes_copy_mbs(&entry->ae_fflags_text, text);
  if (text == nullptr) {
    entry->ae_fflags_set = 0;
    entry->ae_fflags_clear = 0;
    return nullptr;
  }
  return text_to_fflags(text, &entry->ae_fflags_set, &entry->ae_fflags_clear);
}

const wchar_t *kovo_entry_copy_fflags_text_w(struct kovo_entry *entry, const wchar_t *text) {
  detail::aes_copy_wcs(&entry->ae_fflags_text, text);
  if (text == nullptr) {
    entry->ae_fflags_set = 0;
    entry->ae_fflags_clear = 0;
    return nullptr;
  }
  return text_to_fflags(text, &entry->ae_fflags_set, &entry->ae_fflags_clear);
}
