// xz write stage: the shared stage tests, then the thread setting: one
// thread writes one block (the bytes of xz -T1), more write independent
// blocks whose bytes do not depend on the count, and xz and pixz-style
// decoders read them all.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::WriteStage;

KOVO_WRITE_STAGE_TESTS(Xz, kovo_codec_test::xz());

TEST(WriteXz, ThreadsCutIndependentBlocksAlike) {
  const kovo_codec_test::Codec c = kovo_codec_test::xz();
  // Blocks are a dictionary long but at least 1 MiB: two of them.
  const std::string data = kovo_codec_test::sample(2 << 20);
  const std::string one = kovo_codec_test::compress(c, data, "compression-level=0");
  const std::string two = kovo_codec_test::compress(c, data, "compression-level=0,threads=2");
  const std::string four = kovo_codec_test::compress(c, data, "compression-level=0,threads=4");
  EXPECT_TRUE(two == four) << "the output depends on the thread count";
  EXPECT_FALSE(one == two);
  if (!kovo_test::have_peer("xz")) return;
  int st = -1;
  const std::string list = kovo_codec_test::peer_on_file("xz --robot -l", two, &st);
  EXPECT_EQ(0, st);
  EXPECT_NE(std::string::npos, list.find("\ntotals\t1\t2\t")) << list;
  for (const std::string *s : {&one, &two}) {
    EXPECT_TRUE(kovo_codec_test::peer("xz -dc", *s, &st) == data);
    EXPECT_EQ(0, st);
    EXPECT_TRUE(kovo_codec_test::peer("xz -T4 -dc", *s, &st) == data);
    EXPECT_TRUE(kovo_codec_test::decode(c.support, *s).out == data);
  }
}

// One thread writes one block: handed to the worker a piece at a time, it
// is still the stream "xz -T1" writes, byte for byte.
TEST(WriteXz, OneThreadWritesWhatXzWrites) {
  if (!kovo_test::have_peer("xz")) return;
  const kovo_codec_test::Codec c = kovo_codec_test::xz();
  const std::string data = kovo_codec_test::sample((3 << 20) + 12345, 21);
  for (const char *level : {"0", "1"}) {
    SCOPED_TRACE(level);
    int st = -1;
    const std::string theirs = kovo_codec_test::peer(std::string("xz -T1 -c -") + level, data, &st);
    ASSERT_EQ(0, st);
    const std::string ours =
        kovo_codec_test::compress(c, data, (std::string("compression-level=") + level).c_str());
    EXPECT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(theirs == ours);
  }
}

TEST(WriteXz, LevelAndCheckAsXzReportsThem) {
  if (!kovo_test::have_peer("xz")) return;
  const kovo_codec_test::Codec c = kovo_codec_test::xz();
  int st = -1;
  const std::string s9 = kovo_codec_test::compress(c, "nine", "compression-level=9");
  const std::string list = kovo_codec_test::peer_on_file("xz --robot -lvv", s9, &st);
  EXPECT_EQ(0, st);
  EXPECT_NE(std::string::npos, list.find("CRC64")) << list;
  EXPECT_NE(std::string::npos, list.find("dict=64MiB")) << list;
}
