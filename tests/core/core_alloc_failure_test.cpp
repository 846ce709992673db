// Failing allocations: the Nth allocation of a run fails, for every N up to
// the run's total, while archives of every format and codec are read and
// while every format is written. No crash, no leak, and never a silent
// success: a run either fails with a message or gives exactly what the run
// without failures gave.
//
// The hook is this test program's own malloc (it replaces the C library's
// for the whole process, the compression libraries included) and forwards
// to the C library's allocator. Only allocations made while a run is being
// watched count; each one is remembered until freed, so that what a run
// leaves behind is seen without any other leak checker. Under the
// sanitizers, which bring their own allocator, the test is skipped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kovo.h"

#include <libxml/xmlmemory.h>

// The project's top folder, from the build (KOVO_TOP_DIR): not from
// __FILE__, which a build that maps source paths (Debian's) makes relative.
#define KOVO_SOURCE_DIR (std::string(KOVO_TOP_DIR))

#include "lib/alloc_failure.h"

#if KOVO_TEST_OWN_MALLOC

namespace {

// Reads every entry and all data; the result lists them.
bool read_archive(const std::string &input) {
  struct kovo *a = kovo_read_new();
  if (a == nullptr) {
    note_error("reader", "none");
    return false;
  }
  kovo_read_support_format_all(a);
  kovo_read_support_compression_all(a);
  if (kovo_read_open_memory(a, input.data(), input.size()) != KOVO_OK) {
    note_error("open", text_of(a));
    kovo_read_finish(a);
    return false;
  }
  bool ok = false;
  char buf[4096];
  for (int i = 0; i < 200; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_EOF) {
      ok = true;
      break;
    }
    if (r < KOVO_WARN) {
      note_error("header", text_of(a));
      break;
    }
    const char *p = kovo_entry_pathname(e);
    run_result.append(p != nullptr ? p : "(null)");
    char size[32];
    std::snprintf(size, sizeof size, " %lld\n", static_cast<long long>(kovo_entry_size(e)));
    run_result.append(size);
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) {
      if (run_result.size() + static_cast<size_t>(n) < kRoom) run_result.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      note_error("data", text_of(a));
      break;
    }
  }
  if (kovo_read_close(a) != KOVO_OK && ok) {
    ok = false;
    note_error("close", text_of(a));
  }
  kovo_read_finish(a);
  return ok;
}

// Writes a small tree (a file, a directory, a symbolic link, a hard link)
// in `format` through `compression`; the result is the archive's bytes.
bool write_archive(const char *format, int (*compression)(struct kovo *)) {
  static char out[1 << 20];
  struct kovo *a = kovo_write_new();
  if (a == nullptr) {
    note_error("writer", "none");
    return false;
  }
  size_t used = 0;
  auto fail = [&](const char *what) {
    note_error(what, text_of(a));
    kovo_write_finish(a);
    return false;
  };
  if (kovo_write_set_format_by_name(a, format) != KOVO_OK) return fail("format");
  if (compression != nullptr && compression(a) < KOVO_WARN) return fail("compression");
  // Without the time of the run, every run gives the same bytes.
  if (compression == kovo_write_set_compression_gzip &&
      kovo_write_set_options(a, "gzip:!timestamp") != KOVO_OK)
    return fail("options");
  kovo_write_set_bytes_in_last_block(a, 1);
  if (kovo_write_open_memory(a, out, sizeof out, &used) != KOVO_OK) return fail("open");
  struct Item {
    const char *path;
    mode_t type;
    const char *data;
    const char *link;
    bool hard;
    bool sparse = false; // the data lies at 4096, in a file of 8192 bytes
  };
  static const Item items[] = {
      {"dir", KOVO_FILETYPE_DIR, nullptr, nullptr, false},
      {"dir/file.txt", KOVO_FILETYPE_REG, "some data, some data, some data\n", nullptr, false},
      {"dir/link", KOVO_FILETYPE_LNK, nullptr, "file.txt", false},
      {"dir/hard", KOVO_FILETYPE_REG, nullptr, "dir/file.txt", true},
      {"dir/sparse", KOVO_FILETYPE_REG, "data between holes", nullptr, false, true},
  };
  // ar keeps no sparse map and, unlike the tar writers, refuses at close an
  // entry given less data than its size: the sparse file is left out.
  const bool keeps_short_entries = std::strncmp(format, "ar", 2) != 0;
  for (const Item &it : items) {
    if (it.sparse && !keeps_short_entries) continue;
    struct kovo_entry *e = kovo_entry_new();
    if (e == nullptr) return fail("entry");
    kovo_entry_copy_pathname(e, it.path);
    kovo_entry_set_filetype(e, it.type);
    kovo_entry_set_perm(e, it.type == KOVO_FILETYPE_DIR ? 0755 : 0644);
    kovo_entry_set_mtime(e, 1700000000, 0);
    kovo_entry_set_uid(e, 1000);
    kovo_entry_set_gid(e, 1000);
    kovo_entry_copy_uname(e, "user");
    kovo_entry_copy_gname(e, "group");
    kovo_entry_set_ino64(e, it.hard ? 11 : static_cast<int64_t>(&it - items) + 10);
    kovo_entry_set_nlink(e, 1);
    if (it.link != nullptr && it.hard) kovo_entry_copy_hardlink(e, it.link);
    if (it.link != nullptr && !it.hard) kovo_entry_copy_symlink(e, it.link);
    // A setter cannot report a failure; a getter that finds no text then
    // tells the caller (as a program checks before it writes the entry).
    const bool kept =
        kovo_entry_pathname(e) != nullptr && kovo_entry_uname(e) != nullptr &&
        kovo_entry_gname(e) != nullptr &&
        (it.link == nullptr || (it.hard ? kovo_entry_hardlink(e) : kovo_entry_symlink(e)) != nullptr);
    if (!kept) {
      kovo_entry_free(e);
      note_error("entry", "Out of memory");
      kovo_write_finish(a);
      return false;
    }
    const size_t len = it.data != nullptr ? std::strlen(it.data) : 0;
    kovo_entry_set_size(e, static_cast<int64_t>(len));
    if (it.sparse) {
      if (kovo_entry_sparse_add_entry(e, 4096, static_cast<int64_t>(len)) != KOVO_OK ||
          kovo_entry_sparse_add_entry(e, 8192, 0) != KOVO_OK) {
        kovo_entry_free(e);
        note_error("entry", "Out of memory");
        kovo_write_finish(a);
        return false;
      }
      kovo_entry_set_size(e, 8192);
    }
    const int r = kovo_write_header(a, e);
    kovo_entry_free(e);
    if (r == KOVO_FATAL) return fail("header");
    if (r < KOVO_WARN) { // refused by the format: the result says so
      run_result.append("refused ");
      run_result.append(it.path);
      run_result.append("\n");
      continue;
    }
    if (len > 0 && kovo_write_data(a, it.data, len) != static_cast<ssize_t>(len)) return fail("data");
  }
  if (kovo_write_close(a) != KOVO_OK) return fail("close");
  kovo_write_finish(a);
  run_result.append(out, used);
  return true;
}

std::string slurp(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The small archives of every format and codec that the fuzz targets
// start from: the read_all seeds (their first byte is the target's own),
// and each format's own seeds.
// KOVO_ALLOC_ONLY=text keeps the inputs (and written formats) whose name
// holds the text, to look at one unit's failures alone.
bool selected(const std::string &name) {
  const char *only = std::getenv("KOVO_ALLOC_ONLY");
  return only == nullptr || name.find(only) != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> inputs() {
  std::vector<std::pair<std::string, std::string>> v;
  const std::string root = std::string(KOVO_SOURCE_DIR) + "/fuzz/seeds/";
  DIR *d = opendir((root + "read_all").c_str());
  if (d != nullptr) {
    while (const struct dirent *de = readdir(d)) {
      if (de->d_name[0] == '.') continue;
      std::string data = slurp(root + "read_all/" + de->d_name);
      if (data.size() > 1 && data.size() < 200000 && selected(de->d_name))
        v.emplace_back(de->d_name, data.substr(1));
    }
    closedir(d);
  }
  return v;
}

} // namespace

TEST(AllocFailure, EveryReadOfEveryFormatAndCodec) {
  const auto all = inputs();
  if (std::getenv("KOVO_ALLOC_ONLY") == nullptr) {
    ASSERT_GE(all.size(), 10u) << "fuzz/seeds/read_all is missing";
  }
  // libxml2 (the xar reader's parser) allocates through hooks of its own;
  // they go straight to the C library, so its allocations are neither
  // counted nor failed: libxml2 leaks on some of its own allocation
  // failures, which no caller can mend.
  xmlMemSetup(__libc_free, __libc_malloc, __libc_realloc, libc_strdup);
  // One unwatched read of each input first: what the libraries set up once
  // for the whole process or thread (libxml2's tables, OpenSSL's digests
  // and error queue) is not a run's leak.
  for (const auto &input : all) (void)read_archive(input.second);
  long long runs = 0, exits = 0;
  for (const auto &[name, data] : all) {
    SCOPED_TRACE(name);
    long long e = 0;
    const long long r = every_failure(
        name, [&] { return read_archive(data); }, &e);
    std::printf("read %-40s %6lld runs, %4lld ended the process\n", name.c_str(), r, e);
    runs += r;
    exits += e;
  }
  std::printf("%zu archives read in %lld runs (%lld ended the process)\n", all.size(), runs, exits);
  EXPECT_EQ(exits, 0);
}

TEST(AllocFailure, EveryWriteOfEveryFormat) {
  static const char *const formats[] = {"ustar", "pax",   "cpio",   "newc",     "zip", "mtree",
                                        "ar",    "arbsd", "shar",   "shardump", "xar", "iso9660",
                                        "7zip",  "gnu",   "oldgnu", "v7",       "bin",
                                        "crc"};
  static int (*const compressions[])(struct kovo *) = {nullptr, kovo_write_set_compression_gzip,
                                                       kovo_write_set_compression_bzip2,
                                                       kovo_write_set_compression_compress};
  // Writers other issues may add; every other one must be there.
  static const std::string optional[] = {"xar", "iso9660"};
  long long runs = 0;
  int written = 0;
  for (const char *f : formats) {
    if (!selected(f)) continue;
    struct kovo *probe = kovo_write_new();
    const bool built = kovo_write_set_format_by_name(probe, f) == KOVO_OK;
    kovo_write_finish(probe);
    if (!built) {
      EXPECT_NE(std::find(std::begin(optional), std::end(optional), f), std::end(optional))
          << "no writer for " << f;
      continue;
    }
    for (auto *c : compressions) {
      const std::string what = std::string(f) + (c == nullptr ? "" : " compressed");
      SCOPED_TRACE(what);
      // The run without failures must write the archive, or every failed
      // run would only repeat its failure.
      EXPECT_TRUE(write_archive(f, c)) << what << " fails without any allocation failing: " << run_error;
      long long e = 0;
      const long long r = every_failure(
          what, [&] { return write_archive(f, c); }, &e);
      std::printf("write %-30s %6lld runs, %4lld ended the process\n", what.c_str(), r, e);
      runs += r;
      ++written;
    }
  }
  std::printf("%d format and stage pairs written in %lld runs\n", written, runs);
  EXPECT_GT(written, 0) << "no writer was run (KOVO_ALLOC_ONLY matches none?)";
}

#else

TEST(AllocFailure, SkippedUnderTheSanitizers) {
  GTEST_SKIP() << "the sanitizers bring their own allocator; this test replaces malloc";
}

#endif
