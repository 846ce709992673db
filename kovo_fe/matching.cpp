// Include and exclude lists: pattern records in linked lists, newest
// first, searched in full for every name.
//
// Exclusions match anywhere in the name (any element may start the match,
// and a match may stop at a "/"); inclusions are anchored at the start of
// the name but may still stop at a "/", so the pattern dir selects
// everything below dir.
#include "matching.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

static_assert(KOFE_EXCLUSION_FLAGS == (KOFE_PATHMATCH_NO_ANCHOR_START | KOFE_PATHMATCH_NO_ANCHOR_END));
static_assert(KOFE_INCLUSION_FLAGS == KOFE_PATHMATCH_NO_ANCHOR_END);

static struct kofe_matching *get_matching(struct kofe_matching **m) {
  if (*m == nullptr) {
    *m = static_cast<struct kofe_matching *>(std::calloc(1, sizeof(struct kofe_matching)));
    if (*m == nullptr)
      kofe_errc(1, errno, "No memory");
  }
  return *m;
}

// Prepends a record for `pattern` to `*list`, without one trailing "/".
static void add_pattern(struct match **list, const char *pattern, int flags) {
  size_t len = std::strlen(pattern);
  auto *rec = static_cast<struct match *>(std::malloc(sizeof(struct match) + len + 1));
  if (rec == nullptr)
    kofe_errc(1, errno, "Out of memory");
  rec->pattern = reinterpret_cast<char *>(rec + 1);
  std::memcpy(rec->pattern, pattern, len + 1);
  if (len > 0 && rec->pattern[len - 1] == '/')
    rec->pattern[--len] = '\0';
  rec->matches = 0;
  rec->flags = flags;
  rec->next = *list;
  *list = rec;
}

int kofe_exclude_flags(struct kofe_matching **m, const char *pattern, int flags) {
  struct kofe_matching *const matching = get_matching(m);
  add_pattern(&matching->exclusions, pattern, flags);
  matching->exclusions_count++;
  return 0;
}

int kofe_include_flags(struct kofe_matching **m, const char *pattern, int flags) {
  struct kofe_matching *const matching = get_matching(m);
  add_pattern(&matching->inclusions, pattern, flags);
  matching->inclusions_count++;
  matching->inclusions_unmatched_count++;
  return 0;
}

int kofe_exclude(struct kofe_matching **m, const char *pattern) {
  return kofe_exclude_flags(m, pattern, KOFE_EXCLUSION_FLAGS);
}

int kofe_include(struct kofe_matching **m, const char *pattern) {
  return kofe_include_flags(m, pattern, KOFE_INCLUSION_FLAGS);
}

int kofe_exclude_from_file_flags(struct kofe_matching **m, const char *pathname, int flags) {
  struct kofe_line_reader *const lr = kofe_line_reader(pathname, 0);
  int ret = 0;
  for (const char *p; (p = kofe_line_reader_next(lr)) != nullptr;)
    if (kofe_exclude_flags(m, p, flags) != 0)
      ret = -1;
  kofe_line_reader_free(lr);
  return ret;
}

int kofe_include_from_file_flags(struct kofe_matching **m, const char *pathname, int nullSeparator,
                                 int flags) {
  struct kofe_line_reader *const lr = kofe_line_reader(pathname, nullSeparator);
  int ret = 0;
  for (const char *p; (p = kofe_line_reader_next(lr)) != nullptr;)
    if (kofe_include_flags(m, p, flags) != 0)
      ret = -1;
  kofe_line_reader_free(lr);
  return ret;
}

int kofe_exclude_from_file(struct kofe_matching **m, const char *pathname) {
  return kofe_exclude_from_file_flags(m, pathname, KOFE_EXCLUSION_FLAGS);
}

int kofe_include_from_file(struct kofe_matching **m, const char *pathname, int nullSeparator) {
  return kofe_include_from_file_flags(m, pathname, nullSeparator, KOFE_INCLUSION_FLAGS);
}

int kofe_excluded(struct kofe_matching *m, const char *pathname) {
  if (m == nullptr)
    return 0;

  for (const struct match *e = m->exclusions; e != nullptr; e = e->next)
    if (kofe_pathmatch(e->pattern, pathname, e->flags))
      return 1;

  // A name credits the first never-matched inclusion it meets, so
  // that one name cannot use up several patterns at once; when all
  // that match have matched before, the last of them counts it.
  struct match *matched = nullptr;
  for (struct match *i = m->inclusions; i != nullptr; i = i->next) {
    if (!kofe_pathmatch(i->pattern, pathname, i->flags))
      continue;
    if (i->matches == 0) {
      i->matches = 1;
      m->inclusions_unmatched_count--;
      return 0;
    }
    matched = i;
  }
  if (matched != nullptr) {
    matched->matches++;
    return 0;
  }
  return m->inclusions != nullptr ? 1 : 0;
}

int kofe_unmatched_inclusions(struct kofe_matching *m) {
  return m == nullptr ? 0 : m->inclusions_unmatched_count;
}

int kofe_unmatched_inclusions_warn(struct kofe_matching *m, const char *msg) {
  if (m == nullptr)
    return 0;
  for (const struct match *i = m->inclusions; i != nullptr; i = i->next)
    if (i->matches == 0)
      kofe_warnc(0, "%s: %s", i->pattern, msg);
  return m->inclusions_unmatched_count;
}

static void free_list(struct match *p) {
  while (p != nullptr) {
    struct match *const next = p->next;
    std::free(p);
    p = next;
  }
}

void kofe_cleanup_exclusions(struct kofe_matching **m) {
  if (*m == nullptr)
    return;
  free_list((*m)->exclusions);
  free_list((*m)->inclusions);
  std::free(*m);
  *m = nullptr;
}
