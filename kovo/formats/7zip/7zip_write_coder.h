// The coders of the 7-Zip writer: one stream of a folder (or the encoded
// header) through copy, LZMA, LZMA2 (liblzma's raw encoders), bzip2 or raw
// deflate, its output handed to a sink as it comes.
#ifndef KOVO_7ZIP_WRITE_CODER_H_INCLUDED
#define KOVO_7ZIP_WRITE_CODER_H_INCLUDED

#include "write/write_private.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace kovo_lib::detail::sevenzip_write {

enum class method { copy, lzma, lzma2, bzip2, deflate };

// Where a coder's output goes: KOVO_OK or KOVO_FATAL (the sink has said why).
using sink_fn = int (*)(struct kovo_write *, const void *, size_t);

// The level a method takes when none was asked for.
int default_level(method m);

class encoder {
 public:
  encoder() = default;
  encoder(const encoder &) = delete;
  encoder &operator=(const encoder &) = delete;
  ~encoder();

  // Starts a stream of `m` at `level` (0 to 9). `size_hint`, when not 0, is
  // the whole input's size: a smaller dictionary then does. KOVO_OK, or
  // KOVO_FATAL with the reason set on the handle.
  int start(struct kovo_write *a, method m, int level, uint64_t size_hint = 0);
  // Takes all `n` bytes; with `finishing`, ends the stream after them.
  int run(struct kovo_write *a, const void *in, size_t n, bool finishing, sink_fn sink);

  method kind() const { return method_; }
  // The coder's properties as the folder records them.
  const unsigned char *props() const { return props_; }
  size_t props_size() const { return props_size_; }

 private:
  int run_lzma(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing, sink_fn sink);
  int run_deflate(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing, sink_fn sink);
  int run_bzip2(struct kovo_write *a, const unsigned char *in, size_t n, bool finishing, sink_fn sink);
  void end();

  static constexpr size_t kOutSize = 64 * 1024;
  method method_ = method::copy;
  lzma_stream lzma_ = LZMA_STREAM_INIT;
  bool lzma_live_ = false;
  z_stream zlib_{};
  bool zlib_live_ = false;
  bz_stream bzip2_{};
  bool bzip2_live_ = false;
  unsigned char props_[5] = {};
  size_t props_size_ = 0;
  unsigned char out_[kOutSize];
};

// The method id's bytes as a folder spells them (big-endian, at least one);
// returns their count.
size_t method_id(method m, unsigned char out[8]);

} // namespace kovo_lib::detail::sevenzip_write

#endif // KOVO_7ZIP_WRITE_CODER_H_INCLUDED
