// lz4 read filter: lz4 frames (magic 04 22 4D 18) decoded in-process by
// liblz4's frame decoder, one after another, with their block and content
// checksums verified; skippable frames (magic 50 to 5F, 2A 4D 18) are passed
// over, and the legacy format of "lz4 -l" (magic 02 21 4C 18, then blocks
// of a 32-bit compressed size and at most 8 MiB of output each, without an
// end mark) is decoded block by block. Zero bytes after the last frame (the
// padding of a tape block) end the data; anything else is trailing garbage,
// and input that ends inside a frame is truncated: both are errors on the
// read that reaches them.
//
// Memory is bounded by the format: a frame's blocks are at most 4 MiB and a
// legacy block decodes to at most 8 MiB.
#include "filters/read/frames_read.h"

#include <lz4.h>
#include <lz4frame.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204;
constexpr uint32_t kLegacyMagic = 0x184C2102;
constexpr uint32_t kSkippableMagic = 0x184D2A50; // low four bits free
constexpr size_t kSkippableHeader = 8;
constexpr size_t kOutBlockSize = 64 * 1024;
constexpr size_t kLegacyBlock = 8 << 20;

enum class mode { between, frame, legacy };

struct private_data {
  LZ4F_dctx *dctx = nullptr;
  mode m = mode::between;
  bool eof = false;
  std::unique_ptr<unsigned char[]> out;
  // The decoded legacy block and the part of it not yet delivered.
  std::unique_ptr<unsigned char[]> legacy;
  size_t legacy_len = 0;
  size_t legacy_pos = 0;

  private_data() = default;
  private_data(const private_data &) = delete;
  private_data &operator=(const private_data &) = delete;
  ~private_data() { LZ4F_freeDecompressionContext(dctx); }
};

uint32_t le32(const unsigned char *p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

static int lz4_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream);
static int lz4_bidder_init(struct kovo_read_filter *);
static ssize_t lz4_filter_read(struct kovo_read_filter *, const void **);
static int lz4_filter_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops lz4_filter_ops = {.read = lz4_filter_read, .close = lz4_filter_close};

static constexpr kovo_read_bidder_ops lz4_bidder_ops = {
    .name = "lz4",
    .bid = lz4_bidder_bid,
    .init = lz4_bidder_init,
};

int kovo_read_support_compression_lz4(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_lz4");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  return detail::read_register_bidder(a, lz4_bidder_ops, nullptr);
}

// A frame: the magic (32 bits) and a frame descriptor of version 01 with
// its reserved bits clear (4 more). Legacy: the magic and a first block
// size that is possible (32 in all). Skippable frames before either are
// looked past.
static int lz4_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p = kovo_frames::after_skippable_frames(upstream, 8);
  if (p == nullptr) return 0;
  const uint32_t magic = le32(p);
  if (magic == kFrameMagic) {
    const unsigned flg = p[4], bd = p[5];
    if ((flg >> 6) != 1 || (flg & 0x02) != 0 || (bd & 0x8F) != 0 || (bd >> 4) < 4) return 0;
    return 36;
  }
  if (magic == kLegacyMagic) {
    const uint32_t size = le32(p + 4);
    if (size == 0 || size > static_cast<uint32_t>(LZ4_compressBound(kLegacyBlock))) return 0;
    return 32;
  }
  return 0;
}

static int lz4_bidder_init(struct kovo_read_filter *self) {
  self->code = KOVO_COMPRESSION_LZ4;
  self->name = "lz4";
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) {
    state->out.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
    if (LZ4F_isError(LZ4F_createDecompressionContext(&state->dctx, LZ4F_VERSION))) state->dctx = nullptr;
  }
  if (state == nullptr || state->out == nullptr || state->dctx == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for lz4 decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->ops = &lz4_filter_ops;
  return KOVO_OK;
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
    if (p == nullptr) return kovo_frames::trailing_garbage(self, "lz4");
    const uint32_t magic = le32(p);
    if (magic == kFrameMagic) {
      // The descriptor's block maximum (64 KiB to 4 MiB) sizes the
      // decoder's buffer, beside a window of 64 KiB.
      p = static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, 6, &avail));
      if (p == nullptr) return kovo_frames::truncated(self, avail, "lz4");
      const unsigned block_id = (p[5] >> 4) & 7;
      const uint64_t block_max = block_id >= 4 ? uint64_t{1} << (8 + 2 * block_id) : 0;
      if (detail::read_check_memory(self->archive, "lz4 decoder", block_max + 65536) != KOVO_OK)
        return KOVO_FATAL;
      state->m = mode::frame;
      return KOVO_OK;
    }
    if (magic == kLegacyMagic) {
      if (detail::read_check_memory(self->archive, "lz4 decoder", kLegacyBlock) != KOVO_OK) return KOVO_FATAL;
      if (state->legacy == nullptr) {
        state->legacy.reset(new (std::nothrow) unsigned char[kLegacyBlock]);
        if (state->legacy == nullptr) {
          kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for lz4 decompression");
          return KOVO_FATAL;
        }
      }
      detail::read_filter_consume(self->upstream, 4);
      state->m = mode::legacy;
      return KOVO_OK;
    }
    if ((magic & 0xFFFFFFF0u) != kSkippableMagic) return kovo_frames::trailing_garbage(self, "lz4");
    p = static_cast<const unsigned char *>(
        detail::read_filter_ahead(self->upstream, kSkippableHeader, &avail));
    if (p == nullptr) return kovo_frames::truncated(self, avail, "lz4");
    const int64_t skip = static_cast<int64_t>(kSkippableHeader) + le32(p + 4);
    const int64_t skipped = detail::read_filter_skip(self->upstream, skip);
    if (skipped < 0) return KOVO_FATAL;
    if (skipped < skip) return kovo_frames::truncated(self, 0, "lz4");
  }
}

// Decodes the next legacy block into state->legacy. The stream has no end
// mark: it ends with the input, at zero bytes, or where the next magic
// stands in place of a block size (back to looking for frames).
static int next_legacy_block(struct kovo_read_filter *self, private_data *state) {
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, 4, &avail));
  if (p == nullptr && avail < 0) return KOVO_FATAL;
  if (p == nullptr && avail > 0) return kovo_frames::truncated(self, 0, "lz4");
  const uint32_t size = p == nullptr ? 0 : le32(p);
  if (size == 0 || size == kLegacyMagic || size == kFrameMagic || (size & 0xFFFFFFF0u) == kSkippableMagic) {
    state->m = mode::between;
    return KOVO_OK;
  }
  if (size > static_cast<uint32_t>(LZ4_compressBound(kLegacyBlock))) {
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_FILE_FORMAT,
                   "lz4 legacy block of %u bytes is larger than the format allows",
                   static_cast<unsigned>(size));
    return KOVO_FATAL;
  }
  p = static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, 4 + size_t{size}, &avail));
  if (p == nullptr) return kovo_frames::truncated(self, avail, "lz4");
  const int n = LZ4_decompress_safe(reinterpret_cast<const char *>(p + 4),
                                    reinterpret_cast<char *>(state->legacy.get()), static_cast<int>(size),
                                    static_cast<int>(kLegacyBlock));
  if (n < 0) {
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_FILE_FORMAT, "lz4 data is corrupt");
    return KOVO_FATAL;
  }
  detail::read_filter_consume(self->upstream, 4 + int64_t{size});
  state->legacy_len = static_cast<size_t>(n);
  state->legacy_pos = 0;
  return KOVO_OK;
}

static ssize_t lz4_filter_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<private_data *>(self->data);
  size_t produced = 0;
  while (produced < kOutBlockSize && !state->eof) {
    if (state->legacy_pos < state->legacy_len) {
      const size_t n = std::min(kOutBlockSize - produced, state->legacy_len - state->legacy_pos);
      std::memcpy(state->out.get() + produced, state->legacy.get() + state->legacy_pos, n);
      produced += n;
      state->legacy_pos += n;
      continue;
    }
    if (state->m == mode::between) {
      const int r = start_frame(self, state);
      if (r == KOVO_EOF) {
        state->eof = true;
        break;
      }
      if (r != KOVO_OK) return r;
    }
    if (state->m == mode::legacy) {
      if (next_legacy_block(self, state) != KOVO_OK) return KOVO_FATAL;
      continue;
    }
    ssize_t avail = 0;
    const void *in = detail::read_filter_ahead(self->upstream, 1, &avail);
    if (in == nullptr) return kovo_frames::truncated(self, avail, "lz4");
    size_t src = static_cast<size_t>(avail);
    size_t dst = kOutBlockSize - produced;
    const size_t r = LZ4F_decompress(state->dctx, state->out.get() + produced, &dst, in, &src, nullptr);
    detail::read_filter_consume(self->upstream, static_cast<int64_t>(src));
    produced += dst;
    if (LZ4F_isError(r)) {
      kovo_set_error(&self->archive->archive, KOVO_ERRNO_FILE_FORMAT, "lz4 decompression failed: %s",
                     LZ4F_getErrorName(r));
      return KOVO_FATAL;
    }
    // 0: the frame is decoded, its checksum verified.
    if (r == 0) state->m = mode::between;
  }
  *p = produced == 0 ? nullptr : state->out.get();
  return static_cast<ssize_t>(produced);
}

static int lz4_filter_close(struct kovo_read_filter *self) {
  delete static_cast<private_data *>(self->data);
  self->data = nullptr;
  return KOVO_OK;
}
