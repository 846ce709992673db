// Zip encryption against its peers: entries stored (not compressed) by
// Info-ZIP zip with a password and by 7-Zip with AES-128 and AES-256 are
// decrypted to their contents, with the traditional header check, the AES
// verifier and the HMAC; a wrong passphrase fails those checks; and what the
// encryptors make decrypts back (with fresh random headers and salts).
#include "formats/zip/zip_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/kovo_test_tmpdir.h"

namespace zc = kovo_lib::detail::zip_crypto;

namespace {

unsigned u16(const std::string &s, size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8;
}
uint32_t u32(const std::string &s, size_t at) { return u16(s, at) | static_cast<uint32_t>(u16(s, at + 2)) << 16; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first local entry of a zip made by a peer: its header fields, extra
// field and raw (encrypted) data.
struct Local {
  unsigned flags = 0, method = 0, time = 0;
  uint32_t crc = 0, csize = 0;
  std::string extra, data;
};

Local first_entry(const std::string &zip) {
  Local l;
  EXPECT_EQ(0x04034b50u, u32(zip, 0));
  l.flags = u16(zip, 6);
  l.method = u16(zip, 8);
  l.time = u16(zip, 10);
  l.crc = u32(zip, 14);
  l.csize = u32(zip, 18);
  const size_t name = u16(zip, 26), extra = u16(zip, 28);
  l.extra = zip.substr(30 + name, extra);
  l.data = zip.substr(30 + name + extra, l.csize);
  return l;
}

// Makes a zip with a peer in a fresh folder; empty when the peer is missing.
std::string peer_zip(kovo_test::TempDir &dir, const std::string &content, const std::string &command) {
  {
    std::ofstream(dir.path() + "/f", std::ios::binary) << content;
  }
  const std::string run = "cd '" + dir.path() + "' && rm -f z.zip && " + command + " >/dev/null 2>&1";
  if (std::system(run.c_str()) != 0) return {};
  return read_file(dir.path() + "/z.zip");
}

const std::string kContent = "The quick brown fox jumps over the lazy dog, twice over: " + std::string(300, 'x');

} // namespace

TEST(ZipCrypto, TraditionalFromInfoZip) {
  kovo_test::TempDir dir;
  const std::string zip = peer_zip(dir, kContent, "zip -0 -P sesame z.zip f");
  ASSERT_FALSE(zip.empty()) << "Info-ZIP zip is needed (apt-get install zip)";
  const Local l = first_entry(zip);
  ASSERT_EQ(1u, l.flags & 1);
  ASSERT_EQ(0u, l.method);
  // With the sizes after the data, the check byte is the time's high byte.
  const auto check = static_cast<unsigned char>((l.flags & 8) != 0 ? l.time >> 8 : l.crc >> 24);
  std::string data = l.data;
  {
    zc::traditional t;
    t.init("sesame");
    auto *p = reinterpret_cast<unsigned char *>(data.data());
    ASSERT_TRUE(t.check_header(p, check));
    t.decrypt(p + zc::kTraditionalHeaderSize, data.size() - zc::kTraditionalHeaderSize);
    EXPECT_EQ(kContent, data.substr(zc::kTraditionalHeaderSize));
  }
  // A wrong passphrase fails the header check (one in 256 would pass; this
  // one does not).
  data = l.data;
  zc::traditional wrong;
  wrong.init("sesame!");
  EXPECT_FALSE(wrong.check_header(reinterpret_cast<unsigned char *>(data.data()), check));
}

TEST(ZipCrypto, WinZipAesFrom7Zip) {
  for (const auto &[flag, strength] : {std::pair{"AES128", 1}, std::pair{"AES256", 3}}) {
    SCOPED_TRACE(flag);
    kovo_test::TempDir dir;
    const std::string zip =
        peer_zip(dir, kContent, std::string("7z a -tzip -mm=Copy -mem=") + flag + " -psesame z.zip f");
    ASSERT_FALSE(zip.empty()) << "7-Zip is needed (apt-get install p7zip-full)";
    const Local l = first_entry(zip);
    ASSERT_EQ(unsigned{zc::kAesMethod}, l.method);
    ASSERT_GE(l.extra.size(), 11u);
    ASSERT_EQ(zc::kAesExtraId, u16(l.extra, 0));
    ASSERT_EQ(strength, static_cast<unsigned char>(l.extra[8]));
    const size_t salt = zc::aes_salt_size(strength);
    ASSERT_EQ(l.data.size(), kContent.size() + zc::aes_overhead(strength));
    std::string data = l.data;
    auto *p = reinterpret_cast<unsigned char *>(data.data());
    zc::aes aes;
    unsigned char verifier[2];
    ASSERT_TRUE(aes.init(strength, "sesame", p, verifier));
    EXPECT_EQ(0, std::memcmp(verifier, p + salt, 2));
    const size_t body = salt + zc::kAesVerifierSize;
    const size_t n = data.size() - body - zc::kAesMacSize;
    // In two pieces, split inside a counter block.
    ASSERT_TRUE(aes.decrypt(p + body, 5));
    ASSERT_TRUE(aes.decrypt(p + body + 5, n - 5));
    EXPECT_EQ(kContent, data.substr(body, n));
    unsigned char mac[zc::kAesMacSize];
    ASSERT_TRUE(aes.mac(mac));
    EXPECT_EQ(0, std::memcmp(mac, p + body + n, zc::kAesMacSize));

    zc::aes wrong;
    ASSERT_TRUE(wrong.init(strength, "Sesame", p, verifier));
    EXPECT_NE(0, std::memcmp(verifier, p + salt, 2));
  }
}

TEST(ZipCrypto, WhatIsEncryptedDecryptsBack) {
  unsigned char header[zc::kTraditionalHeaderSize], again[zc::kTraditionalHeaderSize];
  std::string data = kContent;
  {
    zc::traditional t;
    t.init("pw");
    ASSERT_TRUE(t.make_header(header, 0xab));
    t.encrypt(reinterpret_cast<unsigned char *>(data.data()), data.size());
  }
  EXPECT_NE(kContent, data);
  zc::traditional t;
  t.init("pw");
  std::memcpy(again, header, sizeof header);
  ASSERT_TRUE(t.check_header(again, 0xab));
  t.decrypt(reinterpret_cast<unsigned char *>(data.data()), data.size());
  EXPECT_EQ(kContent, data);

  for (int strength : {1, 2, 3}) {
    SCOPED_TRACE(strength);
    unsigned char salt[16], v1[2], v2[2], m1[10], m2[10];
    ASSERT_TRUE(zc::aes::make_salt(strength, salt));
    std::string d = kContent;
    zc::aes enc, dec;
    ASSERT_TRUE(enc.init(strength, "pw", salt, v1));
    ASSERT_TRUE(enc.encrypt(reinterpret_cast<unsigned char *>(d.data()), d.size()));
    ASSERT_TRUE(enc.mac(m1));
    ASSERT_TRUE(dec.init(strength, "pw", salt, v2));
    EXPECT_EQ(0, std::memcmp(v1, v2, 2));
    ASSERT_TRUE(dec.decrypt(reinterpret_cast<unsigned char *>(d.data()), d.size()));
    ASSERT_TRUE(dec.mac(m2));
    EXPECT_EQ(kContent, d);
    EXPECT_EQ(0, std::memcmp(m1, m2, 10));
  }
  zc::aes bad;
  unsigned char salt[16] = {}, v[2];
  EXPECT_FALSE(bad.init(4, "pw", salt, v));
}
