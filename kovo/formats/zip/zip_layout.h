// The zip records as the reader and the writer both see them: signatures,
// the offset of every field kovo reads or writes, record sizes, extra-block
// ids, flag bits and methods. All numbers are little-endian on disk.
//
// A local file header (30 bytes, then the name and the extra field) comes
// before each entry's data; when flag bit 3 is set its CRC and sizes are
// zero (or 0xffffffff with a Zip64 block) and a data descriptor after the
// data holds them. The central directory repeats every entry (46 bytes,
// name, extra field, comment) and the end record closes the archive; a
// Zip64 end record and its locator come before the end record when the
// counts or offsets do not fit it.
#ifndef KOVO_ZIP_LAYOUT_H_INCLUDED
#define KOVO_ZIP_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>

namespace kovo_lib::detail::zip_layout {

// Signatures as 32-bit little-endian words ("PK" and two bytes).
inline constexpr uint32_t kLocalSignature = 0x04034b50u;        // "PK\3\4"
inline constexpr uint32_t kCentralSignature = 0x02014b50u;      // "PK\1\2"
inline constexpr uint32_t kEndSignature = 0x06054b50u;          // "PK\5\6"
inline constexpr uint32_t kDescriptorSignature = 0x08074b50u;   // "PK\7\10"
inline constexpr uint32_t kZip64EndSignature = 0x06064b50u;     // "PK\6\6"
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50u; // "PK\6\7"
// The bytes after "PK" in each signature, for scanning a byte stream.
inline constexpr unsigned char kLocalTag[2] = {3, 4};
inline constexpr unsigned char kCentralTag[2] = {1, 2};
inline constexpr unsigned char kEndTag[2] = {5, 6};
inline constexpr unsigned char kDescriptorTag[2] = {7, 8};
inline constexpr unsigned char kZip64EndTag[2] = {6, 6};
// "PK00": a marker some spanning writers put before the first header.
inline constexpr unsigned char kSpanTag[2] = {'0', '0'};

// Local file header.
namespace local {
inline constexpr size_t kSize = 30;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kFlags = 6;
inline constexpr size_t kMethod = 8;
inline constexpr size_t kDosTime = 10; // time in the low half, date in the high
inline constexpr size_t kCrc = 14;
inline constexpr size_t kCompressedSize = 18;
inline constexpr size_t kUncompressedSize = 22;
inline constexpr size_t kNameLength = 26;
inline constexpr size_t kExtraLength = 28;
} // namespace local

// Central directory header.
namespace central {
inline constexpr size_t kSize = 46;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kVersionMadeBy = 4;
inline constexpr size_t kVersionNeeded = 6;
inline constexpr size_t kFlags = 8;
inline constexpr size_t kMethod = 10;
inline constexpr size_t kDosTime = 12;
inline constexpr size_t kCrc = 16;
inline constexpr size_t kCompressedSize = 20;
inline constexpr size_t kUncompressedSize = 24;
inline constexpr size_t kNameLength = 28;
inline constexpr size_t kExtraLength = 30;
inline constexpr size_t kCommentLength = 32;
inline constexpr size_t kDiskNumber = 34;
inline constexpr size_t kInternalAttributes = 36;
inline constexpr size_t kExternalAttributes = 38; // Unix mode in the high half
inline constexpr size_t kLocalHeaderOffset = 42;
} // namespace central

// End of central directory record.
namespace end {
inline constexpr size_t kSize = 22;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kDiskNumber = 4;
inline constexpr size_t kDirectoryDisk = 6;
inline constexpr size_t kEntriesOnDisk = 8;
inline constexpr size_t kEntries = 10;
inline constexpr size_t kDirectorySize = 12;
inline constexpr size_t kDirectoryOffset = 16;
inline constexpr size_t kCommentLength = 20;
} // namespace end

// Zip64 end of central directory record; its size field counts the bytes
// after itself (the record less 12).
namespace zip64_end {
inline constexpr size_t kSize = 56;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kRecordSize = 4;
inline constexpr size_t kVersionMadeBy = 12;
inline constexpr size_t kVersionNeeded = 14;
inline constexpr size_t kDiskNumber = 16;
inline constexpr size_t kDirectoryDisk = 20;
inline constexpr size_t kEntriesOnDisk = 24;
inline constexpr size_t kEntries = 32;
inline constexpr size_t kDirectorySize = 40;
inline constexpr size_t kDirectoryOffset = 48;
} // namespace zip64_end

// Zip64 end of central directory locator.
namespace zip64_locator {
inline constexpr size_t kSize = 20;
inline constexpr size_t kSignature = 0;
inline constexpr size_t kEndDisk = 4;
inline constexpr size_t kEndOffset = 8;
inline constexpr size_t kDisks = 16;
} // namespace zip64_locator

// Data descriptor: the signature (which readers must expect to be absent),
// the CRC and the two sizes, 4 bytes each, or 8 after a Zip64 local header.
namespace descriptor {
inline constexpr size_t kSignature = 0;
inline constexpr size_t kCrc = 4;
inline constexpr size_t kCompressedSize = 8;
inline constexpr size_t kUncompressedSize32 = 12;
inline constexpr size_t kUncompressedSize64 = 16;
inline constexpr size_t kSize32 = 16;
inline constexpr size_t kSize64 = 24;
} // namespace descriptor

// Extra blocks: a 2-byte id and a 2-byte data size, then the data.
inline constexpr size_t kExtraHeaderSize = 4;
inline constexpr uint16_t kExtraZip64 = 0x0001;
inline constexpr uint16_t kExtraTimestamp = 0x5455; // "UT": flags, then up to three times
inline constexpr uint16_t kExtraUnixOld = 0x7855;   // "Ux": 16-bit owner ids
inline constexpr uint16_t kExtraUnixNew = 0x7875;   // "ux": version 1, sized owner ids
// Timestamp flag bits: which times follow, in this order.
inline constexpr unsigned char kTimeModified = 0x01;
inline constexpr unsigned char kTimeAccessed = 0x02;
inline constexpr unsigned char kTimeChanged = 0x04;

// General purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagLengthAtEnd = 0x0008;   // CRC and sizes in the descriptor
inline constexpr uint16_t kFlagLzmaEndMarker = 0x0002; // LZMA data ends in its end marker
inline constexpr uint16_t kFlagUtf8 = 0x0800;          // name (and comment) in UTF-8

// Compression methods.
inline constexpr unsigned kMethodStore = 0;
inline constexpr unsigned kMethodDeflate = 8;
inline constexpr unsigned kMethodBzip2 = 12;
inline constexpr unsigned kMethodLzma = 14;
inline constexpr unsigned kMethodZstd = 93;
inline constexpr unsigned kMethodXz = 95;

// Versions ("needed to extract"; the high byte of "made by" is the host).
inline constexpr uint16_t kVersionDefault = 20;
inline constexpr uint16_t kVersionZip64 = 45;
inline constexpr uint16_t kVersionBzip2 = 46;
inline constexpr uint16_t kVersionAes = 51;
inline constexpr uint16_t kVersionLzma = 63; // also zstd and xz
inline constexpr uint16_t kHostUnix = 3 << 8;

// A 32-bit field that says "see the Zip64 block", and the 16-bit limits.
inline constexpr uint32_t kMax32 = 0xffffffffu;
inline constexpr uint32_t kMax16 = 0xffffu;

} // namespace kovo_lib::detail::zip_layout

#endif // KOVO_ZIP_LAYOUT_H_INCLUDED
