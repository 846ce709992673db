// Diagnostics: program name, message, optional system reason, newline.
// Everything goes out through stdio on standard error, so a message and the
// program's other output on that stream stay in order; standard output is
// flushed first, so messages and a buffered listing stay in order too.
#include "err.h"

#include "kovo.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char *kofe_progname = "kovo";

static void kofe_vwarnc(int code, const char *fmt, va_list ap) {
  // Standard output may be buffered (a listing): what it holds comes first,
  // so a message lands after the lines printed before it.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", kofe_progname);
  // A library message about a failed system call carries the system's
  // reason already; it is not given twice.
  std::string text;
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  std::fputs(text.c_str(), stderr);
  if (code != 0 && text.find(std::strerror(code)) == std::string::npos)
    std::fprintf(stderr, ": %s", std::strerror(code));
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

static constexpr char kOutOfMemory[] = "Out of memory";

void kofe_out_of_memory(void) { kofe_errc(1, 0, "%s", kOutOfMemory); }

void kofe_check_memory(struct kovo *a) {
  if (a != nullptr && kovo_errno(a) == ENOMEM) kofe_out_of_memory();
}

int kofe_check_result(struct kovo *a, int r) {
  if (r < KOVO_OK) kofe_check_memory(a);
  return r;
}

const char *kofe_error_text(struct kovo *a) {
  const char *const s = kovo_error_string(a);
  // A refusal that also carries ENOMEM (a decoder window over its limit)
  // has a message of its own and is reported where it happened.
  if (kovo_errno(a) == ENOMEM && (s == nullptr || std::strcmp(s, kOutOfMemory) == 0)) kofe_out_of_memory();
  return s != nullptr ? s : "(Empty error message)";
}

const char *kofe_entry_text(const char *(*get)(struct kovo_entry *), struct kovo_entry *entry) {
  // errno is cleared first: a null result of a field that is not set
  // leaves it alone, and an earlier failure must not count. The caller's
  // errno (a failed write it reports later) is kept.
  const int saved = errno;
  errno = 0;
  const char *const text = get(entry);
  if (text == nullptr && errno == ENOMEM) kofe_out_of_memory();
  errno = saved;
  return text;
}

void kofe_entry_copy(void (*copy)(struct kovo_entry *, const char *), const char *(*get)(struct kovo_entry *),
                     struct kovo_entry *entry, const char *text) {
  copy(entry, text);
  if (text != nullptr && kofe_entry_text(get, entry) == nullptr) kofe_out_of_memory();
}
