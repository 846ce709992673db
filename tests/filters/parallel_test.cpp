// The threaded stages: block-parallel gzip and bzip2 writing and zip
// entries compressed on workers (the bytes do not depend on the thread
// count, peers read them, the ratio stays that of serial zlib, failures
// stop every worker), the shared block
// engine's error path, and the decoding thread of the read chain (same
// data and same failures as decoding on the reader's thread, no thread
// left after close, a program stage started beside running workers), and
// bzip2 decoding on worker threads (bytes as bzip2 -dc gives them for
// peers' files and ours, chance magics joined away, corrupt and cut
// streams failing as serial decoding does, no thread left behind).
#include "lib/kovo_filter_test.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_zip_test.h"
#include "core/core_pool.h"
#include "read/read_private.h"
#include "write/write_blocks.h"
#include "write/write_private.h"

#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

using kovo_filter_test::ChildTest;
using kovo_filter_test::File;
using kovo_test::Capture;
using kovo_test::TempDir;

namespace {

// Entries of a /proc/self directory: the process's threads or descriptors.
size_t count_dir(const char *path) {
  size_t n = 0;
  if (DIR *d = opendir(path)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
// Sanitizer runtimes start a thread of their own with the first thread the
// program makes; one thread made and joined first keeps that out of the count.
size_t threads_now() {
  static const bool warm = [] {
    pthread_t t;
    if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) pthread_join(t, nullptr);
    return true;
  }();
  (void)warm;
  return count_dir("/proc/self/task");
}
size_t fds_now() { return count_dir("/proc/self/fd"); }

// The thread count once threads that were joined have left the process:
// pthread_join returns when a thread has finished, but the kernel may list
// it under /proc/self/task a moment longer (longer still under the
// sanitizers). Waits up to two seconds for the count to come down to
// `expected`, and returns the count then.
size_t threads_settled(size_t expected) {
  size_t n = threads_now();
  for (int i = 0; i < 200 && n > expected; ++i) {
    usleep(10000);
    n = threads_now();
  }
  return n;
}

// About `size` bytes of mixed text and noise, the same for every call.
std::string payload(size_t size) {
  std::string s;
  uint32_t x = 7;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    if ((x >> 28) < 11) {
      s += "record " + std::to_string(x >> 12) + " of the stream, some words repeat\n";
    } else {
      for (int i = 0; i < 64; ++i) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>(x >> 23);
      }
    }
  }
  s.resize(size);
  return s;
}

// The stage alone, fed `data` in uneven pieces; returns what the client got.
std::string compress(int (*select)(struct kovo *), const std::string &options, const std::string &data,
                     int *status = nullptr) {
  Capture cap;
  struct kovo *a = kovo_write_new();
  kovo_write_set_bytes_per_block(a, 10240);
  kovo_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(KOVO_OK, select(a));
  EXPECT_EQ(KOVO_OK, kovo_write_set_compressor_options(a, options.c_str())) << options;
  EXPECT_EQ(KOVO_OK, kovo_test::open_capture(a, &cap));
  auto *w = reinterpret_cast<kovo_write *>(a);
  int r = KOVO_OK;
  for (size_t at = 0, step = 1; at < data.size() && r == KOVO_OK; at += step, step = step * 3 + 1) {
    step = std::min(step, data.size() - at);
    r = w->compressor.write(w, data.data() + at, step);
  }
  const int rc = kovo_write_close(a);
  if (status != nullptr) *status = r != KOVO_OK ? r : rc;
  kovo_write_finish(a);
  return cap.bytes;
}

std::string without_mtime(std::string gz) {
  if (gz.size() >= 8) gz.replace(4, 4, 4, '\0');
  return gz;
}

std::string peer_decode(const TempDir &d, const std::string &cmd, const std::string &data, int *st) {
  kovo_test::write_file(d / "in", data);
  return kovo_test::run(cmd + " < '" + (d / "in") + "'", st);
}

// The library reading `data` back through every filter, as raw bytes.
std::string library_decode(const std::string &data, const char *options, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in", data);
  struct kovo *a = kovo_read_new();
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_read_set_options(a, options));
  }
  std::string out;
  *status = kovo_read_open_filename(a, (d / "in").c_str(), 10240);
  if (*status == KOVO_OK) out = kovo_filter_test::drain(a, status);
  kovo_read_finish(a);
  return out;
}

} // namespace

TEST(ParallelGzip, SameBytesForAnyThreadCountAndPeersReadThem) {
  const std::string data = payload(900 * 1024 + 17); // several blocks and a short last one
  const std::string one = compress(kovo_write_set_compression_gzip, "threads=1", data);
  for (const char *t : {"threads=2", "threads=8"})
    EXPECT_TRUE(without_mtime(one) == without_mtime(compress(kovo_write_set_compression_gzip, t, data))) << t;

  TempDir d;
  int st = -1;
  for (const char *peer : {"gzip -dc", "pigz -dc"}) {
    if (!kovo_test::have_peer(peer == std::string("gzip -dc") ? "gzip" : "pigz")) continue;
    EXPECT_TRUE(data == peer_decode(d, peer, one, &st)) << peer;
    EXPECT_EQ(0, st) << peer;
  }
  kovo_test::write_file(d / "a.gz", one);
  for (const char *check : {"gzip -t", "pigz -t"}) {
    kovo_test::run(std::string(check) + " '" + (d / "a.gz") + "'", &st);
    EXPECT_EQ(0, st) << check;
  }
  kovo_test::write_file(d / "plain", data);
  const std::string py = kovo_test::run("python3 -c \"import gzip,sys; "
                                        "print(gzip.open(sys.argv[1]).read() == open(sys.argv[2],'rb').read())\" '" +
                                        (d / "a.gz") + "' '" + (d / "plain") + "'");
  EXPECT_EQ("True\n", py) << "Python's gzip module";
  EXPECT_TRUE(data == library_decode(one, nullptr, &st));
  EXPECT_EQ(KOVO_OK, st);
}

TEST(ParallelGzip, RatioStaysWithinOnePercentOfSerialZlib) {
  std::string text;
  for (int i = 0; text.size() < 1500 * 1024; ++i)
    text += "entry " + std::to_string(i * 7919 % 100003) + " path/to/some/file_" + std::to_string(i % 977) + ".txt\n";
  for (const int level : {1, 6, 9}) {
    z_stream s{};
    ASSERT_EQ(Z_OK, deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY));
    std::string serial(deflateBound(&s, text.size()), '\0');
    s.next_in = reinterpret_cast<Bytef *>(text.data());
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef *>(serial.data());
    s.avail_out = static_cast<uInt>(serial.size());
    ASSERT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    const double serial_size = static_cast<double>(s.total_out + 18);
    deflateEnd(&s);
    const std::string ours =
        compress(kovo_write_set_compression_gzip, "threads=4,compression-level=" + std::to_string(level), text);
    EXPECT_LE(static_cast<double>(ours.size()), serial_size * 1.01) << "level " << level;
  }
}

TEST(ParallelGzip, EmptyInputIsOneCompleteMember) {
  const std::string gz = compress(kovo_write_set_compression_gzip, "threads=4", "");
  int st = -1;
  EXPECT_EQ("", library_decode(gz, nullptr, &st));
  EXPECT_EQ(KOVO_OK, st);
  TempDir d;
  EXPECT_EQ("", peer_decode(d, "gzip -dc", gz, &st));
  EXPECT_EQ(0, st);
}

TEST(ParallelBzip2, SameBytesForAnyThreadCountStreamsFollowEachOther) {
  // Level 1: 100 kB blocks, so a small input makes several streams.
  const std::string data = payload(450 * 1000 + 5);
  const std::string one = compress(kovo_write_set_compression_bzip2, "threads=1,compression-level=1", data);
  for (const char *t : {"threads=2,compression-level=1", "threads=8,compression-level=1"})
    EXPECT_TRUE(one == compress(kovo_write_set_compression_bzip2, t, data)) << t;
  size_t streams = 0;
  for (size_t at = one.find("BZh1"); at != std::string::npos; at = one.find("BZh1", at + 1)) ++streams;
  EXPECT_GE(streams, 5u);

  TempDir d;
  int st = -1;
  EXPECT_TRUE(data == peer_decode(d, "bzip2 -dc", one, &st));
  EXPECT_EQ(0, st);
  kovo_test::write_file(d / "a.bz2", one);
  kovo_test::run("bzip2 -t '" + (d / "a.bz2") + "'", &st);
  EXPECT_EQ(0, st);
  EXPECT_TRUE(data == library_decode(one, nullptr, &st));
  EXPECT_EQ(KOVO_OK, st);
  // An empty input is still a stream.
  const std::string empty = compress(kovo_write_set_compression_bzip2, "threads=3", "");
  EXPECT_EQ("", peer_decode(d, "bzip2 -dc", empty, &st));
  EXPECT_EQ(0, st);
}

TEST(ParallelStages, ThreadOptionIsChecked) {
  for (auto select : {kovo_write_set_compression_gzip, kovo_write_set_compression_bzip2}) {
    struct kovo *a = kovo_write_new();
    ASSERT_EQ(KOVO_OK, select(a));
    auto *w = reinterpret_cast<kovo_write *>(a);
    EXPECT_EQ(KOVO_OK, w->compressor.options(w, "threads", "3"));
    for (const char *bad : {"0", "", "x", "-1", "99999"})
      EXPECT_GT(KOVO_OK, w->compressor.options(w, "threads", bad)) << bad;
    EXPECT_GT(KOVO_OK, w->compressor.options(w, "threads", nullptr));
    kovo_write_finish(a);
  }
}

TEST(ParallelStages, ClientFailureStopsEveryWorkerAndLeavesNoDescriptor) {
  const size_t threads_before = threads_now();
  const size_t fds_before = fds_now();
  const std::string data = payload(3 * 1024 * 1024);
  for (auto select : {kovo_write_set_compression_gzip, kovo_write_set_compression_bzip2}) {
    for (const char *opts : {"threads=1,compression-level=1", "threads=6,compression-level=1"}) {
      Capture cap;
      cap.fail_after = 30000;
      struct kovo *a = kovo_write_new();
      kovo_write_set_bytes_per_block(a, 10240);
      ASSERT_EQ(KOVO_OK, select(a));
      ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(a, opts));
      ASSERT_EQ(KOVO_OK, kovo_test::open_capture(a, &cap));
      auto *w = reinterpret_cast<kovo_write *>(a);
      int r = KOVO_OK;
      for (size_t at = 0; at < data.size() && r == KOVO_OK; at += 65536)
        r = w->compressor.write(w, data.data() + at, std::min<size_t>(65536, data.size() - at));
      // The failure shows on a write (or at the latest on close), with the
      // client's own message, and later calls keep failing.
      const int rc = kovo_write_close(a);
      EXPECT_TRUE(r == KOVO_FATAL || rc == KOVO_FATAL) << opts;
      EXPECT_EQ(KOVO_FATAL, rc) << opts;
      EXPECT_STREQ("capture client refused the write", kovo_error_string(a)) << opts;
      EXPECT_EQ(threads_before, threads_settled(threads_before)) << "a worker is still running after close (" << opts << ")";
      kovo_write_finish(a);
    }
  }
  EXPECT_EQ(fds_before, fds_now());
}

namespace {
// A codec that copies its blocks and fails those starting with 'X'.
struct failing_codec final : kovo_block_codec {
  void compress(unsigned, kovo_block_job &job) override {
    job.out.assign(job.in.data(), job.in.size());
    if (!job.in.empty() && job.in.data()[0] == 'X') job.status = 42;
  }
};
void report42(struct kovo_write *a, const kovo_block_job &job) {
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "block failed with %d", job.status);
}
} // namespace

TEST(ParallelStages, WorkerFailureSurfacesOnALaterCall) {
  const size_t threads_before = threads_now();
  for (unsigned threads : {1u, 4u}) {
    Capture cap;
    struct kovo *a = kovo_write_new();
    kovo_write_set_bytes_per_block(a, 512);
    ASSERT_EQ(KOVO_OK, kovo_test::open_capture(a, &cap));
    auto *w = reinterpret_cast<kovo_write *>(a);
    failing_codec codec;
    {
      kovo_write_blocks blocks;
      blocks.report = report42;
      ASSERT_TRUE(blocks.open(&codec, threads, 1000, 0, 512));
      const std::string good(1000, 'a');
      const std::string bad(1000, 'X');
      EXPECT_EQ(KOVO_OK, blocks.add(w, good.data(), good.size()));
      EXPECT_EQ(KOVO_OK, blocks.add(w, good.data(), good.size()));
      // The bad block is queued by the call after it is filled; its
      // failure is reported by that call or a later one, never lost.
      int r = blocks.add(w, bad.data(), bad.size());
      for (int i = 0; i < 20 && r == KOVO_OK; ++i) r = blocks.add(w, good.data(), good.size());
      if (r == KOVO_OK) r = blocks.finish_input(w, false);
      EXPECT_EQ(KOVO_FATAL, r) << threads;
      EXPECT_STREQ("block failed with 42", kovo_error_string(a)) << threads;
      EXPECT_EQ(KOVO_FATAL, blocks.add(w, good.data(), good.size()));
      EXPECT_EQ(threads_before, threads_settled(threads_before)) << "the failure stopped the workers";
      // Output before the failed block went out in order.
      EXPECT_EQ(std::string(2000, 'a').substr(0, cap.bytes.size()), cap.bytes.substr(0, 2000));
    }
    kovo_write_finish(a);
  }
}

namespace {
struct ZipMember {
  std::string path;
  std::string data;
  int64_t declared = -1; // -1: the data's size; more: the rest is zeros
  bool store = false;
  bool dir = false;
};

// Several blocks deflated, a directory, a stored entry of several blocks,
// one declared far longer than written, an empty file, many small ones.
std::vector<ZipMember> zip_members() {
  std::vector<ZipMember> m;
  m.push_back({"big.txt", payload(900 * 1024 + 17)});
  m.push_back({"dir", "", -1, false, true});
  m.push_back({"stored.bin", payload(300 * 1024 + 5), -1, true});
  m.push_back({"short", "abc", 400 * 1024});
  m.push_back({"empty", ""});
  for (int i = 0; i < 300; ++i) m.push_back({"s/" + std::to_string(i), payload(100 + i * 53).substr(i % 90)});
  return m;
}

// A zip archive of `members` written with the format options `options`,
// data in uneven pieces. `threads_open` gets the process's thread count
// just before the close.
std::string write_zip(const std::string &options, const std::vector<ZipMember> &members, Capture *cap,
                      int *status, size_t *threads_open = nullptr) {
  struct kovo *a = kovo_write_new();
  kovo_write_set_bytes_per_block(a, 10240);
  kovo_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_zip(a));
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_options(a, options.c_str())) << options;
  EXPECT_EQ(KOVO_OK, kovo_test::open_capture(a, cap));
  auto *w = reinterpret_cast<kovo_write *>(a);
  int r = KOVO_OK;
  for (const ZipMember &m : members) {
    // The method applies to the headers that follow it.
    w->format_ops->options(w, "compression", m.store ? "store" : "deflate");
    kovo_entry *e = kovo_test::make_entry(m.path.c_str(), m.dir ? KOVO_FILETYPE_DIR : KOVO_FILETYPE_REG,
                                          m.dir ? 0755 : 0644,
                                          m.declared >= 0 ? m.declared : static_cast<int64_t>(m.data.size()));
    kovo_entry_set_mtime(e, 1700000000, 0);
    r = kovo_write_header(a, e);
    kovo_entry_free(e);
    for (size_t at = 0, step = 1; r == KOVO_OK && at < m.data.size(); at += step, step = step * 3 + 1) {
      step = std::min(step, m.data.size() - at);
      const ssize_t n = kovo_write_data(a, m.data.data() + at, step);
      if (n < 0) r = static_cast<int>(n);
    }
    if (r != KOVO_OK) break;
  }
  if (threads_open != nullptr) *threads_open = threads_now();
  const int rc = kovo_write_close(a);
  *status = r != KOVO_OK ? r : rc;
  kovo_write_finish(a);
  return cap->bytes;
}

// "name size crc" of every member's data, as Python's zipfile reads it
// after its own check (testzip prints None).
std::string expected_listing(const std::vector<ZipMember> &members) {
  std::string s = "None\n";
  char crc[16];
  for (const ZipMember &m : members) {
    std::string data = m.data;
    if (m.declared > static_cast<int64_t>(data.size())) data.resize(static_cast<size_t>(m.declared), '\0');
    std::snprintf(crc, sizeof crc, "%08x", kovo_zip_test::crc(data));
    s += (m.dir ? m.path + "/" : m.path) + " " + std::to_string(data.size()) + " " + crc + "\n";
  }
  return s;
}
} // namespace

TEST(ParallelZip, SameBytesForAnyThreadCountAndPeersReadThem) {
  const std::vector<ZipMember> members = zip_members();
  const size_t before = threads_now();
  std::string archives[3];
  const char *options[3] = {"zip:threads=1", "zip:threads=2", "zip:threads=8"};
  for (int i = 0; i < 3; ++i) {
    Capture cap;
    int st = -1;
    size_t open_threads = 0;
    archives[i] = write_zip(options[i], members, &cap, &st, &open_threads);
    EXPECT_EQ(KOVO_OK, st) << options[i];
    if (i == 0) {
      EXPECT_EQ(before, open_threads) << "threads=1 started a thread";
    }
    EXPECT_TRUE(archives[0] == archives[i]) << options[i] << " changed the bytes";
    EXPECT_EQ(before, threads_settled(before)) << "a worker outlived the close (" << options[i] << ")";
  }

  TempDir d;
  const std::string path = d / "a.zip";
  kovo_test::write_file(path, archives[2]);
  int st = -1;
  const std::string py = kovo_test::run("python3 -c \"import zipfile,zlib,sys;z=zipfile.ZipFile(sys.argv[1]);"
                                        "print(z.testzip());[print(i.filename,len(d),'%08x'%zlib.crc32(d)) "
                                        "for i in z.infolist() for d in [z.read(i)]]\" '" +
                                        path + "' 2>&1");
  EXPECT_TRUE(expected_listing(members) == py) << "Python's zipfile:\n" << py.substr(0, 2000);
  for (const char *peer : {"unzip -tq", "7z t"}) {
    if (!kovo_test::have_peer(std::string(peer).substr(0, std::string(peer).find(' ')))) continue;
    const std::string out = kovo_test::run(std::string(peer) + " '" + path + "' 2>&1", &st);
    EXPECT_EQ(0, st) << peer << ": " << out;
  }
  // Info-ZIP extracts the big entry as it was.
  if (kovo_test::have_peer("unzip")) {
    EXPECT_TRUE(members[0].data == kovo_test::run("unzip -p '" + path + "' big.txt")) << "unzip -p big.txt";
  }
}

// An entry of one block is one ordinary deflate stream, the bytes serial
// zlib makes; a large one stays within 1 % of serial zlib's size.
TEST(ParallelZip, RatioStaysWithinOnePercentOfSerialZlib) {
  std::string text;
  for (int i = 0; text.size() < 1500 * 1024; ++i)
    text += "entry " + std::to_string(i * 7919 % 100003) + " path/to/some/file_" + std::to_string(i % 977) + ".txt\n";
  const std::string small = text.substr(0, 100 * 1024);
  const std::string *const inputs[] = {&small, &text};
  for (const std::string *data : inputs) {
    Capture cap;
    int st = -1;
    const std::string zip = write_zip("zip:threads=4", {{"f", *data}}, &cap, &st);
    ASSERT_EQ(KOVO_OK, st);
    const std::string serial = kovo_zip_test::deflate_raw(*data);
    // Local header, data, descriptor, central record, end record.
    const size_t compressed = zip.size() - (30 + 1 + 25) - 16 - (46 + 1 + 13) - 22;
    if (data == &small) {
      EXPECT_TRUE(zip.substr(30 + 1 + 25, compressed) == serial) << "one block is serial zlib's stream";
    } else {
      EXPECT_LE(static_cast<double>(compressed), static_cast<double>(serial.size()) * 1.01);
    }
  }
}

// The client fails part way: the failure shows on a later call with the
// client's message, every later call fails, and no worker or descriptor
// is left once the handle is closed.
TEST(ParallelZip, ClientFailureStopsEveryWorker) {
  const size_t threads_before = threads_now();
  const size_t fds_before = fds_now();
  std::vector<ZipMember> members;
  for (int i = 0; i < 40; ++i) members.push_back({"f" + std::to_string(i), payload(150000 + i * 1000)});
  for (const char *opts : {"zip:threads=1", "zip:threads=6"}) {
    SCOPED_TRACE(opts);
    Capture cap;
    cap.fail_after = 700000;
    struct kovo *a = kovo_write_new();
    kovo_write_set_bytes_per_block(a, 10240);
    ASSERT_EQ(KOVO_OK, kovo_write_set_format_zip(a));
    ASSERT_EQ(KOVO_OK, kovo_write_set_format_options(a, opts));
    ASSERT_EQ(KOVO_OK, kovo_test::open_capture(a, &cap));
    int r = KOVO_OK;
    for (size_t i = 0; i < members.size() && r == KOVO_OK; ++i) {
      kovo_entry *e = kovo_test::make_entry(members[i].path.c_str(), KOVO_FILETYPE_REG, 0644,
                                            static_cast<int64_t>(members[i].data.size()));
      r = kovo_write_header(a, e);
      kovo_entry_free(e);
      if (r == KOVO_OK) {
        const ssize_t n = kovo_write_data(a, members[i].data.data(), members[i].data.size());
        if (n < 0) r = static_cast<int>(n);
      }
    }
    EXPECT_EQ(KOVO_FATAL, r) << "the failure was not reported before close";
    EXPECT_STREQ("capture client refused the write", kovo_error_string(a));
    kovo_entry *e = kovo_test::make_entry("after", KOVO_FILETYPE_REG, 0644, 1);
    EXPECT_EQ(KOVO_FATAL, kovo_write_header(a, e));
    kovo_entry_free(e);
    EXPECT_EQ(KOVO_FATAL, kovo_write_close(a));
    EXPECT_STREQ("capture client refused the write", kovo_error_string(a));
    EXPECT_EQ(threads_before, threads_settled(threads_before)) << "a worker is still running after close";
    kovo_write_finish(a);
  }
  EXPECT_EQ(fds_before, fds_now());
}

TEST(ParallelZip, ThreadOptionIsChecked) {
  struct kovo *a = kovo_write_new();
  ASSERT_EQ(KOVO_OK, kovo_write_set_format_zip(a));
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_options(a, "zip:threads=3"));
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_options(a, "threads=1024"));
  const struct {
    const char *option;
    const char *message;
  } bad[] = {
      {"zip:threads=0", "Unsupported option ``threads''"},   {"zip:threads=x", "Unsupported option ``threads''"},
      {"zip:threads=-1", "Unsupported option ``threads''"},  {"zip:threads=99999", "Unsupported option ``threads''"},
      {"zip:threads=", "Malformed options string."},
  };
  for (const auto &c : bad) {
    EXPECT_EQ(KOVO_WARN, kovo_write_set_format_options(a, c.option)) << c.option;
    EXPECT_STREQ(c.message, kovo_error_string(a)) << c.option;
  }
  kovo_write_finish(a);
}

// A program stage forks and runs its child while parallel workers are alive
// in the same process.
TEST_F(ChildTest, ProgramStageBesideRunningWorkers) {
  if (!kovo_test::have_peer("bzip2") || !kovo_test::have_peer("gzip")) return;
  const std::string data = payload(2 * 1024 * 1024);
  Capture gz_cap, prog_cap;
  struct kovo *g = kovo_write_new();
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_gzip(g));
  ASSERT_EQ(KOVO_OK, kovo_write_set_compressor_options(g, "threads=4"));
  kovo_write_set_bytes_in_last_block(g, 1);
  ASSERT_EQ(KOVO_OK, kovo_test::open_capture(g, &gz_cap));
  auto *gw = reinterpret_cast<kovo_write *>(g);
  ASSERT_EQ(KOVO_OK, gw->compressor.write(gw, data.data(), data.size() / 2));

  struct kovo *p = kovo_write_new();
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(p, "bzip2"));
  kovo_write_set_bytes_in_last_block(p, 1);
  ASSERT_EQ(KOVO_OK, kovo_test::open_capture(p, &prog_cap)) << kovo_error_string(p);
  auto *pw = reinterpret_cast<kovo_write *>(p);
  ASSERT_EQ(KOVO_OK, pw->compressor.write(pw, data.data(), data.size()));
  ASSERT_EQ(KOVO_OK, gw->compressor.write(gw, data.data() + data.size() / 2, data.size() - data.size() / 2));
  EXPECT_EQ(KOVO_OK, kovo_write_close(p)) << kovo_error_string(p);
  EXPECT_EQ(KOVO_OK, kovo_write_close(g)) << kovo_error_string(g);
  kovo_write_finish(p);
  kovo_write_finish(g);

  TempDir d;
  int st = -1;
  EXPECT_TRUE(data == peer_decode(d, "bzip2 -dc", prog_cap.bytes, &st));
  EXPECT_EQ(0, st);
  EXPECT_TRUE(data == peer_decode(d, "gzip -dc", gz_cap.bytes, &st));
  EXPECT_EQ(0, st);
}

TEST(DecodeThread, SameDataAndNoThreadLeftAfterClose) {
  const size_t threads_before = threads_now();
  const std::string data = payload(2 * 1024 * 1024 + 3);
  for (auto select : {kovo_write_set_compression_gzip, kovo_write_set_compression_bzip2}) {
    const std::string packed = compress(select, "compression-level=1", data);
    int st_serial = -1, st_threaded = -1;
    const std::string serial = library_decode(packed, "threads=1", &st_serial);
    const std::string threaded = library_decode(packed, nullptr, &st_threaded);
    EXPECT_EQ(KOVO_OK, st_serial);
    EXPECT_EQ(KOVO_OK, st_threaded);
    EXPECT_TRUE(serial == data);
    EXPECT_TRUE(threaded == data);
    EXPECT_EQ(threads_before, threads_settled(threads_before));
  }
}

// The decoder running ahead changes nothing about where and how a corrupt
// stream fails: the same entries come out, then the same error.
TEST(DecodeThread, CorruptStreamFailsOnTheSameReadWithItsMessage) {
  TempDir d;
  std::vector<File> files;
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(i), payload(50000 + i)});
  struct Case {
    int (*select)(struct kovo *);
    const char *message; // how the filter's messages begin
  };
  for (const Case &c : {Case{kovo_write_set_compression_gzip, "gzip "},
                        Case{kovo_write_set_compression_bzip2, "bzip decompression failed"}}) {
    ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(d / "a", files, [&](struct kovo *a) {
                int r = c.select(a);
                if (r == KOVO_OK) r = kovo_write_set_compressor_options(a, "compression-level=1");
                return r;
              }));
    std::string bytes = kovo_test::read_file(d / "a");
    // All ones: no deflate block type 3 and no bzip2 block CRC survives it.
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4096; ++i) bytes[i] = '\xff';
    kovo_test::write_file(d / "bad", bytes);
    kovo_test::Listing listings[2];
    const char *options[2] = {"threads=1", nullptr};
    for (int k = 0; k < 2; ++k) {
      struct kovo *a = kovo_read_new();
      kovo_read_support_compression_all(a);
      kovo_read_support_format_all(a);
      if (options[k] != nullptr) {
        ASSERT_EQ(KOVO_OK, kovo_read_set_options(a, options[k]));
      }
      ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a, (d / "bad").c_str(), 10240));
      listings[k] = kovo_test::read_all(a);
      kovo_read_finish(a);
    }
    EXPECT_EQ(KOVO_FATAL, listings[1].last_status);
    EXPECT_EQ(0u, listings[1].last_error.find(c.message)) << listings[1].last_error;
    EXPECT_EQ(listings[0].last_error, listings[1].last_error);
    ASSERT_EQ(listings[0].members.size(), listings[1].members.size());
    EXPECT_LT(listings[1].members.size(), files.size());
    for (size_t i = 0; i < listings[0].members.size(); ++i)
      EXPECT_TRUE(listings[0].members[i].data == listings[1].members[i].data) << i;
  }
}

namespace {

struct Bzip2Decoded {
  std::string out;
  int status = KOVO_OK;
  std::string error;
};

// The library decoding `bz` through the bzip2 filter alone with read
// `options` (from a file, with the decoding thread of the read chain).
Bzip2Decoded bzip2_decode(const std::string &bz, const char *options) {
  TempDir d;
  kovo_test::write_file(d / "in", bz);
  Bzip2Decoded r;
  struct kovo *a = kovo_read_new();
  kovo_read_support_compression_bzip2(a);
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_read_set_options(a, options)) << options;
  }
  r.status = kovo_read_open_filename(a, (d / "in").c_str(), 10240);
  if (r.status == KOVO_OK) r.out = kovo_filter_test::drain(a, &r.status);
  if (r.status != KOVO_OK && kovo_error_string(a) != nullptr) r.error = kovo_error_string(a);
  kovo_read_finish(a);
  return r;
}

std::string shell(const TempDir &d, const std::string &cmd) {
  int st = -1;
  const std::string out = kovo_test::run("cd '" + d.path + "' && " + cmd, &st);
  EXPECT_EQ(0, st) << cmd;
  return out;
}

// Data whose bzip2 blocks decode to far more than they hold: long runs
// between pieces of text.
std::string runs_and_text(size_t runs) {
  std::string s;
  for (size_t i = 0; i < runs; ++i) {
    s += payload(3000 + i);
    s.append(6 * 1024 * 1024, static_cast<char>('a' + i % 3));
  }
  return s;
}

} // namespace

TEST(ParallelBzip2Read, PeersFilesAndOursDecodeAsBzip2Does) {
  ASSERT_TRUE(kovo_test::have_peer("bzip2") && kovo_test::have_peer("pbzip2"));
  TempDir d;
  const std::string text = payload(3 * 1024 * 1024 + 11);
  kovo_test::write_file(d / "text", text);
  kovo_test::write_file(d / "runs", runs_and_text(4));
  struct Case {
    const char *name;
    std::string bz;
  } cases[] = {
      {"bzip2 -1, one stream of many blocks", shell(d, "bzip2 -1 -c text")},
      {"bzip2 -9", shell(d, "bzip2 -9 -c text")},
      {"bzip2 -1, long runs (blocks of 6 MB)", shell(d, "bzip2 -1 -c runs")},
      {"pbzip2, a stream per chunk", shell(d, "pbzip2 -1 -b1 -p3 -c text")},
      {"our writer, a stream per block", compress(kovo_write_set_compression_bzip2, "threads=4,compression-level=2", text)},
      {"two streams, an empty one, then zero padding",
       shell(d, "bzip2 -1 -c text; bzip2 -c </dev/null; bzip2 -2 -c runs; head -c 5000 /dev/zero")},
      {"one block", shell(d, "head -c 50000 text | bzip2 -c")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kovo_test::write_file(d / "in.bz2", c.bz);
    const std::string want = shell(d, "bzip2 -dcq in.bz2");
    for (const char *options : {"bzip2:threads=1", "bzip2:threads=3", static_cast<const char *>(nullptr)}) {
      SCOPED_TRACE(options == nullptr ? "default threads" : options);
      const Bzip2Decoded r = bzip2_decode(c.bz, options);
      EXPECT_EQ(KOVO_OK, r.status) << r.error;
      EXPECT_EQ(want.size(), r.out.size());
      EXPECT_TRUE(want == r.out);
    }
  }
}

TEST(ParallelBzip2Read, SplitterFindsBothMagicsAtEveryShift) {
  std::string noise = payload(4000);
  for (char &ch : noise) ch = static_cast<char>(ch & 0x0f); // no magic byte by chance
  auto plant = [](std::string &s, uint64_t bit, uint64_t magic) {
    for (unsigned i = 0; i < 48; ++i) {
      const uint64_t at = bit + i;
      const unsigned char mask = static_cast<unsigned char>(0x80u >> (at % 8));
      if (((magic >> (47 - i)) & 1) != 0)
        s[at / 8] = static_cast<char>(s[at / 8] | mask);
      else
        s[at / 8] = static_cast<char>(s[at / 8] & ~mask);
    }
  };
  for (unsigned shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE(shift);
    std::string s = noise;
    const uint64_t block_at = 8 * 100 + shift, end_at = 8 * 3000 + 7 - shift;
    plant(s, block_at, 0x314159265359ull);
    plant(s, end_at, 0x177245385090ull);
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const uint64_t nbits = 8 * s.size();
    bool end = true;
    EXPECT_EQ(block_at, detail::bzip2_find_magic(p, nbits, 0, &end));
    EXPECT_FALSE(end);
    EXPECT_EQ(block_at, detail::bzip2_find_magic(p, nbits, block_at, &end));
    EXPECT_EQ(end_at, detail::bzip2_find_magic(p, nbits, block_at + 1, &end));
    EXPECT_TRUE(end);
    EXPECT_EQ(UINT64_MAX, detail::bzip2_find_magic(p, nbits, end_at + 1, &end));
    // A magic that would run past the bits given is not there.
    EXPECT_EQ(UINT64_MAX, detail::bzip2_find_magic(p, end_at + 47, block_at + 1, &end));
    EXPECT_EQ(end_at, detail::bzip2_find_magic(p, end_at + 48, block_at + 1, &end));
  }
}

// Chance matches of both magics planted all over the compressed bits: the
// pieces cut there fail and are joined with the next, a false end of
// stream is undone, and the output stays that of bzip2 -dc. Planted more
// densely than joins go, every stream's first block sends the stream to
// the reader's own decoder, whose end is found again in the input.
TEST(ParallelBzip2Read, ChanceMagicsInsideBlocksAreJoinedAway) {
  ASSERT_TRUE(kovo_test::have_peer("bzip2") && kovo_test::have_peer("pbzip2"));
  TempDir d;
  const std::string text = payload(2 * 1024 * 1024 + 5);
  kovo_test::write_file(d / "text", text);
  const std::string files[] = {shell(d, "bzip2 -1 -c text"), shell(d, "pbzip2 -1 -b1 -p2 -c text")};
  for (const std::string &bz : files) {
    for (const uint64_t every : {uint64_t{1000003}, uint64_t{250007}, uint64_t{60013}, uint64_t{2003}}) {
      SCOPED_TRACE(every);
      detail::bzip2_false_magic_every = every;
      const Bzip2Decoded r = bzip2_decode(bz, "bzip2:threads=4");
      detail::bzip2_false_magic_every = 0;
      EXPECT_EQ(KOVO_OK, r.status) << r.error;
      EXPECT_TRUE(text == r.out);
    }
  }
}

// A corrupt or cut stream fails with the message serial decoding gives,
// after the same bytes. Those may include a bad block's own bytes: libbz2
// checks a block's CRC after handing out what it decoded.
TEST(ParallelBzip2Read, DamagedStreamsFailAsSerialDecodingDoes) {
  ASSERT_TRUE(kovo_test::have_peer("bzip2") && kovo_test::have_peer("pbzip2"));
  TempDir d;
  const std::string text = payload(1500 * 1000 + 3);
  kovo_test::write_file(d / "text", text);
  const std::string one = shell(d, "bzip2 -1 -c text");
  const std::string many = shell(d, "pbzip2 -1 -b1 -p2 -c text");
  // A crafted stream of block magics alone: every piece fails, and
  // joining them must stay cheap.
  std::string magics = "BZh9";
  for (int i = 0; i < 100000; ++i) magics += "\x31\x41\x59\x26\x53\x59";
  magics += std::string("\x17\x72\x45\x38\x50\x90\0\0\0\0", 10);
  auto flip = [](std::string s, size_t at, int bit) {
    s[at] = static_cast<char>(s[at] ^ (1 << bit));
    return s;
  };
  struct Case {
    const char *name;
    std::string bz;
    const char *error;
  } cases[] = {
      {"a bit flipped in a middle block", flip(one, one.size() / 2, 3), "bzip decompression failed"},
      {"a bit flipped in the first block", flip(one, 200, 0), "bzip decompression failed"},
      {"a bit flipped in a middle stream", flip(many, many.size() / 2, 5), "bzip decompression failed"},
      {"cut in a middle block", one.substr(0, one.size() / 2), "Truncated bzip2 input"},
      {"cut in the end magic", one.substr(0, one.size() - 7), "Truncated bzip2 input"},
      {"cut in the stream CRC", one.substr(0, one.size() - 2), "Truncated bzip2 input"},
      {"cut in a middle stream", many.substr(0, many.size() / 2 + 1), "Truncated bzip2 input"},
      {"nothing but block magics", magics, "bzip decompression failed"},
      {"a wrong stream CRC", flip(one, one.size() - 3, 2), "bzip decompression failed"},
      {"a wrong stream CRC before another stream", flip(many, many.find("BZh1", 100) - 3, 6),
       "bzip decompression failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bzip2Decoded serial = bzip2_decode(c.bz, "bzip2:threads=1");
    EXPECT_EQ(KOVO_FATAL, serial.status);
    EXPECT_EQ(c.error, serial.error);
    EXPECT_LT(serial.out.size(), text.size());
    for (const char *options : {"bzip2:threads=2", "bzip2:threads=6"}) {
      SCOPED_TRACE(options);
      const Bzip2Decoded r = bzip2_decode(c.bz, options);
      EXPECT_EQ(KOVO_FATAL, r.status);
      EXPECT_EQ(serial.error, r.error);
      EXPECT_EQ(serial.out.size(), r.out.size());
      EXPECT_TRUE(serial.out == r.out);
    }
  }
}

// A client that fails mid-stream, and a reader closed before the end,
// leave no worker behind; an input of two blocks starts none.
TEST(ParallelBzip2Read, FailingClientOrEarlyCloseLeavesNoThread) {
  ASSERT_TRUE(kovo_test::have_peer("bzip2"));
  TempDir d;
  const std::string text = payload(2 * 1024 * 1024);
  kovo_test::write_file(d / "text", text);
  const std::string bz = shell(d, "bzip2 -1 -c text");
  const size_t threads_before = threads_now();
  {
    kovo_test::TestClient c;
    c.data = shell(d, "head -c 150000 text | bzip2 -1 -c");
    struct kovo *a = kovo_read_new();
    kovo_read_support_compression_bzip2(a);
    ASSERT_EQ(KOVO_OK, kovo_read_set_options(a, "bzip2:threads=4"));
    ASSERT_EQ(KOVO_OK, c.open(a));
    int st = KOVO_FATAL;
    EXPECT_TRUE(text.substr(0, 150000) == kovo_filter_test::drain(a, &st));
    EXPECT_EQ(KOVO_OK, st);
    EXPECT_EQ(threads_before, threads_now()) << "a thread was started for two blocks";
    kovo_read_finish(a);
  }
  for (const char *options : {"bzip2:threads=1", "bzip2:threads=4"}) {
    SCOPED_TRACE(options);
    for (const int64_t fail_at : {int64_t{1000}, static_cast<int64_t>(bz.size() / 2)}) {
      kovo_test::TestClient c;
      c.data = bz;
      c.block_size = 4096;
      c.fail_read_at = fail_at;
      struct kovo *a = kovo_read_new();
      kovo_read_support_compression_bzip2(a);
      ASSERT_EQ(KOVO_OK, kovo_read_set_options(a, options));
      int st = c.open(a);
      std::string out;
      if (st == KOVO_OK) out = kovo_filter_test::drain(a, &st);
      EXPECT_EQ(KOVO_FATAL, st);
      EXPECT_STREQ(("Test client read failure at offset " + std::to_string(fail_at)).c_str(), kovo_error_string(a));
      EXPECT_TRUE(text.compare(0, out.size(), out) == 0);
      kovo_read_finish(a);
      EXPECT_EQ(threads_before, threads_settled(threads_before));
    }
    // Closed after the first few blocks, with workers busy ahead.
    kovo_test::TestClient c;
    c.data = bz;
    struct kovo *a = kovo_read_new();
    kovo_read_support_compression_bzip2(a);
    ASSERT_EQ(KOVO_OK, kovo_read_set_options(a, options));
    ASSERT_EQ(KOVO_OK, c.open(a));
    auto *r = reinterpret_cast<kovo_read *>(a);
    ssize_t avail = 0;
    for (int i = 0; i < 5; ++i) {
      ASSERT_NE(nullptr, detail::read_ahead(r, 1, &avail));
      detail::read_consume(r, avail);
    }
    kovo_read_finish(a);
    EXPECT_EQ(threads_before, threads_settled(threads_before));
  }
}
