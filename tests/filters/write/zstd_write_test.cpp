// zstd write stage: the shared stage tests, then the level and thread
// settings as the zstd program reports them, and worker output that does
// not depend on the worker count (the default of one worker included).
#include "lib/kovo_codec_test.h"

using kovo_codec_test::WriteStage;

KOVO_WRITE_STAGE_TESTS(Zstd, kovo_codec_test::zstd());

TEST(WriteZstd, WorkersWriteAlikeAndLevelsCount) {
  const kovo_codec_test::Codec c = kovo_codec_test::zstd();
  const std::string data = kovo_codec_test::sample(3 << 20);
  const std::string one = kovo_codec_test::compress(c, data);
  const std::string two = kovo_codec_test::compress(c, data, "threads=2");
  const std::string four = kovo_codec_test::compress(c, data, "threads=4");
  EXPECT_TRUE(one == two && two == four) << "the output depends on the worker count";
  const std::string fast = kovo_codec_test::compress(c, data.substr(0, 1 << 18), "compression-level=1");
  const std::string best = kovo_codec_test::compress(c, data.substr(0, 1 << 18), "compression-level=19");
  EXPECT_LT(best.size(), fast.size());
  if (!kovo_test::have_peer("zstd")) return;
  const std::string small = data.substr(0, 1 << 18);
  for (const auto &[bytes, want] :
       {std::pair{&one, &data}, {&two, &data}, {&fast, &small}, {&best, &small}}) {
    int st = -1;
    EXPECT_TRUE(kovo_codec_test::peer("zstd -dc", *bytes, &st) == *want);
    EXPECT_EQ(0, st);
  }
  // Every frame carries its content checksum.
  int st = -1;
  const std::string list = kovo_codec_test::peer_on_file("zstd -lv", one, &st);
  EXPECT_NE(std::string::npos, list.find("Check: XXH64")) << list;
}
