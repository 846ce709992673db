// Helpers for the xz, lzma, zstd and lz4 stage tests: each codec's library
// operations and peer commands in one record, running peers on byte
// strings, decoding through one read filter, and the write-stage tests all
// four stages share (read back by their peers and GNU tar, blocking and the
// last-block rule, uncompressed padding, options, failures), instantiated
// by each stage's own test file with KOVO_WRITE_STAGE_TESTS (after
// "using kovo_codec_test::WriteStage;").
#ifndef KOVO_CODEC_TEST_H_INCLUDED
#define KOVO_CODEC_TEST_H_INCLUDED

#include "lib/kovo_filter_test.h"
#include "write/write_private.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kovo_codec_test {

using kovo_test::Capture;
using kovo_test::TempDir;

struct Codec {
  const char *name;                  // compression name reported
  int code;                          // compression code reported
  int (*select)(struct kovo *);      // write stage
  int (*support)(struct kovo *);     // read filter
  std::string magic;                 // first bytes of the stage's output
  const char *peer;                  // the peer program
  const char *decode;                // peer command: stdin to stdout
  const char *test;                  // peer command that checks stdin
  std::vector<const char *> good_options;  // accepted by the write stage
  std::vector<const char *> bad_options;   // refused (KOVO_WARN)
};

// The four codecs.
inline Codec xz() {
  return {"xz", KOVO_COMPRESSION_XZ, kovo_write_set_compression_xz, kovo_read_support_compression_xz,
          std::string("\xfd" "7zXZ\0", 6), "xz", "xz -dc", "xz -t",
          {"compression-level=0", "compression-level=9", "xz:compression-level=1", "threads=2", "threads=0",
           "threads=1"},
          {"compression-level=10", "compression-level=", "compression-level=-1", "!compression-level", "threads=x",
           "threads=2000", "level=3"}};
}
inline Codec lzma() {
  return {"lzma", KOVO_COMPRESSION_LZMA, kovo_write_set_compression_lzma, kovo_read_support_compression_lzma,
          std::string("\x5d\0\0", 3), "xz", "xz --format=lzma --single-stream -dc",
          "xz --format=lzma --single-stream -t", {"compression-level=0", "compression-level=9"},
          {"compression-level=10", "threads=2"}};
}
inline Codec zstd() {
  return {"zstd", KOVO_COMPRESSION_ZSTD, kovo_write_set_compression_zstd, kovo_read_support_compression_zstd,
          "\x28\xb5\x2f\xfd", "zstd", "zstd -dc", "zstd -tq",
          {"compression-level=1", "compression-level=19", "zstd:threads=2", "threads=0"},
          {"compression-level=0", "compression-level=20", "threads=-1", "threads="}};
}
inline Codec lz4() {
  return {"lz4", KOVO_COMPRESSION_LZ4, kovo_write_set_compression_lz4, kovo_read_support_compression_lz4,
          "\x04\x22\x4d\x18", "lz4", "lz4 -dc", "lz4 -t",
          {"compression-level=1", "compression-level=3", "compression-level=12"},
          {"compression-level=0", "compression-level=13", "threads=2"}};
}

// Runs `cmd` (a shell command reading stdin) on `input`; the exit status
// goes to *status. Standard error is dropped.
inline std::string peer(const std::string &cmd, const std::string &input, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in", input);
  return kovo_test::run("(" + cmd + ") < '" + (d / "in") + "' 2>/dev/null", status);
}

// Runs `cmd` with the path of a file holding `input` appended (for peer
// commands that take no standard input, like "xz -l").
inline std::string peer_on_file(const std::string &cmd, const std::string &input, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in", input);
  return kovo_test::run(cmd + " '" + (d / "in") + "' 2>&1", status);
}

// Compressed by a peer command; a failure of the peer fails the test.
inline std::string made_by(const std::string &cmd, const std::string &input) {
  int st = -1;
  std::string out = peer(cmd, input, &st);
  EXPECT_EQ(0, st) << cmd;
  return out;
}

struct Decoded {
  int status = KOVO_OK;  // KOVO_OK at a clean end, else the first failure
  std::string out;
  std::string error;
  int code = -1;
};

// Reads every byte the filters `regs` make of `input`, served `block` bytes
// per read, after the filter options `options` (may be null).
inline Decoded decode(const std::vector<int (*)(struct kovo *)> &regs, const std::string &input,
                      size_t block = 10240, const char *options = nullptr) {
  Decoded d;
  struct kovo *a = kovo_read_new();
  for (auto r : regs) r(a);
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_read_set_options(a, options)) << kovo_error_string(a);
  }
  int st = kovo_read_open_memory2(a, input.data(), input.size(), block);
  if (st == KOVO_OK) {
    d.code = kovo_compression(a);
    d.out = kovo_filter_test::drain(a, &st);
  }
  d.status = st;
  if (st != KOVO_OK && kovo_error_string(a) != nullptr) d.error = kovo_error_string(a);
  kovo_read_finish(a);
  return d;
}

inline Decoded decode(int (*support)(struct kovo *), const std::string &input, size_t block = 10240,
                      const char *options = nullptr) {
  return decode(std::vector<int (*)(struct kovo *)>{support}, input, block, options);
}

// Text, runs and noise: compresses, but not uniformly.
inline std::string sample(size_t size, uint32_t seed = 7) {
  std::string s;
  s.reserve(size);
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    switch (x >> 30) {
    case 0:
      for (int i = 0; i < 50; ++i) s += "archive line " + std::to_string((x >> 8) % 1000 + i) + "\n";
      break;
    case 1:
      s.append(100 + (x >> 20) % 900, static_cast<char>('a' + (x >> 8) % 26));
      break;
    default:
      for (int i = 0; i < 400; ++i) {
        x = x * 1664525u + 1013904223u;
        s += static_cast<char>(x >> 24);
      }
      break;
    }
  }
  s.resize(size);
  return s;
}

// Each of `variants` (what a peer command made of `data`, by label)
// decodes to `data` through `support`, read in large and in 7-byte pieces,
// and the peer's own decoder agrees byte for byte.
inline void expect_decodes(int (*support)(struct kovo *), const std::string &decoder, const std::string &data,
                           const std::vector<std::pair<std::string, std::string>> &variants) {
  for (const auto &[label, bytes] : variants) {
    SCOPED_TRACE(label);
    for (const size_t block : {size_t{10240}, size_t{7}}) {
      const Decoded d = decode(support, bytes, block);
      EXPECT_EQ(KOVO_OK, d.status) << d.error;
      EXPECT_TRUE(d.out == data) << "block " << block << ": " << d.out.size() << " bytes decoded";
    }
    int st = -1;
    EXPECT_TRUE(peer(decoder, bytes, &st) == data);
  }
}

// Input cut anywhere after the first `from` bytes is truncated: KOVO_FATAL
// with "Truncated <label> input".
inline void expect_truncated(int (*support)(struct kovo *), const std::string &bytes, size_t from,
                             const char *label) {
  const std::string want = std::string("Truncated ") + label + " input";
  for (size_t cut = from; cut < bytes.size(); cut += std::max<size_t>(1, (bytes.size() - from) / 37)) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Decoded d = decode(support, bytes.substr(0, cut));
    EXPECT_EQ(KOVO_FATAL, d.status);
    EXPECT_EQ(want, d.error);
  }
}

// A writer on a capturing client with the given blocking.
struct RawWriter {
  Capture cap;
  struct kovo *a = kovo_write_new();
  RawWriter(int block, int last_block) {
    kovo_write_set_bytes_per_block(a, block);
    kovo_write_set_bytes_in_last_block(a, last_block);
  }
  ~RawWriter() { kovo_write_finish(a); }
  RawWriter(const RawWriter &) = delete;
  RawWriter &operator=(const RawWriter &) = delete;
  kovo_write *w() { return reinterpret_cast<kovo_write *>(a); }
  int open() { return kovo_test::open_capture(a, &cap); }
  int put(const std::string &s) { return w()->compressor.write(w(), s.data(), s.size()); }
};

// `data` through the codec's write stage with `options`, unpadded.
inline std::string compress(const Codec &c, const std::string &data, const char *options = nullptr) {
  RawWriter w(10240, 1);
  EXPECT_EQ(KOVO_OK, c.select(w.a));
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, options));
  }
  EXPECT_EQ(KOVO_OK, w.open()) << kovo_error_string(w.a);
  EXPECT_EQ(KOVO_OK, w.put(data));
  EXPECT_EQ(KOVO_OK, kovo_write_close(w.a)) << kovo_error_string(w.a);
  return w.cap.bytes;
}

inline void PrintTo(const Codec &c, std::ostream *os) { *os << c.name; }

// The write-stage tests shared by the four stages.
class WriteStage : public ::testing::TestWithParam<Codec> {};

inline void tar_read_by_peers(const Codec &c) {
  if (!kovo_test::have_peer(c.peer) || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  const std::string path = dir / "a.tar.c";
  ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(path, files, c.select));
  const std::string bytes = kovo_test::read_file(path);
  EXPECT_EQ(c.magic, bytes.substr(0, c.magic.size()));
  kovo_filter_test::expect_tar_peer_reads(dir, path, c.decode, files);
  int st = -1;
  peer(c.test, bytes, &st);
  EXPECT_EQ(0, st) << c.test;
  kovo_filter_test::expect_library_reads(path, files, c.name);
}

// Every write but the last is one whole block; the last follows the rule,
// and what the padding adds still decodes with the peer.
inline void blocks_and_last_block(const Codec &c) {
  const std::string payload = sample(70000);
  struct Case {
    int block, last;
  };
  for (const Case k : {Case{1, 1}, Case{7, -1}, Case{512, 1}, Case{512, 100}, Case{10240, -1}, Case{10240, 1},
                       Case{10240, 512}}) {
    SCOPED_TRACE("block " + std::to_string(k.block) + " last " + std::to_string(k.last));
    RawWriter w(k.block, k.last);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    EXPECT_EQ(c.code, kovo_compression(w.a));
    EXPECT_STREQ(c.name, kovo_compression_name(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a)) << kovo_error_string(w.a);
    ASSERT_FALSE(w.cap.writes.empty());
    for (size_t i = 0; i + 1 < w.cap.writes.size(); ++i) EXPECT_EQ(static_cast<size_t>(k.block), w.cap.writes[i]);
    const size_t last = w.cap.writes.back();
    if (k.last > 0)
      EXPECT_TRUE(last % static_cast<size_t>(k.last) == 0 || last == static_cast<size_t>(k.block)) << last;
    else
      EXPECT_EQ(static_cast<size_t>(k.block), last);
    EXPECT_EQ(static_cast<int64_t>(payload.size()), kovo_position_uncompressed(w.a));
    EXPECT_EQ(static_cast<int64_t>(w.cap.bytes.size()), kovo_position_compressed(w.a));
    const Decoded d = decode(c.support, w.cap.bytes);
    EXPECT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_TRUE(d.out == payload);
    if (!kovo_test::have_peer(c.peer)) continue;
    int st = -1;
    EXPECT_TRUE(peer(c.decode, w.cap.bytes, &st) == payload);
    EXPECT_EQ(0, st) << c.decode;
  }
}

inline void empty_and_padded(const Codec &c) {
  {
    RawWriter w(10240, -1);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    ASSERT_EQ(1u, w.cap.writes.size());
    EXPECT_EQ(10240u, w.cap.writes[0]);
    const Decoded d = decode(c.support, w.cap.bytes);
    EXPECT_EQ(KOVO_OK, d.status) << d.error;
    EXPECT_EQ("", d.out);
    if (kovo_test::have_peer(c.peer)) {
      int st = -1;
      EXPECT_EQ("", peer(c.decode, w.cap.bytes, &st));
      EXPECT_EQ(0, st);
    }
  }
  {
    // Formats that want whole blocks of uncompressed data get zeros.
    RawWriter w(512, 1);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    w.w()->pad_uncompressed = 1;
    ASSERT_EQ(KOVO_OK, w.open());
    ASSERT_EQ(KOVO_OK, w.put(std::string(1000, 'y')));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    EXPECT_EQ(1000, kovo_position_uncompressed(w.a));
    const Decoded d = decode(c.support, w.cap.bytes);
    EXPECT_EQ(std::string(1000, 'y') + std::string(24, '\0'), d.out);
  }
}

inline void options(const Codec &c) {
  const std::string data = sample(20000);
  for (const char *o : c.good_options) {
    SCOPED_TRACE(o);
    RawWriter w(10240, 1);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    EXPECT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, o)) << kovo_error_string(w.a);
    ASSERT_EQ(KOVO_OK, w.open()) << kovo_error_string(w.a);
    ASSERT_EQ(KOVO_OK, w.put(data));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    EXPECT_TRUE(decode(c.support, w.cap.bytes).out == data);
  }
  for (const char *o : c.bad_options) {
    SCOPED_TRACE(o);
    RawWriter w(10240, 1);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    EXPECT_EQ(KOVO_WARN, kovo_write_set_compressor_options(w.a, o));
  }
  // Options for another stage are not this one's.
  RawWriter w(10240, 1);
  ASSERT_EQ(KOVO_OK, c.select(w.a));
  EXPECT_EQ(KOVO_OK, kovo_write_set_compressor_options(w.a, "other:compression-level=1"));
}

inline void failures(const Codec &c) {
  {
    RawWriter w(0, 1);
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    EXPECT_EQ(KOVO_FATAL, w.open());
    EXPECT_EQ(std::string(c.name) + " compressor requires a non-zero block size", kovo_error_string(w.a));
    EXPECT_EQ(KOVO_OK, kovo_write_close(w.a));
  }
  {
    RawWriter w(512, 1);
    w.cap.fail_after = 512;
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    std::string noise;
    for (int i = 0; i < 8; ++i) noise += sample(100000, 100 + i);
    const int r = w.put(noise);
    const int e = kovo_write_close(w.a);
    EXPECT_EQ(KOVO_FATAL, std::min(r, e));
    EXPECT_STREQ("capture client refused the write", kovo_error_string(w.a));
  }
  {
    // A client that takes part of each block gets the rest next time.
    RawWriter w(512, 1);
    w.cap.max_per_call = 77;
    ASSERT_EQ(KOVO_OK, c.select(w.a));
    ASSERT_EQ(KOVO_OK, w.open());
    const std::string payload = sample(50000);
    ASSERT_EQ(KOVO_OK, w.put(payload));
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
    EXPECT_TRUE(decode(c.support, w.cap.bytes).out == payload);
  }
  {
    // Selected, never opened: finish releases the settings.
    struct kovo *a = kovo_write_new();
    ASSERT_EQ(KOVO_OK, c.select(a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(a));
    EXPECT_EQ(KOVO_OK, kovo_write_finish(a));
  }
}

#define KOVO_WRITE_STAGE_TESTS(prefix, ...)                                                    \
  TEST_P(WriteStage, TarReadByPeersAndGnuTar) {                               \
    kovo_codec_test::tar_read_by_peers(GetParam());                                             \
  }                                                                                             \
  TEST_P(WriteStage, BlocksAndLastBlockRule) {                                \
    kovo_codec_test::blocks_and_last_block(GetParam());                                         \
  }                                                                                             \
  TEST_P(WriteStage, EmptyStreamAndUncompressedPadding) {                     \
    kovo_codec_test::empty_and_padded(GetParam());                                              \
  }                                                                                             \
  TEST_P(WriteStage, Options) { kovo_codec_test::options(GetParam()); }      \
  TEST_P(WriteStage, Failures) { kovo_codec_test::failures(GetParam()); }    \
  INSTANTIATE_TEST_SUITE_P(prefix, WriteStage, ::testing::Values(__VA_ARGS__),                \
                           [](const auto &info) { return std::string(info.param.name); })

}  // namespace kovo_codec_test

#endif  // KOVO_CODEC_TEST_H_INCLUDED
