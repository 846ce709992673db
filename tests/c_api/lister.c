/* A lister as a first program against the library would be written: it
 * names the entries of an archive of any format and compression, then
 * what it read. Nothing here works around the library: the format name is
 * printed before the first header as it is, the count is taken as the
 * library gives it, and a failed open is reported by its message alone. */
#include <stdio.h>

#include "kovo.h"

int main(int argc, char **argv) {
  struct kovo *a;
  struct kovo_entry *entry;
  int r;

  if (argc != 2) {
    fprintf(stderr, "usage: lister ARCHIVE\n");
    return 2;
  }
  a = kovo_read_new();
  if (a == NULL) return 1;
  kovo_read_support_format_all(a);
  kovo_read_support_compression_all(a);
  printf("format before: '%s'\n", kovo_format_name(a));
  if (kovo_read_open_filename(a, argv[1], 10240) != KOVO_OK) {
    fprintf(stderr, "lister: %s\n", kovo_error_string(a));
    kovo_read_finish(a);
    return 1;
  }
  while ((r = kovo_read_next_header(a, &entry)) == KOVO_OK || r == KOVO_WARN)
    printf("%s\n", kovo_entry_pathname(entry));
  if (r != KOVO_EOF)
    fprintf(stderr, "lister: %s\n", kovo_error_string(a));
  else
    printf("%d entries, %s, %s\n", kovo_file_count(a), kovo_format_name(a), kovo_compression_name(a));
  kovo_read_finish(a);
  return r == KOVO_EOF ? 0 : 1;
}
