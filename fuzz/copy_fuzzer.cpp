// libFuzzer target for the writers fed with hostile entries, as ktape does
// for "@archive" operands: every entry of the input (any format and filter)
// is written with a format writer into memory, then the output is read
// back. The first byte picks the writer: pax, restricted pax, ustar, cpio
// odc or cpio newc.
//
// What a writer accepted must come back: the output must read without a
// fatal error, and every entry written without a warning must be there, in
// order; for pax, which can carry every field, with the same path, link
// targets, type, owner, modification time and (for a regular file) size. Data is cut to a small size per entry; the entry's
// size is set to match before it is written.

#include "fuzz_common.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxEntries = 256;
constexpr int64_t kMaxCopy = 16 * 1024;
constexpr size_t kOutSize = 16u << 20;

struct Fields {
  std::string path, symlink, hardlink, uname, gname;
  bool has_path, has_symlink, has_hardlink;
  unsigned type;
  int64_t size, uid, gid, mtime;
};

}  // namespace

static Fields fields_of(struct kovo_entry *e) {
  Fields f{};
  auto take = [](const char *s, std::string &out, bool &has) {
    has = s != nullptr;
    out = s == nullptr ? "" : s;
  };
  take(kovo_entry_pathname(e), f.path, f.has_path);
  take(kovo_entry_symlink(e), f.symlink, f.has_symlink);
  take(kovo_entry_hardlink(e), f.hardlink, f.has_hardlink);
  bool unused;
  take(kovo_entry_uname(e), f.uname, unused);
  take(kovo_entry_gname(e), f.gname, unused);
  f.type = kovo_entry_filetype(e);
  f.size = kovo_entry_size(e);
  f.uid = kovo_entry_uid(e);
  f.gid = kovo_entry_gid(e);
  f.mtime = kovo_entry_mtime(e);
  return f;
}

static void report(const char *what, size_t index, const Fields &w, const Fields &r) {
  std::fprintf(stderr,
               "copy_fuzzer: entry %zu %s\n  written: path '%s' symlink '%s' hardlink '%s' type %o "
               "size %lld uid %lld gid %lld mtime %lld uname '%s' gname '%s'\n"
               "  read:    path '%s' symlink '%s' hardlink '%s' type %o size %lld uid %lld gid %lld "
               "mtime %lld uname '%s' gname '%s'\n",
               index, what, w.path.c_str(), w.symlink.c_str(), w.hardlink.c_str(), w.type,
               (long long)w.size, (long long)w.uid, (long long)w.gid, (long long)w.mtime,
               w.uname.c_str(), w.gname.c_str(), r.path.c_str(), r.symlink.c_str(),
               r.hardlink.c_str(), r.type, (long long)r.size, (long long)r.uid, (long long)r.gid,
               (long long)r.mtime, r.uname.c_str(), r.gname.c_str());
  __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  if (size == 0) return 0;
  static constexpr int (*kFormats[])(struct kovo *) = {
      kovo_write_set_format_pax, kovo_write_set_format_pax_restricted, kovo_write_set_format_ustar,
      kovo_write_set_format_cpio, kovo_write_set_format_cpio_newc};
  const int which = data[0] % 5;
  const bool exact = which == 0;
  static std::unique_ptr<char[]> out(new char[kOutSize]);

  struct kovo *in = kovo_read_new();
  struct kovo *w = kovo_write_new();
  if (in == nullptr || w == nullptr) {
    if (in != nullptr) kovo_read_finish(in);
    if (w != nullptr) kovo_write_finish(w);
    return 0;
  }
  kovo_read_support_compression_all(in);
  kovo_read_support_format_all(in);
  kFormats[which](w);
  kovo_write_set_bytes_per_block(w, 512);
  size_t used = 0;
  // Every entry whose header went out, and whether it went without a warning.
  std::vector<std::pair<Fields, bool>> written;
  bool writer_broke = kovo_write_open_memory(w, out.get(), kOutSize, &used) != KOVO_OK;
  if (!writer_broke && kovo_read_open_memory(in, data + 1, size - 1) == KOVO_OK) {
    char buf[4096];
    for (int i = 0; i < kMaxEntries && !writer_broke; ++i) {
      struct kovo_entry *e = nullptr;
      const int h = kovo_read_next_header(in, &e);
      if (h == KOVO_RETRY) continue;
      if (h != KOVO_OK && h != KOVO_WARN) break;
      if (kovo_entry_size(e) > kMaxCopy) kovo_entry_set_size(e, kMaxCopy);
      const Fields f = fields_of(e);
      const int r = kovo_write_header(w, e);
      if (r == KOVO_FATAL) {
        writer_broke = true;
        break;
      }
      if (r < KOVO_WARN) continue;  // nothing of this entry went out
      written.emplace_back(f, r == KOVO_OK);
      int64_t left = kovo_entry_size(e);
      ssize_t n = 0;
      while (left > 0 && (n = kovo_read_data(in, buf, sizeof buf)) > 0) {
        const size_t take = static_cast<size_t>(n < left ? n : left);
        if (kovo_write_data(w, buf, take) < 0) {
          writer_broke = true;
          break;
        }
        left -= static_cast<int64_t>(take);
      }
      if (n < 0 && n == KOVO_FATAL) break;
    }
  }
  if (kovo_write_close(w) != KOVO_OK) writer_broke = true;
  kovo_write_finish(w);
  kovo_read_finish(in);
  if (writer_broke) return 0;

  // Read back what was written.
  struct kovo *back = kovo_read_new();
  if (back == nullptr) return 0;
  kovo_read_support_format_all(back);
  std::vector<Fields> read_back;
  int h = kovo_read_open_memory(back, out.get(), used);
  if (h != KOVO_OK && !written.empty()) {
    std::fprintf(stderr, "copy_fuzzer: the output does not open: %s\n", kovo_error_string(back));
    __builtin_trap();
  }
  while (h == KOVO_OK && read_back.size() < written.size() + 8) {
    struct kovo_entry *e = nullptr;
    h = kovo_read_next_header(back, &e);
    if (h == KOVO_EOF) break;
    if (h == KOVO_FATAL) {
      std::fprintf(stderr, "copy_fuzzer: reading the output back failed after %zu entries: %s\n",
                   read_back.size(), kovo_error_string(back));
      __builtin_trap();
    }
    if (h == KOVO_RETRY) continue;
    read_back.push_back(fields_of(e));
    h = KOVO_OK;
  }
  // A header written with a warning may or may not have gone out (a type
  // the format cannot hold is skipped with one), so the entries written
  // without one must come back in order, with others possibly between.
  auto name = [](const Fields &x) {
    // Writers end a directory's name with "/".
    std::string n = x.path;
    if (x.type == KOVO_FILETYPE_DIR)
      while (!n.empty() && n.back() == '/') n.pop_back();
    return n;
  };
  auto same = [&](const Fields &f, const Fields &r) {
    if (!exact) return true;
    // A tar reader takes any entry whose name ends in "/" for a directory.
    const bool slash = !f.path.empty() && f.path.back() == '/';
    if (slash && r.type == KOVO_FILETYPE_DIR)
      return f.path == r.path && f.uid == r.uid && f.gid == r.gid && f.mtime == r.mtime;
    // An entry that claims both link kinds goes out as a hard link.
    return name(f) == name(r) && (f.has_hardlink || f.symlink == r.symlink) && f.hardlink == r.hardlink &&
           // A tar hard link has no type of its own.
           (f.has_hardlink || f.type == r.type) && f.uid == r.uid && f.gid == r.gid &&
           // Only a regular file's size is its data; writers store 0 for
           // the others.
           (f.type != KOVO_FILETYPE_REG || f.has_hardlink || f.size == r.size) && f.mtime == r.mtime;
  };
  const bool cpio = which >= 3;
  size_t j = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    // cpio cannot hold a member named like its trailer: readers (GNU cpio
    // too) end the archive there.
    if (cpio && written[i].first.path == "TRAILER!!!") break;
    if (!written[i].second) continue;
    const Fields &f = written[i].first;
    const size_t from = j;
    while (j < read_back.size() && !same(f, read_back[j])) ++j;
    if (j == read_back.size()) {
      if (from < read_back.size()) report("came back different", i, f, read_back[from]);
      std::fprintf(stderr, "copy_fuzzer: entry %zu ('%s') did not come back (%zu headers read back)\n", i,
                   f.path.c_str(), read_back.size());
      __builtin_trap();
    }
    ++j;
  }
  kovo_read_finish(back);
  return 0;
}
