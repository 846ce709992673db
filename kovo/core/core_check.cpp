// The handle check: every public operation first verifies the handle's kind
// and that the call is allowed in its state. A failure is a bug in the
// caller, so it is reported on descriptor 2 with plain writes (no stdio, no
// allocation) and the process aborts.
#include "core/core.h"

#include <cstdlib>

[[noreturn]] static void diediedie() { std::abort(); }

static const char *state_name(unsigned int s) {
  switch (s) {
  case KOVO_STATE_NEW:
    return "new";
  case KOVO_STATE_HEADER:
    return "header";
  case KOVO_STATE_DATA:
    return "data";
  case KOVO_STATE_EOF:
    return "eof";
  case KOVO_STATE_CLOSED:
    return "closed";
  case KOVO_STATE_FATAL:
    return "fatal";
  default:
    return "??";
  }
}

// Prints the names of the set bits, lowest first, joined by "/".
static void write_all_states(unsigned int states) {
  bool first = true;
  for (unsigned int bit = 1; bit != 0 && states != 0; bit <<= 1) {
    if ((states & bit) == 0) continue;
    states &= ~bit;
    if (!first) detail::errmsg("/");
    detail::errmsg(state_name(bit));
    first = false;
  }
}

void detail::check_magic(struct kovo *a, unsigned int magic, unsigned int state_mask, const char *function) {
  if (a->magic != magic) {
    detail::errmsg("INTERNAL ERROR: Function ");
    detail::errmsg(function);
    detail::errmsg(" invoked with invalid struct kovo structure.\n");
    diediedie();
  }
  if (state_mask == KOVO_STATE_ANY) return;
  if ((a->state & state_mask) == 0) {
    detail::errmsg("INTERNAL ERROR: Function '");
    detail::errmsg(function);
    detail::errmsg("' invoked with archive structure in state '");
    write_all_states(a->state);
    detail::errmsg("', should be in state '");
    write_all_states(state_mask);
    detail::errmsg("'\n");
    diediedie();
  }
}
