// xz write stage: one xz stream (CRC-64 checks) from liblzma.
//
// Option "compression-level": one digit, the xz preset 0 to 9 (default 6).
// Option "threads": with one thread (the default) the stream is a single
// block, as "xz -T1" writes it, byte for byte; where the process has more
// than one processor it is encoded on one worker beside the archive work,
// the input handed over a block at a time (liblzma's output does not
// depend on how its input is cut). With more threads, liblzma's
// multi-threaded encoder cuts the stream into independent blocks of one
// dictionary size (at least 1 MiB), which any number of threads encodes to
// the same bytes, and which multi-threaded decoders can take apart again.
// liblzma's own choice, three dictionaries (24 MiB at level 6), leaves most
// threads idle on an archive of a hundred megabytes; one costs little
// ratio. 0 means one thread per processor. The count is lowered while the
// threads together would need more than a quarter of the machine's memory.
#include "filters/write/liblzma_write.h"
#include "write/write_blocks.h"

#include <algorithm>

namespace {

constexpr size_t kBesideBlock = size_t{1} << 20; // input handed to the worker at a time

// The single-block stream, encoded a block of input at a time on the
// worker (or the caller's thread), always in order.
class xz_blocks final : public kovo_block_codec {
 public:
  explicit xz_blocks(lzma_stream *strm) : strm_(strm) {}

  void compress(unsigned, kovo_block_job &job) override {
    const lzma_action action = job.last ? LZMA_FINISH : LZMA_RUN;
    strm_->next_in = job.in.data();
    strm_->avail_in = job.in.size();
    size_t n = job.out.size();
    for (;;) {
      if (n == job.out.size() && !job.out.resize(std::max(n * 2, job.in.size() / 2 + 65536))) {
        job.status = LZMA_MEM_ERROR;
        break;
      }
      strm_->next_out = job.out.data() + n;
      strm_->avail_out = job.out.size() - n;
      const lzma_ret ret = lzma_code(strm_, action);
      n = job.out.size() - strm_->avail_out;
      if (ret == LZMA_STREAM_END) break;
      if (ret != LZMA_OK) {
        job.status = ret;
        break;
      }
      // All input taken: what liblzma still holds comes with later blocks.
      if (!job.last && strm_->avail_in == 0) break;
    }
    (void)job.out.resize(n); // no larger: cannot fail
  }

 private:
  lzma_stream *strm_;
};

class xz_codec : public kovo_stage::liblzma_codec {
 public:
  static constexpr const char *label = "xz";
  static constexpr int min_level = 0, max_level = 9, default_level = 6;
  static constexpr bool has_threads = true;
  static constexpr kovo_stage::padding pad = kovo_stage::padding::xz_stream_padding;

  int start(struct kovo_write *a, const kovo_stage::config &c) {
    const auto preset = static_cast<uint32_t>(c.compression_level);
    const int threads = kovo_stage::thread_count(c.threads, lzma_cputhreads());
    if (threads == 1) return start_single(a, preset);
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
    if (mt.threads == 1) return start_single(a, preset);
    return started(a, lzma_stream_encoder_mt(&strm_, &mt), label);
  }

  int run(struct kovo_write *a, kovo_stage::block_output &out, const unsigned char *in, size_t n,
          bool finishing) {
    if (!beside_) return liblzma_codec::run(a, out, in, n, finishing);
    if (failure_.failed()) return failure_.again(a);
    while (n > 0) {
      if (filling_ == nullptr && take(a) != KOVO_OK) return KOVO_FATAL;
      const size_t piece = std::min(n, kBesideBlock - filling_->in.size());
      filling_->in.append(in, piece); // within the capacity reserved
      in += piece;
      n -= piece;
      if (filling_->in.size() == kBesideBlock && submit(a, out, false) != KOVO_OK) return KOVO_FATAL;
    }
    if (!finishing) return KOVO_OK;
    if (filling_ == nullptr && take(a) != KOVO_OK) return KOVO_FATAL;
    return submit(a, out, true);
  }

 private:
  int start_single(struct kovo_write *a, uint32_t preset) {
    if (started(a, lzma_easy_encoder(&strm_, preset, LZMA_CHECK_CRC64), label) != KOVO_OK) return KOVO_FATAL;
    if (detail::available_cpus() < 2) return KOVO_OK;
    pool_.set_beside();
    if (!pool_.start(&blocks_, 1)) return fail_memory(a);
    beside_ = true;
    return KOVO_OK;
  }

  int fail_memory(struct kovo_write *a) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    pool_.stop();
    return failure_.keep(a);
  }

  int take(struct kovo_write *a) {
    filling_ = pool_.take_job();
    if (filling_ == nullptr || !filling_->in.reserve(kBesideBlock)) return fail_memory(a);
    return KOVO_OK;
  }

  // Hands the filling block on and writes out the blocks done: all of them
  // after the last.
  int submit(struct kovo_write *a, kovo_stage::block_output &out, bool last) {
    filling_->last = last;
    pool_.submit(std::move(filling_));
    for (;;) {
      kovo_block_job *job = pool_.front(last ? !pool_.empty() : pool_.full());
      if (job == nullptr) return KOVO_OK;
      if (job->status != 0) {
        if (job->status == LZMA_MEM_ERROR)
          kovo_set_error(&a->archive, ENOMEM, "%s compression failed: out of memory", label);
        else
          kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "%s compression failed: lzma_code() returned %d",
                         label, job->status);
        pool_.stop();
        return failure_.keep(a);
      }
      if (out.append(a, job->out.data(), job->out.size()) != KOVO_OK) {
        pool_.stop();
        return failure_.keep(a);
      }
      pool_.pop_front();
    }
  }

  xz_blocks blocks_{&strm_};
  // Declared after the stream's user, so the worker stops first.
  kovo_block_pool pool_;
  std::unique_ptr<kovo_block_job> filling_;
  kovo_write_failure failure_;
  bool beside_ = false;
};

} // namespace

extern "C" int kovo_write_set_compression_xz(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_xz");
  return kovo_stage::select_stage<xz_codec>(_a, KOVO_COMPRESSION_XZ, "xz");
}
