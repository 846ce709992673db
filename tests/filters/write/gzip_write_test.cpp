// gzip write stage: archives read back by gzip and GNU tar, the option key,
// the blocking of the output and the last-block rule, padding of the
// uncompressed stream, and failures.
#include "lib/kovo_filter_test.h"
#include "write/write_private.h"

#include <ctime>
#include <memory>

using kovo_filter_test::File;
using kovo_test::Capture;
using kovo_test::TempDir;

namespace {

std::string gunzip(const std::string &gz, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in.gz", gz);
  return kovo_test::run("gzip -dc < '" + (d / "in.gz") + "'", status);
}

// Writes `payload` straight into the stage of an opened writer (no format),
// so the uncompressed stream is exactly those bytes.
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
  int put(const std::string &s) { return w()->compressor.write(w(), s.data(), s.size()); }
};

} // namespace

TEST(WriteGzip, TarThroughGzipIsReadByGzipAndGnuTar) {
  if (!kovo_test::have_peer("gzip") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(dir / "a.tar.gz", files, kovo_write_set_compression_gzip));
  const std::string gz = kovo_test::read_file(dir / "a.tar.gz");
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(std::string("\x1f\x8b\x08\x00", 4), gz.substr(0, 4));
  EXPECT_EQ('\x03', gz[9]); // OS: Unix
  int st = -1;
  kovo_test::run("gzip -t '" + (dir / "a.tar.gz") + "'", &st);
  EXPECT_EQ(0, st) << "gzip -t rejects the member";
  kovo_filter_test::expect_tar_peer_reads(dir, dir / "a.tar.gz", "gzip -dc", files);
  kovo_filter_test::expect_library_reads(dir / "a.tar.gz", files, "gzip");
}

TEST(WriteGzip, HeaderAndTrailer) {
  RawWriter w(10240, 1);
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
  EXPECT_EQ(KOVO_COMPRESSION_GZIP, kovo_compression(w.a));
  EXPECT_STREQ("gzip", kovo_compression_name(w.a));
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  ASSERT_EQ(KOVO_OK, w.open());
  const std::string payload = "The quick brown fox jumps over the lazy dog";
  ASSERT_EQ(KOVO_OK, w.put(payload));
  ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
  const std::string &gz = w.cap.bytes;
  ASSERT_GE(gz.size(), 18u);
  auto le32 = [&](size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>(gz[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(gz[off + 3])) << 24;
  };
  const uint32_t mtime = le32(4);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, before + 5);
  EXPECT_EQ(0, gz[8]);
  EXPECT_EQ(0x414FA339u, le32(gz.size() - 8)); // CRC-32 of the payload
  EXPECT_EQ(payload.size(), le32(gz.size() - 4));
  EXPECT_EQ(static_cast<int64_t>(payload.size()), kovo_position_uncompressed(w.a));
  EXPECT_EQ(static_cast<int64_t>(gz.size()), kovo_position_compressed(w.a));
  if (!kovo_test::have_peer("gzip")) return;
  int st = -1;
  EXPECT_EQ(payload, gunzip(gz, &st));
  EXPECT_EQ(0, st);
}

// Every write but the last is one whole block; the last follows the rule:
// a full block by default, a multiple of bytes_in_last_block otherwise.
// Small blocks make the 8-byte trailer fall across block boundaries.
TEST(WriteGzip, BlocksAndLastBlockRule) {
  std::string payload;
  for (int i = 0; i < 300; ++i) payload += static_cast<char>('a' + (i * 7) % 26);
  struct Case {
    int block, last;
  };
  for (const Case c : {Case{10, -1}, Case{10, 1}, Case{11, 1}, Case{13, 1}, Case{17, 1}, Case{19, 4}, Case{64, 1},
                       Case{64, -1}, Case{512, 100}, Case{10240, -1}, Case{10240, 1}}) {
    for (int level : {0, 6}) {
      SCOPED_TRACE("block " + std::to_string(c.block) + " last " + std::to_string(c.last) + " level " +
                   std::to_string(level));
      RawWriter w(c.block, c.last);
      ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
      ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, ("compression-level=" + std::to_string(level)).c_str()));
      ASSERT_EQ(KOVO_OK, w.open());
      ASSERT_EQ(KOVO_OK, w.put(payload));
      ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
      ASSERT_FALSE(w.cap.writes.empty());
      for (size_t i = 0; i + 1 < w.cap.writes.size(); ++i) EXPECT_EQ(static_cast<size_t>(c.block), w.cap.writes[i]);
      const size_t last = w.cap.writes.back();
      if (c.last > 0) {
        EXPECT_TRUE(last % static_cast<size_t>(c.last) == 0 || last == static_cast<size_t>(c.block)) << last;
        EXPECT_LE(last, static_cast<size_t>(c.block));
      } else {
        EXPECT_EQ(static_cast<size_t>(c.block), last);
      }
      if (!kovo_test::have_peer("gzip")) return;
      int st = -1;
      // Zero padding after the member is tolerated by gzip with a warning
      // (status 2); the data must be intact either way.
      EXPECT_EQ(payload, gunzip(w.cap.bytes, &st));
      EXPECT_TRUE(st == 0 || (c.last <= 0 && st == 2)) << st;
    }
  }
}

TEST(WriteGzip, EmptyStreamIsACompleteMember) {
  for (int last : {-1, 1}) {
    SCOPED_TRACE(last);
    RawWriter w(10240, last);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    ASSERT_EQ(1u, w.cap.writes.size());
    EXPECT_EQ(last < 0 ? 10240u : 20u, w.cap.writes[0]); // header, empty final block, trailer
    if (!kovo_test::have_peer("gzip")) return;
    int st = -1;
    EXPECT_EQ("", gunzip(w.cap.bytes.substr(0, 20), &st));
    EXPECT_EQ(0, st);
  }
}

TEST(WriteGzip, PadUncompressedFillsTheLastUncompressedBlock) {
  RawWriter w(512, 1);
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
  w.w()->pad_uncompressed = 1;
  ASSERT_EQ(KOVO_OK, w.open());
  ASSERT_EQ(KOVO_OK, w.put(std::string(1000, 'x')));
  ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
  const std::string &gz = w.cap.bytes;
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(std::string("\x00\x04\x00\x00", 4), gz.substr(gz.size() - 4)); // ISIZE 1024
  if (!kovo_test::have_peer("gzip")) return;
  int st = -1;
  EXPECT_EQ(std::string(1000, 'x') + std::string(24, '\0'), gunzip(gz, &st));
  EXPECT_EQ(0, st);
}

TEST(WriteGzip, CompressionLevelOption) {
  std::string payload;
  for (int i = 0; i < 20000; ++i) payload += "abcabcabd"[i % 9];
  auto size_at = [&](const char *opts) {
    RawWriter w(10240, 1);
    EXPECT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    if (opts != nullptr) {
      EXPECT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, opts));
    }
    EXPECT_EQ(KOVO_OK, w.open());
    EXPECT_EQ(KOVO_OK, w.put(payload));
    EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
    return w.cap.bytes;
  };
  const std::string stored = size_at("compression-level=0");
  const std::string best = size_at("gzip:compression-level=9");
  // Level 0 is stored blocks: the output is larger than the input.
  EXPECT_GT(stored.size(), payload.size());
  EXPECT_LT(best.size(), payload.size() / 20);
  if (kovo_test::have_peer("gzip")) {
    int st = -1;
    EXPECT_EQ(payload, gunzip(stored, &st));
    EXPECT_EQ(payload, gunzip(best, &st));
  }

  // Rejected values leave the level as it was.
  for (const char *bad : {"compression-level=10", "!compression-level", "compression-level=x",
                          "compression-level=-1", "level=3"}) {
    SCOPED_TRACE(bad);
    RawWriter w(10240, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, "compression-level=0"));
    EXPECT_EQ(KOVO_WARN, kovo_write_set_compressor_options(w.a, bad));
    EXPECT_NE(nullptr, std::strstr(kovo_error_string(w.a), "Unsupported option ``"));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    EXPECT_EQ(stored.size(), w.cap.bytes.size());
  }
}

TEST(WriteGzip, Failures) {
  {
    RawWriter w(9, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    EXPECT_EQ(KOVO_FATAL, w.open());
    EXPECT_STREQ("GZip compressor requires a minimum 10 byte block size", kovo_error_string(w.a));
    EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
  }
  {
    // The client fails after the first block: the write fails, close too.
    // (On one thread the block goes out within the write that fills it.)
    RawWriter w(512, 1);
    w.cap.fail_after = 512;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, "compression-level=0,threads=1"));
    ASSERT_EQ(KOVO_OK, w.open());
    EXPECT_EQ(KOVO_FATAL, w.put(std::string(200000, 'q')));
    EXPECT_EQ(KOVO_FATAL, kovo_write_close(w.a));
    EXPECT_STREQ("capture client refused the write", kovo_error_string(w.a));
  }
  {
    // A client that takes a few bytes per call loses nothing.
    RawWriter w(512, 1);
    w.cap.max_per_call = 100;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(w.a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, "compression-level=0"));
    ASSERT_EQ(KOVO_OK, w.open());
    std::string payload;
    for (int i = 0; i < 5000; ++i) payload += static_cast<char>(i * 31);
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    if (kovo_test::have_peer("gzip")) {
      int st = -1;
      EXPECT_EQ(payload, gunzip(w.cap.bytes, &st));
      EXPECT_EQ(0, st);
    }
  }
  {
    // Selected, never opened: finish releases the settings quietly.
    struct kovo *a = kovo_write_new();
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(a)); // replaces the first
    EXPECT_EQ(KOVO_OK, kovo_write_finish(a));
  }
}
