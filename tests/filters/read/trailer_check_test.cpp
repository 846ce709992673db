// Every byte of every integrity check a compression stream carries, changed
// in turn, on streams the peers write: the gzip member trailer (CRC-32 and
// length), bzip2's block and stream CRCs, the xz block check of each kind
// and the stream's header, index and footer, zstd's content checksum, and
// lz4's block and content checksums. Each must fail the read with the
// filter's message, never pass the data off as good. (The lzma format
// carries no check.)
#include "lib/kovo_codec_test.h"

#include <functional>

using kovo_codec_test::decode;
using kovo_codec_test::made_by;

namespace {

using Support = int (*)(struct kovo *);

uint32_t le32_at(const std::string &s, size_t at) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Flips each bit of the bytes [from, to) of `good` in turn; every result
// must fail with a message that `message_ok` accepts.
void expect_every_bit_fails(Support support, const std::string &good, size_t from, size_t to,
                            const std::function<bool(const std::string &)> &message_ok,
                            const std::string &what) {
  ASSERT_LE(to, good.size()) << what;
  for (size_t at = from; at < to; ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(what + ": byte " + std::to_string(at) + " bit " + std::to_string(bit));
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ (1 << bit));
      const auto d = decode(support, bad);
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_TRUE(message_ok(d.error)) << d.error;
    }
  }
}

std::function<bool(const std::string &)> is(const std::string &want) {
  return [want](const std::string &got) { return got == want; };
}

std::function<bool(const std::string &)> starts(const std::string &want) {
  return [want](const std::string &got) { return got.rfind(want, 0) == 0; };
}

const std::function<bool(const std::string &)> any_message = [](const std::string &got) {
  return !got.empty() && got != "(Empty error message)";
};

const std::string &data() {
  static const std::string d = kovo_codec_test::sample(200000, 9);
  return d;
}

} // namespace

TEST(TrailerChecks, Gzip) {
  if (!kovo_test::have_peer("gzip")) return;
  const std::string gz = made_by("gzip -c", data());
  ASSERT_EQ(KOVO_OK, decode(kovo_read_support_compression_gzip, gz).status);
  const size_t n = gz.size();
  expect_every_bit_fails(kovo_read_support_compression_gzip, gz, n - 8, n - 4, starts("gzip CRC-32 mismatch"),
                         "CRC-32");
  expect_every_bit_fails(kovo_read_support_compression_gzip, gz, n - 4, n, starts("gzip length mismatch"),
                         "length");
}

TEST(TrailerChecks, Bzip2BlockAndStreamCrc) {
  if (!kovo_test::have_peer("bzip2")) return;
  // Two blocks of 100 kB.
  const std::string bz = made_by("bzip2 -1 -c", data());
  ASSERT_EQ(KOVO_OK, decode(kovo_read_support_compression_bzip2, bz).status);
  // The first block's CRC follows "BZh1" and the 48-bit block magic.
  ASSERT_EQ(bz.substr(4, 6), std::string("\x31\x41\x59\x26\x53\x59", 6));
  const auto bzip2_failure = [](const std::string &e) { return e == "bzip decompression failed"; };
  expect_every_bit_fails(kovo_read_support_compression_bzip2, bz, 10, 14, bzip2_failure, "block CRC");
  // The stream CRC follows the 48-bit end magic, wherever in a byte that
  // falls; the stream is then padded to a whole byte.
  const auto bit = [&](size_t i) { return (static_cast<unsigned char>(bz[i / 8]) >> (7 - i % 8)) & 1; };
  const uint64_t end_magic = 0x177245385090ull;
  size_t at = 0;
  for (size_t pad = 0; pad < 8 && at == 0; ++pad) {
    const size_t start = bz.size() * 8 - pad - 80;
    uint64_t v = 0;
    for (size_t i = 0; i < 48; ++i) v = v << 1 | bit(start + i);
    if (v == end_magic) at = start + 48;
  }
  ASSERT_NE(0u, at) << "no end-of-stream magic";
  for (size_t i = at; i < at + 32; ++i) {
    SCOPED_TRACE("stream CRC bit " + std::to_string(i - at));
    std::string bad = bz;
    bad[i / 8] = static_cast<char>(bad[i / 8] ^ (0x80 >> (i % 8)));
    const auto d = decode(kovo_read_support_compression_bzip2, bad);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_TRUE(bzip2_failure(d.error)) << d.error;
  }
}

TEST(TrailerChecks, XzEveryCheckAndTheStreamRecords) {
  if (!kovo_test::have_peer("xz")) return;
  const std::string corrupt = "xz data is corrupt (damaged block, index or integrity check)";
  for (const auto &[check, size] :
       {std::pair<const char *, size_t>{"crc32", 4}, {"crc64", 8}, {"sha256", 32}}) {
    const std::string xz = made_by(std::string("xz -1 --check=") + check + " -c", data().substr(0, 20000));
    ASSERT_EQ(KOVO_OK, decode(kovo_read_support_compression_xz, xz).status) << check;
    // The footer's backward size gives the index; the block's check sits
    // just before it.
    const size_t index = xz.size() - 12 - (size_t{le32_at(xz, xz.size() - 8)} + 1) * 4;
    expect_every_bit_fails(kovo_read_support_compression_xz, xz, index - size, index, is(corrupt),
                           std::string(check) + " check");
    // The index and the footer (each with its CRC-32), and the stream
    // header's flags and CRC-32.
    expect_every_bit_fails(kovo_read_support_compression_xz, xz, index, xz.size(), any_message,
                           std::string(check) + " index and footer");
    expect_every_bit_fails(kovo_read_support_compression_xz, xz, 6, 12, any_message,
                           std::string(check) + " stream header");
  }
}

TEST(TrailerChecks, ZstdContentChecksum) {
  if (!kovo_test::have_peer("zstd")) return;
  const std::string z = made_by("zstd -q --check -c", data());
  ASSERT_EQ(KOVO_OK, decode(kovo_read_support_compression_zstd, z).status);
  expect_every_bit_fails(kovo_read_support_compression_zstd, z, z.size() - 4, z.size(),
                         is("zstd checksum mismatch: the data is corrupt"), "content checksum");
}

TEST(TrailerChecks, Lz4BlockAndContentChecksums) {
  if (!kovo_test::have_peer("lz4")) return;
  // 64 KiB blocks, each with its checksum, and the content checksum.
  const std::string z = made_by("lz4 -q -B4 -BX --content-size -c", data());
  ASSERT_EQ(KOVO_OK, decode(kovo_read_support_compression_lz4, z).status);
  const unsigned char flg = static_cast<unsigned char>(z[4]);
  ASSERT_EQ(0x10u, flg & 0x10u) << "no block checksums";
  ASSERT_EQ(0x04u, flg & 0x04u) << "no content checksum";
  size_t at = 4 + 2 + ((flg & 0x08) ? 8 : 0);
  // The frame descriptor's own checksum byte.
  expect_every_bit_fails(kovo_read_support_compression_lz4, z, at, at + 1,
                         starts("lz4 decompression failed: "), "header checksum");
  ++at;
  int blocks = 0;
  for (;;) {
    const uint32_t word = le32_at(z, at);
    at += 4;
    if (word == 0) break;
    at += word & 0x7fffffffu;
    expect_every_bit_fails(kovo_read_support_compression_lz4, z, at, at + 4,
                           is("lz4 decompression failed: ERROR_blockChecksum_invalid"),
                           "block " + std::to_string(blocks) + " checksum");
    at += 4;
    ++blocks;
  }
  EXPECT_GE(blocks, 3);
  ASSERT_EQ(at + 4, z.size());
  expect_every_bit_fails(kovo_read_support_compression_lz4, z, at, at + 4,
                         is("lz4 decompression failed: ERROR_contentChecksum_invalid"), "content checksum");
}
