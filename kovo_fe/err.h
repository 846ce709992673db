// Diagnostics of the front ends: every warning and fatal error goes to
// standard error as "<program>: <message>[: <system reason>]\n".
#ifndef KOVO_FE_ERR_H_INCLUDED
#define KOVO_FE_ERR_H_INCLUDED

// The name the program reports under. Start-up sets it before the first
// diagnostic; it must stay valid for the rest of the run.
extern const char *kofe_progname;

// Prints kofe_progname, ": ", the message formatted from fmt (all printf
// directives), then ": " and strerror(code) when code is not 0 and the
// message does not already give that reason, and "\n".
void kofe_warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The same output as kofe_warnc, then ends the process with status eval.
[[noreturn]] void kofe_errc(int eval, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// ---- failed allocations in the library ----
//
// The library reports a failed allocation as an error with error number
// ENOMEM and the message "Out of memory", and a text getter of an entry as
// a null result with errno ENOMEM. The programs never go on after either:
// the run ends with "<program>: Out of memory" and status 1. (A unit with a
// more precise message for it fails the call with KOVO_FATAL, which ends
// the run with that message.)

struct kovo;
struct kovo_entry;

// Ends the run: "Out of memory", status 1.
[[noreturn]] void kofe_out_of_memory(void);

// Ends the run through kofe_out_of_memory when the handle's last error is a
// failed allocation; otherwise does nothing.
void kofe_check_memory(struct kovo *a);

// Returns r; a result below KOVO_OK whose cause is a failed allocation
// ends the run through kofe_out_of_memory. For the calls whose other
// failures the programs pass over (registering formats and filters,
// lookups, options they set themselves).
int kofe_check_result(struct kovo *a, int r);

// The handle's message for a report, "(Empty error message)" when it has
// none. A failed allocation (ENOMEM with the message "Out of memory", or
// with none) is not reported and passed over: it ends the run through
// kofe_out_of_memory. Other ENOMEM errors carry a message of their own
// and are reported like any error.
const char *kofe_error_text(struct kovo *a);

// A text field of the entry through its getter (kovo_entry_pathname, ...):
// null when the entry has none; an entry that could not build the text
// ends the run through kofe_out_of_memory.
const char *kofe_entry_text(const char *(*get)(struct kovo_entry *), struct kovo_entry *entry);

// Hands text to the entry through its copy setter and makes sure the entry
// holds it: a setter cannot report a failed copy, so the getter is asked,
// and an entry left without the text ends the run through
// kofe_out_of_memory. Null text clears the field.
void kofe_entry_copy(void (*copy)(struct kovo_entry *, const char *), const char *(*get)(struct kovo_entry *),
                     struct kovo_entry *entry, const char *text);

#endif
