// Message digests for the formats that carry them (mtree digests, xar
// checksums), through OpenSSL's EVP interface: one small context type that
// is started for an algorithm, fed bytes and finished into a buffer.
//
// RIPEMD-160 comes from OpenSSL's default provider (OpenSSL 3.0.7 and later
// put it back there). Algorithm records are fetched once per process and
// then only read, so contexts on different threads need no locking; one
// context is used by one thread at a time.
#ifndef KOVO_CORE_HASH_H_INCLUDED
#define KOVO_CORE_HASH_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>

enum class kovo_hash_algorithm { md5, rmd160, sha1, sha256, sha384, sha512 };

// Longest digest of any algorithm above (SHA-512), in bytes.
inline constexpr size_t kovo_hash_max_size = 64;

namespace kovo_lib::detail {
// Digest length in bytes: 16, 20, 20, 32, 48, 64.
size_t hash_size(kovo_hash_algorithm alg);
} // namespace kovo_lib::detail

// A digest context. A new one is idle; init starts a digest (restarting
// one in progress), update feeds it, final ends it and leaves the context
// idle again and reusable. The context owns its OpenSSL state and frees it
// when destroyed. Not copyable.
class kovo_hash {
 public:
  kovo_hash() = default;
  ~kovo_hash();
  kovo_hash(const kovo_hash &) = delete;
  kovo_hash &operator=(const kovo_hash &) = delete;

  // False when the algorithm cannot be had or memory runs out; the context
  // is then idle.
  bool init(kovo_hash_algorithm alg);
  // Feeds `n` bytes; does nothing on an idle context.
  void update(const void *p, size_t n);
  // Writes the digest (detail::hash_size bytes) to `out` and returns its
  // length; 0 (nothing written) on an idle context or a failure.
  size_t final(unsigned char out[kovo_hash_max_size]);
  bool active() const { return active_; }

 private:
  struct evp_md_ctx_st *ctx_ = nullptr;
  bool active_ = false;
};

namespace kovo_lib::detail {
// Lower-case hexadecimal of `n` bytes, high nibble first, into `out`
// (2 * n bytes, no terminator).
void hash_hex(const unsigned char *digest, size_t n, char *out);
} // namespace kovo_lib::detail

#endif // KOVO_CORE_HASH_H_INCLUDED
