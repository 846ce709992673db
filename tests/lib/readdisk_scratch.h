// Helpers for tests that read file trees from disk: a scratch directory that
// removes itself at any depth and whatever permissions a test left (by
// handing it to chmod -R and rm -rf, which manage trees deeper than
// PATH_MAX), and a count of the process's open descriptors.
#ifndef TESTS_LIB_READDISK_SCRATCH_H_INCLUDED
#define TESTS_LIB_READDISK_SCRATCH_H_INCLUDED

#include "lib/kovo_test_tmppath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace readdisk_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = kovo_test::temp_path("kovo-readdisk-XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // mkdtemp names hold no characters the shell would interpret.
    const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
      // Nothing more to do: a leftover in /tmp is not a test failure.
    }
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to a new file; false on failure.
inline bool write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// Number of descriptors the process holds (the one used to count excluded).
inline int open_fd_count() {
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n - 1;
}

// Restores the working directory a test started in, whatever the test did.
class CwdGuard {
 public:
  CwdGuard() : fd_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~CwdGuard() {
    if (fd_ >= 0) {
      if (fchdir(fd_) != 0) std::abort();
      close(fd_);
    }
  }
  CwdGuard(const CwdGuard &) = delete;
  CwdGuard &operator=(const CwdGuard &) = delete;
  // True when the current directory is the one saved.
  bool back_home() const {
    struct stat a, b;
    return fd_ >= 0 && fstat(fd_, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
  }

 private:
  int fd_;
};

} // namespace readdisk_test

#endif // TESTS_LIB_READDISK_SCRATCH_H_INCLUDED
