// A tiny archive format for testing the reader core and its sources without
// a real format reader. Each member is a 16-byte header, "KTE" and the data
// size in 13 decimal digits, followed by the data; "KTZ" ends the archive.
// Members are named m0, m1, ... Data is delivered straight from the
// read-ahead window and skipped with detail::read_skip, as real formats do.
#ifndef KOVO_READ_TEST_FORMAT_H_INCLUDED
#define KOVO_READ_TEST_FORMAT_H_INCLUDED

#include "read/read_private.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kovo_test {

struct KtState {
  int64_t remaining = 0;
  int64_t offset = 0;
  int count = 0;
  int skips = 0; // read_data_skip calls
};

inline std::string kt_member(const std::string &data) {
  char h[17];
  std::snprintf(h, sizeof(h), "KTE%013zu", data.size());
  return std::string(h, 16) + data;
}
inline std::string kt_member_header(int64_t size) {
  char h[17];
  std::snprintf(h, sizeof(h), "KTE%013jd", static_cast<intmax_t>(size));
  return std::string(h, 16);
}
inline const std::string kt_end = "KTZ";

// A programmable format: a fixed bid, scripted header results and data
// blocks; it reads no input. register_script<N> registers one instance (N
// makes the bid function, the registration key, distinct).
struct Block {
  int64_t offset;
  std::string bytes;
};

struct Script {
  int bid = 10;
  std::vector<int> headers;  // results of successive read_header calls; EOF after
  std::vector<Block> blocks; // data blocks of every entry, then end_status
  int end_status = KOVO_EOF;
  size_t next_header = 0;
  size_t next_block = 0;
  int data_calls = 0;
  int skip_calls = 0;
  int cleanups = 0;
  std::vector<std::string> options; // "key=value" as received
  int option_result = KOVO_OK;
  int64_t position_at_header = -1;
};

inline Script *script(struct kovo_read *a) { return static_cast<Script *>(a->format->data); }

template <int N> int script_bid(struct kovo_read *a) { return script(a)->bid; }
inline int script_header(struct kovo_read *a, struct kovo_entry *) {
  Script *s = script(a);
  s->position_at_header = a->archive.file_position;
  s->next_block = 0;
  if (s->next_header >= s->headers.size()) return KOVO_EOF;
  return s->headers[s->next_header++];
}
inline int script_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  Script *s = script(a);
  ++s->data_calls;
  if (s->next_block >= s->blocks.size()) return s->end_status;
  const Block &b = s->blocks[s->next_block++];
  *buff = b.bytes.data();
  *size = b.bytes.size();
  *offset = b.offset;
  return KOVO_OK;
}
inline int script_skip(struct kovo_read *a) {
  ++script(a)->skip_calls;
  return KOVO_OK;
}
inline int script_options(struct kovo_read *a, const char *k, const char *v) {
  Script *s = script(a);
  s->options.push_back(std::string(k) + "=" + (v != nullptr ? v : "(null)"));
  return s->option_result;
}
inline int script_cleanup(struct kovo_read *a) {
  ++script(a)->cleanups;
  return KOVO_OK;
}

// The table of script format N; one per N, so registering the same N
// twice is a duplicate. The name (for options) is the last one given.
template <int N>
kovo_read_format_ops &script_ops() {
  static kovo_read_format_ops ops;
  return ops;
}

template <int N>
int register_script(struct kovo *a, Script *s, const char *name = nullptr, bool with_skip = true,
                    bool with_options = false) {
  kovo_read_format_ops &ops = script_ops<N>();
  ops = {
      .name = name,
      .bid = script_bid<N>,
      .options = with_options ? script_options : nullptr,
      .read_header = script_header,
      .read_data = script_data,
      .read_data_skip = with_skip ? script_skip : nullptr,
      .cleanup = script_cleanup,
  };
  return detail::read_register_format(reinterpret_cast<struct kovo_read *>(a), ops, s);
}

inline KtState *kt_state(struct kovo_read *a) { return static_cast<KtState *>(a->format->data); }

inline int kt_bid(struct kovo_read *a) {
  const auto *p = static_cast<const char *>(detail::read_ahead(a, 3, nullptr));
  if (p == nullptr) return -1;
  return std::memcmp(p, "KTE", 3) == 0 || std::memcmp(p, "KTZ", 3) == 0 ? 24 : 0;
}

inline int kt_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  KtState *kt = kt_state(a);
  ssize_t avail = 0;
  const auto *p = static_cast<const char *>(detail::read_ahead(a, 3, &avail));
  if (p == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Truncated KT header");
    return KOVO_FATAL;
  }
  if (std::memcmp(p, "KTZ", 3) == 0) return KOVO_EOF;
  p = static_cast<const char *>(detail::read_ahead(a, 16, &avail));
  if (p == nullptr || std::memcmp(p, "KTE", 3) != 0) {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Bad KT header");
    return KOVO_FATAL;
  }
  int64_t size = 0;
  for (int i = 3; i < 16; ++i) size = size * 10 + (p[i] - '0');
  detail::read_consume(a, 16);
  kt->remaining = size;
  kt->offset = 0;
  const std::string name = "m" + std::to_string(kt->count++);
  kovo_entry_set_pathname(entry, name.c_str());
  kovo_entry_set_size(entry, size);
  kovo_entry_set_mode(entry, 0100644);
  a->archive.kovo_format = 0x7f0000;
  a->archive.kovo_format_name = "kt";
  return KOVO_OK;
}

inline int kt_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  KtState *kt = kt_state(a);
  if (kt->remaining == 0) {
    *buff = nullptr;
    *size = 0;
    *offset = kt->offset;
    return KOVO_EOF;
  }
  ssize_t avail = 0;
  const void *p = detail::read_ahead(a, 1, &avail);
  if (p == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Truncated KT data");
    return KOVO_FATAL;
  }
  const int64_t n = avail < kt->remaining ? avail : kt->remaining;
  detail::read_consume(a, n);
  *buff = p;
  *size = static_cast<size_t>(n);
  *offset = kt->offset;
  kt->offset += n;
  kt->remaining -= n;
  return KOVO_OK;
}

inline int kt_read_data_skip(struct kovo_read *a) {
  KtState *kt = kt_state(a);
  ++kt->skips;
  if (detail::read_skip(a, kt->remaining) < 0) return KOVO_FATAL;
  kt->remaining = 0;
  return KOVO_OK;
}

inline int kt_cleanup(struct kovo_read *a) {
  delete kt_state(a);
  a->format->data = nullptr;
  return KOVO_OK;
}

// Registers the format; `with_skip` false leaves skipping to the reader's
// read-everything fallback.
inline int support_format_kt(struct kovo *_a, bool with_skip = true) {
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  static constexpr kovo_read_format_ops with = {
      .name = "kt", .bid = kt_bid, .read_header = kt_read_header, .read_data = kt_read_data,
      .read_data_skip = kt_read_data_skip, .cleanup = kt_cleanup};
  static constexpr kovo_read_format_ops without = {
      .name = "kt", .bid = kt_bid, .read_header = kt_read_header, .read_data = kt_read_data,
      .cleanup = kt_cleanup};
  auto *kt = new KtState;
  const int r = detail::read_register_format(a, with_skip ? with : without, kt);
  if (r != KOVO_OK) delete kt;
  return r;
}

} // namespace kovo_test

#endif // KOVO_READ_TEST_FORMAT_H_INCLUDED
