// The zip writer's stream methods through libbz2, liblzma and libzstd.
#include "formats/zip/zip_write_methods.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstring>
#include <new>

#include "core/core_endian.h"
#include "core/core_raii.h"
#include "formats/zip/zip_layout.h"

namespace zw = detail::zip_write;
namespace zl = detail::zip_layout;

namespace {

// Turns an entry's data blocks into one bzip2, LZMA, xz or zstd stream, and keeps the table that
// maps option names and method numbers to level ranges. A lookup gives the method's row, then
// make_encoder picks the class for the number and returns it only once its codec has started.
// After that, encode is called block after block with `last` set on the final one, and the codec
// state in the object carries over between calls. Each encode loop makes room with grow, lets the
// codec fill it and trims the buffer to what was written.
constexpr zw::method_info kMethods[] = {
    {"store", zl::kMethodStore, 0, 0, 0, zl::kVersionDefault},
    {"deflate", zl::kMethodDeflate, 0, 9, 6, zl::kVersionDefault},
    {"bzip2", zl::kMethodBzip2, 1, 9, 9, zl::kVersionBzip2},
    {"lzma", zl::kMethodLzma, 0, 9, 6, zl::kVersionLzma},
    {"zstd", zl::kMethodZstd, 1, 22, 3, zl::kVersionLzma},
    {"xz", zl::kMethodXz, 0, 9, 6, zl::kVersionLzma},
};

constexpr size_t kOutStep = 64 * 1024; // output room made at a time

// Room for at least kOutStep more bytes at the end of `out`: its old size,
// or SIZE_MAX when memory ran out. The caller trims to what it wrote.
size_t grow(kovo_bytes &out) {
  // The old size is returned rather than a pointer because resizing may move the buffer, so
  // callers recompute their output pointer after each call.
  const size_t used = out.size();
  if (out.resize(used + kOutStep)) return used;
  return SIZE_MAX;
}

class bzip2_encoder final : public zw::stream_encoder {
 public:
  ~bzip2_encoder() override {
    // Only a stream that BZ2_bzCompressInit accepted may be ended.
    if (started_) BZ2_bzCompressEnd(&s_);
  }
  int start(int level) {
    code = BZ2_bzCompressInit(&s_, level, 0, 30);
    if (code != BZ_OK) return code == BZ_MEM_ERROR ? zw::kNoMemory : zw::kCodecFailed;
    started_ = true;
    return 0;
  }
  int encode(const unsigned char *in, size_t n, bool last, kovo_bytes &out) override {
    s_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
    // libbz2 counts in unsigned int: hand larger input over in parts.
    size_t left = n;
    for (;;) {
      // With 2^30 + 5 bytes and `last` set, the first round passes 2^30 bytes with BZ_RUN and the
      // second passes 5 with BZ_FINISH. Finishing on an earlier part would close the stream too
      // soon.
      const unsigned part = left > (1u << 30) ? 1u << 30 : static_cast<unsigned>(left);
      s_.avail_in = part;
      const bool finishing = last && part == left;
      for (;;) {
        // While finishing, used-up input is no reason to stop: libbz2 may still hold output, so
        // the loop runs on until BZ_STREAM_END.
        if (!finishing && s_.avail_in == 0) break;
        const size_t used = grow(out);
        if (used == SIZE_MAX) return zw::kNoMemory;
        s_.next_out = reinterpret_cast<char *>(out.data() + used);
        s_.avail_out = kOutStep;
        code = BZ2_bzCompress(&s_, finishing ? BZ_FINISH : BZ_RUN);
        out.resize(used + kOutStep - s_.avail_out);
        if (code == BZ_STREAM_END) return 0;
        if (code != BZ_RUN_OK && code != BZ_FINISH_OK)
          return code == BZ_MEM_ERROR ? zw::kNoMemory : zw::kCodecFailed;
      }
      left -= part;
      if (left == 0) return 0;
    }
  }

 private:
  bz_stream s_{};
  bool started_ = false;
};

class lzma_encoder final : public zw::stream_encoder {
 public:
  ~lzma_encoder() override { lzma_end(&s_); }
  // LZMA1 raw (with its zip header in front) or a whole .xz stream, with
  // the preset's dictionary cut down to the entry's size.
  int start(unsigned method, int level, uint64_t size) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, static_cast<uint32_t>(level))) return fail(LZMA_OPTIONS_ERROR);
    // The dictionary never needs to exceed the entry, but liblzma has a minimum of 4096 bytes. A
    // 100-byte entry gets 4096, and a 1 MiB entry at level 6 gets 1 MiB instead of the preset's 8
    // MiB.
    const uint64_t want = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : size;
    if (want < opt.dict_size) opt.dict_size = static_cast<uint32_t>(want);
    // The .xz container takes LZMA2 and the raw zip form LZMA1; the LZMA_VLI_UNKNOWN element ends
    // the chain.
    lzma_filter filters[2] = {{method == zl::kMethodXz ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt},
                              {LZMA_VLI_UNKNOWN, nullptr}};
    if (method == zl::kMethodXz) {
      const lzma_ret r = lzma_stream_encoder(&s_, filters, LZMA_CHECK_CRC64);
      return r == LZMA_OK ? 0 : fail(r);
    }
    uint8_t props[5];
    if (const lzma_ret r = lzma_properties_encode(filters, props); r != LZMA_OK) return fail(r);
    // The raw LZMA1 encoder always ends its data with the end marker.
    if (const lzma_ret r = lzma_raw_encoder(&s_, filters); r != LZMA_OK) return fail(r);
    // The remaining bytes start as zero and are filled below: bytes 2 and 3 become 05 00, and
    // bytes 4 to 8 the properties.
    unsigned char head[9] = {LZMA_VERSION_MAJOR, LZMA_VERSION_MINOR};
    detail::le16enc(head + 2, sizeof props);
    std::memcpy(head + 4, props, sizeof props);
    if (!header_.assign(head, sizeof head)) return zw::kNoMemory;
    return 0;
  }
  int encode(const unsigned char *in, size_t n, bool last, kovo_bytes &out) override {
    // Emptying the header after the append makes it go out once, ahead of any compressed data. For
    // xz it was never filled, so this step is skipped.
    if (!header_.empty()) {
      if (!out.append(header_.data(), header_.size())) return zw::kNoMemory;
      header_ = kovo_bytes();
    }
    s_.next_in = in;
    s_.avail_in = n;
    for (;;) {
      // Without `last`, consumed input ends the call even though liblzma may still buffer data;
      // later calls bring that out.
      if (!last && s_.avail_in == 0) return 0;
      const size_t used = grow(out);
      if (used == SIZE_MAX) return zw::kNoMemory;
      s_.next_out = out.data() + used;
      s_.avail_out = kOutStep;
      const lzma_ret r = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
      out.resize(used + kOutStep - s_.avail_out);
      if (r == LZMA_STREAM_END) return 0;
      if (r != LZMA_OK) return fail(r);
    }
  }

 private:
  int fail(lzma_ret r) {
    code = static_cast<int>(r);
    return r == LZMA_MEM_ERROR ? zw::kNoMemory : zw::kCodecFailed;
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
  kovo_bytes header_; // the LZMA entry's header, before the first output
};

class zstd_encoder final : public zw::stream_encoder {
 public:
  ~zstd_encoder() override { ZSTD_freeCCtx(c_); }
  int start(int level, uint64_t size) {
    c_ = ZSTD_createCCtx();
    if (c_ == nullptr) return zw::kNoMemory;
    // The pledged size is written into the frame header, and zstd fails the stream if the total
    // input differs from it.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c_, size)))
      return zw::kCodecFailed;
    return 0;
  }
  int encode(const unsigned char *in, size_t n, bool last, kovo_bytes &out) override {
    ZSTD_inBuffer ib{in, n, 0};
    for (;;) {
      if (!last && ib.pos == ib.size) return 0;
      const size_t used = grow(out);
      if (used == SIZE_MAX) return zw::kNoMemory;
      ZSTD_outBuffer ob{out.data() + used, kOutStep, 0};
      const size_t r = ZSTD_compressStream2(c_, &ob, &ib, last ? ZSTD_e_end : ZSTD_e_continue);
      out.resize(used + ob.pos);
      if (ZSTD_isError(r)) {
        code = static_cast<int>(ZSTD_getErrorCode(r));
        return code == ZSTD_error_memory_allocation ? zw::kNoMemory : zw::kCodecFailed;
      }
      // With ZSTD_e_end, a result of 0 means the frame is complete and flushed; a positive one
      // means output remains, so another step of room is made.
      if (last && r == 0) return 0;
    }
  }

 private:
  ZSTD_CCtx *c_ = nullptr;
};

// Creates an encoder and starts it with the given arguments. `*status` is set on every path, to 0
// on success; an encoder that fails to start is destroyed here, so callers never hold a
// half-started one.
template <class E, class... Args>
std::unique_ptr<zw::stream_encoder> started(int *status, Args... args) {
  auto e = detail::make_unique_nothrow<E>();
  if (e == nullptr) {
    *status = zw::kNoMemory;
    return nullptr;
  }
  *status = e->start(args...);
  if (*status != 0) return nullptr;
  return e;
}

} // namespace

// Matches the whole name, case included. The result points into the static table, so it stays
// valid and must not be freed.
const zw::method_info *zw::find_method(const char *name) {
  for (const method_info &m : kMethods)
    if (std::strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

const zw::method_info *zw::method_by_number(unsigned method) {
  for (const method_info &m : kMethods)
    if (m.method == method) return &m;
  return nullptr;
}

// Store and deflate are in the table but have no stream encoder, so they end in the default case
// with kCodecFailed. The level is passed on unchecked; the range in the method's row is for the
// caller to apply.
std::unique_ptr<zw::stream_encoder> zw::make_encoder(unsigned method, int level, uint64_t size, int *status) {
  switch (method) {
  case zl::kMethodBzip2:
    return started<bzip2_encoder>(status, level);
  case zl::kMethodLzma:
  case zl::kMethodXz:
    return started<lzma_encoder>(status, method, level, size);
  case zl::kMethodZstd:
    return started<zstd_encoder>(status, level, size);
  default:
    *status = kCodecFailed;
    return nullptr;
  }
}
