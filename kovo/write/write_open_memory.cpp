// Writer client on a caller's buffer. `*used` tells how many bytes hold the
// archive so far. The last block is left unpadded unless the caller chose
// otherwise; output that does not fit fails with "Buffer exhausted".

#include "write/write_private.h"

#include <new>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>

namespace {

struct write_memory_data {
  unsigned char *buff;
  size_t size;
  size_t *used;
  size_t pos = 0; // where the next write goes (before *used after a seek back)
};

} // namespace

static int memory_open(struct kovo *a, void *client_data) {
  auto *mine = static_cast<write_memory_data *>(client_data);
  *mine->used = 0;
  mine->pos = 0;
  if (kovo_write_get_bytes_in_last_block(a) < 0) kovo_write_set_bytes_in_last_block(a, 1);
  return KOVO_OK;
}

static ssize_t memory_write(struct kovo *a, void *client_data, const void *buff, size_t length) {
  auto *mine = static_cast<write_memory_data *>(client_data);
  if (length > mine->size - mine->pos) {
    kovo_set_error(a, ENOMEM, "Buffer exhausted");
    return -1;
  }
  std::memcpy(mine->buff + mine->pos, buff, length);
  mine->pos += length;
  if (mine->pos > *mine->used) *mine->used = mine->pos;
  return static_cast<ssize_t>(length);
}

// Only back over what was written, or to its end.
static int64_t memory_seek(struct kovo *, void *client_data, int64_t offset, int whence) {
  auto *mine = static_cast<write_memory_data *>(client_data);
  const int64_t used = static_cast<int64_t>(*mine->used);
  const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(mine->pos) : used;
  if (offset < -base || offset > used - base) return -1;
  mine->pos = static_cast<size_t>(base + offset);
  return base + offset;
}

static int memory_close(struct kovo *, void *client_data) {
  delete static_cast<write_memory_data *>(client_data);
  return KOVO_OK;
}

extern "C" int kovo_write_open_memory(struct kovo *a, void *buff, size_t size, size_t *used) {
  detail::check_magic(a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_open_memory");
  auto *mine = new (std::nothrow) write_memory_data;
  if (mine == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  mine->buff = static_cast<unsigned char *>(buff);
  mine->size = size;
  mine->used = used;
  reinterpret_cast<kovo_write *>(a)->client_seeker = memory_seek;
  return kovo_write_open(a, mine, memory_open, memory_write, memory_close);
}
