// bzip2 read filter: streams from bzip2, pbzip2 and lbzip2 (one stream or
// many) decode to what bzip2 -dc gives, zero padding ends the data, the bid
// refuses near misses, and cut or corrupt streams fail with a message.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

// Each test registers just this one filter, runs a byte string through decode() or list_tar(), and
// checks the status, the filter name, the output and the error text. Expected output comes from
// the real bzip2 or tar tools, from hand-edited copies of kEmptyStream, or from the data that was
// compressed. Tests that need an outside tool name it first with KOVO_REQUIRE_PEER.
const std::vector<Register> kBzip2 = {kovo_read_support_compression_bzip2};

// The smallest stream: header, end-of-stream signature, CRC 0.
const std::string kEmptyStream("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);

// The default command writes a single stream; the tests that cut, corrupt or join streams count on
// that for their offsets.
std::string bzip2_of(const kovo_test::TempDir &dir, const std::string &data, const char *cmd = "bzip2 -c") {
  return pipe_through(dir, cmd, data);
}

} // namespace

TEST(Bzip2Read, PeerStreamsDecodeToWhatBzip2Gives) {
  KOVO_REQUIRE_PEER("bzip2");
  KOVO_REQUIRE_PEER("pbzip2");
  KOVO_REQUIRE_PEER("lbzip2");
  kovo_test::TempDir dir;
  // At level -1 a bzip2 block holds about 100,000 bytes, so this size spans several blocks, and
  // pbzip2 -b1 splits it into several streams.
  const std::string data = sample(400000, 21);
  dir.write("data", data);
  dir.write("small", sample(3000, 22));
  struct Case {
    const char *name;
    std::string cmd;
  } cases[] = {
      {"bzip2 -1 (several blocks)", "bzip2 -1 -c data"},
      {"bzip2 -9", "bzip2 -9 -c data"},
      {"two streams", "bzip2 -c small; bzip2 -c data"},
      {"empty stream between two", "bzip2 -c small; bzip2 -c </dev/null; bzip2 -c small"},
      {"pbzip2, one stream per chunk", "pbzip2 -1 -b1 -p2 -c data"},
      {"lbzip2", "lbzip2 -1 -n2 -c data"},
      {"zero padding after the stream", "bzip2 -c small; head -c 10240 /dev/zero"},
      {"a short tail of junk", "bzip2 -c small; printf 'BZh9'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The parentheses keep the whole command list behind the &&. Without them, the part after a
    // ';' would run even when cd failed.
    const std::string bz = run("cd '" + dir.path() + "' && (" + c.cmd + ")");
    int st = 0;
    // The reference is bzip2's own output, not data, because the cases decode to different
    // contents. The status is captured since some cases make bzip2 exit nonzero after it has
    // written good output.
    const std::string want = pipe_through(dir, "bzip2 -dcq", bz, &st);
    // 4: trailing garbage warning; 2: the junk looks like a cut stream.
    EXPECT_TRUE(st == 0 || st == 2 || st == 4) << "bzip2 -d status " << st;
    for (size_t block : {size_t{0}, size_t{1}, size_t{4096}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      // One-byte blocks are kept to streams of at most 100,000 bytes, which bounds the number of
      // reads.
      if (block == 1 && bz.size() > 100000) continue;
      const Decoded d = decode(kBzip2, bz, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(KOVO_COMPRESSION_BZIP2, d.code);
      EXPECT_EQ("bzip2", d.name);
      EXPECT_EQ(want.size(), d.out.size());
      EXPECT_TRUE(want == d.out);
    }
  }
}

TEST(Bzip2Read, BidChecksHeaderAndFirstSignature) {
  // Changes one byte of the 14-byte empty stream: index 2 is the 'h', 3 the block size digit, and
  // 4 to 9 the signature, so with(6, 'x') spoils its third byte.
  auto with = [](size_t at, char v) {
    std::string s = kEmptyStream;
    s[at] = v;
    return s;
  };
  struct Case {
    const char *name;
    std::string input;
    bool bzip2;
  } cases[] = {
      {"stream without data", kEmptyStream, true},
      {"block size 1", with(3, '1'), true},
      {"block size 0", with(3, '0'), false},
      {"a letter for the block size", with(3, 'a'), false},
      {"BZ0", with(2, '0'), false},
      {"neither block nor end signature", with(6, 'x'), false},
      {"13 bytes", kEmptyStream.substr(0, 13), false},
      {"empty input", "", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode(kBzip2, c.input);
    // A refused bid is not an error: the input comes through unchanged, with status OK and the
    // name "none".
    if (!c.bzip2) {
      EXPECT_EQ(KOVO_OK, d.status);
      EXPECT_EQ("none", d.name);
      EXPECT_EQ(c.input, d.out);
      continue;
    }
    ASSERT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_EQ("bzip2", d.name);
    EXPECT_EQ("", d.out);
  }
}

TEST(Bzip2Read, TruncationAnywhereIsFatalWithAMessage) {
  KOVO_REQUIRE_PEER("bzip2");
  kovo_test::TempDir dir;
  const std::string data = sample(30000, 23);
  const std::string bz = bzip2_of(dir, data);
  // Cuts start at 14 because the bid refuses 13 bytes, and such input would pass through as plain
  // data with status OK. They advance one byte at a time up to 64, then in steps of 29 (64, 93,
  // 122).
  for (size_t cut = 14; cut < bz.size(); cut += (cut < 64 || cut > bz.size() - 16) ? 1 : 29) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // Lengths divisible by 3, such as 15, are read with block 1, so both block settings meet many
    // cut positions.
    const Decoded d = decode(kBzip2, bz.substr(0, cut), cut % 3 == 0 ? 1 : 0);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_TRUE(d.error == "Truncated bzip2 input" || d.error == "bzip decompression failed") << d.error;
  }
}

TEST(Bzip2Read, UpstreamFailureBetweenStreamsIsNotTheEnd) {
  // Where another stream may start, a read error used to look like the end
  // of the input, so the data ended quietly after the first stream.
  KOVO_REQUIRE_PEER("bzip2");
  kovo_test::TempDir dir;
  const std::string a = sample(3000, 7);
  const std::string s1 = bzip2_of(dir, a);
  for (size_t block : {size_t{0}, size_t{1}, size_t{100}}) {
    SCOPED_TRACE(block);
    // The last argument places the read failure exactly at the end of the first stream, where the
    // decoder looks for another header.
    const Decoded d = decode(kBzip2, s1 + bzip2_of(dir, sample(500, 8)), block, int64_t{1} << 30, true,
                             static_cast<int64_t>(s1.size()));
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Test client read failure at offset " + std::to_string(s1.size()), d.error);
    // Output may stop short of a, even at nothing, but must be a prefix of it; anything longer
    // than a also fails the comparison.
    EXPECT_TRUE(a.compare(0, d.out.size(), d.out) == 0) << "delivered bytes that are not the data";
  }
}

TEST(Bzip2Read, CorruptBytesFailWithAMessage) {
  KOVO_REQUIRE_PEER("bzip2");
  kovo_test::TempDir dir;
  const std::string data = sample(20000, 24);
  const std::string bz = bzip2_of(dir, data);
  // The first 10 bytes, header and block signature, stay intact. Damage there could make the bid
  // refuse the stream, and the raw bytes would then come back with status OK.
  for (size_t at = 10; at < bz.size(); at += at < 200 ? 1 : 7) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string bad = bz;
    // XOR with a nonzero value guarantees that the byte really changes.
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    const Decoded d = decode(kBzip2, bad);
    if (d.status == KOVO_OK) {
      // libbz2 checks every block's CRC and the stream's: only a change that
      // decodes to the same bytes may pass.
      EXPECT_TRUE(d.out == data);
      continue;
    }
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_TRUE(d.error == "bzip decompression failed" || d.error == "Truncated bzip2 input") << d.error;
  }
}

TEST(Bzip2Read, HugeExpansionIsStreamed) {
  KOVO_REQUIRE_PEER("bzip2");
  kovo_test::TempDir dir;
  const std::string bz = run("head -c 200000000 /dev/zero | bzip2 -9 -c");
  // With false as the last argument, the test relies on out_size instead of comparing d.out.
  const Decoded d = decode(kBzip2, bz, 10240, int64_t{1} << 40, false);
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_EQ(200000000, d.out_size);
  // No buffer may exceed 65,536 bytes although 200,000,000 come out, so a filter that gathers the
  // whole output first fails here.
  EXPECT_LE(d.largest_buffer, size_t{1} << 16);
}

TEST(Bzip2Read, TarInsideIsListed) {
  KOVO_REQUIRE_PEER("tar");
  KOVO_REQUIRE_PEER("bzip2");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() + "' && mkdir t && echo one >t/a && seq 1 20000 >t/b && tar cjf x.tbz t");
  // tar's own listing is the reference. It includes the directory entry and prints one name per
  // line, the form that got is built in below.
  const std::string names = run("tar tjf '" + dir.file("x.tbz") + "'");
  std::string compression;
  int open_status = 0;
  const kovo_test::Listing l =
      list_tar(kBzip2, kovo_test::read_file(dir.file("x.tbz")), 10240, &open_status, &compression);
  ASSERT_EQ(KOVO_OK, open_status);
  EXPECT_EQ("bzip2", compression);
  EXPECT_EQ(KOVO_EOF, l.last_status) << l.last_error;
  std::string got;
  for (const auto &m : l.members) {
    got += m.pathname + "\n";
    if (m.pathname == "t/b") {
      EXPECT_TRUE(kovo_test::read_file(dir.file("t/b")) == m.data);
    }
  }
  // Comparing the joined names checks their number, order and spelling at once.
  EXPECT_EQ(names, got);
}
