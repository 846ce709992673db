// mtree reader against NetBSD's mtree: specifications it writes of a real
// tree (the plain form with /set lines, relative names and continuations,
// and the full-path form of mtree -C) are read as archives, and every
// entry is compared with what lstat says of the file it names: name,
// type, permissions, size, owner, modification time to the nanosecond,
// link count and symbolic-link target.

#include "kovo.h"
#include "lib/kovo_mtree_test.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace kovo_mtree_test;

namespace {

// A small tree with every kind of file mtree describes, and names that
// need escaping.
void build_tree() {
  mkdir("t", 0755);
  mkdir("t/sub", 0700);
  mkdir("t/sub/deeper", 0755);
  InScratch::write("t/file", "hello, world\n");
  InScratch::write("t/empty", "");
  InScratch::write("t/sub/deeper/data", std::string(70000, 'x'));
  InScratch::write("t/sp ace=#\\", "odd");
  InScratch::write("t/h\xc3\xa9llo", "utf-8");
  InScratch::write("t/tab\tname", "tab");
  chmod("t/file", 04755);
  chmod("t/empty", 0600);
  symlink("file", "t/link");
  symlink("no where", "t/sub/dangling");
  link("t/file", "t/sub/hard");
  mkfifo("t/fifo", 0640);
  // Times with nanoseconds, one before 1970.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {1262304000, 123456789}};
  utimensat(AT_FDCWD, "t/file", ts, AT_SYMLINK_NOFOLLOW);
  ts[1] = {-86400, 5};
  utimensat(AT_FDCWD, "t/empty", ts, AT_SYMLINK_NOFOLLOW);
}

std::string name_of_uid(uid_t uid) {
  const struct passwd *p = getpwuid(uid);
  return p != nullptr ? p->pw_name : "";
}

std::string name_of_gid(gid_t gid) {
  const struct group *g = getgrgid(gid);
  return g != nullptr ? g->gr_name : "";
}

// Compares every entry with the file it names (relative to "t"). Returns
// the names seen.
std::map<std::string, int> compare_with_disk(const Read &r, bool names_and_owners) {
  std::map<std::string, int> seen;
  for (const Got &g : r.entries) {
    SCOPED_TRACE(g.path);
    EXPECT_EQ(g.status, KOVO_OK) << g.message;
    std::string rel = g.path;
    if (rel.rfind("./", 0) == 0)
      rel = rel.substr(2);
    ++seen[rel];
    struct stat st;
    if (lstat(rel.c_str(), &st) != 0) {
      ADD_FAILURE() << "the name does not lead to the file";
      continue;
    }
    EXPECT_EQ(g.type, st.st_mode & S_IFMT);
    EXPECT_EQ(g.perm, st.st_mode & 07777);
    EXPECT_EQ(g.uid, static_cast<int64_t>(st.st_uid));
    EXPECT_EQ(g.gid, static_cast<int64_t>(st.st_gid));
    if (names_and_owners) {
      EXPECT_EQ(g.uname, name_of_uid(st.st_uid));
      EXPECT_EQ(g.gname, name_of_gid(st.st_gid));
    }
    EXPECT_EQ(g.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(g.nsec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(g.size, st.st_size);
      EXPECT_EQ(g.nlink, st.st_nlink);
      EXPECT_EQ(static_cast<off_t>(g.data.size()), st.st_size);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[256] = {};
      EXPECT_GT(readlink(rel.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(g.symlink, target);
    }
  }
  return seen;
}

const std::map<std::string, int> kAllNames = {
    {".", 1},          {"file", 1},         {"empty", 1}, {"sp ace=#\\", 1},
    {"h\xc3\xa9llo", 1}, {"tab\tname", 1},  {"link", 1},  {"fifo", 1},
    {"sub", 1},        {"sub/deeper", 1},   {"sub/deeper/data", 1},
    {"sub/dangling", 1}, {"sub/hard", 1},
};

}  // namespace

TEST(MtreeInterop, NetbsdSpecificationsReadAsArchives) {
  if (!kovo_test::have_peer("mtree"))
    return;
  InScratch s;
  build_tree();
  const struct {
    const char *name;
    std::string command;
    bool names;
  } cases[] = {
      {"mtree -c", "mtree -c -p t -K sha256digest,uname,gname,nlink,size,time,mode,uid,gid,link", true},
      {"mtree -c with all digests",
       "mtree -c -p t -K md5digest,rmd160digest,sha1digest,sha256digest,sha384digest,sha512digest,"
       "uid,gid,nlink,size,time,mode,link",
       false},
      {"mtree -C", "mtree -c -p t -k type,mode,uid,gid,uname,gname,nlink,size,time,link | mtree -C -K uname,gname", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const std::string spec = kovo_test::run(c.command + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << c.command;
    ASSERT_EQ(chdir("t"), 0);
    const Read r = read_spec(spec, 10240, true);
    EXPECT_EQ(r.end, KOVO_EOF) << r.end_message;
    EXPECT_EQ(r.format, KOVO_FORMAT_MTREE);
    EXPECT_EQ(compare_with_disk(r, c.names), kAllNames);
    // The second link of the file on disk names the first.
    for (const Got &g : r.entries) {
      std::string p = g.path;
      if (p.rfind("./", 0) == 0)
        p = p.substr(2);
      if (p == "sub/hard") {
        EXPECT_TRUE(g.hardlink == "file" || g.hardlink == "./file") << g.hardlink;
      }
    }
    ASSERT_EQ(chdir(".."), 0);
  }
}
