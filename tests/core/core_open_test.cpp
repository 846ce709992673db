// Opening beneath a directory without following links: a tree with links
// to inside and outside, in the middle and at the end of paths, names that
// climb out, and the errors a lookup gives; openat2 and the element walk
// must agree on every case, and the parent opener must reach the same
// objects.
#include "core/core_open.h"

#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// in/ is the directory opened beneath; outside/ holds what must not be
// reached.
class Beneath : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string in = tmp.file("in");
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.file("outside").c_str(), 0755), 0);
    tmp.write("outside/secret", "outside");
    ASSERT_EQ(mkdir((in + "/d").c_str(), 0755), 0);
    tmp.write("in/f", "top");
    tmp.write("in/d/f", "deep");
    ASSERT_EQ(symlink("d", (in + "/l").c_str()), 0);                         // inside, a directory
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), (in + "/out").c_str()), 0); // outside, absolute
    ASSERT_EQ(symlink("../../outside", (in + "/d/up").c_str()), 0);          // outside, relative
    ASSERT_EQ(symlink("../f", (in + "/d/lf").c_str()), 0);                   // inside, a file
    dir = open(in.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
  }
  void TearDown() override {
    if (dir >= 0) close(dir);
  }

  // What an open gave: the file's content (for a regular file opened for
  // reading), its type, or the error.
  struct Result {
    int err = 0;
    mode_t type = 0;
    std::string data;
    bool operator==(const Result &) const = default;
  };
  template <class Open>
  Result result_of(Open open_fn, const char *path, int flags) {
    Result r;
    errno = 0;
    const int fd = open_fn(dir, path, flags, 0);
    if (fd < 0) {
      r.err = errno;
      return r;
    }
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << path;
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    r.type = st.st_mode & S_IFMT;
    if (S_ISREG(st.st_mode) && (flags & O_PATH) == 0) {
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) r.data.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return r;
  }

  kovo_test::TempDir tmp;
  int dir = -1;
};

TEST_F(Beneath, OpenAndWalkAgree) {
  const std::string long_name(NAME_MAX + 1, 'n');
  const struct {
    const char *path;
    int flags;
    Result want;
  } cases[] = {
      {"f", O_RDONLY, {0, S_IFREG, "top"}},
      {"d/f", O_RDONLY, {0, S_IFREG, "deep"}},
      {"./d/./f", O_RDONLY, {0, S_IFREG, "deep"}},
      {"d//f", O_RDONLY, {0, S_IFREG, "deep"}},
      {"d", O_RDONLY | O_DIRECTORY, {0, S_IFDIR, ""}},
      {"d/", O_RDONLY, {0, S_IFDIR, ""}},
      {".", O_PATH, {0, S_IFDIR, ""}},
      // A link in the middle, wherever it leads.
      {"l/f", O_RDONLY, {ELOOP, 0, ""}},
      {"out/secret", O_RDONLY, {ELOOP, 0, ""}},
      {"out/secret", O_PATH, {ELOOP, 0, ""}},
      {"d/up/secret", O_RDONLY, {ELOOP, 0, ""}},
      // A link at the end: refused, or opened itself with O_PATH.
      {"d/lf", O_RDONLY, {ELOOP, 0, ""}},
      {"l", O_RDONLY | O_DIRECTORY, {ELOOP, 0, ""}},
      {"l/", O_RDONLY, {ELOOP, 0, ""}},
      {"d/lf", O_PATH, {0, S_IFLNK, ""}},
      {"out", O_PATH, {0, S_IFLNK, ""}},
      // Not beneath.
      {"../outside/secret", O_RDONLY, {EXDEV, 0, ""}},
      {"d/../f", O_RDONLY, {EXDEV, 0, ""}},
      {"..", O_PATH, {EXDEV, 0, ""}},
      {"/etc/passwd", O_RDONLY, {EXDEV, 0, ""}},
      // What a lookup says.
      {"", O_RDONLY, {ENOENT, 0, ""}},
      {"missing", O_RDONLY, {ENOENT, 0, ""}},
      {"missing/f", O_RDONLY, {ENOENT, 0, ""}},
      {"f/x", O_RDONLY, {ENOTDIR, 0, ""}},
      {"f/", O_RDONLY, {ENOTDIR, 0, ""}},
      {"f", O_RDONLY | O_DIRECTORY, {ENOTDIR, 0, ""}},
      {long_name.c_str(), O_RDONLY, {ENAMETOOLONG, 0, ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const Result by_open = result_of(detail::open_beneath, c.path, c.flags);
    const Result by_walk = result_of(detail::open_beneath_walk, c.path, c.flags);
    EXPECT_EQ(by_open.err, c.want.err) << std::strerror(by_open.err);
    EXPECT_EQ(by_walk.err, c.want.err) << std::strerror(by_walk.err);
    EXPECT_TRUE(by_open == c.want);
    EXPECT_TRUE(by_walk == c.want);
  }
}

TEST_F(Beneath, CreatesBeneathOnly) {
  const int fd = detail::open_beneath(dir, "d/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(tmp.file("in/d/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto open_fn : {detail::open_beneath, detail::open_beneath_walk}) {
    errno = 0;
    EXPECT_EQ(open_fn(dir, "out/planted", O_WRONLY | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ELOOP);
  }
  EXPECT_NE(access(tmp.file("outside/planted").c_str(), F_OK), 0);
}

TEST_F(Beneath, ParentOfTheLastElement) {
  const struct {
    const char *path;
    const char *leaf;
    bool in_dirfd; // the leaf is looked up in the directory itself
    int err;
  } cases[] = {
      {"f", "f", true, 0},
      {"d/f", "f", false, 0},
      {"d/", "d", true, 0},
      {"d/lf", "lf", false, 0}, // a final link is the caller's to look at
      {"d//f", "f", false, 0},
      {"l/f", "", false, ELOOP},
      {"out/secret", "", false, ELOOP},
      {"d/up/secret", "", false, ELOOP},
      {"d/../f", "", false, EXDEV},
      {"/f", "", false, EXDEV},
      {"", "", false, ENOENT},
      {"missing/f", "", false, ENOENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    detail::beneath_parent where;
    errno = 0;
    const bool ok = detail::open_beneath_parent(dir, c.path, &where);
    if (c.err != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(errno, c.err) << std::strerror(errno);
      EXPECT_FALSE(where.own);
      continue;
    }
    ASSERT_TRUE(ok) << std::strerror(errno);
    EXPECT_STREQ(where.leaf, c.leaf);
    EXPECT_EQ(where.dir == dir, c.in_dirfd);
    EXPECT_EQ(static_cast<bool>(where.own), !c.in_dirfd);
    // The element found is the one the path names from the directory.
    struct stat by_parent, by_path;
    ASSERT_EQ(fstatat(where.dir, where.leaf, &by_parent, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(fstatat(dir, c.path, &by_path, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(by_parent.st_ino, by_path.st_ino);
  }
  // A name longer than a directory entry can be, once its directory exists.
  detail::beneath_parent where;
  const std::string long_leaf = "d/" + std::string(NAME_MAX + 1, 'n');
  errno = 0;
  EXPECT_FALSE(detail::open_beneath_parent(dir, long_leaf.c_str(), &where));
  EXPECT_EQ(errno, ENAMETOOLONG);
}

} // namespace
