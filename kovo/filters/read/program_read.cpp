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
// Every pipe end is held by a descriptor owner from the moment it is made,
// so a start that fails halfway, a failed read and close all leave none open.
#include "core/core_pool.h"
#include "core/core_raii.h"
#include "core/core_string.h"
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
  kovo_string cmd;
  kovo_string signature; // the bytes the input must start with; may be empty
  bool inhibit = false;  // a bidder without signature has bid once already
};

struct program_filter {
  kovo_string description; // "Program: " + command; the filter's name
  pid_t child = 0;         // 0 once reaped
  int exit_status = 0;
  pid_t waitpid_return = 0;
  detail::unique_fd child_stdin;  // none once closed
  detail::unique_fd child_stdout; // none once closed
  std::unique_ptr<char[]> out_buf;
  size_t out_buf_len = 0;
};

} // namespace

// ---- child processes ----

static void set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return;
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Moves `*fd` off descriptor `avoid` (0 or 1, which the child is about to
// take over), keeping close-on-exec. False when no new descriptor is had.
// Not inlined: g++ otherwise warns that its locals share a frame with the
// vfork below (-Wclobbered), though the child never returns into it.
[[gnu::noinline]] static bool move_off(detail::unique_fd *fd, int avoid) {
  if (fd->get() != avoid) return true;
  const int moved = fcntl(fd->get(), F_DUPFD_CLOEXEC, 2);
  if (moved == -1) return false;
  fd->reset(moved);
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
//
// A failed exec leaves its errno in *exec_error, which the child shares
// with the parent until it ends: vfork suspends the parent till then.
[[gnu::noinline]] static pid_t start_child(char *const *argv, int child_in, int child_out, int parent_in,
                                           int parent_out, volatile int *exec_error) {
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
  execvp(argv[0], argv);
  *exec_error = errno;
  _exit(254);
}

// Splits a command into its words with no shell: blanks separate them,
// single quotes keep everything up to the next one, double quotes keep
// all but the backslash before ", \, $ and `, and a backslash outside
// quotes keeps the next character. Nothing is expanded. The words live in
// `text`, which `argv` (null-terminated) points into. False with errno set:
// ENOMEM, or EINVAL for an open quote or no word at all.
static bool split_words(const char *cmd, detail::malloc_ptr<char> *text, detail::malloc_ptr<char *> *argv) {
  const size_t len = std::strlen(cmd);
  text->reset(static_cast<char *>(std::malloc(len + 1)));
  // At most one word for every two bytes, plus the terminator.
  argv->reset(static_cast<char **>(std::malloc((len / 2 + 2) * sizeof(char *))));
  if (*text == nullptr || *argv == nullptr) {
    errno = ENOMEM;
    return false;
  }
  char *out = text->get();
  size_t words = 0;
  const char *p = cmd;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (*p == '\0') break;
    argv->get()[words++] = out;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') {
      if (*p == '\'') {
        const char *const end = std::strchr(p + 1, '\'');
        if (end == nullptr) {
          errno = EINVAL;
          return false;
        }
        std::memcpy(out, p + 1, static_cast<size_t>(end - p - 1));
        out += end - p - 1;
        p = end + 1;
      } else if (*p == '"') {
        for (++p; *p != '"'; ++p) {
          if (*p == '\0') {
            errno = EINVAL;
            return false;
          }
          if (*p == '\\' && std::strchr("\"\\$`", p[1]) != nullptr && p[1] != '\0') ++p;
          *out++ = *p;
        }
        ++p;
      } else {
        if (*p == '\\' && p[1] != '\0') ++p;
        *out++ = *p++;
      }
    }
    *out++ = '\0';
  }
  argv->get()[words] = nullptr;
  if (words == 0) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Opens a pipe whose ends `ends` own (the read end first).
static bool open_pipe(detail::unique_fd ends[2]) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) == -1) return false;
  ends[0].reset(p[0]);
  ends[1].reset(p[1]);
  return true;
}

pid_t detail::create_child(const char *cmd, int *child_stdin, int *child_stdout) {
  // Every end is close-on-exec, so a second child never holds the pipes
  // of the first open (which would keep the first from ever seeing EOF).
  // Whatever is not handed over below is closed on the way out.
  detail::malloc_ptr<char> text;
  detail::malloc_ptr<char *> argv;
  if (!split_words(cmd, &text, &argv)) return -1;
  detail::unique_fd to_child[2];
  detail::unique_fd from_child[2];
  if (!open_pipe(to_child) || !move_off(&to_child[0], 1) || !open_pipe(from_child) ||
      !move_off(&from_child[1], 0))
    return -1;
  volatile int exec_error = 0;
  const pid_t pid = start_child(argv.get(), to_child[0].get(), from_child[1].get(), to_child[1].get(),
                                from_child[0].get(), &exec_error);
  if (pid == -1) return -1;
  if (exec_error != 0) {
    // The program never ran: reap the child and say why.
    const int code = exec_error;
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {}
    errno = code;
    return -1;
  }
  set_blocking(to_child[1].get(), false);
  set_blocking(from_child[0].get(), false);
  *child_stdin = to_child[1].release();
  *child_stdout = from_child[0].release();
  return pid;
}

void detail::report_child_failure(struct kovo *a, const char *cmd) {
  const int code = errno;
  if (code == ENOMEM)
    detail::out_of_memory(a);
  else if (code == ENOENT || code == EACCES || code == ENOEXEC || code == ENOTDIR || code == ELOOP ||
           code == EISDIR || code == E2BIG)
    detail::set_system_error(a, code, "Can't run '%s'", cmd);
  else if (code == EINVAL)
    kovo_set_error(a, EINVAL, "Can't run '%s': a quote is not closed or no program is named", cmd);
  else
    detail::set_system_error(a, code, "Can't initialise filter");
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

static constexpr kovo_read_filter_ops program_filter_ops = {.read = program_filter_read,
                                                            .close = program_filter_close};

int kovo_read_support_compression_program(struct kovo *a, const char *cmd) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_program");
  return kovo_read_support_compression_program_signature(a, cmd, nullptr, 0);
}

static constexpr kovo_read_bidder_ops program_bidder_ops = {
    .bid = program_bidder_bid,
    .init = program_bidder_init,
    .free = program_bidder_free,
};

int kovo_read_support_compression_program_signature(struct kovo *_a, const char *cmd, const void *signature,
                                                    size_t signature_len) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_program_signature");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  if (cmd == nullptr) {
    kovo_set_error(_a, EINVAL, "No program given for the external-program filter");
    return KOVO_FATAL;
  }
  auto *state = new (std::nothrow) program_bidder;
  if (state == nullptr) return detail::out_of_memory(_a);
  detail::strcpy(&state->cmd, cmd);
  if (signature != nullptr && signature_len > 0)
    detail::string_append(&state->signature, static_cast<const char *>(signature), signature_len);
  if (!state->cmd.ok() || !state->signature.ok()) {
    delete state;
    return detail::out_of_memory(_a);
  }
  const int r = detail::read_register_bidder(a, program_bidder_ops, state);
  if (r != KOVO_OK) delete state;
  return r;
}

static int program_bidder_free(struct kovo_read_filter_bidder *self) {
  delete static_cast<program_bidder *>(self->data);
  self->data = nullptr;
  return KOVO_OK;
}

static int program_bidder_bid(struct kovo_read_filter_bidder *self, struct kovo_read_filter *upstream) {
  auto *state = static_cast<program_bidder *>(self->data);
  const size_t signature_len = state->signature.length;
  if (signature_len > 0) {
    const void *p = detail::read_filter_ahead(upstream, signature_len, nullptr);
    if (p == nullptr || std::memcmp(p, state->signature.s, signature_len) != 0) return 0;
    return static_cast<int>(signature_len < INT_MAX / 8 ? signature_len * 8 : INT_MAX);
  }
  // Without a signature the program takes anything, but only once: its
  // own output is not fed to it again.
  if (state->inhibit) return 0;
  state->inhibit = true;
  return INT_MAX;
}

static int program_bidder_init(struct kovo_read_filter *self) {
  auto *state = static_cast<program_bidder *>(self->bidder->data);
  return detail::read_program(self, state->cmd.c_str());
}

// ---- filter ----

int detail::read_program(struct kovo_read_filter *self, const char *cmd) {
  struct kovo *a = &self->archive->archive;
  std::unique_ptr<program_filter> state(new (std::nothrow) program_filter);
  if (state != nullptr) {
    state->out_buf.reset(new (std::nothrow) char[out_block_size]);
    detail::strcpy(&state->description, "Program: ");
    detail::strcat(&state->description, cmd);
  }
  if (state == nullptr || state->out_buf == nullptr || !state->description.ok()) {
    kovo_set_error(a, ENOMEM, "Can't allocate input data");
    return KOVO_FATAL;
  }
  state->out_buf_len = out_block_size;
  self->code = KOVO_COMPRESSION_PROGRAM;

  int child_stdin = -1, child_stdout = -1;
  state->child = detail::create_child(cmd, &child_stdin, &child_stdout);
  if (state->child == -1) {
    detail::report_child_failure(a, cmd);
    return KOVO_FATAL;
  }
  state->child_stdin.reset(child_stdin);
  state->child_stdout.reset(child_stdout);
  self->name = state->description.c_str();
  self->data = state.release();
  self->ops = &program_filter_ops;
  return KOVO_OK;
}

// Closes the pipes, reaps the child once and turns its end into a status.
// A second call reports the same outcome without waiting again.
static int child_stop(struct kovo_read_filter *self, program_filter *state) {
  struct kovo *a = &self->archive->archive;
  state->child_stdout.reset();
  state->child_stdin.reset();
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
    if (tell)
      kovo_set_error(a, KOVO_ERRNO_MISC, "Child process exited with signal %d", WTERMSIG(state->exit_status));
    return KOVO_WARN;
  }
  if (WIFEXITED(state->exit_status)) {
    if (WEXITSTATUS(state->exit_status) == 0) return KOVO_OK;
    if (tell)
      kovo_set_error(a, KOVO_ERRNO_MISC, "Child process exited with status %d",
                     WEXITSTATUS(state->exit_status));
    return KOVO_WARN;
  }
  return KOVO_WARN;
}

static void close_child_input(program_filter *state) {
  state->child_stdin.reset();
  set_blocking(state->child_stdout.get(), true);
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
      r = read(state->child_stdout.get(), buf, n);
    } while (r == -1 && errno == EINTR);
    if (r > 0) return r;
    if (r == 0 || errno == EPIPE) {
      const int outcome = child_stop(self, state);
      return outcome == KOVO_OK ? 0 : outcome;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      detail::set_system_error(a, errno, "Read from filter failed unexpectedly.");
      return -1;
    }
    if (!state->child_stdin) {
      detail::check_child(-1, state->child_stdout.get());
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
      r = write(state->child_stdin.get(), p, static_cast<size_t>(avail));
    } while (r == -1 && errno == EINTR);
    if (r > 0) {
      detail::read_filter_consume(self->upstream, r);
      continue;
    }
    if (r == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      detail::check_child(state->child_stdin.get(), state->child_stdout.get());
      continue;
    }
    // The program stopped taking input; what it has written is still read.
    const int err = errno;
    close_child_input(state);
    if (r == -1 && err != EPIPE) {
      detail::set_system_error(a, err, "Can't write to filter");
      return -1;
    }
  }
}

static ssize_t program_filter_read(struct kovo_read_filter *self, const void **buff) {
  auto *state = static_cast<program_filter *>(self->data);
  size_t total = 0;
  while (state->child_stdout && total < state->out_buf_len) {
    const ssize_t r = child_read(self, state->out_buf.get() + total, state->out_buf_len - total);
    if (r < 0) return KOVO_FATAL;
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *buff = total > 0 ? state->out_buf.get() : nullptr;
  return static_cast<ssize_t>(total);
}

static int program_filter_close(struct kovo_read_filter *self) {
  auto *state = static_cast<program_filter *>(self->data);
  if (state == nullptr) return KOVO_OK;
  const int ret = child_stop(self, state);
  // The reader reports the top filter's name; it must not outlive the text.
  if (self->archive->archive.compression_name == state->description.c_str())
    self->archive->archive.compression_name = "program";
  if (self->name == state->description.c_str()) self->name = nullptr;
  delete state;
  self->data = nullptr;
  return ret;
}
