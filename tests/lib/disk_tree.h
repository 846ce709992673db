// Test helpers for code that writes file trees: a scratch directory that
// removes itself, and a scan that describes every object under a directory
// (type, permissions, owner, size, times, contents or link text) so a test
// can prove that nothing outside an extraction directory changed.
#ifndef TESTS_LIB_DISK_TREE_H_INCLUDED
#define TESTS_LIB_DISK_TREE_H_INCLUDED

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "lib/kovo_test_tmppath.h"

#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace disk_tree {

// Removes `name` in `dirfd` and everything under it, at any depth and
// whatever permissions extraction left behind.
inline void remove_at(int dirfd, const char *name) {
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    fchmodat(dirfd, name, 0700, 0);
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
      if (DIR *d = fdopendir(fd); d != nullptr) {
        std::vector<std::string> names;
        while (const dirent *e = readdir(d))
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
        for (const auto &n : names) remove_at(::dirfd(d), n.c_str());
        closedir(d);
      } else {
        close(fd);
      }
    }
    unlinkat(dirfd, name, AT_REMOVEDIR);
  } else {
    unlinkat(dirfd, name, 0);
  }
}

inline void remove_tree(const std::string &root) { remove_at(AT_FDCWD, root.c_str()); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = kovo_test::temp_path("kovo_test_XXXXXX");
    const char *p = mkdtemp(tmpl.data());
    path_ = p != nullptr ? p : "";
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

inline std::string read_file(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

inline bool write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  close(fd);
  return ok;
}

// One line per object: relative path -> its description. The root itself
// is included as ".".
using Tree = std::map<std::string, std::string>;

namespace detail {
inline Tree *scan_out = nullptr;
inline size_t scan_root_len = 0;
inline std::string scan_skip;
inline bool scan_ino = true;

inline int scan_one(const char *path, const struct stat *st, int, struct FTW *) {
  std::string rel = path + scan_root_len;
  if (rel.empty())
    rel = ".";
  else if (rel[0] == '/')
    rel.erase(0, 1);
  if (!scan_skip.empty() && rel == scan_skip) return FTW_SKIP_SUBTREE;
  std::string d;
  d += "mode=" + std::to_string(st->st_mode) + " uid=" + std::to_string(st->st_uid) +
       " gid=" + std::to_string(st->st_gid) + " nlink=" + std::to_string(st->st_nlink) +
       " mtime=" + std::to_string(st->st_mtim.tv_sec) + "." + std::to_string(st->st_mtim.tv_nsec);
  if (scan_ino) d += " ino=" + std::to_string(st->st_ino);
  if (S_ISREG(st->st_mode)) d += " size=" + std::to_string(st->st_size) + " data=" + read_file(path);
  if (S_ISLNK(st->st_mode)) {
    char buf[4096];
    const ssize_t n = readlink(path, buf, sizeof buf);
    d += " -> " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
    d += " rdev=" + std::to_string(major(st->st_rdev)) + "," + std::to_string(minor(st->st_rdev));
  (*scan_out)[rel] = d;
  return FTW_CONTINUE;
}
} // namespace detail

// Describes everything under `root` without following links, leaving out
// the subtree `skip` (relative to root) when given. Inode numbers are part
// of the description unless `with_ino` is false (for comparing two copies
// of a tree; hard links still show in the link counts).
inline Tree scan(const std::string &root, const std::string &skip = "", bool with_ino = true) {
  Tree t;
  detail::scan_out = &t;
  detail::scan_root_len = root.size();
  detail::scan_skip = skip;
  detail::scan_ino = with_ino;
  nftw(root.c_str(), detail::scan_one, 64, FTW_PHYS | FTW_ACTIONRETVAL);
  detail::scan_out = nullptr;
  return t;
}

inline bool lexists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat lstat_of(const std::string &path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

} // namespace disk_tree

#endif // TESTS_LIB_DISK_TREE_H_INCLUDED
