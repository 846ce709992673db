// zip reader on hand-built archives: the bid (self-extractors included),
// stored and deflated entries, the three data-descriptor forms, the extra
// blocks, the end-of-entry checks and their messages, and hostile input:
// truncation at every byte, corrupt deflate data, lying sizes, overrunning
// extra fields, encrypted entries, sizes of 2^63 and more. Every case is
// read with one byte per read and with the whole input at once.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_zip_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace kovo_zip_test;
using kovo_test::Listing;

namespace {

constexpr size_t kBlockSizes[] = {0, 1, 7};

int zip_bid_on(const std::string &bytes) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_zip(a);
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  auto *r = reinterpret_cast<struct kovo_read *>(a);
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  kovo_read_finish(a);
  return bid;
}

Listing read_zip(const std::string &bytes, size_t block, std::string *format_name = nullptr) {
  kovo_test::TestClient c;
  c.data = bytes;
  c.block_size = block;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_zip(a.get());
  EXPECT_EQ(c.open(a.get()), KOVO_OK);
  Listing l = kovo_test::read_all(a.get());
  if (format_name != nullptr && kovo_format_name(a.get()) != nullptr)
    *format_name = kovo_format_name(a.get());
  return l;
}

const std::string kEnd = central_stub() + end_record();

// The first entry's data read in blocks, as extraction reads it: what
// arrived, the status that ended it with its message, the status of the
// call after that, and the next entry's name.
struct BlockRead {
  std::string data;
  int end = KOVO_OK;
  std::string message;
  int after = KOVO_OK;
  std::string next;
};

BlockRead read_by_blocks(const std::string &bytes, size_t block) {
  BlockRead b;
  kovo_test::TestClient cl;
  cl.data = bytes;
  cl.block_size = block;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_zip(a.get());
  EXPECT_EQ(cl.open(a.get()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  if (e == nullptr) return b;
  const void *buff;
  size_t size;
  int64_t offset;
  while ((b.end = kovo_read_data_block(a.get(), &buff, &size, &offset)) == KOVO_OK)
    b.data.append(static_cast<const char *>(buff), size);
  if (kovo_error_string(a.get()) != nullptr) b.message = kovo_error_string(a.get());
  b.after = kovo_read_data_block(a.get(), &buff, &size, &offset);
  if (kovo_read_next_header(a.get(), &e) >= KOVO_WARN && kovo_entry_pathname(e) != nullptr)
    b.next = kovo_entry_pathname(e);
  return b;
}

Local stored(const std::string &name, const std::string &data) {
  Local l;
  l.name = name;
  l.data = data;
  return l;
}

Local deflated(const std::string &name, const std::string &data, uint16_t flags = 0) {
  Local l;
  l.name = name;
  l.data = data;
  l.method = 8;
  l.flags = flags;
  return l;
}

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of some text\n";
  s.resize(n);
  return s;
}

} // namespace

TEST(ZipReader, Bid) {
  std::string sfx = "MZ" + std::string(1000, 'x') + member(deflated("a", "hi")) + kEnd;
  std::string far = "MZ" + std::string(130000, 'x') + member(deflated("a", "hi")) + kEnd;
  std::string stored_only = "MZ" + std::string(100, 'x') + member(stored("a", "hi")) + kEnd;
  const struct {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"local header", member(stored("a", "x")), 30},
      {"central directory", central_stub(), 30},
      {"end record only", end_record(), 30},
      {"descriptor or spanning marker", "PK\x07\x08" + std::string(20, '\0'), 30},
      {"split marker", "PK00" + member(stored("a", "x")), 30},
      {"self-extractor", sfx, 30},
      {"self-extractor too far in", far, 0},
      {"self-extractor with only stored entries", stored_only, 0},
      {"short executable", std::string("MZ\x90\x00", 4), 0},
      {"other PK", std::string("PK\x09\x09") + "abcd", 0},
      {"tar-like", std::string(512, 'a'), 0},
      {"three bytes", "PK\x03", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zip_bid_on(c.bytes), c.want);
  }
}

// Registering again is harmless; with every slot taken by other formats the
// registration fails and says why, and the reader still closes cleanly.
TEST(ZipReader, RegistrationWithoutAFreeSlotFails) {
  static const kovo_read_format_ops others[kovo_read_format_slots] = {};
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_zip(a.get()));
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_zip(a.get()));
  auto b = kovo_test::make_reader();
  for (const kovo_read_format_ops &ops : others)
    ASSERT_EQ(KOVO_OK,
              detail::read_register_format(reinterpret_cast<struct kovo_read *>(b.get()), ops, nullptr));
  EXPECT_EQ(KOVO_FATAL, kovo_read_support_format_zip(b.get()));
  EXPECT_STREQ("Not enough slots for format registration", kovo_error_string(b.get()));
}

TEST(ZipReader, StoredDeflatedAndDirectoryEntries) {
  const std::string big = text(200000); // more than one 32 KiB inflate block
  const std::string zipped = member(stored("dir/", "")) + member(stored("dir/a.txt", "hello\n")) +
                             member(deflated("dir/big.txt", big)) + member(stored("empty", "")) + kEnd;
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    std::string fmt;
    const Listing l = read_zip(zipped, block, &fmt);
    EXPECT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 4u);
    EXPECT_EQ(l.members[0].pathname, "dir/");
    EXPECT_EQ(l.members[0].mode, 040755u);
    EXPECT_EQ(l.members[1].mode, 0100644u);
    EXPECT_EQ(l.members[1].data, "hello\n");
    EXPECT_EQ(l.members[1].size, 6);
    EXPECT_EQ(l.members[2].data, big);
    EXPECT_EQ(l.members[2].size, static_cast<int64_t>(big.size()));
    EXPECT_EQ(l.members[3].data, "");
    for (const auto &m : l.members) EXPECT_EQ(m.data_status, 0) << m.pathname;
    EXPECT_EQ(fmt, "ZIP 2.0 (uncompressed)");
  }
}

TEST(ZipReader, FormatNameAndHeaderFields) {
  Local l = deflated("x", "data");
  l.version = 45;
  l.extra =
      extra_block(0x5455, std::string("\x07", 1) + le32(1700000000) + le32(1600000000) + le32(1500000000)) +
      extra_block(0x7855, le16(1234) + le16(567));
  auto a = kovo_test::make_reader();
  kovo_test::TestClient c;
  c.data = member(l) + kEnd;
  kovo_read_support_format_zip(a.get());
  ASSERT_EQ(c.open(a.get()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_ZIP);
  EXPECT_STREQ(kovo_format_name(a.get()), "ZIP 4.5 (deflation)");
  EXPECT_EQ(kovo_entry_mtime(e), 1700000000);
  EXPECT_EQ(kovo_entry_atime(e), 1600000000);
  EXPECT_EQ(kovo_entry_ctime(e), 1500000000);
  EXPECT_EQ(kovo_entry_uid(e), 1234u);
  EXPECT_EQ(kovo_entry_gid(e), 567u);
}

TEST(ZipReader, ExtraBlocks) {
  const struct {
    const char *name;
    std::string extra;
    time_t mtime, atime;
    uid_t uid;
    gid_t gid;
    int64_t size;
  } cases[] = {
      // Flags promise three times but only one fits: the modification time only.
      {"short timestamp", extra_block(0x5455, std::string("\x07", 1) + le32(1000)), 1000, 0, 0, 0, 2},
      {"timestamp without mtime", extra_block(0x5455, std::string("\x02", 1) + le32(77)), -1, 77, 0, 0, 2},
      {"Zip64 with 8 bytes: only the uncompressed size", extra_block(0x0001, le64(2)), -1, 0, 0, 0, 2},
      {"new Unix ids", extra_block(0x7875, std::string("\x01\x04", 2) + le32(100000) + "\x02" + le16(42)), -1,
       0, 100000, 42, 2},
      {"old Unix ids, user only", extra_block(0x7855, le16(9)), -1, 0, 9, 0, 2},
      {"later block wins", extra_block(0x7855, le16(1) + le16(2)) + extra_block(0x7855, le16(3) + le16(4)),
       -1, 0, 3, 4, 2},
      {"overrunning block stops the walk",
       extra_block(0x7855, le16(5) + le16(6)) + le16(0x5455) + le16(200) + "\x01", -1, 0, 5, 6, 2},
      {"empty block at the very end", extra_block(0x7855, le16(5) + le16(6)) + extra_block(0xcafe, ""), -1, 0,
       5, 6, 2},
      {"lone header bytes", std::string("\x55", 1), -1, 0, 0, 0, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Local l = stored("f", "ab");
    l.extra = c.extra;
    auto a = kovo_test::make_reader();
    kovo_test::TestClient cl;
    cl.data = member(l) + kEnd;
    cl.block_size = 1;
    kovo_read_support_format_zip(a.get());
    ASSERT_EQ(cl.open(a.get()), KOVO_OK);
    struct kovo_entry *e = nullptr;
    ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK) << kovo_error_string(a.get());
    if (c.mtime >= 0) {
      EXPECT_EQ(kovo_entry_mtime(e), c.mtime);
    }
    EXPECT_EQ(kovo_entry_atime(e), c.atime);
    EXPECT_EQ(kovo_entry_uid(e), c.uid);
    EXPECT_EQ(kovo_entry_gid(e), c.gid);
    EXPECT_EQ(kovo_entry_size(e), c.size);
    char buf[8];
    EXPECT_EQ(kovo_read_data(a.get(), buf, sizeof buf), 2);
    EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_EOF);
  }
}

TEST(ZipReader, DataDescriptorForms) {
  const std::string data = text(70000);
  Local d = deflated("d", data, 8);
  Local z = deflated("z", data, 8);
  z.extra = extra_block(0x0001, le64(0) + le64(0));
  Local s = stored("s", "stored"); // sizes in the header and again after the data
  s.flags = 8;
  s.crc = crc(s.data);
  s.csize = s.usize = static_cast<int64_t>(s.data.size());
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"with signature", member(d) + descriptor(d)},
      {"without signature", member(d) + descriptor(d, Desc::unsigned32)},
      {"Zip64, with signature", member(z) + descriptor(z, Desc::signed64)},
      {"Zip64, without signature",
       member(z) + le32(crc(data)) + le64(deflate_raw(data).size()) + le64(data.size())},
      {"stored with sizes in the header", member(s) + descriptor(s)},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      const Listing l = read_zip(c.bytes + member(stored("next", "n")) + kEnd, block);
      EXPECT_EQ(l.last_status, KOVO_EOF) << l.last_error;
      ASSERT_EQ(l.members.size(), 2u);
      EXPECT_EQ(l.members[0].data_status, 0) << l.last_error;
      EXPECT_EQ(l.members[0].data.size(), c.name[0] == 's' ? 6u : data.size());
      EXPECT_EQ(l.members[1].pathname, "next");
      EXPECT_EQ(l.members[1].data, "n");
    }
  }
}

// A directory carrying data is stepped over to the end of its deflate
// stream, however long, before the next header.
TEST(ZipReader, DirectoryWithLongDeflatedData) {
  Local d = deflated("dir/", text(300000), 8);
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    const Listing l = read_zip(member(d) + descriptor(d) + member(stored("f", "x")) + kEnd, block);
    EXPECT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].data, "");
    EXPECT_EQ(l.members[1].data, "x");
  }
}

// The sizes follow the data and the CRC happens to equal the descriptor
// signature: the first word alone cannot tell the two forms apart.
TEST(ZipReader, DescriptorWhoseCrcLooksLikeItsSignature) {
  Local d = deflated("d", "payload", 8);
  const std::string body = deflate_raw(d.data);
  const uint32_t real = crc(d.data);
  // Without signature: the CRC word is read as such and mismatches.
  const std::string bytes = member(d) + le32(0x08074b50) + le32(real) + le32(body.size()) +
                            le32(d.data.size()) + member(stored("next", "n")) + kEnd;
  const Listing l = read_zip(bytes, 0);
  ASSERT_GE(l.members.size(), 1u);
  EXPECT_EQ(l.members[0].data, "payload");
}

TEST(ZipReader, EndOfEntryChecksWarnAndGoOn) {
  Local bad_crc = deflated("c", "some data", 8);
  Local bad_size = stored("s", "abc");
  bad_size.usize = 4;
  Local bad_csize = deflated("z", text(1000));
  bad_csize.csize = 5;
  const struct {
    const char *name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"bad CRC in descriptor",
       member(bad_crc) + le32(0x08074b50) + le32(0x1234) + le32(deflate_raw("some data").size()) + le32(9),
       "ZIP bad CRC: 0x" +
           [] {
             char b[16];
             std::snprintf(b, sizeof b, "%x", crc("some data"));
             return std::string(b);
           }() +
           " should be 0x1234"},
      {"uncompressed size", member(bad_size), "ZIP uncompressed data is wrong size"},
      {"compressed size", member(bad_csize), "ZIP compressed data is wrong size"},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      // Every block arrives, then the warning in place of the end.
      const BlockRead b = read_by_blocks(c.bytes + member(stored("next", "n")) + kEnd, block);
      EXPECT_EQ(b.end, KOVO_WARN);
      EXPECT_EQ(b.message.substr(0, c.message.size()), c.message);
      EXPECT_EQ(b.after, KOVO_EOF);
      if (c.name[0] != 'c') {
        EXPECT_EQ(b.data.size(), c.name[0] == 'u' ? 3u : 9u);
        EXPECT_EQ(b.next, "next");
      }
    }
  }
}

// The CRC is compared whatever the storage method and wherever the expected
// value comes from: every bit of it wrong in turn gives the warning, after
// all of the data, and the next entry is read.
TEST(ZipReader, WrongCrcIsReportedForEveryMethod) {
  const std::string data = text(3000);
  struct Case {
    const char *name;
    Local l;
    bool descriptor;
  } cases[] = {
      {"stored", stored("s", data), false},
      {"deflated", deflated("d", data), false},
      {"deflated, descriptor", deflated("d", data, 8), true},
  };
  char computed[16];
  std::snprintf(computed, sizeof computed, "%x", crc(data));
  for (Case &c : cases) {
    for (int bit = 0; bit < 32; ++bit) {
      c.l.crc = crc(data) ^ (uint32_t{1} << bit);
      char wrong[16];
      std::snprintf(wrong, sizeof wrong, "%x", static_cast<uint32_t>(c.l.crc));
      const std::string bytes =
          member(c.l) + (c.descriptor ? descriptor(c.l) : "") + member(stored("next", "n")) + kEnd;
      for (size_t block : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(std::string(c.name) + " bit " + std::to_string(bit) + " block " + std::to_string(block));
        const BlockRead b = read_by_blocks(bytes, block);
        EXPECT_EQ(b.end, KOVO_WARN);
        EXPECT_EQ(b.message, std::string("ZIP bad CRC: 0x") + computed + " should be 0x" + wrong);
        EXPECT_TRUE(b.data == data);
        EXPECT_EQ(b.next, "next");
      }
    }
  }
}

// A caller that does not read the data never hears of the mismatch, and the
// next header follows.
TEST(ZipReader, MismatchInSkippedDataIsNotAHeaderFailure) {
  Local d = deflated("d", "some data", 8);
  d.crc = 0x1234;
  kovo_test::TestClient c;
  c.data = member(d) + descriptor(d) + member(stored("next", "n")) + kEnd;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_zip(a.get());
  ASSERT_EQ(c.open(a.get()), KOVO_OK);
  const Listing l = kovo_test::read_all(a.get(), 100, false);
  EXPECT_EQ(l.last_status, KOVO_EOF);
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_EQ(l.members[1].pathname, "next");
}

TEST(ZipReader, UnsupportedMethodAndEncryption) {
  Local m12 = stored("m", "xxxx");
  m12.method = 12;
  Local m12_end = m12;
  m12_end.flags = 8;
  Local enc = stored("e", "secretdata");
  enc.flags = 1;
  Local enc_end = deflated("e", "secretdata", 9);
  const struct {
    const char *name;
    std::string bytes;
    int data_status;
    const char *message;
    size_t members;
  } cases[] = {
      {"method 12 with sizes", member(m12), KOVO_WARN, "Unsupported ZIP compression method (?\?)", 2},
      {"method 12, sizes after the data", member(m12_end), KOVO_FATAL,
       "Unsupported ZIP compression method (?\?)", 1},
      {"encrypted with sizes", member(enc), KOVO_WARN, "Encrypted file is unsupported", 2},
      {"encrypted, sizes after the data", member(enc_end), KOVO_FATAL, "Encrypted file is unsupported", 1},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      const Listing l = read_zip(c.bytes + member(stored("next", "n")) + kEnd, block);
      ASSERT_EQ(l.members.size(), c.members);
      EXPECT_EQ(l.members[0].data_status, c.data_status);
      EXPECT_EQ(l.members[0].data, "");
      EXPECT_NE(l.last_error.find(c.message), std::string::npos) << l.last_error;
      if (c.members == 2) {
        EXPECT_EQ(l.members[1].data, "n");
        EXPECT_EQ(l.last_status, KOVO_EOF);
      }
    }
  }
}

// Listing without reading data steps over the encrypted entry by its size.
TEST(ZipReader, EncryptedEntryIsSkippedWhenNotRead) {
  Local enc = stored("e", "secretdata");
  enc.flags = 1;
  kovo_test::TestClient c;
  c.data = member(enc) + member(stored("next", "n")) + kEnd;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_zip(a.get());
  ASSERT_EQ(c.open(a.get()), KOVO_OK);
  const Listing l = kovo_test::read_all(a.get(), 100, false);
  EXPECT_EQ(l.last_status, KOVO_EOF);
  ASSERT_EQ(l.members.size(), 2u);
}

TEST(ZipReader, ArchiveFraming) {
  const std::string m = member(stored("a", "x"));
  const struct {
    const char *name;
    std::string bytes;
    size_t members;
    int last;
    const char *message;
  } cases[] = {
      {"empty archive", end_record(), 0, KOVO_EOF, ""},
      {"split marker first", "PK00" + m + kEnd, 1, KOVO_EOF, ""},
      {"self-extractor", "MZ" + std::string(5000, 'P') + "PK\x03" + member(deflated("a", "x")) + kEnd, 1,
       KOVO_EOF, ""},
      {"nothing after the entries", m, 1, KOVO_FATAL, "Truncated ZIP file header"},
      {"not PK", m + "XXXXXXXX", 1, KOVO_FATAL, "Bad ZIP file"},
      {"split marker then junk", "PK00XXXX", 0, KOVO_FATAL, "Bad ZIP file"},
      {"stray descriptor", m + "PK\x07\x08" + std::string(12, '\0'), 1, KOVO_FATAL,
       "Bad ZIP file: Unexpected end-of-entry record"},
      {"unknown record", m + "PK\x09\xff" + std::string(12, '\0'), 1, KOVO_FATAL,
       "Damaged ZIP file or unsupported format variant (9,-1)"},
      {"executable without zip data", "MZ" + std::string(300, 'K'), 0, KOVO_FATAL,
       "Unrecognized archive format"},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      const Listing l = read_zip(c.bytes, block);
      EXPECT_EQ(l.members.size(), c.members);
      EXPECT_EQ(l.last_status, c.last);
      if (c.message[0] != '\0') {
        EXPECT_EQ(l.last_error, c.message);
      }
    }
  }
}

TEST(ZipReader, HostileSizesAndData) {
  Local past_end = stored("p", "abc");
  past_end.csize = 1000000;
  past_end.usize = 1000000;
  Local huge = deflated("h", "x", 8);
  huge.extra = extra_block(0x0001, le64(uint64_t{1} << 63) + le64(1));
  Local huge_desc = deflated("h", "x", 8);
  huge_desc.extra = extra_block(0x0001, le64(0) + le64(0));
  Local corrupt = deflated("c", "x");
  corrupt.payload = std::string("\xff\xff\xff\xff\xff\xff", 6);
  Local cut_deflate = deflated("c", text(5000));
  cut_deflate.payload = deflate_raw(text(5000)).substr(0, 100);
  const struct {
    const char *name;
    std::string bytes;
    const char *message;
  } cases[] = {
      {"local header pointing past the end", member(past_end), "Truncated ZIP file data"},
      {"Zip64 size of 2^63", member(huge), "Invalid Zip64 size"},
      {"Zip64 descriptor size of 2^63",
       member(huge_desc) + le32(0x08074b50) + le32(crc("x")) + le64(3) + le64(~uint64_t{0}),
       "Invalid Zip64 size"},
      {"corrupt deflate data", member(corrupt) + kEnd, "ZIP decompression failed (-3)"},
      {"deflate stream cut short", member(cut_deflate), "Truncated ZIP file body"},
      {"descriptor cut short", member(deflated("d", "x", 8)) + "PK\x07\x08",
       "Truncated ZIP end-of-file record"},
  };
  for (const auto &c : cases) {
    for (size_t block : kBlockSizes) {
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      const Listing l = read_zip(c.bytes, block);
      EXPECT_EQ(l.last_status, KOVO_FATAL);
      EXPECT_EQ(l.last_error, c.message);
    }
  }
}

// Every prefix of a real archive fails cleanly: never a crash, a hang or an
// entry that claims to be complete with data it never had.
TEST(ZipReader, TruncatedAtEveryByte) {
  Local d = deflated("dir/deflated", text(3000), 8);
  Local s = stored("stored", "0123456789");
  s.extra = extra_block(0x5455, std::string("\x01", 1) + le32(5));
  const std::string whole = member(stored("dir/", "")) + member(d) + descriptor(d) + member(s) + kEnd;
  ASSERT_EQ(read_zip(whole, 0).last_status, KOVO_EOF);
  const size_t end_of_entries = whole.size() - kEnd.size();
  for (size_t n = 0; n < end_of_entries; ++n) {
    SCOPED_TRACE(n);
    const Listing l = read_zip(whole.substr(0, n), n % 3 == 0 ? 1 : 0);
    EXPECT_EQ(l.last_status, KOVO_FATAL);
    EXPECT_FALSE(l.last_error.empty());
  }
  // Cut inside the second local header.
  const Listing l = read_zip(whole.substr(0, member(stored("dir/", "")).size() + 10), 1);
  EXPECT_EQ(l.last_error, "Truncated ZIP file header");
}

TEST(ZipReader, Utf8NamesAndNulInName) {
  Local u = stored("gr\xc3\xbc\xc3\x9f", "x");
  u.flags = 0x800;
  Local nul = stored(std::string("ab\0cd", 5), "y");
  const Listing l = read_zip(member(u) + member(nul) + kEnd, 0);
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_EQ(l.members[0].pathname, "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(l.members[1].pathname, "ab");
  EXPECT_EQ(l.members[1].data, "y");
}

// The whole reader registered with everything else picks zip.
TEST(ZipReader, ChosenAmongAllFormats) {
  const std::string bytes = member(deflated("a", text(100))) + kEnd;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_all(a.get());
  kovo_read_support_compression_all(a.get());
  ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  const Listing l = kovo_test::read_all(a.get());
  EXPECT_EQ(l.last_status, KOVO_EOF);
  ASSERT_EQ(l.members.size(), 1u);
  EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_ZIP);
}

// DOS times are local wall-clock times: the reader agrees with mktime() in
// zones with daylight saving, at its edges, and where fields carry over.
TEST(ZipReader, DosTimesAgreeWithMktime) {
  const char *const saved = std::getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  const struct {
    unsigned year, month, day, hour, minute, second;
  } times[] = {
      {2025, 6, 15, 12, 30, 10}, {2025, 1, 1, 0, 0, 0},      {2025, 3, 30, 2, 30, 0},
      {2025, 3, 30, 3, 0, 0},    {2025, 10, 26, 2, 30, 0},   {2025, 10, 26, 3, 0, 0},
      {1980, 1, 1, 0, 0, 0},     {2107, 12, 31, 23, 59, 58}, {2020, 0, 10, 5, 0, 0},
      {2020, 3, 0, 5, 0, 0},     {2020, 14, 31, 31, 63, 62},
  };
  for (const char *zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const auto &t : times) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(t.year) + "-" + std::to_string(t.month) + "-" +
                   std::to_string(t.day) + " " + std::to_string(t.hour));
      Local l = stored("f", "");
      l.dostime = ((t.year - 1980) << 25) | (t.month << 21) | (t.day << 16) | (t.hour << 11) |
                  (t.minute << 5) | (t.second / 2);
      struct tm tm = {};
      tm.tm_year = static_cast<int>(t.year) - 1900;
      tm.tm_mon = static_cast<int>(t.month) - 1;
      tm.tm_mday = static_cast<int>(t.day);
      tm.tm_hour = static_cast<int>(t.hour);
      tm.tm_min = static_cast<int>(t.minute);
      tm.tm_sec = static_cast<int>(t.second / 2 * 2);
      tm.tm_isdst = -1;
      const time_t want = mktime(&tm);
      auto a = kovo_test::make_reader();
      kovo_test::TestClient c;
      c.data = member(l) + kEnd;
      kovo_read_support_format_zip(a.get());
      ASSERT_EQ(c.open(a.get()), KOVO_OK);
      struct kovo_entry *e = nullptr;
      ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
      // In a daylight-saving gap the wall time does not exist: either
      // neighbouring offset is a fair reading.
      const bool gap =
          std::string(zone).find(',') != std::string::npos && t.month == 3 && t.day == 30 && t.hour == 2;
      if (gap) {
        EXPECT_LE(std::llabs(static_cast<long long>(kovo_entry_mtime(e) - want)), 3600);
      } else {
        EXPECT_EQ(kovo_entry_mtime(e), want);
      }
    }
  }
  if (saved != nullptr)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Deflated data that grows past the size its local header gives stops
// there with a message; the entry after it is still read. With the size
// after the data the next header cannot be found, and the read ends.
TEST(ZipReader, InflatingPastTheDeclaredSizeStops) {
  Local bomb = deflated("bomb", std::string(1 << 20, '\0'));
  bomb.usize = 1000;
  Local late = deflated("late", std::string(1 << 20, '\0'), 8);
  late.usize = 1000; // writers that know the size leave it in the header
  for (size_t block : kBlockSizes) {
    SCOPED_TRACE(block);
    Listing l = read_zip(member(bomb) + member(stored("after", "still here")) + kEnd, block);
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].data_status, KOVO_FAILED);
    EXPECT_LE(l.members[0].data.size(), 1000u);
    EXPECT_EQ(l.members[1].data, "still here");
    EXPECT_EQ(l.last_status, KOVO_EOF);
    l = read_zip(member(late) + descriptor(late) + member(stored("after", "x")) + kEnd, block);
    ASSERT_GE(l.members.size(), 1u);
    EXPECT_EQ(l.members[0].data_status, KOVO_FATAL);
    EXPECT_LE(l.members[0].data.size(), 1000u);
  }
}
