// Helpers shared by the libFuzzer drivers: touch everything a header
// produced, so that lazy conversions and text builders run on hostile
// values, and pull an entry's data with a cap.
#ifndef KOVO_FUZZ_COMMON_H_INCLUDED
#define KOVO_FUZZ_COMMON_H_INCLUDED

#include "kovo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <clocale>
#include <csignal>
#include <cwchar>

namespace kovo_fuzz {

// A valid entry may declare terabytes of data (or of holes); a run pulls at
// most this much of each so that it stays fast.
constexpr int64_t kMaxDataPerEntry = int64_t{1} << 22;
constexpr int kMaxHeaders = 4096;

// Sets the process up as ktape and kcopy do: a locale (a UTF-8 one makes
// the text conversions do real work) and SIGPIPE ignored, which the
// external-program filters rely on when a child exits before it has read
// all its input.
inline void init_process() {
  static const bool done = [] {
    std::setlocale(LC_ALL, "C.UTF-8");
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Reads every getter; returns a value derived from the results so that the
// compiler keeps the calls.
inline size_t touch_entry(struct kovo_entry *entry) {
  size_t sum = 0;
  auto add = [&sum](const char *s) {
    if (s != nullptr) sum += std::strlen(s);
  };
  auto addw = [&sum](const wchar_t *s) {
    if (s != nullptr) sum += std::wcslen(s);
  };
  add(kovo_entry_pathname(entry));
  addw(kovo_entry_pathname_w(entry));
  add(kovo_entry_symlink(entry));
  addw(kovo_entry_symlink_w(entry));
  add(kovo_entry_hardlink(entry));
  addw(kovo_entry_hardlink_w(entry));
  add(kovo_entry_uname(entry));
  addw(kovo_entry_uname_w(entry));
  add(kovo_entry_gname(entry));
  addw(kovo_entry_gname_w(entry));
  add(kovo_entry_fflags_text(entry));
  add(kovo_entry_strmode(entry));
  (void)kovo_entry_stat(entry);
  sum += static_cast<size_t>(kovo_entry_size(entry)) + static_cast<size_t>(kovo_entry_mtime(entry)) +
         static_cast<size_t>(kovo_entry_mtime_nsec(entry)) + kovo_entry_filetype(entry) +
         static_cast<size_t>(kovo_entry_uid(entry)) + static_cast<size_t>(kovo_entry_rdev(entry));
  addw(kovo_entry_acl_text_w(entry, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT));
  addw(kovo_entry_acl_text_w(entry, KOVO_ACL_TYPE_DEFAULT | KOVO_ACL_STYLE_EXTRA_ID |
                                        KOVO_ACL_STYLE_MARK_DEFAULT));
  if (kovo_entry_acl_reset(entry, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT) > 0) {
    int type, perm, tag, id;
    const char *name;
    while (kovo_entry_acl_next(entry, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT, &type, &perm,
                               &tag, &id, &name) == KOVO_OK)
      add(name);
  }
  kovo_entry_xattr_reset(entry);
  const char *xname;
  const void *xvalue;
  size_t xsize;
  while (kovo_entry_xattr_next(entry, &xname, &xvalue, &xsize) == KOVO_OK) {
    add(xname);
    for (size_t k = 0; k < xsize; ++k) sum += static_cast<const uint8_t *>(xvalue)[k];
  }
  return sum;
}

// Pulls the current entry's data in one of three ways (mode 0: blocks with
// offsets, 1: the hole-filling copy, 2: skip). Returns the last status.
inline int pull_data(struct kovo *a, int mode) {
  int64_t total = 0;
  if (mode == 2) return kovo_read_data_skip(a);
  if (mode == 1) {
    char buf[4096];
    ssize_t n;
    while (total < kMaxDataPerEntry && (n = kovo_read_data(a, buf, sizeof buf)) > 0) total += n;
    return n < 0 ? static_cast<int>(n) : KOVO_OK;
  }
  const void *buff;
  size_t len;
  int64_t offset;
  uint8_t sum = 0;
  int d;
  while (total < kMaxDataPerEntry && (d = kovo_read_data_block(a, &buff, &len, &offset)) == KOVO_OK) {
    for (size_t k = 0; k < len; ++k) sum ^= static_cast<const uint8_t *>(buff)[k];
    total += static_cast<int64_t>(len);
  }
  (void)sum;
  return total >= kMaxDataPerEntry ? KOVO_OK : d;
}

}  // namespace kovo_fuzz

#endif
