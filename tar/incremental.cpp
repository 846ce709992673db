// Incremental archives as GNU tar makes them (-g/--listed-incremental,
// -G/--incremental, --level=0).
//
// Creating: the snapshot file of the previous run (GNU tar's format 2) says
// when that run started and which directories it saw (device, inode). A
// file goes into the new archive when its modification or change time is
// not older than that start, or when its directory is new (not in the
// snapshot, or another device or inode). Every directory goes in as a type
// 'D' member whose data lists what it holds: "Y" a file stored in this
// archive, "N" one left out (unchanged), "D" a subdirectory. At the end the
// snapshot is replaced (through a temporary file and a rename) with this
// run's start time and directories.
//
// The snapshot file: a first line "GNU tar-<version>-2", then NUL-ended
// fields: the start time (seconds, nanoseconds), then one record per
// directory: NFS flag, modification time (seconds, nanoseconds), device,
// inode, name, its list of names (each with its prefix) ending with an
// empty name, and an empty field that ends the record. The snapshots older
// GNU tar versions wrote are read too, and replaced by format 2: format 1
// has a first line "GNU tar-<version>-1", a line with the start time
// (seconds and nanoseconds) and a line per directory, "[+]MTIME-SECONDS
// MTIME-NANOSECONDS DEVICE INODE NAME" ("+" for NFS, the name with C-style
// backslash escapes); format 0 has no first line, its start time is
// seconds alone and its directory lines lack the modification time.
//
// Extracting with -G, or -g (whose file is not read: "-g /dev/null" is
// the usual spelling): after a directory member is extracted, what is in
// that directory on disk and not in its list is removed, so that the tree
// becomes what it was when the archive was made. The directory is reached
// one component at a time without following symbolic links, and a path
// that is absolute or has a ".." component removes nothing, so nothing
// outside the extraction directory is ever removed. A listed name holding
// "/" keeps nothing and removes nothing: removal only ever takes names
// read from the directory itself. GNU tar records a directory renamed
// between two levels in its parent's list ("R" old path, "T" new path,
// both from the top of the archive); it is moved before the removal, with
// both paths held to the same rules.
#include "ktape.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"
#include "matching.h"

// What GNU tar 1.34 writes as the snapshot's first line.
static constexpr std::string_view kSnapshotHeader = "GNU tar-1.34-2\n";
// A list of names larger than this is not read when extracting.
static constexpr int64_t kMaxDumpdir = int64_t{64} << 20;

namespace {
struct snapshot_dir {
  bool nfs = false;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::string list; // the names with their prefixes, each ending at a NUL
};
} // namespace

struct incremental {
  bool have_previous = false; // a snapshot of an earlier run was read
  int64_t since_sec = 0;      // that run's start
  int64_t since_nsec = 0;
  int64_t start_sec = 0; // this run's start
  int64_t start_nsec = 0;
  std::map<std::string, snapshot_dir> previous;
  std::map<std::string, snapshot_dir> current;
  std::map<std::string, bool> dir_is_new; // walked directories
};

// ---- the snapshot file ----

static bool parse_number(std::string_view text, uint64_t *out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next < v) return false;
    v = next;
  }
  *out = v;
  return true;
}

// Splits NUL-ended fields off the front of `rest`; false at its end or
// when the last field lacks its NUL.
static bool next_field(std::string_view *rest, std::string_view *field) {
  const size_t nul = rest->find('\0');
  if (nul == std::string_view::npos) return false;
  *field = rest->substr(0, nul);
  rest->remove_prefix(nul + 1);
  return true;
}

// The name of a format 0 or 1 directory line, its backslash escapes
// undone; false for an escape that is cut short.
static bool unquote(std::string_view text, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    static constexpr std::string_view kFrom = "\\abfnrtv", kTo = "\\\a\b\f\n\r\t\v";
    if (const size_t at = kFrom.find(text[i]); at != std::string_view::npos) {
      out->push_back(kTo[at]);
    } else if (text[i] >= '0' && text[i] <= '7') {
      unsigned v = 0;
      for (int n = 0; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n, ++i)
        v = v * 8 + static_cast<unsigned>(text[i] - '0');
      --i;
      out->push_back(static_cast<char>(v & 0xff));
    } else {
      out->push_back('\\');
      out->push_back(text[i]);
    }
  }
  return true;
}

// Takes a decimal number, after any spaces, off the front of `rest`.
static bool take_number(std::string_view *rest, uint64_t *out) {
  while (!rest->empty() && rest->front() == ' ') rest->remove_prefix(1);
  size_t n = 0;
  while (n < rest->size() && (*rest)[n] >= '0' && (*rest)[n] <= '9') ++n;
  if (!parse_number(rest->substr(0, n), out)) return false;
  rest->remove_prefix(n);
  return true;
}

// Format 0 or 1 (`version`), from the start-time line on: false when a
// line is not what the format has.
static bool read_old_snapshot(struct incremental *inc, std::string_view rest, int version) {
  const auto next_line = [&rest](std::string_view *line) {
    if (rest.empty()) return false;
    const size_t eol = rest.find('\n');
    *line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    return true;
  };
  std::string_view line;
  uint64_t sec = 0, nsec = 0;
  if (!next_line(&line) || !take_number(&line, &sec) || (version == 1 && !take_number(&line, &nsec)) ||
      !line.empty() || nsec >= 1000000000)
    return false;
  inc->since_sec = static_cast<int64_t>(sec);
  inc->since_nsec = static_cast<int64_t>(nsec);
  inc->have_previous = true;
  while (next_line(&line)) {
    if (line.empty()) continue;
    snapshot_dir dir;
    dir.nfs = line.front() == '+';
    if (dir.nfs) line.remove_prefix(1);
    uint64_t msec = 0, mnsec = 0;
    if (version == 1 && (!take_number(&line, &msec) || !take_number(&line, &mnsec) || mnsec >= 1000000000))
      return false;
    dir.mtime_sec = static_cast<int64_t>(msec);
    dir.mtime_nsec = static_cast<int64_t>(mnsec);
    if (!take_number(&line, &dir.dev) || !take_number(&line, &dir.ino)) return false;
    // One space before the name, which runs to the end of the line.
    if (line.size() < 2 || line.front() != ' ') return false;
    std::string name;
    if (!unquote(line.substr(1), &name) || name.empty()) return false;
    inc->previous[name] = std::move(dir);
  }
  return true;
}

// Reads the snapshot file `path`; a missing or empty one means a first
// (level 0) run. A file that is not a snapshot of format 0, 1 or 2 ends
// the run.
static void read_snapshot(struct incremental *inc, const char *path) {
  FILE *const f = std::fopen(path, "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return;
    kofe_errc(1, errno, "--listed-incremental: Cannot open %s", path);
  }
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) kofe_errc(1, errno, "--listed-incremental: Cannot read %s", path);
  if (data.empty()) return;

  const auto bad = [path](const char *why) {
    kofe_errc(1, 0, "--listed-incremental: %s is not a snapshot file: %s", path, why);
  };
  std::string_view rest = data;
  const size_t eol = rest.find('\n');
  const std::string_view header = rest.substr(0, eol);
  if (eol == std::string_view::npos) bad("no first line");
  if (header.substr(0, 8) != "GNU tar-") {
    if (!read_old_snapshot(inc, rest, 0)) bad("not format 0");
    return;
  }
  if (header.size() < 10) bad("no \"GNU tar-\" first line");
  rest.remove_prefix(eol + 1);
  if (header.substr(header.size() - 2) == "-1") {
    if (!read_old_snapshot(inc, rest, 1)) bad("not format 1");
    return;
  }
  if (header.substr(header.size() - 2) != "-2") bad("not format 0, 1 or 2");

  std::string_view field;
  uint64_t sec = 0, nsec = 0;
  if (!next_field(&rest, &field) || !parse_number(field, &sec) || !next_field(&rest, &field) ||
      !parse_number(field, &nsec) || nsec >= 1000000000)
    bad("bad start time");
  inc->since_sec = static_cast<int64_t>(sec);
  inc->since_nsec = static_cast<int64_t>(nsec);
  inc->have_previous = true;

  while (!rest.empty()) {
    // Records may be followed by further empty fields.
    if (rest.front() == '\0') {
      rest.remove_prefix(1);
      continue;
    }
    snapshot_dir dir;
    uint64_t v[5];
    for (uint64_t &x : v)
      if (!next_field(&rest, &field) || !parse_number(field, &x)) bad("bad directory record");
    if (v[0] > 1 || v[2] >= 1000000000) bad("bad directory record");
    dir.nfs = v[0] == 1;
    dir.mtime_sec = static_cast<int64_t>(v[1]);
    dir.mtime_nsec = static_cast<int64_t>(v[2]);
    dir.dev = v[3];
    dir.ino = v[4];
    std::string_view name;
    if (!next_field(&rest, &name) || name.empty()) bad("bad directory name");
    for (;;) {
      if (!next_field(&rest, &field)) bad("unterminated list of names");
      if (field.empty()) break;
      dir.list.append(field);
      dir.list.push_back('\0');
    }
    inc->previous[std::string(name)] = std::move(dir);
  }
}

static void write_snapshot(const struct incremental *inc, const char *path) {
  std::string out(kSnapshotHeader);
  const auto field = [&out](const std::string &s) {
    out += s;
    out.push_back('\0');
  };
  field(std::to_string(inc->start_sec));
  field(std::to_string(inc->start_nsec));
  for (const auto &[name, dir] : inc->current) {
    field(dir.nfs ? "1" : "0");
    field(std::to_string(dir.mtime_sec));
    field(std::to_string(dir.mtime_nsec));
    field(std::to_string(dir.dev));
    field(std::to_string(dir.ino));
    field(name);
    out += dir.list;
    out.push_back('\0');
    out.push_back('\0');
  }
  // A new file beside the old one, renamed over it once complete.
  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) kofe_errc(1, errno, "--listed-incremental: Cannot create %s", tmp.c_str());
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = write(fd, out.data() + done, out.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int code = errno;
      close(fd);
      unlink(tmp.c_str());
      kofe_errc(1, code, "--listed-incremental: Cannot write %s", path);
    }
    done += static_cast<size_t>(w);
  }
  // mkstemp makes it private; it gets what a new file would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (close(fd) != 0 || rename(tmp.c_str(), path) != 0) {
    const int code = errno;
    unlink(tmp.c_str());
    kofe_errc(1, code, "--listed-incremental: Cannot write %s", path);
  }
}

// ---- creating ----

void incremental_begin(struct ktape *ktape) {
  auto *const inc = new struct incremental;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  inc->start_sec = now.tv_sec;
  inc->start_nsec = now.tv_nsec;
  if (ktape->listed_incremental != nullptr && ktape->incremental_level != 0)
    read_snapshot(inc, ktape->listed_incremental);
  ktape->incremental = inc;
}

void incremental_end(struct ktape *ktape) {
  struct incremental *const inc = ktape->incremental;
  if (inc == nullptr) return;
  if (ktape->mode == 'c' && ktape->listed_incremental != nullptr)
    write_snapshot(inc, ktape->listed_incremental);
  delete inc;
  ktape->incremental = nullptr;
}

static std::string parent_of(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  p.resize(slash == 0 ? 1 : slash);
  return p;
}

static std::string dir_key(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Whether a non-directory of a directory that is not new has changed.
static bool changed_since(const struct incremental *inc, const struct stat *st) {
  const auto not_older = [inc](const struct timespec &t) {
    return t.tv_sec > inc->since_sec || (t.tv_sec == inc->since_sec && t.tv_nsec >= inc->since_nsec);
  };
  return not_older(st->st_mtim) || not_older(st->st_ctim);
}

bool incremental_selects(struct ktape *ktape, const char *path, const struct stat *st) {
  const struct incremental *const inc = ktape->incremental;
  if (S_ISDIR(st->st_mode) || !inc->have_previous) return true;
  const auto parent = inc->dir_is_new.find(parent_of(path));
  // A name given on the command line has no walked directory: it goes in.
  if (parent == inc->dir_is_new.end() || parent->second) return true;
  return changed_since(inc, st);
}

bool incremental_dumpdir(struct ktape *ktape, struct kovo_entry *entry, const char *path,
                         const char *access_path, const struct stat *st) {
  struct incremental *const inc = ktape->incremental;
  const std::string key = dir_key(path);
  const auto old = inc->previous.find(key);
  const bool is_new = !inc->have_previous || old == inc->previous.end() ||
                      old->second.dev != static_cast<uint64_t>(st->st_dev) ||
                      old->second.ino != static_cast<uint64_t>(st->st_ino);
  inc->dir_is_new[key] = is_new;

  std::vector<std::string> names;
  const int dfd = open(access_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *const d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    if (dfd >= 0) close(dfd);
    return false;
  }
  while (const struct dirent *de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  std::string list;
  for (const std::string &n : names) {
    const std::string full = key == "/" ? "/" + n : key + "/" + n;
    if (kofe_excluded(ktape->matching, full.c_str())) continue;
    struct stat cst;
    if (fstatat(dirfd(d), n.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char prefix = 'D';
    if (!S_ISDIR(cst.st_mode)) prefix = !inc->have_previous || is_new || changed_since(inc, &cst) ? 'Y' : 'N';
    list.push_back(prefix);
    list += n;
    list.push_back('\0');
  }
  closedir(d);
  // GNU tar sorts the names by their text, prefix left aside.
  std::vector<std::string> items;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    items.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  std::sort(items.begin(), items.end(), [](const std::string &a, const std::string &b) {
    return a.compare(1, a.npos, b, 1, b.npos) < 0;
  });
  list.clear();
  for (const std::string &i : items) {
    list += i;
    list.push_back('\0');
  }

  snapshot_dir &now = inc->current[key];
  now.mtime_sec = st->st_mtim.tv_sec;
  now.mtime_nsec = st->st_mtim.tv_nsec;
  now.dev = static_cast<uint64_t>(st->st_dev);
  now.ino = static_cast<uint64_t>(st->st_ino);
  now.list = list;

  list.push_back('\0'); // the empty name that ends the member's list
  if (kovo_entry_set_gnu_dumpdir(entry, list.data(), list.size()) != KOVO_OK) kofe_out_of_memory();
  return true;
}

// ---- extracting ----

// Removes what `dirfd` holds under `name`, never following a symbolic link.
static bool remove_tree_at(int parent, const char *name) {
  if (unlinkat(parent, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *const d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const struct dirent *de = readdir(d))
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.emplace_back(de->d_name);
  bool ok = true;
  for (const std::string &n : names) ok = remove_tree_at(dirfd(d), n.c_str()) && ok;
  closedir(d);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && ok;
}

// Opens the directory `path` (relative to the current directory) one
// component at a time, never through a symbolic link; -1 when the path is
// absolute, has a ".." component, or cannot be opened so.
static int open_beneath(const std::string &path) {
  if (path.empty() || path[0] == '/') return -1;
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 0; fd >= 0 && at < path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    const int next =
        part == ".." ? -1 : openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// Splits a path into the descriptor of its directory (reached as
// open_beneath does) and its last name; -1 when either is unsafe.
static int open_parent_beneath(const std::string &path, std::string *last) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  *last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last->empty() || *last == "." || *last == "..") return -1;
  return open_beneath(slash == std::string::npos ? std::string(".") : p.substr(0, slash));
}

// Moves a directory renamed between two levels to its new name, inside
// the extraction directory only.
static void rename_beneath(struct ktape *ktape, const std::string &from, const std::string &to) {
  std::string from_name, to_name;
  const int from_dir = open_parent_beneath(from, &from_name);
  const int to_dir = from_dir >= 0 ? open_parent_beneath(to, &to_name) : -1;
  if (from_dir < 0 || to_dir < 0 || renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
    kofe_warnc(from_dir >= 0 && to_dir >= 0 ? errno : 0, "%s: Cannot rename to %s", from.c_str(), to.c_str());
    ktape->return_value = 1;
  }
  if (from_dir >= 0) close(from_dir);
  if (to_dir >= 0) close(to_dir);
}

int incremental_take_dumpdir(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  // The posix format brings it in a record; GNU's, as the member's data.
  size_t have = 0;
  if (kovo_entry_gnu_dumpdir(entry, &have) != nullptr) return KOVO_OK;
  if (kovo_entry_filetype(entry) != KOVO_FILETYPE_DIR || !kovo_entry_size_is_set(entry) ||
      kovo_entry_size(entry) <= 0)
    return KOVO_OK;
  if (kovo_entry_size(entry) > kMaxDumpdir) {
    if (!(ktape->warnings_off & WARN_BAD_DUMPDIR)) {
      kofe_warnc(0, "%s: list of names too long (%s bytes); nothing is removed",
                 kofe_entry_text(kovo_entry_pathname, entry), tar_i64toa(kovo_entry_size(entry)));
      ktape->return_value = 1;
    }
    return KOVO_OK;
  }
  std::string list;
  for (;;) {
    const void *block = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = kovo_read_data_block(a, &block, &size, &offset);
    if (r == KOVO_EOF) break;
    if (r < KOVO_OK) return r;
    // A hole past the limit is no list this program keeps.
    if (offset < 0 || offset > kMaxDumpdir) return KOVO_OK;
    if (offset != static_cast<int64_t>(list.size())) list.resize(static_cast<size_t>(offset), '\0');
    list.append(static_cast<const char *>(block), size);
    if (static_cast<int64_t>(list.size()) > kMaxDumpdir) return KOVO_OK;
  }
  if (kovo_entry_set_gnu_dumpdir(entry, list.data(), list.size()) != KOVO_OK) kofe_out_of_memory();
  return KOVO_OK;
}

void incremental_prune(struct ktape *ktape, struct kovo_entry *entry) {
  size_t size = 0;
  const char *const list = static_cast<const char *>(kovo_entry_gnu_dumpdir(entry, &size));
  if (list == nullptr) return;
  const char *const name = kofe_entry_text(kovo_entry_pathname, entry);
  const std::string path = name != nullptr ? name : "";
  std::set<std::string, std::less<>> keep;
  std::string rename_from;
  for (size_t at = 0; at < size;) {
    const char *const end = static_cast<const char *>(std::memchr(list + at, '\0', size - at));
    const size_t len = end != nullptr ? static_cast<size_t>(end - (list + at)) : size - at;
    if (len == 0) break;
    const char prefix = list[at];
    std::string item(list + at + 1, len - 1); // the prefix letter left aside
    at += len + 1;
    // A directory renamed since the last level: "R" names it as it was,
    // the "T" after it as it is now (both from the top of the archive).
    if (prefix == 'R') {
      rename_from = std::move(item);
    } else if (prefix == 'T') {
      if (!rename_from.empty()) rename_beneath(ktape, rename_from, item);
      rename_from.clear();
    } else if (prefix == 'Y' || prefix == 'N' || prefix == 'D') {
      keep.emplace(std::move(item));
    }
  }
  const int fd = open_beneath(path);
  if (fd < 0) {
    if (!(ktape->warnings_off & WARN_BAD_DUMPDIR)) {
      kofe_warnc(0, "%s: not a directory below the extraction directory; nothing is removed", path.c_str());
      ktape->return_value = 1;
    }
    return;
  }
  DIR *const d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> gone;
  while (const struct dirent *de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    if (keep.find(std::string_view(de->d_name)) == keep.end()) gone.emplace_back(de->d_name);
  }
  for (const std::string &g : gone) {
    if (!remove_tree_at(dirfd(d), g.c_str())) {
      kofe_warnc(errno, "%s/%s: Cannot remove", path.c_str(), g.c_str());
      ktape->return_value = 1;
    }
  }
  closedir(d);
}
