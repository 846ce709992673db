// Tar reader on hand-built archives: header layouts, numbers, checksums,
// type flags, end-of-archive, special headers, pax keywords, sparse maps,
// and hostile input (truncation, lying lengths, bad maps, one byte per read).
// Archives written by GNU tar and Python are read in the interop test.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_tar_test.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace kovo_tar_test;

namespace {

class TarReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // pax names are UTF-8; they convert only in a locale that can hold them.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "C.UTF-8 locale missing";
  }
};

// Bid of the tar reader on the first bytes of `bytes`.
int tar_bid_on(const std::string &bytes) {
  // Calls the tar reader's bid directly so that the score itself can be compared. Tar is the one
  // format registered here, so it sits in slot 0, and the input is opened first because the bid
  // looks at it. The current format is set for the length of the call and cleared before the
  // handle is finished.
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_tar(a);
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_read *r = reinterpret_cast<struct kovo_read *>(a);
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  kovo_read_finish(a);
  return bid;
}

std::string with_end(const std::string &s) { return s + end_marker(); }

// The first entry is "one"; the header after it is refused as damaged,
// for the caller to retry.
void expect_one_then_damaged(struct kovo *a) {
  // Leaves the reader right after the KOVO_RETRY, so the caller can go on with the next header and
  // has to finish the handle. A failed ASSERT returns from this helper alone, not from the test
  // that called it.
  struct kovo_entry *e;
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "one");
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_RETRY);
  EXPECT_STREQ(kovo_error_string(a), "Damaged tar archive");
  EXPECT_EQ(kovo_errno(a), EINVAL);
}

// A string literal with its embedded NUL bytes.
template <size_t N>
std::string lit(const char (&s)[N]) {
  // N counts the literal's closing NUL, which N - 1 drops: lit("a\0b") has 3 bytes. A string built
  // from the plain pointer would stop at the first NUL and be "a".
  return std::string(s, N - 1);
}

} // namespace

/* ---- registration ----------------------------------------------------- */

// Formats that only take a slot.
template <int N>
constexpr kovo_read_format_ops filler_ops = {.name = "filler"};

// Each N names a separate filler_ops object, so that every registration takes a slot of its own
// instead of being met as a format already there.
template <int... N>
void fill_format_slots(struct kovo *a, std::integer_sequence<int, N...>) {
  auto *r = reinterpret_cast<struct kovo_read *>(a);
  const int results[] = {detail::read_register_format(r, filler_ops<N>, nullptr)...};
  for (const int result : results) EXPECT_EQ(KOVO_OK, result);
}

TEST_F(TarReader, RegistrationTwiceIsQuietAndWithoutASlotFails) {
  struct kovo *a = kovo_read_new();
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_tar(a));
  // gnutar is the same reader, already there.
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_gnutar(a));
  kovo_read_finish(a);

  a = kovo_read_new();
  // One filler for each of the kovo_read_format_slots places leaves none for tar, so the failure
  // comes from the full table.
  fill_format_slots(a, std::make_integer_sequence<int, kovo_read_format_slots>());
  EXPECT_EQ(KOVO_FATAL, kovo_read_support_format_tar(a));
  EXPECT_STREQ("Not enough slots for format registration", kovo_error_string(a));
  kovo_read_finish(a);
}

/* ---- bid, numbers, checksum ------------------------------------------- */

TEST_F(TarReader, BidScoresLayouts) {
  Hdr old;
  old.magic = Magic::v7;
  Hdr gnu;
  gnu.magic = Magic::gnu;
  Hdr bad_type;
  bad_type.type = '!';
  Hdr bad_mode;
  // Offset 100 is the first byte of the mode field. The checksum is computed after this tweak, so
  // the sum is right and the header is refused for the letter in the number.
  bad_mode.tweak = [](char *h) { h[100] = 'x'; };
  Hdr bad_sum;
  bad_sum.tweak = [](char *h) { h[0] = 'Z'; };
  bad_sum.keep_checksum = true;
  bad_sum.tweak = [](char *h) {
    // The sum is stored while the name is still whole and a name byte changes after it, so the two
    // disagree. keep_checksum is set because a recomputed sum would hide that.
    set_checksum(h);
    h[0] = 'Z';
  };
  // A bid is -1 when fewer than 512 bytes are there and 0 when a full record is no tar header. A
  // zero record still scores 10, which lets an archive made of an end marker alone be opened; an
  // old header without magic gets 50 and one with magic 106.
  const struct {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"ustar", header(Hdr{}), 106},
      {"gnu", header(gnu), 106},
      {"old", header(old), 50},
      {"zero record", std::string(512, '\0'), 10},
      {"short", header(Hdr{}).substr(0, 511), -1},
      {"empty", "", -1},
      {"bad checksum", header(bad_sum), 0},
      {"bad typeflag", header(bad_type), 0},
      {"bad mode byte", header(bad_mode), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tar_bid_on(c.bytes), c.want);
  }
}

TEST_F(TarReader, SizeFieldEncodings) {
  // Entries whose size field is written in each encoding; data of that many
  // bytes follows only for the small ones.
  const struct {
    const char *name;
    // The size field is the 12 bytes at offset 124; each tweak fills all of them, so nothing of
    // the number that header() wrote is left.
    std::function<void(char *)> put;
    int64_t want;
  } cases[] = {
      {"octal NUL-terminated", [](char *h) { put_octal(h, 124, 12, 5); }, 5},
      {"octal space-terminated", [](char *h) { std::memcpy(h + 124, "00000000005 ", 12); }, 5},
      {"leading spaces and tabs", [](char *h) { std::memcpy(h + 124, " \t       5\0\0", 12); }, 5},
      {"12 digits, no terminator", [](char *h) { std::memcpy(h + 124, "000000000005", 12); }, 5},
      {"base-256", [](char *h) { put_base256(h, 124, 12, 5); }, 5},
      {"empty field", [](char *h) { std::memset(h + 124, 0, 12); }, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Hdr h;
    h.tweak = c.put;
    const std::string data(c.want, 'x');
    const Result r = read_archive(with_end(header(h) + pad(data)));
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, c.want);
    EXPECT_EQ(r.entries[0].data, data);
  }
}

TEST_F(TarReader, LargeBase256SizeIsRead) {
  // 8 GiB does not fit in 11 octal digits; only the header is given, so the
  // data is reported missing, but the size must come through.
  Hdr h;
  // 8 GiB is 8 to the power 11, one more than 8589934591, the largest number of 11 octal digits.
  h.tweak = [](char *r) { put_base256(r, 124, 12, int64_t{8} << 30); };
  // Only 4096 bytes of the promised data follow, so the entry is returned first and the fault
  // appears when the data runs out.
  const Result r = read_archive(header(h) + std::string(4096, 'd'));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, int64_t{8} << 30);
  EXPECT_EQ(r.final_status, KOVO_FATAL);
  EXPECT_EQ(r.final_error, "Truncated tar archive");
}

TEST_F(TarReader, BadSizesAreFatal) {
  const struct {
    const char *name;
    std::function<void(char *)> put;
  } cases[] = {
      {"negative octal", [](char *h) { std::memcpy(h + 124, "-0000000001\0", 12); }},
      {"negative base-256", [](char *h) { put_base256(h, 124, 12, -512); }},
      {"base-256 beyond 64 bits",
       [](char *h) {
         std::memset(h + 124, 0x7f, 12);
         // In base-256 the top bit of the first byte marks the encoding and the next bit the sign.
         // 0xbf sets the first and clears the second, so this is a positive number too long for 64
         // bits.
         h[124] = (char)0xbf;
       }},
      {"largest value, padding overflows", [](char *h) { put_base256(h, 124, 12, INT64_MAX); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Hdr h;
    h.tweak = c.put;
    // No body follows, as the size has to be refused with the header itself. INT64_MAX is a valid
    // number but no valid size: rounding it up to a multiple of 512 would pass the end of the
    // 64-bit range.
    const Result r = read_archive(with_end(header(h)));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, KOVO_FATAL);
    EXPECT_NE(r.final_error.find("Invalid tar entry size"), std::string::npos) << r.final_error;
  }
}

TEST_F(TarReader, NumericFieldsAndBase256Ids) {
  Hdr h;
  h.mode = 0100755;
  h.mtime = 01234567012;
  h.tweak = [](char *r) {
    put_base256(r, 108, 8, 3000000000LL); // uid beyond octal's 2097151
    std::memcpy(r + 116, "     12 ", 8);  // gid with spaces around
  };
  const Result r = read_archive(with_end(header(h)));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].uid, 3000000000LL);
  EXPECT_EQ(r.entries[0].gid, 012);
  EXPECT_EQ(r.entries[0].mtime, 01234567012);
  EXPECT_EQ(r.entries[0].mode, (mode_t)0100755);
}

TEST_F(TarReader, SignedChecksumAccepted) {
  // Old writers summed the bytes as signed char; a name above 127 shows it.
  Hdr h;
  h.name = "caf\xe9";
  h.keep_checksum = true;
  h.tweak = [](char *r) {
    int sum = 0;
    // The checksum field counts as eight spaces while the sum is taken. 0xe9 adds 233 as an
    // unsigned byte and -23 as a signed one, so the two sums differ by 256 and the stored one
    // matches the signed reading only.
    for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : (signed char)r[i];
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    std::memcpy(r + 148, buf, 6);
    r[154] = '\0';
    r[155] = ' ';
  };
  const Result r = read_archive(with_end(header(h)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "caf\xe9");
}

TEST_F(TarReader, DamagedHeaderIsRetriedAndSkipped) {
  // A record of garbage between two entries: the caller sees KOVO_RETRY with
  // "Damaged tar archive" and the next call finds the next header.
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_tar(a);
  std::string garbage(512, 'G');
  const std::string bytes = with_end(file_entry("one", "1") + garbage + file_entry("two", "22"));
  ASSERT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  expect_one_then_damaged(a);
  struct kovo_entry *e;
  // The call that returned KOVO_RETRY has passed the damaged record, so this one starts at the
  // record behind it. If it met the garbage again, the walk would never get on.
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "two");
  char buf[8];
  EXPECT_EQ(kovo_read_data(a, buf, sizeof buf), 2);
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
}

TEST_F(TarReader, ChecksumCoversEveryByteOfTheHeader) {
  // One byte of the second header changed, at every position in turn, by a
  // low bit and by the high bit: the sum no longer matches and the header
  // is refused. Only the checksum field's own terminator (NUL and space
  // after the six digits) is outside the sum and the number alike.
  const std::string one = file_entry("one", "1");
  const std::string two = file_entry("two", "22");
  for (const char bit : {'\x01', '\x80'}) {
    for (size_t at = 0; at < kBlock; ++at) {
      if (at == 154 || at == 155) continue;
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string((unsigned char)bit));
      std::string bytes = with_end(one + two);
      // The changed byte lies in the second header, which starts at one.size(). The first header
      // has to stay good, or the archive would be refused at the start and never give the
      // KOVO_RETRY.
      bytes[one.size() + at] ^= bit;
      struct kovo *a = kovo_read_new();
      kovo_read_support_format_tar(a);
      ASSERT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
      expect_one_then_damaged(a);
      kovo_read_finish(a);
      // The bid applies the same sum to the first header.
      std::string first = with_end(two);
      first[at] ^= bit;
      EXPECT_EQ(tar_bid_on(first), 0);
    }
  }
}

/* ---- end of archive --------------------------------------------------- */

TEST_F(TarReader, EndOfArchive) {
  const std::string entry = file_entry("f", "abc");
  // Input that ends after a full entry counts as a complete archive even without zero records,
  // while 200 stray bytes make it truncated. The short header never gets that far: with fewer than
  // 512 bytes the format is not recognised at all.
  const struct {
    const char *name;
    std::string bytes;
    size_t entries;
    int status;
    const char *error;
  } cases[] = {
      {"two zero records only", end_marker(), 0, KOVO_EOF, nullptr},
      {"one zero record", entry + std::string(512, '\0'), 1, KOVO_EOF, nullptr},
      {"no marker, ends on a record boundary", entry, 1, KOVO_EOF, nullptr},
      {"200-byte tail", entry + std::string(200, 'x'), 1, KOVO_FATAL, "Truncated tar archive"},
      {"short header only", header(Hdr{}).substr(0, 300), 0, KOVO_FATAL, "Unrecognized archive format"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(c.bytes);
    EXPECT_EQ(r.entries.size(), c.entries);
    EXPECT_EQ(r.final_status, c.status);
    if (c.error) {
      EXPECT_EQ(r.final_error, c.error);
    }
  }
  const Result zeros = read_archive(end_marker());
  EXPECT_EQ(zeros.format, KOVO_FORMAT_TAR);
  EXPECT_EQ(zeros.format_name, "tar");
}

TEST_F(TarReader, ZeroLengthInput) {
  const Result alone = read_archive("");
  EXPECT_EQ(alone.final_status, KOVO_FATAL);
  EXPECT_EQ(alone.final_error, "Unrecognized archive format");
  // With the third argument set, the same empty input is read to its end under the format name
  // "Empty file" instead of being refused; 10240 is the chunk size.
  const Result with_empty = read_archive("", 10240, true);
  EXPECT_EQ(with_empty.final_status, KOVO_EOF);
  EXPECT_EQ(with_empty.format_name, "Empty file");
}

/* ---- layouts and type flags ------------------------------------------- */

TEST_F(TarReader, UstarPrefixJoinsName) {
  // A slash goes between prefix and name unless the prefix already ends in one, so "a/b" and
  // "a/b/" both lead to "a/b/c". An empty prefix adds nothing, not even the slash.
  const struct {
    const char *prefix;
    const char *name;
    const char *want;
  } cases[] = {{"a/b", "c", "a/b/c"}, {"a/b/", "c", "a/b/c"}, {"", "c", "c"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    Hdr h;
    h.prefix = c.prefix;
    h.name = c.name;
    const Result r = read_archive(with_end(header(h)));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, c.want);
    EXPECT_EQ(r.format, KOVO_FORMAT_TAR_USTAR);
    EXPECT_EQ(r.format_name, "POSIX ustar format");
  }
  // A name filling all 100 bytes has no terminator.
  Hdr full;
  // The mode field starts at byte 100, so a reader that looked for a NUL would add its digits to
  // the name.
  full.name = std::string(100, 'n');
  const Result r = read_archive(with_end(header(full)));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, std::string(100, 'n'));
}

TEST_F(TarReader, FormatNames) {
  Hdr v7;
  v7.magic = Magic::v7;
  Hdr gnu;
  gnu.magic = Magic::gnu;
  // The format reported is the archive's and not the last entry's: in the final case a plain ustar
  // header follows a pax entry, and the pax code must remain. The "pax" and "sun" cases share a
  // code and differ in the name alone.
  const struct {
    const char *name;
    std::string bytes;
    int format;
    const char *format_name;
  } cases[] = {
      {"v7", header(v7), KOVO_FORMAT_TAR, "tar (non-POSIX)"},
      {"gnu", header(gnu), KOVO_FORMAT_TAR_GNUTAR, "GNU tar format"},
      {"pax", special('x', pax_record("uid", "1")) + header(Hdr{}), KOVO_FORMAT_TAR_PAX_INTERCHANGE,
       "POSIX pax interchange format"},
      {"sun", special('X', pax_record("uid", "1")) + header(Hdr{}), KOVO_FORMAT_TAR_PAX_INTERCHANGE,
       "POSIX pax interchange format (Sun variant)"},
      {"ustar after pax stays pax", special('x', pax_record("uid", "1")) + header(Hdr{}) + header(Hdr{}),
       KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(c.bytes));
    EXPECT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.format_name, c.format_name);
  }
}

TEST_F(TarReader, TypeFlags) {
  // All cases give 3 in the header's size field; want_size says whether the reader may believe it.
  // Flag D is a directory that still has a body, while for 5 and for links, devices and fifos the
  // field has to be ignored and size 0 reported.
  const struct {
    char type;
    mode_t want_type;
    int64_t size_field;
    int64_t want_size; // and bytes of data read
  } cases[] = {
      {'0', KOVO_FILETYPE_REG, 3, 3}, {'\0', KOVO_FILETYPE_REG, 3, 3}, {'7', KOVO_FILETYPE_REG, 3, 3},
      {'N', KOVO_FILETYPE_REG, 3, 3}, {'Q', KOVO_FILETYPE_REG, 3, 3},  {'D', KOVO_FILETYPE_DIR, 3, 3},
      {'2', KOVO_FILETYPE_LNK, 3, 0}, {'3', KOVO_FILETYPE_CHR, 3, 0},  {'4', KOVO_FILETYPE_BLK, 3, 0},
      {'5', KOVO_FILETYPE_DIR, 3, 0}, {'6', KOVO_FILETYPE_FIFO, 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("type ") + (c.type ? c.type : '0'));
    Hdr h;
    h.type = c.type;
    h.size = c.size_field;
    h.linkname = "target";
    h.devmajor = 8;
    h.devminor = 17;
    // Types without data must not consume any: the next header follows
    // directly, with no padding in between.
    const std::string body = c.want_size ? pad(std::string(c.want_size, 'x')) : "";
    // If the reader took 3 bytes for a type without data, it would swallow the header of "next" as
    // their record; if it skipped none for a type with data, it would meet x bytes where a header
    // should be.
    const Result r = read_archive(with_end(header(h) + body + file_entry("next", "n")));
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].type, c.want_type);
    EXPECT_EQ(r.entries[0].size, c.want_size);
    EXPECT_EQ((int64_t)r.entries[0].data.size(), c.want_size);
    EXPECT_EQ(r.entries[1].path, "next");
    if (c.type == '2') {
      EXPECT_EQ(r.entries[0].symlink, "target");
    }
    if (c.type == '3' || c.type == '4') {
      EXPECT_EQ(r.entries[0].rdevmajor, 8);
      EXPECT_EQ(r.entries[0].rdevminor, 17);
    }
  }
}

TEST_F(TarReader, ContinuationTakesTypeFromMode) {
  Hdr h;
  h.type = 'M';
  // The type bits of 0120777 are 0120000, a symbolic link. Flag M names no file type, so the mode
  // has to tell it.
  h.mode = 0120777;
  h.magic = Magic::gnu;
  const Result r = read_archive(with_end(header(h)));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].type, (mode_t)KOVO_FILETYPE_LNK);
}

TEST_F(TarReader, TrailingSlashMakesDirectory) {
  Hdr h;
  // The type flag is left at the helper's default, so the slash at the end of the name is what
  // makes the entry a directory.
  h.name = "dir/";
  h.magic = Magic::v7;
  const Result r = read_archive(with_end(header(h)));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].type, (mode_t)KOVO_FILETYPE_DIR);
}

TEST_F(TarReader, VolumeLabelIsPassedOver) {
  Hdr label;
  label.type = 'V';
  label.name = "my label";
  label.magic = Magic::gnu;
  // The label's header must give no entry, so the first one the caller sees is the file behind it.
  // In the second archive nothing follows, and that is still a normal end and not a damaged
  // archive.
  const Result r = read_archive(with_end(header(label) + file_entry("f", "x", Magic::gnu)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "f");
  // GNU tar labels an archive without members too.
  const Result only = read_archive(with_end(header(label)));
  EXPECT_TRUE(only.entries.empty());
  EXPECT_EQ(only.final_status, KOVO_EOF) << only.final_error;
}

TEST_F(TarReader, HardLinkBodyRules) {
  auto link = [](Magic m) {
    Hdr h;
    h.type = '1';
    h.name = "link";
    h.linkname = "orig";
    // Every link claims 100 bytes, but that may be the size of the linked file and not of a stored
    // body. GNU and v7 links never have a body, pax links have it as stated, and for plain ustar
    // the reader has to look at the next record: a valid header there means no body.
    h.size = 100;
    h.magic = m;
    return header(h);
  };
  const std::string body = pad(std::string(100, 'b'));
  const struct {
    const char *name;
    std::string bytes;
    int64_t want_size;
  } cases[] = {
      {"gnu: never a body", link(Magic::gnu) + file_entry("next", "n", Magic::gnu), 0},
      {"v7: never a body", link(Magic::v7) + file_entry("next", "n", Magic::v7), 0},
      {"pax: body is data",
       special('x', pax_record("uid", "5")) + link(Magic::ustar) + body + file_entry("next", "n"), 100},
      {"ustar, header follows: no body", link(Magic::ustar) + file_entry("next", "n"), 0},
      {"ustar, data follows: body", link(Magic::ustar) + body + file_entry("next", "n"), 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(c.bytes));
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].hardlink, "orig");
    EXPECT_EQ(r.entries[0].size, c.want_size);
    EXPECT_EQ((int64_t)r.entries[0].data.size(), c.want_size);
    // A link without data reports its end at offset 0, so that nothing
    // extends an extracted file.
    if (c.want_size == 0) {
      EXPECT_EQ(r.entries[0].final_offset, 0);
    }
    EXPECT_EQ(r.entries[1].path, "next");
  }
}

TEST_F(TarReader, InventedInodesDifferAcrossReaders) {
  const std::string bytes = with_end(file_entry("a", "") + file_entry("b", ""));
  const Result r1 = read_archive(bytes);
  const Result r2 = read_archive(bytes);
  ASSERT_EQ(r1.entries.size(), 2u);
  ASSERT_EQ(r2.entries.size(), 2u);
  // Device and inode are compared as a pair because programs recognise hard links by equal pairs.
  // With two entries from each of two readers all four pairs must differ, or unrelated files of
  // two archives could be taken for one.
  std::vector<std::pair<int64_t, int64_t>> ids;
  for (const Result *r : {&r1, &r2})
    for (const Entry &e : r->entries) ids.emplace_back(e.dev, e.ino);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_GT(ids[i].first, 0);
    EXPECT_GT(ids[i].second, 0);
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  }
}

TEST_F(TarReader, GnuTimesOnlyWhenPresent) {
  Hdr with;
  with.magic = Magic::gnu;
  // GNU headers keep the access time at offset 345 and the change time at 357, where ustar has its
  // prefix. Left as NUL bytes, as in the second header, these fields mean that no time is given,
  // not time 0.
  with.tweak = [](char *h) {
    put_octal(h, 345, 12, 111);
    put_octal(h, 357, 12, 222);
  };
  Hdr without;
  without.magic = Magic::gnu;
  const Result r = read_archive(with_end(header(with) + header(without)));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.entries[0].atime_set);
  EXPECT_EQ(r.entries[0].atime, 111);
  EXPECT_EQ(r.entries[0].ctime, 222);
  EXPECT_FALSE(r.entries[1].atime_set);
  EXPECT_FALSE(r.entries[1].ctime_set);
}

/* ---- GNU long names and links, special-header limits ------------------ */

TEST_F(TarReader, GnuLongNameAndLink) {
  const std::string longname = std::string(150, 'd') + "/" + std::string(120, 'f');
  const std::string longtarget = std::string(200, 't');
  Hdr sym;
  sym.type = '2';
  sym.name = "short";
  sym.linkname = "short-target";
  sym.magic = Magic::gnu;
  Hdr hard = sym;
  hard.type = '1';
  const std::string bytes = special('L', longname + '\0', Magic::gnu, "././@LongLink") +
                            file_entry(longname.substr(0, 100), "abc", Magic::gnu) +
                            special('K', longtarget + '\0', Magic::gnu) + header(sym) +
                            special('K', longtarget, Magic::gnu) + header(hard);
  const Result r = read_archive(with_end(bytes));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].path, longname);
  EXPECT_EQ(r.entries[0].data, "abc");
  EXPECT_EQ(r.entries[1].symlink, longtarget);
  EXPECT_FALSE(r.entries[1].has_hardlink);
  EXPECT_EQ(r.entries[2].hardlink, longtarget);
  EXPECT_FALSE(r.entries[2].has_symlink);
}

TEST_F(TarReader, SpecialHeaderFailures) {
  Hdr huge;
  huge.type = 'x';
  // One byte more than 1 MiB. The number alone must be enough for the refusal: only 4096 bytes of
  // body follow, so an attempt to read it all would report a truncated archive instead.
  huge.size = 1048577;
  Hdr negative;
  negative.type = 'L';
  negative.tweak = [](char *h) { std::memcpy(h + 124, "-0000000010\0", 12); };
  std::string chain;
  for (int i = 0; i < 40; ++i) chain += special('L', "name" + std::to_string(i), Magic::gnu);
  // The 2000-byte body is cut to its header and 512 bytes; with_end() adds 1024 zero bytes, so
  // 1536 of the 2000 can be read and the archive counts as truncated. Where no usable header
  // follows a special one, the result must be fatal and not KOVO_RETRY: the values collected would
  // have no entry to go to.
  const struct {
    const char *name;
    std::string bytes;
    const char *error;
  } cases[] = {
      {"body above 1 MiB", header(huge) + std::string(4096, 'a'), "Special header too large"},
      {"negative body size", header(negative), "Special header too large"},
      {"body larger than the archive", special('x', std::string(2000, 'r')).substr(0, 1024),
       "Truncated tar archive"},
      {"end right after a long name", special('L', "name") + end_marker(), "Damaged tar archive"},
      {"input ends after a pax header", special('x', pax_record("uid", "1")), "Damaged tar archive"},
      {"damaged header after a pax header", special('x', pax_record("uid", "1")) + std::string(512, 'G'),
       "Damaged tar archive"},
      {"40 long names in a row", chain + file_entry("f", "", Magic::gnu), "Too many special headers"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(c.bytes));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, KOVO_FATAL);
    EXPECT_EQ(r.final_error, c.error);
  }
  // 32 nested headers are still fine; the long name nearest the header
  // wins, as GNU tar has it.
  std::string ok;
  // 31 long names and the file's own header make 32. The names run from n0 to n30, and the last
  // one is kept.
  for (int i = 0; i < 31; ++i) ok += special('L', "n" + std::to_string(i), Magic::gnu);
  const Result r = read_archive(with_end(ok + file_entry("f", "", Magic::gnu)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "n30");
}

/* ---- pax -------------------------------------------------------------- */

TEST_F(TarReader, PaxKeywords) {
  // The path has 200 + 1 + 99 = 300 characters, beyond what prefix and name hold together. It must
  // replace both header fields and not be joined to the prefix.
  const std::string longpath = std::string(200, 'p') + "/" + std::string(99, 'q');
  // Some values test the parser more than the keyword: the gid has leading spaces, "gr=p" shows
  // that the first equals sign ends the key, and the device numbers need more than 16 bits.
  // Unknown keys have to be passed over without a warning, which the KOVO_OK status below checks.
  const std::string body = pax_record("path", longpath) + pax_record("linkpath", "t\xc3\xa4rget") +
                           pax_record("uid", "3000000000") + pax_record("gid", "  77") +
                           pax_record("uname", "\xc3\xbcser") + pax_record("gname", "gr=p") +
                           pax_record("mtime", "1234567890.123456789") + pax_record("atime", "-1.5") +
                           pax_record("ctime", "10.5") + pax_record("KOVO.creationtime", "100.000000001") +
                           pax_record("SCHILY.dev", "77") + pax_record("SCHILY.ino", "1234567") +
                           pax_record("SCHILY.nlink", "3") + pax_record("SCHILY.devmajor", "300000") +
                           pax_record("SCHILY.devminor", "70000") + pax_record("comment", "ignored") +
                           pax_record("charset", "ignored") + pax_record("unknown.key", "ignored");
  Hdr h;
  h.type = '2';
  h.name = "ustar-name";
  h.prefix = "ustar-prefix";
  const Result r = read_archive(with_end(special('x', body) + header(h)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  const Entry &e = r.entries[0];
  EXPECT_EQ(e.status, KOVO_OK) << e.error;
  EXPECT_EQ(e.path, longpath);
  EXPECT_EQ(e.symlink, "t\xc3\xa4rget");
  EXPECT_EQ(e.uid, 3000000000LL);
  EXPECT_EQ(e.gid, 77);
  EXPECT_EQ(e.uname, "\xc3\xbcser");
  EXPECT_EQ(e.gname, "gr=p");
  EXPECT_EQ(e.mtime, 1234567890);
  EXPECT_EQ(e.mtime_nsec, 123456789);
  // -1.5 is a second and a half before the epoch.
  EXPECT_EQ(e.atime, -2);
  EXPECT_EQ(e.atime_nsec, 500000000);
  EXPECT_EQ(e.ctime, 10);
  EXPECT_TRUE(e.birthtime_set);
  EXPECT_EQ(e.birthtime, 100);
  EXPECT_EQ(e.birthtime_nsec, 1);
  EXPECT_EQ(e.dev, 77);
  EXPECT_EQ(e.ino, 1234567);
  EXPECT_EQ(e.nlink, 3u);
  EXPECT_EQ(e.rdevmajor, 300000);
  EXPECT_EQ(e.rdevminor, 70000);
}

TEST_F(TarReader, PaxTimeValues) {
  // Seconds are rounded down and nanoseconds counted up from there, so -1.5 is -2 s and 500000000
  // ns. Digits after the ninth are dropped, and a number too large is held at INT64_MAX without a
  // fraction. -9223372036854775807.25 still fits, because rounding down gives INT64_MIN with 0.75
  // s left over.
  const struct {
    const char *value;
    int64_t sec;
    long nsec;
  } cases[] = {
      {"1234567890.123456789", 1234567890, 123456789},
      {"5", 5, 0},
      {"5.5", 5, 500000000},
      {"5.1234567891234", 5, 123456789},
      {"-1.5", -2, 500000000},
      {"-3", -3, 0},
      {"99999999999999999999999", INT64_MAX, 0},
      {"9223372036854775807", INT64_MAX, 0},
      // The earliest time the writer stores reads back as itself.
      {"-9223372036854775808", INT64_MIN, 0},
      {"-9223372036854775808.5", INT64_MIN, 0},
      {"-9223372036854775809", -INT64_MAX, 0},
      {"-9223372036854775807.25", -INT64_MAX - 1, 750000000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    const Result r = read_archive(with_end(special('x', pax_record("mtime", c.value)) + header(Hdr{})));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].mtime, c.sec);
    EXPECT_EQ(r.entries[0].mtime_nsec, c.nsec);
  }
}

TEST_F(TarReader, PaxMtimeRecordOfThirtyBytes) {
  // A pax length counts the whole record with its own digits: "30 " is 3 bytes, "mtime=" 6, the
  // value 20 and the newline 1.
  const std::string rec = "30 mtime=1234567890.123456789\n";
  ASSERT_EQ(rec.size(), 30u);
  const Result r = read_archive(with_end(special('x', rec) + header(Hdr{})));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, KOVO_OK);
  EXPECT_EQ(r.entries[0].mtime_nsec, 123456789);
}

TEST_F(TarReader, MalformedPaxRecordsWarn) {
  const std::string good = pax_record("uid", "42");
  const struct {
    const char *name;
    std::string body;
    const char *error;
  } cases[] = {
      {"length off by one", good + "31 mtime=1234567890.123456789\n",
       "Ignoring malformed pax extended attribute"},
      {"length beyond the body", good + "99 uid=1\n", "Ignoring malformed pax extended attribute"},
      {"zero length", good + "0 \n", "Ignoring malformed pax extended attribute"},
      {"letter in length", good + "1x uid=1\n", "Ignoring malformed pax extended attributes"},
      {"no space", good + "12345", "Ignoring malformed pax extended attribute"},
      {"length above 1 MB", good + "1000000 uid=1\n", "Rejecting pax extended attribute > 1MB"},
      {"no equals sign", good + "11 uid 123\n", "Invalid pax extended attributes"},
      {"empty key", good + "8 =value\n", "Ignoring malformed pax extended attribute"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(special('x', c.body) + header(Hdr{})));
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 1u);
    // A malformed record costs a warning on this entry and not the entry itself, and the walk
    // still reaches the end of the archive.
    EXPECT_EQ(r.entries[0].status, KOVO_WARN);
    EXPECT_EQ(r.entries[0].error, c.error);
    EXPECT_EQ(r.entries[0].uid, 42); // records before the bad one stay applied
  }
}

TEST_F(TarReader, PaxCharsetAndConversion) {
  // The bytes ff and fe occur in no UTF-8 text. With hdrcharset=BINARY the path is taken as it is;
  // without that record it has to be converted, which fails and gives a warning.
  const std::string bad = "bad\xff\xfe-name";
  const Result binary = read_archive(
      with_end(special('x', pax_record("hdrcharset", "BINARY") + pax_record("path", bad)) + header(Hdr{})));
  ASSERT_EQ(binary.entries.size(), 1u);
  EXPECT_EQ(binary.entries[0].status, KOVO_OK);
  EXPECT_EQ(binary.entries[0].path, bad);

  const Result utf8 = read_archive(with_end(special('x', pax_record("path", bad)) + header(Hdr{})));
  ASSERT_EQ(utf8.entries.size(), 1u);
  EXPECT_EQ(utf8.entries[0].status, KOVO_WARN);
  EXPECT_EQ(utf8.entries[0].error, "Pathname in pax header can't be converted to current locale.");

  const Result names = read_archive(with_end(
      special('x', pax_record("uname", bad) + pax_record("gname", bad) + pax_record("linkpath", bad)) +
      header(Hdr{})));
  ASSERT_EQ(names.entries.size(), 1u);
  EXPECT_EQ(names.entries[0].status, KOVO_WARN);
  // Three names fail in one header and their messages end up in the same error text, so the test
  // looks for parts of it and does not depend on their order.
  EXPECT_NE(names.entries[0].error.find("Gname in pax header"), std::string::npos);
  EXPECT_NE(names.entries[0].error.find("Linkname in pax header"), std::string::npos);
  EXPECT_NE(names.entries[0].error.find("Uname in pax header"), std::string::npos);
}

// A global header holds for every entry after it, under each entry's own
// extended header; its path, link and size records are left out.
TEST_F(TarReader, PaxGlobalHeaderAppliesToFollowingEntries) {
  const std::string g1 =
      special('g', pax_record("uid", "999") + pax_record("uname", "globu") + pax_record("gname", "globg") +
                       pax_record("mtime", "77.5") + pax_record("path", "global") + pax_record("size", "3") +
                       pax_record("linkpath", "x"));
  const std::string own = special('x', pax_record("uname", "own") + pax_record("gid", "5"));
  const std::string g2 = special('g', pax_record("gid", "42"));
  // Order matters here: "a" follows the first global header, "b" has its own records as well, "c"
  // shows those gone again, and "d" comes after a second global header.
  const Result r = read_archive(with_end(g1 + file_entry("a", "1") + own + file_entry("b", "2") +
                                         file_entry("c", "3") + g2 + file_entry("d", "4")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 4u);
  const Entry &a = r.entries[0], &b = r.entries[1], &c = r.entries[2], &d = r.entries[3];
  EXPECT_EQ(a.path, "a");
  EXPECT_EQ(a.size, 1);
  EXPECT_EQ(a.data, "1");
  EXPECT_FALSE(a.has_hardlink || a.has_symlink);
  EXPECT_EQ(a.uid, 999);
  EXPECT_EQ(a.uname, "globu");
  EXPECT_EQ(a.gname, "globg");
  EXPECT_EQ(a.mtime, 77);
  EXPECT_EQ(a.mtime_nsec, 500000000);
  // The entry's own records win for that entry; the others still come from
  // the global header.
  EXPECT_EQ(b.path, "b");
  EXPECT_EQ(b.uname, "own");
  EXPECT_EQ(b.gid, 5);
  EXPECT_EQ(b.uid, 999);
  // The next entry is back to the global values.
  EXPECT_EQ(c.uname, "globu");
  // 100 is the gid in the header blocks that file_entry() writes; the 5 belonged to "b" alone, and
  // no global header has named gid yet.
  EXPECT_EQ(c.gid, 100);
  // A later global header changes only the keywords it names.
  EXPECT_EQ(d.path, "d");
  EXPECT_EQ(d.data, "4");
  EXPECT_EQ(d.gid, 42);
  EXPECT_EQ(d.uid, 999);
  EXPECT_EQ(d.uname, "globu");
  EXPECT_EQ(d.gname, "globg");
  EXPECT_EQ(d.mtime, 77);
  EXPECT_EQ(r.format, KOVO_FORMAT_TAR_PAX_INTERCHANGE);
}

// Global headers merge keyword by keyword; an empty value in one removes
// the value from the entries that follow: a name goes, a number falls back
// to the header block's.
TEST_F(TarReader, PaxGlobalHeadersMergeKeywordByKeyword) {
  const Result r = read_archive(with_end(
      special('g', pax_record("uname", "foo") + pax_record("gname", "bar") + pax_record("uid", "7")) +
      file_entry("a", "") + special('g', pax_record("uname", "baz")) + file_entry("b", "") +
      special('g', pax_record("gname", "") + pax_record("uid", "") + pax_record("gid", "3")) +
      file_entry("c", "") + special('g', pax_record("uname", "") + pax_record("uname", "last")) +
      file_entry("d", "")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 4u);
  // One row for each entry. uname goes foo, baz, baz, last: a header that does not name it leaves
  // it alone, and in the last header the second record overrides the empty one before it. uid
  // falls from 7 to the header block's 1000 once its value is emptied, whereas gname has no such
  // fallback and stays empty.
  const struct {
    const char *uname, *gname;
    int64_t uid, gid;
  } want[] = {{"foo", "bar", 7, 100}, {"baz", "bar", 7, 100}, {"baz", "", 1000, 3}, {"last", "", 1000, 3}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(r.entries[i].path);
    EXPECT_EQ(r.entries[i].status, KOVO_OK) << r.entries[i].error;
    EXPECT_EQ(r.entries[i].uname, want[i].uname);
    EXPECT_EQ(r.entries[i].gname, want[i].gname);
    EXPECT_EQ(r.entries[i].uid, want[i].uid);
    EXPECT_EQ(r.entries[i].gid, want[i].gid);
  }
}

// An empty value in an extended header removes that keyword's value for
// its entry only: a name goes altogether (global or from the header block),
// a number or time falls back to the header block, and an empty size must
// not turn the entry's data into headers.
TEST_F(TarReader, EmptyPaxValueRemovesTheValueForOneEntry) {
  const std::string g = special('g', pax_record("uname", "globu") + pax_record("uid", "999") +
                                         pax_record("mtime", "77") + pax_record("atime", "55"));
  const std::string own =
      special('x', pax_record("uname", "") + pax_record("gname", "") + pax_record("uid", "") +
                       pax_record("mtime", "") + pax_record("atime", "") + pax_record("size", "") +
                       pax_record("path", ""));
  const Result r = read_archive(
      with_end(g + own + file_entry("a", "data") + file_entry("b", "") +
               special('x', pax_record("uname", "") + pax_record("uname", "again")) + file_entry("c", "")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  const Entry &a = r.entries[0], &b = r.entries[1], &c = r.entries[2];
  EXPECT_EQ(a.status, KOVO_OK) << a.error;
  // Unlike the other names, an empty path brings back the header block's "a", and an empty size
  // brings back its 4 bytes.
  EXPECT_EQ(a.path, "a");
  EXPECT_EQ(a.data, "data");
  EXPECT_EQ(a.size, 4);
  EXPECT_EQ(a.uname, "");
  // The header block does hold a gname, "group", as the next entry shows; the empty record hides
  // that too and not just a global value.
  EXPECT_EQ(a.gname, "");
  EXPECT_EQ(a.uid, 1000);
  EXPECT_EQ(a.mtime, 1000000000);
  // A ustar header block has no access time to fall back to, so with the global 55 removed the
  // time is unset.
  EXPECT_FALSE(a.atime_set);
  // The global values hold again for the next entry.
  EXPECT_EQ(b.uname, "globu");
  EXPECT_EQ(b.gname, "group");
  EXPECT_EQ(b.uid, 999);
  EXPECT_EQ(b.mtime, 77);
  EXPECT_TRUE(b.atime_set);
  EXPECT_EQ(b.atime, 55);
  // A later record of the same header gives the name back.
  EXPECT_EQ(c.uname, "again");
}

// hdrcharset is a global value like the others: it holds until a global
// header names it again, and an empty value takes it back for one entry.
TEST_F(TarReader, GlobalHdrcharsetHoldsUntilRemoved) {
  const std::string bad = "bad\xff-name";
  // The global header that names uid alone must leave hdrcharset as it was, so "a" still takes its
  // path as raw bytes. For "b" the entry's own empty value takes BINARY back, and for "c" a global
  // empty value does; both then convert the path and warn.
  const Result r = read_archive(
      with_end(special('g', pax_record("hdrcharset", "BINARY")) + special('g', pax_record("uid", "1")) +
               special('x', pax_record("path", bad)) + file_entry("a", "") +
               special('x', pax_record("hdrcharset", "") + pax_record("path", bad)) + file_entry("b", "") +
               special('g', pax_record("hdrcharset", "")) + special('x', pax_record("path", bad)) +
               file_entry("c", "")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].status, KOVO_OK) << r.entries[0].error;
  EXPECT_EQ(r.entries[0].path, bad);
  EXPECT_EQ(r.entries[0].uid, 1);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(r.entries[i].status, KOVO_WARN);
    EXPECT_EQ(r.entries[i].error, "Pathname in pax header can't be converted to current locale.");
  }
}

TEST_F(TarReader, MalformedPaxGlobalHeaderKeepsRecordsBeforeTheFault) {
  // The second record claims 99 bytes and has far fewer. uid was stored before it and holds for
  // both entries, while the warning goes to the first entry after the header and is not repeated.
  const std::string g = special('g', pax_record("uid", "7") + "99 uname=x\n");
  const Result r = read_archive(with_end(g + file_entry("a", "1") + file_entry("b", "2")));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].status, KOVO_WARN);
  EXPECT_EQ(r.entries[0].error, "Ignoring malformed pax global header");
  EXPECT_EQ(r.entries[0].uid, 7);
  EXPECT_EQ(r.entries[1].status, KOVO_OK);
  EXPECT_EQ(r.entries[1].uid, 7);
}

TEST_F(TarReader, PaxExtendedHeaderAppliesToOneEntry) {
  const Result r = read_archive(
      with_end(special('x', pax_record("path", "long/one")) + file_entry("a", "1") + file_entry("b", "2")));
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].path, "long/one");
  EXPECT_EQ(r.entries[1].path, "b");
}

TEST_F(TarReader, PaxSizeGivesStoredBytes) {
  // Writers put 0 in the ustar size field when the size does not fit and
  // give it in a "size" record.
  Hdr h;
  h.size = 0;
  const std::string data = "0123456789";
  // If the header's 0 were used, the record with the ten digits would be taken for a header
  // instead of data.
  const Result r = read_archive(
      with_end(special('x', pax_record("size", "10")) + header(h) + pad(data) + file_entry("next", "")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].size, 10);
  EXPECT_EQ(r.entries[0].data, data);
  EXPECT_EQ(r.entries[1].path, "next");
}

TEST_F(TarReader, BadPaxSizesAreFatal) {
  // 9223372036854775807 is a valid 64-bit number, but rounding it up to whole records would
  // overflow, so it is refused like the others. The sparse keywords give the size of the unpacked
  // file, where negative and oversized values are fatal too.
  const struct {
    const char *key;
    const char *value;
  } cases[] = {
      {"size", "-1"},
      {"size", "99999999999999999999"},
      {"size", "9223372036854775807"},
      {"GNU.sparse.size", "-5"},
      {"GNU.sparse.realsize", "-5"},
      {"GNU.sparse.realsize", "99999999999999999999"},
      {"SCHILY.realsize", "-1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const Result r = read_archive(with_end(special('x', pax_record(c.key, c.value)) + header(Hdr{})));
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, KOVO_FATAL);
    EXPECT_NE(r.final_error.find("Invalid"), std::string::npos) << r.final_error;
  }
}

TEST_F(TarReader, PaxExtendedAttributes) {
  // KOVO.xattr names are percent-encoded and their values base64 with optional padding: "aGVsbG8="
  // is "hello" and "aGk" is "hi". Escapes that are not valid, as in "%zz%4", stay as they are.
  // SCHILY.xattr values are raw bytes, so a NUL and a newline may occur in them.
  const std::string body =
      pax_record("KOVO.xattr.user.a%3Db", "aGVsbG8=") + pax_record("KOVO.xattr.user.%zz%4", "aGk") +
      pax_record("SCHILY.xattr.user.raw", lit("a\0b\nc")) + pax_record("SCHILY.xattr.user.a", "kept") +
      pax_record("KOVO.xattr.user.a", "ZHJvcHBlZA") + pax_record("KOVO.xattr.", "ignored: no name") +
      pax_record("SCHILY.xattr.user.gnu%3Dx%25y%41", "escaped");
  const Result r = read_archive(with_end(special('x', body) + header(Hdr{})));
  ASSERT_EQ(r.entries.size(), 1u);
  auto x = r.entries[0].xattrs;
  // Seven records give five attributes: the one without a name is left out, and user.a occurs
  // twice.
  ASSERT_EQ(x.size(), 5u);
  // GNU tar writes "=" and "%" of a name as %3D and %25; nothing else is
  // escaped.
  EXPECT_EQ(x[0].first, "user.gnu=x%y%41");
  EXPECT_EQ(x[0].second, "escaped");
  x.erase(x.begin());
  // Attributes come out in the reverse order of addition; a name given
  // twice keeps its first value.
  EXPECT_EQ(x[0].first, "user.a");
  EXPECT_EQ(x[0].second, "kept");
  x.erase(x.begin());
  EXPECT_EQ(x[0].first, "user.raw");
  EXPECT_EQ(x[0].second, lit("a\0b\nc"));
  EXPECT_EQ(x[1].first, "user.%zz%4");
  EXPECT_EQ(x[1].second, "hi");
  EXPECT_EQ(x[2].first, "user.a=b");
  EXPECT_EQ(x[2].second, "hello");
}

TEST_F(TarReader, PaxAcls) {
  const std::string body =
      pax_record("SCHILY.acl.access", "user::rw-,group::r--,other::r--,user:bob:rw-:1001") +
      pax_record("SCHILY.acl.default", "user::rwx,group::r-x,other::---,mask::r-x");
  Hdr h;
  // The mode starts as 0777 so that its change can be seen: rw-, r-- and r-- for user, group and
  // other in the access ACL give 0644. The rwx of the default ACL must not touch it. The entry for
  // bob and the mask stay in the ACL text.
  h.mode = 0777;
  const Result r = read_archive(with_end(special('x', body) + header(h)));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, KOVO_OK) << r.entries[0].error;
  EXPECT_EQ(r.entries[0].mode & 0777, 0644u);
  EXPECT_NE(r.entries[0].acl_text.find("user:bob:rw-"), std::string::npos) << r.entries[0].acl_text;
  EXPECT_NE(r.entries[0].acl_text.find("mask::r-x"), std::string::npos) << r.entries[0].acl_text;

  const Result bad =
      read_archive(with_end(special('x', pax_record("SCHILY.acl.access", "bogus:x:rwx")) + header(h)));
  ASSERT_EQ(bad.entries.size(), 1u);
  EXPECT_EQ(bad.entries[0].status, KOVO_WARN);
}

TEST_F(TarReader, SolarisAcl) {
  // The body is an octal number, a NUL and the ACL text; lit() keeps that NUL inside the string.
  auto acl = [](const std::string &body) { return special('A', body) + header(Hdr{}); };
  // The last digit of 01000004 counts the 4 ACL entries that follow. user, group and other are
  // rwx, r-x and r--, which makes 0754 in the mode.
  const Result ok =
      read_archive(with_end(acl(lit("01000004\0user::rwx,group::r-x,other::r--,user:ann:r-x:7\0"))));
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_EQ(ok.entries[0].status, KOVO_OK) << ok.entries[0].error;
  EXPECT_EQ(ok.entries[0].mode & 0777, 0754u);
  EXPECT_NE(ok.entries[0].acl_text.find("user:ann:r-x"), std::string::npos);
  EXPECT_EQ(ok.format_name, "Solaris tar");

  // Each fault costs the ACL and not the entry, so the file is still returned with a warning.
  // "0100009" fails at the 9, which is no octal digit, and "01000001" alone ends before any NUL
  // and text.
  const struct {
    const char *name;
    std::string body;
    const char *error;
  } cases[] = {
      {"invalid digit", lit("0100009\0user::rwx"), "Malformed Solaris ACL attribute (invalid digit)"},
      {"count too large", lit("777777777\0"), "Malformed Solaris ACL attribute (count too large)"},
      {"NFSv4", lit("03000001\0x"), "Solaris NFSv4 ACLs not supported"},
      {"unknown kind", lit("02000001\0x"), "Malformed Solaris ACL attribute (unsupported type 2000001)"},
      {"no text", "01000001", "Malformed Solaris ACL attribute (body overflow)"},
      {"unparsable", lit("01000001\0bogus:x"), "Malformed Solaris ACL attribute (unparsable)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(acl(c.body)));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, KOVO_WARN);
    EXPECT_EQ(r.entries[0].error, c.error);
  }
}

/* ---- sparse files ----------------------------------------------------- */

namespace {

// A 12-byte number field the way GNU tar writes it: octal while it fits.
void put_number(char *h, size_t off, int64_t v) {
  // The limit is 8 to the power 11: eleven octal digits fit, the twelfth byte being the
  // terminator.
  if (v >= 0 && v < (int64_t{1} << 33))
    put_octal(h, off, 12, (uint64_t)v);
  else
    put_base256(h, off, 12, v);
}

// A GNU header of type "S" with up to four regions in the header and the
// rest in extension records.
std::string gnu_sparse(const std::vector<std::pair<int64_t, int64_t>> &map, int64_t realsize, int64_t stored,
                       bool truncate_extension = false) {
  // The caller appends the stored bytes itself; stored goes into the ordinary size field and
  // realsize into the one at offset 483. With truncate_extension the result ends 100 bytes short
  // of the end of the first extension record, which needs a map of more than 4 regions.
  Hdr h;
  h.type = 'S';
  h.name = "sparse";
  h.magic = Magic::gnu;
  h.size = stored;
  const size_t in_header = map.size() < 4 ? map.size() : 4;
  h.tweak = [&](char *r) {
    // A region is two 12-byte numbers, offset and length, so the four slots cover bytes 386 to
    // 481. Byte 482 then says whether an extension record follows.
    for (size_t i = 0; i < in_header; ++i) {
      put_number(r, 386 + i * 24, map[i].first);
      put_number(r, 386 + i * 24 + 12, map[i].second);
    }
    r[482] = map.size() > 4 ? 1 : 0;
    put_number(r, 483, realsize);
  };
  std::string out = header(h);
  // An extension record has 21 slots of 24 bytes, 504 in all, and byte 504 is its own flag for a
  // further one. A map of 31 regions puts 4 in the header, 21 in the first record and 6 in the
  // second; the flag is 1 at i = 4, as 25 < 31, and 0 at i = 25.
  for (size_t i = 4; i < map.size(); i += 21) {
    std::string ext(512, '\0');
    for (size_t j = 0; j < 21 && i + j < map.size(); ++j) {
      put_number(ext.data(), j * 24, map[i + j].first);
      put_number(ext.data(), j * 24 + 12, map[i + j].second);
    }
    ext[504] = i + 21 < map.size() ? 1 : 0;
    out += ext;
    if (truncate_extension) return out.substr(0, out.size() - 100);
  }
  return out;
}

// Gives each region its own letter, a for the first and b for the second, so that data put at the
// wrong offset is noticed. An empty region uses up a letter without adding bytes.
std::string stored_data(const std::vector<std::pair<int64_t, int64_t>> &map) {
  std::string s;
  char c = 'a';
  for (const auto &r : map) s.append((size_t)r.second, c++);
  return s;
}

} // namespace

TEST_F(TarReader, OldGnuSparse) {
  // The second region ends at 1048576 + 512 = 1049088, the real size, while the header's size
  // field has the 1024 bytes stored.
  const std::vector<std::pair<int64_t, int64_t>> map = {{0, 512}, {1048576, 512}};
  const std::string data = stored_data(map);
  const Result r =
      read_archive(with_end(gnu_sparse(map, 1049088, 1024) + pad(data) + file_entry("next", "", Magic::gnu)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].size, 1049088);
  EXPECT_EQ(r.entries[0].type, (mode_t)KOVO_FILETYPE_REG);
  EXPECT_EQ(r.entries[0].regions, map);
  EXPECT_EQ(r.entries[0].final_offset, 1049088);
  EXPECT_EQ(r.entries[1].path, "next");
}

TEST_F(TarReader, StoredBytesBeyondTheMapAreSkipped) {
  // The map claims 10 of the 600 stored bytes; the rest must still be
  // passed over, or the next header would be looked for inside the data.
  const std::vector<std::pair<int64_t, int64_t>> map = {{0, 10}};
  // 600 stored bytes take two records, 1024 bytes with padding. A reader that skipped only the
  // mapped 10 would look for the header at 512, meet s bytes and report a damaged record; retries
  // staying at 0 rules that out.
  const Result r = read_archive(
      with_end(gnu_sparse(map, 100, 600) + pad(std::string(600, 's')) + file_entry("next", "n", Magic::gnu)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].regions, map);
  EXPECT_EQ(r.entries[1].path, "next");
  EXPECT_EQ(r.retries, 0);
}

TEST_F(TarReader, OldGnuSparseWithExtensionRecords) {
  std::vector<std::pair<int64_t, int64_t>> map;
  // The lengths run from 100 to 129, so a region lost or swapped between the records shifts the
  // data behind it and is noticed.
  for (int i = 0; i < 30; ++i) map.emplace_back(i * 4096, 100 + i);
  map.emplace_back(30 * 4096, 0); // a file ending in a hole
  const std::string data = stored_data(map);
  const Result r = read_archive(with_end(gnu_sparse(map, 30 * 4096, (int64_t)data.size()) + pad(data) +
                                         file_entry("next", "", Magic::gnu)));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  // The empty region marks the end of the file and carries no data, so the library does not return
  // it; the length of the file is seen in final_offset, 30 * 4096 = 122880.
  map.pop_back();
  EXPECT_EQ(r.entries[0].regions, map);
  EXPECT_EQ(r.entries[0].final_offset, 30 * 4096);
  for (size_t i = 0; i < map.size(); ++i)
    EXPECT_EQ(r.entries[0].data.substr((size_t)map[i].first, (size_t)map[i].second),
              std::string((size_t)map[i].second, (char)('a' + i)));

  // The archive stops inside the first extension record. This has to be fatal, as without the rest
  // of the map the stored bytes have no known place.
  const Result cut = read_archive(gnu_sparse(map, 30 * 4096, (int64_t)data.size(), true));
  EXPECT_EQ(cut.final_status, KOVO_FATAL);
  EXPECT_EQ(cut.final_error, "Truncated tar archive detected while reading sparse file data");
}

TEST_F(TarReader, BadSparseMapsAreFatal) {
  using Map = std::vector<std::pair<int64_t, int64_t>>;
  // In numbers: 0 + 600 passes 512, 4090 + 10 = 4100 passes 4096, and 512 + 512 = 1024 is more
  // than the 512 stored. The terabyte case has a real size of two terabytes, so its region fits
  // the file and the stored bytes alone give it away.
  const struct {
    const char *name;
    Map map;
    int64_t realsize;
    int64_t stored;
    const char *error_part;
  } cases[] = {
      {"overlapping", {{0, 600}, {512, 100}}, 4096, 700, "overlaps"},
      {"out of order", {{2048, 10}, {0, 10}}, 4096, 20, "overlaps"},
      {"beyond the real size", {{0, 10}, {4090, 10}}, 4096, 20, "beyond the file size"},
      {"more than stored", {{0, 512}, {1024, 512}}, 4096, 512, "more than the 512 bytes stored"},
      {"claims a terabyte", {{0, int64_t{1} << 40}}, int64_t{1} << 41, 512, "more than the 512 bytes stored"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r =
        read_archive(with_end(gnu_sparse(c.map, c.realsize, c.stored) + pad(std::string(c.stored, 'x'))));
    // The map stands in the headers, so it is checked before the entry is returned and the caller
    // gets none.
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.final_status, KOVO_FATAL);
    EXPECT_NE(r.final_error.find(c.error_part), std::string::npos) << r.final_error;
  }
  // A negative offset written in base-256.
  Hdr h;
  h.type = 'S';
  h.magic = Magic::gnu;
  h.size = 10;
  h.tweak = [](char *r) {
    put_base256(r, 386, 12, -4096);
    put_octal(r, 398, 12, 10);
    put_octal(r, 483, 12, 100);
  };
  const Result neg = read_archive(with_end(header(h) + pad("0123456789")));
  EXPECT_EQ(neg.final_status, KOVO_FATAL);
  EXPECT_NE(neg.final_error.find("Invalid sparse map"), std::string::npos) << neg.final_error;
}

TEST_F(TarReader, HugeHoleIsFine) {
  // A real size of two terabytes with a little data at the end is a valid
  // sparse file: the hole is implied, never allocated.
  const int64_t tb2 = int64_t{2} << 40;
  // The region ends exactly at the real size, the last place where it may. Offset and size both
  // exceed 11 octal digits, so put_number() writes them in base-256.
  const std::vector<std::pair<int64_t, int64_t>> map = {{tb2 - 5, 5}};
  const Result r = read_archive(with_end(gnu_sparse(map, tb2, 5) + pad("hello")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, tb2);
  EXPECT_EQ(r.entries[0].regions, map);
}

TEST_F(TarReader, PaxSparse00And01) {
  const std::string data = "AAAABBBBBB";
  // Version 0.0 repeats an offset and a numbytes record for each region, so the order of the
  // records matters; 0.1 puts the same numbers into one list. GNU.sparse.name comes before path in
  // one body and after it in the other and must win both times.
  const std::string v00 = pax_record("GNU.sparse.size", "10000") + pax_record("GNU.sparse.numblocks", "2") +
                          pax_record("GNU.sparse.offset", "100") + pax_record("GNU.sparse.numbytes", "4") +
                          pax_record("GNU.sparse.offset", "9000") + pax_record("GNU.sparse.numbytes", "6") +
                          pax_record("GNU.sparse.name", "real/name") + pax_record("path", "made/up");
  const std::string v01 = pax_record("GNU.sparse.size", "10000") + pax_record("GNU.sparse.numblocks", "2") +
                          pax_record("GNU.sparse.map", "100,4,9000,6") + pax_record("path", "made/up") +
                          pax_record("GNU.sparse.name", "real/name");
  for (const std::string &body : {v00, v01}) {
    Hdr h;
    h.size = 10;
    const Result r =
        read_archive(with_end(special('x', body) + header(h) + pad(data) + file_entry("next", "")));
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), 2u);
    const Entry &e = r.entries[0];
    EXPECT_EQ(e.path, "real/name");
    EXPECT_EQ(e.size, 10000);
    const std::vector<std::pair<int64_t, int64_t>> want = {{100, 4}, {9000, 6}};
    EXPECT_EQ(e.regions, want);
    // The stored bytes must be found at their offsets in the file, the four As at 100 and the six
    // Bs at 9000, although they follow each other directly in the archive.
    EXPECT_EQ(e.data.substr(100, 4), "AAAA");
    EXPECT_EQ(e.data.substr(9000, 6), "BBBBBB");
    EXPECT_EQ(e.final_offset, 10000);
  }
}

TEST_F(TarReader, PaxSparseBadMaps) {
  // A letter in a 0.1 map costs a warning and the walk goes on; the other cases are fatal. There
  // 98 + 6 = 104 lies beyond a size of 100, and a region of 1099511627776 bytes cannot come from
  // 10 stored ones.
  const struct {
    const char *name;
    std::string body;
    int64_t stored;
    int status; // of the walk
    const char *error_part;
  } cases[] = {
      {"0.1 map with a letter", pax_record("GNU.sparse.map", "0,4,x,6"), 10, KOVO_EOF, nullptr},
      {"0.1 map beyond size", pax_record("GNU.sparse.size", "100") + pax_record("GNU.sparse.map", "0,4,98,6"),
       10, KOVO_FATAL, "beyond the file size"},
      {"0.1 map needs more than stored",
       pax_record("GNU.sparse.size", "1099511627776") + pax_record("GNU.sparse.map", "0,1099511627776"), 10,
       KOVO_FATAL, "more than the 10 bytes stored"},
      {"0.0 negative offset", pax_record("GNU.sparse.offset", "-1") + pax_record("GNU.sparse.numbytes", "4"),
       10, KOVO_FATAL, "Invalid pax GNU.sparse.offset"},
      {"0.0 numbytes without offset", pax_record("GNU.sparse.numbytes", "4"), 10, KOVO_FATAL,
       "without GNU.sparse.offset"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Hdr h;
    h.size = c.stored;
    const Result r =
        read_archive(with_end(special('x', c.body) + header(h) + pad(std::string(c.stored, 'x'))));
    EXPECT_EQ(r.final_status, c.status) << r.final_error;
    if (c.error_part) {
      EXPECT_NE(r.final_error.find(c.error_part), std::string::npos) << r.final_error;
    }
    if (c.status == KOVO_EOF) {
      ASSERT_EQ(r.entries.size(), 1u);
      EXPECT_EQ(r.entries[0].status, KOVO_WARN);
    }
  }
}

namespace {

// In version 1.0 the map stands as text in front of the file data, padded to whole records, and
// the header's size counts both. For two regions, 0 to 512 and 4096 to 4608, the text has 17 bytes
// and fills one 512-byte record; with 1024 bytes of data the size becomes 1536. The name in the
// header is a placeholder, as GNU.sparse.name has the real one.
std::string sparse10(const std::string &map_text, const std::string &data, int64_t realsize,
                     const std::string &major = "1", const std::string &minor = "0") {
  const std::string stored = pad(map_text) + data;
  Hdr h;
  h.name = "GNUSparseFile.0/f";
  h.size = (int64_t)stored.size();
  return special('x', pax_record("GNU.sparse.major", major) + pax_record("GNU.sparse.minor", minor) +
                          pax_record("GNU.sparse.name", "dir/f") +
                          pax_record("GNU.sparse.realsize", std::to_string(realsize))) +
         header(h) + pad(stored);
}

} // namespace

TEST_F(TarReader, PaxSparse10) {
  const std::string data = std::string(512, 'a') + std::string(512, 'b');
  // The text gives the number of regions, then the offset and length of each, one number to a
  // line.
  const Result r =
      read_archive(with_end(sparse10("2\n0\n512\n4096\n512\n", data, 8192) + file_entry("next", "")));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 2u);
  const Entry &e = r.entries[0];
  EXPECT_EQ(e.path, "dir/f");
  EXPECT_EQ(e.size, 8192);
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 512}, {4096, 512}};
  EXPECT_EQ(e.regions, want);
  // The rest of the data from 4096 on is just the 512 b bytes, so it stops at 4608; the hole from
  // there to 8192 appears in final_offset alone.
  EXPECT_EQ(e.data.substr(4096), std::string(512, 'b'));
  EXPECT_EQ(e.final_offset, 8192);
  EXPECT_EQ(r.entries[1].path, "next");

  // Comment lines are passed over.
  const Result c = read_archive(with_end(sparse10("# map\n1\n# offset\n10\n3\n", "xyz", 20)));
  ASSERT_EQ(c.final_status, KOVO_EOF) << c.final_error;
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].regions, (std::vector<std::pair<int64_t, int64_t>>{{10, 3}}));
}

TEST_F(TarReader, PaxSparse10Failures) {
  // The map is read with the data and not with the header, so the entry itself is returned and the
  // fault shows in data_status, with no region delivered. An unknown version gives a warning, the
  // others are fatal. A count of 1000000 promises far more lines than there are: after the third
  // come padding and data without a newline, so the reader gives up on an overlong line.
  const struct {
    const char *name;
    std::string archive;
    int data_status;
    const char *error_part;
  } cases[] = {
      {"unknown version", sparse10("1\n0\n3\n", "abc", 3, "2", "0"), KOVO_WARN,
       "Unrecognized GNU sparse file format"},
      {"line too long", sparse10(std::string(200, '1') + "\n", "", 3), KOVO_FATAL, "Line too long"},
      {"letter in a number", sparse10("1\n0x\n3\n", "abc", 3), KOVO_FATAL, "Malformed GNU sparse map"},
      {"count beyond the map", sparse10("1000000\n0\n3\n", "abc", 3), KOVO_FATAL, "Line too long"},
      {"region beyond real size", sparse10("1\n0\n3\n", "abc", 2), KOVO_FATAL, "beyond the file size"},
      {"more than stored", sparse10("1\n0\n1099511627776\n", "abc", int64_t{1} << 41), KOVO_FATAL,
       "more than the"},
      {"overlap", sparse10("2\n0\n3\n1\n3\n", "abcdef", 10), KOVO_FATAL, "overlaps"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_archive(with_end(c.archive));
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data_status, c.data_status);
    EXPECT_NE(r.entries[0].data_error.find(c.error_part), std::string::npos) << r.entries[0].data_error;
    EXPECT_TRUE(r.entries[0].regions.empty());
  }
  // The input ends inside the map.
  const std::string cut = sparse10("1000000\n0\n3\n", "", 3);
  const Result r = read_archive(cut.substr(0, cut.size() - 500));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data_status, KOVO_FATAL);
  EXPECT_EQ(r.entries[0].data_error, "Truncated tar archive detected while reading sparse file data");

  // The map with its padding must fit in the entry's data.
  Hdr h;
  // The text is 6 bytes and the header's size says 6, but the map takes up a whole record of 512,
  // which is more than the entry claims to hold.
  h.size = 6;
  const Result small = read_archive(
      with_end(special('x', pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0") +
                                pax_record("GNU.sparse.realsize", "10")) +
               header(h) + pad("1\n0\n0\n")));
  ASSERT_EQ(small.entries.size(), 1u);
  EXPECT_EQ(small.entries[0].data_status, KOVO_FATAL);
  EXPECT_NE(small.entries[0].data_error.find("exceed the entry"), std::string::npos)
      << small.entries[0].data_error;
}

TEST_F(TarReader, ReadDataFillsHoles) {
  const std::vector<std::pair<int64_t, int64_t>> map = {{0, 10}, {100, 10}};
  // 20 bytes are stored for a file of 110. One read call must deliver both regions and the 90 zero
  // bytes between them, though the hole is nowhere in the archive; the next call returns 0 for the
  // end of the data.
  const std::string bytes = with_end(gnu_sparse(map, 110, 20) + pad(stored_data(map)));
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_tar(a);
  ASSERT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e;
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  char buf[200];
  ASSERT_EQ(kovo_read_data(a, buf, sizeof buf), 110);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'a'));
  EXPECT_EQ(std::string(buf + 10, 90), std::string(90, '\0'));
  EXPECT_EQ(std::string(buf + 100, 10), std::string(10, 'b'));
  EXPECT_EQ(kovo_read_data(a, buf, sizeof buf), 0);
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
}

TEST_F(TarReader, SkippingSparseAndSpecialEntries) {
  // Headers read back to back without touching the data must land on the
  // next header every time, whatever the entry's layout.
  const std::vector<std::pair<int64_t, int64_t>> map = {{0, 700}, {5000, 300}};
  const std::string data = std::string(512, 'a') + std::string(512, 'b');
  // The length to skip comes from a different source each time: the GNU header's stored size of
  // 1000, padded to 1024; a header size that includes the text of the 1.0 map; and a pax size
  // record of 3.
  const std::string bytes = with_end(
      gnu_sparse(map, 6000, 1000) + pad(stored_data(map)) + sparse10("2\n0\n512\n4096\n512\n", data, 8192) +
      special('x', pax_record("size", "3")) + header(Hdr{}) + pad("abc") + file_entry("last", "z"));
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_tar(a);
  ASSERT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK) << kovo_error_string(a);
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "last");
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
}

/* ---- hostile input ---------------------------------------------------- */

namespace {

// One archive with every layout the reader knows.
std::string mixed_archive() {
  const std::vector<std::pair<int64_t, int64_t>> map = {{0, 700}, {5000, 300}};
  Hdr dir;
  dir.type = '5';
  dir.name = "dir/";
  const std::string data = std::string(512, 'a') + std::string(512, 'b');
  return file_entry("plain", std::string(1000, 'p')) + header(dir) +
         special('L', std::string(300, 'L'), Magic::gnu) + file_entry("x", "long", Magic::gnu) +
         special('g', pax_record("comment", "hi")) +
         special('x', pax_record("path", "p\xc3\xa4x") + pax_record("mtime", "1.5")) +
         file_entry("y", "pax") + gnu_sparse(map, 6000, 1000) + pad(stored_data(map)) +
         sparse10("2\n0\n512\n4096\n512\n", data, 8192) +
         special('A', lit("01000003\0user::rwx,group::r-x,other::r--")) + file_entry("acl", "") +
         end_marker();
}

} // namespace

TEST_F(TarReader, OneBytePerReadMatchesWholeReads) {
  const std::string bytes = mixed_archive();
  const Result whole = read_archive(bytes);
  ASSERT_EQ(whole.final_status, KOVO_EOF) << whole.final_error;
  // Seven headers describe files or directories: plain, dir, the long name, the pax path, two
  // sparse files and acl. The special headers and the end marker give no entries.
  ASSERT_EQ(whole.entries.size(), 7u);
  // With these sizes headers and data are split across reads at shifting places, and with 1 no
  // number or name arrives in one piece, so the reader has to join the parts itself.
  for (const size_t chunk : {size_t{1}, size_t{7}, size_t{511}, size_t{513}}) {
    SCOPED_TRACE(chunk);
    const Result r = read_archive(bytes, chunk);
    ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    ASSERT_EQ(r.entries.size(), whole.entries.size());
    for (size_t i = 0; i < r.entries.size(); ++i) {
      EXPECT_EQ(r.entries[i].path, whole.entries[i].path);
      EXPECT_EQ(r.entries[i].size, whole.entries[i].size);
      EXPECT_EQ(r.entries[i].regions, whole.entries[i].regions);
      EXPECT_EQ(r.entries[i].data, whole.entries[i].data);
      EXPECT_EQ(r.entries[i].status, whole.entries[i].status);
    }
  }
}

TEST_F(TarReader, TruncatedAtEveryBoundary) {
  // Cut the archive at every record boundary and at odd places inside
  // records: the entries before the cut are read as before, and the walk
  // ends with EOF (a cut between entries) or KOVO_FATAL, never a hang.
  const std::string bytes = mixed_archive();
  const Result whole = read_archive(bytes);
  ASSERT_EQ(whole.final_status, KOVO_EOF);
  for (size_t cut = 0; cut < bytes.size(); cut += (cut % 512 == 0) ? 1 : 255) {
    SCOPED_TRACE(cut);
    const Result r = read_archive(bytes.substr(0, cut), 509);
    EXPECT_TRUE(r.final_status == KOVO_EOF || r.final_status == KOVO_FATAL) << r.final_status;
    EXPECT_LE(r.entries.size(), whole.entries.size());
    // Inside the end marker a cut is harmless: one zero record ends it.
    if (cut % 512 != 0 && cut < bytes.size() - 1024) {
      EXPECT_EQ(r.final_status, KOVO_FATAL);
    }
    // The last entry found is left out, since the cut may lie within it. The bound is written as i
    // + 1 so that an empty list does not wrap around below zero.
    for (size_t i = 0; i + 1 < r.entries.size(); ++i) EXPECT_EQ(r.entries[i].path, whole.entries[i].path);
  }
}

TEST_F(TarReader, CorruptedBytesNeverCrash) {
  // Flip single bytes all over a good archive; whatever the reader says, it
  // must finish and say it with a status. Fixed seed: the run is repeatable.
  const std::string good = mixed_archive();
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Each round starts from the good archive again and sets 1 to 4 bytes at random places; the
    // read size varies as well, from 1 to 1024.
    const int flips = 1 + (int)(rng() % 4);
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = (char)(rng() & 0xff);
    const Result r = read_archive(bytes, 1 + rng() % 1024);
    // KOVO_RETRY must not be the last status, as the walk goes on after it to the end or a fatal
    // error. The round is printed because the generator's state depends on the rounds before it,
    // so a failing one has to be reached by running them in order.
    EXPECT_TRUE(r.final_status == KOVO_EOF || r.final_status == KOVO_FATAL) << round;
  }
}

TEST_F(TarReader, GarbageIsNotTar) {
  std::string garbage(4096, '\0');
  std::mt19937 rng(7);
  for (char &c : garbage) c = (char)(rng() & 0xff);
  // The bid is 0 and not -1, as there is a full record to judge and it is no header. The fixed
  // seed gives the same bytes in every run, so no chance match can turn up later.
  EXPECT_EQ(tar_bid_on(garbage), 0);
  const Result r = read_archive(garbage);
  EXPECT_EQ(r.final_status, KOVO_FATAL);
  EXPECT_EQ(r.final_error, "Unrecognized archive format");
}
