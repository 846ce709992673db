// List-file reader: splits a text file, or standard input for "-", into
// lines (ended by LF or CR; blank lines are dropped) or into NUL-separated
// names (empty names kept). A last line or name without its terminator is
// still returned. Every failure ends the process through kofe_errc.
#ifndef KOVO_FE_LINE_READER_H_INCLUDED
#define KOVO_FE_LINE_READER_H_INCLUDED

#include <cstddef>
#include <cstdio>

struct kofe_line_reader {
  FILE *f;             // the open stream; null once end of file was reached
  char *buff;          // owned buffer
  char *buff_end;      // end of the data read so far
  char *line_start;    // start of the line being assembled
  char *line_end;      // scanning position
  char *pathname;      // owned copy of the path as given, for messages
  size_t buff_length;  // allocated size of buff; starts at 8192
  int nullSeparator;   // nonzero: names end at NUL bytes; zero: at LF or CR
};

// Opens pathname ("-" is standard input). Never returns on failure.
struct kofe_line_reader *kofe_line_reader(const char *pathname, int nullSeparator);

// The next line or name, NUL-terminated and valid until the next call on
// the same reader; null when the input is exhausted (the stream is then
// closed, unless it is standard input).
const char *kofe_line_reader_next(struct kofe_line_reader *lr);

// Releases the reader. A stream that was not read to its end is closed here
// too (standard input never is).
void kofe_line_reader_free(struct kofe_line_reader *lr);

#endif
