// xz read filter: registration and the magic bid; streams from xz (one and
// several threads, every integrity check, concatenated, padded) and pixz
// decoded in-process byte for byte as xz decodes them; GNU tar's .txz
// listed; truncation, corruption, bad checks and trailing garbage refused
// on the read that meets them; the memory limit and its read option; the
// external route through the program filter.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::decode;
using kovo_codec_test::made_by;
using kovo_test::TempDir;

namespace {

// Compares what the reader makes of xz streams with the bytes those streams were made from. In
// most tests made_by has a peer command compress sample data, decode runs the result through a
// reader set up by one registration function and perhaps an option string, and the returned
// status, error text, code and output are checked. The bid test skips that path and calls the
// bidder directly on small inputs in memory. The 200000-byte sample is built on first use and then
// shared unchanged, so the tests do not depend on their order. Those that need a peer program
// return early without it.
const std::string &data() {
  static const std::string d = kovo_codec_test::sample(200000, 3);
  return d;
}

} // namespace

TEST(ReadXz, RegistersWithoutWarning) {
  struct kovo *a = kovo_read_new();
  EXPECT_EQ(KOVO_OK, kovo_read_support_compression_xz(a));
  EXPECT_EQ(0, kovo_errno(a));
  kovo_read_finish(a);
  a = kovo_read_new();
  EXPECT_EQ(KOVO_OK, kovo_read_support_compression_all(a));
  kovo_read_finish(a);
}

TEST(ReadXz, BidsOnTheWholeMagicOnly) {
  struct kovo *owner = kovo_read_new();
  kovo_read_support_compression_xz(owner);
  // The owner has one filter registered, so slot 0 is the xz bidder. The pointer leads into the
  // owner, which therefore has to outlive the loop.
  auto *bidder = &reinterpret_cast<kovo_read *>(owner)->bidders[0];
  // The literal is split because a hex escape takes every hex digit that follows, and "\xfd7"
  // would swallow the 7. The explicit length keeps the final NUL, which a plain C string
  // conversion would drop.
  const std::string magic(
      "\xfd"
      "7zXZ\0",
      6);
  struct Case {
    std::string name, data;
    int bid;
  };
  // A full match scores 48, which equals the bits in the six magic bytes. Five matching bytes
  // score 0 whether the sixth is wrong or absent, so there is no partial score.
  for (const Case &c : {Case{"magic", magic + "rest", 48}, Case{"magic alone", magic, 48},
                        Case{"last byte differs", magic.substr(0, 5) + "\x01rest", 0},
                        Case{"first byte differs", "\xfe" + magic.substr(1) + "x", 0},
                        Case{"too short", magic.substr(0, 5), 0}, Case{"empty", "", 0}}) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_read_new();
    // This reader registers no filter of its own, so the bid below sees the raw bytes. It reads
    // from c.data, which stays alive until the reader is finished.
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, c.data.data(), c.data.size()));
    EXPECT_EQ(c.bid, bidder->ops->bid(bidder, reinterpret_cast<kovo_read *>(a)->filter));
    kovo_read_finish(a);
  }
  kovo_read_finish(owner);
}

TEST(ReadXz, PeerStreamsDecodeAsXzDecodesThem) {
  if (!kovo_test::have_peer("xz") || !kovo_test::have_peer("pixz")) return;
  const std::string &d = data();
  const std::string one = made_by("xz -c", d.substr(0, 1000));
  std::vector<std::pair<std::string, std::string>> v;
  // With 65536-byte blocks the 200000 bytes make four blocks, the last of 3392 bytes. A stream
  // made with --check=none has no integrity check to compare and must still decode.
  for (const char *cmd :
       {"xz -c", "xz -0 -c", "xz -e -c", "xz -T1 -c", "xz -T4 --block-size=65536 -c", "xz --check=crc32 -c",
        "xz --check=crc64 -c", "xz --check=sha256 -c", "xz --check=none -c", "pixz"})
    v.emplace_back(cmd, made_by(cmd, d));
  // Streams back to back, with stream padding between and after them.
  const std::string a = made_by("xz -c", d.substr(0, 80000)), b = made_by("xz -c", d.substr(80000));
  v.emplace_back("concatenated", a + b);
  // Stream padding has to be a multiple of four bytes, as 8 and 4 are, for xz itself to accept it.
  v.emplace_back("padded", a + std::string(8, '\0') + b + std::string(4, '\0'));
  kovo_codec_test::expect_decodes(kovo_read_support_compression_xz, "xz -dc", d, v);
  // A tape block's zeros after the last stream end the data too.
  const auto z = decode(kovo_read_support_compression_xz, one + std::string(509, '\0'));
  // 509 is 127 * 4 + 1, so these zeros are not valid stream padding, yet the filter must take them
  // as the end of the data.
  EXPECT_EQ(KOVO_OK, z.status) << z.error;
  EXPECT_EQ(d.substr(0, 1000), z.out);
  EXPECT_EQ(KOVO_COMPRESSION_XZ, z.code);
}

TEST(ReadXz, GnuTarArchiveListsLikeTar) {
  if (!kovo_test::have_peer("xz") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  kovo_test::run("mkdir -p '" + (dir / "t/d") + "'");
  kovo_test::write_file(dir / "t/one", data());
  kovo_test::write_file(dir / "t/d/two", "two\n");
  int st = -1;
  kovo_test::run("cd '" + dir.path + "' && tar -cJf a.txz t", &st);
  ASSERT_EQ(0, st);
  const std::string want = kovo_test::run("tar -tJf '" + (dir / "a.txz") + "'", &st);
  ASSERT_EQ(0, st);
  std::string compression;
  struct kovo *a = kovo_read_new();
  // With every filter registered, xz also has to win the bidding, which the compression name
  // checks at the end.
  kovo_read_support_compression_all(a);
  kovo_read_support_format_tar(a);
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a, (dir / "a.txz").c_str(), 10240)) << kovo_error_string(a);
  std::string got;
  kovo_entry *e = nullptr;
  int r;
  while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) got += std::string(kovo_entry_pathname(e)) + "\n";
  // The loop stops on anything but KOVO_OK, so this tells a complete listing from one cut short by
  // an error.
  EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a);
  EXPECT_EQ(want, got);
  EXPECT_STREQ("xz", kovo_compression_name(a));
  kovo_read_finish(a);
}

TEST(ReadXz, DamageIsFatalWithItsMessage) {
  if (!kovo_test::have_peer("xz")) return;
  // Noise is stored in uncompressed chunks: a flipped byte there decodes,
  // and only the integrity check can tell.
  std::string noise;
  // Each pass keeps the last 10000 of 30000 sample bytes, giving 30000 bytes in all.
  for (int i = 0; i < 3; ++i) noise += kovo_codec_test::sample(30000, 50 + i).substr(20000);
  for (const char *check : {"crc32", "crc64", "sha256"}) {
    SCOPED_TRACE(check);
    std::string bad = made_by(std::string("xz --check=") + check + " -c", noise);
    bad[bad.size() / 2] ^= 0x01;
    const auto d = decode(kovo_read_support_compression_xz, bad);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("xz data is corrupt (damaged block, index or integrity check)", d.error);
  }
  const std::string xz = made_by("xz -c", data());
  // Cut to fewer than 6 bytes, the stream no longer holds the whole magic and bids 0, so it would
  // not be recognised as xz.
  kovo_codec_test::expect_truncated(kovo_read_support_compression_xz, xz, 6, "xz");
  std::string corrupt = xz;
  corrupt[100] ^= 0x55;
  EXPECT_EQ(KOVO_FATAL, decode(kovo_read_support_compression_xz, corrupt).status);
  // The tails are plain text, valid four-byte padding followed by a nonzero byte, and the first
  // half of another stream's magic. None may pass as padding or as a truncated second stream.
  for (const std::string &tail : {std::string("garbage"), std::string(4, '\0') + "\x01",
                                  std::string("\xfd"
                                              "7z")}) {
    SCOPED_TRACE(tail);
    const auto d = decode(kovo_read_support_compression_xz, xz + tail);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Trailing garbage after xz data", d.error);
    EXPECT_TRUE(d.out.size() <= data().size());
  }
  // A header flag no decoder knows.
  std::string flags = xz;
  // Bytes 6 and 7 are the stream flags, and 0x20 sets a reserved bit in the second. The header's
  // CRC-32 in bytes 8 to 11 is left as it was, so it no longer matches either.
  flags[7] = 0x20;
  EXPECT_EQ(KOVO_FATAL, decode(kovo_read_support_compression_xz, flags).status);
}

// Streams of many blocks go through the threaded decoder unless threads=1:
// every thread count gives the same bytes, and damage, a cut or the memory
// limit the same failure and message as the single-threaded decoder.
TEST(ReadXz, ThreadedDecoderFailsAsTheSerialOne) {
  if (!kovo_test::have_peer("xz")) return;
  std::string noise;
  for (int i = 0; i < 4; ++i) noise += kovo_codec_test::sample(60000, 70 + i);
  // The 240000 bytes make 15 blocks of up to 16384. In threaded mode xz records the sizes in the
  // block headers, which the threaded decoder needs to work on blocks in parallel.
  const std::string blocks = made_by("xz -T4 --block-size=16384 -c", noise);
  const char *const settings[] = {"xz:threads=1", nullptr, "threads=3", "xz:threads=16"};
  // Byte 12 is the size of the first block header and byte 13 its flags, where 0x10 is a reserved
  // bit.
  std::vector<std::pair<std::string, std::string>> damaged = {
      {"header", blocks.substr(0, 13) + std::string(1, blocks[13] ^ 0x10) + blocks.substr(14)}};
  // The first two positions fall in the middle of the stream, size - 40 in the index and size - 10
  // in the footer's CRC-32.
  for (size_t at : {blocks.size() / 3, blocks.size() / 2, blocks.size() - 40, blocks.size() - 10}) {
    std::string bad = blocks;
    bad[at] ^= 0x04;
    damaged.emplace_back("byte " + std::to_string(at), bad);
  }
  // The cuts leave part of the first block header, part of the blocks, an incomplete index, and a
  // footer short of its last byte.
  for (size_t cut :
       {size_t{20}, blocks.size() / 4, blocks.size() / 2 + 7, blocks.size() - 30, blocks.size() - 1})
    damaged.emplace_back("cut at " + std::to_string(cut), blocks.substr(0, cut));
  const std::string xz9 = made_by("xz -9 -T2 --block-size=4096 -c", noise.substr(0, 20000));
  for (const char *opt : settings) {
    SCOPED_TRACE(opt == nullptr ? "default" : opt);
    const auto ok = decode(kovo_read_support_compression_xz, blocks, 10240, opt);
    EXPECT_EQ(KOVO_OK, ok.status) << ok.error;
    EXPECT_TRUE(ok.out == noise);
    for (const auto &[name, bytes] : damaged) {
      SCOPED_TRACE(name);
      const auto serial = decode(kovo_read_support_compression_xz, bytes, 10240, "xz:threads=1");
      const auto d = decode(kovo_read_support_compression_xz, bytes, 10240, opt);
      EXPECT_EQ(KOVO_FATAL, d.status);
      // Threads may finish blocks in a different order, but the caller must see the same message
      // as from the serial decoder.
      EXPECT_EQ(serial.error, d.error);
      EXPECT_FALSE(d.error.empty());
      // The amount delivered before the failure may differ between decoders; whatever arrives must
      // be a prefix of the original.
      EXPECT_TRUE(d.out.size() <= noise.size() && noise.compare(0, d.out.size(), d.out) == 0);
    }
    // The limit is appended to the thread setting, for example "threads=3,xz:memlimit=16M", and
    // stands alone for the default.
    std::string over_limit = std::string(opt == nullptr ? "" : std::string(opt) + ",") + "xz:memlimit=16M";
    const auto over = decode(kovo_read_support_compression_xz, xz9, 10240, over_limit.c_str());
    EXPECT_EQ("xz data needs 65 MiB of memory to decode, over the limit of 16 MiB (read option xz:memlimit)",
              over.error);
  }
}

TEST(ReadXz, MemoryLimitIsAReadOption) {
  if (!kovo_test::have_peer("xz")) return;
  // -9 wants a 64 MiB dictionary: 65 MiB to decode.
  const std::string xz9 = made_by("xz -9 -c", "small");
  const auto over = decode(kovo_read_support_compression_xz, xz9, 10240, "xz:memlimit=16M");
  EXPECT_EQ(KOVO_FATAL, over.status);
  EXPECT_EQ("xz data needs 65 MiB of memory to decode, over the limit of 16 MiB (read option xz:memlimit)",
            over.error);
  struct Case {
    const char *options;
    int status;
  };
  // 68157440 is exactly 65 MiB and passes, so the limit is inclusive, while 67108864 is 64 MiB and
  // covers the dictionary but not the rest. A limit of 0 does not mean zero bytes, since the
  // stream decodes. The last case also carries an option for a filter that is not registered here.
  for (const Case c : {Case{nullptr, KOVO_OK}, Case{"xz:memlimit=80M", KOVO_OK}, Case{"memlimit=0", KOVO_OK},
                       Case{"xz:memlimit=68157440", KOVO_OK}, Case{"xz:memlimit=67108864", KOVO_FATAL},
                       Case{"zstd:window-log-max=20,xz:memlimit=1G", KOVO_OK}}) {
    SCOPED_TRACE(c.options == nullptr ? "default" : c.options);
    const auto d = decode(kovo_read_support_compression_xz, xz9, 10240, c.options);
    EXPECT_EQ(c.status, d.status) << d.error;
    if (c.status == KOVO_OK) {
      EXPECT_EQ("small", d.out);
    }
  }
}

// The external decoder stays available, named as a program.
TEST(ReadXz, UnxzThroughTheProgramFilter) {
  if (!kovo_test::have_peer("xz")) return;
  // Without this, a write to a decoder process that has already exited would kill the test program
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string xz = made_by("xz -c", data());
  const auto d = decode([](struct kovo *a) { return kovo_read_support_compression_program(a, "unxz"); }, xz);
  EXPECT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_TRUE(d.out == data());
  // The code names the program route, not xz, although the data is the same.
  EXPECT_EQ(KOVO_COMPRESSION_PROGRAM, d.code);
}
