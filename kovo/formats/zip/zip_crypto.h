// Zip encryption, shared by the zip reader and writer: the traditional
// PKWARE stream cipher and WinZip's AES (AE-1 and AE-2), both through
// OpenSSL's primitives where it has them.
//
// Traditional: three 32-bit keys stirred by every plain byte; each entry's
// data is preceded by a 12-byte header whose last plain byte is the high
// byte of the CRC (or of the DOS time when the sizes follow the data), the
// one check a reader has of the passphrase.
//
// WinZip AES: extra block 0x9901 (version 1 or 2, vendor "AE", strength 1,
// 2 or 3 for 128, 192 or 256-bit keys, the real method); the data is a salt
// (8, 12 or 16 bytes), a 2-byte passphrase verifier, the AES-CTR ciphertext
// (little-endian counter starting at 1) and 10 bytes of HMAC-SHA1 over the
// ciphertext. Keys come from PBKDF2-HMAC-SHA1 with 1000 rounds: the AES key,
// then the HMAC key, then the verifier. AE-2 stores a CRC of 0.
#ifndef KOVO_ZIP_CRYPTO_H_INCLUDED
#define KOVO_ZIP_CRYPTO_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovo_lib::detail::zip_crypto {

inline constexpr uint16_t kAesExtraId = 0x9901;
inline constexpr uint16_t kAesMethod = 99; // the method of an AES entry
inline constexpr size_t kTraditionalHeaderSize = 12;
inline constexpr size_t kAesVerifierSize = 2;
inline constexpr size_t kAesMacSize = 10;

// Salt length for an AES strength (1, 2, 3); 0 for any other.
constexpr size_t aes_salt_size(int strength) {
  return strength == 1 ? 8 : strength == 2 ? 12 : strength == 3 ? 16 : 0;
}
// The bytes an AES entry adds around its ciphertext (salt, verifier, MAC).
constexpr size_t aes_overhead(int strength) {
  return aes_salt_size(strength) + kAesVerifierSize + kAesMacSize;
}

// The traditional cipher's state for one entry.
class traditional {
 public:
  traditional() = default;
  traditional(const traditional &) = delete;
  traditional &operator=(const traditional &) = delete;
  ~traditional(); // wipes the keys

  // Keys from the passphrase.
  void init(std::string_view passphrase);
  // Decrypts the 12 bytes of the encryption header in place; true when its
  // last byte is `check`.
  bool check_header(unsigned char *header, unsigned char check);
  // Makes a header of random bytes ending in `check` and encrypts it;
  // false when no random bytes can be had.
  bool make_header(unsigned char *header, unsigned char check);
  void decrypt(unsigned char *p, size_t n);
  void encrypt(unsigned char *p, size_t n);

 private:
  uint32_t keys_[3] = {0, 0, 0};
};

// WinZip AES state for one entry. All calls return false when OpenSSL
// fails (out of memory included); the object may then only be destroyed.
class aes {
 public:
  aes() = default;
  aes(const aes &) = delete;
  aes &operator=(const aes &) = delete;
  ~aes(); // wipes the keys and releases OpenSSL's contexts

  // Derives the keys from the passphrase and the salt (aes_salt_size bytes)
  // and stores the passphrase verifier at `verifier` (2 bytes).
  bool init(int strength, std::string_view passphrase, const unsigned char *salt, unsigned char *verifier);
  // Makes a random salt (aes_salt_size bytes) for writing.
  static bool make_salt(int strength, unsigned char *salt);
  // Decrypts in place, taking the ciphertext into the MAC first.
  bool decrypt(unsigned char *p, size_t n);
  // Encrypts in place, then takes the ciphertext into the MAC.
  bool encrypt(unsigned char *p, size_t n);
  // The 10-byte authentication code of all the ciphertext so far.
  bool mac(unsigned char *out);

 private:
  struct state;
  state *s_ = nullptr;
};

} // namespace kovo_lib::detail::zip_crypto

#endif // KOVO_ZIP_CRYPTO_H_INCLUDED
