// Growable strings, the library's minimal formatter and the conversions
// between wide text, UTF-8 and the locale's multibyte encoding.
#include "core/core_string.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string.h>

#include "core/core.h"

// Bytes are gathered in a heap buffer with a recorded length, and the formatter and wide-text
// converters append to it. Appends go through reserve_more to string_ensure, which grows the
// storage and marks the string failed when it can't. The formatter parses a directive completely
// before taking its arguments, writes simple integers and text itself, and passes the rest to
// snprintf with a rebuilt specification. The encoders gather output on the stack and append it in
// blocks, while string_utf8_w goes the other way into a new wide buffer.
static constexpr size_t kMinAlloc = 32;
static constexpr size_t kDoublingLimit = 8192;
// The conversions stage output here instead of growing per character.
static constexpr size_t kStageSize = 256;
// Checked after a character has been staged. At most 239 bytes are pending before one and a
// character adds at most 4, so the stage never holds more than 243 of its 256 bytes.
static constexpr size_t kUtf8FlushAt = 240;

struct kovo_string *detail::string_ensure(struct kovo_string *as, size_t s) {
  // Null storage always falls through to an allocation, even when `s` is 0, so success means
  // `as->s` can be written.
  if (as->s != nullptr && as->buffer_length >= s) return as;
  size_t new_length;
  if (as->buffer_length < kMinAlloc) {
    new_length = kMinAlloc;
  } else if (as->buffer_length < kDoublingLimit) {
    // Growing in proportion to the current size keeps long runs of small appends cheap: 4096
    // becomes 8192, and from there a quarter is added, giving 10240.
    new_length = as->buffer_length * 2;
  } else {
    new_length = as->buffer_length + as->buffer_length / 4;
    // Unsigned addition wraps, so a sum below the old size means overflow.
    if (new_length < as->buffer_length) {
      as->failed = true;
      return nullptr;
    }
  }
  // One growth step may not be enough: with 32 bytes held and 100 asked for, doubling gives 64 and
  // this raises it to 100.
  if (new_length < s) new_length = s;
  // A first allocation has nothing to move: malloc is the shorter path.
  char *p = static_cast<char *>(as->s == nullptr ? std::malloc(new_length) : std::realloc(as->s, new_length));
  // A failed realloc leaves the old block valid, and `as->s` has not been overwritten yet, so the
  // text survives.
  if (p == nullptr) {
    as->failed = true;
    return nullptr;
  }
  as->s = p;
  as->buffer_length = new_length;
  return as;
}

// Makes room for `extra` more bytes and a terminator. When that cannot be
// had the text stays as it was, the string is marked failed and the result
// is false.
static bool reserve_more(struct kovo_string *as, size_t extra) {
  // Guards the sum `length + extra + 1` below, which could otherwise wrap to a small number and
  // pass as already available.
  if (extra > SIZE_MAX - 1 - as->length) {
    as->failed = true;
    return false;
  }
  return detail::string_ensure(as, as->length + extra + 1) != nullptr;
}

struct kovo_string *detail::string_append(struct kovo_string *as, const char *p, size_t s) {
  // The source may lie inside our own storage, which growing can move.
  const bool inside = p != nullptr && as->s != nullptr && p >= as->s && p < as->s + as->buffer_length;
  // Kept as an offset because the pointer itself is useless once realloc has moved the block.
  const size_t offset = inside ? static_cast<size_t>(p - as->s) : 0;
  if (!reserve_more(as, s)) return nullptr;
  if (inside) p = as->s + offset;
  // memmove, since a source inside the storage may overlap the destination. The size test lets a
  // null `p` through when nothing is to be copied.
  if (s > 0) std::memmove(as->s + as->length, p, s);
  as->length += s;
  as->s[as->length] = '\0';
  return as;
}

struct kovo_string *detail::strncat(struct kovo_string *as, const void *_p, size_t n) {
  const char *p = static_cast<const char *>(_p);
  // Appending zero bytes still allocates storage if there is none and writes the terminator, so a
  // null or empty source gives a usable empty text.
  if (p == nullptr || n == 0) return detail::string_append(as, "", 0);
  // The search ends at position n, so `p` needs no terminator when it holds at least n bytes.
  const void *nul = std::memchr(p, '\0', n);
  const size_t s = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - p) : n;
  return detail::string_append(as, p, s);
}

struct kovo_string *detail::strappend_char(struct kovo_string *as, char c) {
  // Goes by count, so a NUL character is stored and adds to the length like any other.
  return detail::string_append(as, &c, 1);
}

void detail::string_copy(struct kovo_string *dest, const struct kovo_string *src) {
  // Without this test, emptying dest would also set the length of src to 0 and lose the text.
  if (dest == src) return;
  detail::string_empty(dest);
  if (src->length == 0) return;
  detail::string_append(dest, src->s, src->length);
}

// Passing the same string twice doubles its text, "ab" becoming "abab", because string_append
// copes with a source in its own storage.
void detail::string_concat(struct kovo_string *dest, const struct kovo_string *src) {
  if (src->length == 0) return;
  detail::string_append(dest, src->s, src->length);
}

void detail::string_wipe(struct kovo_string *as) {
  // Clears the full allocation rather than `length` bytes, as emptied or shortened text leaves old
  // bytes behind. explicit_bzero is used because a plain memset just before free may be optimised
  // away.
  if (as->s != nullptr) explicit_bzero(as->s, as->buffer_length);
  detail::string_free(as);
}

bool detail::string_set_secret(struct kovo_string *as, const char *p) {
  // The old storage is gone before `p` is read, so `p` must not point into `as`.
  detail::string_wipe(as);
  const size_t n = std::strlen(p);
  // With the storage released, this is a fresh malloc and moves nothing: a 40-character secret
  // gets 41 bytes, a short one the 32-byte minimum. On failure the string stays empty and marked
  // failed.
  if (detail::string_ensure(as, n + 1) == nullptr) return false;
  std::memcpy(as->s, p, n);
  as->s[n] = '\0';
  as->length = n;
  return true;
}

void detail::string_free(struct kovo_string *as) {
  std::free(as->s);
  // Resetting the pointer keeps the destructor or a second call from freeing the block again.
  as->s = nullptr;
  as->length = 0;
  as->buffer_length = 0;
  as->failed = false;
}

// ---- formatter ----

// Appends `v` in `base`, most significant digit first; zero gives "0".
static void append_unsigned(struct kovo_string *as, uint64_t v, unsigned base, bool upper) {
  const char *const digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Filled from the end backwards, since division yields the lowest digit first. A 64-bit value
  // needs at most 22 digits in octal, the smallest base used here.
  char buf[64];
  size_t i = sizeof(buf);
  do {
    buf[--i] = digits[v % base];
    v /= base;
  } while (v != 0);
  detail::string_append(as, buf + i, sizeof(buf) - i);
}

namespace {

// The order must match the kLengths table in rebuild, which is indexed by these values.
enum class Length { none, hh, h, l, ll, j, z, t, L };

// One directive after its "%": flags, width, precision and length as
// printf(3) takes them, and the conversion character.
struct Directive {
  // Points into the caller's format text, so a Directive must not outlive it.
  const char *flags = nullptr;
  size_t flag_count = 0;
  bool width_star = false, has_precision = false, precision_star = false;
  // -1 means not given, which keeps an explicit precision of 0 distinct from none.
  int width = -1, precision = -1;
  Length length = Length::none;
  char conv = '\0';
  const char *end = nullptr; // past the conversion character
};

// Reads a run of decimal digits, saturating at INT_MAX.
int parse_number(const char *&p) {
  int v = 0;
  // The test runs before multiplying, so the product can't overflow: 214748363 followed by 9 still
  // gives 2147483639, while anything larger sticks at INT_MAX.
  for (; *p >= '0' && *p <= '9'; ++p) v = v > (INT_MAX - 9) / 10 ? INT_MAX : v * 10 + (*p - '0');
  return v;
}

// Parses without taking arguments, so that an unknown directive leaves
// them for the ones after it. False for a conversion printf does not have
// (and for %n, which would write through an argument).
bool parse_directive(const char *p, Directive &d) {
  d.flags = p;
  while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
  // Leading zeros have been taken as flags by now, so "%05d" has the flag "0" and a width of 5.
  d.flag_count = static_cast<size_t>(p - d.flags);
  if (*p == '*') {
    d.width_star = true;
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    d.width = parse_number(p);
  }
  if (*p == '.') {
    d.has_precision = true;
    ++p;
    if (*p == '*') {
      d.precision_star = true;
      ++p;
    } else {
      // A dot without digits reads as 0, as in "%.f".
      d.precision = parse_number(p);
    }
  }
  switch (*p) {
  case 'h':
    d.length = p[1] == 'h' ? Length::hh : Length::h;
    p += p[1] == 'h' ? 2 : 1;
    break;
  case 'l':
    d.length = p[1] == 'l' ? Length::ll : Length::l;
    p += p[1] == 'l' ? 2 : 1;
    break;
  case 'j':
    d.length = Length::j;
    ++p;
    break;
  case 'z':
    d.length = Length::z;
    ++p;
    break;
  case 't':
    d.length = Length::t;
    ++p;
    break;
  case 'L':
    d.length = Length::L;
    ++p;
    break;
  default:
    break;
  }
  d.conv = *p;
  // A format that breaks off, such as "%5", leaves `end` on the terminator, so a reader can't step
  // past it. The switch below then rejects the NUL.
  d.end = *p != '\0' ? p + 1 : p;
  const bool plain =
      d.flag_count == 0 && !d.width_star && d.width < 0 && !d.has_precision && d.length == Length::none;
  switch (d.conv) {
  case '%':
    // "%%" is accepted bare; something like "%5%" counts as unknown and is copied literally.
    return plain;
  case 'd':
  case 'i':
  case 'o':
  case 'u':
  case 'x':
  case 'X':
    return d.length != Length::L;
  case 'c':
  case 's':
    return d.length == Length::none || d.length == Length::l;
  case 'p':
    return d.length == Length::none;
  case 'f':
  case 'F':
  case 'e':
  case 'E':
  case 'g':
  case 'G':
  case 'a':
  case 'A':
    return d.length == Length::none || d.length == Length::l || d.length == Length::L;
  default:
    return false;
  }
}

// Variadic calls promote char and short to int, so those are fetched as int and cut back
// afterwards: 300 under "%hhd" becomes 44. The type fetched must match what the caller passed, or
// later arguments are misread.
int64_t signed_arg(Length length, va_list &ap) {
  switch (length) {
  case Length::hh:
    return static_cast<signed char>(va_arg(ap, int));
  case Length::h:
    return static_cast<short>(va_arg(ap, int));
  case Length::l:
    return va_arg(ap, long);
  case Length::ll:
    return va_arg(ap, long long);
  case Length::j:
    return va_arg(ap, intmax_t);
  case Length::z:
    return va_arg(ap, ssize_t);
  case Length::t:
    return va_arg(ap, ptrdiff_t);
  default:
    return va_arg(ap, int);
  }
}

// Follows signed_arg with unsigned types. The cut matters for negative input: -1 under "%hhu"
// gives 255 instead of a full-width value.
uint64_t unsigned_arg(Length length, va_list &ap) {
  switch (length) {
  case Length::hh:
    return static_cast<unsigned char>(va_arg(ap, unsigned int));
  case Length::h:
    return static_cast<unsigned short>(va_arg(ap, unsigned int));
  case Length::l:
    return va_arg(ap, unsigned long);
  case Length::ll:
    return va_arg(ap, unsigned long long);
  case Length::j:
    return va_arg(ap, uintmax_t);
  case Length::z:
    return va_arg(ap, size_t);
  case Length::t:
    return static_cast<uint64_t>(va_arg(ap, ptrdiff_t));
  default:
    return va_arg(ap, unsigned int);
  }
}

// Appends one value formatted by the C library with `spec`, a directive
// rebuilt from its parts (widths and precisions as numbers).
template <class T>
void append_formatted(struct kovo_string *as, const char *spec, T value) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, spec, value);
  // An encoding error from snprintf appends nothing and doesn't set the failed mark, which stands
  // for memory alone.
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    detail::string_append(as, buf, static_cast<size_t>(n));
    return;
  }
  if (!reserve_more(as, static_cast<size_t>(n))) return;
  // reserve_more has made room for n bytes and the terminator, so the second pass writes straight
  // into the string, and the length is advanced by hand.
  std::snprintf(as->s + as->length, static_cast<size_t>(n) + 1, spec, value);
  as->length += static_cast<size_t>(n);
}

// The directive for snprintf, its width and precision (taken from the
// arguments for "*") as numbers, `left` adding the "-" flag.
void rebuild(const Directive &d, int width, int precision, bool left, char *spec, size_t size) {
  static constexpr const char *kLengths[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
  size_t i = 0;
  spec[i++] = '%';
  // Stopping the flags 40 bytes short leaves room for the extra "-", two numbers of up to 10
  // digits, the dot, the length, the conversion and the NUL, 26 bytes at most.
  for (size_t k = 0; k < d.flag_count && i < size - 40; ++k) spec[i++] = d.flags[k];
  if (left) spec[i++] = '-';
  int n = 0;
  if (width >= 0) n = std::snprintf(spec + i, size - i, "%d", width);
  i += static_cast<size_t>(n > 0 ? n : 0);
  if (precision >= 0) {
    n = std::snprintf(spec + i, size - i, ".%d", precision);
    i += static_cast<size_t>(n > 0 ? n : 0);
  }
  // Integers were widened to 64 bits: they are formatted as long long.
  const bool integer = std::strchr("diouxX", d.conv) != nullptr;
  // "%hhd" is rebuilt as "%lld"; the narrowing was already done when the argument was fetched.
  const char *len = integer ? "ll" : kLengths[static_cast<int>(d.length)];
  std::snprintf(spec + i, size - i, "%s%c", len, d.conv);
}

} // namespace

void detail::string_vsprintf(struct kovo_string *as, const char *fmt, va_list ap) {
  // On an empty string this asks for 64 bytes at once, sparing short messages the first growth
  // steps. It also ensures storage exists for the null-format case.
  if (!reserve_more(as, 63)) return;
  if (fmt == nullptr) {
    // Nothing to append; keep the held text intact and terminated.
    as->s[as->length] = '\0';
    return;
  }
  va_list args;
  // The argument helpers take a va_list by reference. Where va_list is an array type, the
  // parameter `ap` has decayed to a pointer and could not bind, but this local copy can.
  va_copy(args, ap);
  const char *p = fmt;
  while (*p != '\0') {
    const char *run = p;
    while (*p != '\0' && *p != '%') p++;
    if (p > run) detail::string_append(as, run, static_cast<size_t>(p - run));
    if (*p == '\0') break;
    const char *const percent = p++;
    Directive d;
    if (!parse_directive(p, d)) {
      // Unknown directive: the "%" alone, then copy on from the next byte.
      detail::strappend_char(as, '%');
      // Only the "%" has been consumed, so "%y5" comes out whole: the percent sign here, "y5" as
      // the next plain run.
      p = percent + 1;
      continue;
    }
    p = d.end;
    if (d.conv == '%') {
      detail::strappend_char(as, '%');
      continue;
    }
    int width = d.width, precision = d.has_precision ? (d.precision < 0 ? 0 : d.precision) : -1;
    bool left = false;
    if (d.width_star) {
      width = va_arg(args, int);
      if (width < 0) { // a negative width is the "-" flag
        left = true;
        // -INT_MIN does not fit in an int, so that one value is clamped.
        width = width == INT_MIN ? INT_MAX : -width;
      }
    }
    // Width is taken before precision, and both before the value, matching the order in which
    // printf callers pass them.
    if (d.precision_star) {
      precision = va_arg(args, int);
      if (precision < 0) precision = -1; // a negative precision is none
    }
    const bool plain = d.flag_count == 0 && width < 0 && precision < 0 && d.length != Length::l;
    char spec[96];
    switch (d.conv) {
    case 'd':
    case 'i': {
      const int64_t v = signed_arg(d.length, args);
      if (d.flag_count == 0 && width < 0 && precision < 0) {
        uint64_t mag = static_cast<uint64_t>(v);
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude
        // no signed type of that size can hold.
        if (v < 0) {
          detail::strappend_char(as, '-');
          mag = 0 - mag;
        }
        append_unsigned(as, mag, 10, false);
      } else {
        rebuild(d, width, precision, left, spec, sizeof spec);
        append_formatted(as, spec, static_cast<long long>(v));
      }
      break;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      const uint64_t v = unsigned_arg(d.length, args);
      if (d.flag_count == 0 && width < 0 && precision < 0) {
        append_unsigned(as, v, d.conv == 'o' ? 8 : d.conv == 'u' ? 10 : 16, d.conv == 'X');
      } else {
        rebuild(d, width, precision, left, spec, sizeof spec);
        append_formatted(as, spec, static_cast<unsigned long long>(v));
      }
      break;
    }
    case 'c':
      if (plain) {
        detail::strappend_char(as, static_cast<char>(va_arg(args, int)));
      } else {
        rebuild(d, width, precision, left, spec, sizeof spec);
        if (d.length == Length::l)
          append_formatted(as, spec, static_cast<wint_t>(va_arg(args, wint_t)));
        else
          append_formatted(as, spec, va_arg(args, int));
      }
      break;
    case 's':
      if (d.length == Length::l) {
        const wchar_t *w = va_arg(args, const wchar_t *);
        rebuild(d, width, precision, left, spec, sizeof spec);
        append_formatted(as, spec, w != nullptr ? w : L"(null)");
      } else {
        const char *text = va_arg(args, const char *);
        if (text == nullptr) text = "(null)";
        if (plain) {
          detail::strcat(as, text);
        } else {
          rebuild(d, width, precision, left, spec, sizeof spec);
          append_formatted(as, spec, text);
        }
      }
      break;
    case 'p':
      rebuild(d, width, precision, left, spec, sizeof spec);
      append_formatted(as, spec, va_arg(args, void *));
      break;
    default: // the floating-point conversions
      rebuild(d, width, precision, left, spec, sizeof spec);
      if (d.length == Length::L)
        append_formatted(as, spec, va_arg(args, long double));
      else
        append_formatted(as, spec, va_arg(args, double));
      break;
    }
  }
  va_end(args);
}

void detail::string_sprintf(struct kovo_string *as, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(as, fmt, ap);
  va_end(ap);
}

// ---- wide text and UTF-8 ----

struct kovo_string *detail::strappend_w_utf8(struct kovo_string *as, const wchar_t *w) {
  char stage[kStageSize];
  size_t used = 0;
  struct kovo_string *result = as;
  while (*w != L'\0') {
    uint32_t c = static_cast<uint32_t>(*w++);
    // Joins UTF-16 pairs held in two wide characters: 0xD83D and 0xDE00 give 0x1F600. A surrogate
    // without its partner is encoded alone in three bytes. Peeking at the next character is fine
    // because at worst it is the terminator.
    if (c >= 0xD800 && c <= 0xDBFF) {
      const uint32_t next = static_cast<uint32_t>(*w);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + (c - 0xD800) * 0x400 + (next - 0xDC00);
        w++;
      }
    }
    if (c <= 0x7F) {
      stage[used++] = static_cast<char>(c);
    } else if (c <= 0x7FF) {
      stage[used++] = static_cast<char>(0xC0 | (c >> 6));
      stage[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
      // The lead byte carries the top bits and the following ones six bits apiece: 0x20AC becomes
      // E2 82 AC.
      stage[used++] = static_cast<char>(0xE0 | (c >> 12));
      stage[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      stage[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0x1FFFFF) {
      stage[used++] = static_cast<char>(0xF0 | (c >> 18));
      stage[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      stage[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      stage[used++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      stage[used++] = '?';
      // Remembered rather than returned, so the remaining text is still converted. The failed mark
      // stays clear, so callers must look at the result, not just ok().
      result = nullptr;
    }
    if (used >= kUtf8FlushAt) {
      if (detail::string_append(as, stage, used) == nullptr) return nullptr;
      used = 0;
    }
  }
  // Runs even with nothing staged, so an empty text still gets storage and a terminator.
  if (detail::string_append(as, stage, used) == nullptr) return nullptr;
  return result;
}

// Decodes one UTF-8 character of p[0..left). Returns the bytes used, 0 at the
// end of the text (a NUL byte or no bytes left), -1 on a malformed sequence.
// Overlong forms and encoded surrogates decode as they are.
static int utf8_decode(const unsigned char *p, size_t left, uint32_t *out) {
  // The count is tested first because string_utf8_w passes a null pointer when the string has no
  // storage.
  if (left == 0 || p[0] == 0) return 0;
  const unsigned char lead = p[0];
  int n;
  uint32_t v;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    v = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    v = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    v = lead & 0x07;
  } else {
    return -1; // continuation byte or 0xF8-0xFF in lead position
  }
  for (int i = 1; i < n; i++) {
    // The bound is checked before the byte is read, so a sequence cut off by the end of the text
    // is malformed, not an overrun.
    if (static_cast<size_t>(i) >= left || (p[i] & 0xC0) != 0x80) return -1;
    // For C3 A9 the lead leaves 3, and shifting in 0x29 gives 0xE9.
    v = (v << 6) | (p[i] & 0x3F);
  }
  *out = v;
  return n;
}

wchar_t *detail::string_utf8_w(struct kovo_string *as) {
  // A decoded character uses at least one byte, so length + 1 wide characters always suffice,
  // terminator included. The comparison keeps the byte count from wrapping.
  wchar_t *const ws = as->length < SIZE_MAX / sizeof(wchar_t) - 1
                          ? static_cast<wchar_t *>(std::malloc((as->length + 1) * sizeof(wchar_t)))
                          : nullptr;
  if (ws == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(as->s);
  size_t left = as->s != nullptr ? as->length : 0;
  wchar_t *dest = ws;
  for (;;) {
    uint32_t c;
    int n = utf8_decode(p, left, &c);
    if (n == 0) break;
    if (n < 0) {
      // errno isn't set for malformed text, so a caller wanting to tell this from ENOMEM must
      // clear it beforehand.
      std::free(ws);
      return nullptr;
    }
    p += n;
    left -= static_cast<size_t>(n);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A surrogate pair encoded as two separate three-byte sequences.
      uint32_t c2;
      n = utf8_decode(p, left, &c2);
      if (n == 0) break; // a lone leading surrogate at the end is dropped
      // The second half must be a trailing surrogate: ED A0 BD ED B8 80 decodes to 0xD83D and
      // 0xDE00, joined below into 0x1F600.
      if (n < 0 || c2 < 0xDC00 || c2 > 0xDFFF) {
        std::free(ws);
        return nullptr;
      }
      p += n;
      left -= static_cast<size_t>(n);
      c = 0x10000 + (c - 0xD800) * 0x400 + (c2 - 0xDC00);
    }
    *dest++ = static_cast<wchar_t>(c);
  }
  *dest = L'\0';
  return ws;
}

struct kovo_string *detail::strappend_w_mbs(struct kovo_string *as, const wchar_t *w) {
  char stage[kStageSize];
  size_t used = 0;
  std::mbstate_t state{};
  const size_t max = MB_CUR_MAX;
  while (*w != L'\0') {
    // wcrtomb may write up to MB_CUR_MAX bytes, so the stage is emptied before the space left
    // falls short of that.
    if (kStageSize - used < max) {
      if (detail::string_append(as, stage, used) == nullptr) return nullptr;
      used = 0;
    }
    // The state is kept across characters and flushes, since stateful encodings depend on what was
    // written before.
    const size_t n = std::wcrtomb(stage + used, *w++, &state);
    // Text from earlier flushes stays in the string and the failed mark is not set, so the null
    // result is the sign of an incomplete conversion.
    if (n == static_cast<size_t>(-1)) return nullptr;
    used += n;
  }
  if (detail::string_append(as, stage, used) == nullptr) return nullptr;
  return as;
}
