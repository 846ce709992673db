// Raw deflate of the blocks of a block stage (gzip, and the entries of the
// zip writer), one zlib stream per worker.
//
// A block is deflated after its dictionary (the 32 KiB of the same stream
// before it) and ends on a byte boundary with a sync flush, or ends the
// stream when it is the last; the blocks of one stream joined in order are
// one ordinary deflate stream, whatever thread made each of them.
#ifndef KOVO_DEFLATE_BLOCKS_H_INCLUDED
#define KOVO_DEFLATE_BLOCKS_H_INCLUDED

#include <memory>
#include <zlib.h>

#include "core/core_pool.h"

struct kovo_deflate_streams {
  kovo_deflate_streams() = default;
  kovo_deflate_streams(const kovo_deflate_streams &) = delete;
  kovo_deflate_streams &operator=(const kovo_deflate_streams &) = delete;
  ~kovo_deflate_streams();

  // Room for one stream per worker, started on first use. False when
  // memory ran out.
  bool allocate(unsigned workers);
  // A raw deflate stream at `level`: Z_OK or zlib's failure.
  static int start(int level, std::unique_ptr<z_stream> &s);
  // Deflates job.in after job.dict into job.out (replacing what it held),
  // on the stream of `worker`. Z_OK, or zlib's failure (Z_MEM_ERROR also
  // when the output could not grow).
  int deflate_block(unsigned worker, kovo_block_job &job);

  int level = Z_DEFAULT_COMPRESSION;
  std::unique_ptr<std::unique_ptr<z_stream>[]> streams; // one per worker
  unsigned count = 0;
};

#endif // KOVO_DEFLATE_BLOCKS_H_INCLUDED
