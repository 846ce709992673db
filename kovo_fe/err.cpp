// Diagnostics: program name, message, optional system reason, newline.
// Everything goes out through stdio on standard error, so a message and the
// program's other output on that stream stay in order; standard output is
// flushed first, so messages and a buffered listing stay in order too.
#include "err.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *kofe_progname = "kovo";

static void kofe_vwarnc(int code, const char *fmt, va_list ap) {
  // Standard output may be buffered (a listing): what it holds comes first,
  // so a message lands after the lines printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", kofe_progname);
  std::vfprintf(stderr, fmt, ap);
  if (code != 0) std::fprintf(stderr, ": %s", std::strerror(code));
  std::fputc('\n', stderr);
}

void kofe_warnc(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kofe_vwarnc(code, fmt, ap);
  va_end(ap);
}

void kofe_errc(int eval, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kofe_vwarnc(code, fmt, ap);
  va_end(ap);
  std::exit(eval);
}
