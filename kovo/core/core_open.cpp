// Opening beneath a directory without following symbolic links: openat2
// where the kernel has it, else a walk an element at a time.

#include "core/core_open.h"
#include "core/core_string.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovo_lib::detail {

namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> no_openat2{false};

// An absolute path, or one with a ".." element, is not beneath anything.
bool leaves_the_directory(const char *path) {
  if (path[0] == '/') return true;
  for (const char *p = path;;) {
    const char *const end = std::strchr(p, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (end == nullptr) return false;
    p = end + 1;
  }
}

// After an open of `name` in `dir` failed with `err`: ELOOP when `name` is
// a symbolic link (O_NOFOLLOW with O_DIRECTORY may say ENOTDIR), else err.
int link_or(int dir, const char *name, int err) {
  if (err != ELOOP && err != ENOTDIR) return err;
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : err;
}

int openat_retry(int dir, const char *name, int flags, mode_t mode) {
  int fd;
  do {
    fd = openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int walk(int dirfd, const char *path, int flags, mode_t mode) {
  if (*path == '\0') {
    errno = ENOENT;
    return -1;
  }
  unique_fd held; // the directory reached so far, when not dirfd
  int dir = dirfd;
  char name[NAME_MAX + 1];
  for (const char *p = path;;) {
    const char *end = std::strchr(p, '/');
    if (end == nullptr) end = p + std::strlen(p);
    const size_t len = static_cast<size_t>(end - p);
    if (len > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(name, p, len);
    name[len] = '\0';
    const char *next = end;
    while (*next == '/') ++next;
    if (*next == '\0') {
      // A trailing slash asks for a directory, as it does of openat.
      const int f = flags | O_NOFOLLOW | O_CLOEXEC | (*end == '/' ? O_DIRECTORY : 0);
      const int fd = openat_retry(dir, name, f, mode);
      if (fd < 0) errno = link_or(dir, name, errno);
      return fd;
    }
    const int fd = openat_retry(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      errno = link_or(dir, name, errno);
      return -1;
    }
    held.reset(fd);
    dir = fd;
    p = next;
  }
}

} // namespace

int open_beneath_walk(int dirfd, const char *path, int flags, mode_t mode) {
  if (leaves_the_directory(path)) {
    errno = EXDEV;
    return -1;
  }
  return walk(dirfd, path, flags, mode);
}

int open_beneath(int dirfd, const char *path, int flags, mode_t mode) {
  if (leaves_the_directory(path)) {
    errno = EXDEV;
    return -1;
  }
  if (!no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // The kernel refuses a mode with nothing to create.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd;
    do {
      fd = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    // A sandbox may refuse the call itself with EPERM, and ENOTDIR does not
    // tell a final link asked for as a directory from a file on the way:
    // the walk gives the answer then.
    if (errno == ENOSYS)
      no_openat2.store(true, std::memory_order_relaxed);
    else if (errno != EPERM && errno != ENOTDIR)
      return -1;
  }
  return walk(dirfd, path, flags, mode);
}

bool open_beneath_parent(int dirfd, const char *path, beneath_parent *out) {
  out->own.reset();
  out->dir = -1;
  out->leaf[0] = '\0';
  if (leaves_the_directory(path)) {
    errno = EXDEV;
    return false;
  }
  size_t end = std::strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) {
    errno = ENOENT;
    return false;
  }
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (start == 0) {
    out->dir = dirfd;
  } else {
    char parent[PATH_MAX];
    std::memcpy(parent, path, start);
    parent[start] = '\0';
    out->own.reset(open_beneath(dirfd, parent, O_PATH | O_DIRECTORY));
    if (!out->own) return false;
    out->dir = out->own.get();
  }
  // As in a lookup, a missing directory is reported before a long name.
  if (end - start > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out->leaf, path + start, end - start);
  out->leaf[end - start] = '\0';
  return true;
}

int open_temporary(const char *prefix, const char **dir) {
  const char *d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  *dir = d;
  kovo_string path;
  detail::strcpy(&path, d);
  detail::strcat(&path, "/");
  detail::strcat(&path, prefix);
  detail::strcat(&path, ".XXXXXX");
  if (!path.ok()) {
    errno = ENOMEM;
    return -1;
  }
  const int fd = mkostemp(path.s, O_CLOEXEC);
  if (fd >= 0) unlink(path.s);
  return fd;
}

} // namespace kovo_lib::detail
