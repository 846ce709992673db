// Helpers shared by the read filters of formats made of frames or streams
// that may follow one another (xz, zstd, lz4): what may lie between and
// after them, and the messages for input that ends too soon, for bytes
// that are no frame, and for settings given as filter options.
#ifndef KOVO_FRAMES_READ_H_INCLUDED
#define KOVO_FRAMES_READ_H_INCLUDED

#include "read/read_private.h"

#include <cstdint>
#include <cstring>

namespace kovo_frames {

// Passes the zero bytes at the head of `up` (the padding of a tape block,
// or xz stream padding). KOVO_OK when a non-zero byte follows, KOVO_EOF at
// the end of the input, KOVO_FATAL when the upstream failed.
inline int skip_zeros(struct kovo_read_filter *up) {
  for (;;) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(detail::read_filter_ahead(up, 1, &avail));
    if (p == nullptr) return avail < 0 ? KOVO_FATAL : KOVO_EOF;
    ssize_t n = 0;
    while (n < avail && p[n] == 0) ++n;
    detail::read_filter_consume(up, n);
    if (n < avail) return KOVO_OK;
  }
}

// Skippable frames (magic 50 to 5F, 2A 4D 18, a 32-bit length, content)
// belong to both zstd and lz4. For a bid, looks past those at the head of
// `up` (within a bounded look-ahead) and returns the `want` bytes after
// them, or null.
inline const unsigned char *after_skippable_frames(struct kovo_read_filter *up, size_t want) {
  constexpr size_t kMaxLook = 1 << 20;
  size_t at = 0;
  for (;;) {
    const auto *p = static_cast<const unsigned char *>(detail::read_filter_ahead(up, at + 8, nullptr));
    if (p == nullptr || (p[at + 1] != 0x2A || p[at + 2] != 0x4D || p[at + 3] != 0x18) ||
        (p[at] & 0xF0) != 0x50) {
      p = static_cast<const unsigned char *>(detail::read_filter_ahead(up, at + want, nullptr));
      return p == nullptr ? nullptr : p + at;
    }
    const size_t len =
        size_t{p[at + 4]} | size_t{p[at + 5]} << 8 | size_t{p[at + 6]} << 16 | size_t{p[at + 7]} << 24;
    at += 8 + len;
    if (at > kMaxLook) return nullptr;
  }
}

// The input ended inside a frame (avail >= 0), or the upstream failed and
// has said why (avail < 0).
inline int truncated(struct kovo_read_filter *self, ssize_t avail, const char *label) {
  if (avail >= 0) kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Truncated %s input", label);
  return KOVO_FATAL;
}

inline int trailing_garbage(struct kovo_read_filter *self, const char *label) {
  kovo_set_error(&self->archive->archive, KOVO_ERRNO_FILE_FORMAT, "Trailing garbage after %s data", label);
  return KOVO_FATAL;
}

// Reads a byte count: decimal digits with an optional K, M or G (binary
// multiples). False for anything else or a value past 2^62.
inline bool parse_size(const char *value, uint64_t *out) { return kovo_lib::detail::parse_size(value, out); }

// A byte count in MiB for messages, rounded up.
inline uint64_t mib(uint64_t bytes) { return (bytes + (uint64_t{1} << 20) - 1) >> 20; }

} // namespace kovo_frames

#endif // KOVO_FRAMES_READ_H_INCLUDED
