// Writes the rest of the current entry's data to a descriptor. Holes are
// seeked over, so the descriptor is expected at offset 0 when the entry
// starts; a hole at the very end is kept by extending a regular file to the
// entry's full length.
#include "read/read_private.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr size_t max_write = 1048576;
} // namespace

int kovo_read_data_into_fd(struct kovo *a, int fd) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_DATA, "kovo_read_data_into_fd");
  int64_t output_offset = 0;
  bool seeked_past_end = false;
  for (;;) {
    const void *buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = kovo_read_data_block(a, &buff, &size, &offset);
    if (r == KOVO_EOF) break;
    if (r != KOVO_OK) return r;
    if (offset > output_offset) {
      const off_t now = lseek(fd, static_cast<off_t>(offset - output_offset), SEEK_CUR);
      if (now != static_cast<off_t>(offset)) {
        kovo_set_error(a, now < 0 ? errno : KOVO_ERRNO_MISC, "Seek error");
        return KOVO_FATAL;
      }
      output_offset = offset;
      seeked_past_end = true;
    }
    const char *p = static_cast<const char *>(buff);
    while (size > 0) {
      const size_t n = size < max_write ? size : max_write;
      const ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        kovo_set_error(a, w < 0 ? errno : KOVO_ERRNO_MISC, "Write error");
        return KOVO_FATAL;
      }
      p += w;
      size -= static_cast<size_t>(w);
      output_offset += w;
      seeked_past_end = false;
    }
  }
  // A seek alone does not make a file longer; a trailing hole needs it.
  if (seeked_past_end) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < output_offset &&
        ftruncate(fd, static_cast<off_t>(output_offset)) != 0) {
      detail::set_system_error(a, errno, "Write error");
      return KOVO_FATAL;
    }
  }
  return KOVO_OK;
}
