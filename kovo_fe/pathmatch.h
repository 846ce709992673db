// Shell-style path patterns for include and exclude lists.
//
// Patterns and names are plain byte strings: no locale, no character sets.
// "*" and "?" match any bytes, "/" included; "[...]" is a bracket list
// ("!" negates, "a-z" is a range of signed byte values, "\" quotes); "\"
// quotes the next byte. "/" in a pattern matches any run of "/" and "./"
// in the name, and leading "./" is ignored on both sides, so a/b matches
// a//b, a/./b and ./a/b alike.
#ifndef KOFE_PATHMATCH_H_INCLUDED
#define KOFE_PATHMATCH_H_INCLUDED

// The pattern may match starting at any path element of the name, not only
// at its start. A leading "^" in the pattern turns this off again.
#define KOFE_PATHMATCH_NO_ANCHOR_START 1
// The pattern may match a leading part of the name that ends at a "/" (so
// dir matches dir/x), and a final "$" in the pattern anchors at the end.
#define KOFE_PATHMATCH_NO_ANCHOR_END 2
// The pattern is a plain name: "*", "?", "[", "\\", a leading "^" and a
// final "$" stand for themselves (the "/" and "./" rules still hold).
#define KOFE_PATHMATCH_NO_WILDCARDS 4
// Letters match regardless of case (ASCII letters only: no locale).
#define KOFE_PATHMATCH_IGNORE_CASE 8
// "*", "?" and bracket lists do not match "/": a "*" stays within one
// path element.
#define KOFE_PATHMATCH_NO_SLASH_WILDCARD 16

// Returns 1 when `name` matches `pattern` under `flags`, else 0. An empty
// or null pattern matches only an empty or null name.
int kofe_pathmatch(const char *pattern, const char *name, int flags);

#endif
