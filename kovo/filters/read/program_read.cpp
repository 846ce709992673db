// External-program read filter: the upstream bytes go to a child program's
// standard input and its standard output is this filter's output.
//
// The program is run by name through the search path, with no shell and no
// arguments, so a command cannot smuggle in shell syntax (and cannot carry
// options either: "gzip -d" is a program of that whole name).
//
// Also the two child-process helpers shared with the external-program write
// stage. Both pipe ends the parent keeps are non-blocking; the parent feeds
// and drains in one thread and waits in poll when neither pipe can move, so
// a program that writes a lot before it reads (or reads everything before it
// writes) cannot deadlock us. The child gets SIGPIPE's default action back
// before exec: our programs ignore SIGPIPE, and a child that inherited that
// would see write errors where it should quietly die when we stop reading.
#include "core/core_pool.h"
#include "read/read_private.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr size_t out_block_size = 65536;

struct program_bidder {
  char *cmd;
  void *signature;
  size_t signature_len;
  int inhibit; // a bidder without signature has bid once already
};

struct program_filter {
  char *description; // "Program: " + command; the filter's name
  pid_t child;       // 0 once reaped
  int exit_status;
  pid_t waitpid_return;
  int child_stdin;   // -1 once closed
  int child_stdout;  // -1 once closed
  char *out_buf;
  size_t out_buf_len;
};

} // namespace

// ---- child processes ----

static void set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return;
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

static void close_pair(int p[2]) {
  if (p[0] != -1) close(p[0]);
  if (p[1] != -1) close(p[1]);
  p[0] = p[1] = -1;
}

// Moves `*fd` off descriptor `avoid` (0 or 1, which the child is about to
// take over), keeping close-on-exec. False when no new descriptor is had.
// Not inlined: g++ otherwise warns that its locals share a frame with the
// vfork below (-Wclobbered), though the child never returns into it.
[[gnu::noinline]] static bool move_off(int *fd, int avoid) {
  if (*fd != avoid) return true;
  const int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 2);
  if (moved == -1) return false;
  close(*fd);
  *fd = moved;
  return true;
}

// Makes `fd` the child's descriptor `target`; when it already is, only
// clears close-on-exec. Runs between vfork and exec: system calls only.
static bool child_take(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) != -1;
  if (dup2(fd, target) == -1) return false;
  close(fd);
  return true;
}

// vfork and the child's side up to exec. Kept apart (and not inlined) so
// that nothing the parent holds in registers can be clobbered by the child
// sharing its memory.
// A child started from the process's main thread ends with the process:
// when the parent dies (killed by a signal, say), the kernel sends the
// child SIGTERM, so no compressor is left running on its own. (The
// signal follows the thread that started the child, so children started
// from other threads, which may end before the handle does, go without.)
[[gnu::noinline]] static pid_t start_child(const char *cmd, int child_in, int child_out, int parent_in,
                                           int parent_out) {
  const pid_t parent = getpid();
  const bool main_thread = static_cast<pid_t>(syscall(SYS_gettid)) == parent;
  const pid_t pid = vfork();
  if (pid != 0) return pid;
  if (main_thread && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)) _exit(254);
  close(parent_in);
  close(parent_out);
  if (!child_take(child_in, 0) || !child_take(child_out, 1)) _exit(254);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  execlp(cmd, cmd, static_cast<char *>(nullptr));
  _exit(254);
}

pid_t detail::create_child(const char *cmd, int *child_stdin, int *child_stdout) {
  // Every end is close-on-exec, so a second child never holds the pipes
  // of the first open (which would keep the first from ever seeing EOF).
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (pipe2(to_child, O_CLOEXEC) == -1) return -1;
  if (!move_off(&to_child[0], 1) || pipe2(from_child, O_CLOEXEC) == -1) {
    close_pair(to_child);
    return -1;
  }
  if (!move_off(&from_child[1], 0)) {
    close_pair(to_child);
    close_pair(from_child);
    return -1;
  }
  const pid_t pid = start_child(cmd, to_child[0], from_child[1], to_child[1], from_child[0]);
  if (pid == -1) {
    close_pair(to_child);
    close_pair(from_child);
    return -1;
  }
  close(to_child[0]);
  close(from_child[1]);
  set_blocking(to_child[1], false);
  set_blocking(from_child[0], false);
  *child_stdin = to_child[1];
  *child_stdout = from_child[0];
  return pid;
}

void detail::check_child(int in, int out) {
  struct pollfd fds[2];
  nfds_t n = 0;
  if (in != -1) fds[n++] = {in, POLLOUT, 0};
  if (out != -1) fds[n++] = {out, POLLIN, 0};
  // With nothing to watch an unlimited poll would never return.
  if (n == 0) return;
  poll(fds, n, -1);
}

// ---- bidder ----

static int program_bidder_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream);
static int program_bidder_init(struct kovo_read_filter *);
static int program_bidder_free(struct kovo_read_filter_bidder *);
static ssize_t program_filter_read(struct kovo_read_filter *, const void **buff);
static int program_filter_close(struct kovo_read_filter *);

int kovo_read_support_compression_program(struct kovo *a, const char *cmd) {
  return kovo_read_support_compression_program_signature(a, cmd, nullptr, 0);
}

static constexpr kovo_read_bidder_ops program_bidder_ops = {
    .bid = program_bidder_bid,
    .init = program_bidder_init,
    .free = program_bidder_free,
};

int kovo_read_support_compression_program_signature(struct kovo *_a, const char *cmd, const void *signature,
                                                    size_t signature_len) {
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  if (cmd == nullptr) {
    kovo_set_error(_a, EINVAL, "No program given for the external-program filter");
    return KOVO_FATAL;
  }
  auto *state = static_cast<program_bidder *>(std::calloc(1, sizeof(program_bidder)));
  if (state == nullptr) return KOVO_FATAL;
  state->cmd = strdup(cmd);
  if (state->cmd == nullptr) {
    std::free(state);
    return KOVO_FATAL;
  }
  if (signature != nullptr && signature_len > 0) {
    state->signature = std::malloc(signature_len);
    if (state->signature == nullptr) {
      std::free(state->cmd);
      std::free(state);
      return KOVO_FATAL;
    }
    std::memcpy(state->signature, signature, signature_len);
    state->signature_len = signature_len;
  }
  const int r = detail::read_register_bidder(a, program_bidder_ops, state);
  if (r != KOVO_OK) {
    kovo_read_filter_bidder unused{state, &program_bidder_ops};
    program_bidder_free(&unused);
  }
  return r;
}

static int program_bidder_free(struct kovo_read_filter_bidder *self) {
  auto *state = static_cast<program_bidder *>(self->data);
  if (state != nullptr) {
    std::free(state->cmd);
    std::free(state->signature);
    std::free(state);
  }
  self->data = nullptr;
  return KOVO_OK;
}

static int program_bidder_bid(struct kovo_read_filter_bidder *self, struct kovo_read_filter *upstream) {
  auto *state = static_cast<program_bidder *>(self->data);
  if (state->signature_len > 0) {
    const void *p = detail::read_filter_ahead(upstream, state->signature_len, nullptr);
    if (p == nullptr || std::memcmp(p, state->signature, state->signature_len) != 0) return 0;
    return static_cast<int>(state->signature_len < INT_MAX / 8 ? state->signature_len * 8 : INT_MAX);
  }
  // Without a signature the program takes anything, but only once: its
  // own output is not fed to it again.
  if (state->inhibit) return 0;
  state->inhibit = 1;
  return INT_MAX;
}

static int program_bidder_init(struct kovo_read_filter *self) {
  auto *state = static_cast<program_bidder *>(self->bidder->data);
  return detail::read_program(self, state->cmd);
}

// ---- filter ----

int detail::read_program(struct kovo_read_filter *self, const char *cmd) {
  static constexpr char prefix[] = "Program: ";
  struct kovo *a = &self->archive->archive;
  auto *state = static_cast<program_filter *>(std::calloc(1, sizeof(program_filter)));
  char *out_buf = static_cast<char *>(std::malloc(out_block_size));
  const size_t cmd_len = std::strlen(cmd);
  char *description = static_cast<char *>(std::malloc(sizeof(prefix) + cmd_len));
  if (state == nullptr || out_buf == nullptr || description == nullptr) {
    kovo_set_error(a, ENOMEM, "Can't allocate input data");
    std::free(state);
    std::free(out_buf);
    std::free(description);
    return KOVO_FATAL;
  }
  std::memcpy(description, prefix, sizeof(prefix) - 1);
  std::memcpy(description + sizeof(prefix) - 1, cmd, cmd_len + 1);
  state->description = description;
  state->out_buf = out_buf;
  state->out_buf_len = out_block_size;
  state->child_stdin = -1;
  state->child_stdout = -1;

  self->code = KOVO_COMPRESSION_PROGRAM;
  self->name = state->description;

  state->child = detail::create_child(cmd, &state->child_stdin, &state->child_stdout);
  if (state->child == -1) {
    kovo_set_error(a, EINVAL, "Can't initialise filter");
    std::free(out_buf);
    std::free(description);
    std::free(state);
    self->name = nullptr;
    return KOVO_FATAL;
  }
  self->data = state;
  self->read = program_filter_read;
  self->skip = nullptr;
  self->close = program_filter_close;
  return KOVO_OK;
}

// Closes the pipes, reaps the child once and turns its end into a status.
// A second call reports the same outcome without waiting again.
static int child_stop(struct kovo_read_filter *self, program_filter *state) {
  struct kovo *a = &self->archive->archive;
  if (state->child_stdout != -1) {
    close(state->child_stdout);
    state->child_stdout = -1;
  }
  if (state->child_stdin != -1) {
    close(state->child_stdin);
    state->child_stdin = -1;
  }
  // The outcome is told once: a later call (close after the read that met
  // the end) repeats the message only when the handle holds none.
  // (On a decoding thread the handle belongs to the reader's thread; what
  // this thread has said so far is in its own error record.)
  bool tell = detail::error_sink != nullptr ? !detail::error_sink->set : a->error == nullptr;
  if (state->child != 0) {
    tell = true;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(state->child, &status, 0);
    } while (r == -1 && errno == EINTR);
    state->child = 0;
    state->waitpid_return = r;
    state->exit_status = status;
  }
  if (state->waitpid_return == -1) {
    if (tell) kovo_set_error(a, KOVO_ERRNO_MISC, "Child process exited badly");
    return KOVO_WARN;
  }
  if (WIFSIGNALED(state->exit_status)) {
    // We may stop reading before the program has written everything (at
    // the padding after an archive's end); dying of that is no failure.
    if (WTERMSIG(state->exit_status) == SIGPIPE) return KOVO_OK;
    if (tell) kovo_set_error(a, KOVO_ERRNO_MISC, "Child process exited with signal %d", WTERMSIG(state->exit_status));
    return KOVO_WARN;
  }
  if (WIFEXITED(state->exit_status)) {
    if (WEXITSTATUS(state->exit_status) == 0) return KOVO_OK;
    if (tell)
      kovo_set_error(a, KOVO_ERRNO_MISC, "Child process exited with status %d", WEXITSTATUS(state->exit_status));
    return KOVO_WARN;
  }
  return KOVO_WARN;
}

static void close_child_input(program_filter *state) {
  close(state->child_stdin);
  state->child_stdin = -1;
  set_blocking(state->child_stdout, true);
}

// Reads up to `n` bytes of the program's output, feeding it upstream bytes
// whenever its output pipe is empty. Returns the bytes read, 0 at the end of
// its output when it ended well, or a negative status.
static ssize_t child_read(struct kovo_read_filter *self, char *buf, size_t n) {
  auto *state = static_cast<program_filter *>(self->data);
  struct kovo *a = &self->archive->archive;
  for (;;) {
    ssize_t r;
    do {
      r = read(state->child_stdout, buf, n);
    } while (r == -1 && errno == EINTR);
    if (r > 0) return r;
    if (r == 0 || errno == EPIPE) {
      const int outcome = child_stop(self, state);
      return outcome == KOVO_OK ? 0 : outcome;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      kovo_set_error(a, errno, "Read from filter failed unexpectedly.");
      return -1;
    }
    if (state->child_stdin == -1) {
      detail::check_child(-1, state->child_stdout);
      continue;
    }

    ssize_t avail = 0;
    const void *p = detail::read_filter_ahead(self->upstream, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return avail;
      close_child_input(state);
      continue;
    }
    do {
      r = write(state->child_stdin, p, static_cast<size_t>(avail));
    } while (r == -1 && errno == EINTR);
    if (r > 0) {
      detail::read_filter_consume(self->upstream, r);
      continue;
    }
    if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      detail::check_child(state->child_stdin, state->child_stdout);
      continue;
    }
    // The program stopped taking input; what it has written is still read.
    const int err = errno;
    close_child_input(state);
    if (r == -1 && err != EPIPE) {
      kovo_set_error(a, err, "Can't write to filter");
      return -1;
    }
  }
}

static ssize_t program_filter_read(struct kovo_read_filter *self, const void **buff) {
  auto *state = static_cast<program_filter *>(self->data);
  size_t total = 0;
  while (state->child_stdout != -1 && total < state->out_buf_len) {
    const ssize_t r = child_read(self, state->out_buf + total, state->out_buf_len - total);
    if (r < 0) return KOVO_FATAL;
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *buff = total > 0 ? state->out_buf : nullptr;
  return static_cast<ssize_t>(total);
}

static int program_filter_close(struct kovo_read_filter *self) {
  auto *state = static_cast<program_filter *>(self->data);
  if (state == nullptr) return KOVO_OK;
  const int ret = child_stop(self, state);
  // The reader reports the top filter's name; it must not outlive the text.
  if (self->archive->archive.compression_name == state->description)
    self->archive->archive.compression_name = "program";
  if (self->name == state->description) self->name = nullptr;
  std::free(state->out_buf);
  std::free(state->description);
  std::free(state);
  self->data = nullptr;
  return ret;
}
