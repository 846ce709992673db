// Failing allocations for a test program: the Nth allocation of a run
// fails, for every N up to the run's total, and each run must end in an
// error with a message or exactly the result of the run without failures,
// with no crash, no leak and no exit.
//
// The hook is the test program's own malloc (it replaces the C library's
// for the whole process, the compression libraries included) and forwards
// to the C library's allocator. Only allocations made while a run is being
// watched count; each one is remembered until freed, so that what a run
// leaves behind is seen without any other leak checker. Under the
// sanitizers, which bring their own allocator, KOVO_TEST_OWN_MALLOC is 0
// and the tests that use the hook skip.
//
// Include it in one test program's single file: it defines malloc and
// friends.
#ifndef KOVO_TEST_ALLOC_FAILURE_H_INCLUDED
#define KOVO_TEST_ALLOC_FAILURE_H_INCLUDED

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kovo.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVO_TEST_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVO_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef KOVO_TEST_OWN_MALLOC
#define KOVO_TEST_OWN_MALLOC 1
#endif

#if KOVO_TEST_OWN_MALLOC
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

// The allocations a watched run holds: an open-addressed table that needs
// no allocation itself.
constexpr size_t kSlots = size_t{1} << 20;
uintptr_t live[kSlots];
size_t live_count;
bool watching;
long long counted;
long long fail_at = -1; // the allocation number that fails; -1: none
bool failed_one;

size_t slot_of(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 44 & (kSlots - 1); }

void remember(void *p) {
  if (p == nullptr || !watching) return;
  size_t s = slot_of(reinterpret_cast<uintptr_t>(p));
  while (live[s] != 0 && live[s] != 1) s = (s + 1) & (kSlots - 1);
  live[s] = reinterpret_cast<uintptr_t>(p);
  ++live_count;
}

void forget(void *p) {
  if (p == nullptr || live_count == 0) return;
  for (size_t s = slot_of(reinterpret_cast<uintptr_t>(p));; s = (s + 1) & (kSlots - 1)) {
    if (live[s] == 0) return; // not one of the watched ones
    if (live[s] == reinterpret_cast<uintptr_t>(p)) {
      live[s] = 1; // a tombstone keeps later probes going
      --live_count;
      return;
    }
  }
}

bool next_fails() {
  if (!watching) return false;
  ++counted;
  if (counted == fail_at) {
    failed_one = true;
    errno = ENOMEM; // as the C library's own does; pthread_create relies on it
    return true;
  }
  return false;
}

} // namespace

extern "C" {
void *malloc(size_t n) {
  if (next_fails()) return nullptr;
  void *p = __libc_malloc(n);
  remember(p);
  return p;
}
void *calloc(size_t a, size_t b) {
  if (next_fails()) return nullptr;
  void *p = __libc_calloc(a, b);
  remember(p);
  return p;
}
void *realloc(void *old, size_t n) {
  if (old == nullptr) return malloc(n);
  if (n == 0) {
    forget(old);
    __libc_free(old);
    return nullptr;
  }
  if (next_fails()) return nullptr;
  void *p = __libc_realloc(old, n);
  if (p != nullptr) {
    forget(old);
    remember(p);
  }
  return p;
}
void free(void *p) {
  forget(p);
  __libc_free(p);
}
void *memalign(size_t align, size_t n) {
  if (next_fails()) return nullptr;
  void *p = __libc_memalign(align, n);
  remember(p);
  return p;
}
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = memalign(align, n);
  if (p == nullptr) return 12; // ENOMEM
  *out = p;
  return 0;
}
}
#endif

namespace {
struct Outcome {
  bool ok = false;    // every step succeeded
  std::string error;  // the message of the step that failed
  std::string result; // what came out: names, sizes and data, or archive bytes
  bool operator==(const Outcome &o) const { return ok == o.ok && result == o.result; }
};

// What a watched run writes. The test's own code must not allocate while a
// run is watched (its failure would be the test's, not the library's):
// these have room reserved beforehand, and runs only append within it.
std::string run_error;
std::string run_result;
constexpr size_t kRoom = size_t{4} << 20;

[[maybe_unused]] void note_error(const char *what, const char *text) {
  run_error.assign(what);
  run_error.append(": ");
  run_error.append(text != nullptr ? text : "");
}

#if KOVO_TEST_OWN_MALLOC
// Runs `fn` watched, with allocation `n` failing (-1: none). Returns the
// outcome and, in `total`, how many allocations the run made.
template <typename Fn>
Outcome watched(Fn fn, long long n, long long *total, size_t *leaked) {
  run_error.reserve(kRoom);
  run_result.reserve(kRoom);
  run_error.clear();
  run_result.clear();
  std::memset(live, 0, sizeof live);
  live_count = 0;
  counted = 0;
  fail_at = n;
  failed_one = false;
  watching = true;
  const bool ok = fn();
  watching = false;
  *total = counted;
  *leaked = live_count;
  Outcome o;
  o.ok = ok;
  o.error = run_error;
  o.result = run_result;
  return o;
}
#endif

[[maybe_unused]] const char *text_of(struct kovo *a) {
  const char *e = kovo_error_string(a);
  return e != nullptr ? e : "";
}

} // namespace

#if KOVO_TEST_OWN_MALLOC

char *libc_strdup(const char *s) {
  const size_t n = std::strlen(s) + 1;
  auto *d = static_cast<char *>(__libc_malloc(n));
  if (d != nullptr) std::memcpy(d, s, n);
  return d;
}

// Every N from 1 to the total, in child processes (one child goes through
// all of them unless one fails). The library never ends the process when
// memory runs out: anything that ends a child (a signal, an exit) fails, as
// do a leak, an error without a message, and a success with another result.
// Returns the runs made; `exits` stays 0, the count of runs that ended the
// process.
template <typename Fn>
long long every_failure(const std::string &what, Fn fn, [[maybe_unused]] long long *exits) {
  long long total = 0;
  size_t leaked = 0;
  // The C library loads the time zone at the first local-time conversion
  // (zip's DOS times) and keeps it: loaded here, before the run is watched.
  tzset();
  const Outcome clean = watched(fn, -1, &total, &leaked);
  EXPECT_EQ(leaked, 0u) << what << ": the run without failures leaks";
  long long runs = 1;
  long long n = 1;
  while (n <= total) {
    int progress[2], messages[2];
    if (pipe(progress) != 0 || pipe(messages) != 0) {
      ADD_FAILURE() << "pipe";
      return runs;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(progress[0]);
      close(messages[0]);
      dup2(messages[1], 2);
      for (long long k = n; k <= total; ++k) {
        long long t = 0;
        const Outcome o = watched(fn, k, &t, &leaked);
        std::string bad;
        if (leaked != 0)
          bad = "leaks " + std::to_string(leaked) + " allocations";
        else if (!o.ok && o.error.empty())
          bad = "fails without a message";
        else if (o.ok && !(o == clean)) {
          size_t at = 0;
          while (at < o.result.size() && at < clean.result.size() && o.result[at] == clean.result[at]) ++at;
          bad = "succeeds with another result (" + std::to_string(o.result.size()) + " bytes, not " +
                std::to_string(clean.result.size()) + "; they differ from byte " + std::to_string(at) + ")";
        }
        if (!bad.empty()) {
          std::fprintf(stderr, "allocation %lld of %lld failing: %s\n", k, total, bad.c_str());
          // KOVO_ALLOC_SHOW=1 shows both results of a run that differs.
          if (o.ok && std::getenv("KOVO_ALLOC_SHOW") != nullptr)
            std::fprintf(stderr, "--- without failures:\n%s\n--- this run:\n%s\n", clean.result.c_str(),
                         o.result.c_str());
          _exit(3);
        }
        [[maybe_unused]] const ssize_t w = write(progress[1], &k, sizeof k);
      }
      _exit(0);
    }
    close(progress[1]);
    close(messages[1]);
    long long last = n - 1, k;
    while (read(progress[0], &k, sizeof k) == static_cast<ssize_t>(sizeof k)) last = k;
    std::string said;
    char buf[512];
    ssize_t got;
    while ((got = read(messages[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(got));
    close(progress[0]);
    close(messages[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    runs += last - n + 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    const long long failing = last + 1;
    ADD_FAILURE() << what << ": allocation " << failing << " of " << total << " failing: "
                  << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : "exit " + std::to_string(WEXITSTATUS(status)))
                  << ": " << said;
    return runs;
  }
  return runs;
}

#endif

#endif // KOVO_TEST_ALLOC_FAILURE_H_INCLUDED
