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
#ifndef KOVO_PARALLEL_H_INCLUDED
#define KOVO_PARALLEL_H_INCLUDED

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

#include "kovo_string.h"

// The number of processors this process may run on (at least 1).
unsigned __kovo_available_cpus();

// Parses a thread-count option value: a decimal number from 1 to 1024.
// Returns the count, or 0 when the value is missing or not such a number.
unsigned __kovo_parse_threads(const char *value);

// One block of a block stage: its input, the dictionary that precedes it in
// the stream (the tail of the previous block, empty for the first), and the
// result the worker leaves. `status` is 0 on success, else the codec's own
// failure code for the stage's message.
struct kovo_block_job {
  std::vector<unsigned char> in;
  std::vector<unsigned char> dict;
  std::vector<unsigned char> out;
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

  // Starts `threads` workers (none for 1). False when a thread could not be
  // started; those started already are stopped again.
  bool start(kovo_block_codec *codec, unsigned threads);
  // Stops and joins every worker; queued blocks are dropped. Idempotent.
  void stop();

  // A block to fill, reused from one handed back when possible.
  std::unique_ptr<kovo_block_job> take_job();
  // Queues a filled block (or compresses it at once with one thread).
  void submit(std::unique_ptr<kovo_block_job> job);
  // True when as many blocks are in flight as the bound allows.
  bool full() const { return in_flight_.size() >= limit_; }
  bool empty() const { return in_flight_.empty(); }
  // The oldest block in flight once it is done; waits for it when `wait`,
  // else returns null while it is still being compressed.
  kovo_block_job *front(bool wait);
  // Hands the oldest block back for reuse.
  void pop_front();

  void worker_main(unsigned worker);

private:

  kovo_block_codec *codec_ = nullptr;
  std::vector<pthread_t> workers_;
  std::mutex mutex_;
  std::condition_variable work_cv_; // a block was queued, or stop
  std::condition_variable done_cv_; // a block was finished
  std::deque<kovo_block_job *> queue_;                      // waiting for a worker
  std::deque<std::unique_ptr<kovo_block_job>> in_flight_;    // in submission order
  std::vector<std::unique_ptr<kovo_block_job>> spare_;
  size_t limit_ = 2;
  bool stopping_ = false;
};

// While set on a thread, kovo_set_error stores into this record instead
// of the handle: a decoding thread collects its error here and the reader
// moves it to the handle when it reaches the failed read.
struct kovo_error_sink {
  int number = 0;
  struct kovo_string message = {nullptr, 0, 0};
  bool set = false;
};
extern thread_local kovo_error_sink *__kovo_error_sink;

#endif // KOVO_PARALLEL_H_INCLUDED
