// Diagnostics of the front ends: every warning and fatal error goes to
// standard error as "<program>: <message>[: <system reason>]\n".
#ifndef KOVO_FE_ERR_H_INCLUDED
#define KOVO_FE_ERR_H_INCLUDED

// The name the program reports under. Start-up sets it before the first
// diagnostic; it must stay valid for the rest of the run.
extern const char *kofe_progname;

// Prints kofe_progname, ": ", the message formatted from fmt (all printf
// directives), then ": " and strerror(code) when code is not 0, and "\n".
void kofe_warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The same output as kofe_warnc, then ends the process with status eval.
[[noreturn]] void kofe_errc(int eval, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#endif
