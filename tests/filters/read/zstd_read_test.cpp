// zstd read filter: the magic bid; frames from zstd (levels, workers,
// long windows, with and without checksums, concatenated, beside skippable
// frames) decoded byte for byte as zstd decodes them; the window limit and
// its read option; truncation, corruption, checksum mismatches and
// trailing garbage refused on the read that meets them.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::decode;
using kovo_codec_test::made_by;

namespace {

// Checks the zstd filter at two levels: the bidder alone on handmade byte strings, and whole reads
// of frames that the zstd program made from a shared 200000-byte sample. For the whole reads,
// made_by produces the frame, a test may damage it or add bytes around it, and decode returns the
// status, error text, code and output to compare. Skippable frames are built by hand, which lets
// the tests place them before, between and after real frames or cut one short.
const std::string &data() {
  static const std::string d = kovo_codec_test::sample(200000, 4);
  return d;
}

// Builds a skippable frame: a four-byte magic, the content length as four bytes with the lowest
// first, then the content. For "abc" that is 5a 2a 4d 18, 03 00 00 00 and the three letters, 11
// bytes in all. The magic's explicit length matches its four bytes, and the length field may hold
// NULs, so callers must go by size().
const std::string skippable(const std::string &content) {
  const uint32_t n = static_cast<uint32_t>(content.size());
  return std::string("\x5a\x2a\x4d\x18", 4) + static_cast<char>(n) + static_cast<char>(n >> 8) +
         static_cast<char>(n >> 16) + static_cast<char>(n >> 24) + content;
}

}  // namespace

TEST(ReadZstd, BidsOnTheMagic) {
  struct kovo *owner = kovo_read_new();
  ASSERT_EQ(KOVO_OK, kovo_read_support_compression_zstd(owner));
  // Slot 0 is the zstd bidder, as nothing else is registered on the owner, which must stay alive
  // while the bidder is used.
  auto *bidder = &reinterpret_cast<kovo_read *>(owner)->bidders[0];
  struct Case {
    std::string name, data;
    int bid;
  };
  // The byte after the magic is the frame header descriptor: 0x04 sets its checksum flag, while
  // 0x08 sets a reserved bit that must be zero. lz4 shares the skippable frame format, so such a
  // frame proves nothing by itself, and the bid depends on the magic that follows it.
  for (const Case &c : {Case{"magic", std::string("\x28\xb5\x2f\xfd\x04rest", 9), 33},
                        Case{"reserved bit", std::string("\x28\xb5\x2f\xfd\x08rest", 9), 0},
                        Case{"other magic", std::string("\x28\xb5\x2f\xfe\x04rest", 9), 0},
                        Case{"skippable alone", skippable("x"), 0},
                        Case{"skippable first", skippable("x") + std::string("\x28\xb5\x2f\xfd\x04rest", 9), 33},
                        Case{"skippable before lz4", skippable("x") + std::string("\x04\x22\x4d\x18\x64\x70\xb9xx", 9), 0},
                        Case{"short", "\x28\xb5\x2f", 0}}) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_read_new();
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, c.data.data(), c.data.size()));
    EXPECT_EQ(c.bid, bidder->ops->bid(bidder, reinterpret_cast<kovo_read *>(a)->filter));
    kovo_read_finish(a);
  }
  kovo_read_finish(owner);
}

TEST(ReadZstd, PeerFramesDecodeAsZstdDecodesThem) {
  if (!kovo_test::have_peer("zstd")) return;
  const std::string &d = data();
  std::vector<std::pair<std::string, std::string>> v;
  // --long=27 asks for a window of 2^27 bytes, or 128 MiB, which is exactly the default limit and
  // so needs no option.
  for (const char *cmd : {"zstd -q -c", "zstd -q -1 -c", "zstd -q -19 -c", "zstd -q -T0 -c", "zstd -q --long=27 -c",
                          "zstd -q --no-check -c", "zstd -q -12 -c", "zstd -q -T4 -B65536 -c"})
    v.emplace_back(cmd, made_by(cmd, d));
  const std::string a = made_by("zstd -q -c", d.substr(0, 100000)), b = made_by("zstd -q -c", d.substr(100000));
  v.emplace_back("concatenated", a + b);
  // The bid has to look past the first skippable frame, and the decoder must carry on after the
  // empty one in the middle and end normally after the last.
  v.emplace_back("skippable frames", skippable("first") + a + skippable("") + b + skippable("last"));
  kovo_codec_test::expect_decodes(kovo_read_support_compression_zstd, "zstd -dc", d, v);
  const auto z = decode(kovo_read_support_compression_zstd, a + std::string(1000, '\0'));
  // Zeros alone after a frame count as the end of the data, unlike the zeros followed by another
  // byte in the damage test.
  EXPECT_EQ(KOVO_OK, z.status) << z.error;
  EXPECT_TRUE(z.out == d.substr(0, 100000));
  EXPECT_EQ(KOVO_COMPRESSION_ZSTD, z.code);
  // Every filter registered: the reader picks zstd.
  const auto all = decode(kovo_read_support_compression_all, a);
  EXPECT_EQ(KOVO_COMPRESSION_ZSTD, all.code);
  EXPECT_TRUE(all.out == d.substr(0, 100000));
}

TEST(ReadZstd, WindowLimitIsAReadOption) {
  if (!kovo_test::have_peer("zstd")) return;
  // --long=30 on a small input still declares a 1 GiB window.
  const std::string big = made_by("zstd -q --long=30 -c", data());
  const auto refused = decode(kovo_read_support_compression_zstd, big);
  EXPECT_EQ(KOVO_FATAL, refused.status);
  // The window is 2^30 bytes, hence 1024 MiB, and the refusal names the option that raises the
  // limit.
  const std::string want =
      "zstd frame needs a window of 1024 MiB, over the limit of 128 MiB (read option zstd:window-log-max, up to 31)";
  EXPECT_EQ(want, refused.error);
  struct Case {
    const char *options;
    int status;
  };
  // The option is a power of two: 29 allows 512 MiB, too little for this frame, while 30 allows
  // exactly what it needs. 32 is over the stated maximum of 31 and x is not a number, and both are
  // fatal.
  for (const Case c : {Case{"zstd:window-log-max=30", KOVO_OK}, Case{"window-log-max=31", KOVO_OK},
                       Case{"zstd:window-log-max=29", KOVO_FATAL}, Case{"zstd:window-log-max=32", KOVO_FATAL},
                       Case{"zstd:window-log-max=x", KOVO_FATAL}}) {
    SCOPED_TRACE(c.options);
    const auto d = decode(kovo_read_support_compression_zstd, big, 10240, c.options);
    EXPECT_EQ(c.status, d.status) << d.error;
    if (c.status == KOVO_OK) {
      EXPECT_TRUE(d.out == data());
    }
  }
}

TEST(ReadZstd, DamageIsFatalWithItsMessage) {
  if (!kovo_test::have_peer("zstd")) return;
  const std::string z = made_by("zstd -q -c", data());
  // Five bytes hold the magic and the descriptor byte that the bid also examines.
  kovo_codec_test::expect_truncated(kovo_read_support_compression_zstd, z, 5, "zstd");
  // The content checksum is the frame's last four bytes.
  std::string sum = z;
  // Only the stored checksum changes, so the compressed blocks still decode and the comparison at
  // the end of the frame has to catch it.
  sum.back() ^= 0x01;
  auto d = decode(kovo_read_support_compression_zstd, sum);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("zstd checksum mismatch: the data is corrupt", d.error);
  std::string corrupt = z;
  // Overwrites 20 bytes inside the frame. Only the status is checked, as the message depends on
  // what the decoder trips over first.
  for (size_t i = 40; i < 60; ++i) corrupt[i] = static_cast<char>(0xff);
  EXPECT_EQ(KOVO_FATAL, decode(kovo_read_support_compression_zstd, corrupt).status);
  // The tails are plain text, zeros that end in a nonzero byte, and the first two bytes of a frame
  // magic, which must not count as the start of another frame.
  for (const std::string &tail : {std::string("garbage"), std::string(3, '\0') + "\x02", std::string("\x28\xb5")}) {
    SCOPED_TRACE(tail);
    d = decode(kovo_read_support_compression_zstd, z + tail);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Trailing garbage after zstd data", d.error);
  }
  // A skippable frame longer than what follows.
  d = decode(kovo_read_support_compression_zstd, z + skippable("abc").substr(0, 10));
  // Ten of the 11 bytes are kept, so the frame declares three content bytes and holds two. Its
  // header is complete, so the error is truncation, not trailing garbage.
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("Truncated zstd input", d.error);
}
