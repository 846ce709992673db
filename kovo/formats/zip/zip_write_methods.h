// The zip writer's stream methods: bzip2 (12), LZMA (14), zstd (93) and xz
// (95). Unlike deflate, whose blocks are compressed apart and joined, each
// of these makes one stream per entry: the encoder lives with the entry
// and takes its blocks one after another, each call on whatever worker
// runs the block (the writer submits an entry's next block only once the
// one before it is done).
//
// bzip2 and xz entries hold the whole .bz2 or .xz stream. An LZMA entry
// holds the encoder's version (2 bytes), the size of the properties (2
// bytes, little-endian), the 5 property bytes and raw LZMA1 data ending in
// the end-of-stream marker, which the entry's flag bit 1 announces. zstd
// entries hold one frame that records the entry's size.
#ifndef KOVO_ZIP_WRITE_METHODS_H_INCLUDED
#define KOVO_ZIP_WRITE_METHODS_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/core_pool.h"

namespace kovo_lib::detail::zip_write {

// Failure codes an encoder leaves in a block's status (never 0).
inline constexpr int kNoMemory = 1;
inline constexpr int kCodecFailed = 2;

struct method_info {
  const char *name; // the option's value
  unsigned method;  // the method number in the headers
  int min_level, max_level, default_level;
  uint16_t version_needed;
};

// The methods the option "compression" names, store and deflate included;
// null for a name it does not know.
const method_info *find_method(const char *name);
const method_info *method_by_number(unsigned method);

class stream_encoder {
 public:
  virtual ~stream_encoder() = default;
  // Appends the compression of `n` bytes at `in` to `out`, ending the
  // stream when `last`. 0, or kNoMemory / kCodecFailed.
  virtual int encode(const unsigned char *in, size_t n, bool last, kovo_bytes &out) = 0;
  // The codec's own code for the last failure, for the message.
  int code = 0;
};

// An encoder for a stream method at `level` for an entry of `size` bytes
// (dictionaries are cut down to what the entry needs). Null when memory ran
// out or the codec refused to start (`*status` says which).
std::unique_ptr<stream_encoder> make_encoder(unsigned method, int level, uint64_t size, int *status);

} // namespace kovo_lib::detail::zip_write

#endif // KOVO_ZIP_WRITE_METHODS_H_INCLUDED
