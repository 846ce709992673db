// Writer client on an open descriptor. The descriptor stays open at close.
// Unless the caller chose, the last block is padded fully for devices,
// FIFOs and standard output (tape drives and pipes into them expect whole
// blocks) and left unpadded for anything else, such as a regular file.

#include "write/write_private.h"

#include <new>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct write_fd_data {
  int fd;
  off_t start = -1; // where a regular file's output began; -1: no seeking
};

} // namespace

static int fd_open(struct kovo *a, void *client_data) {
  auto *mine = static_cast<write_fd_data *>(client_data);
  struct stat st;
  if (fstat(mine->fd, &st) != 0) {
    detail::set_system_error(a, errno, "Couldn't stat fd %d", mine->fd);
    return KOVO_FATAL;
  }
  detail::write_note_output(a, &st, mine->fd == STDOUT_FILENO);
  // Writes to a descriptor opened for appending always land at the end.
  const int flags = fcntl(mine->fd, F_GETFL);
  if (S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0)
    mine->start = lseek(mine->fd, 0, SEEK_CUR);
  return KOVO_OK;
}

static int64_t fd_seek(struct kovo *a, void *client_data, int64_t offset, int whence) {
  const auto *mine = static_cast<write_fd_data *>(client_data);
  return detail::write_seek_fd(a, mine->fd, mine->start, offset, whence);
}

static ssize_t fd_write(struct kovo *a, void *client_data, const void *buff, size_t length) {
  return detail::write_to_fd(a, static_cast<write_fd_data *>(client_data)->fd, buff, length);
}

static int fd_close(struct kovo *, void *client_data) {
  delete static_cast<write_fd_data *>(client_data);
  return KOVO_OK;
}

extern "C" int kovo_write_open_fd(struct kovo *a, int fd) {
  detail::check_magic(a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_open_fd");
  auto *mine = new (std::nothrow) write_fd_data;
  if (mine == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  mine->fd = fd;
  reinterpret_cast<kovo_write *>(a)->client_seeker = fd_seek;
  return kovo_write_open(a, mine, fd_open, fd_write, fd_close);
}
