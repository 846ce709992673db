// pax writer: which records each entry gets in the interchange and the
// restricted variant, record length arithmetic, the shortened ustar names
// and the extended header's own name, raw names under hdrcharset=BINARY,
// ACL / xattr / flag records, and archives read back by GNU tar and
// Python's tarfile.
#include "write/write_private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/kovo_write_testlib.h"

namespace {

using kovo_test::Capture;
using kovo_test::field;
using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using Entry = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// One member as read back from the bytes: its ustar header, the records of
// the 'x' header before it (if any) and the 'x' header block itself.
struct Parsed {
  // The raw 512-byte block, so tests can look at a field by its offset.
  std::string header;
  bool has_x = false;
  std::string x_header;
  std::vector<std::pair<std::string, std::string>> records;
  std::string data;

  std::string record(const std::string &key) const {
    for (const auto &r : records)
      if (r.first == key) return r.second;
    return "<none>";
  }
  bool has(const std::string &key) const { return record(key) != "<none>"; }
};

// Reads a header number up to the first character that is not an octal digit, be it a space, a NUL
// or a 0xff byte. "1111740\0" gives 300000, and a field with no leading digit gives 0.
uint64_t octal(const std::string &f) {
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Walks the archive; every record's length field must match its length.
std::vector<Parsed> parse(const std::string &bytes) {
  std::vector<Parsed> out;
  size_t pos = 0;
  // Collects one member across loop passes: an 'x' header fills in the records, and the next
  // header of another type completes it.
  Parsed cur;
  while (pos + 512 <= bytes.size()) {
    const std::string h = bytes.substr(pos, 512);
    pos += 512;
    // A tar archive ends in two zero blocks; the first is enough to stop at.
    if (h == std::string(512, '\0')) break;
    // The size comes from the ustar field and not from a "size" record, so the writer must put a
    // usable number there too.
    const uint64_t size = octal(h.substr(124, 12));
    // Rounds up to whole blocks: 3 gives 512, 512 stays 512 and 0 stays 0.
    const size_t padded = static_cast<size_t>((size + 511) / 512 * 512);
    if (h[156] == 'x') {
      cur.has_x = true;
      cur.x_header = h;
      std::string_view recs(bytes.data() + pos, static_cast<size_t>(size));
      while (!recs.empty()) {
        // For "17 SCHILY.dev=77\n" the space is at 2 and the '=' at 13, so the key is the 10 bytes
        // from 3 and the value is 17 - 13 - 2 = 2 bytes from 14.
        const size_t sp = recs.find(' ');
        const size_t len = std::stoul(std::string(recs.substr(0, sp)));
        EXPECT_LE(len, recs.size());
        const std::string_view rec = recs.substr(0, len);
        EXPECT_EQ(rec.back(), '\n') << rec;
        // The first '=' ends the key, so a value may contain more of them, but a key may not;
        // xattr names therefore arrive with theirs escaped.
        const size_t eq = rec.find('=');
        // The value is cut by the record's length and not by searching for its end, which keeps
        // NULs and newlines inside it intact.
        cur.records.emplace_back(std::string(rec.substr(sp + 1, eq - sp - 1)),
                                 std::string(rec.substr(eq + 1, len - eq - 2)));
        recs.remove_prefix(len);
      }
      EXPECT_EQ(bytes.substr(pos + size, padded - size), std::string(padded - size, '\0'));
      pos += padded;
      continue;
    }
    cur.header = h;
    // substr stops at the end of the bytes, so a header that announces more data than follows
    // yields what there is, and the next step of pos ends the loop. LargeSize depends on this.
    cur.data = bytes.substr(pos, static_cast<size_t>(size));
    pos += padded;
    out.push_back(std::move(cur));
    // Moving out of cur leaves has_x as it was, so without this reset a member with no extended
    // header would seem to have one.
    cur = Parsed();
  }
  return out;
}

// Returns a writer already open on cap, which must outlive it.
Writer pax_writer(Capture *cap, bool restricted) {
  Writer a(kovo_write_new());
  EXPECT_EQ(restricted ? kovo_write_set_format_pax_restricted(a.get()) : kovo_write_set_format_pax(a.get()),
            KOVO_OK);
  // Turns blocking off, so bytes reach the capture as they are written. Tests look at cap.bytes
  // before the close, and one counts the archive's exact length.
  kovo_write_set_bytes_per_block(a.get(), 0);
  EXPECT_EQ(kovo_test::open_capture(a.get(), cap), KOVO_OK);
  return a;
}

// Writes one entry (with `size` bytes of data when it is a regular file)
// and returns what was parsed back.
std::vector<Parsed> write_one(kovo_entry *e, bool restricted, int want = KOVO_OK,
                              std::string *message = nullptr) {
  // Declared before the writer so that it is destroyed after it.
  Capture cap;
  Writer a = pax_writer(&cap, restricted);
  EXPECT_EQ(kovo_write_header(a.get(), e), want) << kovo_error_string(a.get());
  // Copied now, as a later call on the writer may replace the text.
  if (message != nullptr) *message = kovo_error_string(a.get());
  // Asked after the header on purpose: the writer sets the size of hard links and directories to 0
  // in the caller's entry, and no data may be sent for those.
  const int64_t size = kovo_entry_size(e);
  // The upper bound keeps a test with a huge size from allocating that much.
  if (size > 0 && size < 100000) {
    const std::string data(static_cast<size_t>(size), 'd');
    EXPECT_EQ(kovo_write_data(a.get(), data.data(), data.size()), size);
  }
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  return parse(cap.bytes);
}

// A regular file with fixed device and inode numbers, which come back as the SCHILY.dev and
// SCHILY.ino records.
Entry file_entry(const std::string &path, int64_t size = 3) {
  Entry e(kovo_test::make_entry(path.c_str(), KOVO_FILETYPE_REG, 0644, size));
  kovo_entry_set_dev(e.get(), 77);
  kovo_entry_set_ino64(e.get(), 88);
  return e;
}

// Runs a test body with LC_CTYPE set, restoring it afterwards.
struct Locale {
  std::string saved;
  // With a null name setlocale only asks. The answer is copied into a string because a later
  // setlocale call may overwrite the buffer it points to.
  explicit Locale(const char *name) : saved(std::setlocale(LC_CTYPE, nullptr)) {
    EXPECT_NE(std::setlocale(LC_CTYPE, name), nullptr) << name;
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early, so the locale does
  // not leak into the next test.
  ~Locale() { std::setlocale(LC_CTYPE, saved.c_str()); }
};

// Writes the same plain entry in both variants: nothing in it needs a record, so the interchange
// form has just the three SCHILY records and the restricted form is a bare ustar header.
TEST(PaxWriter, InterchangeAlwaysWritesAnExtendedHeader) {
  Entry e = file_entry("f");
  const auto got = write_one(e.get(), false);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_x);
  EXPECT_EQ(got[0].records, (std::vector<std::pair<std::string, std::string>>{
                                {"SCHILY.dev", "77"}, {"SCHILY.ino", "88"}, {"SCHILY.nlink", "1"}}));
  // 11 characters and the NUL that ends them; comparing 12 bytes shows that nothing follows the
  // name.
  EXPECT_EQ(field(got[0].x_header, 0, 12), std::string("PaxHeader/f\0", 12));
  EXPECT_EQ(got[0].data, "ddd");

  const auto plain = write_one(e.get(), true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].has_x);
  EXPECT_EQ(field(plain[0].header, 0, 2), std::string("f\0", 2));
  EXPECT_EQ(field(plain[0].header, 257, 6), std::string("ustar\0", 6));
}

TEST(PaxWriter, RecordLengthCountsItself) {
  // "LEN uname=VALUE\n": key and punctuation take 8 bytes besides LEN.
  struct Case {
    size_t value_len;
    size_t want_len;
  };
  // Adding a digit to the length can itself call for another. 89 + 8 = 97 and two digits make 99;
  // 90 + 8 = 98 would make 100, which needs three digits, hence 101. Likewise 988 gives 999, but
  // 990 gives 1002. 32 is the shortest here because a name that fits the field with its NUL gets
  // no record.
  const Case cases[] = {{32, 42}, {89, 99}, {90, 101}, {91, 102}, {990, 1002}, {988, 999}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value_len);
    Entry e = file_entry("f");
    const std::string uname(c.value_len, 'u');
    kovo_entry_copy_uname(e.get(), uname.c_str());
    Capture cap;
    Writer a = pax_writer(&cap, true);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    const std::string want = std::to_string(c.want_len) + " uname=" + uname + "\n";
    EXPECT_EQ(want.size(), c.want_len);
    // The extended header takes the first 512 bytes, so its data starts here, and the match also
    // shows that uname is the first record.
    EXPECT_EQ(cap.bytes.substr(512, c.want_len), want);
  }
}

TEST(PaxWriter, LongPaths) {
  {
    // Splittable for ustar: restricted pax needs no extended header.
    const std::string path = std::string(10, 'a') + "/" + std::string(90, 'b');
    // 101 bytes, one too many for the name field. The split at the slash puts 10 bytes in the
    // prefix and 90 in the name; the slash itself is not stored.
    Entry e = file_entry(path);
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].has_x);
    EXPECT_EQ(field(got[0].header, 345, 11), std::string(10, 'a') + '\0');
    EXPECT_EQ(field(got[0].header, 0, 90), std::string(90, 'b'));
  }
  {
    // No slash to split at, so the full path goes into a record and both headers carry cut names.
    const std::string path(200, 'p');
    Entry e = file_entry(path);
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("path"), path);
    EXPECT_EQ(field(got[0].header, 0, 100), std::string(99, 'p') + '\0');
    // "PaxHeader/" takes 10 bytes and the cut name 88, which leaves two NULs in the 100-byte
    // field.
    EXPECT_EQ(field(got[0].x_header, 0, 100), "PaxHeader/" + std::string(88, 'p') + '\0' + '\0');
  }
}

// When the path has a record, the ustar fields are just a readable approximation for tars that
// ignore pax, and these cases fix how it is cut.
TEST(PaxWriter, ShortenedUstarNamesKeepHeadAndTail) {
  struct Case {
    const char *name;
    std::string path;
    std::string want_name;   // ustar name field, up to its NUL
    std::string want_prefix; // ustar prefix field, up to its NUL
  };
  const std::string d40(40, 'd');
  // In the first case the prefix takes whole directories: "top" and three d40 come to 3 + 3 * 41 =
  // 126 bytes, and a fourth would make 167, over 155. In the second the 160 p's do not fit the
  // prefix and are not cut to fit, while the 150 f's fill the name alone. In the third the final
  // slash counts among the 99 characters, leaving 98 b's.
  const Case cases[] = {
      {"middle directories dropped",
       "top/" + d40 + "/" + d40 + "/" + d40 + "/" + d40 + "/" + d40 + "/" + d40 + "/" + std::string(120, 'f'),
       std::string(99, 'f'), "top/" + d40 + "/" + d40 + "/" + d40},
      {"suffix directories kept while they fit",
       std::string(160, 'p') + "/" + std::string(20, 's') + "/" + std::string(150, 'f'), std::string(99, 'f'),
       ""},
      {"directory keeps its slash", "a/" + std::string(200, 'b') + "/", std::string(98, 'b') + "/", "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const bool dir = c.path.back() == '/';
    Entry e(kovo_test::make_entry(c.path.c_str(), dir ? KOVO_FILETYPE_DIR : KOVO_FILETYPE_REG, 0644, 0));
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("path"), c.path);
    const std::string &h = got[0].header;
    // The name field may be full with no NUL of its own, so the length is capped at 100; the
    // prefix is read the same way with its limit of 155.
    EXPECT_EQ(std::string(h.c_str(), std::min<size_t>(std::strlen(h.c_str()), 100)), c.want_name);
    EXPECT_EQ(std::string(h.data() + 345, strnlen(h.data() + 345, 155)), c.want_prefix);
  }
}

// PaxHeader goes in as a directory before the last component, once a trailing "/" or "/." has been
// dropped. Paths with no component left to name get a fixed word in its place.
TEST(PaxWriter, ExtendedHeaderNames) {
  struct Case {
    const char *path;
    unsigned type;
    const char *want;
  };
  const Case cases[] = {
      {"", KOVO_FILETYPE_REG, "PaxHeader/blank"},
      {"/", KOVO_FILETYPE_DIR, "/PaxHeader/rootdir"},
      {"/./", KOVO_FILETYPE_DIR, "/PaxHeader/rootdir"},
      {".", KOVO_FILETYPE_DIR, "PaxHeader/currentdir"},
      {"a/b/", KOVO_FILETYPE_DIR, "a/PaxHeader/b"},
      {"a/b/.", KOVO_FILETYPE_DIR, "a/PaxHeader/b"},
      {"file", KOVO_FILETYPE_REG, "PaxHeader/file"},
      {"/abs/file", KOVO_FILETYPE_REG, "/abs/PaxHeader/file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Entry e(kovo_test::make_entry(c.path, c.type, 0755, 0));
    // The interchange variant is used because names this short would get no extended header in the
    // restricted one.
    const auto got = write_one(e.get(), false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::string(got[0].x_header.c_str()), c.want);
  }
}

// A target too long for the 100-byte field goes in a linkpath record, and the header field gets a
// fixed placeholder that differs for symbolic and hard links.
TEST(PaxWriter, LongLinkTargets) {
  {
    Entry e(kovo_test::make_entry("l", KOVO_FILETYPE_LNK, 0777, 0));
    const std::string target(150, 't');
    kovo_entry_copy_symlink(e.get(), target.c_str());
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("linkpath"), target);
    EXPECT_EQ(field(got[0].header, 157, 17), std::string("././@LongSymLink\0", 17));
    EXPECT_EQ(got[0].header[156], '2');
  }
  {
    // The size of 1000 is there to be dropped: write_one() sends data by the size left after the
    // header, here 0.
    Entry e = file_entry("h", 1000);
    const std::string target = "dir/" + std::string(120, 't');
    kovo_entry_copy_hardlink(e.get(), target.c_str());
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("linkpath"), target);
    EXPECT_EQ(field(got[0].header, 157, 18), std::string("././@LongHardLink\0", 18));
    EXPECT_EQ(got[0].header[156], '1');
    // The link announces no data, neither in the header nor in a record.
    EXPECT_EQ(field(got[0].header, 124, 12), "00000000000 ");
    EXPECT_FALSE(got[0].has("size"));
    EXPECT_EQ(kovo_entry_size(e.get()), 0);
  }
}

TEST(PaxWriter, HardLinkWithDataSizeWritesNoData) {
  Entry e = file_entry("h", 1000);
  kovo_entry_copy_hardlink(e.get(), "target");
  Capture cap;
  Writer a = pax_writer(&cap, false);
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  EXPECT_EQ(kovo_entry_size(e.get()), 0);
  // A caller that does not notice the cleared size and writes anyway gets 0 back, and nothing
  // reaches the archive, as the total length below confirms.
  EXPECT_EQ(kovo_write_data(a.get(), std::string(1000, 'x').data(), 1000), 0);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const auto got = parse(cap.bytes);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header[156], '1');
  EXPECT_EQ(cap.bytes.size(), 512u * 3 + 1024u); // x header, its data, main header, trailer
}

// Covers the text of time records, when the restricted variant wants one, and what the number
// fields of the two headers hold when a time is out of range.
TEST(PaxWriter, Times) {
  {
    Entry e = file_entry("f");
    kovo_entry_set_mtime(e.get(), 1, 500000000);
    kovo_entry_set_atime(e.get(), 2, 1);
    kovo_entry_set_ctime(e.get(), 3, 0);
    // A quarter of a second after the epoch, earlier than the mtime of 1.5, so it is recorded. The
    // fractions lose their trailing zeros, and a whole number loses its point.
    kovo_entry_set_birthtime(e.get(), 0, 250000000);
    const auto got = write_one(e.get(), false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("mtime"), "1.5");
    EXPECT_EQ(got[0].record("atime"), "2.000000001");
    EXPECT_EQ(got[0].record("ctime"), "3");
    EXPECT_EQ(got[0].record("KOVO.creationtime"), "0.25");
    // A fraction alone does not need an extended header.
    EXPECT_FALSE(write_one(e.get(), true)[0].has_x);
  }
  {
    // A creation time after the modification time is not recorded.
    Entry e = file_entry("f");
    kovo_entry_set_birthtime(e.get(), 1234567891, 0);
    EXPECT_FALSE(write_one(e.get(), false)[0].has("KOVO.creationtime"));
  }
  {
    Entry e = file_entry("f");
    // The main header holds the negative value in binary, all bits set for -1, but the extended
    // header's own mtime is held at 0, so that it stays plain octal.
    kovo_entry_set_mtime(e.get(), -1, 0);
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_x);
    EXPECT_EQ(got[0].record("mtime"), "-1");
    EXPECT_EQ(field(got[0].x_header, 136, 12), "00000000000 ");
    EXPECT_EQ(field(got[0].header, 136, 12), std::string(12, '\xff'));
  }
  {
    // Before the epoch, a pax time is one signed number: -2 s + 0.5 s is -1.5.
    struct Case {
      int64_t sec;
      long nsec;
      const char *want;
    };
    // For {-1, 1} the sum is -0.999999999: the whole part is zero, and yet the sign must be kept.
    // For {-86400, 5} the five nanoseconds bring the time nearer to zero, giving -86399.999999995.
    for (const Case &c : {Case{-2, 500000000, "-1.5"}, Case{-1, 1, "-0.999999999"}, Case{-1, 0, "-1"},
                          Case{-86400, 5, "-86399.999999995"}}) {
      SCOPED_TRACE(c.want);
      Entry e = file_entry("f");
      kovo_entry_set_mtime(e.get(), c.sec, c.nsec);
      EXPECT_EQ(write_one(e.get(), true)[0].record("mtime"), c.want);
    }
  }
  {
    Entry e = file_entry("f");
    // Past 2147483647 the restricted variant writes a record although eleven octal digits still
    // hold the number, as the main header shows. The extended header's own time stops at
    // 17777777777, which is 2147483647.
    kovo_entry_set_mtime(e.get(), 4000000000, 0);
    const auto got = write_one(e.get(), true);
    EXPECT_EQ(got[0].record("mtime"), "4000000000");
    EXPECT_EQ(field(got[0].x_header, 136, 12), "17777777777 ");
    EXPECT_EQ(field(got[0].header, 136, 12), "35632624000 ");
  }
}

TEST(PaxWriter, LargeIds) {
  Entry e = file_entry("f");
  kovo_entry_set_uid(e.get(), 300000);
  // 262144 is 2 to the 18th, the first value that needs seven octal digits. The main header then
  // gives up the space before the NUL to fit it, while the extended header's own ids stop at
  // 777777.
  kovo_entry_set_gid(e.get(), 262144);
  const auto got = write_one(e.get(), true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record("uid"), "300000");
  EXPECT_EQ(got[0].record("gid"), "262144");
  EXPECT_EQ(field(got[0].header, 108, 8), std::string("1111740\0", 8));
  EXPECT_EQ(field(got[0].header, 116, 8), std::string("1000000\0", 8));
  EXPECT_EQ(field(got[0].x_header, 108, 8), std::string("777777 \0", 8));
  EXPECT_EQ(field(got[0].x_header, 116, 8), std::string("777777 \0", 8));
  {
    // A uid that is negative as a signed 32-bit value.
    Entry n = file_entry("f");
    // As an unsigned number this is 4294967294, but the record shows the signed reading.
    kovo_entry_set_uid(n.get(), static_cast<uid_t>(-2));
    EXPECT_EQ(write_one(n.get(), true)[0].record("uid"), "-2");
  }
}

TEST(PaxWriter, LargeSize) {
  // 2 to the 33rd is 8589934592, one more than eleven octal digits can hold.
  Entry e = file_entry("big", int64_t{1} << 33);
  Capture cap;
  // Refuse the gigabytes of data the finish would owe once the headers are in.
  cap.fail_after = 4096;
  Writer a = pax_writer(&cap, true);
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  // The first 1536 bytes are the extended header, one block of records and the main header. The
  // zeros appended here are taken as the start of the file's data.
  const auto got = parse(cap.bytes.substr(0, 1536) + std::string(1024, '\0'));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record("size"), "8589934592");
  // The field is all digits, twelve of them, with no room left for a terminator.
  EXPECT_EQ(field(got[0].header, 124, 12), "100000000000");
  // No data was written, so the close has to supply it as padding, and the capture refuses that.
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FATAL);
}

// Major and minor are judged separately: 300000 needs seven octal digits and gets a record, while
// 5 fits in six and gets none.
TEST(PaxWriter, LargeDeviceNumbers) {
  Entry e(kovo_test::make_entry("dev", KOVO_FILETYPE_CHR, 0600, 0));
  kovo_entry_set_rdevmajor(e.get(), 300000);
  kovo_entry_set_rdevminor(e.get(), 5);
  const auto got = write_one(e.get(), true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record("SCHILY.devmajor"), "300000");
  EXPECT_FALSE(got[0].has("SCHILY.devminor"));
  EXPECT_EQ(field(got[0].header, 329, 8), std::string("1111740\0", 8));
  EXPECT_EQ(field(got[0].header, 337, 8), std::string("000005 \0", 8));
}

TEST(PaxWriter, LongOwnerNames) {
  Entry e = file_entry("f");
  const std::string user(40, 'u');
  kovo_entry_copy_uname(e.get(), user.c_str());
  // 31 characters leave room for the NUL in the 32-byte field, so this name needs no record.
  kovo_entry_copy_gname(e.get(), std::string(31, 'g').c_str());
  const auto got = write_one(e.get(), true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record("uname"), user);
  EXPECT_FALSE(got[0].has("gname"));
  // Both headers carry the name cut to the 32-byte field.
  EXPECT_EQ(field(got[0].header, 265, 32), std::string(32, 'u'));
  EXPECT_EQ(field(got[0].x_header, 265, 32), std::string(32, 'u'));
}

// Each block adds one kind of metadata to an entry that would otherwise be bare in the restricted
// variant, so the records seen are due to that metadata.
TEST(PaxWriter, AclsXattrsAndFlagsForceAnExtendedHeader) {
  {
    Entry e = file_entry("f");
    kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, KOVO_ACL_READ | KOVO_ACL_WRITE, KOVO_ACL_USER,
                             1001, "bob");
    kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_DEFAULT, KOVO_ACL_READ, KOVO_ACL_GROUP_OBJ, -1, nullptr);
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    // The first three entries come from the mode 0644, not from the call above; the user id
    // follows as a last field. The default ACL has no such base and lists just what was added.
    EXPECT_EQ(got[0].record("SCHILY.acl.access"), "user::rw-,group::r--,other::r--,user:bob:rw-:1001");
    EXPECT_EQ(got[0].record("SCHILY.acl.default"), "group::r--");
    // Once an extended header is written for the ACL, the restricted variant adds the inode record
    // too.
    EXPECT_EQ(got[0].record("SCHILY.ino"), "88");
  }
  {
    Entry e = file_entry("f");
    // The '=' in this name would end the record's key too early and is written as %3D. In the KOVO
    // records the values are base64 without padding, so "hi" becomes "aGk".
    kovo_entry_xattr_add_entry(e.get(), "user.a=b", "hi", 2);
    kovo_entry_xattr_add_entry(e.get(), "user.\xff x%", "abc", 3);
    kovo_entry_xattr_add_entry(e.get(), "user.empty", nullptr, 0);
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    // In list order, which is the reverse of addition.
    std::vector<std::pair<std::string, std::string>> xattrs;
    for (const auto &r : got[0].records)
      if (r.first.rfind("KOVO.xattr.", 0) == 0) xattrs.push_back(r);
    EXPECT_EQ(xattrs,
              (std::vector<std::pair<std::string, std::string>>{{"KOVO.xattr.user.empty", ""},
                                                                {"KOVO.xattr.user.%FF%20x%25", "YWJj"},
                                                                {"KOVO.xattr.user.a%3Db", "aGk"}}));
    // The same again as GNU tar writes them: raw values, and "%" and "="
    // of a name escaped.
    std::vector<std::pair<std::string, std::string>> schily;
    for (const auto &r : got[0].records)
      if (r.first.rfind("SCHILY.xattr.", 0) == 0) schily.push_back(r);
    EXPECT_EQ(schily,
              (std::vector<std::pair<std::string, std::string>>{{"SCHILY.xattr.user.empty", ""},
                                                                {"SCHILY.xattr.user.\xff x%25", "abc"},
                                                                {"SCHILY.xattr.user.a%3Db", "hi"}}));
  }
  {
    // A binary value, NUL and newline included, goes out whole.
    Entry e = file_entry("f");
    // The length is explicit because the literal has a NUL in its second place.
    const std::string binary("a\0b\nc\xff", 6);
    kovo_entry_xattr_add_entry(e.get(), "user.bin", binary.data(), binary.size());
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("SCHILY.xattr.user.bin"), binary);
  }
  {
    Entry e = file_entry("f");
    kovo_entry_copy_fflags_text(e.get(), "nodump");
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("SCHILY.fflags"), "nodump");
  }
}

// Valid UTF-8 goes into the records as it stands, without hdrcharset, and the ustar name field
// holds the same bytes. The names are short, so it is their characters that call for the records.
TEST(PaxWriter, NonAsciiNamesAreUtf8) {
  Locale utf8("C.UTF-8");
  Entry e = file_entry("caf\xc3\xa9");
  kovo_entry_copy_uname(e.get(), "j\xc3\xb6rg");
  const auto got = write_one(e.get(), true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has("hdrcharset"));
  EXPECT_EQ(got[0].record("path"), "caf\xc3\xa9");
  EXPECT_EQ(got[0].record("uname"), "j\xc3\xb6rg");
  EXPECT_EQ(field(got[0].header, 0, 6), std::string("caf\xc3\xa9\0", 6));
}

// A character outside printable ASCII makes a name need a record at every
// place in the name and the owner, and the characters at the edges of
// that range do not.
TEST(PaxWriter, NonAsciiFoundAtEveryPlace) {
  Locale utf8("C.UTF-8");
  // Moving the two-byte character along covers different alignments, where a scan that takes
  // several bytes at once could miss it. The longest name is 24 bytes, so length alone never
  // causes a record.
  for (size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    const std::string name = std::string(at, 'a') + "\xc3\xa9" + "bcd";
    Entry e = file_entry(name);
    kovo_entry_copy_uname(e.get(), name.c_str());
    const auto got = write_one(e.get(), true);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record("path"), name);
    EXPECT_EQ(got[0].record("uname"), name);

    // '~' and the space are the last and first printable ASCII characters. The varying tail moves
    // the end of the string as well.
    const std::string edges = std::string(at, '~') + " " + std::string(at % 9, '~');
    Entry plain = file_entry(edges);
    kovo_entry_copy_uname(plain.get(), "~ ~");
    EXPECT_FALSE(write_one(plain.get(), true)[0].has_x);
  }
}

TEST(PaxWriter, WideOnlyNames) {
  Locale utf8("C.UTF-8");
  Entry e = file_entry("x");
  // A code point beyond Unicode has no multibyte form, but is encoded in
  // the six-byte scheme.
  const wchar_t name[] = {L'a', static_cast<wchar_t>(0x4000000), L'\0'};
  kovo_entry_copy_pathname_w(e.get(), name);
  const auto got = write_one(e.get(), true);
  ASSERT_EQ(got.size(), 1u);
  // The first byte, 0xfc, announces six and carries the top bit. The next takes bits 24 to 29 of
  // 0x4000000, which is 4, hence 0x84; the other four carry zeros.
  EXPECT_EQ(got[0].record("path"), "a\xfc\x84\x80\x80\x80\x80");
}

TEST(PaxWriter, UntranslatableNamesAreStoredRaw) {
  Locale c("C");
  Entry e = file_entry("caf\xe9");
  // Some C libraries map high bytes to wide characters even in the C locale, and then there is no
  // failed translation to observe.
  if (kovo_entry_pathname_w(e.get()) != nullptr) GTEST_SKIP() << "this C locale converts byte 0xE9";
  std::string message;
  // The warning does not stop the entry: its header and data are still written, as the checks
  // below show.
  const auto got = write_one(e.get(), true, KOVO_WARN, &message);
  EXPECT_EQ(message, "Can't translate pathname 'caf\xe9' to UTF-8");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_FALSE(got[0].records.empty());
  // It has to be the first record, because it tells a reader how to take the names that follow.
  EXPECT_EQ(got[0].records[0], (std::pair<std::string, std::string>{"hdrcharset", "BINARY"}));
  EXPECT_EQ(got[0].record("path"), "caf\xe9");
  EXPECT_EQ(got[0].data, "ddd");
}

// A refused entry must leave no trace in the output and the writer must stay usable, so a good
// entry follows the bad one in the same archive.
TEST(PaxWriter, UnsupportedTypesWriteNothing) {
  struct Case {
    unsigned type;
    const char *message;
  };
  const Case cases[] = {
      {KOVO_FILETYPE_SOCK, "tar format cannot archive socket"},
      {0, "tar format cannot archive this (type=00)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Capture cap;
    Writer a = pax_writer(&cap, false);
    // The size of 10 would show up as padding in the archive if the writer went on to expect data
    // for the refused entry.
    Entry bad(kovo_test::make_entry("s", c.type, 0644, 10));
    EXPECT_EQ(kovo_write_header(a.get(), bad.get()), KOVO_WARN);
    EXPECT_STREQ(kovo_error_string(a.get()), c.message);
    EXPECT_EQ(kovo_write_data(a.get(), "0123456789", 10), 0);
    // Holds before any close because pax_writer() turns blocking off.
    EXPECT_TRUE(cap.bytes.empty());
    Entry good = file_entry("g");
    EXPECT_EQ(kovo_write_header(a.get(), good.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "ddd", 3), 3);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const auto got = parse(cap.bytes);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header[0], 'g');
  }
}

// The writer changes the caller's own entry: the path gains its slash and the 4096 bytes become 0.
// The extended header's name is formed without the slash.
TEST(PaxWriter, DirectoriesGetASlashAndNoData) {
  Entry e(kovo_test::make_entry("d", KOVO_FILETYPE_DIR, 0755, 4096));
  const auto got = write_one(e.get(), false);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "d/");
  EXPECT_EQ(kovo_entry_size(e.get()), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header[156], '5');
  EXPECT_EQ(std::string(got[0].x_header.c_str()), "PaxHeader/d");
}

// GNU incremental directories carry their list of names in a GNU.dumpdir
// record, as GNU tar writes them in this format, and the reader gives the
// list back in the entry.
TEST(PaxWriter, DirectoryListsGoInAGnuDumpdirRecord) {
  // Twelve bytes: "Ya", "Nb" and "Dsub", each ended by a NUL, and one more NUL to end the list.
  // The embedded NULs show whether the record and the reader go by length.
  const std::string list("Ya\0Nb\0Dsub\0\0", 12);
  for (const bool restricted : {true, false}) {
    SCOPED_TRACE(restricted ? "restricted" : "interchange");
    Entry e(kovo_test::make_entry("d", KOVO_FILETYPE_DIR, 0755, 4096));
    ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e.get(), list.data(), list.size()), KOVO_OK);
    Capture cap;
    Writer a = pax_writer(&cap, restricted);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK) << kovo_error_string(a.get());
    Entry f(file_entry("d/a"));
    ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_data(a.get(), "abc", 3), 3);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const auto got = parse(cap.bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header[156], '5');
    EXPECT_EQ(got[0].record("GNU.dumpdir"), list);
    // The list travels in the record alone, so the directory has no data and the file after it
    // must parse correctly.
    EXPECT_EQ(got[0].data, "");
    EXPECT_EQ(got[1].data, "abc");

    struct kovo *r = kovo_read_new();
    ASSERT_EQ(kovo_read_support_format_tar(r), KOVO_OK);
    ASSERT_EQ(kovo_read_open_memory(r, cap.bytes.data(), cap.bytes.size()), KOVO_OK);
    kovo_entry *re = nullptr;
    ASSERT_EQ(kovo_read_next_header(r, &re), KOVO_OK);
    size_t size = 0;
    const void *back = kovo_entry_gnu_dumpdir(re, &size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(back), size), list);
    ASSERT_EQ(kovo_read_next_header(r, &re), KOVO_OK);
    // The reader hands out the same entry pointer variable again, so a list left over from the
    // directory would show here.
    EXPECT_EQ(kovo_entry_gnu_dumpdir(re, &size), nullptr) << "the next entry has none";
    kovo_read_finish(r);
  }
}

// ---- interop ----

void write_interop(const std::string &file, int format) {
  // Builds the archive that both interop tests list, so a change to a member here must be matched
  // in each expected listing. The locale lets the UTF-8 names be translated; a header that warned
  // would fail the checks below.
  Locale utf8("C.UTF-8");
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_set_format(a.get(), format), KOVO_OK);
  ASSERT_EQ(kovo_write_open_filename(a.get(), file.c_str()), KOVO_OK);
  // Takes ownership of e and frees it once written, so e may be reused for the next entry straight
  // away.
  const auto add = [&](kovo_entry *e, const std::string &data) {
    ASSERT_EQ(kovo_write_header(a.get(), e), KOVO_OK) << kovo_error_string(a.get());
    if (!data.empty()) {
      ASSERT_EQ(kovo_write_data(a.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    kovo_entry_free(e);
  };
  const std::string longdir = std::string(120, 'd');
  kovo_entry *e = kovo_test::make_entry(longdir.c_str(), KOVO_FILETYPE_DIR, 0755, 0);
  add(e, "");
  // 120 + 1 + 150 bytes: the part after the slash is too long for the name field, so the path
  // needs a record in both variants.
  e = kovo_test::make_entry((longdir + "/" + std::string(150, 'f')).c_str(), KOVO_FILETYPE_REG, 0644, 6);
  kovo_entry_set_mtime(e, 1234567890, 500000000);
  add(e, "long\n\n");
  e = kovo_test::make_entry("\xe6\x97\xa5\xe6\x9c\xac.txt", KOVO_FILETYPE_REG, 0600, 5);
  kovo_entry_set_uid(e, 300000);
  kovo_entry_set_gid(e, 400000);
  // Over the 32 bytes of the field, as the ids above are over six octal digits, so this one member
  // tests records for names and numbers together.
  kovo_entry_copy_uname(e, std::string(40, 'u').c_str());
  kovo_entry_copy_gname(e, "gr\xc3\xbcppe");
  add(e, "nihon");
  e = kovo_test::make_entry("old", KOVO_FILETYPE_REG, 0644, 3);
  // Half a second before -86400: -86401 s plus 500000000 ns.
  kovo_entry_set_mtime(e, -86401, 500000000);
  add(e, "old");
  e = kovo_test::make_entry("sym", KOVO_FILETYPE_LNK, 0777, 0);
  kovo_entry_copy_symlink(e, (longdir + "/" + std::string(150, 'f')).c_str());
  add(e, "");
  e = kovo_test::make_entry("hard", KOVO_FILETYPE_REG, 0644, 6);
  // The entry says 6 bytes but gets none; the writer clears the size, and the peers must see an
  // empty member that links to the long file.
  kovo_entry_copy_hardlink(e, (longdir + "/" + std::string(150, 'f')).c_str());
  add(e, "");
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

// The parameter is the format code, so the tests run once for each pax variant with the same
// expected output.
class PaxInterop : public ::testing::TestWithParam<int> {};

TEST_P(PaxInterop, PythonTarfile) {
  // Without the peer the test passes having checked nothing.
  if (!kovo_test::have_peer("python3")) return;
  kovo_test::TempDir dir;
  const std::string archive = dir / "a.tar";
  write_interop(archive, GetParam());
  const std::string script = dir / "list.py";
  // Prints one line per member, with "-" for an empty field so that the columns stay apart. Links
  // are not regular files to tarfile and print empty data.
  kovo_test::write_file(script,
                        "import sys, tarfile\n"
                        "with tarfile.open(sys.argv[1]) as t:\n"
                        "    for m in t.getmembers():\n"
                        "        d = t.extractfile(m).read() if m.isreg() else b''\n"
                        "        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid,\n"
                        "              m.uname or '-', m.gname or '-', m.mtime, m.size,\n"
                        "              m.linkname or '-', d)\n");
  int st = 0;
  const std::string got =
      kovo_test::run("PYTHONIOENCODING=utf-8 python3 '" + script + "' '" + archive + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << got;
  const std::string longdir(120, 'd');
  const std::string longfile = longdir + "/" + std::string(150, 'f');
  // The half second survives in the restricted variant as well, because the long path forces an
  // extended header. The directory's whole-second time has no mtime record and so prints as an
  // integer.
  const std::string want = longdir + " 5 0o755 0 0 - - 1234567890 0 - b''\n" + longfile +
                           " 0 0o644 0 0 - - 1234567890.5 6 - b'long\\n\\n'\n"
                           "\xe6\x97\xa5\xe6\x9c\xac.txt 0 0o600 300000 400000 " +
                           std::string(40, 'u') +
                           " gr\xc3\xbcppe 1234567890 5 - b'nihon'\n"
                           // tarfile gives times from pax records as floats.
                           "old 0 0o644 0 0 - - -86400.5 3 - b'old'\n"
                           "sym 2 0o777 0 0 - - 1234567890 0 " +
                           longfile +
                           " b''\n"
                           "hard 1 0o644 0 0 - - 1234567890 0 " +
                           longfile + " b''\n";
  EXPECT_EQ(got, want);
}

TEST_P(PaxInterop, GnuTar) {
  if (!kovo_test::have_peer("tar")) return;
  kovo_test::TempDir dir;
  const std::string archive = dir / "a.tar";
  write_interop(archive, GetParam());
  int st = 0;
  // UTC and the C.UTF-8 locale fix the dates and names, and tr squeezes the padding of tar's
  // columns. Stderr goes to a file of its own because it is checked separately.
  const std::string list =
      kovo_test::run("LC_ALL=C.UTF-8 TZ=UTC tar --numeric-owner --quoting-style=literal -tvf '" + archive +
                         "' 2>'" + (dir / "err") + "' | tr -s ' '",
                     &st);
  ASSERT_EQ(st, 0) << list;
  // GNU tar knows no SCHILY.dev/ino/nlink and says so; nothing else may be
  // reported.
  int grep_status = 0; // 1: no line left, as it should be
  EXPECT_EQ(kovo_test::run("grep -v \"^tar: Ignoring unknown extended header keyword 'SCHILY\\.\" '" +
                               (dir / "err") + "'",
                           &grep_status),
            "");
  const std::string longdir(120, 'd');
  const std::string longfile = longdir + "/" + std::string(150, 'f');
  // 1234567890 is 2009-02-13 23:31:30 UTC. The member "old", at -86400.5, is listed under the
  // minute of -86400.
  EXPECT_EQ(list, "drwxr-xr-x 0/0 0 2009-02-13 23:31 " + longdir +
                      "/\n"
                      "-rw-r--r-- 0/0 6 2009-02-13 23:31 " +
                      longfile +
                      "\n"
                      "-rw------- 300000/400000 5 2009-02-13 23:31 \xe6\x97\xa5\xe6\x9c\xac.txt\n"
                      "-rw-r--r-- 0/0 3 1969-12-31 00:00 old\n"
                      "lrwxrwxrwx 0/0 0 2009-02-13 23:31 sym -> " +
                      longfile +
                      "\n"
                      "hrw-r--r-- 0/0 0 2009-02-13 23:31 hard link to " +
                      longfile + "\n");
  const std::string out = dir / "out";
  kovo_test::run("mkdir '" + out + "'");
  const std::string errs = kovo_test::run("LC_ALL=C.UTF-8 TZ=UTC tar -xf '" + archive + "' -C '" + out +
                                              "' 2>&1 | grep -v 'Ignoring unknown extended header keyword'",
                                          &st);
  // The negative time is read as written, which GNU tar remarks upon.
  EXPECT_EQ(errs.rfind("tar: old: implausibly old time stamp ", 0), 0u) << errs;
  EXPECT_EQ(std::count(errs.begin(), errs.end(), '\n'), 1) << errs;
  EXPECT_EQ(kovo_test::read_file(out + "/" + longfile), "long\n\n");
  EXPECT_EQ(kovo_test::read_file(out + "/\xe6\x97\xa5\xe6\x9c\xac.txt"), "nihon");
  // The archive holds no data for this member, so the contents can come only from a link to the
  // long file.
  EXPECT_EQ(kovo_test::read_file(out + "/hard"), "long\n\n");
  EXPECT_EQ(kovo_test::run("readlink '" + out + "/sym'"), longfile + "\n");
  EXPECT_EQ(kovo_test::run("stat -c %.9Y '" + out + "/old'"), "-86400.500000000\n");
  // In stat's output the fraction stands in columns 20 to 29, after the date and the time, so the
  // check does not depend on the time zone.
  EXPECT_EQ(kovo_test::run("stat -c %y '" + out + "/" + longfile + "' | cut -c20-29"), ".500000000\n");
}

// One list of expectations serves both variants, so a member added to write_interop() must read
// back the same from either.
INSTANTIATE_TEST_SUITE_P(Variants, PaxInterop,
                         ::testing::Values(KOVO_FORMAT_TAR_PAX_INTERCHANGE, KOVO_FORMAT_TAR_PAX_RESTRICTED));

} // namespace

// ---- read back by our own tar reader ----

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// An entry to write and the source of what is expected back. Members are built by position for the
// first six fields, ending with the symlink and hardlink targets, so those must keep their order;
// the rest have defaults.
struct RoundTrip {
  std::string path;
  unsigned type;
  mode_t perm;
  std::string data;
  std::string symlink, hardlink;
  uid_t uid = 1234;
  gid_t gid = 567;
  std::string uname = "kovouser", gname = "kovogroup";
  int64_t mtime = 1234567890;
  long mtime_nsec = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;
  bool acl = false;
  std::string fflags;
  bool extended = false; // needs an extended header even in restricted pax
};

// Describes what the reader should return, in the same layout as describe_read(). The two strings
// are compared whole, so a field added to one must be added to the other at the same place.
std::string describe_written(const RoundTrip &m, bool keeps_nsec) {
  // Our reader gives a hard link without data no file type.
  std::string s = m.path + (m.type == KOVO_FILETYPE_DIR && m.path.back() != '/' ? "/" : "");
  s += " type=" + std::to_string(m.hardlink.empty() ? m.type : 0);
  s += " perm=" + std::to_string(m.perm) + " ids=" + std::to_string(m.uid) + "/" + std::to_string(m.gid) +
       " names=" + m.uname + "/" + m.gname;
  // A fraction survives where an extended header is written: for every member in the interchange
  // variant, otherwise for those marked extended. The 250000000 ns of dir/file.txt is thus
  // expected as 0 in ustar and restricted pax.
  s += " mtime=" + std::to_string(m.mtime) + "+" +
       std::to_string(keeps_nsec || m.extended ? m.mtime_nsec : 0) + "ns";
  s += " size=" + std::to_string(m.hardlink.empty() ? m.data.size() : 0);
  s += " sym=" + m.symlink + " hard=" + m.hardlink + " data=" + (m.hardlink.empty() ? m.data : "");
  // Sorted on both sides, as the list order in the archive is not the order of addition.
  std::vector<std::string> xattrs;
  for (const auto &x : m.xattrs) xattrs.push_back(" xattr:" + x.first + "=" + x.second);
  std::sort(xattrs.begin(), xattrs.end());
  for (const auto &x : xattrs) s += x;
  // Fixed text that fits one case: bob's entry as round_trip() adds it, on a member whose mode is
  // 0640. Another mode would need other base entries here.
  if (m.acl) s += " acl=user::rw-,group::r--,other::---,user:bob:rw-:1001";
  if (!m.fflags.empty()) s += " fflags=" + m.fflags;
  return s;
}

// Reads the entry's data as well as its fields, so it must be called before the next header is
// read.
std::string describe_read(struct kovo *r, kovo_entry *e) {
  std::string s = kovo_entry_pathname(e);
  s += " type=" + std::to_string(kovo_entry_filetype(e));
  s += " perm=" + std::to_string(kovo_entry_mode(e) & 07777) + " ids=" + std::to_string(kovo_entry_uid(e)) +
       "/" + std::to_string(kovo_entry_gid(e));
  // A missing name becomes an empty string, which is also how an unset one looks on the written
  // side.
  s += std::string(" names=") + (kovo_entry_uname(e) ? kovo_entry_uname(e) : "") + "/" +
       (kovo_entry_gname(e) ? kovo_entry_gname(e) : "");
  s +=
      " mtime=" + std::to_string(kovo_entry_mtime(e)) + "+" + std::to_string(kovo_entry_mtime_nsec(e)) + "ns";
  s += " size=" + std::to_string(kovo_entry_size(e));
  s += std::string(" sym=") + (kovo_entry_symlink(e) ? kovo_entry_symlink(e) : "");
  s += std::string(" hard=") + (kovo_entry_hardlink(e) ? kovo_entry_hardlink(e) : "");
  std::string data;
  char buf[1000];
  ssize_t n;
  while ((n = kovo_read_data(r, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  s += " data=" + data;
  std::vector<std::string> xattrs;
  // Puts the iteration back at the first attribute before the loop steps through them.
  kovo_entry_xattr_reset(e);
  const char *name;
  const void *value;
  size_t size;
  while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK)
    xattrs.push_back(std::string(" xattr:") + name + "=" +
                     std::string(static_cast<const char *>(value), size));
  std::sort(xattrs.begin(), xattrs.end());
  for (const auto &x : xattrs) s += x;
  // The extra-id style appends the numeric id, giving the ":1001" expected at the end. The text is
  // plain ASCII, so narrowing it character by character loses nothing.
  if (const wchar_t *acl = kovo_entry_acl_text_w(e, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_STYLE_EXTRA_ID)) {
    s += " acl=";
    for (; *acl != L'\0'; ++acl) s += static_cast<char>(*acl);
  }
  if (const char *f = kovo_entry_fflags_text(e)) s += std::string(" fflags=") + f;
  return s;
}

// Writes all members into one archive in memory, then reads them back in the same order and
// compares descriptions. Callers must mark members that get an extended header in restricted pax,
// or the expected fractions will be wrong.
void round_trip(int format, const std::vector<RoundTrip> &members) {
  Capture cap;
  {
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format(a.get(), format), KOVO_OK);
    ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
    for (const RoundTrip &m : members) {
      Entry e(kovo_test::make_entry(m.path.c_str(), m.type, m.perm, static_cast<int64_t>(m.data.size())));
      kovo_entry_set_uid(e.get(), m.uid);
      kovo_entry_set_gid(e.get(), m.gid);
      kovo_entry_copy_uname(e.get(), m.uname.c_str());
      kovo_entry_copy_gname(e.get(), m.gname.c_str());
      kovo_entry_set_mtime(e.get(), m.mtime, m.mtime_nsec);
      if (!m.symlink.empty()) kovo_entry_copy_symlink(e.get(), m.symlink.c_str());
      if (!m.hardlink.empty()) kovo_entry_copy_hardlink(e.get(), m.hardlink.c_str());
      for (const auto &x : m.xattrs)
        kovo_entry_xattr_add_entry(e.get(), x.first.c_str(), x.second.data(), x.second.size());
      if (m.acl) kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
      if (!m.fflags.empty()) kovo_entry_copy_fflags_text(e.get(), m.fflags.c_str());
      ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK) << kovo_error_string(a.get());
      // A hard link is written without data even if the member has some, which matches the empty
      // data and zero size that describe_written() expects.
      if (!m.data.empty() && m.hardlink.empty()) {
        ASSERT_EQ(kovo_write_data(a.get(), m.data.data(), m.data.size()),
                  static_cast<ssize_t>(m.data.size()));
      }
    }
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
  struct ReaderFree {
    void operator()(struct kovo *r) const { kovo_read_finish(r); }
  };
  std::unique_ptr<struct kovo, ReaderFree> r(kovo_read_new());
  ASSERT_EQ(kovo_read_support_format_tar(r.get()), KOVO_OK);
  // The reader works on the captured bytes, so cap is declared outside the writer's block and
  // stays unchanged from here on.
  ASSERT_EQ(kovo_read_open_memory(r.get(), cap.bytes.data(), cap.bytes.size()), KOVO_OK);
  const bool keeps_nsec = format == KOVO_FORMAT_TAR_PAX_INTERCHANGE;
  kovo_entry *e = nullptr;
  for (const RoundTrip &m : members) {
    SCOPED_TRACE(m.path);
    ASSERT_EQ(kovo_read_next_header(r.get(), &e), KOVO_OK) << kovo_error_string(r.get());
    EXPECT_EQ(describe_read(r.get(), e), describe_written(m, keeps_nsec));
  }
  // The end right after the last member shows that no extended header or padding was taken for an
  // entry.
  EXPECT_EQ(kovo_read_next_header(r.get(), &e), KOVO_EOF);
}

// Members that plain ustar can hold, shared by both tests below, so none is marked extended.
std::vector<RoundTrip> ustar_members() {
  std::vector<RoundTrip> v;
  v.push_back({"dir", KOVO_FILETYPE_DIR, 0755, "", "", ""});
  RoundTrip f{"dir/file.txt", KOVO_FILETYPE_REG, 0640, "file contents\n", "", ""};
  f.mtime_nsec = 250000000;
  v.push_back(f);
  // 211 bytes that split into a prefix of 120 and a name of 90. The 3000 bytes of data take
  // several reads through the 1000-byte buffer and end inside a block.
  v.push_back({std::string(120, 'a') + "/" + std::string(90, 'b'), KOVO_FILETYPE_REG, 0600,
               std::string(3000, 'z'), "", ""});
  v.push_back({"dir/sym", KOVO_FILETYPE_LNK, 0777, "", "file.txt", ""});
  v.push_back({"dir/hard", KOVO_FILETYPE_REG, 0640, "", "", "dir/file.txt"});
  v.push_back({"fifo", KOVO_FILETYPE_FIFO, 0600, "", "", ""});
  return v;
}

TEST(TarReadBack, UstarByOurReader) { round_trip(KOVO_FORMAT_TAR_USTAR, ustar_members()); }

// Adds members that ustar fields cannot hold to the plain ones, so entries with and without
// extended headers follow one another in one archive.
TEST(TarReadBack, PaxByOurReader) {
  Locale utf8("C.UTF-8");
  std::vector<RoundTrip> v = ustar_members();
  RoundTrip big{std::string(300, 'p'), KOVO_FILETYPE_REG, 0644, "long name", "", ""};
  big.uid = 300000;
  // Over 2097151, so even seven octal digits do not hold it and the value must come from the
  // record.
  big.gid = 4000000;
  big.uname = std::string(45, 'u');
  big.gname = "gr\xc3\xbcppe";
  // With the 5 nanoseconds set below, the record holds a negative fraction that the reader must
  // turn back into -86400 and 5.
  big.mtime = -86400;
  big.mtime_nsec = 5;
  big.extended = true;
  v.push_back(big);
  RoundTrip sym{"\xe6\x97\xa5\xe6\x9c\xac", KOVO_FILETYPE_LNK, 0777, "", std::string(150, 't'), ""};
  sym.mtime = 5000000000;
  sym.mtime_nsec = 999999999;
  sym.extended = true;
  v.push_back(sym);
  RoundTrip extra{"extras", KOVO_FILETYPE_REG, 0640, "x", "", ""};
  // One name holds a '=' that must be unescaped on reading, and one value holds a NUL and bytes
  // outside ASCII, so it must be carried by length.
  extra.xattrs = {{"user.a=b", "hi"}, {"user.bin", std::string("\0\x01\xff", 3)}};
  extra.acl = true;
  extra.fflags = "nodump";
  // A single nanosecond shows that the fraction is kept to its last digit; it survives in
  // restricted pax because the attributes force the header.
  extra.mtime_nsec = 1;
  extra.extended = true;
  v.push_back(extra);
  // Points to the 300-byte name written earlier, so the target needs a linkpath record.
  RoundTrip longhard{"dir/longhard", KOVO_FILETYPE_REG, 0600, "", "", std::string(300, 'p')};
  longhard.extended = true;
  v.push_back(longhard);
  for (int format : {KOVO_FORMAT_TAR_PAX_INTERCHANGE, KOVO_FORMAT_TAR_PAX_RESTRICTED}) {
    SCOPED_TRACE(format);
    round_trip(format, v);
  }
}

} // namespace
