// Decoding beside the work: a filter of the read chain runs its `read` on a
// thread of its own, a bounded number of blocks ahead of its consumer, so
// decompression overlaps with parsing the archive and writing files.
//
// The filter keeps its place in the chain and its look-ahead window; only
// its operations change. Its decoder moves to a shadow record (the same
// upstream, data, name and code) whose `read` the thread calls; each block
// it produces is copied into a slot of a small queue, and the filter's new
// `read` hands the slots out in order. The thread is the only one touching
// the filters below, from its start until close. Errors the decoder sets
// while on the thread collect in a sink of their own and reach the handle
// only when the consumer reaches the failed read, so a corrupt stream
// still fails on the read that meets it, with its own message.
#include "core/core_pool.h"
#include "read/read_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

// Blocks the thread may run ahead of the consumer (decoders produce up to
// 64 KiB a block), in a ring of slots allocated as they are first filled.
constexpr size_t decode_depth = 16;
// The first blocks are decoded on the reader's thread: a small archive is
// read before a thread would pay off, and costs none.
constexpr int decode_inline_reads = 4;

struct decode_slot {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t length = 0;
};

struct decode_ahead {
  struct kovo_read_filter inner; // the decoder itself

  std::mutex mutex;
  std::condition_variable ready_cv; // a block or the end arrived
  std::condition_variable space_cv; // a slot came back, or stop
  decode_slot ring[decode_depth];
  size_t head = 0;      // the next ready slot
  size_t count = 0;     // ready slots from head on
  bool holding = false; // the consumer holds the slot before head
  int inline_reads = 0;
  bool started = false;
  bool threaded = false;
  bool stopping = false;
  bool finished = false; // the decoder returned 0 or failed
  ssize_t end_status = 0;
  kovo_error_sink sink;
  pthread_t thread{};
};

} // namespace

static void *decode_main(void *p) {
  auto *d = static_cast<decode_ahead *>(p);
  detail::error_sink = &d->sink;
  std::unique_lock<std::mutex> lock(d->mutex);
  for (;;) {
    d->space_cv.wait(lock, [d] { return d->stopping || d->count + (d->holding ? 1 : 0) < decode_depth; });
    if (d->stopping) break;
    // No one else touches this slot until it is counted as ready.
    decode_slot &slot = d->ring[(d->head + d->count) % decode_depth];
    lock.unlock();
    const void *block = nullptr;
    const ssize_t n = d->inner.ops->read(&d->inner, &block);
    bool ok = n > 0;
    if (ok) {
      if (slot.capacity < static_cast<size_t>(n)) {
        slot.data.reset(new (std::nothrow) char[static_cast<size_t>(n)]);
        slot.capacity = slot.data != nullptr ? static_cast<size_t>(n) : 0;
      }
      if (slot.data == nullptr) {
        kovo_set_error(&d->inner.archive->archive, ENOMEM, "Can't allocate data for decompression");
        ok = false;
      } else {
        std::memcpy(slot.data.get(), block, static_cast<size_t>(n));
        slot.length = static_cast<size_t>(n);
      }
    }
    lock.lock();
    if (!ok) {
      d->finished = true;
      d->end_status = n > 0 ? KOVO_FATAL : n;
      d->ready_cv.notify_all();
      break;
    }
    ++d->count;
    d->ready_cv.notify_all();
  }
  detail::error_sink = nullptr;
  return nullptr;
}

static ssize_t decode_read(struct kovo_read_filter *self, const void **buff) {
  auto *d = static_cast<decode_ahead *>(self->data);
  if (!d->started) {
    if (d->inline_reads < decode_inline_reads) {
      ++d->inline_reads;
      return d->inner.ops->read(&d->inner, buff);
    }
    // The block the last read gave is no longer in use: the thread may
    // let the decoder overwrite it.
    d->started = true;
    d->threaded = pthread_create(&d->thread, nullptr, decode_main, d) == 0;
  }
  // Without a thread the decoder simply runs here.
  if (!d->threaded) return d->inner.ops->read(&d->inner, buff);

  std::unique_lock<std::mutex> lock(d->mutex);
  if (d->holding) {
    d->holding = false;
    d->space_cv.notify_one();
  }
  if (d->count == 0 && !d->finished && self->archive->flush_kovo_extract != nullptr) {
    // About to wait: the files extracted so far go to the workers first.
    lock.unlock();
    self->archive->flush_kovo_extract(self->archive);
    lock.lock();
  }
  d->ready_cv.wait(lock, [d] { return d->count > 0 || d->finished; });
  if (d->count > 0) {
    decode_slot &slot = d->ring[d->head];
    d->head = (d->head + 1) % decode_depth;
    --d->count;
    d->holding = true;
    *buff = slot.data.get();
    return static_cast<ssize_t>(slot.length);
  }
  *buff = nullptr;
  if (d->end_status < 0 && d->sink.set) {
    // The thread is done with the sink once it has finished.
    struct kovo *a = &self->archive->archive;
    d->sink.set = false;
    if (!d->sink.message.ok())
      detail::out_of_memory(a);
    else if (d->sink.message.length > 0)
      kovo_set_error(a, d->sink.number, "%s", d->sink.message.s);
    else
      a->kovo_error_number = d->sink.number;
  }
  return d->end_status;
}

static int decode_close(struct kovo_read_filter *self) {
  auto *d = static_cast<decode_ahead *>(self->data);
  if (d->threaded) {
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      d->stopping = true;
    }
    d->space_cv.notify_all();
    pthread_join(d->thread, nullptr);
    d->threaded = false;
  }
  int r = KOVO_OK;
  if (d->inner.ops->close != nullptr) r = d->inner.ops->close(&d->inner);
  std::free(d->inner.buffer);
  delete d;
  self->data = nullptr;
  return r;
}

unsigned detail::read_filter_threads(struct kovo_read *a, const char *name) {
  unsigned threads = 0;
  if (a->decode_options.s == nullptr || a->decode_options.length == 0) return threads;
  const char *p = a->decode_options.s;
  char key[64];
  char val[64];
  for (;;) {
    const int n = detail::parse_options(p, name, sizeof(key), key, sizeof(val), val);
    if (n <= 0) break;
    if (std::strcmp(key, "threads") == 0) {
      const unsigned t = detail::parse_threads(val);
      if (t != 0) threads = t;
    }
    p += n;
  }
  return threads;
}

int detail::read_decode_beside(struct kovo_read_filter *f) {
  // A decoder that can skip by itself keeps doing so on the reader's thread.
  if (f->ops == nullptr || f->ops->skip != nullptr || f->ops->read == nullptr) return KOVO_OK;
  // The rpm filter passes its input through in place and uudecoding is
  // cheap: a thread would only add a copy.
  if (f->code == KOVO_COMPRESSION_RPM || f->code == KOVO_COMPRESSION_UU) return KOVO_OK;
  const unsigned threads = detail::read_filter_threads(f->archive, f->name);
  if (threads == 1 || (threads == 0 && detail::available_cpus() < 2)) return KOVO_OK;
  auto *d = new (std::nothrow) decode_ahead;
  if (d == nullptr) return KOVO_OK; // the decoder simply stays where it is
  d->inner = *f;
  d->inner.buffer = nullptr;
  d->inner.buffer_size = 0;
  f->data = d;
  static constexpr kovo_read_filter_ops decode_ops = {.read = decode_read, .close = decode_close};
  f->ops = &decode_ops;
  return KOVO_OK;
}
