// compress (.Z) read filter: the adaptive LZW of the classic Unix
// `compress`. A 3-byte header (0x1f 0x9d, then the maximum code width in
// bits 0-4 and block mode in bit 7) is followed by codes packed least
// significant bit first, starting 9 bits wide and growing by one bit each
// time the dictionary passes a power of two, up to the maximum. In block
// mode code 256 clears the dictionary.
//
// The original program wrote its codes in groups of `bits` bytes and, on a
// clear, flushed a whole group, so junk bytes follow every clear code; they
// are skipped here as it skipped them.
//
// The dictionary holds 65,536 entries, so a header asking for codes wider
// than 16 bits is refused. The stream has no end marker: the data ends
// where the input does, and an incomplete last code is dropped.

#include "kovo.h"
#include "core/core.h"
#include "read/read_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr unsigned char kMagic0 = 0x1f, kMagic1 = 0x9d;
constexpr int kWidthMask = 0x1f;
constexpr int kBlockModeFlag = 0x80;
constexpr int kMaxWidth = 16;
constexpr int kInitialWidth = 9;
constexpr int kClearCode = 256;
constexpr size_t kOutBlockSize = 64 * 1024;
constexpr size_t kDictSize = size_t{1} << kMaxWidth;
// The longest string: one more byte per dictionary entry above the 256
// literals, plus the byte pushed for a code that is not yet defined.
constexpr size_t kStackSize = 65300;
static_assert(kStackSize >= kDictSize - 256 + 2);

// What next_code and getbits return besides a code.
constexpr int kEndOfInput = -1;

struct private_data {
  const unsigned char *next_in;
  size_t avail_in;
  // Bits read ahead of the codes, least significant first. `consumed`
  // counts the bits taken so far (skipped ones too), so the bytes of a
  // section are those its codes needed, however far ahead the buffer is.
  uint64_t bit_buffer;
  int bits_avail;
  uint64_t consumed;
  uint64_t section_start; // bytes the codes had needed when the section began

  std::unique_ptr<unsigned char[]> out_block;
  size_t out_block_size;

  int use_reset_code;
  int end_of_stream;
  int maxcode;
  int maxcode_bits;
  int section_end_code;
  int bits;
  int oldcode;
  int finbyte;
  int free_ent;
  unsigned char suffix[kDictSize];
  uint16_t prefix[kDictSize];
  // The length of each entry's string, so that it can be written in place.
  uint16_t length[kDictSize];
  // A string that did not fit in the output waits here, last byte first.
  unsigned char *stackp;
  unsigned char stack[kStackSize];
};

} // namespace

static int compress_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int compress_init(struct kovo_read_filter *);
static ssize_t compress_read(struct kovo_read_filter *, const void **);
static int compress_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops compress_filter_ops = {.read = compress_read, .close = compress_close};
static int compress_free(struct kovo_read_filter_bidder *self) {
  self->data = nullptr;
  return KOVO_OK;
}
static inline int getbits(struct kovo_read_filter *, int n);
static int next_code(struct kovo_read_filter *, unsigned char *out, size_t room, size_t *written);

static constexpr kovo_read_bidder_ops compress_bidder_ops = {
    .bid = compress_bid,
    .init = compress_init,
    .free = compress_free,
};

int kovo_read_support_compression_compress(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_compress");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  return detail::read_register_bidder(a, compress_bidder_ops, nullptr);
}

static int compress_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  const unsigned char *p =
      static_cast<const unsigned char *>(detail::read_filter_ahead(upstream, 2, nullptr));
  if (p == nullptr) return 0;
  int bits = 0;
  if (p[0] != kMagic0) return 0;
  bits += 8;
  if (p[1] != kMagic1) return 0;
  bits += 8;
  return bits;
}

static int invalid_data(struct kovo_read_filter *self) {
  kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Invalid compressed data");
  return KOVO_FATAL;
}

static int compress_init(struct kovo_read_filter *self) {
  self->code = KOVO_COMPRESSION_COMPRESS;
  self->name = "compress (.Z)";
  // The dictionary of 16-bit codes is fixed: the state and its output block.
  if (detail::read_check_memory(self->archive, "compress decoder", sizeof(private_data) + kOutBlockSize) !=
      KOVO_OK)
    return KOVO_FATAL;
  // Value-initialised: the tables and counters start at zero.
  auto *state = new (std::nothrow) private_data();
  if (state != nullptr) state->out_block.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
  if (state == nullptr || state->out_block == nullptr) {
    delete state;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for %s decompression", self->name);
    return KOVO_FATAL;
  }
  self->data = state;
  self->ops = &compress_filter_ops;
  state->out_block_size = kOutBlockSize;

  // The magic, already checked by the bid, then the flags.
  (void)getbits(self, 8);
  (void)getbits(self, 8);
  const int flags = getbits(self, 8);
  int r = KOVO_OK;
  if (flags < 0) {
    r = flags == kEndOfInput ? invalid_data(self) : flags;
  } else if ((flags & kWidthMask) > kMaxWidth) {
    // The dictionary and the bit masks stop at 16 bits.
    r = invalid_data(self);
  }
  if (r != KOVO_OK) {
    compress_close(self);
    return r;
  }
  state->maxcode_bits = flags & kWidthMask;
  state->maxcode = 1 << state->maxcode_bits;
  state->use_reset_code = flags & kBlockModeFlag;

  state->free_ent = state->use_reset_code ? 257 : 256;
  state->bits = kInitialWidth;
  state->section_end_code = (1 << kInitialWidth) - 1;
  state->oldcode = -1;
  state->stackp = state->stack;
  // The first section's bytes count from the start of the stream, header
  // included.
  state->section_start = 0;
  for (int code = 255; code >= 0; --code) {
    state->prefix[code] = 0;
    state->suffix[code] = static_cast<unsigned char>(code);
    state->length[code] = 1;
  }
  // The first code is a literal; decoding it now leaves its byte on the
  // stack for the first read.
  size_t none = 0;
  r = next_code(self, nullptr, 0, &none);
  if (r < 0 && r != kEndOfInput) {
    compress_close(self);
    return r;
  }
  return KOVO_OK;
}

static ssize_t compress_read(struct kovo_read_filter *self, const void **pblock) {
  auto *state = static_cast<struct private_data *>(self->data);
  if (state->end_of_stream) {
    *pblock = nullptr;
    return 0;
  }
  unsigned char *p = state->out_block.get();
  unsigned char *const end = p + state->out_block_size;
  while (p < end && !state->end_of_stream) {
    if (state->stackp > state->stack) {
      const size_t n =
          std::min(static_cast<size_t>(state->stackp - state->stack), static_cast<size_t>(end - p));
      for (size_t i = 0; i < n; ++i) *p++ = *--state->stackp;
      continue;
    }
    size_t written = 0;
    const int r = next_code(self, p, static_cast<size_t>(end - p), &written);
    p += written;
    if (r == kEndOfInput) {
      state->end_of_stream = 1;
    } else if (r < 0) {
      return r;
    }
  }
  const size_t produced = static_cast<size_t>(p - state->out_block.get());
  *pblock = produced == 0 ? nullptr : state->out_block.get();
  return static_cast<ssize_t>(produced);
}

static int compress_close(struct kovo_read_filter *self) {
  auto *state = static_cast<struct private_data *>(self->data);
  if (state == nullptr) return KOVO_OK;
  delete state;
  self->data = nullptr;
  return KOVO_OK;
}

// Decodes one code into the `room` bytes at `out` when its string fits
// there (*written says how many), else onto the stack in reverse order.
// Returns KOVO_OK, kEndOfInput, or a failure status.
static int next_code(struct kovo_read_filter *self, unsigned char *out, size_t room, size_t *written) {
  auto *state = static_cast<struct private_data *>(self->data);
  int code;
  // A clear code is followed by another code; loop rather than recurse so
  // that a run of clears cannot deepen the stack.
  for (;;) {
    code = getbits(self, state->bits);
    if (code < 0) return code;
    if (code != kClearCode || !state->use_reset_code) break;
    // The writer flushed a whole group of `bits` bytes at the clear; skip
    // what is left of it. (Yes: a number of bytes that depends on the
    // number of bits.) The rest of the byte the clear ended in goes first.
    const uint64_t needed = (state->consumed + 7) / 8;
    const auto width = static_cast<uint64_t>(state->bits);
    const auto skip_bytes = static_cast<int>((width - (needed - state->section_start) % width) % width);
    const int partial = static_cast<int>(needed * 8 - state->consumed);
    state->bit_buffer >>= partial;
    state->bits_avail -= partial;
    state->consumed += static_cast<uint64_t>(partial);
    for (int i = 0; i < skip_bytes; ++i) {
      const int junk = getbits(self, 8);
      if (junk < 0) return junk;
    }
    state->section_start = state->consumed / 8;
    state->bits = kInitialWidth;
    state->section_end_code = (1 << kInitialWidth) - 1;
    state->free_ent = 257;
    state->oldcode = -1;
  }

  if (code > state->free_ent) return invalid_data(self);
  const int newcode = code;
  size_t length;
  const bool extend = code == state->free_ent;
  if (extend) {
    // The string not yet in the dictionary: the previous string and its own
    // first byte. Without a previous string there is nothing to extend.
    if (state->oldcode < 0) return invalid_data(self);
    code = state->oldcode;
    length = state->length[code] + size_t{1};
  } else {
    length = state->length[code];
  }
  // Every entry's prefix is an older entry, one byte shorter, so the chain
  // ends, and no string is longer than the stack.
  if (length > kStackSize) return invalid_data(self);
  unsigned char *q = length <= room ? out + length : nullptr;
  if (q != nullptr) {
    if (extend) *--q = static_cast<unsigned char>(state->finbyte);
    while (code >= 256) {
      *--q = state->suffix[code];
      code = state->prefix[code];
    }
    *--q = static_cast<unsigned char>(code);
    *written = length;
  } else {
    if (extend) *state->stackp++ = static_cast<unsigned char>(state->finbyte);
    while (code >= 256) {
      *state->stackp++ = state->suffix[code];
      code = state->prefix[code];
    }
    *state->stackp++ = static_cast<unsigned char>(code);
  }
  state->finbyte = code;

  if (state->free_ent < state->maxcode && state->oldcode >= 0) {
    state->prefix[state->free_ent] = static_cast<uint16_t>(state->oldcode);
    state->suffix[state->free_ent] = static_cast<unsigned char>(state->finbyte);
    state->length[state->free_ent] = static_cast<uint16_t>(state->length[state->oldcode] + 1);
    ++state->free_ent;
  }
  if (state->free_ent > state->section_end_code) {
    ++state->bits;
    state->section_start = (state->consumed + 7) / 8;
    if (state->bits == state->maxcode_bits)
      state->section_end_code = state->maxcode;
    else
      state->section_end_code = (1 << state->bits) - 1;
  }
  state->oldcode = newcode;
  return KOVO_OK;
}

// Fills the bit buffer with as many whole bytes as it holds, taking the
// next window when the last one is used up: KOVO_OK, kEndOfInput when the
// input ends with fewer than `n` bits, or a failure status.
static int refill(struct kovo_read_filter *self, private_data *state, int n) {
  while (state->bits_avail < n) {
    if (state->avail_in == 0) {
      ssize_t avail = 0;
      const void *p = detail::read_filter_ahead(self->upstream, 1, &avail);
      if (avail == 0) return kEndOfInput;
      if (p == nullptr || avail < 0) return KOVO_FATAL;
      // The window stays valid until the next look-ahead, which comes only
      // once all of it has been shifted in.
      state->next_in = static_cast<const unsigned char *>(p);
      state->avail_in = static_cast<size_t>(avail);
      detail::read_filter_consume(self->upstream, avail);
    }
    while (state->bits_avail <= 56 && state->avail_in > 0) {
      state->bit_buffer |= uint64_t{*state->next_in++} << state->bits_avail;
      --state->avail_in;
      state->bits_avail += 8;
    }
  }
  return KOVO_OK;
}

// Takes the next `n` bits (n <= 16), least significant first. Returns them,
// kEndOfInput when the input ends first, or a failure status.
static inline int getbits(struct kovo_read_filter *self, int n) {
  auto *state = static_cast<struct private_data *>(self->data);
  if (state->bits_avail < n) {
    const int r = refill(self, state, n);
    if (r != KOVO_OK) return r;
  }
  const int code = static_cast<int>(state->bit_buffer & ((uint64_t{1} << n) - 1));
  state->bit_buffer >>= n;
  state->bits_avail -= n;
  state->consumed += static_cast<uint64_t>(n);
  return code;
}
