// xz read filter: xz streams decoded in-process by liblzma, one stream at a
// time. Streams may follow one another, with stream padding (zero bytes)
// between and after them; zero bytes at the end also cover the padding of
// a tape block. Anything else after a stream is trailing garbage and an
// error on the read that reaches it, as is input that ends inside a stream.
// Every block's integrity check (CRC-32, CRC-64, SHA-256, or none) is
// verified by liblzma; a check of a type liblzma does not know is refused
// rather than passed over unverified.
//
// Memory is bounded: the decoder runs under a limit (read option
// "xz:memlimit", bytes with an optional K, M or G; 0 for none; default
// 1 GiB), and a stream whose dictionary needs more is refused with a
// message that names both figures.
//
// Streams of several blocks (from "xz -T", or our own writer with more
// than one thread) are decoded by liblzma's threaded decoder, a block per
// thread, on as many threads as the option "threads" (addressed to xz or
// to no module) says, by default the processors the process may use;
// "threads=1" keeps the single-threaded decoder. The threads share the
// memory limit: fewer run when the blocks would need more than it, or a
// quarter of the machine's memory, and a single block that needs more is
// refused as above. A stream of one block is decoded on one thread either
// way.
//
// The external "unxz" program is still reachable through the program
// filter.
#include "filters/read/frames_read.h"
#include "core/core_pool.h"

#include <lzma.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <memory>
#include <new>

namespace {

constexpr unsigned char xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr size_t kOutBlockSize = 64 * 1024;
constexpr uint64_t kDefaultMemlimit = uint64_t{1} << 30;

struct xz_config {
  uint64_t memlimit = kDefaultMemlimit;
};

struct private_data {
  lzma_stream strm = LZMA_STREAM_INIT;
  uint64_t memlimit = kDefaultMemlimit;
  unsigned threads = 1;
  bool threaded = false; // this stream goes through the threaded decoder
  bool in_stream = false;
  bool input_ended = false; // the threaded decoder is emptying itself
  bool eof = false;
  std::unique_ptr<unsigned char[]> out;

  private_data() = default;
  private_data(const private_data &) = delete;
  private_data &operator=(const private_data &) = delete;
  ~private_data() { lzma_end(&strm); }
};

} // namespace

static int xz_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream);
static int xz_bidder_init(struct kovo_read_filter *);
static int xz_bidder_options(struct kovo_read_filter_bidder *, const char *key, const char *value);
static int xz_bidder_free(struct kovo_read_filter_bidder *);
static ssize_t xz_filter_read(struct kovo_read_filter *, const void **);
static int xz_filter_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops xz_filter_ops = {.read = xz_filter_read, .close = xz_filter_close};

static constexpr kovo_read_bidder_ops xz_bidder_ops = {
    .name = "xz",
    .bid = xz_bidder_bid,
    .init = xz_bidder_init,
    .options = xz_bidder_options,
    .free = xz_bidder_free,
};

int kovo_read_support_compression_xz(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_xz");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *config = new (std::nothrow) xz_config;
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate data for xz decompression");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_bidder(a, xz_bidder_ops, config);
  if (r != KOVO_OK) delete config;
  return r;
}

static int xz_bidder_options(struct kovo_read_filter_bidder *b, const char *key, const char *value) {
  auto *config = static_cast<xz_config *>(b->data);
  if (std::strcmp(key, "memlimit") != 0) return KOVO_WARN;
  uint64_t v = 0;
  if (!kovo_frames::parse_size(value, &v)) return KOVO_WARN;
  config->memlimit = v == 0 ? UINT64_MAX : v;
  return KOVO_OK;
}

static int xz_bidder_free(struct kovo_read_filter_bidder *b) {
  delete static_cast<xz_config *>(b->data);
  b->data = nullptr;
  return KOVO_OK;
}

static bool has_magic(const unsigned char *p) { return std::memcmp(p, xz_magic, sizeof(xz_magic)) == 0; }

// 8 bits for each magic byte that matches, in order: 48 for the whole magic.
static int xz_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const auto *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(upstream, sizeof(xz_magic), nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  for (const unsigned char m : xz_magic) {
    if (*p++ != m) return 0;
    bits += 8;
  }
  return bits;
}

static int xz_bidder_init(struct kovo_read_filter *self) {
  self->code = KOVO_COMPRESSION_XZ;
  self->name = "xz";
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) state->out.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
  if (state == nullptr || state->out == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for xz decompression");
    return KOVO_FATAL;
  }
  state->memlimit =
      detail::read_memory_bound(self->archive, static_cast<const xz_config *>(self->bidder->data)->memlimit);
  state->threads = detail::read_filter_threads(self->archive, "xz");
  if (state->threads == 0) state->threads = detail::available_cpus();
  self->data = state;
  self->ops = &xz_filter_ops;
  return KOVO_OK;
}

// True when the stream ahead is worth the threaded decoder: its first block
// header gives both sizes (as "xz -T" writes them), so blocks can be handed
// to threads, and decoding that block fits the memory limit. A stream of
// one block without sizes, a block over the limit, or a header that does not
// parse goes to the single-threaded decoder, which has the figures and the
// messages for every failure.
static bool blocks_stand_alone(struct kovo_read_filter *upstream, uint64_t memlimit) {
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(
      detail::read_filter_ahead(upstream, LZMA_STREAM_HEADER_SIZE + 1, &avail));
  if (p == nullptr) return false;
  lzma_stream_flags flags;
  if (lzma_stream_header_decode(&flags, p) != LZMA_OK) return false;
  const unsigned char *h = p + LZMA_STREAM_HEADER_SIZE;
  // A zero here starts the index: the stream has no block.
  if (h[0] == 0) return false;
  const size_t header_size = lzma_block_header_size_decode(h[0]);
  p = static_cast<const unsigned char *>(
      detail::read_filter_ahead(upstream, LZMA_STREAM_HEADER_SIZE + header_size, &avail));
  if (p == nullptr) return false;
  h = p + LZMA_STREAM_HEADER_SIZE;
  // Both sizes are flagged in the header's second byte.
  if ((h[1] & 0xC0) != 0xC0) return false;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.header_size = static_cast<uint32_t>(header_size);
  block.check = flags.check;
  block.filters = filters;
  if (lzma_block_header_decode(&block, nullptr, h) != LZMA_OK) return false;
  const uint64_t need = lzma_raw_decoder_memusage(filters);
  lzma_filters_free(filters, nullptr);
  return need != UINT64_MAX && need <= memlimit;
}

// Finds the next stream after padding and starts the decoder on it.
// KOVO_EOF when the input ends first.
static int start_stream(struct kovo_read_filter *self, private_data *state) {
  struct kovo *a = &self->archive->archive;
  const int z = kovo_frames::skip_zeros(self->upstream);
  if (z != KOVO_OK) return z;
  ssize_t avail = 0;
  const auto *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, sizeof(xz_magic), &avail));
  if (p == nullptr && avail < 0) return KOVO_FATAL;
  if (p == nullptr || !has_magic(p)) return kovo_frames::trailing_garbage(self, "xz");
  state->threaded = state->threads > 1 && blocks_stand_alone(self->upstream, state->memlimit);
  lzma_ret ret;
  if (state->threaded) {
    lzma_mt mt{};
    mt.flags = LZMA_TELL_UNSUPPORTED_CHECK;
    mt.threads = state->threads;
    mt.memlimit_stop = state->memlimit;
    const uint64_t quarter = lzma_physmem() / 4;
    mt.memlimit_threading = quarter > 0 ? std::min(state->memlimit, quarter) : state->memlimit;
    ret = lzma_stream_decoder_mt(&state->strm, &mt);
  } else {
    ret = lzma_stream_decoder(&state->strm, state->memlimit, LZMA_TELL_UNSUPPORTED_CHECK);
  }
  if (ret == LZMA_MEM_ERROR) {
    kovo_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
    return KOVO_FATAL;
  }
  if (ret != LZMA_OK) {
    kovo_set_error(a, KOVO_ERRNO_MISC, "Internal error initializing compression library");
    return KOVO_FATAL;
  }
  state->in_stream = true;
  return KOVO_OK;
}

static int decode_failed(struct kovo_read_filter *self, private_data *state, lzma_ret ret) {
  struct kovo *a = &self->archive->archive;
  switch (ret) {
  case LZMA_MEMLIMIT_ERROR:
    // The reader's memory limit, when it is the bound in force, says so.
    if (detail::read_check_memory(self->archive, "xz decoder", lzma_memusage(&state->strm)) != KOVO_OK) break;
    kovo_set_error(a, ENOMEM,
                   "xz data needs %" PRIu64 " MiB of memory to decode, over the limit of %" PRIu64
                   " MiB (read option xz:memlimit)",
                   kovo_frames::mib(lzma_memusage(&state->strm)), kovo_frames::mib(state->memlimit));
    break;
  case LZMA_MEM_ERROR:
    kovo_set_error(a, ENOMEM, "Out of memory for xz decompression");
    break;
  case LZMA_FORMAT_ERROR:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "xz stream header is damaged");
    break;
  case LZMA_OPTIONS_ERROR:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "xz stream uses unsupported options");
    break;
  case LZMA_UNSUPPORTED_CHECK:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "xz stream uses an unsupported integrity check (type %d)",
                   static_cast<int>(lzma_get_check(&state->strm)));
    break;
  case LZMA_DATA_ERROR:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "xz data is corrupt (damaged block, index or integrity check)");
    break;
  default:
    kovo_set_error(a, KOVO_ERRNO_MISC, "xz decompression failed (liblzma status %d)", static_cast<int>(ret));
    break;
  }
  return KOVO_FATAL;
}

static ssize_t xz_filter_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<private_data *>(self->data);
  lzma_stream &s = state->strm;
  size_t produced = 0;
  while (produced < kOutBlockSize && !state->eof) {
    if (!state->in_stream) {
      const int r = start_stream(self, state);
      if (r == KOVO_EOF) {
        state->eof = true;
        break;
      }
      if (r != KOVO_OK) return r;
    }
    ssize_t avail = 0;
    const void *in = state->input_ended ? nullptr : detail::read_filter_ahead(self->upstream, 1, &avail);
    // The threaded decoder takes in more than it has given out: when the
    // input ends it may still hold the rest of the stream, which it gives
    // up when told to finish. The single-threaded one holds nothing back.
    if (in == nullptr && (avail < 0 || !state->threaded)) return kovo_frames::truncated(self, avail, "xz");
    if (in == nullptr) state->input_ended = true;
    s.next_in = static_cast<const uint8_t *>(in);
    s.avail_in = static_cast<size_t>(avail);
    s.next_out = state->out.get() + produced;
    s.avail_out = kOutBlockSize - produced;
    const lzma_ret ret = lzma_code(&s, state->input_ended ? LZMA_FINISH : LZMA_RUN);
    if (in != nullptr) detail::read_filter_consume(self->upstream, avail - static_cast<ssize_t>(s.avail_in));
    const size_t before = produced;
    produced = kOutBlockSize - s.avail_out;
    if (ret == LZMA_STREAM_END) {
      state->in_stream = false;
      state->input_ended = false;
    } else if (state->input_ended && (ret == LZMA_BUF_ERROR || (ret == LZMA_OK && produced == before))) {
      // Finishing made no progress: the stream is cut short.
      return kovo_frames::truncated(self, 0, "xz");
    } else if (ret != LZMA_OK) {
      return decode_failed(self, state, ret);
    }
  }
  *p = produced == 0 ? nullptr : state->out.get();
  return static_cast<ssize_t>(produced);
}

static int xz_filter_close(struct kovo_read_filter *self) {
  delete static_cast<private_data *>(self->data);
  self->data = nullptr;
  return KOVO_OK;
}
