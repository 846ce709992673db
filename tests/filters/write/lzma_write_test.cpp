// lzma write stage: the shared stage tests; the header is the one the
// lzma read filter bids highest on.
#include "lib/kovo_codec_test.h"

using kovo_codec_test::WriteStage;

KOVO_WRITE_STAGE_TESTS(Lzma, kovo_codec_test::lzma());

TEST(WriteLzma, HeaderHasPresetDictionaryAndUnknownSize) {
  const std::string s = kovo_codec_test::compress(kovo_codec_test::lzma(), "some data");
  ASSERT_GE(s.size(), 13u);
  // Properties 0x5D, an 8 MiB dictionary (preset 6), size all ones.
  EXPECT_EQ(std::string("\x5d\x00\x00\x80\x00", 5), s.substr(0, 5));
  EXPECT_EQ(std::string(8, '\xff'), s.substr(5, 8));
}
