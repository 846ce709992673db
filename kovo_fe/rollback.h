// Putting an archive file back as it was when a run that rewrites it in
// place (appending members, deleting or concatenating them) fails: a full
// disk, a write error or an interrupt. Before the run writes anything, the
// file's length and its bytes from the first offset the run changes are
// saved; a failure writes them back and cuts the file to its old length,
// so the archive is byte for byte what it was. An exit while armed puts it
// back too (with a message), and so do SIGINT, SIGTERM and SIGHUP; only
// system calls are used on the way, since a signal handler does it.
#ifndef KOFE_ROLLBACK_H_INCLUDED
#define KOFE_ROLLBACK_H_INCLUDED

#include <cstdint>

// Saves the bytes of the regular file open read-write in `fd` (named
// `path` in messages) from `offset` on and arms the handlers. A tail
// longer than memory should hold goes to an unlinked temporary file when
// `spill`. False when they could not be saved (not a regular file, a read
// error, a tail too long): nothing is armed then.
bool kofe_rollback_arm(int fd, const char *path, int64_t offset, bool spill);
// Puts the archive back now, if armed, says so, and disarms.
void kofe_rollback_now(void);
// The run went well: nothing is put back.
void kofe_rollback_disarm(void);

#endif
