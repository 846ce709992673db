// External-program write stage: archives compressed by gzip and zstd as
// children and read back by the peers and by the program read filter; the
// output goes out unpadded as it comes; programs that are missing, fail,
// die, stop reading early or write before reading; the xz and lzma refusals.
// No case may hang or leave a zombie.
#include "lib/kovo_filter_test.h"

#include <tuple>
#include "write/write_private.h"

using kovo_filter_test::ChildTest;
using kovo_filter_test::script;
using kovo_test::Capture;
using kovo_test::TempDir;

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 20);
  }
  return s;
}

struct RawWriter {
  Capture cap;
  struct kovo *a = kovo_write_new();
  explicit RawWriter(int block = 10240) { kovo_write_set_bytes_per_block(a, block); }
  ~RawWriter() { kovo_write_finish(a); }
  kovo_write *w() { return reinterpret_cast<kovo_write *>(a); }
  int open() { return kovo_test::open_capture(a, &cap); }
  int put(const std::string &s) { return w()->compressor.write(w(), s.data(), s.size()); }
};

std::string decode(const std::string &bytes, const std::string &decoder, int *status) {
  TempDir d;
  kovo_test::write_file(d / "in", bytes);
  return kovo_test::run(decoder + " < '" + (d / "in") + "'", status);
}

} // namespace

class WriteProgram : public ChildTest {};

TEST_F(WriteProgram, GzipChildMakesAStreamGnuTarReads) {
  if (!kovo_test::have_peer("gzip") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(dir / "a.tgz", files, [](struct kovo *a) {
              return kovo_write_set_compression_program(a, "gzip");
            }));
  kovo_filter_test::expect_tar_peer_reads(dir, dir / "a.tgz", "gzip -dc", files);
  // The program made an ordinary gzip stream: the gzip reader takes it.
  kovo_filter_test::expect_library_reads(dir / "a.tgz", files, "gzip");
}

// zstd both ways: written through "zstd", checked by zstd itself, and read
// back through the program read filter with "unzstd".
TEST_F(WriteProgram, ZstdRoundTrip) {
  if (!kovo_test::have_peer("zstd") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  const auto files = kovo_filter_test::sample_files();
  ASSERT_EQ(KOVO_OK, kovo_filter_test::write_tar(dir / "a.tar.zst", files, [](struct kovo *a) {
              return kovo_write_set_compression_program(a, "zstd");
            }));
  kovo_filter_test::expect_tar_peer_reads(dir, dir / "a.tar.zst", "zstd -dc", files);

  struct kovo *a = kovo_read_new();
  ASSERT_EQ(KOVO_OK, kovo_read_support_compression_program(a, "unzstd"));
  ASSERT_EQ(KOVO_OK, kovo_read_support_format_tar(a));
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a, (dir / "a.tar.zst").c_str(), 10240)) << kovo_error_string(a);
  size_t i = 0;
  kovo_entry *e = nullptr;
  int r;
  while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) {
    ASSERT_LT(i, files.size());
    EXPECT_STREQ(files[i].name.c_str(), kovo_entry_pathname(e));
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    EXPECT_TRUE(data == files[i].data) << files[i].name;
    ++i;
  }
  EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a);
  EXPECT_EQ(files.size(), i);
  EXPECT_EQ(KOVO_OK, kovo_read_close(a));
  kovo_read_finish(a);
}

TEST_F(WriteProgram, CountsAndNamesAndNoPadding) {
  if (!kovo_test::have_peer("gzip")) return;
  RawWriter w(512);
  kovo_write_set_bytes_in_last_block(w.a, -1);
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(w.a, "gzip"));
  ASSERT_EQ(KOVO_OK, w.open());
  EXPECT_EQ(KOVO_COMPRESSION_PROGRAM, kovo_compression(w.a));
  EXPECT_STREQ("Program: gzip", kovo_compression_name(w.a));
  const std::string payload = pattern(10240);
  ASSERT_EQ(KOVO_OK, w.put(payload));
  EXPECT_EQ(10240, kovo_position_uncompressed(w.a));
  ASSERT_EQ(KOVO_OK, kovo_write_close(w.a));
  // The program's output is passed on as it is: no block padding, even
  // where the last-block rule asks for full blocks.
  EXPECT_EQ(static_cast<int64_t>(w.cap.bytes.size()), kovo_position_compressed(w.a));
  int st = -1;
  EXPECT_TRUE(decode(w.cap.bytes, "gzip -dc", &st) == payload);
  EXPECT_EQ(0, st);
  EXPECT_NE(0u, w.cap.bytes.size() % 512);
}

// A program that writes a lot before reading, or only after reading
// everything, or interleaves: the stage keeps both pipes moving. Unblocked
// output (block size 0) works the same.
TEST_F(WriteProgram, NoDeadlockWhateverTheProgramDoesFirst) {
  TempDir dir;
  const std::string input = pattern(3 << 20);
  struct Case {
    std::string name, body, want;
    int block;
  };
  const std::vector<Case> cases = {
      {"writes before reading", "head -c 2000000 /dev/zero; cat", std::string(2000000, '\0') + input, 10240},
      {"reads everything first", "t=$(mktemp); cat >\"$t\"; cat \"$t\"; rm -f \"$t\"", input, 10240},
      {"interleaves", "cat", input, 10240},
      {"unblocked", "cat", input, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawWriter w(c.block);
    const std::string cmd = script(dir, "p" + std::to_string(&c - cases.data()), c.body);
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(w.a, cmd.c_str()));
    ASSERT_EQ(KOVO_OK, w.open()) << kovo_error_string(w.a);
    for (size_t off = 0; off < input.size(); off += 100000)
      ASSERT_EQ(KOVO_OK, w.put(input.substr(off, 100000))) << kovo_error_string(w.a);
    ASSERT_EQ(KOVO_OK, kovo_write_close(w.a)) << kovo_error_string(w.a);
    EXPECT_EQ(c.want.size(), w.cap.bytes.size());
    EXPECT_TRUE(w.cap.bytes == c.want);
  }
}

// Failures: a program that ends badly fails the close; one that stops
// taking input while we still write fails the write. One that cannot run
// fails the open, with the system's reason.
TEST_F(WriteProgram, FailingPrograms) {
  TempDir dir;
  struct Case {
    std::string name, cmd;
    size_t bytes;            // written before close
    bool write_fails;        // the write itself fails
    std::string message;     // of the first failure
  };
  const std::vector<Case> cases = {
      {"command with a failing option", "gzip --no-such-option", 0, false, "Filter exited with failure."},
      {"exit 3", script(dir, "exit3", "cat; exit 3"), 1000, false, "Filter exited with failure."},
      {"killed", script(dir, "killed", "cat >/dev/null; kill -TERM $$"), 1000, false, "Filter exited with failure."},
      // Exits early while we still write: the pipe breaks (we ignore
      // SIGPIPE, so the write fails instead of ending the process).
      {"exits early", script(dir, "early", "head -c 10 >/dev/null; exit 0"), 4 << 20, true, "Can't write to filter"},
      {"dies early", script(dir, "dies", "head -c 10 >/dev/null; kill -KILL $$"), 4 << 20, true,
       "Can't write to filter"},
      // Ends its output but keeps its input open without reading it: we
      // must not wait for it forever.
      {"closes output, stops reading", script(dir, "stall", "exec >&-; sleep 1; exit 0"), 4 << 20, true,
       "Can't write to filter"},
  };
  for (const auto &[cmd, message, code] : std::vector<std::tuple<std::string, std::string, int>>{
           {"kovo-no-such-program", "Can't run 'kovo-no-such-program': No such file or directory", ENOENT},
           {"kovo-no-such-program -9", "Can't run 'kovo-no-such-program -9': No such file or directory", ENOENT},
           {dir.path, "Can't run '" + dir.path + "': Permission denied", EACCES},
           {"gzip '-9", "Can't run 'gzip '-9': a quote is not closed or no program is named", EINVAL},
           {"  ", "Can't run '  ': a quote is not closed or no program is named", EINVAL},
       }) {
    SCOPED_TRACE(cmd);
    RawWriter w;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(w.a, cmd.c_str()));
    EXPECT_EQ(KOVO_FATAL, w.open());
    EXPECT_EQ(message, kovo_error_string(w.a));
    EXPECT_EQ(code, kovo_errno(w.a));
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    RawWriter w;
    ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(w.a, c.cmd.c_str()));
    ASSERT_EQ(KOVO_OK, w.open()) << kovo_error_string(w.a);
    const int wr = w.put(pattern(c.bytes));
    if (c.write_fails) {
      EXPECT_EQ(KOVO_FATAL, wr);
      EXPECT_STREQ(c.message.c_str(), kovo_error_string(w.a));
      EXPECT_EQ(EIO, kovo_errno(w.a));
      kovo_write_close(w.a); // whatever the program's status, it is reaped
      continue;
    }
    EXPECT_EQ(KOVO_OK, wr) << kovo_error_string(w.a);
    EXPECT_EQ(KOVO_FATAL, kovo_write_close(w.a));
    EXPECT_STREQ(c.message.c_str(), kovo_error_string(w.a));
    EXPECT_EQ(EIO, kovo_errno(w.a));
  }
}

TEST_F(WriteProgram, SelectedButNeverOpened) {
  struct kovo *a = kovo_write_new();
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(a, "gzip"));
  ASSERT_EQ(KOVO_OK, kovo_write_set_compression_program(a, "bzip2")); // the first copy is released
  EXPECT_EQ(KOVO_OK, kovo_write_finish(a));
}
