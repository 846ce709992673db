// compress (.Z) write stage: the stream of the classic Unix compress
// program. A 3-byte header (0x1F 0x9D, then block mode with a 16-bit
// maximum) and adaptive LZW codes of 9 to 16 bits, least-significant bit
// first. Codes go out in groups of eight, so a group of n-bit codes is n
// bytes; a change of width or a dictionary reset (code 256) closes the open
// group with zero bytes, and the decoder skips to the next group boundary
// the same way. Once the dictionary is full the compression ratio is checked
// every 10,000 input bytes and the dictionary is reset when it stopped
// improving.
//
// Dictionary lookups use an open-addressing hash of (byte, prefix code) with
// double hashing. Output collects in one block-sized buffer that goes to the
// client a whole block at a time; the last block follows the writer's
// last-block rule. An empty stream is the header alone: a code for "no
// string" does not exist, and emitting code 0 would add a NUL byte.
#include "write/write_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <iterator>

namespace {

constexpr int hash_size = 69001; // a prime about 5% over 65536
constexpr int hash_shift = 8;
constexpr int check_gap = 10000;
constexpr int reset_code = 256;
constexpr int first_code = 257;
constexpr int max_bits = 16;
constexpr int min_block_size = 4;
constexpr unsigned char magic[3] = {0x1F, 0x9D, 0x80 | max_bits};

struct private_data {
  int64_t in_count;
  int64_t out_count;
  int64_t checkpoint;
  int code_len;
  int cur_maxcode;
  int max_maxcode;
  int hashtab[hash_size];
  uint16_t codetab[hash_size];
  int first_free;
  int compress_ratio;
  int cur_code;
  int bit_offset;   // bits of the current group written
  uint32_t bit_buf; // bits not yet in a byte, least significant first
  int bit_count;    // how many
  std::unique_ptr<unsigned char[]> compressed;
  size_t compressed_buffer_size;
  size_t compressed_offset;
};

} // namespace

static int compress_init(struct kovo_write *);
static int compress_write(struct kovo_write *, const void *buff, size_t length);
static int compress_finish(struct kovo_write *);

static constexpr kovo_write_compressor_ops compress_compressor_ops = {
    .init = compress_init,
};

extern "C" int kovo_write_set_compression_compress(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_compress");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  detail::write_select_compressor(a, compress_compressor_ops, nullptr);
  _a->compression_code = KOVO_COMPRESSION_COMPRESS;
  _a->compression_name = "compress";
  return KOVO_OK;
}

static void clear_hash(private_data *state) {
  std::fill(std::begin(state->hashtab), std::end(state->hashtab), -1);
}

static int compress_init(struct kovo_write *a) {
  a->archive.compression_code = KOVO_COMPRESSION_COMPRESS;
  a->archive.compression_name = "compress";
  if (a->bytes_per_block < min_block_size) {
    kovo_set_error(&a->archive, EINVAL, "Can't write Compress header as single block");
    return KOVO_FATAL;
  }
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  // Value-initialised: the tables and counters start at zero.
  auto *state = new (std::nothrow) private_data();
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  state->compressed_buffer_size = static_cast<size_t>(a->bytes_per_block);
  state->compressed.reset(new (std::nothrow) unsigned char[state->compressed_buffer_size]);
  if (state->compressed == nullptr) {
    delete state;
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }
  state->max_maxcode = 1 << max_bits;
  state->in_count = 0;
  state->out_count = sizeof(magic);
  state->compress_ratio = 0;
  state->checkpoint = check_gap;
  state->code_len = 9;
  state->cur_maxcode = (1 << state->code_len) - 1;
  state->first_free = first_code;
  clear_hash(state);
  state->bit_offset = 0;
  state->bit_buf = 0;
  state->bit_count = 0;
  std::memcpy(state->compressed.get(), magic, sizeof(magic));
  state->compressed_offset = sizeof(magic);

  a->compressor.data = state;
  a->compressor.write = compress_write;
  a->compressor.finish = compress_finish;
  return KOVO_OK;
}

static inline int output_byte(struct kovo_write *a, private_data *state, unsigned char c) {
  state->compressed[state->compressed_offset++] = c;
  ++state->out_count;
  if (state->compressed_offset < state->compressed_buffer_size) return KOVO_OK;
  state->compressed_offset = 0;
  return detail::write_client_all(a, state->compressed.get(), state->compressed_buffer_size);
}

static int output_code(struct kovo_write *a, private_data *state, int ocode) {
  const int bits = state->code_len;
  // Whole bytes go out; fewer than eight bits wait.
  state->bit_buf |= static_cast<uint32_t>(ocode) << state->bit_count;
  state->bit_count += bits;
  while (state->bit_count >= 8) {
    if (output_byte(a, state, static_cast<unsigned char>(state->bit_buf)) != KOVO_OK) return KOVO_FATAL;
    state->bit_buf >>= 8;
    state->bit_count -= 8;
  }
  state->bit_offset += bits;
  if (state->bit_offset == bits * 8) state->bit_offset = 0;

  if (ocode == reset_code || state->first_free > state->cur_maxcode) {
    // The decoder reads whole groups at one width: close this one. A group
    // of n-bit codes is n bytes: the full bytes, the part byte, zeros.
    if (state->bit_offset > 0) {
      for (int done = state->bit_offset / 8; done < bits; ++done) {
        if (output_byte(a, state, static_cast<unsigned char>(state->bit_buf)) != KOVO_OK) return KOVO_FATAL;
        state->bit_buf = 0;
      }
    }
    state->bit_buf = 0;
    state->bit_count = 0;
    state->bit_offset = 0;
    if (ocode == reset_code) {
      state->code_len = 9;
      state->cur_maxcode = (1 << state->code_len) - 1;
    } else {
      ++state->code_len;
      state->cur_maxcode = state->code_len == max_bits ? state->max_maxcode : (1 << state->code_len) - 1;
    }
  }
  return KOVO_OK;
}

// The dictionary is full: reset it when the ratio stopped improving.
static int check_ratio(struct kovo_write *a, private_data *state) {
  if (state->in_count < state->checkpoint) return KOVO_OK;
  state->checkpoint = state->in_count + check_gap;
  int64_t ratio;
  if (state->in_count <= 0x7FFFFF) {
    ratio = state->in_count * 256 / state->out_count;
  } else {
    const int64_t out = state->out_count / 256;
    ratio = out == 0 ? 0x7FFFFFFF : state->in_count / out;
  }
  ratio = std::min<int64_t>(ratio, 0x7FFFFFFF);
  if (ratio > state->compress_ratio) {
    state->compress_ratio = static_cast<int>(ratio);
    return KOVO_OK;
  }
  state->compress_ratio = 0;
  clear_hash(state);
  state->first_free = first_code;
  return output_code(a, state, reset_code);
}

static int compress_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  if (length == 0) return KOVO_OK;
  const auto *p = static_cast<const unsigned char *>(buff);
  const unsigned char *const end = p + length;
  if (state->in_count == 0) {
    state->cur_code = *p++;
    state->in_count = 1;
  }
  // The string so far and the input count live in locals through the
  // loop (the output buffer's bytes could otherwise alias them); the state
  // has them whenever a code goes out.
  int ent = state->cur_code;
  int64_t in_count = state->in_count;
  int *const hashtab = state->hashtab;
  uint16_t *const codetab = state->codetab;
  while (p < end) {
    const int c = *p++;
    ++in_count;
    const int fcode = (c << 16) + ent;
    int i = (c << hash_shift) ^ ent;
    if (hashtab[i] == fcode) {
      ent = codetab[i];
      continue;
    }
    if (hashtab[i] >= 0) {
      const int disp = i == 0 ? 1 : hash_size - i;
      bool found = false;
      do {
        i -= disp;
        if (i < 0) i += hash_size;
        if (hashtab[i] == fcode) {
          found = true;
          break;
        }
      } while (hashtab[i] >= 0);
      if (found) {
        ent = codetab[i];
        continue;
      }
    }

    state->in_count = in_count;
    if (output_code(a, state, ent) != KOVO_OK) return KOVO_FATAL;
    ent = c;
    if (state->first_free < state->max_maxcode) {
      codetab[i] = static_cast<uint16_t>(state->first_free++);
      hashtab[i] = fcode;
      continue;
    }
    if (check_ratio(a, state) != KOVO_OK) return KOVO_FATAL;
  }
  state->cur_code = ent;
  state->in_count = in_count;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int compress_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) return KOVO_OK;
  if (a->client_writer == nullptr) {
    ret = detail::write_no_client_writer(a);
  } else {
    if (a->pad_uncompressed) ret = detail::write_pad_uncompressed(a, state->in_count, compress_write);
    if (ret == KOVO_OK && state->in_count > 0) {
      ret = output_code(a, state, state->cur_code);
      if (ret == KOVO_OK && state->bit_count > 0)
        ret = output_byte(a, state, static_cast<unsigned char>(state->bit_buf));
    }
    if (ret == KOVO_OK)
      ret = detail::write_last_block(a, state->compressed.get(), state->compressed_offset,
                                     state->compressed_buffer_size);
  }
  delete state;
  a->compressor.data = nullptr;
  return ret;
}
