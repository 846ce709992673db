// Walking a tree through the disk reader's public calls: what each name
// comes back as, pruning by not descending or by the filter, the link
// modes, one file system, and the safety rules (loops, a directory swapped
// for a link during the walk, the way back), data and file flags.
#include "kovo.h"
#include "lib/readdisk_scratch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using readdisk_test::CwdGuard;
using readdisk_test::ScratchDir;
using readdisk_test::write_file;

namespace {

struct DiskCloser {
  void operator()(struct kovo *a) const { kovo_read_finish(a); }
};
using Disk = std::unique_ptr<struct kovo, DiskCloser>;

char type_letter(struct kovo_entry *e) {
  switch (kovo_entry_filetype(e)) {
  case KOVO_FILETYPE_DIR:
    return 'd';
  case KOVO_FILETYPE_REG:
    return 'f';
  case KOVO_FILETYPE_LNK:
    return 'l';
  default:
    return '?';
  }
}

// Walks `path` and returns one line per result: "d name", "f name", "l
// name" for entries, "E message" for a failed name; `descend` decides per
// entry (every directory by default).
std::vector<std::string> walk(struct kovo *disk, const std::string &path,
                              const std::function<bool(struct kovo_entry *)> &descend = nullptr) {
  std::vector<std::string> out;
  if (kovo_read_disk_open(disk, path.c_str()) != KOVO_OK) return {"open failed"};
  for (int guard = 0; guard < 10000; guard++) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(disk, &e);
    if (r == KOVO_EOF) break;
    if (r == KOVO_FATAL) {
      out.push_back(std::string("F ") + kovo_error_string(disk));
      break;
    }
    if (r != KOVO_OK) {
      out.push_back(std::string("E ") + kovo_error_string(disk));
      continue;
    }
    out.push_back(std::string(1, type_letter(e)) + " " + kovo_entry_pathname(e));
    if (descend ? descend(e) : kovo_entry_filetype(e) == KOVO_FILETYPE_DIR) {
      EXPECT_EQ(kovo_read_disk_descend(disk), KOVO_OK) << kovo_entry_pathname(e);
    }
  }
  kovo_read_close(disk);
  return out;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    disk.reset(kovo_read_disk_new());
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(kovo_read_disk_set_behavior(disk.get(), KOVO_READDISK_SORT_NAMES), KOVO_OK);
  }
  // Whether the current directory is the scratch directory the walks
  // start in.
  bool at_start() const {
    struct stat a, b;
    return stat(".", &a) == 0 && stat(dir.path().c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }
  ScratchDir dir;
  CwdGuard home; // leaves the scratch directory before it is removed
  Disk disk;
};

using Names = std::vector<std::string>;

TEST_F(WalkTest, NamesDataAndSourcePaths) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/sub", 0755), 0);
  ASSERT_TRUE(write_file("t/b", std::string(200000, 'x')));
  ASSERT_TRUE(write_file("t/a", ""));
  ASSERT_TRUE(write_file("t/sub/c", "inner\n"));
  ASSERT_EQ(symlink("b", "t/link"), 0);
  // The listing of a directory comes before its subdirectories.
  EXPECT_EQ(walk(disk.get(), "t"), (Names{"d t", "f t/a", "f t/b", "l t/link", "d t/sub", "f t/sub/c"}));
  EXPECT_TRUE(at_start());
  // A trailing slash does not double; a link keeps its text.
  ASSERT_EQ(kovo_read_disk_open(disk.get(), "t/"), KOVO_OK);
  struct kovo_entry *e = nullptr;
  std::string data;
  for (int r; (r = kovo_read_next_header(disk.get(), &e)) != KOVO_EOF;) {
    ASSERT_EQ(r, KOVO_OK) << kovo_error_string(disk.get());
    const std::string name = kovo_entry_pathname(e);
    if (name == "t") {
      ASSERT_EQ(kovo_read_disk_descend(disk.get()), KOVO_OK);
    }
    if (name == "t/link") {
      EXPECT_STREQ(kovo_entry_symlink(e), "b");
    }
    if (name == "t/a") {
      EXPECT_EQ(kovo_read_disk_current_fd(disk.get()), -1) << "an empty file is not opened";
    }
    if (name != "t/b") continue;
    EXPECT_STREQ(kovo_entry_sourcepath(e), "b") << "reached from the current directory";
    EXPECT_EQ(kovo_entry_size(e), 200000);
    char buf[65536];
    for (ssize_t n; (n = kovo_read_data(disk.get(), buf, sizeof buf)) > 0;) data.append(buf, size_t(n));
  }
  EXPECT_EQ(data, std::string(200000, 'x'));
  EXPECT_EQ(kovo_read_close(disk.get()), KOVO_OK);
  EXPECT_TRUE(at_start());
}

TEST_F(WalkTest, PruningAndTheFilter) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  for (const char *d : {"t/keep", "t/skip", "t/old"}) ASSERT_EQ(mkdir(d, 0755), 0);
  for (const char *f : {"t/keep/1", "t/skip/2", "t/old/3"}) ASSERT_TRUE(write_file(f, "x"));
  // Not descending leaves a subtree out; descending a file is refused.
  EXPECT_EQ(walk(disk.get(), "t",
                 [&](struct kovo_entry *e) {
                   const std::string n = kovo_entry_pathname(e);
                   if (n == "t/keep/1") {
                     EXPECT_EQ(kovo_read_disk_descend(disk.get()), KOVO_FAILED);
                   }
                   return n == "t" || n == "t/keep";
                 }),
            (Names{"d t", "d t/keep", "d t/old", "d t/skip", "f t/keep/1"}));
  // The filter sees the status before anything is opened: 0 skips a name
  // and all below it, unless the filter enters the directory itself.
  struct Seen {
    std::vector<std::string> names;
  } seen;
  kovo_read_disk_set_metadata_filter_callback(
      disk.get(),
      [](struct kovo *a, void *data, struct kovo_entry *e) {
        const std::string n = kovo_entry_pathname(e);
        static_cast<Seen *>(data)->names.push_back(n);
        EXPECT_EQ(kovo_read_disk_current_fd(a), -1);
        if (n == "t/old") kovo_read_disk_descend(a);
        return n == "t/skip" || n == "t/old" ? 0 : 1;
      },
      &seen);
  EXPECT_EQ(walk(disk.get(), "t"), (Names{"d t", "d t/keep", "f t/keep/1", "f t/old/3"}));
  EXPECT_EQ(seen.names, (Names{"t", "t/keep", "t/old", "t/skip", "t/keep/1", "t/old/3"}));
}

TEST_F(WalkTest, LinkModes) {
  ASSERT_EQ(mkdir("real", 0755), 0);
  ASSERT_TRUE(write_file("real/f", "x"));
  ASSERT_EQ(symlink("f", "real/flink"), 0);
  ASSERT_EQ(symlink("real", "top"), 0);
  ASSERT_EQ(symlink("missing", "real/broken"), 0);
  struct Case {
    int (*mode)(struct kovo *);
    Names names;
  };
  const Case cases[] = {
      {kovo_read_disk_set_symlink_physical, {"l top"}},
      {kovo_read_disk_set_symlink_hybrid, {"d top", "l top/broken", "f top/f", "l top/flink"}},
      // A broken link is taken as the link.
      {kovo_read_disk_set_symlink_logical, {"d top", "l top/broken", "f top/f", "f top/flink"}},
  };
  for (const Case &c : cases) {
    c.mode(disk.get());
    EXPECT_EQ(walk(disk.get(), "top"), c.names);
    EXPECT_TRUE(at_start());
  }
}

TEST_F(WalkTest, LoopThroughALinkIsNotWalkedAgain) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/d", 0755), 0);
  ASSERT_EQ(symlink("..", "t/d/up"), 0);
  kovo_read_disk_set_symlink_logical(disk.get());
  const Names names = walk(disk.get(), "t");
  EXPECT_EQ(names, (Names{"d t", "d t/d", "d t/d/up", "E t/d/up: Couldn't visit directory"}));
  EXPECT_EQ(kovo_errno(disk.get()), ELOOP);
  EXPECT_TRUE(at_start());
}

TEST_F(WalkTest, DirectorySwappedForALinkIsNotFollowed) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/d", 0755), 0);
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_TRUE(write_file("elsewhere/secret", "x"));
  // Between the directory's entry and its descent the name becomes a link.
  const Names names = walk(disk.get(), "t", [&](struct kovo_entry *e) {
    if (std::string(kovo_entry_pathname(e)) == "t/d") {
      EXPECT_EQ(rename((dir / "t/d").c_str(), (dir / "t/was").c_str()), 0);
      EXPECT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "t/d").c_str()), 0);
    }
    return kovo_entry_filetype(e) == KOVO_FILETYPE_DIR;
  });
  EXPECT_EQ(names, (Names{"d t", "d t/d", "E t/d: Couldn't visit directory"}));
  EXPECT_TRUE(at_start());
}

TEST_F(WalkTest, FileReplacedAfterItsStatusIsNotRead) {
  ASSERT_TRUE(write_file("f", "original"));
  ASSERT_TRUE(write_file("other", "another file"));
  // The filter runs between the status and the opening: the name then
  // stands for another file, whose data must not go out as this entry's.
  kovo_read_disk_set_metadata_filter_callback(
      disk.get(),
      [](struct kovo *, void *, struct kovo_entry *) {
        EXPECT_EQ(rename("other", "f"), 0);
        return 1;
      },
      nullptr);
  ASSERT_EQ(kovo_read_disk_open(disk.get(), "f"), KOVO_OK);
  struct kovo_entry *e = nullptr;
  ASSERT_EQ(kovo_read_next_header(disk.get(), &e), KOVO_OK);
  EXPECT_EQ(kovo_entry_size(e), 8);
  EXPECT_EQ(kovo_read_disk_current_fd(disk.get()), -1);
  char buf[64];
  EXPECT_EQ(kovo_read_data(disk.get(), buf, sizeof buf), KOVO_FAILED);
  EXPECT_STREQ(kovo_error_string(disk.get()), "f: File changed while being archived");
  EXPECT_EQ(kovo_read_next_header(disk.get(), &e), KOVO_EOF);
}

TEST_F(WalkTest, FailuresGoOnWithTheWalk) {
  EXPECT_EQ(walk(disk.get(), "missing"), (Names{"E missing: Cannot stat"}));
  EXPECT_EQ(kovo_errno(disk.get()), ENOENT);
  // Without a walk there is nothing to read.
  struct kovo_entry *e = nullptr;
  EXPECT_EQ(kovo_read_next_header(disk.get(), &e), KOVO_FATAL);
  EXPECT_EQ(kovo_read_disk_open(disk.get(), ""), KOVO_FAILED);
  // Stopped in the middle, the walk is back where it started.
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/d", 0755), 0);
  ASSERT_TRUE(write_file("t/d/f", "x"));
  ASSERT_EQ(kovo_read_disk_open(disk.get(), "t"), KOVO_OK);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(kovo_read_next_header(disk.get(), &e), KOVO_OK);
    kovo_read_disk_descend(disk.get());
  }
  EXPECT_STREQ(kovo_entry_pathname(e), "t/d/f");
  EXPECT_FALSE(at_start());
  EXPECT_EQ(kovo_read_close(disk.get()), KOVO_OK);
  EXPECT_TRUE(at_start());
}

TEST_F(WalkTest, OneFileSystem) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/mnt", 0755), 0);
  if (mount("kovo-test", (dir / "t/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); needs root in a mount-capable environment";
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir / "t/mnt"};
  ASSERT_TRUE(write_file("t/mnt/inside", ""));
  EXPECT_EQ(walk(disk.get(), "t"), (Names{"d t", "d t/mnt", "f t/mnt/inside"}));
  kovo_read_disk_set_behavior(disk.get(), KOVO_READDISK_SORT_NAMES | KOVO_READDISK_NO_TRAVERSE_MOUNTS);
  // The mount point is an entry, but it cannot be entered.
  EXPECT_EQ(walk(disk.get(), "t",
                 [&](struct kovo_entry *e) {
                   const std::string n = kovo_entry_pathname(e);
                   EXPECT_EQ(kovo_read_disk_descend(disk.get()), n == "t" ? KOVO_OK : KOVO_FAILED) << n;
                   return false;
                 }),
            (Names{"d t", "d t/mnt"}));
}

// File flags: from the open descriptor for a file with data (every flag),
// from statx for files not opened, and every flag with ALL_FFLAGS.
TEST_F(WalkTest, FileFlagsOfOpenedAndUnopenedFiles) {
  ASSERT_TRUE(write_file("data", "x"));
  ASSERT_TRUE(write_file("empty", ""));
  ASSERT_EQ(mkdir("d", 0755), 0);
  for (const char *f : {"data", "empty", "d"}) {
    const int fd = open(f, O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = FS_NODUMP_FL | FS_NOATIME_FL;
    const int r = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    close(fd);
    if (r != 0) GTEST_SKIP() << "the test file system lacks file flags (chattr): " << std::strerror(errno);
  }
  auto flags_of = [&](const char *name, int behavior) {
    kovo_read_disk_set_behavior(disk.get(), behavior);
    EXPECT_EQ(kovo_read_disk_open(disk.get(), name), KOVO_OK);
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(kovo_read_next_header(disk.get(), &e), KOVO_OK);
    const char *text = kovo_entry_fflags_text(e);
    const std::string out = text != nullptr ? text : "";
    kovo_read_close(disk.get());
    return out;
  };
  EXPECT_EQ(flags_of("data", 0), "nodump,noatime");
  EXPECT_EQ(flags_of("empty", 0), "nodump");
  EXPECT_EQ(flags_of("d", 0), "nodump");
  EXPECT_EQ(flags_of("empty", KOVO_READDISK_ALL_FFLAGS), "nodump,noatime");
  EXPECT_EQ(flags_of("d", KOVO_READDISK_ALL_FFLAGS), "nodump,noatime");
  EXPECT_EQ(flags_of("empty", KOVO_READDISK_NO_FFLAGS | KOVO_READDISK_ALL_FFLAGS), "");
}

} // namespace
