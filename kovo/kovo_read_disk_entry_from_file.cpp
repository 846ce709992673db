// Filling an entry from a file on disk: its status (through the caller's
// descriptor, or from the path by the symbolic-link policy), the owner and
// group names from the lookups, and a symbolic link's target.
//
// A link target is read whole. The buffer is sized from the link's status
// and grows when readlink fills it, which means the link was replaced by a
// longer one since the status was taken; a target is never cut short.
// Extended attributes, ACLs and file flags are not read from the file
// system here.
#include "kovo_read_disk_private.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct free_deleter {
  void operator()(char *p) const { std::free(p); }
};

// Far beyond any file system's limit on a link's length; only guards
// against growing without end if a link keeps changing under us.
constexpr size_t max_link_text = size_t{1} << 20;

} // namespace

// Reads the link's text into a new buffer: through `fd` when the caller
// gave one (an O_PATH|O_NOFOLLOW descriptor of the link), else from `path`.
// Returns null with errno set on failure.
static std::unique_ptr<char, free_deleter> read_link_text(int fd, const char *path,
                                                          const struct stat *st, size_t *len) {
  // st_size is the target's length for a link; some file systems report 0.
  size_t size = 256;
  if (st->st_size > 0 && static_cast<uint64_t>(st->st_size) < max_link_text)
    size = static_cast<size_t>(st->st_size) + 1;
  for (;;) {
    std::unique_ptr<char, free_deleter> buf(static_cast<char *>(std::malloc(size)));
    if (!buf) {
      errno = ENOMEM;
      return nullptr;
    }
    const ssize_t n = fd >= 0 ? readlinkat(fd, "", buf.get(), size) : readlink(path, buf.get(), size);
    if (n < 0) return nullptr;
    // A full buffer may hold a cut text: the link grew since its status.
    if (static_cast<size_t>(n) < size) {
      buf.get()[n] = '\0';
      *len = static_cast<size_t>(n);
      return buf;
    }
    if (size >= max_link_text) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    size *= 2;
  }
}

int kovo_read_disk_entry_from_file(struct kovo *_a, struct kovo_entry *entry, int fd,
                                   const struct stat *st) {
  struct kovo_read_disk *a = reinterpret_cast<struct kovo_read_disk *>(_a);
  kovo_clear_error(_a);

  const char *path = kovo_entry_sourcepath(entry);
  if (path == nullptr) path = kovo_entry_pathname(entry);

  struct stat s;
  if (st == nullptr) {
    if (fd >= 0) {
      if (fstat(fd, &s) != 0) {
        kovo_set_error(_a, errno, "Can't fstat");
        return KOVO_FAILED;
      }
    } else {
      int r = -1;
      errno = ENOENT;
      if (path != nullptr) r = a->follow_symlinks ? stat(path, &s) : lstat(path, &s);
      if (r != 0) {
        kovo_set_error(_a, errno, "Can't lstat %s", path == nullptr ? "" : path);
        return KOVO_FAILED;
      }
    }
    st = &s;
  }
  kovo_entry_copy_stat(entry, st);

  // A null answer leaves a name the caller already put in the entry.
  if (const char *uname = kovo_read_disk_uname(_a, st->st_uid); uname != nullptr)
    kovo_entry_copy_uname(entry, uname);
  if (const char *gname = kovo_read_disk_gname(_a, st->st_gid); gname != nullptr)
    kovo_entry_copy_gname(entry, gname);

  if (S_ISLNK(st->st_mode)) {
    size_t len = 0;
    std::unique_ptr<char, free_deleter> text;
    errno = ENOENT;
    if (fd >= 0 || path != nullptr) text = read_link_text(fd, path, st, &len);
    if (!text) {
      kovo_set_error(_a, errno, "Couldn't read link data");
      return KOVO_FAILED;
    }
    kovo_entry_copy_symlink(entry, text.get());
  }
  return KOVO_OK;
}
