// Temporary stand-ins for routines other units will provide: the -C
// bookkeeping of util, the -s rules of subst, the date parser of getdate and
// the pattern lists of kovo_fe/matching. Each goes away as soon as the real
// routine is in the tree; until then the options that need them are parsed
// but have no effect, except -s and the date options, which refuse to run.
#include "ktape.h"

#include "err.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

void set_chdir(struct ktape *ktape, const char *newdir) {
  std::free(ktape->pending_chdir);
  ktape->pending_chdir = strdup(newdir);
  if (ktape->pending_chdir == nullptr)
    kofe_errc(1, errno, "No memory");
}

void add_substitution(struct ktape *, const char *) {
  kofe_errc(1, 0, "Option -s is not available yet");
}

void cleanup_substitution(struct ktape *) {}

time_t get_date(time_t, const char *) { return -1; }

struct kofe_matching;
int kofe_exclude(struct kofe_matching **, const char *) { return 0; }
int kofe_exclude_from_file(struct kofe_matching **, const char *) { return 0; }
int kofe_include(struct kofe_matching **, const char *) { return 0; }
void kofe_cleanup_exclusions(struct kofe_matching **) {}
