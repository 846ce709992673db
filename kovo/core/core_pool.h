// Worker threads for the block-parallel compression stages and the
// decoding thread of the read chain.
//
// A block stage cuts its input into fixed blocks and compresses each block
// on its own, so the bytes it writes depend only on the input and the block
// size, never on how many threads did the work. `block_pool` runs the
// blocks on worker threads and hands them back in order; with one thread it
// compresses each block at once on the caller's thread and starts none.
// The number of blocks in flight is bounded (three per thread and two
// more), so memory stays bounded whatever the input size.
#ifndef KOVO_CORE_POOL_H_INCLUDED
#define KOVO_CORE_POOL_H_INCLUDED

#include "core/core_detail.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>

#include "core/core_string.h"

namespace kovo_lib::detail {
// The number of processors this process may run on (at least 1).
unsigned available_cpus();

// Parses a thread-count option value: a decimal number from 1 to 1024.
// Returns the count, or 0 when the value is missing or not such a number.
unsigned parse_threads(const char *value);
} // namespace kovo_lib::detail

// A growable byte buffer whose allocations fail by returning false (the
// library is built without exceptions; std::vector would throw).
class kovo_bytes {
 public:
  bool reserve(size_t n) {
    if (n <= capacity_) return true;
    unsigned char *q = new (std::nothrow) unsigned char[n];
    if (q == nullptr) return false;
    if (size_ > 0) std::memcpy(q, p_.get(), size_);
    p_.reset(q);
    capacity_ = n;
    return true;
  }
  // Contents past the old size are undefined.
  bool resize(size_t n) {
    if (!reserve(n)) return false;
    size_ = n;
    return true;
  }
  bool append(const void *b, size_t n) {
    if (n == 0) return true;
    // Growing by half again at least keeps many small appends linear.
    if (size_ + n > capacity_ && !reserve(std::max(size_ + n, capacity_ + capacity_ / 2))) return false;
    std::memcpy(p_.get() + size_, b, n);
    size_ += n;
    return true;
  }
  bool assign(const void *b, size_t n) {
    size_ = 0;
    return append(b, n);
  }
  void clear() { size_ = 0; }
  unsigned char *data() { return p_.get(); }
  const unsigned char *data() const { return p_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<unsigned char[]> p_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One block of a block stage: its input, the dictionary that precedes it in
// the stream (the tail of the previous block, empty for the first), and the
// result the worker leaves. `status` is 0 on success, else the codec's own
// failure code for the stage's message. A stage whose output holds several
// streams (the zip writer, one per entry) says in `owner` whose block it
// is and in `kind` how to treat it; `last` ends that stream.
struct kovo_block_job {
  kovo_bytes in;
  kovo_bytes dict;
  kovo_bytes out;
  void *owner = nullptr;
  unsigned kind = 0;
  bool last = false;
  int status = 0;
  uint32_t crc = 0;
  bool done = false;
};

// What a stage does with one block. `compress` runs on a worker thread (or
// on the caller's with one thread) and may keep scratch state per worker in
// the slot numbered `worker` (0 .. threads - 1); it must not touch the
// handle.
struct kovo_block_codec {
  virtual ~kovo_block_codec() = default;
  virtual void compress(unsigned worker, kovo_block_job &job) = 0;
};

class kovo_block_pool {
 public:
  kovo_block_pool() = default;
  kovo_block_pool(const kovo_block_pool &) = delete;
  kovo_block_pool &operator=(const kovo_block_pool &) = delete;
  ~kovo_block_pool() { stop(); }

  // Sets up for `threads` workers (none for 1), started once more than
  // `inline_blocks` blocks were submitted (those first ones are compressed
  // at once on the caller's thread) and more than `serial_bytes` of input
  // came in blocks (a stage of many small blocks keeps a small output on
  // the caller's thread), with `per_thread` blocks in flight per thread and
  // two more; when the workers cannot be started the blocks are compressed
  // on the caller's thread. False when memory ran out.
  bool start(kovo_block_codec *codec, unsigned threads, unsigned per_thread = 3, unsigned inline_blocks = 1,
             size_t serial_bytes = 0);
  // With one thread, a worker all the same: for a stage whose blocks
  // follow on from one another, encoded one at a time beside the caller.
  void set_beside() { beside_ = true; }
  // Stops and joins every worker; queued blocks are dropped. Idempotent.
  void stop();

  // A block to fill, reused from one handed back when possible; null when
  // memory ran out.
  std::unique_ptr<kovo_block_job> take_job();
  // Queues a filled block (or compresses it at once on the caller's
  // thread). The caller first makes room: never more than full() allows.
  void submit(std::unique_ptr<kovo_block_job> job);
  // True when as many blocks are in flight as the bound allows.
  bool full() const { return in_flight_count_ >= limit_; }
  bool empty() const { return in_flight_count_ == 0; }
  // The oldest block in flight once it is done; waits for it when `wait`,
  // else returns null while it is still being compressed.
  kovo_block_job *front(bool wait);
  // Hands the oldest block back for reuse.
  void pop_front();

  void worker_main(unsigned worker);

 private:
  void start_workers();

  kovo_block_codec *codec_ = nullptr;
  std::unique_ptr<pthread_t[]> workers_;
  unsigned worker_count_ = 0;
  std::mutex mutex_;
  std::condition_variable work_cv_; // a block was queued, or stop
  std::condition_variable done_cv_; // a block was finished
  // Blocks in flight, in submission order: a ring of `limit_` slots from
  // in_flight_head_; those from queue_head_ on still wait for a worker.
  std::unique_ptr<std::unique_ptr<kovo_block_job>[]> in_flight_;
  size_t in_flight_head_ = 0;
  size_t in_flight_count_ = 0;
  size_t queued_ = 0; // the last `queued_` of the blocks in flight wait
  std::unique_ptr<std::unique_ptr<kovo_block_job>[]> spare_;
  size_t spare_count_ = 0;
  size_t limit_ = 0;
  unsigned wanted_ = 1;
  size_t inline_blocks_ = 1;
  bool started_ = false;
  size_t submitted_ = 0;
  size_t serial_bytes_ = 0;
  size_t submitted_bytes_ = 0;
  bool stopping_ = false;
  bool beside_ = false;
};

// While set on a thread, kovo_set_error stores into this record instead
// of the handle: a decoding thread collects its error here and the reader
// moves it to the handle when it reaches the failed read.
struct kovo_error_sink {
  int number = 0;
  struct kovo_string message;
  bool set = false;
};
namespace kovo_lib::detail {
extern thread_local kovo_error_sink *error_sink;
} // namespace kovo_lib::detail

#endif // KOVO_CORE_POOL_H_INCLUDED
