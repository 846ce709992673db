/* A C11 program against the public header: the header must compile as C,
 * and the library must link into a C program. */
#include "kovo.h"

#include <stdio.h>
#include <string.h>

/* Failed checks add up here instead of stopping the program, so one run reports them all; main
   turns a nonzero count into exit status 1. */
static int failures;

#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                      \
    }                                                                  \
  } while (0)

int main(void) {
  struct kovo *a;

  CHECK(strcmp(kovo_version_string(), "kovo 2.8.4") == 0);
  CHECK(strcmp(kovo_version(), KOVO_VERSION_STRING) == 0);
  /* The number packs the version with three decimal digits each for minor and revision: 2 *
     1000000 + 8 * 1000 + 4 = 2008004. */
  CHECK(kovo_version_number() == 2008004);
  CHECK(kovo_version_stamp() == KOVO_VERSION_NUMBER);
  CHECK(kovo_api_version() == 2 && kovo_api_feature() == 8);
  CHECK((KOVO_FORMAT_CPIO_SVR4_CRC & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_CPIO);
  CHECK(KOVO_FATAL < KOVO_FAILED && KOVO_FAILED < KOVO_WARN && KOVO_WARN < KOVO_RETRY);

  a = kovo_read_new();
  CHECK(a != NULL);
  /* CHECK only records a failure and carries on, so a null reader needs its own exit before the
     calls below use it. */
  if (a == NULL)
    return 1;
  CHECK(strcmp(kovo_error_string(a), "(Empty error message)") == 0);
  /* The arguments are variadic, so the cast is needed to match %jd; 255u prints as ff. */
  kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "bad %s at %jd (%x)", "header", (intmax_t)1024, 255u);
  CHECK(kovo_errno(a) == KOVO_ERRNO_FILE_FORMAT);
  CHECK(strcmp(kovo_error_string(a), "bad header at 1024 (ff)") == 0);
  kovo_clear_error(a);
  CHECK(strcmp(kovo_error_string(a), "(Empty error message)") == 0);
  CHECK(kovo_read_finish(a) == KOVO_OK);
  return failures ? 1 : 0;
}
