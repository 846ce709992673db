// Compression by name: every name selects the stage that reports it.
#include "kovo.h"

#include <gtest/gtest.h>

// The code is read back before any open, so the setter itself has to record the choice. "none" is
// the one row whose name is skipped, since its stage sets it on opening.
TEST(WriteCompressionByName, EveryNameSelectsItsStage) {
  struct Case {
    const char *name;
    int code;
  };
  for (const Case c : {Case{"none", KOVO_COMPRESSION_NONE}, Case{"gzip", KOVO_COMPRESSION_GZIP},
                       Case{"bzip2", KOVO_COMPRESSION_BZIP2}, Case{"compress", KOVO_COMPRESSION_COMPRESS},
                       Case{"lzma", KOVO_COMPRESSION_LZMA}, Case{"xz", KOVO_COMPRESSION_XZ},
                       Case{"zstd", KOVO_COMPRESSION_ZSTD}, Case{"lz4", KOVO_COMPRESSION_LZ4}}) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_write_new();
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_by_name(a, c.name));
    EXPECT_EQ(c.code, kovo_compression(a));
    // "none" names itself when it opens.
    if (c.code != KOVO_COMPRESSION_NONE) {
      EXPECT_STREQ(c.name, kovo_compression_name(a));
    }
    kovo_write_finish(a);
  }
  struct kovo *a = kovo_write_new();
  // A refused name is fatal for this call but leaves the handle as it was: the compression code
  // still reads none, and finish can release it.
  EXPECT_EQ(KOVO_FATAL, kovo_write_set_compression_by_name(a, "zip"));
  EXPECT_STREQ("No such compression 'zip'", kovo_error_string(a));
  EXPECT_EQ(KOVO_COMPRESSION_NONE, kovo_compression(a));
  kovo_write_finish(a);
}
