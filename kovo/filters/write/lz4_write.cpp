// lz4 write stage: one lz4 frame (independent 4 MiB blocks and a content
// checksum, as the lz4 program writes by default) from liblz4. liblz4 wants
// room for a whole compressed chunk, so it writes into a buffer of its own
// whose bytes are then appended to the block output.
//
// Option "compression-level": 1 to 12 (default 1); 1 and 2 use the fast
// coder, 3 and above the HC coder.
#include "write/write_stage.h"

#include <lz4frame.h>

namespace {

// Input goes to liblz4 in pieces of this size, which bounds its output.
constexpr size_t kChunk = 64 * 1024;

class lz4_codec {
 public:
  static constexpr const char *label = "lz4";
  static constexpr int min_level = 1, max_level = 12, default_level = 1;
  static constexpr bool has_threads = false;
  static constexpr kovo_stage::padding pad = kovo_stage::padding::skippable_frame;

  lz4_codec() = default;
  lz4_codec(const lz4_codec &) = delete;
  lz4_codec &operator=(const lz4_codec &) = delete;
  ~lz4_codec() { LZ4F_freeCompressionContext(ctx_); }

  int start(struct kovo_write *a, const kovo_stage::config &c) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION))) {
      ctx_ = nullptr;
      kovo_set_error(&a->archive, ENOMEM, "Internal error initializing compression library: out of memory");
      return KOVO_FATAL;
    }
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max4MB;
    prefs.frameInfo.blockMode = LZ4F_blockIndependent;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    prefs.compressionLevel = c.compression_level;
    tmp_size_ = LZ4F_compressBound(kChunk, &prefs);
    if (tmp_size_ < LZ4F_HEADER_SIZE_MAX) tmp_size_ = LZ4F_HEADER_SIZE_MAX;
    tmp_.reset(new (std::nothrow) unsigned char[tmp_size_]);
    if (tmp_ == nullptr) {
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
      return KOVO_FATAL;
    }
    const size_t n = LZ4F_compressBegin(ctx_, tmp_.get(), tmp_size_, &prefs);
    if (LZ4F_isError(n)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                     "Internal error initializing compression library: invalid setup parameter");
      return KOVO_FATAL;
    }
    // The frame header goes out with the first bytes of output.
    header_ = n;
    return KOVO_OK;
  }

  int run(struct kovo_write *a, kovo_stage::block_output &out, const unsigned char *in, size_t n,
          bool finishing) {
    if (header_ > 0) {
      if (out.append(a, tmp_.get(), header_) != KOVO_OK) return KOVO_FATAL;
      header_ = 0;
    }
    while (n > 0) {
      const size_t chunk = n < kChunk ? n : kChunk;
      const size_t made = LZ4F_compressUpdate(ctx_, tmp_.get(), tmp_size_, in, chunk, nullptr);
      if (emit(a, out, made) != KOVO_OK) return KOVO_FATAL;
      in += chunk;
      n -= chunk;
    }
    if (finishing && emit(a, out, LZ4F_compressEnd(ctx_, tmp_.get(), tmp_size_, nullptr)) != KOVO_OK)
      return KOVO_FATAL;
    return KOVO_OK;
  }

 private:
  int emit(struct kovo_write *a, kovo_stage::block_output &out, size_t made) {
    if (LZ4F_isError(made)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "lz4 compression failed: %s", LZ4F_getErrorName(made));
      return KOVO_FATAL;
    }
    return out.append(a, tmp_.get(), made);
  }

  LZ4F_cctx *ctx_ = nullptr;
  std::unique_ptr<unsigned char[]> tmp_;
  size_t tmp_size_ = 0;
  size_t header_ = 0;
};

} // namespace

extern "C" int kovo_write_set_compression_lz4(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_lz4");
  return kovo_stage::select_stage<lz4_codec>(_a, KOVO_COMPRESSION_LZ4, "lz4");
}
