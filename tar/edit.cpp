// Delete (--delete) and concatenate (-A, --catenate, --concatenate) modes.
// Both work on the raw bytes of uncompressed tar archives: the tar reader
// only finds where each member begins (its first header block, extended
// headers included) and where the end marker starts, and whole members are
// then moved or copied as they are, so nothing in them is rewritten.
//
// Every archive taken part in is read to its end first; a compressed one,
// one that is not tar, or one the reader finds damaged is refused before
// anything is written. The archive file is then changed in place, under the
// same guard as -r: the bytes from the first changed offset on are saved
// (in memory, or in a temporary file when long), and a failed write or an
// interrupt puts them back, so the archive is either the new one or byte
// for byte the old one.
//
// Delete moves each kept member down over the deleted ones and ends the
// archive with a new end marker padded to a whole record. Without -f
// archive (standard input), the input is first kept in a temporary file and
// the kept members go to standard output. Concatenate copies the members of
// each operand archive, up to its end marker, over the end marker of the
// archive and ends it anew.
#include "ktape.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"
#include "matching.h"
#include "rollback.h"

namespace {
// Where a member's bytes begin, and whether --delete removes it.
struct member_span {
  int64_t start;
  bool drop;
};
} // namespace

static constexpr size_t kChunk = 64 * 1024;
static constexpr int64_t kRecord = 10240;
// The end marker: two zero blocks.
static constexpr int64_t kEndMarker = 1024;

// Reads the tar archive open in fd to its end marker and returns the
// marker's offset. With `spans`, records every member and, when `select`,
// whether the patterns pick it. Anything but a readable, uncompressed tar
// archive ends the run (nothing has been written yet).
static int64_t scan_archive_spans(struct ktape *ktape, int fd, const char *name, const char *what,
                                  std::vector<member_span> *spans, bool select) {
  struct kovo *const ra = kovo_read_new();
  if (ra == nullptr) kofe_errc(1, ENOMEM, "Can't allocate reader");
  kofe_check_result(ra, kovo_read_support_compression_all(ra));
  kofe_check_result(ra, kovo_read_support_format_tar(ra));
  kofe_check_result(ra, kovo_read_support_format_empty(ra));
  if (kovo_read_open_fd(ra, fd, static_cast<size_t>(kRecord)) != KOVO_OK)
    kofe_errc(1, 0, "Cannot %s %s: %s", what, name, kofe_error_text(ra));
  for (;;) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(ra, &entry);
    if (kovo_compression(ra) != KOVO_COMPRESSION_NONE)
      kofe_errc(1, 0, "Cannot %s %s: the archive is compressed", what, name);
    if (r == KOVO_EOF) break;
    // A header the reader had to pass over or could not read means the
    // members cannot be told apart safely.
    if (r != KOVO_OK && r != KOVO_WARN)
      kofe_errc(1, 0, "Cannot %s %s: the archive is damaged: %s", what, name, kofe_error_text(ra));
    if ((kovo_format(ra) & KOVO_FORMAT_BASE_MASK) != KOVO_FORMAT_TAR)
      kofe_errc(1, 0, "Cannot %s %s: not a tar archive", what, name);
    if (spans == nullptr) continue;
    bool drop = false;
    if (select) {
      const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
      drop = !kofe_excluded(ktape->matching, path != nullptr ? path : "");
    }
    spans->push_back({kovo_read_header_position(ra), drop});
  }
  const int64_t end = kovo_read_header_position(ra);
  kovo_read_finish(ra);
  return end;
}

// Writes n bytes at *at (or, with at null, to the stream position).
static bool write_full(int fd, const char *buf, size_t n, int64_t *at) {
  if (at != nullptr) {
    if (!write_at(fd, buf, n, *at)) return false;
    *at += static_cast<int64_t>(n);
    return true;
  }
  while (n > 0) {
    const ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies [from, to) of `in` to `out` at *at (null: the stream position).
// The copy runs forward, so `out` may be `in` with *at at or below from.
static bool copy_range(int in, int64_t from, int64_t to, int out, int64_t *at) {
  static char buf[kChunk];
  while (from < to) {
    const size_t n = to - from < static_cast<int64_t>(kChunk) ? static_cast<size_t>(to - from) : kChunk;
    if (!read_at(in, buf, n, from) || !write_full(out, buf, n, at)) return false;
    from += static_cast<int64_t>(n);
  }
  return true;
}

// The end marker, then zeros up to a whole record; `length` is what has
// been written so far and becomes the archive's new length.
static bool write_end(struct ktape *ktape, int out, int64_t *at, int64_t *length) {
  static const char zeros[kChunk] = {};
  const int64_t record = ktape->bytes_per_block != 0 ? ktape->bytes_per_block : kRecord;
  int64_t left = kEndMarker + (record - (*length + kEndMarker) % record) % record;
  *length += left;
  while (left > 0) {
    const size_t n = left < static_cast<int64_t>(kChunk) ? static_cast<size_t>(left) : kChunk;
    if (!write_full(out, zeros, n, at)) return false;
    left -= static_cast<int64_t>(n);
  }
  return true;
}

// A write into the archive failed: it is put back, and the run ends.
[[noreturn]] static void fail_and_restore(const char *path) {
  const int code = errno;
  kofe_rollback_now();
  kofe_errc(1, code, "Write error on %s", path);
}

// Opens the archive of -A and --delete for changing in place.
static int open_in_place(struct ktape *ktape, const char *what, int flags) {
  if (ktape->filename == nullptr) kofe_errc(1, 0, "Cannot %s standard output", what);
  const int fd = open(ktape->filename, O_RDWR | O_CLOEXEC | flags, 0666);
  if (fd < 0) kofe_errc(1, errno, "Cannot open %s", ktape->filename);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    kofe_errc(1, 0, "Cannot %s %s: not a regular file", what, ktape->filename);
  return fd;
}

// The reader counts a pax global header (and a GNU volume label) as part of
// the member it comes before, but it holds for every later member: deleting
// that member keeps them. Returns where the member's own headers begin.
static int64_t after_global_headers(int fd, int64_t start, int64_t to) {
  char h[512];
  while (to - start >= 512 && read_at(fd, h, sizeof h, start) && (h[156] == 'g' || h[156] == 'V')) {
    uint64_t size = 0;
    for (int i = 124; i < 136 && h[i] >= '0' && h[i] <= '7'; ++i)
      size = size * 8 + static_cast<uint64_t>(h[i] - '0');
    const int64_t next = start + 512 + static_cast<int64_t>((size + 511) / 512 * 512);
    if (size > static_cast<uint64_t>(to - start) || next > to) break;
    start = next;
  }
  return start;
}

// The deleting pass over `in`: kept members (and the end) go to `out` at
// *at, or to the stream position when at is null.
static bool write_kept(struct ktape *ktape, int in, const std::vector<member_span> &spans, size_t first,
                       int64_t end, int out, int64_t *at, int64_t *length) {
  for (size_t i = first; i < spans.size(); ++i) {
    const int64_t to = i + 1 < spans.size() ? spans[i + 1].start : end;
    const int64_t keep_to = spans[i].drop ? after_global_headers(in, spans[i].start, to) : to;
    if (!copy_range(in, spans[i].start, keep_to, out, at)) return false;
    *length += keep_to - spans[i].start;
  }
  return write_end(ktape, out, at, length);
}

// Standard input to standard output: the input is kept in an unlinked
// temporary file, so that it can be checked to its end before any of it
// is written.
static void delete_from_stream(struct ktape *ktape, bool select) {
  const int spool = temporary_file();
  if (spool < 0) kofe_errc(1, errno, "Cannot create a temporary file");
  static char buf[kChunk];
  int64_t at = 0;
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) kofe_errc(1, errno, "Read error on standard input");
    if (n == 0) break;
    if (!write_full(spool, buf, static_cast<size_t>(n), &at))
      kofe_errc(1, errno, "Cannot keep standard input");
  }
  std::vector<member_span> spans;
  const int64_t end = scan_archive_spans(ktape, spool, "standard input", "delete from", &spans, select);
  int64_t length = 0;
  if (!write_kept(ktape, spool, spans, 0, end, STDOUT_FILENO, nullptr, &length))
    kofe_errc(1, errno, "Write error on standard output");
  close(spool);
}

void tar_mode_delete(struct ktape *ktape) {
  std::signal(SIGPIPE, SIG_IGN);
  while (ktape->argc > 0 && *ktape->argv != nullptr) {
    kofe_include(&ktape->matching, *ktape->argv);
    ktape->argv++;
    ktape->argc--;
  }
  if (ktape->names_from_file != nullptr)
    kofe_include_from_file(&ktape->matching, ktape->names_from_file, ktape->option_null);
  // Without a name nothing is deleted (no pattern would otherwise take all).
  const bool select = ktape->matching != nullptr && ktape->matching->inclusions_count > 0;
  if (ktape->filename == nullptr) {
    delete_from_stream(ktape, select);
  } else {
    const char *const path = ktape->filename;
    ktape->fd = open_in_place(ktape, "delete from", 0);
    std::vector<member_span> spans;
    const int64_t end = scan_archive_spans(ktape, ktape->fd, path, "delete from", &spans, select);
    size_t first = 0;
    while (first < spans.size() && !spans[first].drop) ++first;
    if (first < spans.size()) {
      if (!kofe_rollback_arm(ktape->fd, ktape->filename, spans[first].start, true))
        kofe_errc(1, errno, "Cannot delete from %s: its bytes cannot be saved for a restore", path);
      int64_t at = spans[first].start;
      int64_t length = at;
      if (!write_kept(ktape, ktape->fd, spans, first, end, ktape->fd, &at, &length) ||
          ftruncate(ktape->fd, static_cast<off_t>(length)) != 0)
        fail_and_restore(path);
      kofe_rollback_disarm();
    }
    close(ktape->fd);
    ktape->fd = -1;
  }
  if (kofe_unmatched_inclusions_warn(ktape->matching, "Not found in archive") != 0) ktape->return_value = 1;
}

void tar_mode_A(struct ktape *ktape) {
  if (ktape->argc == 0) kofe_errc(1, 0, "no archives to concatenate specified");
  std::signal(SIGPIPE, SIG_IGN);
  const char *const path = ktape->filename;
  ktape->fd = open_in_place(ktape, "concatenate to", O_CREAT);
  struct stat archive_st;
  if (fstat(ktape->fd, &archive_st) != 0) kofe_errc(1, errno, "Cannot stat %s", path);
  const int64_t end = scan_archive_spans(ktape, ktape->fd, path, "concatenate to", nullptr, false);
  do_chdir(ktape);

  // Every operand is opened and read to its end before the archive changes.
  std::vector<std::pair<int, int64_t>> sources;
  for (int i = 0; i < ktape->argc && ktape->argv[i] != nullptr; ++i) {
    const char *const name = ktape->argv[i];
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) kofe_errc(1, errno, "Cannot open %s", name);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      kofe_errc(1, 0, "Cannot concatenate %s: not a regular file", name);
    if (st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino)
      kofe_errc(1, 0, "Cannot concatenate %s: it is the archive itself", name);
    sources.emplace_back(fd, scan_archive_spans(ktape, fd, name, "concatenate", nullptr, false));
  }

  if (!kofe_rollback_arm(ktape->fd, ktape->filename, end, true))
    kofe_errc(1, errno, "Cannot concatenate to %s: its bytes cannot be saved for a restore", path);
  int64_t at = end;
  int64_t length = end;
  for (const auto &[fd, source_end] : sources) {
    if (!copy_range(fd, 0, source_end, ktape->fd, &at)) fail_and_restore(path);
    length += source_end;
    close(fd);
  }
  if (!write_end(ktape, ktape->fd, &at, &length) || ftruncate(ktape->fd, static_cast<off_t>(length)) != 0)
    fail_and_restore(path);
  kofe_rollback_disarm();
  close(ktape->fd);
  ktape->fd = -1;
}
