// Handles in different threads: eight threads at once read archives of
// every format and codec and write every format through every stage, one
// handle per thread, as a server using the library would. Each thread's
// results equal those of a single thread. Built with ThreadSanitizer (make
// test TSAN=1) this proves that the library's process-wide state (invented
// inode numbers, warnings given once) is safe to share.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kovo.h"

namespace {

// The project's top folder, from the build (KOVO_TOP_DIR): not from
// __FILE__, which a build that maps source paths (Debian's) makes relative.
#define KOVO_SOURCE_DIR (std::string(KOVO_TOP_DIR))

std::string slurp(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The read_all fuzz seeds: small archives of every format and codec (their
// first byte is the fuzz target's own). Those read through an external
// program are left out: a thread's child would be another process's
// business.
std::vector<std::string> inputs() {
  std::vector<std::string> v;
  const std::string dir = KOVO_SOURCE_DIR + "/fuzz/seeds/read_all/";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return v;
  while (const struct dirent *de = readdir(d)) {
    if (de->d_name[0] == '.' || std::strstr(de->d_name, ".xz") != nullptr) continue;
    const std::string data = slurp(dir + de->d_name);
    if (data.size() > 1) v.push_back(data.substr(1));
  }
  closedir(d);
  return v;
}

// Names, sizes, data and the final status of reading `input`.
std::string read_all(const std::string &input) {
  std::string out;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_all(a);
  kovo_read_support_compression_all(a);
  if (kovo_read_open_memory(a, input.data(), input.size()) != KOVO_OK) {
    out = std::string("open: ") + (kovo_error_string(a) ? kovo_error_string(a) : "");
    kovo_read_finish(a);
    return out;
  }
  char buf[8192];
  for (int i = 0; i < 1000; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    out += "status " + std::to_string(r) + "\n";
    if (r == KOVO_EOF || r < KOVO_WARN) break;
    // Invented device and inode numbers differ from run to run by design;
    // names, sizes, modes and data do not.
    const char *p = kovo_entry_pathname(e);
    out += std::string(p != nullptr ? p : "") + " " + std::to_string(kovo_entry_size(e)) + " " +
           std::to_string(kovo_entry_mode(e)) + "\n";
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  kovo_read_finish(a);
  return out;
}

// The bytes of a small archive in `format` through `stage` (may be null).
std::string write_one(const char *format, int (*stage)(struct kovo *)) {
  static thread_local std::vector<char> buf(1 << 20);
  struct kovo *a = kovo_write_new();
  if (kovo_write_set_format_by_name(a, format) != KOVO_OK) {
    kovo_write_finish(a);
    return "no format";
  }
  if (stage != nullptr) stage(a);
  kovo_write_set_options(a, "gzip:!timestamp");
  kovo_write_set_bytes_in_last_block(a, 1);
  size_t used = 0;
  if (kovo_write_open_memory(a, buf.data(), buf.size(), &used) != KOVO_OK) {
    kovo_write_finish(a);
    return "open failed";
  }
  for (int i = 0; i < 20; ++i) {
    struct kovo_entry *e = kovo_entry_new();
    const std::string name = "dir/file" + std::to_string(i);
    const std::string data(static_cast<size_t>(i * 37), static_cast<char>('a' + i));
    kovo_entry_copy_pathname(e, name.c_str());
    kovo_entry_set_filetype(e, KOVO_FILETYPE_REG);
    kovo_entry_set_perm(e, 0644);
    kovo_entry_set_mtime(e, 1700000000 + i, 0);
    kovo_entry_set_ino64(e, i + 1);
    kovo_entry_set_size(e, static_cast<int64_t>(data.size()));
    if (kovo_write_header(a, e) >= KOVO_WARN && !data.empty()) kovo_write_data(a, data.data(), data.size());
    kovo_entry_free(e);
  }
  kovo_write_close(a);
  kovo_write_finish(a);
  return std::string(buf.data(), used);
}

constexpr const char *kFormats[] = {"ustar", "pax", "cpio", "newc", "zip", "mtree", "ar", "arbsd", "shar",
                                    "shardump"};

std::vector<std::string> all_writes() {
  static int (*const stages[])(struct kovo *) = {nullptr, kovo_write_set_compression_gzip,
                                                kovo_write_set_compression_bzip2,
                                                kovo_write_set_compression_compress};
  std::vector<std::string> v;
  for (const char *f : kFormats)
    for (auto *s : stages) v.push_back(write_one(f, s));
  return v;
}

TEST(Threads, EightThreadsReadAndWriteEveryFormatAtOnce) {
  const std::vector<std::string> in = inputs();
  ASSERT_GE(in.size(), 10u) << "fuzz/seeds/read_all is missing";
  // What one thread alone gets.
  std::vector<std::string> reads(in.size());
  for (size_t i = 0; i < in.size(); ++i) reads[i] = read_all(in[i]);
  const std::vector<std::string> writes = all_writes();

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Each thread starts elsewhere, so different formats run at once.
        for (size_t k = 0; k < in.size(); ++k) {
          const size_t i = (k + t * 3) % in.size();
          if (read_all(in[i]) != reads[i]) ++mismatches;
        }
        if (all_writes() != writes) ++mismatches;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
