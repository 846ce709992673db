// Disk reader: entries filled from real files of every type, the symbolic-
// link policies, descriptors and caller-given status, whole link targets,
// and the name lookups with their caches.
//
// The user and group database queries are interposed below (the library is
// linked statically, so its calls land here and are forwarded to the C
// library), which lets the tests count real database queries and make a
// query fail or ask for a bigger buffer.
#include "kovo.h"
#include "entry/entry_private.h"
#include "disk/disk_read_private.h"
#include "lib/readdisk_scratch.h"

#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using readdisk_test::ScratchDir;
using readdisk_test::write_file;

// ---- interposed database queries ----

namespace {

// State shared by the two interposed queries and the tests. Assigning a fresh DbControl{} clears
// the counts and switches both kinds of steering off, since no id converts to -1 in a 64-bit long.
struct DbControl {
  std::map<long, int> user_queries;  // id -> getpwuid_r calls
  std::map<long, int> group_queries; // id -> getgrgid_r calls
  long fail_id = -1;                 // this id's query fails with EIO
  long erange_id = -1;               // this id's query wants >= 4096 bytes
  // Buffer size offered by the latest counted call, whether it was for a user or a group; the
  // growth test reads it to see how far the buffer went.
  size_t last_buflen = 0;
};

// Global because the interposed functions have C signatures and can take no context. It outlives
// each test, so SetUp resets it.
DbControl db;

// NSS modules may call the same query themselves; only the outermost call,
// the library's, is counted and steered.
int query_nesting = 0;

// Keeps query_nesting balanced on every return path of the interposed functions. Copying is
// deleted because a copy would decrement the counter without having incremented it.
struct Nest {
  Nest() { query_nesting++; }
  ~Nest() { query_nesting--; }
  Nest(const Nest &) = delete;
  Nest &operator=(const Nest &) = delete;
};

} // namespace

// Stands in for the C library's query: counts the call, then fails it, refuses its buffer or
// forwards it, as db says. The signature must match the C library's exactly, or the definition
// would not take its place.
extern "C" int getpwuid_r(uid_t uid, struct passwd *pwd, char *buf, size_t buflen,
                          struct passwd **result) {
  using fn = int (*)(uid_t, struct passwd *, char *, size_t, struct passwd **);
  // RTLD_NEXT looks past this definition to the next one in search order, the C library's. An
  // ordinary lookup could return this very function and recurse without end. The static keeps the
  // pointer, so the lookup runs once.
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getpwuid_r"));
  // Must come before the nesting test: the outermost call then sees 1 and goes on, while a call
  // made from inside it sees 2 and is passed straight through.
  const Nest nest;
  if (query_nesting > 1) return real(uid, pwd, buf, buflen, result);
  // Counted before any steering, so refused and failed attempts show up in the numbers as well as
  // answered ones.
  db.user_queries[static_cast<long>(uid)]++;
  db.last_buflen = buflen;
  *result = nullptr;
  // The error number is the return value, which is how the _r functions report failure; errno is
  // not used. The result was already set to null, as a failed query must leave it.
  if (static_cast<long>(uid) == db.fail_id) return EIO;
  // ERANGE is the C library's way to ask for a bigger buffer. Refusing below 4096 makes the caller
  // retry, whatever the real record would have needed.
  if (static_cast<long>(uid) == db.erange_id && buflen < 4096) return ERANGE;
  return real(uid, pwd, buf, buflen, result);
}

// Same steering for groups. fail_id and erange_id are shared with the user query, so one setting
// affects both; only the counts are kept apart.
extern "C" int getgrgid_r(gid_t gid, struct group *grp, char *buf, size_t buflen,
                          struct group **result) {
  using fn = int (*)(gid_t, struct group *, char *, size_t, struct group **);
  static const fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "getgrgid_r"));
  const Nest nest;
  if (query_nesting > 1) return real(gid, grp, buf, buflen, result);
  db.group_queries[static_cast<long>(gid)]++;
  db.last_buflen = buflen;
  *result = nullptr;
  if (static_cast<long>(gid) == db.fail_id) return EIO;
  if (static_cast<long>(gid) == db.erange_id && buflen < 4096) return ERANGE;
  return real(gid, grp, buf, buflen, result);
}

namespace {

// Lets unique_ptr finish the handle, so a test that stops at a failed ASSERT still releases it.
// The result of the finish is dropped here; a test that wants it must release the pointer first.
struct DiskDeleter {
  void operator()(struct kovo *a) const { kovo_read_finish(a); }
};
using Disk = std::unique_ptr<struct kovo, DiskDeleter>;

// Frees the entry at the end of its scope, including when an assertion returns early from a test.
struct EntryDeleter {
  void operator()(struct kovo_entry *e) const { kovo_entry_free(e); }
};
using Entry = std::unique_ptr<struct kovo_entry, EntryDeleter>;

// Makes an entry that has only its path name set. With no source path, that name is also where the
// reader looks on disk.
Entry entry_for(const std::string &path) {
  Entry e(kovo_entry_new());
  kovo_entry_copy_pathname(e.get(), path.c_str());
  return e;
}

// An id that no user or group on this machine has.
constexpr uid_t kNoSuchId = 54321;

// Gives each test its own scratch directory and a new disk handle, so link policy, lookups and
// caches do not carry over from one test to the next.
class ReadDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // Clears counts and steering left by the test that ran before in this process.
    db = DbControl{};
  }
  ScratchDir dir;
  // Declared after dir, so it is destroyed first: the handle is finished while the scratch
  // directory object still exists.
  Disk disk{kovo_read_disk_new()};
};

// ---- entries from files of every type ----

void expect_matches_lstat(struct kovo_entry *e, const struct stat &st) {
  // Compared with a status taken separately by the test, so the mode here includes the file type
  // bits as well as the permissions.
  EXPECT_EQ(kovo_entry_mode(e), st.st_mode);
  EXPECT_EQ(kovo_entry_ino64(e), static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(kovo_entry_dev(e), st.st_dev);
  EXPECT_EQ(kovo_entry_nlink(e), st.st_nlink);
  EXPECT_EQ(kovo_entry_uid(e), st.st_uid);
  EXPECT_EQ(kovo_entry_gid(e), st.st_gid);
  EXPECT_EQ(kovo_entry_size(e), st.st_size);
  EXPECT_EQ(kovo_entry_rdev(e), st.st_rdev);
  EXPECT_EQ(kovo_entry_mtime(e), st.st_mtim.tv_sec);
  EXPECT_EQ(kovo_entry_mtime_nsec(e), st.st_mtim.tv_nsec);
  EXPECT_EQ(kovo_entry_atime(e), st.st_atim.tv_sec);
  EXPECT_EQ(kovo_entry_ctime_nsec(e), st.st_ctim.tv_nsec);
}

TEST_F(ReadDiskTest, FillsEntriesFromEveryFileType) {
  ASSERT_TRUE(write_file(dir / "reg", "twelve bytes", 0640));
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0751), 0);
  // A link target is only text and need not exist, so 3000 characters can be stored without
  // creating such a path.
  const std::string target(3000, 't');
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // Binding a Unix socket to a path creates the socket file, and closing the descriptor leaves
    // it in place for the reader to find.
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    const std::string p = dir / "sock";
    // Strictly less, because the copy below also writes the terminating null into the fixed-size
    // sun_path. A long scratch path stops the test here.
    ASSERT_LT(p.size(), sizeof(sa.sun_path));
    std::strcpy(sa.sun_path, p.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    close(s);
  }
  // Creating device nodes takes privilege, so those two cases run only as root; the other types
  // are checked for any user.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mknod((dir / "chr").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
  }

  struct Case {
    const char *name;
    mode_t type;
    bool needs_root;
  };
  const Case cases[] = {
      {"reg", S_IFREG, false},  {"dir", S_IFDIR, false},  {"link", S_IFLNK, false},
      {"fifo", S_IFIFO, false}, {"sock", S_IFSOCK, false}, {"chr", S_IFCHR, true},
      {"blk", S_IFBLK, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Without root the device nodes were not created, and the lstat below would fail on them.
    if (c.needs_root && !root) continue;
    // Status first: reading a link's text may update its access time.
    struct stat st;
    ASSERT_EQ(lstat((dir / c.name).c_str(), &st), 0);
    Entry e = entry_for(dir / c.name);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK)
        << kovo_error_string(disk.get());
    EXPECT_EQ(kovo_entry_filetype(e.get()), c.type);
    expect_matches_lstat(e.get(), st);
    if (c.type == S_IFLNK)
      EXPECT_STREQ(kovo_entry_symlink(e.get()), target.c_str());
    else
      EXPECT_EQ(kovo_entry_symlink(e.get()), nullptr);
  }
  if (root) {
    Entry e = entry_for(dir / "blk");
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
    // The whole device number was compared above; this checks that it splits back into the parts
    // given to makedev(7, 200).
    EXPECT_EQ(kovo_entry_rdevmajor(e.get()), 7u);
    EXPECT_EQ(kovo_entry_rdevminor(e.get()), 200u);
  }
}

// Three names for one file: the first plus two links give a count of 3, whichever name is read.
// Equal inode and device numbers are what identify the two entries as the same file.
TEST_F(ReadDiskTest, HardLinksShareInodeAndCount) {
  ASSERT_TRUE(write_file(dir / "a", "x"));
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "c").c_str()), 0);
  Entry a = entry_for(dir / "a");
  Entry c = entry_for(dir / "c");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), a.get(), -1, nullptr), KOVO_OK);
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), c.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_nlink(a.get()), 3u);
  EXPECT_EQ(kovo_entry_nlink(c.get()), 3u);
  EXPECT_EQ(kovo_entry_ino64(a.get()), kovo_entry_ino64(c.get()));
  EXPECT_EQ(kovo_entry_dev(a.get()), kovo_entry_dev(c.get()));
}

TEST_F(ReadDiskTest, SourcePathIsReadAndPathNameKept) {
  ASSERT_TRUE(write_file(dir / "real", "0123456789"));
  Entry e(kovo_entry_new());
  kovo_entry_copy_pathname(e.get(), "stored/name");
  // The source path says where to read, the path name what to store. The stored name does not
  // exist on disk, so a reader that used it would fail instead of finding the 10 bytes.
  kovo_entry_copy_sourcepath(e.get(), (dir / "real").c_str());
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_size(e.get()), 10);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "stored/name");
}

// ---- symbolic-link policies ----

TEST_F(ReadDiskTest, LinkPolicies) {
  ASSERT_TRUE(write_file(dir / "file", "abc"));
  ASSERT_EQ(symlink("file", (dir / "good").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);

  // One row per policy and link: the setter to call, the link to read, the expected result and, on
  // success, the expected type and link text. A null want_link means the entry must have no link
  // text.
  struct Case {
    const char *name;
    int (*set)(struct kovo *);
    const char *path;
    int want;
    mode_t want_type;
    const char *want_link;
    char want_letter;
  };
  const Case cases[] = {
      {"physical", kovo_read_disk_set_symlink_physical, "good", KOVO_OK, S_IFLNK, "file", 'P'},
      {"logical", kovo_read_disk_set_symlink_logical, "good", KOVO_OK, S_IFREG, nullptr, 'L'},
      {"hybrid follows", kovo_read_disk_set_symlink_hybrid, "good", KOVO_OK, S_IFREG, nullptr, 'H'},
      {"physical dangling", kovo_read_disk_set_symlink_physical, "dangling", KOVO_OK, S_IFLNK,
       "missing", 'P'},
      {"logical dangling", kovo_read_disk_set_symlink_logical, "dangling", KOVO_FAILED, 0, nullptr,
       'L'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.set(disk.get()), KOVO_OK);
    // Looks at the private structure behind the public handle, to check the letter that the setter
    // recorded.
    const auto *rd = reinterpret_cast<struct kovo_read_disk *>(disk.get());
    EXPECT_EQ(rd->symlink_mode, c.want_letter);
    Entry e = entry_for(dir / c.path);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), c.want);
    // The dangling link itself exists, so ENOENT comes from following it to its missing target.
    // The same link read under the physical policy succeeds, as the row before shows.
    if (c.want != KOVO_OK) {
      EXPECT_EQ(kovo_errno(disk.get()), ENOENT);
      EXPECT_EQ(std::string(kovo_error_string(disk.get())),
                "Can't lstat " + (dir / c.path) + ": " + std::strerror(ENOENT));
      continue;
    }
    EXPECT_EQ(kovo_entry_filetype(e.get()), c.want_type);
    if (c.want_link == nullptr)
      EXPECT_EQ(kovo_entry_symlink(e.get()), nullptr);
    else
      EXPECT_STREQ(kovo_entry_symlink(e.get()), c.want_link);
  }
}

// No policy is set, and the target does not exist: a handle that followed links would fail with
// ENOENT rather than return a link entry.
TEST_F(ReadDiskTest, NewHandleDoesNotFollowLinks) {
  ASSERT_EQ(symlink("anything", (dir / "l").c_str()), 0);
  Entry e = entry_for(dir / "l");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_filetype(e.get()), static_cast<mode_t>(S_IFLNK));
  // The mode is still 0, not 'P', although the behaviour matches the physical policy.
  EXPECT_EQ(reinterpret_cast<struct kovo_read_disk *>(disk.get())->symlink_mode, 0);
}

// ---- whole link targets ----

TEST_F(ReadDiskTest, LinkTargetIsNeverCut) {
  // Lengths around the old 1024-byte limit and the starting buffer size.
  for (const size_t len : {1u, 255u, 256u, 1023u, 1024u, 1025u, 1500u, 3000u, 4095u}) {
    SCOPED_TRACE(len);
    std::string target(len, 'x');
    // Puts a slash at 7, 15, 23 and so on, so the text looks like a path with components of seven
    // characters. The shortest length, 1, gets none.
    for (size_t i = 7; i < len; i += 8) target[i] = '/';
    const std::string p = dir / ("l" + std::to_string(len));
    ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
    Entry e = entry_for(p);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
    ASSERT_NE(kovo_entry_symlink(e.get()), nullptr);
    // Compared as a whole string, so a lost last byte at a buffer boundary fails as surely as a
    // cut at a fixed limit.
    EXPECT_EQ(std::string(kovo_entry_symlink(e.get())), target);
  }
}

TEST_F(ReadDiskTest, LinkThatGrewSinceItsStatusIsReadWhole) {
  // A status taken when the link was short, or from a file system that
  // reports size 0 for links: the buffer must grow to the real text.
  const std::string p = dir / "grown";
  ASSERT_EQ(symlink("s", p.c_str()), 0);
  struct stat st;
  // Taken while the target is "s", so st_size is 1. It is passed in later, when the same name
  // holds a 2000-character target.
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  ASSERT_EQ(unlink(p.c_str()), 0);
  const std::string target(2000, 'g');
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
  // Two misleading sizes, 1 and then 0. Either would give far too small a buffer if the reader
  // trusted it as the length of the text.
  for (const off_t size : {st.st_size, off_t{0}}) {
    SCOPED_TRACE(size);
    st.st_size = size;
    Entry e = entry_for(p);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_OK);
    EXPECT_EQ(std::string(kovo_entry_symlink(e.get())), target);
  }
}

TEST_F(ReadDiskTest, UnreadableLinkFails) {
  // The caller's status says link, but a regular file stands there.
  ASSERT_TRUE(write_file(dir / "notlink", "x"));
  struct stat st;
  ASSERT_EQ(lstat((dir / "notlink").c_str(), &st), 0);
  // Replaces only the file type bits and keeps the permissions, so the reader takes the link path
  // for what is really a regular file.
  st.st_mode = (st.st_mode & ~S_IFMT) | S_IFLNK;
  Entry e = entry_for(dir / "notlink");
  EXPECT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_FAILED);
  EXPECT_EQ(std::string(kovo_error_string(disk.get())),
            std::string("Couldn't read link data: ") + std::strerror(EINVAL));
  // EINVAL is what readlink reports for a file that is not a link. The handle must keep that
  // number along with the message.
  EXPECT_EQ(kovo_errno(disk.get()), EINVAL);
}

// ---- descriptors and caller-given status ----

TEST_F(ReadDiskTest, DescriptorGivesStatusAndStaysOpen) {
  ASSERT_TRUE(write_file(dir / "opened", "seven b"));
  ASSERT_TRUE(write_file(dir / "named", "other contents, longer"));
  const int fd = open((dir / "opened").c_str(), O_RDONLY | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  // The path names another file: the descriptor decides.
  Entry e = entry_for(dir / "named");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), fd, nullptr), KOVO_OK);
  // "seven b" is 7 bytes, while the file under the entry's path has 22, so the size tells which of
  // the two was examined.
  EXPECT_EQ(kovo_entry_size(e.get()), 7);
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor was closed";
  close(fd);
}

TEST_F(ReadDiskTest, LinkTextThroughDescriptorSurvivesReplacement) {
  // An O_PATH|O_NOFOLLOW descriptor pins the link the caller examined, even
  // when another link takes its name afterwards.
  const std::string p = dir / "pinned";
  ASSERT_EQ(symlink("first-target", p.c_str()), 0);
  // O_NOFOLLOW alone makes open fail on a link; together with O_PATH it yields a descriptor for
  // the link itself.
  const int fd = open(p.c_str(), O_PATH | O_NOFOLLOW);
  ASSERT_GE(fd, 0);
  // Moves the examined link away instead of deleting it, then a second link takes the old name.
  // Reading by path would now return "second-target".
  ASSERT_EQ(rename(p.c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(symlink("second-target", p.c_str()), 0);
  Entry e = entry_for(p);
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), fd, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_filetype(e.get()), static_cast<mode_t>(S_IFLNK));
  EXPECT_STREQ(kovo_entry_symlink(e.get()), "first-target");
  close(fd);
}

TEST_F(ReadDiskTest, BadDescriptorFails) {
  Entry e = entry_for(dir / "whatever");
  // The number is meant to be one that is not open, so the status call fails with EBADF. The path
  // is absent too, yet the error must be the descriptor's, with no fallback to the path.
  EXPECT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), 9999, nullptr), KOVO_FAILED);
  EXPECT_EQ(std::string(kovo_error_string(disk.get())), std::string("Can't fstat: ") + std::strerror(EBADF));
  EXPECT_EQ(kovo_errno(disk.get()), EBADF);
}

TEST_F(ReadDiskTest, CallerStatusIsUsedAsGiven) {
  struct stat st {};
  st.st_mode = S_IFREG | 0604;
  st.st_size = 123456;
  st.st_uid = 77;
  st.st_nlink = 2;
  st.st_mtim.tv_sec = 1000;
  st.st_mtim.tv_nsec = 999;
  // Nothing exists at this path, so all the values checked below can only come from the caller's
  // status. The reader must also not fail when there is no file to take further metadata from.
  Entry e = entry_for(dir / "does-not-exist");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_OK);
  EXPECT_EQ(kovo_entry_size(e.get()), 123456);
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(S_IFREG | 0604));
  EXPECT_EQ(kovo_entry_uid(e.get()), 77u);
  EXPECT_EQ(kovo_entry_mtime_nsec(e.get()), 999);
}

TEST_F(ReadDiskTest, MissingFileAndClearedError) {
  Entry e = entry_for(dir / "absent");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_FAILED);
  EXPECT_EQ(std::string(kovo_error_string(disk.get())),
            "Can't lstat " + (dir / "absent") + ": " + std::strerror(ENOENT));
  // The next call starts with a clean record instead of appending.
  ASSERT_TRUE(write_file(dir / "present", ""));
  Entry ok = entry_for(dir / "present");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), ok.get(), -1, nullptr), KOVO_OK);
  // The library's text for a handle without an error. It shows that the success wiped the message
  // left by the failed call on the same handle.
  EXPECT_STREQ(kovo_error_string(disk.get()), "(Empty error message)");
}

// ---- lookups ----

struct Recorder {
  int calls = 0;
  int cleanups = 0;
  std::string name = "someone";
};

// Returns a pointer into the recorder, valid only until its name changes or it goes away, so the
// library has to copy the text to keep it.
const char *record_uname(void *data, uid_t) {
  auto *r = static_cast<Recorder *>(data);
  r->calls++;
  return r->name.c_str();
}
const char *record_gname(void *data, gid_t) {
  auto *r = static_cast<Recorder *>(data);
  r->calls++;
  return r->name.c_str();
}
void record_cleanup(void *data) { static_cast<Recorder *>(data)->cleanups++; }

// With no lookup installed, both direct queries and entries get null, even for id 0.
TEST_F(ReadDiskTest, DefaultLookupsGiveNoNamesAndKeepExistingOnes) {
  ASSERT_TRUE(write_file(dir / "f", ""));
  Entry e = entry_for(dir / "f");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_uname(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_gname(e.get()), nullptr);
  EXPECT_EQ(kovo_read_disk_uname(disk.get(), 0), nullptr);
  EXPECT_EQ(kovo_read_disk_gname(disk.get(), 0), nullptr);

  kovo_entry_copy_uname(e.get(), "kept-user");
  kovo_entry_copy_gname(e.get(), "kept-group");
  // Reads the same file into the same entry again. Having no name to offer must leave the names
  // already there, not clear them.
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_STREQ(kovo_entry_uname(e.get()), "kept-user");
  EXPECT_STREQ(kovo_entry_gname(e.get()), "kept-group");
}

TEST_F(ReadDiskTest, CustomLookupsAndTheirCleanups) {
  Recorder u1, u2, g1;
  u1.name = "alice";
  g1.name = "staff";
  kovo_read_disk_set_uname_lookup(disk.get(), &u1, record_uname, record_cleanup);
  kovo_read_disk_set_gname_lookup(disk.get(), &g1, record_gname, record_cleanup);
  ASSERT_TRUE(write_file(dir / "f", ""));
  Entry e = entry_for(dir / "f");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_STREQ(kovo_entry_uname(e.get()), "alice");
  EXPECT_STREQ(kovo_entry_gname(e.get()), "staff");
  // The entry holds a copy, not the lookup's text.
  u1.name = "changed";
  EXPECT_STREQ(kovo_entry_uname(e.get()), "alice");

  // Replacing a lookup releases the old one; a lookup without data or
  // without cleanup is not released.
  kovo_read_disk_set_uname_lookup(disk.get(), &u2, record_uname, nullptr);
  EXPECT_EQ(u1.cleanups, 1);
  // Takes out u2, which was registered without a cleanup, so its count stays 0. The new lookup has
  // a cleanup but null data: calling it would dereference null in record_cleanup.
  kovo_read_disk_set_uname_lookup(disk.get(), nullptr, record_uname, record_cleanup);
  EXPECT_EQ(u2.cleanups, 0);
  EXPECT_EQ(g1.cleanups, 0);
  // Finishes the handle now, while g1 is still alive. The fixture's handle outlives the locals of
  // this test, and the cleanup writes to g1.
  disk.reset();
  EXPECT_EQ(g1.cleanups, 1);
  EXPECT_EQ(u1.cleanups, 1);
}

TEST_F(ReadDiskTest, HandleBasics) {
  EXPECT_EQ(kovo_read_close(disk.get()), KOVO_OK);
  EXPECT_STREQ(kovo_error_string(disk.get()), "(Empty error message)");
  // Takes the handle away from the smart pointer, so that the result of the finish can be checked
  // and the handle is not finished a second time.
  struct kovo *a = disk.release();
  EXPECT_EQ(a->magic, KOVO_READ_DISK_MAGIC);
  EXPECT_EQ(a->state, KOVO_STATE_HEADER);
  EXPECT_EQ(kovo_read_finish(a), KOVO_OK);
}

// A handle made by kovo_read_new has the wrong kind for the disk setters, which must abort. The
// death checks run the call in a child process, so the reader is still intact here and has to be
// finished.
TEST(ReadDiskDeathTest, LookupSetterChecksTheHandle) {
  struct kovo *reader = kovo_read_new();
  ASSERT_NE(reader, nullptr);
  EXPECT_DEATH(kovo_read_disk_set_gname_lookup(reader, nullptr, nullptr, nullptr),
               "INTERNAL ERROR: Function kovo_read_disk_set_gname_lookup invoked with invalid "
               "struct kovo structure.");
  EXPECT_DEATH(kovo_read_disk_set_uname_lookup(reader, nullptr, nullptr, nullptr),
               "kovo_read_disk_set_uname_lookup");
  kovo_read_finish(reader);
}

// ---- standard lookups ----

TEST_F(ReadDiskTest, StandardLookupsNameRealIds) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  struct passwd *pw = getpwuid(0);
  struct group *gr = getgrgid(0);
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(gr, nullptr);
  // Copied at once, because getpwuid and getgrgid return static storage that later calls may
  // overwrite.
  const std::string uname = pw->pw_name, gname = gr->gr_name;

  // Zeroed, so owner and group are both 0, the ids whose names were just fetched.
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  Entry e = entry_for("x");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_OK);
  EXPECT_EQ(kovo_entry_uname(e.get()), uname);
  EXPECT_EQ(kovo_entry_gname(e.get()), gname);
  // The first entry has filled both caches; the counts start again from nothing so that a single
  // further query would be noticed.
  db = DbControl{};
  // Many files of the same owner: answered from the cache.
  for (int i = 0; i < 50; i++) {
    Entry f = entry_for("x");
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), f.get(), -1, &st), KOVO_OK);
    EXPECT_EQ(kovo_entry_uname(f.get()), uname);
  }
  EXPECT_TRUE(db.user_queries.empty());
  EXPECT_TRUE(db.group_queries.empty());
  const auto *rd = reinterpret_cast<struct kovo_read_disk *>(disk.get());
  const auto *uc = static_cast<const struct name_cache *>(rd->lookup_uname_data);
  // 1 probe for the first entry and 50 in the loop make 51. Only the first missed, which leaves 50
  // hits.
  EXPECT_EQ(uc->probes, 51);
  EXPECT_EQ(uc->hits, 50);
  EXPECT_EQ(uc->size, 127);
}

TEST_F(ReadDiskTest, NegativeAnswersAreCachedToo) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  // If the id had a user after all, the null names expected below would be wrong, so the test
  // stops here instead.
  ASSERT_EQ(getpwuid(kNoSuchId), nullptr) << "test needs an unused id";
  db = DbControl{};
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = kNoSuchId;
  st.st_gid = kNoSuchId;
  for (int i = 0; i < 3; i++) {
    Entry e = entry_for("x");
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_OK);
    EXPECT_EQ(kovo_entry_uname(e.get()), nullptr);
    EXPECT_EQ(kovo_entry_gname(e.get()), nullptr);
  }
  // Three entries asked, but the database was queried once: the answer "no such id" must occupy a
  // slot just as a name does.
  EXPECT_EQ(db.user_queries[kNoSuchId], 1);
  EXPECT_EQ(db.group_queries[kNoSuchId], 1);
}

TEST_F(ReadDiskTest, IdsSharingASlotEvictEachOther) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  struct Case {
    const char *name;
    std::vector<uid_t> ids;
    std::map<long, int> want_queries;
  };
  // The slot is the id modulo 127, and each slot holds one id. 132 falls on 5 as well: 5 is
  // queried, 132 evicts it, and 5 is queried again, giving 2 and 1. 5 and 6 have separate slots,
  // so their repeats are hits. 127 falls on 0, so 127, 0, 127 gives the same pattern.
  const Case cases[] = {
      {"5 132 5 share slot 5", {5, 132, 5}, {{5, 2}, {132, 1}}},
      {"5 6 5 6 keep their slots", {5, 6, 5, 6}, {{5, 1}, {6, 1}}},
      {"127 0 127 share slot 0", {127, 0, 127}, {{0, 1}, {127, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each row, since answers cached by an earlier row would lower the counts.
    Disk d(kovo_read_disk_new());
    ASSERT_EQ(kovo_read_disk_set_standard_lookup(d.get()), KOVO_OK);
    db = DbControl{};
    for (const uid_t id : c.ids) kovo_read_disk_uname(d.get(), id);
    EXPECT_EQ(db.user_queries, c.want_queries);
  }
  // The answer after an eviction is still right.
  db = DbControl{};
  EXPECT_STREQ(kovo_read_disk_uname(disk.get(), 0), getpwuid(0)->pw_name);
  // 127 takes slot 0 and pushes out id 0, so the next line has to fetch the name afresh.
  kovo_read_disk_uname(disk.get(), 127);
  EXPECT_STREQ(kovo_read_disk_uname(disk.get(), 0), getpwuid(0)->pw_name);
}

// Whatever was asked before, in the same slot or another, each id gets the
// name the database gives it, or none: an id without a name never borrows
// one, and a named id never loses its name to an unnamed neighbour.
TEST_F(ReadDiskTest, EachIdGetsItsOwnNameOrNone) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  // Three slots are contested: 0 and 127 share slot 0, 1 and 128 share slot 1, and 54321 and 54448
  // share slot 92. The order mixes hits, misses and evictions between ids with and without a name.
  const uid_t ids[] = {0, kNoSuchId, 0, kNoSuchId, 127, 0, kNoSuchId + 127, kNoSuchId, 1, 128, 1, 0};
  // Asks the C library directly for the expected answer and turns it into a string at once, before
  // another query can overwrite the static record.
  auto user = [](uid_t id) -> std::string {
    const struct passwd *pw = getpwuid(id);
    return pw != nullptr ? pw->pw_name : "(none)";
  };
  auto group = [](gid_t id) -> std::string {
    const struct group *gr = getgrgid(id);
    return gr != nullptr ? gr->gr_name : "(none)";
  };
  // Maps null to the same "(none)" as the two helpers above, so a missing name can be compared
  // like any other.
  auto text = [](const char *p) { return std::string(p != nullptr ? p : "(none)"); };
  for (const uid_t id : ids) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(text(kovo_read_disk_uname(disk.get(), id)), user(id));
    EXPECT_EQ(text(kovo_read_disk_gname(disk.get(), static_cast<gid_t>(id))), group(static_cast<gid_t>(id)));
  }
}

TEST_F(ReadDiskTest, SmallBufferGrowsUntilTheAnswerFits) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  db = DbControl{};
  db.erange_id = 0;
  EXPECT_STREQ(kovo_read_disk_uname(disk.get(), 0), getpwuid(0)->pw_name);
  // 256, 512, 1024, 2048 refused; 4096 answered.
  EXPECT_EQ(db.user_queries[0], 5);
  // Taken from the last attempt: the size doubles from 256 and stops at the first one accepted.
  EXPECT_EQ(db.last_buflen, 4096u);
  EXPECT_STREQ(kovo_read_disk_gname(disk.get(), 0), getgrgid(0)->gr_name);
  // Again 5 and not 1: the group cache has a buffer of its own, which starts small although the
  // user cache's has already grown.
  EXPECT_EQ(db.group_queries[0], 5);
  // Being asked for a bigger buffer is a normal step, so the refusals must leave no error on the
  // handle.
  EXPECT_STREQ(kovo_error_string(disk.get()), "(Empty error message)");
  // The grown buffer stays with the cache.
  db.erange_id = -1;
  // Id 1 is not cached yet, so this is a real query, and its first attempt already offers 4096
  // bytes.
  kovo_read_disk_uname(disk.get(), 1);
  EXPECT_EQ(db.last_buflen, 4096u);
}

TEST_F(ReadDiskTest, FailedQueryGivesNoNameAndAMessage) {
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  db = DbControl{};
  db.fail_id = 4242;
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  // Only the owner is set; the group stays 0, whose lookup is not made to fail, so the message
  // checked below is the user's alone.
  st.st_uid = 4242;
  Entry e = entry_for("x");
  // A failed name lookup does not fail the entry: the result is still KOVO_OK, the name is missing
  // and the reason stays on the handle.
  EXPECT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, &st), KOVO_OK);
  EXPECT_EQ(kovo_entry_uname(e.get()), nullptr);
  EXPECT_EQ(std::string(kovo_error_string(disk.get())),
            std::string("Can't lookup user for id 4242: ") + std::strerror(EIO));
  EXPECT_EQ(kovo_errno(disk.get()), EIO);

  // Drops the user message first, so that the text checked below can come only from the group
  // lookup.
  kovo_clear_error(disk.get());
  EXPECT_EQ(kovo_read_disk_gname(disk.get(), 4242), nullptr);
  EXPECT_EQ(std::string(kovo_error_string(disk.get())),
            std::string("Can't lookup group for id 4242: ") + std::strerror(EIO));
}

TEST_F(ReadDiskTest, StandardLookupsReplaceCustomOnesAndAreReleased) {
  // Leak checkers see the caches' release at finish; the custom lookup is
  // released when the standard one replaces it.
  Recorder u;
  kovo_read_disk_set_uname_lookup(disk.get(), &u, record_uname, record_cleanup);
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  EXPECT_EQ(u.cleanups, 1);
  // 300 ids over 127 slots: every slot is written at least twice and slots 0 to 45 three times, so
  // names are replaced as well as stored before the caches are released.
  for (uid_t id = 0; id < 300; id++) kovo_read_disk_uname(disk.get(), id);
  // Installing the standard lookups again releases caches that are full; the query that follows
  // must work on the new ones.
  ASSERT_EQ(kovo_read_disk_set_standard_lookup(disk.get()), KOVO_OK);
  kovo_read_disk_uname(disk.get(), 0);
}

} // namespace

// ---- ACLs, extended attributes and file flags ----

namespace {

// Collects the attributes in the order the entry hands them out. The reset rewinds the iteration,
// so the function can be called again on the same entry. Values are copied by size, not up to a
// null, because they may be binary or empty.
std::vector<std::pair<std::string, std::string>> xattrs_of(struct kovo_entry *e) {
  std::vector<std::pair<std::string, std::string>> out;
  const char *name;
  const void *value;
  size_t size;
  kovo_entry_xattr_reset(e);
  while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK)
    out.emplace_back(name, std::string(static_cast<const char *>(value), size));
  return out;
}

// Renders the ACL with the numeric id added after a known name, which makes the text exact. No
// text gives an empty string.
std::string acl_text(struct kovo_entry *e, int flags) {
  const wchar_t *w = kovo_entry_acl_text_w(e, flags | KOVO_ACL_STYLE_EXTRA_ID);
  std::string s;
  // Narrows one character at a time, which is enough for the plain ASCII text compared here.
  for (; w != nullptr && *w != L'\0'; ++w) s += static_cast<char>(*w);
  return s;
}

// Returns void because ASSERT macros need that. A failed one leaves only this helper: the test
// that called it is marked as failed but carries on.
void set_acl(const std::string &path, acl_type_t type, const char *text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0)
      << "the test file system lacks POSIX ACLs: " << std::strerror(errno);
  acl_free(acl);
}

// The request writes the file's flag word and does not add to it, so a caller passes all the flags
// it wants in one call. A read-only descriptor is enough, and it works for directories too.
void set_flags(const std::string &path, int flags) {
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0)
      << "the test file system lacks file flags (chattr): " << std::strerror(errno);
  close(fd);
}

void set_xattr(const std::string &path, const std::string &name, const std::string &value,
               bool nofollow = false) {
  // lsetxattr acts on a link itself, setxattr on what the link points to.
  const int r = nofollow ? lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0)
                         : setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
  ASSERT_EQ(r, 0) << "the test file system lacks " << name << ": " << std::strerror(errno);
}

} // namespace

TEST_F(ReadDiskTest, ExtendedAttributesInNameOrderButNotTheAcls) {
  // The explicit length 4 matters: built from the literal alone, the string would end at its
  // leading null byte and be empty.
  const std::string binary("\0\x01\xff\n", 4);
  const std::string long_name = "user." + std::string(200, 'n');
  // Two files given the same attributes in opposite orders.
  for (const char *name : {"f", "g"}) {
    ASSERT_TRUE(write_file(dir / name, "x"));
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"user.zz", "last"}, {"user.bin", binary}, {"user.empty", ""}, {long_name, "v"}};
    // The same four attributes are stored in reverse for "g". Both files must still yield one list
    // sorted by name, so the order cannot come from the file system.
    if (std::string(name) == "g") std::reverse(attrs.begin(), attrs.end());
    for (const auto &x : attrs) set_xattr(dir / name, x.first, x.second);
    set_acl(dir / name, ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"user.bin", binary}, {"user.empty", ""}, {long_name, "v"}, {"user.zz", "last"}};
  for (const char *name : {"f", "g"}) {
    SCOPED_TRACE(name);
    Entry e = entry_for(dir / name);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK)
        << kovo_error_string(disk.get());
    // No system.posix_acl_access: the ACL is the entry's ACL list.
    EXPECT_EQ(xattrs_of(e.get()), want);
    // Owner, named user, group, mask and other make 5: once there is an extended entry, the three
    // that mirror the mode are counted too.
    EXPECT_EQ(kovo_entry_acl_count(e.get(), KOVO_ACL_TYPE_ACCESS), 5);
  }
}

TEST_F(ReadDiskTest, LinkAndFifoAttributesAreReadWithoutOpeningThem) {
  // Linux does not allow user.* attributes on links and FIFOs, so trusted.* ones are used, and
  // those need privilege.
  if (geteuid() != 0) GTEST_SKIP() << "trusted.* needs root";
  ASSERT_TRUE(write_file(dir / "target", "x"));
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Link and target get different attribute names, so the result shows which of the two was read.
  set_xattr(dir / "link", "trusted.l", "link's", true);
  set_xattr(dir / "target", "trusted.t", "target's");
  set_xattr(dir / "fifo", "trusted.p", "fifo's");
  Entry l = entry_for(dir / "link");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), l.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(xattrs_of(l.get()), (std::vector<std::pair<std::string, std::string>>{{"trusted.l", "link's"}}));
  // A FIFO without a writer would block an open for reading.
  Entry p = entry_for(dir / "fifo");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), p.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(xattrs_of(p.get()), (std::vector<std::pair<std::string, std::string>>{{"trusted.p", "fifo's"}}));
  // Followed, the link gives its target's.
  kovo_read_disk_set_symlink_logical(disk.get());
  Entry t = entry_for(dir / "link");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), t.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(xattrs_of(t.get()), (std::vector<std::pair<std::string, std::string>>{{"trusted.t", "target's"}}));
}

TEST_F(ReadDiskTest, AclsBecomeTheEntryLists) {
  ASSERT_TRUE(write_file(dir / "f", "x", 0640));
  ASSERT_TRUE(write_file(dir / "plain", "x", 0640));
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0750), 0);
  // The mask is wider than the owning group's entry: the mode shows the
  // mask, the entry the group's own permissions.
  set_acl(dir / "f", ACL_TYPE_ACCESS, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
  // Only a default ACL is set on the directory; its access permissions stay those of the mode,
  // hence the count of 0 for the access type below.
  set_acl(dir / "d", ACL_TYPE_DEFAULT, "u::rwx,g:65534:r-x,g::r-x,m::r-x,o::---");
  set_acl(dir / "plain", ACL_TYPE_ACCESS, "u::rw-,g::r--,o::---");
  // Needed for the named user in the ACL to get a name; without a lookup only the number could be
  // shown.
  kovo_read_disk_set_standard_lookup(disk.get());
  Entry f = entry_for(dir / "f");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), f.get(), -1, nullptr), KOVO_OK);
  const char *nobody = kovo_read_disk_uname(disk.get(), 65534);
  // Where the system has a name for 65534, the id follows as an extra field, as in
  // "name:rw-:65534"; where it has none, the number takes the name's place and is not repeated.
  const std::string user = nobody != nullptr ? std::string(nobody) + ":rw-:65534" : "65534:rw-";
  EXPECT_EQ(acl_text(f.get(), KOVO_ACL_TYPE_ACCESS),
            "user::rw-,group::r--,other::---,user:" + user + ",mask::rw-");
  // On disk the mask rw- makes the group bits 6, so the status says 0660. The entry must show the
  // group's own r--, which gives 0640.
  EXPECT_EQ(kovo_entry_mode(f.get()) & 0777, 0640u);
  Entry d = entry_for(dir / "d");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), d.get(), -1, nullptr), KOVO_OK);
  EXPECT_EQ(kovo_entry_acl_count(d.get(), KOVO_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(kovo_entry_acl_count(d.get(), KOVO_ACL_TYPE_DEFAULT), 5);
  // An ACL that says no more than the mode adds nothing.
  Entry p = entry_for(dir / "plain");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), p.get(), -1, nullptr), KOVO_OK);
  // Three entries that mirror the mode bits are no extended ACL, so both types count 0, and no
  // attribute appears for them either.
  EXPECT_EQ(kovo_entry_acl_count(p.get(), KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT), 0);
  EXPECT_TRUE(xattrs_of(p.get()).empty());
}

TEST_F(ReadDiskTest, FileFlagsOnlyThoseTheTableNames) {
  ASSERT_TRUE(write_file(dir / "f", "x"));
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  // The directory gets only one of the two flags, so the two reads must give different results.
  set_flags(dir / "f", FS_NODUMP_FL | FS_NOATIME_FL);
  set_flags(dir / "d", FS_NODUMP_FL);
  for (const char *name : {"f", "d"}) {
    SCOPED_TRACE(name);
    Entry e = entry_for(dir / name);
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
    unsigned long set = 0, clear = 0;
    kovo_entry_fflags(e.get(), &set, &clear);
    // Whatever the file system adds of its own (extents) is left out.
    EXPECT_EQ(set, std::string(name) == "f" ? static_cast<unsigned long>(FS_NODUMP_FL | FS_NOATIME_FL)
                                            : static_cast<unsigned long>(FS_NODUMP_FL));
    // A file read from disk reports only flags that are on; nothing is listed for clearing.
    EXPECT_EQ(clear, 0u);
  }
  Entry e = entry_for(dir / "f");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
  EXPECT_STREQ(kovo_entry_fflags_text(e.get()), "nodump,noatime");
}

// The file carries one of each kind, so a missing kind in an entry can only be due to the
// behaviour flags.
TEST_F(ReadDiskTest, BehaviorLeavesEachKindOut) {
  ASSERT_TRUE(write_file(dir / "f", "x"));
  set_xattr(dir / "f", "user.a", "1");
  set_acl(dir / "f", ACL_TYPE_ACCESS, "u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  set_flags(dir / "f", FS_NODUMP_FL);
  struct Case {
    int behavior;
    bool acl, xattr, fflags;
  };
  const Case cases[] = {
      {0, true, true, true},
      {KOVO_READDISK_NO_ACL, false, true, true},
      {KOVO_READDISK_NO_XATTR, true, false, true},
      {KOVO_READDISK_NO_FFLAGS, true, true, false},
      {KOVO_READDISK_NO_ACL | KOVO_READDISK_NO_XATTR | KOVO_READDISK_NO_FFLAGS, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.behavior);
    // Each call replaces the whole set of flags on the shared handle. The NO_XATTR row would fail
    // if NO_ACL were still in force from the row before.
    ASSERT_EQ(kovo_read_disk_set_behavior(disk.get(), c.behavior), KOVO_OK);
    Entry e = entry_for(dir / "f");
    ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), -1, nullptr), KOVO_OK);
    // Compared as presence or absence, since the exact contents are covered by other tests.
    EXPECT_EQ(kovo_entry_acl_count(e.get(), KOVO_ACL_TYPE_ACCESS) > 0, c.acl);
    EXPECT_EQ(kovo_entry_xattr_count(e.get()) > 0, c.xattr);
    EXPECT_EQ(kovo_entry_fflags_text(e.get()) != nullptr, c.fflags);
  }
}

TEST_F(ReadDiskTest, MetadataThroughTheCallersDescriptor) {
  ASSERT_TRUE(write_file(dir / "f", "x"));
  set_xattr(dir / "f", "user.a", "1");
  const int fd = open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Renamed away: only the descriptor still reaches the file.
  ASSERT_EQ(rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
  // A new file without attributes takes the old name, so reading by path would give an empty list
  // in place of user.a.
  ASSERT_TRUE(write_file(dir / "f", "other"));
  Entry e = entry_for(dir / "f");
  ASSERT_EQ(kovo_read_disk_entry_from_file(disk.get(), e.get(), fd, nullptr), KOVO_OK);
  EXPECT_EQ(xattrs_of(e.get()), (std::vector<std::pair<std::string, std::string>>{{"user.a", "1"}}));
  // F_GETFD returns the descriptor flags, or -1 if it is closed. It was opened without
  // close-on-exec, so 0 also shows that its flags were left alone.
  EXPECT_EQ(fcntl(fd, F_GETFD), 0);  // still open
  close(fd);
}
