// kcopy command line: the option parser and the owner specification.
//
// Options come first; parsing stops at the first word that does not begin
// with "-", or at "--". Short options may be bundled ("-itv"), and an
// option's argument is the rest of its word or the next word. Long options
// may be abbreviated to any prefix that picks one table entry (an exact
// name always wins), take their argument after "=" or in the next word,
// and may also be given as "-W name[=value]".
#include "cpio.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string_view>

#include "err.h"

namespace {

struct long_option {
  const char *name;
  bool required; // takes an argument
  int equivalent;
};

// The order matters: an abbreviation that matches several names is reported
// with the last two of them.
constexpr long_option kLongOptions[] = {
    {"absolute-filenames", false, OPTION_ABSOLUTE_FILENAMES},
    {"append", false, 'A'},
    {"create", false, 'o'},
    {"directory", true, 'D'},
    {"extract", false, 'i'},
    {"file", true, 'F'},
    {"format", true, 'H'},
    {"help", false, 'h'},
    {"ignore-devno", false, OPTION_IGNORE_DEVNO},
    {"insecure", false, OPTION_INSECURE},
    {"limit", true, OPTION_LIMIT},
    {"link", false, 'l'},
    {"list", false, 't'},
    {"lz4", false, OPTION_LZ4},
    {"lzma", false, OPTION_LZMA},
    {"make-directories", false, 'd'},
    {"no-absolute-filenames", false, OPTION_NO_ABSOLUTE_FILENAMES},
    {"no-preserve-owner", false, OPTION_NO_PRESERVE_OWNER},
    {"nonmatching", false, OPTION_NONMATCHING},
    {"null", false, '0'},
    {"numeric-uid-gid", false, 'n'},
    {"only-verify-crc", false, OPTION_ONLY_VERIFY_CRC},
    {"owner", true, 'R'},
    {"passphrase", true, OPTION_PASSPHRASE},
    {"pass-through", false, 'p'},
    {"pattern-file", true, 'E'},
    {"preserve-modification-time", false, 'm'},
    {"preserve-owner", false, OPTION_PRESERVE_OWNER},
    {"progress", false, OPTION_PROGRESS},
    {"quiet", false, OPTION_QUIET},
    {"rename", false, 'r'},
    {"renumber-inodes", false, OPTION_RENUMBER_INODES},
    {"reproducible", false, OPTION_REPRODUCIBLE},
    {"sparse", false, OPTION_SPARSE},
    {"to-stdout", false, OPTION_TO_STDOUT},
    {"unconditional", false, 'u'},
    {"verbose", false, 'v'},
    {"version", false, OPTION_VERSION},
    {"xz", false, 'J'},
    {"zstd", false, OPTION_ZSTD},
};

// A letter followed by ":" takes an argument.
constexpr std::string_view kShortOptions = "0AaBC:cD:dE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

enum parser_state {
  state_start = 0, // nothing read yet
  state_next_word = 1,
  state_short = 2, // inside a word of short options
  state_long = 3,  // a long option is pending
};

// The parser's position, kept between calls.
struct parser {
  parser_state state = state_start;
  const char *short_opts = nullptr; // rest of the current short-option word
  const char *long_prefix = "--";   // "--", or "-W " for options given through -W
  const char *long_text = nullptr;  // the long option, possibly with "=value"
};

parser g_parser;

} // namespace

void cpio_getopt_reset(void) { g_parser = parser{}; }

// Consumes the next word, or returns null when there is none.
static char *take_word(struct cpio *cpio) {
  if (cpio->argc <= 0 || cpio->argv[0] == nullptr) return nullptr;
  char *const w = cpio->argv[0];
  --cpio->argc;
  ++cpio->argv;
  return w;
}

static int parse_long_option(struct cpio *cpio) {
  parser &p = g_parser;
  p.state = state_next_word;

  // "name=value": the value is the argument, the name is what is looked up.
  std::string_view name = p.long_text;
  const char *value = nullptr;
  if (const char *eq = std::strchr(p.long_text, '='); eq != nullptr) {
    name = std::string_view(p.long_text, static_cast<size_t>(eq - p.long_text));
    value = eq + 1;
  }
  const std::string given(name);

  const long_option *match = nullptr;
  const long_option *match_before = nullptr;
  const long_option *exact = nullptr;
  for (const long_option &o : kLongOptions) {
    if (name.empty() || o.name[0] != name[0]) continue;
    const std::string_view candidate = o.name;
    if (!candidate.starts_with(name)) continue;
    if (candidate == name) {
      exact = &o;
      break;
    }
    match_before = match;
    match = &o;
  }
  if (exact != nullptr) {
    match = exact;
  } else if (match == nullptr) {
    kofe_warnc(0, "Option %s%s is not supported", p.long_prefix, given.c_str());
    return '?';
  } else if (match_before != nullptr) {
    kofe_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)", p.long_prefix, given.c_str(), match->name,
               match_before->name);
    return '?';
  }

  if (match->required) {
    if (value == nullptr) {
      value = take_word(cpio);
      if (value == nullptr) {
        kofe_warnc(0, "Option %s%s requires an argument", p.long_prefix, match->name);
        return '?';
      }
    }
    cpio->optarg = value;
  } else if (value != nullptr) {
    kofe_warnc(0, "Option %s%s does not allow an argument", p.long_prefix, match->name);
    return '?';
  }
  return match->equivalent;
}

int cpio_getopt(struct cpio *cpio) {
  parser &p = g_parser;
  cpio->optarg = nullptr;

  if (p.state == state_start) {
    take_word(cpio); // the program name
    p.state = state_next_word;
  }
  for (;;) {
    switch (p.state) {
    case state_start:
    case state_next_word: {
      if (cpio->argc <= 0 || cpio->argv[0] == nullptr || cpio->argv[0][0] != '-') return -1;
      const char *const w = take_word(cpio);
      if (std::strcmp(w, "--") == 0) return -1;
      if (w[1] == '-') {
        p.long_prefix = "--";
        p.long_text = w + 2;
        p.state = state_long;
      } else {
        p.short_opts = w + 1;
        p.state = state_short;
      }
      break;
    }
    case state_short: {
      const char c = *p.short_opts;
      if (c == '\0') {
        p.state = state_next_word;
        break;
      }
      ++p.short_opts;
      const size_t at = kShortOptions.find(c);
      if (c == ':' || at == std::string_view::npos) return '?';
      if (at + 1 >= kShortOptions.size() || kShortOptions[at + 1] != ':') return c;
      const char *arg = p.short_opts;
      if (*arg == '\0') {
        arg = take_word(cpio);
        if (arg == nullptr) {
          kofe_warnc(0, "Option -%c requires an argument", c);
          p.state = state_next_word;
          return '?';
        }
      }
      p.short_opts = nullptr;
      if (c == 'W') {
        p.long_prefix = "-W ";
        p.long_text = arg;
        p.state = state_long;
        break;
      }
      cpio->optarg = arg;
      p.state = state_next_word;
      return c;
    }
    case state_long:
      return parse_long_option(cpio);
    }
  }
}

// ---- owner specification ----

// The whole text as an unsigned decimal number, without overflow.
static bool parse_id(std::string_view text, unsigned *out) {
  if (text.empty()) return false;
  const char *const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, *out, 10);
  return ec == std::errc() && ptr == end;
}

const char *owner_parse(const char *spec, int *uid, int *gid, std::string *uname, std::string *gname) {
  // Messages with a name persist until the next call.
  static char errbuff[128];
  *uid = -1;
  *gid = -1;
  if (uname != nullptr) uname->clear();
  if (gname != nullptr) gname->clear();
  if (spec[0] == '\0') return "Invalid empty user/group spec";

  const std::string_view s = spec;
  const size_t sep = s.find_first_of(":.");
  const std::string_view user = s.substr(0, sep);
  const bool has_sep = sep != std::string_view::npos;

  if (!user.empty()) {
    std::string user_copy;
    user_copy.assign(user);
    errno = 0;
    if (const struct passwd *pw = getpwnam(user_copy.c_str()); pw != nullptr) {
      *uid = static_cast<int>(pw->pw_uid);
      if (uname != nullptr) uname->assign(pw->pw_name);
      if (has_sep) *gid = static_cast<int>(pw->pw_gid);
    } else {
      unsigned n;
      if (!parse_id(user, &n)) {
        std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup user ``%s''", user_copy.c_str());
        return errbuff;
      }
      *uid = static_cast<int>(n);
    }
  }

  if (has_sep && sep + 1 < s.size()) {
    const std::string group(s.substr(sep + 1));
    errno = 0;
    if (const struct group *gr = getgrnam(group.c_str()); gr != nullptr) {
      *gid = static_cast<int>(gr->gr_gid);
      if (gname != nullptr) gname->assign(gr->gr_name);
    } else {
      unsigned n;
      if (!parse_id(group, &n)) {
        std::snprintf(errbuff, sizeof(errbuff), "Couldn't lookup group ``%s''", group.c_str());
        return errbuff;
      }
      *gid = static_cast<int>(n);
      if (gname != nullptr) gname->clear();
    }
  }
  return nullptr;
}
