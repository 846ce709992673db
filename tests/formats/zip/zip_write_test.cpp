// zip writer: the exact local header, extra field, descriptor, central
// record and end record; refusals; the option; short and long data; DOS
// date clamping; Zip64 for large entries and for more than 65,535 entries;
// failures of the stage; and every archive read back by our reader and by
// Python's zipfile.

#include "kovo.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_write_testlib.h"
#include "lib/kovo_zip_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using kovo_test::Capture;
using namespace kovo_zip_test;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// Opens a zip writer that sends its output into *c. Options go in before the open. With a block
// size of 0 the output is not padded, so tests can check the exact archive length, and
// LargeEntryHeaderUsesZip64 can read the header bytes before close. The Capture belongs to the
// caller and must outlive the writer, so declare it first.
Writer open_writer(Capture *c, const char *options = nullptr) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
  EXPECT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
  if (options != nullptr) {
    EXPECT_EQ(kovo_write_set_format_options(a.get(), options), KOVO_OK);
  }
  EXPECT_EQ(kovo_test::open_capture(a.get(), c), KOVO_OK);
  return a;
}

// The fixed times and owner make the local extra field 25 bytes long, and the tests below use that
// number in their offsets.
EntryPtr file(const char *path, int64_t size, time_t mtime = 1700000000) {
  EntryPtr e(kovo_test::make_entry(path, KOVO_FILETYPE_REG, 0644, size));
  kovo_entry_set_mtime(e.get(), mtime, 0);
  kovo_entry_set_uid(e.get(), 1000);
  kovo_entry_set_gid(e.get(), 100);
  return e;
}

// Little-endian read. The unsigned char casts stop bytes from 0x80 up being sign-extended, and the
// uint32_t result lets u32 shift by 16 without touching a sign bit. The caller must make sure that
// at + 1 is inside the string.
uint32_t u16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t u32(const std::string &s, size_t at) { return u16(s, at) | u16(s, at + 2) << 16; }
// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t u64(const std::string &s, size_t at) {
  return u32(s, at) | static_cast<uint64_t>(u32(s, at + 4)) << 32;
}

// Matches the '%08x' that zipfile_listing prints for a CRC, leading zeros included, so that the
// strings can be compared directly.
std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

// The reader works on the caller's buffer, so bytes has to stay alive until read_all returns, as
// it does here.
kovo_test::Listing read_back(const std::string &bytes) {
  auto a = kovo_test::make_reader();
  kovo_read_support_format_zip(a.get());
  EXPECT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  return kovo_test::read_all(a.get());
}

// Python's zipfile on the archive: "name size crc" per entry after testzip.
std::string zipfile_listing(const std::string &bytes) {
  // A missing python3 comes back as text that matches no expected listing, so the calling test
  // fails instead of passing unchecked.
  if (!kovo_test::have_peer("python3")) return "python3 missing";
  kovo_test::TempDir d;
  kovo_test::write_file(d.path + "/a.zip", bytes);
  // testzip() reads each entry and returns None when all CRCs match, hence the leading "None" line
  // in the expected texts. The mode is the upper half of external_attr. stderr is merged in so
  // that a Python traceback shows up in the failed comparison.
  return kovo_test::run(
      "python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);"
      "print(z.testzip());[print(i.filename,i.file_size,'%08x'%i.CRC,oct(i.external_attr>>16)) "
      "for i in z.infolist()]\" " +
      d.path + "/a.zip 2>&1");
}

} // namespace

TEST(ZipWriter, RecordsAsWritten) {
  for (const char *method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    Capture c;
    const std::string opt = std::string("compression=") + method;
    Writer a = open_writer(&c, opt.c_str());
    // The access and change times are set so that the local extra field has three distinct times
    // to check, while the central one is expected to hold only the first.
    EntryPtr e = file("f.txt", 5);
    kovo_entry_set_atime(e.get(), 1600000000, 0);
    kovo_entry_set_ctime(e.get(), 1500000000, 0);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_data(a.get(), "hello", 5), 5);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const std::string &s = c.bytes;
    const bool store = method[0] == 's';
    // Local header.
    EXPECT_EQ(u32(s, 0), 0x04034b50u);
    EXPECT_EQ(u16(s, 4), 20u);
    // Bit 3 alone: the CRC and final sizes follow the data in a descriptor, which is why the local
    // CRC below is 0.
    EXPECT_EQ(u16(s, 6), 8u);
    EXPECT_EQ(u16(s, 8), store ? 0u : 8u);
    EXPECT_EQ(u32(s, 14), 0u);
    // A stored entry's compressed size is its declared size and known up front; a deflated one's
    // is not, so the field is 0 until the descriptor.
    EXPECT_EQ(u32(s, 18), store ? 5u : 0u);
    EXPECT_EQ(u32(s, 22), 5u);
    EXPECT_EQ(u16(s, 26), 5u);
    // 17 bytes for the time block (4 header, 1 flags, 3 times of 4) and 8 for the owner block (4
    // header, 2 ids of 2).
    EXPECT_EQ(u16(s, 28), 25u);
    EXPECT_EQ(s.substr(30, 5), "f.txt");
    const std::string extra = s.substr(35, 25);
    EXPECT_EQ(extra, extra_block(0x5455, std::string("\x07", 1) + le32(1700000000) + le32(1600000000) +
                                             le32(1500000000)) +
                         extra_block(0x7855, le16(1000) + le16(100)));
    // The helper must compress "hello" to the same length as the writer does, because every later
    // offset in the deflate case builds on it.
    const size_t data_len = store ? 5 : deflate_raw("hello").size();
    // 30 fixed header bytes, 5 of name and 25 of extra field put the data at 60.
    const size_t desc = 60 + data_len;
    EXPECT_EQ(u32(s, desc), 0x08074b50u);
    EXPECT_EQ(u32(s, desc + 4), crc("hello"));
    EXPECT_EQ(u32(s, desc + 8), data_len);
    EXPECT_EQ(u32(s, desc + 12), 5u);
    // Central record.
    const size_t cd = desc + 16;
    EXPECT_EQ(u32(s, cd), 0x02014b50u);
    // 788 is 3 * 256 + 20: host system 3 (Unix) in the high byte, version 20 in the low one.
    EXPECT_EQ(u16(s, cd + 4), 788u);
    EXPECT_EQ(u32(s, cd + 16), crc("hello"));
    EXPECT_EQ(u32(s, cd + 20), data_len);
    EXPECT_EQ(u32(s, cd + 24), 5u);
    // 9 bytes for the time block with the modification time alone and 4 for an owner block with no
    // content. The flags byte stays 0x07, describing the local block.
    EXPECT_EQ(u16(s, cd + 30), 13u);
    // 0x81A4 is octal 0100644, a regular file with its permissions, kept in the upper 16 bits.
    EXPECT_EQ(u32(s, cd + 38), 0x81A40000u);
    EXPECT_EQ(u32(s, cd + 42), 0u);
    EXPECT_EQ(s.substr(cd + 46 + 5, 13),
              extra_block(0x5455, std::string("\x07", 1) + le32(1700000000)) + extra_block(0x7855, ""));
    // End record.
    const size_t end = cd + 46 + 5 + 13;
    // An assertion, because substr(end) below throws if the archive is shorter than end.
    ASSERT_EQ(s.size(), end + 22);
    EXPECT_EQ(s.substr(end), end_record(1, static_cast<uint32_t>(end - cd), static_cast<uint32_t>(cd)));
    EXPECT_EQ(
        zipfile_listing(s), "None\nf.txt 5 " + [] {
          char b[16];
          std::snprintf(b, sizeof b, "%08x", crc("hello"));
          return std::string(b);
        }() + " 0o100644\n");
  }
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  Capture c;
  Writer a = open_writer(&c);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(c.bytes, end_record());
}

TEST(ZipWriter, DirectoriesGetASlashAndNoData) {
  for (const char *method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    Capture c;
    const std::string opt = std::string("compression=") + method;
    Writer a = open_writer(&c, opt.c_str());
    // The size of 4096 is deliberately wrong for the archive: writing the header must reset it to
    // 0 in the caller's own entry.
    EntryPtr d(kovo_test::make_entry("dir", KOVO_FILETYPE_DIR, 0755, 4096));
    ASSERT_EQ(kovo_write_header(a.get(), d.get()), KOVO_OK);
    EXPECT_EQ(kovo_entry_size(d.get()), 0);
    // Data for a directory is swallowed with a count of 0, not reported as an error.
    EXPECT_EQ(kovo_write_data(a.get(), "xyz", 3), 0);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(u16(c.bytes, 26), 4u);
    EXPECT_EQ(c.bytes.substr(30, 4), "dir/");
    const size_t desc = 30 + 4 + 25;
    // A deflated directory still carries the few bytes of an empty deflate stream, so its
    // descriptor starts that much later.
    const size_t empty_len = method[0] == 's' ? 0 : deflate_raw("").size();
    EXPECT_EQ(u32(c.bytes, desc + empty_len), 0x08074b50u);
    EXPECT_EQ(u32(c.bytes, desc + empty_len + 4), 0u); // CRC
    EXPECT_EQ(u32(c.bytes, desc + empty_len + 8), empty_len);
    const auto l = read_back(c.bytes);
    ASSERT_EQ(l.members.size(), 1u);
    EXPECT_EQ(l.members[0].pathname, "dir/");
    EXPECT_EQ(l.members[0].mode & KOVO_FILETYPE_MASK, static_cast<unsigned>(KOVO_FILETYPE_DIR));
  }
}

// A symbolic link is stored as Info-ZIP's zip -y stores it: its target as
// the data, S_IFLNK in the mode; whatever data the caller offers is
// dropped. Devices and fifos are refused and the archive goes on.
TEST(ZipWriter, SymbolicLinksAreStoredAndOtherTypesRefused) {
  Capture c;
  Writer a = open_writer(&c);
  EntryPtr l(kovo_test::make_entry("link", KOVO_FILETYPE_LNK, 0777));
  kovo_entry_set_symlink(l.get(), "target");
  ASSERT_EQ(kovo_write_header(a.get(), l.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_data(a.get(), "junk", 4), 0);
  EntryPtr fifo(kovo_test::make_entry("fifo", KOVO_FILETYPE_FIFO, 0644));
  // KOVO_FAILED concerns this entry alone; the writer stays usable, and "after" below must go in
  // normally.
  EXPECT_EQ(kovo_write_header(a.get(), fifo.get()), KOVO_FAILED);
  EXPECT_STREQ(kovo_error_string(a.get()), "Filetype not supported");
  EntryPtr f = file("after", 2);
  ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_data(a.get(), "ok", 2), 2);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string &z = c.bytes;
  // No compression option is set, so regular files would be deflated; the link's target is stored
  // regardless.
  EXPECT_EQ(u16(z, 8), 0u) << "stored";
  EXPECT_EQ(u32(z, 18), 6u);
  EXPECT_EQ(u32(z, 22), 6u);
  EXPECT_EQ(z.substr(30 + 4 + 25, 6), "target");
  const size_t central = z.find(std::string("PK\1\2", 4));
  ASSERT_NE(central, std::string::npos);
  // The link type and permissions, octal 0120777, sit in the upper half of the external
  // attributes.
  EXPECT_EQ(u32(z, central + 38), 0120777u << 16);
  EXPECT_EQ(u32(z, central + 16), crc("target"));
  EXPECT_EQ(z.find("fifo"), std::string::npos);
  EXPECT_EQ(z.find("junk"), std::string::npos);
  EXPECT_EQ(zipfile_listing(z),
            "None\nlink 6 " + hex8(crc("target")) + " 0o120777\nafter 2 " + hex8(crc("ok")) + " 0o100644\n");
}

TEST(ZipWriter, Options) {
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
  // An option is accepted with the "zip:" prefix and without it.
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "zip:compression=store"), KOVO_OK);
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "compression=deflate"), KOVO_OK);
  // A leading "!" clears an option and is accepted too.
  for (const char *ok :
       {"compression=bzip2", "compression=lzma", "compression=zstd", "compression=xz", "compression-level=9",
        "!compression-level", "encryption=zipcrypt", "encryption=aes128", "encryption=aes192",
        "encryption=aes256", "!encryption", "comment=hello", "!comment"})
    EXPECT_EQ(kovo_write_set_format_options(a.get(), ok), KOVO_OK) << ok;
  // An unknown value, a key that needs a value but has none, and an unknown key all give a
  // warning, not a fatal error.
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "compression=lz4"), KOVO_WARN);
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "compression"), KOVO_WARN);
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "level=3"), KOVO_WARN);
  EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_ZIP);
  EXPECT_STREQ(kovo_format_name(a.get()), "ZIP");
  Writer b(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format_by_name(b.get(), "zip"), KOVO_OK);
  Writer d(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format(d.get(), KOVO_FORMAT_ZIP), KOVO_OK);
}

// Too much data is cut to the declared size; too little is made up with
// zeros through the entry's compression, so sizes and CRC agree.
TEST(ZipWriter, LongAndShortData) {
  for (const char *method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    Capture c;
    const std::string opt = std::string("compression=") + method;
    Writer a = open_writer(&c, opt.c_str());
    EntryPtr longer = file("long", 4);
    ASSERT_EQ(kovo_write_header(a.get(), longer.get()), KOVO_OK);
    // The return value is the number of bytes taken, so 4 of 6 here, and 0 once the entry is full.
    EXPECT_EQ(kovo_write_data(a.get(), "abcdef", 6), 4);
    EXPECT_EQ(kovo_write_data(a.get(), "gh", 2), 0);
    EntryPtr shorter = file("short", 5000);
    ASSERT_EQ(kovo_write_header(a.get(), shorter.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "xy", 2), 2);
    // Nothing is written for this entry, so all 3 bytes are made up. No call ends an entry
    // explicitly: the missing bytes have to be supplied by the next header or by close.
    EntryPtr none = file("none", 3);
    ASSERT_EQ(kovo_write_header(a.get(), none.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const auto r = read_back(c.bytes);
    ASSERT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.last_status, KOVO_EOF);
    EXPECT_EQ(r.members[0].data, "abcd");
    EXPECT_EQ(r.members[1].data, "xy" + std::string(4998, '\0'));
    EXPECT_EQ(r.members[2].data, std::string(3, '\0'));
    for (const auto &m : r.members) EXPECT_EQ(m.data_status, 0) << m.pathname << ": " << r.last_error;
    const std::string z = zipfile_listing(c.bytes);
    EXPECT_EQ(z.substr(0, 5), "None\n") << z;
  }
}

TEST(ZipWriter, DosDatesAreClampedAndTheTimestampKeepsTheTime) {
  // DOS times are local time, so the zone is fixed before any conversion. The setting stays in
  // force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // The date is in the upper 16 bits (year - 1980, month, day), the time in the lower (hour,
  // minute, seconds / 2). For 2025-06-15 12:30:10 that gives year 45 and seconds 5. Times before
  // 1980 become 1980-01-01 00:00:00, and 2108 becomes 2107-12-31 23:59:58.
  const struct {
    const char *name;
    time_t t;
    uint32_t dos;
  } cases[] = {
      {"1970", 0, (1u << 5 | 1u) << 16},
      {"1979-12-31", 315446399, (1u << 5 | 1u) << 16},
      {"1980-01-01 00:00:02", 315532802, (1u << 5 | 1u) << 16 | 1u},
      {"2025-06-15 12:30:10", 1749990610, (45u << 9 | 6u << 5 | 15u) << 16 | (12u << 11 | 30u << 5 | 5u)},
      {"2108", 4354819200, (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Writer a = open_writer(&cap);
    EntryPtr e = file("f", 0, c.t);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(u32(cap.bytes, 10), c.dos);
    // The modification time follows 30 header bytes, a 1-byte name, the 4-byte block header and
    // the flags byte. Only the low 32 bits are compared, which matters for the 2108 case, as it
    // lies beyond 2^32.
    EXPECT_EQ(u32(cap.bytes, 31 + 5), static_cast<uint32_t>(c.t));
  }
}

// An entry that may reach 4 GiB gets Zip64 sizes in its local header; only
// the header is looked at (the stage refuses everything after it).
TEST(ZipWriter, LargeEntryHeaderUsesZip64) {
  for (const char *method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    Capture c;
    // The local header takes 30 + 3 + 45 = 78 bytes and so fits under the limit, while the entry's
    // data would soon pass it.
    c.fail_after = 100;
    const std::string opt = std::string("compression=") + method;
    Writer a = open_writer(&c, opt.c_str());
    const int64_t size = (int64_t{1} << 32) + 10;
    EntryPtr e = file("big", size);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    const std::string &s = c.bytes;
    EXPECT_EQ(u16(s, 4), 45u);
    EXPECT_EQ(u32(s, 18), 0xffffffffu);
    EXPECT_EQ(u32(s, 22), 0xffffffffu);
    // The usual 25 bytes plus a Zip64 block of 4 + 16, which comes last.
    EXPECT_EQ(u16(s, 28), 45u);
    const size_t z64 = 30 + 3 + 25;
    EXPECT_EQ(u16(s, z64), 1u);
    EXPECT_EQ(u16(s, z64 + 2), 16u);
    EXPECT_EQ(u64(s, z64 + 4), static_cast<uint64_t>(size));
    // The uncompressed size comes first, then the compressed one, which is 0 for deflate because
    // it is not yet known.
    EXPECT_EQ(u64(s, z64 + 12), method[0] == 's' ? static_cast<uint64_t>(size) : 0u);
    // Just below 4 GiB, deflate could still grow past it: Zip64 as well.
    Capture c2;
    c2.fail_after = 100;
    Writer b = open_writer(&c2, opt.c_str());
    // 256 bytes short of 4 GiB. A stored entry cannot grow and keeps version 20.
    EntryPtr near = file("near", 0xffffff00);
    ASSERT_EQ(kovo_write_header(b.get(), near.get()), KOVO_OK);
    EXPECT_EQ(u16(c2.bytes, 4), method[0] == 's' ? 20u : 45u);
    // No data was written, so close would have to make up over 4 GiB; the limit makes it fail
    // instead.
    EXPECT_LT(kovo_write_close(a.get()), KOVO_OK);
  }
}

// More than 65,535 entries: the Zip64 end record and locator carry the
// count, and readers agree.
TEST(ZipWriter, ManyEntriesUseTheZip64EndRecord) {
  Capture c;
  Writer a = open_writer(&c, "compression=store");
  // Two more than a 16-bit count can hold, so the plain end record must show 0xffff and leave the
  // real number to the Zip64 record.
  const int n = 65537;
  for (int i = 0; i < n; ++i) {
    EntryPtr e = file(("f" + std::to_string(i)).c_str(), 0);
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  }
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string &s = c.bytes;
  // The end record is exactly 22 bytes because no archive comment is set; the 20-byte locator
  // comes right before it.
  const size_t end = s.size() - 22;
  EXPECT_EQ(u32(s, end), 0x06054b50u);
  EXPECT_EQ(u16(s, end + 8), 0xffffu);
  const size_t locator = end - 20;
  EXPECT_EQ(u32(s, locator), 0x07064b50u);
  const uint64_t record = u64(s, locator + 8);
  // The offset comes from the archive itself, so it is checked before it is used as an index.
  ASSERT_LT(record, s.size());
  EXPECT_EQ(u32(s, record), 0x06064b50u);
  EXPECT_EQ(u64(s, record + 24), static_cast<uint64_t>(n));
  EXPECT_EQ(u64(s, record + 32), static_cast<uint64_t>(n));
  // Start plus size of the central directory must land exactly on the Zip64 record, with no gap
  // between them.
  EXPECT_EQ(u64(s, record + 48) + u64(s, record + 40), record);
  if (kovo_test::have_peer("python3")) {
    kovo_test::TempDir d;
    kovo_test::write_file(d.path + "/m.zip", s);
    EXPECT_EQ(kovo_test::run("python3 -c \"import zipfile,sys;z=zipfile.ZipFile(sys.argv[1]);"
                             "print(len(z.infolist()), z.infolist()[-1].filename)\" " +
                             d.path + "/m.zip"),
              "65537 f65536\n");
  }
}

TEST(ZipWriter, StageFailuresAreFatal) {
  // The local header is 30 + 4 + 25 = 59 bytes, the data ends at 67, the descriptor at 83. The
  // limits therefore fall at the very start, inside the header, inside the descriptor and inside
  // the central record.
  for (size_t fail : {size_t{0}, size_t{40}, size_t{70}, size_t{90}}) {
    SCOPED_TRACE(fail);
    Capture c;
    c.fail_after = fail;
    Writer a = open_writer(&c, "compression=store");
    EntryPtr e = file("name", 8);
    int r = kovo_write_header(a.get(), e.get());
    if (r == KOVO_OK) {
      const ssize_t w = kovo_write_data(a.get(), "12345678", 8);
      // A negative count is a status code; any other count means success. Each later call runs
      // only if those before it succeeded, so r ends up holding the first failure, whichever call
      // reports it.
      r = w < 0 ? static_cast<int>(w) : KOVO_OK;
    }
    if (r == KOVO_OK) r = kovo_write_close(a.get());
    EXPECT_EQ(r, KOVO_FATAL);
  }
}

// Pages of zeros take a shortcut through the CRC; data that only nearly
// is zeros must not.
TEST(ZipWriter, CrcOverZeroPagesAndNearMisses) {
  // Six whole pages and a tail of 100 bytes. The three odd bytes sit where a check that skips part
  // of a page would miss them.
  std::string data(4096 * 6 + 100, '\0');
  data[4096 + 4095] = 'x';   // the last byte of the second page
  data[4096 * 3 + 8] = 'y';  // just past the first word of the fourth
  data[4096 * 6 + 50] = 'z'; // in the tail
  for (const char *method : {"store", "deflate"}) {
    SCOPED_TRACE(method);
    Capture c;
    const std::string opt = std::string("compression=") + method;
    Writer a = open_writer(&c, opt.c_str());
    EntryPtr e = file("z", static_cast<int64_t>(data.size()));
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    // Odd pieces, so pages straddle the calls.
    for (size_t at = 0; at < data.size(); at += 5000) {
      // The first piece ends at 5000, inside the second page, and the last one is 4676 bytes long.
      const size_t n = std::min<size_t>(5000, data.size() - at);
      ASSERT_EQ(kovo_write_data(a.get(), data.data() + at, n), static_cast<ssize_t>(n));
    }
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const size_t desc = 30 + 1 + 25 + (method[0] == 's' ? data.size() : deflate_raw(data).size());
    // The expected CRC is computed over the whole buffer in one go, so it does not depend on how
    // the writer split the data.
    EXPECT_EQ(u32(c.bytes, desc + 4), crc(data));
    const auto r = read_back(c.bytes);
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].data_status, 0) << r.last_error;
    EXPECT_EQ(r.members[0].data, data);
  }
}
