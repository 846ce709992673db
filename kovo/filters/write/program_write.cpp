// External-program write stage: the format's output goes to a child
// program's standard input and whatever the program writes is handed to the
// client as it arrives, neither blocked nor padded. The program is run by
// name through the search path with no shell and no arguments.
//
// Both pipes are non-blocking; the parent alternates between feeding the
// program and draining its output and waits in poll when neither can move,
// so a program that writes a lot before it reads cannot deadlock us. When
// the program stops taking input or ends its output while input is still
// pending, the write fails ("Can't write to filter") instead of waiting for
// a program that will never read. Any exit other than status 0 fails the
// close with "Filter exited with failure."; unlike reading, dying of SIGPIPE
// is a failure here, since the output is then incomplete.
#include "core/core_raii.h"
#include "core/core_string.h"
#include "write/write_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Output buffer size when the writer is unblocked (block size 0).
constexpr size_t default_buffer_size = 10240;

struct private_data {
  kovo_string description; // "Program: " + command; the compression name
  pid_t child = -1;
  detail::unique_fd child_stdin;  // none once closed
  detail::unique_fd child_stdout; // none once closed
  std::unique_ptr<char[]> child_buf;
  size_t child_buf_len = 0;
  size_t child_buf_avail = 0;
};

} // namespace

static int program_init(struct kovo_write *);
static int program_write(struct kovo_write *, const void *buff, size_t length);
static int program_finish(struct kovo_write *);

static constexpr kovo_write_compressor_ops program_compressor_ops = {
    .init = program_init,
};

extern "C" int kovo_write_set_compression_program(struct kovo *_a, const char *cmd) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW, "kovo_write_set_compression_program");
  auto *a = reinterpret_cast<struct kovo_write *>(_a);
  detail::write_select_compressor(a, program_compressor_ops, nullptr);
  if (cmd == nullptr) {
    kovo_set_error(_a, EINVAL, "No program given for the external-program filter");
    return KOVO_FATAL;
  }
  auto *copy = new (std::nothrow) kovo_string;
  if (copy != nullptr) detail::strcpy(copy, cmd);
  if (copy == nullptr || !copy->ok()) {
    delete copy;
    return detail::out_of_memory(_a);
  }
  a->compressor.config = copy;
  // Finish releases the copied command even when the writer is never opened.
  a->compressor.finish = program_finish;
  return KOVO_OK;
}

static void set_blocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return;
  fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// The copied command goes with the stage: at its finish, or when another
// stage is selected before the writer opens.
static void release_command(struct kovo_write *a) {
  delete static_cast<kovo_string *>(a->compressor.config);
  a->compressor.config = nullptr;
}

// Drops the state; the handle keeps reporting the compression after the
// name's text is gone.
static void free_state(struct kovo_write *a, private_data *state) {
  if (a->archive.compression_name == state->description.c_str()) a->archive.compression_name = "program";
  delete state;
  a->compressor.data = nullptr;
}

static int program_init(struct kovo_write *a) {
  const char *cmd = static_cast<const kovo_string *>(a->compressor.config)->c_str();
  if (const int ret = detail::write_open_client(a); ret != KOVO_OK) return ret;
  auto *state = new (std::nothrow) private_data;
  if (state == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  a->compressor.data = state;
  a->archive.compression_code = KOVO_COMPRESSION_PROGRAM;
  detail::strcpy(&state->description, "Program: ");
  detail::strcat(&state->description, cmd);
  if (!state->description.ok()) {
    free_state(a, state);
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression");
    return KOVO_FATAL;
  }
  a->archive.compression_name = state->description.c_str();

  // Unblocked output still needs somewhere to collect the program's output.
  state->child_buf_len =
      a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block) : default_buffer_size;
  state->child_buf.reset(new (std::nothrow) char[state->child_buf_len]);
  if (state->child_buf == nullptr) {
    free_state(a, state);
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate data for compression buffer");
    return KOVO_FATAL;
  }

  int child_stdin = -1, child_stdout = -1;
  state->child = detail::create_child(cmd, &child_stdin, &child_stdout);
  if (state->child == -1) {
    const int code = errno;
    free_state(a, state);
    errno = code;
    detail::report_child_failure(&a->archive, cmd);
    return KOVO_FATAL;
  }
  state->child_stdin.reset(child_stdin);
  state->child_stdout.reset(child_stdout);
  a->compressor.write = program_write;
  a->compressor.finish = program_finish;
  return KOVO_OK;
}

// Hands what the program wrote to the client; what it does not take stays
// at the front of the buffer. -1 when the client fails.
static int drain_to_client(struct kovo_write *a, private_data *state) {
  if (state->child_buf_avail == 0) return 0;
  const ssize_t n = detail::write_client_once(a, state->child_buf.get(), state->child_buf_avail);
  if (n < 0) return -1;
  state->child_buf_avail -= static_cast<size_t>(n);
  return 0;
}

// One step of feeding the program: returns the bytes it took, 0 when its
// input is closed, -1 on failure.
static ssize_t child_write(struct kovo_write *a, private_data *state, const char *buf, size_t len) {
  if (!state->child_stdin || len == 0) return -1;
  for (;;) {
    ssize_t r;
    do {
      r = write(state->child_stdin.get(), buf, len);
    } while (r == -1 && errno == EINTR);
    if (r > 0) return r;
    if (r == 0) {
      state->child_stdin.reset();
      set_blocking(state->child_stdout.get(), true);
      return 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;

    // The pipe is full. The program's output ended while it still has
    // input coming: it will never take the rest.
    if (!state->child_stdout) return -1;
    do {
      r = read(state->child_stdout.get(), state->child_buf.get() + state->child_buf_avail,
               state->child_buf_len - state->child_buf_avail);
    } while (r == -1 && errno == EINTR);
    if (r == 0 || (r == -1 && errno == EPIPE)) {
      state->child_stdout.reset();
      return -1;
    }
    if (r == -1) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      detail::check_child(state->child_stdin.get(), state->child_stdout.get());
      continue;
    }
    state->child_buf_avail += static_cast<size_t>(r);
    if (drain_to_client(a, state) != 0) return -1;
  }
}

static int program_write(struct kovo_write *a, const void *buff, size_t length) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  if (a->client_writer == nullptr) return detail::write_no_client_writer(a);
  const char *p = static_cast<const char *>(buff);
  size_t remaining = length;
  while (remaining > 0) {
    const ssize_t n = child_write(a, state, p, remaining);
    if (n <= 0) {
      kovo_set_error(&a->archive, EIO, "Can't write to filter");
      return KOVO_FATAL;
    }
    p += n;
    remaining -= static_cast<size_t>(n);
  }
  a->archive.file_position += static_cast<int64_t>(length);
  return KOVO_OK;
}

static int program_finish(struct kovo_write *a) {
  auto *state = static_cast<private_data *>(a->compressor.data);
  int ret = KOVO_OK;
  if (state == nullptr) {
    // Selected but never started.
    release_command(a);
    return KOVO_OK;
  }
  if (a->client_writer == nullptr) {
    ret = detail::write_no_client_writer(a);
  } else {
    state->child_stdin.reset();
    if (state->child_stdout) set_blocking(state->child_stdout.get(), true);
    while (state->child_stdout) {
      ssize_t r;
      do {
        r = read(state->child_stdout.get(), state->child_buf.get() + state->child_buf_avail,
                 state->child_buf_len - state->child_buf_avail);
      } while (r == -1 && errno == EINTR);
      if (r == 0 || (r == -1 && errno == EPIPE)) break;
      if (r == -1) {
        detail::set_system_error(&a->archive, errno, "Read from filter failed unexpectedly.");
        ret = KOVO_FATAL;
        break;
      }
      state->child_buf_avail += static_cast<size_t>(r);
      if (drain_to_client(a, state) != 0) {
        ret = KOVO_FATAL;
        break;
      }
    }
    // A client that took only part of the last pieces gets the rest.
    while (ret == KOVO_OK && state->child_buf_avail > 0)
      if (drain_to_client(a, state) != 0) ret = KOVO_FATAL;
  }

  state->child_stdin.reset();
  state->child_stdout.reset();
  int status = 0;
  pid_t w;
  do {
    w = waitpid(state->child, &status, 0);
  } while (w == -1 && errno == EINTR);
  if (w == -1 || status != 0) {
    // After an earlier failure its message is the one that explains.
    if (ret == KOVO_OK) kovo_set_error(&a->archive, EIO, "Filter exited with failure.");
    ret = KOVO_FATAL;
  }

  release_command(a);
  free_state(a, state);
  return ret;
}
