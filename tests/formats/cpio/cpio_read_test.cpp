// cpio reader: archives GNU cpio writes in every layout, compared with what
// `cpio -itv` reports; hand-built newc, odc and binary members (padding,
// symbolic links, hard links, the trailer, both byte orders); the bid;
// re-synchronisation; and hostile input (truncation at every byte, corrupt
// headers, absurd name, link and file sizes, one byte per read).

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_cpio_test.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace kovo_cpio_test;

namespace {

// Sizes 1 and 3 make headers, names and padding straddle reads. Three also shares no factor with
// the 2- and 4-byte padding, so the read boundaries drift through every alignment.
constexpr size_t kBlockSizes[] = {0, 1, 3, 512};

// Bid of the cpio reader on `bytes`.
int cpio_bid_on(const std::string &bytes) {
  // Calls the bid function directly instead of reading a header, so the raw score is visible. This
  // depends on cpio being the only format registered and thus sitting in slot 0.
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_cpio(a);
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_read *r = reinterpret_cast<struct kovo_read *>(a);
  // The bid normally runs with the current format set by the reader, so the helper sets it by hand
  // and clears it again, leaving the handle with no format chosen when it is finished.
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  kovo_read_finish(a);
  return bid;
}

// Defaults describe a file with a single name. Passing an inode and a link count above 1 makes
// members that the reader should join as hard links; the other fields keep the defaults of Fields.
Fields file_fields(uint64_t ino = 0, uint64_t nlink = 1) {
  Fields f;
  f.ino = ino;
  f.nlink = nlink;
  return f;
}

} // namespace

/* ---- bid and format names ---------------------------------------------- */

TEST(CpioReader, BidPicksTheVariant) {
  // The ASCII layouts bid higher than the binary ones, 48 against 16. Input long enough to hold a
  // magic but with the wrong one gets KOVO_WARN, while input shorter than the six magic characters
  // gets -1. "070703" makes sure that the last digit is checked too.
  const struct {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"odc", odc_trailer(), 48},
      {"newc", newc_trailer(), 48},
      {"crc", std::string("070702") + newc_trailer().substr(6), 48},
      {"binary big-endian", bin_trailer(true), 16},
      {"binary little-endian", bin_trailer(false), 16},
      {"tar-like", std::string(512, 'a'), KOVO_WARN},
      {"near miss", "070703" + std::string(200, '0'), KOVO_WARN},
      {"five bytes", "07070", -1},
      {"empty", "", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpio_bid_on(c.bytes), c.want);
  }
}

// The format code and name are those reported after the whole archive has been read, so they must
// survive the trailer. The crc row replaces the trailer's magic as well, which keeps one layout
// from start to end.
TEST(CpioReader, EachVariantNamesItsFormat) {
  const struct {
    const char *name;
    std::string bytes;
    int code;
    const char *format_name;
  } cases[] = {
      {"newc", newc(file_fields(), "f", "x") + newc_trailer(), KOVO_FORMAT_CPIO_SVR4_NOCRC,
       "ASCII cpio (SVR4 with no CRC)"},
      {"crc", newc(file_fields(), "f", "x", "070702") + "070702" + newc_trailer().substr(6),
       KOVO_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)"},
      {"odc", odc(file_fields(), "f", "x") + odc_trailer(), KOVO_FORMAT_CPIO_POSIX,
       "POSIX octet-oriented cpio"},
      {"bin le", bin(file_fields(), "f", "x", false) + bin_trailer(false), KOVO_FORMAT_CPIO_BIN_LE,
       "cpio (little-endian binary)"},
      {"bin be", bin(file_fields(), "f", "x", true) + bin_trailer(true), KOVO_FORMAT_CPIO_BIN_BE,
       "cpio (big-endian binary)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_cpio(c.bytes);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "f");
    EXPECT_EQ(r.entries[0].data, "x");
    EXPECT_EQ(r.format, c.code);
    EXPECT_EQ(r.format_name, c.format_name);
  }
}

/* ---- archives from GNU cpio --------------------------------------------- */

namespace {

// One line of `cpio -itvn` or `pax -v`: mode text, links, owner, group,
// size, date, name, the target after "->" and (pax) the earlier link after
// "==".
struct Listed {
  // Every column stays text and is compared with the entry's numbers turned into strings. A column
  // that was misread therefore shows up as a mismatch instead of being converted to 0.
  std::string mode, nlink, uid, gid, size, month, day, year, name, target, link;
};

// Splits on white space, which works because no name in the test tree contains any. The columns
// must stay in the order in which the tools print them.
std::vector<Listed> parse_listing(const std::string &text) {
  std::vector<Listed> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    Listed e;
    l >> e.mode >> e.nlink >> e.uid >> e.gid >> e.size >> e.month >> e.day >> e.year >> e.name;
    std::string arrow;
    // A plain member has nothing after its name, so the read fails, arrow stays empty and both
    // target and link remain empty. One marker is read per line, so a line yields a target or a
    // link, never both.
    if (l >> arrow && arrow == "->") l >> e.target;
    if (arrow == "==") l >> e.link;
    out.push_back(e);
  }
  return out;
}

// Builds a small tree with every type GNU cpio stores without privileges,
// all with one old modification time.
void make_tree(const kovo_test::TempDir &dir) {
  // The archives are later written beside "d", not in it, so they never pack themselves. An old
  // date matters because cpio's listing shows a year for old files but a time of day for recent
  // ones. The -h option stamps the symbolic link itself instead of its target.
  const std::string script =
      "cd '" + dir.path +
      "' && mkdir d && printf hello > d/f5 && printf 123456789 > d/f9 && "
      ": > d/empty && ln -s f5 d/link && mkfifo d/fifo && printf 'linked\\n' > d/hl1 && "
      "ln d/hl1 d/hl2 && mkdir d/sub && printf abcd > d/sub/abcd && chmod 640 d/f5 && "
      "chmod 750 d && touch -h -d @1000000000 d/* d/sub/* d";
  int st = 0;
  kovo_test::run(script, &st);
  // ASSERT in a helper leaves only the helper, so the calling test would carry on after a failure
  // here.
  ASSERT_EQ(st, 0) << "could not build the tree";
}

} // namespace

TEST(CpioReader, ReadsWhatGnuCpioWritesAndAgreesWithItsListing) {
  if (!kovo_test::have_peer("cpio")) return;
  setenv("TZ", "UTC", 1);
  tzset();
  kovo_test::TempDir dir;
  make_tree(dir);
  // Expected contents by path. Both names of the linked file are listed with the full text;
  // whether each one really carries it depends on the layout and is decided in the loop below.
  const std::map<std::string, std::string> contents = {{"d/f5", "hello"},     {"d/f9", "123456789"},
                                                       {"d/empty", ""},       {"d/hl1", "linked\n"},
                                                       {"d/hl2", "linked\n"}, {"d/sub/abcd", "abcd"}};
  // The flag tells how a layout stores a file with two names: bin and odc repeat the data under
  // each name, newc and crc store it once.
  const struct {
    const char *layout;
    int code;
    bool data_on_every_link;
  } layouts[] = {
      {"bin", KOVO_FORMAT_CPIO_BIN_LE, true},
      {"odc", KOVO_FORMAT_CPIO_POSIX, true},
      {"newc", KOVO_FORMAT_CPIO_SVR4_NOCRC, false},
      {"crc", KOVO_FORMAT_CPIO_SVR4_CRC, false},
  };
  for (const auto &lay : layouts) {
    SCOPED_TRACE(lay.layout);
    const std::string archive = dir / (std::string(lay.layout) + ".cpio");
    int st = 0;
    // The member order comes from find, and the listing is made from the finished archive, so
    // entries and listing lines can be compared by index.
    kovo_test::run(
        "cd '" + dir.path + "' && find d | cpio -o --quiet -H " + lay.layout + " > '" + archive + "'", &st);
    ASSERT_EQ(st, 0);
    const std::string listing = kovo_test::run("TZ=UTC cpio -itvn --quiet < '" + archive + "'", &st);
    ASSERT_EQ(st, 0);
    const std::vector<Listed> want = parse_listing(listing);
    const std::string bytes = kovo_test::read_file(archive);

    for (size_t block : kBlockSizes) {
      SCOPED_TRACE("block " + std::to_string(block));
      const Result r = read_cpio(bytes, block);
      EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
      EXPECT_EQ(r.format, lay.code);
      ASSERT_EQ(r.entries.size(), want.size());
      std::map<std::string, std::string> first_link; // ino -> first name
      for (size_t i = 0; i < want.size(); ++i) {
        const Entry &e = r.entries[i];
        const Listed &w = want[i];
        SCOPED_TRACE(w.name);
        EXPECT_EQ(e.header_status, KOVO_OK);
        EXPECT_EQ(e.path, w.name);
        // The listing has ten characters, one for the type and nine for the permissions. The
        // entry's mode text may be longer, so it is cut to the same width.
        EXPECT_EQ(e.strmode.substr(0, 10), w.mode);
        EXPECT_EQ(std::to_string(e.nlink), w.nlink);
        EXPECT_EQ(std::to_string(e.uid), w.uid);
        EXPECT_EQ(std::to_string(e.gid), w.gid);
        EXPECT_EQ(std::to_string(e.size), w.size);
        // This is the time make_tree gave every file. The listing prints it as "Sep", "9" and
        // "2001", and the calls below derive the same three columns from the entry.
        EXPECT_EQ(e.mtime, 1000000000);
        const time_t t = static_cast<time_t>(e.mtime);
        struct tm tm {};
        gmtime_r(&t, &tm);
        char month[8], year[8];
        strftime(month, sizeof month, "%b", &tm);
        strftime(year, sizeof year, "%Y", &tm);
        EXPECT_EQ(w.month, month);
        EXPECT_EQ(w.day, std::to_string(tm.tm_mday));
        EXPECT_EQ(w.year, year);
        // This holds for every type: a member that is not a symbolic link has an empty target on
        // both sides, and the branch below also checks that the field is unset.
        EXPECT_EQ(e.symlink, w.target);
        if (w.target.empty()) {
          EXPECT_FALSE(e.has_symlink);
        } else {
          EXPECT_EQ(e.size, static_cast<int64_t>(w.target.size()));
          EXPECT_EQ(e.data, "") << "a link target is not data";
        }
        // The data as stored: newc keeps it on the last link only.
        if (auto it = contents.find(e.path); it != contents.end()) {
          // Size 0 covers two cases: the file that really is empty, and the first name of the
          // linked pair in newc and crc. Both must deliver nothing, although the map holds
          // "linked\n" for the second case.
          if (e.size == 0)
            EXPECT_EQ(e.data, "");
          else
            EXPECT_EQ(e.data, it->second);
        }
        // Later links name the first one; the first names none.
        if (e.nlink > 1 && (e.mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_REG) {
          // Device and inode together form the key, since an inode number is unique only within
          // its device. The mode test above keeps directories out, whose link count is above 1 as
          // well.
          const std::string key = std::to_string(e.dev) + ":" + std::to_string(e.ino);
          if (auto it = first_link.find(key); it == first_link.end()) {
            first_link[key] = e.path;
            EXPECT_FALSE(e.has_hardlink);
          } else {
            EXPECT_EQ(e.hardlink, it->second);
          }
        } else {
          EXPECT_FALSE(e.has_hardlink);
        }
      }
      // One pair of links in the tree, and its data present exactly where
      // the layout puts it.
      ASSERT_EQ(first_link.size(), 1u);
      // Counting across both names catches what the comparison by size cannot: if newc lost the
      // data of both links, each would have size 0 and pass above, but the count would be 0
      // instead of 1.
      int with_data = 0;
      for (const Entry &e : r.entries)
        if ((e.path == "d/hl1" || e.path == "d/hl2") && e.data == "linked\n") ++with_data;
      EXPECT_EQ(with_data, lay.data_on_every_link ? 2 : 1);
    }
  }
}

// pax writes odc, newc, crc and big-endian binary, every link with its
// data, and marks later links in its listing with "== first".
TEST(CpioReader, ReadsWhatPaxWritesAndAgreesWithItsListing) {
  if (!kovo_test::have_peer("pax")) return;
  kovo_test::TempDir dir;
  make_tree(dir);
  const struct {
    const char *layout;
    int code;
  } layouts[] = {
      {"cpio", KOVO_FORMAT_CPIO_POSIX},
      {"sv4cpio", KOVO_FORMAT_CPIO_SVR4_NOCRC},
      {"sv4crc", KOVO_FORMAT_CPIO_SVR4_CRC},
      {"bcpio", KOVO_FORMAT_CPIO_BIN_BE},
  };
  for (const auto &lay : layouts) {
    SCOPED_TRACE(lay.layout);
    const std::string archive = dir / (std::string(lay.layout) + ".pax");
    int st = 0;
    kovo_test::run("cd '" + dir.path + "' && pax -w -x " + lay.layout + " -f '" + archive + "' d", &st);
    ASSERT_EQ(st, 0);
    // The grep removes pax's own summary lines from the listing. The status of a pipeline is that
    // of its last command, so 0 here means that grep let at least one line through.
    const std::string listing =
        kovo_test::run("TZ=UTC pax -v -f '" + archive + "' 2>/dev/null | grep -v '^pax: '", &st);
    ASSERT_EQ(st, 0);
    const std::vector<Listed> want = parse_listing(listing);
    // A lower bound on the listing, so that an almost empty archive and an equally short listing
    // cannot agree and pass.
    ASSERT_GE(want.size(), 9u);
    const Result r = read_cpio(kovo_test::read_file(archive), 1);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    EXPECT_EQ(r.format, lay.code);
    ASSERT_EQ(r.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Entry &e = r.entries[i];
      const Listed &w = want[i];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(e.path, w.name);
      EXPECT_EQ(e.strmode.substr(0, 10), w.mode);
      EXPECT_EQ(std::to_string(e.nlink), w.nlink);
      EXPECT_EQ(std::to_string(e.size), w.size);
      EXPECT_EQ(e.mtime, 1000000000);
      EXPECT_EQ(e.symlink, w.target);
      // Both sides are empty for a first or only name, so one comparison covers members with and
      // without an earlier link. Owner and group are left out here, as pax lists them as names
      // rather than numbers.
      EXPECT_EQ(e.hardlink, w.link);
      // Unlike the GNU cpio test, there is no exception for a first link of size 0: pax stores the
      // contents under each name in all four layouts.
      if (e.path == "d/hl1" || e.path == "d/hl2") {
        EXPECT_EQ(e.data, "linked\n");
      }
      if (e.path == "d/f9") {
        EXPECT_EQ(e.data, "123456789");
      }
    }
  }
}

/* ---- layouts built by hand ---------------------------------------------- */

TEST(CpioReader, NewcFieldsAndPadding) {
  // Every field has a different value, so two swapped columns would be noticed. The owner 300000
  // does not fit in 16 bits, which proves that the wide newc field is kept whole. The second
  // member checks that the device numbers of a special file go to the rdev fields.
  Fields f;
  f.ino = 0x1234;
  f.mode = 0100755;
  f.uid = 0x493e0; // 300000
  f.gid = 7;
  f.nlink = 1;
  f.mtime = 0x5f5e1000;
  f.dev = 8;
  f.devminor = 3;
  Fields dev;
  dev.mode = 0020620;
  dev.rdev = 4;
  dev.rdevminor = 64;
  // Name "abcd" has name length 5: 110 + 5 + 1 is a multiple of 4. Nine
  // bytes of data need three bytes of padding.
  const std::string archive = newc(f, "abcd", "123456789") + newc(dev, "tty") + newc_trailer();
  // Checks the helper's own arithmetic before the reader is judged by it: 110 + 5 + 1 = 116 for
  // header and name, 9 + 3 = 12 for the data.
  ASSERT_EQ(newc(f, "abcd", "123456789").size(), 116u + 12u);
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    const Result r = read_cpio(archive, block);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 2u);
    const Entry &e = r.entries[0];
    EXPECT_EQ(e.path, "abcd");
    EXPECT_EQ(e.ino, 0x1234);
    EXPECT_EQ(e.mode, 0100755u);
    EXPECT_EQ(e.uid, 300000);
    EXPECT_EQ(e.gid, 7);
    EXPECT_EQ(e.mtime, 0x5f5e1000);
    EXPECT_EQ(e.devmajor, 8u);
    EXPECT_EQ(e.devminor, 3u);
    EXPECT_EQ(e.size, 9);
    EXPECT_EQ(e.data, "123456789");
    EXPECT_EQ(r.entries[1].path, "tty");
    EXPECT_EQ(r.entries[1].rdevmajor, 4u);
    EXPECT_EQ(r.entries[1].rdevminor, 64u);
  }
}

// Just the 110 header bytes are changed, so name and data keep their case. The inode 0xabcdef is
// there to put letters into the header, and the ASSERT proves it did; with decimal digits alone
// the test would show nothing.
TEST(CpioReader, UpperAndLowerCaseHexAreAlike) {
  std::string member = newc(file_fields(0xabcdef), "f", "xy");
  for (size_t i = 0; i < 110; ++i) member[i] = static_cast<char>(std::toupper(member[i]));
  ASSERT_NE(member.find("ABCDEF"), std::string::npos);
  const Result r = read_cpio(member + newc_trailer());
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].ino, 0xabcdef);
  EXPECT_EQ(r.entries[0].data, "xy");
}

// The inode fills its six octal digits completely (0777777 = 262143) and the time fills eleven
// (077777777777 = 8589934591), so both ends of a field have to be read. The raw rdev value 0x0801
// must come back unchanged.
TEST(CpioReader, OdcFields) {
  Fields f;
  f.dev = 0123;
  f.ino = 0777777;
  f.mode = 0100600;
  f.uid = 01750;
  f.gid = 0144;
  f.nlink = 1;
  f.mtime = 077777777777; // 11 octal digits: beyond 32 bits
  Fields blk;
  blk.mode = 0060640;
  blk.rdev = 0x0801;
  const std::string archive = odc(f, "dir/file", "data!") + odc(blk, "sda1") + odc_trailer();
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    const Result r = read_cpio(archive, block);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 2u);
    const Entry &e = r.entries[0];
    EXPECT_EQ(e.path, "dir/file");
    EXPECT_EQ(e.dev, 0123u);
    EXPECT_EQ(e.ino, 0777777);
    EXPECT_EQ(e.mode, 0100600u);
    EXPECT_EQ(e.uid, 01750);
    EXPECT_EQ(e.gid, 0144);
    EXPECT_EQ(e.mtime, 077777777777);
    EXPECT_EQ(e.data, "data!");
    EXPECT_EQ(r.entries[1].rdev, 0x0801u);
  }
}

// Written by hand from the layout: every 16-bit word most significant byte
// first, 32-bit values as two words, high word first.
TEST(CpioReader, BigEndianBinaryBuiltByteByByte) {
  // The string is built with an explicit length because it is full of zero bytes; the sum lists
  // header, name and data of the two members and then the trailer, 110 bytes in all.
  const std::string archive = std::string(
      "\x71\xc7"         // magic 070707
      "\x00\x2a"         // dev 42
      "\x12\x34"         // ino
      "\x81\xa4"         // mode 0100644
      "\x03\xe8"         // uid 1000
      "\x00\x64"         // gid 100
      "\x00\x01"         // nlink 1
      "\x00\x00"         // rdev
      "\x3b\x9a\xca\x00" // mtime 1000000000
      "\x00\x06"         // namesize 6 ("hello" and NUL): even, no padding
      "\x00\x00\x00\x03" // filesize 3
      "hello\0"
      "abc\0" // data, padded to even
      "\x71\xc7"
      "\x00\x2a"
      "\x00\x07"
      "\xa1\xff" // mode 0120777 (symbolic link)
      "\x00\x00\x00\x00\x00\x01\x00\x00"
      "\xff\xff\xff\xff" // mtime -1: the field is signed
      "\x00\x03"         // namesize 3: one byte of padding
      "\x00\x00\x00\x05" // target of 5 bytes
      "ln\0\0"
      "hello\0"
      "\x71\xc7"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00" // dev, ino, mode, uid, gid
      "\x00\x01"                                 // nlink
      "\x00\x00\x00\x00\x00\x00"                 // rdev, mtime
      "\x00\x0b"
      "\x00\x00\x00\x00"
      "TRAILER!!!\0\0",
      26 + 6 + 4 + 26 + 4 + 6 + 26 + 12);
  // Ties the bin() helper to the bytes written out above. The other binary tests build their input
  // with that helper, so a mistake shared by helper and reader would otherwise go unseen.
  ASSERT_EQ(archive,
            bin(Fields{42, 0, 0x1234, 0100644, 1000, 100, 1, 0, 0, 1000000000}, "hello", "abc", true) +
                bin(Fields{42, 0, 7, 0120777, 0, 0, 1, 0, 0, -1}, "ln", "hello", true) + bin_trailer(true));
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    const Result r = read_cpio(archive, block);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    EXPECT_EQ(r.format, KOVO_FORMAT_CPIO_BIN_BE);
    ASSERT_EQ(r.entries.size(), 2u);
    const Entry &e = r.entries[0];
    EXPECT_EQ(e.path, "hello");
    EXPECT_EQ(e.dev, 42u);
    EXPECT_EQ(e.ino, 0x1234);
    EXPECT_EQ(e.mode, 0100644u);
    EXPECT_EQ(e.uid, 1000);
    EXPECT_EQ(e.gid, 100);
    EXPECT_EQ(e.mtime, 1000000000);
    EXPECT_EQ(e.size, 3);
    EXPECT_EQ(e.data, "abc");
    EXPECT_EQ(r.entries[1].path, "ln");
    EXPECT_EQ(r.entries[1].symlink, "hello");
    EXPECT_EQ(r.entries[1].mtime, -1);
    EXPECT_EQ(r.entries[1].data, "");
  }
}

// Both halves of the size are nonzero and different, so word order matters: 0x10002 is stored as
// the words 1 and 2. Reading the four bytes as one little-endian number would give 0x20001 =
// 131073 instead of 65538.
TEST(CpioReader, LittleEndianBinarySizeTakesTheHighWordFirst) {
  Fields f;
  f.filesize = 0x10002;
  const std::string data(65538, 'z');
  const std::string member = bin(f, "big", data, false);
  // Bytes 22..25 hold the size: 01 00 02 00.
  EXPECT_EQ(member.substr(22, 4), std::string("\x01\x00\x02\x00", 4));
  const Result r = read_cpio(member + bin_trailer(false));
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].size, 65538);
  EXPECT_EQ(r.entries[0].data, data);
}

// Reading the header of a symbolic link also consumes its target and the padding behind it. The
// size still reports the ten bytes of "some/where" while the data is empty, and the next member
// proves that the position is right.
TEST(CpioReader, SymbolicLinkTargetIsTheDataAndNothingIsLeft) {
  Fields ln;
  ln.mode = 0120777;
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"newc", newc(ln, "ln", "some/where") + newc(file_fields(), "after", "A") + newc_trailer()},
      {"odc", odc(ln, "ln", "some/where") + odc(file_fields(), "after", "A") + odc_trailer()},
      {"bin",
       bin(ln, "ln", "some/where", false) + bin(file_fields(), "after", "A", false) + bin_trailer(false)},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      const Result r = read_cpio(c.bytes, block);
      EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
      ASSERT_EQ(r.entries.size(), 2u);
      EXPECT_EQ(r.entries[0].symlink, "some/where");
      EXPECT_EQ(r.entries[0].size, 10);
      EXPECT_EQ(r.entries[0].data, "");
      EXPECT_EQ(r.entries[1].path, "after");
      EXPECT_EQ(r.entries[1].data, "A");
    }
  }
}

// The first member has five data bytes and three of padding. After two bytes are read, moving on
// must skip the remaining three and the padding; missing either would land the reader inside old
// data and not on the header of "b".
TEST(CpioReader, SkippingUnreadDataKeepsThePlace) {
  const std::string archive =
      newc(file_fields(), "a", "12345") + newc(file_fields(), "b", "xyz") + newc_trailer();
  kovo_test::TestClient c;
  c.data = archive;
  c.block_size = 2;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_cpio(a);
  ASSERT_EQ(c.open(a), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  char b[2];
  EXPECT_EQ(kovo_read_data(a, b, 2), 2); // leave 3 bytes and the padding
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "b");
  // The header call has to return KOVO_EOF, not a warning, which shows that the second member's
  // unread data was skipped cleanly as well.
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
}

// The checksum of crc members is compared only when asked for, and only
// for data that is read: a mismatch names the member once all its data has
// been delivered. Symbolic links (whose sum writers leave 0) and newc
// members (no checksum) are not compared.
TEST(CpioReader, CrcChecksumIsVerifiedWhenAskedFor) {
  // Makes a 070702 member whose stored sum is chosen freely, so a wrong sum can be paired with
  // intact data.
  const auto crc = [](Fields f, const std::string &name, const std::string &data, uint64_t check) {
    f.check = check;
    return newc(f, name, data, "070702");
  };
  Fields link = file_fields();
  link.mode = 0120777;
  // The letters of "hello" add up to 532 = 0x214 and those of "hellp" to 0x215. "empty" sums to 0
  // but declares 7. "high" is 0xff + 0x80 = 0x17f, which comes out right only if bytes are added
  // as unsigned.
  const std::string archive = crc(file_fields(), "good", "hello", 0x214) +
                              crc(file_fields(), "bad", "hellp", 0x214) + crc(file_fields(), "empty", "", 7) +
                              crc(link, "ln", "good", 0x1a2b) +
                              crc(file_fields(), "high", "\xff\x80", 0x17f) + newc_trailer();
  for (const size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    // Without the option even the members with a wrong sum read as KOVO_OK, so checking is off
    // unless it is requested.
    const Result plain = read_cpio(archive, block);
    EXPECT_EQ(plain.last_status, KOVO_EOF);
    for (const Entry &e : plain.entries) EXPECT_EQ(e.data_status, KOVO_OK) << e.path;

    // The warnings are attached to single members and do not stop the archive: all five entries
    // arrive and the end is still KOVO_EOF.
    const Result r = read_cpio(archive, block, "cpio:verify-checksum");
    EXPECT_EQ(r.last_status, KOVO_EOF);
    ASSERT_EQ(r.entries.size(), 5u);
    std::map<std::string, int> status;
    for (const Entry &e : r.entries) status[e.path] = e.data_status;
    EXPECT_EQ(status["good"], KOVO_OK);
    EXPECT_EQ(status["bad"], KOVO_WARN);
    EXPECT_EQ(status["empty"], KOVO_WARN);
    EXPECT_EQ(status["ln"], KOVO_OK);
    EXPECT_EQ(status["high"], KOVO_OK);
    // The data comes whole before the warning.
    EXPECT_EQ(r.entries[1].data, "hellp");
    EXPECT_EQ(r.entries[3].symlink, "good");
  }

  // The message, through the block interface; skipping does not compare.
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_cpio(a);
  ASSERT_EQ(kovo_read_set_format_options(a, "cpio:verify-checksum"), KOVO_OK);
  ASSERT_EQ(kovo_read_open_memory(a, archive.data(), archive.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK); // good: skipped
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK); // bad: read
  const void *buff;
  size_t size;
  int64_t offset;
  EXPECT_EQ(kovo_read_data_block(a, &buff, &size, &offset), KOVO_OK);
  // The order is data, then the warning, then the end. The warning replaces one KOVO_EOF and is
  // given once, so a caller that stops at the first status other than KOVO_OK has already received
  // all the data.
  EXPECT_EQ(kovo_read_data_block(a, &buff, &size, &offset), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a), "bad: checksum error (0x215, should be 0x214)");
  EXPECT_EQ(kovo_read_data_block(a, &buff, &size, &offset), KOVO_EOF);
  // The stored 7 is wrong for this member, yet no warning appears, because its data is never asked
  // for.
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK); // empty: skipped
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);

  // A newc member's checksum field means nothing.
  Fields f = file_fields();
  // The layout here is plain newc, so 99 is accepted although "data" adds up to something else,
  // even with checking switched on.
  f.check = 99;
  const Result n = read_cpio(newc(f, "n", "data") + newc_trailer(), 0, "cpio:verify-checksum");
  ASSERT_EQ(n.entries.size(), 1u);
  EXPECT_EQ(n.entries[0].data_status, KOVO_OK);
}

// Name and name size must both match for a member to end the archive. "TRAILER!!!x" fails on the
// name; the odc member has the right ten characters but declares 12 bytes instead of 11, so it is
// returned as an ordinary entry.
TEST(CpioReader, TrailerEndsTheArchiveOnlyWhenExact) {
  Fields f;
  f.mode = 0;
  const std::string not_trailer = newc(f, "TRAILER!!!x");
  Fields odd = f;
  odd.namesize = 12; // name length 12 with the same first ten bytes
  // The helper writes the name with one NUL, 11 bytes; the extra zero supplies the twelfth byte
  // the header declares and keeps the following trailer in place.
  const std::string long_trailer = odc(odd, "TRAILER!!!") + '\0';
  // Contains a member behind the real trailer, so a reader that runs past the end would return one
  // entry too many.
  const std::string tail =
      newc(file_fields(), "after", "x") + newc_trailer() + newc(file_fields(), "beyond", "y");
  {
    const Result r = read_cpio(not_trailer + tail);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, "TRAILER!!!x");
    EXPECT_EQ(r.entries[1].path, "after");
  }
  {
    // Nothing after the trailer is read.
    const Result r = read_cpio(newc_trailer() + newc(file_fields(), "beyond", "y"));
    EXPECT_EQ(r.last_status, KOVO_EOF);
    EXPECT_TRUE(r.entries.empty());
  }
  {
    const Result r = read_cpio(long_trailer + odc_trailer());
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "TRAILER!!!");
  }
}

/* ---- hard links --------------------------------------------------------- */

TEST(CpioReader, OdcLinksEachCarryDataAndNameTheFirst) {
  Fields f = file_fields(77, 2);
  f.dev = 3;
  // Inode and device are the same and the link count is 2, so the second member closes the group.
  // It names "one" as its link and still has its own four bytes, as odc repeats the contents.
  const std::string archive = odc(f, "one", "same") + odc(f, "two", "same") + odc_trailer();
  const Result r = read_cpio(archive);
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_FALSE(r.entries[0].has_hardlink);
  EXPECT_EQ(r.entries[0].data, "same");
  EXPECT_EQ(r.entries[1].hardlink, "one");
  EXPECT_EQ(r.entries[1].data, "same");
  EXPECT_EQ(r.entries[1].size, 4);
}

// The order of members is a1, b1, a2, a3, b2, a4, a5. Group a declares three links and is complete
// at a3, so a4 has no link and a5 refers to a4 rather than to a1. Group b stays open in between
// and is matched by its device.
TEST(CpioReader, LinksAreMatchedByDeviceAndInode) {
  // Three links of one file interleaved with a same-inode file on another
  // device; after the last link the group is closed, so a fourth member
  // with that identity starts a new group.
  Fields a = file_fields(5, 3);
  a.dev = 1;
  Fields other = file_fields(5, 2);
  other.dev = 2;
  const std::string archive = newc(a, "a1") + newc(other, "b1") + newc(a, "a2") + newc(a, "a3", "data") +
                              newc(other, "b2", "bb") + newc(a, "a4") + newc(a, "a5") + newc_trailer();
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    const Result r = read_cpio(archive, block);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 7u);
    const char *const want[] = {"", "", "a1", "a1", "b1", "", "a4"};
    for (size_t i = 0; i < 7; ++i) {
      SCOPED_TRACE(r.entries[i].path);
      EXPECT_EQ(r.entries[i].hardlink, want[i]);
      // An absent link and an empty one are different states in the entry, so the flag is checked
      // along with the text.
      EXPECT_EQ(r.entries[i].has_hardlink, want[i][0] != '\0');
    }
    EXPECT_EQ(r.entries[3].data, "data");
  }
}

// No second name appears before all 3000 first names have been read, so all the groups are open
// together. The second names come in reverse order, which means that a lookup relying on arrival
// order would fail.
TEST(CpioReader, ManyLinkGroupsAllResolve) {
  // Enough open groups to grow the lookup table several times.
  std::string archive;
  for (int i = 0; i < 3000; ++i) {
    Fields f = file_fields(1000 + i, 2);
    archive += newc(f, "first" + std::to_string(i));
  }
  for (int i = 2999; i >= 0; --i) {
    Fields f = file_fields(1000 + i, 2);
    archive += newc(f, "second" + std::to_string(i), std::to_string(i));
  }
  archive += newc_trailer();
  const Result r = read_cpio(archive);
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 6000u);
  for (int i = 0; i < 3000; ++i) {
    // The second half was written from 2999 down to 0, so number i is at 3000 + (2999 - i): number
    // 2999 at index 3000, number 0 at index 5999.
    const Entry &second = r.entries[3000 + static_cast<size_t>(2999 - i)];
    ASSERT_EQ(second.hardlink, "first" + std::to_string(i)) << second.path;
  }
}

// All four members share inode 9 and have link counts above 1, so the file type is what must keep
// them apart. "f2" still has to find "f1", which shows that the directory between them did not
// disturb the file's group.
TEST(CpioReader, DirectoriesAreNeverHardLinks) {
  // Directory link counts count subdirectories; a member that claims a
  // directory's identity must not become a link to it, nor the reverse.
  Fields dir = file_fields(9, 3);
  dir.mode = 0040755;
  const std::string archive = newc(dir, "d1") + newc(file_fields(9, 2), "f1", "x") + newc(dir, "d2") +
                              newc(file_fields(9, 2), "f2", "y") + newc_trailer();
  const Result r = read_cpio(archive);
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_FALSE(r.entries[0].has_hardlink);
  EXPECT_FALSE(r.entries[1].has_hardlink);
  EXPECT_FALSE(r.entries[2].has_hardlink);
  EXPECT_EQ(r.entries[3].hardlink, "f1");
}

TEST(CpioReader, LinkGroupCutByTheEndOfTheArchive) {
  // Two of five links present: both read, the open group is released at
  // close (the sanitizer build checks for the leak).
  const std::string archive =
      newc(file_fields(4, 5), "x1") + newc(file_fields(4, 5), "x2", "d") + newc_trailer();
  const Result r = read_cpio(archive);
  EXPECT_EQ(r.last_status, KOVO_EOF);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].hardlink, "x1");
  // And with no trailer at all.
  const Result cut = read_cpio(newc(file_fields(4, 5), "x1"));
  EXPECT_EQ(cut.last_status, KOVO_FATAL);
  EXPECT_EQ(cut.entries.size(), 1u);
}

/* ---- re-synchronisation ------------------------------------------------- */

TEST(CpioReader, GarbageBeforeAHeaderIsSkippedWithAWarning) {
  const std::string good =
      newc(file_fields(), "first", "1") + newc(file_fields(), "second", "2") + newc_trailer();
  const std::string odc_good =
      odc(file_fields(), "first", "1") + odc(file_fields(), "second", "2") + odc_trailer();
  struct Case {
    std::string name;
    std::string lead; // after the first header's magic-led bytes
    size_t skipped;
  };
  // The bid needs the magic first; damage comes after a valid-looking
  // start, so a broken member precedes the good ones.
  std::vector<Case> cases;
  // The lengths cover garbage shorter than a magic, exactly as long, one longer, and longer than a
  // whole 110-byte header, so the search has to work within one buffer and across refills.
  for (size_t n : {1u, 2u, 3u, 5u, 6u, 7u, 20u, 111u, 600u}) {
    // Pieces of magic, but never a digit just before the real header: odc
    // digits run on into it and would make an earlier valid header.
    std::string junk(n, 'q');
    // The bound i + 1 < n leaves the last byte as 'q'. The pattern itself is made of fragments
    // such as "0707", which start like a magic and must be given up without skipping past the real
    // one.
    for (size_t i = 0; i + 1 < n; ++i) junk[i] = "0707x17q!"[i % 9];
    cases.push_back({"junk " + std::to_string(n), junk, n});
  }
  for (const bool ascii_odc : {false, true}) {
    const std::string &g = ascii_odc ? odc_good : good;
    const std::string magic = ascii_odc ? "070707" : "070701";
    for (const Case &c : cases) {
      // A header that starts right but whose name size holds a non-digit.
      std::string broken = magic + std::string(ascii_odc ? 70 : 104, '0');
      // The name size occupies bytes 94 to 101 of a newc header and 59 to 64 of an odc header, so
      // 'g' lands inside it in both cases. The magic before it stays valid, which is what lets the
      // bid choose cpio at all.
      broken[ascii_odc ? 60 : 96] = 'g';
      const std::string bytes = broken + c.lead + g;
      for (size_t block : kBlockSizes) {
        SCOPED_TRACE((ascii_odc ? "odc " : "newc ") + c.name + " block " + std::to_string(block));
        const Result r = read_cpio(bytes, block);
        EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].header_status, KOVO_WARN);
        EXPECT_EQ(r.entries[0].path, "first");
        // The broken header counts as skipped along with the junk: with 20 junk bytes that makes
        // 110 + 20 = 130 for newc and 76 + 20 = 96 for odc. The message is still there at the end,
        // because later calls that succeed do not replace it.
        EXPECT_EQ(r.last_error, "Skipped " + std::to_string(broken.size() + c.skipped) +
                                    " bytes before finding valid header");
        EXPECT_EQ(r.entries[1].header_status, KOVO_OK);
        EXPECT_EQ(r.entries[1].data, "2");
      }
    }
  }
}

// The first member is 116 bytes long, a multiple of 4, so the garbage alone sets the alignment of
// the next header. Padding therefore has to be counted from the start of each header and not from
// the start of the archive.
TEST(CpioReader, TwentyGarbageBytesBetweenMembers) {
  // Damage after a good member: the next header is found 20 bytes on, at
  // every alignment of the garbage.
  for (size_t n = 17; n <= 24; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes =
        newc(file_fields(), "a", "1") + std::string(n, 'G') + newc(file_fields(), "b", "2") + newc_trailer();
    const Result r = read_cpio(bytes, 1);
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].header_status, KOVO_WARN);
    EXPECT_EQ(r.last_error, "Skipped " + std::to_string(n) + " bytes before finding valid header");
  }
}

// The ASCII layouts carry no header checksum: a header is one only when
// its magic is followed by nothing but digits. Any byte of the second
// member's header made a non-digit, at every position in turn, makes that
// member garbage: it is skipped with the count, and the next one is read.
TEST(CpioReader, EveryHeaderByteMustBeADigitOrTheMemberIsSkipped) {
  // The member builder is a plain function pointer, which the lambdas can convert to because they
  // capture nothing. The header size limits which bytes are damaged, so name and data are never
  // touched.
  struct Layout {
    const char *name;
    std::string (*member)(const std::string &, const std::string &);
    std::string trailer;
    size_t header_size;
  } layouts[] = {
      {"newc", [](const std::string &n, const std::string &d) { return newc(file_fields(), n, d); },
       newc_trailer(), 110},
      {"crc", [](const std::string &n, const std::string &d) { return newc(file_fields(), n, d, "070702"); },
       newc_trailer(), 110},
      {"odc", [](const std::string &n, const std::string &d) { return odc(file_fields(), n, d); },
       odc_trailer(), 76},
  };
  for (const Layout &l : layouts) {
    const std::string first = l.member("first", "1");
    const std::string second = l.member("second", "22");
    const std::string third = l.member("third", "333");
    for (size_t at = 0; at < l.header_size; ++at) {
      std::string bytes = first + second + third + l.trailer;
      // 'z' is a digit in neither octal nor hexadecimal, so one value serves all layouts.
      // Positions 0 to 5 hit the magic and the rest hit the number fields; both must lead to the
      // same result.
      bytes[first.size() + at] = 'z';
      for (size_t block : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(std::string(l.name) + " byte " + std::to_string(at) + " block " + std::to_string(block));
        const Result r = read_cpio(bytes, block);
        EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].path, "first");
        EXPECT_EQ(r.entries[0].header_status, KOVO_OK);
        EXPECT_EQ(r.entries[1].path, "third");
        EXPECT_EQ(r.entries[1].header_status, KOVO_WARN);
        EXPECT_EQ(r.entries[1].data, "333");
        // The count is the complete second member with its padding: 110 + 7 + 3 + 2 + 2 = 124
        // bytes for newc and crc, and 76 + 7 + 2 = 85 for odc, which has no padding.
        EXPECT_EQ(r.last_error,
                  "Skipped " + std::to_string(second.size()) + " bytes before finding valid header");
      }
    }
  }
}

// 070702 members carry the sum of their data bytes in c_check: with
// verification asked for, every bit of the sum wrong in turn fails the
// member's data with a message, and the right sum passes.
TEST(CpioReader, CrcMemberDataSumIsVerified) {
  const std::string data = "some data for the sum\n";
  uint32_t sum = 0;
  for (unsigned char ch : data) sum += ch;
  // Builds the member normally and then overwrites its sum, so header and data are otherwise
  // identical in every run and a changed status can come from the sum alone.
  const auto with_sum = [&](uint32_t check) {
    std::string m = newc(file_fields(), "f", data, "070702");
    const std::string h = hex8(check);
    // The sum is the last of the thirteen 8-digit fields after the magic, at 6 + 12 * 8 = 102, and
    // ends the 110-byte header.
    m.replace(102, 8, h);
    return m + newc(file_fields(), "next", "n", "070702") + newc_trailer();
  };
  const Result good = read_cpio(with_sum(sum), 0, "cpio:verify-checksum");
  ASSERT_EQ(good.entries.size(), 2u);
  EXPECT_EQ(good.entries[0].data_status, KOVO_OK) << good.last_error;
  // Going through all 32 bits shows that the complete field is compared; a check limited to the
  // low 16 bits would pass for the upper half.
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    const Result r = read_cpio(with_sum(sum ^ (uint32_t{1} << bit)), 0, "cpio:verify-checksum");
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_NE(r.entries[0].data_status, KOVO_OK);
    EXPECT_FALSE(r.last_error.empty());
    // The archive continues after a failed sum. For this member only the data is compared, not its
    // status.
    EXPECT_EQ(r.entries[1].data, "n");
  }
}

/* ---- hostile input ------------------------------------------------------ */

TEST(CpioReader, TruncationAtEveryByteIsFatal) {
  Fields ln;
  ln.mode = 0120777;
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"newc", newc(file_fields(), "abcd", "123456789") + newc(ln, "l", "tgt") + newc_trailer()},
      {"odc", odc(file_fields(), "abcd", "123456789") + odc(ln, "l", "tgt") + odc_trailer()},
      {"bin le", bin(file_fields(), "abc", "12345", false) + bin(ln, "l", "tgt", false) + bin_trailer(false)},
      {"bin be", bin(file_fields(), "abc", "12345", true) + bin(ln, "l", "tgt", true) + bin_trailer(true)},
  };
  for (const auto &c : cases) {
    // Cut 0 is the empty input and the last cut loses just the final byte of the trailer; both
    // must be fatal. Reading in two different ways on even and odd cuts covers the small-read path
    // without doubling the run time.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      const Result r = read_cpio(c.bytes.substr(0, cut), cut % 2 == 0 ? 0 : 1);
      EXPECT_EQ(r.last_status, KOVO_FATAL);
      EXPECT_FALSE(r.last_error.empty());
      EXPECT_LE(r.entries.size(), 2u);
    }
    // Confirms that the uncut bytes are valid, so the failures above come from the cut and not
    // from a badly built archive.
    const Result whole = read_cpio(c.bytes);
    EXPECT_EQ(whole.last_status, KOVO_EOF) << c.name;
  }
}

// The first member is 128 bytes: header to 110, name to 115, one byte of padding, data from 116 to
// 125, then three bytes of padding. Each cut falls inside one of these regions, and the first one
// falls 50 bytes into the trailer's header.
TEST(CpioReader, TruncationMessages) {
  const std::string member = newc(file_fields(), "abcd", "123456789");
  const struct {
    const char *name;
    size_t cut;
    const char *want;
  } cases[] = {
      {"in the next header", member.size() + 50, "Truncated cpio archive: header is incomplete"},
      {"in the name", 112, "Truncated cpio archive: member name is incomplete"},
      {"in the data", 120, "Truncated cpio archive: member data is incomplete"},
      {"in the padding", 126, "Truncated cpio archive: padding after member data is incomplete"},
  };
  const std::string bytes = member + newc_trailer();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_cpio(bytes.substr(0, c.cut));
    EXPECT_EQ(r.last_status, KOVO_FATAL);
    EXPECT_EQ(r.last_error, c.want);
  }
}

// Only the final status matters: damage may lose members, but reading must stop with KOVO_EOF or
// KOVO_FATAL. The four values are a zero byte, a non-digit, a digit that keeps the field valid but
// changes its number, and a byte with the high bit set.
TEST(CpioReader, CorruptingAnyHeaderByteNeverCrashes) {
  const std::string good =
      newc(file_fields(3, 2), "name", "data") + newc(file_fields(3, 2), "nm2", "x") + newc_trailer();
  const std::string odc_good = odc(file_fields(3, 2), "name", "data") + odc_trailer();
  const std::string bin_good = bin(file_fields(3, 2), "name", "data", false) + bin_trailer(false);
  for (const std::string *base : {&good, &odc_good, &bin_good}) {
    for (size_t i = 0; i < base->size(); ++i) {
      for (const char v : {'\0', 'x', '7', '\xff'}) {
        std::string bad = *base;
        bad[i] = v;
        const Result r = read_cpio(bad, i % 3 == 0 ? 1 : 0);
        EXPECT_TRUE(r.last_status == KOVO_EOF || r.last_status == KOVO_FATAL)
            << "byte " << i << " status " << r.last_status;
      }
    }
  }
}

// The limit is 1048576 bytes including the NUL. The odc field cannot reach it, since six octal
// digits end at 262143, so that row passes the limit and fails because the input is too short.
TEST(CpioReader, AbsurdNameSizesAreRefusedBeforeBuffering) {
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"newc ffffffff",
       [] {
         Fields f;
         f.namesize = 0xffffffff;
         return newc_header(f, "", 0) + "x";
       }()},
      {"newc 1 MiB + 1",
       [] {
         Fields f;
         f.namesize = 1048577;
         return newc_header(f, "", 0) + std::string(100, 'n');
       }()},
      {"odc 777777 is fine but truncated",
       [] {
         Fields f;
         f.namesize = 0777777;
         return odc_header(f, "", 0) + "x";
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_cpio(c.bytes);
    EXPECT_EQ(r.last_status, KOVO_FATAL);
    EXPECT_TRUE(r.entries.empty());
  }
  // The limit itself, with the errno and message.
  Fields f;
  f.namesize = 1048577;
  // More bytes follow than the name needs, so the failure can come only from the limit and not
  // from a short input. The message reports the declared size and the member's offset.
  const Result r = read_cpio(newc_header(f, "", 0) + std::string(1048580, 'n'));
  EXPECT_EQ(r.last_status, KOVO_FATAL);
  EXPECT_EQ(r.last_errno, KOVO_ERRNO_FILE_FORMAT);
  EXPECT_EQ(r.last_error,
            "Rejecting malformed cpio archive: name size 1048577 at offset 0 exceeds 1048576 bytes");
  // A name of exactly 1 MiB with its NUL is still read.
  const std::string long_name(1048575, 'n');
  const Result ok = read_cpio(newc(file_fields(), long_name, "d") + newc_trailer());
  EXPECT_EQ(ok.last_status, KOVO_EOF) << ok.last_error;
  ASSERT_EQ(ok.entries.size(), 1u);
  EXPECT_EQ(ok.entries[0].path, long_name);
}

TEST(CpioReader, AbsurdLinkTargetAndFileSizes) {
  Fields ln;
  ln.mode = 0120777;
  // The same 1 MiB limit applies to link targets, as they are collected whole before the entry is
  // returned. Ordinary file data has no such limit, which the second block shows with a size of
  // 8589934591.
  ln.filesize = 0xfffffff0;
  {
    const Result r = read_cpio(newc_header(ln, "l", 0) + "l\0" + std::string(64, 't'));
    EXPECT_EQ(r.last_status, KOVO_FATAL);
    EXPECT_EQ(r.last_errno, KOVO_ERRNO_FILE_FORMAT);
    EXPECT_EQ(r.last_error,
              "Rejecting malformed cpio archive: symbolic link target of 4294967280 bytes at "
              "offset 0 exceeds 1048576 bytes");
  }
  {
    // A huge declared size is read as far as the input goes, then fails.
    Fields f;
    f.filesize = 077777777777;
    const Result r =
        read_cpio(odc_header(f, "big", 0) + std::string("big\0", 4) + std::string(10000, 'd'), 1);
    EXPECT_EQ(r.last_status, KOVO_FATAL);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 077777777777);
    // What the failing read call had copied is not delivered.
    EXPECT_LE(r.entries[0].data.size(), 10000u);
    // Together the bounds allow up to 1808 of the 10000 bytes to be lost with the last read call.
    // The entry itself stays in the result with the size its header declared.
    EXPECT_GE(r.entries[0].data.size(), 8192u);
    EXPECT_EQ(r.entries[0].data_status, KOVO_FATAL);
    EXPECT_EQ(r.last_error, "Truncated cpio archive: member data is incomplete");
  }
}

TEST(CpioReader, EmptyNameIsReadNotCrashedOn) {
  Fields f;
  f.namesize = 0;
  // With no name the 110-byte header needs two bytes of padding to reach 112; then come the single
  // data byte and three more zeros. These are the six bytes placed between header and trailer.
  const Result r = read_cpio(newc_header(f, "", 1) + std::string("\0\0d\0\0\0", 6) + newc_trailer());
  EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "");
  EXPECT_EQ(r.entries[0].data, "d");
}

TEST(CpioReader, ReadErrorIsReportedAsItself) {
  const std::string bytes = newc(file_fields(), "abcd", std::string(300, 'x')) + newc_trailer();
  kovo_test::TestClient c;
  c.data = bytes;
  c.block_size = 16;
  // Header, name and padding end at byte 116 and the data runs to 416, so position 200 is in the
  // middle of the data: the header call succeeds and the failure reaches the caller through
  // kovo_read_data.
  c.fail_read_at = 200;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_cpio(a);
  ASSERT_EQ(c.open(a), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  char buf[512];
  ssize_t n;
  // Data that arrived before the failure may be delivered first, so the loop runs until the count
  // is no longer positive and n holds the final status.
  while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) {}
  EXPECT_EQ(n, KOVO_FATAL);
  // The client's own message must be kept. Reporting a truncated archive instead would hide that
  // the input source failed.
  EXPECT_NE(std::string(kovo_error_string(a)).find("Test client read failure"), std::string::npos)
      << kovo_error_string(a);
  kovo_read_finish(a);
}

// The second registration returns KOVO_OK like the first, and the archive still reads as one
// member and then the end.
TEST(CpioReader, RegisteringTwiceIsHarmless) {
  struct kovo *a = kovo_read_new();
  EXPECT_EQ(kovo_read_support_format_cpio(a), KOVO_OK);
  EXPECT_EQ(kovo_read_support_format_cpio(a), KOVO_OK);
  const std::string bytes = newc(file_fields(), "f", "x") + newc_trailer();
  ASSERT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
}

// Formats that only take a slot.
template <int N>
constexpr kovo_read_format_ops filler_ops = {.name = "filler"};

// Registers one filler for each N. Every filler_ops<N> is a separate object with its own address,
// so the registrations differ even though all have the same name.
template <int... N>
int fill_slots(struct kovo *a, std::integer_sequence<int, N...>) {
  // Failure codes are lower than KOVO_OK, so the minimum keeps the worst result and a single
  // failed registration is visible to the caller.
  int worst = KOVO_OK;
  ((worst = std::min(worst, detail::read_register_format(reinterpret_cast<struct kovo_read *>(a),
                                                         filler_ops<N>, nullptr))),
   ...);
  return worst;
}

TEST(CpioReader, NoSlotLeftIsAnError) {
  struct kovo *a = kovo_read_new();
  // Exactly as many fillers as there are slots, and all of them must fit. If one failed, the error
  // below could not be blamed on cpio being one format too many.
  ASSERT_EQ(fill_slots(a, std::make_integer_sequence<int, kovo_read_format_slots>{}), KOVO_OK);
  EXPECT_EQ(kovo_read_support_format_cpio(a), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a), "Not enough slots for format registration");
  kovo_read_finish(a);
}

// Checks the bids against the other readers: cpio must win with all formats registered, also for
// the binary layout, whose bid is the lower one.
TEST(CpioReader, ChosenAmongAllFormats) {
  const struct {
    const char *name;
    std::string bytes;
    int code;
  } cases[] = {
      {"newc", newc(file_fields(), "f", "x") + newc_trailer(), KOVO_FORMAT_CPIO_SVR4_NOCRC},
      {"odc", odc(file_fields(), "f", "x") + odc_trailer(), KOVO_FORMAT_CPIO_POSIX},
      {"bin", bin(file_fields(), "f", "x", true) + bin_trailer(true), KOVO_FORMAT_CPIO_BIN_BE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_read_new();
    kovo_read_support_format_all(a);
    ASSERT_EQ(kovo_read_open_memory(a, c.bytes.data(), c.bytes.size()), KOVO_OK);
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_OK);
    EXPECT_STREQ(kovo_entry_pathname(e), "f");
    // The code is read after the first header, since that call both selects the format and
    // determines the layout.
    EXPECT_EQ(kovo_format(a), c.code);
    EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
    kovo_read_finish(a);
  }
}
