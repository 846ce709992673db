// Opening a file that archive content names, beneath a directory and
// without following a symbolic link in any element of the path: a name
// from a specification or archive must not reach, through a link that an
// earlier entry planted (l -> /etc, then l/passwd), a file elsewhere.
//
// Where the kernel has openat2, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH does
// it in one call; elsewhere the path is walked an element at a time, each
// directory opened with O_PATH | O_DIRECTORY | O_NOFOLLOW and the last
// element with O_NOFOLLOW. Both ways give the same results:
//   - a descriptor, as openat gives it with O_NOFOLLOW and O_CLOEXEC
//     added: with O_PATH a final symbolic link is opened itself;
//   - -1 with errno ELOOP: an element of the path is a symbolic link (the
//     last one too, unless O_PATH asked for the link itself);
//   - -1 with errno EXDEV: the path is absolute or has a ".." element, so
//     that it is not beneath the directory;
//   - -1 with another errno, as openat gives it.
#ifndef KOVO_CORE_OPEN_H_INCLUDED
#define KOVO_CORE_OPEN_H_INCLUDED

#include "core/core_detail.h"
#include "core/core_raii.h"

#include <climits>
#include <sys/types.h>

namespace kovo_lib::detail {

// Opens `path` beneath the directory `dirfd` (a descriptor, or AT_FDCWD).
int open_beneath(int dirfd, const char *path, int flags, mode_t mode = 0);

// The same, always by the element-by-element walk (what open_beneath does
// where openat2 is missing); tests compare the two.
int open_beneath_walk(int dirfd, const char *path, int flags, mode_t mode = 0);

// The directory holding the last element of a path, opened as above, for
// fstatat (AT_SYMLINK_NOFOLLOW) and openat (O_NOFOLLOW) on that element,
// `leaf`, without the path's trailing slashes. `dir` is `dirfd` itself
// when the path has one element, else the descriptor `own` holds.
struct beneath_parent {
  unique_fd own;
  int dir = -1;
  char leaf[NAME_MAX + 1] = {};
};

// Fills `out` for `path` beneath `dirfd`: true, or false with errno as
// open_beneath gives it (ENAMETOOLONG for a path longer than PATH_MAX).
bool open_beneath_parent(int dirfd, const char *path, beneath_parent *out);

// An unlinked temporary file for spooling, in $TMPDIR (or /tmp), opened
// read-write with O_CLOEXEC and mode 0600: a descriptor, or -1 with errno
// (ENOMEM when memory ran out). *dir names the folder, for messages.
int open_temporary(const char *prefix, const char **dir);

} // namespace kovo_lib::detail

#endif // KOVO_CORE_OPEN_H_INCLUDED
