// uudecode read filter: uuencode and uuencode -m (sharutils) output decodes
// to what uudecode gives, with mail headers before it, CRLF line ends and
// one byte per read; the bid scores as it should; a uuencoded gzip stream
// stacks two filters; and bad text, over-long lines and cut input end with
// the filter's message or a clean end, never silently early.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_rfilter_test.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace kovo_rfilter_test;

namespace {

const std::vector<Register> kUu = {kovo_read_support_compression_uu};

// The uu bidder's bid on `input`.
int uu_bid(const std::string &input, size_t block = 0) {
  kovo_test::TestClient c;
  c.data = input;
  c.block_size = block;
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, c.open(a.get()));
  auto scratch = kovo_test::make_reader();
  kovo_read_support_compression_uu(scratch.get());
  struct kovo_read_filter_bidder b = reinterpret_cast<struct kovo_read *>(scratch.get())->bidders[0];
  return b.ops->bid(&b, reinterpret_cast<struct kovo_read *>(a.get())->filter);
}

// What uudecode itself makes of `text`.
std::string uudecode_of(const kovo_test::TempDir &dir, const std::string &text) {
  return pipe_through(dir, "uudecode -o /dev/stdout", text);
}

const std::string kAbcFile = "begin 644 a\n#86)C\n`\nend\n";

} // namespace

TEST(UuRead, SharutilsOutputDecodesToWhatUudecodeGives) {
  KOVO_REQUIRE_PEER("uuencode");
  KOVO_REQUIRE_PEER("uudecode");
  kovo_test::TempDir dir;
  const std::string data = sample(100000, 51);
  dir.write("data", data);
  const std::string mail = "From: someone@example.org\nSubject: the file\n\nHere it comes:\n\n";
  struct Case {
    const char *name;
    std::string text;
    bool peer_decodes; // uudecode itself takes it (one file, no CRLF base64)
  } cases[] = {
      {"uuencode", run("cd '" + dir.path() + "' && uuencode data data.bin"), true},
      {"uuencode -m", run("cd '" + dir.path() + "' && uuencode -m data data.bin"), true},
      {"uuencode after mail headers", mail + run("cd '" + dir.path() + "' && uuencode data data.bin"), true},
      {"uuencode -m after mail headers", mail + run("cd '" + dir.path() + "' && uuencode -m data data.bin"), true},
      {"CRLF line ends", run("cd '" + dir.path() + "' && uuencode data x | sed 's/$/\\r/'"), true},
      {"base64 with CRLF", run("cd '" + dir.path() + "' && uuencode -m data x | sed 's/$/\\r/'"), false},
      {"empty file then a file, base64", run("cd '" + dir.path() + "' && uuencode -m /dev/null x; uuencode -m data y"),
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.peer_decodes) {
      ASSERT_TRUE(uudecode_of(dir, c.text) == data);
    }
    for (size_t block : {size_t{0}, size_t{1}, size_t{10240}}) {
      SCOPED_TRACE("block " + std::to_string(block));
      const Decoded d = decode(kUu, c.text, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(KOVO_COMPRESSION_UU, d.code);
      EXPECT_EQ("uu", d.name);
      EXPECT_EQ(data.size(), d.out.size());
      EXPECT_TRUE(data == d.out);
    }
  }
}

TEST(UuRead, BidScores) {
  const std::string mail = "Subject: x\n\n";
  const std::string b64_body = "begin-base64 644 f\nYWJj\n";
  struct Case {
    const char *name;
    std::string text;
    int bid;
  } cases[] = {
      {"begin line first", kAbcFile, 50},
      {"after mail headers", mail + kAbcFile, 30},
      {"base64, then ====", b64_body + "====\n", 60},
      {"base64, then ==== with CRLF", "begin-base64 644 f\r\nYWJj\r\n====\r\n", 60},
      {"base64, then more base64", b64_body + "ZGVm\n====\n", 50},
      {"base64 after other text", mail + b64_body + "====\n", 40},
      {"uuencode line with a checksum character", "begin 644 a\n#86)Cq\n`\nend\n", 50},
      {"count over 45", "begin 644 a\nN86)C\n`\nend\n", 0},
      {"too few characters for the count", "begin 644 a\n$86)C\n`\nend\n", 0},
      {"nothing after the data line", "begin 644 a\n#86)C\n", 0},
      {"nothing after the header", "begin 644 a\n", 0},
      {"mode of two digits", "begin 64 aa\n#86)C\n`\nend\n", 0},
      {"begin line too short", "begin 644 \n#86)C\n`\nend\n", 0},
      {"a tab in the preamble", "Subject:\tx\n" + kAbcFile, 0},
      {"no line end at all", "begin 644 a", 0},
      {"bad base64 character", "begin-base64 644 f\nYW*j\n====\n", 0},
      {"empty input", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bid, uu_bid(c.text));
    EXPECT_EQ(c.bid, uu_bid(c.text, 1)) << "one byte per read";
  }
}

TEST(UuRead, BidScanIsBounded) {
  // A "begin" line beyond 64 KiB of other text is not looked for.
  const std::string far = std::string(70000, 'x') + "\n" + kAbcFile;
  EXPECT_EQ(0, uu_bid(far));
  std::string lines;
  while (lines.size() < 60000) lines += "a line of text before the file\n";
  EXPECT_EQ(30, uu_bid(lines + kAbcFile));
}

TEST(UuRead, DecodesLineByLine) {
  struct Case {
    const char *name;
    std::string text;
    std::string want;
  } cases[] = {
      {"count 3, characters 8 6 ) C", kAbcFile, "abc"},
      {"two files in a row", kAbcFile + "between\n" + "begin 600 b\n\"9&5F\n`\nend\n", "abc" "de"},
      {"uuencode then base64", kAbcFile + "begin-base64 600 b\nZGVm\n====\n", "abcdef"},
      {"base64 padding", "begin-base64 600 b\nYQ==\n====\n", "a"},
      {"base64 one pad", "begin-base64 600 b\nYWI=\n====\n", "ab"},
      {"final end without line feed", "begin 644 a\n#86)C\n`\nend", "abc"},
      {"final data line without line feed", "begin 644 a\n#86)C\n#86)C", "abcabc"},
      {"lone CR line ends", "begin 644 a\r#86)C\r`\rend\r", "abc"},
      {"cut inside the file ends the data quietly", "begin 644 a\n#86)C\nM86)C", "abc"},
      {"text after the last file is ignored", kAbcFile + "-- \nsignature\n", "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1}, size_t{3}}) {
      const Decoded d = decode(kUu, c.text, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(c.want, d.out);
    }
  }
}

TEST(UuRead, BadTextIsFatal) {
  struct Case {
    const char *name;
    std::string text;
  } cases[] = {
      {"a tab in a data line", "begin 644 a\n#86)C\n#86\t)C\n`\nend\n"},
      {"a tab in text between files", kAbcFile + "some\ttext\n" + kAbcFile},
      {"a byte above 0x7E", kAbcFile + "caf\xc3\xa9\n"},
      {"count larger than the line", "begin 644 a\n#86)C\n-86)C\n`\nend\n"},
      {"data character out of range", "begin 644 a\n#86)C\n#8a)C\n`\nend\n"},
      {"no end line", "begin 644 a\n#86)C\n`\nfinish\n"},
      {"base64 leftover characters", "begin-base64 644 a\nYWJj\nYWJjZ\n====\n"},
      // Stopping a line at a damaged group would shift every later byte.
      {"base64 '=' inside a line", "begin-base64 644 a\nYW=jYWJj\n====\n"},
      {"base64 data after padding", "begin-base64 644 a\nYQ==YWJj\n====\n"},
      {"base64 '=' opening a group", "begin-base64 644 a\n=WJj\n====\n"},
      {"base64 foreign character in a group", "begin-base64 644 a\nYWJj\nYWJjYW&j\n====\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1}}) {
      const Decoded d = decode(kUu, c.text, block);
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_EQ("Insufficient compressed data", d.error);
    }
  }
}

TEST(UuRead, LinesBeforeABadOneComeThroughWhateverTheBlockSize) {
  // A bad line used to throw away every line decoded in the same call, so
  // with the whole input in one upstream block nothing came through while
  // small blocks gave the good lines (a fuzzer comparing block sizes found
  // it). The payload is a line of binary so that the bid on the decoded
  // stream at open stops within it.
  const std::string good = "begin 644 a\n#``H\"\n";  // 00 0A 02
  const char *const bad_lines[] = {"#86\t)C\n", "#86\x9c)C\n", "-86)C\n", "#8a)C\n", "`\nfinish\n"};
  for (const char *bad : bad_lines) {
    SCOPED_TRACE(bad);
    for (size_t block : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(block);
      const Decoded d = decode(kUu, good + bad + "`\nend\n", block);
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_EQ("Insufficient compressed data", d.error);
      EXPECT_EQ(std::string("\x00\n\x02", 3), d.out);
    }
  }
}

TEST(UuRead, DamageMetWhileBiddingFailsTheOpenWhateverTheBlockSize) {
  // Text decodes first, so the bids on the decoded stream look further
  // ahead and meet the damaged line during the open. With large upstream
  // blocks that failure was once forgotten: the open succeeded and the
  // first header read failed with an empty message (or, through a format
  // bid, the input read as an empty archive).
  const std::string text = "begin-base64 644 f\n"
                           "aGVsbG8gd29ybGQKaGVsbG8gd29ybGQKaGVsbG8gd29ybGQKaGVsbG8gd29y\n"
                           "bGQKaGVsbG8gd29ybGQKaGVsbG8gd29ybGQKaGVsbG8gd29ybGQKaGVsbG8g\n"
                           "d29ybG&KaGVsbG8gd29ybGQK\n====\n";
  for (size_t block : {size_t{0}, size_t{1}, size_t{61}, size_t{512}}) {
    SCOPED_TRACE(block);
    const Decoded d = decode(kUu, text, block);
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ("Insufficient compressed data", d.error);
  }
}

TEST(UuRead, LongLines) {
  const std::string b64_40k(40000, 'Q'); // 30000 bytes of 0x41 0x04 0x10...
  std::string want_40k;
  for (int i = 0; i < 10000; ++i) want_40k += "\x41\x04\x10";
  struct Case {
    const char *name;
    std::string text;
    std::string want;
  } cases[] = {
      // Lines of text between files are passed over whatever their length.
      {"100 KiB of text between two files", kAbcFile + std::string(100000, 't') + "\n" + kAbcFile, "abcabc"},
      {"100 KiB of text ending in CRLF", kAbcFile + std::string(100000, 't') + "\r\n" + kAbcFile, "abcabc"},
      // A long base64 line that still fits the output block is decoded, not
      // taken for the end of the data.
      {"40000-character base64 line", "begin-base64 644 a\nYWJj\n" + b64_40k + "\n====\n", "abc" + want_40k},
      {"40000-character uuencoded line", "begin 644 a\n#86)C\n#86)C" + std::string(40000, 'x') + "\n`\nend\n",
       "abcabc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t block : {size_t{0}, size_t{1000}}) {
      const Decoded d = decode(kUu, c.text, block);
      ASSERT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_EQ(c.want.size(), d.out.size());
      EXPECT_TRUE(c.want == d.out);
    }
  }
  // Inside an encoded file a line over 64 KiB is refused.
  const Decoded d = decode(kUu, "begin 644 a\n#86)C\n#86)C" + std::string(70000, 'x') + "\n`\nend\n", 4096);
  EXPECT_EQ(KOVO_FATAL, d.status);
  EXPECT_EQ("Insufficient compressed data: line longer than 65536 bytes", d.error);
  EXPECT_LT(d.largest_buffer, size_t{256} << 10);
}

TEST(UuRead, UuencodedGzipStacksTwoFilters) {
  KOVO_REQUIRE_PEER("uuencode");
  KOVO_REQUIRE_PEER("tar");
  kovo_test::TempDir dir;
  run("cd '" + dir.path() + "' && mkdir t && echo one >t/a && head -c 50000 /dev/urandom >t/b && tar czf x.tgz t" +
      " && uuencode x.tgz x.tgz >x.uu && uuencode -m x.tgz x.tgz >x.b64" +
      " && tar cjf - t | uuencode -m x.tbz >y.b64");
  const std::string names = run("tar tzf '" + dir.file("x.tgz") + "'");
  const std::vector<Register> all = {kovo_read_support_compression_bzip2, kovo_read_support_compression_gzip,
                                     kovo_read_support_compression_uu};
  for (const char *file : {"x.uu", "x.b64", "y.b64"}) {
    SCOPED_TRACE(file);
    std::string compression;
    int open_status = 0;
    const kovo_test::Listing l = list_tar(all, kovo_test::read_file(dir.file(file)), 1000, &open_status, &compression);
    ASSERT_EQ(KOVO_OK, open_status);
    EXPECT_EQ(file[0] == 'x' ? "gzip" : "bzip2", compression) << "the stage nearest the format is reported";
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
  // The chain: client, uu, gzip.
  const Decoded d = decode(all, kovo_test::read_file(dir.file("x.uu")));
  ASSERT_EQ(KOVO_OK, d.status) << d.error;
  EXPECT_EQ(KOVO_COMPRESSION_GZIP, d.code);
  EXPECT_TRUE(run("gzip -dc '" + dir.file("x.tgz") + "'") == d.out);
}

TEST(UuRead, TruncationEndsQuietlyWithAPrefix) {
  KOVO_REQUIRE_PEER("uuencode");
  kovo_test::TempDir dir;
  const std::string data = sample(5000, 52);
  dir.write("data", data);
  for (const char *cmd : {"uuencode data d", "uuencode -m data d"}) {
    SCOPED_TRACE(cmd);
    const std::string text = run("cd '" + dir.path() + "' && " + cmd);
    for (size_t cut = 30; cut < text.size(); cut += 7) {
      const Decoded d = decode(kUu, text.substr(0, cut));
      ASSERT_EQ(KOVO_OK, d.status) << "cut at " << cut << ": " << d.error;
      // Cut before the second data line, the bid has too little to go on.
      if (d.name == "none") continue;
      EXPECT_TRUE(data.compare(0, d.out.size(), d.out) == 0) << "cut at " << cut;
    }
  }
}

TEST(UuRead, RandomDamageNeverCrashes) {
  KOVO_REQUIRE_PEER("uuencode");
  kovo_test::TempDir dir;
  dir.write("data", sample(3000, 53));
  const std::string text = run("cd '" + dir.path() + "' && uuencode data d; uuencode -m data e");
  std::mt19937 rng(9);
  for (int round = 0; round < 500; ++round) {
    std::string bad = text;
    for (int i = 0; i < 3; ++i) bad[20 + rng() % (bad.size() - 20)] = static_cast<char>(rng());
    const Decoded d = decode(kUu, bad, rng() % 2 ? 1 : 0);
    if (d.status != KOVO_OK) {
      EXPECT_EQ(KOVO_FATAL, d.status);
      EXPECT_EQ(0u, d.error.find("Insufficient compressed data")) << d.error;
    }
  }
}
