// The frame shared by the xz, lzma, zstd and lz4 write stages: block
// output, settings, option parsing, and the select / init / write / finish
// operations around a codec.
//
// Compressed output collects in one buffer of exactly one block and goes to
// the client a block at a time; the last block follows the writer's
// last-block rule. An encoder either writes straight into the free room at
// the end of the buffer and commits what it wrote, or appends bytes it made
// elsewhere. A client that takes part of a block keeps the rest at the
// front of the buffer for next time.
//
// A codec is a class with
//   static constexpr const char *label;   // "xz", for messages
//   int start(struct kovo_write *, const config &);   // KOVO_OK or KOVO_FATAL
//   static constexpr int min_level, max_level, default_level;
//   static constexpr bool has_threads;
//   static constexpr padding pad;
//   int run(struct kovo_write *, block_output &, const unsigned char *in,
//           size_t n, bool finishing);   // takes all input; KOVO_OK or KOVO_FATAL
// whose destructor releases the library's state. `run` with `finishing`
// flushes everything and ends the stream.
#ifndef KOVO_WRITE_STAGE_H_INCLUDED
#define KOVO_WRITE_STAGE_H_INCLUDED

#include "write/write_private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace kovo_stage {

// What may pad a stage's output after its data.
enum class padding { zeros, xz_stream_padding, skippable_frame };

class block_output {
  static constexpr size_t kSkippableHeader = 8;

 public:
  // False when the buffer cannot be had.
  bool allocate(size_t block) {
    buf_.reset(new (std::nothrow) unsigned char[block]);
    size_ = block;
    held_ = 0;
    return buf_ != nullptr;
  }
  unsigned char *room() { return buf_.get() + held_; }
  size_t room_size() const { return size_ - held_; }

  // `n` bytes were written at room(); a full buffer goes to the client.
  int commit(struct kovo_write *a, size_t n) {
    held_ += n;
    if (held_ < size_) return KOVO_OK;
    const ssize_t taken = detail::write_client_once(a, buf_.get(), size_);
    if (taken < 0) return KOVO_FATAL;
    held_ = size_ - static_cast<size_t>(taken);
    return KOVO_OK;
  }

  int append(struct kovo_write *a, const void *p, size_t n) {
    const auto *src = static_cast<const unsigned char *>(p);
    while (n > 0) {
      const size_t chunk = std::min(n, room_size());
      std::memcpy(room(), src, chunk);
      if (commit(a, chunk) != KOVO_OK) return KOVO_FATAL;
      src += chunk;
      n -= chunk;
    }
    return KOVO_OK;
  }

  // Writes what is held as the last block.
  int finish(struct kovo_write *a) { return detail::write_last_block(a, buf_.get(), held_, size_); }

  // The same, for formats whose decoders refuse arbitrary zero bytes after
  // the data: xz takes zeros only in fours (stream padding), zstd and lz4
  // none at all but pass over a skippable frame, which needs 8 bytes. A gap
  // that does not fit grows by a padding unit (or a block); when no growth
  // fits, plain zeros are written.
  int finish(struct kovo_write *a, padding kind) {
    if (held_ == 0 || kind == padding::zeros) return finish(a);
    const size_t unit = a->bytes_in_last_block > 0 ? static_cast<size_t>(a->bytes_in_last_block) : size_;
    const size_t target = std::min(size_, (held_ + unit - 1) / unit * unit);
    size_t pad = target - held_;
    if (pad == 0) return finish(a);
    const auto fits = [kind](size_t n) {
      return kind == padding::skippable_frame ? n >= kSkippableHeader : n % 4 == 0;
    };
    for (int i = 0; i < 8 && !fits(pad); ++i) pad += unit;
    if (!fits(pad)) return finish(a);
    size_t zeros = pad;
    if (kind == padding::skippable_frame) {
      const uint32_t len = static_cast<uint32_t>(pad - kSkippableHeader);
      const unsigned char header[kSkippableHeader] = {0x50,
                                                      0x2A,
                                                      0x4D,
                                                      0x18,
                                                      static_cast<unsigned char>(len),
                                                      static_cast<unsigned char>(len >> 8),
                                                      static_cast<unsigned char>(len >> 16),
                                                      static_cast<unsigned char>(len >> 24)};
      if (append(a, header, sizeof header) != KOVO_OK) return KOVO_FATAL;
      zeros = len;
    }
    while (zeros > 0) {
      const size_t n = std::min(zeros, a->null_length);
      if (append(a, a->nulls, n) != KOVO_OK) return KOVO_FATAL;
      zeros -= n;
    }
    return finish(a);
  }

 private:
  std::unique_ptr<unsigned char[]> buf_;
  size_t size_ = 0;
  size_t held_ = 0;
};

// Settings kept from selection to open ("compression-level", "threads").
struct config {
  int compression_level;
  int threads;
};

// A whole decimal number from `lo` to `hi` in `value`; false otherwise
// (missing, empty, signs, other characters, out of range).
inline bool parse_number(const char *value, int lo, int hi, int *out) {
  if (value == nullptr || *value == '\0') return false;
  long v = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > hi) return false;
  }
  if (v < lo) return false;
  *out = static_cast<int>(v);
  return true;
}

// Options common to the stages: "compression-level" from `lo` to `hi`,
// and "threads" when `threads` (0 to 1024; 0 means one per processor).
// KOVO_WARN for anything else, leaving the settings as they were.
inline int apply_option(struct kovo_write *a, const char *key, const char *value, int lo, int hi,
                        bool threads) {
  auto *c = static_cast<config *>(a->compressor.config);
  if (std::strcmp(key, "compression-level") == 0)
    return parse_number(value, lo, hi, &c->compression_level) ? KOVO_OK : KOVO_WARN;
  if (threads && std::strcmp(key, "threads") == 0)
    return parse_number(value, 0, 1024, &c->threads) ? KOVO_OK : KOVO_WARN;
  return KOVO_WARN;
}

// Allocates the settings and selects the stage; KOVO_FATAL when out of
// memory.
inline int select(struct kovo *_a, const struct kovo_write_compressor_ops &ops, int level, int code,
                  const char *name) {
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  auto *c = new (std::nothrow) config{level, 1};
  if (c == nullptr) {
    kovo_set_error(_a, ENOMEM, "Out of memory");
    return KOVO_FATAL;
  }
  detail::write_select_compressor(a, ops, c);
  _a->compression_code = code;
  _a->compression_name = name;
  return KOVO_OK;
}

inline void release_config(struct kovo_write *a) {
  delete static_cast<config *>(a->compressor.config);
  a->compressor.config = nullptr;
}

template <class Codec>
struct state {
  Codec codec;
  block_output out;
  int64_t total_in = 0; // uncompressed bytes given to the codec, padding included
};

// Feeds `length` bytes through the codec, counting them in total_in but not
// in file_position.
template <class Codec>
int compress(struct kovo_write *a, const void *buff, size_t length) {
  auto *s = static_cast<state<Codec> *>(a->compressor.data);
  s->total_in += static_cast<int64_t>(length);
  return s->codec.run(a, s->out, static_cast<const unsigned char *>(buff), length, false);
}

template <class Codec>
int write(struct kovo_write *a, const void *buff, size_t length) {
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  if (compress<Codec>(a, buff, length) != KOVO_OK) return KOVO_FATAL;
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

template <class Codec>
int init(struct kovo_write *a) {
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  // Unblocked output (a block size of 0) has no buffer to collect in.
  if (a->bytes_per_block <= 0) {
    kovo_set_error(&a->archive, EINVAL, "%s compressor requires a non-zero block size", Codec::label);
    return KOVO_FATAL;
  }
  auto *s = new (std::nothrow) state<Codec>;
  if (s == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  if (!s->out.allocate(static_cast<size_t>(a->bytes_per_block))) {
    delete s;
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }
  if (s->codec.start(a, *static_cast<const config *>(a->compressor.config)) != KOVO_OK) {
    delete s;
    return KOVO_FATAL;
  }
  a->compressor.data = s;
  a->compressor.write = write<Codec>;
  return KOVO_OK;
}

template <class Codec>
int finish(struct kovo_write *a) {
  auto *s = static_cast<state<Codec> *>(a->compressor.data);
  int ret = KOVO_OK;
  if (s != nullptr) {
    if (a->client_writer == nullptr) {
      ret = detail::write_no_client_writer(a);
    } else {
      // Formats that want whole blocks of uncompressed data get zeros up
      // to the next block boundary.
      if (a->pad_uncompressed) ret = detail::write_pad_uncompressed(a, s->total_in, compress<Codec>);
      if (ret == KOVO_OK) ret = s->codec.run(a, s->out, nullptr, 0, true);
      if (ret == KOVO_OK) ret = s->out.finish(a, Codec::pad);
    }
    delete s;
    a->compressor.data = nullptr;
  }
  release_config(a);
  return ret;
}

template <class Codec>
int options(struct kovo_write *a, const char *key, const char *value) {
  return apply_option(a, key, value, Codec::min_level, Codec::max_level, Codec::has_threads);
}

// The operations of a codec's stage.
template <class Codec>
inline constexpr kovo_write_compressor_ops stage_ops = {
    .init = init<Codec>,
    .options = options<Codec>,
    .finish = finish<Codec>,
};

// The selector of a stage: settings with the codec's default level.
template <class Codec>
int select_stage(struct kovo *_a, int code, const char *name) {
  return select(_a, stage_ops<Codec>, Codec::default_level, code, name);
}

// The thread count a "threads" setting means: 0 is one per processor.
inline int thread_count(int threads, unsigned processors) {
  if (threads > 0) return threads;
  return processors > 0 ? static_cast<int>(std::min(processors, 1024u)) : 1;
}

} // namespace kovo_stage

#endif // KOVO_WRITE_STAGE_H_INCLUDED
