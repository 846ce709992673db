// The layout of a tar header record, shared by the tar reader and the ustar
// and pax writers: where each field of the 512-byte header lies and how wide
// it is, the magic values that tell ustar from GNU tar, and the type flags.
//
// Up to the link name the old, ustar and GNU layouts agree; from the magic
// on ustar has owner names, device numbers and a name prefix, and GNU tar
// puts access and change times and an old-style sparse map where ustar keeps
// its prefix.
#ifndef KOVO_TAR_LAYOUT_H_INCLUDED
#define KOVO_TAR_LAYOUT_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <string_view>

namespace kovo_lib::detail::tar_layout {

// Headers, bodies and data all come in records of this size.
inline constexpr size_t block = 512;

// A fixed-width field of the header.
struct field {
  size_t offset;
  size_t size;
};

inline constexpr field name = {0, 100};
inline constexpr field mode = {100, 8};
inline constexpr field uid = {108, 8};
inline constexpr field gid = {116, 8};
inline constexpr field size = {124, 12};
inline constexpr field mtime = {136, 12};
inline constexpr field checksum = {148, 8};
inline constexpr size_t typeflag = 156;
inline constexpr field linkname = {157, 100};
inline constexpr field magic = {257, 6};
inline constexpr field version = {263, 2};
inline constexpr field uname = {265, 32};
inline constexpr field gname = {297, 32};
inline constexpr field rdevmajor = {329, 8};
inline constexpr field rdevminor = {337, 8};
// ustar only.
inline constexpr field prefix = {345, 155};
// GNU only.
inline constexpr field atime = {345, 12};
inline constexpr field ctime = {357, 12};
// The old GNU sparse map: entries of an offset and a byte count, four in
// the header and 21 in each extension record that follows it.
inline constexpr size_t sparse = 386;
inline constexpr size_t sparse_number = 12;
inline constexpr size_t sparse_entry = 2 * sparse_number;
inline constexpr int sparse_in_header = 4;
inline constexpr size_t is_extended = 482;
inline constexpr field realsize = {483, 12};
inline constexpr int sparse_in_extension = 21;
inline constexpr size_t extension_is_extended = 504;

static_assert(prefix.offset + prefix.size == 500);
static_assert(sparse + sparse_in_header * sparse_entry == is_extended);
static_assert(realsize.offset + realsize.size == 495);
static_assert(sparse_in_extension * sparse_entry == extension_is_extended);

// POSIX ustar: "ustar" and a NUL in the magic, "00" in the version. GNU tar
// writes "ustar  " and a NUL over both fields.
inline constexpr std::string_view ustar_magic{"ustar\0", 6};
inline constexpr std::string_view ustar_version{"00", 2};
inline constexpr std::string_view gnu_magic{"ustar  \0", 8};
// What every ustar-like magic starts with.
inline constexpr std::string_view magic_stem{"ustar", 5};

// Type flags.
inline constexpr char type_regular = '0';
inline constexpr char type_old_regular = '\0';
inline constexpr char type_hardlink = '1';
inline constexpr char type_symlink = '2';
inline constexpr char type_character = '3';
inline constexpr char type_block = '4';
inline constexpr char type_directory = '5';
inline constexpr char type_fifo = '6';
inline constexpr char type_pax_extended = 'x';
inline constexpr char type_pax_global = 'g';
inline constexpr char type_sun_extended = 'X';
inline constexpr char type_gnu_longname = 'L';
inline constexpr char type_gnu_longlink = 'K';
inline constexpr char type_gnu_dumpdir = 'D';
inline constexpr char type_gnu_multivolume = 'M';
inline constexpr char type_gnu_names = 'N';
inline constexpr char type_gnu_volume = 'V';
inline constexpr char type_solaris_acl = 'A';

} // namespace kovo_lib::detail::tar_layout

#endif // KOVO_TAR_LAYOUT_H_INCLUDED
