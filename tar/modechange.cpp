// --mode: chmod-style permission changes applied to every entry created.
// Either an octal number (the permission bits to set, set-id and sticky
// included) or comma-separated clauses of the symbolic form:
//   [ugoa]*  then one or more actions  [+-=] followed by [rwxXst]* or one of [ugo]
// "X" gives execute permission only to directories and to objects that
// already have some execute bit. No "who" letters means all of them (the
// umask plays no part: the archive records what it is told).
#include "ktape.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace {

struct action {
  char op;           // '+', '-' or '='
  mode_t bits;       // r, w, x, s, t as permission bits of every class
  bool conditional_x;  // "X"
  char copy_from;    // 'u', 'g', 'o' or 0
};

struct clause {
  mode_t who;  // the bits the clause may touch
  std::vector<action> actions;
};

}  // namespace

struct mode_change {
  bool absolute = false;
  mode_t value = 0;
  std::vector<clause> clauses;
};

static constexpr mode_t kUser = 04700, kGroup = 02070, kOther = 01007;
static constexpr mode_t kAll = kUser | kGroup | kOther;

struct mode_change *mode_change_parse(const char *text) {
  if (text == nullptr || *text == '\0') return nullptr;
  auto *mc = new (std::nothrow) mode_change;
  if (mc == nullptr) return nullptr;
  if (*text >= '0' && *text <= '7') {
    mode_t v = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '7'; ++p) {
      v = v * 8 + static_cast<mode_t>(*p - '0');
      if (v > 07777) break;
    }
    if (*p != '\0' || v > 07777) {
      delete mc;
      return nullptr;
    }
    mc->absolute = true;
    mc->value = v;
    return mc;
  }
  const char *p = text;
  for (;;) {
    clause c{0, {}};
    for (;; ++p) {
      if (*p == 'u') c.who |= kUser;
      else if (*p == 'g') c.who |= kGroup;
      else if (*p == 'o') c.who |= kOther;
      else if (*p == 'a') c.who |= kAll;
      else break;
    }
    if (c.who == 0) c.who = kAll;
    while (*p == '+' || *p == '-' || *p == '=') {
      action a{*p++, 0, false, 0};
      if (*p == 'u' || *p == 'g' || *p == 'o') {
        a.copy_from = *p++;
      } else {
        for (;; ++p) {
          if (*p == 'r') a.bits |= 0444;
          else if (*p == 'w') a.bits |= 0222;
          else if (*p == 'x') a.bits |= 0111;
          else if (*p == 'X') a.conditional_x = true;
          else if (*p == 's') a.bits |= 06000;
          else if (*p == 't') a.bits |= 01000;
          else break;
        }
      }
      c.actions.push_back(a);
    }
    if (c.actions.empty()) {
      delete mc;
      return nullptr;
    }
    mc->clauses.push_back(std::move(c));
    if (*p == '\0') return mc;
    if (*p++ != ',') {
      delete mc;
      return nullptr;
    }
  }
}

// The rwx bits of one class of `mode`, repeated for every class.
static mode_t copied_bits(mode_t mode, char from) {
  const int shift = from == 'u' ? 6 : from == 'g' ? 3 : 0;
  const mode_t rwx = (mode >> shift) & 07;
  return rwx << 6 | rwx << 3 | rwx;
}

mode_t mode_change_apply(const struct mode_change *mc, mode_t mode, bool is_dir) {
  mode_t perm = mode & 07777;
  if (mc == nullptr) return perm;
  if (mc->absolute) return mc->value;
  for (const clause &c : mc->clauses) {
    for (const action &a : c.actions) {
      mode_t bits = a.copy_from != 0 ? copied_bits(perm, a.copy_from) : a.bits;
      if (a.conditional_x && (is_dir || (perm & 0111) != 0)) bits |= 0111;
      bits &= c.who;
      switch (a.op) {
        case '+':
          perm |= bits;
          break;
        case '-':
          perm &= ~bits;
          break;
        default:  // '='
          perm = (perm & ~c.who) | bits;
          break;
      }
    }
  }
  return perm;
}

void mode_change_free(struct mode_change *mc) { delete mc; }
