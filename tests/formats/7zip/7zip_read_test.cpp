// 7z reader on archives built here byte by byte (copy folders, crafted
// coders and bind pairs) and on encrypted archives made by 7-Zip: the
// header checks and their messages (truncation at every byte, CRCs, counts
// and sizes that do not fit, broken coder graphs, dictionaries past the
// memory limit, a folder claiming terabytes), zstd folders as 7-Zip forks
// write them, an entry's failure leaving the others readable, passphrases
// (none, wrong, wrong then right, with and without an encrypted header) and
// the times 7-Zip stores. Seekable memory and a one-byte-a-read pipe
// (spooled) give the same results.

#include "kovo.h"
#include "lib/kovo_encoders.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using kovo_test::Listing;

namespace {

std::string num(uint64_t v) {
  for (int n = 0; n < 8; ++n) {
    if (v < (uint64_t{1} << (7 * (n + 1)))) {
      std::string s(1, static_cast<char>(((0xff00 >> n) & 0xff) | (v >> (8 * n))));
      for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
      return s;
    }
  }
  std::string s(1, '\xff');
  for (int i = 0; i < 8; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

uint32_t crc(const std::string &s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

std::string archive(const std::string &packed, const std::string &header) {
  const std::string start = le64(packed.size()) + le64(header.size()) + le32(crc(header));
  return std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8) + le32(crc(start)) + start + packed + header;
}

std::string names(const std::vector<std::string> &ns) {
  std::string v(1, '\0');
  for (const auto &n : ns) {
    for (char c : n) v += std::string{c, '\0'};
    v += std::string(2, '\0');
  }
  return "\x11" + num(v.size()) + v;
}

// The header of one copy folder holding `data`, one stream per file.
struct Copy {
  std::vector<std::string> files;
  std::vector<std::string> data;
  // Overrides, to break one thing at a time.
  std::string folder = num(1) + std::string("\x01\x00", 2); // one coder: copy
  std::string coders_size;                                  // unpack sizes; default the sum
  std::string pack_size;                                    // default the packed length
  std::string num_files;                                    // default the count
  bool bad_crc = false;                                     // the first file's
  uint32_t crc_xor = 0;                                     // bits flipped in the first file's CRC
  // Items without data after the files: directories, or anti items.
  std::vector<std::string> empty;
  bool anti = false;
  bool empty_first = false;

  std::string coded; // the pack stream when a coder changes the data

  std::string unpacked() const {
    std::string p;
    for (const auto &d : data) p += d;
    return p;
  }
  std::string packed() const { return coded.empty() ? unpacked() : coded; }
  std::string header() const {
    const std::string p = packed();
    const size_t unpacked_size = unpacked().size();
    std::string h("\x01\x04", 2);
    h += "\x06" + num(0) + num(1) + "\x09" + (pack_size.empty() ? num(p.size()) : pack_size) + '\0';
    h += std::string("\x07\x0b", 2) + num(1) + '\0' + folder + "\x0c" +
         (coders_size.empty() ? num(unpacked_size) : coders_size) + '\0';
    h += "\x08\x0d" + num(data.size()) + "\x09";
    for (size_t i = 0; i + 1 < data.size(); ++i) h += num(data[i].size());
    h += "\x0a\x01";
    for (size_t i = 0; i < data.size(); ++i)
      h += le32(crc(data[i]) ^ (i == 0 ? (bad_crc ? 1u : 0u) ^ crc_xor : 0u));
    h += std::string("\x00\x00", 2);
    std::vector<std::string> all = empty_first ? empty : files;
    all.insert(all.end(), empty_first ? files.begin() : empty.begin(),
               empty_first ? files.end() : empty.end());
    h += "\x05" + (num_files.empty() ? num(all.size()) : num_files) + names(all);
    if (!empty.empty()) {
      // Bit vectors, most significant bit first.
      auto bits = [](size_t n, size_t from, size_t to) {
        std::string v((n + 7) / 8, '\0');
        for (size_t i = from; i < to; ++i) v[i / 8] = static_cast<char>(v[i / 8] | (0x80 >> (i % 8)));
        return v;
      };
      const std::string es =
          empty_first ? bits(all.size(), 0, empty.size()) : bits(all.size(), files.size(), all.size());
      h += "\x0e" + num(es.size()) + es;
      if (anti) {
        const std::string an = bits(empty.size(), 0, empty.size());
        h += "\x10" + num(an.size()) + an;
      }
    }
    h += '\0';
    h += '\0';
    return h;
  }
  std::string bytes() const { return archive(packed(), header()); }
};

Listing read_memory(const std::string &bytes, const char *options = nullptr,
                    const std::vector<const char *> &passphrases = {}) {
  auto a = kovo_test::make_reader();
  kovo_read_support_format_7zip(a.get());
  if (options != nullptr) {
    EXPECT_EQ(kovo_read_set_options(a.get(), options), KOVO_OK);
  }
  for (const char *p : passphrases) kovo_read_add_passphrase(a.get(), p);
  EXPECT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  return kovo_test::read_all(a.get());
}

Listing read_pipe(const std::string &bytes) {
  kovo_test::TestClient c;
  c.data = bytes;
  c.block_size = 1;
  auto a = kovo_test::make_reader();
  kovo_read_support_format_7zip(a.get());
  EXPECT_EQ(c.open(a.get()), KOVO_OK);
  return kovo_test::read_all(a.get());
}

Copy two_files() {
  Copy c;
  c.files = {"a", "dir-less/b"};
  c.data = {"first file\n", "second file, a little longer\n"};
  return c;
}

TEST(SevenZipRead, CopyFolderFromMemoryAndFromAPipe) {
  const std::string bytes = two_files().bytes();
  for (const Listing &l : {read_memory(bytes), read_pipe(bytes)}) {
    ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].pathname, "a");
    EXPECT_EQ(l.members[0].data, "first file\n");
    EXPECT_EQ(l.members[1].pathname, "dir-less/b");
    EXPECT_EQ(l.members[1].size, 29);
    EXPECT_EQ(l.members[1].data, "second file, a little longer\n");
    EXPECT_EQ(l.members[1].mode, 0100644u);
  }
}

TEST(SevenZipRead, TruncationAtEveryByteFailsWithAMessage) {
  const std::string bytes = two_files().bytes();
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const Listing l = read_memory(bytes.substr(0, n));
    EXPECT_NE(l.last_status, KOVO_EOF);
    EXPECT_FALSE(l.last_error.empty());
  }
}

// One broken field per case, and the message that names it.
TEST(SevenZipRead, BrokenHeadersNameTheProblem) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;
  };
  std::vector<Case> cases;
  auto with = [&](const char *what, const char *message, auto change) {
    Copy c = two_files();
    change(c);
    cases.push_back({what, c.bytes(), message});
  };
  {
    std::string b = two_files().bytes();
    b[9] ^= 1;
    cases.push_back({"start header CRC", b, "7z start header CRC mismatch"});
    b = two_files().bytes();
    b[b.size() - 4] ^= 1;
    cases.push_back({"header CRC", b, "7z header CRC mismatch"});
  }
  with("too many coders", "bad number of coders", [](Copy &c) { c.folder = num(33) + "\x01"; });
  with("coder id longer than 8 bytes", "coder id longer than 8 bytes",
       [](Copy &c) { c.folder = num(1) + "\x09"; });
  // Coders A and B feed each other; C reads the pack stream.
  with("bind pairs in a loop", "coders bound in a loop", [](Copy &c) {
    c.folder = num(3) + std::string("\x01\x00\x01\x00\x01\x00", 6) + num(0) + num(1) + num(1) + num(0);
    c.coders_size = num(1) + num(1) + num(40);
  });
  with("bind pair out of range", "bind pair points outside the folder", [](Copy &c) {
    c.folder = num(2) + std::string("\x01\x00\x01\x00", 4) + num(0) + num(7);
    c.coders_size = num(40) + num(40);
  });
  with("a coder with 2^40 inputs", "bad number of coder streams",
       [](Copy &c) { c.folder = num(1) + "\x11\x00" + num(uint64_t{1} << 40) + num(1); });
  with("files past counting", "more files than the header can hold",
       [](Copy &c) { c.num_files = num(uint64_t{1} << 62); });
  with("a pack stream past the end", "lies past the end of the data",
       [](Copy &c) { c.pack_size = num(uint64_t{1} << 50); });
  with("substreams larger than the folder", "substreams larger than their folder",
       [](Copy &c) { c.coders_size = num(5); });
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Listing l = read_memory(c.bytes);
    EXPECT_NE(l.last_status, KOVO_EOF);
    EXPECT_NE(l.last_error.find(c.message), std::string::npos) << l.last_error;
  }
  // What the parsed header takes in memory counts against the limit too.
  const std::string bytes = two_files().bytes();
  Listing l = read_memory(bytes, "7zip:memlimit=150");
  EXPECT_EQ(l.last_status, KOVO_FATAL);
  EXPECT_NE(l.last_error.find("7z header needs more memory than 7zip:memlimit allows"), std::string::npos)
      << l.last_error;
  l = read_memory(bytes, "7zip:memlimit=40");
  EXPECT_NE(l.last_error.find("is larger than 7zip:memlimit allows"), std::string::npos) << l.last_error;
}

// Failures that concern one entry's data: the header is sound, the entry
// fails with a message, and nothing is allocated by what a header claims.
TEST(SevenZipRead, EntryFailuresLeaveTheRestReadable) {
  Copy bad = two_files();
  bad.bad_crc = true;
  Listing l = read_memory(bad.bytes());
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_LT(l.members[0].data_status, 0);
  EXPECT_EQ(l.members[1].data_status, 0);
  EXPECT_EQ(l.members[1].data, "second file, a little longer\n");
  EXPECT_NE(l.last_error.find("7z CRC mismatch in a"), std::string::npos) << l.last_error;

  // A folder claiming a terabyte over 40 stored bytes.
  Copy huge;
  huge.files = {"huge"};
  huge.data = {std::string(40, 'x')};
  huge.coders_size = num(uint64_t{1} << 40);
  const std::string h = huge.header();
  l = read_memory(archive(huge.packed(), h));
  ASSERT_EQ(l.members.size(), 1u);
  EXPECT_EQ(l.members[0].size, int64_t{1} << 40);
  EXPECT_LT(l.members[0].data_status, 0);
  EXPECT_NE(l.last_error.find("7z Copy data is truncated"), std::string::npos) << l.last_error;

  // LZMA with a 1 GiB dictionary against a 16 MiB limit.
  Copy lzma = two_files();
  lzma.folder = num(1) + std::string("\x23\x03\x01\x01\x05\x5d\x00\x00\x00\x40", 10);
  l = read_memory(lzma.bytes(), "7zip:memlimit=16M");
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_LT(l.members[0].data_status, 0);
  EXPECT_NE(l.last_error.find("more than 7zip:memlimit allows"), std::string::npos) << l.last_error;

  // BCJ2 takes four inputs, not one.
  Copy bcj2 = two_files();
  bcj2.folder = num(1) + std::string("\x04\x03\x03\x01\x1b", 5);
  l = read_memory(bcj2.bytes());
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_LT(l.members[0].data_status, 0);
  EXPECT_NE(l.last_error.find("wrong number of streams"), std::string::npos) << l.last_error;

  // PPMd with a 4 GiB arena against the default limit.
  Copy ppmd = two_files();
  ppmd.folder = num(1) + std::string("\x23\x03\x04\x01\x05\x06\x00\x00\x00\xf0", 10);
  l = read_memory(ppmd.bytes());
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_LT(l.members[0].data_status, 0);
  EXPECT_NE(l.last_error.find("more than 7zip:memlimit allows"), std::string::npos) << l.last_error;

  // zstd, as 7-Zip forks write it.
  Copy zs = two_files();
  const std::string plain = zs.unpacked();
  zs.coded.resize(ZSTD_compressBound(plain.size()));
  zs.coded.resize(ZSTD_compress(zs.coded.data(), zs.coded.size(), plain.data(), plain.size(), 3));
  zs.folder = num(1) + std::string("\x04\x04\xf7\x11\x01", 5);
  l = read_memory(zs.bytes());
  ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_EQ(l.members[1].data, "second file, a little longer\n");
  zs.coded[zs.coded.size() / 2] ^= 0x55;
  l = read_memory(zs.bytes());
  EXPECT_NE(l.last_error.find("7z"), std::string::npos) << l.last_error;

  // Deflate64 is listed and fails by name.
  Copy d64 = two_files();
  d64.folder = num(1) + std::string("\x03\x04\x01\x09", 4);
  l = read_memory(d64.bytes());
  ASSERT_EQ(l.members.size(), 2u);
  EXPECT_EQ(l.members[1].pathname, "dir-less/b");
  EXPECT_LT(l.members[1].data_status, 0);
  EXPECT_NE(l.last_error.find("7z method Deflate64 is not supported"), std::string::npos) << l.last_error;
}

// Each CRC covers every byte it is meant to: the start header's (its own
// field and the 20 bytes after it), the header's, and each file's, the
// last whatever coder the folder uses.
TEST(SevenZipRead, CrcsCoverEveryByteForEveryCoder) {
  const Copy plain = two_files();
  const std::string good = plain.bytes();
  const size_t header_at = 32 + plain.packed().size();
  for (size_t at = 8; at < good.size(); ++at) {
    if (at >= 32 && at < header_at) continue; // the data: below
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string bad = good;
    bad[at] ^= 0x01;
    const Listing l = read_memory(bad);
    EXPECT_EQ(l.last_status, KOVO_FATAL);
    EXPECT_TRUE(l.members.empty());
    EXPECT_EQ(l.last_error, at < 32 ? "7z start header CRC mismatch" : "7z header CRC mismatch");
  }
  struct Coder {
    const char *name;
    std::string folder;
    std::string coded;
  };
  const std::string unpacked = plain.unpacked();
  using namespace kovo_encoders;
  const auto [lzma1, lzma1_props] = lzma_raw(unpacked, LZMA_FILTER_LZMA1, 1);
  const auto [lzma2, lzma2_props] = lzma_raw(unpacked, LZMA_FILTER_LZMA2, 1);
  const Coder coders[] = {
      {"copy", num(1) + std::string("\x01\x00", 2), ""},
      {"deflate", num(1) + std::string("\x03\x04\x01\x08", 4), deflate_raw(unpacked)},
      {"bzip2", num(1) + std::string("\x03\x04\x02\x02", 4), bzip2_of(unpacked)},
      {"zstd", num(1) + std::string("\x04\x04\xf7\x11\x01", 5), zstd_of(unpacked)},
      {"lzma", num(1) + std::string("\x23\x03\x01\x01", 4) + num(lzma1_props.size()) + lzma1_props, lzma1},
      {"lzma2", num(1) + std::string("\x21\x21", 2) + num(lzma2_props.size()) + lzma2_props, lzma2},
  };
  for (const Coder &c : coders) {
    Copy copy = two_files();
    copy.folder = c.folder;
    copy.coded = c.coded;
    {
      SCOPED_TRACE(c.name);
      const Listing l = read_memory(copy.bytes());
      ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
      ASSERT_EQ(l.members.size(), 2u);
      EXPECT_EQ(l.members[0].data, "first file\n");
    }
    for (int bit = 0; bit < 32; ++bit) {
      SCOPED_TRACE(std::string(c.name) + " bit " + std::to_string(bit));
      copy.crc_xor = uint32_t{1} << bit;
      const Listing l = read_memory(copy.bytes());
      ASSERT_EQ(l.members.size(), 2u);
      EXPECT_EQ(l.members[0].data_status, KOVO_FAILED);
      EXPECT_EQ(l.last_error, "7z CRC mismatch in a");
      EXPECT_EQ(l.members[1].data_status, 0);
      EXPECT_EQ(l.members[1].data, "second file, a little longer\n");
    }
  }
}

TEST(SevenZipRead, DirectoriesAndAntiItems) {
  Copy c = two_files();
  c.empty = {"dir"};
  Listing l = read_memory(c.bytes());
  ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
  ASSERT_EQ(l.members.size(), 3u);
  EXPECT_EQ(l.members[2].pathname, "dir");
  EXPECT_EQ(l.members[2].mode, 040755u);
  // Anti items mark deletions in update archives: passed over, with a
  // warning on the header that follows; trailing ones just end the archive.
  c.empty = {"gone", "gone-too"};
  c.anti = true;
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    c.empty_first = first;
    auto a = kovo_test::make_reader();
    kovo_read_support_format_7zip(a.get());
    const std::string bytes = c.bytes();
    ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(kovo_read_next_header(a.get(), &e), first ? KOVO_WARN : KOVO_OK);
    EXPECT_STREQ(kovo_entry_pathname(e), "a");
    if (first) {
      EXPECT_NE(std::string(kovo_error_string(a.get())).find("anti item"), std::string::npos);
    }
    char buf[64];
    EXPECT_EQ(kovo_read_data(a.get(), buf, sizeof buf), 11);
    EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
    EXPECT_STREQ(kovo_entry_pathname(e), "dir-less/b");
    EXPECT_EQ(kovo_read_next_header(a.get(), &e), KOVO_EOF);
  }
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Archives made by 7-Zip with -p, with and without an encrypted header.
TEST(SevenZipRead, Passphrases) {
  if (std::system("7z i >/dev/null 2>&1") != 0)
    FAIL() << "7z is needed for this test (apt-get install p7zip-full)";
  kovo_test::TempDir dir;
  const std::string d = dir.path();
  {
    std::ofstream(d + "/one") << "secret data one\n";
    std::ofstream(d + "/two") << "secret data two, in its own folder\n";
  }
  const std::string cmd = "cd " + d + " && 7z a -bd -psecret -ms=off ";
  ASSERT_EQ(std::system((cmd + "-mhe=on he.7z one two >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((cmd + "data.7z one two >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("cd " + d + " && 7z a -bd -psecret solid.7z one two >/dev/null").c_str()), 0);
  for (const char *name : {"/he.7z", "/data.7z"}) {
    SCOPED_TRACE(name);
    const std::string bytes = slurp(d + name);
    const bool he = std::string(name) == "/he.7z";
    Listing l = read_memory(bytes);
    if (he) {
      EXPECT_EQ(l.last_status, KOVO_FATAL);
      EXPECT_NE(l.last_error.find("Passphrase required"), std::string::npos) << l.last_error;
    } else {
      ASSERT_EQ(l.members.size(), 2u); // names are in the clear
      EXPECT_LT(l.members[0].data_status, 0);
      EXPECT_NE(l.last_error.find("Passphrase required"), std::string::npos) << l.last_error;
    }
    l = read_memory(bytes, nullptr, {"wrong"});
    // The message is the passphrase's alone, not run on from the decoder's.
    EXPECT_EQ(l.last_error.rfind("Wrong passphrase", 0), 0u) << l.last_error;
    l = read_memory(bytes, nullptr, {"wrong", "secret"});
    ASSERT_EQ(l.last_status, KOVO_EOF) << l.last_error;
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].data, "secret data one\n");
    EXPECT_EQ(l.members[1].data, "secret data two, in its own folder\n");
  }
  // In a solid folder, asking only for the second file: the wrong
  // passphrase shows while the first file is decoded to be passed over.
  const std::string bytes = slurp(d + "/solid.7z");
  auto a = kovo_test::make_reader();
  kovo_read_support_format_7zip(a.get());
  kovo_read_add_passphrase(a.get(), "wrong");
  kovo_read_add_passphrase(a.get(), "secret");
  ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  EXPECT_STREQ(kovo_entry_pathname(e), "two");
  char buf[100];
  const ssize_t n = kovo_read_data(a.get(), buf, sizeof buf);
  ASSERT_GT(n, 0) << kovo_error_string(a.get());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "secret data two, in its own folder\n");
}

} // namespace

namespace {

// Times as 7-Zip stores them, in 100 ns ticks: modification, access and
// creation (which becomes the birth time).
TEST(SevenZipRead, TimesFrom7Zip) {
  if (std::system("7z i >/dev/null 2>&1") != 0)
    FAIL() << "7z is needed for this test (apt-get install p7zip-full)";
  kovo_test::TempDir dir;
  const std::string d = dir.path();
  std::ofstream(d + "/f") << "x";
  ASSERT_EQ(std::system(("touch -m -d '2020-01-02 03:04:05.1234567 UTC' " + d +
                         "/f && touch -a -d "
                         "'2021-06-07 08:09:10.5 UTC' " +
                         d + "/f && cd " + d + " && 7z a -bd -mtc=on -mta=on t.7z f >/dev/null")
                            .c_str()),
            0);
  const std::string bytes = slurp(d + "/t.7z");
  auto a = kovo_test::make_reader();
  kovo_read_support_format_7zip(a.get());
  ASSERT_EQ(kovo_read_open_memory(a.get(), bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(a.get(), &e), KOVO_OK);
  EXPECT_EQ(kovo_entry_mtime(e), 1577934245);
  EXPECT_EQ(kovo_entry_mtime_nsec(e), 123456700);
  EXPECT_EQ(kovo_entry_atime(e), 1623053350);
  EXPECT_EQ(kovo_entry_atime_nsec(e), 500000000);
  EXPECT_TRUE(kovo_entry_birthtime_is_set(e));
  EXPECT_GT(kovo_entry_birthtime(e), 1600000000);
}

} // namespace
