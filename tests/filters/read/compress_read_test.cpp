// compress (.Z) read filter: streams from ncompress at every code width
// from 9 to 16 bits decode to what uncompress gives (dictionary resets
// included), hand-packed code sequences pin the LZW corner cases, and
// hostile headers and codes are refused without leaving the 16-bit tables.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

const std::vector<Register> kCompress = {kovo_read_support_compression_compress};

// Packs codes least significant bit first after the 3-byte header. Every
// code here is 9 bits wide: the sequences stay below code 512.
std::string pack(unsigned flags, const std::vector<int> &codes, int width = 9) {
  std::string out = {'\x1f', '\x9d', static_cast<char>(flags)};
  uint32_t buf = 0;
  int bits = 0;
  for (int c : codes) {
    buf |= static_cast<uint32_t>(c) << bits;
    bits += width;
    while (bits >= 8) {
      out += static_cast<char>(buf & 0xff);
      buf >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out += static_cast<char>(buf & 0xff);
  return out;
}

std::string compress_of(const kovo_test::TempDir &dir, const std::string &data, int bits = 16) {
  int st = 0;
  // compress exits 2 when the output is not smaller; it still writes it.
  const std::string z = pipe_through(dir, "compress -f -c -b " + std::to_string(bits), data, &st);
  EXPECT_TRUE(st == 0 || st == 2) << "compress status " << st;
  return z;
}

} // namespace

TEST(CompressRead, EveryCodeWidthDecodesToWhatUncompressGives) {
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  // Text, then random bytes: the ratio drops, so compress clears the
  // dictionary, and at small widths the dictionary fills many times.
  std::string data = sample(200000, 31);
  std::mt19937 rng(5);
  for (int i = 0; i < 60000; ++i) data += static_cast<char>(rng());
  data += sample(150000, 32);
  for (int bits = 9; bits <= 16; ++bits) {
    SCOPED_TRACE("-b" + std::to_string(bits));
    // ncompress at -b9 adds code 512, which 9 bits cannot carry, once the
    // dictionary fills; its own decoder refuses such output. Below that
    // point the stream is sound.
    const std::string &in = bits == 9 ? data.substr(0, 120) : data;
    const std::string z = compress_of(dir, in, bits);
    const std::string want = pipe_through(dir, "compress -d -c", z);
    ASSERT_TRUE(want == in);
    for (size_t block : {size_t{0}, size_t{1}, size_t{10240}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      if (block == 1 && bits != 9 && bits != 16) continue;
      const Decoded d = decode(kCompress, z, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(KOVO_COMPRESSION_COMPRESS, d.code);
      EXPECT_EQ("compress (.Z)", d.name);
      EXPECT_EQ(want.size(), d.out.size());
      EXPECT_TRUE(want == d.out);
    }
  }
}

TEST(CompressRead, NinebitStreamThatOverflowsIsRefusedLikeThePeerRefusesIt) {
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  const std::string z = compress_of(dir, sample(100000, 35), 9);
  int st = 0;
  pipe_through(dir, "compress -d -c 2>/dev/null", z, &st);
  EXPECT_NE(0, st) << "the peer now decodes its own -b9 output; this case can become a round trip";
  const Decoded d = decode(kCompress, z);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("Invalid compressed data", d.error);
}

TEST(CompressRead, SmallInputsMatchThePeer) {
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  for (const std::string &data : {std::string(""), std::string("a"), std::string("abababababababab"),
                                 std::string(100000, 'z'), std::string(70000, '\0')}) {
    SCOPED_TRACE("size " + std::to_string(data.size()));
    const Decoded d = decode(kCompress, compress_of(dir, data));
    ASSERT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_TRUE(data == d.out);
  }
}

TEST(CompressRead, HandPackedCodeSequences) {
  struct Case {
    const char *name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"header only, 16 bits, block mode", pack(0x90, {}), ""},
      {"literals", pack(0x90, {'a', 'b', 'c'}), "abc"},
      {"first new code refers back", pack(0x90, {'a', 'b', 257}), "abab"},
      {"code equal to the next free slot", pack(0x90, {'a', 257}), "aaa"},
      // Without block mode 256 is the first dictionary code, not a clear.
      {"no block mode: 256 is an ordinary code", pack(0x10, {'a', 'b', 256}), "abab"},
      {"no block mode: 256 as the next free slot", pack(0x10, {'x', 256}), "xxx"},
      // Block mode: a clear code restarts the dictionary at 257. Groups of
      // 9 bytes count from the start of the file; the header and 3 codes
      // end 7 bytes into the first, so 2 junk bytes follow.
      {"clear code skips to the end of the group",
       pack(0x90, {'a', 'b', 256}) + std::string(2, '\xff') + pack(0x90, {'c', 257}).substr(3), "abccc"},
      {"incomplete last code is dropped", pack(0x90, {'a', 'b'}).substr(0, 5), "a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1}}) {
      const Decoded d = decode(kCompress, c.stream, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(c.want, d.out);
    }
  }
}

TEST(CompressRead, LongRunOfClearCodes) {
  // Each clear code is followed by the rest of its 9-byte group; a run of
  // them must not deepen the call stack. Code 256 in 9 bits is 00 01; the
  // first group also holds the 3 header bytes.
  std::string z = std::string("\x1f\x9d\x90", 3) + std::string("\x00\x01", 2) + std::string(4, '\x55');
  for (int i = 0; i < 300000; ++i) z += std::string("\x00\x01", 2) + std::string(7, '\x55');
  z += std::string("\x61\x00", 2);
  const Decoded d = decode(kCompress, z);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_EQ("a", d.out);
}

TEST(CompressRead, BidNeedsBothMagicBytes) {
  for (const std::string &in : {std::string(""), std::string("\x1f"), std::string("\x1f\x9e\x90"),
                               std::string("\x1e\x9d\x90")}) {
    const Decoded d = decode(kCompress, in);
    EXPECT_EQ(KOVO_OK, d.status);
    EXPECT_EQ("none", d.name);
  }
}

TEST(CompressRead, HostileHeadersAndCodesAreRefused) {
  struct Case {
    const char *name;
    std::string stream;
  } cases[] = {
      {"code width 17", pack(0x91, {'a', 'b'})},
      {"code width 31", pack(0x9f, {'a'})},
      {"no flags byte", std::string("\x1f\x9d", 2)},
      {"code beyond the next free slot", pack(0x90, {'a', 300})},
      {"first code is a string", pack(0x90, {258})},
      {"first code is the next free slot", pack(0x90, {257})},
      {"free slot right after a clear", pack(0x90, {'a', 256}) + std::string(3, '\0') + pack(0x90, {257}).substr(3)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(kCompress, c.stream);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Invalid compressed data", d.error);
  }
}

TEST(CompressRead, TruncationEndsTheDataWithAPrefix) {
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  // The format has no end marker: a cut stream cannot be told from a short
  // one, so it must end quietly with what its whole codes give.
  const std::string data = sample(40000, 33);
  const std::string z = compress_of(dir, data, 12);
  for (size_t cut = 3; cut < z.size(); cut += cut < 100 ? 1 : 61) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded d = decode(kCompress, z.substr(0, cut), cut % 5 == 0 ? 1 : 0);
    ASSERT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_LE(d.out.size(), data.size());
    EXPECT_TRUE(data.compare(0, d.out.size(), d.out) == 0);
  }
}

TEST(CompressRead, CorruptBytesNeverCrashOrLeaveTheTables) {
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  const std::string z = compress_of(dir, sample(30000, 34), 16);
  std::mt19937 rng(77);
  for (int round = 0; round < 400; ++round) {
    std::string bad = z;
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < flips; ++i) bad[3 + rng() % (bad.size() - 3)] = static_cast<char>(rng());
    const Decoded d = decode(kCompress, bad, 0, int64_t{64} << 20);
    if (d.status != KOVO_OK) {
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_EQ("Invalid compressed data", d.error);
    }
  }
}

TEST(CompressRead, HugeExpansionIsStreamed) {
  KOVO_REQUIRE_PEER("compress");
  const std::string z = run("head -c 100000000 /dev/zero | compress -c");
  ASSERT_LT(z.size(), size_t{100000});
  const Decoded d = decode(kCompress, z, 10240, int64_t{1} << 40, false);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_EQ(100000000, d.out_size);
  EXPECT_LE(d.largest_buffer, size_t{1} << 16);
}

TEST(CompressRead, TarInsideIsListed) {
  KOVO_REQUIRE_PEER("tar");
  KOVO_REQUIRE_PEER("compress");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() + "' && mkdir t && echo one >t/a && seq 1 30000 >t/b && tar cf - t | compress -c >x.tZ");
  const std::string names = run("tar tZf '" + dir.file("x.tZ") + "'");
  std::string compression;
  int open_status = 0;
  const kovo_test::Listing l =
      list_tar(kCompress, kovo_test::read_file(dir.file("x.tZ")), 512, &open_status, &compression);
  ASSERT_EQ(KOVO_OK, open_status);
  EXPECT_EQ("compress (.Z)", compression);
  EXPECT_EQ(KOVO_EOF, l.last_status) << l.last_error;
  std::string got;
  for (const auto &m : l.members) {
    got += m.pathname + "\n";
    if (m.pathname == "t/b") {
      EXPECT_TRUE(kovo_test::read_file(dir.file("t/b")) == m.data);
    }
  }
  EXPECT_EQ(names, got);
}
