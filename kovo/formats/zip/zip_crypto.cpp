// Zip encryption: the traditional cipher by hand (it is three CRC-driven
// keys, no library has it), AES-CTR, HMAC-SHA1 and PBKDF2 through OpenSSL.
#include "formats/zip/zip_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>
#include <new>

namespace zc = kovo_lib::detail::zip_crypto;

namespace {

// One step of the CRC-32 the traditional cipher stirs its keys with.
constexpr uint32_t crc_table_entry(uint32_t n) {
  // Works on the reflected polynomial, low bit first. For n = 128, seven shifts bring it down to 1
  // and the eighth step yields 0xedb88320.
  for (int k = 0; k < 8; k++) n = (n & 1) != 0 ? 0xedb88320u ^ (n >> 1) : n >> 1;
  return n;
}
struct crc_table_t {
  uint32_t v[256];
  constexpr crc_table_t() : v() {
    for (uint32_t i = 0; i < 256; i++) v[i] = crc_table_entry(i);
  }
};
constexpr crc_table_t crc_table;

// This is the bare register step, without the inversion before and after that zlib's crc32()
// applies, so that function is no drop-in replacement.
inline uint32_t crc_step(uint32_t crc, unsigned char b) { return crc_table.v[(crc ^ b) & 0xff] ^ (crc >> 8); }

// The order matters: keys[1] takes the low byte of the new keys[0], and keys[2] takes the top byte
// of the new keys[1]. The arithmetic wraps modulo 2^32.
inline void update_keys(uint32_t *keys, unsigned char plain) {
  keys[0] = crc_step(keys[0], plain);
  keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813u + 1;
  keys[2] = crc_step(keys[2], static_cast<unsigned char>(keys[1] >> 24));
}

inline unsigned char stream_byte(const uint32_t *keys) {
  // Only 16 bits are kept, so the product below cannot overflow: at most 0xffff * 0xfffe. Setting
  // bit 1 keeps t from being zero.
  const uint32_t t = (keys[2] & 0xffff) | 2;
  return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

constexpr int kPbkdf2Rounds = 1000;
constexpr size_t kAesBlock = 16;

} // namespace

// ---- traditional ----

zc::traditional::~traditional() { OPENSSL_cleanse(keys_, sizeof keys_); }

// Restarts from fixed values, so earlier state does not matter. An empty passphrase leaves just
// these three constants.
void zc::traditional::init(std::string_view passphrase) {
  keys_[0] = 0x12345678u;
  keys_[1] = 0x23456789u;
  keys_[2] = 0x34567890u;
  for (const char c : passphrase) update_keys(keys_, static_cast<unsigned char>(c));
}

void zc::traditional::decrypt(unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    p[i] = static_cast<unsigned char>(p[i] ^ stream_byte(keys_));
    // p[i] is already plain here; the keys must be stirred by plain bytes in both directions or
    // the streams diverge.
    update_keys(keys_, p[i]);
  }
}

void zc::traditional::encrypt(unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const unsigned char plain = p[i];
    p[i] = static_cast<unsigned char>(plain ^ stream_byte(keys_));
    update_keys(keys_, plain);
  }
}

bool zc::traditional::check_header(unsigned char *header, unsigned char check) {
  // This also moves the keys past the header, so the entry's data must be decrypted next, with no
  // init between. A one-byte check lets roughly 1 in 256 wrong passphrases through.
  decrypt(header, kTraditionalHeaderSize);
  return header[kTraditionalHeaderSize - 1] == check;
}

bool zc::traditional::make_header(unsigned char *header, unsigned char check) {
  if (RAND_bytes(header, static_cast<int>(kTraditionalHeaderSize - 1)) != 1) return false;
  header[kTraditionalHeaderSize - 1] = check;
  encrypt(header, kTraditionalHeaderSize);
  return true;
}

// ---- WinZip AES ----

struct zc::aes::state {
  EVP_CIPHER_CTX *cipher = nullptr; // AES-ECB, making the counter's key stream
  EVP_MAC_CTX *mac = nullptr;
  unsigned char counter[kAesBlock] = {};
  unsigned char stream[kAesBlock] = {};
  // Starting as fully used makes the first byte request a fresh block.
  size_t used = kAesBlock; // bytes of `stream` already used

  // Also runs on a half-built state when init fails; both free functions accept null.
  ~state() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    OPENSSL_cleanse(stream, sizeof stream);
    OPENSSL_cleanse(counter, sizeof counter);
  }

  bool xor_stream(unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      // Unused stream bytes carry over between calls, so how the data is split does not matter: 20
      // bytes and then 12 use exactly two blocks.
      if (used == kAesBlock) {
        // The counter is little-endian and starts at 1.
        for (size_t k = 0; k < kAesBlock && ++counter[k] == 0; k++) {}
        int out = 0;
        if (EVP_EncryptUpdate(cipher, stream, &out, counter, kAesBlock) != 1 || out != kAesBlock)
          return false;
        used = 0;
      }
      p[i] ^= stream[used++];
    }
    return true;
  }
};

zc::aes::~aes() { delete s_; }

bool zc::aes::make_salt(int strength, unsigned char *salt) {
  const size_t n = aes_salt_size(strength);
  return n != 0 && RAND_bytes(salt, static_cast<int>(n)) == 1;
}

bool zc::aes::init(int strength, std::string_view passphrase, const unsigned char *salt,
                   unsigned char *verifier) {
  const size_t salt_size = aes_salt_size(strength);
  if (salt_size == 0 || s_ != nullptr) return false;
  // The salt is half the key length: 8, 12 or 16 bytes give keys of 16, 24 or 32.
  const size_t key_size = salt_size * 2;
  unsigned char keys[2 * 32 + kAesVerifierSize];
  // For strength 1 this is 34 bytes: AES key at 0, HMAC key at 16, verifier at 32.
  const size_t derived = 2 * key_size + kAesVerifierSize;
  if (PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), salt,
                             static_cast<int>(salt_size), kPbkdf2Rounds, static_cast<int>(derived),
                             keys) != 1)
    return false;
  // The caller must compare the verifier itself; init succeeds with a wrong passphrase too.
  std::memcpy(verifier, keys + 2 * key_size, kAesVerifierSize);
  s_ = new (std::nothrow) state;
  bool ok = s_ != nullptr;
  const EVP_CIPHER *cipher = key_size == 16   ? EVP_aes_128_ecb()
                             : key_size == 24 ? EVP_aes_192_ecb()
                                              : EVP_aes_256_ecb();
  if (ok) ok = (s_->cipher = EVP_CIPHER_CTX_new()) != nullptr;
  // Encryption is set up for reading as well, since counter mode only ever encrypts the counter.
  if (ok) ok = EVP_EncryptInit_ex(s_->cipher, cipher, nullptr, keys, nullptr) == 1;
  if (ok) ok = EVP_CIPHER_CTX_set_padding(s_->cipher, 0) == 1;
  EVP_MAC *hmac = ok ? EVP_MAC_fetch(nullptr, "HMAC", nullptr) : nullptr;
  if (ok) ok = hmac != nullptr && (s_->mac = EVP_MAC_CTX_new(hmac)) != nullptr;
  // The MAC context holds its own reference, so the fetched one can go.
  EVP_MAC_free(hmac);
  if (ok) {
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    ok = EVP_MAC_init(s_->mac, keys + key_size, key_size, params) == 1;
  }
  OPENSSL_cleanse(keys, sizeof keys);
  if (!ok) {
    delete s_;
    s_ = nullptr;
  }
  return ok;
}

bool zc::aes::decrypt(unsigned char *p, size_t n) {
  // The MAC covers ciphertext, which the XOR overwrites in place.
  return s_ != nullptr && EVP_MAC_update(s_->mac, p, n) == 1 && s_->xor_stream(p, n);
}

bool zc::aes::encrypt(unsigned char *p, size_t n) {
  return s_ != nullptr && s_->xor_stream(p, n) && EVP_MAC_update(s_->mac, p, n) == 1;
}

bool zc::aes::mac(unsigned char *out) {
  if (s_ == nullptr) return false;
  unsigned char full[EVP_MAX_MD_SIZE];
  size_t n = 0;
  // Finalising ends the MAC, so call this once, after the last data. Of SHA-1's 20 bytes the first
  // 10 are kept.
  if (EVP_MAC_final(s_->mac, full, &n, sizeof full) != 1 || n < kAesMacSize) return false;
  std::memcpy(out, full, kAesMacSize);
  return true;
}
