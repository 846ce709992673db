// compress (LZW) write stage: streams decoded by ncompress's uncompress
// across the code-width changes and dictionary resets, a library-written
// tar read by GNU tar, blocking and the last-block rule, padding, and the
// empty stream.
#include "lib/kovo_filter_test.h"
#include "write/write_private.h"

using kovo_test::Capture;
using kovo_test::TempDir;

namespace {

std::string uncompress(const std::string &z, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in.Z", z);
  return kovo_test::run("uncompress -c < '" + (d / "in.Z") + "'", status);
}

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

std::string compress_with_library(const std::string &payload, size_t piece = 0,
                                  const char *options = nullptr) {
  RawWriter w(10240, 1);
  EXPECT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_write_set_options(w.a, options));
  }
  EXPECT_EQ(KOVO_OK, w.open());
  if (piece == 0) piece = payload.size() + 1;
  for (size_t off = 0; off < payload.size(); off += piece)
    EXPECT_EQ(KOVO_OK, w.put(payload.substr(off, piece)));
  EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
  EXPECT_EQ(static_cast<int64_t>(payload.size()), kovo_position_uncompressed(w.a));
  return w.cap.bytes;
}

std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto &c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Text over a small alphabet: it compresses well, and the dictionary keeps
// gaining until it is full.
std::string words(size_t n, uint32_t seed) {
  static const char *const w[] = {"alpha ",   "beta ", "gamma ", "delta\n",
                                  "epsilon ", "zeta ", "eta ",   "theta\n"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    s += w[(seed >> 28) & 7];
  }
  s.resize(n);
  return s;
}

} // namespace

TEST(WriteCompress, UncompressDecodesEveryWidthAndReset) {
  if (!kovo_test::have_peer("uncompress")) return;
  struct Case {
    std::string name;
    std::string payload;
    size_t piece; // write size; 0 for one write
  };
  std::vector<Case> cases = {
      {"one byte", "A", 0},
      {"two bytes", "AB", 0},
      {"repeat", std::string(5000, 'a'), 0},
      {"text by bytes", words(3000, 1), 1},
      {"text", words(200000, 2), 4096},
      // Random bytes add a code almost every byte: all widths up to 16
      // bits, then a full dictionary whose ratio never improves.
      {"noise", noise(400000, 3), 10000},
      // Good ratio, then noise: the check after the dictionary fills
      // sees the ratio drop and resets.
      {"text then noise", words(300000, 4) + noise(300000, 5), 65536},
      {"noise then text", noise(200000, 6) + words(400000, 7), 0},
  };
  // Around the first width change (256 codes at 9 bits): every code of a
  // distinct pair of bytes adds one dictionary entry.
  for (size_t n : {250, 255, 256, 257, 258, 511, 512, 513, 1030}) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 37) & 0xff), s += static_cast<char>(i >> 8);
    cases.push_back({"pairs " + std::to_string(n), s, 0});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string z = compress_with_library(c.payload, c.piece);
    ASSERT_GE(z.size(), 3u);
    EXPECT_EQ(std::string("\x1f\x9d\x90", 3), z.substr(0, 3));
    int st = -1;
    const std::string back = uncompress(z, &st);
    EXPECT_EQ(0, st);
    EXPECT_TRUE(back == c.payload) << "decoded " << back.size() << " bytes of " << c.payload.size();
  }
}

// Until the dictionary is full the encoder matches ncompress code for code:
// the same input gives the same bytes as "compress -c", through every width
// change. (Once it is full, ncompress counts its ratio check in whole reads
// and groups, so the resets may fall elsewhere; both decode alike.)
TEST(WriteCompress, SameBytesAsNcompressBeforeTheDictionaryFills) {
  if (!kovo_test::have_peer("compress")) return;
  for (const std::string &payload :
       {words(100000, 8), noise(60000, 9), words(30000, 10) + noise(40000, 11)}) {
    TempDir d;
    kovo_test::write_file(d / "in", payload);
    int st = -1;
    // -f: write the stream even when it is no smaller (noise); status 2
    // still says so.
    const std::string theirs = kovo_test::run("compress -c -f < '" + (d / "in") + "'", &st);
    ASSERT_TRUE(st == 0 || st == 2) << st;
    const std::string ours = compress_with_library(payload);
    EXPECT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(theirs == ours);
  }
}

// Past the first block the stream is encoded on a worker beside the
// caller, block after block: the bytes are those of the caller's thread
// alone, through width changes and resets across block boundaries.
TEST(WriteCompress, TheWorkerWritesTheCallersBytes) {
  const std::string payload = words(700000, 15) + noise(300000, 16) + words(500000, 17);
  const std::string alone = compress_with_library(payload, 100000, "compress:threads=1");
  for (size_t piece : {size_t{0}, size_t{4096}, size_t{300001}}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(compress_with_library(payload, piece) == alone);
  }
  EXPECT_TRUE(compress_with_library(payload, 100000, "compress:threads=4") == alone);
  if (!kovo_test::have_peer("uncompress")) return;
  int st = -1;
  EXPECT_TRUE(uncompress(alone, &st) == payload);
  EXPECT_EQ(0, st);
}

TEST(WriteCompress, TarThroughCompressIsReadByGnuTar) {
  if (!kovo_test::have_peer("uncompress") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  ASSERT_EQ(KOVO_OK,
            kovo_filter_test::write_tar(dir / "a.tar.Z", files, kovo_write_set_compression_compress));
  kovo_filter_test::expect_tar_peer_reads(dir, dir / "a.tar.Z", "uncompress -c", files);
  kovo_filter_test::expect_library_reads(dir / "a.tar.Z", files, "compress (.Z)");
}

TEST(WriteCompress, EmptyStreamIsTheHeaderAlone) {
  RawWriter w(10240, 1);
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
  EXPECT_EQ(KOVO_COMPRESSION_COMPRESS, kovo_compression(w.a));
  EXPECT_STREQ("compress", kovo_compression_name(w.a));
  ASSERT_EQ(KOVO_OK, w.open());
  ASSERT_EQ(KOVO_OK, w.put(""));
  ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
  EXPECT_EQ(std::string("\x1f\x9d\x90", 3), w.cap.bytes);
  // The library's own compress reader sees an empty stream too.
  struct kovo *r = kovo_read_new();
  kovo_read_support_compression_all(r);
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory(r, w.cap.bytes.data(), w.cap.bytes.size()))
      << kovo_error_string(r);
  EXPECT_EQ(KOVO_COMPRESSION_COMPRESS, kovo_compression(r));
  int st_read = -1;
  EXPECT_EQ("", kovo_filter_test::drain(r, &st_read));
  EXPECT_EQ(KOVO_OK, st_read);
  kovo_read_finish(r);
  if (!kovo_test::have_peer("uncompress")) return;
  int st = -1;
  EXPECT_EQ("", uncompress(w.cap.bytes, &st));
  EXPECT_EQ(0, st);
}

TEST(WriteCompress, BlocksLastBlockAndPadding) {
  const std::string payload = noise(50000, 12);
  struct Case {
    int block, last;
  };
  for (const Case c : {Case{4, 1}, Case{5, -1}, Case{512, 1}, Case{512, 100}, Case{10240, -1}}) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " last " + std::to_string(c.last));
    RawWriter w(c.block, c.last);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    for (size_t i = 0; i + 1 < w.cap.writes.size(); ++i)
      EXPECT_EQ(static_cast<size_t>(c.block), w.cap.writes[i]);
    const size_t last = w.cap.writes.back();
    if (c.last > 0)
      EXPECT_TRUE(last % static_cast<size_t>(c.last) == 0 || last == static_cast<size_t>(c.block)) << last;
    else
      EXPECT_EQ(static_cast<size_t>(c.block), last);
    EXPECT_EQ(static_cast<int64_t>(w.cap.bytes.size()), kovo_position_compressed(w.a));
    if (c.last == 1 && kovo_test::have_peer("uncompress")) {
      int st = -1;
      EXPECT_TRUE(payload == uncompress(w.cap.bytes, &st));
      EXPECT_EQ(0, st);
    }
  }

  // pad_uncompressed: 1000 bytes with 512-byte blocks take 24 zeros more.
  RawWriter w(512, 1);
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
  w.w()->pad_uncompressed = 1;
  ASSERT_EQ(KOVO_OK, w.open());
  ASSERT_EQ(KOVO_OK, w.put(std::string(1000, 'z')));
  ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
  if (!kovo_test::have_peer("uncompress")) return;
  int st = -1;
  EXPECT_EQ(std::string(1000, 'z') + std::string(24, '\0'), uncompress(w.cap.bytes, &st));
  EXPECT_EQ(0, st);
}

TEST(WriteCompress, Failures) {
  {
    RawWriter w(3, 1);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
    EXPECT_EQ(KOVO_FATAL, w.open());
    EXPECT_STREQ("Can't write Compress header as single block", kovo_error_string(w.a));
    EXPECT_EQ(0, w.cap.opens); // refused before the client is opened
    EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
  }
  {
    RawWriter w(512, 1);
    w.cap.fail_after = 1024;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    // Input is encoded a block (256 KiB) at a time: the failure shows with
    // the first block's output.
    EXPECT_EQ(KOVO_FATAL, w.put(noise(300000, 13)));
    EXPECT_EQ(KOVO_FATAL, kovo_write_close(w.a));
    EXPECT_STREQ("capture client refused the write", kovo_error_string(w.a));
  }
  {
    RawWriter w(512, 1);
    w.cap.max_per_call = 100;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_compress(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    const std::string payload = noise(20000, 14);
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    if (kovo_test::have_peer("uncompress")) {
      int st = -1;
      EXPECT_TRUE(payload == uncompress(w.cap.bytes, &st));
    }
  }
}
