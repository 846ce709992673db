// ar reader: hand-built GNU/SVR4 and BSD members (symbol and string tables,
// long names of both schemes, padding, typeless modes), the bid and format
// names, and hostile input (truncation at every byte, bad terminators,
// absurd sizes, offsets and name lengths, broken string tables), each read
// one byte per call as well as whole.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_test_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// 0 hands over the input whole. 7 does not divide the 60-byte member header, so headers are split
// at changing places.
constexpr size_t kBlockSizes[] = {0, 1, 7};
const std::string kMagic = "!<arch>\n";

// A value longer than the field is cut without notice, a shorter one is filled with blanks: "abc"
// at width 5 becomes "abc" and two blanks.
std::string pad_field(const std::string &s, size_t width) {
  std::string f = s.substr(0, width);
  f.resize(width, ' ');
  return f;
}

// One member: header fields as given, then the data and its padding.
// `size` empty means the data's length.
std::string member(const std::string &name, const std::string &data, const std::string &mode = "100644",
                   const std::string &size = "", const std::string &fmag = "`\n") {
  // The fields take 16 + 12 + 6 + 6 + 8 + 10 bytes and the terminator 2, which makes 60. `size`
  // changes only what the header claims; the data and padding below follow the real length, so a
  // test can make the two disagree.
  std::string h = pad_field(name, 16) + pad_field("1700000000", 12) + pad_field("1000", 6) +
                  pad_field("100", 6) + pad_field(mode, 8) +
                  pad_field(size.empty() ? std::to_string(data.size()) : size, 10) + fmag;
  EXPECT_EQ(h.size(), 60u);
  h += data;
  // Members start at even offsets, so odd data gets one more byte, which the size field does not
  // count.
  if (data.size() % 2 == 1)
    h += '\n';
  return h;
}

struct Read {
  kovo_test::Listing listing;
  int format = 0;
  std::string format_name;
};

// Reads the whole archive and then asks for the format. The order matters: GNU and BSD archives
// share the magic, and the variant is settled only by the member names met on the way.
Read read_bytes(const std::string &bytes, size_t block_size) {
  kovo_test::TestClient c;
  c.data = bytes;
  c.block_size = block_size;
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_ar(a.get());
  EXPECT_EQ(c.open(a.get()), KOVO_OK);
  Read r;
  r.listing = kovo_test::read_all(a.get());
  r.format = kovo_format(a.get());
  const char *n = kovo_format_name(a.get());
  r.format_name = n != nullptr ? n : "";
  return r;
}

// Calls the format's bid function directly, without reading a header. Slot 0 is the ar reader
// because it is the one format registered here. `preset_format` stands in for a format chosen
// earlier on the stream.
int bid_on(const std::string &bytes, int preset_format = 0) {
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_ar(a.get());
  EXPECT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  // Reaches the reader's private state through the public handle, which holds only while both
  // share one address.
  auto *r = reinterpret_cast<struct kovo_read *>(a.get());
  r->archive.kovo_format = preset_format;
  // The bid runs with its own slot as the current format, as set by hand here, and the pointer is
  // cleared again before the reader is freed.
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  return bid;
}

// The first entry is 27 characters plus "/\n", 29 bytes in all, so the second starts at offset 29.
// gnu_archive() refers to them as "/0" and "/29".
const std::string kGnuTable = "a_rather_long_member_name.o/\nsecond_long_member_name.o/\n";

// A GNU archive as `ar rcs` writes one: symbol table, string table, long
// and short names, odd and even sizes.
std::string gnu_archive() {
  return kMagic + member("/", std::string("\0\0\0\0", 4), "0") + member("//", kGnuTable, "") +
         member("/0", "abc") + member("/29", "defg") + member("hello.o/", "hi\n");
}

std::string bsd_archive() {
  // With one NUL the name fills the 28 bytes announced by "#1/28". The member then holds 31 bytes,
  // 28 of name and 3 of data, and needs padding. In the last member "a b" and five NULs fill 8
  // bytes ahead of "12".
  const std::string long_name = "a_rather_long_member_name.o";  // 27 bytes
  return kMagic + member("__.SYMDEF", "symbols!") +
         member("#1/28", long_name + std::string(1, '\0') + "abc") + member("short.o", "xyz") +
         member("#1/8", std::string("a b\0\0\0\0\0", 8) + "12");
}

}  // namespace

/* ---- bid and names -------------------------------------------------------- */

TEST(ArReader, Bid) {
  // The magic alone earns the full bid, and a member behind it adds nothing. Seven bytes without
  // the newline are not enough.
  EXPECT_EQ(bid_on(kMagic), 64);
  EXPECT_EQ(bid_on(kMagic + member("x/", "1")), 64);
  EXPECT_EQ(bid_on("!<arch>"), -1);
  EXPECT_EQ(bid_on("!<thin>\n"), -1);
  EXPECT_EQ(bid_on(std::string(512, '\0')), -1);
  // Another format already chosen for this stream.
  EXPECT_EQ(bid_on(kMagic, KOVO_FORMAT_TAR_USTAR), 0);
  // An ar variant already set does not count as another format, so the bid is unchanged.
  EXPECT_EQ(bid_on(kMagic, KOVO_FORMAT_AR_BSD), 64);
}

TEST(ArReader, GnuArchiveWithTables) {
  for (const size_t bs : kBlockSizes) {
    SCOPED_TRACE(bs);
    const Read r = read_bytes(gnu_archive(), bs);
    // ASSERT, here and on the count, because the members are indexed below.
    ASSERT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
    ASSERT_EQ(r.listing.members.size(), 5u);
    const auto &m = r.listing.members;
    // The symbol table: a regular member named "/", with its data; the
    // mode field "0" is given the regular type.
    EXPECT_EQ(m[0].pathname, "/");
    EXPECT_EQ(m[0].mode, unsigned{KOVO_FILETYPE_REG});
    EXPECT_EQ(m[0].data, std::string("\0\0\0\0", 4));
    // The string table: named "//", no data left for the caller.
    EXPECT_EQ(m[1].pathname, "//");
    // The reader consumes the table itself to resolve later "/offset" names, which is why its size
    // is reported as 0.
    EXPECT_EQ(m[1].size, 0);
    EXPECT_EQ(m[1].data, "");
    EXPECT_EQ(m[2].pathname, "a_rather_long_member_name.o");
    EXPECT_EQ(m[2].data, "abc");
    EXPECT_EQ(m[3].pathname, "second_long_member_name.o");
    EXPECT_EQ(m[3].data, "defg");
    EXPECT_EQ(m[4].pathname, "hello.o");
    EXPECT_EQ(m[4].data, "hi\n");
    EXPECT_EQ(m[4].mode, 0100644u);
    // The format is the one known at the end of the archive; the slashes of the GNU names have
    // settled it by then.
    EXPECT_EQ(r.format, KOVO_FORMAT_AR_GNU);
    EXPECT_EQ(r.format_name, "ar (GNU/SVR4)");
  }
}

TEST(ArReader, BsdArchiveWithLongNames) {
  for (const size_t bs : kBlockSizes) {
    SCOPED_TRACE(bs);
    const Read r = read_bytes(bsd_archive(), bs);
    ASSERT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
    ASSERT_EQ(r.listing.members.size(), 4u);
    const auto &m = r.listing.members;
    EXPECT_EQ(m[0].pathname, "__.SYMDEF");
    EXPECT_EQ(m[0].data, "symbols!");
    // The name is the data's first 28 bytes up to the NUL; the size is the rest.
    EXPECT_EQ(m[1].pathname, "a_rather_long_member_name.o");
    EXPECT_EQ(m[1].size, 3);
    EXPECT_EQ(m[1].data, "abc");
    EXPECT_EQ(m[2].pathname, "short.o");
    EXPECT_EQ(m[2].data, "xyz");
    // All 8 name bytes are consumed though the name ends at the first NUL, so 2 of the member's 10
    // bytes are left as data.
    EXPECT_EQ(m[3].pathname, "a b");
    EXPECT_EQ(m[3].data, "12");
    EXPECT_EQ(r.format, KOVO_FORMAT_AR_BSD);
    EXPECT_EQ(r.format_name, "ar (BSD)");
  }
}

TEST(ArReader, NamesAndVariants) {
  // One-member archives, each checked for the name, size and variant it leads to. In the "#1/20"
  // row the name is 19 characters and a NUL, so 120 - 20 = 100 bytes of data remain.
  const struct {
    const char *what;
    std::string bytes;
    std::string path;
    int64_t size;
    int format;
  } cases[] = {
      {"GNU short name loses its slash", kMagic + member("hello.o/", "x"), "hello.o", 1,
       KOVO_FORMAT_AR_GNU},
      {"a name without slash says nothing of the scheme", kMagic + member("hello.o", "x"), "hello.o", 1,
       KOVO_FORMAT_AR},
      {"a name starting with / keeps its trailing slash", kMagic + member("/SYM64/", "x"), "/SYM64/",
       1, KOVO_FORMAT_AR_GNU},
      {"BSD #1/20 in a member of 120 bytes",
       kMagic + member("#1/20", std::string("twenty_byte_name.xx") + '\0' + std::string(100, 'd')),
       "twenty_byte_name.xx", 100, KOVO_FORMAT_AR_BSD},
      {"#1/ without digits is a short name", kMagic + member("#1/x", "x"), "#1/x", 1,
       KOVO_FORMAT_AR_BSD},
      {"a typeless mode is a regular file", kMagic + member("f", "x", "644"), "f", 1, KOVO_FORMAT_AR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read_bytes(c.bytes, 1);
    ASSERT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
    ASSERT_EQ(r.listing.members.size(), 1u);
    EXPECT_EQ(r.listing.members[0].pathname, c.path);
    EXPECT_EQ(r.listing.members[0].size, c.size);
    EXPECT_EQ(r.listing.members[0].mode & KOVO_FILETYPE_MASK, unsigned{KOVO_FILETYPE_REG});
    EXPECT_EQ(r.format, c.format);
  }
}

TEST(ArReader, HeaderFields) {
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_ar(a.get());
  // Leading blanks count against the width; digits stop at a non-digit.
  std::string h = pad_field("f/", 16) + pad_field(" 1234567890", 12) + pad_field("\t42", 6) +
                  pad_field("7x", 6) + pad_field("100755", 8) + pad_field("2", 10) + "`\n" + "ab";
  const std::string bytes = kMagic + h;
  ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  EXPECT_EQ(kovo_entry_mtime(e), 1234567890);
  EXPECT_EQ(kovo_entry_uid(e), 42u);
  EXPECT_EQ(kovo_entry_gid(e), 7u);
  EXPECT_EQ(kovo_entry_mode(e), 0100755u);
  EXPECT_EQ(kovo_entry_size(e), 2);
  // The 2 data bytes were not read, so this call has to skip them before it can find the end.
  EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_EOF);
}

TEST(ArReader, EmptyArchiveAndSkipping) {
  EXPECT_EQ(read_bytes(kMagic, 0).listing.last_status, KOVO_EOF);
  EXPECT_TRUE(read_bytes(kMagic, 0).listing.members.empty());
  // Data left unread is skipped, padding byte included.
  for (const size_t bs : kBlockSizes) {
    kovo_test::TestClient c;
    c.data = kMagic + member("a/", "odd") + member("b/", "even") + member("c/", "z");
    c.block_size = bs;
    // Client skipping is on for one block size only, so unread data is passed over both with the
    // client's help and without it.
    c.can_skip = bs == 7;
    kovo_test::Reader a = kovo_test::make_reader();
    kovo_read_support_format_ar(a.get());
    ASSERT_EQ(c.open(a.get()), KOVO_OK);
    const kovo_test::Listing l = kovo_test::read_all(a.get(), 100, false);
    ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 3u);
    // "odd" and "z" have odd lengths. If the byte after "odd" were not skipped, the next header
    // would be read one byte early and "c" never found.
    EXPECT_EQ(l.members[2].pathname, "c");
  }
}

/* ---- string tables ------------------------------------------------------- */

TEST(ArReader, StringTableRules) {
  // Each row is a string table followed by one member whose name refers into it.
  // "first_long_name.o/\n" is 19 bytes, hence "/19". The 15-digit offset fills the 16-byte name
  // field completely. "unterminated_name" is 17 bytes long; the padding newline behind it lies
  // outside the table and does not end the entry.
  const struct {
    const char *what;
    std::string table;
    std::string ref;
    int want_table_status;
    int want_ref_status;
    std::string want_path;
  } cases[] = {
      {"entries ended by /\\n", "first_long_name.o/\nsecond_long_name.o/\n", "/19", KOVO_OK, KOVO_OK,
       "second_long_name.o"},
      {"the last entry ended by a newline", "first_long_name.o/\nlast_name_long.o\n", "/19", KOVO_OK,
       KOVO_OK, "last_name_long.o"},
      {"the last entry ended by a backquote", "first_long_name.o/\nlast_name_long.o`", "/19", KOVO_OK,
       KOVO_OK, "last_name_long.o"},
      {"an offset past the table", "012345678\n", "/12", KOVO_OK, KOVO_WARN, "/12"},
      {"a slash inside a name", "bad/name.o/\n", "/0", KOVO_WARN, KOVO_WARN, "/0"},
      {"a table not ended", "unterminated_name", "/0", KOVO_WARN, KOVO_WARN, "/0"},
      {"a 15-digit offset", "x_long_name_o/\n", "/999999999999999", KOVO_OK, KOVO_WARN,
       "/999999999999999"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t bs : kBlockSizes) {
      const Read r = read_bytes(kMagic + member("//", c.table, "") + member(c.ref, "data"), bs);
      ASSERT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
      ASSERT_EQ(r.listing.members.size(), 2u);
      EXPECT_EQ(r.listing.members[0].header_status, c.want_table_status);
      EXPECT_EQ(r.listing.members[1].header_status, c.want_ref_status);
      // A reference that cannot be resolved leaves the raw field, such as "/12", as the name. That
      // is a warning on this member alone, and its data is still readable.
      EXPECT_EQ(r.listing.members[1].pathname, c.want_path);
      EXPECT_EQ(r.listing.members[1].data, "data");
    }
  }
}

TEST(ArReader, StringTableMessages) {
  const struct {
    const char *what;
    std::string bytes;
    const char *message;
  } cases[] = {
      {"no table", kMagic + member("/0", "x"), "Can't find long filename for entry"},
      {"empty table", kMagic + member("//", "", ""), "Invalid string table"},
      {"broken table", kMagic + member("//", "a/b", ""), "Invalid string table"},
      {"two tables", kMagic + member("//", "long_name_one/\n", "") + member("//", "x/\n", ""),
       "More than one string tables exist"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kovo_test::Reader a = kovo_test::make_reader();
    kovo_read_support_format_ar(a.get());
    ASSERT_EQ(kovo_read_open_memory(a.get(), c.bytes.data(), c.bytes.size()), KOVO_OK);
    struct kovo_entry *e = nullptr;
    int r;
    // Passes the members that read well and stops at the first other result. In the "two tables"
    // row the first table is accepted and the second one gives the warning.
    while ((r = kovo_read_next_header(a.get(), &e)) == KOVO_OK) {
    }
    ASSERT_EQ(r, KOVO_WARN);
    EXPECT_STREQ(kovo_error_string(a.get()), c.message);
    // A warning does not end the reading: the member's body is passed over and the end of the
    // archive is found in the normal way.
    EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_EOF);
  }
}

/* ---- hostile input ------------------------------------------------------ */

// Every cut of a good archive: at a member boundary the archive simply
// ends; anywhere else it is truncated, whatever was being read (header,
// string table, BSD name, data or padding).
TEST(ArReader, TruncationAtEveryByte) {
  for (const std::string &full : {gnu_archive(), bsd_archive()}) {
    // Member boundaries: after the magic and after each whole member.
    std::set<size_t> boundaries;
    size_t pos = kMagic.size();
    boundaries.insert(pos);
    while (pos + 60 <= full.size()) {
      // The size field starts at 16 + 12 + 6 + 6 + 8 = 48, and stoul stops at its trailing blanks.
      // In the GNU archive the first member has 4 bytes, so the next boundary is 8 + 60 + 4 = 72.
      const size_t size = std::stoul(full.substr(pos + 48, 10));
      // The padding byte belongs to the member, so a cut just before it counts as truncated.
      pos += 60 + size + (size & 1);
      boundaries.insert(pos);
    }
    // The first cut leaves the bare magic, a valid empty archive; shorter pieces are not tried
    // here, and neither is the whole archive.
    for (size_t cut = kMagic.size(); cut < full.size(); ++cut) {
      SCOPED_TRACE(cut);
      for (const size_t bs : {size_t{0}, size_t{1}}) {
        const Read r = read_bytes(full.substr(0, cut), bs);
        if (boundaries.count(cut) != 0) {
          EXPECT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
        } else {
          EXPECT_EQ(r.listing.last_status, KOVO_FATAL);
          EXPECT_NE(r.listing.last_error.find("Truncated"), std::string::npos) << r.listing.last_error;
        }
      }
    }
  }
}

TEST(ArReader, HostileHeaders) {
  // Where the failure is noticed decides `want_members`. A long name or a string table is read
  // together with its header, so a 60000000-byte table fails before a member is handed out. An
  // ordinary member, or a table above the cap, is handed out first and found truncated when its
  // data is wanted.
  const struct {
    const char *what;
    std::string bytes;
    int want_status;     // the last status read_all saw
    size_t want_members; // members handed out before it
    const char *message; // in the last error, or null
  } cases[] = {
      {"#1/ length past the member", kMagic + member("#1/200", std::string(120, 'n')), KOVO_FATAL, 0,
       "Bad input file size"},
      {"a 13-digit #1/ length", kMagic + member("#1/9999999999999", "n"), KOVO_FATAL, 0,
       "Bad input file size"},
      {"#1/ length beyond the cap",
       kMagic + member("#1/99999999", "n", "100644", "9999999999"), KOVO_FATAL, 0,
       "Long file name of 99999999 bytes"},
      {"#1/ name cut short", kMagic + member("#1/50", "short", "100644", "60"), KOVO_FATAL, 0,
       "Truncated input file"},
      {"size far past the input", kMagic + member("big/", "tiny", "100644", "9999999999"), KOVO_FATAL,
       1, "Truncated ar archive"},
      {"string table far past the input", kMagic + member("//", "t/\n", "", "60000000"), KOVO_FATAL, 0,
       "Truncated ar archive"},
      {"string table beyond the cap", kMagic + member("//", "t/\n", "", "9999999999"), KOVO_FATAL, 1,
       "Truncated ar archive"},
      {"a partial header at the end", kMagic + member("a/", "x") + "junk", KOVO_FATAL, 1,
       "Truncated ar archive: 4 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t bs : kBlockSizes) {
      const Read r = read_bytes(c.bytes, bs);
      EXPECT_EQ(r.listing.last_status, c.want_status) << r.listing.last_error;
      EXPECT_EQ(r.listing.members.size(), c.want_members);
      if (c.message != nullptr) {
        EXPECT_NE(r.listing.last_error.find(c.message), std::string::npos) << r.listing.last_error;
      }
    }
  }
}

// A header without its terminator is reported and passed over; reading
// goes on 60 bytes later.
TEST(ArReader, BadTerminatorIsAWarning) {
  // The bad member has no data, so the 60 bytes passed over end exactly where the header of "good"
  // begins.
  const std::string bytes = kMagic + member("bad/", "", "100644", "0", "xx") + member("good/", "ok");
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_ar(a.get());
  ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a.get()), "Incorrect file header signature");
  char buf[8];
  // The rejected header gives the caller no data to read, and this call must not eat into the next
  // member.
  EXPECT_EQ(kovo_read_data(a.get(), buf, sizeof buf), 0);
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "good");
  EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_EOF);
}

// Names that climb out or are absolute come through as they are stored;
// the extraction path checks deal with them (tested through ktape).
TEST(ArReader, NamesArePassedOnUnchanged) {
  // "/etc/x" starts with a slash but has no digits behind it, so it is not taken for a string
  // table offset. "../../../y" is 10 characters, and two NULs fill the 12 bytes of its "#1/12"
  // name.
  const std::string bytes = kMagic + member("../../x", "1") + member("/etc/x", "2") +
                            member("#1/12", std::string("../../../y\0\0", 12) + "3");
  const Read r = read_bytes(bytes, 0);
  ASSERT_EQ(r.listing.last_status, KOVO_EOF) << r.listing.last_error;
  ASSERT_EQ(r.listing.members.size(), 3u);
  EXPECT_EQ(r.listing.members[0].pathname, "../../x");
  EXPECT_EQ(r.listing.members[1].pathname, "/etc/x");
  EXPECT_EQ(r.listing.members[2].pathname, "../../../y");
}
