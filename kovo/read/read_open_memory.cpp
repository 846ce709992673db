// Memory source: reads a caller's buffer, handing it out in blocks of at most
// the read size (the whole buffer by default). The memory stays the caller's
// and must outlive the reader. Skipping moves the position without copying.
#include "read/read_private.h"

#include <new>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>

namespace {
// Owned by the reader as client data: kovo_read_open_memory2 allocates it and memory_close deletes
// it. The invariant is start <= p <= end; reads and skips only advance p, while memory_seek may
// also move it back.
struct read_memory_data {
  const char *start;
  const char *p;
  const char *end;
  size_t read_size;
};
} // namespace

static ssize_t memory_read(struct kovo *a, void *client_data, const void **buff);
static int64_t memory_skip(struct kovo *a, void *client_data, int64_t request);
static int memory_close(struct kovo *a, void *client_data);
static int64_t memory_seek(struct kovo *a, void *client_data, int64_t offset, int whence);

int kovo_read_open_memory(struct kovo *a, const void *buff, size_t size) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open_memory");
  return kovo_read_open_memory2(a, buff, size, size);
}

int kovo_read_open_memory2(struct kovo *a, const void *buff, size_t size, size_t read_size) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open_memory2");
  kovo_clear_error(a);
  auto *mine = new (std::nothrow) read_memory_data{};
  if (mine == nullptr) {
    kovo_set_error(a, ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  mine->start = mine->p = static_cast<const char *>(buff);
  // A null buffer is taken as empty whatever size says, so the first read reports the end of the
  // data.
  mine->end = mine->p + (buff != nullptr ? size : 0);
  mine->read_size = read_size != 0 ? read_size : size;
  // memory_read returns a block's length as ssize_t, so a block must not exceed SSIZE_MAX.
  if (mine->read_size > static_cast<size_t>(SSIZE_MAX)) mine->read_size = static_cast<size_t>(SSIZE_MAX);
  reinterpret_cast<struct kovo_read *>(a)->client.seeker = memory_seek;
  return kovo_read_open2(a, mine, nullptr, memory_read, memory_skip, memory_close);
}

static ssize_t memory_read(struct kovo *a, void *client_data, const void **buff) {
  (void)a;
  auto *mine = static_cast<read_memory_data *>(client_data);
  const auto left = static_cast<size_t>(mine->end - mine->p);
  // With 10 bytes and a read size of 4 the calls return 4, 4, 2 and then 0, which is the end of
  // the data.
  const size_t n = left < mine->read_size ? left : mine->read_size;
  *buff = mine->p;
  mine->p += n;
  return static_cast<ssize_t>(n);
}

static int64_t memory_skip(struct kovo *a, void *client_data, int64_t request) {
  (void)a;
  auto *mine = static_cast<read_memory_data *>(client_data);
  if (request <= 0) return 0;
  const auto left = static_cast<uint64_t>(mine->end - mine->p);
  // A request past the end is cut to what is left, so the return value can be smaller than the
  // request.
  const uint64_t n = static_cast<uint64_t>(request) < left ? static_cast<uint64_t>(request) : left;
  mine->p += n;
  return static_cast<int64_t>(n);
}

static int64_t memory_seek(struct kovo *a, void *client_data, int64_t offset, int whence) {
  auto *mine = static_cast<read_memory_data *>(client_data);
  const int64_t size = mine->end - mine->start;
  const int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? mine->p - mine->start : size;
  // Both bounds are tested before anything is added, so a huge offset cannot overflow. With 100
  // bytes and p at 30, SEEK_CUR accepts -30 to 70, and SEEK_END with -10 lands on 90. Seeking
  // exactly to the end is allowed.
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || offset < -from ||
      offset > size - from) {
    kovo_set_error(a, EINVAL, "Seek outside the memory archive");
    return KOVO_FATAL;
  }
  mine->p = mine->start + from + offset;
  return from + offset;
}

static int memory_close(struct kovo *a, void *client_data) {
  (void)a;
  delete static_cast<read_memory_data *>(client_data);
  return KOVO_OK;
}
