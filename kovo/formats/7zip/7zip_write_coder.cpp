// The 7-Zip writer's coders. LZMA and LZMA2 come from liblzma's raw
// encoders (no container around the data: the folder carries the
// properties); LZMA ends with an end marker, which 7-Zip takes. bzip2 is a
// plain bzip2 stream, deflate raw deflate without a zlib wrapper.
#include "formats/7zip/7zip_write_coder.h"

#include <algorithm>
#include <cerrno>

#include "core/core_endian.h"
#include "core/core_raii.h"
#include "formats/7zip/7zip_layout.h"

namespace sl = detail::sevenzip_layout;
namespace sw = detail::sevenzip_write;

// Turns a folder's bytes into compressed output by feeding them to liblzma, zlib or libbz2 and
// handing what comes out to a sink callback. A caller runs encoder::start, which sets up the
// library state and the property bytes, then encoder::run as often as it has input, the last time
// with `finishing` set. Single-stream coders share the out_ buffer and loop until their input is
// used up or the stream has ended. LZMA2 on several threads goes to lzma2_blocks instead, which
// fills jobs, lets pool workers compress them and drains the results in input order. After
// KOVO_FATAL the stream can't be continued.
int sw::default_level(method m) {
  switch (m) {
  case method::bzip2:
    return 9;
  default:
    return 6;
  }
}

size_t sw::method_id(method m, unsigned char out[8]) {
  uint64_t id = sl::kMethodCopy;
  switch (m) {
  case method::copy:
    break;
  case method::lzma:
    id = sl::kMethodLzma;
    break;
  case method::lzma2:
    id = sl::kMethodLzma2;
    break;
  case method::bzip2:
    id = sl::kMethodBzip2;
    break;
  case method::deflate:
    id = sl::kMethodDeflate;
    break;
  }
  // Counts the significant bytes: an id of 0x030101 gives 3 and is written 03 01 01, while 0 still
  // takes one byte. The n < 8 test also keeps the shift below 64 bits.
  size_t n = 1;
  while (n < 8 && (id >> (8 * n)) != 0) ++n;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(id >> (8 * (n - 1 - i)));
  return n;
}

sw::encoder::~encoder() { end(); }

void sw::encoder::end() {
  // The live flags tell which library states hold memory; clearing them makes a second call
  // harmless.
  if (lzma_live_) lzma_end(&lzma_);
  lzma_live_ = false;
  if (zlib_live_) deflateEnd(&zlib_);
  zlib_live_ = false;
  if (bzip2_live_) BZ2_bzCompressEnd(&bzip2_);
  bzip2_live_ = false;
}

// LZMA2's one property byte: the smallest dictionary of the form 2 or 3
// times a power of two that holds `dict`.
static unsigned char lzma2_dict_prop(uint32_t dict) {
  // Even p gives 2 << (p/2 + 11), odd p 3 << (p/2 + 11). A 1 MiB dictionary stops at p = 16 (2 <<
  // 19); one byte more takes p = 17, 1.5 MiB.
  for (unsigned p = 0; p < 40; ++p) {
    const uint64_t size = static_cast<uint64_t>(2 | (p & 1)) << (p / 2 + 11);
    if (size >= dict) return static_cast<unsigned char>(p);
  }
  // Above 3 GiB, the size for p = 39, only the format's top value is left.
  return 40;
}

static int memory_failure(struct kovo_write *a, const char *what) {
  kovo_set_error(&a->archive, ENOMEM, "Can't initialize %s compression: out of memory", what);
  return KOVO_FATAL;
}

int sw::encoder::start(struct kovo_write *a, method m, int level, uint64_t size_hint, unsigned threads) {
  // blocks_ outlives a folder, so this flag, not the pointer, tells run which LZMA2 path the
  // current stream takes.
  use_blocks_ = false;
  // zlib and bzip2 streams start afresh; liblzma reuses what it holds.
  if (zlib_live_) deflateEnd(&zlib_);
  zlib_live_ = false;
  if (bzip2_live_) BZ2_bzCompressEnd(&bzip2_);
  bzip2_live_ = false;
  method_ = m;
  props_size_ = 0;
  switch (m) {
  case method::copy:
    return KOVO_OK;
  case method::lzma:
  case method::lzma2: {
    lzma_options_lzma opt;
    // liblzma returns true here when it does not know the preset.
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(level))) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid LZMA compression level %d", level);
      return KOVO_FATAL;
    }
    // A small input needs no more dictionary than its own size.
    if (size_hint > 0) {
      // Doubles from liblzma's 4 KiB minimum until the input fits: a hint of 100000 gives 131072.
      // The preset's size stops the loop, so the dictionary can shrink but not grow.
      uint32_t dict = LZMA_DICT_SIZE_MIN;
      while (dict < size_hint && dict < opt.dict_size) dict *= 2;
      if (dict < opt.dict_size) opt.dict_size = dict;
    }
    if (m == method::lzma2) {
      // Set before the paths part, since the threaded one returns early and its folder needs the
      // same property byte.
      props_[0] = lzma2_dict_prop(opt.dict_size);
      props_size_ = 1;
      // May come back as 1, in which case the plain single-stream encoder below is used.
      if (threads > 1) threads = lzma2_blocks::fitting_threads(opt, threads);
      if (threads > 1) {
        if (blocks_ == nullptr) blocks_ = detail::make_unique_nothrow<lzma2_blocks>();
        if (blocks_ == nullptr) return memory_failure(a, "LZMA2");
        use_blocks_ = true;
        return blocks_->start(a, opt, threads);
      }
    }
    const lzma_filter filters[2] = {{m == method::lzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, &opt},
                                    {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret r = lzma_raw_encoder(&lzma_, filters);
    if (r == LZMA_MEM_ERROR) return memory_failure(a, m == method::lzma ? "LZMA" : "LZMA2");
    if (r != LZMA_OK) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't initialize %s compression (liblzma %d)",
                     m == method::lzma ? "LZMA" : "LZMA2", static_cast<int>(r));
      return KOVO_FATAL;
    }
    lzma_live_ = true;
    if (m == method::lzma) {
      // Packs the three LZMA parameters into one byte: lc 3, lp 0, pb 2 gives (2 * 5 + 0) * 9 + 3
      // = 93. The dictionary size follows in four little-endian bytes.
      props_[0] = static_cast<unsigned char>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
      detail::le32enc(props_ + 1, opt.dict_size);
      props_size_ = 5;
    }
    return KOVO_OK;
  }
  case method::deflate: {
    zlib_ = z_stream{};
    // Negative window bits make zlib write raw deflate, here with a 32 KiB window.
    const int r = deflateInit2(&zlib_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (r == Z_MEM_ERROR) return memory_failure(a, "deflate");
    if (r != Z_OK) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't initialize deflate compression");
      return KOVO_FATAL;
    }
    zlib_live_ = true;
    return KOVO_OK;
  }
  case method::bzip2: {
    bzip2_ = bz_stream{};
    // bzip2 takes block sizes 1 to 9, so level 0 is raised to 1.
    const int r = BZ2_bzCompressInit(&bzip2_, level < 1 ? 1 : level, 0, 0);
    if (r == BZ_MEM_ERROR) return memory_failure(a, "bzip2");
    if (r != BZ_OK) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't initialize bzip2 compression");
      return KOVO_FATAL;
    }
    bzip2_live_ = true;
    return KOVO_OK;
  }
  }
  return KOVO_FATAL;
}

int sw::encoder::run(struct kovo_write *a, const void *in, size_t n, bool finishing, sink_fn sink) {
  const auto *p = static_cast<const unsigned char *>(in);
  // zlib and bzip2 count their input in 32 bits.
  constexpr size_t kMaxRun = size_t{1} << 30;
  while (n > kMaxRun) {
    // Earlier pieces never finish the stream; only the remainder, handled below, may. 3 GiB makes
    // two calls here and leaves 1 GiB.
    if (run(a, p, kMaxRun, false, sink) != KOVO_OK) return KOVO_FATAL;
    p += kMaxRun;
    n -= kMaxRun;
  }
  switch (method_) {
  case method::copy:
    return n > 0 ? sink(a, p, n) : KOVO_OK;
  case method::lzma:
  case method::lzma2:
    if (use_blocks_) {
      if (blocks_->add(a, p, n, sink) != KOVO_OK) return KOVO_FATAL;
      return finishing ? blocks_->finish(a, sink) : KOVO_OK;
    }
    return run_lzma(a, p, n, finishing, sink);
  case method::deflate:
    return run_deflate(a, p, n, finishing, sink);
  case method::bzip2:
    return run_bzip2(a, p, n, finishing, sink);
  }
  return KOVO_FATAL;
}

int sw::encoder::run_lzma(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing,
                          sink_fn sink) {
  lzma_.next_in = in;
  lzma_.avail_in = n;
  const lzma_action action = finishing ? LZMA_FINISH : LZMA_RUN;
  for (;;) {
    // Returning before the call matters: liblzma answers repeated calls without progress with
    // LZMA_BUF_ERROR, which counts as a failure below. When finishing, the loop runs on to
    // LZMA_STREAM_END even with no input.
    if (!finishing && lzma_.avail_in == 0) return KOVO_OK;
    lzma_.next_out = out_;
    lzma_.avail_out = kOutSize;
    const lzma_ret r = lzma_code(&lzma_, action);
    if (r != LZMA_OK && r != LZMA_STREAM_END) {
      if (r == LZMA_MEM_ERROR)
        kovo_set_error(&a->archive, ENOMEM, "LZMA compression failed: out of memory");
      else
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "LZMA compression failed (liblzma %d)",
                       static_cast<int>(r));
      return KOVO_FATAL;
    }
    const size_t made = kOutSize - lzma_.avail_out;
    if (made > 0 && sink(a, out_, made) != KOVO_OK) return KOVO_FATAL;
    if (r == LZMA_STREAM_END) return KOVO_OK;
  }
}

int sw::encoder::run_deflate(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing,
                             sink_fn sink) {
  zlib_.next_in = const_cast<Bytef *>(in);
  // run has cut n to at most 1 GiB, so the narrowing loses nothing.
  zlib_.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (!finishing && zlib_.avail_in == 0) return KOVO_OK;
    zlib_.next_out = out_;
    zlib_.avail_out = kOutSize;
    const int r = deflate(&zlib_, finishing ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR means no progress was possible in this call and is not fatal in zlib.
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Deflate compression failed");
      return KOVO_FATAL;
    }
    const size_t made = kOutSize - zlib_.avail_out;
    if (made > 0 && sink(a, out_, made) != KOVO_OK) return KOVO_FATAL;
    if (r == Z_STREAM_END) return KOVO_OK;
  }
}

int sw::encoder::run_bzip2(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing,
                           sink_fn sink) {
  bzip2_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
  bzip2_.avail_in = static_cast<unsigned>(n);
  for (;;) {
    // BZ_RUN without input would be reported as a parameter error, so an empty call has to stop
    // here.
    if (!finishing && bzip2_.avail_in == 0) return KOVO_OK;
    bzip2_.next_out = reinterpret_cast<char *>(out_);
    bzip2_.avail_out = kOutSize;
    const int r = BZ2_bzCompress(&bzip2_, finishing ? BZ_FINISH : BZ_RUN);
    if (r != BZ_RUN_OK && r != BZ_FINISH_OK && r != BZ_STREAM_END) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "bzip2 compression failed");
      return KOVO_FATAL;
    }
    const size_t made = kOutSize - bzip2_.avail_out;
    if (made > 0 && sink(a, out_, made) != KOVO_OK) return KOVO_FATAL;
    if (r == BZ_STREAM_END) return KOVO_OK;
  }
}

// ---- LZMA2 in blocks ----

sw::lzma2_blocks::~lzma2_blocks() {
  // The workers use streams_ in compress, so the pool has to stop before the streams are freed.
  pool_.stop();
  for (unsigned i = 0; streams_ != nullptr && i < threads_; ++i) lzma_end(&streams_[i]);
}

size_t sw::lzma2_blocks::block_size(const lzma_options_lzma &opt) {
  // A 64 KiB dictionary would give 192 KiB and is raised to 1 MiB; 8 MiB gives 24 MiB. The product
  // is taken in 64 bits so that it can't wrap.
  const uint64_t block = uint64_t{3} * opt.dict_size;
  return static_cast<size_t>(block < (uint64_t{1} << 20) ? uint64_t{1} << 20 : block);
}

unsigned sw::lzma2_blocks::fitting_threads(const lzma_options_lzma &opt, unsigned threads) {
  // A filter's options pointer is not const, hence the copy.
  lzma_options_lzma copy = opt;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &copy}, {LZMA_VLI_UNKNOWN, nullptr}};
  const uint64_t coder = lzma_raw_encoder_memusage(filters);
  const uint64_t block = block_size(opt);
  // lzma_physmem gives 0 when the size is unknown, and the count is then left alone. With 100 MiB
  // per coder, 24 MiB blocks and a 512 MiB budget, 4 threads need 688 MiB and 3 need 540, so 2
  // remain.
  const uint64_t budget = lzma_physmem() / 4;
  // Each thread's coder, and two blocks more than threads in flight, each
  // with its input and its output.
  const auto need = [&](uint64_t t) { return t * coder + (t + 2) * 2 * block; };
  while (budget > 0 && threads > 1 && need(threads) > budget) --threads;
  return threads;
}

int sw::lzma2_blocks::start(struct kovo_write *a, const lzma_options_lzma &opt, unsigned threads) {
  // Workers read opt_ while compressing, so the previous stream must have been finished before
  // this changes.
  opt_ = opt;
  block_ = block_size(opt);
  // Later streams keep the first call's streams and workers; their `threads` is not used.
  if (streams_ == nullptr) {
    streams_.reset(new (std::nothrow) lzma_stream[threads]);
    if (streams_ == nullptr) return memory_failure(a, "LZMA2");
    for (unsigned i = 0; i < threads; ++i) streams_[i] = LZMA_STREAM_INIT;
    threads_ = threads;
    // One block in flight per thread and two more: blocks are large.
    if (!pool_.start(this, threads, 1)) return memory_failure(a, "LZMA2");
  }
  filling_ = pool_.take_job();
  if (filling_ == nullptr) return memory_failure(a, "LZMA2");
  filling_->in.clear();
  return KOVO_OK;
}

void sw::lzma2_blocks::compress(unsigned worker, kovo_block_job &job) {
  lzma_stream &s = streams_[worker];
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt_}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Setting up the encoder anew for each job makes the block start with a dictionary reset,
  // independent of what this worker did before.
  lzma_ret r = lzma_raw_encoder(&s, filters);
  // Room for the worst case, incompressible input included, lets a single lzma_code call finish
  // the block.
  const size_t bound = lzma_stream_buffer_bound(job.in.size());
  if (r == LZMA_OK && !job.out.resize(bound)) r = LZMA_MEM_ERROR;
  if (r == LZMA_OK) {
    s.next_in = job.in.data();
    s.avail_in = job.in.size();
    s.next_out = job.out.data();
    s.avail_out = bound;
    r = lzma_code(&s, LZMA_FINISH);
  }
  if (r != LZMA_STREAM_END) {
    // LZMA_OK here means the output filled up before the end. Its value is 0, which drain takes
    // for success, so it is turned into an error.
    job.status = r == LZMA_MEM_ERROR ? LZMA_MEM_ERROR : (r == LZMA_OK ? LZMA_BUF_ERROR : r);
    return;
  }
  // Every block but the stream's last drops the end of stream (a 0 byte):
  // the next block follows as more chunks.
  job.out.resize(bound - s.avail_out - 1);
}

int sw::lzma2_blocks::drain(struct kovo_write *a, bool all, sink_fn sink) {
  for (;;) {
    // With `all`, waits until the pool is empty; otherwise waits just while it is full, and takes
    // further blocks if they are ready.
    const bool wait = all ? !pool_.empty() : pool_.full();
    kovo_block_job *job = pool_.front(wait);
    if (job == nullptr) return KOVO_OK;
    if (job->status != 0) {
      pool_.stop();
      if (job->status == LZMA_MEM_ERROR)
        kovo_set_error(&a->archive, ENOMEM, "LZMA2 compression failed: out of memory");
      else
        kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "LZMA2 compression failed (liblzma %d)", job->status);
      return KOVO_FATAL;
    }
    // The sink must be done with the job's buffer before pop_front gives the job up.
    if (!job->out.empty() && sink(a, job->out.data(), job->out.size()) != KOVO_OK) return KOVO_FATAL;
    pool_.pop_front();
  }
}

int sw::lzma2_blocks::submit(struct kovo_write *a, sink_fn sink) {
  // Makes room in the pool first; the second drain does so again for the next job to fill.
  if (drain(a, false, sink) != KOVO_OK) return KOVO_FATAL;
  pool_.submit(std::move(filling_));
  if (drain(a, false, sink) != KOVO_OK) return KOVO_FATAL;
  // filling_ was moved into the pool, so add needs a new job before it can go on.
  filling_ = pool_.take_job();
  if (filling_ == nullptr) return memory_failure(a, "LZMA2");
  filling_->in.clear();
  return KOVO_OK;
}

int sw::lzma2_blocks::add(struct kovo_write *a, const unsigned char *in, size_t n, sink_fn sink) {
  while (n > 0) {
    // A full block is sent when more input arrives, not at once: with 1 MiB blocks, 2 MiB of input
    // submits one here and leaves the second to finish.
    if (filling_->in.size() == block_ && submit(a, sink) != KOVO_OK) return KOVO_FATAL;
    if (!filling_->in.reserve(block_)) return memory_failure(a, "LZMA2");
    const size_t k = std::min(n, block_ - filling_->in.size());
    filling_->in.append(in, k); // within the room reserved
    in += k;
    n -= k;
  }
  return KOVO_OK;
}

int sw::lzma2_blocks::finish(struct kovo_write *a, sink_fn sink) {
  // Empty input submits nothing, and the output is then the end byte alone.
  if (!filling_->in.empty() && submit(a, sink) != KOVO_OK) return KOVO_FATAL;
  filling_.reset();
  if (drain(a, true, sink) != KOVO_OK) return KOVO_FATAL;
  // compress cuts the end byte from the last block as well, so it is written here, once, after
  // everything has drained.
  const unsigned char end = 0;
  return sink(a, &end, 1);
}
