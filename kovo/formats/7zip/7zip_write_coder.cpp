// The 7-Zip writer's coders. LZMA and LZMA2 come from liblzma's raw
// encoders (no container around the data: the folder carries the
// properties); LZMA ends with an end marker, which 7-Zip takes. bzip2 is a
// plain bzip2 stream, deflate raw deflate without a zlib wrapper.
#include "formats/7zip/7zip_write_coder.h"

#include <cerrno>

#include "core/core_endian.h"
#include "formats/7zip/7zip_layout.h"

namespace sl = detail::sevenzip_layout;
namespace sw = detail::sevenzip_write;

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
  size_t n = 1;
  while (n < 8 && (id >> (8 * n)) != 0) ++n;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(id >> (8 * (n - 1 - i)));
  return n;
}

sw::encoder::~encoder() { end(); }

void sw::encoder::end() {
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
  for (unsigned p = 0; p < 40; ++p) {
    const uint64_t size = static_cast<uint64_t>(2 | (p & 1)) << (p / 2 + 11);
    if (size >= dict) return static_cast<unsigned char>(p);
  }
  return 40;
}

static int memory_failure(struct kovo_write *a, const char *what) {
  kovo_set_error(&a->archive, ENOMEM, "Can't initialize %s compression: out of memory", what);
  return KOVO_FATAL;
}

int sw::encoder::start(struct kovo_write *a, method m, int level, uint64_t size_hint) {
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
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(level))) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid LZMA compression level %d", level);
      return KOVO_FATAL;
    }
    // A small input needs no more dictionary than its own size.
    if (size_hint > 0) {
      uint32_t dict = LZMA_DICT_SIZE_MIN;
      while (dict < size_hint && dict < opt.dict_size) dict *= 2;
      if (dict < opt.dict_size) opt.dict_size = dict;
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
    if (m == method::lzma2) {
      props_[0] = lzma2_dict_prop(opt.dict_size);
      props_size_ = 1;
    } else {
      props_[0] = static_cast<unsigned char>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
      detail::le32enc(props_ + 1, opt.dict_size);
      props_size_ = 5;
    }
    return KOVO_OK;
  }
  case method::deflate: {
    zlib_ = z_stream{};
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
    if (run(a, p, kMaxRun, false, sink) != KOVO_OK) return KOVO_FATAL;
    p += kMaxRun;
    n -= kMaxRun;
  }
  switch (method_) {
  case method::copy:
    return n > 0 ? sink(a, p, n) : KOVO_OK;
  case method::lzma:
  case method::lzma2:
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
  zlib_.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (!finishing && zlib_.avail_in == 0) return KOVO_OK;
    zlib_.next_out = out_;
    zlib_.avail_out = kOutSize;
    const int r = deflate(&zlib_, finishing ? Z_FINISH : Z_NO_FLUSH);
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
