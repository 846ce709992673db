// ISO9660 reader on images built byte by byte: the bid, primary names,
// the order of entries, hard links, multi-extent files, Joliet names and
// the choice of tree, Rock Ridge entries (NM, SL, PX, TF, PN, CE, RE/CL,
// ST), zisofs bodies, and hostile images: continuation loops, relocation
// loops, deep trees, absurd zisofs headers, truncation at every block and
// one byte per read. Interop with xorriso and genisoimage images is in the
// script test beside this one.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_iso_test.h"
#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace kovo_iso_test;

namespace {

// Builds ISO9660 images in memory, runs the reader over them and compares entries, messages and
// end status with exact values. A test fills an Image with directories and data keyed by block
// number, flattens it with bytes(), and hands the string to read_image, which copies headers and
// bodies into a Result that outlives the reader. Helpers such as plain_image and relocation_image
// give base images that a test may patch before flattening. The bid and option tests skip that
// path and call the format's operations through the private reader struct; the last test runs
// ktape on an image and inspects the disk.
struct Entry {
  std::string path;
  mode_t mode = 0;
  int64_t size = -1; // -1: unset
  unsigned nlink = 0;
  std::string symlink;
  std::string hardlink;
  int64_t mtime = 0;
  int64_t atime = 0;
  int64_t ctime = 0;
  // -1 means unset, as for size, so a real time of one second before 1970 would look the same.
  int64_t birthtime = -1;
  dev_t rdev = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string data;
  // Replaced by the body's status when reading the data ends in anything but EOF, so a warning
  // from either stage can show up here.
  int status = KOVO_OK; // of the header call
  // Length of each data block as the reader delivered it, kept so that a test can bound the size
  // of a single piece.
  std::vector<size_t> pieces;
};

struct Result {
  std::vector<Entry> entries;
  // Stays KOVO_OK only when the walk uses up its limit of 10000 headers, so a test can tell a
  // runaway walk from one that ended.
  int last = KOVO_OK; // the status that ended the walk (EOF on success)
  // Warnings land here too, and a later success does not clear it. A test that expects a warning
  // followed by more messages should search errors instead.
  std::string error;  // message of the last failing call
  std::string errors; // every message, one per line
  int format = 0;
  std::string format_name;

  // Returns the first entry with exactly this path, or null. The pointer goes into entries, so it
  // is good only while the Result lives and its vector is unchanged.
  const Entry *find(const std::string &p) const {
    for (const auto &e : entries)
      if (e.path == p) return &e;
    return nullptr;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> r;
    for (const auto &e : entries) r.push_back(e.path);
    return r;
  }
};

// Walks the whole image and copies out what the reader reports. read_size is how many bytes the
// memory source gives per read; small or odd values make fields straddle reads. options is a
// string such as "iso9660:!joliet", or null for the defaults.
Result read_image(const std::string &img, size_t read_size = 10240, const char *options = nullptr) {
  Result res;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_iso9660(a);
  if (options != nullptr) {
    // EXPECT is used here because ASSERT needs a function returning void; a failure is recorded
    // and the walk still runs.
    EXPECT_EQ(kovo_read_set_format_options(a, options), KOVO_OK);
  }
  EXPECT_EQ(kovo_read_open_memory2(a, img.data(), img.size(), read_size), KOVO_OK);
  // The bound turns a reader that never ends into a failed test instead of a hang. It must stay
  // above the longest good image, the chain of 1000 directories.
  for (int i = 0; i < 10000; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    // Messages of warnings are recorded as well; a warning still delivers an entry, so the code
    // below goes on to copy it.
    if (r != KOVO_OK && kovo_error_string(a) != nullptr) {
      res.error = kovo_error_string(a);
      res.errors += res.error + "\n";
    }
    if (r == KOVO_EOF || r == KOVO_FATAL || r == KOVO_FAILED) {
      res.last = r;
      break;
    }
    Entry x;
    x.status = r;
    // The accessor may give null, from which a std::string must not be built, so an absent name
    // becomes "". The symlink and hardlink fields are treated the same way.
    x.path = kovo_entry_pathname(e) ? kovo_entry_pathname(e) : "";
    x.mode = kovo_entry_mode(e);
    // Keeps "no size" apart from "size 0": a hard link is expected to have none, an empty file has
    // 0.
    x.size = kovo_entry_size_is_set(e) ? kovo_entry_size(e) : -1;
    x.nlink = kovo_entry_nlink(e);
    x.symlink = kovo_entry_symlink(e) ? kovo_entry_symlink(e) : "";
    x.hardlink = kovo_entry_hardlink(e) ? kovo_entry_hardlink(e) : "";
    x.mtime = kovo_entry_mtime(e);
    x.atime = kovo_entry_atime(e);
    x.ctime = kovo_entry_ctime(e);
    x.birthtime = kovo_entry_birthtime_is_set(e) ? kovo_entry_birthtime(e) : -1;
    x.rdev = kovo_entry_rdev(e);
    x.uid = kovo_entry_uid(e);
    x.gid = kovo_entry_gid(e);
    const void *buff;
    size_t len;
    int64_t off;
    int d;
    while ((d = kovo_read_data_block(a, &buff, &len, &off)) == KOVO_OK) {
      // Blocks carry their offset, and a hole before one is filled with zeros. With 4 bytes so far
      // and a block at offset 10, six NULs are added first, so data keeps the layout of the file.
      if (static_cast<int64_t>(x.data.size()) < off) x.data.resize(static_cast<size_t>(off), '\0');
      x.data.append(static_cast<const char *>(buff), len);
      x.pieces.push_back(len);
      // Stops runaway output once it passes 64 MiB. This leaves d at KOVO_OK, which the check
      // below accepts, so the entry's status is not changed by the cut.
      if (x.data.size() > (size_t{1} << 26)) break;
    }
    if (d != KOVO_EOF && d != KOVO_OK) {
      if (kovo_error_string(a) != nullptr) {
        res.error = kovo_error_string(a);
        res.errors += res.error + "\n";
      }
      x.status = d;
    }
    // Stored before the fatal check, so that a test can still look at the entry whose body failed
    // and at the data read up to then.
    res.entries.push_back(x);
    // A fatal body ends the walk, since the next header cannot be trusted to exist; after a
    // warning or a failed body the loop goes on to the next header.
    if (d == KOVO_FATAL) {
      res.last = d;
      break;
    }
  }
  // Taken after the walk, when the tree has been chosen, and before kovo_read_finish releases the
  // reader.
  res.format = kovo_format(a);
  res.format_name = kovo_format_name(a) ? kovo_format_name(a) : "";
  kovo_read_finish(a);
  return res;
}

// Returns the raw bid of the ISO9660 format on these bytes without reading a header. Going through
// the open call's normal choice of format would show just whether the bid won, not its value.
int bid_on(const std::string &bytes) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_iso9660(a);
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_read *r = reinterpret_cast<struct kovo_read *>(a);
  // ISO9660 is the one format registered here, so it is in slot 0. The current-format pointer is
  // set for the direct call and cleared again before the reader is finished.
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  kovo_read_finish(a);
  return bid;
}

// A plain image: root at 20 with README.TXT;1 (data at 30), DIR. (at 21)
// holding SUB (at 22), and an empty file.
Image plain_image() {
  Image img;
  // The lambda is called on the spot to build the record list. dots(self, parent) supplies "." and
  // ".." first; the root is its own parent, hence 20 twice.
  img.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("DIR.", 21, kBlock, kDir));
    // An empty file has no extent, so its block is 0. The trailing dot and ";1" are there to be
    // stripped: the expected path is EMPTY.
    r.push_back(record("EMPTY.;1", 0, 0, 0));
    r.push_back(record("README.TXT;1", 30, 6, 0));
    return r;
  }());
  img.dir(21, [] {
    auto r = dots(21, 20);
    r.push_back(record("SUB", 22, kBlock, kDir));
    return r;
  }());
  img.dir(22, dots(22, 21));
  img.put(30, "hello\n");
  return img;
}

// A Rock Ridge root: "." carries SP and the root's own attributes.
std::vector<std::string> rr_root(uint32_t self, const std::string &extra = "") {
  // The SP entry has to be in the "." record of the root, where a reader looks to learn that
  // system use fields are present. Without it the NM and PX entries of the other records would not
  // count.
  return dots(self, self, SP() + PX(040755, 3) + extra);
}

} // namespace

/* ---- bid --------------------------------------------------------------- */

TEST(Iso9660Reader, Bid) {
  // One good image is the base of the cases below, each of which breaks a single thing, so a wrong
  // bid points at one check.
  const std::string good = plain_image().bytes();
  auto with = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  std::string no_terminator = good;
  // The primary descriptor is block 16 and the terminator block 17; zeroing the latter leaves a
  // descriptor list without an end.
  no_terminator.replace(17 * kBlock, kBlock, std::string(kBlock, '\0'));
  std::string low_root = good;
  // The root's directory record starts at byte 156 of the primary descriptor and its block number
  // is at offset 2 within it, stored in both byte orders. Block 16 would place the root on top of
  // the descriptor itself.
  both32(low_root, 16 * kBlock + 156 + 2, 16);
  // -1 is the answer when the input is too short to judge: 49151 bytes is one short of 24 blocks
  // of 2048. Input that is long enough but fails a check gives 0. In the primary descriptor, byte
  // 0 is the type, bytes 1 to 5 are "CD001", and byte 156 is the root record's length, which must
  // be 34.
  const struct {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"plain image", good, 48},
      {"too short for the descriptors", good.substr(0, 49151), -1},
      {"not CD001", with(16 * kBlock + 1, 'X'), 0},
      {"unknown descriptor type", with(16 * kBlock, 7), 0},
      {"no terminator", no_terminator, 0},
      {"root at block 16", low_root, 0},
      {"wrong root record length", with(16 * kBlock + 156, 33), 0},
      {"primary with bytes in a reserved field", with(16 * kBlock + 90, 1), 0},
      {"zeros", std::string(65536, '\0'), 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bid_on(c.bytes), c.want);
  }
}

// Calls the option handler directly to see its return codes. "Rockridge" with a null value is
// accepted, so the capital does not matter and a value is not required; a key the handler does not
// know gives a warning instead of a failure.
TEST(Iso9660Reader, OptionsAreCheckedAndUnknownKeysWarn) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_iso9660(a);
  struct kovo_read *r = reinterpret_cast<struct kovo_read *>(a);
  r->format = &r->formats[0];
  for (const char *v : {"off", "ignore", "disable", "0", "1", "on"})
    EXPECT_EQ(r->formats[0].ops->options(r, "joliet", v), KOVO_OK);
  EXPECT_EQ(r->formats[0].ops->options(r, "Rockridge", nullptr), KOVO_OK);
  EXPECT_EQ(r->formats[0].ops->options(r, "zisofs", "1"), KOVO_WARN);
  r->format = nullptr;
  kovo_read_finish(a);
}

/* ---- primary tree ------------------------------------------------------ */

TEST(Iso9660Reader, PrimaryNamesOrderAndDefaults) {
  const Result r = read_image(plain_image().bytes());
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  // The directories lie in blocks 20 to 22 and the file data in 30, so directories come first, a
  // parent before its child. The version suffix ";1" and the trailing dots are gone from the
  // names.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "DIR", "DIR/SUB", "EMPTY", "README.TXT"}));
  EXPECT_EQ(r.format, KOVO_FORMAT_ISO9660);
  EXPECT_EQ(r.format_name, "ISO9660");
  const Entry &root = r.entries[0];
  // Without Rock Ridge the image stores no permissions, so the reader makes them up: 0700 for
  // directories and, further down, 0400 for files.
  EXPECT_EQ(root.mode, mode_t{040700});
  EXPECT_EQ(root.nlink, 3u); // 2 + one subdirectory
  EXPECT_EQ(r.find("DIR")->nlink, 3u);
  EXPECT_EQ(r.find("DIR/SUB")->nlink, 2u);
  const Entry *f = r.find("README.TXT");
  EXPECT_EQ(f->mode, mode_t{0100400});
  EXPECT_EQ(f->data, "hello\n");
  EXPECT_EQ(f->size, 6);
  EXPECT_EQ(f->mtime, kDate7Default);
  EXPECT_EQ(f->nlink, 1u);
  EXPECT_EQ(r.find("EMPTY")->size, 0);
}

// The seventh byte of a record date counts quarter hours east of UTC, and UTC is the local time
// minus that. Offset 4 is 60 minutes, so 00:59:59 on 1 January becomes 23:59:59 on 31 December;
// offset -23 is -345 minutes, so 18:14:59 plus 5:45 gives the same second. The values -48 and 52
// themselves are already outside what is applied.
TEST(Iso9660Reader, DatesTakeTheirZoneOffset) {
  const struct {
    const char *name;
    std::string date;
    int64_t want;
  } cases[] = {
      {"UTC", date7(1999, 12, 31, 23, 59, 59, 0), 946684799},
      {"UTC+1 (offset 4)", date7(2000, 1, 1, 0, 59, 59, 4), 946684799},
      {"UTC-5:45 (offset -23)", date7(1999, 12, 31, 18, 14, 59, -23), 946684799},
      {"offset 52 is not applied", date7(1999, 12, 31, 23, 59, 59, 52), 946684799},
      {"offset -48 is not applied", date7(1999, 12, 31, 23, 59, 59, -48), 946684799},
      {"leap day", date7(2000, 2, 29, 0, 0, 0, 0), 951782400},
      {"month 13 normalises", date7(1999, 13, 1, 0, 0, 0, 0), 946684800},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    img.dir(20, [&] {
      auto r = dots(20, 20);
      r.push_back(record("F", 30, 1, 0, "", c.date));
      return r;
    }());
    img.put(30, "x");
    const Result r = read_image(img.bytes());
    ASSERT_NE(r.find("F"), nullptr) << r.error;
    EXPECT_EQ(r.find("F")->mtime, c.want);
  }
}

// Without Rock Ridge, the extent's block number is a file's identity. A and B both name block 30,
// so the first one returned carries the data and the second becomes a link to it; C has its own
// block and stays separate.
TEST(Iso9660Reader, RecordsSharingAnExtentAreHardLinks) {
  Image img;
  img.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("A", 30, 4, 0));
    r.push_back(record("B", 30, 4, 0));
    r.push_back(record("C", 31, 4, 0));
    return r;
  }());
  img.put(30, "aaaa");
  img.put(31, "cccc");
  const Result r = read_image(img.bytes());
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "A", "B", "C"}));
  // The count comes from how many records share the extent, as a plain ISO9660 record has no link
  // count of its own.
  EXPECT_EQ(r.find("A")->nlink, 2u);
  EXPECT_EQ(r.find("A")->data, "aaaa");
  EXPECT_EQ(r.find("B")->hardlink, "A");
  // A hard link has no size at all and no body, which read_image shows as -1 and "". A size of 0
  // here would claim an empty file.
  EXPECT_EQ(r.find("B")->size, -1);
  EXPECT_EQ(r.find("B")->data, "");
  EXPECT_EQ(r.find("C")->data, "cccc");
  EXPECT_EQ(r.find("C")->nlink, 1u);
}

TEST(Iso9660Reader, MultiExtentFileIsOneEntry) {
  Image img;
  img.dir(20, [] {
    auto r = dots(20, 20);
    // kMulti says that another record of the same file follows; the first record without it closes
    // the file. The extents need not be adjacent: block 32 is skipped.
    r.push_back(record("BIG", 30, kBlock, kMulti));
    r.push_back(record("BIG", 31, kBlock, kMulti));
    r.push_back(record("BIG", 33, 5, 0));
    r.push_back(record("NEXT", 34, 2, 0));
    return r;
  }());
  img.put(30, std::string(kBlock, '1'));
  img.put(31, std::string(kBlock, '2'));
  img.put(32, "junk between extents");
  img.put(33, "three");
  img.put(34, "nx");
  // 700 does not divide 2048, so extents begin and end in the middle of reads, and the junk block
  // has to be skipped by count and not by read.
  const Result r = read_image(img.bytes(), 700);
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "BIG", "NEXT"}));
  // The sizes of the three records are added up: 2048 + 2048 + 5 = 4101.
  EXPECT_EQ(r.find("BIG")->size, 2 * kBlock + 5);
  EXPECT_EQ(r.find("BIG")->data, std::string(kBlock, '1') + std::string(kBlock, '2') + "three");
  EXPECT_EQ(r.find("NEXT")->data, "nx");
}

TEST(Iso9660Reader, DataBehindThePositionIsSkippedWithAWarning) {
  // The file's data lies before the directory that names it.
  Image img;
  img.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("D", 25, kBlock, kDir));
    return r;
  }());
  // By the time directory D at block 25 has been read and F is known, the stream is already past
  // block 21, and this reader does not go back.
  img.put(21, "early");
  img.dir(25, [] {
    auto r = dots(25, 20);
    r.push_back(record("F", 21, 5, 0));
    return r;
  }());
  const Result r = read_image(img.bytes());
  ASSERT_NE(r.find("D/F"), nullptr) << r.errors;
  // The file is still listed, with a warning and an empty body, and the walk goes on to a normal
  // end; misplaced data costs one file, not the archive.
  EXPECT_EQ(r.find("D/F")->status, KOVO_WARN);
  EXPECT_EQ(r.find("D/F")->data, "");
  EXPECT_NE(r.errors.find("Ignoring out-of-order file @"), std::string::npos) << r.errors;
  EXPECT_EQ(r.last, KOVO_EOF);
}

/* ---- Joliet ------------------------------------------------------------ */

Image joliet_image(bool rock_ridge) {
  Image img;
  img.dir(20, [&] {
    auto r = rock_ridge ? rr_root(20) : dots(20, 20);
    // Both trees name the same extent, so the data is equal whichever is used and the path alone
    // tells which tree was read. Rock Ridge entries go in the primary tree only.
    r.push_back(record("LONGNA~1.;1", 30, 3, 0, rock_ridge ? PX(0100644) + NM(0, "rr-name") : ""));
    return r;
  }());
  // Gives the image a second root, at block 24, for the Joliet tree.
  img.joliet_root_lba = 24;
  img.dir(24, [] {
    auto r = dots(24, 24);
    // "Long name é 😀;1": a surrogate pair for the emoji.
    r.push_back(record(ucs2(u"Long name \u00e9 \U0001F600;1"), 30, 3, 0));
    return r;
  }());
  img.put(30, "abc");
  return img;
}

// Fixes the order of preference: Rock Ridge if present and enabled, then Joliet, then the bare
// primary names. Each case removes one choice and checks which name comes up next.
TEST(Iso9660Reader, JolietNamesAreUtf8AndRockRidgeWins) {
  {
    SCOPED_TRACE("Joliet only");
    const Result r = read_image(joliet_image(false).bytes());
    ASSERT_EQ(r.last, KOVO_EOF) << r.error;
    // The Joliet name keeps its ";1", unlike a primary name. The surrogate pair must become one
    // four-byte UTF-8 sequence, f0 9f 98 80, not two of three bytes.
    EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "Long name \xc3\xa9 \xf0\x9f\x98\x80;1"}));
    EXPECT_EQ(r.format_name, "ISO9660");
  }
  {
    SCOPED_TRACE("Joliet switched off");
    const Result r = read_image(joliet_image(false).bytes(), 10240, "iso9660:!joliet");
    EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "LONGNA~1"}));
  }
  {
    SCOPED_TRACE("Rock Ridge and Joliet");
    const Result r = read_image(joliet_image(true).bytes());
    EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "rr-name"}));
    EXPECT_EQ(r.format, KOVO_FORMAT_ISO9660_ROCKRIDGE);
    EXPECT_EQ(r.format_name, "ISO9660 with Rockridge extensions");
    EXPECT_EQ(r.find("rr-name")->data, "abc");
  }
  {
    SCOPED_TRACE("rockridge given without a value");
    // Turning Rock Ridge off leaves Joliet on, so the result is the Joliet name and not LONGNA~1,
    // and the reported format drops back to plain ISO9660.
    const Result r = read_image(joliet_image(true).bytes(), 10240, "iso9660:!rockridge");
    EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "Long name \xc3\xa9 \xf0\x9f\x98\x80;1"}));
    EXPECT_EQ(r.format, KOVO_FORMAT_ISO9660);
  }
}

/* ---- Rock Ridge -------------------------------------------------------- */

// One Rock Ridge file record with system use `su` in a root with SP.
Result rr_file(const std::string &su, const std::string &data = "x") {
  Image img;
  // The root holds a single record, so the file is always expected as entry 1 after the root as
  // entry 0. Tests use that index because the path is often the very thing that varies.
  img.dir(20, [&] {
    auto r = rr_root(20);
    r.push_back(record("F", 30, static_cast<uint32_t>(data.size()), 0, su));
    return r;
  }());
  img.put(30, data);
  return read_image(img.bytes());
}

// Flag 1 in an NM entry says the name goes on in the next one; 2 stands for the current and 4 for
// the parent directory. A new NM after a finished one replaces the name instead of adding to it.
// Names with slashes or ".." come through as stored: the reader does not alter them, and the
// extraction test at the end checks that ktape refuses them.
TEST(Iso9660Reader, RockRidgeNames) {
  const struct {
    const char *name;
    std::string su;
    std::string want;
  } cases[] = {
      {"one NM", NM(0, "hello"), "hello"},
      {"NM continued", NM(1, "hel") + NM(0, "lo"), "hello"},
      {"NM restarted after a finished one", NM(0, "old") + NM(0, "new"), "new"},
      {"NM with a NUL", NM(0, std::string("ab\0cd", 5)), "ab"},
      {"NM current", NM(2, ""), "."},
      {"NM parent", NM(4, ""), ".."},
      {"NM with a slash inside", NM(0, "a/../../b"), "a/../../b"},
      {"NM of unknown flags", NM(0x40, "zz"), "."},
      {"NM of wrong version keeps the ISO name", susp("NM", std::string("\0xx", 3), 2), "F"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // PX comes first to make the record a regular file; an entry that fails its checks must leave
    // that as it is.
    const Result r = rr_file(PX(0100644) + c.su);
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[1].path, c.want);
  }
}

// A component is a flag and a text: 1 continued, 2 ".", 4 "..", 8 "/", 0x10 "ROOT". A slash goes
// between components except after the root or after a continued one, so {8}{etc} is "/etc" and
// {1,lo}{0,ng}{0,x} is "long/x". The same rule has to hold across two SL entries, where the state
// of the last component is carried over. The ROOT flag throws away the text before it.
TEST(Iso9660Reader, RockRidgeSymlinkTargets) {
  const struct {
    const char *name;
    std::string su;
    std::string want;
  } cases[] = {
      {"usr/lib", SL(0, {{0, "usr"}, {0, "lib"}}), "usr/lib"},
      {"absolute /etc", SL(0, {{8, ""}, {0, "etc"}}), "/etc"},
      {"parent ../x", SL(0, {{4, ""}, {0, "x"}}), "../x"},
      {"current ./x", SL(0, {{2, ""}, {0, "x"}}), "./x"},
      {"continued component", SL(0, {{1, "lo"}, {0, "ng"}, {0, "x"}}), "long/x"},
      {"continued SL entries", SL(1, {{0, "a"}}) + SL(0, {{0, "b"}}), "a/b"},
      {"continued after the root", SL(1, {{8, ""}}) + SL(0, {{0, "b"}}), "/b"},
      {"component split across SL entries", SL(1, {{1, "a"}}) + SL(0, {{0, "b"}}), "ab"},
      {"root flag", SL(0, {{0, "x"}, {0x10, ""}, {0, "y"}}), "ROOT/y"},
      {"short component ends the entry", SL(0, {{0, "ok"}}) + std::string(), "ok"},
      {"bad SL flags", SL(2, {{0, "x"}}), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = rr_file(PX(0120777) + c.su, "");
    ASSERT_EQ(r.entries.size(), 2u) << r.error;
    EXPECT_EQ(r.entries[1].symlink, c.want);
    // The file type comes from PX, so the entry stays a symbolic link even when its SL was refused
    // and the target is empty.
    EXPECT_EQ(r.entries[1].mode, mode_t{0120777});
  }
}

TEST(Iso9660Reader, RockRidgeAttributes) {
  {
    SCOPED_TRACE("PX of 36 bytes keeps the extent number");
    // The 36-byte form of PX has no serial number. The reader must then go on identifying the file
    // by its extent, and still find its data in block 30.
    const Result r = rr_file(PX(0100640, 1, 1000, 100));
    const Entry &e = r.entries.at(1);
    EXPECT_EQ(e.mode, mode_t{0100640});
    EXPECT_EQ(e.uid, 1000u);
    EXPECT_EQ(e.gid, 100u);
    EXPECT_EQ(e.data, "x");
  }
  {
    SCOPED_TRACE("TF with modification and access");
    // The flag bits say which dates follow, in bit order: 0x06 is modification (0x02) and then
    // access (0x04). Dates not given in TF keep their earlier value, here the record's own date
    // for ctime, and birthtime stays unset.
    const Result r = rr_file(PX(0100644) + TF(0x06, date7(2001, 2, 3, 4, 5, 6) + date7(2002, 2, 3, 4, 5, 6)));
    const Entry &e = r.entries.at(1);
    EXPECT_EQ(e.mtime, 981173106);
    EXPECT_EQ(e.atime, 1012709106);
    EXPECT_EQ(e.ctime, kDate7Default);
    EXPECT_EQ(e.birthtime, -1);
  }
  {
    SCOPED_TRACE("TF long form with creation and change");
    // 0x80 selects the long form, 0x01 is creation and 0x08 change. A long date is 16 digits, down
    // to hundredths of a second, plus a zone byte; the explicit length 17 is needed to keep that
    // final NUL.
    const Result r = rr_file(PX(0100644) + TF(0x89, std::string("1999123123595900\0", 17) +
                                                        std::string("2000010100000000\0", 17)));
    const Entry &e = r.entries.at(1);
    EXPECT_EQ(e.birthtime, 946684799);
    EXPECT_EQ(e.ctime, 946684800);
    EXPECT_EQ(e.mtime, kDate7Default);
  }
  {
    SCOPED_TRACE("PN device");
    // With a high half of 0, the low half is expected unchanged as the device number.
    const Result r = rr_file(PX(020644) + PN(0, 0x0103), "");
    EXPECT_EQ(r.entries.at(1).rdev, dev_t{0x0103});
  }
  {
    SCOPED_TRACE("ST ends Rock Ridge");
    // ST stands before NM, so the name after it must not be read and the ISO name F remains.
    const Result r = rr_file(ST() + NM(0, "ignored"));
    EXPECT_EQ(r.entries.at(1).path, "F");
  }
}

// When PX carries a serial number, that is the identity and not the extent. Both records have
// serial 77 but different blocks, so the second is a link to the first and the "--" in block 31 is
// not returned.
TEST(Iso9660Reader, SerialNumbersMakeHardLinks) {
  Image img;
  img.dir(20, [] {
    auto r = rr_root(20);
    r.push_back(record("A", 30, 2, 0, PX(0100644, 2, 0, 0, 77) + NM(0, "a")));
    r.push_back(record("B", 31, 2, 0, PX(0100644, 2, 0, 0, 77) + NM(0, "b")));
    return r;
  }());
  img.put(30, "ab");
  img.put(31, "--");
  const Result r = read_image(img.bytes());
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  EXPECT_EQ(r.find("a")->data, "ab");
  EXPECT_EQ(r.find("b")->hardlink, "a");
}

/* ---- continuation areas ------------------------------------------------- */

TEST(Iso9660Reader, ContinuationAreaCarriesTheName) {
  Image img;
  img.dir(20, [] {
    auto r = rr_root(20);
    // CE gives block, offset and size of more system use data. NM has the continued flag, so the
    // name is joined across the gap between the record and block 21.
    r.push_back(record("F", 30, 1, 0, PX(0100644) + NM(1, "from-") + CE(21, 100, 40)));
    return r;
  }());
  std::string ce(kBlock, '\0');
  // The two entries take 21 + 12 = 33 bytes of the 40 that CE announces; the zeros after them must
  // end the parsing quietly.
  const std::string area = NM(0, "the-continuation") + TF(0x02, date7(2010, 1, 1, 0, 0, 0));
  ce.replace(100, area.size(), area);
  img.put(21, ce);
  img.put(30, "x");
  // One byte per read forces the reader to gather both the directory block and the continuation
  // block itself.
  const Result r = read_image(img.bytes(), 1);
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  ASSERT_NE(r.find("from-the-continuation"), nullptr) << r.paths().size();
  EXPECT_EQ(r.find("from-the-continuation")->mtime, 1262304000);
}

TEST(Iso9660Reader, BadContinuationAreasAreRefused) {
  // The cases fail for different reasons but share this message, so a refusal elsewhere in the
  // reader would not pass for one of them.
  const std::string msg = "Invalid location in SUSP \"CE\" extension";
  // A continuation area at 21:`first` whose own CE (at `again` in the
  // block) names another.
  auto chained = [](uint32_t first, const std::string &again) {
    Image img;
    img.dir(20, [&] {
      auto r = rr_root(20);
      // A CE entry is 28 bytes long, so an area of 28 holds exactly one further CE and nothing
      // else.
      r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(21, first, 28)));
      return r;
    }());
    std::string b(kBlock, '\0');
    b.replace(0, again.size(), again);
    img.put(21, b);
    img.put(30, "x");
    return img.bytes();
  };
  // Fan-out: every area names two later areas in the same block.
  std::string fan(kBlock, '\0');
  // The 36 areas of 56 bytes fill 2016 of the block's 2048 bytes. Both CEs of area i name area i +
  // 1, so following every pointer would visit area i 2^i times, 2^35 for the last. Moving forward
  // within the block is therefore not enough to keep the work bounded.
  for (uint32_t i = 0; i < 36; ++i) {
    const std::string two = CE(21, 56 * (i + 1), 56) + CE(21, 56 * (i + 1), 56);
    fan.replace(56 * i, two.size(), two);
  }
  Image fan_img;
  fan_img.dir(20, [] {
    auto r = rr_root(20);
    r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(21, 0, 56)));
    return r;
  }());
  fan_img.put(21, fan);
  fan_img.put(30, "x");

  Image behind;
  behind.dir(20, [] {
    auto r = rr_root(20);
    // Block 19 lies before the root directory at 20, which the stream has already passed when this
    // record is parsed.
    r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(19, 0, 28)));
    return r;
  }());
  behind.put(30, "x");
  Image beyond_block;
  beyond_block.dir(20, [] {
    auto r = rr_root(20);
    // 2000 + 100 = 2100 runs over the 2048 bytes of the block; an area may not continue into the
    // next one.
    r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(21, 2000, 100)));
    return r;
  }());
  beyond_block.put(30, "x");
  Image overflow;
  overflow.dir(20, [] {
    auto r = rr_root(20);
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, which would look like a small end inside the
    // block. The bound must be checked without that wrap.
    r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(21, 0xFFFFFFF0u, 0x20)));
    return r;
  }());
  overflow.put(30, "x");
  Image after_data;
  after_data.dir(20, [] {
    auto r = rr_root(20);
    // The area is in block 31 and the file's data in 30. The name has to be known before the entry
    // is returned, so an area that comes after the data is of no use.
    r.push_back(record("F", 30, 1, 0, PX(0100644) + CE(31, 0, 28)));
    return r;
  }());
  after_data.put(30, "x");

  const struct {
    const char *name;
    std::string img;
  } cases[] = {
      {"area points at itself", chained(0, CE(21, 0, 28))},
      {"area points back into its block", chained(28, std::string(28, '\0') + CE(21, 0, 28))},
      {"area behind the position", behind.bytes()},
      {"area past the end of its block", beyond_block.bytes()},
      {"offset and size overflow", overflow.bytes()},
      {"area after the file's data", after_data.bytes()},
      {"fan-out beyond the chain limit", fan_img.bytes()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_image(c.img);
    EXPECT_EQ(r.last, KOVO_FATAL);
    EXPECT_EQ(r.error, msg);
  }
}

/* ---- relocated directories --------------------------------------------- */

// root(20) -> a(21) -> CL placeholder "moved" pointing at 23;
// root -> rr_moved(22) -> moved(23, RE) holding "inner.txt" (data at 30).
Image relocation_image(uint32_t cl_target = 23, bool cl_inside_target = false, bool second_cl = false) {
  Image img;
  img.dir(20, [] {
    auto r = rr_root(20);
    r.push_back(record("A", 21, kBlock, kDir, PX(040755) + NM(0, "a")));
    r.push_back(record("RR_MOVED", 22, kBlock, kDir, PX(040755) + NM(0, "rr_moved")));
    return r;
  }());
  img.dir(21, [&] {
    auto r = dots(21, 20);
    // The placeholder is a plain record with no extent and no directory flag; CL alone says where
    // the real directory is. second_cl adds another placeholder for the same target.
    r.push_back(record("MOVED", 0, 0, 0, PX(040755) + NM(0, "moved") + CL(cl_target)));
    if (second_cl) r.push_back(record("AGAIN", 0, 0, 0, PX(040755) + NM(0, "again") + CL(cl_target)));
    return r;
  }());
  img.dir(22, [] {
    auto r = dots(22, 20);
    // RE marks the directory as moved here from elsewhere, so it should be listed at its
    // placeholder and not under rr_moved.
    r.push_back(record("MOVED", 23, kBlock, kDir, PX(040755) + NM(0, "moved") + RE()));
    return r;
  }());
  img.dir(23, [&] {
    auto r = dots(23, 22);
    r.push_back(record("INNER.TXT", 30, 5, 0, PX(0100644) + NM(0, "inner.txt")));
    // This placeholder sits in block 23 and points at block 23, which would make the directory its
    // own child.
    if (cl_inside_target) r.push_back(record("LOOP", 0, 0, 0, PX(040755) + NM(0, "loop") + CL(23)));
    return r;
  }());
  img.put(30, "inner");
  return img;
}

TEST(Iso9660Reader, RelocatedDirectoryReturnsToItsPlace) {
  const Result r = read_image(relocation_image().bytes());
  ASSERT_EQ(r.last, KOVO_EOF) << r.error;
  // Neither rr_moved nor anything below it is listed under that name: once its one child has been
  // taken away it is left out.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "a", "a/moved", "a/moved/inner.txt"}));
  EXPECT_EQ(r.find("a/moved/inner.txt")->data, "inner");
  EXPECT_EQ(r.find(".")->nlink, 3u); // a only: rr_moved is gone
  EXPECT_EQ(r.find("a")->nlink, 3u);
}

TEST(Iso9660Reader, RelocationCannotLoop) {
  {
    SCOPED_TRACE("CL from inside its own target");
    const Result r = read_image(relocation_image(23, true).bytes());
    // The first CL moves the directory; the loop one finds it taken.
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    // A target can be claimed once, so the second placeholder is dropped without a message and the
    // walk ends normally.
    EXPECT_EQ(r.find("a/moved/loop"), nullptr);
  }
  {
    SCOPED_TRACE("only CL points inside the target");
    Image img = relocation_image(23, true);
    // Replaces block 21 with an empty directory. The one CL left is inside the directory it would
    // move, so there is no outside place to attach it to and the walk must fail instead of waiting
    // for one.
    img.dir(21, dots(21, 20)); // drop the good CL
    const Result r = read_image(img.bytes());
    EXPECT_EQ(r.last, KOVO_FATAL);
    EXPECT_EQ(r.error, "Invalid Rockridge RE and CL");
  }
  {
    SCOPED_TRACE("two CLs for one target");
    const Result r = read_image(relocation_image(23, false, true).bytes());
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    EXPECT_EQ(r.paths(), (std::vector<std::string>{".", "a", "a/moved", "a/moved/inner.txt"}));
  }
  {
    SCOPED_TRACE("CL at something that is not relocated");
    // Block 21 is the directory "a", which has no RE. The placeholder is ignored, and the
    // relocated directory, claimed by nobody, is listed where it physically lies.
    const Result r = read_image(relocation_image(21).bytes());
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    EXPECT_NE(r.find("rr_moved/moved/inner.txt"), nullptr);
  }
}

TEST(Iso9660Reader, EntryInADirectoryNeverReturnedIsAnError) {
  // rr_moved holds a directory its record does not flag as one (only PX
  // says so), so rr_moved counts no subdirectory and is not returned, and
  // neither is the relocated directory; its subdirectory cannot wait for it.
  Image img;
  img.dir(20, [] {
    auto r = rr_root(20);
    r.push_back(record("RR_MOVED", 22, kBlock, kDir, PX(040755) + NM(0, "rr_moved")));
    return r;
  }());
  img.dir(22, [] {
    auto r = dots(22, 20);
    // The record's flags are 0 while PX says directory. The two must differ for this case: the
    // link count of rr_moved is taken from the flag and the type from PX.
    r.push_back(record("R", 23, kBlock, 0, PX(040755) + NM(0, "r") + RE()));
    return r;
  }());
  img.dir(23, [] {
    auto r = dots(23, 22);
    r.push_back(record("S", 24, kBlock, kDir, PX(040755) + NM(0, "s")));
    return r;
  }());
  img.dir(24, dots(24, 23));
  const Result r = read_image(img.bytes());
  EXPECT_EQ(r.last, KOVO_FATAL);
  EXPECT_EQ(r.error, "Directory of entry s is never returned");
}

TEST(Iso9660Reader, DepthIsCapped) {
  // A chain of directories, one per block.
  auto chain = [](int depth) {
    Image img;
    for (int i = 0; i < depth; ++i) {
      // Directory i is in block 20 + i and its parent one block before; the root is its own
      // parent. The last one holds nothing but its dots.
      const uint32_t self = 20 + i;
      auto r = dots(self, i == 0 ? self : self - 1);
      if (i + 1 < depth) r.push_back(record("D", self + 1, kBlock, kDir));
      img.dir(self, r);
    }
    return img.bytes();
  };
  {
    // The root counts as one of the thousand, so the deepest directory is 999 steps below it, and
    // all of them are returned.
    const Result r = read_image(chain(1000));
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    EXPECT_EQ(r.entries.size(), 1000u);
  }
  {
    const Result r = read_image(chain(1002));
    EXPECT_EQ(r.last, KOVO_FATAL);
    EXPECT_EQ(r.error, "Directory structure is deeper than 1000 levels");
  }
}

/* ---- zisofs ------------------------------------------------------------ */

Result zisofs_file(const std::string &body, uint8_t log2, uint32_t size, size_t read_size = 10240) {
  // Puts one zisofs file named z in the image and a plain one behind it. The record's size is that
  // of the compressed body, while ZF carries the block size as a power of two and the uncompressed
  // size. "after" shows whether the reader came out of the body at the right place.
  Image img;
  img.dir(20, [&] {
    auto r = rr_root(20);
    r.push_back(
        record("Z", 30, static_cast<uint32_t>(body.size()), 0, PX(0100644) + NM(0, "z") + ZF(log2, size)));
    // Picks the first block certain to be past the body. A body of 5000 bytes fills blocks 30 to
    // 32, and 30 + 5000 / 2048 + 1 = 33.
    r.push_back(record("AFTER", 30 + static_cast<uint32_t>(body.size() / kBlock) + 1, 5, 0,
                       PX(0100644) + NM(0, "after")));
    return r;
  }());
  img.put(30, body);
  img.put(30 + static_cast<uint32_t>(body.size() / kBlock) + 1, "after");
  return read_image(img.bytes(), read_size);
}

TEST(Iso9660Reader, ZisofsFilesAreDecompressed) {
  std::string data;
  // 100000 bytes make three blocks of 32768 and a last one of 1696, so full and partial blocks are
  // both covered.
  for (int i = 0; data.size() < 100000; ++i) data += "line " + std::to_string(i) + "\n";
  data.resize(100000);
  // With one byte per read, the header, the pointer table and each zlib stream arrive in fragments
  // and have to be assembled; 333 gives cuts at changing positions.
  for (size_t read_size : {size_t{10240}, size_t{1}, size_t{333}}) {
    SCOPED_TRACE(read_size);
    const Result r = zisofs_file(zisofs_body(data, 15), 15, 100000, read_size);
    ASSERT_EQ(r.last, KOVO_EOF) << r.error;
    const Entry *z = r.find("z");
    // The entry's size is the uncompressed one from ZF, not the length stored in the directory
    // record.
    EXPECT_EQ(z->size, 100000);
    EXPECT_EQ(z->data, data);
    for (size_t p : z->pieces) EXPECT_LE(p, 32768u);
    EXPECT_EQ(r.find("after")->data, "after");
  }
  {
    SCOPED_TRACE("empty blocks are zeros, the last one only up to the size");
    // The last 'a' is in the second block, so the third block and the 1696 bytes of the fourth are
    // zeros. An empty block has equal start and end pointers and no stream, and the reader must
    // produce its zeros itself.
    const std::string zeros = std::string(40000, 'a') + std::string(60000, '\0');
    const Result r = zisofs_file(zisofs_body(zeros, 15), 15, 100000);
    ASSERT_EQ(r.last, KOVO_EOF) << r.error;
    EXPECT_EQ(r.find("z")->data, zeros);
    EXPECT_EQ(r.find("z")->data.size(), 100000u);
  }
  // Larger blocks change the pointer count: 2^16 needs two blocks for the data and 2^17 holds it
  // in one.
  for (int log2 : {16, 17}) {
    SCOPED_TRACE(log2);
    const Result r = zisofs_file(zisofs_body(data, log2), static_cast<uint8_t>(log2), 100000);
    ASSERT_EQ(r.last, KOVO_EOF) << r.error;
    EXPECT_EQ(r.find("z")->data, data);
  }
}

TEST(Iso9660Reader, BadZisofsBodiesFail) {
  const std::string data(50000, 'q');
  // The body is a 16-byte header, then one pointer per block plus a final one, then the streams.
  // Here 50000 bytes need two blocks and three pointers, so the first stream starts at 16 + 12 =
  // 28.
  const std::string good = zisofs_body(data, 15);
  auto patched = [&](size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  // A gap before the first block.
  std::string gap = good;
  // The first pointer now says 29 where the table ends at 28.
  le32(gap, 16, 16 + 12 + 1);
  // A block whose zlib stream ends before the block does.
  std::string trailing = zisofs_body(std::string(10, 'q'), 15);
  // Ten bytes are one block with pointers at 16 and 20. Raising the second by three makes the
  // block include "xyz", which comes after the end of its zlib stream.
  le32(trailing, 20, static_cast<uint32_t>(trailing.size()) + 3);
  trailing += "xyz";
  const struct {
    const char *name;
    std::string body;
    uint8_t log2;
    uint32_t size;
    const char *error;
  } cases[] = {
      {"header size byte not 4", patched(12, 5), 15, 50000, "Illegal zisofs file body"},
      {"bad magic", patched(0, 0), 15, 50000, "Illegal zisofs file body"},
      {"size differs from ZF", good, 15, 50001, "Illegal zisofs file body"},
      {"block size 2^14", zisofs_body(data, 14), 14, 50000, "Illegal zisofs file body"},
      {"block size 2^18", zisofs_body(data, 18), 18, 50000, "Illegal zisofs file body"},
      {"absurd size with a small body", good, 15, 0xFFFFFFFFu, "Illegal zisofs file body"},
      {"gap before the first block", gap, 15, 50000, "Illegal zisofs block pointers(cannot seek)"},
      {"bytes after a block's stream", trailing, 15, 10,
       "Illegal zisofs block: data after the end of its zlib stream"},
      {"corrupt zlib data", patched(16 + 12 + 5, 0x55), 15, 50000, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = zisofs_file(c.body, c.log2, c.size);
    EXPECT_EQ(r.last, KOVO_FATAL);
    // A null error means that the text is not compared; the corrupt stream can be noticed at more
    // than one stage of inflation.
    if (c.error != nullptr) {
      EXPECT_EQ(r.error, c.error);
    }
    // The walk stops at the broken body, so the file behind it must not be returned.
    EXPECT_EQ(r.find("after"), nullptr);
  }
}

// Every checked byte of a zisofs body, changed in turn: the header's magic,
// size, header size and block size refuse the body; each block's zlib
// header and Adler-32 trailer fail its decompression.
TEST(Iso9660Reader, ZisofsHeaderAndBlockChecksAtEveryByte) {
  std::string data;
  for (int i = 0; data.size() < 70000; ++i) data += "line " + std::to_string(i) + "\n";
  data.resize(70000);
  const std::string good = zisofs_body(data, 15);
  // The unchanged body has to pass first; otherwise the failures below would prove nothing about
  // the changed byte.
  ASSERT_EQ(zisofs_file(good, 15, 70000).find("z")->data, data);
  // Bytes 0 to 7 are the magic, 8 to 11 the size, 12 the header size in words and 13 the log2 of
  // the block size.
  for (size_t at = 0; at < 14; ++at) {
    SCOPED_TRACE("header byte " + std::to_string(at));
    std::string bad = good;
    bad[at] ^= 0x01;
    const Result r = zisofs_file(bad, 15, 70000);
    EXPECT_EQ(r.last, KOVO_FATAL);
    EXPECT_EQ(r.error, "Illegal zisofs file body");
    EXPECT_EQ(r.find("after"), nullptr);
  }
  // Reads little-endian entry i of the table after the 16-byte header. The top byte is widened to
  // an unsigned type before the shift, since shifting it into the sign bit of an int is to be
  // avoided.
  const auto pointer = [&](size_t i) {
    const auto *p = reinterpret_cast<const unsigned char *>(good.data()) + 16 + 4 * i;
    return static_cast<size_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  };
  // 70000 bytes make three blocks, the last with 4464 bytes. Block i lies between pointers i and i
  // + 1.
  for (size_t block = 0; block < 3; ++block) {
    const size_t start = pointer(block), end = pointer(block + 1);
    // A zlib stream has a two-byte header and a four-byte trailer, and the positions tested below
    // must not overlap.
    ASSERT_GT(end, start + 6);
    for (size_t at : {start, start + 1, end - 4, end - 3, end - 2, end - 1}) {
      SCOPED_TRACE("block " + std::to_string(block) + " byte " + std::to_string(at - start));
      std::string bad = good;
      // Header bytes read as a 16-bit number must be a multiple of 31. Flipping the low bit
      // changes that number by 256 or by 1, neither divisible by 31, so the change is caught; a
      // changed trailer no longer matches the Adler-32 of the output.
      bad[at] ^= 0x01;
      const Result r = zisofs_file(bad, 15, 70000);
      EXPECT_EQ(r.last, KOVO_FATAL);
      // rfind with position 0 is a test for a prefix; the rest of the message is left open.
      EXPECT_EQ(r.error.rfind("zisofs decompression failed (", 0), 0u) << r.error;
      EXPECT_EQ(r.find("after"), nullptr);
    }
  }
}

TEST(Iso9660Reader, ZisofsBlockCannotOutgrowItsSize) {
  // Block 0 of a two-block file holds 40,000 bytes compressed as one
  // stream: more than a 32 KiB block may give. The bytes do not compress,
  // so input is still left when the block is full.
  std::string chunk(40000, '\0');
  // A fixed seed gives the same bytes on every run. The top byte of the state is taken because the
  // low bits of such a generator repeat in short cycles.
  uint32_t x = 12345;
  for (auto &c : chunk) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  // len goes in as the room available and comes back as the length used, so the buffer is cut to
  // it afterwards.
  uLongf len = compressBound(chunk.size());
  std::string z(len, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &len, reinterpret_cast<const Bytef *>(chunk.data()),
            chunk.size(), 9);
  z.resize(len);
  std::string h("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
  h += std::string(8, '\0');
  le32(h, 8, 40000);
  h[12] = 4;
  h[13] = 15;
  std::string table(12, '\0');
  // 40000 bytes are two blocks and so three pointers, which puts the first stream at 16 + 12 = 28.
  // The second and third pointers are equal: block 1 is empty, and block 0 holds a stream of 40000
  // bytes where 32768 are allowed.
  le32(table, 0, 28);
  le32(table, 4, 28 + static_cast<uint32_t>(z.size()));
  le32(table, 8, 28 + static_cast<uint32_t>(z.size()));
  const Result r = zisofs_file(h + table + z, 15, 40000);
  EXPECT_EQ(r.last, KOVO_FATAL);
  EXPECT_EQ(r.error, "Illegal zisofs block: more data than its block holds");
}

/* ---- hostile images ------------------------------------------------------ */

TEST(Iso9660Reader, BrokenRecordsAndSizes) {
  Image short_record = plain_image();
  {
    // The two dot records take 34 bytes each, so the third record starts at 68, and its first byte
    // is its length.
    std::string b = short_record.blocks[20];
    b[68] = 20; // the third record ("DIR.") claims 20 bytes
    short_record.blocks[20] = b;
  }
  Image past_block = plain_image();
  past_block.dir(21, [] {
    auto r = dots(21, 20);
    std::string big = record("SUB", 22, kBlock, kDir);
    big[0] = static_cast<char>(250);
    std::string filler = record(std::string(200, 'F'), 30, 1, 0);
    // A 200-byte name gives a record of 234 bytes, so eight of them after 68 bytes of dots end at
    // 1940. The last record claims 250 bytes and would reach 2190, past the block's 2048.
    for (int i = 0; i < 8; ++i) r.push_back(filler);
    r.push_back(big); // starts near the end and runs past the block
    return r;
  }());
  Image beyond_media;
  beyond_media.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("BIG", 30, 5000, 0)); // starts in the volume, ends past it
    return r;
  }());
  beyond_media.put(30, std::string(5000, 'b'));
  // The volume ends with block 30, while 5000 bytes from there need blocks 30 to 32. The start is
  // valid, so this is a warning about one file and not a fatal location error.
  beyond_media.volume_blocks = 31;
  Image dir_beyond = plain_image();
  dir_beyond.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("HUGE", 21, 0x7FFFFFFF, kDir));
    return r;
  }());
  // A directory that claims 2 GiB inside a volume that claims 4 TiB: it
  // is read block by block until the image ends, never buffered whole.
  Image huge_dir = plain_image();
  huge_dir.volume_blocks = 0x7FFFFFFF;
  // Block 30 is dropped so that the image ends soon after the directory starts, and the read fails
  // at the end of the input.
  huge_dir.blocks.erase(30);
  huge_dir.put(25, std::string(kBlock, '\0')); // long enough to bid on
  huge_dir.dir(20, [] {
    auto r = dots(20, 20);
    r.push_back(record("HUGE", 21, 0x7FFFF800, kDir));
    return r;
  }());
  Image bad_location = plain_image();
  bad_location.dir(20, [] {
    auto r = dots(20, 20);
    // Block 5000 is outside the volume altogether, which is treated more strictly than an extent
    // that starts inside it.
    r.push_back(record("FAR", 5000, 1, 0));
    return r;
  }());
  const struct {
    const char *name;
    std::string img;
    int last;
    const char *message;
  } cases[] = {
      {"record shorter than 34 bytes", short_record.bytes(), KOVO_FATAL,
       "Invalid length of directory record"},
      {"record running past its block", past_block.bytes(), KOVO_EOF, nullptr},
      {"file beyond end of media", beyond_media.bytes(), KOVO_EOF, "File is beyond end-of-media: BIG"},
      {"directory beyond end of media", dir_beyond.bytes(), KOVO_EOF,
       "Directory is beyond end-of-media: HUGE"},
      {"extent beyond the volume", bad_location.bytes(), KOVO_FATAL, "Invalid location of extent of file"},
      {"directory larger than the image", huge_dir.bytes(), KOVO_FATAL,
       "Failed to read full block when scanning ISO9660 directory list"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = read_image(c.img);
    EXPECT_EQ(r.last, c.last) << r.errors;
    if (c.message != nullptr) {
      // Searches every message, because a walk that ends in EOF reports these problems as warnings
      // along the way.
      EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
    }
  }
}

TEST(Iso9660Reader, TruncationAtEveryBlockFailsCleanly) {
  std::string data;
  // Multiplying by 7919 varies the digits, so that the compressed body still spans several blocks
  // and many cuts fall inside it.
  for (int i = 0; data.size() < 70000; ++i) data += std::to_string(i * 7919) + ",";
  Image img = relocation_image();
  img.blocks.erase(30);
  const std::string body = zisofs_body(data, 15);
  img.dir(20, [&] {
    auto r = rr_root(20);
    r.push_back(record("A", 21, kBlock, kDir, PX(040755) + NM(0, "a")));
    r.push_back(record("RR_MOVED", 22, kBlock, kDir, PX(040755) + NM(0, "rr_moved")));
    r.push_back(record("Z", 40, static_cast<uint32_t>(body.size()), 0,
                       PX(0100644) + ZF(15, static_cast<uint32_t>(data.size()))));
    // Adds a continuation area in block 24, after the directories and before the file data, so
    // cuts also fall where the reader is waiting for one.
    r.push_back(record("C", 30, 1, 0, PX(0100644) + CE(24, 0, 40)));
    return r;
  }());
  img.put(24, NM(0, "continued-name"));
  img.put(30, "inner");
  img.put(40, body);
  const std::string full = img.bytes();
  const Result whole = read_image(full);
  // The full image must read without error, or the failures of the shortened ones would mean
  // nothing.
  ASSERT_EQ(whole.last, KOVO_EOF) << whole.errors;
  ASSERT_NE(whole.find("continued-name"), nullptr);
  ASSERT_EQ(whole.find("Z")->data, data);
  // Up to 49152 bytes, the least the bid needs, coarse steps are enough. After that the odd step
  // of 1021 moves the cut to ever different offsets within the 2048-byte blocks.
  for (size_t cut = 0; cut < full.size(); cut += (cut < 49152 ? 4096 : 1021)) {
    SCOPED_TRACE(cut);
    const Result r = read_image(full.substr(0, cut), 512);
    EXPECT_NE(r.last, KOVO_OK);
    // A cut this far from the end loses needed data and must be fatal. For shorter input, or a cut
    // in the last 5000 bytes, the test asks merely that the walk ends.
    if (cut >= 49152 && cut < full.size() - 5000) {
      EXPECT_EQ(r.last, KOVO_FATAL) << r.entries.size();
    }
  }
}

/* ---- names and extraction ----------------------------------------------- */

TEST(Iso9660Reader, HostileNamesDoNotEscapeOnExtraction) {
  // Rock Ridge names with "..", a "/" inside an NM name, an absolute
  // symbolic link and a file written through it.
  Image img;
  img.dir(20, [] {
    auto r = rr_root(20);
    r.push_back(record("D", 21, kBlock, kDir, PX(040755) + NM(0, "d")));
    r.push_back(record("A", 30, 4, 0, PX(0100644) + NM(0, "../../escape-a")));
    // The target is absolute, made of a root component and a name, so it should be stored as
    // "/OUTSIDE".
    r.push_back(record("L", 0, 0, 0, PX(0120777) + NM(0, "l") + SL(0, {{8, ""}, {0, "OUTSIDE"}})));
    return r;
  }());
  img.dir(21, [] {
    auto r = dots(21, 20);
    // NM with flag 4 names this file "..", a plain file whose path would be its own parent
    // directory.
    r.push_back(record("P", 31, 4, 0, PX(0100644) + NM(4, "")));
    r.push_back(record("Q", 32, 4, 0, PX(0100644) + NM(0, "../../../escape-q")));
    return r;
  }());
  img.put(30, "AAAA");
  img.put(31, "PPPP");
  img.put(32, "QQQQ");
  // The target sits three levels down in a fresh directory, so that a name
  // that climbed out would land in it, never in a shared place.
  kovo_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string image = dir.write("hostile.iso", img.bytes());
  const std::string out = dir.file("a/b/out");
  std::filesystem::create_directories(out);
  ASSERT_TRUE(std::filesystem::is_directory(out));
  // Through ktape, as a user extracts: names with ".." are refused.
  const std::string cmd = std::string(KTAPE_PATH) + " -xf " + image + " -C " + out + " 2>/dev/null";
  const int st = std::system(cmd.c_str());
  // Status 1 says that ktape refused something and still finished; the error text went to
  // /dev/null because the refusals are expected.
  EXPECT_EQ(WEXITSTATUS(st), 1);
  // Nothing beside the target at any level.
  const auto names = [](const std::string &d) {
    std::set<std::string> n;
    for (const auto &e : std::filesystem::directory_iterator(d)) n.insert(e.path().filename().string());
    return n;
  };
  // Exact sets are compared, so a stray file of any name is noticed, not just the ones this image
  // tries to create.
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a", "hostile.iso"}));
  EXPECT_EQ(names(dir.file("a")), (std::set<std::string>{"b"}));
  EXPECT_EQ(names(dir.file("a/b")), (std::set<std::string>{"out"}));
  // The symbolic link is made as stored, pointing outside, and nothing
  // else was written outside the target.
  struct stat sb;
  char target[64] = {0};
  // readlink writes no terminator. The buffer is zeroed and one byte is held back, so the result
  // is a proper string.
  ASSERT_GT(readlink((out + "/l").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/OUTSIDE");
  // The harmless directory was made, so the refusals did not stop the rest of the extraction.
  EXPECT_NE(stat((out + "/d").c_str(), &sb), -1);
  // The refused file must not turn up inside the target either, as it would if the leading ".."
  // were merely cut off.
  EXPECT_NE(stat((out + "/escape-a").c_str(), &sb), 0);
}
