// lzma write stage: the single-stream "alone" form that lzma-utils and
// "xz --format=lzma" write (a 13-byte header with an unknown size, so the
// data ends with an end marker), from liblzma.
//
// Option "compression-level": one digit, the preset 0 to 9 (default 6).
#include "filters/write/liblzma_write.h"

namespace {

class lzma_codec : public kovo_stage::liblzma_codec {
 public:
  static constexpr const char *label = "lzma";
  static constexpr int min_level = 0, max_level = 9, default_level = 6;
  static constexpr bool has_threads = false;
  // The format knows no padding; its decoders take zeros as trailing
  // garbage unless told to stop after the stream.
  static constexpr kovo_stage::padding pad = kovo_stage::padding::zeros;

  int start(struct kovo_write *a, const kovo_stage::config &c) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(c.compression_level)))
      return started(a, LZMA_OPTIONS_ERROR, label);
    return started(a, lzma_alone_encoder(&strm_, &opt), label);
  }
};

} // namespace

extern "C" int kovo_write_set_compression_lzma(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_lzma");
  return kovo_stage::select_stage<lzma_codec>(_a, KOVO_COMPRESSION_LZMA, "lzma");
}
