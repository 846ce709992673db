// Seeking the format's stream: every built-in source that can seek moves
// to the asked offset (from the start, the current place and the end) and
// the window after a seek holds the bytes found there; a compressed archive,
// a pipe and a client without a seek operation cannot seek; and the
// passphrase list: added ones first, then the callback until it gives up.
#include "read/read_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/kovo_test_tmpdir.h"

namespace {

struct ReaderDeleter {
  void operator()(struct kovo *a) const { kovo_read_finish(a); }
};
using Reader = std::unique_ptr<struct kovo, ReaderDeleter>;

Reader new_reader() {
  Reader a(kovo_read_new());
  kovo_read_support_format_all(a.get());
  kovo_read_support_compression_all(a.get());
  return a;
}

std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s;
}

// The bytes at `at` after a seek there, through the window.
std::string bytes_after_seek(struct kovo *ar, int64_t offset, int whence, size_t n, int64_t *at) {
  auto *a = reinterpret_cast<struct kovo_read *>(ar);
  *at = detail::read_seek(a, offset, whence);
  if (*at < 0) return {};
  ssize_t avail = 0;
  const void *p = detail::read_ahead(a, n, &avail);
  if (p == nullptr) return {};
  EXPECT_EQ(*at, ar->file_position);
  return std::string(static_cast<const char *>(p), n);
}

void check_seeks(struct kovo *a, const std::string &data) {
  ASSERT_TRUE(detail::read_can_seek(reinterpret_cast<struct kovo_read *>(a)));
  int64_t at = 0;
  EXPECT_EQ(data.substr(5000, 7), bytes_after_seek(a, 5000, SEEK_SET, 7, &at));
  EXPECT_EQ(5000, at);
  // The window moved on by what the format consumed.
  detail::read_consume(reinterpret_cast<struct kovo_read *>(a), 3);
  EXPECT_EQ(data.substr(5013, 4), bytes_after_seek(a, 10, SEEK_CUR, 4, &at));
  EXPECT_EQ(data.substr(data.size() - 22, 22), bytes_after_seek(a, -22, SEEK_END, 22, &at));
  EXPECT_EQ(static_cast<int64_t>(data.size()) - 22, at);
  EXPECT_EQ(data.substr(0, 9), bytes_after_seek(a, 0, SEEK_SET, 9, &at));
  // Before the start is refused with a message and leaves the reader usable.
  EXPECT_EQ(KOVO_FATAL, detail::read_seek(reinterpret_cast<struct kovo_read *>(a), -1, SEEK_SET));
  EXPECT_NE(nullptr, kovo_error_string(a));
  EXPECT_EQ(data.substr(100, 3), bytes_after_seek(a, 100, SEEK_SET, 3, &at));
}

} // namespace

TEST(ReadSeek, EverySourceThatCanSeekDoes) {
  const std::string data = digits(70000);
  {
    SCOPED_TRACE("memory in small blocks");
    auto a = new_reader();
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory2(a.get(), data.data(), data.size(), 1000));
    check_seeks(a.get(), data);
  }
  kovo_test::TempDir dir;
  const std::string path = dir.path() + "/f";
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
  }
  {
    SCOPED_TRACE("file");
    auto a = new_reader();
    ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a.get(), path.c_str(), 512));
    check_seeks(a.get(), data);
  }
  {
    SCOPED_TRACE("descriptor opened part way in: offsets count from there");
    const std::string prefix(1234, 'p');
    const std::string both = dir.path() + "/g";
    int fd = open(both.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(1234, write(fd, prefix.data(), prefix.size()));
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    lseek(fd, 1234, SEEK_SET);
    auto a = new_reader();
    ASSERT_EQ(KOVO_OK, kovo_read_open_fd(a.get(), fd, 512));
    check_seeks(a.get(), data);
    a.reset();
    close(fd);
  }
}

TEST(ReadSeek, CompressedPipedAndPlainClientsCannotSeek) {
  std::string data = digits(5000);
  std::vector<unsigned char> gz(compressBound(data.size()) + 64);
  {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = gz.data();
    z.avail_out = static_cast<uInt>(gz.size());
    deflate(&z, Z_FINISH);
    gz.resize(z.total_out);
    deflateEnd(&z);
  }
  auto a = new_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a.get(), gz.data(), gz.size()));
  auto *ra = reinterpret_cast<struct kovo_read *>(a.get());
  EXPECT_FALSE(detail::read_can_seek(ra));
  EXPECT_EQ(KOVO_FATAL, detail::read_seek(ra, 0, SEEK_SET));
  EXPECT_STREQ("Cannot seek in this archive", kovo_error_string(a.get()));

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(5, write(fds[1], "hello", 5));
  close(fds[1]);
  auto p = new_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_open_fd(p.get(), fds[0], 512));
  EXPECT_FALSE(detail::read_can_seek(reinterpret_cast<struct kovo_read *>(p.get())));
  p.reset();
  close(fds[0]);

  // A client of its own seeks only when it gave a seek operation.
  struct Client {
    std::string data;
    bool given = false;
  } c{data};
  const auto reader = [](struct kovo *, void *cd, const void **b) -> ssize_t {
    auto *cl = static_cast<Client *>(cd);
    if (cl->given) return 0;
    cl->given = true;
    *b = cl->data.data();
    return static_cast<ssize_t>(cl->data.size());
  };
  auto q = new_reader();
  ASSERT_EQ(KOVO_OK, kovo_read_open(q.get(), &c, nullptr, reader, nullptr));
  EXPECT_FALSE(detail::read_can_seek(reinterpret_cast<struct kovo_read *>(q.get())));
}

TEST(ReadPassphrase, AddedFirstThenTheCallbackUntilItGivesUpOrRepeats) {
  auto a = new_reader();
  auto *ra = reinterpret_cast<struct kovo_read *>(a.get());
  EXPECT_EQ(nullptr, detail::read_passphrase(ra, 0));
  EXPECT_EQ(KOVO_FAILED, kovo_read_add_passphrase(a.get(), ""));
  ASSERT_EQ(KOVO_OK, kovo_read_add_passphrase(a.get(), "one"));
  ASSERT_EQ(KOVO_OK, kovo_read_add_passphrase(a.get(), "two"));
  struct Answers {
    std::vector<const char *> left;
    int asked = 0;
  } answers{{"three", "one", "four"}};
  kovo_read_set_passphrase_callback(a.get(), &answers, [](struct kovo *, void *cd) -> const char * {
    auto *an = static_cast<Answers *>(cd);
    an->asked++;
    if (an->left.empty()) return nullptr;
    const char *p = an->left.front();
    an->left.erase(an->left.begin());
    return p;
  });
  EXPECT_STREQ("one", detail::read_passphrase(ra, 0));
  EXPECT_STREQ("two", detail::read_passphrase(ra, 1));
  EXPECT_EQ(0, answers.asked);
  EXPECT_STREQ("three", detail::read_passphrase(ra, 2));
  // A repeated answer ends the search rather than going round again.
  EXPECT_EQ(nullptr, detail::read_passphrase(ra, 3));
  EXPECT_EQ(2, answers.asked);
  // The callback's answer stays for later entries without asking.
  EXPECT_STREQ("three", detail::read_passphrase(ra, 2));
  EXPECT_EQ(2, answers.asked);
  EXPECT_STREQ("four", detail::read_passphrase(ra, 3));
}
