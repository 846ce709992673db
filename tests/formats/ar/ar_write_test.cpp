// ar writers (GNU/SVR4 and BSD): exact header bytes, both long-name
// schemes, padding, refusals and what they leave behind (nothing, so later
// members stay aligned), short data, the empty archive; and archives read
// back by binutils ar and llvm-ar (names longer than 15 bytes, odd sizes)
// and by our own reader.

#include "kovo.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using kovo_test::Capture;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// Picks the format setter in open_writer and, in the own-reader test, the format code expected
// back. Each use is a two-way test against gnu, so a third value would be treated as bsd
// everywhere.
enum class Scheme { gnu, bsd };

// Returns a writer that is already open, so the block size and format are set before open_capture.
// The checks are EXPECT because gtest's ASSERT needs a function returning void. The writer keeps
// using the Capture until it is closed or freed, so callers declare the Capture first and it is
// destroyed last.
Writer open_writer(Scheme s, Capture *c, int block = 0) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), block), KOVO_OK);
  EXPECT_EQ(s == Scheme::gnu ? kovo_write_set_format_ar_svr4(a.get())
                             : kovo_write_set_format_ar_bsd(a.get()),
            KOVO_OK);
  EXPECT_EQ(kovo_test::open_capture(a.get(), c), KOVO_OK);
  return a;
}

// The size is only what the header will declare; no data is attached, so a test can declare five
// bytes and write two. Owner 1000 and group 100 are the values hdr() prints, so changing them here
// breaks the byte comparisons there.
EntryPtr file(const std::string &path, size_t size, unsigned type = KOVO_FILETYPE_REG) {
  EntryPtr e(kovo_test::make_entry(path.c_str(), type, 0644, static_cast<int64_t>(size)));
  kovo_entry_set_uid(e.get(), 1000);
  kovo_entry_set_gid(e.get(), 100);
  return e;
}

// Header, data; returns the header status (data only when it was taken).
int put(struct kovo *a, const std::string &path, const std::string &data,
        unsigned type = KOVO_FILETYPE_REG) {
  EntryPtr e = file(path, data.size(), type);
  const int r = kovo_write_header(a, e.get());
  // A refused header returns its status untouched, which lets the refusal tests call this helper
  // too. An empty member skips the data call, since there is nothing to write.
  if (r == KOVO_OK && !data.empty()) {
    EXPECT_EQ(kovo_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  return r;
}

// Builds the expected 60-byte member header: 16 name, 12 time, 6 owner, 6 group, 8 octal mode, 10
// decimal size and the two closing bytes. With fields false, the four middle columns (12 + 6 + 6 +
// 8 = 32) stay blank, as the GNU string table has them.
std::string hdr(const std::string &name, const std::string &size, bool fields = true) {
  auto pad = [](std::string s, size_t w) {
    // resize also cuts, so a name over 16 characters would lose its end here without notice.
    // Callers therefore pass the short form already encoded, such as "/21" or "#1/23".
    s.resize(w, ' ');
    return s;
  };
  if (!fields)
    return pad(name, 16) + std::string(32, ' ') + pad(size, 10) + "`\n";
  return pad(name, 16) + pad("1234567890", 12) + pad("1000", 6) + pad("100", 6) + pad("100644", 8) +
         pad(size, 10) + "`\n";
}

const std::string kLong1 = "twenty_byte_name.ox";      // 19 bytes
const std::string kLong2 = "a_name_longer_than_15.o";  // 23 bytes
// Each name is followed by "/\n", so the second one starts at 19 + 2 = 21 and the whole table is
// 21 + 25 = 46 bytes. The golden test relies on both numbers: "/21" as a name and "46" as the
// table's size.
const std::string kTable = kLong1 + "/\n" + kLong2 + "/\n";

}  // namespace

/* ---- exact bytes -------------------------------------------------------- */

TEST(ArWriter, GnuGoldenBytes) {
  Capture c;
  Writer a = open_writer(Scheme::gnu, &c);
  // The table has to be written before the members that need it: their headers hold an offset into
  // it, which the writer finds by looking the name up at header time.
  EXPECT_EQ(put(a.get(), "//", kTable), KOVO_OK);
  EXPECT_EQ(put(a.get(), "lib/foo.o", "abc"), KOVO_OK);
  // The directory part is dropped before the lookup, so the name is found at offset 21 in the
  // table although the path given starts with "dir/".
  EXPECT_EQ(put(a.get(), "dir/" + kLong2, "even"), KOVO_OK);
  EXPECT_EQ(put(a.get(), kLong1, ""), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string want = "!<arch>\n" + hdr("//", "46", false) + kTable +  // even: no pad
                           hdr("foo.o/", "3") + "abc\n" +                  // odd: a newline
                           hdr("/21", "4") + "even" + hdr("/0", "0");
  EXPECT_EQ(c.bytes, want);
}

// In the BSD scheme a long name is stored as "#1/" and its length, with the name itself placed in
// front of the data. The size field then covers both, and the padding follows that sum rather than
// the data size alone.
TEST(ArWriter, BsdGoldenBytes) {
  Capture c;
  Writer a = open_writer(Scheme::bsd, &c);
  EXPECT_EQ(put(a.get(), "lib/foo.o", "abcd"), KOVO_OK);
  EXPECT_EQ(put(a.get(), "fifteen_bytes.o", "x"), KOVO_OK);
  // 16 bytes would fill the field without an end; binutils ar drops the
  // last one, so such a name goes in front of the data too.
  EXPECT_EQ(put(a.get(), "sixteen_bytes.oo", "x"), KOVO_OK);
  EXPECT_EQ(put(a.get(), kLong2, "abc"), KOVO_OK);
  EXPECT_EQ(put(a.get(), "a b", "z"), KOVO_OK);  // a space forces the long form
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // Size fields worked out: 16 + 1 = 17 is odd, so a newline follows; 23 + 3 = 26 and 3 + 1 = 4
  // are even and get none. The 15-byte name still fits its field, so its member declares just the
  // one data byte.
  const std::string want = "!<arch>\n" + hdr("foo.o", "4") + "abcd" + hdr("fifteen_bytes.o", "1") +
                           "x\n" + hdr("#1/16", "17") + "sixteen_bytes.oox\n" + hdr("#1/23", "26") + kLong2 + "abc" + hdr("#1/3", "4") + "a bz";
  EXPECT_EQ(c.bytes, want);
}

TEST(ArWriter, EmptyArchiveIsTheGlobalHeaderUnpadded) {
  for (const Scheme s : {Scheme::gnu, Scheme::bsd}) {
    Capture c;
    // A block size of 10240 would show up as trailing zeros if the writer filled its last block,
    // so comparing with the eight header bytes alone proves that it does not.
    Writer a = open_writer(s, &c, 10240);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(c.bytes, "!<arch>\n");
  }
  // Blocked output of members is not padded either: ar readers take zeros
  // for a broken header.
  Capture c;
  Writer a = open_writer(Scheme::bsd, &c, 10240);
  EXPECT_EQ(put(a.get(), "f", "1"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // Global header, one member header, then one data byte with its padding newline: 70 bytes in
  // total, far below the 10240 block.
  EXPECT_EQ(c.bytes.size(), 8u + 60u + 2u);
}

/* ---- refusals ----------------------------------------------------------- */

TEST(ArWriter, RefusalsWriteNothing) {
  // Every row breaks one rule and keeps the other values acceptable, so the message identifies the
  // check that fired. The numeric rows exceed their columns: 1000000000000 has 13 digits for a
  // 12-column time, and 1000000 has 7 digits for a 6-column owner.
  const struct {
    const char *what;
    Scheme scheme;
    std::string path;
    unsigned type;
    int64_t mtime;
    int64_t uid;
    const char *message;
  } cases[] = {
      {"empty name", Scheme::bsd, "", KOVO_FILETYPE_REG, 0, 0, "Invalid filename"},
      {"name ending in /", Scheme::gnu, "dir/", KOVO_FILETYPE_REG, 0, 0, "Invalid filename"},
      {"directory", Scheme::gnu, "d", KOVO_FILETYPE_DIR, 0, 0,
       "Regular file required for non-pseudo member"},
      {"symbolic link", Scheme::bsd, "l", KOVO_FILETYPE_LNK, 0, 0,
       "Regular file required for non-pseudo member"},
      {"negative time", Scheme::bsd, "f", KOVO_FILETYPE_REG, -1, 0, "File modification time too large"},
      {"huge time", Scheme::gnu, "f", KOVO_FILETYPE_REG, 1000000000000, 0,
       "File modification time too large"},
      {"7-digit uid", Scheme::gnu, "f", KOVO_FILETYPE_REG, 0, 1000000, "Numeric user ID too large"},
      {"GNU long name without a table", Scheme::gnu, kLong2, KOVO_FILETYPE_REG, 0, 0,
       "Can't find string table"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Capture cap;
    Writer a = open_writer(c.scheme, &cap);
    // A good member goes first, so that the refusal happens in the middle of an archive and any
    // stray byte would shift the member after it.
    EXPECT_EQ(put(a.get(), "first", "1"), KOVO_OK);
    EntryPtr e = file(c.path, 5, c.type);
    kovo_entry_set_mtime(e.get(), static_cast<time_t>(c.mtime), 0);
    kovo_entry_set_uid(e.get(), static_cast<uid_t>(c.uid));
    // The status is a warning, not a fatal error: the same handle must still accept the next
    // member, which the lines below depend on.
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_WARN);
    EXPECT_STREQ(kovo_error_string(a.get()), c.message);
    // The refused member's data is dropped and leaves no debt behind.
    EXPECT_EQ(kovo_write_data(a.get(), "12345", 5), 0);
    EXPECT_EQ(put(a.get(), "last", "xy"), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // Flushed output: the compressor hands everything over by now.
    EXPECT_EQ(cap.bytes.size(), 8u + 2 * (60 + 2));

    kovo_test::Reader r = kovo_test::make_reader();
    kovo_read_support_format_ar(r.get());
    ASSERT_EQ(kovo_read_open_memory(r.get(), cap.bytes.data(), cap.bytes.size()), KOVO_OK);
    const kovo_test::Listing l = kovo_test::read_all(r.get());
    ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[1].pathname, "last");
    EXPECT_EQ(l.members[1].data, "xy");
  }
}

// The lookup is a search in the table's text, so a name that is absent is refused while the
// archive goes on. The table holds "other_long_name_x.o", in which "ther..." starts at offset 1
// and "her..." at offset 2; reading from either offset to the "/" gives exactly the requested
// name.
TEST(ArWriter, StringTableLookups) {
  Capture c;
  Writer a = open_writer(Scheme::gnu, &c);
  EXPECT_EQ(put(a.get(), "//", "other_long_name_x.o/\n"), KOVO_OK);
  EXPECT_EQ(put(a.get(), kLong2, "x"), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a.get()), "Invalid string table");
  // A name found only as the tail of a longer one still reads back right.
  EXPECT_EQ(put(a.get(), "her_long_name_x.o", "y"), KOVO_OK);
  EXPECT_EQ(put(a.get(), "ther_long_name_x.o", "z"), KOVO_OK);
  EntryPtr second = file("//", 3);
  // The header of a second table is accepted and only its data is refused. Three declared bytes
  // are therefore still owed, and closing fills them and warns.
  EXPECT_EQ(kovo_write_header(a.get(), second.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_data(a.get(), "a/\n", 3), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a.get()), "More than one string tables exist");
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_WARN);  // the unwritten table is filled

  kovo_test::Reader r = kovo_test::make_reader();
  kovo_read_support_format_ar(r.get());
  ASSERT_EQ(kovo_read_open_memory(r.get(), c.bytes.data(), c.bytes.size()), KOVO_OK);
  const kovo_test::Listing l = kovo_test::read_all(r.get());
  // The two tables count as members here, around the two that were accepted. The refused long name
  // leaves no entry, so the indexes below start after the first table.
  ASSERT_EQ(l.members.size(), 4u);
  EXPECT_EQ(l.members[1].pathname, "her_long_name_x.o");
  EXPECT_EQ(l.members[2].pathname, "ther_long_name_x.o");
  EXPECT_EQ(l.members[2].data, "z");
}

// Data declared but not written is filled with zeros, then the padding
// newline, so the next member is where readers look for it.
TEST(ArWriter, ShortDataIsFilledAndReported) {
  for (const Scheme s : {Scheme::gnu, Scheme::bsd}) {
    Capture c;
    Writer a = open_writer(s, &c);
    EntryPtr e = file("short", 5);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "ab", 2), 2);
    // Finishing the entry settles the three missing bytes and reports them at once. The close
    // further down then returns KOVO_OK, because that warning is not repeated.
    EXPECT_EQ(kovo_write_finish_entry(a.get()), KOVO_WARN);
    EXPECT_STREQ(kovo_error_string(a.get()), "Entry remaining bytes larger than 0");
    // Too much data is cut to the declared size.
    EntryPtr f = file("next", 2);
    ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
    // Three bytes are offered to a two-byte member and the call returns the two it took. The
    // surplus is no error, and nothing after the declared size reaches the output.
    EXPECT_EQ(kovo_write_data(a.get(), "xyz", 3), 2);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const size_t first = 8 + 60;
    // Five declared bytes are odd, so the two written ones are followed by three zeros and a
    // newline. The expected string needs its explicit length because it contains zero bytes. The
    // second member's data then starts at 68 + 6 + 60 = 134.
    EXPECT_EQ(c.bytes.substr(first, 6), std::string("ab\0\0\0\n", 6));
    EXPECT_EQ(c.bytes.substr(first + 6 + 60), "xy");
  }
}

TEST(ArWriter, FormatNamesAndByName) {
  const struct {
    const char *name;
    int code;
    const char *format_name;
  } cases[] = {
      {"ar", KOVO_FORMAT_AR_BSD, "ar (BSD)"},
      {"arbsd", KOVO_FORMAT_AR_BSD, "ar (BSD)"},
      {"argnu", KOVO_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
      {"arsvr4", KOVO_FORMAT_AR_GNU, "ar (GNU/SVR4)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_by_name(a.get(), c.name), KOVO_OK);
    EXPECT_EQ(kovo_format(a.get()), c.code);
    EXPECT_STREQ(kovo_format_name(a.get()), c.format_name);
  }
  // ar has no selection by code.
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format(a.get(), KOVO_FORMAT_AR_GNU), KOVO_FATAL);
}

/* ---- peers -------------------------------------------------------------- */

namespace {

struct Member {
  std::string name;
  std::string data;
};

// The names lie on both sides of the limit: 15 bytes still fit the header, 16 and more need the
// long form. The data includes odd sizes, an empty member, and a zero byte, a newline and 0xff, so
// that a reader treating contents as text would be caught.
const std::vector<Member> kMembers = {
    {"a.o", "odd"},
    {"fifteen_bytes.o", "fifteen"},
    {"sixteen_bytes.oo", "sixteen!"},
    {kLong2, std::string("binary\0\n\xff", 9)},
    {"another_quite_long_member.txt", "x"},
    {"empty", ""},
};

// Writes kMembers (GNU: with the string table first) to `path`.
void write_members(Scheme s, const std::string &path) {
  Writer a(kovo_write_new());
  ASSERT_EQ(s == Scheme::gnu ? kovo_write_set_format_ar_svr4(a.get())
                             : kovo_write_set_format_ar_bsd(a.get()),
            KOVO_OK);
  ASSERT_EQ(kovo_write_open_filename(a.get(), path.c_str()), KOVO_OK);
  // A GNU name takes a closing "/" in its 16-column field, so names over 15 bytes go into the
  // table. It has to hold all of them before the first member is written, because the table cannot
  // be extended later.
  if (s == Scheme::gnu) {
    std::string table;
    for (const Member &m : kMembers)
      if (m.name.size() > 15)
        table += m.name + "/\n";
    ASSERT_EQ(put(a.get(), "//", table), KOVO_OK);
  }
  for (const Member &m : kMembers)
    ASSERT_EQ(put(a.get(), "src/" + m.name, m.data), KOVO_OK) << m.name;
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

}  // namespace

TEST(ArWriter, PeersReadBothSchemes) {
  // Both tools are required; if either is absent the test returns early and counts as passed.
  if (!kovo_test::have_peer("ar") || !kovo_test::have_peer("llvm-ar"))
    return;
  std::string want_list;
  for (const Member &m : kMembers)
    want_list += m.name + "\n";
  for (const Scheme s : {Scheme::gnu, Scheme::bsd}) {
    SCOPED_TRACE(s == Scheme::gnu ? "GNU/SVR4" : "BSD");
    kovo_test::TempDir dir;
    const std::string archive = dir / "out.a";
    write_members(s, archive);
    for (const std::string tool : {"ar", "llvm-ar"}) {
      SCOPED_TRACE(tool);
      int st = 0;
      // Standard error is merged into the output, so a warning from the tool fails the comparison
      // even when its exit status is 0. The GNU string table must not show up in the list.
      EXPECT_EQ(kovo_test::run(tool + " t " + archive + " 2>&1", &st), want_list);
      EXPECT_EQ(st, 0);
      // Each tool extracts into a directory of its own, so files left by the first cannot hide a
      // failure of the second.
      const std::string x = dir / ("x-" + tool);
      kovo_test::run("mkdir " + x + " && cd " + x + " && " + tool + " x " + archive + " 2>&1", &st);
      EXPECT_EQ(st, 0);
      for (const Member &m : kMembers)
        EXPECT_EQ(kovo_test::read_file(x + "/" + m.name), m.data) << m.name;
    }
    // ar tv shows the fields as written.
    const std::string tv = kovo_test::run("TZ=UTC ar tv " + archive);
    // 1234567890 seconds is 13 February 2009, 23:31:30 UTC, which is why the time zone is fixed.
    // Owner, group and size are read from the header columns as numbers.
    EXPECT_NE(tv.find("rw-r--r-- 1000/100      3 Feb 13 23:31 2009 a.o"), std::string::npos) << tv;
  }
}

TEST(ArWriter, OwnReaderReadsBothSchemes) {
  for (const Scheme s : {Scheme::gnu, Scheme::bsd}) {
    kovo_test::TempDir dir;
    const std::string archive = dir / "out.a";
    write_members(s, archive);
    kovo_test::Reader r = kovo_test::make_reader();
    // With every format enabled, ar has to win the selection on its own, unlike the refusal test,
    // where it is the one format registered.
    kovo_read_support_format_all(r.get());
    ASSERT_EQ(kovo_read_open_filename(r.get(), archive.c_str(), 10240), KOVO_OK);
    const kovo_test::Listing l = kovo_test::read_all(r.get());
    ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    size_t i = s == Scheme::gnu ? 1 : 0;  // the string table comes first
    ASSERT_EQ(l.members.size(), kMembers.size() + i);
    for (const Member &m : kMembers) {
      EXPECT_EQ(l.members[i].pathname, m.name);
      EXPECT_EQ(l.members[i].data, m.data);
      ++i;
    }
    EXPECT_EQ(kovo_format(r.get()), s == Scheme::gnu ? KOVO_FORMAT_AR_GNU : KOVO_FORMAT_AR_BSD);
  }
}
