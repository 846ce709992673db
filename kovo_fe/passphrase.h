// --passphrase of the programs: the text that opens encrypted entries when
// reading and encrypts them when writing.
//
// A value given on the command line is copied and the command-line word is
// overwritten, so that a later look at the process list no longer shows it
// (the moment between start and parsing cannot be hidden: "-" is the safe
// form). The value "-" asks on the controlling terminal (/dev/tty, echo
// off) the first time an entry needs a passphrase; a run without a terminal
// ends at once with a message. Whatever was kept is wiped when the process
// ends. The text is never printed.
#ifndef KOVO_FE_PASSPHRASE_H_INCLUDED
#define KOVO_FE_PASSPHRASE_H_INCLUDED

struct kovo;

// Takes the option's value; `value` points into the command line and is
// overwritten. A second call replaces the first value. Ends the run when
// "-" is given without a terminal, or on a failed allocation.
void kofe_passphrase_set(char *value);

// True once kofe_passphrase_set was called.
bool kofe_passphrase_given(void);

// Hands the passphrase to a reader (kovo_read_add_passphrase, or a
// callback that asks on the terminal) or to a writer
// (kovo_write_set_passphrase, or a callback that asks twice). Does nothing
// when none was given.
void kofe_passphrase_to_reader(struct kovo *a);
void kofe_passphrase_to_writer(struct kovo *a);

// Wipes and frees what was kept and closes the terminal; also done when the
// process exits.
void kofe_passphrase_clear(void);

#endif
