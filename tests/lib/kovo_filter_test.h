// Helpers for compression-stage and filter tests: writing a small ustar
// archive through a chosen write stage, reading every byte a read filter
// chain produces, scripts that play misbehaving child programs, and the
// checks that no child process is left behind and nothing hangs.
#ifndef KOVO_FILTER_TEST_H_INCLUDED
#define KOVO_FILTER_TEST_H_INCLUDED

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_write_testlib.h"

namespace kovo_filter_test {

using kovo_test::Capture;
using kovo_test::TempDir;

// Every test that runs children: the process ignores SIGPIPE as the
// programs do, and a test that hangs is ended by an alarm instead of the
// suite's timeout. TearDown checks that no child is left unreaped.
class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    alarm(120);
  }
  void TearDown() override {
    alarm(0);
    EXPECT_TRUE(no_child_left());
  }

 public:
  // True when this process has no child, running or zombie.
  static bool no_child_left() {
    int status = 0;
    const pid_t p = waitpid(-1, &status, WNOHANG);
    if (p == -1 && errno == ECHILD) return true;
    ADD_FAILURE() << "a child process is left behind (waitpid gave " << p << ")";
    // Reap it so the next test starts clean.
    while (waitpid(-1, &status, 0) > 0) {
    }
    return false;
  }
};

// An executable /bin/sh script `name` in `dir` with `body`; returns its path.
inline std::string script(const TempDir &dir, const std::string &name, const std::string &body) {
  const std::string path = dir / name;
  kovo_test::write_file(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0755);
  return path;
}

// Reads every byte the reader's top filter produces. `status` receives the
// first negative look-ahead report, or KOVO_OK at a clean end.
inline std::string drain(struct kovo *a, int *status = nullptr) {
  auto *r = reinterpret_cast<struct kovo_read *>(a);
  std::string out;
  if (status != nullptr) *status = KOVO_OK;
  for (;;) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(r, 1, &avail);
    if (p == nullptr) {
      if (avail < 0 && status != nullptr) *status = static_cast<int>(avail);
      return out;
    }
    out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
    detail::read_consume(r, avail);
  }
}

struct File {
  std::string name;
  std::string data;
};

// A small tree of files with some compressible and some random content.
inline std::vector<File> sample_files() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible text file\n";
  std::string noise(70000, '\0');
  uint32_t x = 12345;
  for (auto &c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return {{"dir/text.txt", text}, {"dir/noise.bin", noise}, {"empty", ""}, {"small", "hello\n"}};
}

// Writes `files` as a ustar archive through the library to `path`, after
// `setup` has chosen the stage (and options). Returns the close status;
// setup failures are test failures.
inline int write_tar(const std::string &path, const std::vector<File> &files,
                     const std::function<int(struct kovo *)> &setup, int block_size = 10240) {
  struct kovo *a = kovo_write_new();
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_ustar(a));
  EXPECT_EQ(KOVO_OK, kovo_write_set_bytes_per_block(a, block_size));
  EXPECT_EQ(KOVO_OK, setup(a)) << kovo_error_string(a);
  int ret = kovo_write_open_filename(a, path.c_str());
  EXPECT_EQ(KOVO_OK, ret) << kovo_error_string(a);
  for (const auto &f : files) {
    kovo_entry *e = kovo_test::make_entry(f.name.c_str(), 0100000, 0644, static_cast<int64_t>(f.data.size()));
    EXPECT_EQ(KOVO_OK, kovo_write_header(a, e)) << kovo_error_string(a);
    if (!f.data.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(f.data.size()), kovo_write_data(a, f.data.data(), f.data.size()))
          << kovo_error_string(a);
    }
    kovo_entry_free(e);
  }
  ret = kovo_write_close(a);
  EXPECT_EQ(KOVO_OK, kovo_write_finish(a));
  return ret;
}

// Checks with GNU tar that the archive `decoder` produces from `path` holds
// exactly `files` ("gzip -dc" and the like; the command reads stdin).
inline void expect_tar_peer_reads(const TempDir &dir, const std::string &path, const std::string &decoder,
                                  const std::vector<File> &files) {
  int st = -1;
  const std::string names = kovo_test::run(decoder + " < '" + path + "' | tar -tf -", &st);
  EXPECT_EQ(0, st) << decoder << " | tar -t failed";
  std::string want;
  for (const auto &f : files) want += f.name + "\n";
  EXPECT_EQ(want, names);
  const std::string out = dir / "x";
  kovo_test::run("rm -rf '" + out + "' && mkdir '" + out + "'");
  kovo_test::run(decoder + " < '" + path + "' | tar -xf - -C '" + out + "'", &st);
  EXPECT_EQ(0, st);
  for (const auto &f : files) EXPECT_EQ(f.data, kovo_test::read_file(out + "/" + f.name)) << f.name;
}

// Reads `path` back through the library with every filter and the tar
// format and checks that it holds exactly `files`; `compression` is the
// compression name the reader must report.
inline void expect_library_reads(const std::string &path, const std::vector<File> &files,
                                 const char *compression) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_compression_all(a);
  kovo_read_support_format_tar(a);
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a, path.c_str(), 10240)) << kovo_error_string(a);
  EXPECT_STREQ(compression, kovo_compression_name(a));
  size_t i = 0;
  kovo_entry *e = nullptr;
  int r;
  while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) {
    std::string data;
    char buf[8192];
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    if (i < files.size()) {
      EXPECT_EQ(files[i].name, kovo_entry_pathname(e));
      EXPECT_TRUE(data == files[i].data) << files[i].name;
    }
    ++i;
  }
  EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a);
  EXPECT_EQ(files.size(), i);
  EXPECT_EQ(KOVO_OK, kovo_read_close(a));
  kovo_read_finish(a);
}

} // namespace kovo_filter_test

#endif // KOVO_FILTER_TEST_H_INCLUDED
