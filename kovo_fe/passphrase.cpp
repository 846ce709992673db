// --passphrase: keeps the text given on the command line (and hides it from
// the process list), or asks for it on the controlling terminal with echo
// off, and wipes it when the run ends.
#include "passphrase.h"

#include "err.h"

#include "kovo.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace {

// The longest passphrase the terminal prompt takes, in bytes.
constexpr size_t kMaxTyped = 1023;

struct passphrase_state {
  bool given = false;
  char *text = nullptr;        // malloc'ed copy of the command-line value
  bool prompt = false;         // "-": ask on the terminal
  int tty = -1;                // /dev/tty while a prompt may come
  bool asked = false;          // the terminal was asked once already
  char typed[kMaxTyped + 1]{}; // what was typed
  bool cleanup_registered = false;
};

passphrase_state g_pass;

void wipe(void *p, size_t n) { explicit_bzero(p, n); }

void clear_at_exit(void) { kofe_passphrase_clear(); }

// Signals that would leave the terminal without echo when they end the run
// during the prompt: caught, the terminal put back, and raised again.
constexpr int kPromptSignals[] = {SIGINT, SIGHUP, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
volatile sig_atomic_t g_caught_signal;

void note_signal(int sig) { g_caught_signal = sig; }

// Writes the prompt, reads one line with echo off into `out` (NUL
// terminated, newline dropped). False after a message when the terminal
// cannot be read, the line is too long or a signal came.
bool read_line(int tty, const char *prompt, char *out, size_t size) {
  struct termios saved {};
  const bool have_termios = tcgetattr(tty, &saved) == 0;
  struct sigaction old_actions[std::size(kPromptSignals)];
  struct sigaction sa {};
  sa.sa_handler = note_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: a signal ends the read
  g_caught_signal = 0;
  for (size_t i = 0; i < std::size(kPromptSignals); ++i) sigaction(kPromptSignals[i], &sa, &old_actions[i]);
  if (have_termios) {
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  [[maybe_unused]] ssize_t w = write(tty, prompt, std::strlen(prompt));

  size_t n = 0;
  bool too_long = false;
  bool ok = false;
  bool newline = false; // the line ended with a newline, which ECHONL shows
  int read_errno = 0;
  for (;;) {
    char c;
    const ssize_t r = read(tty, &c, 1);
    if (r < 0) {
      read_errno = errno;
      break;
    }
    if (r == 0 || c == '\n' || c == '\r') {
      newline = r == 1;
      ok = newline || n > 0;
      break;
    }
    if (n < size - 1)
      out[n++] = c;
    else
      too_long = true;
    c = '\0';
  }
  out[n] = '\0';

  if (have_termios) tcsetattr(tty, TCSAFLUSH, &saved);
  // The newline of a line that ended without one (end of file, a signal)
  // was never shown: the next message starts on a line of its own.
  if (!newline) w = write(tty, "\n", 1);
  for (size_t i = 0; i < std::size(kPromptSignals); ++i)
    sigaction(kPromptSignals[i], &old_actions[i], nullptr);
  if (g_caught_signal != 0) {
    wipe(out, size);
    raise(g_caught_signal);
    return false;
  }
  if (!ok) {
    wipe(out, size);
    kofe_warnc(read_errno, "Cannot read the passphrase from the terminal");
    return false;
  }
  if (too_long) {
    wipe(out, size);
    kofe_warnc(0, "Passphrase longer than %zu bytes", size - 1);
    return false;
  }
  return true;
}

// Reader callback for "-": asks once; the library copies the answer and
// keeps trying it, so a second request (the answer did not fit an entry)
// gets nothing more.
const char *ask_for_reading(struct kovo *, void *) {
  if (g_pass.asked || g_pass.tty < 0) return nullptr;
  g_pass.asked = true;
  if (!read_line(g_pass.tty, "Passphrase: ", g_pass.typed, sizeof(g_pass.typed))) return nullptr;
  return g_pass.typed[0] != '\0' ? g_pass.typed : nullptr;
}

// Writer callback for "-": asks twice, and gives nothing when the two
// answers differ.
const char *ask_for_writing(struct kovo *, void *) {
  if (g_pass.tty < 0) return nullptr;
  if (g_pass.asked) return g_pass.typed[0] != '\0' ? g_pass.typed : nullptr;
  g_pass.asked = true;
  if (!read_line(g_pass.tty, "Passphrase: ", g_pass.typed, sizeof(g_pass.typed))) return nullptr;
  char again[kMaxTyped + 1];
  const bool read_again = read_line(g_pass.tty, "Verify passphrase: ", again, sizeof(again));
  const bool same = read_again && std::strcmp(again, g_pass.typed) == 0;
  wipe(again, sizeof(again));
  if (!same) {
    wipe(g_pass.typed, sizeof(g_pass.typed));
    if (read_again) kofe_warnc(0, "Passphrases do not match");
    return nullptr;
  }
  if (g_pass.typed[0] == '\0') {
    kofe_warnc(0, "Empty passphrase");
    return nullptr;
  }
  return g_pass.typed;
}

} // namespace

void kofe_passphrase_set(char *value) {
  kofe_passphrase_clear();
  if (!g_pass.cleanup_registered) {
    std::atexit(clear_at_exit);
    g_pass.cleanup_registered = true;
  }
  g_pass.given = true;
  if (std::strcmp(value, "-") == 0) {
    g_pass.prompt = true;
    g_pass.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_pass.tty < 0)
      kofe_errc(1, errno, "--passphrase -: no terminal to ask for the passphrase on (/dev/tty)");
    return;
  }
  const size_t n = std::strlen(value);
  g_pass.text = static_cast<char *>(std::malloc(n + 1));
  if (g_pass.text == nullptr) kofe_out_of_memory();
  std::memcpy(g_pass.text, value, n + 1);
  // What is left of the word in the process list shows only its length.
  std::memset(value, 'x', n);
}

bool kofe_passphrase_given(void) { return g_pass.given; }

void kofe_passphrase_to_reader(struct kovo *a) {
  if (!g_pass.given) return;
  if (g_pass.prompt) {
    kofe_check_result(a, kovo_read_set_passphrase_callback(a, nullptr, ask_for_reading));
    return;
  }
  if (kovo_read_add_passphrase(a, g_pass.text) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
}

void kofe_passphrase_to_writer(struct kovo *a) {
  if (!g_pass.given) return;
  if (g_pass.prompt) {
    kofe_check_result(a, kovo_write_set_passphrase_callback(a, nullptr, ask_for_writing));
    return;
  }
  if (kovo_write_set_passphrase(a, g_pass.text) != KOVO_OK) kofe_errc(1, 0, "%s", kofe_error_text(a));
}

void kofe_passphrase_clear(void) {
  if (g_pass.text != nullptr) {
    wipe(g_pass.text, std::strlen(g_pass.text));
    std::free(g_pass.text);
    g_pass.text = nullptr;
  }
  wipe(g_pass.typed, sizeof(g_pass.typed));
  if (g_pass.tty >= 0) close(g_pass.tty);
  g_pass.tty = -1;
  g_pass.prompt = false;
  g_pass.asked = false;
  g_pass.given = false;
}
