// Growable byte strings: a buffer that records its own length, so text with
// embedded NUL bytes and raw bytes are handled alike. An all-zero
// kovo_string is a valid empty string; no set-up call is needed.
//
// Every operation that adds text writes a NUL after it, so `s` can be used
// as a terminated text; emptying only sets `length` to 0 and writes nothing,
// so test `length` before reading `s` after an empty. Pointers into `s` are
// invalid after any operation that may grow the string.
//
// A string owns its storage: it frees it when it goes away, it can be moved
// (the source is left empty) and never copied.
//
// Running out of memory never ends the process. An append, copy, concat or
// formatting that cannot grow the storage leaves the text as it was, returns
// null and marks the string failed; later appends still work, so a string
// built in many steps is checked once, with ok(), before its text is used.
// Emptying or setting the text anew clears the mark.
#ifndef KOVO_CORE_STRING_H_INCLUDED
#define KOVO_CORE_STRING_H_INCLUDED

#include "core/core_detail.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "kovo.h"

struct kovo_string {
  char *s = nullptr;        // storage; null until the first growth
  size_t length = 0;        // bytes of text held
  size_t buffer_length = 0; // bytes allocated at s
  bool failed = false;      // an append ran out of memory since the last reset

  kovo_string() = default;
  kovo_string(const kovo_string &) = delete;
  kovo_string &operator=(const kovo_string &) = delete;
  kovo_string(kovo_string &&o) noexcept
      : s(o.s), length(o.length), buffer_length(o.buffer_length), failed(o.failed) {
    o.s = nullptr;
    o.length = o.buffer_length = 0;
    o.failed = false;
  }
  kovo_string &operator=(kovo_string &&o) noexcept {
    if (this != &o) {
      std::free(s);
      s = o.s;
      length = o.length;
      buffer_length = o.buffer_length;
      failed = o.failed;
      o.s = nullptr;
      o.length = o.buffer_length = 0;
      o.failed = false;
    }
    return *this;
  }
  ~kovo_string() { std::free(s); }

  // True unless an append ran out of memory since the text was last reset.
  bool ok() const { return !failed; }
  // The text held ("" when none).
  const char *c_str() const { return s != nullptr && length > 0 ? s : ""; }
  std::string_view view() const { return {s != nullptr ? s : "", length}; }
};

namespace kovo_lib::detail {
// Grows the storage to at least `s` bytes: to 32, then doubling up to 8 KiB,
// then by a quarter. Keeps length and text. On failure keeps the storage
// and text as they were, marks the string failed and returns null.
struct kovo_string *string_ensure(struct kovo_string *as, size_t s);
// Appends exactly `s` bytes of `p` (NULs included) and a terminator.
struct kovo_string *string_append(struct kovo_string *as, const char *p, size_t s);
// Appends `_p` up to its first NUL but at most `n` bytes; never reads at or
// past position n.
struct kovo_string *strncat(struct kovo_string *as, const void *_p, size_t n);
struct kovo_string *strappend_char(struct kovo_string *as, char c);
// An empty src only sets dest's length to 0; otherwise dest holds src's bytes.
void string_copy(struct kovo_string *dest, const struct kovo_string *src);
void string_concat(struct kovo_string *dest, const struct kovo_string *src);
// Releases the storage and zeroes the string, which may be reused.
void string_free(struct kovo_string *as);
// Overwrites the whole storage with zeros before freeing it (for secrets).
void string_wipe(struct kovo_string *as);
// Replaces the text with `p` in storage made once at its exact size (the
// old storage wiped), so that no growth leaves a copy of a secret behind;
// false when memory ran out.
bool string_set_secret(struct kovo_string *as, const char *p);

// Appends the UTF-8 form of the wide text `w`. A code point above 0x1FFFFF
// becomes "?" and makes the result null; the rest is still appended.
struct kovo_string *strappend_w_utf8(struct kovo_string *as, const wchar_t *w);
// Appends the current locale's multibyte form of `w`; null (and the bytes
// staged since the last transfer dropped) at a character the locale cannot
// represent.
struct kovo_string *strappend_w_mbs(struct kovo_string *as, const wchar_t *w);
// Decodes the UTF-8 text of `as` into a new wide text (free() it), or null
// when the UTF-8 is malformed or (errno ENOMEM) memory ran out.
wchar_t *string_utf8_w(struct kovo_string *as);

// The library's formatter: appends to what the string holds. Directives
// as printf(3) has them (flags, widths, precisions, the length modifiers hh
// h l ll j z t L, and d i o u x X c s p f F e E g G a A %), except %n and
// positional arguments; a null %s prints "(null)". An unknown directive is
// copied literally, its "%" alone and then the bytes after it.
void string_sprintf(struct kovo_string *as, const char *fmt, ...) KOVO_PRINTF(2, 3);
void string_vsprintf(struct kovo_string *as, const char *fmt, va_list ap) KOVO_PRINTF(2, 0);

// Common compositions.
inline void string_empty(struct kovo_string *as) {
  as->length = 0;
  as->failed = false;
}
// Appends a terminated text.
inline struct kovo_string *strcat(struct kovo_string *as, const char *p) {
  return detail::string_append(as, p, std::strlen(p));
}
// Sets the string to a terminated text.
inline struct kovo_string *strcpy(struct kovo_string *as, const char *p) {
  string_empty(as);
  return detail::strcat(as, p);
}
// Sets the string to at most `n` bytes of a text (up to its first NUL).
inline struct kovo_string *strncpy(struct kovo_string *as, const void *p, size_t n) {
  string_empty(as);
  return detail::strncat(as, p, n);
}
} // namespace kovo_lib::detail

#endif // KOVO_CORE_STRING_H_INCLUDED
