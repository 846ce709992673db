// Pass-through compression stage: no transformation, only blocking.
// Output reaches the client in whole blocks of bytes_per_block bytes; a run
// of whole blocks goes straight from the caller's memory without a copy.
// The last block is padded with zeros to a multiple of bytes_in_last_block
// when that is positive, else to a full block, never beyond a full block.
// A block size of 0 passes every write straight through, unpadded.
// A client that takes only part of a block is called again for the rest,
// so no byte is dropped and the output stays in whole blocks; only a format
// that patches its output (on a seekable client) flushes a part block.

#include "write/write_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

struct kovo_none {
  std::unique_ptr<char[]> buffer;
  ssize_t buffer_size = 0;
  char *next = nullptr; // first free byte in buffer
  ssize_t avail = 0;    // free bytes left
};

} // namespace

static int none_write(struct kovo_write *a, const void *buff, size_t length);
static int none_finish(struct kovo_write *a);
static int none_flush(struct kovo_write *a);

static int none_init(struct kovo_write *a) {
  a->archive.compression_code = KOVO_COMPRESSION_NONE;
  a->archive.compression_name = "none";
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  auto *state = new (std::nothrow) kovo_none;
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for output buffering");
    return KOVO_FATAL;
  }
  state->buffer_size = a->bytes_per_block > 0 ? a->bytes_per_block : 0;
  if (state->buffer_size != 0) {
    state->buffer.reset(new (std::nothrow) char[static_cast<size_t>(state->buffer_size)]);
    if (state->buffer == nullptr) {
      delete state;
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
      return KOVO_FATAL;
    }
  }
  state->next = state->buffer.get();
  state->avail = state->buffer_size;
  a->compressor.data = state;
  a->compressor.write = none_write;
  a->compressor.finish = none_finish;
  a->compressor.flush = none_flush;
  return KOVO_OK;
}

static int none_write(struct kovo_write *a, const void *buff, size_t length) {
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  auto *state = static_cast<kovo_none *>(a->compressor.data);
  const char *p = static_cast<const char *>(buff);
  size_t remaining = length;

  if (state->buffer_size == 0) {
    if (detail::write_client_all(a, p, remaining) != KOVO_OK) return KOVO_FATAL;
    a->archive.file_position += static_cast<int64_t>(length);
    return KOVO_OK;
  }

  const size_t block = static_cast<size_t>(state->buffer_size);
  // Top up a partly filled buffer first; a full one goes out as a block.
  if (state->avail < state->buffer_size) {
    const size_t room = static_cast<size_t>(state->avail);
    const size_t to_copy = remaining < room ? remaining : room;
    std::memcpy(state->next, p, to_copy);
    state->next += to_copy;
    state->avail -= static_cast<ssize_t>(to_copy);
    p += to_copy;
    remaining -= to_copy;
    if (state->avail == 0) {
      if (detail::write_client_all(a, state->buffer.get(), block) != KOVO_OK) return KOVO_FATAL;
      state->next = state->buffer.get();
      state->avail = state->buffer_size;
    }
  }
  // Whole blocks straight from the caller's memory; the last block (even
  // a whole one) is kept back so finish can decide its padding.
  // A short write is completed before the next block, so the output stays
  // in whole blocks.
  while (remaining > block) {
    const size_t n = a->coalesce_blocks ? (remaining - 1) / block * block : block;
    if (detail::write_client_all(a, p, n) != KOVO_OK) return KOVO_FATAL;
    p += n;
    remaining -= n;
  }
  if (remaining > 0) {
    std::memcpy(state->next, p, remaining);
    state->next += remaining;
    state->avail -= static_cast<ssize_t>(remaining);
  }
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int none_flush(struct kovo_write *a) {
  auto *state = static_cast<kovo_none *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  const size_t held = static_cast<size_t>(state->buffer_size - state->avail);
  // What the client refused is not offered again at finish.
  const int r = held > 0 ? detail::write_client_all(a, state->buffer.get(), held) : KOVO_OK;
  state->next = state->buffer.get();
  state->avail = state->buffer_size;
  return r;
}

static int none_finish(struct kovo_write *a) {
  auto *state = static_cast<kovo_none *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) return KOVO_OK;
  if (a->client_writer == nullptr) {
    ret = detail::write_no_client_writer(a);
  } else if (state->buffer_size > 0) {
    ret = detail::write_last_block(a, state->buffer.get(),
                                   static_cast<size_t>(state->buffer_size - state->avail),
                                   static_cast<size_t>(state->buffer_size));
  }
  delete state;
  a->compressor.data = nullptr;
  return ret;
}

static constexpr kovo_write_compressor_ops none_compressor_ops = {
    .init = none_init,
};

extern "C" int kovo_write_set_compression_none(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_none");
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_select_compressor(a, none_compressor_ops, nullptr);
  return KOVO_OK;
}
