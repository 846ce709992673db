// lz4 write stage: the shared stage tests, then the level setting and the
// frame the lz4 program reads.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::WriteStage;

KOVO_WRITE_STAGE_TESTS(Lz4, kovo_codec_test::lz4());

TEST(WriteLz4, HighLevelsUseTheHcCoder) {
  const kovo_codec_test::Codec c = kovo_codec_test::lz4();
  const std::string data = kovo_codec_test::sample(1 << 20);
  const std::string fast = kovo_codec_test::compress(c, data);
  const std::string hc = kovo_codec_test::compress(c, data, "compression-level=12");
  EXPECT_LT(hc.size(), fast.size());
  // Frame descriptor: version 01, independent blocks, content checksum;
  // 4 MiB blocks.
  ASSERT_GE(fast.size(), 6u);
  EXPECT_EQ(0x64, static_cast<unsigned char>(fast[4]));
  EXPECT_EQ(0x70, static_cast<unsigned char>(fast[5]));
  if (!kovo_test::have_peer("lz4")) return;
  int st = -1;
  EXPECT_TRUE(kovo_codec_test::peer("lz4 -dc", hc, &st) == data);
  EXPECT_EQ(0, st);
}
