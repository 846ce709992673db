// lz4 read filter: the bids; frames from lz4 (levels, linked and
// independent blocks, block checksums, content sizes, concatenated, beside
// skippable frames) and the legacy format decoded byte for byte as lz4
// decodes them; truncation, corruption, checksum mismatches and trailing
// garbage refused on the read that meets them.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::decode;
using kovo_codec_test::made_by;

namespace {

// Built on the first call and then shared. Tests cut it at 100000, so streams made from the two
// halves must decode to the whole.
const std::string &data() {
  static const std::string d = kovo_codec_test::sample(200000, 5);
  return d;
}

}  // namespace

TEST(ReadLz4, BidsOnFramesAndLegacy) {
  struct kovo *owner = kovo_read_new();
  ASSERT_EQ(KOVO_OK, kovo_read_support_compression_lz4(owner));
  // The first registration on a new reader takes slot 0, so bidders[0] is the lz4 bidder. The
  // pointer reaches into owner, which therefore has to outlive the loop.
  auto *bidder = &reinterpret_cast<kovo_read *>(owner)->bidders[0];
  struct Case {
    std::string name, data;
    int bid;
  };
  // The explicit lengths keep the NUL bytes, where a plain literal would end. In a frame the byte
  // after the magic has the version in its top two bits: 0x64 gives 01, which is accepted, and
  // 0xa4 gives 10, which is not. A legacy stream has a block length there instead, 16 in the good
  // case, and a length of zero is refused.
  for (const Case &c : {Case{"frame", std::string("\x04\x22\x4d\x18\x64\x70\xb9xx", 9), 36},
                        Case{"frame version 2", std::string("\x04\x22\x4d\x18\xa4\x70\xb9xx", 9), 0},
                        Case{"block size 0", std::string("\x04\x22\x4d\x18\x64\x00\xb9xx", 9), 0},
                        Case{"legacy", std::string("\x02\x21\x4c\x18\x10\x00\x00\x00x", 9), 32},
                        Case{"legacy empty block", std::string("\x02\x21\x4c\x18\x00\x00\x00\x00x", 9), 0},
                        Case{"short", "\x04\x22\x4d\x18", 0}}) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_read_new();
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, c.data.data(), c.data.size()));
    // This reader has no decompression registered, so its filter hands the bid the raw bytes.
    EXPECT_EQ(c.bid, bidder->ops->bid(bidder, reinterpret_cast<kovo_read *>(a)->filter));
    kovo_read_finish(a);
  }
  kovo_read_finish(owner);
}

TEST(ReadLz4, PeerFramesDecodeAsLz4DecodesThem) {
  if (!kovo_test::have_peer("lz4")) return;
  const std::string &d = data();
  std::vector<std::pair<std::string, std::string>> v;
  for (const char *cmd : {"lz4 -q -c", "lz4 -q -9 -c", "lz4 -q -12 -c", "lz4 -q -BD -B4 -c", "lz4 -q -BX -B5 -c",
                          "lz4 -q --content-size -c", "lz4 -q --no-frame-crc -c", "lz4 -q -l -c"})
    v.emplace_back(cmd, made_by(cmd, d));
  const std::string a = made_by("lz4 -q -c", d.substr(0, 100000)), b = made_by("lz4 -q -c", d.substr(100000));
  v.emplace_back("concatenated", a + b);
  const std::string la = made_by("lz4 -q -l -c", d.substr(0, 100000)), lb = made_by("lz4 -q -l -c", d.substr(100000));
  v.emplace_back("legacy concatenated", la + lb);
  v.emplace_back("legacy then frame", la + b);
  // The skippable frame is a magic, a little-endian length of 2 and those two bytes, 4 + 4 + 2 =
  // 10. It must add nothing to the output.
  v.emplace_back("skippable frames", std::string("\x50\x2a\x4d\x18\x02\0\0\0ab", 10) + a + b);
  kovo_codec_test::expect_decodes(kovo_read_support_compression_lz4, "lz4 -dc", d, v);
  // Zeros after the last frame count as padding. A nonzero byte among them makes the tail garbage,
  // as the damage test checks.
  const auto z = decode(kovo_read_support_compression_lz4, a + std::string(1000, '\0'));
  EXPECT_EQ(KOVO_OK, z.status) << z.error;
  EXPECT_TRUE(z.out == d.substr(0, 100000));
  EXPECT_EQ(KOVO_COMPRESSION_LZ4, z.code);
  EXPECT_EQ(KOVO_COMPRESSION_LZ4, decode(kovo_read_support_compression_all, la).code);
}

TEST(ReadLz4, DamageIsFatalWithItsMessage) {
  if (!kovo_test::have_peer("lz4")) return;
  const std::string z = made_by("lz4 -q -BX -c", data());
  kovo_codec_test::expect_truncated(kovo_read_support_compression_lz4, z, 8, "lz4");
  std::string sum = z;
  // The content checksum ends the frame, so this flip leaves the blocks intact and the final
  // comparison has to catch it.
  sum.back() ^= 0x01;
  auto d = decode(kovo_read_support_compression_lz4, sum);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("lz4 decompression failed: ERROR_contentChecksum_invalid", d.error);
  std::string block = z;
  block[1000] ^= 0x10;
  d = decode(kovo_read_support_compression_lz4, block);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ(0u, d.error.find("lz4 decompression failed: ")) << d.error;
  for (const std::string &tail : {std::string("garbage"), std::string(3, '\0') + "\x02"}) {
    SCOPED_TRACE(tail);
    d = decode(kovo_read_support_compression_lz4, z + tail);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Trailing garbage after lz4 data", d.error);
  }
  // Legacy: a block cut short, a block larger than the format allows, and
  // a block that does not decode.
  const std::string legacy = made_by("lz4 -q -l -c", data());
  d = decode(kovo_read_support_compression_lz4, legacy.substr(0, legacy.size() - 10));
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("Truncated lz4 input", d.error);
  // The four bytes are taken as the next block's little-endian length: 0x7f000000 is 127 *
  // 16777216 = 2130706432.
  d = decode(kovo_read_support_compression_lz4, legacy + std::string("\x00\x00\x00\x7f", 4));
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("lz4 legacy block of 2130706432 bytes is larger than the format allows", d.error);
  std::string bad = legacy;
  // Bytes 0 to 7 are the magic and the first block length. Leaving them alone lets the block be
  // read at its right size, so the failure comes from decoding it.
  for (size_t i = 8; i < 40; ++i) bad[i] = static_cast<char>(0xff);
  d = decode(kovo_read_support_compression_lz4, bad);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("lz4 data is corrupt", d.error);
}
