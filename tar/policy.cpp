// Extraction policies that act before the disk writer sees an entry:
// --one-top-level moves every member under one directory, and what stands
// at the entry's path is kept (--skip-old-files, --no-overwrite-dir),
// removed as a whole tree (--recursive-unlink) or renamed aside
// (--backup). --to-command hands each file's data to a program instead.
//
// What stands at a path is looked at and changed only through directory
// descriptors opened one element at a time without following symbolic
// links (unless -P), so that a link planted by an earlier entry (x -> /etc,
// then x/passwd) never makes a backup rename or a removal happen outside
// the target. With --keep-directory-symlink a link to a directory is
// followed when it was there before the run, as the disk writer does.
#include "ktape.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "err.h"

struct policy_state {
  // Symbolic links this run made (device, inode): never followed.
  std::set<std::pair<dev_t, ino_t>> made_links;
  // The archive being read, never removed by --recursive-unlink.
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  bool have_archive = false;
};

namespace {

struct warning_word {
  const char *name;
  unsigned bits;
};

// GNU tar's keywords. Those whose message ktape never prints are accepted
// and do nothing.
constexpr warning_word kWarnings[] = {
    {"alone-zero-block", 0},
    {"bad-dumpdir", WARN_BAD_DUMPDIR},
    {"cachedir", WARN_CACHEDIR},
    {"contiguous-cast", 0},
    {"decompress-program", 0},
    {"existing-file", WARN_ALREADY_EXISTS},
    {"failed-read", WARN_FAILED_READ},
    {"file-changed", WARN_FILE_CHANGED},
    {"file-ignored", WARN_FILE_IGNORED},
    {"file-removed", WARN_FILE_REMOVED},
    {"file-shrank", WARN_FILE_SHRANK},
    {"file-unchanged", 0},
    {"filename-with-nuls", 0},
    {"ignore-archive", WARN_IGNORE_ARCHIVE},
    {"ignore-newer", WARN_IGNORE_NEWER},
    {"new-directory", 0},
    {"rename-directory", 0},
    {"record-size", 0},
    {"symlink-cast", 0},
    {"timestamp", 0},
    {"unknown-cast", 0},
    {"unknown-keyword", 0},
    {"xattr-write", WARN_XATTR_WRITE},
    {"xdev", 0},
};

constexpr unsigned kAllWarnings = WARN_ALREADY_EXISTS | WARN_FILE_CHANGED | WARN_FILE_REMOVED |
                                  WARN_FILE_SHRANK | WARN_IGNORE_NEWER | WARN_FAILED_READ | WARN_CACHEDIR |
                                  WARN_IGNORE_ARCHIVE | WARN_FILE_IGNORED | WARN_BAD_DUMPDIR |
                                  WARN_XATTR_WRITE;

// The library's messages that are GNU tar's warnings, by their start.
constexpr struct {
  std::string_view start;
  unsigned bits;
} kLibraryWarnings[] = {
    {"Can't add archive to itself", WARN_IGNORE_ARCHIVE},
    {"tar format cannot archive socket", WARN_FILE_IGNORED},
    {"File on disk is not older; skipping.", WARN_IGNORE_NEWER},
    {"Can't restore extended attribute", WARN_XATTR_WRITE},
    {"Extended attributes outside user.* are restored only by root", WARN_XATTR_WRITE},
};

policy_state *state_of(struct ktape *ktape) {
  if (ktape->policy == nullptr) ktape->policy = new policy_state;
  return ktape->policy;
}

bool is_dir_link_kept(struct ktape *ktape, int dirfd, const char *name) {
  struct stat lst, st;
  if (!ktape->option_keep_directory_symlink) return false;
  if (fstatat(dirfd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(lst.st_mode)) return false;
  if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) return false;
  return state_of(ktape)->made_links.count({lst.st_dev, lst.st_ino}) == 0;
}

// Opens the directory that holds the last element of `path` and sets
// `leaf` to that element; -1 when some directory on the way is missing or
// is a link that is not followed (then nothing stands at the path that a
// policy may touch).
int open_parent(struct ktape *ktape, const std::string &path, std::string *leaf) {
  const bool follow = !(ktape->extract_flags & KOVO_EXTRACT_SECURE_SYMLINKS);
  std::string_view rest(path);
  int fd = open(rest.substr(0, 1) == "/" ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (fd >= 0) {
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    const std::string elem(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const bool through = follow || is_dir_link_kept(ktape, fd, elem.c_str());
    const int next =
        openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (through ? 0 : O_NOFOLLOW));
    close(fd);
    fd = next;
  }
  *leaf = rest.empty() ? "." : std::string(rest);
  return fd;
}

// Removes the directory `name` of `dirfd` with everything below it; the
// archive being read is left in place (and so is every directory above
// it). False with errno set when something could not be removed.
bool remove_tree(policy_state *ps, int dirfd, const char *name) {
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *const d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (const struct dirent *de = readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string &n : names) {
    struct stat st;
    if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (ps->have_archive && st.st_dev == ps->archive_dev && st.st_ino == ps->archive_ino) {
      ok = false;
      errno = ENOTEMPTY;
      continue;
    }
    if (S_ISDIR(st.st_mode) ? !remove_tree(ps, fd, n.c_str()) : unlinkat(fd, n.c_str(), 0) != 0) ok = false;
  }
  const int saved = errno;
  closedir(d);
  if (!ok) {
    errno = saved;
    return false;
  }
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// The highest N of the "name.~N~" backups in `dirfd`, 0 when there is none.
unsigned long highest_backup(int dirfd, const std::string &name) {
  const int fd = dup(dirfd);
  if (fd < 0) return 0;
  DIR *const d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  unsigned long highest = 0;
  const std::string prefix = name + ".~";
  while (const struct dirent *de = readdir(d)) {
    const std::string_view n = de->d_name;
    if (n.size() <= prefix.size() + 1 || n.substr(0, prefix.size()) != prefix || n.back() != '~') continue;
    const std::string_view digits = n.substr(prefix.size(), n.size() - prefix.size() - 1);
    unsigned long v = 0;
    bool all_digits = !digits.empty() && digits[0] != '0';
    for (char c : digits) {
      if (c < '0' || c > '9' || v > 100000000) all_digits = false;
      if (!all_digits) break;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (all_digits && v > highest) highest = v;
  }
  closedir(d);
  return highest;
}

// Renames the object `leaf` of `dirfd` to its backup name.
bool make_backup(struct ktape *ktape, int dirfd, const std::string &leaf, const char *path) {
  int control = ktape->backup_control;
  unsigned long n = 0;
  if (control != BACKUP_SIMPLE) {
    n = highest_backup(dirfd, leaf);
    if (control == BACKUP_EXISTING) control = n > 0 ? BACKUP_NUMBERED : BACKUP_SIMPLE;
  }
  const std::string backup =
      control == BACKUP_NUMBERED ? leaf + ".~" + std::to_string(n + 1) + "~" : leaf + ktape->backup_suffix;
  if (renameat(dirfd, leaf.c_str(), dirfd, backup.c_str()) == 0) return true;
  kofe_warnc(errno, "%s: Cannot rename to %s", path, backup.c_str());
  return false;
}

// Prefixes `text` with the top-level directory unless it is already in it.
std::string under_top(const char *top, const char *text) {
  const std::string_view t = text, dir = top;
  if (t.empty() || t[0] == '/') return std::string(t);
  std::string_view rest = t;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  if (rest.substr(0, dir.size()) == dir && (rest.size() == dir.size() || rest[dir.size()] == '/'))
    return std::string(t);
  return std::string(dir) + "/" + std::string(rest);
}

} // namespace

bool set_warning(struct ktape *ktape, const char *keyword) {
  std::string_view k = keyword;
  if (k == "all") {
    ktape->warnings_off = 0;
    return true;
  }
  if (k == "none") {
    ktape->warnings_off = kAllWarnings;
    return true;
  }
  const bool off = k.substr(0, 3) == "no-";
  if (off) k.remove_prefix(3);
  for (const warning_word &w : kWarnings) {
    if (k != w.name) continue;
    if (off)
      ktape->warnings_off |= w.bits;
    else
      ktape->warnings_off &= ~w.bits;
    return true;
  }
  return false;
}

bool warning_silenced(const struct ktape *ktape, struct kovo *a) {
  if (ktape->warnings_off == 0) return false;
  const char *const message = kovo_error_string(a);
  if (message == nullptr) return false;
  for (const auto &w : kLibraryWarnings)
    if (std::string_view(message).starts_with(w.start)) return (ktape->warnings_off & w.bits) != 0;
  return false;
}

bool set_backup_control(struct ktape *ktape, const char *control) {
  static constexpr struct {
    const char *word;
    int control;
  } kControls[] = {
      {"none", BACKUP_NONE},         {"off", BACKUP_NONE},      {"t", BACKUP_NUMBERED},
      {"numbered", BACKUP_NUMBERED}, {"nil", BACKUP_EXISTING},  {"existing", BACKUP_EXISTING},
      {"never", BACKUP_SIMPLE},      {"simple", BACKUP_SIMPLE},
  };
  for (const auto &c : kControls) {
    if (std::strcmp(control, c.word) == 0) {
      ktape->backup_control = c.control;
      return true;
    }
  }
  return false;
}

const char *default_top_level(const char *archive) {
  static std::string top;
  if (archive == nullptr) return nullptr;
  const char *const slash = std::strrchr(archive, '/');
  std::string &base = top;
  base = slash != nullptr ? slash + 1 : archive;
  static constexpr const char *kSuffixes[] = {".gz",   ".tgz",  ".taz", ".Z",   ".bz2",  ".tbz",
                                              ".tbz2", ".tz2",  ".xz",  ".txz", ".lzma", ".tlz",
                                              ".zst",  ".tzst", ".lz4", ".lz",  ".lzo",  ".tar"};
  for (bool again = true; again;) {
    again = false;
    for (const char *s : kSuffixes) {
      const size_t n = std::strlen(s);
      if (base.size() > n && base.compare(base.size() - n, n, s) == 0) {
        base.resize(base.size() - n);
        // ".tgz" and the like stand for ".tar" and a compression at once.
        again = std::strcmp(s, ".tar") != 0 && s[1] != 't';
        break;
      }
    }
  }
  if (base.empty() || base == "." || base == "..") return nullptr;
  return base.c_str();
}

void policy_start(struct ktape *ktape) {
  policy_state *const ps = state_of(ktape);
  struct stat st;
  if (ktape->filename != nullptr && stat(ktape->filename, &st) == 0) {
    ps->archive_dev = st.st_dev;
    ps->archive_ino = st.st_ino;
    ps->have_archive = true;
  }
}

int policy_before_extract(struct ktape *ktape, struct kovo_entry *entry) {
  policy_state *const ps = state_of(ktape);
  if (ktape->one_top_level != nullptr) {
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    if (path != nullptr)
      kofe_entry_copy(kovo_entry_copy_pathname, kovo_entry_pathname, entry,
                      under_top(ktape->one_top_level, path).c_str());
    if (const char *link = kofe_entry_text(kovo_entry_hardlink, entry))
      kofe_entry_copy(kovo_entry_copy_hardlink, kovo_entry_hardlink, entry,
                      under_top(ktape->one_top_level, link).c_str());
  }
  if (!ktape->option_skip_old_files && !ktape->option_no_overwrite_dir && !ktape->option_recursive_unlink &&
      ktape->backup_control == BACKUP_NONE)
    return 0;

  const char *const p = kofe_entry_text(kovo_entry_pathname, entry);
  const std::string path = p != nullptr ? p : "";
  std::string leaf;
  const int dirfd = open_parent(ktape, path, &leaf);
  if (dirfd < 0) return 0;
  struct stat st;
  int result = 0;
  const bool is_dir_entry =
      kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR && kovo_entry_hardlink(entry) == nullptr;
  if (leaf != "." && fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    const bool kept_link = is_dir_entry && is_dir_link_kept(ktape, dirfd, leaf.c_str());
    if (ktape->option_skip_old_files) {
      // GNU tar names the file with -v.
      if (ktape->verbose && !(ktape->warnings_off & WARN_ALREADY_EXISTS))
        kofe_warnc(0, "%s: skipping existing file", path.c_str());
      result = 1;
    } else if (ktape->option_recursive_unlink && S_ISDIR(st.st_mode)) {
      if (!remove_tree(ps, dirfd, leaf.c_str())) {
        kofe_warnc(errno, "%s: Cannot remove", path.c_str());
        result = -1;
      }
    } else if (is_dir_entry && ktape->option_no_overwrite_dir && (S_ISDIR(st.st_mode) || kept_link)) {
      // The directory keeps its permissions and owner; its times are
      // restored as usual.
      struct stat dst;
      if (fstatat(dirfd, leaf.c_str(), &dst, 0) == 0) {
        kovo_entry_set_perm(entry, dst.st_mode & 07777);
        kovo_entry_set_uid(entry, dst.st_uid);
        kovo_entry_set_gid(entry, dst.st_gid);
        kovo_entry_set_uname(entry, nullptr);
        kovo_entry_set_gname(entry, nullptr);
      }
    } else if (ktape->backup_control != BACKUP_NONE && !S_ISDIR(st.st_mode) && !kept_link) {
      if (!make_backup(ktape, dirfd, leaf, path.c_str())) result = -1;
    }
  }
  close(dirfd);
  return result;
}

void policy_after_extract(struct ktape *ktape, struct kovo_entry *entry) {
  if (!ktape->option_keep_directory_symlink || kovo_entry_symlink(entry) == nullptr) return;
  const char *const p = kofe_entry_text(kovo_entry_pathname, entry);
  std::string leaf;
  const int dirfd = open_parent(ktape, p != nullptr ? p : "", &leaf);
  if (dirfd < 0) return;
  struct stat st;
  if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    state_of(ktape)->made_links.insert({st.st_dev, st.st_ino});
  close(dirfd);
}

// ---- --to-command ----

namespace {

// True when the command needs a shell: anything beyond words separated by
// blanks, with plain characters only.
bool needs_shell(std::string_view command) {
  return command.find_first_of("|&;<>()$`\\\"'*?[#~=%{}\n") != std::string_view::npos;
}

std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    const size_t start = i;
    while (i < command.size() && command[i] != ' ' && command[i] != '\t') ++i;
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

char filetype_letter(struct kovo_entry *entry) {
  switch (kovo_entry_filetype(entry)) {
  case KOVO_FILETYPE_DIR:
    return 'd';
  case KOVO_FILETYPE_LNK:
    return 'l';
  case KOVO_FILETYPE_CHR:
    return 'c';
  case KOVO_FILETYPE_BLK:
    return 'b';
  case KOVO_FILETYPE_FIFO:
    return 'p';
  default:
    return kovo_entry_hardlink(entry) != nullptr ? 'h' : 'f';
  }
}

std::string time_text(int64_t sec, long nsec) {
  char buf[64];
  if (nsec != 0)
    std::snprintf(buf, sizeof(buf), "%lld.%09ld", static_cast<long long>(sec), nsec);
  else
    std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(sec));
  return buf;
}

// The name GNU tar gives the archive's format in TAR_FORMAT.
const char *format_word(struct kovo *a) {
  switch (kovo_format(a)) {
  case KOVO_FORMAT_TAR_USTAR:
    return "ustar";
  case KOVO_FORMAT_TAR_PAX_INTERCHANGE:
  case KOVO_FORMAT_TAR_PAX_RESTRICTED:
    return "posix";
  case KOVO_FORMAT_TAR_GNUTAR:
    return "gnu";
  default:
    return (kovo_format(a) & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_TAR ? "v7" : kovo_format_name(a);
  }
}

} // namespace

int data_to_command(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry) {
  // Only regular files have data to hand over; the rest is passed by.
  if (kovo_entry_filetype(entry) != KOVO_FILETYPE_REG || kovo_entry_hardlink(entry) != nullptr)
    return kovo_read_data_skip(a) == KOVO_FATAL ? KOVO_FATAL : KOVO_OK;

  // Everything that comes from the archive goes in the environment; the
  // command text is the user's own and is used as given.
  std::vector<std::pair<std::string, std::string>> env;
  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  const char *const uname = kofe_entry_text(kovo_entry_uname, entry);
  const char *const gname = kofe_entry_text(kovo_entry_gname, entry);
  char mode[16];
  std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(kovo_entry_mode(entry) & 07777));
  env.emplace_back("TAR_FILETYPE", std::string(1, filetype_letter(entry)));
  env.emplace_back("TAR_FILENAME", path != nullptr ? path : "");
  env.emplace_back("TAR_REALNAME", path != nullptr ? path : "");
  env.emplace_back("TAR_SIZE", std::to_string(kovo_entry_size(entry)));
  env.emplace_back("TAR_MODE", mode);
  env.emplace_back("TAR_UID", std::to_string(kovo_entry_uid(entry)));
  env.emplace_back("TAR_GID", std::to_string(kovo_entry_gid(entry)));
  env.emplace_back("TAR_UNAME", uname != nullptr ? uname : "");
  env.emplace_back("TAR_GNAME", gname != nullptr ? gname : "");
  env.emplace_back("TAR_MTIME", time_text(kovo_entry_mtime(entry), kovo_entry_mtime_nsec(entry)));
  if (kovo_entry_atime_is_set(entry))
    env.emplace_back("TAR_ATIME", time_text(kovo_entry_atime(entry), kovo_entry_atime_nsec(entry)));
  if (kovo_entry_ctime_is_set(entry))
    env.emplace_back("TAR_CTIME", time_text(kovo_entry_ctime(entry), kovo_entry_ctime_nsec(entry)));
  env.emplace_back("TAR_VERSION", KTAPE_VERSION_STRING);
  env.emplace_back("TAR_ARCHIVE", ktape->filename != nullptr ? ktape->filename : "-");
  env.emplace_back("TAR_VOLUME", "1");
  env.emplace_back("TAR_BLOCKING_FACTOR",
                   std::to_string((ktape->bytes_per_block != 0 ? ktape->bytes_per_block : 10240) / 512));
  env.emplace_back("TAR_FORMAT", format_word(a));

  const std::string command = ktape->to_command;
  std::vector<std::string> words;
  if (needs_shell(command))
    words = {"/bin/sh", "-c", command};
  else
    words = split_words(command);
  if (words.empty()) {
    kofe_warnc(0, "--to-command: empty command");
    return KOVO_FATAL;
  }
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The environment is built before the fork: the child only executes.
  std::vector<std::string> env_texts;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    if (v.substr(0, 4) != "TAR_") env_texts.emplace_back(v);
  }
  for (const auto &[name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (std::string &e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    kofe_warnc(errno, "--to-command: Cannot create a pipe");
    return KOVO_FATAL;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    kofe_warnc(errno, "--to-command: Cannot fork");
    close(fds[0]);
    close(fds[1]);
    return KOVO_FATAL;
  }
  if (pid == 0) {
    if (dup2(fds[0], STDIN_FILENO) < 0) _exit(127);
    std::signal(SIGPIPE, SIG_DFL);
    execvpe(argv[0], argv.data(), envp.data());
    const int err = errno;
    std::fprintf(stderr, "%s: %s: %s\n", kofe_progname, argv[0], std::strerror(err));
    _exit(err == ENOENT ? 127 : 126);
  }
  close(fds[0]);
  int r = data_to_fd(a, entry, fds[1]);
  // A command that stops reading early is not an error of the archive:
  // the rest of the data is passed by and the command's status decides.
  if (r != KOVO_OK && kovo_errno(a) == EPIPE) r = kovo_read_data_skip(a) == KOVO_FATAL ? KOVO_FATAL : KOVO_OK;
  close(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (r != KOVO_OK) {
    safe_fprintf(stderr, "%s: %s\n", path != nullptr ? path : "", kofe_error_text(a));
    return r;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    kofe_warnc(0, "%d: Child returned status %d", static_cast<int>(pid), WEXITSTATUS(status));
    return KOVO_FAILED;
  }
  if (WIFSIGNALED(status)) {
    kofe_warnc(0, "%d: Child terminated on signal %d", static_cast<int>(pid), WTERMSIG(status));
    return KOVO_FAILED;
  }
  return KOVO_OK;
}

void policy_cleanup(struct ktape *ktape) {
  delete ktape->policy;
  ktape->policy = nullptr;
}
