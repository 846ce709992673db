// cpio odc and newc writers: exact bytes of headers, names, padding and the
// trailer; field clamping; odc inode renumbering and its limit; refusals of
// what the fields cannot describe; short and long data; stage failures;
// and archives extracted and listed by GNU cpio, hard links included
// (through the link resolver with each format's strategy), and read back by
// our own reader.
//
// The golden headers below follow the field layout of `cpio -o -H odc` and
// `cpio -o -H newc` output; they are not compared with GNU cpio's bytes
// directly because it writes upper-case hex digits and real inode numbers.

#include "kovo.h"
#include "lib/kovo_cpio_test.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using kovo_test::Capture;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// The value picks the setter in set_format and the text from fmt_name. Loops that compare against
// kNewcTrailer leave crc out, because crc headers start with 070702 instead of 070701.
enum class Fmt { odc, newc, crc };

int set_format(struct kovo *a, Fmt fmt) {
  switch (fmt) {
  case Fmt::odc:
    return kovo_write_set_format_cpio(a);
  case Fmt::newc:
    return kovo_write_set_format_cpio_newc(a);
  case Fmt::crc:
    return kovo_write_set_format_cpio_crc(a);
  }
  // The switch names each enumerator and has no default, so this line is reached only by a value
  // outside the enum; open_writer then reports it as a failed expectation.
  return KOVO_FATAL;
}

// The strings do double duty: the GNU cpio test passes them as the argument of -H and uses them as
// the suffix of the archive's name, so they must stay names that cpio accepts.
const char *fmt_name(Fmt fmt) { return fmt == Fmt::odc ? "odc" : fmt == Fmt::newc ? "newc" : "crc"; }

// Turns blocking off so that the capture holds exactly the bytes of the archive; with the default
// blocking the end would be padded, as EmptyArchiveIsTheTrailerAlone shows. The writer is given a
// pointer to the capture, so callers declare the Capture before the Writer: locals are destroyed
// in reverse order, and the capture then outlives the writer.
Writer open_writer(Fmt fmt, Capture *c) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
  EXPECT_EQ(set_format(a.get(), fmt), KOVO_OK);
  EXPECT_EQ(kovo_test::open_capture(a.get(), c), KOVO_OK);
  return a;
}

// Only the length of the data goes into the entry, as its declared size. The bytes themselves must
// be passed again to put or kovo_write_data, and a test that wants short or long data passes
// something else there. The mtime is not set here, so it is whatever make_entry gives: 1234567890
// in the golden headers.
EntryPtr file(const char *path, const std::string &data = "", int64_t ino = 0, unsigned nlink = 1) {
  EntryPtr e(kovo_test::make_entry(path, KOVO_FILETYPE_REG, 0644, static_cast<int64_t>(data.size())));
  kovo_entry_set_ino64(e.get(), ino);
  kovo_entry_set_nlink(e.get(), nlink);
  return e;
}

// Writes one entry with its data; returns the header status.
int put(struct kovo *a, kovo_entry *e, const std::string &data = "") {
  // The status codes are ordered with the worse ones lower, so the comparison lets KOVO_OK and
  // KOVO_WARN through and skips the data after KOVO_FAILED or KOVO_FATAL. Empty data makes no
  // write call at all.
  const int r = kovo_write_header(a, e);
  if (r >= KOVO_WARN && !data.empty()) {
    EXPECT_EQ(kovo_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  return r;
}

std::string hexdump_diff(const std::string &got, const std::string &want) {
  std::ostringstream o;
  // Runs to the end of the longer string, so a string that is a prefix of the other still gives a
  // difference. The missing side shows as -1, which cannot be mistaken for a byte, since the casts
  // to unsigned char keep real bytes in 0 to 255. Equal strings give an empty result.
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const int g = i < got.size() ? static_cast<unsigned char>(got[i]) : -1;
    const int w = i < want.size() ? static_cast<unsigned char>(want[i]) : -1;
    if (g != w) {
      o << "first difference at byte " << i << ": got " << g << " want " << w;
      break;
    }
  }
  return o.str();
}

// The length is given explicitly because the name ends in a NUL, at which a plain C string
// constructor would stop. It is 76 header bytes (eight fields of 6 digits, then 11, 6 and 11) plus
// 11 for the name with its NUL, which makes 87.
const std::string kOdcTrailer = std::string(
    "070707"      // magic
    "000000"      // dev
    "000000"      // ino
    "000000"      // mode
    "000000"      // uid
    "000000"      // gid
    "000001"      // nlink
    "000000"      // rdev
    "00000000000" // mtime
    "000013"      // namesize 11
    "00000000000" // filesize
    "TRAILER!!!\0",
    87);

// The header is 6 digits of magic and thirteen fields of 8 hex digits, 110 bytes in all. The name
// ends at 121, so three NULs bring the member to 124, a multiple of four.
const std::string kNewcTrailer = std::string(
    "070701"
    "00000000" // ino
    "00000000" // mode
    "00000000" // uid
    "00000000" // gid
    "00000001" // nlink
    "00000000" // mtime
    "00000000" // filesize
    "00000000" // devmajor
    "00000000" // devminor
    "00000000" // rdevmajor
    "00000000" // rdevminor
    "0000000b" // namesize 11
    "00000000" // checksum
    "TRAILER!!!\0"
    "\0\0\0", // 110 + 11 + 3 = 124
    124);

} // namespace

/* ---- exact bytes -------------------------------------------------------- */

TEST(CpioWriter, OdcGoldenBytes) {
  Capture c;
  Writer a = open_writer(Fmt::odc, &c);
  EntryPtr e = file("f", "hello", 999);
  kovo_entry_set_uid(e.get(), 1000);
  kovo_entry_set_gid(e.get(), 100);
  // The literal is octal, and odc fields are octal too, so the same digits 000123 appear in the
  // expected header.
  kovo_entry_set_dev(e.get(), 0123);
  EXPECT_EQ(put(a.get(), e.get(), "hello"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The explicit length keeps the NUL inside the literal: 76 bytes of header, 2 of name and 5 of
  // data make 83. The trailer follows straight after, as odc aligns nothing.
  const std::string want = std::string(
                               "070707"      // magic
                               "000123"      // dev
                               "000001"      // ino: renumbered
                               "100644"      // mode
                               "001750"      // uid 1000
                               "000144"      // gid 100
                               "000001"      // nlink
                               "000000"      // rdev
                               "11145401322" // mtime 1234567890
                               "000002"      // namesize: "f" and NUL
                               "00000000005" // filesize
                               "f\0"
                               "hello", // no padding
                               83) +
                           kOdcTrailer;
  EXPECT_EQ(c.bytes, want) << hexdump_diff(c.bytes, want);
}

TEST(CpioWriter, NewcGoldenBytes) {
  Capture c;
  Writer a = open_writer(Fmt::newc, &c);
  EntryPtr e = file("f", "hello", 999);
  kovo_entry_set_uid(e.get(), 1000);
  kovo_entry_set_gid(e.get(), 100);
  // newc stores the two halves of the device number in separate fields, where odc has one combined
  // field, so this test sets them one by one.
  kovo_entry_set_devmajor(e.get(), 8);
  kovo_entry_set_devminor(e.get(), 1);
  EXPECT_EQ(put(a.get(), e.get(), "hello"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The 120 bytes are 110 of header, 2 of name, 5 of data and 3 of padding. Without the explicit
  // length the string would end at the NUL after the name.
  const std::string want = std::string(
                               "070701"
                               "000003e7"     // ino 999, as it is
                               "000081a4"     // mode 0100644
                               "000003e8"     // uid
                               "00000064"     // gid
                               "00000001"     // nlink
                               "499602d2"     // mtime
                               "00000005"     // filesize
                               "00000008"     // devmajor
                               "00000001"     // devminor
                               "00000000"     // rdevmajor
                               "00000000"     // rdevminor
                               "00000002"     // namesize
                               "00000000"     // checksum
                               "f\0"          // 112: no name padding
                               "hello\0\0\0", // data to a multiple of 4
                               120) +
                           kNewcTrailer;
  EXPECT_EQ(c.bytes, want) << hexdump_diff(c.bytes, want);
}

// crc is newc with magic 070702 and the sum of the data bytes in the
// checksum field; links and members without data have the sum 0.
TEST(CpioWriter, CrcStoresTheSumOfTheDataBytes) {
  Capture c;
  Writer a = open_writer(Fmt::crc, &c);
  EXPECT_EQ(put(a.get(), file("f", "hello").get(), "hello"), KOVO_OK);
  EntryPtr l(kovo_test::make_entry("l", KOVO_FILETYPE_LNK, 0777, 0));
  kovo_entry_copy_symlink(l.get(), "f");
  EXPECT_EQ(put(a.get(), l.get()), KOVO_OK);
  EXPECT_EQ(put(a.get(), file("e").get()), KOVO_OK);
  // High bytes count as unsigned: 4 x 0xff.
  EXPECT_EQ(put(a.get(), file("h", "\xff\xff\xff\xff").get(), "\xff\xff\xff\xff"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string &b = c.bytes;
  ASSERT_GE(b.size(), 120u);
  EXPECT_EQ(b.substr(0, 6), "070702");
  // The checksum is the last header field: 6 bytes of magic and twelve fields of 8 digits come
  // before it, so it starts at 102. The sum is 532, which is 0x214.
  EXPECT_EQ(b.substr(102, 8), "00000214"); // 104 + 101 + 108 + 108 + 111
  EXPECT_EQ(b.substr(112, 8), std::string("hello\0\0\0", 8));
  // Finds a member by its name with the terminating NUL and steps back over the 110-byte header in
  // front of it. It takes the first match, so a name used here must not also appear, followed by a
  // NUL, in earlier data or link targets: "l" works because "hello" ends in "o".
  const auto member = [&](const std::string &name) {
    const size_t at = b.find(name + '\0');
    EXPECT_NE(at, std::string::npos) << name;
    return at == std::string::npos ? std::string() : b.substr(at - 110, 110);
  };
  EXPECT_EQ(member("l").substr(102, 8), "00000000");
  EXPECT_EQ(member("e").substr(102, 8), "00000000");
  // Four times 255 is 1020, or 0x3fc. Were the bytes added as signed chars, each would count as -1
  // and the field would read fffffffc.
  EXPECT_EQ(member("h").substr(102, 8), "000003fc");
  EXPECT_EQ(member("TRAILER!!!").substr(0, 6), "070702");
}

// Data past what is held in memory goes through a temporary file; data
// written in pieces, data cut short (zero-filled) and a small member after
// a large one all get the right sum, on an output that cannot seek.
TEST(CpioWriter, CrcLargeAndShortDataReadBackWithTheirSums) {
  std::string big(700 * 1024, '\0');
  // The pattern covers values on both sides of 0x7f, so signed arithmetic in the sum would show.
  // It repeats after 2048 bytes.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  // Starting at 1000 puts this copy out of step with the 2048-byte pattern of the first file.
  // Bytes left over from the first member at the same offsets would therefore differ from the
  // expected ones.
  const std::string second = big.substr(1000, 300 * 1024);
  Capture c;
  Writer a = open_writer(Fmt::crc, &c);
  EXPECT_EQ(kovo_write_header(a.get(), file("big", big).get()), KOVO_OK);
  // The 716800 bytes go in as ten pieces of 65536 and a last one of 61440. The size was declared
  // in full by the header, so the calls together must add up to it.
  for (size_t at = 0; at < big.size(); at += 65536)
    EXPECT_EQ(kovo_write_data(a.get(), big.data() + at, std::min<size_t>(65536, big.size() - at)),
              static_cast<ssize_t>(std::min<size_t>(65536, big.size() - at)));
  EXPECT_EQ(put(a.get(), file("second", second).get(), second), KOVO_OK);
  // Declared 400 KiB, given 10: the rest are zeros, which add nothing.
  EntryPtr short_one = file("short", std::string(400 * 1024, 'x'));
  EXPECT_EQ(put(a.get(), short_one.get(), "0123456789"), KOVO_OK);
  EXPECT_EQ(put(a.get(), file("small", "abc").get(), "abc"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);

  for (const size_t block : {size_t{0}, size_t{4093}}) {
    const kovo_cpio_test::Result r = kovo_cpio_test::read_cpio(c.bytes, block, "cpio:verify-checksum");
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.format, KOVO_FORMAT_CPIO_SVR4_CRC);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings, which are hundreds
    // of KiB long.
    EXPECT_TRUE(r.entries[0].data == big);
    EXPECT_TRUE(r.entries[1].data == second);
    EXPECT_EQ(r.entries[2].data, "0123456789" + std::string(400 * 1024 - 10, '\0'));
    EXPECT_EQ(r.entries[3].data, "abc");
    for (const auto &e : r.entries) EXPECT_EQ(e.data_status, KOVO_OK) << e.path << ": " << r.last_error;
  }
}

// Data that cannot reach the output is a fatal failure when the held
// member is written out, as for newc.
TEST(CpioWriter, CrcHeldMemberMeetsAFailingOutput) {
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_set_format_cpio_crc(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
  // Linux lets /dev/full be opened for writing but fails the writes with ENOSPC, so the open
  // succeeds and the error can only come once bytes are sent out.
  ASSERT_EQ(kovo_write_open_filename(a.get(), "/dev/full"), KOVO_OK);
  // Header and data both succeed although the output takes nothing. The checksum stands in the
  // header, ahead of the data it sums, so the member is held until its data is complete, and the
  // failure first shows in kovo_write_finish_entry.
  EXPECT_EQ(put(a.get(), file("f", "hello").get(), "hello"), KOVO_OK);
  EXPECT_EQ(kovo_write_finish_entry(a.get()), KOVO_FATAL);
}

TEST(CpioWriter, EmptyArchiveIsTheTrailerAlone) {
  for (const Fmt fmt : {Fmt::odc, Fmt::newc}) {
    Capture c;
    Writer a = open_writer(fmt, &c);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(c.bytes, fmt == Fmt::odc ? kOdcTrailer : kNewcTrailer);
  }
  // Blocked output pads the trailer to a whole block.
  Capture c;
  // This writer is set up by hand, without open_writer, to leave the block size at its default.
  // The 124 bytes of trailer are then followed by 10116 NULs up to 10240.
  Writer a(kovo_write_new());
  kovo_write_set_format_cpio_newc(a.get());
  ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(c.bytes.size(), 10240u);
  EXPECT_EQ(c.bytes.substr(0, 124), kNewcTrailer);
  EXPECT_EQ(c.bytes.find_first_not_of('\0', 124), std::string::npos);
}

TEST(CpioWriter, NewcPadsNameAndDataToFourBytes) {
  // The expected paddings are written out as numbers instead of being worked out by a formula, so
  // the test does not repeat the writer's own arithmetic. For "abcd" the name ends at 115 and
  // needs 1 byte; for "abcde" it ends at 116 and needs none, but its 5 data bytes need 3.
  const struct {
    const char *name;
    std::string data;
    size_t name_pad;
    size_t data_pad;
  } cases[] = {
      {"a", "", 0, 0},     // 110 + 2 = 112
      {"ab", "x", 3, 3},   // 110 + 3 = 113
      {"abc", "xy", 2, 2}, // 110 + 4 = 114
      {"abcd", "xyzw", 1, 0}, {"abcde", "12345", 0, 3},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Capture c;
    Writer a = open_writer(Fmt::newc, &c);
    EntryPtr e = file(k.name, k.data);
    EXPECT_EQ(put(a.get(), e.get(), k.data), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const size_t namesize = std::string(k.name).size() + 1;
    // For "ab" with data "x" this is 110 + 3 + 3 + 1 + 3 = 120. The name size counts the NUL, and
    // the padding comes on top of it, which is why the name check below expects 1 + name_pad NULs.
    const size_t member = 110 + namesize + k.name_pad + k.data.size() + k.data_pad;
    ASSERT_EQ(c.bytes.size(), member + kNewcTrailer.size());
    EXPECT_EQ(c.bytes.substr(110, namesize + k.name_pad),
              std::string(k.name) + std::string(1 + k.name_pad, '\0'));
    EXPECT_EQ(c.bytes.substr(110 + namesize + k.name_pad, k.data.size() + k.data_pad),
              k.data + std::string(k.data_pad, '\0'));
    EXPECT_EQ(c.bytes.substr(member), kNewcTrailer);
  }
  // odc never pads: a 5-byte file is followed directly by the trailer.
  Capture c;
  Writer a = open_writer(Fmt::odc, &c);
  EntryPtr e = file("abcde", "12345");
  EXPECT_EQ(put(a.get(), e.get(), "12345"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The literal is split after the NUL because \0 directly followed by 12 would be read as the
  // single octal escape \012. The 11 bytes are 6 of name and 5 of data, so the trailer starts at
  // 76 + 11 = 87.
  EXPECT_EQ(c.bytes.substr(76, 11), std::string("abcde\0"
                                                "12345",
                                                11));
  EXPECT_EQ(c.bytes.substr(87), kOdcTrailer);
}

TEST(CpioWriter, SymbolicLinkTargetIsTheData) {
  for (const Fmt fmt : {Fmt::odc, Fmt::newc}) {
    SCOPED_TRACE(fmt == Fmt::odc ? "odc" : "newc");
    Capture c;
    Writer a = open_writer(fmt, &c);
    // The declared size of 99 is deliberately wrong for a link. The stored size must come from the
    // length of the target, 1, and the caller's entry must come back with size 0.
    EntryPtr e(kovo_test::make_entry("ln", KOVO_FILETYPE_LNK, 0777, 99));
    kovo_entry_copy_symlink(e.get(), "t");
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    EXPECT_EQ(kovo_entry_size(e.get()), 0) << "the caller's entry has no data left";
    // The target went out with the header, so the entry accepts no data of its own: the call
    // reports 0 bytes taken, not an error, and the archive bytes checked below hold no "zz".
    EXPECT_EQ(kovo_write_data(a.get(), "zz", 2), 0);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    if (fmt == Fmt::newc) {
      EXPECT_EQ(c.bytes.substr(54, 8), "00000001"); // c_filesize
      // 110 + 3 needs 3 bytes of name padding; the target 3 more.
      EXPECT_EQ(c.bytes.substr(110, 10), std::string("ln\0\0\0\0"
                                                     "t\0\0\0",
                                                     10));
      EXPECT_EQ(c.bytes.substr(120), kNewcTrailer);
    } else {
      EXPECT_EQ(c.bytes.substr(65, 11), "00000000001");
      EXPECT_EQ(c.bytes.substr(76, 4), std::string("ln\0t", 4));
      // An odc link takes 76 bytes of header, 3 of name and 1 of target, so the trailer starts at
      // 80.
      EXPECT_EQ(c.bytes.substr(80), kOdcTrailer);
    }
  }
}

TEST(CpioWriter, DevicesAndNumbersThatDoNotFit) {
  // A character device 4,64; uid 300000 (too large for six octal digits);
  // a negative mtime; a special device too large for odc.
  EntryPtr tty(kovo_test::make_entry("tty", KOVO_FILETYPE_CHR, 0620, 0));
  kovo_entry_set_rdevmajor(tty.get(), 4);
  kovo_entry_set_rdevminor(tty.get(), 64);
  kovo_entry_set_uid(tty.get(), 300000);
  EntryPtr big(kovo_test::make_entry("big", KOVO_FILETYPE_BLK, 0600, 0));
  // On Linux this packs to 1100 * 256 + 5 = 281605, above the 262143 that six octal digits can
  // hold. newc keeps major and minor apart and has room for both.
  kovo_entry_set_rdev(big.get(), makedev(1100, 5));
  kovo_entry_set_mtime(big.get(), -5, 0);
  EntryPtr reg = file("reg");
  kovo_entry_set_rdev(reg.get(), makedev(1, 1)); // not a device: not written
  {
    Capture c;
    Writer a = open_writer(Fmt::newc, &c);
    EXPECT_EQ(kovo_write_header(a.get(), tty.get()), KOVO_OK);
    // No message may be left behind: uid 300000 fits eight hex digits, so newc has nothing to
    // clamp for this entry.
    EXPECT_STREQ(kovo_error_string(a.get()), "(Empty error message)");
    EXPECT_EQ(kovo_write_header(a.get(), big.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_header(a.get(), reg.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(c.bytes.substr(22, 8), "000493e0"); // uid
    EXPECT_EQ(c.bytes.substr(78, 8), "00000004"); // rdevmajor
    EXPECT_EQ(c.bytes.substr(86, 8), "00000040"); // rdevminor
    // The names have three letters, so a member is 110 + 4 bytes, padded by 2 to 116. These
    // members carry no data, and the next header follows at once.
    const size_t second = 116;
    EXPECT_EQ(c.bytes.substr(second + 46, 8), "ffffffff"); // negative mtime clamps
    EXPECT_EQ(c.bytes.substr(second + 78, 16), "0000044c00000005");
    const size_t third = second + 116;
    // The entry has device number 1,1 but is a regular file, so both device fields must hold
    // zeros.
    EXPECT_EQ(c.bytes.substr(third + 78, 16), std::string(16, '0'));
  }
  {
    Capture c;
    Writer a = open_writer(Fmt::odc, &c);
    EXPECT_EQ(kovo_write_header(a.get(), tty.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_header(a.get(), big.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_header(a.get(), reg.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // Clamping is no warning for the caller: the header calls above returned KOVO_OK although the
    // uid, the device number and the mtime do not fit their odc fields.
    EXPECT_EQ(c.bytes.substr(24, 6), "777777"); // uid clamps silently
    EXPECT_EQ(c.bytes.substr(42, 6), kovo_cpio_test::octal(makedev(4, 64), 6));
    // odc does not pad, so the members are 76 + 4 = 80 bytes apart, against 116 in the newc half.
    const size_t second = 76 + 4;
    EXPECT_EQ(c.bytes.substr(second + 42, 6), "777777");
    EXPECT_EQ(c.bytes.substr(second + 48, 11), "77777777777");
    const size_t third = second + 76 + 4;
    EXPECT_EQ(c.bytes.substr(third + 42, 6), "000000");
  }
}

/* ---- inode numbers ------------------------------------------------------ */

TEST(CpioWriter, OdcRenumbersInodesDenselyAndKeepsLinksTogether) {
  Capture c;
  Writer a = open_writer(Fmt::odc, &c);
  // Both directories carry inode 50 and three links, so they must share one new number just as the
  // two names of inode 77 do.
  EntryPtr dir(kovo_test::make_entry("dir", KOVO_FILETYPE_DIR, 0755, 0));
  kovo_entry_set_ino64(dir.get(), 50);
  kovo_entry_set_nlink(dir.get(), 3);
  std::vector<EntryPtr> entries;
  entries.push_back(file("one", "", 123456789));
  entries.push_back(file("two", "", 5));
  entries.push_back(file("l1", "", 77, 2));
  entries.push_back(std::move(dir));
  entries.push_back(file("l2", "", 77, 2));
  // Inode 0 stays 0 and uses up no number, so "three" after it gets 5 and not 6.
  entries.push_back(file("zero", "", 0, 1));
  entries.push_back(file("three", "", 6));
  EntryPtr dir_again(kovo_test::make_entry("dir2", KOVO_FILETYPE_DIR, 0755, 0));
  kovo_entry_set_ino64(dir_again.get(), 50);
  kovo_entry_set_nlink(dir_again.get(), 3);
  entries.push_back(std::move(dir_again));
  for (auto &e : entries) ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  std::vector<std::string> inos;
  // Steps from header to header by the sizes the headers themselves state: the name size sits at
  // 59 and the file size at 65, both octal. With no padding in odc their sum is the whole
  // distance. The trailer is visited too and gives the last inode in the expected list.
  for (size_t pos = 0; pos + 76 <= c.bytes.size();) {
    inos.push_back(c.bytes.substr(pos + 12, 6));
    const size_t namesize = std::stoul(c.bytes.substr(pos + 59, 6), nullptr, 8);
    const size_t filesize = std::stoul(c.bytes.substr(pos + 65, 11), nullptr, 8);
    pos += 76 + namesize + filesize;
  }
  const std::vector<std::string> want = {"000001", "000002", "000003", "000004", "000003",
                                         "000000", "000005", "000004", "000000"};
  EXPECT_EQ(inos, want);
}

namespace {

// Claims to have taken all the bytes and keeps none, so the test below can write 262143 headers,
// about 20 MB, without storing them.
ssize_t discard(struct kovo *, void *, const void *, size_t n) { return static_cast<ssize_t>(n); }

} // namespace

TEST(CpioWriter, OdcRunsOutOfInodeNumbersAfter262143) {
  Writer a(kovo_write_new());
  kovo_write_set_bytes_per_block(a.get(), 0);
  kovo_write_set_format_cpio(a.get());
  ASSERT_EQ(kovo_write_open(a.get(), nullptr, nullptr, discard, nullptr), KOVO_OK);
  EntryPtr e = file("f", "", 1);
  // The bound is the largest value of six octal digits, 262143. The one entry is reused with a new
  // inode per round, so a fresh number is needed each time and the last round uses up the field's
  // range.
  for (int i = 1; i <= 0777777; ++i) {
    kovo_entry_set_ino64(e.get(), i);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK) << i;
  }
  // Taken before the refused header, so that comparing it afterwards shows whether a partial
  // header reached the output.
  const int64_t before = kovo_position_uncompressed(a.get());
  // 1048576 lies outside the inodes used in the loop, so it cannot match an earlier file and has
  // to ask for another number.
  kovo_entry_set_ino64(e.get(), 1 << 20);
  EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_FATAL);
  EXPECT_EQ(kovo_errno(a.get()), ERANGE);
  EXPECT_STREQ(kovo_error_string(a.get()), "Too many files for this cpio format");
  EXPECT_EQ(kovo_position_uncompressed(a.get()), before) << "nothing of the header is written";
}

TEST(CpioWriter, OdcLinkTableGrowsPastItsFirstSize) {
  Capture c;
  Writer a = open_writer(Fmt::odc, &c);
  // 1500 two-link files, first links in one order, second links reversed.
  for (int i = 0; i < 1500; ++i) {
    EntryPtr e = file("a", "", 10000 + i, 2);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  }
  // By now 1500 files still wait for their second link. Going backwards looks up the newest first
  // and the oldest last, so an entry lost or mixed up while the table grew would give a wrong
  // number below.
  for (int i = 1499; i >= 0; --i) {
    EntryPtr e = file("b", "", 10000 + i, 2);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  }
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const size_t member = 76 + 2;
  for (int i = 0; i < 1500; ++i) {
    const std::string first = c.bytes.substr(static_cast<size_t>(i) * member + 12, 6);
    // The second link of file i is member 1500 + (1499 - i) = 2999 - i. For i = 0 that pairs
    // member 0 with member 2999, and both must hold 000001.
    const std::string second = c.bytes.substr(static_cast<size_t>(2999 - i) * member + 12, 6);
    ASSERT_EQ(first, kovo_cpio_test::octal(static_cast<uint64_t>(i + 1), 6));
    ASSERT_EQ(second, first) << i;
  }
}

TEST(CpioWriter, NewcTruncatesALargeInodeWithAWarning) {
  Capture c;
  Writer a = open_writer(Fmt::newc, &c);
  // The inode is 2^32 + 5, one bit too long for eight hex digits. The low 32 bits are kept, hence
  // the 5 in the header, and the warning does not stop the entry from being written.
  EntryPtr e = file("f", "", (int64_t{1} << 32) + 5);
  EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_WARN);
  EXPECT_EQ(kovo_errno(a.get()), ERANGE);
  EXPECT_STREQ(kovo_error_string(a.get()), "large inode number truncated");
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(c.bytes.substr(6, 8), "00000005");
}

/* ---- what the fields cannot describe ------------------------------------ */

TEST(CpioWriter, RefusesSizesAndNamesTheFieldsCannotHold) {
  // The sizes are the first that do not fit: 8 GiB is 8^11 and needs a twelfth octal digit, 4 GiB
  // is 16^8 and needs a ninth hex digit. The name size counts the NUL, so 262143 letters need
  // 262144, which is past 0777777, while 262142 letters give exactly 0777777.
  const struct {
    const char *name;
    Fmt fmt;
    int64_t size;
    size_t name_length;
    int want;
  } cases[] = {
      {"odc 8 GiB", Fmt::odc, int64_t{8} << 30, 1, KOVO_FAILED},
      {"newc 4 GiB", Fmt::newc, int64_t{4} << 30, 1, KOVO_FAILED},
      {"odc negative size", Fmt::odc, -1, 1, KOVO_FAILED},
      {"newc negative size", Fmt::newc, -7, 1, KOVO_FAILED},
      {"odc name of 262143 bytes", Fmt::odc, 0, 262143, KOVO_FAILED},
      {"odc name of 262142 bytes", Fmt::odc, 0, 262142, KOVO_OK},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Capture c;
    Writer a = open_writer(k.fmt, &c);
    const std::string path(k.name_length, 'n');
    EntryPtr e(kovo_test::make_entry(path.c_str(), KOVO_FILETYPE_REG, 0644));
    kovo_entry_set_size(e.get(), k.size);
    const int r = kovo_write_header(a.get(), e.get());
    EXPECT_EQ(r, k.want) << kovo_error_string(a.get());
    if (r == KOVO_FAILED) {
      EXPECT_TRUE(c.bytes.empty()) << "a refused entry writes nothing";
      EXPECT_TRUE(kovo_errno(a.get()) == EFBIG || kovo_errno(a.get()) == ENAMETOOLONG);
      // After a refusal there is no open entry to fill, and data offered for it is dropped with a
      // count of 0, which keeps it from landing in front of the next header.
      EXPECT_EQ(kovo_write_data(a.get(), "abc", 3), 0);
    }
    // The archive goes on and stays readable.
    EntryPtr next = file("next", "ok");
    EXPECT_EQ(put(a.get(), next.get(), "ok"), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const kovo_cpio_test::Result back = kovo_cpio_test::read_cpio(c.bytes);
    EXPECT_EQ(back.last_status, KOVO_EOF) << back.last_error;
    ASSERT_FALSE(back.entries.empty());
    // The last entry is looked at because the number varies: a refused case leaves only "next" in
    // the archive, while the accepted long name leaves two entries.
    EXPECT_EQ(back.entries.back().path, "next");
    EXPECT_EQ(back.entries.back().data, "ok");
  }
}

/* ---- data --------------------------------------------------------------- */

TEST(CpioWriter, ShortDataIsZeroFilledAndLongDataIsCut) {
  for (const Fmt fmt : {Fmt::odc, Fmt::newc}) {
    SCOPED_TRACE(fmt == Fmt::odc ? "odc" : "newc");
    Capture c;
    Writer a = open_writer(fmt, &c);
    // The question marks only set the declared size of 10. Three bytes are written, and the
    // missing seven must be in place before the next header starts, or the reader would lose its
    // position.
    EntryPtr shortfile = file("short", std::string(10, '?'));
    ASSERT_EQ(kovo_write_header(a.get(), shortfile.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "abc", 3), 3);
    EntryPtr longfile = file("long", "12345");
    ASSERT_EQ(kovo_write_header(a.get(), longfile.get()), KOVO_OK);
    // The count returned is what was taken, not what was offered: 5 of the 10 bytes fit the
    // declared size, and the next call finds no room left.
    EXPECT_EQ(kovo_write_data(a.get(), "1234567890", 10), 5);
    EXPECT_EQ(kovo_write_data(a.get(), "more", 4), 0);
    // A directory has no data whatever its size said.
    EntryPtr dir(kovo_test::make_entry("dir", KOVO_FILETYPE_DIR, 0755, 4096));
    ASSERT_EQ(kovo_write_header(a.get(), dir.get()), KOVO_OK);
    EXPECT_EQ(kovo_entry_size(dir.get()), 0);
    EXPECT_EQ(kovo_write_data(a.get(), "x", 1), 0);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const kovo_cpio_test::Result back = kovo_cpio_test::read_cpio(c.bytes, 1);
    EXPECT_EQ(back.last_status, KOVO_EOF) << back.last_error;
    ASSERT_EQ(back.entries.size(), 3u);
    EXPECT_EQ(back.entries[0].data, std::string("abc") + std::string(7, '\0'));
    EXPECT_EQ(back.entries[1].data, "12345");
    EXPECT_EQ(back.entries[2].size, 0);
  }
}

TEST(CpioWriter, StageFailuresAreFatal) {
  // The client refuses after `limit` bytes: in the header, the name, the
  // link target and the data.
  for (const Fmt fmt : {Fmt::odc, Fmt::newc}) {
    // The link member ends at 179 in odc and at 216 in newc. So 50 falls in the first header of
    // both; 112 in the odc target or at the end of the newc name; 200 in the second odc header or
    // the newc target; 260 in the odc data or the second newc header; and 330 in the data of both.
    for (const size_t limit : {size_t{0}, size_t{50}, size_t{112}, size_t{200}, size_t{260}, size_t{330}}) {
      SCOPED_TRACE(std::to_string(limit) + (fmt == Fmt::odc ? " odc" : " newc"));
      Capture c;
      c.fail_after = limit;
      Writer a(kovo_write_new());
      kovo_write_set_bytes_per_block(a.get(), 0);
      fmt == Fmt::odc ? kovo_write_set_format_cpio(a.get()) : kovo_write_set_format_cpio_newc(a.get());
      ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
      EntryPtr ln(kovo_test::make_entry("ln", KOVO_FILETYPE_LNK, 0777, 0));
      kovo_entry_copy_symlink(ln.get(), std::string(100, 't').c_str());
      EntryPtr f = file("f", std::string(300, 'd'));
      // Statuses get lower as they get worse, so std::min keeps the worst one seen. The calls stop
      // at the first status below KOVO_OK, since the failure may surface in any of them, the close
      // included.
      int worst = KOVO_OK;
      worst = std::min(worst, kovo_write_header(a.get(), ln.get()));
      if (worst == KOVO_OK) worst = std::min(worst, kovo_write_header(a.get(), f.get()));
      // The return value is a byte count on success and a status on failure. A count of 300 is
      // above KOVO_OK and leaves the result alone, while a failure is negative and lowers it.
      if (worst == KOVO_OK)
        worst =
            std::min(worst, static_cast<int>(kovo_write_data(a.get(), std::string(300, 'd').data(), 300)));
      if (worst == KOVO_OK) worst = std::min(worst, kovo_write_close(a.get()));
      EXPECT_EQ(worst, KOVO_FATAL);
    }
  }
}

/* ---- selection ---------------------------------------------------------- */

TEST(CpioWriter, SelectedByCodeAndByName) {
  // The plain "cpio" name and the general code both resolve to the odc writer, so the code asked
  // for and the code reported differ in that case alone. The format can be queried without opening
  // the writer.
  const struct {
    const char *name;
    int code;
    int want_code;
    const char *want_name;
  } cases[] = {
      {"cpio", KOVO_FORMAT_CPIO, KOVO_FORMAT_CPIO_POSIX, "POSIX cpio"},
      {"odc", KOVO_FORMAT_CPIO_POSIX, KOVO_FORMAT_CPIO_POSIX, "POSIX cpio"},
      {"newc", KOVO_FORMAT_CPIO_SVR4_NOCRC, KOVO_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"},
      {"crc", KOVO_FORMAT_CPIO_SVR4_CRC, KOVO_FORMAT_CPIO_SVR4_CRC, "SVR4 cpio crc"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Writer by_name(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_by_name(by_name.get(), k.name), KOVO_OK);
    EXPECT_EQ(kovo_format(by_name.get()), k.want_code);
    EXPECT_STREQ(kovo_format_name(by_name.get()), k.want_name);
    Writer by_code(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format(by_code.get(), k.code), KOVO_OK);
    EXPECT_EQ(kovo_format(by_code.get()), k.want_code);
    EXPECT_STREQ(kovo_format_name(by_code.get()), k.want_name);
  }
  // A never-opened writer writes no trailer.
  Writer a(kovo_write_new());
  kovo_write_set_format_cpio(a.get());
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

/* ---- interop ------------------------------------------------------------ */

namespace {

// One member of the test tree, used both to write the archive and to check what comes back. The
// type is compared directly with the S_IFMT bits of extracted files, and an empty target means the
// member is no symbolic link.
struct Spec {
  std::string path;
  unsigned type;
  mode_t perm;
  std::string data;
  std::string target; // symbolic links
  // Entries with the same number are hard links of one file, and nlink must equal the number of
  // such names in the tree, because the link counts are checked after extraction. write_tree adds
  // 100 before storing the number.
  int64_t ino;
  unsigned nlink;
};

// A tree with every type GNU cpio extracts without privileges, a file of
// three links and one of two links, in writing order.
std::vector<Spec> tree() {
  // Hard links repeat the full data under each name, so the checks can compare any path with its
  // own entry. The three-link group is interleaved with the pair, so links of two files are
  // pending at once. Order matters to the tests: top/h1 must stay the first of its group and
  // top/sub/h3 the last, since they expect the newc data on the last link and later links to point
  // at the first.
  return {
      {"top", KOVO_FILETYPE_DIR, 0750, "", "", 1, 3},
      {"top/sub", KOVO_FILETYPE_DIR, 0700, "", "", 2, 2},
      {"top/five", KOVO_FILETYPE_REG, 0640, "hello", "", 3, 1},
      {"top/empty", KOVO_FILETYPE_REG, 0600, "", "", 4, 1},
      {"top/sub/nine", KOVO_FILETYPE_REG, 0644, "123456789", "", 5, 1},
      {"top/ln", KOVO_FILETYPE_LNK, 0777, "", "five", 6, 1},
      {"top/fifo", KOVO_FILETYPE_FIFO, 0644, "", "", 7, 1},
      {"top/h1", KOVO_FILETYPE_REG, 0644, "three links\n", "", 8, 3},
      {"top/p1", KOVO_FILETYPE_REG, 0644, "pair\n", "", 9, 2},
      {"top/h2", KOVO_FILETYPE_REG, 0644, "three links\n", "", 8, 3},
      {"top/sub/h3", KOVO_FILETYPE_REG, 0644, "three links\n", "", 8, 3},
      {"top/p2", KOVO_FILETYPE_REG, 0644, "pair\n", "", 9, 2},
  };
}

// Writes the tree to `path` through the link resolver set for the format.
void write_tree(Fmt fmt, const std::string &path) {
  Writer a(kovo_write_new());
  ASSERT_EQ(set_format(a.get(), fmt), KOVO_OK);
  ASSERT_EQ(kovo_write_open_filename(a.get(), path.c_str()), KOVO_OK);
  struct kovo_entry_linkresolver *res = kovo_entry_linkresolver_new();
  ASSERT_NE(res, nullptr);
  // The strategy follows from the format code, so the format has to be set on the writer before
  // this call.
  kovo_entry_linkresolver_set_strategy(res, kovo_format(a.get()));
  std::map<std::string, std::string> data;
  // Writes and frees one entry, so the caller must not use the pointer afterwards; null is skipped
  // because the resolver may have nothing to hand out. The data is looked up by path, since the
  // entry that comes out need not be the one that went in. A size of 0 marks a link without data
  // of its own, and nothing is written for it.
  const auto emit = [&](kovo_entry *e) {
    if (e == nullptr) return;
    ASSERT_EQ(kovo_write_header(a.get(), e), KOVO_OK) << kovo_error_string(a.get());
    const std::string &d = data[kovo_entry_pathname(e)];
    const int64_t size = kovo_entry_size(e);
    if (size > 0) {
      EXPECT_EQ(kovo_write_data(a.get(), d.data(), d.size()), size);
    }
    kovo_entry_free(e);
  };
  for (const Spec &s : tree()) {
    // Stored before the resolver sees the entry, because emit may need these bytes now or in a
    // later round, when this entry is at last given back.
    data[s.path] = s.data;
    kovo_entry *e =
        kovo_test::make_entry(s.path.c_str(), s.type, s.perm, static_cast<int64_t>(s.data.size()));
    kovo_entry_set_mtime(e, 1000000000, 0);
    kovo_entry_set_ino64(e, 100 + s.ino);
    kovo_entry_set_dev(e, 7);
    kovo_entry_set_nlink(e, s.nlink);
    if (!s.target.empty()) kovo_entry_copy_symlink(e, s.target.c_str());
    kovo_entry *f = nullptr;
    // Both pointers are passed by address and may be changed: the entry can be held back, and one
    // or two entries can come out, so whatever they hold afterwards goes to emit.
    kovo_entry_linkify(res, &e, &f);
    emit(e);
    emit(f);
  }
  // Passing null entries asks the resolver for what it still holds. This has to run before the
  // resolver is freed and the archive closed, or held entries would be missing from it; the loop
  // ends when none comes back.
  for (;;) {
    kovo_entry *e = nullptr, *f = nullptr;
    kovo_entry_linkify(res, &e, &f);
    if (e == nullptr) break;
    emit(e);
    emit(f);
  }
  kovo_entry_linkresolver_free(res);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
}

} // namespace

TEST(CpioWriter, GnuCpioExtractsAndListsWhatWeWrite) {
  if (!kovo_test::have_peer("cpio")) return;
  for (const Fmt fmt : {Fmt::odc, Fmt::newc, Fmt::crc}) {
    const std::string name = fmt_name(fmt);
    SCOPED_TRACE(name);
    kovo_test::TempDir dir;
    const std::string archive = dir / ("a." + name);
    write_tree(fmt, archive);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    int st = 0;
    // The umask of 0 keeps the shell's mask from removing permission bits compared below, and -m
    // restores the stored mtimes. Standard error is merged into the captured text and --quiet
    // drops the block count, so a clean run yields an empty string.
    const std::string errors = kovo_test::run(
        "cd '" + dir.path + "/out' && umask 0 && cpio -idm --quiet -H " + name + " < '" + archive + "' 2>&1",
        &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(errors, "") << "GNU cpio complained";

    struct stat h1 {
    }, h2{}, h3{}, p1{}, p2{};
    for (const Spec &s : tree()) {
      SCOPED_TRACE(s.path);
      const std::string p = dir / ("out/" + s.path);
      struct stat sb {};
      // lstat looks at the symbolic link itself; stat would follow it and report the type and mode
      // of "five".
      ASSERT_EQ(lstat(p.c_str(), &sb), 0) << "missing";
      EXPECT_EQ(sb.st_mode & S_IFMT, s.type);
      EXPECT_EQ(sb.st_mode & 07777, s.perm);
      if (s.type == KOVO_FILETYPE_REG) {
        EXPECT_EQ(kovo_test::read_file(p), s.data);
        EXPECT_EQ(sb.st_mtime, 1000000000);
      }
      if (s.type == KOVO_FILETYPE_LNK) {
        // readlink writes no terminating NUL. The zeroed buffer and the one byte held back supply
        // it for the string built below.
        char buf[64] = {};
        ASSERT_EQ(readlink(p.c_str(), buf, sizeof buf - 1), static_cast<ssize_t>(s.target.size()));
        EXPECT_EQ(std::string(buf), s.target);
      }
      if (s.path == "top/h1") h1 = sb;
      if (s.path == "top/h2") h2 = sb;
      if (s.path == "top/sub/h3") h3 = sb;
      if (s.path == "top/p1") p1 = sb;
      if (s.path == "top/p2") p2 = sb;
    }
    // Equal inodes show that the names were joined as links and not extracted as copies. The exact
    // counts and the last comparison show that the two groups were not merged.
    EXPECT_EQ(h1.st_ino, h2.st_ino);
    EXPECT_EQ(h1.st_ino, h3.st_ino);
    EXPECT_EQ(h1.st_nlink, 3u);
    EXPECT_EQ(p1.st_ino, p2.st_ino);
    EXPECT_EQ(p1.st_nlink, 2u);
    EXPECT_NE(h1.st_ino, p1.st_ino);

    // The listing names every member once, with its size as stored.
    const std::string listing = kovo_test::run("cpio -itv --quiet -H " + name + " < '" + archive + "'", &st);
    EXPECT_EQ(st, 0);
    std::istringstream in(listing);
    std::string line;
    std::map<std::string, std::string> sizes;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string mode, nlink, uid, gid, size, m, d, y, path;
      // Splitting at blanks works because no path in the tree contains one. For the symbolic link
      // the reading stops after its own name, so the arrow and target are left out of the path.
      l >> mode >> nlink >> uid >> gid >> size >> m >> d >> y >> path;
      EXPECT_EQ(sizes.count(path), 0u) << path;
      sizes[path] = size;
    }
    EXPECT_EQ(sizes.size(), tree().size());
    EXPECT_EQ(sizes["top/five"], "5");
    EXPECT_EQ(sizes["top/ln"], "4");
    // newc: the data rides on the last link written; odc: on every link.
    EXPECT_EQ(sizes["top/h1"], fmt == Fmt::odc ? "12" : "0");
    EXPECT_EQ(sizes["top/sub/h3"], "12");
    if (fmt == Fmt::crc) {
      // GNU cpio reports a checksum that does not match on standard error.
      EXPECT_EQ(kovo_test::run("cpio -i --only-verify-crc --quiet < '" + archive + "' 2>&1", &st), "");
      EXPECT_EQ(st, 0);
    }
  }
}

TEST(CpioWriter, OurReaderReadsWhatWeWrite) {
  for (const Fmt fmt : {Fmt::odc, Fmt::newc, Fmt::crc}) {
    SCOPED_TRACE(fmt_name(fmt));
    kovo_test::TempDir dir;
    const std::string archive = dir / "a.cpio";
    write_tree(fmt, archive);
    const kovo_cpio_test::Result r =
        kovo_cpio_test::read_cpio(kovo_test::read_file(archive), 7, "cpio:verify-checksum");
    EXPECT_EQ(r.last_status, KOVO_EOF) << r.last_error;
    ASSERT_EQ(r.entries.size(), tree().size());
    std::map<std::string, kovo_cpio_test::Entry> by_path;
    for (const auto &e : r.entries) by_path[e.path] = e;
    for (const Spec &s : tree()) {
      SCOPED_TRACE(s.path);
      ASSERT_EQ(by_path.count(s.path), 1u);
      // The lookup by path relies on unique names: a duplicate would overwrite its twin in the
      // map, but the size check above would then already have failed.
      const auto &e = by_path[s.path];
      EXPECT_EQ(e.mode, s.type | s.perm);
      EXPECT_EQ(e.mtime, 1000000000);
      EXPECT_EQ(e.nlink, s.nlink);
      EXPECT_EQ(e.symlink, s.target);
      // In newc and crc the earlier links are stored with size 0 and their data comes with the
      // last one, so an empty member is not compared there. odc repeats the data on each link, so
      // there the comparison has no exception.
      if (s.type == KOVO_FILETYPE_REG && (fmt == Fmt::odc || e.size != 0)) {
        EXPECT_EQ(e.data, s.data);
      }
      EXPECT_EQ(e.data_status, KOVO_OK) << r.last_error;
    }
    // Later links name the first one written.
    EXPECT_FALSE(r.entries.empty());
    int linked = 0;
    for (const auto &e : r.entries) linked += e.has_hardlink ? 1 : 0;
    EXPECT_EQ(linked, 3); // two of three, one of two
  }
}

// pax pairs links by device and inode as it lists, marking later ones with
// "== first"; it extracts odc fully. (It does not move newc data from the
// last link to the earlier ones, so newc is only listed.)
TEST(CpioWriter, PaxListsWhatWeWriteAndExtractsOdc) {
  if (!kovo_test::have_peer("pax")) return;
  for (const Fmt fmt : {Fmt::odc, Fmt::newc}) {
    const std::string name = fmt == Fmt::odc ? "odc" : "newc";
    SCOPED_TRACE(name);
    kovo_test::TempDir dir;
    const std::string archive = dir / "a.cpio";
    write_tree(fmt, archive);
    int st = 0;
    // The grep drops the summary line that pax adds about the volume, so the number of lines left
    // equals the number of members.
    const std::string listing =
        kovo_test::run("pax -v -f '" + archive + "' 2>&1 | grep -v '^pax: .* vol 1'", &st);
    std::map<std::string, std::string> links;
    std::istringstream in(listing);
    std::string line;
    size_t lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      std::istringstream l(line);
      std::string mode, nlink, uid, gid, size, m, d, y, path, mark, other;
      l >> mode >> nlink >> uid >> gid >> size >> m >> d >> y >> path >> mark >> other;
      // Only hard links are collected. For a member without a link the last two fields stay empty,
      // and the symbolic link has a different mark.
      if (mark == "==") links[path] = other;
    }
    EXPECT_EQ(lines, tree().size()) << listing;
    // The pairs depend on write_tree giving all entries the same device and the names of one file
    // the same inode. In odc the inodes are renumbered, so this also checks that links keep a
    // common number.
    const std::map<std::string, std::string> want = {
        {"top/h2", "top/h1"}, {"top/sub/h3", "top/h1"}, {"top/p2", "top/p1"}};
    EXPECT_EQ(links, want) << listing;
    if (fmt != Fmt::odc) continue;

    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    // With -pe pax restores the modes along with the other attributes, and the umask of 0 keeps
    // the shell from masking them, which the permission check below needs.
    const std::string errors =
        kovo_test::run("cd '" + dir.path + "/out' && umask 0 && pax -r -pe -f '" + archive + "' 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(errors, "");
    struct stat h1 {
    }, h3{};
    for (const Spec &s : tree()) {
      SCOPED_TRACE(s.path);
      const std::string p = dir / ("out/" + s.path);
      struct stat sb {};
      ASSERT_EQ(lstat(p.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & S_IFMT, s.type);
      EXPECT_EQ(sb.st_mode & 07777, s.perm);
      if (s.type == KOVO_FILETYPE_REG) {
        EXPECT_EQ(kovo_test::read_file(p), s.data);
      }
      if (s.path == "top/h1") h1 = sb;
      if (s.path == "top/sub/h3") h3 = sb;
    }
    // The first and last names share an inode whose link count is 3, so the extraction made links
    // and not separate copies of the data.
    EXPECT_EQ(h1.st_ino, h3.st_ino);
    EXPECT_EQ(h1.st_nlink, 3u);
  }
}
