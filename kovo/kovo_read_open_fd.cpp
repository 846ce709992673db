// Descriptor source: reads an open descriptor in reads of the block size and
// leaves it open at the end. A regular file is skipped over by seeking, in
// whole blocks, and never past its end: a seek beyond the end would succeed
// and hide a truncated archive, so the remainder is left to be read.
#include "kovo_read_private.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct read_fd_data {
  int fd;
  size_t block_size;
  bool can_skip;
  char *buffer;
};
} // namespace

static ssize_t fd_read(struct kovo *a, void *client_data, const void **buff);
static int64_t fd_skip(struct kovo *a, void *client_data, int64_t request);
static int fd_close(struct kovo *a, void *client_data);

int kovo_read_open_fd(struct kovo *a, int fd, size_t block_size) {
  kovo_clear_error(a);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    kovo_set_error(a, errno, "Can't stat fd %d", fd);
    return KOVO_FATAL;
  }
  if (block_size == 0) {
    kovo_set_error(a, KOVO_ERRNO_PROGRAMMER, "Invalid block size 0");
    return KOVO_FATAL;
  }
  auto *mine = static_cast<read_fd_data *>(std::calloc(1, sizeof(read_fd_data)));
  char *buffer = static_cast<char *>(std::malloc(block_size));
  if (mine == nullptr || buffer == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    std::free(mine);
    std::free(buffer);
    return KOVO_FATAL;
  }
  mine->fd = fd;
  mine->block_size = block_size;
  mine->buffer = buffer;
  if (S_ISREG(st.st_mode)) {
    kovo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
    mine->can_skip = true;
  }
  return kovo_read_open2(a, mine, nullptr, fd_read, fd_skip, fd_close);
}

static ssize_t fd_read(struct kovo *a, void *client_data, const void **buff) {
  auto *mine = static_cast<read_fd_data *>(client_data);
  *buff = mine->buffer;
  for (;;) {
    const ssize_t got = read(mine->fd, mine->buffer, mine->block_size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    kovo_set_error(a, errno, "Error reading fd %d", mine->fd);
    return got;
  }
}

int64_t __kovo_read_fd_skip(int fd, int64_t block_size, int64_t request) {
  int64_t skip = request / block_size * block_size;
  if (skip <= 0) return 0;
  const off_t old = lseek(fd, 0, SEEK_CUR);
  struct stat st;
  if (old < 0 || fstat(fd, &st) != 0) return -1;
  // Stop at the end of the file; the reader reads what is left, so a
  // truncated archive is reported with the real count.
  const int64_t left = st.st_size > old ? st.st_size - old : 0;
  if (skip > left) skip = left / block_size * block_size;
  if (skip == 0) return 0;
  const off_t now = lseek(fd, static_cast<off_t>(skip), SEEK_CUR);
  return now < 0 ? -1 : now - old;
}

static int64_t fd_skip(struct kovo *a, void *client_data, int64_t request) {
  auto *mine = static_cast<read_fd_data *>(client_data);
  if (!mine->can_skip || request <= 0) return 0;
  const int64_t skipped = __kovo_read_fd_skip(mine->fd, static_cast<int64_t>(mine->block_size), request);
  if (skipped >= 0) return skipped;
  mine->can_skip = false;
  if (errno == ESPIPE) return 0;
  kovo_set_error(a, errno, "Error seeking");
  return -1;
}

static int fd_close(struct kovo *a, void *client_data) {
  (void)a;
  auto *mine = static_cast<read_fd_data *>(client_data);
  std::free(mine->buffer);
  std::free(mine);
  return KOVO_OK;
}
