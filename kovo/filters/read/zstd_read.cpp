// zstd read filter: zstd frames (magic 28 B5 2F FD) decoded in-process by
// libzstd's streaming decoder, one frame after another. Skippable frames
// (magic 50 to 5F, 2A 4D 18) are passed over wherever they stand; zero
// bytes after the last frame (the padding of a tape block) end the data.
// Anything else is trailing garbage, and input that ends inside a frame is
// truncated: both are errors on the read that reaches them. A frame's
// content checksum, when it has one, is verified.
//
// Memory is bounded by the largest window accepted: 2^27 bytes (what the
// zstd program allows without being asked), or up to 2^31 with the read
// option "zstd:window-log-max". A frame that asks for more is refused with
// a message naming its window and the limit, before anything is allocated
// for it.
#include "filters/read/frames_read.h"

#define ZSTD_STATIC_LINKING_ONLY // frame header parsing
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <new>

namespace {

constexpr unsigned char zstd_magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
constexpr uint32_t kSkippableMagic = 0x184D2A50; // low four bits free
constexpr size_t kSkippableHeader = 8;
constexpr int kDefaultWindowLogMax = 27;
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 31;

struct zstd_config {
  int window_log_max = kDefaultWindowLogMax;
};

struct private_data {
  ZSTD_DCtx *dctx = nullptr;
  int window_log_max = kDefaultWindowLogMax;
  bool in_frame = false;
  bool eof = false;
  std::unique_ptr<unsigned char[]> out;
  size_t out_size = 0;

  private_data() = default;
  private_data(const private_data &) = delete;
  private_data &operator=(const private_data &) = delete;
  ~private_data() { ZSTD_freeDCtx(dctx); }
};

uint32_t le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

static int zstd_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream);
static int zstd_bidder_init(struct kovo_read_filter *);
static int zstd_bidder_options(struct kovo_read_filter_bidder *, const char *key, const char *value);
static int zstd_bidder_free(struct kovo_read_filter_bidder *);
static ssize_t zstd_filter_read(struct kovo_read_filter *, const void **);
static int zstd_filter_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops zstd_filter_ops = {.read = zstd_filter_read,
                                                         .close = zstd_filter_close};

static constexpr kovo_read_bidder_ops zstd_bidder_ops = {
    .name = "zstd",
    .bid = zstd_bidder_bid,
    .init = zstd_bidder_init,
    .options = zstd_bidder_options,
    .free = zstd_bidder_free,
};

int kovo_read_support_compression_zstd(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_zstd");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *config = new (std::nothrow) zstd_config;
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate data for zstd decompression");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_bidder(a, zstd_bidder_ops, config);
  if (r != KOVO_OK) delete config;
  return r;
}

static int zstd_bidder_options(struct kovo_read_filter_bidder *b, const char *key, const char *value) {
  auto *config = static_cast<zstd_config *>(b->data);
  if (std::strcmp(key, "window-log-max") != 0 || value == nullptr) return KOVO_WARN;
  int v = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || v > kMaxWindowLog) return KOVO_WARN;
    v = v * 10 + (*p - '0');
  }
  if (*value == '\0' || v < kMinWindowLog || v > kMaxWindowLog) return KOVO_WARN;
  config->window_log_max = v;
  return KOVO_OK;
}

static int zstd_bidder_free(struct kovo_read_filter_bidder *b) {
  delete static_cast<zstd_config *>(b->data);
  b->data = nullptr;
  return KOVO_OK;
}

// The magic (32 bits) and a frame header descriptor whose reserved bit is
// clear (1 more), possibly after skippable frames (as pzstd writes them).
static int zstd_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p = kovo_frames::after_skippable_frames(upstream, 5);
  if (p == nullptr || std::memcmp(p, zstd_magic, sizeof(zstd_magic)) != 0) return 0;
  if ((p[4] & 0x08) != 0) return 0;
  return 33;
}

static int zstd_bidder_init(struct kovo_read_filter *self) {
  self->code = KOVO_COMPRESSION_ZSTD;
  self->name = "zstd";
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) {
    state->out_size = ZSTD_DStreamOutSize();
    state->out.reset(new (std::nothrow) unsigned char[state->out_size]);
    state->dctx = ZSTD_createDCtx();
  }
  if (state == nullptr || state->out == nullptr || state->dctx == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for zstd decompression");
    return KOVO_FATAL;
  }
  state->window_log_max = static_cast<const zstd_config *>(self->bidder->data)->window_log_max;
  ZSTD_DCtx_setParameter(state->dctx, ZSTD_d_windowLogMax, state->window_log_max);
  self->data = state;
  self->ops = &zstd_filter_ops;
  return KOVO_OK;
}

// Checks the header of the frame at the head of the upstream against the
// window limit. KOVO_OK to decode it.
static int check_frame_header(struct kovo_read_filter *self, private_data *state) {
  struct kovo *a = &self->archive->archive;
  size_t want = ZSTD_FRAMEHEADERSIZE_PREFIX(ZSTD_f_zstd1);
  for (;;) {
    ssize_t avail = 0;
    const void *p = detail::read_filter_ahead(self->upstream, want, &avail);
    if (p == nullptr) return kovo_frames::truncated(self, avail, "zstd");
    ZSTD_frameHeader h;
    const size_t r = ZSTD_getFrameHeader(&h, p, static_cast<size_t>(avail));
    if (ZSTD_isError(r)) {
      kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "zstd frame header is damaged");
      return KOVO_FATAL;
    }
    if (r > 0) {
      want = r;
      continue;
    }
    const uint64_t limit = uint64_t{1} << state->window_log_max;
    if (h.windowSize > limit) {
      kovo_set_error(a, ENOMEM,
                     "zstd frame needs a window of %" PRIu64 " MiB, over the limit of %" PRIu64
                     " MiB (read option zstd:window-log-max, up to %d)",
                     kovo_frames::mib(h.windowSize), kovo_frames::mib(limit), kMaxWindowLog);
      return KOVO_FATAL;
    }
    return detail::read_check_memory(self->archive, "zstd window", h.windowSize);
  }
}

// Finds the next frame, passing skippable frames and zero padding. KOVO_EOF
// when the input ends first.
static int start_frame(struct kovo_read_filter *self, private_data *state) {
  for (;;) {
    const int z = kovo_frames::skip_zeros(self->upstream);
    if (z != KOVO_OK) return z;
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, 4, &avail));
    if (p == nullptr && avail < 0) return KOVO_FATAL;
    if (p == nullptr) return kovo_frames::trailing_garbage(self, "zstd");
    if (std::memcmp(p, zstd_magic, sizeof(zstd_magic)) == 0) {
      if (check_frame_header(self, state) != KOVO_OK) return KOVO_FATAL;
      state->in_frame = true;
      return KOVO_OK;
    }
    if ((le32(p) & 0xFFFFFFF0u) != kSkippableMagic) return kovo_frames::trailing_garbage(self, "zstd");
    p = static_cast<const unsigned char *>(
        detail::read_filter_ahead(self->upstream, kSkippableHeader, &avail));
    if (p == nullptr) return kovo_frames::truncated(self, avail, "zstd");
    const int64_t skip = static_cast<int64_t>(kSkippableHeader) + le32(p + 4);
    const int64_t skipped = detail::read_filter_skip(self->upstream, skip);
    if (skipped < 0) return KOVO_FATAL;
    if (skipped < skip) return kovo_frames::truncated(self, 0, "zstd");
  }
}

static int decode_failed(struct kovo_read_filter *self, private_data *state, size_t r) {
  struct kovo *a = &self->archive->archive;
  switch (ZSTD_getErrorCode(r)) {
  case ZSTD_error_checksum_wrong:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "zstd checksum mismatch: the data is corrupt");
    break;
  case ZSTD_error_memory_allocation:
    kovo_set_error(a, ENOMEM, "Out of memory for zstd decompression");
    break;
  case ZSTD_error_frameParameter_windowTooLarge:
    kovo_set_error(a, ENOMEM, "zstd frame needs a window over the limit of %" PRIu64 " MiB",
                   kovo_frames::mib(uint64_t{1} << state->window_log_max));
    break;
  default:
    kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "zstd decompression failed: %s", ZSTD_getErrorName(r));
    break;
  }
  return KOVO_FATAL;
}

static ssize_t zstd_filter_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<private_data *>(self->data);
  ZSTD_outBuffer ob{state->out.get(), state->out_size, 0};
  while (ob.pos < ob.size && !state->eof) {
    if (!state->in_frame) {
      const int r = start_frame(self, state);
      if (r == KOVO_EOF) {
        state->eof = true;
        break;
      }
      if (r != KOVO_OK) return r;
    }
    ssize_t avail = 0;
    const void *in = detail::read_filter_ahead(self->upstream, 1, &avail);
    if (in == nullptr) return kovo_frames::truncated(self, avail, "zstd");
    ZSTD_inBuffer ib{in, static_cast<size_t>(avail), 0};
    const size_t r = ZSTD_decompressStream(state->dctx, &ob, &ib);
    detail::read_filter_consume(self->upstream, static_cast<int64_t>(ib.pos));
    if (ZSTD_isError(r)) {
      ZSTD_DCtx_reset(state->dctx, ZSTD_reset_session_only);
      return decode_failed(self, state, r);
    }
    // 0: the frame is decoded and all its output delivered.
    if (r == 0) state->in_frame = false;
  }
  *p = ob.pos == 0 ? nullptr : state->out.get();
  return static_cast<ssize_t>(ob.pos);
}

static int zstd_filter_close(struct kovo_read_filter *self) {
  delete static_cast<private_data *>(self->data);
  self->data = nullptr;
  return KOVO_OK;
}
