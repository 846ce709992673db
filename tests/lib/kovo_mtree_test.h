// Helpers for the mtree tests: a scratch directory the test works in (the
// reader resolves names against the current directory), and a harness that
// reads a specification through the public reader API and keeps what each
// entry said and delivered.
#ifndef KOVO_MTREE_TEST_H_INCLUDED
#define KOVO_MTREE_TEST_H_INCLUDED

#include "kovo.h"
#include "lib/kovo_test_tmppath.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kovo_mtree_test {

// A fresh directory that is the current directory for the life of the
// object: its parent (also fresh) is "outside", where nothing may be
// reached. Both are removed afterwards and the old directory restored.
class InScratch {
 public:
  InScratch() {
    std::string tmpl = kovo_test::temp_path("kovo-mtree-test-XXXXXX");
    if (mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    outside_ = tmpl;
    inside_ = outside_ + "/in";
    std::filesystem::create_directory(inside_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(inside_);
  }
  ~InScratch() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (!outside_.empty()) std::filesystem::remove_all(outside_, ec);
  }
  InScratch(const InScratch &) = delete;
  InScratch &operator=(const InScratch &) = delete;

  const std::string &inside() const { return inside_; }
  const std::string &outside() const { return outside_; }
  // Writes a file relative to the current directory.
  static void write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

 private:
  std::string outside_, inside_;
  std::filesystem::path old_;
};

struct Got {
  int status = 0;      // of the header call
  std::string message; // the reader's message after it, when not OK
  std::string path;
  unsigned type = 0;
  unsigned perm = 0;
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  int64_t size = 0;
  int64_t mtime = 0;
  long nsec = 0;
  unsigned nlink = 0;
  std::string symlink, hardlink, fflags;
  unsigned long rdevmajor = 0, rdevminor = 0;
  std::string data;
  int data_status = 0;    // last data call
  std::string data_message;  // its message, when it failed
};

struct Read {
  std::vector<Got> entries;
  int end = 0; // the status that ended the walk (EOF, FATAL, ...)
  std::string end_message;
  int format = 0;
  std::string format_name;
};

inline std::string text_of(const char *s) { return s != nullptr ? s : ""; }

// Reads `spec` from memory in client reads of `read_size` bytes with the
// mtree reader alone (or all formats), pulling every entry's data.
inline Read read_spec(const std::string &spec, size_t read_size = 10240, bool all_formats = false) {
  Read out;
  struct kovo *a = kovo_read_new();
  if (all_formats)
    kovo_read_support_format_all(a);
  else
    kovo_read_support_format_mtree(a);
  EXPECT_EQ(kovo_read_open_memory2(a, spec.data(), spec.size(), read_size), KOVO_OK);
  for (int guard = 0; guard < 100000; ++guard) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r != KOVO_OK && r != KOVO_WARN) {
      out.end = r;
      out.end_message = text_of(kovo_error_string(a));
      break;
    }
    Got g;
    g.status = r;
    if (r != KOVO_OK) g.message = text_of(kovo_error_string(a));
    g.path = text_of(kovo_entry_pathname(e));
    g.type = kovo_entry_filetype(e);
    g.perm = kovo_entry_mode(e) & 07777;
    g.uid = kovo_entry_uid(e);
    g.gid = kovo_entry_gid(e);
    g.uname = text_of(kovo_entry_uname(e));
    g.gname = text_of(kovo_entry_gname(e));
    g.size = kovo_entry_size(e);
    g.mtime = kovo_entry_mtime(e);
    g.nsec = kovo_entry_mtime_nsec(e);
    g.nlink = kovo_entry_nlink(e);
    g.symlink = text_of(kovo_entry_symlink(e));
    g.hardlink = text_of(kovo_entry_hardlink(e));
    g.fflags = text_of(kovo_entry_fflags_text(e));
    g.rdevmajor = kovo_entry_rdevmajor(e);
    g.rdevminor = kovo_entry_rdevminor(e);
    char buf[4096];
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) g.data.append(buf, static_cast<size_t>(n));
    g.data_status = static_cast<int>(n);
    if (n < 0)
      g.data_message = text_of(kovo_error_string(a));
    out.entries.push_back(g);
  }
  out.format = kovo_format(a);
  out.format_name = text_of(kovo_format_name(a));
  kovo_read_finish(a);
  return out;
}

inline std::vector<std::string> paths(const Read &r) {
  std::vector<std::string> p;
  for (const Got &g : r.entries) p.push_back(g.path);
  return p;
}

} // namespace kovo_mtree_test

#endif // KOVO_MTREE_TEST_H_INCLUDED
