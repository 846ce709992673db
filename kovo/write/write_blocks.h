// The shared body of the block-parallel write stages (gzip, bzip2).
//
// Input collects in blocks of `block_size` bytes. A full block is handed
// to the worker pool once more input arrives (so the last block is always
// the one still filling at the end), carrying the last `dict_size` bytes of
// the block before it as its dictionary. Finished blocks are taken back in
// order and their compressed bytes collect in one output buffer of exactly
// one writer block, which goes to the client a block at a time; the last
// block follows the writer's last-block rule.
//
// A failure (a worker's, or the client's) stops the workers at once and
// makes every later call fail; the stage's own message is set by `report`.
#ifndef KOVO_WRITE_BLOCKS_H_INCLUDED
#define KOVO_WRITE_BLOCKS_H_INCLUDED

#include "core/core_detail.h"

#include "core/core_pool.h"
#include "write/write_private.h"

// A failure of a stage that holds work in flight: every later call
// repeats it, with the message it had (close clears the handle's error
// before it finishes the stage). When there was no memory to keep the
// message, the repeat says "Out of memory".
class kovo_write_failure {
 public:
  bool failed() const { return failed_; }
  // Keeps the handle's error number and message. Returns KOVO_FATAL.
  int keep(struct kovo_write *a);
  // Sets the kept error again when the handle has none. Returns KOVO_FATAL.
  int again(struct kovo_write *a) const;

 private:
  bool failed_ = false;
  bool lost_ = false; // the message could not be kept
  int errno_ = 0;
  kovo_bytes message_;
};

struct kovo_write_blocks {
  // Called in order for every finished block before its output is written
  // (gzip joins the CRC here); `report` sets the message for a failed one.
  void (*on_done)(void *stage, const kovo_block_job &job) = nullptr;
  void (*report)(struct kovo_write *a, const kovo_block_job &job) = nullptr;
  void *stage = nullptr;

  size_t block_size = 0;
  size_t dict_size = 0;
  // One worker even for one thread (set before open): blocks that follow
  // on from one another are encoded beside the caller.
  bool beside = false;
  int64_t total_in = 0; // input bytes taken, padding included

  // Starts the workers (falling back to the caller's thread when threads
  // cannot be had) and allocates the output buffer of `out_size` bytes.
  // False when memory ran out.
  bool open(kovo_block_codec *codec, unsigned threads, size_t block_size, size_t dict_size, size_t out_size);
  // Takes `length` input bytes. KOVO_OK or KOVO_FATAL.
  int add(struct kovo_write *a, const void *buff, size_t length);
  // Compresses what is still held and writes out every block. The final
  // block is sent even when empty if `always_final` (gzip needs its final
  // deflate block) or nothing was sent before (an empty stream).
  int finish_input(struct kovo_write *a, bool always_final);
  // Appends raw bytes after the compressed output (the gzip trailer).
  int append(struct kovo_write *a, const void *p, size_t length);
  // Writes the held output as the last block.
  int last_block(struct kovo_write *a);
  // Stops the workers; safe to call more than once.
  void stop() { pool_.stop(); }

 private:
  int submit(struct kovo_write *a, bool final);
  int drain(struct kovo_write *a, bool all);
  int fail(struct kovo_write *a);

  kovo_block_pool pool_;
  std::unique_ptr<kovo_block_job> filling_;
  kovo_bytes tail_;
  std::unique_ptr<unsigned char[]> out_;
  size_t out_size_ = 0;
  size_t held_ = 0;
  bool sent_any_ = false;
  kovo_write_failure failure_;
};

namespace kovo_lib::detail {
// The thread count a stage runs with: its option, or the processors this
// process may use.
unsigned write_stage_threads(unsigned option);
} // namespace kovo_lib::detail

#endif // KOVO_WRITE_BLOCKS_H_INCLUDED
