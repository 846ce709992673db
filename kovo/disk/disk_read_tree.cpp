// The disk reader's directory walker.
//
// The walk moves the process's current directory along with it, so every
// name is reached by a short access path (its last element) while the full
// path is kept in a buffer for messages and archive names. A directory's
// listing is read to its end before any of the subdirectories the caller
// asked to descend into is entered; those are then entered last-asked
// first, each walked completely before the next.
//
// Nothing on disk is trusted between looking and using. tree_descend
// records the identity (device and inode) of the directory it saw; entering
// opens the name with O_DIRECTORY (and O_NOFOLLOW unless the caller chose
// to follow a symbolic link), compares fstat with that identity and only
// then changes into the descriptor. A directory swapped for a symbolic link
// or for another directory after it was listed is refused, not followed,
// and so is a directory that is already on the way down from the starting
// directory (a link loop followed with -L).
// Climbing back never uses "..": each entered directory keeps a descriptor
// of the directory to return to. Those descriptors are O_PATH ones and
// their number is capped; when the cap is reached the one nearest the top
// of the tree is released, and an ascent that finds its descriptor released
// re-opens the way down from the nearest ancestor that still has one, name
// by name, checking every directory's identity again. So a tree thousands
// of levels deep is walked with a few dozen descriptors.
#include "disk/disk_read_tree.h"

#include "core/core_raii.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>

namespace kovo_lib::detail {

namespace {

// tree_entry::flags
constexpr int isDir = 1;     // a physical directory
constexpr int isDirLink = 2; // reached through a symbolic link, or the starting entry
constexpr int needsFirstVisit = 4;
constexpr int needsDescent = 8;
constexpr int needsOpen = 16;
constexpr int needsAscent = 32;

// tree::flags
constexpr int hasStat = 16;
constexpr int hasLstat = 32;

// Descriptors kept for climbing back, the two anchors (the starting
// directory and the operand's parent) included.
constexpr int max_saved_fds = 32;
constexpr int saved_fd_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

} // namespace

struct tree_entry {
  int depth;
  struct tree_entry *next;
  struct tree_entry *parent;
  char *name;
  size_t dirname_length;
  int flags;
  // Directory to return to on ascent; -1 until entered, or after the
  // descriptor was released to stay within the cap.
  int symlink_parent_fd;
  // Identity of the directory: as seen when the caller asked to descend,
  // and confirmed on entering.
  dev_t dev;
  ino_t ino;
};

// The open listing of the current directory, read with getdents64 into a
// buffer that the walk keeps: one descriptor, no DIR stream around it.
struct listing_reader {
  int fd = -1;
  size_t pos = 0;
  size_t len = 0;
  alignas(struct dirent64) char buf[32768];
};

struct tree {
  struct tree_entry *stack;
  struct tree_entry *current;
  listing_reader *d; // the open listing, or null
  const struct dirent64 *de;
  listing_reader *reader; // d's storage, for the walk's lifetime
  // The directory just entered, opened for reading: its listing, so it is
  // not opened a second time. -1 when none is waiting.
  int entered_fd;
  int flags;
  int visit_type;
  int tree_errno;
  char *buff;
  size_t buff_length;
  const char *basename;
  size_t dirname_length;
  size_t path_length;
  int depth;
  int openCount;
  int maxOpenCount;
  struct stat lst;
  struct stat st;
  // Entries below the anchors that hold a descriptor: the ones that may be
  // released when the cap is reached.
  struct tree_entry *saved[max_saved_fds];
  int nsaved;
  // Sorted walks: the current directory's names, read whole and sorted
  // when it is opened, the next one to hand out, an error that cut the
  // reading short (reported after the names), and the subdirectories asked
  // for since, whose order on the stack is turned round at the end.
  bool sort;
  array<char *> *listing;
  size_t listing_next;
  int listing_errno;
  int descended;
  unsigned char dirent_type; // the listing's DT_* of the current name
};

// Frees a sorted listing's names and the listing.
static void free_listing(array<char *> *listing) {
  if (listing == nullptr) return;
  for (char *n : *listing) std::free(n);
  delete listing;
}

// ---- descriptors kept for ascent ----

static void forget_saved(struct tree *t, struct tree_entry *te) {
  for (int i = 0; i < t->nsaved; i++) {
    if (t->saved[i] == te) {
      t->saved[i] = t->saved[--t->nsaved];
      return;
    }
  }
}

static void release_fd(struct tree *t, struct tree_entry *te) {
  if (te->symlink_parent_fd < 0) return;
  close(te->symlink_parent_fd);
  te->symlink_parent_fd = -1;
  t->openCount--;
  forget_saved(t, te);
}

// Gives `te` the descriptor `fd` of the directory to return to, first
// releasing the releasable descriptor nearest the top of the tree if the
// cap is reached. Entries at depth 0 and 1 are the anchors every re-open
// starts from and are never released.
static void save_fd(struct tree *t, struct tree_entry *te, int fd) {
  if (t->openCount >= max_saved_fds && t->nsaved > 0) {
    int victim = 0;
    for (int i = 1; i < t->nsaved; i++) {
      if (t->saved[i]->depth < t->saved[victim]->depth) victim = i;
    }
    release_fd(t, t->saved[victim]);
  }
  te->symlink_parent_fd = fd;
  t->openCount++;
  if (t->openCount > t->maxOpenCount) t->maxOpenCount = t->openCount;
  if (te->depth >= 2) t->saved[t->nsaved++] = te;
}

// Opens directory `name` relative to `dirfd` and checks that it is the
// directory `te` describes. Returns the descriptor, or -1 with errno set:
// ENOTDIR when something else stands there now, ENOENT when another
// directory took the name.
static int open_checked(int dirfd, const char *name, const struct tree_entry *te,
                        int flags = saved_fd_flags) {
  const int fd = openat(dirfd, name, flags | ((te->flags & isDirLink) ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat s;
  int e = 0;
  if (fstat(fd, &s) != 0)
    e = errno;
  else if (!S_ISDIR(s.st_mode))
    e = ENOTDIR;
  else if (s.st_dev != te->dev || s.st_ino != te->ino)
    e = ENOENT;
  if (e != 0) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Enters `te` from the current directory. Returns 0 or an error number.
static int enter_dir(struct tree *t, struct tree_entry *te) {
  // A directory that is already on the way down (reached again through a
  // symbolic link, or a bind mount) would be walked without end.
  for (const struct tree_entry *a = te->parent; a != nullptr; a = a->parent) {
    if (a->depth >= 1 && a->dev == te->dev && a->ino == te->ino) return ELOOP;
  }
  const int pfd = open(".", saved_fd_flags);
  if (pfd < 0) return errno;
  save_fd(t, te, pfd);
  // Opened for reading, the descriptor serves for the listing too; a
  // directory that may be searched but not read is entered all the same
  // (its listing then fails as it would).
  bool listable = true;
  int cfd = open_checked(pfd, te->name, te, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cfd < 0 && errno == EACCES) {
    listable = false;
    cfd = open_checked(pfd, te->name, te);
  }
  if (cfd < 0) return errno;
  if (fchdir(cfd) != 0) {
    const int e = errno;
    close(cfd);
    return e;
  }
  if (listable)
    t->entered_fd = cfd;
  else
    close(cfd);
  return 0;
}

// Opens the current directory's listing: the descriptor entering it left,
// else the directory opened anew. Null with errno set.
static listing_reader *open_listing(struct tree *t) {
  int fd = t->entered_fd;
  t->entered_fd = -1;
  if (fd < 0) fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  listing_reader *const r = t->reader;
  r->fd = fd;
  r->pos = r->len = 0;
  return r;
}

static void close_listing(listing_reader *r) {
  if (r == nullptr || r->fd < 0) return;
  close(r->fd);
  r->fd = -1;
}

static void drop_entered_fd(struct tree *t) {
  if (t->entered_fd >= 0) close(t->entered_fd);
  t->entered_fd = -1;
}

// The next record of the listing; null at its end (errno 0) or on an
// error (errno set).
static const struct dirent64 *read_listing(listing_reader *r) {
  if (r->pos >= r->len) {
    const ssize_t n = getdents64(r->fd, r->buf, sizeof r->buf);
    if (n <= 0) {
      if (n == 0) errno = 0;
      return nullptr;
    }
    r->len = static_cast<size_t>(n);
    r->pos = 0;
  }
  const auto *const de = reinterpret_cast<const struct dirent64 *>(r->buf + r->pos);
  r->pos += de->d_reclen;
  return de;
}

// Re-opens the directory `te` was entered from, after its descriptor was
// released: down from the nearest ancestor that still holds one, checking
// each directory on the way. Descriptors opened on the way are kept for the
// ascents that follow. Returns 0 or an error number.
static int reopen_parent(struct tree *t, struct tree_entry *te) {
  size_t count = 0;
  struct tree_entry *x = te->parent;
  for (; x != nullptr && x->symlink_parent_fd < 0; x = x->parent) count++;
  if (x == nullptr) return EBADF;
  count++; // x itself
  auto **chain = static_cast<struct tree_entry **>(std::malloc(count * sizeof(struct tree_entry *)));
  if (chain == nullptr) return ENOMEM;
  // chain[0] is te's parent, chain[count - 1] the ancestor with a descriptor.
  struct tree_entry *p = te->parent;
  for (size_t i = 0; i < count; i++, p = p->parent) chain[i] = p;

  int fd = x->symlink_parent_fd;
  int e = 0;
  for (size_t i = count; i-- > 0;) {
    const int nfd = open_checked(fd, chain[i]->name, chain[i]);
    if (nfd < 0) {
      e = errno;
      break;
    }
    // nfd is the directory of chain[i]: the one its child returns to.
    save_fd(t, i > 0 ? chain[i - 1] : te, nfd);
    fd = nfd;
  }
  std::free(chain);
  return e;
}

// Returns 0, or TREE_ERROR_FATAL with tree_errno set.
static int tree_ascend(struct tree *t) {
  struct tree_entry *te = t->stack;
  t->depth--;
  if (te->symlink_parent_fd < 0) {
    const int e = reopen_parent(t, te);
    if (e != 0) {
      t->tree_errno = e;
      return TREE_ERROR_FATAL;
    }
  }
  if (fchdir(te->symlink_parent_fd) != 0) {
    t->tree_errno = errno;
    release_fd(t, te);
    return TREE_ERROR_FATAL;
  }
  release_fd(t, te);
  return 0;
}

// ---- the stack and the path buffer ----

static bool tree_push(struct tree *t, const char *path) {
  auto *te = static_cast<struct tree_entry *>(std::calloc(1, sizeof(struct tree_entry)));
  if (te == nullptr) return false;
  te->name = strdup(path);
  if (te->name == nullptr) {
    std::free(te);
    return false;
  }
  te->next = t->stack;
  te->parent = t->current;
  te->depth = te->parent != nullptr ? te->parent->depth + 1 : 0;
  te->flags = needsDescent | needsOpen | needsAscent;
  te->symlink_parent_fd = -1;
  te->dirname_length = t->dirname_length;
  t->stack = te;
  return true;
}

// False when memory ran out (errno ENOMEM).
static bool tree_append(struct tree *t, const char *name, size_t len) {
  // Trailing slashes go; a name that is only "/" keeps one.
  while (len > 1 && name[len - 1] == '/') len--;
  const size_t need = t->dirname_length + 1 + len + 1;
  if (need > t->buff_length) {
    size_t size = t->buff_length > 0 ? t->buff_length : 1024;
    while (size < need) size *= 2;
    char *const p = static_cast<char *>(std::realloc(t->buff, size));
    if (p == nullptr) {
      errno = ENOMEM;
      return false;
    }
    t->buff = p;
    t->buff_length = size;
  }
  char *p = t->buff + t->dirname_length;
  if (t->dirname_length > 0 && p[-1] != '/') *p++ = '/';
  std::memmove(p, name, len);
  p[len] = '\0';
  t->basename = p;
  t->path_length = static_cast<size_t>(p + len - t->buff);
  return true;
}

// Memory ran out: the walk cannot go on.
static int out_of_memory(struct tree *t) {
  t->tree_errno = ENOMEM;
  return t->visit_type = TREE_ERROR_FATAL;
}

// Leaves the popped directory's full path in the buffer, for the
// POSTASCENT and ERROR_DIR steps that report it.
static void tree_pop(struct tree *t) {
  struct tree_entry *te = t->stack;
  if (te == nullptr) return;
  if (t->buff != nullptr) {
    t->buff[t->dirname_length] = '\0';
    t->path_length = t->dirname_length;
  }
  t->stack = te->next;
  if (t->current == te) t->current = te->parent;
  t->dirname_length = te->dirname_length;
  if (t->buff != nullptr) {
    const char *b = t->buff + t->dirname_length;
    while (*b == '/') b++;
    t->basename = b;
  }
  release_fd(t, te);
  std::free(te->name);
  std::free(te);
}

// ---- walking ----

struct tree *tree_open(const char *path) {
  auto *t = static_cast<struct tree *>(std::calloc(1, sizeof(struct tree)));
  if (t == nullptr) return nullptr;
  if (!tree_push(t, path)) {
    std::free(t);
    return nullptr;
  }
  t->entered_fd = -1;
  t->reader = new (std::nothrow) listing_reader;
  if (t->reader == nullptr) {
    tree_close(t);
    return nullptr;
  }
  struct tree_entry *te = t->stack;
  te->flags = needsFirstVisit | isDirLink | needsAscent;
  const int fd = open(".", saved_fd_flags);
  if (fd >= 0) save_fd(t, te, fd);
  t->d = nullptr;
  return t;
}

void tree_set_sort(struct tree *t) { t->sort = true; }

static bool dot_or_dotdot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A sorted walk reads the whole listing at once. Descents were pushed last
// asked first; the first `n` entries of the stack are turned round so that
// the subdirectories are entered in byte order too.
static bool read_sorted_listing(struct tree *t) {
  auto *names = new (std::nothrow) array<char *>;
  if (names == nullptr) return false;
  t->listing_errno = 0;
  for (;;) {
    errno = 0;
    const struct dirent64 *const de = read_listing(t->d);
    if (de == nullptr) {
      t->listing_errno = errno;
      break;
    }
    if (dot_or_dotdot(de->d_name)) continue;
    char *const copy = strdup(de->d_name);
    if (copy == nullptr || !names->push_back(copy)) {
      std::free(copy);
      free_listing(names);
      return false;
    }
  }
  std::sort(names->begin(), names->end(), [](const char *x, const char *y) { return std::strcmp(x, y) < 0; });
  t->listing = names;
  t->listing_next = 0;
  t->descended = 0;
  return true;
}

static void reverse_top(struct tree *t, int n) {
  struct tree_entry *rest = t->stack;
  struct tree_entry *reversed = nullptr;
  struct tree_entry *last = rest;
  for (int i = 0; i < n && rest != nullptr; ++i) {
    struct tree_entry *const next = rest->next;
    rest->next = reversed;
    reversed = rest;
    rest = next;
  }
  if (reversed == nullptr) return;
  last->next = rest;
  t->stack = reversed;
}

static int end_sorted_listing(struct tree *t) {
  const int e = t->listing_errno;
  free_listing(t->listing);
  t->listing = nullptr;
  reverse_top(t, t->descended);
  t->descended = 0;
  return e;
}

// A directory entered whose listing cannot be opened: back out of it and
// report the error (errno) as the step's result.
static int listing_failed(struct tree *t) {
  const int e = errno;
  const int r = tree_ascend(t);
  tree_pop(t);
  if (r != 0) return t->visit_type = r;
  t->tree_errno = e;
  return t->visit_type = TREE_ERROR_DIR;
}

// A listing cut short by a read error (errno `e`) is reported with the
// directory's own path, not as a complete listing.
static int listing_cut(struct tree *t, int e) {
  t->tree_errno = e;
  if (t->buff != nullptr) {
    t->buff[t->dirname_length] = '\0';
    t->path_length = t->dirname_length;
  }
  return t->visit_type = TREE_ERROR_DIR;
}

// The next record of the current directory's listing, opening it first if
// needed. Returns the step result, or 0 at the end of the listing.
static int tree_dir_next(struct tree *t) {
  if (t->sort) {
    if (t->d == nullptr) {
      t->d = open_listing(t);
      if (t->d == nullptr) return listing_failed(t);
      if (!read_sorted_listing(t)) return out_of_memory(t);
    }
    t->flags &= ~(hasStat | hasLstat);
    t->dirent_type = DT_UNKNOWN;
    if (t->listing_next < t->listing->size()) {
      const char *const name = (*t->listing)[t->listing_next++];
      if (!tree_append(t, name, std::strlen(name))) return out_of_memory(t);
      return t->visit_type = TREE_REGULAR;
    }
    close_listing(t->d);
    t->d = nullptr;
    const int e = end_sorted_listing(t);
    if (e == 0) return 0;
    return listing_cut(t, e);
  }
  if (t->d == nullptr) {
    t->d = open_listing(t);
    if (t->d == nullptr) return listing_failed(t);
  }
  for (;;) {
    errno = 0;
    t->de = read_listing(t->d);
    if (t->de == nullptr) {
      const int e = errno;
      close_listing(t->d);
      t->d = nullptr;
      if (e == 0) return 0;
      return listing_cut(t, e);
    }
    const char *name = t->de->d_name;
    t->flags &= ~(hasStat | hasLstat);
    if (dot_or_dotdot(name)) continue;
    if (!tree_append(t, name, std::strlen(name))) return out_of_memory(t);
    t->dirent_type = t->de->d_type;
    return t->visit_type = TREE_REGULAR;
  }
}

int tree_next(struct tree *t) {
  if (t->visit_type == TREE_ERROR_FATAL) {
    std::fputs("Unable to continue traversing directory heirarchy after a fatal error.\n", stderr);
    std::abort();
  }
  while (t->stack != nullptr) {
    if (t->d != nullptr) {
      const int r = tree_dir_next(t);
      if (r == 0) continue;
      return r;
    }
    struct tree_entry *te = t->stack;
    if (te->flags & needsFirstVisit) {
      t->current = te;
      if (!tree_append(t, te->name, std::strlen(te->name))) return out_of_memory(t);
      t->dirent_type = DT_UNKNOWN;
      te->flags &= ~needsFirstVisit;
      return t->visit_type = TREE_REGULAR;
    }
    if (te->flags & needsDescent) {
      t->current = te;
      if (!tree_append(t, te->name, std::strlen(te->name))) return out_of_memory(t);
      te->flags &= ~needsDescent;
      t->dirname_length = t->path_length;
      const int e = enter_dir(t, te);
      if (e != 0) {
        tree_pop(t);
        t->tree_errno = e;
        return t->visit_type = TREE_ERROR_DIR;
      }
      t->depth++;
      return t->visit_type = TREE_POSTDESCENT;
    }
    if (te->flags & needsOpen) {
      te->flags &= ~needsOpen;
      const int r = tree_dir_next(t);
      if (r == 0) continue;
      return r;
    }
    if (te->flags & needsAscent) {
      const int r = tree_ascend(t);
      tree_pop(t);
      return t->visit_type = r != 0 ? r : TREE_POSTASCENT;
    }
    tree_pop(t);
    t->flags &= ~(hasStat | hasLstat);
  }
  return t->visit_type = 0;
}

bool tree_descend(struct tree *t) {
  if (t->visit_type != TREE_REGULAR) return true;
  const struct tree_entry *const top = t->stack;
  if (tree_current_is_physical_dir(t)) {
    if (!tree_push(t, t->basename)) return false;
    t->stack->flags |= isDir;
    t->stack->dev = t->lst.st_dev;
    t->stack->ino = t->lst.st_ino;
  } else if (tree_current_is_dir(t)) {
    if (!tree_push(t, t->basename)) return false;
    t->stack->flags |= isDirLink;
    t->stack->dev = t->st.st_dev;
    t->stack->ino = t->st.st_ino;
  }
  if (t->listing != nullptr && t->stack != top) t->descended++;
  return true;
}

// ---- the current name ----

int tree_errno(struct tree *t) { return t->tree_errno; }
const char *tree_current_path(struct tree *t) { return t->buff != nullptr ? t->buff : ""; }
size_t tree_current_pathlen(struct tree *t) { return t->path_length; }
const char *tree_current_access_path(struct tree *t) { return t->basename != nullptr ? t->basename : ""; }
int tree_current_depth(struct tree *t) { return t->depth; }
unsigned char tree_current_dirent_type(struct tree *t) { return t->dirent_type; }

void tree_set_current_status(struct tree *t, const struct stat *lst, const struct stat *st) {
  t->flags &= ~(hasStat | hasLstat);
  if (lst != nullptr) {
    t->lst = *lst;
    t->flags |= hasLstat;
  }
  if (st != nullptr) {
    t->st = *st;
    t->flags |= hasStat;
  }
}

const struct stat *tree_current_stat(struct tree *t) {
  if (!(t->flags & hasStat)) {
    if (fstatat(AT_FDCWD, tree_current_access_path(t), &t->st, 0) != 0) return nullptr;
    t->flags |= hasStat;
  }
  return &t->st;
}

const struct stat *tree_current_lstat(struct tree *t) {
  if (!(t->flags & hasLstat)) {
    if (fstatat(AT_FDCWD, tree_current_access_path(t), &t->lst, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
    t->flags |= hasLstat;
  }
  return &t->lst;
}

int tree_current_is_dir(struct tree *t) {
  // A cached lstat answers for everything but a link.
  if (t->flags & hasLstat) {
    if (S_ISDIR(t->lst.st_mode)) return 1;
    if (!S_ISLNK(t->lst.st_mode)) return 0;
  }
  const struct stat *st = tree_current_stat(t);
  return st != nullptr && S_ISDIR(st->st_mode) ? 1 : 0;
}

int tree_current_is_physical_dir(struct tree *t) {
  if ((t->flags & hasStat) && !S_ISDIR(t->st.st_mode)) return 0;
  const struct stat *lst = tree_current_lstat(t);
  return lst != nullptr && S_ISDIR(lst->st_mode) ? 1 : 0;
}

int tree_current_is_physical_link(struct tree *t) {
  const struct stat *lst = tree_current_lstat(t);
  return lst != nullptr && S_ISLNK(lst->st_mode) ? 1 : 0;
}

void tree_close(struct tree *t) {
  if (t == nullptr) return;
  // Stopped below the start: back to the directory the walk began in,
  // which the starting entry (the bottom of the stack) keeps.
  if (t->depth > 0) {
    struct tree_entry *bottom = t->stack;
    while (bottom != nullptr && bottom->next != nullptr) bottom = bottom->next;
    if (bottom != nullptr && bottom->symlink_parent_fd >= 0) (void)fchdir(bottom->symlink_parent_fd);
  }
  while (t->stack != nullptr) tree_pop(t);
  close_listing(t->d);
  drop_entered_fd(t);
  delete t->reader;
  free_listing(t->listing);
  std::free(t->buff);
  std::free(t);
}

} // namespace kovo_lib::detail
