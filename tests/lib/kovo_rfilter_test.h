// Test helpers for the read filters: decode a byte string through chosen
// filters and keep what the top of the chain produced, run peer tools
// (gzip, bzip2, compress, xz, uuencode, rpm, tar) on files in a scratch
// directory, and make sample data that compresses in interesting ways.
//
//   auto d = kovo_rfilter_test::decode({kovo_read_support_compression_gzip}, bytes, 1);
//   EXPECT_EQ(KOVO_OK, d.status);
//   EXPECT_EQ(want, d.out);
#ifndef KOVO_RFILTER_TEST_H_INCLUDED
#define KOVO_RFILTER_TEST_H_INCLUDED

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kovo_rfilter_test {

using Register = int (*)(struct kovo *);

struct Decoded {
  int open_status = KOVO_OK;
  int status = KOVO_OK;     // KOVO_OK at a clean end, else the failing status
  std::string out;          // what the top filter produced (when kept)
  int64_t out_size = 0;     // bytes produced, kept or not
  std::string error;        // the reader's message after a failure
  int code = -1;            // kovo_compression() after open
  std::string name;         // kovo_compression_name() after open
  size_t largest_buffer = 0; // largest copy buffer of any filter in the chain
};

inline std::string error_of(struct kovo *a) {
  const char *e = kovo_error_string(a);
  return e == nullptr ? "" : e;
}

// Opens a reader with the filters `regs` (registered in that order) on
// `input`, served `block` bytes per read (0: all at once), and pulls every
// byte the top of the chain produces. At most `limit` bytes are pulled, so
// a filter that never ends cannot hang a test; `keep` false only counts.
// With `fail_read_at` the client's reads stop at that offset and the next
// one fails ("Test client read failure at offset N").
inline Decoded decode(const std::vector<Register> &regs, const std::string &input, size_t block = 0,
                      int64_t limit = int64_t{1} << 30, bool keep = true, int64_t fail_read_at = -1) {
  Decoded d;
  kovo_test::TestClient c;
  c.data = input;
  c.block_size = block;
  c.fail_read_at = fail_read_at;
  auto a = kovo_test::make_reader();
  for (Register r : regs) r(a.get());
  d.open_status = c.open(a.get());
  if (d.open_status != KOVO_OK) {
    d.status = d.open_status;
    d.error = error_of(a.get());
    return d;
  }
  d.code = kovo_compression(a.get());
  const char *n = kovo_compression_name(a.get());
  d.name = n == nullptr ? "" : n;
  auto *r = reinterpret_cast<struct kovo_read *>(a.get());
  while (d.out_size < limit) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(r, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) {
        d.status = static_cast<int>(avail);
        d.error = error_of(a.get());
      }
      break;
    }
    if (keep) d.out.append(static_cast<const char *>(p), static_cast<size_t>(avail));
    d.out_size += avail;
    detail::read_consume(r, avail);
  }
  for (struct kovo_read_filter *f = r->filter; f != nullptr; f = f->upstream)
    if (f->buffer_size > d.largest_buffer) d.largest_buffer = f->buffer_size;
  return d;
}

// Member names and data of an archive read through `regs` and the tar
// reader.
inline kovo_test::Listing list_tar(const std::vector<Register> &regs, const std::string &input, size_t block = 0,
                                   int *open_status = nullptr, std::string *compression = nullptr) {
  kovo_test::TestClient c;
  c.data = input;
  c.block_size = block;
  auto a = kovo_test::make_reader();
  for (Register r : regs) r(a.get());
  kovo_read_support_format_tar(a.get());
  const int s = c.open(a.get());
  if (open_status != nullptr) *open_status = s;
  if (s != KOVO_OK) {
    kovo_test::Listing l;
    l.last_status = s;
    l.last_error = error_of(a.get());
    return l;
  }
  if (compression != nullptr) {
    const char *n = kovo_compression_name(a.get());
    *compression = n == nullptr ? "" : n;
  }
  return kovo_test::read_all(a.get());
}

// ---- peers ----

inline bool have_tool(const std::string &tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Fails the test with a clear reason when a peer is missing.
#define KOVO_REQUIRE_PEER(tool)                                                                          \
  do {                                                                                                   \
    if (!kovo_rfilter_test::have_tool(tool))                                                             \
      FAIL() << "peer tool '" << (tool) << "' is not installed (scripts/install-deps installs it)";     \
  } while (0)

// Runs a shell command and returns its standard output; the exit status
// lands in *status (or is expected to be 0).
inline std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot run: " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  if (status != nullptr)
    *status = code;
  else
    EXPECT_EQ(0, code) << "command failed: " << cmd;
  return out;
}

// Runs `cmd` with `input` on its standard input, in the scratch directory.
inline std::string pipe_through(const kovo_test::TempDir &dir, const std::string &cmd, const std::string &input,
                                int *status = nullptr) {
  const std::string in = dir.write("pipe-input", input);
  return run("cd '" + dir.path() + "' && " + cmd + " < '" + in + "'", status);
}

// ---- sample data ----

// Text-like runs, repeats and random stretches: it compresses, but not
// uniformly, so LZW dictionaries fill and reset and deflate mixes block
// types.
inline std::string sample(size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size);
  static const char *const words[] = {"archive ", "entry ", "header ", "block ", "filter ", "stream ",
                                      "data\n",   "kovo ",  "tape ",   "0123456789 "};
  while (s.size() < size) {
    switch (rng() % 4) {
    case 0:
    case 1:
      for (int i = 0; i < 40; ++i) s += words[rng() % 10];
      break;
    case 2:
      for (int i = 0; i < 600; ++i) s += static_cast<char>(rng());
      break;
    default:
      s.append(200 + rng() % 800, static_cast<char>('a' + rng() % 26));
      break;
    }
  }
  s.resize(size);
  return s;
}

} // namespace kovo_rfilter_test

#endif // KOVO_RFILTER_TEST_H_INCLUDED
