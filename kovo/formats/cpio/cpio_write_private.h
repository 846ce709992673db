// What the cpio writers (odc and newc) share: the rules both ASCII layouts
// follow for the counts that refuse an entry, the size field, the data and
// the trailer. Defined with the odc writer.
#ifndef KOVO_CPIO_WRITE_PRIVATE_H_INCLUDED
#define KOVO_CPIO_WRITE_PRIVATE_H_INCLUDED

#include "write/write_private.h"

#include <cstddef>
#include <cstdint>

namespace kovo_lib::detail {

// Refuses an entry whose name size (`namesize`, counting the NUL) is above
// `max_namesize` or that is a regular file whose size is negative or above
// `max_size`: KOVO_FAILED with the error recorded, else KOVO_OK.
int write_cpio_check_counts(struct kovo_write *a, struct kovo_entry *entry, size_t namesize,
                            uint64_t max_namesize, uint64_t max_size);

// The value of the size field. Only regular files carry data, so the
// entry's size is set to 0 for any other type; a non-empty symbolic-link
// target is the member's data instead, returned in `target` (null when
// none) and `target_length`.
int64_t write_cpio_member_size(struct kovo_entry *entry, const char **target, size_t *target_length);

// The entry's path name ("" when it has none), or null with "Out of
// memory" recorded when the entry could not produce it.
const char *write_cpio_pathname(struct kovo_write *a, struct kovo_entry *entry);

// The data operation of both: cut to `remaining`, which drops by the
// request; returns the bytes written or the stage's failure.
ssize_t write_cpio_data(struct kovo_write *a, uint64_t *remaining, const void *buff, size_t size);

// Ends the archive with the trailer member, written through `write_header`;
// nothing when the compression stage was never opened.
int write_cpio_trailer(struct kovo_write *a, int (*write_header)(struct kovo_write *, struct kovo_entry *));

} // namespace kovo_lib::detail

#endif // KOVO_CPIO_WRITE_PRIVATE_H_INCLUDED
