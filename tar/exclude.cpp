// What creation leaves out after looking at the disk rather than at a name:
// directories marked by a tag file (--exclude-tag*, and --exclude-caches*
// for CACHEDIR.TAG with its signature) and the patterns of the ignore files
// that version-control systems keep in their directories.
//
// A tag marks its directory in one of three ways: the directory and the tag
// are archived and nothing else in it (contents), the directory alone
// (under), or nothing at all (all). Ignore files are read when the walk is
// about to enter their directory: .cvsignore patterns apply to the names in
// that directory only, .gitignore, .bzrignore and .hgignore patterns to
// everything below it.
#include "ktape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <regex.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"
#include "matching.h"
#include "pathmatch.h"

namespace {

struct exclude_tag {
  std::string name;
  int kind;   // TAG_CONTENTS, TAG_UNDER or TAG_ALL
  bool cache; // the file must start with the cache directory signature
};

enum class ignore_kind { here, below, regex };

struct ignore_rule {
  std::string dir; // the directory whose ignore file held the rule
  std::string pattern;
  int flags = 0; // for the shell patterns
  ignore_kind kind = ignore_kind::below;
  regex_t re{};
  ignore_rule() = default;
  ignore_rule(const ignore_rule &) = delete;
  ignore_rule &operator=(const ignore_rule &) = delete;
  ~ignore_rule() {
    if (kind == ignore_kind::regex) regfree(&re);
  }
};

} // namespace

struct walk_exclusions {
  std::vector<exclude_tag> tags;
  // Directories whose tag alone is archived from what they hold: the
  // directory's name and the tag's.
  std::vector<std::pair<std::string, std::string>> tagged;
  std::vector<std::unique_ptr<ignore_rule>> ignores;
  bool vcs_ignores = false;
};

static constexpr std::string_view kCacheSignature = "Signature: 8a477f597d28d172789f06886806bc55";

static struct walk_exclusions *get_walk(struct ktape *kt) {
  if (kt->walk_exclusions == nullptr) {
    kt->walk_exclusions = new (std::nothrow) walk_exclusions;
    if (kt->walk_exclusions == nullptr) kofe_errc(1, ENOMEM, "Out of memory");
  }
  return kt->walk_exclusions;
}

void add_exclude_tag(struct ktape *kt, const char *name, int kind, bool cache) {
  if (*name == '\0' || std::strchr(name, '/') != nullptr) kofe_errc(1, 0, "Invalid tag file name '%s'", name);
  get_walk(kt)->tags.push_back({name, kind, cache});
}

void add_vcs_ignores(struct ktape *kt) { get_walk(kt)->vcs_ignores = true; }

static std::string child_path(const char *dir, const char *name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// The tag exists in the directory (as a name of any type, not followed);
// a cache tag must be a regular file that starts with the signature.
static bool has_tag(const char *access_path, const exclude_tag &tag) {
  const std::string path = child_path(access_path, tag.name.c_str());
  struct stat st;
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!tag.cache) return true;
  if (!S_ISREG(st.st_mode)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[kCacheSignature.size()];
  size_t got = 0;
  while (got < sizeof(buf)) {
    const ssize_t n = read(fd, buf + got, sizeof(buf) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return got == sizeof(buf) && std::string_view(buf, got) == kCacheSignature;
}

int dir_tag(struct ktape *kt, const char *name, const char *access_path) {
  struct walk_exclusions *const w = kt->walk_exclusions;
  if (w == nullptr) return 0;
  int strongest = 0;
  const exclude_tag *found = nullptr;
  for (const exclude_tag &tag : w->tags) {
    if (tag.kind <= strongest || !has_tag(access_path, tag)) continue;
    strongest = tag.kind;
    found = &tag;
  }
  if (found == nullptr) return 0;
  if (kt->verbose && !(kt->warnings_off & WARN_CACHEDIR))
    kofe_warnc(0, "%s/: contains a cache directory tag %s; %s", name, found->name.c_str(),
               strongest == TAG_ALL ? "not dumped" : "contents not dumped");
  if (strongest == TAG_CONTENTS) w->tagged.emplace_back(name, found->name);
  return strongest;
}

// Reads one ignore file of the directory; a file that is missing or cannot
// be read adds nothing.
static void read_ignore_file(struct walk_exclusions *w, const char *name, const char *access_path,
                             const char *file, ignore_kind kind) {
  const std::string path = child_path(access_path, file);
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  FILE *const f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return;
  }
  // .hgignore switches between expressions and shell patterns with
  // "syntax:" lines; expressions are the default there.
  bool hg_glob = false;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    std::string_view text(line, static_cast<size_t>(len));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty() || text[0] == '#') continue;
    if (kind == ignore_kind::regex && text.substr(0, 7) == "syntax:") {
      std::string_view v = text.substr(7);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      hg_glob = v == "glob";
      continue;
    }
    auto rule = std::make_unique<ignore_rule>();
    rule->dir = name;
    rule->kind = kind == ignore_kind::regex && hg_glob ? ignore_kind::below : kind;
    if (rule->kind == ignore_kind::regex) {
      rule->pattern.assign(text);
      if (regcomp(&rule->re, rule->pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        rule->kind = ignore_kind::below; // nothing to free
        continue;
      }
    } else {
      // Matched as --exclude patterns are, below the file's directory.
      rule->flags = KOFE_EXCLUSION_FLAGS;
      rule->pattern.assign(text);
    }
    w->ignores.push_back(std::move(rule));
  }
  std::free(line);
  std::fclose(f);
}

void load_vcs_ignores(struct ktape *kt, const char *name, const char *access_path) {
  struct walk_exclusions *const w = kt->walk_exclusions;
  if (w == nullptr || !w->vcs_ignores) return;
  read_ignore_file(w, name, access_path, ".cvsignore", ignore_kind::here);
  read_ignore_file(w, name, access_path, ".gitignore", ignore_kind::below);
  read_ignore_file(w, name, access_path, ".bzrignore", ignore_kind::below);
  read_ignore_file(w, name, access_path, ".hgignore", ignore_kind::regex);
}

// The part of `name` below `dir`, or null when it is not below it.
static const char *below(const char *name, const std::string &dir) {
  const size_t n = dir.size();
  if (std::strncmp(name, dir.data(), n) != 0) return nullptr;
  if (n > 0 && dir[n - 1] == '/') return name + n;
  return name[n] == '/' ? name + n + 1 : nullptr;
}

bool walk_excluded(struct ktape *kt, const char *name) {
  struct walk_exclusions *const w = kt->walk_exclusions;
  if (w == nullptr) return false;
  for (const auto &[dir, tag] : w->tagged) {
    const char *const rest = below(name, dir);
    if (rest != nullptr && std::strchr(rest, '/') == nullptr && tag != rest) return true;
  }
  for (const auto &rule : w->ignores) {
    const char *const rest = below(name, rule->dir);
    if (rest == nullptr || *rest == '\0') continue;
    switch (rule->kind) {
    case ignore_kind::here:
      if (std::strchr(rest, '/') == nullptr &&
          kofe_pathmatch(rule->pattern.c_str(), rest, KOFE_INCLUSION_FLAGS))
        return true;
      break;
    case ignore_kind::below:
      if (kofe_pathmatch(rule->pattern.c_str(), rest, rule->flags)) return true;
      break;
    case ignore_kind::regex:
      if (regexec(&rule->re, rest, 0, nullptr, 0) == 0) return true;
      break;
    }
  }
  return false;
}

void cleanup_walk_exclusions(struct ktape *kt) {
  delete kt->walk_exclusions;
  kt->walk_exclusions = nullptr;
}
