// A small single-stream lzma decoder interface for the lzma read filter and
// xar contents: the "alone" form, one properties byte, a 32-bit dictionary
// size and a 64-bit uncompressed size (all ones when unknown), then the
// range-coded data. It is implemented with liblzma's lzma_alone decoder.
//
// The caller owns the stream record and fills the windows; the decoder
// advances next_in/next_out, shrinks avail_in/avail_out and counts the
// totals. lzmadec_end must be called after a successful lzmadec_init, even
// when decoding failed.
#ifndef KOVO_LZMADEC_H_INCLUDED
#define KOVO_LZMADEC_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>

struct lzmadec_stream {
  const unsigned char *next_in;
  size_t avail_in;
  uint64_t total_in;
  unsigned char *next_out;
  size_t avail_out;
  uint64_t total_out;
  void *state; // decoder's own; null before init and after end
};

// Results of the calls below.
inline constexpr int LZMADEC_OK = 0;         // progress, or nothing to do yet
inline constexpr int LZMADEC_STREAM_END = 1; // the stream's end was decoded
inline constexpr int LZMADEC_PROGRAMMER_ERROR = -1;
inline constexpr int LZMADEC_HEADER_ERROR = -2; // the 13-byte header is not valid
inline constexpr int LZMADEC_DATA_ERROR = -3;   // the compressed data is corrupt
inline constexpr int LZMADEC_MEM_ERROR = -4;    // out of memory, or over the memory limit
inline constexpr int LZMADEC_BUF_ERROR = -5;    // the input ended before the stream

// The most memory a stream may make the decoder take: enough for the
// largest dictionary the lzma filter's bid accepts (128 MiB) and the
// decoder's tables. The header's dictionary size is checked against it
// before anything is allocated.
inline constexpr uint64_t lzmadec_memlimit = (uint64_t{1} << 27) + (uint64_t{1} << 22);

namespace kovo_lib::detail {
// Prepares `strm` for decoding. Consumes no input; if the header (13 bytes)
// is already in the input window it is checked here, so that a bad header
// or a dictionary over the memory limit is reported at once
// (LZMADEC_HEADER_ERROR, LZMADEC_MEM_ERROR).
int lzmadec_init(lzmadec_stream *strm);
// Decodes from the input window into the output window. `finish` says that
// no input follows the current window: a stream that cannot end with what
// it holds gives LZMADEC_BUF_ERROR.
int lzmadec_decode(lzmadec_stream *strm, int finish);
// Releases the decoder. LZMADEC_OK.
int lzmadec_end(lzmadec_stream *strm);
} // namespace kovo_lib::detail

#endif // KOVO_LZMADEC_H_INCLUDED
