// Raw deflate of one block of a block stage on a worker's stream.
#include "filters/write/deflate_blocks.h"

#include <new>

// Keeps one zlib stream per worker slot, started when first needed and reset for later blocks, so
// allocate must succeed before deflate_block runs; slots still null are skipped when the streams
// are ended.
kovo_deflate_streams::~kovo_deflate_streams() {
  for (unsigned i = 0; i < count; ++i)
    if (streams[i] != nullptr) deflateEnd(streams[i].get());
}

bool kovo_deflate_streams::allocate(unsigned workers) {
  streams.reset(new (std::nothrow) std::unique_ptr<z_stream>[workers]);
  count = streams != nullptr ? workers : 0;
  return streams != nullptr;
}

int kovo_deflate_streams::start(int level, std::unique_ptr<z_stream> &s) {
  s.reset(new (std::nothrow) z_stream{});
  if (s == nullptr) return Z_MEM_ERROR;
  const int ret = deflateInit2(s.get(), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // An emptied slot keeps deflateEnd off a stream that never started and lets the next
  // deflate_block try again.
  if (ret != Z_OK) s.reset();
  return ret;
}

int kovo_deflate_streams::deflate_block(unsigned worker, kovo_block_job &job) {
  std::unique_ptr<z_stream> &s = streams[worker];
  int ret = s == nullptr ? start(level, s) : deflateReset(s.get());
  // deflateReset drops the previous dictionary, so each block sets its own before any input.
  if (ret == Z_OK && !job.dict.empty())
    ret = deflateSetDictionary(s.get(), job.dict.data(), static_cast<uInt>(job.dict.size()));
  if (ret != Z_OK) return ret;
  if (!job.out.resize(deflateBound(s.get(), job.in.size()) + 64)) return Z_MEM_ERROR;
  s->next_in = job.in.data();
  s->avail_in = static_cast<uInt>(job.in.size());
  s->next_out = job.out.data();
  s->avail_out = static_cast<uInt>(job.out.size());
  const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    ret = deflate(s.get(), flush);
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return ret;
    // A sync flush is complete once deflate leaves room in the output.
    if (!job.last && s->avail_out > 0 && s->avail_in == 0) break;
    if (s->avail_out == 0) {
      const size_t used = job.out.size();
      if (!job.out.resize(used * 2)) return Z_MEM_ERROR;
      // Growing may move the buffer, so the pointer is taken afresh: 1000 full bytes become 2000,
      // and output resumes at offset 1000.
      s->next_out = job.out.data() + used;
      s->avail_out = static_cast<uInt>(job.out.size() - used);
    } else if (ret == Z_BUF_ERROR) {
      return ret;
    }
  }
  // avail_out counts the unused tail: 2000 bytes with 300 left are cut to 1700.
  job.out.resize(job.out.size() - s->avail_out);
  return Z_OK;
}
