// bzip2 write stage: bzip2 streams from libbz2 (which writes their
// headers), work factor 30.
//
// The input is cut into blocks of the bzip2 block size (100 kB times the
// level) and each block becomes a bzip2 stream of its own, compressed on
// worker threads when there are several; the streams follow each other in
// order, as parallel bzip2 tools write them, and every bzip2 reader decodes
// them as one. The bytes depend only on the input and the level, never on
// the number of threads. An empty input is one empty stream.
//
// Compressed output collects in one buffer of exactly one block and goes to
// the client a block at a time; the last block follows the writer's
// last-block rule. Unblocked output (a block size of 0) has no buffer to
// collect in and is refused at open.
// Options "compression-level": one digit, the bzip2 block size in 100 kB;
// 0 means 1. "threads": the number of worker threads (default: the
// processors the process may use; 1 runs on the caller's thread alone).
#include "write/write_blocks.h"
#include "write/write_private.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

struct private_config {
  int compression_level;
  unsigned threads; // 0: as many as the process may use
};

// Compresses one block into a complete bzip2 stream.
struct bzip2_codec final : kovo_block_codec {
  int level = 9;

  void compress(unsigned, kovo_block_job &job) override {
    bz_stream s{};
    int ret = BZ2_bzCompressInit(&s, level, 0, 30);
    if (ret != BZ_OK) {
      job.status = ret;
      return;
    }
    if (!job.out.resize(job.in.size() + job.in.size() / 50 + 1024)) {
      job.status = BZ_MEM_ERROR;
      BZ2_bzCompressEnd(&s);
      return;
    }
    s.next_in = reinterpret_cast<char *>(job.in.data());
    s.avail_in = static_cast<unsigned int>(job.in.size());
    s.next_out = reinterpret_cast<char *>(job.out.data());
    s.avail_out = static_cast<unsigned int>(job.out.size());
    for (;;) {
      ret = BZ2_bzCompress(&s, BZ_FINISH);
      if (ret == BZ_STREAM_END) break;
      if (ret != BZ_FINISH_OK) {
        job.status = ret;
        BZ2_bzCompressEnd(&s);
        return;
      }
      if (s.avail_out == 0) {
        const size_t used = job.out.size();
        if (!job.out.resize(used * 2)) {
          job.status = BZ_MEM_ERROR;
          BZ2_bzCompressEnd(&s);
          return;
        }
        s.next_out = reinterpret_cast<char *>(job.out.data() + used);
        s.avail_out = static_cast<unsigned int>(job.out.size() - used);
      }
    }
    job.out.resize(job.out.size() - s.avail_out);
    BZ2_bzCompressEnd(&s);
  }
};

struct private_data {
  bzip2_codec codec; // outlives the workers in `blocks`
  kovo_write_blocks blocks;
};

} // namespace

// The settings go with the stage: at its finish, or when another stage is
// selected before the writer opens.
static void release_config(struct kovo_write *a) {
  delete static_cast<private_config *>(a->compressor.config);
  a->compressor.config = nullptr;
}

static int bzip2_init(struct kovo_write *);
static int bzip2_options(struct kovo_write *, const char *key, const char *value);
static int bzip2_write(struct kovo_write *, const void *buff, size_t length);
static int bzip2_finish(struct kovo_write *);

static constexpr kovo_write_compressor_ops bzip2_compressor_ops = {
    .init = bzip2_init,
    .options = bzip2_options,
    .finish = bzip2_finish,
};

extern "C" int kovo_write_set_compression_bzip2(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_bzip2");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *config = new (std::nothrow) private_config();
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  config->compression_level = 9;
  detail::write_select_compressor(a, bzip2_compressor_ops, config);
  _a->compression_code = KOVO_COMPRESSION_BZIP2;
  _a->compression_name = "bzip2";
  return KOVO_OK;
}

static int bzip2_options(struct kovo_write *a, const char *key, const char *value) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (std::strcmp(key, "threads") == 0) {
    const unsigned n = detail::parse_threads(value);
    if (n == 0) return KOVO_WARN;
    config->threads = n;
    return KOVO_OK;
  }
  if (std::strcmp(key, "compression-level") != 0) return KOVO_WARN;
  if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0') return KOVO_WARN;
  config->compression_level = value[0] - '0';
  // libbz2's smallest block size is 1.
  if (config->compression_level == 0) config->compression_level = 1;
  return KOVO_OK;
}

static void report_block(struct kovo_write *a, const kovo_block_job &job) {
  kovo_set_error(&a->archive, EINVAL, "Bzip2 compression failed; BZ2_bzCompress() returned %d", job.status);
}

static int bzip2_init(struct kovo_write *a) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  if (a->bytes_per_block <= 0) {
    kovo_set_error(&a->archive, EINVAL, "Bzip2 compressor requires a non-zero block size");
    return KOVO_FATAL;
  }
  auto *state = new (std::nothrow) private_data;
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  state->codec.level = config->compression_level;
  state->blocks.report = report_block;

  a->compressor.write = bzip2_write;
  // One compressor is started and ended here, so a bad setting fails the
  // open rather than the first block.
  bz_stream probe{};
  const int ret = BZ2_bzCompressInit(&probe, config->compression_level, 0, 30);
  if (ret == BZ_OK) {
    BZ2_bzCompressEnd(&probe);
    const size_t block = static_cast<size_t>(config->compression_level) * 100000;
    if (!state->blocks.open(&state->codec, detail::write_stage_threads(config->threads), block, 0,
                            static_cast<size_t>(a->bytes_per_block))) {
      delete state;
      a->compressor.write = nullptr;
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
      return KOVO_FATAL;
    }
    a->compressor.data = state;
    return KOVO_OK;
  }
  delete state;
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

// Compresses bytes for padding, counting them in total_in but not in
// file_position.
static int compress_state_bytes(struct kovo_write *a, const void *buff, size_t length) {
  return static_cast<private_data *>(a->compressor.data)->blocks.add(a, buff, length);
}

static int bzip2_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  if (state->blocks.add(a, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int bzip2_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    release_config(a);
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    kovo_set_error(&a->archive, EINVAL,
                   "No write callback is registered?\nThis is probably an internal programming error.");
    ret = KOVO_FATAL;
  } else {
    // Formats that want whole blocks of uncompressed data get zeros up to
    // the next block boundary.
    if (a->pad_uncompressed)
      ret = detail::write_pad_uncompressed(a, state->blocks.total_in, compress_state_bytes);
    if (ret == KOVO_OK) ret = state->blocks.finish_input(a, false);
    if (ret == KOVO_OK) ret = state->blocks.last_block(a);
  }
  // Every worker has stopped before the state goes.
  state->blocks.stop();
  delete state;
  a->compressor.data = nullptr;
  release_config(a);
  return ret;
}
