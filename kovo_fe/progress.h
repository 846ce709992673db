// A status line for long runs, shown on standard error only when it is a
// terminal: bytes done, the total and a percentage when the total is known,
// the rate, the time left, and the current name cut to the width. It is
// redrawn in place a few times per second at most; other output to the
// terminal calls kofe_progress_clear first, so that it does not run into
// the line (the next update draws it again).
#ifndef KOFE_PROGRESS_H_INCLUDED
#define KOFE_PROGRESS_H_INCLUDED

#include <cstdint>

struct kofe_progress;

// A new status line with `total` bytes to do (-1: unknown), or null when
// standard error is not a terminal (every call below accepts null).
struct kofe_progress *kofe_progress_start(int64_t total);
// `done` bytes so far, working on `name` (null keeps the last name).
void kofe_progress_update(struct kofe_progress *p, int64_t done, const char *name);
// Erases the line before other output; the next update redraws it.
void kofe_progress_clear(struct kofe_progress *p);
// Draws the line a last time (at 100 % when the total is known and
// `complete`), erases it and releases the state.
void kofe_progress_finish(struct kofe_progress *p, int64_t done, bool complete);

#endif
