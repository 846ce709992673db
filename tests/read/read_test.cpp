// Reader core: format choice, header and data iteration with holes, option
// routing, the filter chain and the read-ahead/consume/skip window.
#include "read/read_private.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kovo_read_test_format.h"
#include "lib/kovo_test_client.h"

using kovo_test::Block;
using kovo_test::Script;
using kovo_test::TestClient;
using kovo_test::register_script;
using kovo_test::script_bid;

namespace {

// Opens the private side of the reader to the tests; it depends on the public struct standing
// first in struct kovo_read.
struct kovo_read *R(struct kovo *a) { return reinterpret_cast<struct kovo_read *>(a); }

// Letters step by 7, which shares no factor with 26, so 26 neighbours all differ. The i / 26 term
// shifts each row by one: index 0 gives 'a' and index 26 gives 'b'. A window that is off by one
// byte or by a whole row therefore compares unequal.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// ---- a programmable filter: strips a magic prefix and passes data through ----

struct FilterConfig {
  // The config belongs to the test and outlives the filters, so its counters can still be checked
  // after a close. Several stacked layers may share one config, and then the counters add up over
  // all of them.
  FilterConfig(std::string m, int b) : magic(std::move(m)), bid(b) {}
  std::string magic; // bid only when the data starts with this ("" = any data)
  int bid;
  // Any value but KOVO_OK makes strip_init return it before it allocates state, so no close is
  // counted for that layer.
  int init_result = KOVO_OK;
  const char *name = "strip";
  int code = 42;
  // Compared with the read count of a single layer: 0 fails the very first read, 1 lets one
  // through, and a negative value turns the failure off.
  int fail_read_after = -1; // reads after which the filter's read fails
  int frees = 0;
  int closes = 0;
  int bids = 0;
  std::vector<std::string> options;
};

// State of one stacked layer, allocated by strip_init and deleted by strip_close. It is apart from
// the config so that layers sharing a config each strip their own prefix.
struct FilterState {
  FilterConfig *cfg;
  bool stripped = false;
  int reads = 0;
};

// Looks at the upstream bytes without consuming them, so other bidders see the same data. Input
// shorter than the magic gives no bid. An empty magic still asks for one byte, which keeps it from
// bidding on empty input.
int strip_bid(struct kovo_read_filter_bidder *self, struct kovo_read_filter *upstream) {
  auto *cfg = static_cast<FilterConfig *>(self->data);
  ++cfg->bids;
  const size_t need = cfg->magic.empty() ? 1 : cfg->magic.size();
  const void *p = detail::read_filter_ahead(upstream, need, nullptr);
  if (p == nullptr) return 0;
  return std::memcmp(p, cfg->magic.data(), cfg->magic.size()) == 0 ? cfg->bid : 0;
}
// Passes on whatever window the upstream filter holds, without copying. The prefix is taken off on
// the first read rather than in strip_init, so an input of just "MAGIC" loses its 5 bytes here and
// then reports the end with 0.
ssize_t strip_read(struct kovo_read_filter *self, const void **buff) {
  auto *st = static_cast<FilterState *>(self->data);
  if (st->cfg->fail_read_after >= 0 && st->reads >= st->cfg->fail_read_after) {
    kovo_set_error(&self->archive->archive, EIO, "strip filter failed");
    return KOVO_FATAL;
  }
  ++st->reads;
  if (!st->stripped) {
    st->stripped = true;
    if (!st->cfg->magic.empty()) {
      // The look-ahead must come first, because consuming more bytes than the window holds is
      // refused and makes the filter fatal.
      if (detail::read_filter_ahead(self->upstream, st->cfg->magic.size(), nullptr) == nullptr) return KOVO_FATAL;
      detail::read_filter_consume(self->upstream, static_cast<int64_t>(st->cfg->magic.size()));
    }
  }
  ssize_t avail = 0;
  const void *p = detail::read_filter_ahead(self->upstream, 1, &avail);
  // A null pointer has two meanings, told apart by avail: a negative value is the upstream error
  // and is passed on, while 0 is the end of the data.
  if (p == nullptr) return avail < 0 ? avail : 0;
  // Consumed before the caller has looked at the bytes. This relies on the upstream memory staying
  // in place until this filter next asks for more.
  detail::read_filter_consume(self->upstream, avail);
  *buff = p;
  return avail;
}
// Counts on the config and deletes only the layer's own state, since the config must survive for
// the test to inspect.
int strip_close(struct kovo_read_filter *self) {
  auto *st = static_cast<FilterState *>(self->data);
  ++st->cfg->closes;
  delete st;
  return KOVO_OK;
}
// Finds its settings through the bidder that won and turns the new filter into a working layer.
// State is allocated after the failure check, so a refused init leaves nothing to release.
int strip_init(struct kovo_read_filter *f) {
  auto *cfg = static_cast<FilterConfig *>(f->bidder->data);
  if (cfg->init_result != KOVO_OK) return cfg->init_result;
  f->data = new FilterState{cfg};
  // The filter keeps a pointer to this table after the function returns, so it needs static
  // storage.
  static constexpr kovo_read_filter_ops strip_ops = {.read = strip_read, .close = strip_close};
  f->ops = &strip_ops;
  f->name = cfg->name;
  f->code = cfg->code;
  return KOVO_OK;
}
// Counts the release of the registration, which is separate from strip_close: a bidder is freed
// even if it never won a layer. The config is not deleted because the test owns it.
int strip_free(struct kovo_read_filter_bidder *self) {
  ++static_cast<FilterConfig *>(self->data)->frees;
  return KOVO_OK;
}
// Records the pair as text, with "(null)" for an option that has no value, so tests can tell it
// from an empty one.
int strip_options(struct kovo_read_filter_bidder *self, const char *k, const char *v) {
  static_cast<FilterConfig *>(self->data)->options.push_back(std::string(k) + "=" + (v ? v : "(null)"));
  return KOVO_OK;
}

constexpr kovo_read_bidder_ops strip_ops = {
    .bid = strip_bid, .init = strip_init, .options = strip_options, .free = strip_free};

// Call it before opening, since bidding takes place during the open. The assertion leaves only
// this helper, not the calling test.
void add_filter(struct kovo *a, FilterConfig *cfg) {
  ASSERT_EQ(KOVO_OK, detail::read_register_bidder(R(a), strip_ops, cfg));
}

// Opens a reader with no filters on `c`; the format choice is left to the test.
kovo_test::Reader open_plain(TestClient &c) {
  // The client has to outlive the returned reader. Tests declare it first, so it is destroyed
  // last.
  kovo_test::Reader a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, c.open(a.get()));
  return a;
}

} // namespace

// ---------------------------------------------------------------------------
// Read-ahead window

TEST(ReadAhead, OneBytePerReadStillGivesContiguousWindow) {
  TestClient c;
  c.data = pattern(2000);
  // No client block can satisfy a request for more than one byte, so the 512-byte window has to be
  // gathered by copying.
  c.block_size = 1;
  auto a = open_plain(c);
  ssize_t avail = 0;
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 512, &avail));
  ASSERT_NE(nullptr, p);
  // Exactly 512, because reading stops as soon as the request is met.
  EXPECT_EQ(512, avail);
  EXPECT_EQ(0, std::memcmp(p, c.data.data(), 512));
  EXPECT_EQ(500, detail::read_consume(R(a.get()), 500));
  // 12 bytes are left of the first 512, so this adds at least 588 more behind them and must keep
  // the held ones in order.
  p = static_cast<const char *>(detail::read_ahead(R(a.get()), 600, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_GE(avail, 600);
  EXPECT_EQ(0, std::memcmp(p, c.data.data() + 500, 600));
  // The file position moves with consumption and not with look-ahead, so the 600 bytes just seen
  // do not count.
  EXPECT_EQ(500, a->file_position);
}

TEST(ReadAhead, ServesFromClientBlockInPlaceAndCopiesOnlyAcrossBlocks) {
  TestClient c;
  c.data = pattern(1000);
  c.block_size = 100;
  auto a = open_plain(c);
  struct kovo_read *r = R(a.get());
  ssize_t avail = 0;

  // Inside the first block: the client's own memory.
  const auto *p = static_cast<const char *>(detail::read_ahead(r, 50, &avail));
  // Pointer equality is the proof that nothing was copied. The whole 100-byte block is reported
  // although 50 were asked for.
  ASSERT_EQ(c.last_block, p);
  EXPECT_EQ(100, avail);
  // Leaves 40 bytes of the first block, so the next request for 90 needs 50 from the second.
  detail::read_consume(r, 60);

  // Spanning into the second block: a copy, with the right bytes.
  p = static_cast<const char *>(detail::read_ahead(r, 90, &avail));
  ASSERT_NE(nullptr, p);
  // 40 + 50 = 90: the copy holds just what was asked, and the other 50 bytes of the second block
  // are not reported yet.
  EXPECT_EQ(90, avail);
  EXPECT_TRUE(p < c.last_block || p >= c.last_block + c.last_block_size);
  EXPECT_EQ(0, std::memcmp(p, c.data.data() + 60, 90));

  // The held bytes now all lie in the second block: served in place again.
  detail::read_consume(r, 60); // position 120 = second block + 20
  p = static_cast<const char *>(detail::read_ahead(r, 70, &avail));
  ASSERT_EQ(c.last_block + 20, p);
  // The second block covers 100 to 199, so 80 of its bytes remain from position 120.
  EXPECT_EQ(80, avail);
  EXPECT_EQ(0, std::memcmp(p, c.data.data() + 120, 70));
}

TEST(ReadAhead, ShortInputReportsRemainderOnceThenZero) {
  TestClient c;
  c.data = pattern(100);
  c.block_size = 30;
  auto a = open_plain(c);
  ssize_t avail = -99;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 512, &avail));
  // The blocks arrive as 30, 30, 30 and 10. A null pointer with a positive count means the input
  // ended short and tells how much there is.
  EXPECT_EQ(100, avail);
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 512, &avail));
  EXPECT_EQ(0, avail);
  // The two failed requests consumed nothing, so the same 100 bytes can still be had by asking for
  // no more than exist.
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 100, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(100, avail);
  EXPECT_EQ(0, std::memcmp(p, c.data.data(), 100));
}

TEST(ReadAhead, ZeroRequestOnEmptyWindowReadsNextBlock) {
  TestClient c;
  c.data = pattern(20);
  c.block_size = 10;
  auto a = open_plain(c);
  ssize_t avail = 0;
  // A request for 0 bytes means "whatever is there". With nothing held it causes one block to be
  // read.
  ASSERT_NE(nullptr, detail::read_ahead(R(a.get()), 0, &avail));
  EXPECT_EQ(10, avail);
  detail::read_consume(R(a.get()), 10);
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 0, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(10, avail);
  EXPECT_EQ(c.data[10], p[0]);
  detail::read_consume(R(a.get()), 10);
  // At the end even a zero request gives null, with avail 0 to set it apart from an error.
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 0, &avail));
  EXPECT_EQ(0, avail);
}

TEST(ReadAhead, ReadErrorMakesFilterFatalForGood) {
  TestClient c;
  c.data = pattern(100);
  c.block_size = 10;
  // The failure lies inside the 50 bytes asked for, so it strikes while the window is still being
  // filled.
  c.fail_read_at = 25;
  auto a = open_plain(c);
  ssize_t avail = 0;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 50, &avail));
  EXPECT_EQ(KOVO_FATAL, avail);
  EXPECT_EQ(EIO, kovo_errno(a.get()));
  EXPECT_STREQ("Test client read failure at offset 25", kovo_error_string(a.get()));
  // Remembered so that the last check can show the client is not called again once the filter has
  // failed.
  const int reads = c.reads;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 1, &avail));
  EXPECT_EQ(KOVO_FATAL, avail);
  // The lenient skip forgives a short input but not an earlier read error.
  EXPECT_EQ(-1, detail::read_skip_lenient(R(a.get()), 5));
  EXPECT_EQ(reads, c.reads);
}

TEST(ReadAhead, OversizedRequestFailsWithoutHarmingTheWindow) {
  TestClient c;
  c.data = pattern(100);
  auto a = open_plain(c);
  ssize_t avail = 0;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), kovo_read_ahead_max + 1, &avail));
  EXPECT_EQ(KOVO_FATAL, avail);
  EXPECT_NE(nullptr, std::strstr(kovo_error_string(a.get()), "exceeds the limit"));
  // The limit is checked before the client is asked for data. Unlike a read error this refusal
  // does not stick, and the next request works as usual.
  EXPECT_EQ(0, c.reads);
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 10, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(c.data[0], p[0]);
}

TEST(ReadAhead, LargeRequestOnShortInputAllocatesOnlyWhatArrives) {
  // A header field claiming 512 MiB must not make the reader allocate it
  // when the input holds a few bytes.
  TestClient c;
  c.data = pattern(300);
  c.block_size = 100;
  auto a = open_plain(c);
  ssize_t avail = 0;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), size_t{512} << 20, &avail));
  EXPECT_EQ(300, avail);
  // The buffer follows the bytes received, here 300, and not the 536870912 requested.
  EXPECT_LE(R(a.get())->filter->buffer_size, size_t{1024});
}

TEST(ReadAhead, ConsumeRefusesNegativeAndOversizedCounts) {
  // A look-ahead of 5 leaves one 10-byte block in the window, so 11 is just one too many.
  // INT64_MIN has no positive counterpart and would overflow if the check negated it.
  for (const int64_t bad : {int64_t{-1}, int64_t{11}, INT64_MIN}) {
    SCOPED_TRACE(bad);
    TestClient c;
    c.data = pattern(100);
    c.block_size = 10;
    auto a = open_plain(c);
    ASSERT_NE(nullptr, detail::read_ahead(R(a.get()), 5, nullptr));
    EXPECT_EQ(KOVO_FATAL, detail::read_consume(R(a.get()), bad));
    EXPECT_EQ(0, a->file_position);
    ssize_t avail = 0;
    // A refused consume makes the filter fatal, so later requests fail as well although the input
    // has more data.
    EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 1, &avail));
    EXPECT_EQ(KOVO_FATAL, avail);
  }
}

// ---------------------------------------------------------------------------
// Skip

TEST(ReadSkip, ReadsThroughWhenClientCannotSkip) {
  TestClient c;
  c.data = pattern(1000);
  c.block_size = 64;
  auto a = open_plain(c);
  ASSERT_NE(nullptr, detail::read_ahead(R(a.get()), 10, nullptr));
  // The skip first uses what is already held and then reads and drops blocks until 700 bytes are
  // gone.
  EXPECT_EQ(700, detail::read_skip(R(a.get()), 700));
  EXPECT_EQ(700, a->file_position);
  // Byte 700 lies 60 bytes into the block that starts at 640, so the skip has to stop in mid-block
  // and keep the rest of it.
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 100, nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, std::memcmp(p, c.data.data() + 700, 100));
}

TEST(ReadSkip, UsesClientSkipperAndCountsRawPosition) {
  TestClient c;
  c.data = pattern(100000);
  c.block_size = 100;
  c.can_skip = true;
  auto a = open_plain(c);
  ASSERT_NE(nullptr, detail::read_ahead(R(a.get()), 30, nullptr));
  detail::read_consume(R(a.get()), 30);
  EXPECT_EQ(90000, detail::read_skip(R(a.get()), 90000));
  EXPECT_EQ(90030, a->file_position);
  EXPECT_EQ(1, c.skips);
  // After 30 of the first 100 bytes are consumed, 70 are still held. The skip takes those first
  // and asks the client for 90000 - 70 = 89930.
  EXPECT_EQ(90000 - 70, c.skipped);
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 50, nullptr));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, std::memcmp(p, c.data.data() + 90030, 50));
  EXPECT_EQ(2, c.reads); // the first block, then the one after the skip
  // raw_position counts what the client produced and skipped.
  EXPECT_EQ(static_cast<int64_t>(c.pos), a->raw_position);
}

TEST(ReadSkip, HugeSkipIsAskedInPiecesOfAtMost2To62) {
  TestClient c;
  c.data = pattern(100);
  c.can_skip = true;
  auto a = open_plain(c);
  // The lenient skip returns the bytes really passed, so a request of 2^63 - 1 on 100 bytes gives
  // 100.
  EXPECT_EQ(100, detail::read_skip_lenient(R(a.get()), INT64_MAX));
  EXPECT_LE(c.largest_skip_request, int64_t{1} << 62);
}

TEST(ReadSkip, PastTheEndLenientAndStrict) {
  // The same result is expected whether bytes are read and dropped, skipped by the client or
  // already in one window. A block of 7 leaves a last block of 2 bytes.
  struct Case {
    const char *name;
    bool can_skip;
    size_t block;
  };
  for (const Case &k : {Case{"read through", false, 7}, Case{"client skipper", true, 7}, Case{"one block", false, 0}}) {
    SCOPED_TRACE(k.name);
    {
      TestClient c;
      c.data = pattern(100);
      c.block_size = k.block;
      c.can_skip = k.can_skip;
      auto a = open_plain(c);
      // Running out of input is not an error here; the caller learns of it from the smaller count.
      EXPECT_EQ(100, detail::read_skip_lenient(R(a.get()), 1000));
      EXPECT_EQ(100, a->file_position);
    }
    {
      TestClient c;
      c.data = pattern(100);
      c.block_size = k.block;
      c.can_skip = k.can_skip;
      auto a = open_plain(c);
      // The strict form turns the same shortage into an error. It needs a new client and reader
      // because the lenient skip used up the input.
      EXPECT_EQ(KOVO_FATAL, detail::read_skip(R(a.get()), 1000));
      EXPECT_EQ(KOVO_ERRNO_MISC, kovo_errno(a.get()));
      EXPECT_STREQ("Truncated input file (needed 1000 bytes, only 100 available)", kovo_error_string(a.get()));
    }
  }
}

TEST(ReadSkip, NegativeRequestsAreRefused) {
  TestClient c;
  c.data = pattern(100);
  auto a = open_plain(c);
  EXPECT_EQ(KOVO_FATAL, detail::read_skip(R(a.get()), -5));
  EXPECT_EQ(KOVO_FATAL, detail::read_skip_lenient(R(a.get()), -5));
  EXPECT_EQ(0, a->file_position);
  // The sign is checked before the client is called, so a refused skip neither reads nor moves.
  EXPECT_EQ(0, c.reads);
}

TEST(ReadSkip, ClientSkipErrorMakesFilterFatal) {
  TestClient c;
  c.data = pattern(1000);
  c.block_size = 10;
  c.can_skip = true;
  // The failing offset lies inside the 800-byte skip, so the client cannot complete it.
  c.fail_skip_at = 500;
  auto a = open_plain(c);
  EXPECT_EQ(KOVO_FATAL, detail::read_skip(R(a.get()), 800));
  EXPECT_NE(nullptr, std::strstr(kovo_error_string(a.get()), "Test client skip failure"));
  ssize_t avail = 0;
  // A skip error sticks like a read error: the filter hands out no more data even though the
  // client has some.
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 1, &avail));
  EXPECT_EQ(KOVO_FATAL, avail);
}

// ---------------------------------------------------------------------------
// Filter chain

TEST(FilterChain, StacksWinnersUntilNoBidAndReportsTopFilter) {
  FilterConfig outer{"OUT", 8};
  outer.name = "outer";
  outer.code = 1;
  FilterConfig inner{"IN", 8};
  inner.name = "inner";
  inner.code = 2;
  TestClient c;
  c.data = "OUTINpayload";
  // Blocks of 3 cut across the prefixes and the payload, so bidders depend on the look-ahead to
  // join blocks.
  c.block_size = 3;
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &outer);
  add_filter(a.get(), &inner);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  // "OUT" wins the first round and leaves "INpayload", where "IN" wins; "payload" draws no bid.
  // The filter stacked last, nearest to the format, is the one reported.
  EXPECT_EQ(2, kovo_compression(a.get()));
  EXPECT_STREQ("inner", kovo_compression_name(a.get()));
  ssize_t avail = 0;
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 7, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("payload", std::string(p, 7));
  EXPECT_EQ(0, kovo_read_close(a.get()));
  // One close call on the reader takes down the whole chain, with each layer and the client closed
  // once.
  EXPECT_EQ(1, outer.closes);
  EXPECT_EQ(1, inner.closes);
  EXPECT_EQ(1, c.closes);
}

TEST(FilterChain, NoBidLeavesNone) {
  FilterConfig f{"XYZ", 8};
  TestClient c;
  c.data = "plain";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  // A bidder that does not match leaves the client's data as it is, and the open still succeeds.
  EXPECT_EQ(KOVO_COMPRESSION_NONE, kovo_compression(a.get()));
  EXPECT_STREQ("none", kovo_compression_name(a.get()));
}

TEST(FilterChain, EqualBidsGoToEarlierSlotAndZeroNeverWins) {
  // The empty magic matches any data, so only the bid of 0 keeps this filter from being chosen.
  FilterConfig zero{"", 0};
  zero.name = "zero";
  FilterConfig first{"M", 8};
  first.name = "first";
  FilterConfig second{"M", 8};
  second.name = "second";
  TestClient c;
  c.data = "Mdata";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &zero);
  add_filter(a.get(), &first);
  add_filter(a.get(), &second);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  EXPECT_STREQ("first", kovo_compression_name(a.get()));
  // Filters that lost were never initialised, so there is nothing of theirs to close.
  EXPECT_EQ(0, zero.closes + second.closes);
}

TEST(FilterChain, SelfReproducingInputHitsTheCap) {
  // A filter that claims any data and passes it on unchanged would be
  // stacked without end.
  FilterConfig echo{"", 1};
  TestClient c;
  c.data = "anything";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &echo);
  EXPECT_EQ(KOVO_FATAL, c.open(a.get()));
  EXPECT_EQ(KOVO_ERRNO_FILE_FORMAT, kovo_errno(a.get()));
  EXPECT_NE(nullptr, std::strstr(kovo_error_string(a.get()), "more than 25 decompression filters"));
  EXPECT_EQ(25, echo.closes); // every stacked filter released
  EXPECT_EQ(1, c.closes);
  // The failed open undoes the chain and returns the reader to its new state with no filter
  // pointer left behind.
  EXPECT_EQ(KOVO_STATE_NEW, a->state);
  EXPECT_EQ(nullptr, R(a.get())->filter);
}

TEST(FilterChain, TwentyFiveNestedLayersStillOpen) {
  FilterConfig layer{"L", 8};
  TestClient c;
  // Each layer strips one 'L', so the 25th uncovers "data", which draws no bid. The chain ends
  // exactly at the cap without going over it, and all 25 layers share one config.
  c.data = std::string(25, 'L') + "data";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &layer);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  ssize_t avail = 0;
  const auto *p = static_cast<const char *>(detail::read_ahead(R(a.get()), 4, &avail));
  ASSERT_NE(nullptr, p);
  EXPECT_EQ("data", std::string(p, 4));
}

TEST(FilterChain, InitFailureReturnsItsStatusAndClosesClient) {
  FilterConfig f{"M", 8};
  // KOVO_WARN shows that the status is handed on unchanged and that anything but KOVO_OK ends the
  // open.
  f.init_result = KOVO_WARN;
  TestClient c;
  c.data = "Mdata";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  EXPECT_EQ(KOVO_WARN, c.open(a.get()));
  EXPECT_EQ(1, c.closes);
  EXPECT_EQ(KOVO_STATE_NEW, a->state);
}

TEST(FilterChain, FirstLookAheadFailureOnNewFilterFailsOpen) {
  FilterConfig f{"M", 8};
  // The filter starts well but its first read fails. The next bidding round looks ahead through
  // it, so the error already appears during the open.
  f.fail_read_after = 0;
  TestClient c;
  c.data = "Mdata";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  EXPECT_EQ(KOVO_FATAL, c.open(a.get()));
  EXPECT_STREQ("strip filter failed", kovo_error_string(a.get()));
  // Unlike a refused init, this filter had been set up and so it has to be closed.
  EXPECT_EQ(1, f.closes);
  EXPECT_EQ(1, c.closes);
}

TEST(FilterChain, FilterReadErrorPropagatesAndSticks) {
  FilterConfig f{"M", 8};
  // The one permitted read serves the second bidding round and yields 9 bytes: the 10-byte block
  // less the 'M'. The 50 bytes asked for below need another read, which fails.
  f.fail_read_after = 1;
  TestClient c;
  c.data = "Mdata" + pattern(100);
  c.block_size = 10;
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  ssize_t avail = 0;
  EXPECT_EQ(nullptr, detail::read_ahead(R(a.get()), 50, &avail));
  EXPECT_EQ(KOVO_FATAL, avail);
  // The failed look-ahead has made the top filter fatal, so a skip is refused too, although it
  // could start with bytes that had arrived.
  EXPECT_EQ(KOVO_FATAL, detail::read_skip(R(a.get()), 10));
}

TEST(FilterChain, BidderFreeRunsOnceAcrossTwoCloses) {
  FilterConfig f{"M", 8};
  TestClient c;
  c.data = "plain";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  EXPECT_EQ(KOVO_OK, kovo_read_close(a.get()));
  EXPECT_EQ(KOVO_OK, kovo_read_close(a.get()));
  // The first close releases the bidders and the client. The second reports success but must not
  // release them again.
  EXPECT_EQ(1, f.frees);
  EXPECT_EQ(1, c.closes);
}

TEST(FilterChain, FilterOptionsBeforeOpenHaveNoEffect) {
  FilterConfig f{"M", 8};
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  // The module name matches the filter's name, yet no filter is stacked before the open, so the
  // handler is not reached and the call still succeeds.
  EXPECT_EQ(KOVO_OK, kovo_read_set_filter_options(a.get(), "strip:level=3"));
  EXPECT_TRUE(f.options.empty());
}

// ---------------------------------------------------------------------------
// Opening

TEST(ReadOpen, OpenerFailureClosesClientAndStaysNew) {
  TestClient c;
  c.use_open = true;
  c.open_status = KOVO_WARN;
  auto a = kovo_test::make_reader();
  // The opener's own status comes back unchanged, and the client's closer runs even though the
  // opening did not succeed.
  EXPECT_EQ(KOVO_WARN, c.open(a.get()));
  EXPECT_EQ(1, c.opens);
  EXPECT_EQ(1, c.closes);
  EXPECT_EQ(KOVO_STATE_NEW, a->state);
}

TEST(ReadOpen, OpenerSuccessReachesHeaderState) {
  TestClient c;
  c.use_open = true;
  c.data = "x";
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, c.open(a.get()));
  // A successful open goes straight to the state in which a header may be read; the format is not
  // chosen until then.
  EXPECT_EQ(KOVO_STATE_HEADER, a->state);
  EXPECT_EQ(0, c.closes);
}

TEST(ReadOpen, MissingReaderFunctionIsAnError) {
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_FATAL, kovo_read_open(a.get(), nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("No reader function provided to kovo_read_open", kovo_error_string(a.get()));
  EXPECT_EQ(KOVO_ERRNO_PROGRAMMER, kovo_errno(a.get()));
  // Misuse makes the reader fatal, whereas a client whose opener fails leaves it in the new state.
  EXPECT_EQ(KOVO_STATE_FATAL, a->state);
}

// ---------------------------------------------------------------------------
// Format registration and choice

TEST(FormatChoice, EqualBidsGoToEarlierRegistration) {
  Script s1, s2, s3;
  s1.bid = 5;
  s2.bid = 9;
  s3.bid = 9;
  // One scripted status gives one header. Once the list is used up the script reports the end,
  // which the second header call below relies on.
  s2.headers = {KOVO_OK};
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  // The number picks a distinct bid function for each script. With the same number twice the
  // second registration would be turned away as a duplicate.
  register_script<1>(a.get(), &s1);
  register_script<2>(a.get(), &s2);
  register_script<3>(a.get(), &s3);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  // Scripts 2 and 3 both bid 9 and beat the 5, and the one registered earlier takes the tie.
  EXPECT_EQ(1u, s2.next_header);
  EXPECT_EQ(0u, s3.next_header);
  // Chosen once: later headers do not bid again.
  s3.bid = 100;
  EXPECT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(0u, s3.next_header);
}

TEST(FormatChoice, NoPositiveBidIsUnrecognized) {
  Script s1;
  s1.bid = 0;
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s1);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  // The entry pointer is set even when the call fails, so a caller does not get back the null it
  // passed in.
  EXPECT_NE(nullptr, e);
  EXPECT_EQ(KOVO_ERRNO_FILE_FORMAT, kovo_errno(a.get()));
  EXPECT_STREQ("Unrecognized archive format", kovo_error_string(a.get()));
  EXPECT_EQ(KOVO_STATE_FATAL, a->state);
}

TEST(FormatChoice, FatalBidEndsChoice) {
  Script s1, s2;
  // A fatal bid is not just a low number: it stops the choice at once, so the later bid of 50
  // cannot win.
  s1.bid = KOVO_FATAL;
  s2.bid = 50;
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s1);
  register_script<2>(a.get(), &s2);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(KOVO_STATE_FATAL, a->state);
  EXPECT_EQ(0u, s2.next_header);
}

TEST(FormatChoice, RegisteringTwiceWarnsAndUsesOneSlot) {
  Script s;
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, register_script<1>(a.get(), &s));
  // The bid function identifies a format. The same function again is answered with a warning, and
  // the second slot stays empty.
  EXPECT_EQ(KOVO_WARN, register_script<1>(a.get(), &s));
  EXPECT_EQ(script_bid<1>, R(a.get())->formats[0].ops->bid);
  EXPECT_EQ(nullptr, R(a.get())->formats[1].ops);
}

TEST(FormatChoice, TenthFormatIsAnErrorAndTheProcessGoesOn) {
  auto a = kovo_test::make_reader();
  Script s;
  // All share one script but have different bid functions, so they count as different formats and
  // fill the nine slots.
  register_script<1>(a.get(), &s);
  register_script<2>(a.get(), &s);
  register_script<3>(a.get(), &s);
  register_script<4>(a.get(), &s);
  register_script<5>(a.get(), &s);
  register_script<6>(a.get(), &s);
  register_script<7>(a.get(), &s);
  register_script<8>(a.get(), &s);
  register_script<9>(a.get(), &s);
  EXPECT_EQ(KOVO_FATAL, register_script<10>(a.get(), &s));
  EXPECT_STREQ("Not enough slots for format registration", kovo_error_string(a.get()));
}

TEST(FormatChoice, BidderBeyondTheSlotsIsAnError) {
  auto a = kovo_test::make_reader();
  // Declared after the reader and so destroyed before it. The reader must therefore be finished by
  // hand below, while the counter still exists.
  FilterConfig cfg{"", 0};
  for (int i = 0; i < kovo_read_bidder_slots; ++i)
    ASSERT_EQ(KOVO_OK, detail::read_register_bidder(R(a.get()), strip_ops, &cfg));
  // Repeating the same table and config was accepted in the loop, so bidders, unlike formats, are
  // refused for lack of room and not as duplicates.
  EXPECT_EQ(KOVO_FATAL, detail::read_register_bidder(R(a.get()), strip_ops, &cfg));
  EXPECT_STREQ("Not enough slots for compression registration", kovo_error_string(a.get()));
  // The bidders registered are released at close, once each.
  EXPECT_EQ(KOVO_OK, kovo_read_finish(a.release()));
  EXPECT_EQ(kovo_read_bidder_slots, cfg.frees);
}

TEST(FormatChoice, NoFormatRegisteredIsAnError) {
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  // Opening without a format is allowed; the lack is noticed at the first header call, when one
  // has to be chosen.
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  EXPECT_THAT(kovo_error_string(a.get()),
              testing::StartsWith("No formats were registered; you must invoke at least one "
                                  "kovo_read_support_format_XXX function"));
}

TEST(FormatChoiceDeathTest, HeaderCallInEofStateAborts) {
  // Without scripted headers the format reports the end on the first call, which brings the reader
  // to the eof state.
  Script s;
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  // The call runs in a child process, so the abort ends that process and not the test program.
  EXPECT_DEATH(kovo_read_next_header(a.get(), &e),
               "INTERNAL ERROR: Function 'kovo_read_next_header' invoked with archive structure in state "
               "'eof', should be in state 'header/data'");
}

// ---------------------------------------------------------------------------
// Empty input

TEST(EmptyFormat, ZeroLengthInputIsAnArchiveWithoutEntries) {
  Script other;
  other.bid = 0;
  // The client's data is left empty, which is the zero-length input.
  TestClient c;
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &other);
  ASSERT_EQ(KOVO_OK, kovo_read_support_format_empty(a.get()));
  // The built-in format follows the same duplicate rule as scripted ones: a warning, with the
  // first registration kept.
  EXPECT_EQ(KOVO_WARN, kovo_read_support_format_empty(a.get()));
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(KOVO_FORMAT_EMPTY, kovo_format(a.get()));
  EXPECT_STREQ("Empty file", kovo_format_name(a.get()));
}

TEST(EmptyFormat, NonEmptyInputIsNotEmpty) {
  TestClient c;
  c.data = "\0";
  // Assigning the literal stops at its zero byte and gives an empty string. Resizing adds one real
  // zero byte, making the input non-empty.
  c.data.resize(1);
  auto a = kovo_test::make_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_support_format_empty(a.get()));
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("Unrecognized archive format", kovo_error_string(a.get()));
  EXPECT_EQ(KOVO_STATE_FATAL, a->state);
}

TEST(EmptyFormat, ReadErrorIsNotAnEmptyArchive) {
  TestClient c;
  c.data = "abc";
  c.fail_read_at = 0;
  auto a = kovo_test::make_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_support_format_empty(a.get()));
  // No filter is registered, so the open does not read and the failure at offset 0 waits for the
  // format's bid.
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(a.get(), &e));
  // The read error is what the caller hears about, not an unknown format.
  EXPECT_EQ(EIO, kovo_errno(a.get()));
  EXPECT_STREQ("Test client read failure at offset 0", kovo_error_string(a.get()));
  EXPECT_EQ(KOVO_STATE_FATAL, a->state);
}

TEST(EmptyFormat, EmptyAfterDecompression) {
  FilterConfig f{"MAGIC", 8};
  TestClient c;
  // The filter strips all 5 bytes, so the client's data is not empty but the filter's output is.
  // The format judges the output.
  c.data = "MAGIC";
  auto a = kovo_test::make_reader();
  add_filter(a.get(), &f);
  kovo_read_support_format_empty(a.get());
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("Empty file", kovo_format_name(a.get()));
  EXPECT_STREQ("strip", kovo_compression_name(a.get()));
}

// ---------------------------------------------------------------------------
// Header iteration and states

TEST(ReadHeader, StatusDecidesTheState) {
  // Success and a warning lead on to the member's data, and the end and a fatal error close off
  // further headers. Retry and failed stay in the header state, so the caller may ask again.
  struct Case {
    int status;
    unsigned int state;
  };
  for (const Case &k : {Case{KOVO_OK, KOVO_STATE_DATA}, Case{KOVO_WARN, KOVO_STATE_DATA},
                        Case{KOVO_EOF, KOVO_STATE_EOF}, Case{KOVO_FATAL, KOVO_STATE_FATAL},
                        Case{KOVO_RETRY, KOVO_STATE_HEADER}, Case{KOVO_FAILED, KOVO_STATE_HEADER}}) {
    SCOPED_TRACE(k.status);
    Script s;
    s.headers = {k.status};
    TestClient c;
    c.data = "x";
    auto a = kovo_test::make_reader();
    register_script<1>(a.get(), &s);
    ASSERT_EQ(KOVO_OK, c.open(a.get()));
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(k.status, kovo_read_next_header(a.get(), &e));
    EXPECT_EQ(k.state, a->state);
    // Every header read counts, whatever its status; the end does not.
    EXPECT_EQ(k.status == KOVO_EOF ? 0 : 1, kovo_file_count(a.get()));
  }
}

TEST(ReadHeader, UnreadDataIsSkippedBeforeNextHeader) {
  // Through the format's skip, and through reading every block when the
  // format has no skip.
  for (const bool with_skip : {true, false}) {
    SCOPED_TRACE(with_skip);
    Script s;
    s.headers = {KOVO_OK, KOVO_OK};
    // Two blocks of 3 bytes form the member's data, which the test leaves unread on purpose.
    s.blocks = {{0, "abc"}, {3, "def"}};
    TestClient c;
    c.data = "x";
    auto a = kovo_test::make_reader();
    register_script<1>(a.get(), &s, nullptr, with_skip);
    ASSERT_EQ(KOVO_OK, c.open(a.get()));
    struct kovo_entry *e = nullptr;
    ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
    ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
    EXPECT_EQ(with_skip ? 1 : 0, s.skip_calls);
    // Without a skip function the reader asks for the two blocks and then once more to learn that
    // the data has ended, which makes 3 calls.
    EXPECT_EQ(with_skip ? 0 : 3, s.data_calls);
    EXPECT_EQ(KOVO_STATE_DATA, a->state);
  }
}

TEST(ReadHeader, RealDataSkippedBetweenMembers) {
  TestClient c;
  c.data = kovo_test::kt_member(pattern(5000)) + kovo_test::kt_member("second") + kovo_test::kt_end;
  c.block_size = 512;
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(0, kovo_read_header_position(a.get()));
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  EXPECT_STREQ("m1", kovo_entry_pathname(e));
  // The second header starts after a 16-byte header and 5000 bytes of data, at 5016.
  EXPECT_EQ(16 + 5000, kovo_read_header_position(a.get()));
  char buf[32];
  // The buffer has room for 32 bytes but the read stops at the member's end; the next call gives 0
  // and does not run into the end marker.
  EXPECT_EQ(6, kovo_read_data(a.get(), buf, sizeof(buf)));
  EXPECT_EQ("second", std::string(buf, 6));
  EXPECT_EQ(0, kovo_read_data(a.get(), buf, sizeof(buf)));
  EXPECT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  // Two members are counted; the header call that found the end marker adds nothing.
  EXPECT_EQ(2, kovo_file_count(a.get()));
}

TEST(ReadHeader, HeaderPositionIsFilePositionBeforeTheHeader) {
  Script s;
  s.headers = {KOVO_OK};
  TestClient c;
  c.data = pattern(100);
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  ASSERT_NE(nullptr, detail::read_ahead(R(a.get()), 40, nullptr));
  // Consuming before the first header moves the file position to 40, so a header position still
  // taken from the start would show up as 0.
  detail::read_consume(R(a.get()), 40);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(40, s.position_at_header);
  EXPECT_EQ(40, kovo_read_header_position(a.get()));
}

TEST(ReadHeader, EntryIsClearedForEveryHeader) {
  TestClient c;
  c.data = kovo_test::kt_member("a") + kovo_test::kt_end;
  auto a = kovo_test::make_reader();
  kovo_test::support_format_kt(a.get());
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  // The caller sets a field on the entry it was given. Left in place, it would leak into whatever
  // the next header call reports.
  kovo_entry_set_symlink(e, "target");
  // The entry is cleared even when the call finds the end and fills in nothing new.
  ASSERT_EQ(KOVO_EOF, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(nullptr, kovo_entry_pathname(e));
  EXPECT_EQ(nullptr, kovo_entry_symlink(e));
}

TEST(ReadData, DataSkipReturnsToHeaderState) {
  Script s;
  s.headers = {KOVO_OK};
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  const void *b;
  size_t size;
  int64_t off;
  EXPECT_EQ(KOVO_EOF, kovo_read_data_block(a.get(), &b, &size, &off));
  // Reaching the end of the data does not by itself leave the data state; that takes a skip or the
  // next header call.
  EXPECT_EQ(KOVO_STATE_DATA, a->state);
  EXPECT_EQ(KOVO_OK, kovo_read_data_skip(a.get()));
  EXPECT_EQ(KOVO_STATE_HEADER, a->state);
}

TEST(ReadData, MissingReadDataIsAProgrammerError) {
  Script s;
  s.headers = {KOVO_OK};
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  // The table leaves out the data function. It is static because the reader's format slot keeps a
  // pointer to it.
  static constexpr kovo_read_format_ops no_data = {.bid = script_bid<1>, .read_header = kovo_test::script_header};
  detail::read_register_format(R(a.get()), no_data, &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  // A missing data function does not hinder registration or headers and is only noticed when data
  // is asked for.
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  const void *b;
  size_t size;
  int64_t off;
  EXPECT_EQ(KOVO_FATAL, kovo_read_data_block(a.get(), &b, &size, &off));
  EXPECT_EQ(KOVO_ERRNO_PROGRAMMER, kovo_errno(a.get()));
  EXPECT_STREQ("Internal error: No format_read_data_block function registered", kovo_error_string(a.get()));
}

// kovo_read_data over scripted blocks, read with several buffer sizes.
namespace {
struct DataResult {
  std::string bytes;
  // 0 means the data ended normally and a negative value is the failing read's code. Byte counts
  // go into bytes and are not kept here.
  ssize_t status = 0;
  std::string error;
};
// Reads one scripted member to its end or first error with a buffer of bufsize, using a new reader
// each time so that no position carries over. Bytes gathered before an error are kept.
DataResult read_blocks(const std::vector<Block> &blocks, size_t bufsize) {
  Script s;
  s.headers = {KOVO_OK};
  s.blocks = blocks;
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  EXPECT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  DataResult out;
  std::vector<char> buf(bufsize);
  // The bound keeps a reader that never reports an end from hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    const ssize_t n = kovo_read_data(a.get(), buf.data(), buf.size());
    if (n <= 0) {
      out.status = n;
      if (n < 0) out.error = kovo_error_string(a.get());
      break;
    }
    out.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}
} // namespace

TEST(ReadData, HolesAreFilledWithZeros) {
  const std::vector<Block> blocks = {{0, "0123456789"}, {100, "ABCDEFGHIJ"}};
  // The first block ends at 10 and the next starts at 100, so 90 zeros lie between and the total
  // is 110.
  std::string want = "0123456789" + std::string(90, '\0') + "ABCDEFGHIJ";
  // The sizes put the buffer's end in different places: 200 is beyond all the data, 10 is exactly
  // at the end of the first block, 95 is inside the hole, and 1 and 7 split blocks and hole alike.
  for (const size_t bufsize : {size_t{200}, size_t{1}, size_t{7}, size_t{10}, size_t{95}}) {
    SCOPED_TRACE(bufsize);
    const DataResult r = read_blocks(blocks, bufsize);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want, r.bytes);
  }
  // One 200-byte call returns all 110 bytes.
  Script s;
  s.headers = {KOVO_OK};
  s.blocks = blocks;
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  char buf[200];
  EXPECT_EQ(110, kovo_read_data(a.get(), buf, sizeof(buf)));
}

TEST(ReadData, LeadingAndTrailingHoles) {
  // An empty block at the end marks a hole up to the file's length.
  const DataResult r = read_blocks({{5, "xy"}, {12, ""}}, 4);
  EXPECT_EQ(0, r.status);
  // The data starts at 5 and ends at 7, and the empty block at 12 adds 5 more zeros, for 12 bytes
  // in all.
  EXPECT_EQ(std::string(5, '\0') + "xy" + std::string(5, '\0'), r.bytes);
}

TEST(ReadData, OutOfOrderAndOutOfRangeBlocksAreRefused) {
  // In "backwards" the first block covers 10 to 19 and the second starts at 15. "negative" starts
  // before offset 0. "past int64" has a valid start, but its 4 bytes would end 2 beyond INT64_MAX.
  struct Case {
    const char *name;
    std::vector<Block> blocks;
    const char *error;
  };
  const std::vector<Case> cases = {
      {"backwards", {{10, "abcdefghij"}, {15, "zz"}}, "Encountered out-of-order sparse blocks"},
      {"negative", {{-4, "abcd"}}, "Encountered out-of-order sparse blocks"},
      {"past int64", {{INT64_MAX - 2, "abcd"}}, "is out of range"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const DataResult r = read_blocks(k.blocks, 64);
    // The result is failed and not fatal. A refused block must be caught before its hole is
    // filled, or the last case would produce zeros almost without end.
    EXPECT_EQ(KOVO_FAILED, r.status);
    EXPECT_NE(std::string::npos, r.error.find(k.error)) << r.error;
  }
}

TEST(ReadData, ReadingOnAfterAnOutOfOrderBlockEnds) {
  // A caller that keeps reading after the failure must reach the end, not
  // meet the same refused block for ever.
  Script s;
  s.headers = {KOVO_OK};
  s.blocks = {{10, "abcdefghij"}, {15, "zz"}};
  TestClient c;
  c.data = "x";
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &s);
  ASSERT_EQ(KOVO_OK, c.open(a.get()));
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  char buf[64];
  int failures = 0;
  // Any value but 0 will do, so that the loop is entered.
  ssize_t n = 1;
  for (int guard = 0; guard < 100 && n != 0; ++guard) {
    n = kovo_read_data(a.get(), buf, sizeof buf);
    if (n < 0) ++failures;
  }
  EXPECT_EQ(0, n);
  // The refused block is reported once and then dropped, so the following read goes on to the end.
  EXPECT_EQ(1, failures);
}

// ---------------------------------------------------------------------------
// Options

TEST(ReadOptions, RoutedByModuleNameWithOneSharedCursor) {
  Script iso, other;
  auto a = kovo_test::make_reader();
  // Registered first, so the cpio slot is offered the options before the iso9660 slot.
  register_script<1>(a.get(), &other, "cpio", true, true);
  register_script<2>(a.get(), &iso, "iso9660", true, true);
  // The string has three forms: "!rockridge" arrives with a null value, "level=3" with its own,
  // and "iso9660:joliet" with the value 1 and for that module alone.
  EXPECT_EQ(KOVO_OK, kovo_read_set_format_options(a.get(), "!rockridge,level=3,iso9660:joliet"));
  // The entries without a module that the cpio slot consumed are gone for
  // the slots after it.
  EXPECT_EQ((std::vector<std::string>{"rockridge=(null)", "level=3"}), other.options);
  EXPECT_EQ((std::vector<std::string>{"joliet=1"}), iso.options);
}

TEST(ReadOptions, ModulePrefixReachesOnlyThatModule) {
  Script iso, other;
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &other, "cpio", true, true);
  register_script<2>(a.get(), &iso, "iso9660", true, true);
  EXPECT_EQ(KOVO_OK, kovo_read_set_options(a.get(), "iso9660:joliet"));
  EXPECT_TRUE(other.options.empty());
  EXPECT_EQ((std::vector<std::string>{"joliet=1"}), iso.options);
  // Handlers run with their format as the current one; afterwards none may stay selected, because
  // the choice belongs to the first header call.
  EXPECT_EQ(nullptr, R(a.get())->format);
}

TEST(ReadOptions, MalformedStringWarnsAndKeepsWhatWasApplied) {
  Script iso;
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &iso, "iso9660", true, true);
  // "9bad" cannot be parsed, but options are applied as they are read, so joliet has already been
  // delivered and is not taken back.
  EXPECT_EQ(KOVO_WARN, kovo_read_set_options(a.get(), "iso9660:joliet,9bad"));
  EXPECT_EQ(KOVO_ERRNO_MISC, kovo_errno(a.get()));
  EXPECT_STREQ("Illegal format options.", kovo_error_string(a.get()));
  EXPECT_EQ((std::vector<std::string>{"joliet=1"}), iso.options);
}

TEST(ReadOptions, FatalFromHandlerStops) {
  Script iso;
  iso.option_result = KOVO_FATAL;
  auto a = kovo_test::make_reader();
  register_script<1>(a.get(), &iso, "iso9660", true, true);
  EXPECT_EQ(KOVO_FATAL, kovo_read_set_format_options(a.get(), "a,b"));
  // The handler saw "a" and returned fatal, so "b" was never delivered.
  EXPECT_EQ(1u, iso.options.size());
}

TEST(ReadOptions, NullOrEmptyOrUnnamedIsFine) {
  Script unnamed;
  auto a = kovo_test::make_reader();
  // A format registered without a name cannot be addressed by options. Even "x=1", which names no
  // module, passes it by without an error.
  register_script<1>(a.get(), &unnamed, nullptr, true, true);
  EXPECT_EQ(KOVO_OK, kovo_read_set_format_options(a.get(), nullptr));
  EXPECT_EQ(KOVO_OK, kovo_read_set_format_options(a.get(), ""));
  EXPECT_EQ(KOVO_OK, kovo_read_set_format_options(a.get(), "x=1"));
  EXPECT_TRUE(unnamed.options.empty());
}

// ---------------------------------------------------------------------------
// Close and finish

TEST(ReadFinish, NeverOpenedReaderFinishesCleanly) {
  Script s;
  // A plain pointer is used because kovo_read_finish frees the reader, which an owning pointer
  // would then do again.
  struct kovo *a = kovo_read_new();
  ASSERT_NE(nullptr, a);
  register_script<1>(a, &s);
  EXPECT_EQ(KOVO_OK, kovo_read_finish(a));
  // The format is cleaned up once even though no open or header call ever took place.
  EXPECT_EQ(1, s.cleanups);
}

TEST(ReadFinish, FinishClosesOpenReaderAndReleasesEverything) {
  FilterConfig f{"M", 8};
  TestClient c;
  c.data = "Mxyz";
  struct kovo *a = kovo_read_new();
  add_filter(a, &f);
  kovo_test::support_format_kt(a);
  ASSERT_EQ(KOVO_OK, c.open(a));
  // Finishing an open reader includes closing it, so the client, the stacked layer and the bidder
  // are each released once without a separate close call.
  EXPECT_EQ(KOVO_OK, kovo_read_finish(a));
  EXPECT_EQ(1, c.closes);
  EXPECT_EQ(1, f.closes);
  EXPECT_EQ(1, f.frees);
}

TEST(ReadFinish, ExtractHookRunsAtClose) {
  // The hook is a plain function pointer, so the lambda cannot capture and needs a static counter.
  // It is reset below because it would keep its value if the test ran again in the same process.
  static int calls;
  calls = 0;
  auto a = kovo_test::make_reader();
  R(a.get())->cleanup_kovo_extract = [](struct kovo_read *) {
    ++calls;
    return KOVO_WARN;
  };
  // The hook's warning becomes the result of the close, which is still completed.
  EXPECT_EQ(KOVO_WARN, kovo_read_close(a.get()));
  // The hook does not run a second time, so its warning is not repeated and closing again is
  // harmless.
  EXPECT_EQ(KOVO_OK, kovo_read_close(a.get()));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(KOVO_STATE_CLOSED, a->state);
}
