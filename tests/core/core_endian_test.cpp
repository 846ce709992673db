// Byte-order helpers: decode known byte patterns at odd alignment and
// round-trip the encoders.
#include "core/core_endian.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Bytes 01..09 starting at an odd address.
struct Fixture {
  // The pointer member aligns the struct and raw lies at its start, so raw + 1 is odd. The leading
  // 0xee shows up in the result if a decoder reads one byte too early. Don't copy a Fixture: p
  // would still point into the original.
  unsigned char raw[16] = {0xee, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  const unsigned char *p = raw + 1;
};

TEST(KovoEndian, Decode) {
  Fixture f;
  EXPECT_EQ(detail::le16dec(f.p), 0x0201u);
  EXPECT_EQ(detail::be16dec(f.p), 0x0102u);
  EXPECT_EQ(detail::le32dec(f.p), 0x04030201u);
  EXPECT_EQ(detail::be32dec(f.p), 0x01020304u);
  EXPECT_EQ(detail::le64dec(f.p), UINT64_C(0x0807060504030201));
  EXPECT_EQ(detail::be64dec(f.p), UINT64_C(0x0102030405060708));
  // Each byte has its top bit set. Widened as a signed char, the 0xff in le16dec would fill the
  // upper byte and give 0xffff instead of 0xfeff.
  const unsigned char high[8] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8};
  EXPECT_EQ(detail::le16dec(high), 0xfeffu); // no sign extension
  EXPECT_EQ(detail::be32dec(high), 0xfffefdfcu);
  EXPECT_EQ(detail::le64dec(high), UINT64_C(0xf8f9fafbfcfdfeff));
}

TEST(KovoEndian, EncodeRoundTrip) {
  // One guard byte, then room for the widest field.
  unsigned char b[9] = {};
  detail::le16enc(b + 1, 0xbeef);
  EXPECT_EQ(b[1], 0xef);
  EXPECT_EQ(b[2], 0xbe);
  detail::be16enc(b + 1, 0xbeef);
  EXPECT_EQ(b[1], 0xbe);
  EXPECT_EQ(detail::be16dec(b + 1), 0xbeefu);
  detail::le32enc(b + 1, 0xdeadbeef);
  // Comparing raw bytes fixes the order itself; a round trip alone would pass if encoder and
  // decoder were swapped alike.
  EXPECT_EQ(std::memcmp(b + 1, "\xef\xbe\xad\xde", 4), 0);
  detail::be32enc(b + 1, 0xdeadbeef);
  EXPECT_EQ(std::memcmp(b + 1, "\xde\xad\xbe\xef", 4), 0);
  detail::le64enc(b + 1, UINT64_C(0x0123456789abcdef));
  EXPECT_EQ(std::memcmp(b + 1, "\xef\xcd\xab\x89\x67\x45\x23\x01", 8), 0);
  EXPECT_EQ(detail::le64dec(b + 1), UINT64_C(0x0123456789abcdef));
  detail::be64enc(b + 1, UINT64_C(0x0123456789abcdef));
  EXPECT_EQ(std::memcmp(b + 1, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8), 0);
  EXPECT_EQ(detail::be64dec(b + 1), UINT64_C(0x0123456789abcdef));
  EXPECT_EQ(b[0], 0); // nothing written before the field
}

} // namespace
