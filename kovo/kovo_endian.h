// Byte order: decode and encode little- and big-endian 16-, 32- and 64-bit
// numbers at any alignment. Format readers and writers use these instead of
// casting packed structs.
#ifndef KOVO_ENDIAN_H_INCLUDED
#define KOVO_ENDIAN_H_INCLUDED

#include <cstdint>

// Two bytes must be readable at pp. The bytes 34 12 decode to 0x1234.
inline uint16_t __kovo_le16dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t __kovo_le32dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // Each byte is widened to 32 bits before its shift. Left as an int, a top byte of 0x80 or more
  // shifted by 24 would not fit the signed type.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t __kovo_le64dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // The low half comes first in memory. The word at p + 4 is widened before the shift because
  // shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(__kovo_le32dec(p)) |
         (static_cast<uint64_t>(__kovo_le32dec(p + 4)) << 32);
}
inline uint16_t __kovo_be16dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // The bytes 12 34 give 0x1234, the mirror of the little-endian case.
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t __kovo_be32dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t __kovo_be64dec(const void *pp) {
  const unsigned char *p = static_cast<const unsigned char *>(pp);
  // Here the first four bytes are the high half, so they are the ones moved up by 32.
  return (static_cast<uint64_t>(__kovo_be32dec(p)) << 32) |
         static_cast<uint64_t>(__kovo_be32dec(p + 4));
}

inline void __kovo_le16enc(void *pp, uint16_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  p[0] = static_cast<unsigned char>(u & 0xff);
  p[1] = static_cast<unsigned char>(u >> 8);
}
inline void __kovo_le32enc(void *pp, uint32_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  // The shift rises 0, 8, 16, 24 with the index, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<unsigned char>((u >> (8 * i)) & 0xff);
}
inline void __kovo_le64enc(void *pp, uint64_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  __kovo_le32enc(p, static_cast<uint32_t>(u & 0xffffffffu));
  __kovo_le32enc(p + 4, static_cast<uint32_t>(u >> 32));
}
inline void __kovo_be16enc(void *pp, uint16_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  p[0] = static_cast<unsigned char>(u >> 8);
  p[1] = static_cast<unsigned char>(u & 0xff);
}
inline void __kovo_be32enc(void *pp, uint32_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  // The shift falls 24, 16, 8, 0 with the index, so 0x12345678 is stored as 12 34 56 78.
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<unsigned char>((u >> (24 - 8 * i)) & 0xff);
}
inline void __kovo_be64enc(void *pp, uint64_t u) {
  unsigned char *p = static_cast<unsigned char *>(pp);
  // The high half goes to the lower address, which keeps all eight bytes in descending
  // significance.
  __kovo_be32enc(p, static_cast<uint32_t>(u >> 32));
  __kovo_be32enc(p + 4, static_cast<uint32_t>(u & 0xffffffffu));
}

#endif // KOVO_ENDIAN_H_INCLUDED
