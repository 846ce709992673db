/* extract: unpacks an archive of any format and compression kovo reads
 * into the current directory, naming each entry.
 *
 *   extract ARCHIVE
 *
 * Extraction is safe by default here: no absolute names, no "..", nothing
 * written through a symbolic link the archive planted. */
#include <stdio.h>

#include <kovo.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
    return 2;
  }
  struct kovo *in = kovo_read_new();
  struct kovo *out = kovo_write_disk_new();
  if (in == NULL || out == NULL) {
    fprintf(stderr, "out of memory\n");
    return 1;
  }
  kovo_read_support_format_all(in);
  kovo_read_support_compression_all(in);
  /* The safe preset: an entry with an absolute name or "..", or one that
   * would be written through a symbolic link, fails on its own. */
  kovo_write_disk_set_options(out, KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE);
  kovo_write_disk_set_standard_lookup(out);

  int status = 0;
  if (kovo_read_open_filename(in, argv[1], 10240) != KOVO_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(in));
    return 1;
  }
  for (;;) {
    struct kovo_entry *entry;
    int r = kovo_read_next_header(in, &entry);
    if (r == KOVO_EOF)
      break;
    if (r < KOVO_WARN) {
      fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(in));
      status = 1;
      break;
    }
    printf("%s\n", kovo_entry_pathname(entry));
    r = kovo_write_header(out, entry);
    if (r < KOVO_WARN) {
      fprintf(stderr, "%s: %s\n", kovo_entry_pathname(entry), kovo_error_string(out));
      status = 1;
      continue;
    }
    const void *block;
    size_t size;
    int64_t offset;
    while ((r = kovo_read_data_block(in, &block, &size, &offset)) == KOVO_OK) {
      if (kovo_write_data_block(out, block, size, offset) < 0) {
        fprintf(stderr, "%s: %s\n", kovo_entry_pathname(entry), kovo_error_string(out));
        status = 1;
        break;
      }
    }
    if (r < KOVO_WARN) {
      fprintf(stderr, "%s: %s\n", argv[1], kovo_error_string(in));
      status = 1;
      break;
    }
    if (kovo_write_finish_entry(out) < KOVO_WARN) {
      fprintf(stderr, "%s: %s\n", kovo_entry_pathname(entry), kovo_error_string(out));
      status = 1;
    }
  }
  kovo_read_finish(in);
  /* Closing applies the directory permissions and times held back. */
  if (kovo_write_close(out) != KOVO_OK)
    status = 1;
  kovo_write_finish(out);
  return status;
}
