// Memory client: the archive lands in the caller's buffer, unpadded unless
// asked, and output beyond the buffer fails cleanly.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/kovo_write_testlib.h"

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using Entry = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

int write_one(struct kovo *a) {
  Entry e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 3));
  if (kovo_write_header(a, e.get()) != KOVO_OK)
    return KOVO_FATAL;
  return kovo_write_data(a, "abc", 3) == 3 ? KOVO_OK : KOVO_FATAL;
}

TEST(WriteOpenMemory, ArchiveLandsInTheBuffer) {
  std::vector<char> buf(100000, 'X');
  size_t used = 12345;
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf.data(), buf.size(), &used), KOVO_OK);
  EXPECT_EQ(used, 0u);
  ASSERT_EQ(write_one(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  ASSERT_EQ(used, 2048u);
  EXPECT_EQ(std::string(buf.data(), 2), std::string("f\0", 2));
  EXPECT_EQ(std::string(buf.data() + 512, 3), "abc");
  EXPECT_EQ(buf[2048], 'X');
}

TEST(WriteOpenMemory, PaddedWhenAsked) {
  std::vector<char> buf(100000);
  size_t used = 0;
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  kovo_write_set_bytes_in_last_block(a.get(), 0);
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf.data(), buf.size(), &used), KOVO_OK);
  ASSERT_EQ(write_one(a.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(used, 10240u);
}

TEST(WriteOpenMemory, BufferTooSmall) {
  std::vector<char> buf(1500, 'X');
  size_t used = 0;
  Writer a(kovo_write_new());
  kovo_write_set_format_ustar(a.get());
  kovo_write_set_bytes_per_block(a.get(), 512);
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf.data(), buf.size(), &used), KOVO_OK);
  ASSERT_EQ(write_one(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()), "Buffer exhausted");
  EXPECT_EQ(used, 1024u);
}

}  // namespace
