// Builders for zip test archives, record by record: local file headers with
// any flags, sizes and extra blocks, data descriptors in their three forms,
// central records and the end record, plus raw deflate and CRC-32.
#ifndef KOVO_ZIP_TEST_H_INCLUDED
#define KOVO_ZIP_TEST_H_INCLUDED

#include "lib/kovo_encoders.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace kovo_zip_test {

inline std::string le16(uint32_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline std::string le64(uint64_t v) {
  return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32));
}

inline uint32_t crc(const std::string &s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

using kovo_encoders::deflate_raw;

inline std::string extra_block(uint16_t id, const std::string &data) {
  return le16(id) + le16(static_cast<uint32_t>(data.size())) + data;
}

// One local header. Sizes and CRC default to the data's (after deflate for
// method 8) unless flag bit 3 is set, which makes them 0.
struct Local {
  std::string name = "f";
  std::string data; // uncompressed data
  uint16_t method = 0;
  uint16_t flags = 0;
  uint16_t version = 20;
  uint32_t dostime = (45u << 25) | (6u << 21) | (15u << 16) | (12u << 11); // 2025-06-15 12:00
  int64_t crc = -1;                                                        // -1: computed (or 0 with bit 3)
  int64_t csize = -1;
  int64_t usize = -1;
  std::string extra;
  std::string payload; // set: the stored bytes instead of data's encoding
};

inline std::string encoded(const Local &l) {
  if (!l.payload.empty()) return l.payload;
  return l.method == 8 ? deflate_raw(l.data) : l.data;
}

inline std::string local(const Local &l) {
  const std::string body = encoded(l);
  const bool at_end = (l.flags & 8) != 0;
  const uint32_t c = l.crc >= 0 ? static_cast<uint32_t>(l.crc) : at_end ? 0 : crc(l.data);
  const uint32_t cs = l.csize >= 0 ? static_cast<uint32_t>(l.csize)
                      : at_end     ? 0
                                   : static_cast<uint32_t>(body.size());
  const uint32_t us = l.usize >= 0 ? static_cast<uint32_t>(l.usize)
                      : at_end     ? 0
                                   : static_cast<uint32_t>(l.data.size());
  return le32(0x04034b50) + le16(l.version) + le16(l.flags) + le16(l.method) + le32(l.dostime) + le32(c) +
         le32(cs) + le32(us) + le16(static_cast<uint32_t>(l.name.size())) +
         le16(static_cast<uint32_t>(l.extra.size())) + l.name + l.extra;
}

// Header and data.
inline std::string member(const Local &l) { return local(l) + encoded(l); }

enum class Desc { signed32, unsigned32, signed64 };

inline std::string descriptor(const Local &l, Desc kind = Desc::signed32) {
  const std::string body = encoded(l);
  std::string s = kind == Desc::unsigned32 ? "" : le32(0x08074b50);
  s += le32(l.crc >= 0 ? static_cast<uint32_t>(l.crc) : crc(l.data));
  const uint64_t cs = l.csize >= 0 ? static_cast<uint64_t>(l.csize) : body.size();
  const uint64_t us = l.usize >= 0 ? static_cast<uint64_t>(l.usize) : l.data.size();
  if (kind == Desc::signed64) return s + le64(cs) + le64(us);
  return s + le32(static_cast<uint32_t>(cs)) + le32(static_cast<uint32_t>(us));
}

inline std::string end_record(uint16_t entries = 0, uint32_t size = 0, uint32_t offset = 0) {
  return le32(0x06054b50) + le16(0) + le16(0) + le16(entries) + le16(entries) + le32(size) + le32(offset) +
         le16(0);
}

inline std::string central_stub() { return le32(0x02014b50) + std::string(42, '\0'); }

} // namespace kovo_zip_test

#endif // KOVO_ZIP_TEST_H_INCLUDED
