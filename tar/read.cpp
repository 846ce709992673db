// List and extract modes: not built yet. Each mode reports that it is not
// available and makes the run fail.
#include "ktape.h"

#include "err.h"

void tar_mode_t(struct ktape *ktape) {
  kofe_warnc(0, "Mode -t is not available yet");
  ktape->return_value = 1;
}

void tar_mode_x(struct ktape *ktape) {
  kofe_warnc(0, "Mode -x is not available yet");
  ktape->return_value = 1;
}
