// The disk reader's directory walker.
//
// Walks the tree below a path, moving the current directory along: each
// name is reached by its access path (relative to the current directory)
// while the full path is kept for messages and entry names. A directory's
// listing is read to its end before the subdirectories asked for with
// tree_descend are entered, the last asked first. Each directory is entered
// only if it is still the one seen when the caller asked (device and inode,
// no symbolic link unless one was followed); the walk climbs back through
// saved descriptors, a bounded number of them, and after the last step the
// process is back in the starting directory. tree_close returns there too
// when the walk is stopped early.
#ifndef KOVO_DISK_READ_TREE_H_INCLUDED
#define KOVO_DISK_READ_TREE_H_INCLUDED

#include <cstddef>
#include <sys/stat.h>

namespace kovo_lib::detail {

struct tree;

// Step results of tree_next; 0 when the walk is complete.
enum {
  TREE_REGULAR = 1,      // a name to process
  TREE_POSTDESCENT = 2,  // a directory was just entered
  TREE_POSTASCENT = 3,   // a directory was just left
  TREE_ERROR_DIR = -1,   // a directory cannot be entered or listed; skipped
  TREE_ERROR_FATAL = -2, // the way back is lost (or memory ran out: errno
                         // ENOMEM); calling tree_next again aborts
};

// Null when memory runs out.
struct tree *tree_open(const char *path);
// From now on each directory's names come in byte order (strcmp), and
// the subdirectories asked for are entered in that order too.
void tree_set_sort(struct tree *t);
int tree_next(struct tree *t);
// After TREE_REGULAR: enter the name later if it is a directory, real or
// through a symbolic link. False when memory ran out.
bool tree_descend(struct tree *t);
int tree_errno(struct tree *t);
// Texts and cached status stay valid until the next step.
const char *tree_current_path(struct tree *t);
size_t tree_current_pathlen(struct tree *t);
const char *tree_current_access_path(struct tree *t);
int tree_current_depth(struct tree *t);
// The listing's type of the current name (DT_*), DT_UNKNOWN when the file
// system does not say or for the starting name.
unsigned char tree_current_dirent_type(struct tree *t);
const struct stat *tree_current_stat(struct tree *t);  // null if stat fails
const struct stat *tree_current_lstat(struct tree *t); // null if lstat fails
// Status the caller took itself (statx), kept as if the walker had asked:
// `lst` without following a link, `st` through it (null: not known).
void tree_set_current_status(struct tree *t, const struct stat *lst, const struct stat *st);
int tree_current_is_dir(struct tree *t);
int tree_current_is_physical_dir(struct tree *t);
int tree_current_is_physical_link(struct tree *t);
// Releases the walker, back in the starting directory if the walk was
// stopped below it.
void tree_close(struct tree *t);

} // namespace kovo_lib::detail

#endif // KOVO_DISK_READ_TREE_H_INCLUDED
