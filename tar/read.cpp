// List (-t), extract (-x) and compare (-d) modes. All three run one loop
// over the archive's entries with every decompression filter and format
// registered, select entries by the include/exclude patterns and the
// --newer times, and then print each entry, compare it with the disk
// (compare.cpp), or extract it (to disk through the reader's disk writer,
// or its data to standard output with -O).
//
// The listing shows paths as stored; extraction first edits them (-s,
// --strip-components, leading "/" and ".."), and the disk writer refuses
// ".." and writing through symbolic links unless -P.
//
// The verbose listing looks like a long directory listing whose user and
// group/size columns only ever widen, so that lines stay aligned once a
// long name has been seen.
#include "ktape.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unistd.h>

#include "err.h"
#include "matching.h"
#include "limit.h"
#include "passphrase.h"
#include "progress.h"

namespace {

// What the progress report needs; lives on the stack of the loop.
struct progress_data {
  struct ktape *ktape;
  struct kovo *archive;
  struct kovo_entry *entry;
};

} // namespace

// A signal that ends the run while files are written on workers lets every
// file that exists be finished first, then ends the run as it would have.
// When none waits on this thread (the reader hands them to the workers
// before each read that may wait) the handler waits for the workers and
// ends the run at once; otherwise the loop does, at the next data block or
// entry, after writing the gathered files.
static volatile sig_atomic_t g_stop_signal;
static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

static void end_with_signal(int sig) {
  std::signal(sig, SIG_DFL);
  raise(sig);
}

static void note_stop_signal(int sig) {
  g_stop_signal = sig;
  int64_t gathered = 0, in_flight = 0;
  kovo_write_disk_unfinished(&gathered, &in_flight);
  if (gathered > 0) return;
  // The workers finish what they hold within moments; a stuck file system
  // does not keep the run from ending.
  const struct timespec tick = {0, 5 * 1000 * 1000};
  for (int i = 0; i < 1000 && in_flight > 0; ++i) {
    nanosleep(&tick, nullptr);
    kovo_write_disk_unfinished(&gathered, &in_flight);
  }
  end_with_signal(sig);
}

static void arm_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_stop_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a read that waits for the archive returns to where the
  // signal is taken (a sanitizer's runtime takes it only there).
  sa.sa_flags = 0;
  for (const int sig : kStopSignals) {
    struct sigaction old {};
    // A signal ignored by whoever started us stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

static void stop_on_signal(struct kovo *a) {
  const int sig = g_stop_signal;
  if (sig == 0) return;
  kovo_read_extract_sync(a);
  std::fflush(stderr);
  end_with_signal(sig);
}

static constexpr size_t kDefaultBlockSize = 10240;
// Half of 365 days: listing dates further away than this show the year.
static constexpr time_t kHalfYear = 365 * 24 * 60 * 60 / 2;
// The largest single write of -O output.
static constexpr size_t kMaxWrite = 1048576;

// The SIGUSR1 report: bytes in and out, the entry being worked on.
static void progress_func(void *cookie) {
  const progress_data *const progress = static_cast<const progress_data *>(cookie);
  // The status line moves along with the data; with -v a name line is
  // open, and the status line waits for the next entry.
  if (progress->ktape->progress != nullptr && !progress->ktape->verbose && progress->archive != nullptr)
    kofe_progress_update(
        progress->ktape->progress, kovo_position_compressed(progress->archive),
        progress->entry != nullptr ? kofe_entry_text(kovo_entry_pathname, progress->entry) : nullptr);
  if (progress->archive != nullptr) {
    checkpoint(progress->ktape, kovo_position_compressed(progress->archive), false);
    stop_on_signal(progress->archive);
  }
  if (!need_report()) return;
  struct kovo *const a = progress->archive;
  if (progress->ktape->verbose) std::fprintf(stderr, "\n");
  if (a != nullptr) {
    const int64_t comp = kovo_position_compressed(a);
    const int64_t uncomp = kovo_position_uncompressed(a);
    const int64_t ratio = uncomp > 0 ? (uncomp - comp) * 100 / uncomp : 0;
    std::fprintf(stderr, "In: %s bytes, compression %d%%;", tar_i64toa(comp), static_cast<int>(ratio));
    std::fprintf(stderr, "  Out: %d files, %s bytes\n", kovo_file_count(a), tar_i64toa(uncomp));
  }
  if (progress->entry != nullptr) {
    const char *const path = kofe_entry_text(kovo_entry_pathname, progress->entry);
    safe_fprintf(stderr, "Current: %s", path != nullptr ? path : "");
    std::fprintf(stderr, " (%s bytes)\n", tar_i64toa(kovo_entry_size(progress->entry)));
  }
}

// The status line's total when reading: the archive's size when it is a
// regular file (standard input included), else unknown (-1). The position
// it is compared with is the one in the archive as stored, so a compressed
// archive is measured by its compressed bytes.
static int64_t archive_size(const char *filename) {
  struct stat st;
  const int r = filename != nullptr ? stat(filename, &st) : fstat(STDIN_FILENO, &st);
  return r == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

// One verbose listing line, without the final newline.
static void list_item_verbose(struct ktape *ktape, FILE *out, struct kovo_entry *entry) {
  static time_t now;
  if (ktape->u_width == 0 || ktape->gs_width == 0) {
    ktape->u_width = 6;
    ktape->gs_width = 13;
    now = std::time(nullptr);
  }

  std::fprintf(out, "%s %d ", kofe_entry_text(kovo_entry_strmode, entry),
               static_cast<int>(kovo_entry_nlink(entry)));

  // User name, or the uid (with its trailing space) when there is none.
  char tmp[100];
  const char *p = kofe_entry_text(kovo_entry_uname, entry);
  if (p == nullptr || *p == '\0') {
    std::snprintf(tmp, sizeof(tmp), "%lu ", static_cast<unsigned long>(kovo_entry_uid(entry)));
    p = tmp;
  }
  size_t w = std::strlen(p);
  if (w > ktape->u_width) ktape->u_width = w;
  std::fprintf(out, "%-*s ", static_cast<int>(ktape->u_width), p);

  // Group name or gid, then the size (or device numbers) right-aligned so
  // that the two fill the group/size column together.
  p = kofe_entry_text(kovo_entry_gname, entry);
  if (p != nullptr && *p != '\0') {
    std::fprintf(out, "%s", p);
    w = std::strlen(p);
  } else {
    std::snprintf(tmp, sizeof(tmp), "%lu", static_cast<unsigned long>(kovo_entry_gid(entry)));
    w = std::strlen(tmp);
    std::fprintf(out, "%s", tmp);
  }
  const mode_t type = kovo_entry_filetype(entry);
  if (type == KOVO_FILETYPE_CHR || type == KOVO_FILETYPE_BLK) {
    std::snprintf(tmp, sizeof(tmp), "%lu,%lu", static_cast<unsigned long>(kovo_entry_rdevmajor(entry)),
                  static_cast<unsigned long>(kovo_entry_rdevminor(entry)));
  } else {
    std::snprintf(tmp, sizeof(tmp), "%s", tar_i64toa(kovo_entry_size(entry)));
  }
  if (w + std::strlen(tmp) >= ktape->gs_width) ktape->gs_width = w + std::strlen(tmp) + 1;
  std::fprintf(out, "%*s", static_cast<int>(ktape->gs_width - w), tmp);

  // Hours and minutes for recent times, the year for others.
  const time_t tim = kovo_entry_mtime(entry);
  const char *fmt;
  if (ktape->option_full_time)
    fmt = "%Y-%m-%d %H:%M:%S";
  else if (tim < now - kHalfYear || tim > now + kHalfYear)
    fmt = ktape->day_first ? "%e %b  %Y" : "%b %e  %Y";
  else
    fmt = ktape->day_first ? "%e %b %H:%M" : "%b %e %H:%M";
  struct tm tm_buf;
  char date[100];
  const struct tm *const ltime = ktape->option_utc ? gmtime_r(&tim, &tm_buf) : localtime_r(&tim, &tm_buf);
  if (ltime == nullptr || std::strftime(date, sizeof(date), fmt, ltime) == 0) date[0] = '\0';
  std::fprintf(out, " %s ", date);

  const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
  safe_fprintf(out, "%s", path != nullptr ? path : "");
  if (const char *hardlink = kofe_entry_text(kovo_entry_hardlink, entry))
    safe_fprintf(out, " link to %s", hardlink);
  else if (const char *symlink = kofe_entry_text(kovo_entry_symlink, entry))
    safe_fprintf(out, " -> %s", symlink);
}

// True when the entry's time is not strictly after the given one.
static bool not_newer(time_t sec, long nsec, int64_t ref_sec, long ref_nsec) {
  if (sec != ref_sec) return sec < ref_sec;
  return nsec <= ref_nsec;
}

static bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n < kMaxWrite ? n : kMaxWrite);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// -O: the entry's data to descriptor `fd`, holes written as zeros. Standard
// output is often a pipe, and several entries follow one another on it, so
// holes cannot be seeked over.
// Writes zeros to `fd` from `*output_offset` up to `offset`.
static bool write_zeros(int fd, int64_t *output_offset, int64_t offset) {
  static const char zeros[65536] = {};
  while (offset > *output_offset) {
    const int64_t gap = offset - *output_offset;
    const size_t n = gap < static_cast<int64_t>(sizeof(zeros)) ? static_cast<size_t>(gap) : sizeof(zeros);
    if (!write_all(fd, zeros, n)) return false;
    *output_offset += static_cast<int64_t>(n);
  }
  return true;
}

int data_to_fd(struct kovo *a, struct kovo_entry *entry, int fd) {
  int64_t output_offset = 0;
  for (;;) {
    const void *buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    const int r = kovo_read_data_block(a, &buff, &size, &offset);
    if (r == KOVO_EOF) break;
    if (r != KOVO_OK) return r;
    if (!write_zeros(fd, &output_offset, offset)) {
      kovo_set_error(a, errno, "Write error");
      return KOVO_FATAL;
    }
    if (!write_all(fd, static_cast<const char *>(buff), size)) {
      kovo_set_error(a, errno, "Write error");
      return KOVO_FATAL;
    }
    output_offset += static_cast<int64_t>(size);
  }
  // A sparse file may end in a hole that no block marks.
  if (kovo_entry_size_is_set(entry) && !write_zeros(fd, &output_offset, kovo_entry_size(entry))) {
    kovo_set_error(a, errno, "Write error");
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

// The items of a directory's list, each its code letter and name; a
// list that does not end where it should stops at its last complete item.
static void list_dumpdir(FILE *out, struct kovo_entry *entry) {
  size_t size = 0;
  const char *const list = static_cast<const char *>(kovo_entry_gnu_dumpdir(entry, &size));
  if (list == nullptr) return;
  for (size_t at = 0; at < size;) {
    const char *const end = static_cast<const char *>(std::memchr(list + at, '\0', size - at));
    if (end == nullptr || end == list + at) break;
    const std::string item(list + at, end);
    safe_fprintf(out, "%c %s", item[0], item.c_str() + 1);
    std::fputc('\n', out);
    at = static_cast<size_t>(end - list) + 1;
  }
  std::fputc('\n', out);
}

static void list_entry(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, bool *stop) {
  FILE *const out = ktape->index_file != nullptr ? ktape->index_file : ktape->option_stdout ? stderr : stdout;
  if (ktape->verbose < 2) {
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    safe_fprintf(out, "%s", path != nullptr ? path : "");
  } else {
    list_item_verbose(ktape, out, entry);
  }
  // The listing is buffered (flushed at the end, before a question and
  // before a diagnostic); a failed write shows in the stream's error flag
  // once the buffer has been written.
  if (std::ferror(out)) {
    // The reader of the listing went away (or the disk is full).
    kofe_warnc(errno, "Write error");
    ktape->return_value = 1;
    *stop = true;
    return;
  }
  // -tvv with -g or -G shows the directory lists of an incremental
  // archive, as GNU tar does: one "code name" line each, then a blank line.
  const bool dumpdir = ktape->verbose > 2 &&
                       (ktape->listed_incremental != nullptr || ktape->option_incremental) &&
                       kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR;
  const int r = dumpdir ? incremental_take_dumpdir(ktape, a, entry) : kovo_read_data_skip(a);
  if (r == KOVO_WARN || r == KOVO_RETRY) {
    std::fprintf(out, "\n");
    kofe_warnc(0, "%s", kofe_error_text(a));
  }
  if (r == KOVO_FATAL) {
    std::fprintf(out, "\n");
    kofe_warnc(0, "%s", kofe_error_text(a));
    ktape->return_value = 1;
    *stop = true;
    return;
  }
  std::fprintf(out, "\n");
  if (dumpdir) list_dumpdir(out, entry);
  // -tvv shows what a zip says of its entries beside the listing.
  if (const char *comment = ktape->verbose > 2 ? kovo_entry_comment(entry) : nullptr; comment != nullptr) {
    safe_fprintf(out, "  Comment: %s", comment);
    std::fputc('\n', out);
  }
}

// The GNU/SVR4 symbol and string tables of an ar archive ("/", "//" and
// the 64-bit "/SYM64/") are indexes of the archive, not files: listing
// shows them, extraction passes them over as ar does (their names would
// otherwise stand for the extraction directory itself). The BSD symbol
// table has a file name and is extracted like a member, as ar does too.
static bool is_ar_index(struct kovo *a, struct kovo_entry *entry) {
  if ((kovo_format(a) & KOVO_FORMAT_BASE_MASK) != KOVO_FORMAT_AR) return false;
  const char *const p = kofe_entry_text(kovo_entry_pathname, entry);
  const std::string_view path = p != nullptr ? p : "";
  return path == "/" || path == "//" || path == "/SYM64/";
}

// An entry that could not be extracted: its path (on a line of its own
// unless a -v name line is open) and the message.
static void report_failure(struct ktape *ktape, const char *path, int code, const char *text, bool own_line) {
  if (own_line) safe_fprintf(stderr, "%s", path != nullptr ? path : "");
  safe_fprintf(stderr, ": %s", text);
  // A failure of the system (a full disk, a refused permission) also
  // says what the system said.
  if (code > 0 && code != KOVO_ERRNO_FILE_FORMAT && code != KOVO_ERRNO_PROGRAMMER && code != EEXIST &&
      std::strstr(text, std::strerror(code)) == nullptr)
    std::fprintf(stderr, ": %s", std::strerror(code));
  if (own_line) std::fprintf(stderr, "\n");
  ktape->return_value = 1;
}

// A file written on a worker failed; it is told in archive order, before
// anything of a later entry.
static void report_worker_failure(void *data, struct kovo_entry *entry, int, int code, const char *message) {
  auto *ktape = static_cast<struct ktape *>(data);
  report_failure(ktape, kofe_entry_text(kovo_entry_pathname, entry), code, message, true);
}

// The value of "disk:threads=N" (or "threads=N", which every module
// takes) in the --options string, the last one given: -1 when absent, -2
// when it is not a count from 0 to 1024.
static int disk_threads_option(const char *options) {
  int found = -1;
  std::string_view rest = options != nullptr ? options : "";
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string item;
    for (const char c : rest.substr(0, comma))
      if (c != ' ') item += c;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    constexpr std::string_view disk_key = "disk:threads=";
    constexpr std::string_view any_key = "threads=";
    size_t at;
    if (item.compare(0, disk_key.size(), disk_key) == 0)
      at = disk_key.size();
    else if (item.compare(0, any_key.size(), any_key) == 0)
      at = any_key.size();
    else
      continue;
    const std::string value = item.substr(at);
    if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(value) > 1024)
      return -2;
    found = std::stoi(value);
  }
  return found;
}

// Files are written on worker threads only where nothing prints between
// the entries but their failures: no name lines, questions, checkpoints,
// status line or policy that looks at the disk before each entry.
static bool parallel_allowed(const struct ktape *ktape) {
  return !ktape->verbose && !ktape->option_interactive && !ktape->option_stdout &&
         ktape->to_command == nullptr && !ktape->incremental_extract && !ktape->option_progress &&
         ktape->checkpoint_every == 0 && !ktape->option_skip_old_files && !ktape->option_no_overwrite_dir &&
         !ktape->option_recursive_unlink && ktape->backup_control == BACKUP_NONE;
}

static void extract_entry(struct ktape *ktape, struct kovo *a, struct kovo_entry *entry, bool *stop) {
  if (is_ar_index(a, entry)) return;
  if (edit_pathname(ktape, entry) != 0) return;
  if (!ktape->option_stdout && ktape->to_command == nullptr) {
    const int p = policy_before_extract(ktape, entry);
    if (p != 0) {
      if (p < 0) ktape->return_value = 1;
      if (kovo_read_data_skip(a) == KOVO_FATAL) *stop = true;
      return;
    }
  }
  const char *path = kofe_entry_text(kovo_entry_pathname, entry);
  if (path == nullptr) path = "";
  if (ktape->option_interactive && !yes("extract '%s'", path)) return;
  FILE *const names = verbose_stream(ktape);
  if (ktape->verbose) {
    safe_fprintf(names, "x %s", path);
    std::fflush(names);
  }
  // Without -v, or with the names in an index file, an error has a line
  // of its own.
  const bool own_line = !ktape->verbose || ktape->index_file != nullptr;

  int r;
  if (ktape->to_command != nullptr) {
    r = data_to_command(ktape, a, entry);
    if (r != KOVO_OK) ktape->return_value = 1;
    if (ktape->verbose) std::fprintf(stderr, "\n");
    if (r == KOVO_FATAL) *stop = true;
    return;
  }
  r = ktape->incremental_extract ? incremental_take_dumpdir(ktape, a, entry) : KOVO_OK;
  if (r == KOVO_OK)
    r = ktape->option_stdout ? data_to_fd(a, entry, 1) : kovo_read_extract(a, entry, ktape->extract_flags);
  if (r == KOVO_FAILED && ktape->option_skip_old_files && kovo_errno(a) == EEXIST) r = KOVO_OK;
  if (r == KOVO_OK && ktape->incremental_extract && !ktape->option_stdout) incremental_prune(ktape, entry);
  if (r == KOVO_OK && !ktape->option_stdout) policy_after_extract(ktape, entry);
  if (r != KOVO_OK && r != KOVO_FATAL && warning_silenced(ktape, a)) {
    // A warning turned off: the entry is left as the disk writer left it.
  } else if (r != KOVO_OK) {
    // The path may have been rewritten by the extraction; print it again.
    report_failure(ktape, kofe_entry_text(kovo_entry_pathname, entry), kovo_errno(a), kofe_error_text(a),
                   own_line);
  }
  if (ktape->verbose) std::fprintf(names, "\n");
  if (r == KOVO_FATAL) *stop = true;
}

static void read_archive(struct ktape *ktape, char mode) {
  // Operands are inclusion patterns.
  while (ktape->argc > 0 && *ktape->argv != nullptr) {
    kofe_include_flags(&ktape->matching, *ktape->argv, ktape->include_match_flags);
    ktape->argv++;
    ktape->argc--;
  }
  if (ktape->names_from_file != nullptr)
    kofe_include_from_file_flags(&ktape->matching, ktape->names_from_file, ktape->option_null,
                                 ktape->include_match_flags);

  // Decompression may run a child program (an external filter, or the xz
  // decoder). If it dies early, feeding it must fail with EPIPE that the
  // filter reports, not kill us; output errors are checked instead.
  std::signal(SIGPIPE, SIG_IGN);

  // A listing into a file or pipe goes out in large writes, not a line at
  // a time; a terminal keeps its line buffering.
  static char listing_buffer[64 * 1024];
  if (mode == 't' && !isatty(1)) std::setvbuf(stdout, listing_buffer, _IOFBF, sizeof(listing_buffer));

  struct kovo *const a = kovo_read_new();
  if (a == nullptr) kofe_errc(1, ENOMEM, "Cannot allocate archive reader");
  if (ktape->compress_program != nullptr) {
    kofe_check_result(a, kovo_read_support_compression_program(a, ktape->compress_program));
  } else {
    kofe_check_result(a, kovo_read_support_compression_all(a));
  }
  kofe_check_result(a, kovo_read_support_format_all(a));
  if (kovo_read_set_options(a, ktape->option_options) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
  kofe_limit_apply(a, ktape->limits);
  kofe_passphrase_to_reader(a);
  const size_t block_size =
      ktape->bytes_per_block != 0 ? static_cast<size_t>(ktape->bytes_per_block) : kDefaultBlockSize;
  if (kovo_read_open_file(a, ktape->filename, block_size) != KOVO_OK)
    kofe_errc(1, 0, "Error opening archive: %s", error_with_reason(a));

  // The archive's name is relative to where the run started.
  if (mode == 'x') policy_start(ktape);
  if (ktape->option_progress) ktape->progress = kofe_progress_start(archive_size(ktape->filename));
  do_chdir(ktape);

  progress_data progress{ktape, a, nullptr};
  if (mode == 'x') {
    kovo_read_extract_set_progress_callback(a, progress_func, &progress);
    const int threads = disk_threads_option(ktape->option_options);
    if (threads == -2) kofe_errc(1, 0, "Invalid thread count in disk:threads");
    if (threads != 1 && parallel_allowed(ktape)) {
      if (kovo_read_extract_set_threads(a, threads < 0 ? 0 : threads, report_worker_failure, ktape) !=
          KOVO_OK)
        kofe_errc(1, 0, "%s", kofe_error_text(a));
      arm_stop_signals();
    }
    if (ktape->option_chroot && chroot(".") != 0) kofe_errc(1, errno, "Can't chroot to \".\"");
  }

  // Fast read stops once every inclusion has matched. Without any
  // inclusion there is nothing to wait for, and the whole archive is read.
  const bool fast_read =
      ktape->option_fast_read && ktape->matching != nullptr && ktape->matching->inclusions_count > 0;
  bool stop = false;
  while (!stop && (!fast_read || kofe_unmatched_inclusions(ktape->matching) > 0)) {
    struct kovo_entry *entry = nullptr;
    const int r = kovo_read_next_header(a, &entry);
    progress.entry = entry;
    if (r == KOVO_EOF) {
      // -R ends a tar listing with the block of the end marker.
      if (ktape->option_block_number && (mode == 't' || ktape->verbose) &&
          (kovo_format(a) & KOVO_FORMAT_BASE_MASK) == KOVO_FORMAT_TAR)
        std::fprintf(mode == 't' && ktape->index_file == nullptr && !ktape->option_stdout
                         ? stdout
                         : verbose_stream(ktape),
                     "block %s: ** Block of NULs **\n", tar_i64toa(kovo_read_header_position(a) / 512));
      break;
    }
    // Every problem here, a damaged header that is retried included, makes
    // the run fail in the end.
    if (r < KOVO_OK) {
      kofe_warnc(0, "%s", kofe_error_text(a));
      ktape->return_value = 1;
    }
    if (r == KOVO_RETRY) {
      kofe_warnc(0, "Retrying...");
      continue;
    }
    if (r == KOVO_FATAL) break;
    // A header that failed on its own leaves the reader without data to
    // read or skip: the entry is passed over (the error is reported).
    if (r == KOVO_FAILED) continue;

    // Between entries is a good moment for a requested report.
    progress_func(&progress);

    if (ktape->option_numeric_owner) {
      kovo_entry_set_uname(entry, nullptr);
      kovo_entry_set_gname(entry, nullptr);
    }
    if (ktape->newer_ctime_sec > 0 && not_newer(kovo_entry_ctime(entry), kovo_entry_ctime_nsec(entry),
                                                ktape->newer_ctime_sec, ktape->newer_ctime_nsec))
      continue;
    if (ktape->newer_mtime_sec > 0 && not_newer(kovo_entry_mtime(entry), kovo_entry_mtime_nsec(entry),
                                                ktape->newer_mtime_sec, ktape->newer_mtime_nsec))
      continue;
    const char *const path = kofe_entry_text(kovo_entry_pathname, entry);
    if (kofe_excluded(ktape->matching, path != nullptr ? path : "")) continue;

    if (mode == 't' || ktape->verbose) kofe_progress_clear(ktape->progress);
    if (ktape->option_block_number && (mode == 't' || ktape->verbose))
      std::fprintf(mode == 't' && ktape->index_file == nullptr && !ktape->option_stdout
                       ? stdout
                       : verbose_stream(ktape),
                   "block %s: ", tar_i64toa(kovo_read_header_position(a) / 512));
    if (mode == 't' && ktape->option_show_transformed && transform_entry(ktape, entry) != 0) continue;
    if (mode == 't')
      list_entry(ktape, a, entry, &stop);
    else if (mode == 'd')
      compare_entry(ktape, a, entry, &stop);
    else
      extract_entry(ktape, a, entry, &stop);
    if (ktape->progress != nullptr && mode == 't') std::fflush(stdout);
    kofe_progress_update(ktape->progress, kovo_position_compressed(a), path);
  }
  progress.entry = nullptr;
  if ((mode == 't' || mode == 'd') && (std::fflush(stdout) != 0 || std::ferror(stdout)) && !stop) {
    kofe_warnc(errno, "Write error");
    ktape->return_value = 1;
  }
  kofe_progress_finish(ktape->progress, kovo_position_compressed(a), ktape->return_value == 0);
  ktape->progress = nullptr;

  checkpoint(ktape, kovo_position_compressed(a), false, true);
  if (ktape->checkpoint_action == 'd' && ktape->checkpoints_done > 0) std::fputc('\n', stderr);
  const int r = kovo_read_close(a);
  if (r != KOVO_OK) kofe_warnc(0, "%s", kofe_error_text(a));
  if (r <= KOVO_WARN) ktape->return_value = 1;

  if (const char *comment = ktape->verbose > 2 ? kovo_read_archive_comment(a) : nullptr; comment != nullptr) {
    safe_fprintf(stdout, "Archive Comment: %s", comment);
    std::fputc('\n', stdout);
  }
  if (ktape->verbose > 2)
    std::fprintf(stdout, "Archive Format: %s,  Compression: %s\n", kovo_format_name(a),
                 kovo_compression_name(a));

  kovo_read_finish(a);
}

static void report_unmatched(struct ktape *ktape) {
  if (kofe_unmatched_inclusions_warn(ktape->matching, "Not found in archive") != 0) ktape->return_value = 1;
}

void tar_mode_t(struct ktape *ktape) {
  read_archive(ktape, 't');
  report_unmatched(ktape);
}

void tar_mode_x(struct ktape *ktape) {
  read_archive(ktape, 'x');
  report_unmatched(ktape);
}

void tar_mode_d(struct ktape *ktape) {
  read_archive(ktape, 'd');
  report_unmatched(ktape);
}
