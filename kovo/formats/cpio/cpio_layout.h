// The cpio member headers, shared by the reader and the writers.
//
// Three layouts are in use. The new ASCII one ("newc", magic 070701, and
// its CRC twin 070702) has 8 hexadecimal digits per field, and header plus
// name, like the data, end on a multiple of 4. The portable ASCII one
// ("odc", magic 070707) has octal fields of 6 or 11 digits and no padding.
// The old binary one has 16-bit words in either byte order, a 32-bit field
// being two words, the more significant first; name and data are each
// padded to an even length. A member named TRAILER!!! ends the archive.
#ifndef KOVO_CPIO_LAYOUT_H_INCLUDED
#define KOVO_CPIO_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kovo_lib::detail::cpio_layout {

// A field of a header: where it starts and how many bytes (digits for the
// ASCII layouts) it takes.
struct field {
  size_t offset;
  size_t width;
};

constexpr std::string_view kOdcMagic = "070707";
constexpr std::string_view kNewcMagic = "070701";
constexpr std::string_view kCrcMagic = "070702";
constexpr size_t kMagicLength = 6;
constexpr std::string_view kTrailer = "TRAILER!!!";

namespace newc {
constexpr size_t kSize = 110;
constexpr size_t kFieldWidth = 8;
constexpr field kMagic = {0, kMagicLength};
constexpr field kIno = {6, kFieldWidth};
constexpr field kMode = {14, kFieldWidth};
constexpr field kUid = {22, kFieldWidth};
constexpr field kGid = {30, kFieldWidth};
constexpr field kNlink = {38, kFieldWidth};
constexpr field kMtime = {46, kFieldWidth};
constexpr field kFilesize = {54, kFieldWidth};
constexpr field kDevmajor = {62, kFieldWidth};
constexpr field kDevminor = {70, kFieldWidth};
constexpr field kRdevmajor = {78, kFieldWidth};
constexpr field kRdevminor = {86, kFieldWidth};
constexpr field kNamesize = {94, kFieldWidth};
constexpr field kChecksum = {102, kFieldWidth};
static_assert(kMagic.offset + kMagic.width == kIno.offset);
static_assert(kChecksum.offset + kChecksum.width == kSize);
// Largest value a field holds.
constexpr uint64_t kMaxField = 0xffffffffu;
} // namespace newc

namespace odc {
constexpr size_t kSize = 76;
constexpr field kMagic = {0, kMagicLength};
constexpr field kDev = {6, 6};
constexpr field kIno = {12, 6};
constexpr field kMode = {18, 6};
constexpr field kUid = {24, 6};
constexpr field kGid = {30, 6};
constexpr field kNlink = {36, 6};
constexpr field kRdev = {42, 6};
constexpr field kMtime = {48, 11};
constexpr field kNamesize = {59, 6};
constexpr field kFilesize = {65, 11};
static_assert(kMagic.offset + kMagic.width == kDev.offset);
static_assert(kFilesize.offset + kFilesize.width == kSize);
// Largest values of a 6-digit and of an 11-digit field.
constexpr int64_t kMaxSix = 0777777;
constexpr int64_t kMaxEleven = 077777777777;
} // namespace odc

namespace bin {
constexpr size_t kSize = 26;
constexpr uint16_t kMagic = 070707;
constexpr size_t kDev = 2;
constexpr size_t kIno = 4;
constexpr size_t kMode = 6;
constexpr size_t kUid = 8;
constexpr size_t kGid = 10;
constexpr size_t kNlink = 12;
constexpr size_t kRdev = 14;
constexpr size_t kMtime = 16; // two words
constexpr size_t kNamesize = 20;
constexpr size_t kFilesize = 22; // two words
static_assert(kFilesize + 4 == kSize);
} // namespace bin

} // namespace kovo_lib::detail::cpio_layout

#endif // KOVO_CPIO_LAYOUT_H_INCLUDED
