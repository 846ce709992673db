// The ar archive, shared by the reader and the writer: "!<arch>\n", then
// per member a 60-byte header of space-padded ASCII fields ended by "`\n",
// and the data, padded to an even length.
//
// GNU/SVR4 names end in "/"; "/" alone is the symbol table, "//" the
// string table of long names, "/<offset>" a long name in it. BSD names a
// long name "#1/<length>", the name being the first <length> bytes of the
// data; "__.SYMDEF" is its symbol table.
#ifndef KOVO_AR_LAYOUT_H_INCLUDED
#define KOVO_AR_LAYOUT_H_INCLUDED

#include <cstddef>
#include <string_view>

namespace kovo_lib::detail::ar_layout {

constexpr std::string_view kMagic = "!<arch>\n";
constexpr size_t kHeaderSize = 60;

// A field of the member header: where it starts and how many bytes.
struct field {
  size_t offset;
  size_t width;
};
constexpr field kName = {0, 16};
constexpr field kMtime = {16, 12};
constexpr field kUid = {28, 6};
constexpr field kGid = {34, 6};
constexpr field kMode = {40, 8};
constexpr field kSize = {48, 10};
constexpr field kFmag = {58, 2};
static_assert(kFmag.offset + kFmag.width == kHeaderSize);
constexpr std::string_view kFmagText = "`\n";
static_assert(kFmagText.size() == kFmag.width);

constexpr std::string_view kSymbolTable = "/";
constexpr std::string_view kStringTable = "//";
constexpr std::string_view kBsdSymbolTable = "__.SYMDEF";
constexpr std::string_view kBsdLongName = "#1/";
// What ends each name in the GNU/SVR4 string table.
constexpr std::string_view kStringTableEnd = "/\n";

} // namespace kovo_lib::detail::ar_layout

#endif // KOVO_AR_LAYOUT_H_INCLUDED
