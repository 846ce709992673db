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
// the cost of matching the text between two "*").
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
  const bool known = failed != nullptr && memo.flags[at] == flags;
  if (known && s >= failed)
    return 0;
  const char *const stop = known ? failed : nullptr;
  for (const char *t = s; *t != '\0' && t != stop; ++t)
    if (match_from(p, t, flags, memo))
      return 1;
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
      if (*s == '\0')
        return 0;
      break;
    case '*':
      while (*p == '*')
        ++p;
      if (*p == '\0')
        return 1;
      return match_star(p, s, flags, memo);
    case '[': {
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
      if (*s == '\0' || !match_list(p + 1, end, *s))
        return 0;
      p = end;
      break;
    }
    case '\\':
      if (p[1] == '\0') {
        if (*s != '\\')
          return 0;
      } else {
        ++p;
        if (*p != *s)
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
      if (p[1] == '\0' && (flags & KOFE_PATHMATCH_NO_ANCHOR_END))
        return *skip_slashes(s) == '\0';
      if (*s != '$')
        return 0;
      break;
    default:
      if (*p != *s)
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
  if (*p == '^') {
    ++p;
    flags &= ~KOFE_PATHMATCH_NO_ANCHOR_START;
  }
  if (*p == '/' && *s != '/')
    return 0;
  if (*p == '*' || *p == '/') {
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
