// Worker pool of the block-parallel compression stages, the processor
// count, and the per-thread error sink of the decoding threads.
#include "core/core_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

thread_local kovo_error_sink *detail::error_sink = nullptr;

unsigned detail::available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

unsigned detail::parse_threads(const char *value) {
  if (value == nullptr || *value == '\0') return 0;
  unsigned n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > 1024) return 0;
  }
  return n;
}

namespace {
struct worker_start {
  kovo_block_pool *pool;
  unsigned worker;
};
} // namespace

bool kovo_block_pool::start(kovo_block_codec *codec, unsigned threads, unsigned per_thread,
                            unsigned inline_blocks, size_t serial_bytes) {
  codec_ = codec;
  serial_bytes_ = serial_bytes;
  if (threads == 0) threads = 1;
  // Some slack beyond one block per worker: a worker that the system
  // holds back does not stall the others while the oldest block waits.
  limit_ = static_cast<size_t>(per_thread) * threads + 2;
  inline_blocks_ = inline_blocks;
  wanted_ = threads;
  stopping_ = false;
  in_flight_.reset(new (std::nothrow) std::unique_ptr<kovo_block_job>[limit_]);
  spare_.reset(new (std::nothrow) std::unique_ptr<kovo_block_job>[limit_ + 1]);
  return in_flight_ != nullptr && spare_ != nullptr;
}

// The workers start with the block after the first `inline_blocks_`: an
// output of one block (most small archives) is compressed on the caller's
// thread and costs no thread.
// std::thread reports a failed start by throwing, which this library
// cannot catch; pthread_create reports it as a result, and the blocks are
// then compressed by the workers that did start, or on the caller's thread.
void kovo_block_pool::start_workers() {
  started_ = true;
  if (wanted_ < 2 && !beside_) return;
  workers_.reset(new (std::nothrow) pthread_t[wanted_]);
  if (workers_ == nullptr) return;
  for (unsigned i = 0; i < wanted_; ++i) {
    auto *arg = new (std::nothrow) worker_start{this, i};
    if (arg == nullptr || pthread_create(
                              &workers_[i], nullptr,
                              [](void *p) -> void * {
                                auto *s = static_cast<worker_start *>(p);
                                kovo_block_pool *pool = s->pool;
                                const unsigned w = s->worker;
                                delete s;
                                pool->worker_main(w);
                                return nullptr;
                              },
                              arg) != 0) {
      delete arg;
      break;
    }
    ++worker_count_;
  }
}

void kovo_block_pool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queued_ = 0;
  }
  work_cv_.notify_all();
  for (unsigned i = 0; i < worker_count_; ++i) pthread_join(workers_[i], nullptr);
  worker_count_ = 0;
  while (in_flight_count_ > 0) pop_front();
}

void kovo_block_pool::worker_main(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || queued_ > 0; });
    if (stopping_) return;
    kovo_block_job *job = in_flight_[(in_flight_head_ + in_flight_count_ - queued_) % limit_].get();
    --queued_;
    lock.unlock();
    codec_->compress(worker, *job);
    lock.lock();
    job->done = true;
    done_cv_.notify_all();
  }
}

std::unique_ptr<kovo_block_job> kovo_block_pool::take_job() {
  std::unique_ptr<kovo_block_job> job;
  if (spare_count_ > 0) {
    job = std::move(spare_[--spare_count_]);
  } else {
    job.reset(new (std::nothrow) kovo_block_job);
    if (job == nullptr) return job;
  }
  job->in.clear();
  job->dict.clear();
  job->out.clear();
  job->owner = nullptr;
  job->kind = 0;
  job->last = false;
  job->status = 0;
  job->crc = 0;
  job->done = false;
  return job;
}

void kovo_block_pool::submit(std::unique_ptr<kovo_block_job> job) {
  kovo_block_job *p = job.get();
  if (!started_) {
    const bool past_inline = submitted_++ >= inline_blocks_;
    if (submitted_bytes_ <= serial_bytes_) submitted_bytes_ += p->in.size();
    if (past_inline && (serial_bytes_ == 0 || submitted_bytes_ > serial_bytes_)) start_workers();
  }
  const size_t slot = (in_flight_head_ + in_flight_count_) % limit_;
  if (worker_count_ == 0) {
    codec_->compress(0, *p);
    p->done = true;
    in_flight_[slot] = std::move(job);
    ++in_flight_count_;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_[slot] = std::move(job);
    ++in_flight_count_;
    ++queued_;
  }
  work_cv_.notify_one();
}

kovo_block_job *kovo_block_pool::front(bool wait) {
  if (in_flight_count_ == 0) return nullptr;
  kovo_block_job *p = in_flight_[in_flight_head_].get();
  if (worker_count_ == 0) return p;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wait) return p->done ? p : nullptr;
  done_cv_.wait(lock, [p] { return p->done; });
  return p;
}

void kovo_block_pool::pop_front() {
  if (in_flight_count_ == 0) return;
  std::unique_ptr<kovo_block_job> job;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job = std::move(in_flight_[in_flight_head_]);
    in_flight_head_ = (in_flight_head_ + 1) % limit_;
    --in_flight_count_;
  }
  // Keep blocks for reuse; their buffers keep their capacity.
  if (spare_count_ < limit_ + 1) spare_[spare_count_++] = std::move(job);
}
