// Descriptor source: reads an open descriptor in reads of the block size and
// leaves it open at the end. A regular file is skipped over by seeking, in
// whole blocks, and never past its end: a seek beyond the end would succeed
// and hide a truncated archive, so the remainder is left to be read.
#include "read/read_private.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct read_fd_data {
  int fd;
  size_t block_size;
  bool can_skip;
  int64_t base; // the descriptor's offset at open; seeks count from here
  char *buffer;
  size_t buffer_size;
  kovo_read_fd_cache cache;
};
} // namespace

static ssize_t fd_read(struct kovo *a, void *client_data, const void **buff);
static int64_t fd_skip(struct kovo *a, void *client_data, int64_t request);
static int fd_close(struct kovo *a, void *client_data);
static int64_t fd_seek(struct kovo *a, void *client_data, int64_t offset, int whence);

int kovo_read_open_fd(struct kovo *a, int fd, size_t block_size) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open_fd");
  kovo_clear_error(a);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    detail::set_system_error(a, errno, "Can't stat fd %d", fd);
    return KOVO_FATAL;
  }
  if (block_size == 0) {
    kovo_set_error(a, KOVO_ERRNO_PROGRAMMER, "Invalid block size 0");
    return KOVO_FATAL;
  }
  auto *mine = new (std::nothrow) read_fd_data{};
  char *buffer = static_cast<char *>(std::malloc(block_size));
  if (mine == nullptr || buffer == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    delete mine;
    std::free(buffer);
    return KOVO_FATAL;
  }
  mine->fd = fd;
  mine->block_size = block_size;
  mine->buffer = buffer;
  mine->buffer_size = block_size;
  detail::read_fd_cache_init(&mine->cache, st.st_mode, block_size);
  if (S_ISREG(st.st_mode)) {
    kovo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
    mine->can_skip = true;
    mine->base = lseek(fd, 0, SEEK_CUR);
  }
  auto *ra = reinterpret_cast<struct kovo_read *>(a);
  // Entry data can be copied straight out of a regular file.
  ra->direct_fd = S_ISREG(st.st_mode) ? fd : -1;
  ra->wait_fd = S_ISREG(st.st_mode) ? detail::kNeverWaits : fd;
  ra->client.seeker = S_ISREG(st.st_mode) && mine->base >= 0 ? fd_seek : nullptr;
  return kovo_read_open2(a, mine, nullptr, fd_read, fd_skip, fd_close);
}

static ssize_t fd_read(struct kovo *a, void *client_data, const void **buff) {
  auto *mine = static_cast<read_fd_data *>(client_data);
  *buff = mine->buffer;
  const ssize_t got = detail::read_fd_read(mine->fd, &mine->buffer, &mine->buffer_size, &mine->cache);
  *buff = mine->buffer;
  if (got < 0) detail::set_system_error(a, errno, "Error reading fd %d", mine->fd);
  return got;
}

int64_t detail::read_fd_skip(int fd, int64_t block_size, int64_t request, kovo_read_fd_cache *cache) {
  int64_t skip = request / block_size * block_size;
  if (skip <= 0) return 0;
  if (cache->position < 0) {
    const off_t old = lseek(fd, 0, SEEK_CUR);
    if (old < 0) return -1;
    cache->position = old;
  }
  const int64_t old = cache->position;
  // Stop at the end of the file; the reader reads what is left, so a
  // truncated archive is reported with the real count.
  if (cache->size < 0 || skip > cache->size - old) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    cache->size = st.st_size;
  }
  const int64_t left = cache->size > old ? cache->size - old : 0;
  if (skip > left) skip = left / block_size * block_size;
  if (skip == 0) return 0;
  const off_t now = lseek(fd, static_cast<off_t>(old + skip), SEEK_SET);
  if (now < 0) {
    cache->position = -1;
    return -1;
  }
  cache->position = now;
  if (now > old) cache->next_read = cache->block_size;
  return now - old;
}

int64_t detail::read_fd_seek(int fd, int64_t base, int64_t offset, int whence, kovo_read_fd_cache *cache) {
  if (whence == SEEK_SET) offset += base;
  const off_t now = lseek(fd, static_cast<off_t>(offset), whence);
  if (now < 0 || now < base) {
    if (now >= 0) errno = EINVAL;
    cache->position = -1;
    return -1;
  }
  cache->position = now;
  // Reads start small again: a seek is followed by a header, not a stream.
  cache->next_read = cache->block_size;
  return now - base;
}

static int64_t fd_seek(struct kovo *a, void *client_data, int64_t offset, int whence) {
  auto *mine = static_cast<read_fd_data *>(client_data);
  const int64_t now = detail::read_fd_seek(mine->fd, mine->base, offset, whence, &mine->cache);
  if (now < 0) detail::set_system_error(a, errno, "Error seeking fd %d", mine->fd);
  return now;
}

void detail::read_fd_cache_init(kovo_read_fd_cache *cache, mode_t mode, size_t block_size) {
  constexpr size_t large = size_t{1} << 20;
  cache->block_size = block_size;
  cache->next_read = block_size;
  cache->max_read = S_ISREG(mode) && block_size < large ? large / block_size * block_size : block_size;
}

ssize_t detail::read_fd_read(int fd, char **buffer, size_t *buffer_size, kovo_read_fd_cache *cache) {
  if (cache->next_read > *buffer_size) {
    // The last block is no longer in use once the next read is asked for.
    if (char *p = static_cast<char *>(std::malloc(cache->next_read)); p != nullptr) {
      std::free(*buffer);
      *buffer = p;
      *buffer_size = cache->next_read;
    } else {
      cache->next_read = cache->max_read = *buffer_size;
    }
  }
  for (;;) {
    const ssize_t got = read(fd, *buffer, cache->next_read);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return got;
    if (cache->position >= 0) cache->position += got;
    if (static_cast<size_t>(got) == cache->next_read && cache->next_read < cache->max_read)
      cache->next_read = std::min(cache->next_read * 2, cache->max_read);
    return got;
  }
}

static int64_t fd_skip(struct kovo *a, void *client_data, int64_t request) {
  auto *mine = static_cast<read_fd_data *>(client_data);
  if (!mine->can_skip || request <= 0) return 0;
  const int64_t skipped =
      detail::read_fd_skip(mine->fd, static_cast<int64_t>(mine->block_size), request, &mine->cache);
  if (skipped >= 0) return skipped;
  mine->can_skip = false;
  if (errno == ESPIPE) return 0;
  detail::set_system_error(a, errno, "Error seeking");
  return -1;
}

static int fd_close(struct kovo *a, void *client_data) {
  (void)a;
  auto *mine = static_cast<read_fd_data *>(client_data);
  std::free(mine->buffer);
  delete mine;
  return KOVO_OK;
}
