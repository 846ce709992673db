/* tree: writes whole directory trees into a pax archive.
 *
 *   tree ARCHIVE.tar PATH...
 *
 * The disk reader walks each path: every name comes back as an entry with
 * its metadata read, every directory is entered, and a regular file's data
 * is copied in blocks. Names that cannot be read are reported and left
 * out; the rest of the tree goes on. */
#include <stdio.h>

#include <kovo.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ARCHIVE PATH...\n", argv[0]);
    return 2;
  }
  struct kovo *out = kovo_write_new();
  struct kovo *disk = kovo_read_disk_new();
  if (out == NULL || disk == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  kovo_read_disk_set_standard_lookup(disk);
  kovo_write_set_format_pax_restricted(out);
  if (kovo_write_open_filename(out, argv[1]) != KOVO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
    return 1;
  }
  int status = 0;
  char buf[65536];
  for (int i = 2; i < argc; i++) {
    if (kovo_read_disk_open(disk, argv[i]) != KOVO_OK) {
      fprintf(stderr, "%s: %s\n", argv[i], kovo_error_string(disk));
      status = 1;
      continue;
    }
    struct kovo_entry *entry;
    int r;
    while ((r = kovo_read_next_header(disk, &entry)) != KOVO_EOF) {
      if (r != KOVO_OK) {
        fprintf(stderr, "%s\n", kovo_error_string(disk));
        status = 1;
        if (r == KOVO_FATAL) break;
        if (r < KOVO_WARN) continue;
      }
      kovo_read_disk_descend(disk); /* fails quietly for all but directories */
      if (kovo_write_header(out, entry) < KOVO_WARN) {
        fprintf(stderr, "%s: %s\n", kovo_entry_pathname(entry), kovo_error_string(out));
        status = 1;
        continue;
      }
      ssize_t n;
      while ((n = kovo_read_data(disk, buf, sizeof buf)) > 0)
        if (kovo_write_data(out, buf, (size_t)n) < 0) {
          fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
          return 1;
        }
      if (n < 0) {
        fprintf(stderr, "%s\n", kovo_error_string(disk));
        status = 1;
      }
    }
    kovo_read_close(disk);
  }
  if (kovo_write_close(out) != KOVO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
    status = 1;
  }
  kovo_write_finish(out);
  kovo_read_finish(disk);
  return status;
}
