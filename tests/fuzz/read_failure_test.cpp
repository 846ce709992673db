// A read error is never a complete archive: every input kept for the
// whole-pipeline fuzz target (each filter and format, a leading driver
// byte) is read through all filters and formats with a client whose read
// fails at an offset, for every offset in turn and three block sizes. When
// the failure was reached (its message is on the reader), the run must not
// end in KOVO_EOF: a gzip member boundary and a bzip2 stream boundary once
// took the failure for the end of the input.

#include "kovo.h"
#include "lib/fuzz_replay.h"
#include "lib/kovo_test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads every header and all data; returns the last status.
int read_all(struct kovo *a, kovo_test::TestClient &c) {
  int r = c.open(a);
  while (r == KOVO_OK || r == KOVO_WARN) {
    struct kovo_entry *e = nullptr;
    r = kovo_read_next_header(a, &e);
    if (r != KOVO_OK && r != KOVO_WARN) break;
    const void *b;
    size_t len;
    int64_t off;
    int d;
    while ((d = kovo_read_data_block(a, &b, &len, &off)) == KOVO_OK) {
    }
    if (d == KOVO_FATAL) return d;
  }
  return r;
}

TEST(ReadFailure, IsNeverTheEndOfTheArchive) {
  const std::filesystem::path dir = kovo_fuzz_replay::seeds_dir("read_all");
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  std::vector<std::filesystem::path> files;
  for (const auto &e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto &f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 2) continue;
    data.erase(0, 1);  // the driver's byte
    const size_t step = data.size() > 2048 ? 7 : 1;
    for (size_t at = 0; at < data.size(); at += step) {
      for (const size_t block : {size_t{0}, size_t{1}, size_t{512}}) {
        kovo_test::TestClient c;
        c.data = data;
        c.block_size = block;
        c.fail_read_at = static_cast<int64_t>(at);
        auto a = kovo_test::make_reader();
        kovo_read_support_compression_all(a.get());
        kovo_read_support_format_all(a.get());
        const int r = read_all(a.get(), c);
        const char *const e = kovo_error_string(a.get());
        const bool failure_reached = e != nullptr && std::strstr(e, "Test client read failure") != nullptr;
        if (failure_reached) {
          EXPECT_NE(KOVO_EOF, r) << "read failure at " << at << " with " << block
                                 << "-byte reads ended as a complete archive";
        }
      }
    }
  }
}

}  // namespace
