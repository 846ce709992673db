// Disk writer tests, driven through the public API with entries built here.
// Every test runs in a scratch tree: <root>/target is the current directory
// during extraction and <root>/outside holds objects an archive must never
// reach. Hostile sequences are checked by scanning everything but target
// before and after.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kovo.h"
#include "disk/disk_write_private.h"
#include "entry/entry_private.h"
#include "lib/disk_tree.h"

namespace {

using ::testing::HasSubstr;
using disk_tree::lexists;
using disk_tree::lstat_of;
using disk_tree::read_file;

// Ties an entry from kovo_entry_new to kovo_entry_free, so that it is released also when a failed
// ASSERT_* returns from the middle of a test.
struct EntryDeleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
using EntryPtr = std::unique_ptr<kovo_entry, EntryDeleter>;

// The default time of an entry lies in January 1970. A time the writer failed to restore is then
// the current one and stands out, and an entry with this default counts as older than an object
// just made on disk, which the no-overwrite-newer cases use.
constexpr time_t kOldTime = 1000000;

// What an entry asks for. `mode` holds type and permissions.
struct Spec {
  std::string path;
  // Helpers such as file() and dir() fill in both parts; a test that needs another type overwrites
  // the whole value, as the FIFO and socket tests do.
  mode_t mode = 0;
  // The declared size of the entry is taken from the length of this string, so the two cannot
  // disagree unless a test sends other data itself.
  std::string data;
  std::string symlink;
  // An empty string here, as in symlink, uname and gname, means that make_entry leaves the
  // property unset.
  std::string hardlink;
  // Used for the access time as well.
  time_t mtime = kOldTime;
  // When false, the entry gets no size at all, which is different from a size of 0: the writer
  // then has no declared end to cut or pad the data to.
  bool has_size = true;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string uname;
  std::string gname;
};

Spec file(const std::string &path, const std::string &data, mode_t perm = 0644) {
  Spec s;
  s.path = path;
  s.mode = S_IFREG | perm;
  s.data = data;
  return s;
}

Spec dir(const std::string &path, mode_t perm = 0755) {
  Spec s;
  s.path = path;
  s.mode = S_IFDIR | perm;
  return s;
}

Spec symlink_to(const std::string &path, const std::string &target) {
  Spec s;
  s.path = path;
  s.mode = S_IFLNK | 0777;
  s.symlink = target;
  return s;
}

// With data the entry has a nonzero size, so the writer is asked to make the link and then to
// rewrite the linked file. Without data it is asked for the link alone.
Spec hardlink_to(const std::string &path, const std::string &target, const std::string &data = "") {
  Spec s;
  s.path = path;
  s.mode = S_IFREG | 0644;
  s.hardlink = target;
  s.data = data;
  return s;
}

// Turns a Spec into an entry owned by the caller. Empty strings are skipped and not copied, so
// that a plain file does not carry an empty link target or owner name. Changes that a Spec cannot
// express, such as nanoseconds, device numbers, ACLs or extended attributes, are made on the
// returned entry before its header is written.
EntryPtr make_entry(const Spec &s) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_copy_pathname(e.get(), s.path.c_str());
  kovo_entry_set_mode(e.get(), s.mode);
  if (s.has_size)
    kovo_entry_set_size(e.get(), static_cast<int64_t>(s.data.size()));
  if (!s.symlink.empty())
    kovo_entry_copy_symlink(e.get(), s.symlink.c_str());
  if (!s.hardlink.empty())
    kovo_entry_copy_hardlink(e.get(), s.hardlink.c_str());
  kovo_entry_set_mtime(e.get(), s.mtime, 0);
  kovo_entry_set_atime(e.get(), s.mtime, 0);
  kovo_entry_set_uid(e.get(), s.uid);
  kovo_entry_set_gid(e.get(), s.gid);
  if (!s.uname.empty())
    kovo_entry_copy_uname(e.get(), s.uname.c_str());
  if (!s.gname.empty())
    kovo_entry_copy_gname(e.get(), s.gname.c_str());
  return e;
}

// What one call of Writer::put reports. Header and finish are kept apart because they fail for
// different reasons in these tests: refused paths show in the header, while an owner that cannot
// be restored shows in finish. data stays 0 when put had nothing to send.
struct Result {
  int header = 0;
  std::string header_msg;
  ssize_t data = 0;
  int finish = 0;
  std::string finish_msg;
};

// Owns one disk writer handle for the length of a scope. The handle is finished once, by the
// destructor, hence no copies: two owners would finish the same handle. Tests that look at
// directory modes, times or flags call close() first, because those are completed at close.
class Writer {
 public:
  explicit Writer(int flags) : a_(kovo_write_disk_new()) { kovo_write_disk_set_options(a_, flags); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;
  ~Writer() {
    if (a_ != nullptr)
      kovo_write_finish(a_);
  }
  struct kovo *get() { return a_; }

  // Header, all data in one call when the header left a size, finish.
  Result put(const Spec &s) {
    EntryPtr e = make_entry(s);
    Result r;
    r.header = kovo_write_header(a_, e.get());
    // The text is copied at once, since the calls below may set another message on the same
    // handle.
    r.header_msg = kovo_error_string(a_);
    // The size is read back from the entry and not taken from the Spec, because the writer sets it
    // to 0 when the object takes no data; sending data anyway would be answered with a warning. A
    // header that only warned still gets its data, a failed one does not.
    if (r.header >= KOVO_WARN && kovo_entry_size(e.get()) > 0)
      r.data = kovo_write_data(a_, s.data.data(), s.data.size());
    r.finish = kovo_write_finish_entry(a_);
    r.finish_msg = kovo_error_string(a_);
    return r;
  }
  int close() { return kovo_write_close(a_); }
  std::string error() { return kovo_error_string(a_); }

 private:
  struct kovo *a_;
};

// Gives each test a fresh scratch tree, the working directory inside target and a umask of 022.
// The working directory and the umask belong to the whole process, so TearDown has to put both
// back before the next test.
class DiskWriterTest : public ::testing::Test {
 protected:
  // The steps build on each other: the objects come first, then their old times, since making an
  // object moves the time of its directory, and the snapshot in before_ comes last so that it
  // holds those times. The empty string in the list of paths stands for the scratch root itself.
  void SetUp() override {
    root_ = tmp_.path();
    ASSERT_FALSE(root_.empty());
    outside_ = root_ + "/outside";
    target_ = root_ + "/target";
    ASSERT_EQ(0, mkdir(outside_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((outside_ + "/dir").c_str(), 0755));
    ASSERT_TRUE(disk_tree::write_file(outside_ + "/victim", "original"));
    ASSERT_EQ(0, mkdir(target_.c_str(), 0755));
    // Old times outside, so that any time an entry sets there shows.
    const struct timespec old[2] = {{12345, 0}, {12345, 0}};
    for (const char *p : {"/outside/victim", "/outside/dir", "/outside", ""})
      utimensat(AT_FDCWD, (root_ + p).c_str(), old, AT_SYMLINK_NOFOLLOW);
    // Kept as a descriptor, so that TearDown can return there wherever a test has moved in the
    // meantime.
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, chdir(target_.c_str()));
    old_umask_ = umask(022);
    before_ = disk_tree::scan(root_, "target");
  }
  void TearDown() override {
    umask(old_umask_);
    // GoogleTest calls TearDown also after a fatal failure in SetUp; old_cwd_ is then still -1 if
    // the failure came before the open.
    if (old_cwd_ >= 0) {
      EXPECT_EQ(0, fchdir(old_cwd_));
      close(old_cwd_);
    }
  }
  // Compares with the snapshot in before_, so it holds only for tests that do not change anything
  // outside target on purpose. run_hostile takes a new snapshot for each case.
  void expect_outside_unchanged() { EXPECT_EQ(disk_tree::scan(root_, "target"), before_); }
  // The word struct in the parameter declares HostileCase in the enclosing namespace, so the type
  // can be named here although its definition follows further down.
  void run_hostile(const std::vector<struct HostileCase> &cases, bool preset);
  // Replaces "@" with the scratch root.
  std::string at(std::string s) const {
    for (size_t i; (i = s.find('@')) != std::string::npos;)
      s.replace(i, 1, root_);
    return s;
  }
  // The mask 07777 keeps set-user-id, set-group-id and sticky together with the nine permission
  // bits, and drops the file type.
  static mode_t perm_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

  // Being the first member it is destroyed last, after TearDown has moved the process out of the
  // tree.
  disk_tree::TempDir tmp_;
  std::string root_, outside_, target_;
  disk_tree::Tree before_;
  int old_cwd_ = -1;
  mode_t old_umask_ = 0;
};

bool running_as_root() { return geteuid() == 0; }

constexpr int kSecure = KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT;
// What ktape passes when run by root.
constexpr int kRootTar = kSecure | KOVO_EXTRACT_TIME | KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM |
                         KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS;

// Adds components until the path has at least min_length characters. Each is 30 characters plus
// its number, far below the limit for one name, so only the total length is put to the test. With
// min_length 100 the sizes run 31, 63, 95, 127, and the path of 127 is returned. There is no slash
// at either end, so callers append "/name".
std::string deep_prefix(size_t min_length) {
  std::string p;
  for (int i = 0; p.size() < min_length; ++i)
    p += (p.empty() ? "" : "/") + std::string("element_of_a_rather_deep_path_") + std::to_string(i);
  return p;
}

// ---- hostile sequences -------------------------------------------------

struct Step {
  Spec entry;
  int want_header;
  const char *want_msg; // substring of the header's message, or null
};

// A sequence that one writer gets in order, because the danger is in what an earlier entry leaves
// behind for a later one: a link on disk, or a directory the writer still has open.
struct HostileCase {
  const char *name;
  int flags;
  std::vector<Step> steps;
  // Checked after close: a path inside target and the type it must have
  // (0: must not exist).
  std::vector<std::pair<std::string, mode_t>> inside;
};

// Takes the Spec by value and returns the changed copy, so it can wrap the other helpers inside a
// table.
Spec with_mtime(Spec s, time_t t) {
  s.mtime = t;
  return s;
}

// A path of `n` short directory names: more levels than the writer keeps
// open from one entry to the next when n is large.
std::string many_levels(int n) {
  std::string p = "l0";
  for (int i = 1; i < n; ++i)
    p += "/l" + std::to_string(i);
  return p;
}

// Builds the table afresh on each call, since one case needs a link time 100 seconds ahead of now:
// the link must be newer than the file that tries to replace it under no-overwrite-newer.
std::vector<HostileCase> hostile_cases() {
  const std::string deep = deep_prefix(1100);
  const std::string levels = many_levels(40);
  // Several cases begin with a hard link to "missing". That entry fails, yet its parent
  // directories have been made by then and stay behind empty. The next entry can therefore replace
  // such a directory by a link, and the one after it shows whether the writer still trusts the
  // directory it had walked through. Where a file was extracted instead, as in a/b/f, the
  // directory is not empty and the link itself is refused.
  return {
      {"dotdot escape", kRootTar, {{file("../escape", "pwned"), KOVO_FAILED, "Path contains '..'"}}, {}},
      {"dotdot inside a path",
       kRootTar,
       {{file("a/../../outside/victim", "pwned"), KOVO_FAILED, "Path contains '..'"}},
       {{"a", 0}}},
      {"symlink then file through it",
       kRootTar,
       {{symlink_to("x", "@/outside"), KOVO_OK, nullptr},
        {file("x/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink x"}},
       {{"x", S_IFLNK}}},
      {"symlink then file through it, as a parent",
       kRootTar,
       {{symlink_to("x", "@/outside"), KOVO_OK, nullptr},
        {file("x/dir/new", "pwned"), KOVO_FAILED, "Cannot extract through symlink x"}},
       {}},
      {"relative symlink then file through it",
       kRootTar,
       {{symlink_to("x", "../outside"), KOVO_OK, nullptr},
        {file("x/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink x"}},
       {}},
      {"symlink, then directory, then file",
       kRootTar,
       {{symlink_to("x", "@/outside"), KOVO_OK, nullptr},
        {dir("x", 0777), KOVO_OK, "Removing symlink x"},
        {file("x/victim", "inside"), KOVO_OK, nullptr}},
       {{"x", S_IFDIR}, {"x/victim", S_IFREG}}},
      {"symlink then file through it, with unlink",
       kRootTar | KOVO_EXTRACT_UNLINK,
       {{symlink_to("x", "@/outside"), KOVO_OK, nullptr},
        {file("x/victim", "inside"), KOVO_OK, nullptr}},
       {{"x", S_IFDIR}, {"x/victim", S_IFREG}}},
      {"symlink replaces an extracted directory before close",
       kRootTar,
       {{dir("d", 0700), KOVO_OK, nullptr},
        {symlink_to("d", "@/outside"), KOVO_OK, nullptr},
        {file("d/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink d"}},
       {{"d", S_IFLNK}}},
      {"symlink replaces a directory with a pending fix-up",
       kRootTar,
       {{dir("d/sub", 0777), KOVO_OK, nullptr},
        {symlink_to("d/sub", "@/outside/dir"), KOVO_OK, nullptr}},
       {{"d/sub", S_IFLNK}}},
      {"final symlink replaced by a file",
       kRootTar,
       {{symlink_to("v", "@/outside/victim"), KOVO_OK, nullptr},
        {file("v", "inside"), KOVO_OK, "Removing symlink v"}},
       {{"v", S_IFREG}}},
      {"final symlink kept under no-overwrite",
       kRootTar | KOVO_EXTRACT_NO_OVERWRITE,
       {{symlink_to("v", "@/outside/victim"), KOVO_OK, nullptr},
        {file("v", "pwned"), KOVO_FAILED, "Already exists"}},
       {{"v", S_IFLNK}}},
      {"final symlink kept under no-overwrite-newer",
       kRootTar | KOVO_EXTRACT_NO_OVERWRITE_NEWER,
       {{with_mtime(symlink_to("v", "@/outside/victim"), time(nullptr) + 100), KOVO_OK, nullptr},
        {file("v", "pwned"), KOVO_FAILED, "File on disk is not older; skipping."}},
       {{"v", S_IFLNK}}},
      {"directory entry over a kept symlink to a directory",
       kRootTar | KOVO_EXTRACT_NO_OVERWRITE_NEWER,
       {{symlink_to("x", "@/outside/dir"), KOVO_OK, nullptr},
        {dir("x", 0777), KOVO_OK, nullptr},
        {file("x/new", "pwned"), KOVO_FAILED, "Cannot extract through symlink x"}},
       {{"x", S_IFLNK}}},
      {"hard link to a dotdot target",
       kRootTar,
       {{hardlink_to("h", "../outside/victim", "pwned"), KOVO_FAILED, "Path contains '..'"}},
       {{"h", 0}}},
      {"hard link through a symlink",
       kRootTar,
       {{symlink_to("l", "@/outside"), KOVO_OK, nullptr},
        {hardlink_to("h", "l/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink l"}},
       {{"h", 0}}},
      {"hard link to a symlink",
       kRootTar,
       {{symlink_to("l", "@/outside/victim"), KOVO_OK, nullptr},
        {hardlink_to("h", "l", "pwned"), KOVO_FAILED, "Cannot extract through symlink l"}},
       {{"h", 0}}},
      {"hard link to an absolute target through a symlink",
       kRootTar,
       {{symlink_to("l", "@/outside"), KOVO_OK, nullptr},
        {hardlink_to("h", "@/target/l/victim", "pwned"), KOVO_FAILED,
         "Cannot extract through symlink"}},
       {{"h", 0}}},
      {"deep path through a planted symlink",
       kRootTar,
       {{symlink_to(deep + "/s", "@/outside"), KOVO_OK, nullptr},
        {file(deep + "/s/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink"}},
       {}},
      // The directories of one entry are reused by the next; none of that
      // may let an entry past a link that a later entry put in their place.
      {"link over a directory that holds an extracted file",
       kRootTar,
       {{file("a/b/f", "inside"), KOVO_OK, nullptr},
        {symlink_to("a/b", "@/outside"), KOVO_FAILED, "Can't remove already-existing dir"},
        {file("a/b/victim", "inside"), KOVO_OK, nullptr}},
       {{"a/b", S_IFDIR}, {"a/b/victim", S_IFREG}}},
      {"link over an empty directory the previous entry walked through",
       kRootTar,
       {{hardlink_to("a/b/h", "missing"), KOVO_FAILED, "Can't create 'a/b/h'"},
        {symlink_to("a/b", "@/outside"), KOVO_OK, nullptr},
        {file("a/b/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink a/b"}},
       {{"a/b", S_IFLNK}}},
      {"link over a walked directory, named through dotdot",
       KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_TIME,
       {{hardlink_to("d/h", "missing"), KOVO_FAILED, "Can't create 'd/h'"},
        {symlink_to("d/../d", "@/outside"), KOVO_OK, nullptr},
        {file("d/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink d"}},
       {{"d", S_IFLNK}}},
      {"file over a walked directory, named through dotdot",
       KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_TIME,
       {{hardlink_to("d/h", "missing"), KOVO_FAILED, "Can't create 'd/h'"},
        {file("d/../d", "inside"), KOVO_OK, nullptr},
        {file("d/victim", "inside"), KOVO_OK, nullptr}},
       {{"d", S_IFDIR}, {"d/victim", S_IFREG}}},
      {"link beside the cached directory, then through it",
       kRootTar,
       {{file("a/b/f", "inside"), KOVO_OK, nullptr},
        {symlink_to("a/b/l", "@/outside"), KOVO_OK, nullptr},
        {file("a/b/l/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink a/b/l"},
        {file("a/b/l", "inside"), KOVO_OK, "Removing symlink a/b/l"}},
       {{"a/b/l", S_IFREG}}},
      // Past the levels kept open, the deepest directory reached is kept.
      {"link over the deepest walked directory, then through it",
       kRootTar,
       {{hardlink_to(levels + "/e/h", "missing"), KOVO_FAILED, "Can't create '"},
        {symlink_to(levels + "/e", "@/outside"), KOVO_OK, nullptr},
        {file(levels + "/e/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink"}},
       {{levels + "/e", S_IFLNK}}},
      {"link beside the deepest walked directory, then through it",
       kRootTar,
       {{file(levels + "/a/f", "inside"), KOVO_OK, nullptr},
        {symlink_to(levels + "/b", "@/outside"), KOVO_OK, nullptr},
        {file(levels + "/b/victim", "pwned"), KOVO_FAILED, "Cannot extract through symlink"},
        {file(levels + "/a/g", "inside"), KOVO_OK, nullptr}},
       {{levels + "/b", S_IFLNK}, {levels + "/a/g", S_IFREG}}},
      {"deep path through a planted symlink, unlink",
       kRootTar | KOVO_EXTRACT_UNLINK,
       {{symlink_to(deep + "/s", "@/outside/dir"), KOVO_OK, nullptr},
        {dir(deep + "/s/sub", 0777), KOVO_OK, nullptr}},
       {}},
  };
}

// The paths a step gives, for the safe preset's checks.
bool absolute_step(const Step &st) {
  // Looks at the step before "@" is replaced, so "@/" at the front is what marks an absolute path.
  // The text of a symbolic link is left out, since the writer does not resolve it.
  return st.entry.path.rfind("@/", 0) == 0 || st.entry.hardlink.rfind("@/", 0) == 0;
}
// Matches ".." only as a whole component: "..", "../x", "a/../b" and "a/.." count, while "a/..b"
// and "..a" do not.
bool dotdot_step(const Step &st) {
  for (const std::string &p : {st.entry.path, st.entry.hardlink})
    if (p == ".." || p.rfind("../", 0) == 0 || p.find("/../") != std::string::npos ||
        (p.size() >= 3 && p.compare(p.size() - 3, 3, "/..") == 0))
      return true;
  return false;
}

// Runs the hostile table. With `preset`, every case also has
// KOVO_EXTRACT_SECURE: an absolute path or ".." fails its step with its
// message; a case whose steps the preset leaves alone keeps all its
// expectations, and nothing reaches outside in any case.
void DiskWriterTest::run_hostile(const std::vector<HostileCase> &cases, bool preset) {
  for (const HostileCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The process must leave target before the directory is removed; otherwise it would stand in a
    // deleted directory and relative paths would lead nowhere.
    ASSERT_EQ(0, chdir(root_.c_str()));
    disk_tree::remove_tree(target_);
    ASSERT_EQ(0, mkdir(target_.c_str(), 0755));
    ASSERT_EQ(0, chdir(target_.c_str()));
    // Taken again for each case, because removing and making target has just changed the time of
    // the scratch root.
    before_ = disk_tree::scan(root_, "target");
    // Set once the preset has changed a step of this case. From then on the tree differs from the
    // one the table describes, so its remaining expectations no longer apply.
    bool altered = false;
    {
      // The writer lives in its own block and is closed inside it, so pending directory fix-ups
      // have run before outside is examined. A fix-up that followed a planted link would show
      // there.
      Writer w(preset ? c.flags | KOVO_EXTRACT_SECURE : c.flags);
      for (const Step &st : c.steps) {
        int want = st.want_header;
        const char *want_msg = st.want_msg;
        // A step that is absolute is expected to fail as absolute, whatever else its paths
        // contain. The branch for ".." is limited to cases without KOVO_EXTRACT_SECURE_NODOTDOT,
        // since those with the flag already state that failure in the table.
        if (preset && absolute_step(st)) {
          want = KOVO_FAILED;
          want_msg = "Path is absolute";
        } else if (preset && dotdot_step(st) && (c.flags & KOVO_EXTRACT_SECURE_NODOTDOT) == 0) {
          want = KOVO_FAILED;
          want_msg = "Path contains '..'";
        }
        // The messages are compared by address, which is enough here: want_msg still is the
        // table's pointer unless a branch above has replaced it.
        const bool changed = want != st.want_header || want_msg != st.want_msg;
        Spec s = st.entry;
        s.path = at(s.path);
        s.symlink = at(s.symlink);
        s.hardlink = at(s.hardlink);
        SCOPED_TRACE(s.path);
        const Result r = w.put(s);
        // After a step the preset changed, the later ones meet another tree.
        if (!altered || changed) {
          EXPECT_EQ(want, r.header) << r.header_msg;
          if (want_msg != nullptr) {
            EXPECT_THAT(r.header_msg, HasSubstr(want_msg));
          }
        }
        altered = altered || changed;
      }
      // A warning at close is accepted, because a case may have replaced a directory that still
      // had a fix-up waiting; a failure is not.
      EXPECT_GE(w.close(), KOVO_WARN) << w.error();
    }
    // These two checks come before the test of altered on purpose: whatever the preset did to the
    // sequence, outside must stay as it was.
    expect_outside_unchanged();
    EXPECT_EQ("original", read_file(outside_ + "/victim"));
    if (altered) continue;
    for (const auto &[path, type] : c.inside) {
      SCOPED_TRACE(path);
      const std::string p = target_ + "/" + path;
      if (type == 0) {
        EXPECT_FALSE(lexists(p));
      } else {
        // The type is read with lstat right after this, so a missing object has to stop the run
        // here.
        ASSERT_TRUE(lexists(p));
        EXPECT_EQ(type, lstat_of(p).st_mode & S_IFMT);
      }
    }
  }
}

TEST_F(DiskWriterTest, HostileSequencesStayInside) { run_hostile(hostile_cases(), false); }

// The same table under the safe preset, and absolute names, which only the
// preset refuses: each such entry fails on its own and the next one goes on.
TEST_F(DiskWriterTest, SecurePresetStopsHostileSequences) {
  run_hostile(hostile_cases(), true);
  const int flags = KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE;
  const std::vector<HostileCase> absolute = {
      {"absolute file", flags, {{file("@/outside/victim", "pwned"), KOVO_FAILED, "Path is absolute"}}, {}},
      {"absolute directory, then a file in it",
       flags,
       {{dir("@/outside/new", 0777), KOVO_FAILED, "Path is absolute"},
        {file("@/outside/new/f", "pwned"), KOVO_FAILED, "Path is absolute"},
        {file("f", "inside"), KOVO_OK, nullptr}},
       {{"f", S_IFREG}}},
      {"the root directory itself", flags, {{dir("/", 0777), KOVO_FAILED, "Path is absolute"}}, {}},
      {"hard link to an absolute target",
       flags,
       {{hardlink_to("h", "@/outside/victim"), KOVO_FAILED, "Path is absolute"}},
       {{"h", 0}}},
      {"hard link to an absolute target, carrying data",
       flags,
       {{hardlink_to("h", "@/outside/victim", "pwned"), KOVO_FAILED, "Path is absolute"}},
       {{"h", 0}}},
      // The text of a symbolic link is not a path the writer resolves.
      {"symlink with an absolute target",
       flags,
       {{symlink_to("s", "@/outside"), KOVO_OK, nullptr}},
       {{"s", S_IFLNK}}},
  };
  // The cases carry KOVO_EXTRACT_SECURE in their own flags and state their own results, so preset
  // stays false. With true the steps could count as altered, and the checks inside target would be
  // skipped.
  run_hostile(absolute, false);
}

// A parent that cannot be made and the entry that needed it are reported
// as two messages joined by ": ", with the system's reason once.
TEST_F(DiskWriterTest, ParentFailureAndEntryFailureAreJoined) {
  // Nobody, root included, makes a directory in /proc.
  const std::string parent = "/proc/kovo-no-such-dir";
  Writer w(kSecure);
  const Result r = w.put(file(parent + "/b.c", "data"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  // The error number is read from the handle and turned into text below, so the expected message
  // does not depend on which reason the system gives.
  const int err = kovo_errno(w.get());
  EXPECT_NE(0, err);
  EXPECT_EQ(
      "Failed to create dir '" + parent + "': " + std::strerror(err) + ": Can't create '" + parent + "/b.c'",
      r.header_msg);
}

// Without the flag an absolute name is extracted where it points.
TEST_F(DiskWriterTest, AbsolutePathsNeedTheirFlag) {
  Writer w(KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE_NODOTDOT | KOVO_EXTRACT_SECURE_SYMLINKS);
  // target_ is a full path, and KOVO_EXTRACT_SECURE is not among the flags: the other two secure
  // flags alone do not refuse an absolute name.
  EXPECT_EQ(KOVO_OK, w.put(file(target_ + "/abs", "inside")).header);
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ("inside", read_file(target_ + "/abs"));
}

// A directory the writer keeps open between entries is replaced by a link
// to outside before the next entry, at a shallow and at a deep level: the
// next entry lands in the directory the writer made (now elsewhere in the
// target) or fails, and never goes through the link.
TEST_F(DiskWriterTest, LinkSwappedInBetweenEntriesIsNotFollowed) {
  for (const std::string &top : {std::string("s"), many_levels(40)}) {
    SCOPED_TRACE(top);
    Writer w(kRootTar);
    EXPECT_EQ(KOVO_OK, w.put(file(top + "/d/f1", "inside")).header);
    // The swap is made with plain system calls and not through an entry, so the writer is not told
    // that the name d now means something else.
    ASSERT_EQ(0, rename((top + "/d").c_str(), (top + "/moved").c_str()));
    ASSERT_EQ(0, symlink(outside_.c_str(), (top + "/d").c_str()));
    const Result r = w.put(file(top + "/d/victim", "pwned"));
    // Both outcomes keep the data inside. If the writer still holds the directory it made, the
    // file lands in moved; if it walks the path again, it meets the link and must refuse it.
    if (r.header == KOVO_OK) {
      EXPECT_EQ("pwned", read_file(top + "/moved/victim"));
    } else {
      EXPECT_THAT(r.header_msg, HasSubstr("Cannot extract through symlink"));
    }
    EXPECT_GE(w.close(), KOVO_WARN) << w.error();
    expect_outside_unchanged();
    EXPECT_EQ("original", read_file(outside_ + "/victim"));
    EXPECT_EQ(S_IFLNK, lstat_of(top + "/d").st_mode & S_IFMT);
  }
}

// A tree deeper than the writer keeps open: each directory gets its mode and
// time at close, and the next entry after close starts afresh.
TEST_F(DiskWriterTest, DeepTreeGetsEveryFixup) {
  const int n = 100;
  {
    Writer w(KOVO_EXTRACT_PERM | KOVO_EXTRACT_TIME);
    // Odd levels get mode 0750 and even ones 0700, and level i gets the time 1000 + i, so a fix-up
    // applied to the wrong level shows. Each new level also moves the time of the one above it,
    // which is why the times can only be right if they are set after the last object is made.
    for (int i = 1; i <= n; ++i)
      EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir(many_levels(i), i % 2 ? 0750 : 0700), 1000 + i)).header);
    EXPECT_EQ(KOVO_OK, w.put(file(many_levels(n) + "/f", "x")).header);
    EXPECT_EQ(KOVO_OK, w.close()) << w.error();
  }
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    const struct stat st = lstat_of(many_levels(i));
    EXPECT_EQ(1000 + i, st.st_mtim.tv_sec);
    EXPECT_EQ(i % 2 ? 0750u : 0700u, st.st_mode & 07777);
  }
  EXPECT_EQ("x", read_file(many_levels(n) + "/f"));
}

// Without the symlink check the writer follows the caller's own links; that
// is the insecure mode a front end asks for with -P. The secure mode still
// creates real directories when the link is a dangling one.
TEST_F(DiskWriterTest, InsecureModeFollowsExistingLinks) {
  ASSERT_EQ(0, symlink(outside_.c_str(), "x"));
  // With flags 0 there is no check for symbolic links. The file is expected outside, so this test
  // does not compare with the snapshot.
  Writer w(0);
  const Result r = w.put(file("x/new", "followed"));
  EXPECT_EQ(KOVO_OK, r.header) << r.header_msg;
  EXPECT_EQ("followed", read_file(outside_ + "/new"));
}

// A link that replaces a directory the previous entry went through is
// followed, as a fresh walk would, when links are followed at all.
TEST_F(DiskWriterTest, InsecureModeFollowsALinkOverAWalkedDirectory) {
  Writer w(KOVO_EXTRACT_TIME);
  // The entry fails for want of its target but leaves d behind as an empty directory, which the
  // next entry can replace by a link.
  EXPECT_EQ(KOVO_FAILED, w.put(hardlink_to("d/h", "missing")).header);
  // The spelling "d/../d" walks through d before replacing it. It is accepted because
  // KOVO_EXTRACT_SECURE_NODOTDOT is not set.
  EXPECT_EQ(KOVO_OK, w.put(symlink_to("d/../d", outside_ + "/dir")).header);
  const Result r = w.put(file("d/new", "followed"));
  EXPECT_EQ(KOVO_OK, r.header) << r.header_msg;
  EXPECT_EQ("followed", read_file(outside_ + "/dir/new"));
}

// KOVO_EXTRACT_KEEP_DIR_SYMLINK keeps a link to a directory that was there
// before (a directory entry over it included) and extracts through it; a
// link the writer made itself, to the outside, is still refused or
// replaced, at close too.
TEST_F(DiskWriterTest, KeepDirSymlinkFollowsOnlyLinksThatWereThere) {
  // Both are made before the writer exists; that is what sets "kept" apart from "planted", which
  // the writer makes itself.
  ASSERT_EQ(0, mkdir("real", 0755));
  ASSERT_EQ(0, symlink("real", "kept"));
  {
    Writer w(kRootTar | KOVO_EXTRACT_KEEP_DIR_SYMLINK);
    EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("kept", 0700), 1234)).header);
    EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("kept/sub", 0750), 1235)).header);
    EXPECT_EQ(KOVO_OK, w.put(file("kept/sub/f", "through")).header);
    EXPECT_EQ(KOVO_OK, w.put(symlink_to("planted", outside_ + "/dir")).header);
    const Result r = w.put(file("planted/f", "pwned"));
    EXPECT_THAT(r.header_msg, HasSubstr("Cannot extract through symlink"));
    // A directory entry over the planted link succeeds by replacing it, as the check for S_IFDIR
    // below shows; the link to outside is not adopted as a directory. The snapshot check after
    // close covers the mode and time that this entry carries.
    EXPECT_EQ(KOVO_OK, w.put(dir("planted", 0755)).header);
    EXPECT_EQ(KOVO_OK, w.close()) << w.error();
  }
  EXPECT_EQ(S_IFLNK, lstat_of("kept").st_mode & S_IFMT);
  EXPECT_EQ("through", read_file("real/sub/f"));
  // The time set at close reached the real directory through the kept link.
  EXPECT_EQ(1235, lstat_of("real/sub").st_mtim.tv_sec);
  EXPECT_EQ(S_IFDIR, lstat_of("planted").st_mode & S_IFMT);
  expect_outside_unchanged();
  // Without the flag the link in the way of a directory is replaced.
  Writer w(kRootTar);
  EXPECT_EQ(KOVO_OK, w.put(dir("kept", 0755)).header);
  EXPECT_EQ(S_IFDIR, lstat_of("kept").st_mode & S_IFMT);
}

// Directories opened under one symlink rule are not reused under another.
TEST_F(DiskWriterTest, ChangedFlagsReopenTheDirectories) {
  ASSERT_EQ(0, symlink((outside_ + "/dir").c_str(), "x"));
  Writer w(KOVO_EXTRACT_TIME);
  EXPECT_EQ(KOVO_OK, w.put(file("x/a", "followed")).header);
  // The flags change on a handle that has just gone through x with links followed. If the open
  // directory were used again, x/b would be written outside without the link being looked at.
  kovo_write_disk_set_options(w.get(), kRootTar);
  const Result r = w.put(file("x/b", "pwned"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  EXPECT_THAT(r.header_msg, HasSubstr("Cannot extract through symlink x"));
  EXPECT_FALSE(lexists(outside_ + "/dir/b"));
}

// Relative paths are taken from the working directory of each header.
TEST_F(DiskWriterTest, RelativePathsFollowTheWorkingDirectory) {
  Writer w(kRootTar);
  EXPECT_EQ(KOVO_OK, w.put(file("sub/a", "1")).header);
  // From here "sub/b" means target/sub/sub/b. A directory kept from the first entry under the name
  // "sub" would put the file at target/sub/b instead, which the last check of this test rules out.
  ASSERT_EQ(0, chdir("sub"));
  EXPECT_EQ(KOVO_OK, w.put(file("sub/b", "2")).header);
  EXPECT_EQ(KOVO_OK, w.put(file("c", "3")).header);
  EXPECT_EQ(KOVO_OK, w.close()) << w.error();
  EXPECT_EQ("2", read_file(target_ + "/sub/sub/b"));
  EXPECT_EQ("3", read_file(target_ + "/sub/c"));
  EXPECT_FALSE(lexists(target_ + "/sub/b"));
}

// ---- path cleaning -----------------------------------------------------

TEST_F(DiskWriterTest, PathCleaning) {
  struct Case {
    const char *path;
    // Chooses the kind of entry to make and is also the type expected on disk.
    mode_t type;
    int flags;
    int want;
    const char *msg;
    const char *created; // what must exist afterwards
  };
  const Case cases[] = {
      {"./a//b/./c/", S_IFDIR, 0, KOVO_OK, nullptr, "a/b/c"},
      {"./", S_IFDIR, 0, KOVO_OK, nullptr, "."},
      {"a//b/./", S_IFDIR, 0, KOVO_OK, nullptr, "a/b"},
      {"a/..b", S_IFREG, KOVO_EXTRACT_SECURE_NODOTDOT, KOVO_OK, nullptr, "a/..b"},
      {"..a", S_IFREG, KOVO_EXTRACT_SECURE_NODOTDOT, KOVO_OK, nullptr, "..a"},
      {"q/../r", S_IFREG, 0, KOVO_OK, nullptr, "r"},
      {"a/../b", S_IFREG, KOVO_EXTRACT_SECURE_NODOTDOT, KOVO_FAILED, "Path contains '..'", nullptr},
      {"a/..", S_IFDIR, KOVO_EXTRACT_SECURE_NODOTDOT, KOVO_FAILED, "Path contains '..'", nullptr},
      {"", S_IFREG, 0, KOVO_FAILED, "Invalid empty pathname", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Writer w(c.flags);
    Spec s = c.type == S_IFDIR ? dir(c.path) : file(c.path, "");
    const Result r = w.put(s);
    EXPECT_EQ(c.want, r.header) << r.header_msg;
    if (c.msg != nullptr) {
      EXPECT_THAT(r.header_msg, HasSubstr(c.msg));
    }
    if (c.created != nullptr) {
      EXPECT_EQ(c.type, lstat_of(c.created).st_mode & S_IFMT);
    }
    EXPECT_EQ(KOVO_OK, w.close());
  }
}

// ---- permissions, implicit directories, fix-ups ------------------------

TEST_F(DiskWriterTest, PermissionsFollowFlagsAndUmask) {
  if (!running_as_root())
    GTEST_SKIP() << "set-id restore needs root";
  struct Case {
    const char *name;
    mode_t mode;
    int flags;
    uid_t uid;
    gid_t gid;
    mode_t want;
  };
  const Case cases[] = {
      {"setuid dropped without perm", S_IFREG | 04755, 0, 0, 0, 0755},
      {"umask applies without perm", S_IFREG | 0777, 0, 0, 0, 0755},
      {"setuid kept with perm and owner", S_IFREG | 04755, KOVO_EXTRACT_PERM | KOVO_EXTRACT_OWNER,
       1234, 0, 04755},
      {"setuid of another owner dropped without owner", S_IFREG | 04755, KOVO_EXTRACT_PERM, 1234,
       0, 0755},
      {"setgid kept with perm and owner", S_IFREG | 02755, KOVO_EXTRACT_PERM | KOVO_EXTRACT_OWNER, 0,
       1234, 02755},
      {"setgid of another group dropped without owner", S_IFREG | 02755, KOVO_EXTRACT_PERM, 0,
       1234, 0755},
      {"perm ignores the umask", S_IFREG | 0777, KOVO_EXTRACT_PERM, 0, 0, 0777},
      {"sticky directory with perm", S_IFDIR | 01777, KOVO_EXTRACT_PERM, 0, 0, 01777},
      {"private directory", S_IFDIR | 0700, 0, 0, 0, 0700},
      {"read-only directory", S_IFDIR | 0555, 0, 0, 0, 0555},
      {"FIFO", S_IFIFO | 0640, 0, 0, 0, 0640},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, so that no case finds the object of the one before.
    const std::string path = "p" + std::to_string(n++);
    Writer w(c.flags);
    Spec s = file(path, "data");
    s.mode = c.mode;
    s.uid = c.uid;
    s.gid = c.gid;
    // The data has to go before put is called, because the declared size is its length and a
    // directory or FIFO takes none.
    if (!S_ISREG(c.mode))
      s.data.clear();
    const Result r = w.put(s);
    EXPECT_EQ(KOVO_OK, r.header) << r.header_msg;
    EXPECT_EQ(KOVO_OK, r.finish) << r.finish_msg;
    EXPECT_EQ(KOVO_OK, w.close()) << w.error();
    EXPECT_EQ(c.mode & S_IFMT, lstat_of(path).st_mode & S_IFMT);
    EXPECT_EQ(c.want, perm_of(path)) << std::oct << perm_of(path);
  }
}

// Root may write into a directory without write bits, so for root the file in ro would succeed
// either way; the check for 0755 in between is what proves the delayed mode.
TEST_F(DiskWriterTest, DirectoryPermissionsWaitForClose) {
  Writer w(0);
  EXPECT_EQ(KOVO_OK, w.put(dir("ro", 0555)).header);
  // Writable while extraction runs, so its contents can be made.
  EXPECT_EQ(0755, perm_of("ro"));
  EXPECT_EQ(KOVO_OK, w.put(file("ro/f", "x")).header);
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ(0555, perm_of("ro"));
  EXPECT_EQ("x", read_file("ro/f"));
}

// A fix-up belongs to the directory it was recorded for, not to whatever
// carries that name at close.
TEST_F(DiskWriterTest, FixupSkipsAReplacedDirectory) {
  Writer w(KOVO_EXTRACT_TIME);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("d", 0555), 1000)).header);
  // The new d has the recorded name but is another directory. A fix-up applied by name would turn
  // it into 0555 with time 1000, so both its mode and its time are checked after close.
  ASSERT_EQ(0, rename("d", "d_old"));
  ASSERT_EQ(0, mkdir("d", 0755));
  const time_t fresh = lstat_of("d").st_mtim.tv_sec;
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ(0755, perm_of("d"));
  EXPECT_EQ(fresh, lstat_of("d").st_mtim.tv_sec);
}

TEST_F(DiskWriterTest, ImplicitDirectoriesObeyUmask) {
  // With a umask of 0 the final mode of an implicit directory is 0777, which differs from the 0775
  // it has while extraction runs, so the two stages can be told apart. TearDown restores the
  // umask.
  umask(0);
  {
    Writer w(KOVO_EXTRACT_PERM);
    EXPECT_EQ(KOVO_OK, w.put(file("a/b/c", "x")).header);
    // Others never write while extraction runs.
    EXPECT_EQ(0775, perm_of("a"));
    EXPECT_EQ(0775, perm_of("a/b"));
    EXPECT_EQ(KOVO_OK, w.close());
  }
  EXPECT_EQ(0777, perm_of("a"));
  EXPECT_EQ(0777, perm_of("a/b"));
  umask(022);
  Writer w(0);
  EXPECT_EQ(KOVO_OK, w.put(file("m/n/o", "x")).header);
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ(0755, perm_of("m"));
  EXPECT_EQ(0755, perm_of("m/n"));
}

// The implicit record for a and the entry's own record a/ are for one
// directory; the entry's mode is the one that must stay.
TEST_F(DiskWriterTest, EntryModeWinsOverImplicitDirectory) {
  // The umask of 0 makes the implicit record ask for 0777. If that record were applied after the
  // entry's own, the result would not be 0700.
  umask(0);
  Writer w(KOVO_EXTRACT_PERM);
  EXPECT_EQ(KOVO_OK, w.put(file("a/f", "x")).header);
  EXPECT_EQ(KOVO_OK, w.put(dir("a/", 0700)).header);
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ(0700, perm_of("a"));
}

// Each entry below a directory moves that directory's time after its own entry has been handled:
// a/b/f is made after a/b and a/g after a. The times 1000, 2000 and 2500 can therefore only be
// right if they are set at close, once nothing more is created inside.
TEST_F(DiskWriterTest, DirectoryTimesAreSetDeepestFirst) {
  ASSERT_EQ(0, mkdir("existing", 0755));
  Writer w(KOVO_EXTRACT_TIME);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("a"), 1000)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("a/b"), 2000)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("a/b/c"), 2500)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(file("a/b/f", "x"), 3000)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(file("a/b/c/g", "x"), 3000)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(file("a/g", "x"), 3000)).header);
  // An existing directory's times also wait for its contents.
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir("existing"), 4000)).header);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(file("existing/f", "x"), 3000)).header);
  // Finishing a directory does not set its times.
  EXPECT_NE(1000, lstat_of("a").st_mtim.tv_sec);
  EXPECT_EQ(KOVO_OK, w.close());
  EXPECT_EQ(1000, lstat_of("a").st_mtim.tv_sec);
  EXPECT_EQ(2000, lstat_of("a/b").st_mtim.tv_sec);
  EXPECT_EQ(2500, lstat_of("a/b/c").st_mtim.tv_sec);
  EXPECT_EQ(3000, lstat_of("a/b/f").st_mtim.tv_sec);
  EXPECT_EQ(4000, lstat_of("existing").st_mtim.tv_sec);
}

TEST_F(DiskWriterTest, FileTimesKeepNanoseconds) {
  Writer w(KOVO_EXTRACT_TIME);
  // The entry is built and written by hand because a Spec holds whole seconds only and sets the
  // access time as well.
  EntryPtr e = make_entry(file("t", "x"));
  kovo_entry_set_mtime(e.get(), 2000, 123456789);
  kovo_entry_unset_atime(e.get());
  ASSERT_EQ(KOVO_OK, kovo_write_header(w.get(), e.get()));
  ASSERT_EQ(1, kovo_write_data(w.get(), "x", 1));
  ASSERT_EQ(KOVO_OK, kovo_write_finish_entry(w.get()));
  const struct stat st = lstat_of("t");
  EXPECT_EQ(2000, st.st_mtim.tv_sec);
  EXPECT_EQ(123456789, st.st_mtim.tv_nsec);
  // A missing access time stands in as the handle's start time.
  EXPECT_GE(st.st_atim.tv_sec, time(nullptr) - 60);
}

// ---- existing objects --------------------------------------------------

TEST_F(DiskWriterTest, ExistingObjects) {
  struct Case {
    const char *name;
    int flags;
    // A plain function pointer, so the lambdas used for it must not capture anything. They work on
    // names relative to target, the current directory.
    void (*setup)();
    Spec entry;
    int want;
    const char *msg;
    const char *check_path;
    const char *check_data; // contents of check_path afterwards, or null for "is a dir"
  };
  static const auto make_file = [] { disk_tree::write_file("f", "old"); };
  // The entry of the matching case has time 2000, so a file from 1000 is older and gets replaced,
  // whereas the file from make_file has the current time and is kept.
  static const auto make_old_file = [] {
    disk_tree::write_file("f", "old");
    const struct timespec t[2] = {{1000, 0}, {1000, 0}};
    utimensat(AT_FDCWD, "f", t, 0);
  };
  const Case cases[] = {
      {"file replaced", 0, make_file, file("f", "new"), KOVO_OK, nullptr, "f", "new"},
      {"unlink first", KOVO_EXTRACT_UNLINK, make_file, file("f", "new"), KOVO_OK, nullptr, "f", "new"},
      {"no overwrite", KOVO_EXTRACT_NO_OVERWRITE, make_file, file("f", "new"), KOVO_FAILED,
       "Already exists", "f", "old"},
      {"not older", KOVO_EXTRACT_NO_OVERWRITE_NEWER, make_file, with_mtime(file("f", "new"), 2000),
       KOVO_FAILED, "File on disk is not older; skipping.", "f", "old"},
      {"older", KOVO_EXTRACT_NO_OVERWRITE_NEWER, make_old_file, with_mtime(file("f", "new"), 2000),
       KOVO_OK, nullptr, "f", "new"},
      {"file replaced by a directory", 0, make_file, dir("f"), KOVO_OK, nullptr, "f", nullptr},
      {"empty directory replaced by a file", 0, [] { mkdir("f", 0755); }, file("f", "new"), KOVO_OK,
       nullptr, "f", "new"},
      {"full directory stays", 0,
       [] {
         mkdir("f", 0755);
         disk_tree::write_file("f/keep", "k");
       },
       file("f", "new"), KOVO_FAILED, "Can't remove already-existing dir", "f/keep", "k"},
      {"directory over a directory", 0,
       [] {
         mkdir("f", 0755);
         disk_tree::write_file("f/keep", "k");
       },
       dir("f"), KOVO_OK, nullptr, "f/keep", "k"},
      {"file where a parent must be", 0, make_file, file("f/x", "new"), KOVO_OK, nullptr, "f/x", "new"},
      {"file where a parent must be, no overwrite", KOVO_EXTRACT_NO_OVERWRITE, make_file,
       file("f/x", "new"), KOVO_FAILED, "Can't create directory 'f'", "f", "old"},
      {"no autodir", KOVO_EXTRACT_NO_AUTODIR, [] {}, file("m/x", "new"), KOVO_FAILED,
       "Can't create 'm/x'", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both names the cases use are cleared first, so each case sees just what its own setup makes.
    disk_tree::remove_tree("f");
    disk_tree::remove_tree("m");
    c.setup();
    Writer w(c.flags);
    const Result r = w.put(c.entry);
    EXPECT_EQ(c.want, r.header) << r.header_msg;
    if (c.msg != nullptr) {
      EXPECT_THAT(r.header_msg, HasSubstr(c.msg));
    }
    EXPECT_EQ(KOVO_OK, w.close());
    // A null check_path means that nothing has to exist afterwards, as in the case without
    // automatic directories.
    if (c.check_path == nullptr)
      continue;
    if (c.check_data == nullptr)
      EXPECT_TRUE(S_ISDIR(lstat_of(c.check_path).st_mode));
    else
      EXPECT_EQ(c.check_data, read_file(c.check_path));
  }
}

TEST_F(DiskWriterTest, ParentConflictReportsBothMessages) {
  // The plain file f stands where the parent directory must go, and no-overwrite forbids removing
  // it. The first message is about the parent, the second about the entry that needed it.
  disk_tree::write_file("f", "old");
  Writer w(KOVO_EXTRACT_NO_OVERWRITE);
  const Result r = w.put(file("f/x", "new"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  EXPECT_THAT(r.header_msg, HasSubstr("Can't create directory 'f'"));
  EXPECT_THAT(r.header_msg, HasSubstr("Can't create 'f/x'"));
}

TEST_F(DiskWriterTest, SkipFileIsNeverOverwritten) {
  disk_tree::write_file("archive", "the archive");
  const struct stat st = lstat_of("archive");
  Writer w(0);
  // The file to protect is given by device and inode and not by name. That is what lets the writer
  // recognise it through the hard link below, where the entry's own path is "other".
  kovo_write_disk_set_skip_file(w.get(), static_cast<int64_t>(st.st_dev),
                                static_cast<int64_t>(st.st_ino));
  Result r = w.put(file("archive", "overwritten"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  EXPECT_THAT(r.header_msg, HasSubstr("Refusing to overwrite archive"));
  // Nor through a hard link that carries data.
  r = w.put(hardlink_to("other", "archive", "overwritten"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  EXPECT_THAT(r.header_msg, HasSubstr("Refusing to overwrite archive"));
  EXPECT_EQ("the archive", read_file("archive"));
  // Nor removed first under unlink, nor to make room for a directory
  // that a deeper entry needs.
  Writer u(KOVO_EXTRACT_UNLINK);
  kovo_write_disk_set_skip_file(u.get(), static_cast<int64_t>(st.st_dev),
                                static_cast<int64_t>(st.st_ino));
  // The five entries try a file, a symbolic link, a hard link, and a file and a directory below
  // the name. With unlink set, each of them would otherwise remove the archive first.
  for (const Spec &s : {file("archive", "overwritten"), symlink_to("archive", "elsewhere"),
                        hardlink_to("archive", "other"), file("archive/x", "overwritten"),
                        dir("archive/sub")}) {
    SCOPED_TRACE(s.path);
    r = u.put(s);
    EXPECT_EQ(KOVO_FAILED, r.header);
    // The whole message is compared here: for the two deeper entries no second message about the
    // entry itself may be joined to it.
    EXPECT_EQ("Refusing to overwrite archive", r.header_msg);
    // The same inode shows that the file was not removed and written again with equal contents.
    EXPECT_EQ(st.st_ino, lstat_of("archive").st_ino);
    EXPECT_EQ("the archive", read_file("archive"));
  }
}

// ---- data --------------------------------------------------------------

struct OpenEntry {
  Writer w;
  EntryPtr e;
  int header;
  OpenEntry(const Spec &s, int flags) : w(flags), e(make_entry(s)) {
    header = kovo_write_header(w.get(), e.get());
  }
};

// The two ways of writing report an excess differently. kovo_write_data returns the number of
// bytes taken, 10 of 15 and then 0, while kovo_write_data_block returns a status, here KOVO_WARN.
// Either way the first ten bytes are on disk.
TEST_F(DiskWriterTest, DataIsCutAtTheDeclaredSize) {
  {
    Spec s = file("ten", "0123456789");
    OpenEntry o(s, 0);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(10, kovo_write_data(o.w.get(), "0123456789abcde", 15));
    EXPECT_EQ(0, kovo_write_data(o.w.get(), "more", 4));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_EQ("0123456789", read_file("ten"));
  {
    OpenEntry o(file("ten2", "0123456789"), 0);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(KOVO_WARN, kovo_write_data_block(o.w.get(), "0123456789abcde", 15, 0));
    EXPECT_THAT(o.w.error(), HasSubstr("Write request too large"));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_EQ("0123456789", read_file("ten2"));
}

TEST_F(DiskWriterTest, BlocksOutsideTheFileWriteNothing) {
  OpenEntry o(file("f", "0123456789"), 0);
  ASSERT_EQ(KOVO_OK, o.header);
  // The offsets cover a negative one, the exact end, one past the end and both extremes of the
  // type, where adding the length or subtracting from the offset could overflow.
  for (const int64_t offset : {int64_t{-1}, int64_t{10}, int64_t{11}, INT64_MAX, INT64_MIN}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(KOVO_WARN, kovo_write_data_block(o.w.get(), "xyz", 3, offset));
    EXPECT_THAT(o.w.error(), HasSubstr("Write request too large"));
  }
  // The last block that fits: 7 + 3 = 10, the declared size. It also shows that the refused calls
  // left the entry usable, and the seven bytes before it read as zeros.
  EXPECT_EQ(KOVO_OK, kovo_write_data_block(o.w.get(), "xyz", 3, 7));
  EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  EXPECT_EQ(std::string(7, '\0') + "xyz", read_file("f"));
  EXPECT_EQ(10, lstat_of("f").st_size);
}

TEST_F(DiskWriterTest, UnknownSizeAcceptsAnyOffsetWithoutOverflow) {
  // With holes for zeros the block boundary after such an offset lies past
  // INT64_MAX too (a sanitizer build reports forming it).
  for (const int flags : {0, static_cast<int>(KOVO_EXTRACT_SPARSE)}) {
    SCOPED_TRACE(flags);
    Spec s = file(flags != 0 ? "sparse" : "u", "");
    // Without a declared size the check that stops such offsets in the test above does not apply,
    // so the large one gets as far as the file system.
    s.has_size = false;
    OpenEntry o(s, flags);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(KOVO_OK, kovo_write_data_block(o.w.get(), "ab", 2, 4));
    // Near the largest offset the sum is never formed; the file system
    // refuses the position.
    EXPECT_LT(kovo_write_data_block(o.w.get(), "abcd", 4, INT64_MAX - 2), KOVO_OK);
    EXPECT_THAT(o.w.error(),
                ::testing::AnyOf(HasSubstr("Seek failed"), HasSubstr("Write failed")));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
}

TEST_F(DiskWriterTest, ShortDataIsPaddedToTheDeclaredSize) {
  {
    OpenEntry o(file("h", std::string(100, 'x')), 0);
    ASSERT_EQ(KOVO_OK, o.header);
    // Half of the declared 100 bytes are sent. Finish reports success and the missing 50 read as
    // zeros, so a short entry still has the size its header promised.
    EXPECT_EQ(50, kovo_write_data(o.w.get(), std::string(50, 'x').data(), 50));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_EQ(std::string(50, 'x') + std::string(50, '\0'), read_file("h"));
}

TEST_F(DiskWriterTest, ObjectsWithoutDataRefuseIt) {
  Writer w(0);
  EntryPtr e = make_entry(dir("d"));
  // The size is set by hand, as an archive might claim it for a directory. That the header resets
  // it to 0 is what Writer::put and put_entry rely on when they decide whether to send data.
  kovo_entry_set_size(e.get(), 4096);
  ASSERT_EQ(KOVO_OK, kovo_write_header(w.get(), e.get()));
  // The header tells the caller there is no data to write.
  EXPECT_EQ(0, kovo_entry_size(e.get()));
  EXPECT_EQ(0, kovo_write_data(w.get(), "x", 0));
  EXPECT_EQ(KOVO_WARN, kovo_write_data(w.get(), "x", 1));
  EXPECT_THAT(w.error(), HasSubstr("Attempt to write to an empty file"));
  EXPECT_EQ(KOVO_WARN, kovo_write_data_block(w.get(), "x", 1, 0));
  EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(w.get()));
}

// Bytes that really take up space on disk. st_blocks counts units of 512 bytes whatever the block
// size, and holes do not add to it.
int64_t allocated(const std::string &path) { return lstat_of(path).st_blocks * 512; }

TEST_F(DiskWriterTest, HolesSurvive) {
  const int64_t size = 3 << 20;
  {
    Spec s = file("holes", "");
    // Only the length matters: it declares a size of 3145728 bytes. The string itself is not sent.
    s.data.assign(static_cast<size_t>(size), '\0');
    // No sparse flag is set, so the holes come from the gaps between the blocks and from the
    // stretch after "B" up to the declared size, not from a search for zeros.
    OpenEntry o(s, 0);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(KOVO_OK, kovo_write_data_block(o.w.get(), "A", 1, 0));
    EXPECT_EQ(KOVO_OK, kovo_write_data_block(o.w.get(), "B", 1, 2 << 20));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  const std::string d = read_file("holes");
  ASSERT_EQ(static_cast<size_t>(size), d.size());
  EXPECT_EQ('A', d[0]);
  EXPECT_EQ('B', d[2 << 20]);
  EXPECT_LE(allocated("holes"), 64 * 1024);
}

TEST_F(DiskWriterTest, SparseModeLeavesHolesForZeros) {
  {
    // Nothing but zeros is sent, so the file must reach its 8192 bytes without a single block
    // allocated.
    OpenEntry o(file("zeros", std::string(8192, '\0')), KOVO_EXTRACT_SPARSE);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(8192, kovo_write_data(o.w.get(), std::string(8192, '\0').data(), 8192));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_EQ(8192, lstat_of("zeros").st_size);
  EXPECT_EQ(0, allocated("zeros"));
  const std::string one = std::string(1, 'x') + std::string(5000, '\0');
  {
    OpenEntry o(file("one", one), KOVO_EXTRACT_SPARSE);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(5001, kovo_write_data(o.w.get(), one.data(), one.size()));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_EQ(one, read_file("one"));
  const int64_t blksize = lstat_of("one").st_blksize;
  // The file has 5001 bytes with the one nonzero byte in front. On a file system with blocks of
  // 4096, the first block holds "x" and 4095 zeros, and the remaining 905 zeros stay a hole, so
  // exactly one block is allocated.
  EXPECT_EQ(blksize, allocated("one"));
  {
    // The counterpart: the same zeros without the flag are written out.
    OpenEntry o(file("dense", std::string(8192, '\0')), 0);
    ASSERT_EQ(KOVO_OK, o.header);
    EXPECT_EQ(8192, kovo_write_data(o.w.get(), std::string(8192, '\0').data(), 8192));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(o.w.get()));
  }
  EXPECT_GE(allocated("dense"), 8192);
}

// ---- links and special files -------------------------------------------

TEST_F(DiskWriterTest, HardLinks) {
  Writer w(KOVO_EXTRACT_TIME | KOVO_EXTRACT_PERM);
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(file("a", "hello", 0600), 1000)).header);
  // Without data: the same file, attributes untouched.
  Spec b = with_mtime(hardlink_to("b", "a"), 5000);
  b.mode = S_IFREG | 0777;
  EXPECT_EQ(KOVO_OK, w.put(b).header);
  EXPECT_EQ(lstat_of("a").st_ino, lstat_of("b").st_ino);
  EXPECT_EQ(1000, lstat_of("a").st_mtim.tv_sec);
  EXPECT_EQ(0600, perm_of("a"));
  // With data: the linked file is rewritten and its attributes restored.
  EXPECT_EQ(KOVO_OK, w.put(with_mtime(hardlink_to("c", "a", "world!"), 3000)).header);
  EXPECT_EQ("world!", read_file("a"));
  EXPECT_EQ(3000, lstat_of("a").st_mtim.tv_sec);
  // A link to its own name keeps the file, with and without unlink.
  EXPECT_EQ(KOVO_OK, w.put(hardlink_to("a", "a")).header);
  EXPECT_EQ("world!", read_file("a"));
  Writer u(KOVO_EXTRACT_UNLINK);
  // Under unlink the existing name would be removed before the new object is made. Here that name
  // is also the link's target, so removing it would destroy the only way to the data.
  EXPECT_EQ(KOVO_OK, u.put(hardlink_to("a", "a")).header);
  EXPECT_EQ("world!", read_file("a"));
  // A missing target is a creation failure.
  const Result r = w.put(hardlink_to("d", "nothere"));
  EXPECT_EQ(KOVO_FAILED, r.header);
  EXPECT_THAT(r.header_msg, HasSubstr("Can't create 'd'"));
  EXPECT_EQ(ENOENT, kovo_errno(w.get()));
}

// Data carried by a hard link only ever goes to a regular file: opened for
// it, a FIFO would block the extraction for good and a device node would
// hand the bytes to its hardware.
TEST_F(DiskWriterTest, HardLinkDataNeedsARegularFile) {
  alarm(60); // a FIFO opened for writing would otherwise hang the test
  Writer w(kRootTar);
  Spec fifo;
  fifo.path = "fifo";
  fifo.mode = S_IFIFO | 0644;
  std::vector<Spec> targets = {fifo, dir("dir"), symlink_to("sym", "@/outside/victim")};
  if (running_as_root()) {
    Spec null_dev;
    null_dev.path = "null";
    null_dev.mode = S_IFCHR | 0666;
    targets.push_back(null_dev);
  }
  for (const Spec &t : targets) {
    SCOPED_TRACE(t.path);
    Spec target = t;
    target.symlink = at(target.symlink);
    // Written by hand and not with put, because a Spec has no device number.
    EntryPtr e = make_entry(target);
    if (S_ISCHR(t.mode))
      kovo_entry_set_rdev(e.get(), makedev(1, 3));
    ASSERT_EQ(KOVO_OK, kovo_write_header(w.get(), e.get()));
    ASSERT_EQ(KOVO_OK, kovo_write_finish_entry(w.get()));
    e = make_entry(hardlink_to("h_" + t.path, t.path, "data"));
    const int r = kovo_write_header(w.get(), e.get());
    // The status differs by target: the FIFO gives a warning with the link made, the symbolic link
    // is refused by the secure flags. What they have in common is that none is KOVO_OK and that
    // the size is reset, which the next line checks.
    EXPECT_NE(KOVO_OK, r);
    EXPECT_EQ(0, kovo_entry_size(e.get())) << "the caller must not send the data";
    kovo_write_finish_entry(w.get());
  }
  // A FIFO or a device gets the link, without the data.
  for (const char *name : {"fifo", "null"}) {
    if (std::string(name) == "null" && !running_as_root())
      continue;
    // An equal inode number means that the new name is a link to the same object and not a regular
    // file made in its place.
    EXPECT_EQ(lstat_of(name).st_ino, lstat_of(std::string("h_") + name).st_ino) << name;
  }
  const Result r = w.put(hardlink_to("h2", "fifo", "data"));
  EXPECT_EQ(KOVO_WARN, r.header);
  EXPECT_EQ("Can't write data through a hard link to a non-regular file", r.header_msg);
  EXPECT_EQ(0, r.data);
  EXPECT_EQ(KOVO_OK, w.close());
  expect_outside_unchanged();
  alarm(0);
}

TEST_F(DiskWriterTest, SymbolicLinks) {
  Writer w(kSecure | KOVO_EXTRACT_TIME | KOVO_EXTRACT_PERM);
  EXPECT_EQ(KOVO_OK, w.put(symlink_to("s", "some/where")).header);
  char buf[64] = {};
  // readlink does not add a terminating zero; the buffer was cleared beforehand, so the ten
  // characters can be compared as a string.
  ASSERT_EQ(10, readlink("s", buf, sizeof buf));
  EXPECT_STREQ("some/where", buf);
  EXPECT_EQ(kOldTime, lstat_of("s").st_mtim.tv_sec);
  // A link over a link: replaced without the removal message.
  const Result r = w.put(symlink_to("s", "else"));
  // Replacing a link by a link is silent, in contrast to a file or directory that takes a link's
  // place, where the hostile cases expect the message.
  EXPECT_EQ(KOVO_OK, r.header);
  EXPECT_THAT(r.header_msg, ::testing::Not(HasSubstr("Removing symlink")));
}

TEST_F(DiskWriterTest, FifosDevicesAndSockets) {
  Writer w(KOVO_EXTRACT_PERM);
  Spec fifo = file("fifo", "", 0640);
  fifo.mode = S_IFIFO | 0640;
  EXPECT_EQ(KOVO_OK, w.put(fifo).header);
  EXPECT_TRUE(S_ISFIFO(lstat_of("fifo").st_mode));
  EXPECT_EQ(0640, perm_of("fifo"));
  Spec sock = file("sock", "", 0644);
  sock.mode = S_IFSOCK | 0644;
  // A socket entry is extracted as an empty regular file, and the header still reports success.
  EXPECT_EQ(KOVO_OK, w.put(sock).header);
  EXPECT_TRUE(S_ISREG(lstat_of("sock").st_mode));
  EXPECT_EQ(0, lstat_of("sock").st_size);
  if (!running_as_root())
    GTEST_SKIP() << "device nodes need root";
  // Both kinds get the same device number. The type bits in the mode decide which node is made, so
  // a mix-up shows in st_mode and not in st_rdev.
  for (const mode_t type : {S_IFCHR, S_IFBLK}) {
    SCOPED_TRACE(type);
    const std::string name = type == S_IFCHR ? "chr" : "blk";
    EntryPtr e = make_entry(file(name, ""));
    kovo_entry_set_mode(e.get(), type | 0600);
    kovo_entry_set_rdev(e.get(), makedev(1, 3));
    EXPECT_EQ(KOVO_OK, kovo_write_header(w.get(), e.get()));
    EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(w.get()));
    const struct stat st = lstat_of(name);
    EXPECT_EQ(type, st.st_mode & S_IFMT);
    EXPECT_EQ(makedev(1, 3), st.st_rdev);
    EXPECT_EQ(0600, perm_of(name));
  }
}

// ---- owners ------------------------------------------------------------

TEST_F(DiskWriterTest, OwnersAreRestoredByRoot) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root";
  Writer w(KOVO_EXTRACT_OWNER);
  Spec f = file("owned", "x");
  f.uid = 1234;
  f.gid = 5678;
  // The finish result is the one to check, since that is where a failed owner change is reported.
  EXPECT_EQ(KOVO_OK, w.put(f).finish);
  EXPECT_EQ(1234u, lstat_of("owned").st_uid);
  EXPECT_EQ(5678u, lstat_of("owned").st_gid);
  // The link itself, never its target.
  Spec l = symlink_to("link", "owned");
  l.uid = 4321;
  l.gid = 8765;
  EXPECT_EQ(KOVO_OK, w.put(l).finish);
  EXPECT_EQ(4321u, lstat_of("link").st_uid);
  EXPECT_EQ(1234u, lstat_of("owned").st_uid);
  // Without KOVO_EXTRACT_OWNER the number in the entry is ignored, and the file belongs to the
  // user who runs the test, here root.
  Writer plain(0);
  Spec g = file("mine", "x");
  g.uid = 1234;
  EXPECT_EQ(KOVO_OK, plain.put(g).finish);
  EXPECT_EQ(0u, lstat_of("mine").st_uid);
}

// The writer of an unprivileged process cannot give files away and drops
// set-user-id it cannot vouch for.
TEST_F(DiskWriterTest, UnprivilegedOwnerRestoreWarns) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to become another user";
  // The user the child turns into must be able to pass through the scratch root and create a file
  // in target.
  ASSERT_EQ(0, chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, chmod(target_.c_str(), 0777));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The user change is made in a child process, so the test program itself stays root. A failed
  // expectation in the child would not reach the parent's results; therefore the child sends its
  // findings as text through the pipe, and the parent does the checking.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // The group is changed first, because after giving up the user id the process may no longer
    // change its group. If either call fails, out stays empty and the parent's expectations fail.
    if (setegid(65534) == 0 && seteuid(65534) == 0) {
      Writer w(KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM);
      Spec f = file("suid", "x", 04755);
      f.uid = 1234;
      f.gid = 65534;
      const Result r = w.put(f);
      out = std::to_string(r.header) + "|" + std::to_string(r.finish) + "|" + r.finish_msg + "|" +
            std::to_string(perm_of("suid"));
    }
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without running destructors or GoogleTest's own exit code; the child must not take
    // down the scratch tree that the parent still uses.
    _exit(0);
  }
  // The loop below ends when no writer is left on the pipe, so the parent has to close its own
  // copy of that end.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_THAT(got, HasSubstr("0|-20|"));
  EXPECT_THAT(got, HasSubstr("Can't set UID=1234"));
  EXPECT_THAT(got, HasSubstr("Can't make file SUID"));
  // The mode travels as a decimal number, so 0755 appears in the text as 493. The set-user-id bit
  // is gone, since the file could not be given to user 1234.
  EXPECT_THAT(got, HasSubstr("|" + std::to_string(0755)));
}

// The installed lookups, called as the writer calls them for each entry.
struct StandardLookups {
  explicit StandardLookups(struct kovo *a) : w(reinterpret_cast<kovo_write_disk *>(a)) {}
  uid_t uid(const char *name, uid_t id) const { return w->lookup_uid(w->lookup_uid_data, name, id); }
  gid_t gid(const char *name, gid_t id) const { return w->lookup_gid(w->lookup_gid_data, name, id); }
  kovo_write_disk *w;
};

// The classic object-file symbol hash modulo 127: the bucket of a name.
unsigned bucket_of(const std::string &s) {
  uint32_t h = 0;
  for (const char c : s) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    // The top four bits are folded back into bits 4 to 7 and cleared, so h stays below 2^28 and
    // the next shift by four cannot push bits out.
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= 0x0FFFFFFFu;
    }
  }
  return h % 127;
}

// A known name wins over the number in the entry; a name the databases do
// not know gives each entry its own id, however often it was asked before
// (archives made with --owner=name:id, or Python's test archive, carry one
// unknown name with several ids).
TEST(DiskWriterLookups, UnknownNamesGiveEachEntryItsOwnId) {
  // The test has no meaning on a system that knows these names, so this is checked before anything
  // else.
  ASSERT_EQ(nullptr, getpwnam("kovo_no_such_user"));
  ASSERT_EQ(nullptr, getgrnam("kovo_no_such_group"));
  const std::string first = "kovo_nobody_a";
  std::string second;
  // Searches for another name that falls into the same bucket as the first. The candidates end in
  // digits and the first in a letter, so they cannot be equal.
  for (int i = 0; second.empty(); ++i)
    if (const std::string c = "kovo_nobody_" + std::to_string(i); bucket_of(c) == bucket_of(first))
      second = c;
  const struct passwd *const pw = getpwuid(0);
  const struct group *const gr = getgrgid(0);
  ASSERT_NE(nullptr, pw);
  ASSERT_NE(nullptr, gr);
  // Copied into strings, because the result of getpwuid and getgrgid is static storage that later
  // database calls may overwrite, and the lookups under test make such calls.
  const std::string root_user = pw->pw_name, root_group = gr->gr_name;

  // Each step asks for a user and a group, each with the step's id.
  struct Step {
    const char *uname, *gname;
    unsigned id;
    unsigned want_uid, want_gid;
  };
  // The order of the steps is the test. The unknown name is asked for with 1111, 2222 and 1111
  // again: a cache that stored the first id under the name would answer 1111 to the second. The
  // steps with an empty or null name expect the entry's own id too.
  const Step steps[] = {
      {root_user.c_str(), root_group.c_str(), 1234, 0, 0},
      {"kovo_no_such_user", "kovo_no_such_group", 1111, 1111, 1111},
      {"kovo_no_such_user", "kovo_no_such_group", 2222, 2222, 2222},
      {"kovo_no_such_user", "kovo_no_such_group", 1111, 1111, 1111},
      {root_user.c_str(), "kovo_no_such_group", 99, 0, 99}, // still known
      {"kovo_no_such_user", root_group.c_str(), 98, 98, 0},
      {"", nullptr, 77, 77, 77},
      // Two unknown names in one bucket evict each other.
      {first.c_str(), first.c_str(), 11, 11, 11},
      {second.c_str(), second.c_str(), 22, 22, 22},
      {first.c_str(), first.c_str(), 33, 33, 33},
      {second.c_str(), second.c_str(), 44, 44, 44},
  };
  Writer w(KOVO_EXTRACT_OWNER);
  ASSERT_EQ(KOVO_OK, kovo_write_disk_set_standard_lookup(w.get()));
  const StandardLookups lookups(w.get());
  int n = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    EXPECT_EQ(s.want_uid, lookups.uid(s.uname, s.id));
    EXPECT_EQ(s.want_gid, lookups.gid(s.gname, s.id));
  }
}

// The same through extraction: the owners root gives the files.
TEST_F(DiskWriterTest, StandardLookupsRestoreEachEntrysOwner) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to give files away";
  Writer w(KOVO_EXTRACT_OWNER);
  ASSERT_EQ(KOVO_OK, kovo_write_disk_set_standard_lookup(w.get()));
  struct Case {
    const char *path, *uname, *gname;
    uid_t uid;
    gid_t gid;
    uid_t want_uid;
    gid_t want_gid;
  };
  const Case cases[] = {
      {"a", "kovo_no_such_user", "kovo_no_such_group", 1111, 1111, 1111, 1111},
      {"b", "kovo_no_such_user", "kovo_no_such_group", 2222, 2222, 2222, 2222},
      {"c", "root", "kovo_no_such_group", 3333, 3333, 0, 3333},
      {"d", "kovo_no_such_user", "", 4444, 4444, 4444, 4444},
  };
  for (const Case &c : cases) {
    Spec f = file(c.path, "x");
    f.uname = c.uname;
    f.gname = c.gname;
    f.uid = c.uid;
    f.gid = c.gid;
    EXPECT_EQ(KOVO_OK, w.put(f).finish) << c.path;
  }
  // The owners are read only after the last entry is written, so a later entry that changed an
  // earlier file would show as well.
  for (const Case &c : cases) {
    EXPECT_EQ(c.want_uid, lstat_of(c.path).st_uid) << c.path;
    EXPECT_EQ(c.want_gid, lstat_of(c.path).st_gid) << c.path;
  }
}

// ---- deep paths --------------------------------------------------------

TEST_F(DiskWriterTest, DeepPaths) {
  const std::string deep = deep_prefix(3000);
  // Longer than the system accepts in one call, so the writer has to work its way down in parts.
  // The first path, with at least 3000 characters, is long but still fits.
  const std::string deeper = deep_prefix(PATH_MAX + 1000);
  {
    Writer w(KOVO_EXTRACT_PERM | KOVO_EXTRACT_TIME);
    EXPECT_EQ(KOVO_OK, w.put(file(deep + "/f", "deep")).header);
    EXPECT_EQ(KOVO_OK, w.put(with_mtime(dir(deeper + "/ro", 0555), 7000)).header);
    EXPECT_EQ(KOVO_OK, w.put(with_mtime(file(deeper + "/ro/g", "deeper"), 6000)).header);
    // Here a single name is too long and not the whole path, so it cannot be split and the entry
    // has to fail. The close afterwards must still complete the directories of the others.
    const Result r = w.put(file(std::string(300, 'n'), "x"));
    EXPECT_EQ(KOVO_FAILED, r.header);
    EXPECT_THAT(r.header_msg, HasSubstr("Can't create '"));
    EXPECT_EQ(ENAMETOOLONG, kovo_errno(w.get()));
    EXPECT_EQ(KOVO_OK, w.close()) << w.error();
  }
  // Walk down by descriptor: the names are longer than the system takes.
  auto walk = [](const std::string &path) {
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    size_t start = 0;
    for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
      const int next = openat(fd, path.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      if (fd < 0)
        return std::pair<int, std::string>(-1, "");
    }
    return std::pair<int, std::string>(fd, path.substr(start));
  };
  auto [dfd, leaf] = walk(deep + "/f");
  ASSERT_GE(dfd, 0);
  struct stat st;
  ASSERT_EQ(0, fstatat(dfd, leaf.c_str(), &st, 0));
  EXPECT_EQ(4, st.st_size);
  close(dfd);
  auto [dfd2, leaf2] = walk(deeper + "/ro");
  ASSERT_GE(dfd2, 0);
  ASSERT_EQ(0, fstatat(dfd2, leaf2.c_str(), &st, 0));
  // Mode and time of the read-only directory were set at close, although a file had been made in
  // it after its own entry.
  EXPECT_EQ(0555u, st.st_mode & 07777);
  EXPECT_EQ(7000, st.st_mtim.tv_sec);
  close(dfd2);
}

// ---- attributes this system does not restore, lifecycle ---------------

// ---- ACLs, extended attributes and file flags ----

std::string xattr_of(const std::string &path, const char *name) {
  char buf[256];
  const ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<" + std::string(std::strerror(errno)) + ">" : std::string(buf, static_cast<size_t>(n));
}

// Returns the ACL as one line with commas between the entries, ready for comparison. Both the text
// and the ACL come from libacl and are released with acl_free.
std::string acl_text_of(const std::string &path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (acl == nullptr)
    return "<none>";
  char *t = acl_to_any_text(acl, nullptr, ',', 0);
  std::string s = t != nullptr ? t : "";
  acl_free(t);
  acl_free(acl);
  return s;
}

// O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
// link instead of reading the flags of its target. Any failure gives -1.
int flags_of(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  int f = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &f) != 0)
    f = -1;
  if (fd >= 0)
    close(fd);
  return f;
}

// Takes immutable and append-only off again, so that the scratch tree can
// be removed.
struct FlagCleaner {
  std::vector<std::string> paths;
  ~FlagCleaner() {
    for (const std::string &p : paths) {
      const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      int f = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &f) == 0) {
        // Only the two flags that block removal are cleared; the others are written back as they
        // were read.
        f &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &f);
      }
      if (fd >= 0)
        close(fd);
    }
  }
};

// The scratch file system must hold what these tests restore.
void require_support(const std::string &dir) {
  const std::string probe = dir + "/.probe";
  ASSERT_TRUE(disk_tree::write_file(probe, ""));
  ASSERT_EQ(0, setxattr(probe.c_str(), "user.probe", "1", 1, 0))
      << "the test file system (" << dir << ") lacks user xattrs: " << std::strerror(errno);
  // An ACL with a named user also needs a mask entry to be valid.
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
  ASSERT_NE(nullptr, acl);
  const int r = acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  ASSERT_EQ(0, r) << "the test file system (" << dir << ") lacks POSIX ACLs: " << std::strerror(errno);
  const int fd = open(probe.c_str(), O_RDONLY);
  int f = FS_NODUMP_FL;
  ASSERT_EQ(0, ioctl(fd, FS_IOC_SETFLAGS, &f))
      << "the test file system (" << dir << ") lacks file flags (chattr): " << std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
}

// Header, data and finish for an entry the test has dressed.
int put_entry(struct kovo *w, kovo_entry *e, const std::string &data, std::string *msg = nullptr) {
  int r = kovo_write_header(w, e);
  if (r >= KOVO_WARN && kovo_entry_size(e) > 0)
    kovo_write_data(w, data.data(), data.size());
  r = kovo_write_finish_entry(w);
  if (msg != nullptr)
    *msg = kovo_error_string(w) != nullptr ? kovo_error_string(w) : "";
  return r;
}

TEST_F(DiskWriterTest, ExtendedAttributesAreRestoredOnEveryKind) {
  if (!running_as_root())
    GTEST_SKIP() << "trusted.* needs root";
  require_support(target_);
  Writer w(kRootTar);
  // The length is given explicitly, because the value starts with a zero byte and would otherwise
  // be taken as empty.
  const std::string binary("\0\x01\xff\n", 4);
  // The case below keeps a pointer into this string, so it must live as long as the table. With
  // 205 characters it stays within the 255 that Linux allows for an attribute name.
  const std::string long_name = "user." + std::string(200, 'n');
  struct Case {
    Spec spec;
    const char *name;
    std::string value;
  };
  std::vector<Case> cases = {
      {file("f", "data"), "user.bin", binary},
      {file("f2", "data"), "user.empty", ""},
      {file("f3", "data"), long_name.c_str(), "v"},
      {dir("d"), "user.d", "dv"},
      // user.* is refused on links by Linux; trusted.* is not.
      {symlink_to("l", "f"), "trusted.l", "lv"},
  };
  Spec fifo;
  fifo.path = "p";
  fifo.mode = S_IFIFO | 0644;
  // Nor on FIFOs and devices, which must not be opened to set them.
  cases.push_back({fifo, "trusted.p", "pv"});
  for (const Case &c : cases) {
    EntryPtr e = make_entry(c.spec);
    kovo_entry_xattr_add_entry(e.get(), c.name, c.value.data(), c.value.size());
    std::string msg;
    EXPECT_EQ(KOVO_OK, put_entry(w.get(), e.get(), c.spec.data, &msg)) << c.spec.path << ": " << msg;
  }
  EXPECT_EQ(KOVO_OK, w.close());
  for (const Case &c : cases)
    EXPECT_EQ(c.value, xattr_of(c.spec.path, c.name)) << c.spec.path;
  EXPECT_EQ("data", read_file("f"));
  // The link target got nothing of the link's.
  EXPECT_EQ("<No data available>", xattr_of("f", "trusted.l"));
}

TEST_F(DiskWriterTest, RefusedAttributesWarnPerEntry) {
  require_support(target_);
  Writer w(KOVO_EXTRACT_XATTR);
  // Two files with the same refused attribute: the warning has to come for each of them, with its
  // own name, and not just the first time.
  for (const char *name : {"a", "b"}) {
    EntryPtr e = make_entry(file(name, "x"));
    kovo_entry_xattr_add_entry(e.get(), "user.ok", "1", 1);
    // Linux has no such namespace and refuses the name, while the attribute added before it is
    // valid and must be kept.
    kovo_entry_xattr_add_entry(e.get(), "bogus.ns", "1", 1);
    std::string msg;
    EXPECT_EQ(KOVO_WARN, put_entry(w.get(), e.get(), "x", &msg));
    EXPECT_EQ("Can't restore extended attribute bogus.ns for " + std::string(name), msg);
    // The file and its other attributes are there all the same.
    EXPECT_EQ("x", read_file(name));
    EXPECT_EQ("1", xattr_of(name, "user.ok"));
  }
  // Without the flag nothing is restored and nothing is said.
  Writer quiet(0);
  EntryPtr e = make_entry(file("c", "x"));
  kovo_entry_xattr_add_entry(e.get(), "user.ok", "1", 1);
  EXPECT_EQ(KOVO_OK, put_entry(quiet.get(), e.get(), "x"));
  EXPECT_EQ("<No data available>", xattr_of("c", "user.ok"));
}

// When an ACL has a mask, the group bits of the mode show the mask and not the owning group's
// entry. Directory d asks for 0750 with a mask of rwx and must end as 0770. Setting plain 0750 at
// close would cut the mask to r-x and take write access from the named group.
TEST_F(DiskWriterTest, AclsAreRestoredWithTheirMask) {
  require_support(target_);
  Writer w(KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL);
  // A file whose ACL mask is wider than its owning group's entry, and a
  // directory with both kinds; the directory's mode is set at close, and
  // must not narrow its mask then.
  EntryPtr f = make_entry(file("f", "x", 0640));
  ASSERT_EQ(KOVO_OK, detail::entry_acl_parse_w(f.get(), L"user::rw-,group::r--,other::---,"
                                                      L"user:nobody:rw-:65534,mask::rw-",
                                              KOVO_ACL_TYPE_ACCESS));
  EXPECT_EQ(KOVO_OK, put_entry(w.get(), f.get(), "x"));
  EntryPtr d = make_entry(dir("d", 0750));
  ASSERT_EQ(KOVO_OK, detail::entry_acl_parse_w(d.get(), L"user::rwx,group::r-x,other::---,"
                                                      L"group:daemon:rwx:1,mask::rwx",
                                              KOVO_ACL_TYPE_ACCESS));
  ASSERT_EQ(KOVO_OK, detail::entry_acl_parse_w(d.get(), L"user::rwx,group::r-x,other::---,"
                                                      L"user:nobody:r-x:65534,mask::r-x",
                                              KOVO_ACL_TYPE_DEFAULT));
  EXPECT_EQ(KOVO_OK, put_entry(w.get(), d.get(), ""));
  // The default ACL goes on at close: what is extracted into the directory
  // keeps the ACL its own entry gives it, here none.
  EXPECT_EQ(KOVO_OK, w.put(file("d/child", "c", 0600)).finish);
  EXPECT_EQ(KOVO_OK, w.close());
  // Just the three basic entries. Had the default ACL been on d when the child was made, the child
  // would have inherited the entry for nobody.
  EXPECT_EQ("user::rw-,group::---,other::---", acl_text_of("d/child", ACL_TYPE_ACCESS));
  EXPECT_EQ(0600u, perm_of("d/child"));
  EXPECT_EQ("user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---",
            acl_text_of("f", ACL_TYPE_ACCESS));
  EXPECT_EQ("user::rwx,group::r-x,group:daemon:rwx,mask::rwx,other::---",
            acl_text_of("d", ACL_TYPE_ACCESS));
  EXPECT_EQ("user::rwx,user:nobody:r-x,group::r-x,mask::r-x,other::---",
            acl_text_of("d", ACL_TYPE_DEFAULT));
  EXPECT_EQ(0770u, perm_of("d"));
}

// Named ACL entries go through the standard lookups too: two entries with
// one unknown name keep their own ids.
TEST_F(DiskWriterTest, AclNamesUnknownHereKeepTheirIds) {
  require_support(target_);
  Writer w(KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL);
  ASSERT_EQ(KOVO_OK, kovo_write_disk_set_standard_lookup(w.get()));
  EntryPtr f = make_entry(file("f", "x", 0640));
  ASSERT_EQ(KOVO_OK, detail::entry_acl_parse_w(f.get(), L"user::rw-,group::r--,other::---,"
                                                      L"user:kovo_no_such_user:rw-:1111,"
                                                      L"user:kovo_no_such_user:r--:2222,"
                                                      L"group:kovo_no_such_group:r--:3333,"
                                                      L"group:kovo_no_such_group:rw-:4444,mask::rw-",
                                              KOVO_ACL_TYPE_ACCESS));
  EXPECT_EQ(KOVO_OK, put_entry(w.get(), f.get(), "x")) << w.error();
  // The ids appear as numbers because the system has no names for them. If the id were remembered
  // by name, the second user would come out as 1111 and the second group as 3333.
  EXPECT_EQ("user::rw-,user:1111:rw-,user:2222:r--,group::r--,group:3333:r--,group:4444:rw-,mask::rw-,"
            "other::---",
            acl_text_of("f", ACL_TYPE_ACCESS));
}

TEST_F(DiskWriterTest, FileFlagsComeLastAndDirectoriesAtClose) {
  if (!running_as_root())
    GTEST_SKIP() << "immutable and append-only need root";
  require_support(target_);
  // Declared before the writer and so destroyed after it: the flag on d is set when the writer
  // closes, and must be taken off again after that and before the scratch tree is removed.
  FlagCleaner cleaner{{target_ + "/d", target_ + "/app", target_ + "/imm"}};
  Writer w(KOVO_EXTRACT_TIME | KOVO_EXTRACT_PERM | KOVO_EXTRACT_FFLAGS | KOVO_EXTRACT_XATTR);
  struct Case {
    Spec spec;
    const char *flags;
    int want;
  };
  // An append-only or immutable file refuses changes to its times, mode and attributes, so setting
  // the flag any earlier would make the rest of its restoration fail. Directory d is marked
  // immutable and is followed by a file inside it, which works only if the flag waits for close.
  const std::vector<Case> cases = {
      {file("nd", "x"), "nodump,noatime", FS_NODUMP_FL | FS_NOATIME_FL},
      {file("app", "data"), "sappnd", FS_APPEND_FL},
      {file("imm", "data", 0600), "schg", FS_IMMUTABLE_FL},
      {dir("d", 0555), "schg", FS_IMMUTABLE_FL},
      {file("d/inside", "in"), nullptr, 0},
  };
  for (const Case &c : cases) {
    EntryPtr e = make_entry(c.spec);
    if (c.flags != nullptr) {
      EXPECT_EQ(nullptr, kovo_entry_copy_fflags_text(e.get(), c.flags));
    }
    kovo_entry_xattr_add_entry(e.get(), "user.after", "1", 1);
    std::string msg;
    EXPECT_EQ(KOVO_OK, put_entry(w.get(), e.get(), c.spec.data, &msg)) << c.spec.path << ": " << msg;
  }
  // Before close the directory can still take its contents.
  EXPECT_EQ(0, flags_of("d") & FS_IMMUTABLE_FL);
  EXPECT_EQ(KOVO_OK, w.close());
  // The file system may set flags of its own on a file, so only the four that this test deals with
  // are compared.
  constexpr int shown = FS_NODUMP_FL | FS_NOATIME_FL | FS_APPEND_FL | FS_IMMUTABLE_FL;
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, flags_of(c.spec.path) & shown) << c.spec.path;
    // Data, mode, times and attributes all went on before the flag.
    EXPECT_EQ(kOldTime, lstat_of(c.spec.path).st_mtime) << c.spec.path;
    EXPECT_EQ(c.spec.mode & 07777, perm_of(c.spec.path)) << c.spec.path;
    EXPECT_EQ("1", xattr_of(c.spec.path, "user.after")) << c.spec.path;
  }
  EXPECT_EQ("data", read_file("app"));
  EXPECT_EQ("in", read_file("d/inside"));
}

TEST_F(DiskWriterTest, FileFlagsAreNotSetOnLinksOrDevices) {
  require_support(target_);
  Writer w(KOVO_EXTRACT_FFLAGS);
  Spec fifo;
  fifo.path = "p";
  fifo.mode = S_IFIFO | 0644;
  // These kinds take no file flags through the writer, yet asking for them must neither warn nor
  // keep the object from being made. The FIFO also shows that the writer does not wait for a
  // reader.
  for (const Spec &s : {symlink_to("l", "nowhere"), fifo}) {
    EntryPtr e = make_entry(s);
    kovo_entry_copy_fflags_text(e.get(), "nodump");
    EXPECT_EQ(KOVO_OK, put_entry(w.get(), e.get(), "")) << s.path;
    EXPECT_TRUE(lexists(s.path));
  }
}

// A fresh handle has no entry open, and finishing one is then accepted as nothing to do. Front
// ends can therefore close more than once, and finish after close, without tracking the state.
TEST(DiskWriterLifecycle, CloseCanBeRepeatedAndFinishEntryIsIdle) {
  struct kovo *w = kovo_write_disk_new();
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(KOVO_OK, kovo_write_finish_entry(w));
  EXPECT_EQ(KOVO_OK, kovo_write_close(w));
  EXPECT_EQ(KOVO_OK, kovo_write_close(w));
  EXPECT_EQ(KOVO_OK, kovo_write_finish(w));
}

TEST(DiskWriterLifecycle, DataOutsideAnEntryIsAProgrammingError) {
  struct kovo *w = kovo_write_disk_new();
  // The call is expected to end the process, so GoogleTest runs it in a child. The handle in this
  // process is untouched and still has to be finished below.
  EXPECT_DEATH(kovo_write_data(w, "x", 1), "kovo_write_data");
  kovo_write_finish(w);
}

} // namespace
