// lzma read filter and its decoder interface: streams from xz
// --format=lzma decode to what xz -dc gives, the bid weighs the header as
// the common writers fill it, and cut, corrupt or greedy streams end with
// the messages of the filter and never an allocation the header dictates.

#include "kovo.h"
#include "core/core_endian.h"
#include "filters/read/lzmadec.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

const std::vector<Register> kLzma = {kovo_read_support_compression_lzma};

// xz writes this format with the size field set to unknown and an end marker after the data. The
// tests on truncation and on a stated size depend on that.
std::string lzma_of(const kovo_test::TempDir &dir, const std::string &data, const std::string &opts = "-6") {
  return pipe_through(dir, "xz --format=lzma -c " + opts, data);
}

// A 13-byte header followed by filler.
std::string header(unsigned props, uint32_t dict, uint64_t size) {
  // The properties are byte 0, the dictionary size bytes 1 to 4 and the uncompressed size bytes 5
  // to 12, both little-endian. The 16 zeros bring the input to 29 bytes, because the bid refuses a
  // header with nothing behind it.
  std::string h(13, '\0');
  h[0] = static_cast<char>(props);
  detail::le32enc(h.data() + 1, dict);
  detail::le64enc(h.data() + 5, size);
  return h + std::string(16, '\0');
}

} // namespace

TEST(LzmaRead, PeerStreamsDecodeToWhatXzGives) {
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  const std::string data = sample(500000, 41);
  struct Case {
    const char *name;
    std::string input;
    std::string opts;
  } cases[] = {
      {"-0", data, "-0"},
      {"-6", data, "-6"},
      {"-9e", data, "-9e"},
      {"dictionary of 5 MiB", data, "--lzma1=preset=6,dict=5MiB"},
      {"lc=0 lp=2 pb=0", data, "--lzma1=lc=0,lp=2,pb=0"},
      {"empty input", "", "-6"},
      {"one byte", "x", "-6"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lz = lzma_of(dir, c.input, c.opts);
    const std::string want = pipe_through(dir, "xz --format=lzma -dc", lz);
    for (size_t block : {size_t{0}, size_t{1}, size_t{10240}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      // Reading one byte at a time is slow on long streams, so only those of at most 50000 bytes
      // go through it. The empty and one-byte inputs are among them.
      if (block == 1 && lz.size() > 50000) continue;
      const Decoded d = decode(kLzma, lz, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(KOVO_COMPRESSION_LZMA, d.code);
      EXPECT_EQ("lzma", d.name);
      EXPECT_EQ(want.size(), d.out.size());
      EXPECT_TRUE(want == d.out);
    }
  }
}

TEST(LzmaRead, KnownSizeStreamStopsThereAndIgnoresWhatFollows) {
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  // The raw LZMA1 data behind a header that states the size: the decoder
  // stops at that size, whatever follows.
  const std::string data = sample(100000, 42);
  std::string lz = lzma_of(dir, data);
  // Byte 5 is where the size field starts, after the properties byte and four dictionary bytes.
  // Writing 100000 there replaces the unknown size, so the end of the output no longer depends on
  // finding the marker.
  detail::le64enc(lz.data() + 5, data.size());
  const Decoded d = decode(kLzma, lz + "trailing junk");
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_TRUE(data == d.out);
  // Unknown size: the end marker ends it.
  const Decoded d2 = decode(kLzma, lzma_of(dir, data) + std::string(1000, 'j'));
  ASSERT_EQ(KOVO_OK, d2.status) << d2.error;
  EXPECT_TRUE(data == d2.out);
}

// The expected scores add up from three parts: 32 for an accepted dictionary size, 64 more for an
// unknown size and 8 more for properties 0x5D or 0x5E. The defaults give 32 + 64 + 8 = 104, and a
// known size with the same properties gives 32 + 8 = 40. A dictionary of 5 MiB, which is not a
// power of two, passes with 0x5D and an unknown size, but changing either one brings the bid to 0.
TEST(LzmaRead, BidWeighsTheHeader) {
  struct Case {
    const char *name;
    std::string input;
    int bid;
  } cases[] = {
      {"defaults: 0x5D, 8 MiB, unknown size", header(0x5d, 1u << 23, UINT64_MAX), 104},
      {"known size", header(0x5d, 1u << 23, 12345), 40},
      {"other properties, unknown size", header(0x5c, 1u << 23, UINT64_MAX), 96},
      {"other properties, known size", header(0x00, 1u << 16, 7), 32},
      {"0x5E", header(0x5e, 1u << 12, UINT64_MAX), 104},
      {"5 MiB with 0x5D and unknown size", header(0x5d, 0x500000, UINT64_MAX), 104},
      {"5 MiB with other properties", header(0x5c, 0x500000, UINT64_MAX), 0},
      {"5 MiB with a known size", header(0x5d, 0x500000, 10), 0},
      {"properties over 224", header(225, 1u << 23, UINT64_MAX), 0},
      {"dictionary of 2 KiB", header(0x5d, 1u << 11, UINT64_MAX), 0},
      {"dictionary of 256 MiB", header(0x5d, 1u << 28, UINT64_MAX), 0},
      {"dictionary of 4 GiB - 1", header(0x5d, 0xffffffffu, UINT64_MAX), 0},
      {"13 bytes", header(0x5d, 1u << 23, UINT64_MAX).substr(0, 13), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kovo_test::TestClient cl;
    cl.data = c.input;
    auto a = kovo_test::make_reader();
    ASSERT_EQ(KOVO_OK, cl.open(a.get()));
    auto *r = reinterpret_cast<struct kovo_read *>(a.get());
    // The bidder's operations, from a reader that is still new.
    auto scratch = kovo_test::make_reader();
    kovo_read_support_compression_lzma(scratch.get());
    // The bidder is copied, but scratch stays alive until the bid has run. The filter passed in
    // belongs to the other reader, which has no decompression registered and so shows the raw
    // header.
    struct kovo_read_filter_bidder b = reinterpret_cast<struct kovo_read *>(scratch.get())->bidders[0];
    EXPECT_EQ(c.bid, b.ops->bid(&b, r->filter));
  }
}

TEST(LzmaRead, TruncationEndsWithInsufficientData) {
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  const std::string data = sample(30000, 43);
  const std::string lz = lzma_of(dir, data);
  // Cuts start at 14 because 13 bytes get a bid of 0 and would not reach the lzma filter. Each
  // length is tried near the header and in the last 16 bytes, where the end marker is lost though
  // most of the data decodes; between them the step is 23. Every cut divisible by 3 is read with a
  // block size of 1.
  for (size_t cut = 14; cut < lz.size(); cut += (cut < 40 || cut > lz.size() - 16) ? 1 : 23) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded d = decode(kLzma, lz.substr(0, cut), cut % 3 == 0 ? 1 : 0);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Insufficient compressed data", d.error);
  }
}

TEST(LzmaRead, CorruptBytesEndWithAMessageOrOtherBytes) {
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  // LZMA1 carries no check: a change may decode to other bytes. It must
  // not crash, hang or run past the end marker's absence.
  const std::string data = sample(20000, 44);
  const std::string lz = lzma_of(dir, data);
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string bad = lz;
    // The position starts at 13, so the header stays whole and the bid still accepts the stream.
    // The mask runs from 1 to 255 and is never 0, so every round really changes a byte. The fixed
    // seed makes a failing round repeatable.
    bad[13 + rng() % (bad.size() - 13)] ^= static_cast<char>(1 + rng() % 255);
    const Decoded d = decode(kLzma, bad, 0, int64_t{64} << 20);
    if (d.status == KOVO_OK) continue;
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_TRUE(d.error == "Lzma decompression failed" || d.error == "Insufficient compressed data") << d.error;
  }
}

// Both inputs must win the bid and fail only afterwards, or they would come out undecoded with
// status OK. Properties 8 + 9 * 4 = 44 are within the bid's limit of 224, yet lc + lp is 12. The
// second input has 4 bytes after its 13-byte header, one short of the 5 that the LZMA range
// decoder reads before any data.
TEST(LzmaRead, HeaderTheDecoderCannotTakeFailsAtOpen) {
  struct Case {
    const char *name;
    std::string input;
    const char *message;
  } cases[] = {
      // lc + lp over 4: liblzma cannot decode it.
      {"lc=8 lp=4", header(8 + 9 * 4, 1u << 23, UINT64_MAX), "Internal error initializing compression library: invalid header"},
      {"shorter than any stream", header(0x5d, 1u << 23, UINT64_MAX).substr(0, 17), "Insufficient compressed data"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(kLzma, c.input);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ(c.message, d.error);
  }
}

TEST(LzmaDecoder, DictionaryOverTheLimitIsRefusedBeforeAllocation) {
  for (uint32_t dict : {0xffffffffu, 1u << 31, 1u << 28}) {
    SCOPED_TRACE(dict);
    const std::string h = header(0x5d, dict, UINT64_MAX);
    lzmadec_stream s{};
    s.next_in = reinterpret_cast<const unsigned char *>(h.data());
    s.avail_in = h.size();
    // Init sees the whole header here and refuses it. The state stays null, so this stream needs
    // no lzmadec_end.
    EXPECT_EQ(LZMADEC_MEM_ERROR, detail::lzmadec_init(&s));
    EXPECT_EQ(nullptr, s.state);
    // Without the header at init, decoding meets the same limit.
    lzmadec_stream s2{};
    // With no input set yet, init has no header to judge and succeeds. The decode call below is
    // then the first to see the dictionary size, and the stream must still be ended after it
    // fails.
    ASSERT_EQ(LZMADEC_OK, detail::lzmadec_init(&s2));
    unsigned char out[64];
    s2.next_in = reinterpret_cast<const unsigned char *>(h.data());
    s2.avail_in = h.size();
    s2.next_out = out;
    s2.avail_out = sizeof out;
    EXPECT_EQ(LZMADEC_MEM_ERROR, detail::lzmadec_decode(&s2, 0));
    EXPECT_EQ(LZMADEC_OK, detail::lzmadec_end(&s2));
  }
  // The largest dictionary the bid accepts stays within the limit.
  const std::string h = header(0x5d, 1u << 27, UINT64_MAX);
  lzmadec_stream s{};
  s.next_in = reinterpret_cast<const unsigned char *>(h.data());
  s.avail_in = h.size();
  EXPECT_EQ(LZMADEC_OK, detail::lzmadec_init(&s));
  EXPECT_EQ(LZMADEC_OK, detail::lzmadec_end(&s));
}

TEST(LzmaDecoder, FinishWithoutTheEndIsBufError) {
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  const std::string lz = lzma_of(dir, sample(5000, 45));
  lzmadec_stream s{};
  ASSERT_EQ(LZMADEC_OK, detail::lzmadec_init(&s));
  // Twice the 5000 bytes of data, so the decoder can't stop for lack of output space and the
  // missing input is the one cause left.
  std::string out(10000, '\0');
  s.next_in = reinterpret_cast<const unsigned char *>(lz.data());
  s.avail_in = lz.size() - 10;
  s.next_out = reinterpret_cast<unsigned char *>(out.data());
  s.avail_out = out.size();
  int r = LZMADEC_OK;
  // Decoding may take several calls before it reports the shortage. The bound of 10 turns a
  // decoder that keeps returning OK without progress into a failed check instead of a hang.
  for (int i = 0; i < 10 && r == LZMADEC_OK; ++i) r = detail::lzmadec_decode(&s, 1);
  EXPECT_EQ(LZMADEC_BUF_ERROR, r);
  EXPECT_EQ(lz.size() - 10, s.total_in);
  detail::lzmadec_end(&s);
}

TEST(LzmaRead, HugeExpansionIsStreamed) {
  KOVO_REQUIRE_PEER("xz");
  const std::string lz = run("head -c 300000000 /dev/zero | xz --format=lzma -1 -c");
  const Decoded d = decode(kLzma, lz, 10240, int64_t{1} << 40, false);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  // Only the output's length and the largest block are checked: 300000000 bytes must arrive in
  // pieces of at most 65536.
  EXPECT_EQ(300000000, d.out_size);
  EXPECT_LE(d.largest_buffer, size_t{1} << 16);
}

TEST(LzmaRead, TarInsideIsListed) {
  KOVO_REQUIRE_PEER("tar");
  KOVO_REQUIRE_PEER("xz");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() + "' && mkdir t && echo one >t/a && seq 1 30000 >t/b && tar cf - t | xz --format=lzma -c >x.tlz");
  const std::string names = run("xz --format=lzma -dc '" + dir.file("x.tlz") + "' | tar tf -");
  std::string compression;
  int open_status = 0;
  const kovo_test::Listing l =
      list_tar(kLzma, kovo_test::read_file(dir.file("x.tlz")), 10240, &open_status, &compression);
  ASSERT_EQ(KOVO_OK, open_status);
  EXPECT_EQ("lzma", compression);
  EXPECT_EQ(KOVO_EOF, l.last_status) << l.last_error;
  std::string got;
  for (const auto &m : l.members) {
    got += m.pathname + "\n";
    if (m.pathname == "t/b") {
      EXPECT_TRUE(kovo_test::read_file(dir.file("t/b")) == m.data);
    }
  }
  // The order of members follows the directory, so the names are compared with tar's own listing
  // and not with a fixed list. This also proves that t/b was met and its contents compared above.
  EXPECT_EQ(names, got);
}
