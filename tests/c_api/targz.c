/* A tar.gz writer as a first program against the library would be
 * written: each file named on the command line becomes an entry, filled
 * from disk, and a summary is formatted through kovo_set_error with the
 * printf directives its format checking accepts.
 *
 *   targz OUT.tar.gz FILE... */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "kovo.h"

static int fail(struct kovo *a, const char *what) {
  fprintf(stderr, "targz: %s: %s\n", what, kovo_error_string(a));
  return 1;
}

int main(int argc, char **argv) {
  struct kovo *w, *disk;
  char buf[8192];
  long long in_bytes = 0;
  int i, status = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: targz OUT.tar.gz FILE...\n");
    return 2;
  }
  w = kovo_write_new();
  disk = kovo_read_disk_new();
  if (w == NULL || disk == NULL) return 1;
  kovo_write_set_format_pax_restricted(w);
  kovo_write_set_compression_gzip(w);
  kovo_read_disk_set_standard_lookup(disk);
  if (kovo_write_open_filename(w, argv[1]) != KOVO_OK) return fail(w, argv[1]);
  for (i = 2; i < argc; i++) {
    struct kovo_entry *e = kovo_entry_new();
    /* A symbolic link is not opened (O_NOFOLLOW): it is read by name. */
    int fd = open(argv[i], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ssize_t n;
    kovo_entry_copy_pathname(e, argv[i]);
    if (kovo_read_disk_entry_from_file(disk, e, fd, NULL) < KOVO_WARN)
      status = fail(disk, argv[i]);
    else if (kovo_write_header(w, e) < KOVO_WARN)
      status = fail(w, argv[i]);
    else if (fd >= 0 && kovo_entry_filetype(e) == KOVO_FILETYPE_REG)
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        in_bytes += n;
        if (kovo_write_data(w, buf, (size_t)n) < 0) {
          status = fail(w, argv[i]);
          break;
        }
      }
    if (fd >= 0) close(fd);
    kovo_entry_free(e);
  }
  if (kovo_write_close(w) != KOVO_OK) status = fail(w, argv[1]);
  kovo_clear_error(w);
  kovo_set_error(w, 0, "%d files, %lld bytes in, %lld out (%.1f%%), block %zu", kovo_file_count(w), in_bytes,
                 (long long)kovo_position_compressed(w),
                 in_bytes > 0 ? 100.0 * (double)kovo_position_compressed(w) / (double)in_bytes : 0.0,
                 (size_t)kovo_write_get_bytes_per_block(w));
  printf("%s\n", kovo_error_string(w));
  kovo_write_finish(w);
  kovo_read_finish(disk);
  return status;
}
