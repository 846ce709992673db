// ustar writer: header bytes field by field, the prefix/name split, number
// forms (strict octal, lenient wide octal and base-256), what it refuses
// and with which message, data cut and padding, and archives read back by
// GNU tar and Python's tarfile.
#include "formats/tar/tar_write_private.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/kovo_write_testlib.h"

namespace {

using kovo_test::Capture;
using kovo_test::field;
using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using Entry = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// Turns the public handle into the internal type that detail::write_format_header_ustar takes. It
// is an unchecked cast, so pass it only handles that come from kovo_write_new. The tests that call
// the header builder directly need it; the others stay on the public calls.
kovo_write *W(struct kovo *a) { return reinterpret_cast<kovo_write *>(a); }

// Unblocked, so each header reaches the client at once.
Writer ustar_writer(Capture *cap) {
  // The checks here are EXPECT, since an ASSERT cannot be used in a function that returns a value;
  // a writer that failed to open is still returned. The capture is handed over as a bare pointer,
  // so it has to outlive the writer. The tests declare it first for that reason, as locals are
  // destroyed in reverse order.
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format_ustar(a.get()), KOVO_OK);
  // Besides passing headers on at once, this keeps the end of the archive at exactly 1024 zero
  // bytes. With the default blocking the output would be filled up to 10240 bytes, as EmptyArchive
  // shows, and the exact size checks would fail.
  kovo_write_set_bytes_per_block(a.get(), 0);
  EXPECT_EQ(kovo_test::open_capture(a.get(), cap), KOVO_OK);
  return a;
}

// Recomputes the header sum independently of the writer. The checksum field, bytes 148 to 155,
// cannot contain its own sum and is counted as eight spaces. Bytes are added as unsigned values,
// so 0xff adds 255 and not -1. The block must hold at least 512 bytes. The largest possible sum,
// 512 * 255 = 130560, is 377000 in octal and so fits the six digits of octal6.
unsigned checksum_of(const std::string &block) {
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum;
}

// Pads with zeros to six digits, so 5 becomes "000005". A larger value is not cut: the buffer has
// room for the eleven octal digits of a 32-bit number.
std::string octal6(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%06o", v);
  return buf;
}

// Writes one small file and compares the header field by field at fixed offsets. The sizes,
// identities and names are chosen short, so that padding and terminators show up in the compared
// bytes.
TEST(UstarWriter, HeaderFields) {
  Capture cap;
  Writer a = ustar_writer(&cap);
  Entry e(kovo_test::make_entry("dir/hello.txt", KOVO_FILETYPE_REG, 0644, 5));
  kovo_entry_set_uid(e.get(), 1000);
  kovo_entry_set_gid(e.get(), 100);
  kovo_entry_copy_uname(e.get(), "user");
  kovo_entry_copy_gname(e.get(), "users");
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_data(a.get(), "hello", 5), 5);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);

  // One header, five data bytes filled up to a full 512-byte block, and two zero blocks that end
  // the archive.
  ASSERT_EQ(cap.bytes.size(), 512u + 512u + 1024u);
  const std::string h = cap.bytes.substr(0, 512);
  // The length is given to std::string because the text contains a NUL; without it the string
  // would stop there and the terminator would go unchecked.
  EXPECT_EQ(field(h, 0, 14), std::string("dir/hello.txt\0", 14));
  EXPECT_EQ(field(h, 100, 8), std::string("000644 \0", 8));
  // Narrow number fields hold six octal digits, a space and a NUL. 1000 is 1*512 + 7*64 + 5*8,
  // hence 001750, and the group 100 is 64 + 4*8 + 4, hence 000144.
  EXPECT_EQ(field(h, 108, 8), std::string("001750 \0", 8));
  EXPECT_EQ(field(h, 116, 8), std::string("000144 \0", 8));
  // The twelve-byte fields hold eleven digits and a closing space, with no NUL.
  EXPECT_EQ(field(h, 124, 12), "00000000005 ");
  // The test sets no time itself, so this one comes from make_entry: octal 11145401322 is
  // 1234567890.
  EXPECT_EQ(field(h, 136, 12), "11145401322 ");
  // The checksum field ends in NUL and then space, the reverse of the other narrow fields. The sum
  // can be taken over the finished header because checksum_of ignores what the field holds.
  EXPECT_EQ(field(h, 148, 8), octal6(checksum_of(h)) + std::string("\0 ", 2));
  EXPECT_EQ(h[156], '0');
  EXPECT_EQ(field(h, 157, 100), std::string(100, '\0'));
  // The literal is written in two pieces because "\0" followed directly by "00" would be read as a
  // single octal escape, and the string would come out two bytes short.
  EXPECT_EQ(field(h, 257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(field(h, 265, 5), std::string("user\0", 5));
  EXPECT_EQ(field(h, 297, 6), std::string("users\0", 6));
  // The device fields are filled with zeros in digits, not left as NUL bytes, although this is a
  // regular file. The literal is split for the same reason as the one above.
  EXPECT_EQ(field(h, 329, 16), std::string("000000 \0"
                                           "000000 \0",
                                           16));
  // 167 bytes reach from offset 345 to the end of the header, so this covers the 155-byte prefix
  // and the twelve unused bytes after it.
  EXPECT_EQ(field(h, 345, 167), std::string(167, '\0'));
  EXPECT_EQ(cap.bytes.substr(512, 512), "hello" + std::string(507, '\0'));
  EXPECT_EQ(cap.bytes.substr(1024), std::string(1024, '\0'));
}

// Gives each kind of entry the same size of 1000 and the same device numbers 8 and 17, whether or
// not they suit it. That shows which values the writer lets through for a type and which it
// replaces with zero.
TEST(UstarWriter, TypeFlagsAndDeviceNumbers) {
  struct Case {
    const char *name;
    unsigned type;
    bool hardlink;
    char want;
  };
  // The "hard" case has the type of a regular file and gets its flag '1' from the hard-link target
  // alone, so the link has to be considered before the file type.
  const Case cases[] = {
      {"fifo", KOVO_FILETYPE_FIFO, false, '6'}, {"chr", KOVO_FILETYPE_CHR, false, '3'},
      {"dir/", KOVO_FILETYPE_DIR, false, '5'},  {"blk", KOVO_FILETYPE_BLK, false, '4'},
      {"reg", KOVO_FILETYPE_REG, false, '0'},   {"lnk", KOVO_FILETYPE_LNK, false, '2'},
      {"hard", KOVO_FILETYPE_REG, true, '1'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Writer a = ustar_writer(&cap);
    Entry e(kovo_test::make_entry(c.name, c.type, 0755, 1000));
    kovo_entry_set_rdevmajor(e.get(), 8);
    kovo_entry_set_rdevminor(e.get(), 17);
    if (c.type == KOVO_FILETYPE_LNK) kovo_entry_copy_symlink(e.get(), "target");
    if (c.hardlink) kovo_entry_copy_hardlink(e.get(), "first");
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    // Only a regular file without links carries data.
    const bool data = c.type == KOVO_FILETYPE_REG && !c.hardlink;
    // The size is corrected in the caller's own entry, not just in the header. Code that decides
    // from kovo_entry_size whether to write data after the header therefore sees the 0.
    EXPECT_EQ(kovo_entry_size(e.get()), data ? 1000 : 0);
    // Data offered for an entry that takes none is not an error: the call returns 0 and nothing
    // reaches the archive, which the total size below confirms.
    EXPECT_EQ(kovo_write_data(a.get(), std::string(1000, 'x').data(), 1000), data ? 1000 : 0);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const std::string h = cap.bytes.substr(0, 512);
    EXPECT_EQ(h[156], c.want);
    // 1000 bytes is 1750 in octal.
    EXPECT_EQ(field(h, 124, 12), data ? "00000001750 " : "00000000000 ");
    const bool dev = c.type == KOVO_FILETYPE_CHR || c.type == KOVO_FILETYPE_BLK;
    // 8 is octal 10 and 17 is octal 21. The entry has these numbers in each case, but they reach
    // the header for character and block devices alone.
    EXPECT_EQ(field(h, 329, 16), dev ? std::string("000010 \0"
                                                   "000021 \0",
                                                   16)
                                     : std::string("000000 \0"
                                                   "000000 \0",
                                                   16));
    // 1000 data bytes are filled up to 1024. The other kinds take just their header, and both are
    // followed by the 1024 zero bytes at the end.
    EXPECT_EQ(cap.bytes.size(), (data ? 512u + 1024u : 512u) + 1024u);
    if (c.hardlink) {
      EXPECT_EQ(field(h, 157, 6), std::string("first\0", 6));
    }
    if (c.type == KOVO_FILETYPE_LNK) {
      EXPECT_EQ(field(h, 157, 7), std::string("target\0", 7));
    }
  }
}

// Looks at the header without closing the writer, which works because the unblocked writer has
// already passed it on.
TEST(UstarWriter, DirectoryGetsATrailingSlash) {
  Capture cap;
  Writer a = ustar_writer(&cap);
  Entry e(kovo_test::make_entry("d", KOVO_FILETYPE_DIR, 0755));
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  // The slash is added to the caller's entry as well, so the pathname read back after the header
  // differs from the one that was set.
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "d/");
  EXPECT_EQ(field(cap.bytes, 0, 3), std::string("d/\0", 3));
}

// A GNU incremental directory is a type 'D' member whose data is its list
// of names; the caller writes no data for it.
TEST(UstarWriter, DirectoryListIsATypeDMember) {
  // Three parts: "Ya" with its NUL, "Dsub" with its NUL, and one more NUL that ends the list, 3 +
  // 5 + 1 = 9 bytes. The length must be passed because of the NULs inside.
  const std::string list("Ya\0Dsub\0\0", 9);
  Capture cap;
  Writer a = ustar_writer(&cap);
  // The declared size of 4096 is deliberately wrong for the list. The size field below must give
  // the nine bytes of the list instead.
  Entry e(kovo_test::make_entry("d", KOVO_FILETYPE_DIR, 0755, 4096));
  ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e.get(), list.data(), list.size()), KOVO_OK);
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK) << kovo_error_string(a.get());
  // A second member right after the directory proves that the writer completed the list's block by
  // itself; a missing or doubled padding would move this header.
  Entry f(kovo_test::make_entry("d/a", KOVO_FILETYPE_REG, 0644, 2));
  ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_data(a.get(), "hi", 2), 2);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // Four blocks: the directory header, its list, the header of d/a and its data, then the 1024
  // zero bytes at the end.
  ASSERT_EQ(cap.bytes.size(), 4u * 512 + 1024);
  const std::string h = cap.bytes.substr(0, 512);
  EXPECT_EQ(field(h, 0, 3), std::string("d/\0", 3));
  EXPECT_EQ(h[156], 'D');
  // Octal 11 is 9, the length of the list.
  EXPECT_EQ(field(h, 124, 12), "00000000011 ");
  EXPECT_EQ(cap.bytes.substr(512, 512), list + std::string(512 - list.size(), '\0'));
  // The second header starts at 1024, after one header and one block of list, so its type flag is
  // at 1024 + 156 and its data at 1536.
  EXPECT_EQ(cap.bytes[1024 + 156], '0');
  EXPECT_EQ(cap.bytes.substr(1536, 2), "hi");

  // The reader hands the list out as the directory's data.
  struct kovo *r = kovo_read_new();
  ASSERT_EQ(kovo_read_support_format_tar(r), KOVO_OK);
  ASSERT_EQ(kovo_read_open_memory(r, cap.bytes.data(), cap.bytes.size()), KOVO_OK);
  kovo_entry *re = nullptr;
  ASSERT_EQ(kovo_read_next_header(r, &re), KOVO_OK);
  // Type 'D' comes back as an ordinary directory, so a caller recognises the list by the data that
  // follows and not by the file type.
  EXPECT_EQ(kovo_entry_filetype(re), static_cast<mode_t>(KOVO_FILETYPE_DIR));
  char buf[64];
  // The buffer is larger than the list, so the result of 9 also shows that the padding of the
  // block is not handed out.
  ASSERT_EQ(kovo_read_data(r, buf, sizeof buf), static_cast<ssize_t>(list.size()));
  EXPECT_EQ(std::string(buf, list.size()), list);
  ASSERT_EQ(kovo_read_next_header(r, &re), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(re), "d/a");
  kovo_read_finish(r);
}

// The set-user-ID bit belongs to what is kept, the file type does not. The field has six digits,
// so the type of a regular file, octal 100000, would fit without any error and give 104755; only a
// comparison of the whole field notices it.
TEST(UstarWriter, ModeKeepsOnlyPermissionBits) {
  Capture cap;
  Writer a = ustar_writer(&cap);
  Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 04755));
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  EXPECT_EQ(field(cap.bytes, 100, 8), std::string("004755 \0", 8));
}

// Builds a path of `len` bytes: `head` then 'x' up to the length.
std::string path_of(size_t len, const std::string &head) {
  // The length must not be below that of the head, because resize would then cut the head itself.
  // path_of(100, "a/") is "a/" and 98 times 'x'.
  std::string p = head;
  p.resize(len, 'x');
  return p;
}

// A path of up to 100 bytes goes into the name field whole. A longer one is divided at a slash
// that is stored in neither part. With the slash at index i in a path of n bytes, the prefix has i
// bytes and the name n - 1 - i, so i must be at least n - 101 and at most 155. The first slash in
// that window is taken, provided neither part is empty and it does not continue a run of slashes;
// without such a slash the entry is refused.
TEST(UstarWriter, LongNamesSplitAtASlash) {
  struct Case {
    const char *name;
    std::string path;
    std::string want_prefix; // empty: no split
    bool ok;
  };
  // 10 + 1 + 90 = 101 bytes, one more than the name field holds. The window starts at 0, so the
  // slash at 10 is usable and leaves a name of 90 bytes.
  const std::string p101 = std::string(10, 'a') + "/" + std::string(90, 'b');
  // Slashes at 30, 61 and 122: the first at or after 203 - 101 is 122.
  const std::string deep = std::string(30, 'a') + "/" + std::string(30, 'b') + "/" + std::string(60, 'c') +
                           "/" + std::string(80, 'd');
  // Some cases with their numbers. "First usable slash is past 155" has 243 bytes, so the search
  // starts at 142 and meets the slash at 162, too far for the prefix. "Split at a later slash" has
  // 124 bytes and a window from 23: the slash at 23 continues the run that began at 20, so the one
  // at 27 is used. "Only slashes in the window" has 145 bytes and starts at 44, where each slash
  // follows another one, so none will do.
  const Case cases[] = {
      {"exactly 100", path_of(100, "a/"), "", true},
      {"101 split at the first usable slash", p101, std::string(10, 'a'), true},
      {"first usable slash leaves at most 100 after it", deep,
       std::string(30, 'a') + "/" + std::string(30, 'b') + "/" + std::string(60, 'c'), true},
      {"first usable slash is past 155",
       std::string(50, 'a') + "/" + std::string(50, 'b') + "/" + std::string(60, 'c') + "/" +
           std::string(80, 'd'),
       "", false},
      {"255 bytes", std::string(155, 'p') + "/" + std::string(99, 'n'), std::string(155, 'p'), true},
      {"only slash is the first byte", "/" + std::string(100, 'x'), "", false},
      {"only slash is the last byte", std::string(100, 'x') + "/", "", false},
      {"no slash", std::string(101, 'x'), "", false},
      {"prefix would exceed 155", std::string(156, 'p') + "/" + std::string(99, 'n'), "", false},
      {"name part would exceed 100", "ab/" + std::string(101, 'n'), "", false},
      // A split inside a run of slashes would leave the prefix ending in
      // "/", which readers that add no "/" after such a prefix shorten by
      // one: the split moves to the first slash of a run.
      {"run of slashes: split before the run", std::string(60, 'a') + "///" + std::string(97, 'n'),
       std::string(60, 'a'), true},
      {"run of slashes: split at a later slash", std::string(20, 'a') + "////bbb/" + std::string(96, 'n'),
       std::string(20, 'a') + "////bbb", true},
      {"only slashes in the window", "dir/" + std::string(140, '/') + "n", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Writer a = ustar_writer(&cap);
    Entry e(kovo_test::make_entry(c.path.c_str(), KOVO_FILETYPE_REG, 0644, 3));
    // The result is kept instead of asserted, since success and refusal are both expected outcomes
    // in this table.
    const int r = kovo_write_header(a.get(), e.get());
    if (!c.ok) {
      EXPECT_EQ(r, KOVO_FAILED);
      EXPECT_STREQ(kovo_error_string(a.get()), "Pathname too long");
      EXPECT_EQ(kovo_errno(a.get()), ENAMETOOLONG);
      // Nothing was written, and the data of the refused entry goes nowhere.
      EXPECT_EQ(kovo_write_data(a.get(), "abc", 3), 0);
      EXPECT_TRUE(cap.bytes.empty());
      continue;
    }
    ASSERT_EQ(r, KOVO_OK);
    const std::string h = cap.bytes.substr(0, 512);
    if (c.want_prefix.empty()) {
      // For the path of exactly 100 bytes this compares the full field, so there is no room for a
      // NUL and a reader has to stop at the field's end.
      EXPECT_EQ(field(h, 0, 100), c.path);
      EXPECT_EQ(field(h, 345, 155), std::string(155, '\0'));
      continue;
    }
    // The extra 1 drops the slash at the split, which a reader puts back when it joins the two
    // parts.
    std::string name = c.path.substr(c.want_prefix.size() + 1);
    EXPECT_EQ(field(h, 345, c.want_prefix.size()), c.want_prefix);
    // A prefix of 155 bytes fills its field and has no terminator; a shorter one must be closed
    // with a NUL.
    if (c.want_prefix.size() < 155) {
      EXPECT_EQ(h[345 + c.want_prefix.size()], '\0');
    }
    EXPECT_EQ(field(h, 0, name.size()), name);
    // The same rule holds for the name, whose field ends at 100 bytes.
    if (name.size() < 100) {
      EXPECT_EQ(h[name.size()], '\0');
    }
  }
}

// Each case takes a valid entry and spoils one thing about it. The refusal must name that one
// thing, must put no byte into the output, and must leave the writer able to take a good entry and
// close normally.
TEST(UstarWriter, RefusedEntriesLeaveTheArchiveUsable) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(kovo_entry *);
    const char *message;
    int errnum;
  };
  // The bad values sit just past the limits: 101 bytes for a 100-byte link field, 33 for a 32-byte
  // name field, octal 1000000 where six digits fit, and 2^33, the first number that needs twelve
  // octal digits where eleven fit. In "no type" the call sets the whole mode, so 0644 wipes out
  // the file type and the message prints what is left.
  const Case cases[] = {
      {"socket", [](kovo_entry *e) { kovo_entry_set_filetype(e, KOVO_FILETYPE_SOCK); },
       "tar format cannot archive socket", KOVO_ERRNO_FILE_FORMAT},
      {"no type", [](kovo_entry *e) { kovo_entry_set_mode(e, 0644); },
       "tar format cannot archive this (mode=0644)", KOVO_ERRNO_FILE_FORMAT},
      {"long link", [](kovo_entry *e) { kovo_entry_copy_hardlink(e, std::string(101, 'l').c_str()); },
       "Link contents too long", ENAMETOOLONG},
      {"long user name", [](kovo_entry *e) { kovo_entry_copy_uname(e, std::string(33, 'u').c_str()); },
       "Username too long", KOVO_ERRNO_MISC},
      {"long group name", [](kovo_entry *e) { kovo_entry_copy_gname(e, std::string(33, 'g').c_str()); },
       "Group name too long", KOVO_ERRNO_MISC},
      {"size", [](kovo_entry *e) { kovo_entry_set_size(e, int64_t{1} << 33); }, "File size out of range",
       ERANGE},
      {"uid", [](kovo_entry *e) { kovo_entry_set_uid(e, 01000000); }, "Numeric user ID too large", ERANGE},
      {"gid", [](kovo_entry *e) { kovo_entry_set_gid(e, 01000000); }, "Numeric group ID too large", ERANGE},
      {"negative mtime", [](kovo_entry *e) { kovo_entry_set_mtime(e, -1, 0); },
       "File modification time too large", ERANGE},
      {"mtime", [](kovo_entry *e) { kovo_entry_set_mtime(e, int64_t{1} << 33, 0); },
       "File modification time too large", ERANGE},
      {"major",
       [](kovo_entry *e) {
         // The entry has to become a device first: for other types the header gets zeros and an
         // oversized number would not matter.
         kovo_entry_set_filetype(e, KOVO_FILETYPE_CHR);
         kovo_entry_set_rdevmajor(e, 01000000);
       },
       "Major device number too large", ERANGE},
      {"minor",
       [](kovo_entry *e) {
         // A block device here and a character device above, so both kinds go through the range
         // check.
         kovo_entry_set_filetype(e, KOVO_FILETYPE_BLK);
         kovo_entry_set_rdevminor(e, 01000000);
       },
       "Minor device number too large", ERANGE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Writer a = ustar_writer(&cap);
    // The size is 0, so a case that is refused leaves no outstanding data behind that could
    // disturb the next header.
    Entry bad(kovo_test::make_entry("bad", KOVO_FILETYPE_REG, 0644, 0));
    c.edit(bad.get());
    // The result is KOVO_FAILED, which concerns this entry alone; the same writer goes on to be
    // used below.
    EXPECT_EQ(kovo_write_header(a.get(), bad.get()), KOVO_FAILED);
    EXPECT_STREQ(kovo_error_string(a.get()), c.message);
    EXPECT_EQ(kovo_errno(a.get()), c.errnum);
    EXPECT_TRUE(cap.bytes.empty());
    Entry good(kovo_test::make_entry("good", KOVO_FILETYPE_REG, 0644, 2));
    EXPECT_EQ(kovo_write_header(a.get(), good.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "ok", 2), 2);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // 512 for the header, 512 for the two data bytes with padding and 1024 for the end. A leftover
    // from the refused entry would make it larger.
    ASSERT_EQ(cap.bytes.size(), 2048u);
    EXPECT_EQ(field(cap.bytes, 0, 5), std::string("good\0", 5));
  }
}

// The counterpart of the refusals: the largest values that are still accepted in strict form,
// together in one entry. It is a symbolic link so that the link field is used too.
TEST(UstarWriter, LimitsThatStillFit) {
  Capture cap;
  Writer a = ustar_writer(&cap);
  Entry e(kovo_test::make_entry(std::string(100, 'n').c_str(), KOVO_FILETYPE_LNK, 0777));
  kovo_entry_copy_symlink(e.get(), std::string(100, 'l').c_str());
  kovo_entry_copy_uname(e.get(), std::string(32, 'u').c_str());
  kovo_entry_copy_gname(e.get(), std::string(32, 'g').c_str());
  // Octal 777777 is 262143, the largest number in six digits; the next one is refused above.
  kovo_entry_set_uid(e.get(), 0777777);
  // 2^33 - 1 is eleven times the digit 7 in octal, which fills the time field up to its closing
  // space.
  kovo_entry_set_mtime(e.get(), (int64_t{1} << 33) - 1, 0);
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  const std::string h = cap.bytes.substr(0, 512);
  // Full fields carry no terminator.
  EXPECT_EQ(field(h, 0, 100), std::string(100, 'n'));
  EXPECT_EQ(field(h, 157, 100), std::string(100, 'l'));
  EXPECT_EQ(field(h, 265, 32), std::string(32, 'u'));
  EXPECT_EQ(field(h, 297, 32), std::string(32, 'g'));
  EXPECT_EQ(field(h, 108, 8), std::string("777777 \0", 8));
  EXPECT_EQ(field(h, 136, 12), "77777777777 ");
}

// The header builder on its own, in both modes.
TEST(UstarHeaderBuilder, StrictAndLenientNumbers) {
  // A row gives one field by offset and width, with the bytes expected from the strict mode and
  // from the lenient mode for the same entry.
  struct Case {
    const char *name;
    void (*edit)(kovo_entry *);
    size_t offset;
    size_t width;
    std::string strict_field;
    bool strict_ok;
    std::string lenient_field;
  };
  // In base-256 form the first byte has its top bit set as a mark and the rest is the number,
  // highest byte first. The 0x10 is followed by four bytes, so its value is 16 * 2^32 = 2^36.
  const std::string base256_2_36 = std::string("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12);
  // Strict mode fails but still fills the field with the nearest value that fits: all sevens, or
  // zero for a negative time. Lenient mode widens step by step. The uid 300000 is octal 1111740,
  // seven digits and a NUL; 20000000 takes all eight bytes; 0x80000000 needs more and goes to
  // base-256. A size of 2^33 fits twelve digits without a terminator, while a time of 2^33 goes
  // straight to base-256. A time of -1 becomes twelve 0xff bytes.
  const Case cases[] = {
      {"8 GiB size", [](kovo_entry *e) { kovo_entry_set_size(e, int64_t{1} << 33); }, 124, 12, "77777777777 ",
       false, "100000000000"},
      {"2^36 size", [](kovo_entry *e) { kovo_entry_set_size(e, int64_t{1} << 36); }, 124, 12, "77777777777 ",
       false, base256_2_36},
      {"negative mtime", [](kovo_entry *e) { kovo_entry_set_mtime(e, -1, 0); }, 136, 12, "00000000000 ",
       false, std::string(12, '\xff')},
      {"mtime past 11 octal digits", [](kovo_entry *e) { kovo_entry_set_mtime(e, int64_t{1} << 33, 0); }, 136,
       12, "77777777777 ", false, std::string("\x80\0\0\0\0\0\0\x02\0\0\0\0", 12)},
      {"uid in 7 digits", [](kovo_entry *e) { kovo_entry_set_uid(e, 300000); }, 108, 8,
       std::string("777777 \0", 8), false, std::string("1111740\0", 8)},
      {"uid in 8 digits", [](kovo_entry *e) { kovo_entry_set_uid(e, 020000000); }, 108, 8,
       std::string("777777 \0", 8), false, "20000000"},
      {"uid past 8 digits", [](kovo_entry *e) { kovo_entry_set_uid(e, 0x80000000u); }, 108, 8,
       std::string("777777 \0", 8), false, std::string("\x80\0\0\0\x80\0\0\0", 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The writer is neither given a format nor opened. The builder fills a caller's buffer and
    // uses the handle to report errors, so no output is needed.
    Writer a(kovo_write_new());
    Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 0));
    c.edit(e.get());
    char h[512];
    // The -1 leaves the type flag to be chosen from the entry, and the final 1 asks for strict
    // numbers.
    const int strict = detail::write_format_header_ustar(W(a.get()), h, e.get(), -1, 1);
    EXPECT_EQ(strict, c.strict_ok ? KOVO_OK : KOVO_FAILED);
    EXPECT_EQ(std::string(h + c.offset, c.width), c.strict_field);
    // Without this the message from the strict call would still be there, and the last check could
    // not show that the lenient call reported nothing.
    kovo_clear_error(a.get());
    // The same buffer is used again, so the lenient call must overwrite the whole field, including
    // the digits the strict call left in it.
    EXPECT_EQ(detail::write_format_header_ustar(W(a.get()), h, e.get(), -1, 0), KOVO_OK);
    EXPECT_EQ(std::string(h + c.offset, c.width), c.lenient_field);
    EXPECT_STREQ(kovo_error_string(a.get()), "(Empty error message)");
  }
}

// Lenient mode offers wider forms for numbers but none for names, so a user name of 40 bytes fails
// even with the last argument 0.
TEST(UstarHeaderBuilder, ForcedTypeAndCutNames) {
  Writer a(kovo_write_new());
  Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 0));
  kovo_entry_copy_uname(e.get(), std::string(40, 'u').c_str());
  char h[512];
  EXPECT_EQ(detail::write_format_header_ustar(W(a.get()), h, e.get(), 'x', 0), KOVO_FAILED);
  // A type flag passed by the caller replaces the one that follows from the entry, which would be
  // '0' for this regular file.
  EXPECT_EQ(h[156], 'x');
  // The name is cut to the field and the header is still complete.
  EXPECT_EQ(std::string(h + 265, 32), std::string(32, 'u'));
  EXPECT_EQ(std::string(h + 257, 6), std::string("ustar\0", 6));
  // The sum matches the final bytes, so it was taken after the forced type flag and the shortened
  // name were in place, in spite of the failure.
  EXPECT_EQ(std::string(h + 148, 8), octal6(checksum_of(std::string(h, 512))) + std::string("\0 ", 2));
}

TEST(UstarWriter, DataIsCutToTheDeclaredSizeAndPadded) {
  {
    Capture cap;
    Writer a = ustar_writer(&cap);
    Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 600));
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    const std::string data(700, 'd');
    // 700 bytes are offered for an entry of 600. The return value tells the caller how many were
    // taken, and anything after that yields 0.
    EXPECT_EQ(kovo_write_data(a.get(), data.data(), data.size()), 600);
    EXPECT_EQ(kovo_write_data(a.get(), data.data(), 10), 0);
    // The entry is finished explicitly and the writer closed afterwards; the size below shows that
    // the padding is added just once.
    ASSERT_EQ(kovo_write_finish_entry(a.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // 600 bytes take two blocks, 1024 bytes, between the header and the end of the archive.
    ASSERT_EQ(cap.bytes.size(), 512u + 1024u + 1024u);
    EXPECT_EQ(cap.bytes.substr(512, 600), std::string(600, 'd'));
    // The data ends at 512 + 600 = 1112, and 424 zeros bring it to the block boundary at 1536.
    EXPECT_EQ(cap.bytes.substr(1112, 424), std::string(424, '\0'));
  }
  {
    Capture cap;
    Writer a = ustar_writer(&cap);
    Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 600));
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), std::string(100, 'd').data(), 100), 100);
    // The next header completes the short entry with zeros first.
    Entry next(kovo_test::make_entry("g", KOVO_FILETYPE_REG, 0644, 0));
    // Just 100 of the 600 promised bytes have been written at this point. The missing 500 and the
    // 424 bytes of padding must come before this header, or a reader would look for it in the
    // wrong place.
    ASSERT_EQ(kovo_write_header(a.get(), next.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    ASSERT_EQ(cap.bytes.size(), 512u + 1024u + 512u + 1024u);
    // The zeros run from 512 + 100 = 612 for 924 bytes up to 1536, where the name of the second
    // entry begins.
    EXPECT_EQ(cap.bytes.substr(612, 924), std::string(924, '\0'));
    EXPECT_EQ(cap.bytes[1536], 'g');
  }
}

TEST(UstarWriter, EmptyArchive) {
  {
    Capture cap;
    Writer a = ustar_writer(&cap);
    // Without entries the archive still consists of the two zero blocks that mark its end.
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(cap.bytes, std::string(1024, '\0'));
  }
  {
    // Default last-block rule on a custom client: one full block.
    Capture cap;
    // Built by hand instead of through ustar_writer, because that helper turns off the blocking
    // that is examined here.
    Writer a(kovo_write_new());
    kovo_write_set_format_ustar(a.get());
    ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // The end marker and its filling arrive as a single write of 10240 bytes, not as several small
    // ones.
    EXPECT_EQ(cap.writes, std::vector<size_t>{10240});
    EXPECT_EQ(cap.bytes, std::string(10240, '\0'));
  }
  {
    // Never opened: closing writes nothing.
    Writer a(kovo_write_new());
    kovo_write_set_format_ustar(a.get());
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
}

// ---- interop ----

struct Member {
  std::string path;
  unsigned type;
  mode_t perm;
  std::string data;
  std::string link; // symlink target, or hard-link target when hard
  // The default lets the entries of the list leave this value out; only the hard link states it.
  bool hard = false;
};

// Writes `members` with `format` ("ustar", "pax", ...) to `file`.
void write_archive(const std::string &file, const char *format, const std::vector<Member> &members,
                   int64_t mtime = 1234567890, long mtime_nsec = 0) {
  // The ASSERTs here end this function and not the test that called it. The test goes on and then
  // fails on the incomplete file.
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_set_format_by_name(a.get(), format), KOVO_OK);
  ASSERT_EQ(kovo_write_open_filename(a.get(), file.c_str()), KOVO_OK);
  for (const Member &m : members) {
    // The declared size comes from the data itself, so the single write below covers the entry
    // completely.
    Entry e(kovo_test::make_entry(m.path.c_str(), m.type, m.perm, static_cast<int64_t>(m.data.size())));
    kovo_entry_set_uid(e.get(), 1234);
    kovo_entry_set_gid(e.get(), 567);
    kovo_entry_copy_uname(e.get(), "kovouser");
    kovo_entry_copy_gname(e.get(), "kovogroup");
    kovo_entry_set_mtime(e.get(), mtime, mtime_nsec);
    // The flag decides first, since a hard link is a regular file by type and both kinds keep
    // their target in the same member.
    if (m.hard)
      kovo_entry_copy_hardlink(e.get(), m.link.c_str());
    else if (!m.link.empty())
      kovo_entry_copy_symlink(e.get(), m.link.c_str());
    // A warning is accepted along with plain success, so that formats which write an entry with
    // reservations can use this helper too.
    ASSERT_GE(kovo_write_header(a.get(), e.get()), KOVO_WARN) << kovo_error_string(a.get());
    if (!m.data.empty() && !m.hard) {
      ASSERT_EQ(kovo_write_data(a.get(), m.data.data(), m.data.size()), static_cast<ssize_t>(m.data.size()));
    }
  }
  // Closing writes the end of the archive, so an error there would be visible nowhere else.
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

// Both interop tests read the same members. The file must come before the hard link that names it,
// because extraction creates the link to an existing file. The long path has 4 + 90 + 1 + 100 =
// 195 bytes and can be divided at exactly one place, index 94, which leaves a name that fills its
// field without a terminator.
const std::vector<Member> &interop_members() {
  static const std::vector<Member> members = {
      {"top", KOVO_FILETYPE_DIR, 0755, "", ""},
      {"top/file.txt", KOVO_FILETYPE_REG, 0640, "hello, world\n", ""},
      {"top/" + std::string(90, 'd') + "/" + std::string(100, 'f'), KOVO_FILETYPE_REG, 0600,
       std::string(1500, 'z'), ""},
      {"top/caf\xc3\xa9.txt", KOVO_FILETYPE_REG, 0644, "utf-8 name", ""},
      {"top/link", KOVO_FILETYPE_LNK, 0777, "", "file.txt"},
      {"top/hard", KOVO_FILETYPE_REG, 0640, "", "top/file.txt", true},
      {"top/fifo", KOVO_FILETYPE_FIFO, 0644, "", ""},
      {"top/empty", KOVO_FILETYPE_REG, 0444, "", ""},
  };
  return members;
}

TEST(UstarInterop, GnuTarListsAndExtracts) {
  // On a machine without GNU tar the test ends here and counts as passed.
  if (!kovo_test::have_peer("tar")) return;
  kovo_test::TempDir dir;
  const std::string archive = dir / "a.tar";
  write_archive(archive, "ustar", interop_members());
  // A regular file through the named-file client: last block unpadded.
  EXPECT_EQ(kovo_test::read_file(archive).size() % 512, 0u);

  int st = 0;
  // Locale and time zone are fixed so that the text is the same on each machine, and tr reduces
  // the column padding to single spaces. The status of a pipeline is that of its last command, so
  // complaints from tar are caught by folding them into the compared text.
  const std::string list =
      kovo_test::run("LC_ALL=C TZ=UTC tar --numeric-owner -tvf '" + archive + "' 2>&1 | tr -s ' '", &st);
  ASSERT_EQ(st, 0) << list;
  // 1234567890 is 23:31:30 UTC on 13 February 2009; the listing leaves out the seconds. In the C
  // locale tar prints the two bytes of the accented letter as octal escapes. The slash after "top"
  // is the one the writer added.
  const std::string want =
      "drwxr-xr-x 1234/567 0 2009-02-13 23:31 top/\n"
      "-rw-r----- 1234/567 13 2009-02-13 23:31 top/file.txt\n"
      "-rw------- 1234/567 1500 2009-02-13 23:31 top/" +
      std::string(90, 'd') + "/" + std::string(100, 'f') +
      "\n"
      "-rw-r--r-- 1234/567 10 2009-02-13 23:31 top/caf\\303\\251.txt\n"
      "lrwxrwxrwx 1234/567 0 2009-02-13 23:31 top/link -> file.txt\n"
      "hrw-r----- 1234/567 0 2009-02-13 23:31 top/hard link to top/file.txt\n"
      "prw-r--r-- 1234/567 0 2009-02-13 23:31 top/fifo\n"
      "-r--r--r-- 1234/567 0 2009-02-13 23:31 top/empty\n";
  EXPECT_EQ(list, want);
  // The listing above used numeric owners, so the user and group names need a second run without
  // that option.
  const std::string names = kovo_test::run("tar -tvf '" + archive + "' | awk '{print $2}'");
  EXPECT_NE(names.find("kovouser/kovogroup"), std::string::npos) << names;

  const std::string out = dir / "out";
  kovo_test::run("mkdir '" + out + "'");
  kovo_test::run("tar -xf '" + archive + "' -C '" + out + "' 2>&1", &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(kovo_test::read_file(out + "/top/file.txt"), "hello, world\n");
  EXPECT_EQ(kovo_test::read_file(out + "/top/" + std::string(90, 'd') + "/" + std::string(100, 'f')),
            std::string(1500, 'z'));
  EXPECT_EQ(kovo_test::read_file(out + "/top/caf\xc3\xa9.txt"), "utf-8 name");
  EXPECT_EQ(kovo_test::read_file(out + "/top/hard"), "hello, world\n");
  // A link count of 2 shows that tar made a real second name for the file and not a copy; equal
  // contents alone would not tell them apart.
  EXPECT_EQ(kovo_test::run("stat -c '%h %F' '" + out + "/top/hard'"), "2 regular file\n");
  EXPECT_EQ(kovo_test::run("readlink '" + out + "/top/link'"), "file.txt\n");
  // The time is checked on the fifo as a raw number, independent of any time zone.
  EXPECT_EQ(kovo_test::run("stat -c '%F %a %Y' '" + out + "/top/fifo'"), "fifo 644 1234567890\n");
}

TEST(UstarInterop, PythonTarfileReadsEveryField) {
  if (!kovo_test::have_peer("python3")) return;
  kovo_test::TempDir dir;
  const std::string archive = dir / "a.tar";
  write_archive(archive, "ustar", interop_members());
  const std::string script = dir / "list.py";
  // The script prints one line per member with the type flag as a character and the mode in
  // Python's octal notation. It reads the data of regular files alone, so links and the fifo show
  // a length of 0, and an empty link target is printed as a dash to keep the columns.
  kovo_test::write_file(script,
                        "import sys, tarfile\n"
                        "with tarfile.open(sys.argv[1], encoding='utf-8') as t:\n"
                        "    for m in t.getmembers():\n"
                        "        d = t.extractfile(m).read() if m.isreg() else b''\n"
                        "        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid,\n"
                        "              m.uname, m.gname, m.mtime, m.size, m.linkname or '-',\n"
                        "              len(d))\n");
  int st = 0;
  // The output encoding is set because one name is not ASCII, and printing it could fail under a
  // plain C locale.
  const std::string got =
      kovo_test::run("PYTHONIOENCODING=utf-8 python3 '" + script + "' '" + archive + "' 2>&1", &st);
  ASSERT_EQ(st, 0) << got;
  // Owner, names and time are the same for all members, since write_archive sets them, so this
  // part of the line is shared.
  const std::string tail = " 1234 567 kovouser kovogroup 1234567890 ";
  // tarfile gives the directory name without its trailing slash. The number after each name is the
  // type flag: 5 for the directory, 2 for the symbolic link, 1 for the hard link and 6 for the
  // fifo.
  const std::string want = "top 5 0o755" + tail +
                           "0 - 0\n"
                           "top/file.txt 0 0o640" +
                           tail +
                           "13 - 13\n"
                           "top/" +
                           std::string(90, 'd') + "/" + std::string(100, 'f') + " 0 0o600" + tail +
                           "1500 - 1500\n"
                           "top/caf\xc3\xa9.txt 0 0o644" +
                           tail +
                           "10 - 10\n"
                           "top/link 2 0o777" +
                           tail +
                           "0 file.txt 0\n"
                           "top/hard 1 0o640" +
                           tail +
                           "0 top/file.txt 0\n"
                           "top/fifo 6 0o644" +
                           tail +
                           "0 - 0\n"
                           "top/empty 0 0o444" +
                           tail + "0 - 0\n";
  EXPECT_EQ(got, want);
}

// Multiply-linked files go through the link resolver with the strategy of
// the output format; GNU tar then restores them as one file with two names.
TEST(UstarInterop, ResolvedHardLinksExtractAsLinks) {
  if (!kovo_test::have_peer("tar")) return;
  for (const char *format : {"ustar", "pax"}) {
    SCOPED_TRACE(format);
    kovo_test::TempDir dir;
    const std::string archive = dir / "a.tar";
    {
      Writer a(kovo_write_new());
      ASSERT_EQ(kovo_write_set_format_by_name(a.get(), format), KOVO_OK);
      ASSERT_EQ(kovo_write_open_filename(a.get(), archive.c_str()), KOVO_OK);
      kovo_entry_linkresolver *res = kovo_entry_linkresolver_new();
      // The strategy must match the output format, because it decides which of the linked names
      // carries the data. It is taken from the writer, so the loop needs no special case for
      // either format.
      kovo_entry_linkresolver_set_strategy(res, kovo_format(a.get()));
      for (const char *name : {"one", "two", "solo"}) {
        // A bare pointer and not an Entry, because kovo_entry_linkify receives its address and may
        // put another entry, or none, in its place.
        kovo_entry *e = kovo_test::make_entry(name, KOVO_FILETYPE_REG, 0644, 5);
        kovo_entry_set_dev(e, 9);
        // The resolver recognises the same file by device and inode. "one" and "two" share device
        // 9 and inode 1 with a link count of 2, while "solo" has its own inode and a count of 1.
        kovo_entry_set_ino64(e, std::string(name) == "solo" ? 2 : 1);
        kovo_entry_set_nlink(e, std::string(name) == "solo" ? 1 : 2);
        kovo_entry *f = nullptr;
        // With these formats an entry comes back at once and no second one is released with it,
        // which the two checks below confirm.
        kovo_entry_linkify(res, &e, &f);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(f, nullptr);
        ASSERT_EQ(kovo_write_header(a.get(), e), KOVO_OK);
        // For "two" the resolver has turned the entry into a link of size 0, so there is nothing
        // to write; "one" and "solo" still have their five bytes.
        if (kovo_entry_size(e) > 0) {
          ASSERT_EQ(kovo_write_data(a.get(), "12345", 5), 5);
        }
        kovo_entry_free(e);
      }
      kovo_entry *e = nullptr, *f = nullptr;
      // A call with a null entry asks for anything the resolver still holds back. Here it must be
      // nothing.
      kovo_entry_linkify(res, &e, &f);
      EXPECT_EQ(e, nullptr);
      kovo_entry_linkresolver_free(res);
      ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    }
    // header + data for one, a bare header for two, header + data for solo.
    EXPECT_EQ(kovo_test::read_file(archive).size() % 512, 0u);
    const std::string out = dir / "out";
    kovo_test::run("mkdir '" + out + "'");
    int st = 0;
    // Lines that mention SCHILY, a prefix of extended pax keywords, are removed before the
    // comparison. When no line is left, grep ends with status 1, so the empty text is the test and
    // not the status.
    const std::string errs =
        kovo_test::run("tar -xf '" + archive + "' -C '" + out + "' 2>&1 | grep -v SCHILY", &st);
    EXPECT_EQ(errs, "");
    // The -ef test is true when both names lead to the same device and inode, so "same" is printed
    // for a true hard link alone.
    EXPECT_EQ(kovo_test::run("cd '" + out +
                             "' && stat -c '%n %h %s' one two solo && "
                             "test one -ef two && echo same"),
              "one 2 5\ntwo 2 5\nsolo 1 5\nsame\n");
  }
}

} // namespace
