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
#include <memory>

#include "core/core_pool.h"

namespace kovo_lib::detail::sevenzip_write {

enum class method { copy, lzma, lzma2, bzip2, deflate };

// Where a coder's output goes: KOVO_OK or KOVO_FATAL (the sink has said why).
using sink_fn = int (*)(struct kovo_write *, const void *, size_t);

// The level a method takes when none was asked for.
int default_level(method m);

// LZMA2 on several threads: the input is cut into blocks of three
// dictionary sizes (at least 1 MiB), each encoded on its own, starting with
// a dictionary reset, so that the blocks joined make one LZMA2 stream. The
// bytes depend on the level only, never on the number of threads.
class lzma2_blocks final : public kovo_block_codec {
 public:
  lzma2_blocks() = default;
  lzma2_blocks(const lzma2_blocks &) = delete;
  lzma2_blocks &operator=(const lzma2_blocks &) = delete;
  ~lzma2_blocks() override;

  // The thread count that fits a quarter of the memory with `opt`: 1 when
  // no more than one does.
  static unsigned fitting_threads(const lzma_options_lzma &opt, unsigned threads);
  // Starts the workers (once) and a new stream. KOVO_OK or KOVO_FATAL.
  int start(struct kovo_write *a, const lzma_options_lzma &opt, unsigned threads);
  int add(struct kovo_write *a, const unsigned char *in, size_t n, sink_fn sink);
  // The last block, every block still in flight, and the end of the stream.
  int finish(struct kovo_write *a, sink_fn sink);
  void compress(unsigned worker, kovo_block_job &job) override;

 private:
  static size_t block_size(const lzma_options_lzma &opt);
  int submit(struct kovo_write *a, sink_fn sink);
  int drain(struct kovo_write *a, bool all, sink_fn sink);

  lzma_options_lzma opt_{};
  size_t block_ = 0;
  unsigned threads_ = 0;
  std::unique_ptr<lzma_stream[]> streams_;
  kovo_block_pool pool_;
  std::unique_ptr<kovo_block_job> filling_;
};

class encoder {
 public:
  encoder() = default;
  encoder(const encoder &) = delete;
  encoder &operator=(const encoder &) = delete;
  ~encoder();

  // Starts a stream of `m` at `level` (0 to 9). `size_hint`, when not 0, is
  // the whole input's size: a smaller dictionary then does. KOVO_OK, or
  // KOVO_FATAL with the reason set on the handle.
  // With `threads` above 1, LZMA2 runs on that many threads (fewer when
  // their memory would pass a quarter of the machine's).
  int start(struct kovo_write *a, method m, int level, uint64_t size_hint = 0, unsigned threads = 1);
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
  std::unique_ptr<lzma2_blocks> blocks_; // kept from folder to folder
  bool use_blocks_ = false;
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
