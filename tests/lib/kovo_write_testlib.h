// Helpers for writer tests: a client that records every write, temporary
// directories, running peer tools and reading tar header fields.
#ifndef KOVO_WRITE_TESTLIB_H_INCLUDED
#define KOVO_WRITE_TESTLIB_H_INCLUDED

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kovo.h"
#include "lib/kovo_test_tmppath.h"

namespace kovo_test {

// A client that keeps every byte and the length and address of each write.
// `max_per_call` makes it take at most that many bytes per call; `fail_after`
// makes it fail once that many bytes were taken.
struct Capture {
  std::string bytes;
  std::vector<size_t> writes;
  std::vector<const void *> pointers;
  size_t max_per_call = 0;
  size_t fail_after = static_cast<size_t>(-1);
  int opens = 0;
  int closes = 0;
  int open_result = KOVO_OK;
};

inline int capture_open(struct kovo *, void *cd) {
  auto *c = static_cast<Capture *>(cd);
  ++c->opens;
  return c->open_result;
}

inline ssize_t capture_write(struct kovo *a, void *cd, const void *buff, size_t length) {
  auto *c = static_cast<Capture *>(cd);
  if (c->bytes.size() >= c->fail_after) {
    kovo_set_error(a, EIO, "capture client refused the write");
    return -1;
  }
  size_t n = length;
  if (c->max_per_call != 0 && n > c->max_per_call) n = c->max_per_call;
  c->writes.push_back(n);
  c->pointers.push_back(buff);
  c->bytes.append(static_cast<const char *>(buff), n);
  return static_cast<ssize_t>(n);
}

inline int capture_close(struct kovo *, void *cd) {
  ++static_cast<Capture *>(cd)->closes;
  return KOVO_OK;
}

inline int open_capture(struct kovo *a, Capture *c) {
  return kovo_write_open(a, c, capture_open, capture_write, capture_close);
}

// A fresh temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = kovo_test::temp_path("kovo-test-XXXXXX");
    const char *p = mkdtemp(tmpl.data());
    if (p == nullptr)
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    else
      path = p;
  }
  ~TempDir() {
    if (!path.empty()) {
      const std::string cmd = "rm -rf '" + path + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
    }
  }
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Runs a shell command; returns its standard output and sets its exit
// status. Without a place for the status, the command must succeed: a peer
// that decodes and then reports damage (status 1) fails the test.
inline std::string run(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (status != nullptr)
      *status = -1;
    else
      ADD_FAILURE() << "cannot run: " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (status != nullptr)
    *status = code;
  else if (code != 0)
    ADD_FAILURE() << "status " << code << " from: " << cmd;
  return out;
}

// True when `tool` is on PATH; otherwise records a failure naming it, since
// the project's set-up installs every peer.
inline bool have_peer(const std::string &tool) {
  int st = 0;
  run("command -v " + tool + " >/dev/null 2>&1", &st);
  if (st != 0)
    ADD_FAILURE() << "peer tool '" << tool << "' is not installed (scripts/install-deps installs it)";
  return st == 0;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A tar header field as raw bytes.
inline std::string field(const std::string &block, size_t offset, size_t width) {
  return block.substr(offset, width);
}

// A new entry; the caller frees it.
inline kovo_entry *make_entry(const char *path, unsigned int type, mode_t perm, int64_t size = 0) {
  kovo_entry *e = kovo_entry_new();
  kovo_entry_copy_pathname(e, path);
  kovo_entry_set_mode(e, static_cast<mode_t>(type | perm));
  if (size >= 0) kovo_entry_set_size(e, size);
  kovo_entry_set_mtime(e, 1234567890, 0);
  kovo_entry_set_nlink(e, 1);
  return e;
}

struct EntryFree {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
struct WriterFree {
  void operator()(struct kovo *a) const { kovo_write_finish(a); }
};

} // namespace kovo_test

#endif // KOVO_WRITE_TESTLIB_H_INCLUDED
