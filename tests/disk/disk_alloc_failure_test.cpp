// Failing allocations in the disk units: the entries of a small tree
// extracted through the disk writer (with its standard lookups, metadata
// and directory fix-ups), and the tree read back through the disk reader
// (link targets and extended attributes), once for every allocation that
// can fail. Each run ends in an error with a message or gives exactly what
// the run without failures gave, and leaks nothing.
#include "lib/alloc_failure.h"

#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kovo.h"
#include "lib/kovo_test_tmpdir.h"

#if KOVO_TEST_OWN_MALLOC

namespace {

// The paths a run leaves, relative to its own directory, in the order the
// result lists them.
constexpr const char *kTree[] = {"d", "d/f", "d/l", "d/h", "d/s", "d/s/g", "d/ro"};

// Appends to the result without allocating: it has room reserved.
void put(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void put(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n > 0) run_result.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// What stands at each path of the tree below `dir`: type, permissions,
// size, link count, the data or link target, and the attribute user.k.
void describe(const char *dir) {
  for (const char *rel : kTree) {
    char path[PATH_MAX + 64];
    std::snprintf(path, sizeof path, "%s/%s", dir, rel);
    struct stat st;
    if (lstat(path, &st) != 0) {
      put("%s missing\n", rel);
      continue;
    }
    put("%s %o %lld %d", rel, static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
        static_cast<int>(st.st_nlink));
    char buf[256];
    if (S_ISLNK(st.st_mode)) {
      const ssize_t n = readlink(path, buf, sizeof buf - 1);
      put(" -> %.*s", static_cast<int>(n > 0 ? n : 0), buf);
    } else if (S_ISREG(st.st_mode)) {
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
      if (fd >= 0) close(fd);
      put(" [%.*s]", static_cast<int>(n > 0 ? n : 0), buf);
    }
    const ssize_t x = lgetxattr(path, "user.k", buf, sizeof buf);
    if (x >= 0) put(" user.k=%.*s", static_cast<int>(x), buf);
    // The ACLs as the file system keeps them, byte for byte.
    for (const char *acl : {"system.posix_acl_access", "system.posix_acl_default"}) {
      const ssize_t a = lgetxattr(path, acl, buf, sizeof buf);
      if (a <= 0) continue;
      put(" %s=", acl);
      for (ssize_t i = 0; i < a; ++i) put("%02x", static_cast<unsigned char>(buf[i]));
    }
    put("\n");
  }
}

// The entries of the tree: a directory, a file with an attribute, a
// symbolic and a hard link to it, a file below a directory no entry makes,
// and a directory without write permission, which gets its mode only at
// close. They are made before any run is watched.
struct Item {
  const char *path;
  mode_t type;
  mode_t perm;
  const char *data;
  const char *link;
  bool hard;
  bool acl; // an access ACL with a named user, and a default ACL for a directory
};
constexpr Item kItems[] = {
    {"d", KOVO_FILETYPE_DIR, 0750, nullptr, nullptr, false, true},
    {"d/f", KOVO_FILETYPE_REG, 0640, "file data\n", nullptr, false, true},
    {"d/l", KOVO_FILETYPE_LNK, 0777, nullptr, "f", false, false},
    {"d/h", KOVO_FILETYPE_REG, 0640, nullptr, "d/f", true, false},
    {"d/s/g", KOVO_FILETYPE_REG, 0600, "deep\n", nullptr, false, false},
    {"d/ro", KOVO_FILETYPE_DIR, 0555, nullptr, nullptr, false, false},
};
constexpr size_t kItemCount = sizeof kItems / sizeof kItems[0];

void add_acls(struct kovo_entry *e, bool dir) {
  constexpr int rwx = KOVO_ACL_READ | KOVO_ACL_WRITE | KOVO_ACL_EXECUTE;
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, KOVO_ACL_READ, KOVO_ACL_USER, 12345, nullptr);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, KOVO_ACL_READ, KOVO_ACL_MASK, -1, nullptr);
  if (!dir) return;
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_DEFAULT, rwx, KOVO_ACL_USER_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_DEFAULT, KOVO_ACL_READ, KOVO_ACL_USER, 12345, nullptr);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_DEFAULT, KOVO_ACL_READ, KOVO_ACL_GROUP_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_DEFAULT, KOVO_ACL_READ, KOVO_ACL_MASK, -1, nullptr);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_DEFAULT, 0, KOVO_ACL_OTHER, -1, nullptr);
}

struct Entries {
  struct kovo_entry *e[kItemCount] = {};
  // `plain`: no attributes and no ACLs, so that the files can go to the
  // workers of a parallel writer.
  Entries(const char *uname, const char *gname, bool plain = false) {
    for (size_t i = 0; i < kItemCount; ++i) {
      const Item &it = kItems[i];
      e[i] = kovo_entry_new();
      kovo_entry_copy_pathname(e[i], it.path);
      kovo_entry_set_filetype(e[i], it.type);
      kovo_entry_set_perm(e[i], it.perm);
      kovo_entry_set_mtime(e[i], 1700000000, 500000000);
      kovo_entry_set_atime(e[i], 1700000000, 0);
      kovo_entry_set_uid(e[i], geteuid());
      kovo_entry_set_gid(e[i], getegid());
      kovo_entry_copy_uname(e[i], uname);
      kovo_entry_copy_gname(e[i], gname);
      if (it.link != nullptr && it.hard) kovo_entry_copy_hardlink(e[i], it.link);
      if (it.link != nullptr && !it.hard) kovo_entry_copy_symlink(e[i], it.link);
      if (it.data != nullptr && !plain) kovo_entry_xattr_add_entry(e[i], "user.k", "v", 1);
      if (it.acl && !plain) add_acls(e[i], it.type == KOVO_FILETYPE_DIR);
      kovo_entry_set_size(e[i], it.data != nullptr ? static_cast<int64_t>(std::strlen(it.data)) : 0);
    }
  }
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;
  ~Entries() {
    for (struct kovo_entry *p : e) kovo_entry_free(p);
  }
};

// The directory the last extraction made.
char last_dir[PATH_MAX];

// A failure a worker met, told later: part of the result when it is a
// warning, the run's error when worse.
bool late_failed;
void late_failure(void *, struct kovo_entry *entry, int status, int, const char *message) {
  const char *path = kovo_entry_pathname(entry);
  if (status < KOVO_WARN) {
    note_error(path != nullptr ? path : "?", message);
    late_failed = true;
  } else {
    put("warning %s: %s\n", path != nullptr ? path : "?", message);
  }
}

// Extracts the entries through a disk writer into a new directory below
// `base`; the result describes what was made. With `threads` the files
// are gathered for the writer's workers (a run this small has them
// written on its own thread, in the writer's first batch).
bool extract_run(const Entries &entries, const char *base, int threads = 1) {
  static long long run = 0;
  char *const dir = last_dir;
  std::snprintf(dir, sizeof last_dir, "%s/x%lld", base, ++run);
  if (mkdir(dir, 0700) != 0 || chdir(dir) != 0) {
    note_error("test", "no run directory");
    return false;
  }
  bool ok = false;
  struct kovo *w = kovo_write_disk_new();
  if (w == nullptr) {
    note_error("writer", "none");
  } else if (kovo_write_disk_set_standard_lookup(w) != KOVO_OK) {
    note_error("lookup", kovo_error_string(w));
  } else {
    kovo_write_disk_set_options(w, KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM | KOVO_EXTRACT_TIME |
                                       KOVO_EXTRACT_ACL | KOVO_EXTRACT_XATTR | KOVO_EXTRACT_FFLAGS |
                                       KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT);
    ok = kovo_write_disk_set_threads(w, threads, late_failure, nullptr) == KOVO_OK;
    if (!ok) note_error("threads", kovo_error_string(w));
    late_failed = false;
    for (size_t i = 0; i < kItemCount && ok; ++i) {
      const char *const data = kItems[i].hard ? nullptr : kItems[i].data;
      int s = kovo_write_header(w, entries.e[i]);
      if (s >= KOVO_WARN && data != nullptr) {
        const ssize_t n = kovo_write_data(w, data, std::strlen(data));
        if (n != static_cast<ssize_t>(std::strlen(data))) s = n < 0 ? static_cast<int>(n) : KOVO_FAILED;
      }
      if (s >= KOVO_WARN) s = std::min(s, kovo_write_finish_entry(w));
      if (s < KOVO_WARN) {
        note_error(kItems[i].path, kovo_error_string(w));
        ok = false;
      } else if (s == KOVO_WARN) {
        // A warning (an attribute the file system cannot hold) is part of
        // the result: every run meets it alike.
        put("warning %s: %s\n", kItems[i].path, kovo_error_string(w));
      }
    }
    if (kovo_write_close(w) != KOVO_OK && ok) {
      ok = false;
      note_error("close", kovo_error_string(w));
    }
    if (late_failed) ok = false;
  }
  if (w != nullptr) kovo_write_finish(w);
  [[maybe_unused]] const int back = chdir(base);
  if (ok) describe(dir);
  return ok;
}

const char *own_uname(void *, uid_t uid) { return uid == geteuid() ? "owner" : nullptr; }
const char *own_gname(void *, gid_t gid) { return gid == getegid() ? "owners" : nullptr; }

// Reads every path of an extracted tree through the disk reader; the
// result lists what the entries say.
bool read_disk_run(const char *dir) {
  struct kovo *d = kovo_read_disk_new();
  if (d == nullptr) {
    note_error("reader", "none");
    return false;
  }
  // The C library's user and group queries answer "no such id" when their
  // own allocation fails, which no caller can tell from a real answer: the
  // names come from lookups of the test's own.
  kovo_read_disk_set_uname_lookup(d, nullptr, own_uname, nullptr);
  kovo_read_disk_set_gname_lookup(d, nullptr, own_gname, nullptr);
  bool ok = true;
  for (const char *rel : kTree) {
    char path[PATH_MAX + 64];
    std::snprintf(path, sizeof path, "%s/%s", dir, rel);
    struct kovo_entry *e = kovo_entry_new();
    if (e == nullptr) {
      note_error("entry", "none");
      ok = false;
      break;
    }
    kovo_entry_copy_sourcepath(e, path);
    const int s = kovo_read_disk_entry_from_file(d, e, -1, nullptr);
    if (s < KOVO_WARN || kovo_entry_sourcepath(e) == nullptr) {
      note_error("entry", s < KOVO_WARN ? kovo_error_string(d) : "Out of memory");
      kovo_entry_free(e);
      ok = false;
      break;
    }
    const char *uname = kovo_entry_uname(e);
    const char *gname = kovo_entry_gname(e);
    const char *link = kovo_entry_symlink(e);
    put("%s %s:%s %o %lld -> %s %d", rel, uname != nullptr ? uname : "-", gname != nullptr ? gname : "-",
        static_cast<unsigned>(kovo_entry_mode(e)), static_cast<long long>(kovo_entry_size(e)),
        link != nullptr ? link : "-", s);
    const char *name;
    const void *value;
    size_t size;
    kovo_entry_xattr_reset(e);
    while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK)
      put(" %s=%.*s", name, static_cast<int>(size), static_cast<const char *>(value));
    int type, perm, tag, id;
    constexpr int acls = KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT;
    kovo_entry_acl_reset(e, acls);
    while (kovo_entry_acl_next(e, acls, &type, &perm, &tag, &id, &name) == KOVO_OK)
      put(" acl %d:%d:%d:%d", type, tag, id, perm);
    put("\n");
    kovo_entry_free(e);
  }
  kovo_read_finish(d);
  return ok;
}

// Walks the extracted tree through the disk reader, in name order and
// into every directory; the result lists each entry and its data's size.
bool walk_disk_run(const char *dir) {
  struct kovo *d = kovo_read_disk_new();
  if (d == nullptr) {
    note_error("walker", "none");
    return false;
  }
  kovo_read_disk_set_uname_lookup(d, nullptr, own_uname, nullptr);
  kovo_read_disk_set_gname_lookup(d, nullptr, own_gname, nullptr);
  kovo_read_disk_set_behavior(d, KOVO_READDISK_SORT_NAMES);
  bool ok = kovo_read_disk_open(d, dir) == KOVO_OK;
  if (!ok) note_error("open", kovo_error_string(d));
  struct kovo_entry *e = nullptr;
  for (int r; ok && (r = kovo_read_next_header(d, &e)) != KOVO_EOF;) {
    if (r < KOVO_WARN) {
      note_error("walk", kovo_error_string(d));
      ok = false;
      break;
    }
    char buf[4096];
    long long bytes = 0;
    for (ssize_t n; (n = kovo_read_data(d, buf, sizeof buf)) > 0;) bytes += n;
    const char *link = kovo_entry_symlink(e);
    put("%s %o %lld %lld -> %s %d", kovo_entry_sourcepath(e), static_cast<unsigned>(kovo_entry_mode(e)),
        static_cast<long long>(kovo_entry_size(e)), bytes, link != nullptr ? link : "-", r);
    const char *name;
    const void *value;
    size_t size;
    kovo_entry_xattr_reset(e);
    while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK)
      put(" %s=%.*s", name, static_cast<int>(size), static_cast<const char *>(value));
    put("\n");
    if (kovo_entry_filetype(e) == KOVO_FILETYPE_DIR && kovo_read_disk_descend(d) == KOVO_FATAL) {
      note_error("descend", kovo_error_string(d));
      ok = false;
    }
  }
  kovo_read_finish(d);
  return ok;
}

struct Names {
  std::string user, group;
};

Names own_names() {
  Names n;
  const struct passwd *pw = getpwuid(geteuid());
  const struct group *gr = getgrgid(getegid());
  n.user = pw != nullptr ? pw->pw_name : "nobody";
  n.group = gr != nullptr ? gr->gr_name : "nogroup";
  // Names and ids the files do not know: the C library then asks the next
  // source of its configuration and loads that for good, before any run
  // is watched.
  (void)getpwnam("kovo-no-such-user");
  (void)getgrnam("kovo-no-such-group");
  (void)getpwuid(3999999999u);
  (void)getgrgid(3999999999u);
  return n;
}

TEST(DiskAllocFailure, EveryExtractionOfASmallTree) {
  kovo_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Names names = own_names();
  const Entries entries(names.user.c_str(), names.group.c_str());
  const std::string base = tmp.path();
  // One unwatched run first: what the C library sets up once (the user
  // and group databases it loads) is not a run's leak.
  ASSERT_TRUE(extract_run(entries, base.c_str())) << run_error;
  long long exits = 0;
  every_failure(
      "extract", [&] { return extract_run(entries, base.c_str()); }, &exits);
  EXPECT_EQ(exits, 0);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(DiskAllocFailure, EveryParallelExtractionOfASmallTree) {
  kovo_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Names names = own_names();
  const Entries entries(names.user.c_str(), names.group.c_str(), true);
  const std::string base = tmp.path();
  ASSERT_TRUE(extract_run(entries, base.c_str(), 4)) << run_error;
  long long exits = 0;
  every_failure(
      "parallel extract", [&] { return extract_run(entries, base.c_str(), 4); }, &exits);
  EXPECT_EQ(exits, 0);
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(DiskAllocFailure, EveryReadOfASmallTree) {
  kovo_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Names names = own_names();
  const Entries entries(names.user.c_str(), names.group.c_str());
  ASSERT_TRUE(extract_run(entries, tmp.path().c_str())) << run_error;
  ASSERT_EQ(chdir(cwd), 0);
  const std::string tree = last_dir;
  ASSERT_TRUE(read_disk_run(tree.c_str())) << run_error;
  long long exits = 0;
  every_failure(
      "read disk", [&] { return read_disk_run(tree.c_str()); }, &exits);
  EXPECT_EQ(exits, 0);
}

TEST(DiskAllocFailure, EveryWalkOfASmallTree) {
  kovo_test::TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const Names names = own_names();
  const Entries entries(names.user.c_str(), names.group.c_str());
  ASSERT_TRUE(extract_run(entries, tmp.path().c_str())) << run_error;
  ASSERT_EQ(chdir(cwd), 0);
  const std::string tree = last_dir;
  ASSERT_TRUE(walk_disk_run(tree.c_str())) << run_error;
  long long exits = 0;
  every_failure(
      "walk disk", [&] { return walk_disk_run(tree.c_str()); }, &exits);
  EXPECT_EQ(exits, 0);
  // However a walk ended, it left the process where it started.
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_STREQ(now, cwd);
}

} // namespace

#else

TEST(DiskAllocFailure, SkippedUnderTheSanitizers) {
  GTEST_SKIP() << "the sanitizers bring their own allocator; this test replaces malloc";
}

#endif
