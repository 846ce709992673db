// --transform expressions in the style of sed: s/REGEX/REPLACEMENT/FLAGS,
// several of them separated by ";" or given by several options, applied
// one after the other, each to what the one before produced.
//
// The first character after "s" delimits; a backslash before it makes it
// an ordinary character of the expression or the replacement. Expressions
// are POSIX basic regular expressions, extended with the flag x. Flags: g
// replaces every match, a number N the Nth only (with g, the Nth and all
// after it), i ignores case; an expression applies to regular names,
// symbolic-link targets and hard-link targets, R, S and H leave one out
// and r, s and h put it back. In the
// replacement "&" is the whole match, \1 to \9 the sub-expressions, \n a
// newline, and \U, \L, \u, \l and \E turn what follows (or only its next
// character) to upper or lower case, or stop doing so.
#include "ktape.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"

namespace {

// A piece of the replacement: literal text, a sub-expression (0 is the
// whole match), or a change of case.
struct piece {
  enum kind_t { text, group, upper, lower, upper_one, lower_one, end_case } kind;
  std::string literal;
  size_t group_index = 0;
};

struct expression {
  regex_t re{};
  bool compiled = false;
  std::vector<piece> pieces;
  bool global = false;
  unsigned long nth = 0; // 0: the first match (or, with global, all)
  int applies_to = 0;    // XFORM_* bits
  expression() = default;
  expression(const expression &) = delete;
  expression &operator=(const expression &) = delete;
  ~expression() {
    if (compiled) regfree(&re);
  }
};

} // namespace

struct transforms {
  std::vector<std::unique_ptr<expression>> list;
};

static constexpr size_t kMatchSlots = 10;

[[noreturn]] static void bad_expression(const char *all, const char *why) {
  kofe_errc(1, 0, "Invalid --transform expression '%s': %s", all, why);
}

// Takes text up to the next unquoted delimiter; "\<delimiter>" becomes the
// delimiter, every other backslash pair stays for the regex or the
// replacement to read.
static bool take_part(const char **p, char delim, std::string *out) {
  const char *s = *p;
  for (; *s != '\0' && *s != delim; ++s) {
    if (*s == '\\' && s[1] != '\0') {
      if (s[1] != delim) *out += '\\';
      *out += *++s;
      continue;
    }
    *out += *s;
  }
  if (*s != delim) return false;
  *p = s + 1;
  return true;
}

static void parse_replacement(const char *all, const std::string &text, size_t groups, expression *e) {
  auto literal = [&](char c) {
    if (e->pieces.empty() || e->pieces.back().kind != piece::text) e->pieces.push_back({piece::text, {}, 0});
    e->pieces.back().literal += c;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      e->pieces.push_back({piece::group, {}, 0});
      continue;
    }
    if (c != '\\' || i + 1 == text.size()) {
      literal(c);
      continue;
    }
    const char n = text[++i];
    if (n >= '0' && n <= '9') {
      const size_t g = static_cast<size_t>(n - '0');
      if (g > groups) bad_expression(all, "reference to a missing sub-expression");
      e->pieces.push_back({piece::group, {}, g});
      continue;
    }
    switch (n) {
    case 'U':
      e->pieces.push_back({piece::upper, {}, 0});
      break;
    case 'L':
      e->pieces.push_back({piece::lower, {}, 0});
      break;
    case 'u':
      e->pieces.push_back({piece::upper_one, {}, 0});
      break;
    case 'l':
      e->pieces.push_back({piece::lower_one, {}, 0});
      break;
    case 'E':
      e->pieces.push_back({piece::end_case, {}, 0});
      break;
    case 'n':
      literal('\n');
      break;
    default:
      literal(n); // "\&", "\\" and any other quoted character
      break;
    }
  }
}

void add_transform(struct ktape *kt, const char *text) {
  if (kt->transforms == nullptr) {
    kt->transforms = new (std::nothrow) transforms;
    if (kt->transforms == nullptr) kofe_errc(1, ENOMEM, "Out of memory");
  }
  const char *p = text;
  do {
    if (p[0] != 's' || p[1] == '\0') bad_expression(text, "expected s/REGEX/REPLACEMENT/[FLAGS]");
    const char delim = p[1];
    p += 2;
    std::string regex, replacement;
    if (!take_part(&p, delim, &regex) || !take_part(&p, delim, &replacement))
      bad_expression(text, "unterminated expression");
    auto e = std::make_unique<expression>();
    int cflags = 0;
    int chosen = 0, left_out = 0;
    for (; *p != '\0' && *p != ';'; ++p) {
      switch (*p) {
      case 'g':
        e->global = true;
        break;
      case 'i':
        cflags |= REG_ICASE;
        break;
      case 'x':
        cflags |= REG_EXTENDED;
        break;
      case 'r':
        chosen |= XFORM_REGFILE;
        break;
      case 'R':
        left_out |= XFORM_REGFILE;
        break;
      case 's':
        chosen |= XFORM_SYMLINK;
        break;
      case 'S':
        left_out |= XFORM_SYMLINK;
        break;
      case 'h':
        chosen |= XFORM_LINK;
        break;
      case 'H':
        left_out |= XFORM_LINK;
        break;
      default:
        if (*p >= '0' && *p <= '9') {
          char *end;
          errno = 0;
          e->nth = std::strtoul(p, &end, 10);
          if (e->nth == 0 || errno != 0) bad_expression(text, "a match number must be 1 or more");
          p = end - 1;
          break;
        }
        bad_expression(text, "unknown flag");
      }
    }
    e->applies_to = ((XFORM_REGFILE | XFORM_SYMLINK | XFORM_LINK) & ~left_out) | chosen;
    const int r = regcomp(&e->re, regex.c_str(), cflags);
    if (r != 0) {
      char msg[128];
      regerror(r, &e->re, msg, sizeof(msg));
      bad_expression(text, msg);
    }
    e->compiled = true;
    parse_replacement(text, replacement, e->re.re_nsub, e.get());
    kt->transforms->list.push_back(std::move(e));
    if (*p == ';') ++p;
  } while (*p != '\0');
}

namespace {
// Appends replacement text under the case changes in force.
struct case_writer {
  std::string *out;
  enum { none, upper, lower } mode = none;
  enum { keep, upper_one, lower_one } one = keep;
  void put(std::string_view s) {
    for (char c : s) {
      if (one == upper_one) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        one = keep;
      } else if (one == lower_one) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        one = keep;
      } else if (mode == upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (mode == lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      *out += c;
    }
  }
};
} // namespace

static void replace(const expression &e, const char *subject, const regmatch_t *m, std::string *out) {
  case_writer w{out};
  for (const piece &p : e.pieces) {
    switch (p.kind) {
    case piece::text:
      w.put(p.literal);
      break;
    case piece::group:
      if (m[p.group_index].rm_so >= 0)
        w.put(std::string_view(subject + m[p.group_index].rm_so,
                               static_cast<size_t>(m[p.group_index].rm_eo - m[p.group_index].rm_so)));
      break;
    case piece::upper:
      w.mode = case_writer::upper;
      break;
    case piece::lower:
      w.mode = case_writer::lower;
      break;
    case piece::upper_one:
      w.one = case_writer::upper_one;
      break;
    case piece::lower_one:
      w.one = case_writer::lower_one;
      break;
    case piece::end_case:
      w.mode = case_writer::none;
      w.one = case_writer::keep;
      break;
    }
  }
}

// One expression over `in`; true when something was replaced.
static bool apply_one(const expression &e, const std::string &in, std::string *out) {
  out->clear();
  bool replaced = false;
  unsigned long count = 0;
  size_t pos = 0;
  while (pos <= in.size()) {
    regmatch_t m[kMatchSlots];
    const char *const subject = in.c_str() + pos;
    if (regexec(&e.re, subject, kMatchSlots, m, pos > 0 ? REG_NOTBOL : 0) != 0) break;
    ++count;
    const size_t start = pos + static_cast<size_t>(m[0].rm_so);
    const size_t end = pos + static_cast<size_t>(m[0].rm_eo);
    out->append(in, pos, start - pos);
    const bool wanted = e.nth == 0 ? true : (e.global ? count >= e.nth : count == e.nth);
    if (wanted) {
      replace(e, subject, m, out);
      replaced = true;
    } else {
      out->append(in, start, end - start);
    }
    if (replaced && !e.global) {
      pos = end;
      break;
    }
    if (end == start) {
      // An empty match: step over one character so the next try moves on.
      if (end < in.size()) out->push_back(in[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < in.size()) out->append(in, pos, std::string::npos);
  return replaced;
}

bool apply_transform(struct ktape *kt, const char *name, int kind, std::string *result) {
  if (kt->transforms == nullptr) return false;
  std::string current(name), next;
  bool changed = false;
  for (const auto &e : kt->transforms->list) {
    if (!(e->applies_to & kind)) continue;
    if (apply_one(*e, current, &next)) {
      current.swap(next);
      changed = true;
    }
  }
  if (changed) result->swap(current);
  return changed;
}

void cleanup_transforms(struct ktape *kt) {
  delete kt->transforms;
  kt->transforms = nullptr;
}
