// The shared body of the block-parallel write stages.
#include "write/write_blocks.h"

#include <algorithm>
#include <cstring>

// The cap applies only to the automatic choice: option 100 gives 100 threads, while option 0 with
// 96 processors gives 64.
unsigned detail::write_stage_threads(unsigned option) {
  if (option != 0) return option;
  // More workers than this only add blocks in flight.
  return std::min(detail::available_cpus(), 64u);
}

bool kovo_write_blocks::open(kovo_block_codec *codec, unsigned threads, size_t block, size_t dict,
                             size_t out_size) {
  block_size = block;
  dict_size = dict;
  out_.reset(new (std::nothrow) unsigned char[out_size]);
  if (out_ == nullptr) return false;
  out_size_ = out_size;
  if (beside) pool_.set_beside();
  if (!pool_.start(codec, threads)) return false;
  filling_ = pool_.take_job();
  return filling_ != nullptr && filling_->in.reserve(block_size);
}

int kovo_write_failure::keep(struct kovo_write *a) {
  failed_ = true;
  errno_ = a->archive.kovo_error_number;
  const char *m = a->archive.error;
  // The terminating NUL is kept with the text, so a stored empty message has size 1 and `again`
  // can tell it from real text by `size() > 1`.
  if (m == nullptr || !message_.assign(m, std::strlen(m) + 1)) {
    message_.clear();
    lost_ = m != nullptr;
  }
  return KOVO_FATAL;
}

int kovo_write_failure::again(struct kovo_write *a) const {
  // An error already on the handle is left as it is.
  if (a->archive.error != nullptr) return KOVO_FATAL;
  if (message_.size() > 1)
    kovo_set_error(&a->archive, errno_, "%s", reinterpret_cast<const char *>(message_.data()));
  else if (lost_)
    return detail::out_of_memory(&a->archive);
  return KOVO_FATAL;
}

int kovo_write_blocks::fail(struct kovo_write *a) {
  // The workers stop before the error is kept; from then on `failed()` turns later calls away
  // before they reach the pool.
  pool_.stop();
  return failure_.keep(a);
}

int kovo_write_blocks::add(struct kovo_write *a, const void *buff, size_t length) {
  if (failure_.failed()) return failure_.again(a);
  const auto *p = static_cast<const unsigned char *>(buff);
  while (length > 0) {
    // With a block size of 100, adding 200 bytes submits one block and leaves the second full in
    // `filling_`; one more byte submits that one too.
    if (filling_->in.size() == block_size && submit(a, false) != KOVO_OK) return KOVO_FATAL;
    const size_t n = std::min(length, block_size - filling_->in.size());
    filling_->in.append(p, n); // within the capacity reserved
    total_in += static_cast<int64_t>(n);
    p += n;
    length -= n;
  }
  return KOVO_OK;
}

int kovo_write_blocks::submit(struct kovo_write *a, bool final) {
  std::unique_ptr<kovo_block_job> job = std::move(filling_);
  job->last = final;
  // `tail_` still holds the end of the previous block here, so it must be copied into this job
  // before the step below replaces it.
  bool ok = job->dict.assign(tail_.data(), tail_.size());
  if (ok && !final && dict_size > 0) {
    // The tail is taken before the job moves to the pool. It is cut to the block's own length when
    // `dict_size` is larger.
    const size_t keep = std::min(dict_size, job->in.size());
    ok = tail_.assign(job->in.data() + job->in.size() - keep, keep);
  }
  if (!ok) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return fail(a);
  }
  pool_.submit(std::move(job));
  sent_any_ = true;
  if (drain(a, false) != KOVO_OK) return KOVO_FATAL;
  // After the final block `filling_` stays null, so no more input may be added.
  if (final) return KOVO_OK;
  filling_ = pool_.take_job();
  if (filling_ == nullptr || !filling_->in.reserve(block_size)) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return fail(a);
  }
  return KOVO_OK;
}

// Writes out finished blocks in order: those already done, waiting only
// while the bound on blocks in flight is reached, or all of them.
int kovo_write_blocks::drain(struct kovo_write *a, bool all) {
  for (;;) {
    // Waiting on an empty pool is avoided when draining all, so the loop ends once `front` has no
    // job to give.
    const bool wait = all ? !pool_.empty() : pool_.full();
    kovo_block_job *job = pool_.front(wait);
    if (job == nullptr) return KOVO_OK;
    if (job->status != 0) {
      report(a, *job);
      return fail(a);
    }
    if (on_done != nullptr) on_done(stage, *job);
    if (append(a, job->out.data(), job->out.size()) != KOVO_OK) return KOVO_FATAL;
    // The job is released only after `append` has copied its output.
    pool_.pop_front();
  }
}

int kovo_write_blocks::finish_input(struct kovo_write *a, bool always_final) {
  if (failure_.failed()) return failure_.again(a);
  // An empty final block is skipped only when something was sent before and the caller does not
  // insist on one.
  if (!filling_->in.empty() || always_final || !sent_any_) {
    if (submit(a, true) != KOVO_OK) return KOVO_FATAL;
  }
  return drain(a, true);
}

int kovo_write_blocks::append(struct kovo_write *a, const void *buff, size_t length) {
  if (failure_.failed()) return failure_.again(a);
  const auto *p = static_cast<const unsigned char *>(buff);
  while (length > 0) {
    // A full buffer is sent only when more bytes follow, so `last_block` may find it completely
    // full.
    if (held_ == out_size_) {
      // What the client does not take stays at the front.
      const ssize_t n = detail::write_client_once(a, out_.get(), out_size_);
      if (n < 0) return fail(a);
      // If the client takes 4096 of 10240 bytes, 6144 stay held and the copy below has room for
      // 4096.
      held_ = out_size_ - static_cast<size_t>(n);
    }
    const size_t n = std::min(length, out_size_ - held_);
    std::memcpy(out_.get() + held_, p, n);
    held_ += n;
    p += n;
    length -= n;
  }
  return KOVO_OK;
}

int kovo_write_blocks::last_block(struct kovo_write *a) {
  if (failure_.failed()) return failure_.again(a);
  return detail::write_last_block(a, out_.get(), held_, out_size_);
}
