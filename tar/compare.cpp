// Compare mode (-d, --diff, --compare): each selected member is set beside
// the file of the same (edited) name on disk, and every difference is
// reported on standard output as "<name>: <what> differs", the way GNU tar
// words it, so that scripts reading either program's output see the same
// lines. A name missing on disk is a warning on standard error. Either makes
// the exit status 1.
//
// What is compared depends on the member's type: permissions, owner and
// group for all; the modification time for all but directories; the size
// and then the data of regular files; the target of symbolic links; the
// device number of devices; for a hard link, that both names are one file.
// Nothing on disk is changed, and the final name is never followed when it
// is a symbolic link.
#include "ktape.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "err.h"

// Data is compared in pieces of this size.
static constexpr size_t kChunk = 64 * 1024;

// A directory's name is reported without its trailing "/".
static void report(struct ktape *ktape, const char *path, const char *what) {
  std::string name = path;
  if (name.size() > 1 && name.back() == '/') name.pop_back();
  safe_fprintf(stdout, "%s: %s", name.c_str(), what);
  std::fputc('\n', stdout);
  ktape->differences = true;
}

// A name that cannot be looked at: a warning, and the run fails.
static void warn_missing(struct ktape *ktape, const char *path, const char *call, int code) {
  std::fflush(stdout);
  kofe_warnc(code, "%s: Warning: Cannot %s", path, call);
  ktape->return_value = 1;
}

// The file holds only zeros from `from` up to `to` (a hole of the member).
static bool zeros_at(int fd, int64_t from, int64_t to) {
  static char buf[kChunk];
  while (from < to) {
    const size_t n = to - from < static_cast<int64_t>(kChunk) ? static_cast<size_t>(to - from) : kChunk;
    if (!read_at(fd, buf, n, from)) return false;
    for (size_t i = 0; i < n; ++i)
      if (buf[i] != 0) return false;
    from += static_cast<int64_t>(n);
  }
  return true;
}

// 1: the data matches; 0: it differs; -1: the archive could not be read
// (reported; *stop set when the reader cannot go on).
static int same_data(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, int fd, bool *stop) {
  static char buf[kChunk];
  int64_t done = 0;
  bool same = true;
  for (;;) {
    const void *block = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = kovo_read_data_block(a, &block, &size, &offset);
    if (r == KOVO_EOF) break;
    if (r < KOVO_OK) {
      std::fflush(stdout);
      kofe_warnc(0, "%s", kofe_error_text(a));
      ktape->return_value = 1;
      if (r == KOVO_FATAL) *stop = true;
      return -1;
    }
    if (!same) continue; // the rest is read only to reach the next member
    if (offset < done || !zeros_at(fd, done, offset)) {
      same = false;
      continue;
    }
    const char *p = static_cast<const char *>(block);
    for (size_t at = 0; at < size && same;) {
      const size_t n = size - at < kChunk ? size - at : kChunk;
      same = read_at(fd, buf, n, offset + static_cast<int64_t>(at)) && std::memcmp(buf, p + at, n) == 0;
      at += n;
    }
    done = offset + static_cast<int64_t>(size);
  }
  if (same && kovo_entry_size_is_set(entry)) same = zeros_at(fd, done, kovo_entry_size(entry));
  return same ? 1 : 0;
}

static void compare_regular(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, const char *path,
                            const struct stat &st, bool *stop) {
  if (kovo_entry_size_is_set(entry) && st.st_size != kovo_entry_size(entry)) {
    report(ktape, path, "Size differs");
    return;
  }
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    warn_missing(ktape, path, "open", errno);
    return;
  }
  struct stat now;
  const int same = fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino
                       ? same_data(ktape, a, entry, fd, stop)
                       : 0;
  close(fd);
  if (same == 0) report(ktape, path, "Contents differ");
}

// A hard link member: both names must be one file on disk.
static void compare_hardlink(struct ktape *ktape, const char *path, const char *target) {
  struct stat st, target_st;
  if (lstat(path, &st) != 0) {
    warn_missing(ktape, path, "stat", errno);
    return;
  }
  if (lstat(target, &target_st) != 0) {
    warn_missing(ktape, target, "stat", errno);
    return;
  }
  if (st.st_dev != target_st.st_dev || st.st_ino != target_st.st_ino) {
    const std::string what = std::string("Not linked to ") + target;
    report(ktape, path, what.c_str());
  }
}

void compare_entry(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, bool *stop) {
  if (edit_pathname(ktape, entry) != 0) return;
  const char *const name = kofe_entry_text(kovo_entry_pathname, entry);
  const std::string path = name != nullptr ? name : "";
  if (ktape->verbose) {
    safe_fprintf(stdout, "%s", path.c_str());
    std::fputc('\n', stdout);
  }

  if (const char *target = kofe_entry_text(kovo_entry_hardlink, entry)) {
    compare_hardlink(ktape, path.c_str(), target);
    return;
  }
  const mode_t type = kovo_entry_filetype(entry);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    warn_missing(ktape, path.c_str(), type == KOVO_FILETYPE_LNK ? "readlink" : "stat", errno);
    return;
  }
  if ((st.st_mode & S_IFMT) != type) {
    report(ktape, path.c_str(), "File type differs");
    return;
  }
  if (type != KOVO_FILETYPE_LNK && (st.st_mode & 07777) != (kovo_entry_mode(entry) & 07777))
    report(ktape, path.c_str(), "Mode differs");
  if (st.st_uid != kovo_entry_uid(entry)) report(ktape, path.c_str(), "Uid differs");
  if (st.st_gid != kovo_entry_gid(entry)) report(ktape, path.c_str(), "Gid differs");
  if (type != KOVO_FILETYPE_DIR && type != KOVO_FILETYPE_LNK && kovo_entry_mtime_is_set(entry) &&
      st.st_mtim.tv_sec != kovo_entry_mtime(entry))
    report(ktape, path.c_str(), "Mod time differs");

  switch (type) {
  case KOVO_FILETYPE_REG:
    compare_regular(ktape, a, entry, path.c_str(), st, stop);
    break;
  case KOVO_FILETYPE_LNK: {
    const char *const target = kofe_entry_text(kovo_entry_symlink, entry);
    std::string want = target != nullptr ? target : "";
    std::string got(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), got.data(), got.size());
    if (n < 0) {
      warn_missing(ktape, path.c_str(), "readlink", errno);
      return;
    }
    got.resize(static_cast<size_t>(n));
    if (got != want) report(ktape, path.c_str(), "Symlink differs");
    break;
  }
  case KOVO_FILETYPE_CHR:
  case KOVO_FILETYPE_BLK:
    if (major(st.st_rdev) != kovo_entry_rdevmajor(entry) || minor(st.st_rdev) != kovo_entry_rdevminor(entry))
      report(ktape, path.c_str(), "Device number differs");
    break;
  default:
    break;
  }
}
