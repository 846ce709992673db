// bzip2 read filter: one or more bzip2 streams, decoded by libbz2 as one
// byte stream. Parallel compressors (pbzip2, lbzip2) write one stream per
// chunk, so each stream end is followed by a fresh bid: a further stream is
// decoded, anything else (zero padding, junk, a short tail) ends the data.
//
// libbz2 checks every block's CRC and the stream CRC itself; a mismatch
// comes back as a data error.
//
// With several threads ("threads" addressed to bzip2 or to no module, by
// default the processors the process may use; 1 keeps the serial decoder)
// the blocks of a stream are decoded on worker threads. Blocks are
// bit-packed: the reader finds each block by its 48-bit magic, cuts the
// bits up to the next block or end magic, and gives a worker a small stream
// of its own around them ("BZh" and the level, the block's bits shifted to
// a byte boundary, the end magic and the block's CRC as the stream CRC).
// The magic may also turn up by chance inside compressed data: a piece cut
// there fails to decode, or does not end exactly at its last bit, and is
// joined with the next one and decoded again, so a false match never
// changes the output. The stream CRC is checked against the blocks' CRCs
// combined in order. A block that no join makes whole is corrupt or cut
// off: from there the rest of the stream goes through one decoder on the
// reader's thread, as serial decoding would, so the same bytes come out
// before the same error.

#include "kovo.h"
#include "core/core_pool.h"
#include "core/core_raii.h"
#include "core/core.h"
#include "read/read_private.h"

#include <bzlib.h>

#include <algorithm>
#include <memory>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The smallest complete stream: "BZh", the block size digit, the
// end-of-stream signature and its 32-bit CRC.
constexpr size_t kMinStream = 14;
constexpr unsigned char kBlockMagic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
constexpr unsigned char kEndMagic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
constexpr size_t kOutBlockSize = 64 * 1024;

struct parallel_state;

} // namespace

static ssize_t parallel_read(struct kovo_read_filter *, const void **);
static parallel_state *parallel_new(struct kovo_read_filter *, unsigned threads);
static void parallel_free(parallel_state *);

namespace {

struct private_data {
  bz_stream stream{};
  std::unique_ptr<char[]> out_block;
  size_t out_block_size = 0;
  char valid = 0;
  char eof = 0;
  // Null: the serial decoder. Declared last, so that every worker has
  // stopped before the rest of the state goes.
  detail::c_ptr<parallel_state, parallel_free> parallel;
};

} // namespace

static int bzip2_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int bzip2_init(struct kovo_read_filter *);
static ssize_t bzip2_read(struct kovo_read_filter *, const void **);
static int bzip2_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops bzip2_filter_ops = {.read = bzip2_read, .close = bzip2_close};
static constexpr kovo_read_filter_ops bzip2_parallel_ops = {.read = parallel_read, .close = bzip2_close};
static int bzip2_free(struct kovo_read_filter_bidder *) { return KOVO_OK; }

static constexpr kovo_read_bidder_ops bzip2_bidder_ops = {
    .bid = bzip2_bid,
    .init = bzip2_init,
    .free = bzip2_free,
};

int kovo_read_support_compression_bzip2(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_bzip2");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  return detail::read_register_bidder(a, bzip2_bidder_ops, nullptr);
}

static int bzip2_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(upstream, kMinStream, nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  if (std::memcmp(p, "BZh", 3) != 0) return 0;
  bits += 24;
  if (p[3] < '1' || p[3] > '9') return 0;
  bits += 5;
  if (std::memcmp(p + 4, kBlockMagic, 6) != 0 && std::memcmp(p + 4, kEndMagic, 6) != 0) return 0;
  bits += 48;
  return bits;
}

static int bzip2_init(struct kovo_read_filter *self) {
  // One decoder for the level digit must fit the reader's memory limit,
  // and the threads are as many as fit.
  const auto *head =
      static_cast<const unsigned char *>(detail::read_filter_ahead(self->upstream, 4, nullptr));
  const uint64_t need = detail::bzip2_decoder_memory(head != nullptr ? head[3] - '0' : 9u);
  if (detail::read_check_memory(self->archive, "bzip2 decoder", need) != KOVO_OK) return KOVO_FATAL;
  auto *state = new (std::nothrow) private_data;
  if (state != nullptr) state->out_block.reset(new (std::nothrow) char[kOutBlockSize]);
  if (state == nullptr || state->out_block == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for bzip2 decompression");
    return KOVO_FATAL;
  }
  self->data = state;
  self->code = KOVO_COMPRESSION_BZIP2;
  self->name = "bzip2";
  self->ops = &bzip2_filter_ops;
  state->out_block_size = kOutBlockSize;
  unsigned threads = detail::read_filter_threads(self->archive, "bzip2");
  if (threads == 0) threads = detail::available_cpus();
  if (const int64_t limit = detail::read_limit(self->archive, KOVO_LIMIT_MEMORY);
      limit >= 0 && threads > static_cast<uint64_t>(limit) / need)
    threads = static_cast<unsigned>(static_cast<uint64_t>(limit) / need);
  if (threads > 1) {
    // Without the memory for it the serial decoder does the work.
    state->parallel.reset(parallel_new(self, threads));
    if (state->parallel != nullptr) self->ops = &bzip2_parallel_ops;
  }
  return KOVO_OK;
}

// Starts a libbz2 decoder on a fresh record; the small-memory algorithm,
// which needs about half as much, when memory is short.
static int open_decoder(bz_stream &s) {
  s = bz_stream{};
  const int ret = BZ2_bzDecompressInit(&s, 0, 0);
  if (ret != BZ_MEM_ERROR) return ret;
  s = bz_stream{};
  return BZ2_bzDecompressInit(&s, 0, 1);
}

// Opens the decompressor for the stream at the head of the upstream.
static int start_stream(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  // Keep the output window across the reset of the record.
  char *const next_out = state->stream.next_out;
  const unsigned avail_out = state->stream.avail_out;
  const int ret = open_decoder(state->stream);
  if (ret != BZ_OK) {
    int err = KOVO_ERRNO_MISC;
    const char *detail = nullptr;
    switch (ret) {
    case BZ_PARAM_ERROR:
      detail = "invalid setup parameter";
      break;
    case BZ_MEM_ERROR:
      err = ENOMEM;
      detail = "out of memory";
      break;
    case BZ_CONFIG_ERROR:
      detail = "mis-compiled library";
      break;
    }
    kovo_set_error(a, err, "Internal error initializing decompressor%s%s", detail == nullptr ? "" : ": ",
                   detail == nullptr ? "" : detail);
    return KOVO_FATAL;
  }
  state->stream.next_out = next_out;
  state->stream.avail_out = avail_out;
  state->valid = 1;
  return KOVO_OK;
}

static ssize_t bzip2_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  struct kovo *a = &self->archive->archive;
  bz_stream &s = state->stream;

  if (state->eof) {
    *p = nullptr;
    return 0;
  }
  s.next_out = state->out_block.get();
  s.avail_out = static_cast<unsigned>(state->out_block_size);
  for (;;) {
    if (!state->valid) {
      // Another stream may follow. The bid below cannot tell a failed
      // upstream from the end of the input, which would end the data
      // quietly, so a failure is taken here first.
      ssize_t avail = 0;
      if (detail::read_filter_ahead(self->upstream, kMinStream, &avail) == nullptr && avail < 0)
        return KOVO_FATAL; // the upstream set the message
      if (bzip2_bid(self->bidder, self->upstream) == 0) {
        state->eof = 1;
        const size_t produced = state->out_block_size - s.avail_out;
        *p = produced == 0 ? nullptr : state->out_block.get();
        return static_cast<ssize_t>(produced);
      }
      const int r = start_stream(self);
      if (r != KOVO_OK) return r;
    }
    ssize_t avail_in = 0;
    const void *in = detail::read_filter_ahead(self->upstream, 1, &avail_in);
    if (in == nullptr) {
      // Keep the upstream's message if it failed; name the truncation if the
      // input simply ended inside the stream.
      if (avail_in >= 0) kovo_set_error(a, KOVO_ERRNO_MISC, "Truncated bzip2 input");
      return KOVO_FATAL;
    }
    const unsigned in_chunk =
        static_cast<size_t>(avail_in) < UINT32_MAX ? static_cast<unsigned>(avail_in) : UINT32_MAX;
    const unsigned out_before = s.avail_out;
    s.next_in = static_cast<char *>(const_cast<void *>(in));
    s.avail_in = in_chunk;
    const int ret = BZ2_bzDecompress(&s);
    const unsigned used = in_chunk - s.avail_in;
    detail::read_filter_consume(self->upstream, used);
    switch (ret) {
    case BZ_STREAM_END:
      state->valid = 0;
      if (BZ2_bzDecompressEnd(&s) != BZ_OK) {
        kovo_set_error(a, KOVO_ERRNO_MISC, "Failed to clean up decompressor");
        return KOVO_FATAL;
      }
      [[fallthrough]];
    case BZ_OK:
      if (s.avail_out == 0) {
        *p = state->out_block.get();
        return static_cast<ssize_t>(state->out_block_size);
      }
      if (ret == BZ_OK && used == 0 && s.avail_out == out_before) {
        // With input and room libbz2 always moves; standing still would
        // loop for ever.
        kovo_set_error(a, KOVO_ERRNO_MISC, "bzip decompression failed");
        return KOVO_FATAL;
      }
      break;
    default:
      kovo_set_error(a, KOVO_ERRNO_MISC, "bzip decompression failed");
      return KOVO_FATAL;
    }
  }
}

static int bzip2_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  int ret = KOVO_OK;
  if (state == nullptr) return ret;
  if (state->valid && BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
    kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Failed to clean up decompressor");
    ret = KOVO_FATAL;
  }
  delete state;
  self->data = nullptr;
  return ret;
}

// ---- block-parallel decoding ----

// Decodes the small stream in job.in (on a worker thread).
static void decode_piece(kovo_block_job &job);

namespace {

constexpr uint64_t kBlockMagicBits = 0x314159265359ull;
constexpr uint64_t kEndMagicBits = 0x177245385090ull;
constexpr uint64_t kMagicMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kNoBit = UINT64_MAX;
// The longest a real block's compressed bits can be: up to 900,000 symbols
// of at most 20 bits, up to 32,767 selectors and six coding tables, with
// room to spare. A piece longer than that without a magic is no block.
constexpr size_t kMaxPieceBytes = 3 * 1024 * 1024;
// Decoded bytes a worker keeps of one block. A block can decode to about
// 45 MB (the first stage codes runs of up to 255 repeats in 5 bytes); a
// larger one is only checked by the worker and then decoded again, in
// 64 KiB steps, on the reader's thread.
constexpr size_t kMaxBlockOut = 4 * 1024 * 1024;
// Pieces a failed one is joined with at most. A chance match is rare (one
// in 2^47 bit positions): more than a few in one block do not happen in
// real data, and a crafted input of magics alone must not cost a decode for
// every pair of them. Past the bound the rest of the stream is decoded on
// the reader's thread, which in such a valid stream would take its stream
// CRC for wrong: a failure, never wrong data.
constexpr unsigned kMaxJoins = 16;
// Shifted input handed to the reader's own decoder at a time.
constexpr size_t kFeedChunk = 64 * 1024;
// Blocks in flight per worker; the first two blocks are decoded at once on
// the reader's thread, so an input of one or two blocks starts no thread.
constexpr unsigned kBlocksPerThread = 2;
constexpr unsigned kInlineBlocks = 2;

// For each byte value, the shifts (bit k: block magic, bit 8 + k: end
// magic) at which a magic starting k bits into the byte before would have
// that value as its second byte. Every shift puts a whole magic byte there,
// so most positions are rejected by one look-up.
struct magic_filter {
  uint16_t shifts[256];
};
constexpr magic_filter make_magic_filter() {
  magic_filter f{};
  for (int k = 0; k < 8; ++k) {
    f.shifts[(kBlockMagicBits >> (32 + k)) & 0xff] |= static_cast<uint16_t>(1u << k);
    f.shifts[(kEndMagicBits >> (32 + k)) & 0xff] |= static_cast<uint16_t>(1u << (8 + k));
  }
  return f;
}
constexpr magic_filter kMagicFilter = make_magic_filter();

// Result codes a worker leaves in a piece's job.
enum : int {
  kPieceOk = 0,    // decoded, ending exactly at the piece's last bit
  kPieceBad = 1,   // not one whole block
  kPieceLarge = 2, // a whole block, but too large to keep: decode it again
  kPieceNoMem = 3,
};

struct piece_codec final : kovo_block_codec {
  void compress(unsigned, kovo_block_job &job) override { decode_piece(job); }
};

enum class item_kind : uint8_t {
  block,      // a piece from a block magic to the next magic, its job in the pool
  stream_end, // the end magic and stored stream CRC
  tail,       // from a block boundary on, for the reader's own decoder
  data_end,   // no further stream; `failed`: the input failed there
};

struct item {
  item_kind kind;
  bool failed;
  char level;
  uint32_t crc;   // block: its CRC; stream_end: the stored stream CRC
  uint64_t start; // bit position of the magic (tail: of the first bit)
  uint64_t end;   // block: bit after the piece
};

enum class scan_state : uint8_t { between, in_stream, at_end, done };

struct parallel_state {
  struct kovo_read_filter *self = nullptr;
  piece_codec codec;
  kovo_block_pool pool; // declared after the codec: stops first

  // Compressed input taken from the upstream: bytes from in_base on.
  kovo_bytes in;
  uint64_t in_base = 0;
  bool in_eof = false;
  bool in_failed = false; // the upstream failed after the bytes in `in`
  int fail_number = 0;
  struct kovo_string fail_message;

  // Pieces found and not yet delivered, in input order; each block item
  // has the next job of the pool.
  std::unique_ptr<item[]> ring;
  size_t ring_cap = 0;
  size_t ring_head = 0;
  size_t ring_count = 0;

  // The splitter.
  scan_state scan = scan_state::between;
  uint64_t scan_byte = 0; // between: where the next stream may start
  uint64_t scan_last = 0; // in_stream: the magic that starts the open piece
  uint64_t scan_at = 0;   // in_stream: the next bit to look for a magic; at_end: the end magic
  char scan_level = '9';
  uint64_t pin_bit = kNoBit; // input kept for a join in progress

  // Delivery.
  uint32_t combined = 0;
  const unsigned char *cur = nullptr;
  size_t cur_len = 0;
  size_t cur_pos = 0;
  bool holding_front = false; // `cur` or the decoder uses the pool's oldest job
  kovo_block_job join_job;

  // The reader's own decoder: a large block's small stream (`job` set), or
  // the rest of a stream from a block boundary, shifted as it is fed.
  bool dec_active = false;
  bz_stream dec{};
  kovo_block_job *dec_job = nullptr;
  uint32_t dec_crc = 0;
  uint64_t dec_start = 0; // rest of a stream: its first bit
  uint64_t feed_bit = 0;  // the next input bit to shift into `feed`
  uint64_t feed_chunk_bit = 0;
  char dec_level = '9';
  bool feed_header = false;
  kovo_bytes feed;

  bool failed = false; // a failure was reported; later reads repeat it
  int error_number = 0;
  struct kovo_string error_message;

  ~parallel_state() {
    pool.stop();
    if (dec_active) BZ2_bzDecompressEnd(&dec);
  }
};

} // namespace

// Decodes the small stream in job.in.
static void decode_piece(kovo_block_job &job) {
  bz_stream s;
  int ret = open_decoder(s);
  if (ret != BZ_OK) {
    job.status = ret == BZ_MEM_ERROR ? kPieceNoMem : kPieceBad;
    return;
  }
  s.next_in = reinterpret_cast<char *>(job.in.data());
  s.avail_in = static_cast<unsigned>(job.in.size());
  size_t produced = 0;
  bool large = false;
  char discard[16384];
  job.status = kPieceBad;
  for (;;) {
    if (!large && produced == job.out.size()) {
      // Room for the most a worker keeps, at once: only what the block
      // fills is touched, and nothing is copied as it grows.
      if (produced >= kMaxBlockOut) {
        large = true;
      } else if (!job.out.resize(kMaxBlockOut)) {
        job.status = kPieceNoMem;
        break;
      }
    }
    if (large) {
      s.next_out = discard;
      s.avail_out = sizeof(discard);
    } else {
      s.next_out = reinterpret_cast<char *>(job.out.data() + produced);
      s.avail_out = static_cast<unsigned>(job.out.size() - produced);
    }
    const unsigned room = s.avail_out;
    ret = BZ2_bzDecompress(&s);
    if (!large) produced += room - s.avail_out;
    if (ret == BZ_STREAM_END) {
      if (s.avail_in == 0) job.status = large ? kPieceLarge : kPieceOk;
      break;
    }
    // Short of memory the piece says nothing about the data.
    if (ret == BZ_MEM_ERROR) {
      job.status = kPieceNoMem;
      break;
    }
    // Out of input before the end: the piece is cut short.
    if (ret != BZ_OK || (s.avail_in == 0 && s.avail_out != 0)) break;
  }
  BZ2_bzDecompressEnd(&s);
  job.out.resize(large ? 0 : produced);
}

// Test hook: when non-zero, every multiple of it (in bits) is also taken
// for a magic, a block magic at even multiples and an end magic at odd
// ones, as a chance match inside compressed data would be.
uint64_t detail::bzip2_false_magic_every = 0;

uint64_t detail::bzip2_find_magic(const unsigned char *p, uint64_t nbits, uint64_t from, bool *end) {
  const uint64_t nbytes = (nbits + 7) / 8;
  uint64_t planted = kNoBit;
  if (const uint64_t every = detail::bzip2_false_magic_every; every != 0) {
    planted = (from + every - 1) / every * every;
    if (planted + 48 > nbits) planted = kNoBit;
  }
  for (uint64_t b = from / 8; b + 1 < nbytes; ++b) {
    if (8 * b + 48 > nbits || (planted != kNoBit && 8 * b >= planted + 8)) break;
    const unsigned m = kMagicFilter.shifts[p[b + 1]];
    if (m == 0 && planted / 8 != b) continue;
    uint64_t w = 0;
    for (uint64_t i = 0; i < 8; ++i) w = (w << 8) | (b + i < nbytes ? p[b + i] : 0);
    for (unsigned k = 0; k < 8; ++k) {
      const uint64_t bit = 8 * b + k;
      if (bit < from) continue;
      if (bit + 48 > nbits) return kNoBit;
      if (bit == planted) {
        *end = (bit / detail::bzip2_false_magic_every) % 2 == 1;
        return bit;
      }
      const uint64_t v = (w >> (16 - k)) & kMagicMask;
      if (((m >> k) & 1) != 0 && v == kBlockMagicBits) {
        *end = false;
        return bit;
      }
      if (((m >> (8 + k)) & 1) != 0 && v == kEndMagicBits) {
        *end = true;
        return bit;
      }
    }
  }
  return planted;
}

static uint64_t in_end_bit(const parallel_state *P) { return 8 * (P->in_base + P->in.size()); }
static bool input_ended(const parallel_state *P) { return P->in_eof || P->in_failed; }

// Up to 48 bits from absolute bit `at`; bits past the input read as 0.
static uint64_t get_bits(const parallel_state *P, uint64_t at, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    const uint64_t bit = at + i;
    unsigned b = 0;
    if (bit >= 8 * P->in_base && bit < in_end_bit(P)) {
      const uint64_t rel = bit - 8 * P->in_base;
      b = (P->in.data()[rel / 8] >> (7 - rel % 8)) & 1;
    }
    v = (v << 1) | b;
  }
  return v;
}

// `n` bytes of the input from absolute bit `at` on, shifted to a byte
// boundary; the bits read must lie in the input.
static void copy_bits(const parallel_state *P, uint64_t at, size_t n, unsigned char *dst) {
  const uint64_t rel = at - 8 * P->in_base;
  const unsigned char *src = P->in.data() + rel / 8;
  const unsigned sh = rel % 8;
  if (sh == 0) {
    std::memcpy(dst, src, n);
    return;
  }
  // With a shift every output byte takes bits of two input bytes, and the
  // last bit read lies in the byte after the last whole one.
  for (size_t i = 0; i < n; ++i)
    dst[i] = static_cast<unsigned char>((src[i] << sh) | (src[i + 1] >> (8 - sh)));
}

static void put_bits(unsigned char *p, uint64_t &pos, uint64_t v, unsigned n) {
  for (unsigned i = n; i-- > 0; ++pos)
    if (((v >> i) & 1) != 0) p[pos / 8] = static_cast<unsigned char>(p[pos / 8] | (0x80u >> (pos % 8)));
}

// The small stream around the piece [start, end) of a stream of `level`.
static bool build_piece(const parallel_state *P, uint64_t start, uint64_t end, char level, uint32_t crc,
                        kovo_bytes &out) {
  const uint64_t nbits = end - start;
  const size_t size = 4 + static_cast<size_t>((nbits + 80 + 7) / 8);
  if (!out.resize(size)) return false;
  unsigned char *p = out.data();
  std::memset(p, 0, size);
  p[0] = 'B';
  p[1] = 'Z';
  p[2] = 'h';
  p[3] = static_cast<unsigned char>(level);
  const size_t whole = static_cast<size_t>(nbits / 8);
  copy_bits(P, start, whole, p + 4);
  uint64_t pos = 32 + 8 * static_cast<uint64_t>(whole);
  put_bits(p, pos, get_bits(P, start + 8 * whole, static_cast<unsigned>(nbits % 8)),
           static_cast<unsigned>(nbits % 8));
  put_bits(p, pos, kEndMagicBits, 48);
  put_bits(p, pos, crc, 32);
  return true;
}

// The first input bit anything still needs.
static uint64_t keep_bit(const parallel_state *P) {
  uint64_t keep = P->pin_bit;
  if (P->ring_count > 0) keep = std::min(keep, P->ring[P->ring_head].start);
  switch (P->scan) {
  case scan_state::between:
    keep = std::min(keep, 8 * P->scan_byte);
    break;
  case scan_state::in_stream:
    keep = std::min(keep, P->scan_last);
    break;
  case scan_state::at_end:
    keep = std::min(keep, P->scan_at);
    break;
  case scan_state::done:
    break;
  }
  // The end of a stream is found again a little before the decoder's place.
  if (P->dec_active && P->dec_job == nullptr)
    keep = std::min(keep, P->feed_chunk_bit - std::min<uint64_t>(P->feed_chunk_bit, 128));
  return keep;
}

// Takes one more piece of input from the upstream. An upstream failure is
// kept, with its message, until the data before it has been delivered.
static int fill(parallel_state *P) {
  struct kovo_read_filter *self = P->self;
  if (input_ended(P)) return KOVO_OK;
  // Drop what nothing needs any more once it is worth the move.
  const uint64_t keep = std::min(keep_bit(P) / 8, P->in_base + P->in.size());
  const size_t drop = static_cast<size_t>(keep - P->in_base);
  if (drop > 0 && drop >= P->in.size() / 2) {
    std::memmove(P->in.data(), P->in.data() + drop, P->in.size() - drop);
    P->in.resize(P->in.size() - drop);
    P->in_base += drop;
  }
  // The upstream's message on failure goes to this thread's sink or to
  // the handle, after what they hold: it is taken out and they are left as
  // they were.
  struct kovo *a = &self->archive->archive;
  kovo_error_sink *const sink = detail::error_sink;
  struct kovo_string *const record = sink != nullptr ? &sink->message : &a->error_string;
  const size_t prior_length = record->length;
  const int prior_number = sink != nullptr ? sink->number : a->kovo_error_number;
  const bool prior_set = sink != nullptr && sink->set;
  const bool prior_error = a->error != nullptr;
  ssize_t avail = 0;
  const void *q = detail::read_filter_ahead(self->upstream, 1, &avail);
  if (q == nullptr) {
    if (avail >= 0) {
      P->in_eof = true;
      return KOVO_OK;
    }
    P->in_failed = true;
    P->fail_number = sink != nullptr ? sink->number : a->kovo_error_number;
    if (record->length > prior_length) detail::strcat(&P->fail_message, record->s + prior_length);
    record->length = prior_length;
    if (record->s != nullptr) record->s[prior_length] = '\0';
    if (sink != nullptr) {
      sink->number = prior_number;
      sink->set = prior_set;
    } else {
      a->kovo_error_number = prior_number;
      // The text may have moved as it grew.
      a->error = prior_error ? record->s : nullptr;
    }
    return KOVO_OK;
  }
  // Failures here are reported by the caller.
  if (!P->in.append(q, static_cast<size_t>(avail))) return KOVO_FATAL;
  detail::read_filter_consume(self->upstream, avail);
  return KOVO_OK;
}

// Records and reports a failure; later reads report it again.
static ssize_t fail(parallel_state *P, int number, const char *message) {
  P->failed = true;
  P->error_number = number;
  P->error_message.length = 0;
  if (message != nullptr && *message != '\0') detail::strcat(&P->error_message, message);
  struct kovo *a = &P->self->archive->archive;
  if (P->error_message.length > 0)
    kovo_set_error(a, number, "%s", P->error_message.s);
  else
    a->kovo_error_number = number;
  return KOVO_FATAL;
}
static ssize_t fail_data(parallel_state *P) { return fail(P, KOVO_ERRNO_MISC, "bzip decompression failed"); }
static ssize_t fail_nomem(parallel_state *P) {
  return fail(P, ENOMEM, "Can't allocate data for bzip2 decompression");
}
// The input ended inside a stream: the upstream's failure, or a cut.
static ssize_t fail_input(parallel_state *P) {
  if (P->in_failed) return fail(P, P->fail_number, P->fail_message.length > 0 ? P->fail_message.s : nullptr);
  return fail(P, KOVO_ERRNO_MISC, "Truncated bzip2 input");
}

static item &push_item(parallel_state *P, item_kind kind, uint64_t start) {
  item &it = P->ring[(P->ring_head + P->ring_count++) % P->ring_cap];
  it = item{kind, false, P->scan_level, 0, start, 0};
  return it;
}
static void pop_item(parallel_state *P) {
  P->ring_head = (P->ring_head + 1) % P->ring_cap;
  --P->ring_count;
}

// Queues the block [start, end) for a worker.
static int push_block(parallel_state *P, uint64_t start, uint64_t end) {
  std::unique_ptr<kovo_block_job> job = P->pool.take_job();
  const uint32_t crc = static_cast<uint32_t>(get_bits(P, start + 48, 32));
  if (job == nullptr || !build_piece(P, start, end, P->scan_level, crc, job->in)) return KOVO_FATAL;
  item &it = push_item(P, item_kind::block, start);
  it.end = end;
  it.crc = crc;
  P->pool.submit(std::move(job));
  return KOVO_OK;
}

// Points the splitter at a magic that is known to start a block or the
// end of a stream of `level`.
static void scan_from(parallel_state *P, uint64_t magic, bool end, char level) {
  P->scan_level = level;
  P->scan_at = end ? magic : magic + 1;
  if (end) {
    P->scan = scan_state::at_end;
    return;
  }
  P->scan = scan_state::in_stream;
  P->scan_last = magic;
}

// Finds pieces ahead of delivery while there is room for them.
static int scan(parallel_state *P) {
  while (P->scan != scan_state::done && P->ring_count + 1 < P->ring_cap && !P->pool.full()) {
    switch (P->scan) {
    case scan_state::between: {
      const uint64_t at = P->scan_byte - P->in_base;
      if (P->in.size() < at + kMinStream && !input_ended(P)) {
        if (fill(P) != KOVO_OK) return KOVO_FATAL;
        continue;
      }
      // As the bid does: fewer bytes than the smallest stream, or no stream
      // header, end the data; a failed upstream before that is an error.
      const unsigned char *p = P->in.data() + at;
      if (P->in.size() < at + kMinStream) {
        push_item(P, item_kind::data_end, 8 * P->scan_byte).failed = P->in_failed;
        P->scan = scan_state::done;
        continue;
      }
      if (std::memcmp(p, "BZh", 3) != 0 || p[3] < '1' || p[3] > '9' ||
          (std::memcmp(p + 4, kBlockMagic, 6) != 0 && std::memcmp(p + 4, kEndMagic, 6) != 0)) {
        push_item(P, item_kind::data_end, 8 * P->scan_byte);
        P->scan = scan_state::done;
        continue;
      }
      scan_from(P, 8 * (P->scan_byte + 4), std::memcmp(p + 4, kEndMagic, 6) == 0, static_cast<char>(p[3]));
      continue;
    }
    case scan_state::in_stream: {
      const uint64_t base = 8 * P->in_base;
      bool end = false;
      const uint64_t x =
          detail::bzip2_find_magic(P->in.data(), in_end_bit(P) - base, P->scan_at - base, &end);
      if (x == kNoBit) {
        if (input_ended(P) || in_end_bit(P) - P->scan_last > 8 * uint64_t{kMaxPieceBytes}) {
          // Cut off, or no block: the reader's decoder says which.
          push_item(P, item_kind::tail, P->scan_last);
          P->scan = scan_state::done;
          continue;
        }
        P->scan_at = std::max(P->scan_at, in_end_bit(P) - std::min<uint64_t>(in_end_bit(P), 47));
        if (fill(P) != KOVO_OK) return KOVO_FATAL;
        continue;
      }
      if (push_block(P, P->scan_last, base + x) != KOVO_OK) return KOVO_FATAL;
      if (end) {
        P->scan = scan_state::at_end;
        P->scan_at = base + x;
      } else {
        P->scan_last = base + x;
        P->scan_at = base + x + 1;
      }
      continue;
    }
    case scan_state::at_end: {
      const uint64_t e = P->scan_at;
      if (in_end_bit(P) < e + 80) {
        if (!input_ended(P)) {
          if (fill(P) != KOVO_OK) return KOVO_FATAL;
          continue;
        }
        push_item(P, item_kind::tail, e);
        P->scan = scan_state::done;
        continue;
      }
      push_item(P, item_kind::stream_end, e).crc = static_cast<uint32_t>(get_bits(P, e + 48, 32));
      P->scan = scan_state::between;
      P->scan_byte = (e + 80 + 7) / 8;
      continue;
    }
    case scan_state::done:
      break;
    }
  }
  return KOVO_OK;
}

// Drops every piece found and the work on them, for a new start at `bit`.
static void drop_items(parallel_state *P) {
  for (; P->ring_count > 0; pop_item(P)) {
    if (P->ring[P->ring_head].kind != item_kind::block) continue;
    P->pool.front(true);
    P->pool.pop_front();
  }
}

static void release_front(parallel_state *P) {
  if (!P->holding_front) return;
  P->holding_front = false;
  P->pool.pop_front();
}

static uint32_t combine(uint32_t combined, uint32_t crc) {
  return ((combined << 1) | (combined >> 31)) ^ crc;
}

// Starts the reader's own decoder on a large block's small stream, or (job
// null) on the rest of the stream from the block boundary `start` on.
static int start_decoder(parallel_state *P, kovo_block_job *job, uint32_t crc, uint64_t start, char level) {
  if (const int ret = open_decoder(P->dec); ret != BZ_OK) return ret;
  P->dec_active = true;
  P->dec_job = job;
  P->dec_crc = crc;
  P->dec_start = start;
  P->dec_level = level;
  P->feed_bit = start;
  P->feed_chunk_bit = start;
  P->feed_header = false;
  if (job != nullptr) {
    P->dec.next_in = reinterpret_cast<char *>(job->in.data());
    P->dec.avail_in = static_cast<unsigned>(job->in.size());
  }
  return BZ_OK;
}

// Where a stream decoded from `dec_start` on ended: libbz2 took input bytes
// up to the one holding the last bit of the stream CRC, which in the input
// falls in one of two bytes; the end magic 80 bits before it tells which.
static uint64_t stream_end_byte(const parallel_state *P) {
  const uint64_t taken = (static_cast<uint64_t>(P->dec.total_in_hi32) << 32) | P->dec.total_in_lo32;
  if (taken < 4 + 10) return kNoBit;
  const uint64_t last = P->dec_start + 8 * (taken - 4);
  for (uint64_t t = last; t > last - 8; --t)
    if (t >= P->dec_start + 80 && get_bits(P, t - 80, 48) == kEndMagicBits) return (t + 7) / 8;
  return kNoBit;
}

// Runs the reader's decoder into the output block. Returns 1 when the
// block is full, 0 when the decoder finished, or a failure.
static ssize_t run_decoder(parallel_state *P, char *out, size_t &out_len) {
  bz_stream &s = P->dec;
  for (;;) {
    if (s.avail_in == 0 && P->dec_job == nullptr) {
      if (!P->feed_header) {
        P->feed_header = true;
        const unsigned char head[4] = {'B', 'Z', 'h', static_cast<unsigned char>(P->dec_level)};
        if (!P->feed.assign(head, 4)) return fail_nomem(P);
      } else {
        const uint64_t whole = (in_end_bit(P) - P->feed_bit) / 8;
        if (whole == 0) {
          // Bits short of a byte at the very end are left out: the stream
          // needs more than the input holds.
          if (input_ended(P)) return fail_input(P);
          if (fill(P) != KOVO_OK) return fail_nomem(P);
          continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(whole, kFeedChunk));
        if (!P->feed.resize(n)) return fail_nomem(P);
        copy_bits(P, P->feed_bit, n, P->feed.data());
        P->feed_chunk_bit = P->feed_bit;
        P->feed_bit += 8 * static_cast<uint64_t>(n);
      }
      s.next_in = reinterpret_cast<char *>(P->feed.data());
      s.avail_in = static_cast<unsigned>(P->feed.size());
    }
    s.next_out = out + out_len;
    s.avail_out = static_cast<unsigned>(kOutBlockSize - out_len);
    const int ret = BZ2_bzDecompress(&s);
    out_len = kOutBlockSize - s.avail_out;
    if (ret == BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&s);
      P->dec_active = false;
      if (P->dec_job != nullptr) {
        P->combined = combine(P->combined, P->dec_crc);
        P->dec_job = nullptr;
        release_front(P);
        return 0;
      }
      // The rest of the stream checked its own stream CRC; the next stream
      // is looked for where it ended.
      const uint64_t e = stream_end_byte(P);
      if (e == kNoBit) return fail_data(P);
      P->combined = 0;
      P->scan = scan_state::between;
      P->scan_byte = e;
      return 0;
    }
    if (ret != BZ_OK) return fail_data(P);
    if (s.avail_out == 0) return 1;
    if (s.avail_in == 0 && P->dec_job != nullptr) return fail_data(P);
  }
}

// The piece at the front failed: joins it with the pieces after it, one
// magic further each time, until it decodes; or hands the rest of the
// stream to the reader's decoder when no join does.
static ssize_t join_front(parallel_state *P) {
  const item it = P->ring[P->ring_head];
  pop_item(P);
  P->pool.pop_front(); // the failed job, done (front was waited for)
  P->pin_bit = it.start;
  uint64_t x = it.end;
  bool end = false;
  for (unsigned joins = 0; joins < kMaxJoins;) {
    const uint64_t base = 8 * P->in_base;
    const uint64_t found = detail::bzip2_find_magic(P->in.data(), in_end_bit(P) - base, x + 1 - base, &end);
    if (found == kNoBit) {
      if (input_ended(P) || in_end_bit(P) - it.start > 8 * uint64_t{kMaxPieceBytes}) break;
      if (fill(P) != KOVO_OK) return fail_nomem(P);
      continue;
    }
    x = base + found;
    ++joins;
    if (x - it.start > 8 * uint64_t{kMaxPieceBytes}) break;
    if (!build_piece(P, it.start, x, it.level, it.crc, P->join_job.in)) return fail_nomem(P);
    decode_piece(P->join_job);
    if (P->join_job.status == kPieceNoMem) return fail_nomem(P);
    if (P->join_job.status == kPieceBad) continue;
    P->pin_bit = kNoBit;
    // Pieces found after the join's end stay when the splitter went on
    // from there; anything it took from a false magic goes.
    bool keep = true;
    while (P->ring_count > 0 && P->ring[P->ring_head].start < x) {
      const item &gone = P->ring[P->ring_head];
      if (gone.kind != item_kind::block) keep = false;
      if (gone.kind == item_kind::block) {
        P->pool.front(true);
        P->pool.pop_front();
      }
      pop_item(P);
    }
    const item *next = P->ring_count > 0 ? &P->ring[P->ring_head] : nullptr;
    const bool scan_follows = P->ring_count == 0 && P->scan == scan_state::in_stream && P->scan_last == x;
    if (!keep || !(scan_follows || (next != nullptr && next->start == x && next->level == it.level &&
                                    (next->kind == item_kind::block || next->kind == item_kind::stream_end ||
                                     next->kind == item_kind::tail)))) {
      drop_items(P);
      scan_from(P, x, end, it.level);
    }
    if (P->join_job.status == kPieceLarge) {
      if (start_decoder(P, &P->join_job, it.crc, it.start, it.level) != BZ_OK) return fail_nomem(P);
      return KOVO_OK;
    }
    P->combined = combine(P->combined, it.crc);
    P->cur = P->join_job.out.data();
    P->cur_len = P->join_job.out.size();
    P->cur_pos = 0;
    return KOVO_OK;
  }
  // No block starts here: corrupt or cut off. Decoding the rest as serial
  // decoding would reaches the same failure after the same bytes.
  P->pin_bit = kNoBit;
  drop_items(P);
  P->scan = scan_state::done;
  if (start_decoder(P, nullptr, 0, it.start, it.level) != BZ_OK) return fail_nomem(P);
  return KOVO_OK;
}

static parallel_state *parallel_new(struct kovo_read_filter *self, unsigned threads) {
  auto *P = new (std::nothrow) parallel_state;
  if (P == nullptr) return nullptr;
  P->self = self;
  if (!P->pool.start(&P->codec, threads, kBlocksPerThread, kInlineBlocks)) {
    delete P;
    return nullptr;
  }
  // Room for every block in flight, a stream end after each, and a last item.
  P->ring_cap = 2 * (static_cast<size_t>(kBlocksPerThread) * threads + 2) + 2;
  P->ring.reset(new (std::nothrow) item[P->ring_cap]);
  if (P->ring == nullptr) {
    delete P;
    return nullptr;
  }
  return P;
}

static void parallel_free(parallel_state *P) { delete P; }

static ssize_t parallel_read(struct kovo_read_filter *self, const void **p) {
  auto *state = static_cast<struct private_data *>(self->data);
  parallel_state *P = state->parallel.get();
  if (state->eof) {
    *p = nullptr;
    return 0;
  }
  *p = nullptr;
  if (P->failed) {
    struct kovo *a = &self->archive->archive;
    if (P->error_message.length > 0)
      kovo_set_error(a, P->error_number, "%s", P->error_message.s);
    else
      a->kovo_error_number = P->error_number;
    return KOVO_FATAL;
  }
  char *const out = state->out_block.get();
  size_t out_len = 0;
  for (;;) {
    if (P->cur_pos < P->cur_len) {
      const size_t n = std::min(P->cur_len - P->cur_pos, kOutBlockSize - out_len);
      std::memcpy(out + out_len, P->cur + P->cur_pos, n);
      P->cur_pos += n;
      out_len += n;
    }
    if (out_len == kOutBlockSize) {
      *p = out;
      return static_cast<ssize_t>(out_len);
    }
    if (P->dec_active) {
      const ssize_t r = run_decoder(P, out, out_len);
      if (r < 0) return r;
      continue;
    }
    P->cur = nullptr;
    P->cur_len = P->cur_pos = 0;
    release_front(P);
    if (scan(P) != KOVO_OK) return fail_nomem(P);
    if (P->ring_count == 0) return fail_data(P); // the splitter always ends with an item
    const item &it = P->ring[P->ring_head];
    switch (it.kind) {
    case item_kind::block: {
      kovo_block_job *job = P->pool.front(true);
      switch (job->status) {
      case kPieceOk:
        P->combined = combine(P->combined, it.crc);
        P->cur = job->out.data();
        P->cur_len = job->out.size();
        P->holding_front = true;
        pop_item(P);
        break;
      case kPieceLarge:
        P->holding_front = true;
        if (start_decoder(P, job, it.crc, it.start, it.level) != BZ_OK) return fail_nomem(P);
        pop_item(P);
        break;
      case kPieceNoMem:
        return fail_nomem(P);
      default:
        if (const ssize_t r = join_front(P); r < 0) return r;
        break;
      }
      break;
    }
    case item_kind::stream_end:
      if (P->combined != it.crc) return fail_data(P);
      P->combined = 0;
      pop_item(P);
      break;
    case item_kind::tail: {
      const item t = it;
      pop_item(P);
      if (start_decoder(P, nullptr, 0, t.start, t.level) != BZ_OK) return fail_nomem(P);
      break;
    }
    case item_kind::data_end:
      if (it.failed) return fail_input(P);
      state->eof = 1;
      *p = out_len == 0 ? nullptr : out;
      return static_cast<ssize_t>(out_len);
    }
  }
}
