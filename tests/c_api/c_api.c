/* A C11 program against the public header: the header must compile as C,
 * and the library must link into a C program. */
#define _POSIX_C_SOURCE 200809L
#include "kovo.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Failed checks add up here instead of stopping the program, and main turns the total into the
   exit status. */
static int failures;

/* Execution goes on after a failure, so a pointer that was checked still needs its own null test
   before use. The do/while wrapper makes the macro a single statement, even under an unbraced if. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      failures++;                                                      \
    }                                                                  \
  } while (0)

/* Walks a directory with a file in it from C: the directory, then the
 * file with its data. */
static void walk_a_tree(void) {
  /* A writable array, because mkdtemp replaces the X's in place. */
  char dir[] = "/tmp/kovo-c-api-XXXXXX";
  char file[64];
  char buf[16];
  struct kovo *disk;
  struct kovo_entry *entry;
  int fd, names = 0;
  ssize_t n;
  if (mkdtemp(dir) == NULL) {
    /* A string literal is never null, so its negation always fails and the text appears in the
       message. */
    CHECK(!"mkdtemp");
    return;
  }
  snprintf(file, sizeof file, "%s/f", dir);
  fd = open(file, O_WRONLY | O_CREAT, 0644);
  CHECK(fd >= 0 && write(fd, "walked", 6) == 6);
  if (fd >= 0)
    close(fd);
  disk = kovo_read_disk_new();
  CHECK(disk != NULL && kovo_read_disk_open(disk, dir) == KOVO_OK);
  /* Any result but KOVO_OK ends the loop, an error as well as the end of the walk; the count of
     names below tells a short walk apart. */
  while (disk != NULL && kovo_read_next_header(disk, &entry) == KOVO_OK) {
    names++;
    if (kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR) {
      CHECK(strcmp(kovo_entry_pathname(entry), dir) == 0);
      CHECK(kovo_read_disk_descend(disk) == KOVO_OK);
    } else {
      CHECK(strcmp(kovo_entry_pathname(entry), file) == 0);
      /* The buffer is larger than the 6 bytes written, so surplus data would show in n. */
      n = kovo_read_data(disk, buf, sizeof buf);
      CHECK(n == 6 && memcmp(buf, "walked", 6) == 0);
    }
  }
  CHECK(names == 2);
  if (disk != NULL)
    kovo_read_finish(disk);
  /* The file goes first, since rmdir removes only empty directories. */
  unlink(file);
  rmdir(dir);
}

int main(void) {
  struct kovo *a;

  walk_a_tree();

  CHECK(strcmp(kovo_version_string(), "kovo 2.8.4") == 0);
  CHECK(strcmp(kovo_version(), KOVO_VERSION_STRING) == 0);
  /* 2.8.4 gives 2 * 1000000 + 8 * 1000 + 4. */
  CHECK(kovo_version_number() == 2008004);
  CHECK(kovo_version_stamp() == KOVO_VERSION_NUMBER);
  CHECK(kovo_api_version() == 2 && kovo_api_feature() == 8);
  CHECK((KOVO_FORMAT_CPIO_SVR4_CRC & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_CPIO);
  CHECK(KOVO_FATAL < KOVO_FAILED && KOVO_FAILED < KOVO_WARN && KOVO_WARN < KOVO_RETRY);

  a = kovo_read_new();
  CHECK(a != NULL);
  if (a == NULL)
    return 1;
  CHECK(strcmp(kovo_error_string(a), "(Empty error message)") == 0);
  /* The cast matters: variadic arguments are not converted to the intmax_t that %jd reads. */
  kovo_set_error(a, KOVO_ERRNO_FILE_FORMAT, "bad %s at %jd (%x)", "header", (intmax_t)1024, 255u);
  CHECK(kovo_errno(a) == KOVO_ERRNO_FILE_FORMAT);
  CHECK(strcmp(kovo_error_string(a), "bad header at 1024 (ff)") == 0);
  kovo_clear_error(a);
  CHECK(strcmp(kovo_error_string(a), "(Empty error message)") == 0);
  CHECK(kovo_read_finish(a) == KOVO_OK);
  /* Returning the count itself could wrap to 0 at 256 failures. */
  return failures ? 1 : 0;
}
