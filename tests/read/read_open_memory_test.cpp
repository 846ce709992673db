// Memory source: whole-buffer and small-block reads, skipping without
// copying, and an empty buffer.
#include "read/read_private.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/kovo_read_test_format.h"
#include "lib/kovo_test_client.h"

TEST(ReadOpenMemory, ReadsMembersWithAnyBlockSize) {
  const std::string data =
      kovo_test::kt_member("abc") + kovo_test::kt_member(std::string(5000, 'r')) + kovo_test::kt_end;
  // 0 selects the call without a block size. With 1, each 16-byte header is spread over 16 blocks;
  // 13 does not divide 16, so headers straddle block edges; 4096 makes the 5000-byte member cross
  // a block edge.
  for (const size_t rs : {size_t{0}, size_t{1}, size_t{13}, size_t{4096}}) {
    SCOPED_TRACE(rs);
    auto a = kovo_test::make_reader();
    kovo_test::support_format_kt(a.get());
    ASSERT_EQ(KOVO_OK, rs == 0 ? kovo_read_open_memory(a.get(), data.data(), data.size())
                               : kovo_read_open_memory2(a.get(), data.data(), data.size(), rs));
    const kovo_test::Listing got = kovo_test::read_all(a.get());
    EXPECT_EQ(KOVO_EOF, got.last_status) << got.last_error;
    ASSERT_EQ(2u, got.members.size());
    EXPECT_EQ("abc", got.members[0].data);
    EXPECT_EQ(std::string(5000, 'r'), got.members[1].data);
  }
}

TEST(ReadOpenMemory, SkipsWithoutReading) {
  const std::string data = kovo_test::kt_member(std::string(100000, 's')) + kovo_test::kt_member("t") + kovo_test::kt_end;
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory2(a.get(), data.data(), data.size(), 512));
  const kovo_test::Listing got = kovo_test::read_all(a.get(), 10, false);
  ASSERT_EQ(2u, got.members.size());
  // The first member alone is 100000 bytes, so a position under 2048, or four 512-byte blocks,
  // shows that its data was passed over and not read.
  EXPECT_LT(reinterpret_cast<struct kovo_read *>(a.get())->filter->position, 2048);
}

TEST(ReadOpenMemory, EmptyBufferIsEmptyArchive) {
  auto a = kovo_test::make_reader();
  kovo_read_support_format_empty(a.get());
  // A null pointer is accepted with length 0. The empty format has to be registered, as it is what
  // recognises input without bytes.
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a.get(), nullptr, 0));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("Empty file", kovo_format_name(a.get()));
}
