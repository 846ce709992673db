// What the disk units offer the rest of the library beyond the public
// interface.
#ifndef KOVO_DISK_H_INCLUDED
#define KOVO_DISK_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/core_detail.h"

struct kovo;

namespace kovo_lib::detail {

// The disk writer's in-kernel copy of file data: `length` bytes at
// `in_offset` of the open file `in_fd` go to the current file at entry
// offset `offset`. Returns the bytes copied, 0 when the kernel cannot copy
// between these files (the caller writes them as usual), or a negative
// status with the error set as a data write sets it.
ssize_t write_disk_copy_range(struct kovo *ad, int in_fd, int64_t in_offset, int64_t offset, size_t length);

} // namespace kovo_lib::detail

#endif // KOVO_DISK_H_INCLUDED
