// bzip2 write stage: one bzip2 stream from libbz2 (which writes its own
// header), work factor 30.
//
// Compressed output collects in one buffer of exactly one block and goes to
// the client a block at a time; the last block follows the writer's
// last-block rule. A client that takes part of a block keeps the rest at the
// front of the buffer for next time. Unblocked output (a block size of 0)
// has no buffer to collect in and is refused at open.
// Option "compression-level": one digit, the bzip2 block size in 100 kB;
// 0 means 1.
#include "kovo_write_private.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// libbz2 counts its windows in unsigned int; longer writes go in pieces.
constexpr size_t max_chunk = size_t{1} << 30;

struct private_config {
  int compression_level;
};

struct private_data {
  bz_stream stream;
  int64_t total_in;
  char *compressed;
  size_t compressed_buffer_size;
};

} // namespace

static int bzip2_init(struct kovo_write *);
static int bzip2_options(struct kovo_write *, const char *key, const char *value);
static int bzip2_write(struct kovo_write *, const void *buff, size_t length);
static int bzip2_finish(struct kovo_write *);

extern "C" int kovo_write_set_compression_bzip2(struct kovo *_a) {
  __kovo_check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_bzip2");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *config = static_cast<private_config *>(std::calloc(1, sizeof(private_config)));
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  config->compression_level = 9;
  __kovo_write_select_compressor(a, bzip2_init, bzip2_options, bzip2_finish, config);
  _a->compression_code = KOVO_COMPRESSION_BZIP2;
  _a->compression_name = "bzip2";
  return KOVO_OK;
}

static int bzip2_options(struct kovo_write *a, const char *key, const char *value) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (std::strcmp(key, "compression-level") != 0) return KOVO_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return KOVO_WARN;
  config->compression_level = value[0] - '0';
  // libbz2's smallest block size is 1.
  if (config->compression_level == 0) config->compression_level = 1;
  return KOVO_OK;
}

static int bzip2_init(struct kovo_write *a) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (const int ret = __kovo_write_open_client(a); ret != KOVO_OK) return ret;
  if (a->bytes_per_block <= 0) {
    kovo_set_error(&a->archive, EINVAL, "Bzip2 compressor requires a non-zero block size");
    return KOVO_FATAL;
  }
  auto *state = static_cast<private_data *>(std::calloc(1, sizeof(private_data)));
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  state->compressed_buffer_size = static_cast<size_t>(a->bytes_per_block);
  state->compressed = static_cast<char *>(std::malloc(state->compressed_buffer_size));
  if (state->compressed == nullptr) {
    std::free(state);
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }
  state->stream.next_out = state->compressed;
  state->stream.avail_out = static_cast<unsigned int>(state->compressed_buffer_size);

  a->compressor.write = bzip2_write;
  const int ret = BZ2_bzCompressInit(&state->stream, config->compression_level, 0, 30);
  if (ret == BZ_OK) {
    a->compressor.data = state;
    return KOVO_OK;
  }
  std::free(state->compressed);
  std::free(state);
  a->compressor.write = nullptr;
  switch (ret) {
  case BZ_CONFIG_ERROR:
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                   "Internal error initializing compression library: mis-compiled library");
    break;
  case BZ_MEM_ERROR:
    kovo_set_error(&a->archive, ENOMEM, "Internal error initializing compression library: out of memory");
    break;
  case BZ_PARAM_ERROR:
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                   "Internal error initializing compression library: invalid setup parameter");
    break;
  default:
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Internal error initializing compression library");
    break;
  }
  return KOVO_FATAL;
}

// Hands the full buffer to the client. What the client does not take moves
// to the front and the output window becomes the freed tail.
static int flush_block(struct kovo_write *a, private_data *state) {
  const size_t size = state->compressed_buffer_size;
  const ssize_t n = __kovo_write_client_once(a, state->compressed, size);
  if (n < 0) return KOVO_FATAL;
  const size_t taken = static_cast<size_t>(n);
  state->stream.next_out = state->compressed + (size - taken);
  state->stream.avail_out = static_cast<unsigned int>(taken);
  return KOVO_OK;
}

static int drive_compressor(struct kovo_write *a, private_data *state, bool finishing) {
  for (;;) {
    if (state->stream.avail_out == 0 && flush_block(a, state) != KOVO_OK) return KOVO_FATAL;
    if (!finishing && state->stream.avail_in == 0) return KOVO_OK;
    const int ret = BZ2_bzCompress(&state->stream, finishing ? BZ_FINISH : BZ_RUN);
    switch (ret) {
    case BZ_RUN_OK:
      if (!finishing && state->stream.avail_in == 0) return KOVO_OK;
      break;
    case BZ_FINISH_OK:
      break;
    case BZ_STREAM_END:
      return KOVO_OK;
    default:
      kovo_set_error(&a->archive, EINVAL, "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
      return KOVO_FATAL;
    }
  }
}

// Compresses `length` bytes, counting them in total_in but not in
// file_position.
static int compress_bytes(struct kovo_write *a, private_data *state, const void *buff, size_t length) {
  const char *p = static_cast<const char *>(buff);
  while (length > 0) {
    const size_t chunk = std::min(length, max_chunk);
    state->total_in += static_cast<int64_t>(chunk);
    state->stream.next_in = const_cast<char *>(p);
    state->stream.avail_in = static_cast<unsigned int>(chunk);
    if (drive_compressor(a, state, false) != KOVO_OK) return KOVO_FATAL;
    p += chunk;
    length -= chunk;
  }
  return KOVO_OK;
}

// compress_bytes on the stage's own state, for padding.
static int compress_state_bytes(struct kovo_write *a, const void *buff, size_t length) {
  return compress_bytes(a, static_cast<private_data *>(a->compressor.data), buff, length);
}

static int bzip2_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return __kovo_write_no_client_writer(a);
  if (compress_bytes(a, state, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int bzip2_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    std::free(a->compressor.config);
    a->compressor.config = nullptr;
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    kovo_set_error(&a->archive, EINVAL,
                   "No write callback is registered?\nThis is probably an internal programming error.");
    ret = KOVO_FATAL;
  } else {
    // Formats that want whole blocks of uncompressed data get zeros up to
    // the next block boundary.
    if (a->pad_uncompressed) ret = __kovo_write_pad_uncompressed(a, state->total_in, compress_state_bytes);
    if (ret == KOVO_OK) ret = drive_compressor(a, state, true);
    if (ret == KOVO_OK)
      ret = __kovo_write_last_block(a, state->compressed,
                                    state->compressed_buffer_size - state->stream.avail_out,
                                    state->compressed_buffer_size);
  }
  if (BZ2_bzCompressEnd(&state->stream) != BZ_OK && ret == KOVO_OK) {
    kovo_set_error(&a->archive, EINVAL, "Failed to clean up compressor");
    ret = KOVO_FATAL;
  }
  std::free(state->compressed);
  std::free(state);
  a->compressor.data = nullptr;
  std::free(a->compressor.config);
  a->compressor.config = nullptr;
  return ret;
}
