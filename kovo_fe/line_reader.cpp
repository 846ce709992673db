// List-file reader. The buffer holds the data read so far; a line is cut out
// in place by writing a NUL over its terminator, so the returned text lives in
// the buffer until the next call moves or regrows it. A line longer than the
// buffer doubles it as often as needed.
#include "line_reader.h"

#include "err.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static constexpr size_t initial_buffer_length = 8192;

struct kofe_line_reader *kofe_line_reader(const char *pathname, int nullSeparator) {
  auto *lr = static_cast<struct kofe_line_reader *>(std::calloc(1, sizeof(struct kofe_line_reader)));
  if (lr == nullptr)
    kofe_errc(1, ENOMEM, "Can't open %s", pathname);

  lr->nullSeparator = nullSeparator;
  lr->pathname = strdup(pathname);
  if (lr->pathname == nullptr)
    kofe_errc(1, ENOMEM, "Can't open %s", pathname);

  if (std::strcmp(pathname, "-") == 0)
    lr->f = stdin;
  else
    lr->f = std::fopen(pathname, "r");
  if (lr->f == nullptr) {
    const int e = errno;
    std::free(lr->pathname);
    std::free(lr);
    kofe_errc(1, e, "Couldn't open %s", pathname);
  }

  lr->buff_length = initial_buffer_length;
  lr->buff = static_cast<char *>(std::malloc(lr->buff_length));
  if (lr->buff == nullptr)
    kofe_errc(1, ENOMEM, "Can't read %s", pathname);
  lr->buff_end = lr->buff;
  lr->line_start = lr->buff;
  lr->line_end = lr->buff;
  return lr;
}

// Moves a pending partial line to the front of the buffer, or doubles the
// buffer when the partial line already fills it from the front.
static void make_room(struct kofe_line_reader *lr) {
  if (lr->line_start > lr->buff) {
    const size_t pending = static_cast<size_t>(lr->buff_end - lr->line_start);
    const size_t scanned = static_cast<size_t>(lr->line_end - lr->line_start);
    std::memmove(lr->buff, lr->line_start, pending);
    lr->line_start = lr->buff;
    lr->line_end = lr->buff + scanned;
    lr->buff_end = lr->buff + pending;
    return;
  }
  const size_t new_length = lr->buff_length * 2;
  if (new_length <= lr->buff_length)
    kofe_errc(1, ENOMEM, "Line too long in %s", lr->pathname);
  char *const p = static_cast<char *>(std::realloc(lr->buff, new_length));
  if (p == nullptr)
    kofe_errc(1, ENOMEM, "Line too long in %s", lr->pathname);
  lr->buff_end = p + (lr->buff_end - lr->buff);
  lr->line_end = p + (lr->line_end - lr->buff);
  lr->line_start = p;
  lr->buff = p;
  lr->buff_length = new_length;
}

const char *kofe_line_reader_next(struct kofe_line_reader *lr) {
  for (;;) {
    while (lr->line_end < lr->buff_end) {
      char *const c = lr->line_end;
      if (lr->nullSeparator) {
        if (*c == '\0') {
          char *const line = lr->line_start;
          lr->line_start = lr->line_end = c + 1;
          return line;
        }
      } else if (*c == '\n' || *c == '\r') {
        *c = '\0';
        char *const line = lr->line_start;
        lr->line_start = lr->line_end = c + 1;
        if (*line != '\0')
          return line;
        continue;
      }
      ++lr->line_end;
    }

    if (lr->f == nullptr) {
      if (lr->line_end == lr->line_start)
        return nullptr;
      // A last line without its terminator needs one more byte for the NUL.
      if (lr->buff_end == lr->buff + lr->buff_length)
        make_room(lr);
      *lr->line_end = '\0';
      char *const line = lr->line_start;
      lr->line_start = lr->line_end = lr->line_end + 1;
      lr->buff_end = lr->line_end;
      return line;
    }

    if (lr->buff_end == lr->buff + lr->buff_length || lr->line_start > lr->buff)
      make_room(lr);
    const size_t room = lr->buff_length - static_cast<size_t>(lr->buff_end - lr->buff);
    const size_t n = std::fread(lr->buff_end, 1, room, lr->f);
    lr->buff_end += n;
    if (std::ferror(lr->f))
      kofe_errc(1, errno, "Can't read %s", lr->pathname);
    if (std::feof(lr->f)) {
      if (lr->f != stdin)
        std::fclose(lr->f);
      lr->f = nullptr;
    }
  }
}

void kofe_line_reader_free(struct kofe_line_reader *lr) {
  if (lr == nullptr)
    return;
  if (lr->f != nullptr && lr->f != stdin)
    std::fclose(lr->f);
  std::free(lr->buff);
  std::free(lr->pathname);
  std::free(lr);
}
