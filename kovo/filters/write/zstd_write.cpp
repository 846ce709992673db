// zstd write stage: one zstd frame with a content checksum, from libzstd's
// streaming compressor writing straight into the block output.
//
// Option "compression-level": 1 to 19 (default 3, as the zstd program).
// Option "threads": the number of libzstd workers (default 1; 0 means one
// per processor). Even one worker compresses beside the caller, which
// meanwhile reads the next files, as a compressor at the end of a pipe
// would. The input is cut into jobs of a size set by the level alone, a
// little over the window, small enough that a small tree still keeps
// every worker busy; each job sees the end of the one before (libzstd's
// overlap), and the output is the same for every worker count. Where
// libzstd has no workers the caller compresses.
#include "write/write_stage.h"

#include <algorithm>
#include <thread>
#include <zstd.h>

namespace {

class zstd_codec {
 public:
  static constexpr const char *label = "zstd";
  static constexpr int min_level = 1, max_level = 19, default_level = 3;
  static constexpr bool has_threads = true;
  static constexpr kovo_stage::padding pad = kovo_stage::padding::skippable_frame;

  zstd_codec() = default;
  zstd_codec(const zstd_codec &) = delete;
  zstd_codec &operator=(const zstd_codec &) = delete;
  ~zstd_codec() { ZSTD_freeCCtx(cctx_); }

  int start(struct kovo_write *a, const kovo_stage::config &c) {
    cctx_ = ZSTD_createCCtx();
    if (cctx_ == nullptr) {
      kovo_set_error(&a->archive, ENOMEM, "Internal error initializing compression library: out of memory");
      return KOVO_FATAL;
    }
    const int threads = kovo_stage::thread_count(c.threads, std::thread::hardware_concurrency());
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, c.compression_level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1))) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                     "Internal error initializing compression library: invalid setup parameter");
      return KOVO_FATAL;
    }
    // A library built without workers refuses the count: then the caller
    // compresses.
    if (!ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, threads)))
      (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_jobSize, job_size(c.compression_level));
    return KOVO_OK;
  }

  // libzstd's own jobs are four windows (8 MiB at level 3): a tree of a
  // hundred megabytes is then a dozen jobs, and the last ones run alone.
  // One window costs almost no ratio. The window of each level, for input
  // of unknown size, as libzstd's parameter table has it (the call that
  // reads it is not in its stable interface).
  static int job_size(int level) {
    static constexpr unsigned char window_log[20] = {21, 19, 20, 21, 21, 21, 21, 21, 22, 22,
                                                     22, 22, 22, 22, 22, 22, 22, 23, 23, 23};
    return 1 << window_log[std::clamp(level, 0, 19)];
  }

  int run(struct kovo_write *a, kovo_stage::block_output &out, const unsigned char *in, size_t n,
          bool finishing) {
    ZSTD_inBuffer ib{in, n, 0};
    for (;;) {
      if (!finishing && ib.pos == ib.size) return KOVO_OK;
      ZSTD_outBuffer ob{out.room(), out.room_size(), 0};
      const size_t r = ZSTD_compressStream2(cctx_, &ob, &ib, finishing ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(r)) {
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "zstd compression failed: %s", ZSTD_getErrorName(r));
        return KOVO_FATAL;
      }
      if (out.commit(a, ob.pos) != KOVO_OK) return KOVO_FATAL;
      if (finishing && r == 0) return KOVO_OK;
    }
  }

 private:
  ZSTD_CCtx *cctx_ = nullptr;
};

} // namespace

extern "C" int kovo_write_set_compression_zstd(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_zstd");
  return kovo_stage::select_stage<zstd_codec>(_a, KOVO_COMPRESSION_ZSTD, "zstd");
}
