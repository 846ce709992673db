// Pattern matcher for path names: "*", "?", bracket lists and backslash
// quoting, with path-aware handling of "/" and "./".
//
// The pattern is interpreted on every call; "*" tries each following
// position of the name in turn, so its cost grows with the number of "*"
// times the length of the name.
#include "pathmatch.h"

#include <cstring>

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

static int match_from(const char *p, const char *s, int flags);

static int match_core(const char *p, const char *s, int flags) {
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
      for (; *s != '\0'; ++s)
        if (match_from(p, s, flags))
          return 1;
      return 0;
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

static int match_from(const char *p, const char *s, int flags) {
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
    return match_core(p, s, flags);
  }
  if (flags & KOFE_PATHMATCH_NO_ANCHOR_START) {
    // Try at the start and just after each "/".
    for (const char *at = s; at != nullptr;) {
      if (match_core(p, at, flags))
        return 1;
      at = std::strchr(at, '/');
      if (at != nullptr)
        ++at;
    }
    return 0;
  }
  return match_core(p, s, flags);
}

int kofe_pathmatch(const char *pattern, const char *name, int flags) {
  return match_from(pattern, name, flags);
}
