// Patching written output: the memory, file and descriptor clients go back
// over what they wrote when it is a regular file (not one opened for
// appending) or memory; a pipe, a compression stage and a client of the
// caller's own cannot. A patch replaces bytes in place, also bytes the
// pass-through stage still held in its block, and leaves the output at its
// end, counted once.
#include "write/write_private.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/kovo_write_testlib.h"

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;

kovo_write *W(struct kovo *a) { return reinterpret_cast<kovo_write *>(a); }

std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s;
}

// Writes 25000 digits through the stage, patches "AB" at 3 (handed to the
// client) and at 24000 (still in the block buffer), writes "end" and
// closes. What the output must then hold.
std::string write_and_patch(struct kovo *a) {
  const std::string body = digits(25000);
  EXPECT_EQ(W(a)->compressor.write(W(a), body.data(), body.size()), KOVO_OK);
  EXPECT_TRUE(detail::write_can_seek(W(a)));
  EXPECT_EQ(detail::write_patch(W(a), 3, "AB", 2), KOVO_OK);
  EXPECT_EQ(detail::write_patch(W(a), 24000, "AB", 2), KOVO_OK);
  EXPECT_EQ(W(a)->compressor.write(W(a), "end", 3), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a), KOVO_OK);
  EXPECT_EQ(kovo_position_compressed(a), 25003);
  std::string want = body + "end";
  want.replace(3, 2, "AB");
  want.replace(24000, 2, "AB");
  return want;
}

} // namespace

TEST(WriteSeek, MemoryPatchesInPlace) {
  Writer a(kovo_write_new());
  std::vector<char> buf(1 << 16);
  size_t used = 0;
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf.data(), buf.size(), &used), KOVO_OK);
  const std::string want = write_and_patch(a.get());
  EXPECT_EQ(std::string(buf.data(), used), want);
}

TEST(WriteSeek, FilesAndDescriptorsPatchInPlace) {
  kovo_test::TempDir d;
  {
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_open_filename(a.get(), (d / "f").c_str()), KOVO_OK);
    const std::string want = write_and_patch(a.get());
    EXPECT_EQ(kovo_test::read_file(d / "f"), want);
  }
  // Offsets count from where the descriptor was at the open.
  const int fd = open((d / "g").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "head", 4), 4);
  {
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_open_fd(a.get(), fd), KOVO_OK);
    const std::string want = write_and_patch(a.get());
    EXPECT_EQ(kovo_test::read_file(d / "g"), "head" + want);
  }
  close(fd);
}

TEST(WriteSeek, OutputsThatCannotSeek) {
  kovo_test::TempDir d;
  struct Case {
    const char *name;
    std::function<int(struct kovo *)> open;
  };
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  kovo_test::write_file(d / "appended", "x");
  const int append_fd = open((d / "appended").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(append_fd, 0);
  kovo_test::Capture capture;
  const Case cases[] = {
      {"pipe", [&](struct kovo *a) { return kovo_write_open_fd(a, pipe_fds[1]); }},
      {"appending", [&](struct kovo *a) { return kovo_write_open_fd(a, append_fd); }},
      {"own client", [&](struct kovo *a) { return kovo_test::open_capture(a, &capture); }},
      {"gzip stage",
       [&](struct kovo *a) {
         kovo_write_set_compression_gzip(a);
         return kovo_write_open_filename(a, (d / "z.gz").c_str());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Writer a(kovo_write_new());
    ASSERT_EQ(c.open(a.get()), KOVO_OK);
    EXPECT_FALSE(detail::write_can_seek(W(a.get())));
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(append_fd);
}
