// Pattern matcher for path names: "*", "?", bracket lists and backslash
// quoting, with path-aware handling of "/" and "./".
//
// The pattern is interpreted on every call; "*" tries each following
// position of the name in turn. Tried naively that is exponential in the
// number of "*" (each one retries everything after it for every position
// of the one before), so a hostile name of a few hundred bytes could stall
// a run on a pattern such as *a*a*a*a*b. A "*" succeeds from a position
// when the rest of the pattern matches at that position or at any later
// one, so once it has failed from some position it fails from every later
// one too; each "*" remembers the earliest position it failed from, which
// bounds the work by the number of "*" times the length of the name (times
// the cost of matching the text between two "*"). When "*" stays within
// one path element the same holds between two "/" of the name, and a
// remembered failure counts only for positions of the same element.
#include "pathmatch.h"

#include <cstring>
#include <vector>

namespace {

// Per call: for each "*" run, keyed by the pattern offset just past it,
// the earliest name position from which trying the rest failed.
struct StarMemo {
  const char *pattern = nullptr;
  std::vector<const char *> failed_from; // sized on the first "*" run
  std::vector<int> flags;                // the flags that result was for
};

} // namespace

// Moves over any run of "/", "./" and a "." that ends the string; stops at
// anything else, ".." included.
static const char *skip_slashes(const char *s) {
  while (s[0] == '/' || (s[0] == '.' && (s[1] == '/' || s[1] == '\0')))
    ++s;
  return s;
}

// Matches one byte `c` against the bracket list that runs from `start` up
// to (not including) its closing "]" at `end`.
static bool match_list(const char *start, const char *end, char c) {
  bool match = true;
  bool nomatch = false;
  if (start < end && *start == '!') {
    match = false;
    nomatch = true;
    ++start;
  }
  // The byte that may open a range; none at the start, after a range
  // and after a "-" taken literally.
  const char *prev = nullptr;
  for (; start < end; ++start) {
    if (*start == '-' && prev != nullptr && start + 1 != end) {
      char last = *++start;
      if (last == '\\' && start + 1 < end)
        last = *++start;
      const auto sc = static_cast<signed char>(c);
      if (static_cast<signed char>(*prev) <= sc && sc <= static_cast<signed char>(last))
        return match;
      prev = nullptr;
      continue;
    }
    if (*start == '-') {
      if (c == '-')
        return match;
      prev = nullptr;
      continue;
    }
    if (*start == '\\' && start + 1 < end)
      ++start;
    if (*start == c)
      return match;
    prev = start;
  }
  return nomatch;
}

static int match_from(const char *p, const char *s, int flags, StarMemo &memo);

// ASCII case folding; bytes outside A-Z are left alone.
static char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static bool same_byte(char a, char b, int flags) {
  return a == b || ((flags & KOFE_PATHMATCH_IGNORE_CASE) && fold(a) == fold(b));
}

static bool match_list_flags(const char *start, const char *end, char c, int flags) {
  if (!(flags & KOFE_PATHMATCH_IGNORE_CASE))
    return match_list(start, end, c);
  // Either case of a letter may be listed.
  const char lower = fold(c);
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 'a' + 'A') : lower;
  const bool negated = start < end && *start == '!';
  if (negated)
    return match_list(start, end, lower) && match_list(start, end, upper);
  return match_list(start, end, lower) || match_list(start, end, upper);
}

// Tries the rest of the pattern `p` (just past a "*" run) at every
// position of the name from `s` on.
static int match_star(const char *p, const char *s, int flags, StarMemo &memo) {
  if (memo.failed_from.empty()) {
    const size_t n = std::strlen(memo.pattern) + 1;
    memo.failed_from.assign(n, nullptr);
    memo.flags.assign(n, 0);
  }
  const size_t at = static_cast<size_t>(p - memo.pattern);
  const char *&failed = memo.failed_from[at];
  // The flags reaching one "*" run are the same on every path, as only a
  // leading "^" changes them; the check keeps the memo honest regardless.
  const bool element_only = (flags & KOFE_PATHMATCH_NO_SLASH_WILDCARD) != 0;
  const bool known = failed != nullptr && memo.flags[at] == flags;
  if (known && s >= failed &&
      (!element_only || std::memchr(failed, '/', static_cast<size_t>(s - failed)) == nullptr))
    return 0;
  const char *const stop = known && failed > s ? failed : nullptr;
  // Within one element the rest must follow right where the "*" stops;
  // it may not start again at a later element.
  const int rest_flags = element_only ? flags & ~KOFE_PATHMATCH_NO_ANCHOR_START : flags;
  for (const char *t = s; *t != '\0' && t != stop; ++t) {
    if (match_from(p, t, rest_flags, memo))
      return 1;
    if (element_only && *t == '/')
      break;
  }
  failed = s;
  memo.flags[at] = flags;
  return 0;
}

static int match_core(const char *p, const char *s, int flags, StarMemo &memo) {
  if (s[0] == '.' && s[1] == '/')
    s = skip_slashes(s + 1);
  if (p[0] == '.' && p[1] == '/')
    p = skip_slashes(p + 1);

  for (;;) {
    switch (*p) {
    case '\0':
      if (*s == '/') {
        if (flags & KOFE_PATHMATCH_NO_ANCHOR_END)
          return 1;
        s = skip_slashes(s);
      }
      return *s == '\0';
    case '?':
      if (flags & KOFE_PATHMATCH_NO_WILDCARDS)
        goto ordinary;
      if (*s == '\0' || (*s == '/' && (flags & KOFE_PATHMATCH_NO_SLASH_WILDCARD)))
        return 0;
      break;
    case '*':
      if (flags & KOFE_PATHMATCH_NO_WILDCARDS)
        goto ordinary;
      while (*p == '*')
        ++p;
      if (*p == '\0') {
        if (!(flags & KOFE_PATHMATCH_NO_SLASH_WILDCARD))
          return 1;
        // The rest of this element; what follows is for the end of
        // the pattern to judge.
        s += std::strcspn(s, "/");
        continue;
      }
      return match_star(p, s, flags, memo);
    case '[': {
      if (flags & KOFE_PATHMATCH_NO_WILDCARDS)
        goto ordinary;
      const char *end = p + 1;
      while (*end != '\0' && *end != ']') {
        if (*end == '\\' && end[1] != '\0')
          ++end;
        ++end;
      }
      if (*end != ']') {
        // No closing bracket: "[" is an ordinary byte.
        if (*s != '[')
          return 0;
        break;
      }
      // A bracket list consumes a byte; at the end of the
      // name there is none to consume, even for a negated
      // list or a range that spans NUL.
      if (*s == '\0' || (*s == '/' && (flags & KOFE_PATHMATCH_NO_SLASH_WILDCARD)) ||
          !match_list_flags(p + 1, end, *s, flags))
        return 0;
      p = end;
      break;
    }
    case '\\':
      if (flags & KOFE_PATHMATCH_NO_WILDCARDS)
        goto ordinary;
      if (p[1] == '\0') {
        if (*s != '\\')
          return 0;
      } else {
        ++p;
        if (!same_byte(*p, *s, flags))
          return 0;
      }
      break;
    case '/':
      if (*s != '/' && *s != '\0')
        return 0;
      p = skip_slashes(p);
      s = skip_slashes(s);
      if (*p == '\0' && (flags & KOFE_PATHMATCH_NO_ANCHOR_END))
        return 1;
      continue;
    case '$':
      if (p[1] == '\0' && (flags & KOFE_PATHMATCH_NO_ANCHOR_END) && !(flags & KOFE_PATHMATCH_NO_WILDCARDS))
        return *skip_slashes(s) == '\0';
      if (*s != '$')
        return 0;
      break;
    default:
    ordinary:
      if (*s == '\0' || !same_byte(*p, *s, flags))
        return 0;
      break;
    }
    ++p;
    ++s;
  }
}

static int match_from(const char *p, const char *s, int flags, StarMemo &memo) {
  if (p == nullptr || *p == '\0')
    return s == nullptr || *s == '\0';
  if (s == nullptr)
    return 0;
  if (*p == '^' && !(flags & KOFE_PATHMATCH_NO_WILDCARDS)) {
    ++p;
    flags &= ~KOFE_PATHMATCH_NO_ANCHOR_START;
  }
  if (*p == '/' && *s != '/')
    return 0;
  // A leading "*" may start anywhere, unless it stays within one element.
  if ((*p == '*' && !(flags & (KOFE_PATHMATCH_NO_WILDCARDS | KOFE_PATHMATCH_NO_SLASH_WILDCARD))) || *p == '/') {
    while (*p == '/')
      ++p;
    while (*s == '/')
      ++s;
    return match_core(p, s, flags, memo);
  }
  if (flags & KOFE_PATHMATCH_NO_ANCHOR_START) {
    // Try at the start and just after each "/".
    for (const char *at = s; at != nullptr;) {
      if (match_core(p, at, flags, memo))
        return 1;
      at = std::strchr(at, '/');
      if (at != nullptr)
        ++at;
    }
    return 0;
  }
  return match_core(p, s, flags, memo);
}

int kofe_pathmatch(const char *pattern, const char *name, int flags) {
  StarMemo memo;
  memo.pattern = pattern;
  return match_from(pattern, name, flags, memo);
}
