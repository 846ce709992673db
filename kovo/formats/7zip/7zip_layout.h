// The 7-Zip format as the reader and the writer both see it. A 32-byte
// signature header (the signature, version 0.4, the CRC of the next 20
// bytes, then the offset from byte 32, size and CRC of the header) starts
// the archive; packed streams follow, and the header comes last. Headers are
// trees of property ids, numbers in the format's variable-length encoding
// (the leading ones of the first byte count the bytes that follow), and bit
// vectors, most significant bit first.
#ifndef KOVO_7ZIP_LAYOUT_H_INCLUDED
#define KOVO_7ZIP_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

namespace kovo_lib::detail::sevenzip_layout {

inline constexpr unsigned char kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr size_t kSignatureHeaderSize = 32;
inline constexpr unsigned char kMajorVersion = 0;
inline constexpr unsigned char kMinorVersion = 4;
// Offsets in the signature header.
inline constexpr size_t kStartHeaderCrc = 8;
inline constexpr size_t kNextHeaderOffset = 12;
inline constexpr size_t kNextHeaderSize = 20;
inline constexpr size_t kNextHeaderCrc = 28;

// Property ids.
enum property : unsigned char {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kWinAttributes = 0x15,
  kComment = 0x16,
  kEncodedHeader = 0x17,
  kStartPos = 0x18,
  kDummy = 0x19,
};

// Coder method ids, as the big-endian numbers the header spells.
inline constexpr uint64_t kMethodCopy = 0x00;
inline constexpr uint64_t kMethodDelta = 0x03;
inline constexpr uint64_t kMethodX86 = 0x03030103;
inline constexpr uint64_t kMethodBcj2 = 0x0303011B;
inline constexpr uint64_t kMethodPpc = 0x03030205;
inline constexpr uint64_t kMethodIa64 = 0x03030401;
inline constexpr uint64_t kMethodArm = 0x03030501;
inline constexpr uint64_t kMethodArmThumb = 0x03030701;
inline constexpr uint64_t kMethodSparc = 0x03030805;
inline constexpr uint64_t kMethodArm64 = 0x0A;
inline constexpr uint64_t kMethodLzma = 0x030101;
inline constexpr uint64_t kMethodLzma2 = 0x21;
inline constexpr uint64_t kMethodPpmd = 0x030401;
inline constexpr uint64_t kMethodDeflate = 0x040108;
inline constexpr uint64_t kMethodDeflate64 = 0x040109;
inline constexpr uint64_t kMethodBzip2 = 0x040202;
inline constexpr uint64_t kMethodZstd = 0x04F71101;
inline constexpr uint64_t kMethodAes = 0x06F10701;

// Windows attribute bits, and the flag saying the high 16 bits hold a Unix
// mode.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
inline constexpr uint32_t kAttrUnixExtension = 0x8000;

// Windows times count 100-nanosecond ticks from 1601-01-01.
inline constexpr int64_t kFiletimeUnixEpoch = 116444736000000000LL;

} // namespace kovo_lib::detail::sevenzip_layout

#endif // KOVO_7ZIP_LAYOUT_H_INCLUDED
