// Create, append and update modes: not built yet. Each mode reports that it
// is not available and makes the run fail.
#include "ktape.h"

#include "err.h"

void tar_mode_c(struct ktape *ktape) {
  kofe_warnc(0, "Mode -c is not available yet");
  ktape->return_value = 1;
}

void tar_mode_r(struct ktape *ktape) {
  kofe_warnc(0, "Mode -r is not available yet");
  ktape->return_value = 1;
}

void tar_mode_u(struct ktape *ktape) {
  kofe_warnc(0, "Mode -u is not available yet");
  ktape->return_value = 1;
}
