// gzip write stage: one gzip member (RFC 1952) around a raw deflate stream
// from zlib. The header carries only the modification time (the time of
// opening) and OS 3 (Unix): no name, comment or extra field.
//
// Compressed output collects in one buffer of exactly one block and goes to
// the client a block at a time, so no separate blocking stage is needed.
// The last block follows the writer's last-block rule. A client that takes
// part of a block keeps the rest at the front of the buffer for next time.
// Option "compression-level": one digit, 0 (stored) to 9; "!timestamp": the
// header's time is zero.
#include "kovo_write_private.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <zlib.h>

namespace {

constexpr size_t gzip_header_size = 10;
constexpr size_t gzip_trailer_size = 8;
constexpr int min_block_size = 10;
// zlib counts its windows in uInt; longer writes go in pieces of this.
constexpr size_t max_chunk = size_t{1} << 30;

struct private_config {
  int compression_level;
  bool timestamp;  // the header carries the time of opening
};

struct private_data {
  z_stream stream;
  int64_t total_in;
  unsigned char *compressed;
  size_t compressed_buffer_size;
  uLong crc;
};

} // namespace

static int gzip_init(struct kovo_write *);
static int gzip_options(struct kovo_write *, const char *key, const char *value);
static int gzip_write(struct kovo_write *, const void *buff, size_t length);
static int gzip_finish(struct kovo_write *);

extern "C" int kovo_write_set_compression_gzip(struct kovo *_a) {
  __kovo_check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_gzip");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *config = static_cast<private_config *>(std::calloc(1, sizeof(private_config)));
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  config->compression_level = Z_DEFAULT_COMPRESSION;
  config->timestamp = true;
  __kovo_write_select_compressor(a, gzip_init, gzip_options, gzip_finish, config);
  _a->compression_code = KOVO_COMPRESSION_GZIP;
  _a->compression_name = "gzip";
  return KOVO_OK;
}

static int gzip_options(struct kovo_write *a, const char *key, const char *value) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  // "!timestamp" leaves the header's time zero, as reproducible builds want.
  if (std::strcmp(key, "timestamp") == 0) {
    config->timestamp = value != nullptr;
    return KOVO_OK;
  }
  if (std::strcmp(key, "compression-level") != 0) return KOVO_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return KOVO_WARN;
  config->compression_level = value[0] - '0';
  return KOVO_OK;
}

static void put_le32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

static int gzip_init(struct kovo_write *a) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (const int ret = __kovo_write_open_client(a); ret != KOVO_OK) return ret;
  if (a->bytes_per_block < min_block_size) {
    kovo_set_error(&a->archive, EINVAL, "GZip compressor requires a minimum 10 byte block size");
    return KOVO_FATAL;
  }
  auto *state = static_cast<private_data *>(std::calloc(1, sizeof(private_data)));
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  state->compressed_buffer_size = static_cast<size_t>(a->bytes_per_block);
  state->compressed = static_cast<unsigned char *>(std::malloc(state->compressed_buffer_size));
  if (state->compressed == nullptr) {
    std::free(state);
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }
  state->crc = crc32(0L, Z_NULL, 0);

  unsigned char *h = state->compressed;
  h[0] = 0x1F;
  h[1] = 0x8B;
  h[2] = 8; // deflate
  h[3] = 0; // flags: no name, comment or extra field
  put_le32(h + 4, config->timestamp ? static_cast<uint32_t>(std::time(nullptr)) : 0);
  h[8] = 0; // extra flags
  h[9] = 3; // OS: Unix
  state->stream.next_out = state->compressed + gzip_header_size;
  state->stream.avail_out = static_cast<uInt>(state->compressed_buffer_size - gzip_header_size);

  a->compressor.write = gzip_write;
  const int ret = deflateInit2(&state->stream, config->compression_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (ret == Z_OK) {
    a->compressor.data = state;
    return KOVO_OK;
  }
  std::free(state->compressed);
  std::free(state);
  a->compressor.write = nullptr;
  switch (ret) {
  case Z_VERSION_ERROR:
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                   "Internal error initializing compression library: invalid library version");
    break;
  case Z_MEM_ERROR:
    kovo_set_error(&a->archive, ENOMEM, "Internal error initializing compression library");
    break;
  case Z_STREAM_ERROR:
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
  state->stream.avail_out = static_cast<uInt>(taken);
  return KOVO_OK;
}

static int drive_compressor(struct kovo_write *a, private_data *state, bool finishing) {
  for (;;) {
    if (state->stream.avail_out == 0 && flush_block(a, state) != KOVO_OK) return KOVO_FATAL;
    if (!finishing && state->stream.avail_in == 0) return KOVO_OK;
    const int ret = deflate(&state->stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    switch (ret) {
    case Z_OK:
      if (!finishing && state->stream.avail_in == 0) return KOVO_OK;
      break;
    case Z_STREAM_END:
      return KOVO_OK;
    default:
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d",
                     ret);
      return KOVO_FATAL;
    }
  }
}

// Compresses `length` bytes from `buff`, counting them in the CRC and in
// total_in but not in file_position.
static int compress_bytes(struct kovo_write *a, private_data *state, const void *buff, size_t length) {
  const auto *p = static_cast<const unsigned char *>(buff);
  while (length > 0) {
    const size_t chunk = std::min(length, max_chunk);
    state->crc = crc32(state->crc, p, static_cast<uInt>(chunk));
    state->total_in += static_cast<int64_t>(chunk);
    state->stream.next_in = const_cast<Bytef *>(p);
    state->stream.avail_in = static_cast<uInt>(chunk);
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

static int gzip_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return __kovo_write_no_client_writer(a);
  if (compress_bytes(a, state, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

// Appends bytes after the compressed output, handing full blocks on.
static int append_output(struct kovo_write *a, private_data *state, const unsigned char *p, size_t length) {
  while (length > 0) {
    if (state->stream.avail_out == 0 && flush_block(a, state) != KOVO_OK) return KOVO_FATAL;
    const size_t n = std::min(length, static_cast<size_t>(state->stream.avail_out));
    std::memcpy(state->stream.next_out, p, n);
    state->stream.next_out += n;
    state->stream.avail_out -= static_cast<uInt>(n);
    p += n;
    length -= n;
  }
  return KOVO_OK;
}

static int gzip_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    std::free(a->compressor.config);
    a->compressor.config = nullptr;
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    ret = __kovo_write_no_client_writer(a);
  } else {
    // Formats that want whole blocks of uncompressed data get zeros up to
    // the next block boundary.
    if (a->pad_uncompressed) ret = __kovo_write_pad_uncompressed(a, state->total_in, compress_state_bytes);
    if (ret == KOVO_OK) ret = drive_compressor(a, state, true);
    if (ret == KOVO_OK) {
      unsigned char trailer[gzip_trailer_size];
      put_le32(trailer, static_cast<uint32_t>(state->crc));
      put_le32(trailer + 4, static_cast<uint32_t>(state->total_in));
      ret = append_output(a, state, trailer, sizeof(trailer));
    }
    if (ret == KOVO_OK)
      ret = __kovo_write_last_block(a, state->compressed,
                                    state->compressed_buffer_size - state->stream.avail_out,
                                    state->compressed_buffer_size);
  }
  if (deflateEnd(&state->stream) != Z_OK && ret == KOVO_OK) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Failed to clean up compressor");
    ret = KOVO_FATAL;
  }
  std::free(state->compressed);
  std::free(state);
  a->compressor.data = nullptr;
  std::free(a->compressor.config);
  a->compressor.config = nullptr;
  return ret;
}
