// Path source: opens a file read-only (a null or empty name reads standard
// input) and reads it in reads of the block size. Regular files are skipped
// over by seeking, in whole blocks and never past the end of the file. At
// close a pipe, FIFO or socket is read to its end first so that the writer
// on the other side is not cut off; standard input is never closed.
#include "read/read_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
struct read_file_data {
  int fd = -1; // 0 for standard input, which is never closed
  size_t block_size = 0;
  char *buffer = nullptr; // grown by detail::read_fd_read
  mode_t st_mode = 0;
  bool can_skip = false;
  int64_t base = 0; // standard input's offset at open; seeks count from here
  size_t buffer_size = 0;
  kovo_read_fd_cache cache;
  kovo_string filename; // empty for standard input

  read_file_data() = default;
  read_file_data(const read_file_data &) = delete;
  read_file_data &operator=(const read_file_data &) = delete;
  ~read_file_data() {
    std::free(buffer);
    if (fd > 0) close(fd);
  }
};
} // namespace

static ssize_t file_read(struct kovo *a, void *client_data, const void **buff);
static int64_t file_skip(struct kovo *a, void *client_data, int64_t request);
static int file_close(struct kovo *a, void *client_data);
static int64_t file_seek(struct kovo *a, void *client_data, int64_t offset, int whence);

int kovo_read_open_file(struct kovo *a, const char *filename, size_t block_size) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open_file");
  return kovo_read_open_filename(a, filename, block_size);
}

int kovo_read_open_filename(struct kovo *a, const char *filename, size_t block_size) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open_filename");
  kovo_clear_error(a);
  if (filename == nullptr) filename = "";
  if (block_size == 0) {
    kovo_set_error(a, KOVO_ERRNO_PROGRAMMER, "Invalid block size 0");
    return KOVO_FATAL;
  }
  int fd = 0;
  if (*filename != '\0') {
    fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      detail::set_system_error(a, errno, "Failed to open '%s'", filename);
      return KOVO_FATAL;
    }
  }
  const auto fail = [&](int err, const char *msg) {
    if (msg != nullptr && *filename != '\0')
      kovo_set_error(a, err, msg, filename);
    else if (msg != nullptr)
      kovo_set_error(a, err, msg, "stdin");
    if (fd != 0) close(fd);
    return KOVO_FATAL;
  };
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(errno, "Can't stat '%s'");
  auto *mine = new (std::nothrow) read_file_data;
  char *buffer = static_cast<char *>(std::malloc(block_size));
  if (mine == nullptr || buffer == nullptr || detail::strcpy(&mine->filename, filename) == nullptr) {
    delete mine;
    std::free(buffer);
    kovo_set_error(a, ENOMEM, "No memory");
    return fail(0, nullptr);
  }
  mine->fd = fd;
  mine->block_size = block_size;
  mine->buffer = buffer;
  mine->buffer_size = block_size;
  detail::read_fd_cache_init(&mine->cache, st.st_mode, block_size);
  mine->st_mode = st.st_mode;
  if (S_ISREG(st.st_mode)) {
    kovo_read_extract_set_skip_file(a, st.st_dev, static_cast<int64_t>(st.st_ino));
    mine->can_skip = true;
    mine->base = lseek(fd, 0, SEEK_CUR);
  }
  auto *ra = reinterpret_cast<struct kovo_read *>(a);
  // Entry data can be copied straight out of a regular file.
  ra->direct_fd = S_ISREG(st.st_mode) ? fd : -1;
  ra->wait_fd = S_ISREG(st.st_mode) ? detail::kNeverWaits : fd;
  ra->client.seeker = S_ISREG(st.st_mode) && mine->base >= 0 ? file_seek : nullptr;
  return kovo_read_open2(a, mine, nullptr, file_read, file_skip, file_close);
}

static ssize_t file_read(struct kovo *a, void *client_data, const void **buff) {
  auto *mine = static_cast<read_file_data *>(client_data);
  const ssize_t got = detail::read_fd_read(mine->fd, &mine->buffer, &mine->buffer_size, &mine->cache);
  *buff = mine->buffer;
  if (got < 0) {
    if (mine->filename.length == 0)
      detail::set_system_error(a, errno, "Error reading stdin");
    else
      detail::set_system_error(a, errno, "Error reading '%s'", mine->filename.s);
  }
  return got;
}

static int64_t file_skip(struct kovo *a, void *client_data, int64_t request) {
  auto *mine = static_cast<read_file_data *>(client_data);
  if (!mine->can_skip || request <= 0) return 0;
  const int64_t skipped =
      detail::read_fd_skip(mine->fd, static_cast<int64_t>(mine->block_size), request, &mine->cache);
  if (skipped >= 0) return skipped;
  mine->can_skip = false;
  if (errno == ESPIPE) return 0;
  if (mine->filename.length == 0)
    detail::set_system_error(a, errno, "Error seeking in stdin");
  else
    detail::set_system_error(a, errno, "Error seeking in '%s'", mine->filename.s);
  return -1;
}

static int64_t file_seek(struct kovo *a, void *client_data, int64_t offset, int whence) {
  auto *mine = static_cast<read_file_data *>(client_data);
  const int64_t now = detail::read_fd_seek(mine->fd, mine->base, offset, whence, &mine->cache);
  if (now >= 0) return now;
  if (mine->filename.length == 0)
    detail::set_system_error(a, errno, "Error seeking in stdin");
  else
    detail::set_system_error(a, errno, "Error seeking in '%s'", mine->filename.s);
  return -1;
}

static int file_close(struct kovo *a, void *client_data) {
  (void)a;
  auto *mine = static_cast<read_file_data *>(client_data);
  if (mine->fd >= 0) {
    if (!S_ISREG(mine->st_mode) && !S_ISCHR(mine->st_mode) && !S_ISBLK(mine->st_mode)) {
      ssize_t got;
      do {
        got = read(mine->fd, mine->buffer, mine->block_size);
      } while (got > 0 || (got < 0 && errno == EINTR));
    }
  }
  delete mine;
  return KOVO_OK;
}
