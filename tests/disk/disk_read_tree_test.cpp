// The disk reader's directory walker: visit order and paths, the link
// policies ktape's create mode builds on it (-H, -L/-h, -n, --one-file-system), errors, deep trees
// with few descriptors, and directories changed on disk during the walk.
#include "disk/disk_read_tree.h"
#include "lib/readdisk_scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using readdisk_test::CwdGuard;
using readdisk_test::ScratchDir;
using readdisk_test::write_file;

using namespace kovo_lib::detail;

namespace {

struct TreeCloser {
  void operator()(struct tree *t) const { tree_close(t); }
};

// One step as text: "R path" regular, "D path" post-descent, "A path"
// post-ascent, "E path errno" error, "F path errno" fatal.
std::string step_text(struct tree *t, int r) {
  const std::string path = tree_current_path(t);
  switch (r) {
  case TREE_REGULAR:
    return "R " + path;
  case TREE_POSTDESCENT:
    return "D " + path;
  case TREE_POSTASCENT:
    return "A " + path;
  case TREE_ERROR_DIR:
    return "E " + path + " " + std::strerror(tree_errno(t));
  case TREE_ERROR_FATAL:
    return "F " + path + " " + std::strerror(tree_errno(t));
  default:
    return "? " + std::to_string(r);
  }
}

// Walks `operand`, calling `on_regular` at each TREE_REGULAR step (which
// decides about descending), and returns every step. Stops after a fatal
// step.
std::vector<std::string> walk(const std::string &operand,
                              const std::function<void(struct tree *)> &on_regular) {
  std::vector<std::string> steps;
  std::unique_ptr<struct tree, TreeCloser> t(tree_open(operand.c_str()));
  for (;;) {
    const int r = tree_next(t.get());
    if (r == 0) break;
    steps.push_back(step_text(t.get(), r));
    if (r == TREE_REGULAR) on_regular(t.get());
    if (r == TREE_ERROR_FATAL) break;
  }
  return steps;
}

void descend_all(struct tree *t) { tree_descend(t); }

// Names in a directory in the order readdir gives them.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

bool is_dir(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
  }
  ScratchDir dir;
  CwdGuard home; // leaves the scratch directory before it is removed
};

// ---- visit order and paths ----

TEST_F(TreeTest, PlainFile) {
  ASSERT_TRUE(write_file("f", "x"));
  CwdGuard start;
  EXPECT_EQ(walk("f", descend_all), (std::vector<std::string>{"R f", "A "}));
  EXPECT_TRUE(start.back_home());
}

TEST_F(TreeTest, ListingFirstThenSubdirectoriesLastAskedFirst) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  for (const char *n : {"a", "b"}) ASSERT_TRUE(write_file(std::string("d/") + n, n));
  for (const char *n : {"x", "y"}) {
    ASSERT_EQ(mkdir((std::string("d/") + n).c_str(), 0755), 0);
    ASSERT_TRUE(write_file(std::string("d/") + n + "/f", n));
  }
  // The expected order follows the directory's own order.
  std::vector<std::string> want = {"R d", "D d"};
  std::vector<std::string> subdirs;
  for (const std::string &n : listing("d")) {
    want.push_back("R d/" + n);
    if (is_dir("d/" + n)) subdirs.push_back(n);
  }
  std::reverse(subdirs.begin(), subdirs.end());
  for (const std::string &n : subdirs) {
    want.push_back("D d/" + n);
    want.push_back("R d/" + n + "/f");
    want.push_back("A d/" + n);
  }
  want.push_back("A d");
  want.push_back("A ");

  CwdGuard start;
  EXPECT_EQ(walk("d", descend_all), want);
  EXPECT_TRUE(start.back_home());
}

TEST_F(TreeTest, AccessPathsAndDepthFollowTheWalk) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/e", 0755), 0);
  ASSERT_TRUE(write_file("d/e/leaf", "12345"));
  std::unique_ptr<struct tree, TreeCloser> t(tree_open("d"));
  std::vector<std::string> seen;
  for (int r; (r = tree_next(t.get())) != 0;) {
    if (r != TREE_REGULAR) continue;
    const struct stat *st = tree_current_stat(t.get());
    ASSERT_NE(st, nullptr);
    // The access path works from the walker's current directory.
    struct stat here;
    ASSERT_EQ(lstat(tree_current_access_path(t.get()), &here), 0);
    EXPECT_EQ(here.st_ino, st->st_ino);
    EXPECT_EQ(tree_current_pathlen(t.get()), std::strlen(tree_current_path(t.get())));
    seen.push_back(std::string(tree_current_path(t.get())) + "|" + tree_current_access_path(t.get()) + "|" +
                   std::to_string(tree_current_depth(t.get())));
    tree_descend(t.get());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d|d|0", "d/e|e|1", "d/e/leaf|leaf|2"}));
}

TEST_F(TreeTest, OperandForms) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_TRUE(write_file("d/a", ""));
  struct Case {
    std::string operand;
    std::vector<std::string> want;
  };
  const std::string abs = dir / "d";
  const Case cases[] = {
      {"d//", {"R d", "D d", "R d/a", "A d", "A "}},
      {"./d/", {"R ./d", "D ./d", "R ./d/a", "A ./d", "A "}},
      {abs, {"R " + abs, "D " + abs, "R " + abs + "/a", "A " + abs, "A "}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operand);
    CwdGuard start;
    EXPECT_EQ(walk(c.operand, descend_all), c.want);
    EXPECT_TRUE(start.back_home());
  }
}

TEST_F(TreeTest, RootOperandJoinsWithoutDoubleSlash) {
  CwdGuard start;
  std::unique_ptr<struct tree, TreeCloser> t(tree_open("/"));
  ASSERT_EQ(tree_next(t.get()), TREE_REGULAR);
  EXPECT_STREQ(tree_current_path(t.get()), "/");
  tree_descend(t.get());
  ASSERT_EQ(tree_next(t.get()), TREE_POSTDESCENT);
  ASSERT_EQ(tree_next(t.get()), TREE_REGULAR);
  const std::string first = tree_current_path(t.get());
  EXPECT_EQ(first.rfind('/'), 0u) << first;
  EXPECT_EQ(first.substr(1), tree_current_access_path(t.get()));
  // Stopping early leaves the caller in the walked directory.
  EXPECT_FALSE(start.back_home());
}

TEST_F(TreeTest, PathThatExactlyFillsTheBuffer) {
  // "d" and four 200-byte directories make an 805-byte directory part; a
  // 217-byte name then needs 805 + "/" + 217 + NUL = 1024 bytes.
  std::string path = "d";
  ASSERT_EQ(mkdir("d", 0755), 0);
  for (int i = 0; i < 4; i++) {
    path += "/" + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  ASSERT_EQ(path.size(), 805u);
  const std::string leaf = path + "/" + std::string(217, 'z');
  ASSERT_TRUE(write_file(leaf, ""));
  const std::string longer = path + "/" + std::string(218, 'y');
  ASSERT_TRUE(write_file(longer, ""));
  const auto steps = walk("d", descend_all);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "R " + leaf), steps.end());
  EXPECT_NE(std::find(steps.begin(), steps.end(), "R " + longer), steps.end());
}

// ---- status queries ----

TEST_F(TreeTest, StatusOfLinksAndDirectories) {
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/sub", 0755), 0);
  ASSERT_TRUE(write_file("d/file", ""));
  ASSERT_EQ(symlink("sub", "d/dirlink"), 0);
  ASSERT_EQ(symlink("file", "d/filelink"), 0);
  ASSERT_EQ(symlink("nowhere", "d/broken"), 0);
  struct Want {
    int is_dir, is_physical_dir, is_physical_link;
    bool has_stat;
  };
  const std::map<std::string, Want> want = {
      {"sub", {1, 1, 0, true}},      {"file", {0, 0, 0, true}},    {"dirlink", {1, 0, 1, true}},
      {"filelink", {0, 0, 1, true}}, {"broken", {0, 0, 1, false}},
  };
  std::set<std::string> seen;
  std::unique_ptr<struct tree, TreeCloser> t(tree_open("d"));
  for (int r; (r = tree_next(t.get())) != 0;) {
    if (r != TREE_REGULAR) continue;
    const std::string name = tree_current_access_path(t.get());
    if (name == "d") {
      tree_descend(t.get());
      continue;
    }
    SCOPED_TRACE(name);
    const Want &w = want.at(name);
    seen.insert(name);
    EXPECT_EQ(tree_current_is_dir(t.get()), w.is_dir);
    EXPECT_EQ(tree_current_is_physical_dir(t.get()), w.is_physical_dir);
    EXPECT_EQ(tree_current_is_physical_link(t.get()), w.is_physical_link);
    EXPECT_EQ(tree_current_stat(t.get()) != nullptr, w.has_stat);
    ASSERT_NE(tree_current_lstat(t.get()), nullptr);
  }
  EXPECT_EQ(seen.size(), want.size());
}

// ---- the policies of create mode ----

struct Policy {
  char symlink_mode = 0; // 0/'P', 'L' or 'H'
  bool no_subdirs = false;
  bool one_file_system = false;
};

// What create mode archives for `operand`: each name with the type of the
// status it would use ("d", "f" or "l"). Decides links, descent and file
// systems the way create mode does.
std::vector<std::string> archived(const std::string &operand, const Policy &p) {
  std::vector<std::string> out;
  char mode = p.symlink_mode;
  bool first = true;
  dev_t first_dev = 0;
  walk(operand, [&](struct tree *t) {
    const struct stat *lst = tree_current_lstat(t);
    if (lst == nullptr) return;
    if (first) first_dev = lst->st_dev;
    char m = mode;
    if (m == 'H') {
      mode = 'P';
      m = 'L';
    }
    const struct stat *st = lst;
    bool descend = false;
    if (m == 'L') {
      st = tree_current_stat(t);
      if (st == nullptr)
        m = 'P';
      else
        descend = tree_current_is_dir(t);
    }
    if (m != 'L') {
      st = lst;
      descend = tree_current_is_physical_dir(t);
    }
    if (descend && !first && p.one_file_system && st->st_dev != first_dev) descend = false;
    first = false;
    const char *type = S_ISDIR(st->st_mode) ? "d" : S_ISLNK(st->st_mode) ? "l" : "f";
    out.push_back(std::string(type) + " " + tree_current_path(t));
    if (descend && !p.no_subdirs) tree_descend(t);
  });
  std::sort(out.begin(), out.end());
  return out;
}

class PolicyTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // top/ holds a file, a link to a file, a link to an outside directory
    // and a broken link; "oplink" is a link to top itself.
    ASSERT_EQ(mkdir("outside", 0755), 0);
    ASSERT_TRUE(write_file("outside/o", ""));
    ASSERT_EQ(mkdir("top", 0755), 0);
    ASSERT_EQ(mkdir("top/sub", 0755), 0);
    ASSERT_TRUE(write_file("top/sub/s", ""));
    ASSERT_TRUE(write_file("top/file", ""));
    ASSERT_EQ(symlink("file", "top/flink"), 0);
    ASSERT_EQ(symlink("../outside", "top/dlink"), 0);
    ASSERT_EQ(symlink("missing", "top/broken"), 0);
    ASSERT_EQ(symlink("top", "oplink"), 0);
  }
};

TEST_F(PolicyTest, LinkModes) {
  struct Case {
    const char *name;
    std::string operand;
    Policy policy;
    std::vector<std::string> want;
  };
  const std::vector<std::string> physical = {
      "d top", "d top/sub", "f top/file", "f top/sub/s", "l top/broken", "l top/dlink", "l top/flink",
  };
  const std::vector<std::string> logical = {
      "d top",      "d top/dlink", "d top/sub",   "f top/dlink/o",
      "f top/file", "f top/flink", "f top/sub/s", "l top/broken",
  };
  const Case cases[] = {
      {"physical keeps links", "top", {}, physical},
      {"-L follows every link", "top", {'L'}, logical},
      {"-H on a real directory is physical", "top", {'H'}, physical},
      {"physical operand link is a link", "oplink", {}, {"l oplink"}},
      {"-H follows the operand only",
       "oplink",
       {'H'},
       {"d oplink", "d oplink/sub", "f oplink/file", "f oplink/sub/s", "l oplink/broken", "l oplink/dlink",
        "l oplink/flink"}},
      {"-L follows the operand and inside",
       "oplink",
       {'L'},
       {"d oplink", "d oplink/dlink", "d oplink/sub", "f oplink/dlink/o", "f oplink/file", "f oplink/flink",
        "f oplink/sub/s", "l oplink/broken"}},
      {"-n archives the operand alone", "top", {0, true}, {"d top"}},
      {"-n with -L", "oplink", {'L', true}, {"d oplink"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CwdGuard start;
    EXPECT_EQ(archived(c.operand, c.policy), c.want);
    EXPECT_TRUE(start.back_home()) << "not back in the starting directory";
  }
}

// Names GNU find reports for `args` (run in the current directory), sorted;
// empty with a failure when find cannot be run.
std::vector<std::string> find_names(const std::string &args) {
  std::vector<std::string> names;
  FILE *p = popen(("find " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run GNU find, the walker's reference peer";
    return names;
  }
  char line[8192];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  if (pclose(p) == -1) ADD_FAILURE() << "find did not finish";
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names_only(std::vector<std::string> typed) {
  for (std::string &s : typed) s.erase(0, 2);
  std::sort(typed.begin(), typed.end());
  return typed;
}

TEST_F(PolicyTest, SameNamesAsGnuFind) {
  // A bushier tree: nested levels, empty directories, odd names.
  ASSERT_EQ(mkdir("top/sub/deeper", 0755), 0);
  ASSERT_EQ(mkdir("top/sub/deeper/empty", 0755), 0);
  ASSERT_TRUE(write_file("top/sub/deeper/with space", ""));
  ASSERT_TRUE(write_file("top/.hidden", ""));
  ASSERT_EQ(symlink("../sub", "top/sub/deeper/up"), 0);
  ASSERT_EQ(mkfifo("top/sub/fifo", 0600), 0);
  ASSERT_TRUE(write_file("top/" + std::string(200, 'n'), ""));
  struct Case {
    const char *name;
    std::string operand;
    Policy policy;
    std::string find_args;
  };
  const Case cases[] = {
      {"physical", "top", {}, "-P top"},
      {"-L", "top", {'L'}, "-L top"},
      {"-H on a link operand", "oplink", {'H'}, "-H oplink"},
      {"-L on a link operand", "oplink", {'L'}, "-L oplink"},
      {"-n", "top", {0, true}, "top -maxdepth 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CwdGuard start;
    const auto ours = names_only(archived(c.operand, c.policy));
    ASSERT_TRUE(start.back_home());
    EXPECT_EQ(ours, find_names(c.find_args));
  }
}

TEST_F(PolicyTest, SymlinkLoopIsNotWalkedForever) {
  // top/loop points back at top: following links must not descend without end.
  ASSERT_EQ(symlink(".", "top/loop"), 0);
  ASSERT_EQ(symlink("..", "top/sub/up"), 0);
  CwdGuard start;
  const auto steps = walk("top", [](struct tree *t) {
    if (tree_current_is_dir(t)) tree_descend(t);
  });
  EXPECT_LT(steps.size(), 100u);
  const std::string loop_error = std::string("E top/loop ") + std::strerror(ELOOP);
  EXPECT_NE(std::find(steps.begin(), steps.end(), loop_error), steps.end());
  EXPECT_TRUE(start.back_home());
}

TEST_F(TreeTest, OneFileSystemStopsAtAMountPoint) {
  ASSERT_EQ(mkdir("t", 0755), 0);
  ASSERT_EQ(mkdir("t/mnt", 0755), 0);
  ASSERT_TRUE(write_file("t/here", ""));
  if (mount("kovo-test", (dir / "t/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                 << "); needs root in a mount-capable environment";
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{dir / "t/mnt"};
  ASSERT_TRUE(write_file("t/mnt/inside", ""));

  EXPECT_EQ(archived("t", Policy{0, false, true}), (std::vector<std::string>{"d t", "d t/mnt", "f t/here"}));
  EXPECT_EQ(archived("t", Policy{}),
            (std::vector<std::string>{"d t", "d t/mnt", "f t/here", "f t/mnt/inside"}));
  EXPECT_EQ(names_only(archived("t", Policy{0, false, true})), find_names("t -xdev"));
}

// ---- errors ----

// Runs `fn` as an unprivileged user when the test runs as root (root
// ignores permission bits), in a child process; returns its output.
std::string as_unprivileged(const std::function<std::string()> &fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const std::string out = fn();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST_F(TreeTest, UnenterableAndUnreadableDirectoriesAreSkipped) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/noexec", 0755), 0);
  ASSERT_TRUE(write_file("d/noexec/hidden", ""));
  ASSERT_EQ(chmod("d/noexec", 0644), 0);
  ASSERT_EQ(mkdir("d/noread", 0755), 0);
  ASSERT_TRUE(write_file("d/noread/hidden", ""));
  ASSERT_EQ(chmod("d/noread", 0311), 0);
  ASSERT_EQ(mkdir("d/ok", 0755), 0);
  ASSERT_TRUE(write_file("d/ok/seen", ""));

  const std::string out = as_unprivileged([&] {
    std::string s;
    CwdGuard start;
    for (const std::string &step : walk("d", descend_all)) s += step + "\n";
    s += start.back_home() ? "home\n" : "lost\n";
    return s;
  });
  const std::string denied = std::strerror(EACCES);
  EXPECT_NE(out.find("R d/noexec\n"), std::string::npos) << out;
  EXPECT_NE(out.find("E d/noexec " + denied + "\n"), std::string::npos) << out;
  // Entered, but its listing cannot be read: skipped after the descent.
  EXPECT_NE(out.find("D d/noread\nE d/noread " + denied + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("R d/ok/seen\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  EXPECT_NE(out.find("A d\nA \nhome\n"), std::string::npos) << out;
}

TEST_F(TreeTest, MissingOperand) {
  std::unique_ptr<struct tree, TreeCloser> t(tree_open("absent"));
  ASSERT_EQ(tree_next(t.get()), TREE_REGULAR);
  EXPECT_EQ(tree_current_lstat(t.get()), nullptr);
  EXPECT_EQ(tree_current_stat(t.get()), nullptr);
  EXPECT_EQ(tree_current_is_dir(t.get()), 0);
  tree_descend(t.get()); // nothing to descend into
  EXPECT_EQ(tree_next(t.get()), TREE_POSTASCENT);
  EXPECT_EQ(tree_next(t.get()), 0);
}

void make_deep(const std::string &top, int levels);

TEST(TreeDeathTest, StepAfterFatalAborts) {
  // A fatal step: a level on the way back was replaced while the walk was
  // deeper than the descriptors it keeps.
  ScratchDir scratch;
  CwdGuard home;
  ASSERT_EQ(chdir(scratch.path().c_str()), 0);
  make_deep("deep", 60);
  const std::string level5 = scratch.path() + "/deep/level/level/level/level/level";
  EXPECT_DEATH(
      {
        struct tree *t = tree_open("deep");
        int r;
        bool moved = false;
        while ((r = tree_next(t)) != TREE_ERROR_FATAL && r != 0) {
          if (r == TREE_REGULAR) tree_descend(t);
          if (!moved && tree_current_depth(t) == 50) {
            moved = true;
            if (rename(level5.c_str(), (scratch.path() + "/away").c_str()) != 0) std::abort();
          }
        }
        if (r == TREE_ERROR_FATAL) tree_next(t);
      },
      "Unable to continue traversing directory heirarchy after a fatal error.");
}

// ---- deep trees and bounded descriptors ----

// Builds `levels` nested directories named "level" below `top`, each with
// a file "f"; the full path grows far beyond PATH_MAX.
void make_deep(const std::string &top, int levels) {
  ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; i++) {
    const int ffd = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(ffd, 0);
    close(ffd);
    ASSERT_EQ(mkdirat(fd, "level", 0755), 0);
    const int next = openat(fd, "level", O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

TEST_F(TreeTest, TwoThousandLevelsWithBoundedDescriptors) {
  constexpr int levels = 2000;
  make_deep("deep", levels);
  CwdGuard start;
  const int base_fds = readdisk_test::open_fd_count();
  ASSERT_GT(base_fds, 0);
  int max_fds = 0, regular = 0, descents = 0, ascents = 0, max_depth = 0, steps = 0;
  size_t longest = 0;
  {
    std::unique_ptr<struct tree, TreeCloser> t(tree_open("deep"));
    for (int r; (r = tree_next(t.get())) != 0;) {
      ASSERT_GT(r, 0) << step_text(t.get(), r).substr(0, 200);
      if (++steps % 16 == 0) max_fds = std::max(max_fds, readdisk_test::open_fd_count());
      max_depth = std::max(max_depth, tree_current_depth(t.get()));
      longest = std::max(longest, tree_current_pathlen(t.get()));
      if (r == TREE_REGULAR) {
        regular++;
        tree_descend(t.get());
      }
      if (r == TREE_POSTDESCENT) descents++;
      if (r == TREE_POSTASCENT) ascents++;
    }
  }
  EXPECT_TRUE(start.back_home());
  EXPECT_EQ(readdisk_test::open_fd_count(), base_fds) << "descriptors leaked";
  EXPECT_EQ(regular, 1 + 2 * levels); // deep, then each level's f and level
  EXPECT_EQ(descents, levels + 1);
  EXPECT_EQ(ascents, levels + 2);
  EXPECT_EQ(max_depth, levels + 1);
  EXPECT_GT(longest, 6u * levels);
  EXPECT_LE(max_fds - base_fds, 40) << "descriptor use grows with depth";
}

// ---- directories changed during the walk ----

TEST_F(TreeTest, DirectoryReplacedBySymlinkIsNotFollowed) {
  ASSERT_EQ(mkdir("outside", 0755), 0);
  ASSERT_TRUE(write_file("outside/secret", ""));
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/s", 0755), 0);
  ASSERT_TRUE(write_file("d/s/inner", ""));
  const std::string base = dir.path();
  CwdGuard start;
  const auto steps = walk("d", [&](struct tree *t) {
    tree_descend(t);
    if (std::strcmp(tree_current_path(t), "d/s") == 0) {
      // Between the look and the descent, the directory becomes a link.
      ASSERT_EQ(rename((base + "/d/s").c_str(), (base + "/d-s-old").c_str()), 0);
      ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/d/s").c_str()), 0);
    }
  });
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "R d/s/secret"), steps.end());
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "D d/s"), steps.end());
  ASSERT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const std::string &s) { return s.rfind("E d/s ", 0) == 0; }),
            1);
  EXPECT_EQ(steps.back(), "A ");
  EXPECT_TRUE(start.back_home());
}

TEST_F(TreeTest, DirectoryReplacedByAnotherDirectoryIsRefused) {
  ASSERT_EQ(mkdir("other", 0755), 0);
  ASSERT_TRUE(write_file("other/planted", ""));
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(mkdir("d/s", 0755), 0);
  ASSERT_EQ(symlink("s", "d/ls"), 0);
  const std::string base = dir.path();
  CwdGuard start;
  // Once for the real directory, once for a followed link to it; the swap
  // comes after both were asked for.
  int asked = 0;
  const auto steps = walk("d", [&](struct tree *t) {
    if (tree_current_is_dir(t)) tree_descend(t);
    if (std::strcmp(tree_current_path(t), "d/ls") == 0 || std::strcmp(tree_current_path(t), "d/s") == 0) {
      if (++asked == 2) {
        ASSERT_EQ(rename((base + "/d/s").c_str(), (base + "/s-old").c_str()), 0);
        ASSERT_EQ(rename((base + "/other").c_str(), (base + "/d/s").c_str()), 0);
      }
    }
  });
  ASSERT_EQ(asked, 2);
  for (const std::string &s : steps) EXPECT_EQ(s.find("planted"), std::string::npos) << s;
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const std::string &s) { return s[0] == 'E'; }), 2);
  EXPECT_TRUE(start.back_home());
}

TEST_F(TreeTest, AscentReturnsThroughSavedDescriptorAfterAMove) {
  // While the walk is inside d/X/b, X is moved elsewhere. Climbing by ".."
  // would land in X's new parent; the walk must come back to d and go on
  // with X's siblings.
  ASSERT_EQ(mkdir("d", 0755), 0);
  const std::vector<std::string> subdirs = {"s1", "s2", "s3", "s4"};
  for (const std::string &n : subdirs) {
    ASSERT_EQ(mkdir(("d/" + n).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(("d/" + n + "/b").c_str(), 0755), 0);
    ASSERT_TRUE(write_file("d/" + n + "/b/f", ""));
  }
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  const std::string base = dir.path();
  CwdGuard start;
  std::string moved;
  const auto steps = walk("d", [&](struct tree *t) {
    tree_descend(t);
    const std::string p = tree_current_path(t);
    if (moved.empty() && p.size() > 4 && p.compare(p.size() - 4, 4, "/b/f") == 0) {
      moved = p.substr(2, 2);
      ASSERT_EQ(rename((base + "/d/" + moved).c_str(), (base + "/elsewhere/" + moved).c_str()), 0);
    }
  });
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(start.back_home());
  for (const std::string &s : steps) EXPECT_NE(s[0], 'F') << s;
  for (const std::string &n : subdirs)
    EXPECT_NE(std::find(steps.begin(), steps.end(), "R d/" + n + "/b/f"), steps.end()) << n;
  EXPECT_EQ(steps.back(), "A ");
}

TEST_F(TreeTest, DeepAscentThatCannotBeCheckedIsFatal) {
  // Deep enough that the way back is re-opened from an ancestor by name. A
  // level moved away in the meantime must stop the walk, not send it into
  // whatever directory now has that name.
  make_deep("deep", 200);
  const std::string base = dir.path();
  std::string level10 = base + "/deep";
  for (int i = 0; i < 10; i++) level10 += "/level";
  CwdGuard start;
  bool moved = false;
  const auto steps = walk("deep", [&](struct tree *t) {
    tree_descend(t);
    if (!moved && tree_current_depth(t) == 150) {
      moved = true;
      ASSERT_EQ(rename(level10.c_str(), (base + "/away").c_str()), 0);
      // A stand-in with the same names all the way down.
      make_deep(level10, 195);
    }
  });
  ASSERT_TRUE(moved);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back()[0], 'F') << steps.back().substr(0, 80);
  EXPECT_NE(steps.back().find(std::strerror(ENOENT)), std::string::npos);
}

} // namespace
