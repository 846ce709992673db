/* create: writes the named files (not walking directories) into a
 * gzip-compressed pax archive.
 *
 *   create ARCHIVE.tar.gz FILE...
 *
 * Each file's metadata comes from the disk reader, with owner and group
 * names looked up; the data is copied in blocks. */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <kovo.h>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ARCHIVE FILE...\n", argv[0]);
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
  kovo_write_set_compression_gzip(out);
  if (kovo_write_open_filename(out, argv[1]) != KOVO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
    return 1;
  }
  int status = 0;
  char buf[65536];
  for (int i = 2; i < argc; i++) {
    struct kovo_entry *entry = kovo_entry_new();
    kovo_entry_copy_pathname(entry, argv[i]);
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0 || kovo_read_disk_entry_from_file(disk, entry, fd, NULL) < KOVO_WARN) {
      fprintf(stderr, "%s: cannot read\n", argv[i]);
      status = 1;
    } else if (kovo_write_header(out, entry) < KOVO_WARN) {
      fprintf(stderr, "%s: %s\n", argv[i], kovo_error_string(out));
      status = 1;
    } else {
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0)
        if (kovo_write_data(out, buf, (size_t)n) < 0) {
          fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
          return 1;
        }
    }
    if (fd >= 0)
      close(fd);
    kovo_entry_free(entry);
  }
  if (kovo_write_close(out) != KOVO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(out));
    status = 1;
  }
  kovo_write_finish(out);
  kovo_read_finish(disk);
  return status;
}
