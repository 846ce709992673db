// Pass-through stage: blocking, whole blocks sent straight from the caller's
// memory, last-block padding, unblocked output, short and failing clients.
#include "write/write_private.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/kovo_write_testlib.h"

namespace {

using kovo_test::Capture;
using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;

// Gives the tests the private struct behind the public handle, so that they can reach its
// compressor operations. The cast is only for handles made by kovo_write_new.
kovo_write *W(struct kovo *a) { return reinterpret_cast<kovo_write *>(a); }

// Opens a writer with the given blocking on a capture client; bytes go in
// through the stage's own write operation.
Writer open_stage(Capture *cap, int bytes_per_block, int bytes_in_last_block) {
  // The tests declare the Capture before the Writer that uses it, so the writer is freed first and
  // its client data still exists then.
  Writer a(kovo_write_new());
  kovo_write_set_bytes_per_block(a.get(), bytes_per_block);
  kovo_write_set_bytes_in_last_block(a.get(), bytes_in_last_block);
  // EXPECT, not ASSERT: ASSERT returns void and can't be used in a function that returns a Writer.
  EXPECT_EQ(kovo_test::open_capture(a.get(), cap), KOVO_OK);
  return a;
}

// Bypasses the format layer, so the client sees only these bytes and any padding.
int stage_write(struct kovo *a, const std::string &s) {
  return W(a)->compressor.write(W(a), s.data(), s.size());
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The period of 23 doesn't divide the block sizes used here (512 % 23 is 6, 10240 % 23 is 5), so
  // a lost, repeated or swapped block changes the bytes and not just their count.
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Even with the setting that pads the last block in full, a stream without data must not produce a
// block of zeros.
TEST(PassThrough, EmptyStreamWritesNothing) {
  Capture cap;
  Writer a = open_stage(&cap, 10240, -1);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_TRUE(cap.writes.empty());
}

// want_writes holds the size of each client call in order, padding included.
struct PadCase {
  const char *name;
  int block;
  int last_block;
  size_t written;
  std::vector<size_t> want_writes;
};

TEST(PassThrough, LastBlockPadding) {
  // The last block is rounded up to a multiple of last_block, then capped at the block size: 1536
  // by 1000 gives 2000, while 9500 by 3000 would give 12000 and is cut to 10240.
  const PadCase cases[] = {
      {"default pads a full block", 10240, -1, 1024, {10240}},
      {"zero pads a full block", 10240, 0, 1024, {10240}},
      {"granularity 1 leaves it unpadded", 10240, 1, 1024, {1024}},
      {"granularity 512", 10240, 512, 1536, {1536}},
      {"granularity 1000 rounds up", 10240, 1000, 1536, {2000}},
      {"never beyond a full block", 10240, 3000, 9500, {10240}},
      {"full blocks then the rest", 512, 1, 1300, {512, 512, 276}},
  };
  for (const PadCase &c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Writer a = open_stage(&cap, c.block, c.last_block);
    const std::string data = pattern(c.written);
    ASSERT_EQ(stage_write(a.get(), data), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    EXPECT_EQ(cap.writes, c.want_writes);
    // Must stop the test on failure: the subtraction below would wrap if output were shorter than
    // input.
    ASSERT_GE(cap.bytes.size(), data.size());
    EXPECT_EQ(cap.bytes.substr(0, data.size()), data);
    EXPECT_EQ(cap.bytes.substr(data.size()), std::string(cap.bytes.size() - data.size(), '\0'));
    // The uncompressed position leaves padding out and the compressed one counts it: 1024 against
    // 10240 in the first case.
    EXPECT_EQ(kovo_position_uncompressed(a.get()), static_cast<int64_t>(c.written));
    EXPECT_EQ(kovo_position_compressed(a.get()), static_cast<int64_t>(cap.bytes.size()));
  }
}

TEST(PassThrough, AWholeBlockIsHeldUntilTheNextWrite) {
  Capture cap;
  Writer a = open_stage(&cap, 10240, -1);
  ASSERT_EQ(stage_write(a.get(), pattern(10240)), KOVO_OK);
  EXPECT_TRUE(cap.writes.empty());
  // Even an empty write flushes the full buffer.
  ASSERT_EQ(stage_write(a.get(), ""), KOVO_OK);
  EXPECT_EQ(cap.writes, std::vector<size_t>{10240});
  // The buffer is empty by now, so close must not add a padded block.
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.writes, std::vector<size_t>{10240});

  // Held to the end, it goes out unpadded as the last block.
  Capture cap2;
  Writer b = open_stage(&cap2, 10240, -1);
  ASSERT_EQ(stage_write(b.get(), pattern(10240)), KOVO_OK);
  ASSERT_EQ(kovo_write_close(b.get()), KOVO_OK);
  EXPECT_EQ(cap2.writes, std::vector<size_t>{10240});
}

TEST(PassThrough, WholeBlocksGoStraightFromTheCallersMemory) {
  Capture cap;
  Writer a = open_stage(&cap, 10240, 1);
  // Two blocks of 10240 and one byte over; that byte is buffered until close.
  const std::string data = pattern(20481);
  ASSERT_EQ(W(a.get())->compressor.write(W(a.get()), data.data(), data.size()), KOVO_OK);
  ASSERT_EQ(cap.writes, (std::vector<size_t>{10240, 10240}));
  // Equal addresses, not just equal bytes, show that the blocks weren't copied first.
  EXPECT_EQ(cap.pointers[0], data.data());
  EXPECT_EQ(cap.pointers[1], data.data() + 10240);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.writes, (std::vector<size_t>{10240, 10240, 1}));
  EXPECT_EQ(cap.bytes, data);
}

TEST(PassThrough, SmallWritesAreCollectedIntoBlocks) {
  Capture cap;
  Writer a = open_stage(&cap, 1000, -1);
  const std::string data = pattern(3333);
  // 1000 is no multiple of 7, so writes straddle block ends: the one at 994 puts six bytes in the
  // first block and one in the second. The final 333 bytes are padded to 1000.
  for (size_t i = 0; i < data.size(); i += 7)
    ASSERT_EQ(stage_write(a.get(), data.substr(i, 7)), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.writes, (std::vector<size_t>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(cap.bytes.substr(0, data.size()), data);
}

// With block size 0 there is neither collecting nor padding, whatever the last-block setting.
TEST(PassThrough, UnblockedOutputPassesEachWrite) {
  Capture cap;
  Writer a = open_stage(&cap, 0, -1);
  ASSERT_EQ(stage_write(a.get(), "hello"), KOVO_OK);
  ASSERT_EQ(stage_write(a.get(), pattern(30000)), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.writes, (std::vector<size_t>{5, 30000}));
}

TEST(PassThrough, ShortClientWritesLoseNothing) {
  Capture cap;
  cap.max_per_call = 300;
  Writer a = open_stage(&cap, 1024, -1);
  const std::string data = pattern(5000);
  // Leaves 100 bytes buffered, so the next write must first top up that block with 924 before it
  // can send whole blocks.
  ASSERT_EQ(stage_write(a.get(), data.substr(0, 100)), KOVO_OK);
  ASSERT_EQ(stage_write(a.get(), data.substr(100)), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  ASSERT_EQ(cap.bytes.size(), 5120u);
  // A block may arrive in pieces, but no write spans two blocks.
  size_t start = 0;
  for (size_t n : cap.writes) {
    // Compares the block numbers of the write's first and last byte.
    EXPECT_EQ(start / 1024, (start + n - 1) / 1024) << "write at " << start << " of " << n;
    start += n;
  }
  EXPECT_EQ(cap.bytes.substr(0, 5000), data);
  EXPECT_EQ(cap.bytes.substr(5000), std::string(120, '\0'));
  EXPECT_EQ(kovo_position_compressed(a.get()), 5120);
}

TEST(PassThrough, ClientFailureIsFatal) {
  Capture cap;
  // Set before any data: 2000 bytes exceed a block, so the refusal surfaces in the write itself.
  cap.fail_after = 0;
  Writer a = open_stage(&cap, 512, -1);
  EXPECT_EQ(stage_write(a.get(), pattern(2000)), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()), "capture client refused the write");
  // Data still buffered at close fails the last block.
  Capture cap2;
  Writer b = open_stage(&cap2, 512, -1);
  ASSERT_EQ(stage_write(b.get(), pattern(100)), KOVO_OK);
  // Set only after the write has succeeded: its 100 bytes are still buffered, so close is the
  // first call that can report the loss.
  cap2.fail_after = 0;
  EXPECT_EQ(kovo_write_close(b.get()), KOVO_FATAL);
}

TEST(PassThrough, MissingClientWriterIsReported) {
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_open(a.get(), nullptr, nullptr, nullptr, nullptr), KOVO_OK);
  // Opening without callbacks succeeds; the first write reports the error, even for a single byte.
  EXPECT_EQ(stage_write(a.get(), "x"), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()),
               "No write callback is registered?  This is probably an internal programming "
               "error.");
  EXPECT_EQ(kovo_errno(a.get()), EINVAL);
}

TEST(PassThrough, OpenerFailureIsReturnedUnchanged) {
  Capture cap;
  cap.open_result = KOVO_WARN;
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_WARN);
  // The stage installs no write operation when the opener doesn't return KOVO_OK, yet close
  // succeeds and the client's closer still runs once.
  EXPECT_EQ(W(a.get())->compressor.write, nullptr);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.closes, 1);
}

}  // namespace
