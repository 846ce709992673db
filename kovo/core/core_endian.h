// Byte order: decode and encode little- and big-endian 16-, 32- and 64-bit
// numbers at any alignment. Format readers and writers use these instead of
// casting packed structs.
#ifndef KOVO_CORE_ENDIAN_H_INCLUDED
#define KOVO_CORE_ENDIAN_H_INCLUDED

#include "core/core_detail.h"

#include <cstdint>

namespace kovo_lib::detail {
// Each number is taken apart or put together one unsigned char at a time with shifts, so the
// result does not depend on the host's own byte order. The 64-bit functions split the work into
// two 32-bit calls, at p and p + 4. No length is passed: the caller must provide 2, 4 or 8
// accessible bytes to match the width.
inline uint16_t le16dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t le32dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or more
  // would not fit after the shift by 24. Bytes 78 56 34 12 give 0x12345678.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // The upper half must be 64 bits wide before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return static_cast<uint64_t>(detail::le32dec(p)) | (static_cast<uint64_t>(detail::le32dec(p + 4)) << 32);
}
inline uint16_t be16dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t be32dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t be64dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return (static_cast<uint64_t>(detail::be32dec(p)) << 32) | static_cast<uint64_t>(detail::be32dec(p + 4));
}

inline void le16enc(void *pp, uint16_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  p[0] = static_cast<unsigned char>(u & 0xff);
  p[1] = static_cast<unsigned char>(u >> 8);
}
inline void le32enc(void *pp, uint32_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xff);
}
inline void le64enc(void *pp, uint64_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  detail::le32enc(p, static_cast<uint32_t>(u & 0xffffffffu));
  detail::le32enc(p + 4, static_cast<uint32_t>(u >> 32));
}
inline void be16enc(void *pp, uint16_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  p[0] = static_cast<unsigned char>(u >> 8);
  p[1] = static_cast<unsigned char>(u & 0xff);
}
inline void be32enc(void *pp, uint32_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  // The shift runs 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>((u >> (24 - 8 * i)) & 0xff);
}
inline void be64enc(void *pp, uint64_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  // The high half goes first, mirroring be64dec.
  detail::be32enc(p, static_cast<uint32_t>(u >> 32));
  detail::be32enc(p + 4, static_cast<uint32_t>(u & 0xffffffffu));
}
} // namespace kovo_lib::detail

#endif // KOVO_CORE_ENDIAN_H_INCLUDED
