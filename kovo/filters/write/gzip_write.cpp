// gzip write stage: one gzip member (RFC 1952) around a raw deflate stream
// from zlib. The header carries only the modification time (the time of
// opening) and OS 3 (Unix): no name, comment or extra field.
//
// The input is cut into blocks of 128 KiB that are deflated independently,
// on worker threads when there are several: each block starts with the 32
// KiB before it as its dictionary and ends on a byte boundary with a sync
// flush, the last one finishes the stream, and the CRC-32 of the member is
// joined from the blocks' CRCs. The result is one ordinary deflate stream,
// and its bytes depend only on the input and the level, never on the
// number of threads. Compressed output collects in one buffer of exactly
// one block and goes to the client a block at a time; the last block
// follows the writer's last-block rule.
// Options "compression-level": one digit, 0 (stored) to 9; "!timestamp": the
// header's time is zero; "threads": the number of worker threads (default:
// the processors the process may use; 1 runs on the caller's thread alone).
#include "filters/write/deflate_blocks.h"
#include "write/write_blocks.h"
#include "write/write_private.h"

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
constexpr size_t gzip_block = 128 * 1024;
constexpr size_t gzip_window = 32 * 1024;

struct private_config {
  int compression_level;
  unsigned threads; // 0: as many as the process may use
  bool timestamp;   // the header carries the time of opening
};

// Deflates one block on a worker; each worker keeps its own stream.
struct gzip_codec final : kovo_block_codec {
  kovo_deflate_streams deflater;

  void compress(unsigned worker, kovo_block_job &job) override {
    job.crc =
        static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), job.in.data(), static_cast<uInt>(job.in.size())));
    const int ret = deflater.deflate_block(worker, job);
    if (ret != Z_OK) job.status = ret;
  }
};

struct private_data {
  gzip_codec codec; // outlives the workers in `blocks`
  kovo_write_blocks blocks;
  uLong crc;
};

} // namespace

// The settings go with the stage: at its finish, or when another stage is
// selected before the writer opens.
static void release_config(struct kovo_write *a) {
  delete static_cast<private_config *>(a->compressor.config);
  a->compressor.config = nullptr;
}

static int gzip_init(struct kovo_write *);
static int gzip_options(struct kovo_write *, const char *key, const char *value);
static int gzip_write(struct kovo_write *, const void *buff, size_t length);
static int gzip_finish(struct kovo_write *);

static constexpr kovo_write_compressor_ops gzip_compressor_ops = {
    .init = gzip_init,
    .options = gzip_options,
    .finish = gzip_finish,
};

extern "C" int kovo_write_set_compression_gzip(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_gzip");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *config = new (std::nothrow) private_config();
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  config->compression_level = Z_DEFAULT_COMPRESSION;
  config->timestamp = true;
  detail::write_select_compressor(a, gzip_compressor_ops, config);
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
  if (std::strcmp(key, "threads") == 0) {
    const unsigned n = detail::parse_threads(value);
    if (n == 0) return KOVO_WARN;
    config->threads = n;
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

static void join_crc(void *stage, const kovo_block_job &job) {
  auto *state = static_cast<private_data *>(stage);
  state->crc = crc32_combine(state->crc, job.crc, static_cast<z_off_t>(job.in.size()));
}

static void report_block(struct kovo_write *a, const kovo_block_job &job) {
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d",
                 job.status);
}

static int gzip_init(struct kovo_write *a) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  if (a->bytes_per_block < min_block_size) {
    kovo_set_error(&a->archive, EINVAL, "GZip compressor requires a minimum 10 byte block size");
    return KOVO_FATAL;
  }
  auto *state = new (std::nothrow) private_data;
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  const unsigned threads = detail::write_stage_threads(config->threads);
  state->codec.deflater.level = config->compression_level;
  if (!state->codec.deflater.allocate(threads)) {
    delete state;
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  state->crc = crc32(0L, Z_NULL, 0);
  state->blocks.stage = state;
  state->blocks.on_done = join_crc;
  state->blocks.report = report_block;

  a->compressor.write = gzip_write;
  // The first worker's stream is started here, so a bad setting fails the
  // open rather than the first block.
  const int ret = kovo_deflate_streams::start(config->compression_level, state->codec.deflater.streams[0]);
  if (ret == Z_OK) {
    if (!state->blocks.open(&state->codec, threads, gzip_block, gzip_window,
                            static_cast<size_t>(a->bytes_per_block))) {
      delete state;
      a->compressor.write = nullptr;
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
      return KOVO_FATAL;
    }
    unsigned char h[gzip_header_size];
    h[0] = 0x1F;
    h[1] = 0x8B;
    h[2] = 8; // deflate
    h[3] = 0; // flags: no name, comment or extra field
    put_le32(h + 4, config->timestamp ? static_cast<uint32_t>(std::time(nullptr)) : 0);
    h[8] = 0;                              // extra flags
    h[9] = 3;                              // OS: Unix
    state->blocks.append(a, h, sizeof(h)); // fits: the buffer holds at least 10 bytes
    a->compressor.data = state;
    return KOVO_OK;
  }
  delete state;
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

// Compresses bytes for padding, counting them in the CRC and in total_in
// but not in file_position.
static int compress_state_bytes(struct kovo_write *a, const void *buff, size_t length) {
  return static_cast<private_data *>(a->compressor.data)->blocks.add(a, buff, length);
}

static int gzip_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  if (state->blocks.add(a, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int gzip_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    release_config(a);
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    ret = detail::write_no_client_writer(a);
  } else {
    // Formats that want whole blocks of uncompressed data get zeros up to
    // the next block boundary.
    if (a->pad_uncompressed)
      ret = detail::write_pad_uncompressed(a, state->blocks.total_in, compress_state_bytes);
    if (ret == KOVO_OK) ret = state->blocks.finish_input(a, true);
    if (ret == KOVO_OK) {
      unsigned char trailer[gzip_trailer_size];
      put_le32(trailer, static_cast<uint32_t>(state->crc));
      put_le32(trailer + 4, static_cast<uint32_t>(state->blocks.total_in));
      ret = state->blocks.append(a, trailer, sizeof(trailer));
    }
    if (ret == KOVO_OK) ret = state->blocks.last_block(a);
  }
  // Every worker has stopped before the state goes.
  state->blocks.stop();
  delete state;
  a->compressor.data = nullptr;
  release_config(a);
  return ret;
}
