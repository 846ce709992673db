// Include and exclude lists of path patterns, shared by both front ends.
//
// The list object starts as a null pointer owned by the front end and is
// created by the first pattern added. Exclusions are tried first and win;
// then, if any inclusion exists, a name must match one of them. Each
// inclusion counts the names credited to it, so that the patterns that
// never matched can be reported at the end.
#ifndef KOFE_MATCHING_H_INCLUDED
#define KOFE_MATCHING_H_INCLUDED

#include <cstdint>

// One pattern; its text lives in the same allocation, right behind the
// record. One trailing "/" is removed when it is added.
struct match {
  struct match *next;
  int32_t matches;
  char *pattern;
  int flags; // KOFE_PATHMATCH_* bits the pattern is matched with
};

// The flags patterns get unless the caller chooses others: exclusions
// match from any path element, inclusions only from the start; both may
// match a leading part of a name that ends at a "/".
#define KOFE_EXCLUSION_FLAGS 3
#define KOFE_INCLUSION_FLAGS 2

struct kofe_matching {
  struct match *exclusions; // most recently added first
  int32_t exclusions_count;
  struct match *inclusions; // most recently added first
  int32_t inclusions_count;
  int32_t inclusions_unmatched_count;
};

// Adding never fails visibly: running out of memory ends the process with
// status 1. The _from_file forms read the file with the list-file reader
// (lines, or NUL-separated names) and end the process if it cannot be read.
int kofe_exclude(struct kofe_matching **m, const char *pattern);
int kofe_exclude_from_file(struct kofe_matching **m, const char *pathname);
int kofe_include(struct kofe_matching **m, const char *pattern);
int kofe_include_from_file(struct kofe_matching **m, const char *pathname, int nullSeparator);
// The same with the KOFE_PATHMATCH_* flags of each pattern chosen.
int kofe_exclude_flags(struct kofe_matching **m, const char *pattern, int flags);
int kofe_exclude_from_file_flags(struct kofe_matching **m, const char *pathname, int flags);
int kofe_include_flags(struct kofe_matching **m, const char *pattern, int flags);
int kofe_include_from_file_flags(struct kofe_matching **m, const char *pathname, int nullSeparator,
                                 int flags);

// 1 when `pathname` is to be skipped, else 0 (always 0 without a list).
// Credits the inclusion pattern that selected the name.
int kofe_excluded(struct kofe_matching *m, const char *pathname);

// Number of inclusion patterns that have not matched any name yet.
int kofe_unmatched_inclusions(struct kofe_matching *m);
// The same, after a warning "<pattern>: <msg>" for each of them.
int kofe_unmatched_inclusions_warn(struct kofe_matching *m, const char *msg);

// Frees everything and sets `*m` to null.
void kofe_cleanup_exclusions(struct kofe_matching **m);

#endif
