// Growable strings: storage growth, the append family, copy/concat, the
// formatter's directives and the wide/UTF-8/multibyte conversions.
#include "core/core_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <cwchar>

namespace {

// Owns a kovo_string for one test; an all-zero string needs no set-up.
struct Str {
  kovo_string s{};
  ~Str() { detail::string_free(&s); }
  // Goes by the length, so NUL bytes inside the text are kept. A never-used string has a null
  // pointer, which the test for zero length keeps away from std::string.
  std::string text() const { return s.length ? std::string(s.s, s.length) : std::string(); }
};

// The wide texts that string_utf8_w returns belong to the caller and are released with free, so
// unique_ptr's default delete would not match.
struct WFree {
  void operator()(wchar_t *w) const { std::free(w); }
};
using WPtr = std::unique_ptr<wchar_t, WFree>;

// An unchecked variadic front so the table can feed directives that printf
// checking would reject (%q, a lone %, ...).
void fmt_into(kovo_string *s, const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  detail::string_vsprintf(s, f, ap);
  va_end(ap);
}

// Formats into a fresh string and returns a copy, as the storage is freed when s goes out of
// scope.
std::string fmt(const char *f, ...) {
  Str s;
  va_list ap;
  va_start(ap, f);
  detail::string_vsprintf(&s.s, f, ap);
  va_end(ap);
  return s.text();
}

// Unlike Str::text, this has no guard for a null pointer, so use it on strings that already have
// storage.
std::string bytes(const kovo_string &s) { return std::string(s.s, s.length); }

// Each block makes a different call the first one on a zeroed string: an append, a copy into it, a
// format. All of them must allocate by themselves.
TEST(KovoString, ZeroedStringWorksWithoutSetup) {
  {
    Str s;
    detail::strcat(&s.s, "abc");
    EXPECT_EQ(s.text(), "abc");
  }
  {
    Str d, src;
    detail::strcat(&src.s, "xy");
    detail::string_copy(&d.s, &src.s);
    EXPECT_EQ(d.text(), "xy");
  }
  {
    Str s;
    detail::string_sprintf(&s.s, "%d", 7);
    EXPECT_EQ(s.text(), "7");
  }
  kovo_string z{};
  detail::string_free(&z); // freeing a never-used string is fine
  EXPECT_EQ(z.s, nullptr);
}

TEST(KovoString, GrowthPolicy) {
  // start is the size asked for first, request the size asked for next, and want the storage after
  // both. Storage of 4096 doubles to 8192, while 8192 grows by a quarter, 8192 + 2048 = 10240. A
  // request above the policy's result is taken as it is, so 100 on an empty string gives 100 and
  // not 32.
  struct Case {
    size_t start, request, want;
  } const cases[] = {
      {0, 10, 32},       // minimum allocation
      {0, 100, 100},     // the request wins over the policy
      {32, 33, 64},      // doubling
      {4096, 4097, 8192},
      {8192, 8193, 10240}, // a quarter from 8 KiB up
      {64, 64, 64},      // big enough already
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "->" + std::to_string(c.request));
    Str s;
    // A start of 0 skips the first call, so the request meets a string with no storage at all.
    if (c.start) {
      ASSERT_NE(detail::string_ensure(&s.s, c.start), nullptr);
    }
    ASSERT_EQ(s.s.buffer_length, c.start ? std::max<size_t>(c.start, 32) : 0u);
    ASSERT_NE(detail::string_ensure(&s.s, c.request), nullptr);
    EXPECT_EQ(s.s.buffer_length, c.want);
  }
}

TEST(KovoString, EnsureKeepsText) {
  Str s;
  detail::strcat(&s.s, "keep me");
  ASSERT_NE(detail::string_ensure(&s.s, 100000), nullptr);
  EXPECT_EQ(s.text(), "keep me");
  EXPECT_STREQ(s.s.s, "keep me");
}

TEST(KovoString, EnsureOverflowKeepsTheTextAndMarksTheString) {
  // Pretend the storage is nearly the whole address space: the quarter
  // growth wraps, so null is returned and the text stays as it was.
  kovo_string s{};
  detail::strcat(&s, "kept");
  char *const held = s.s;
  const size_t real = s.buffer_length;
  s.buffer_length = SIZE_MAX - 10;
  // The request has to exceed the pretended size, or string_ensure would find the storage big
  // enough and return without trying to grow.
  EXPECT_EQ(detail::string_ensure(&s, SIZE_MAX), nullptr);
  EXPECT_EQ(s.s, held);
  EXPECT_STREQ(s.s, "kept");
  EXPECT_FALSE(s.ok());
  // Puts the true size back before the string is destroyed, so that it again describes the storage
  // it owns.
  s.buffer_length = real;
}

// Running out of memory never ends the process: the append that cannot
// grow leaves the text as it was and returns null, the string remembers
// it, later appends still work, and emptying or setting the text anew
// clears the mark.
TEST(KovoString, AFailedAppendIsRememberedUntilTheTextIsReset) {
  Str s;
  detail::strcat(&s.s, "x");
  const size_t real = s.s.length;
  s.s.length = SIZE_MAX - 1;  // one more byte and the terminator cannot fit
  EXPECT_EQ(detail::strappend_char(&s.s, 'y'), nullptr);
  // The length must be real again before bytes() reads the text, or it would copy from far beyond
  // the storage.
  s.s.length = real;
  EXPECT_FALSE(s.s.ok());
  EXPECT_EQ(bytes(s.s), "x");
  EXPECT_NE(detail::strcat(&s.s, "z"), nullptr);
  EXPECT_EQ(bytes(s.s), "xz");
  EXPECT_FALSE(s.s.ok()) << "the text lacks what the failed append held";
  // string_sprintf appends, so it keeps the mark, just as strcat did. strcpy replaces the whole
  // text, and nothing is missing from it any more, so the mark goes.
  detail::string_sprintf(&s.s, "%d", 1);
  EXPECT_FALSE(s.s.ok());
  detail::strcpy(&s.s, "new");
  EXPECT_TRUE(s.s.ok());
  s.s.length = SIZE_MAX - 1;
  detail::string_sprintf(&s.s, "%s", "more");
  // Back to the length of "new", which the failed format left in place.
  s.s.length = 3;
  EXPECT_FALSE(s.s.ok());
  detail::string_empty(&s.s);
  EXPECT_TRUE(s.s.ok());
}

TEST(KovoString, MovesAndFreesItself) {
  kovo_string a;
  detail::strcat(&a, "moved");
  kovo_string b(std::move(a));
  EXPECT_EQ(a.s, nullptr);
  EXPECT_EQ(a.length, 0u);
  EXPECT_EQ(b.view(), "moved");
  kovo_string c;
  detail::strcat(&c, "replaced");
  // The target already owns storage here, which the assignment has to release. A plain swap would
  // not do: b would then hold "replaced" and the last check would fail.
  c = std::move(b);
  EXPECT_STREQ(c.c_str(), "moved");
  // c_str() on an emptied string gives a valid empty text, not a null pointer.
  EXPECT_STREQ(b.c_str(), "");
}

// string_append goes by the count and does not stop at a NUL, and an appended '\0' counts as a
// character: the length goes from 3 to 4. The terminator lies after the text and is never part of
// the length.
TEST(KovoString, AppendKeepsNulBytesAndTerminates) {
  Str s;
  detail::string_append(&s.s, "a\0b", 3);
  EXPECT_EQ(s.s.length, 3u);
  EXPECT_EQ(bytes(s.s), std::string("a\0b", 3));
  EXPECT_EQ(s.s.s[3], '\0');
  detail::strappend_char(&s.s, '\0');
  EXPECT_EQ(s.s.length, 4u);
  detail::string_append(&s.s, "", 0);
  EXPECT_EQ(s.s.length, 4u);
}

// The source pointer lies in the very storage that growing replaces, so the append must not go on
// reading through the old address. The concat repeats this with both arguments the same string: 52
// + 52 bytes and the terminator need 105, more than the 64 that doubling gave.
TEST(KovoString, AppendFromOwnStorageSurvivesGrowth) {
  Str s;
  detail::strcat(&s.s, "0123456789abcdef0123456789"); // 26 bytes in 32 of storage
  detail::string_append(&s.s, s.s.s, s.s.length);     // needs 53: storage moves
  EXPECT_EQ(s.text(), "0123456789abcdef01234567890123456789abcdef0123456789");
  detail::string_concat(&s.s, &s.s);
  EXPECT_EQ(s.s.length, 104u);
  EXPECT_EQ(s.text().substr(52), s.text().substr(0, 52));
}

TEST(KovoString, StrncatStopsAtLimitOrNul) {
  struct Case {
    const char *name;
    const char *src;
    size_t n;
    std::string want;
  } const cases[] = {
      {"limit", "abcdef", 3, "abc"},
      {"nul before limit", "ab", 3, "ab"},
      {"zero limit", "abc", 0, ""},
      {"exact", "abc", 3, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    // The text before the append makes the zero limit visible: the result must be ">" alone, still
    // terminated.
    detail::strcat(&s.s, ">");
    detail::strncat(&s.s, c.src, c.n);
    EXPECT_EQ(s.text(), ">" + c.want);
    EXPECT_EQ(s.s.s[s.s.length], '\0');
  }
  {
    Str s;
    // A null source is accepted with a limit of 0, and the call still allocates storage to hold
    // the terminator.
    detail::strncat(&s.s, nullptr, 0);
    EXPECT_EQ(s.s.length, 0u);
    ASSERT_NE(s.s.s, nullptr);
    EXPECT_EQ(s.s.s[0], '\0'); // still a terminated (empty) text
  }
  // Bytes at positions n and beyond are never read: three bytes with no NUL.
  const char raw[3] = {'x', 'y', 'z'};
  Str s;
  // The limit must be tested before the byte is read, since raw[3] does not exist.
  detail::strncat(&s.s, raw, sizeof raw);
  EXPECT_EQ(s.text(), "xyz");
}

TEST(KovoString, CopyConcatEmpty) {
  Str d, src, empty;
  detail::strcat(&d.s, "xyz");
  // Copying from an empty string only sets the length to 0. Code that reads s as a C string
  // afterwards would still see "xyz", so the length has to be used.
  detail::string_copy(&d.s, &empty.s);
  EXPECT_EQ(d.s.length, 0u);
  EXPECT_EQ(std::string(d.s.s, 3), "xyz"); // storage untouched, not terminated

  detail::strcat(&src.s, "hello");
  detail::string_copy(&d.s, &src.s);
  EXPECT_EQ(d.text(), "hello");
  EXPECT_STREQ(d.s.s, "hello");

  detail::string_concat(&d.s, &empty.s);
  EXPECT_EQ(d.text(), "hello");
  detail::string_concat(&d.s, &src.s);
  EXPECT_EQ(d.text(), "hellohello");

  detail::strcpy(&d.s, "new");
  EXPECT_EQ(d.text(), "new");
  detail::strncpy(&d.s, "abcdef", 2);
  EXPECT_EQ(d.text(), "ab");
  detail::string_empty(&d.s);
  EXPECT_EQ(d.s.length, 0u);

  // Freeing resets pointer, length and size together. This is what lets the string be used again
  // like a new one, and lets the destructor free it a second time.
  detail::string_free(&d.s);
  EXPECT_EQ(d.s.s, nullptr);
  EXPECT_EQ(d.s.length, 0u);
  EXPECT_EQ(d.s.buffer_length, 0u);
  detail::strcat(&d.s, "again");
  EXPECT_EQ(d.text(), "again");
}

// Takes the storage from its minimum through the doubling and the quarter growth, one byte at a
// time, so a wrong bound at any step would damage the text.
TEST(KovoString, ManySingleByteAppends) {
  Str s;
  std::string want;
  for (int i = 0; i < 100000; i++) {
    const char c = static_cast<char>('a' + i % 26);
    detail::strappend_char(&s.s, c);
    want += c;
  }
  EXPECT_EQ(s.text(), want);
  EXPECT_GE(s.s.buffer_length, s.s.length + 1);
}

TEST(KovoStringFormat, Directives) {
  // got is computed while the table is built, so the trace labels only the comparison. %c keeps
  // the low byte, so 0x100 + 'k' prints k. A directive that is unknown or cut off is copied as it
  // stands and takes no argument, which is why "%q %d" with 5 gives "%q 5". The rows with %ld, %lo
  // and %lx need a 64-bit long.
  struct Case {
    const char *name;
    std::string got, want;
  } const cases[] = {
      {"plain", fmt("plain text"), "plain text"},
      {"percent", fmt("100%%"), "100%"},
      {"char", fmt("%c%c", 'o', 0x100 + 'k'), "ok"},
      {"string", fmt("<%s>", "abc"), "<abc>"},
      {"empty string", fmt("<%s>", ""), "<>"},
      {"null string", fmt("<%s>", static_cast<const char *>(nullptr)), "<(null)>"},
      {"int zero", fmt("%d", 0), "0"},
      {"int negative", fmt("%d", -42), "-42"},
      {"int min", fmt("%d", INT32_MIN), "-2147483648"},
      {"int max", fmt("%d", INT32_MAX), "2147483647"},
      {"int is 32-bit", fmt("%d", static_cast<int>(0xffffffffu)), "-1"},
      {"jd 64-bit", fmt("%jd", static_cast<intmax_t>(INT64_MIN)), "-9223372036854775808"},
      {"ld 64-bit", fmt("%ld", 1234567890123L), "1234567890123"},
      {"unsigned", fmt("%u", 4294967295u), "4294967295"},
      {"ju", fmt("%ju", static_cast<uintmax_t>(UINT64_MAX)), "18446744073709551615"},
      {"octal", fmt("%o", 0755u), "755"},
      {"octal zero", fmt("%o", 0u), "0"},
      {"lo", fmt("%lo", 01777777777777777777777UL), "1777777777777777777777"},
      {"hex lower", fmt("%x", 255u), "ff"},
      {"hex upper", fmt("%X", 255u), "FF"},
      {"lx", fmt("%lx", 0xdeadbeefcafeUL), "deadbeefcafe"},
      {"no padding", fmt("%x", 0xau), "a"},
      {"unknown", fmt("%q"), "%q"},
      {"unknown after modifier", fmt("%lz"), "%lz"},
      {"width", fmt("%5d", 3), "    3"},
      {"percent at end", fmt("50%"), "50%"},
      {"modifier at end", fmt("a%l"), "a%l"},
      {"unknown keeps arguments", fmt("%q %d", 5), "%q 5"},
      {"mixed", fmt("%s=%d (0%o) %c", "mode", 420, 0644u, '!'), "mode=420 (0644) !"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The formatter checks its callers as printf and must print as printf does:
// each directive against the C library's own snprintf.
std::string c_printf(const char *f, ...) {
  va_list ap;
  va_start(ap, f);
  // Each row must format to fewer than 1024 bytes: vsnprintf returns the full length even when it
  // cuts the output, and the string is built from that length. The widest row here takes 302.
  char buf[1024];
  const int n = std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

TEST(KovoStringFormat, AgreesWithPrintf) {
  // Gives %p a real address that is the same for both formatters.
  int anchor = 0;
// Makes one row from a format and its arguments. The arguments are expanded twice, once for each
// formatter, so they must have no side effects.
#define BOTH(f, ...) \
  { f, fmt(f, __VA_ARGS__), c_printf(f, __VA_ARGS__) }
  // want comes from the C library at run time, so the rows need no expected text. Some rely on
  // conversion: 300 through %hhd is 300 - 256 = 44, and 70000 through %hd is 70000 - 65536 = 4464.
  // A width of -6 given through * means left-justified in 6 columns.
  struct Case {
    const char *format;
    std::string got, want;
  } const cases[] = {
      BOTH("%zu", SIZE_MAX),
      BOTH("%zd", static_cast<ssize_t>(-5)),
      BOTH("%lld|%llu", LLONG_MIN, ULLONG_MAX),
      BOTH("%hhd|%hhu|%hd|%hu", 300, 300u, 70000, 70000u),
      BOTH("%td|%jx", static_cast<ptrdiff_t>(-9), static_cast<uintmax_t>(0xabc)),
      BOTH("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42),
      BOTH("[%#x][%#o][%#X][%.3d][%8.3x]", 255u, 8u, 255u, 7, 10u),
      BOTH("[%*d][%-*d][%*d]", 6, 1, 6, 2, -6, 3),
      BOTH("[%.*s][%.60s][%10s][%-4s]", 3, "abcdef", "short", "right", "l"),
      BOTH("[%f][%.2f][%e][%g][%10.3f][%G]", 3.14159, 2.005, 12345.678, 0.0001, -1.5, 1e-10),
      BOTH("[%Lf][%a]", static_cast<long double>(1.25), 1.0),
      BOTH("[%3c][%-3c][%lc]", 'x', 'y', static_cast<wint_t>(L'z')),
      BOTH("[%ls][%5ls]", L"wide", L"w"),
      BOTH("[%p]", static_cast<void *>(&anchor)),
      BOTH("[%300d]", 1),
      BOTH("[%s %d %.1f %s]", "mixed", -3, 0.25, "end"),
  };
#undef BOTH
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.got, c.want);
  }
  // %n never writes through its argument: it is copied as it stands.
  int n = 12345;
  std::string got;
  {
    Str s;
    fmt_into(&s.s, "a%nb", &n);
    got = s.text();
  }
  EXPECT_EQ("a%nb", got);
  EXPECT_EQ(12345, n);
}

TEST(KovoStringFormat, AppendsToExistingText) {
  Str s;
  detail::strcat(&s.s, "a");
  detail::string_sprintf(&s.s, "%d", 1);
  detail::string_sprintf(&s.s, "%s", "b");
  EXPECT_EQ(s.text(), "a1b");
  // "a1b" would fit the 32-byte minimum, so 64 shows that the formatter reserves more room than
  // the text needs.
  EXPECT_GE(s.s.buffer_length, 64u);
}

// A null format adds nothing but still leaves a terminated text, so a string without storage gets
// some.
TEST(KovoStringFormat, NullFormatKeepsText) {
  Str s;
  detail::strcat(&s.s, "abc");
  fmt_into(&s.s, nullptr);
  EXPECT_EQ(s.s.length, 3u);
  EXPECT_STREQ(s.s.s, "abc");
  Str z;
  fmt_into(&z.s, nullptr);
  EXPECT_EQ(z.s.length, 0u);
  ASSERT_NE(z.s.s, nullptr);
  EXPECT_EQ(z.s.s[0], '\0');
}

TEST(KovoStringUtf8, WideToUtf8) {
  // ok tells whether the call returns non-null. A character too large for four bytes becomes '?'
  // and the rest is still converted, so null here means altered text, not missing text. The pair
  // D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, while a surrogate on its own is
  // encoded as three bytes. Literals such as "\xbd" "a" are split because the a would otherwise be
  // read as another hex digit.
  struct Case {
    const char *name;
    std::wstring w;
    std::string want;
    bool ok;
  } const cases[] = {
      {"ascii", L"abc", "abc", true},
      {"two bytes", L"\u00e9", "\xc3\xa9", true},
      {"three bytes", L"\u20ac", "\xe2\x82\xac", true},
      {"four bytes", std::wstring(1, static_cast<wchar_t>(0x1F600)), "\xf0\x9f\x98\x80", true},
      {"surrogate pair", {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}, "\xf0\x9f\x98\x80", true},
      {"lone lead surrogate", {static_cast<wchar_t>(0xD83D), L'a'}, "\xed\xa0\xbd" "a", true},
      {"lone trail surrogate", {static_cast<wchar_t>(0xDE00)}, "\xed\xb8\x80", true},
      {"top of four bytes", std::wstring(1, static_cast<wchar_t>(0x1FFFFF)), "\xf7\xbf\xbf\xbf", true},
      {"too large", {L'a', static_cast<wchar_t>(0x200000), L'b'}, "a?b", false},
      {"negative", {static_cast<wchar_t>(-1)}, "?", false},
      {"empty", L"", "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    detail::strcat(&s.s, "<");
    kovo_string *r = detail::strappend_w_utf8(&s.s, c.w.c_str());
    EXPECT_EQ(r != nullptr, c.ok);
    EXPECT_EQ(s.text(), "<" + c.want);
  }
}

// Each round adds a four-byte and a one-byte character, 5000 bytes in all, so a character that
// straddles two pieces of the conversion must be neither split wrongly nor lost.
TEST(KovoStringUtf8, LongWideTextCrossesStaging) {
  std::wstring w;
  std::string want;
  for (int i = 0; i < 1000; i++) {
    w += static_cast<wchar_t>(0x1F600);
    want += "\xf0\x9f\x98\x80";
    w += L'x';
    want += 'x';
  }
  Str s;
  ASSERT_NE(detail::strappend_w_utf8(&s.s, w.c_str()), nullptr);
  EXPECT_EQ(s.text(), want);
}

TEST(KovoStringUtf8, Utf8ToWide) {
  // Unlike the other direction, bad input gives null and no partial text. A lead surrogate is
  // dropped at the end of the text but is an error before anything other than a trail surrogate.
  // Overlong forms are decoded, so C0 AF gives 0x2F, which is '/'. Decoding ends at a NUL, so the
  // 0xff after it does no harm.
  struct Case {
    const char *name;
    std::string in;
    bool ok;
    std::wstring want;
  } const cases[] = {
      {"ascii", "abc", true, L"abc"},
      {"empty", "", true, L""},
      {"mixed", "a\xc3\xa9\xe2\x82\xac", true, L"a\u00e9\u20ac"},
      {"four bytes", "\xf0\x9f\x98\x80", true, std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"encoded pair", "\xed\xa0\xbd\xed\xb8\x80", true, std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"lone lead at end dropped", "\xed\xa0\xbd", true, L""},
      {"lone lead after text", "ab\xed\xa0\xbd", true, L"ab"},
      {"lead then non-trail", "\xed\xa0\xbd" "a", false, L""},
      {"lead then bad byte", "\xed\xa0\xbd\xff", false, L""},
      {"overlong accepted", "\xc0\xaf", true, L"/"},
      {"lone trail kept", "\xed\xb8\x80", true, std::wstring(1, static_cast<wchar_t>(0xDE00))},
      {"bad continuation", "\xc3\x28", false, L""},
      {"continuation in lead", "\x80", false, L""},
      {"f8 lead", "\xf8\x88\x80\x80\x80", false, L""},
      {"truncated", "\xe2\x82", false, L""},
      {"stops at nul", std::string("ab\0\xff", 4), true, L"ab"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Str s;
    // Appended by size, so that the NUL and the byte after it really reach the decoder.
    detail::string_append(&s.s, c.in.data(), c.in.size());
    WPtr w(detail::string_utf8_w(&s.s));
    // This has to be an ASSERT, because the text is read through the pointer next.
    ASSERT_EQ(w != nullptr, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::wstring(w.get()), c.want);
    }
  }
}

TEST(KovoStringUtf8, DecodeRespectsLengthAfterEmpty) {
  // Emptying writes no terminator: the old bytes must not be decoded.
  Str s;
  detail::strcat(&s.s, "stale");
  detail::string_empty(&s.s);
  WPtr w(detail::string_utf8_w(&s.s));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w.get()), L"");
  // A string without storage also gives an allocated empty text, as null is kept for input that
  // cannot be decoded.
  kovo_string z{};
  WPtr wz(detail::string_utf8_w(&z));
  ASSERT_NE(wz, nullptr);
  EXPECT_EQ(wz.get()[0], L'\0');
}

// Switches LC_CTYPE for one test and restores it.
class LocaleGuard {
 public:
  explicit LocaleGuard(const char *name) {
    // Called with null, setlocale only asks for the current name. A later call may overwrite the
    // text it returns, so the name is copied before the switch.
    const char *old = std::setlocale(LC_CTYPE, nullptr);
    old_ = old ? old : "C";
    // A failed switch leaves the locale as it was, so a test must check ok() before it relies on
    // the new one.
    ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  // The locale belongs to the whole process, so it is restored even when an ASSERT leaves the test
  // early.
  ~LocaleGuard() { std::setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_;
};

TEST(KovoStringMbs, Utf8Locale) {
  LocaleGuard g("C.UTF-8");
  ASSERT_TRUE(g.ok()) << "the C.UTF-8 locale is missing";
  Str s;
  ASSERT_NE(detail::strappend_w_mbs(&s.s, L"a\u00e9\u20ac"), nullptr);
  EXPECT_EQ(s.text(), "a\xc3\xa9\xe2\x82\xac");
  // The euro sign takes three bytes in UTF-8, so 1000 of them must give 3000, in a text long
  // enough to be converted in several pieces.
  std::wstring big(1000, static_cast<wchar_t>(0x20ac));
  Str b;
  ASSERT_NE(detail::strappend_w_mbs(&b.s, big.c_str()), nullptr);
  EXPECT_EQ(b.s.length, 3000u);
}

TEST(KovoStringMbs, UnrepresentableCharacterFails) {
  LocaleGuard g("C");
  ASSERT_TRUE(g.ok());
  {
    Str s;
    detail::strcat(&s.s, "pre");
    EXPECT_EQ(detail::strappend_w_mbs(&s.s, L"ab\u00e9cd"), nullptr);
    EXPECT_EQ(s.text(), "pre"); // the staged "ab" is dropped
  }
  {
    // Text moved to the string before the failure stays.
    std::wstring w(600, L'x');
    w += L'\u00e9';
    Str s;
    EXPECT_EQ(detail::strappend_w_mbs(&s.s, w.c_str()), nullptr);
    // How many of the 600 characters arrive depends on the size of the staging buffer, so the test
    // only asks for some but not all, and that those are intact.
    EXPECT_GT(s.s.length, 0u);
    EXPECT_LT(s.s.length, 600u);
    EXPECT_EQ(s.text(), std::string(s.s.length, 'x'));
  }
  // Plain text in the same locale succeeds, so the failures above come from the character and
  // leave nothing behind that spoils a later conversion.
  Str ok;
  ASSERT_NE(detail::strappend_w_mbs(&ok.s, L"plain"), nullptr);
  EXPECT_EQ(ok.text(), "plain");
}

} // namespace
