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
// double hashing. LZW is one stream from start to end, so it cannot be cut
// into independent pieces; but it can run beside the archive work. Input
// collects in blocks that one worker encodes one after the other, each
// going on from the dictionary the one before left, while the caller reads
// the next files; the bytes are those of encoding the whole input at once.
// Option "threads": 1 encodes on the caller's thread; by default, and for
// any other count, the one worker runs where the process has more than one
// processor. Output collects in one block-sized buffer that goes to the
// client a whole block at a time; the last block follows the writer's
// last-block rule. An empty stream is the header alone: a code for "no
// string" does not exist, and emitting code 0 would add a NUL byte.
#include "write/write_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

constexpr int hash_size = 69001; // a prime about 5% over 65536
constexpr int hash_shift = 8;
constexpr int check_gap = 10000;
constexpr int reset_code = 256;
constexpr int first_code = 257;
constexpr int max_bits = 16;
constexpr int min_block_size = 4;
constexpr size_t lzw_block = 256 * 1024; // input handed to the worker at a time
constexpr unsigned char magic[3] = {0x1F, 0x9D, 0x80 | max_bits};

struct private_config {
  unsigned threads = 0; // 0: not set
};

// The encoder of the one stream, fed block after block in order.
class lzw_encoder final : public kovo_block_codec {
 public:
  lzw_encoder() { clear_hash(); }

  void compress(unsigned, kovo_block_job &job) override {
    job_ = &job;
    // Each input byte makes at most one code of at most two bytes; group
    // padding, resets and the end add less than a byte in 64.
    const size_t in = job.in.size();
    n_ = job.out.size();
    if (!job.out.resize(n_ + 2 * in + in / 64 + 1024)) {
      job.status = ENOMEM;
      return;
    }
    encode(job.in.data(), job.in.data() + in);
    if (job.last && in_count_ > 0) {
      output_code(cur_code_);
      if (bit_count_ > 0) put(static_cast<unsigned char>(bit_buf_));
    }
    (void)job.out.resize(n_); // no larger: cannot fail
  }

 private:
  void clear_hash() { std::fill(std::begin(hashtab_), std::end(hashtab_), -1); }

  void put(unsigned char c) {
    job_->out.data()[n_++] = c;
    ++out_count_;
  }

  void output_code(int ocode) {
    const int bits = code_len_;
    // Whole bytes go out; fewer than eight bits wait.
    bit_buf_ |= static_cast<uint32_t>(ocode) << bit_count_;
    bit_count_ += bits;
    while (bit_count_ >= 8) {
      put(static_cast<unsigned char>(bit_buf_));
      bit_buf_ >>= 8;
      bit_count_ -= 8;
    }
    bit_offset_ += bits;
    if (bit_offset_ == bits * 8) bit_offset_ = 0;

    if (ocode == reset_code || first_free_ > cur_maxcode_) {
      // The decoder reads whole groups at one width: close this one. A
      // group of n-bit codes is n bytes: the full bytes, the part byte,
      // zeros.
      if (bit_offset_ > 0) {
        for (int done = bit_offset_ / 8; done < bits; ++done) {
          put(static_cast<unsigned char>(bit_buf_));
          bit_buf_ = 0;
        }
      }
      bit_buf_ = 0;
      bit_count_ = 0;
      bit_offset_ = 0;
      if (ocode == reset_code) {
        code_len_ = 9;
        cur_maxcode_ = (1 << code_len_) - 1;
      } else {
        ++code_len_;
        cur_maxcode_ = code_len_ == max_bits ? max_maxcode : (1 << code_len_) - 1;
      }
    }
  }

  // The dictionary is full: reset it when the ratio stopped improving.
  void check_ratio() {
    if (in_count_ < checkpoint_) return;
    checkpoint_ = in_count_ + check_gap;
    int64_t ratio;
    if (in_count_ <= 0x7FFFFF) {
      ratio = in_count_ * 256 / out_count_;
    } else {
      const int64_t out = out_count_ / 256;
      ratio = out == 0 ? 0x7FFFFFFF : in_count_ / out;
    }
    ratio = std::min<int64_t>(ratio, 0x7FFFFFFF);
    if (ratio > compress_ratio_) {
      compress_ratio_ = static_cast<int>(ratio);
      return;
    }
    compress_ratio_ = 0;
    clear_hash();
    first_free_ = first_code;
    output_code(reset_code);
  }

  void encode(const unsigned char *p, const unsigned char *const end) {
    if (p == end) return;
    if (in_count_ == 0) {
      cur_code_ = *p++;
      in_count_ = 1;
    }
    // The string so far and the input count live in locals through the
    // loop (the output's bytes could otherwise alias them); the members
    // have them whenever a code goes out.
    int ent = cur_code_;
    int64_t in_count = in_count_;
    while (p < end) {
      const int c = *p++;
      ++in_count;
      const int fcode = (c << 16) + ent;
      int i = (c << hash_shift) ^ ent;
      if (hashtab_[i] == fcode) {
        ent = codetab_[i];
        continue;
      }
      if (hashtab_[i] >= 0) {
        const int disp = i == 0 ? 1 : hash_size - i;
        bool found = false;
        do {
          i -= disp;
          if (i < 0) i += hash_size;
          if (hashtab_[i] == fcode) {
            found = true;
            break;
          }
        } while (hashtab_[i] >= 0);
        if (found) {
          ent = codetab_[i];
          continue;
        }
      }

      in_count_ = in_count;
      output_code(ent);
      ent = c;
      if (first_free_ < max_maxcode) {
        codetab_[i] = static_cast<uint16_t>(first_free_++);
        hashtab_[i] = fcode;
        continue;
      }
      check_ratio();
    }
    cur_code_ = ent;
    in_count_ = in_count;
  }

  static constexpr int max_maxcode = 1 << max_bits;
  kovo_block_job *job_ = nullptr;
  size_t n_ = 0; // bytes of job_->out in use
  int64_t in_count_ = 0;
  int64_t out_count_ = sizeof(magic);
  int64_t checkpoint_ = check_gap;
  int code_len_ = 9;
  int cur_maxcode_ = (1 << 9) - 1;
  int first_free_ = first_code;
  int compress_ratio_ = 0;
  int cur_code_ = 0;
  int bit_offset_ = 0;   // bits of the current group written
  uint32_t bit_buf_ = 0; // bits not yet in a byte, least significant first
  int bit_count_ = 0;    // how many
  int hashtab_[hash_size];
  uint16_t codetab_[hash_size];
};

struct private_data {
  lzw_encoder codec; // outlives the worker in `blocks`
  kovo_write_blocks blocks;
};

} // namespace

static int compress_init(struct kovo_write *);
static int compress_options(struct kovo_write *, const char *key, const char *value);
static int compress_write(struct kovo_write *, const void *buff, size_t length);
static int compress_finish(struct kovo_write *);

static constexpr kovo_write_compressor_ops compress_compressor_ops = {
    .init = compress_init,
    .options = compress_options,
    .finish = compress_finish,
};

// The settings go with the stage: at its finish, or when another stage is
// selected before the writer opens.
static void release_config(struct kovo_write *a) {
  delete static_cast<private_config *>(a->compressor.config);
  a->compressor.config = nullptr;
}

extern "C" int kovo_write_set_compression_compress(struct kovo *_a) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_compress");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *config = new (std::nothrow) private_config();
  if (config == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  detail::write_select_compressor(a, compress_compressor_ops, config);
  _a->compression_code = KOVO_COMPRESSION_COMPRESS;
  _a->compression_name = "compress";
  return KOVO_OK;
}

static int compress_options(struct kovo_write *a, const char *key, const char *value) {
  auto *config = static_cast<private_config *>(a->compressor.config);
  if (std::strcmp(key, "threads") != 0) return KOVO_WARN;
  const unsigned n = detail::parse_threads(value);
  if (n == 0) return KOVO_WARN;
  config->threads = n;
  return KOVO_OK;
}

static void report_block(struct kovo_write *a, const kovo_block_job &) {
  kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
}

static int compress_init(struct kovo_write *a) {
  a->archive.compression_code = KOVO_COMPRESSION_COMPRESS;
  a->archive.compression_name = "compress";
  if (a->bytes_per_block < min_block_size) {
    kovo_set_error(&a->archive, EINVAL, "Can't write Compress header as single block");
    return KOVO_FATAL;
  }
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  auto *state = new (std::nothrow) private_data();
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  const auto *config = static_cast<const private_config *>(a->compressor.config);
  const bool beside = config->threads != 1 && detail::available_cpus() > 1;
  state->blocks.report = report_block;
  state->blocks.beside = beside;
  if (!state->blocks.open(&state->codec, 1, lzw_block, 0, static_cast<size_t>(a->bytes_per_block))) {
    delete state;
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }
  state->blocks.append(a, magic, sizeof(magic)); // fits: the buffer holds at least 4 bytes
  a->compressor.data = state;
  a->compressor.write = compress_write;
  return KOVO_OK;
}

static int compress_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  if (length == 0) return KOVO_OK;
  if (state->blocks.add(a, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int compress_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    release_config(a);
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    ret = detail::write_no_client_writer(a);
  } else {
    if (a->pad_uncompressed) ret = detail::write_pad_uncompressed(a, state->blocks.total_in, compress_write);
    // The last block, even empty, ends the stream with the open string.
    if (ret == KOVO_OK) ret = state->blocks.finish_input(a, true);
    if (ret == KOVO_OK) ret = state->blocks.last_block(a);
  }
  // The worker has stopped before the state goes.
  state->blocks.stop();
  delete state;
  a->compressor.data = nullptr;
  release_config(a);
  return ret;
}
