// Test client for archive readers: serves a byte string from memory in
// blocks of a chosen size (1 byte per read is the hardest case for a
// reader's look-ahead), optionally skips, and fails a read or a skip on
// demand. Every read hands out a freshly allocated block and frees the one
// before, so a reader that keeps using a block after asking for the next is
// caught by the sanitizer build.
//
//   kovo_test::TestClient c;
//   c.data = bytes; c.block_size = 1; c.fail_read_at = 700;
//   kovo_read_support_format_tar(a);
//   ASSERT_EQ(KOVO_OK, c.open(a));
//   auto got = kovo_test::read_all(a);  // every header and all data
//
// The client must outlive the reader's close. kovo_test::make_reader()
// gives a reader that finishes itself.
#ifndef KOVO_TEST_CLIENT_H_INCLUDED
#define KOVO_TEST_CLIENT_H_INCLUDED

#include "kovo.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kovo_test {

struct TestClient {
  // Configuration.
  std::string data;            // the bytes the client serves
  size_t block_size = 0;       // bytes per read; 0 serves everything at once
  bool can_skip = false;       // offer a skip operation (skips any amount, like memory)
  int64_t fail_read_at = -1;   // reads stop at this offset; the next read fails
  int64_t fail_skip_at = -1;   // a skip that reaches this offset fails
  int open_status = KOVO_OK;   // result of the open operation
  bool use_open = false;       // pass the open operation at all

  // Observations.
  size_t pos = 0;              // offset of the next byte to serve
  int reads = 0;               // read calls
  int skips = 0;               // skip calls
  int64_t skipped = 0;         // bytes skipped by the skip operation
  int64_t largest_skip_request = 0;
  int opens = 0;
  int closes = 0;
  const char *last_block = nullptr; // block handed out by the last read
  size_t last_block_size = 0;

  // Opens the reader on this client (kovo_read_open2).
  int open(struct kovo *a) {
    return kovo_read_open2(a, this, use_open ? &TestClient::on_open : nullptr, &TestClient::on_read,
                           can_skip ? &TestClient::on_skip : nullptr, &TestClient::on_close);
  }

 private:
  std::unique_ptr<char[]> block_;

  static int on_open(struct kovo *, void *cd) {
    auto *c = static_cast<TestClient *>(cd);
    ++c->opens;
    return c->open_status;
  }

  static ssize_t on_read(struct kovo *a, void *cd, const void **buff) {
    auto *c = static_cast<TestClient *>(cd);
    ++c->reads;
    size_t end = c->data.size();
    if (c->fail_read_at >= 0 && static_cast<size_t>(c->fail_read_at) < end) {
      if (c->pos >= static_cast<size_t>(c->fail_read_at)) {
        kovo_set_error(a, EIO, "Test client read failure at offset %ju", static_cast<uintmax_t>(c->pos));
        *buff = nullptr;
        return -1;
      }
      end = static_cast<size_t>(c->fail_read_at);
    }
    size_t n = end - c->pos;
    if (c->block_size != 0 && n > c->block_size) n = c->block_size;
    // A fresh block every time; the old one is released.
    c->block_.reset(n != 0 ? new char[n] : nullptr);
    if (n != 0) std::memcpy(c->block_.get(), c->data.data() + c->pos, n);
    c->pos += n;
    c->last_block = c->block_.get();
    c->last_block_size = n;
    *buff = c->block_.get();
    return static_cast<ssize_t>(n);
  }

  static int64_t on_skip(struct kovo *a, void *cd, int64_t request) {
    auto *c = static_cast<TestClient *>(cd);
    ++c->skips;
    if (request > c->largest_skip_request) c->largest_skip_request = request;
    const uint64_t left = c->data.size() - c->pos;
    const uint64_t n = static_cast<uint64_t>(request) < left ? static_cast<uint64_t>(request) : left;
    if (c->fail_skip_at >= 0 && c->pos + n >= static_cast<uint64_t>(c->fail_skip_at)) {
      kovo_set_error(a, EIO, "Test client skip failure");
      return -1;
    }
    c->pos += n;
    c->skipped += static_cast<int64_t>(n);
    return static_cast<int64_t>(n);
  }

  static int on_close(struct kovo *, void *cd) {
    ++static_cast<TestClient *>(cd)->closes;
    return KOVO_OK;
  }
};

// A reader that is finished when it goes out of scope.
struct ReaderDeleter {
  void operator()(struct kovo *a) const {
    if (a != nullptr) kovo_read_finish(a);
  }
};
using Reader = std::unique_ptr<struct kovo, ReaderDeleter>;
inline Reader make_reader() { return Reader(kovo_read_new()); }

// One member as the reader delivered it.
struct Member {
  std::string pathname;
  int64_t size = 0;
  unsigned int mode = 0;
  std::string data;     // through kovo_read_data, holes as zero bytes
  int header_status = 0;
  int data_status = 0;  // lowest status seen while reading the data (0 = fine)
};

// Reads every header and all data until KOVO_EOF or a failing header call
// (its status ends `last_status`). At most `limit` members, so a reader that
// never ends cannot hang the test.
struct Listing {
  std::vector<Member> members;
  int last_status = KOVO_OK;
  std::string last_error;
};

inline Listing read_all(struct kovo *a, size_t limit = 100000, bool read_data = true) {
  Listing out;
  for (size_t i = 0; i < limit; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_EOF || r == KOVO_FATAL || r == KOVO_RETRY || r == KOVO_FAILED) {
      out.last_status = r;
      if (r != KOVO_EOF) out.last_error = kovo_error_string(a);
      if (r != KOVO_RETRY && r != KOVO_FAILED) return out;
      continue;
    }
    Member m;
    m.header_status = r;
    const char *p = kovo_entry_pathname(e);
    if (p != nullptr) m.pathname = p;
    m.size = kovo_entry_size(e);
    m.mode = static_cast<unsigned int>(kovo_entry_mode(e));
    if (read_data) {
      char buf[8192];
      for (;;) {
        const ssize_t n = kovo_read_data(a, buf, sizeof(buf));
        if (n < 0) {
          m.data_status = static_cast<int>(n);
          out.last_error = kovo_error_string(a);
          break;
        }
        if (n == 0) break;
        m.data.append(buf, static_cast<size_t>(n));
      }
    }
    const bool fatal = m.data_status == KOVO_FATAL;
    out.members.push_back(std::move(m));
    if (fatal) {
      out.last_status = KOVO_FATAL;
      return out;
    }
  }
  out.last_status = KOVO_FATAL;
  out.last_error = "read_all: member limit reached";
  return out;
}

} // namespace kovo_test

#endif // KOVO_TEST_CLIENT_H_INCLUDED
