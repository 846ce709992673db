// Pass-through compression stage: no transformation, only blocking.
// Output reaches the client in whole blocks of bytes_per_block bytes; a run
// of whole blocks goes straight from the caller's memory without a copy.
// The last block is padded with zeros to a multiple of bytes_in_last_block
// when that is positive, else to a full block, never beyond a full block.
// A block size of 0 passes every write straight through, unpadded.
// A client that takes only part of a block is called again for the rest,
// so no byte is dropped and the output stays in whole blocks.

#include "kovo_write_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct kovo_none {
  char *buffer;
  ssize_t buffer_size;
  char *next;    // first free byte in buffer
  ssize_t avail;  // free bytes left
};

}  // namespace

static int none_write(struct kovo_write *a, const void *buff, size_t length);
static int none_finish(struct kovo_write *a);

static int no_writer(struct kovo_write *a) {
  kovo_set_error(&a->archive, EINVAL,
                 "No write callback is registered?  This is probably an internal programming "
                 "error.");
  return KOVO_FATAL;
}

// Hands `length` bytes to the client, calling again after a short write.
static int client_write_all(struct kovo_write *a, const char *p, size_t length) {
  while (length > 0) {
    const ssize_t n = a->client_writer(&a->archive, a->client_data, p, length);
    if (n <= 0)
      return KOVO_FATAL;  // the client has recorded why
    const size_t taken = static_cast<size_t>(n) < length ? static_cast<size_t>(n) : length;
    a->archive.raw_position += static_cast<int64_t>(taken);
    p += taken;
    length -= taken;
  }
  return KOVO_OK;
}

static int none_init(struct kovo_write *a) {
  a->archive.compression_code = KOVO_COMPRESSION_NONE;
  a->archive.compression_name = "none";
  if (a->client_opener != nullptr) {
    const int ret = a->client_opener(&a->archive, a->client_data);
    if (ret != KOVO_OK)
      return ret;
  }
  auto *state = static_cast<kovo_none *>(std::calloc(1, sizeof(kovo_none)));
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for output buffering");
    return KOVO_FATAL;
  }
  state->buffer_size = a->bytes_per_block > 0 ? a->bytes_per_block : 0;
  if (state->buffer_size != 0) {
    state->buffer = static_cast<char *>(std::malloc(static_cast<size_t>(state->buffer_size)));
    if (state->buffer == nullptr) {
      std::free(state);
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate output buffer");
      return KOVO_FATAL;
    }
  }
  state->next = state->buffer;
  state->avail = state->buffer_size;
  a->compressor.data = state;
  a->compressor.write = none_write;
  a->compressor.finish = none_finish;
  return KOVO_OK;
}

static int none_write(struct kovo_write *a, const void *buff, size_t length) {
  if (a->client_writer == nullptr)
    return no_writer(a);
  auto *state = static_cast<kovo_none *>(a->compressor.data);
  const char *p = static_cast<const char *>(buff);
  size_t remaining = length;

  if (state->buffer_size == 0) {
    if (client_write_all(a, p, remaining) != KOVO_OK)
      return KOVO_FATAL;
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
      if (client_write_all(a, state->buffer, block) != KOVO_OK)
        return KOVO_FATAL;
      state->next = state->buffer;
      state->avail = state->buffer_size;
    }
  }
  // Whole blocks straight from the caller's memory; the last block (even
  // a whole one) is kept back so finish can decide its padding.
  // A short write is completed before the next block, so the output stays
  // in whole blocks.
  while (remaining > block) {
    if (client_write_all(a, p, block) != KOVO_OK)
      return KOVO_FATAL;
    p += block;
    remaining -= block;
  }
  if (remaining > 0) {
    std::memcpy(state->next, p, remaining);
    state->next += remaining;
    state->avail -= static_cast<ssize_t>(remaining);
  }
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int none_finish(struct kovo_write *a) {
  auto *state = static_cast<kovo_none *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr)
    return KOVO_OK;
  if (a->client_writer == nullptr) {
    ret = no_writer(a);
  } else if (state->buffer_size > 0 && state->avail < state->buffer_size) {
    const size_t held = static_cast<size_t>(state->buffer_size - state->avail);
    const size_t block = static_cast<size_t>(state->buffer_size);
    size_t target = block;
    if (a->bytes_in_last_block > 0) {
      const size_t unit = static_cast<size_t>(a->bytes_in_last_block);
      target = (held + unit - 1) / unit * unit;
      if (target > block)
        target = block;
    }
    if (held < target)
      std::memset(state->buffer + held, 0, target - held);
    ret = client_write_all(a, state->buffer, target);
  }
  std::free(state->buffer);
  std::free(state);
  a->compressor.data = nullptr;
  return ret;
}

extern "C" int kovo_write_set_compression_none(struct kovo *_a) {
  __kovo_check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_none");
  auto *a = reinterpret_cast<kovo_write *>(_a);
  // A stage selected earlier and never opened still holds its settings;
  // its finish releases them.
  if (a->compressor.finish != nullptr)
    a->compressor.finish(a);
  a->compressor.data = nullptr;
  a->compressor.config = nullptr;
  a->compressor.init = none_init;
  a->compressor.options = nullptr;
  a->compressor.finish = nullptr;
  a->compressor.write = nullptr;
  return KOVO_OK;
}
