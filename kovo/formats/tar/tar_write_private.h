// What the ustar and pax writers share: the ustar header itself, the
// split of a long path into prefix and name, and the data, finish-entry and
// finish operations on an entry's byte counters. pax writes its ustar
// headers, data, padding and end blocks through the ustar unit.
#ifndef KOVO_TAR_WRITE_PRIVATE_H_INCLUDED
#define KOVO_TAR_WRITE_PRIVATE_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "formats/tar/tar_layout.h"
#include "kovo.h"
#include "write/write_private.h"

// Size of a tar header block, shared by the ustar and pax writers.
inline constexpr size_t KOVO_TAR_BLOCK = detail::tar_layout::block;

namespace kovo_lib::detail {
// Where ustar splits a path longer than its 100-byte name field: the
// index of the slash between prefix (at most 155 bytes) and name (at most
// 100), or npos when no slash will do. Readers join the fields with one
// "/", and some add none after a prefix that already ends in one, so the
// chosen slash never follows another slash: then both kinds of reader
// rebuild the path exactly.
size_t ustar_split(std::string_view path);

// Writes a GNU incremental directory's list of names right after its type
// 'D' header, padded to a whole block; the entry then takes no data. The
// result combines `status` (the header's) with the writes'.
int write_gnu_dumpdir(struct kovo_write *a, const void *list, size_t size, int status);
// The dialects write_format_header_ustar writes. ustar (strict): numbers
// must fit plain octal in their standard widths. Lenient (pax, which holds
// the exact values in its extended header): wider octal or base-256, and
// numbers never fail. GNU: lenient numbers, the "ustar  " magic, no prefix;
// a name or link target longer than its field is cut to `gnu_name_max`
// bytes without an error, the writer having put it in a long-name record
// first. v7: no magic, owner names or device numbers, strict numbers,
// '\0' for regular files, and only regular files, links and directories.
inline constexpr int kTarLenient = 0;
inline constexpr int kTarStrict = 1;
inline constexpr int kTarGnu = 2;    // names cut to 99 bytes, as GNU tar cuts them
inline constexpr int kTarOldGnu = 3; // names cut to 100 bytes
inline constexpr int kTarV7 = 4;

// Fills the 512-byte tar header `h` from `entry`. `tartype` forces the type
// flag (-1 derives it from the entry); `strict` is one of the dialects
// above (1 and 0 for ustar and lenient, as before). Returns KOVO_OK, or KOVO_FAILED with an error
// recorded when a field cannot be represented; `h` is still filled as far
// as possible (cut names, zero- or 7-filled numbers). KOVO_FATAL with
// "Out of memory" when the entry's names cannot be had.
int write_format_header_ustar(struct kovo_write *a, char h[512], struct kovo_entry *entry, int tartype,
                              int strict);

// The data, finish-entry and finish operations of the tar writers (ustar
// and pax) on their counters: `remaining` data bytes the entry still owes
// and `padding` zeros up to its 512-byte boundary.
// Data is cut to what remains; returns the bytes written or the stage's
// failure (the count drops only on success).
ssize_t write_ustar_data(struct kovo_write *a, uint64_t *remaining, const void *buff, size_t size);
// Writes what the entry still owes as zeros and clears both counters.
int write_ustar_finish_entry(struct kovo_write *a, uint64_t *remaining, uint64_t *padding);
// Ends the archive with two zero blocks when the stage was opened.
int write_ustar_finish(struct kovo_write *a);

// The data a sparse regular file stores: the sum of its regions' lengths,
// or -1 when the entry is no sparse file (no regions, a link, not regular).
int64_t tar_sparse_data_size(struct kovo_entry *entry);

// tar marks a directory with a trailing slash: adds one to the entry's
// path when it has none. KOVO_OK, or KOVO_FATAL with ENOMEM and `message`
// when memory runs out.
int tar_directory_slash(struct kovo *a, struct kovo_entry *entry, const char *message);
} // namespace kovo_lib::detail

#endif // KOVO_TAR_WRITE_PRIVATE_H_INCLUDED
