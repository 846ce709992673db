// Version queries and public constants, the handle accessors, the error
// record, the fatal exit and the option-string grammar.
#include "core/core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A bare handle head, zeroed as every kind's constructor leaves it.
struct Handle {
  // The head owns only its error text, which kovo_set_error fills during a test and the destructor
  // below releases.
  kovo a{};
  ~Handle() { detail::string_free(&a.error_string); }
};

TEST(KovoVersion, Queries) {
  // The number packs the three parts of the version string as major * 1000000 + minor * 1000 +
  // revision: 2 * 1000000 + 8 * 1000 + 4 = 2008004. A version change must therefore touch the
  // number, the string and the API pair below together.
  EXPECT_EQ(kovo_version_number(), 2008004);
  EXPECT_STREQ(kovo_version_string(), "kovo 2.8.4");
  EXPECT_EQ(kovo_version_stamp(), kovo_version_number());
  EXPECT_STREQ(kovo_version(), kovo_version_string());
  EXPECT_EQ(kovo_api_version(), 2);
  EXPECT_EQ(kovo_api_feature(), 8);
}

TEST(KovoConstants, FormatBases) {
  // Masking any cpio variant must give the plain cpio code, so a caller can test for the family
  // without listing its variants.
  for (int f : {KOVO_FORMAT_CPIO, KOVO_FORMAT_CPIO_POSIX, KOVO_FORMAT_CPIO_BIN_LE, KOVO_FORMAT_CPIO_BIN_BE,
                KOVO_FORMAT_CPIO_SVR4_NOCRC, KOVO_FORMAT_CPIO_SVR4_CRC})
    EXPECT_EQ(f & KOVO_FORMAT_BASE_MASK, KOVO_FORMAT_CPIO) << std::hex << f;
  EXPECT_EQ(KOVO_FORMAT_TAR_GNUTAR & KOVO_FORMAT_BASE_MASK, KOVO_FORMAT_TAR);
  // The values are written out as literals, so renumbering a public constant fails here even when
  // the header still agrees with itself.
  EXPECT_EQ(KOVO_FORMAT_TAR_GNUTAR, 0x30004);
  EXPECT_EQ(KOVO_FORMAT_CPIO_SVR4_CRC, 0x10005);
  EXPECT_EQ(KOVO_FORMAT_AR_BSD, 0x70002);
  EXPECT_EQ(KOVO_FORMAT_XAR, 0xA0000);
  EXPECT_EQ(KOVO_ERRNO_FILE_FORMAT, EILSEQ);
  EXPECT_EQ(KOVO_ERRNO_PROGRAMMER, EINVAL);
  EXPECT_EQ(KOVO_ERRNO_MISC, -1);
  EXPECT_EQ(KOVO_EXTRACT_SPARSE, 0x1000);
}

TEST(KovoConstants, CombineKeepsMostSevere) {
  struct Case {
    int a, b, want;
  } const cases[] = {
      {KOVO_OK, KOVO_WARN, KOVO_WARN},       {KOVO_WARN, KOVO_FATAL, KOVO_FATAL},
      {KOVO_FATAL, KOVO_OK, KOVO_FATAL},     {KOVO_FAILED, KOVO_WARN, KOVO_FAILED},
      {KOVO_OK, KOVO_OK, KOVO_OK},           {KOVO_RETRY, KOVO_FAILED, KOVO_FAILED},
  };
  for (const Case &c : cases)
    EXPECT_EQ(detail::combine_status(c.a, c.b), c.want) << c.a << " " << c.b;
  // This compiles only while combine_status stays usable in constant expressions.
  static_assert(detail::combine_status(KOVO_OK, KOVO_WARN) == KOVO_WARN);
}

TEST(KovoHandle, Accessors) {
  Handle h;
  h.a.kovo_format = KOVO_FORMAT_TAR_USTAR;
  h.a.kovo_format_name = "POSIX ustar";
  h.a.compression_code = KOVO_COMPRESSION_GZIP;
  h.a.compression_name = "gzip";
  // Both positions exceed 32 bits: cut to 32 bits, 5000000000 would come back as 705032704. They
  // also differ from each other, so swapped accessors would show.
  h.a.file_position = INT64_C(5000000000);
  h.a.raw_position = INT64_C(6000000000);
  h.a.file_count = 3;
  h.a.kovo_error_number = 5;
  EXPECT_EQ(kovo_format(&h.a), KOVO_FORMAT_TAR_USTAR);
  EXPECT_STREQ(kovo_format_name(&h.a), "POSIX ustar");
  EXPECT_EQ(kovo_compression(&h.a), KOVO_COMPRESSION_GZIP);
  EXPECT_STREQ(kovo_compression_name(&h.a), "gzip");
  EXPECT_EQ(kovo_position_uncompressed(&h.a), INT64_C(5000000000));
  EXPECT_EQ(kovo_position_compressed(&h.a), INT64_C(6000000000));
  EXPECT_EQ(kovo_file_count(&h.a), 3);
  EXPECT_EQ(kovo_errno(&h.a), 5);
}

TEST(KovoError, FreshAndNullMessage) {
  Handle h;
  EXPECT_STREQ(kovo_error_string(&h.a), "(Empty error message)");
  kovo_set_error(&h.a, 42, nullptr);
  EXPECT_EQ(kovo_errno(&h.a), 42);
  EXPECT_STREQ(kovo_error_string(&h.a), "(Empty error message)");
  // A format that expands to nothing reads back the same as no message at all.
  kovo_set_error(&h.a, 1, "%s", "");
  EXPECT_STREQ(kovo_error_string(&h.a), "(Empty error message)");
}

TEST(KovoError, SetAppendsUntilCleared) {
  Handle h;
  // The cast matters because %jd reads an intmax_t from the variable arguments, where a plain int
  // is not widened to fit.
  kovo_set_error(&h.a, KOVO_ERRNO_FILE_FORMAT, "Damaged %s at %jd", "header", static_cast<intmax_t>(512));
  EXPECT_EQ(kovo_errno(&h.a), EILSEQ);
  EXPECT_STREQ(kovo_error_string(&h.a), "Damaged header at 512");
  // Without a clear in between, the new text is joined to the old while the number is simply
  // replaced.
  kovo_set_error(&h.a, ENOMEM, "; out of %s", "memory");
  EXPECT_EQ(kovo_errno(&h.a), ENOMEM);
  EXPECT_STREQ(kovo_error_string(&h.a), "Damaged header at 512; out of memory");

  kovo_clear_error(&h.a);
  EXPECT_EQ(h.a.error, nullptr);
  EXPECT_EQ(h.a.error_string.length, 0u);
  EXPECT_EQ(kovo_errno(&h.a), ENOMEM); // the number stays
  EXPECT_STREQ(kovo_error_string(&h.a), "(Empty error message)");

  // The first text after a clear starts the message afresh instead of joining the one cleared
  // above.
  kovo_set_error(&h.a, KOVO_ERRNO_MISC, "fresh");
  EXPECT_STREQ(kovo_error_string(&h.a), "fresh");
}

TEST(KovoError, Copy) {
  Handle src, dest;
  kovo_set_error(&src.a, EIO, "read failed: %d", 7);
  kovo_copy_error(&dest.a, &src.a);
  EXPECT_EQ(kovo_errno(&dest.a), EIO);
  EXPECT_STREQ(kovo_error_string(&dest.a), "read failed: 7");
  EXPECT_NE(dest.a.error, src.a.error); // a copy, not a shared pointer
  kovo_clear_error(&src.a);
  EXPECT_STREQ(kovo_error_string(&dest.a), "read failed: 7");
}

TEST(KovoError, CopyOfNoMessageLeavesNoStaleText) {
  Handle src, dest;
  // The destination starts with text of its own, so a copy that skipped the missing source message
  // would leave it showing beside the number 0.
  kovo_set_error(&dest.a, EIO, "old message");
  kovo_copy_error(&dest.a, &src.a); // source never had an error
  EXPECT_EQ(kovo_errno(&dest.a), 0);
  EXPECT_STREQ(kovo_error_string(&dest.a), "(Empty error message)");

  kovo_set_error(&src.a, 3, "text");
  // A null format drops the text set just before, where a non-null one would have been appended to
  // it.
  kovo_set_error(&src.a, 4, nullptr); // number only, message removed
  kovo_set_error(&dest.a, EIO, "other");
  kovo_copy_error(&dest.a, &src.a);
  EXPECT_EQ(kovo_errno(&dest.a), 4);
  EXPECT_STREQ(kovo_error_string(&dest.a), "(Empty error message)");
}

// ---- option strings ----

struct Parsed {
  // Positive is the number of characters consumed, 0 means no entry applies, and negative means
  // the string is malformed.
  int r;
  std::string key, val;
};

// keysize and valsize are the limits the parser is told, and must not exceed the 64 bytes really
// there. The non-zero fill keeps a missing terminator from being hidden by a chance zero byte.
Parsed parse(const char *p, const char *fn, size_t keysize = 64, size_t valsize = 64) {
  char key[64], val[64];
  std::memset(key, 'K', sizeof key);
  std::memset(val, 'V', sizeof val);
  const int r = detail::parse_options(p, fn, keysize, key, valsize, val);
  // Without a parsed entry the buffers may still hold the unterminated fill, so they are not
  // turned into strings.
  if (r <= 0)
    return {r, "", ""};
  return {r, key, val};
}

TEST(KovoOptions, SingleCalls) {
  struct Case {
    const char *in, *fn;
    // The count includes skipped entries and the comma after the match: "ma:ka=1," is 8, and for
    // "mb" the next entry "kb=xy," brings it to 14.
    int r;
    // A bare key yields "1" and a key switched off yields an empty value. An entry without a
    // module prefix applies to whichever module asks.
    const char *key, *val;
  } const cases[] = {
      {"ma:ka=1,kb=xy,kc", "ma", 8, "ka", "1"},
      {"kb=xy,kc", "ma", 6, "kb", "xy"},
      {"kc", "ma", 2, "kc", "1"},
      {"ma:ka=1,kb=xy,kc", "mb", 14, "kb", "xy"}, // ma's entry is stepped over
      {"!kb", "m", 3, "kb", ""},
      {"kb", "m", 2, "kb", "1"},
      {"k b=x y", "m", 7, "kb", "xy"},
      {" kb , x", "m", 5, "kb", "1"},
      {"m:!kb", "m", 5, "kb", ""},
      {"a-1,b", "m", 4, "a-1", "1"},
      {"k=a:b!c", "m", 7, "k", "a:b!c"},
      {"k=A=B", "m", 5, "k", "A=B"},
      {"other:k=1", "m", 0, "", ""},
      {"other:k=1,o2:j", "m", 0, "", ""},
      {"mx:k=1,m:j", "m", 10, "j", "1"},     // module names match exactly
      {"m:k", "mx", 0, "", ""},
      {"7zip:memlimit=1M", "7zip", 16, "memlimit", "1M"}, // a module may start with a digit
      {"7zip:k=1", "m", 0, "", ""},
      {"!!k", "m", 3, "k", ""},
      {"", "m", 0, "", ""},
      {"!", "m", 0, "", ""},
      {"   ", "m", 0, "", ""},
      // errors
      {"1k", "m", -1, "", ""},
      {"7z=1", "m", -1, "", ""},
      {"m:7k", "m", -1, "", ""},
      {"-k", "m", -1, "", ""},
      {"k=", "m", -1, "", ""},
      {"k=,j", "m", -1, "", ""},
      {"k= ", "m", -1, "", ""},
      {"x:y:z", "m", -1, "", ""},
      {"!m:k", "m", -1, "", ""},
      {"!k=1", "m", -1, "", ""},
      {"k\tb", "m", -1, "", ""},
      {"K", "m", -1, "", ""},
      {":k", "m", -1, "", ""},
      {"=v", "m", -1, "", ""},
      {"k!", "m", -1, "", ""},
      {",k", "m", -1, "", ""},
      {"other:1k", "m", -1, "", ""}, // a non-applying entry must still parse
      {"other:k=", "m", -1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.in + "\" for " + c.fn);
    const Parsed p = parse(c.in, c.fn);
    EXPECT_EQ(p.r, c.r);
    if (c.r > 0) {
      EXPECT_EQ(p.key, c.key);
      EXPECT_EQ(p.val, c.val);
    }
  }
}

// Loops as callers do and collects "key=value" (value "!" when switched off).
std::string parse_all(const char *p, const char *fn) {
  std::string out;
  for (;;) {
    char key[32], val[32];
    const int r = detail::parse_options(p, fn, sizeof key, key, sizeof val, val);
    if (r < 0)
      return out + "<fail>";
    if (r == 0)
      return out;
    // An empty value can only mean switched off here, because "k=" is refused as an error.
    out += std::string(key) + "=" + (val[0] ? val : "!") + ";";
    // The count covers the comma, so p lands on the next entry or on the terminator, where the
    // next call returns 0.
    p += r;
  }
}

TEST(KovoOptions, CallerLoop) {
  EXPECT_EQ(parse_all("ma:ka=1,kb=xy,kc", "ma"), "ka=1;kb=xy;kc=1;");
  EXPECT_EQ(parse_all("ma:ka=1,kb=xy,kc", "mb"), "kb=xy;kc=1;");
  // The first call consumes "a," and leaves ",b", whose empty entry is an error. A trailing comma,
  // as in the last case, leaves an empty string and ends normally.
  EXPECT_EQ(parse_all("a,,b", "m"), "a=1;<fail>");
  // A module prefix covers its own entry only, so joliet reaches both iso9660 and gzip.
  EXPECT_EQ(parse_all("gzip:compression-level=9,iso9660:!rockridge,joliet", "iso9660"),
            "rockridge=!;joliet=1;");
  EXPECT_EQ(parse_all("gzip:compression-level=9,iso9660:!rockridge,joliet", "gzip"),
            "compression-level=9;joliet=1;");
  EXPECT_EQ(parse_all("a,b,", "m"), "a=1;b=1;");
}

TEST(KovoOptions, BufferLimits) {
  // keysize and valsize count the terminator.
  EXPECT_EQ(parse("abc", "m", 4, 4).r, 3);
  // Four letters and the terminator need 5 bytes, and the parser refuses rather than truncates.
  EXPECT_EQ(parse("abcd", "m", 4, 4).r, -1);
  EXPECT_EQ(parse("k=abc", "m", 4, 4).val, "abc");
  EXPECT_EQ(parse("k=abcd", "m", 4, 4).r, -1);
  EXPECT_EQ(parse("module:k", "module", 4, 4).r, -1); // the module name is collected as a key
  EXPECT_EQ(parse("k", "m", 0, 0).r, -1);
}

} // namespace

// Byte counts of options: each suffix, the largest value kept, and what is
// refused (no digits, a stray letter, a suffix not at the end, past 2^62).
TEST(ParseSize, SuffixesAndLimits) {
  struct Case {
    const char *text;
    bool ok;
    uint64_t value;
  };
  // The limit holds after scaling: 4194304t is 2^22 * 2^40 = 2^62 and passes, while one more is
  // refused. The twenty nines exceed even 64 bits, so the digits themselves must not wrap round to
  // a small value.
  const Case cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"4k", true, 4096},
      {"3M", true, uint64_t{3} << 20},
      {"1g", true, uint64_t{1} << 30},
      {"2T", true, uint64_t{2} << 40},
      {"4611686018427387904", true, uint64_t{1} << 62},
      {"4611686018427387905", false, 0},
      {"4194304t", true, uint64_t{1} << 62},
      {"4194305t", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"k", false, 0},
      {"-1", false, 0},
      {"12q", false, 0},
      {"1kk", false, 0},
      {"1 k", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // 77 is a marker: a refused text must leave the caller's value untouched.
    uint64_t v = 77;
    EXPECT_EQ(detail::parse_size(c.text, &v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 77u);
  }
  uint64_t v = 0;
  EXPECT_FALSE(detail::parse_size(nullptr, &v));
}
