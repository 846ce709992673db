// xz write stage: one xz stream (CRC-64 checks) from liblzma.
//
// Option "compression-level": one digit, the xz preset 0 to 9 (default 6).
// Option "threads": with one thread (the default) the stream is a single
// block, as "xz -T1" writes it; with more, liblzma's multi-threaded encoder
// cuts it into independent blocks of one dictionary size (at least 1 MiB),
// which any number of threads encodes to the same bytes, and which
// multi-threaded decoders can take apart again. liblzma's own choice,
// three dictionaries (24 MiB at level 6), leaves most threads idle on an
// archive of a hundred megabytes; one costs little ratio. 0 means one thread per processor. The
// count is lowered while the threads together would need more than a
// quarter of the machine's memory.
#include "filters/write/liblzma_write.h"

#include <algorithm>

namespace {

class xz_codec : public kovo_stage::liblzma_codec {
 public:
  static constexpr const char *label = "xz";
  static constexpr int min_level = 0, max_level = 9, default_level = 6;
  static constexpr bool has_threads = true;
  static constexpr kovo_stage::padding pad = kovo_stage::padding::xz_stream_padding;

  int start(struct kovo_write *a, const kovo_stage::config &c) {
    const auto preset = static_cast<uint32_t>(c.compression_level);
    const int threads = kovo_stage::thread_count(c.threads, lzma_cputhreads());
    if (threads == 1) return started(a, lzma_easy_encoder(&strm_, preset, LZMA_CHECK_CRC64), label);
    lzma_mt mt{};
    mt.threads = static_cast<uint32_t>(threads);
    mt.preset = preset;
    mt.check = LZMA_CHECK_CRC64;
    lzma_options_lzma lz;
    if (lzma_lzma_preset(&lz, preset)) return started(a, LZMA_OPTIONS_ERROR, label);
    mt.block_size = std::max<uint64_t>(lz.dict_size, uint64_t{1} << 20);
    // Each thread holds a dictionary and a block or two: fewer threads
    // when all of them would take more than a quarter of the memory, as
    // the xz program does.
    const uint64_t budget = lzma_physmem() / 4;
    while (budget > 0 && mt.threads > 1 && lzma_stream_encoder_mt_memusage(&mt) > budget) --mt.threads;
    if (mt.threads == 1) return started(a, lzma_easy_encoder(&strm_, preset, LZMA_CHECK_CRC64), label);
    return started(a, lzma_stream_encoder_mt(&strm_, &mt), label);
  }
};

} // namespace

extern "C" int kovo_write_set_compression_xz(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_xz");
  return kovo_stage::select_stage<xz_codec>(_a, KOVO_COMPRESSION_XZ, "xz");
}
