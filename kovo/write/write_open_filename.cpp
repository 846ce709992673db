// Writer client on a named file, created or truncated (0666 less the
// umask); an absent or empty name means standard output. Unless the caller
// chose, the last block is padded fully for devices and FIFOs and left
// unpadded for a regular file.

#include "core/core_raii.h"
#include "write/write_private.h"

#include <new>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct write_file_data {
  detail::unique_fd fd; // none until the open, and when it failed
  kovo_string filename;
  off_t start = -1; // where a regular file's output began; -1: no seeking
};

} // namespace

static int file_open(struct kovo *a, void *client_data) {
  auto *mine = static_cast<write_file_data *>(client_data);
  mine->fd.reset(open(mine->filename.s, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!mine->fd) {
    detail::set_system_error(a, errno, "Failed to open '%s'", mine->filename.s);
    return KOVO_FATAL;
  }
  struct stat st;
  if (fstat(mine->fd.get(), &st) != 0) {
    detail::set_system_error(a, errno, "Couldn't stat '%s'", mine->filename.s);
    return KOVO_FATAL;
  }
  detail::write_note_output(a, &st, false);
  if (S_ISREG(st.st_mode)) mine->start = 0;
  return KOVO_OK;
}

static int64_t file_seek(struct kovo *a, void *client_data, int64_t offset, int whence) {
  const auto *mine = static_cast<write_file_data *>(client_data);
  return detail::write_seek_fd(a, mine->fd.get(), mine->start, offset, whence);
}

static ssize_t file_write(struct kovo *a, void *client_data, const void *buff, size_t length) {
  return detail::write_to_fd(a, static_cast<write_file_data *>(client_data)->fd.get(), buff, length);
}

static int file_close(struct kovo *, void *client_data) {
  // The open may have failed, leaving no descriptor.
  delete static_cast<write_file_data *>(client_data);
  return KOVO_OK;
}

extern "C" int kovo_write_open_filename(struct kovo *a, const char *filename) {
  detail::check_magic(a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_open_filename");
  if (filename == nullptr || filename[0] == '\0') return kovo_write_open_fd(a, STDOUT_FILENO);
  auto *mine = new (std::nothrow) write_file_data;
  if (mine != nullptr && !detail::strcpy(&mine->filename, filename)) {
    delete mine;
    mine = nullptr;
  }
  if (mine == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  reinterpret_cast<kovo_write *>(a)->client_seeker = file_seek;
  return kovo_write_open(a, mine, file_open, file_write, file_close);
}

extern "C" int kovo_write_open_file(struct kovo *a, const char *filename) {
  detail::check_magic(a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_open_file");
  return kovo_write_open_filename(a, filename);
}
