// bzip2 write stage: archives read back by bzip2 and GNU tar, the option
// key, blocking and the last-block rule, uncompressed padding, failures.
#include "lib/kovo_filter_test.h"
#include "write/write_private.h"

using kovo_test::Capture;
using kovo_test::TempDir;

namespace {

// Runs the real bzip2 program on a temporary copy of `bz` and returns its output. Its stderr is
// thrown away, so callers judge the result by `status` and the returned bytes.
std::string bunzip(const std::string &bz, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in.bz2", bz);
  return kovo_test::run("bzip2 -dc < '" + (d / "in.bz2") + "' 2>/dev/null", status);
}

// Owns one writer whose output lands in `cap`. Blocking is set in the constructor; a test then
// selects the compression, calls open(), put() and kovo_write_close(). The destructor finishes the
// handle even when an ASSERT leaves the test early, so the struct must not be copied.
struct RawWriter {
  Capture cap;
  struct kovo *a = kovo_write_new();
  RawWriter(int block, int last_block) {
    kovo_write_set_bytes_per_block(a, block);
    kovo_write_set_bytes_in_last_block(a, last_block);
  }
  ~RawWriter() { kovo_write_finish(a); }
  kovo_write *w() { return reinterpret_cast<kovo_write *>(a); }
  int open() { return kovo_test::open_capture(a, &cap); }
  // Calls the stage directly, with no archive format in between, so the uncompressed stream is
  // exactly the bytes of `s`. Use it only after open() has succeeded.
  int put(const std::string &s) { return w()->compressor.write(w(), s.data(), s.size()); }
};

// Repeatable bytes that barely compress, so the output stays about as long as the input and fills
// many blocks. The top byte of each state is taken because the low bits of such a generator repeat
// quickly. The first state is 1178692198, which gives 70, or 'F'.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 99;
  for (auto &c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

} // namespace

TEST(WriteBzip2, TarThroughBzip2IsReadByBzip2AndGnuTar) {
  if (!kovo_test::have_peer("bzip2") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(dir / "a.tar.bz2", files, kovo_write_set_compression_bzip2));
  EXPECT_EQ("BZh9", kovo_test::read_file(dir / "a.tar.bz2").substr(0, 4));
  kovo_filter_test::expect_tar_peer_reads(dir, dir / "a.tar.bz2", "bzip2 -dc", files);
  kovo_filter_test::expect_library_reads(dir / "a.tar.bz2", files, "bzip2");
}

TEST(WriteBzip2, BlocksAndLastBlockRule) {
  const std::string payload = noise(30000);
  struct Case {
    int block, last;
  };
  // A `last` of -1 asks for a full final block. With 512 and 100, the final write may be 100, 200,
  // 300, 400, 500 or the whole 512 bytes.
  for (const Case c : {Case{1, 1}, Case{7, -1}, Case{512, 1}, Case{512, 100}, Case{10240, -1}, Case{10240, 1}}) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " last " + std::to_string(c.last));
    RawWriter w(c.block, c.last);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    EXPECT_EQ(KOVO_COMPRESSION_BZIP2, kovo_compression(w.a));
    EXPECT_STREQ("bzip2", kovo_compression_name(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    ASSERT_FALSE(w.cap.writes.empty());
    for (size_t i = 0; i + 1 < w.cap.writes.size(); ++i) EXPECT_EQ(static_cast<size_t>(c.block), w.cap.writes[i]);
    const size_t last = w.cap.writes.back();
    if (c.last > 0)
      EXPECT_TRUE(last % static_cast<size_t>(c.last) == 0 || last == static_cast<size_t>(c.block)) << last;
    else
      EXPECT_EQ(static_cast<size_t>(c.block), last);
    EXPECT_EQ(static_cast<int64_t>(payload.size()), kovo_position_uncompressed(w.a));
    // The compressed position has to include the padding of the last block, since the captured
    // bytes do.
    EXPECT_EQ(static_cast<int64_t>(w.cap.bytes.size()), kovo_position_compressed(w.a));
    if (!kovo_test::have_peer("bzip2")) return;
    int st = -1;
    // bzip2 ignores trailing zeros after the stream with a warning.
    EXPECT_EQ(payload, bunzip(w.cap.bytes, &st));
    EXPECT_EQ(0, st);
  }
}

TEST(WriteBzip2, EmptyStreamAndPadding) {
  {
    // Nothing is put, yet close must still emit a valid empty stream, padded to one full block.
    RawWriter w(10240, -1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    ASSERT_EQ(1u, w.cap.writes.size());
    EXPECT_EQ(10240u, w.cap.writes[0]);
    if (kovo_test::have_peer("bzip2")) {
      int st = -1;
      EXPECT_EQ("", bunzip(w.cap.bytes, &st));
      EXPECT_EQ(0, st);
    }
  }
  {
    RawWriter w(512, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    // This padding goes in before compression, so it survives decoding: 1000 bytes round up to two
    // 512-byte blocks, 1024, which adds 24 zeros.
    w.w()->pad_uncompressed = 1;
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(std::string(1000, 'y')));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    if (kovo_test::have_peer("bzip2")) {
      int st = -1;
      EXPECT_EQ(std::string(1000, 'y') + std::string(24, '\0'), bunzip(w.cap.bytes, &st));
      EXPECT_EQ(0, st);
    }
  }
}

TEST(WriteBzip2, CompressionLevelOption) {
  struct Case {
    const char *opts;
    int want; // KOVO_OK or KOVO_WARN
    // Fourth byte of the stream header, the level as an ASCII digit.
    char block_digit;
  };
  // Level 0 is accepted and written as 1. The values 12 and z and the negated key give a warning
  // and leave the default 9. A key addressed to gzip is no error here and changes nothing.
  for (const Case c : {Case{nullptr, KOVO_OK, '9'}, Case{"compression-level=1", KOVO_OK, '1'},
                       Case{"compression-level=0", KOVO_OK, '1'}, Case{"bzip2:compression-level=5", KOVO_OK, '5'},
                       Case{"compression-level=12", KOVO_WARN, '9'}, Case{"compression-level=z", KOVO_WARN, '9'},
                       Case{"!compression-level", KOVO_WARN, '9'}, Case{"gzip:compression-level=1", KOVO_OK, '9'}}) {
    SCOPED_TRACE(c.opts ? c.opts : "(none)");
    RawWriter w(10240, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    if (c.opts != nullptr) {
      EXPECT_EQ(c.want, kovo_write_set_compressor_options(w.a, c.opts));
    }
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put("some data"));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    EXPECT_EQ(std::string("BZh") + c.block_digit, w.cap.bytes.substr(0, 4));
  }
}

TEST(WriteBzip2, Failures) {
  {
    // Unblocked output has no block to collect in.
    RawWriter w(0, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    EXPECT_EQ(KOVO_FATAL, w.open());
    EXPECT_STREQ("Bzip2 compressor requires a non-zero block size", kovo_error_string(w.a));
    EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
  }
  {
    RawWriter w(512, 1);
    w.cap.fail_after = 512;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    // Level 1 works in blocks of 100k, so 300000 bytes span several and output can start before
    // close.
    ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, "compression-level=1"));
    ASSERT_EQ(KOVO_OK, w.open());
    const int r = w.put(noise(300000));
    const int c = kovo_write_close(w.a);
    // Either put or close may be the call that meets the refusal. The minimum accepts both,
    // counting on KOVO_FATAL being numerically below KOVO_OK.
    EXPECT_EQ(KOVO_FATAL, std::min(r, c));
    EXPECT_STREQ("capture client refused the write", kovo_error_string(w.a));
  }
  {
    RawWriter w(512, 1);
    // A 512-byte block now takes seven client calls, six of 77 bytes and one of 50, so the unsent
    // rest must be offered again without loss or repetition.
    w.cap.max_per_call = 77;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_bzip2(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    const std::string payload = noise(20000);
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    if (kovo_test::have_peer("bzip2")) {
      int st = -1;
      EXPECT_EQ(payload, bunzip(w.cap.bytes, &st));
    }
  }
}
