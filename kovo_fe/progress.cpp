/*
 * Turns byte counts into one line of text on standard error, rewritten in place with a carriage
 * return and an erase to the end of the line. The start call allocates the state that the later
 * calls share, and the finish call deletes it, so the pointer is dead afterwards. Updates store
 * the newest count and name but draw only when the interval has passed, so some values never reach
 * the screen.
 */
#include "progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

struct kofe_progress {
  int64_t total;
  int64_t done;
  std::string name;
  double started;
  double drawn_at;  // last drawing; 0 before the first
  bool shown;       // the line is on the screen now
};

// Redraws at most this often (seconds).
static constexpr double kInterval = 0.25;

static double now_seconds() {
  // The monotonic clock keeps rates and redraw intervals right when the wall clock is set.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static size_t terminal_width() {
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

// "1.5 MiB" style sizes; plain bytes below 1 KiB.
static std::string human(double bytes) {
  static constexpr const char *kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (bytes >= 1024 && u < 5) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%.0f %s", bytes, kUnits[u]);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[u]);
  return buf;
}

static std::string duration(double s) {
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60".
  const long t = static_cast<long>(s + 0.5);
  char buf[32];
  if (t >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", t / 60, t % 60);
  return buf;
}

static void draw(kofe_progress *p, double now) {
  std::string line;
  line.reserve(160);
  line += human(static_cast<double>(p->done));
  const double elapsed = now - p->started;
  // In the first 0.05 s the rate stays 0, which avoids dividing by almost nothing and hides both
  // the rate and the time left.
  const double rate = elapsed > 0.05 ? static_cast<double>(p->done) / elapsed : 0;
  if (p->total >= 0) {
    int64_t pct = p->total > 0 ? p->done * 100 / p->total : 100;
    if (pct > 100) pct = 100;
    line += " / " + human(static_cast<double>(p->total));
    line += "  " + std::to_string(pct) + "%";
  }
  if (rate > 0) line += "  " + human(rate) + "/s";
  if (p->total >= 0 && rate > 0 && p->done < p->total)
    line += "  " + duration(static_cast<double>(p->total - p->done) / rate) + " left";
  // One column stays free so the line does not wrap; "\r" returns only to the start of the current
  // row.
  const size_t width = terminal_width() - 1;
  if (!p->name.empty() && line.size() + 3 < width) {
    line += "  ";
    const size_t room = width - line.size();
    if (p->name.size() <= room) {
      line += p->name;
    } else if (room > 3) {
      // The end of the name is kept: with 17 columns of room, a 30-byte name becomes "..." and its
      // last 14 bytes.
      line += "...";
      line += p->name.substr(p->name.size() - (room - 3));
    }
  }
  if (line.size() > width) line.resize(width);
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  p->shown = true;
  p->drawn_at = now;
}

struct kofe_progress *kofe_progress_start(int64_t total) {
  if (!isatty(STDERR_FILENO)) return nullptr;
  auto *p = new (std::nothrow) kofe_progress{total, 0, {}, now_seconds(), 0, false};
  return p;
}

void kofe_progress_update(struct kofe_progress *p, int64_t done, const char *name) {
  if (p == nullptr) return;
  // The count never goes backwards; a smaller value is ignored.
  if (done > p->done) p->done = done;
  if (name != nullptr) {
    // Only printable bytes reach the terminal.
    p->name.assign(name);
    for (char &c : p->name)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const double now = now_seconds();
  // The first drawing waits a full interval from the start, so a shorter run shows no line during
  // its updates.
  if (p->drawn_at == 0 ? now - p->started >= kInterval : now - p->drawn_at >= kInterval) draw(p, now);
}

void kofe_progress_clear(struct kofe_progress *p) {
  if (p == nullptr || !p->shown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  p->shown = false;
  // Redraw as soon as the next update comes.
  p->drawn_at = now_seconds() - kInterval;
}

void kofe_progress_finish(struct kofe_progress *p, int64_t done, bool complete) {
  if (p == nullptr) return;
  if (done > p->done) p->done = done;
  if (complete && p->total >= 0) p->done = p->total;
  if (p->shown || complete) draw(p, now_seconds());
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  delete p;
}
