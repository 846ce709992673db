// Digest contexts over OpenSSL EVP. The algorithm records are fetched from
// the default library context once (the per-algorithm calls are deprecated
// in OpenSSL 3, and an implicit fetch on every init would cost a lookup per
// file).

#include "core/core_hash.h"

#include <openssl/evp.h>

#include <mutex>

namespace {

struct algorithm_info {
  const char *name; // OpenSSL's name for the fetch
  size_t size;
};

constexpr algorithm_info kAlgorithms[] = {
    {"MD5", 16}, {"RIPEMD160", 20}, {"SHA1", 20}, {"SHA256", 32}, {"SHA384", 48}, {"SHA512", 64},
};
constexpr size_t kAlgorithmCount = sizeof(kAlgorithms) / sizeof(kAlgorithms[0]);

} // namespace

// Fetched once; read-only afterwards. An algorithm the library does not
// offer stays null. The records are kept for the life of the process: they
// are not freed at exit, where OpenSSL may already have cleaned up.
static EVP_MD *g_methods[kAlgorithmCount];
static std::once_flag g_methods_once;

static const EVP_MD *method_of(kovo_hash_algorithm alg) {
  std::call_once(g_methods_once, [] {
    for (size_t i = 0; i < kAlgorithmCount; ++i)
      g_methods[i] = EVP_MD_fetch(nullptr, kAlgorithms[i].name, nullptr);
  });
  return g_methods[static_cast<size_t>(alg)];
}

size_t detail::hash_size(kovo_hash_algorithm alg) { return kAlgorithms[static_cast<size_t>(alg)].size; }

kovo_hash::~kovo_hash() { EVP_MD_CTX_free(ctx_); }

bool kovo_hash::init(kovo_hash_algorithm alg) {
  active_ = false;
  const EVP_MD *const md = method_of(alg);
  if (md == nullptr) return false;
  if (ctx_ == nullptr && (ctx_ = EVP_MD_CTX_new()) == nullptr) return false;
  active_ = EVP_DigestInit_ex2(ctx_, md, nullptr) == 1;
  return active_;
}

void kovo_hash::update(const void *p, size_t n) {
  if (active_ && n > 0 && EVP_DigestUpdate(ctx_, p, n) != 1) active_ = false;
}

size_t kovo_hash::final(unsigned char out[kovo_hash_max_size]) {
  if (!active_) return 0;
  active_ = false;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) return 0;
  return len;
}

void detail::hash_hex(const unsigned char *digest, size_t n, char *out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
}
