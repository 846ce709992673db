// Putting an archive file back after a failed in-place rewrite.
#include "rollback.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"

namespace {
// Keeps a copy of the part of an archive that an in-place rewrite is about to change, and writes
// it back if the run fails. kofe_rollback_arm fills the single global record, in memory or in a
// spill file, and sets the armed flag last. From then on an exit, one of three signals or
// kofe_rollback_now leads to put_back, which restores the bytes and then the length. A successful
// run has to call kofe_rollback_disarm before it closes the archive's descriptor, because the
// record only borrows it.
struct saved_archive {
  int fd = -1;
  off_t length = 0;
  off_t offset = 0;
  std::vector<char> tail;
  int spill_fd = -1; // the tail in a temporary file instead, or -1
  const char *path = nullptr;
  char interrupted[128] = {}; // the message of the signal handler
  volatile sig_atomic_t armed = 0;
};
saved_archive saved;
// The old end marker and what follows it are normally a block or two; a
// longer tail (trailing junk, the members after a deleted one) is kept in
// memory up to this much.
constexpr off_t kMaxTailInMemory = off_t{64} << 20;
} // namespace

static bool write_all_at(int fd, const char *p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

static bool put_back() {
  if (saved.spill_fd < 0) {
    if (!write_all_at(saved.fd, saved.tail.data(), saved.tail.size(), saved.offset)) return false;
  } else {
    static char buf[65536];
    // Spill offsets start at zero, archive offsets at saved.offset: with offset 10240 and length
    // 30720, spill bytes 0 to 20479 go back to 10240 onwards.
    for (off_t at = 0; at < saved.length - saved.offset;) {
      const ssize_t n = pread(saved.spill_fd, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all_at(saved.fd, buf, static_cast<size_t>(n), saved.offset + at)) return false;
      at += n;
    }
  }
  return ftruncate(saved.fd, saved.length) == 0;
}

static void put_back_at_exit() {
  if (!saved.armed) return;
  saved.armed = 0;
  if (put_back())
    kofe_warnc(0, "%s: the archive was left as it was before this run", saved.path);
  else
    kofe_warnc(errno, "%s: the archive could not be put back as it was", saved.path);
}

static void put_back_on_signal(int sig) {
  if (saved.armed) {
    // Cleared before the restore so that neither a second signal nor the exit path starts it
    // again.
    saved.armed = 0;
    if (put_back()) {
      [[maybe_unused]] const ssize_t w =
          write(STDERR_FILENO, saved.interrupted, std::strlen(saved.interrupted));
    }
  }
  // The signal is blocked while its handler runs, so the raised one is delivered on return and
  // ends the process by the default action; a parent sees death by that signal.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Copies the file's bytes from `from` to `length` into a new unlinked
// temporary file; -1 on failure.
static int spill_tail(int fd, off_t from, off_t length) {
  const char *const dir = std::getenv("TMPDIR");
  std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/kofe.XXXXXX";
  const int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) return -1;
  // The open descriptor keeps the data alive without a name, so no file has to be removed however
  // the run ends.
  unlink(name.c_str());
  static char buf[65536];
  for (off_t at = from; at < length;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all_at(out, buf, static_cast<size_t>(n), at - from)) {
      close(out);
      return -1;
    }
    at += n;
  }
  return out;
}

bool kofe_rollback_arm(int fd, const char *path, int64_t offset, bool spill) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < offset) return false;
  saved.fd = fd;
  saved.path = path != nullptr ? path : "-";
  saved.length = st.st_size;
  saved.offset = static_cast<off_t>(offset);
  // Formatted now because snprintf is not among the functions a signal handler may call.
  std::snprintf(saved.interrupted, sizeof saved.interrupted,
                "%s: interrupted; the archive was left as it was before this run\n", kofe_progname);
  if (st.st_size - offset > kMaxTailInMemory) {
    if (!spill) return false;
    saved.spill_fd = spill_tail(fd, saved.offset, saved.length);
    if (saved.spill_fd < 0) return false;
  } else {
    saved.tail.resize(static_cast<size_t>(st.st_size - offset));
    size_t got = 0;
    while (got < saved.tail.size()) {
      const ssize_t n =
          pread(fd, saved.tail.data() + got, saved.tail.size() - got, saved.offset + static_cast<off_t>(got));
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(n);
    }
  }
  static bool registered = false;
  // An atexit registration cannot be withdrawn, so there is one for the whole process and armed
  // decides whether it acts.
  if (!registered) {
    std::atexit(put_back_at_exit);
    registered = true;
  }
  struct sigaction sa {};
  sa.sa_handler = put_back_on_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  saved.armed = 1;
  return true;
}

void kofe_rollback_now(void) { put_back_at_exit(); }

void kofe_rollback_disarm(void) {
  // Disarming comes first: a signal during the lines below must not find armed set with the copy
  // already released.
  saved.armed = 0;
  if (saved.spill_fd >= 0) close(saved.spill_fd);
  saved.spill_fd = -1;
  saved.tail.clear();
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}
