// Writer client on an open descriptor. The descriptor stays open at close.
// Unless the caller chose, the last block is padded fully for devices,
// FIFOs and standard output (tape drives and pipes into them expect whole
// blocks) and left unpadded for anything else, such as a regular file.

#include "kovo_write_private.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct write_fd_data {
  int fd;
};

}  // namespace

static int fd_open(struct kovo *a, void *client_data) {
  const auto *mine = static_cast<write_fd_data *>(client_data);
  struct stat st;
  if (fstat(mine->fd, &st) != 0) {
    kovo_set_error(a, errno, "Couldn't stat fd %d", mine->fd);
    return KOVO_FATAL;
  }
  if (S_ISREG(st.st_mode))
    kovo_write_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
  if (kovo_write_get_bytes_in_last_block(a) < 0) {
    const bool pad = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                     mine->fd == STDOUT_FILENO;
    kovo_write_set_bytes_in_last_block(a, pad ? 0 : 1);
  }
  return KOVO_OK;
}

static ssize_t fd_write(struct kovo *a, void *client_data, const void *buff, size_t length) {
  const auto *mine = static_cast<write_fd_data *>(client_data);
  ssize_t n;
  do {
    n = write(mine->fd, buff, length);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    kovo_set_error(a, errno, "Write error");
    return -1;
  }
  return n;
}

static int fd_close(struct kovo *, void *client_data) {
  std::free(client_data);
  return KOVO_OK;
}

extern "C" int kovo_write_open_fd(struct kovo *a, int fd) {
  auto *mine = static_cast<write_fd_data *>(std::malloc(sizeof(write_fd_data)));
  if (mine == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  mine->fd = fd;
  return kovo_write_open(a, mine, fd_open, fd_write, fd_close);
}
