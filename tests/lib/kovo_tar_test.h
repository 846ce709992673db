// Test helpers for the tar reader: a small builder of tar records (headers
// with their checksum, pax records, padded bodies) and a harness that reads
// an archive through the public reader API and keeps what each entry said.
#ifndef KOVO_TAR_TEST_H_INCLUDED
#define KOVO_TAR_TEST_H_INCLUDED

#include "kovo.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kovo_tar_test {

constexpr size_t kBlock = 512;
constexpr int64_t kMaxMaterialized = int64_t{64} << 20;

// Writes `v` as octal digits filling a field of width `w`, the last byte NUL.
inline void put_octal(char *h, size_t off, size_t w, uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", (int)(w - 1), (unsigned long long)v);
  std::memcpy(h + off, buf, w - 1);
  h[off + w - 1] = '\0';
}

inline void put_text(char *h, size_t off, size_t w, const std::string &s) {
  std::memcpy(h + off, s.data(), s.size() < w ? s.size() : w);
}

// Base-256: first byte 0x80 (or 0xff for negative), the value big-endian.
inline void put_base256(char *h, size_t off, size_t w, int64_t v) {
  uint64_t u = (uint64_t)v;
  for (size_t i = w; i-- > 1;) {
    h[off + i] = (char)(u & 0xff);
    u >>= 8;
  }
  h[off] = v < 0 ? (char)0xff : (char)0x80;
}

inline unsigned checksum_of(const char *h) {
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : (unsigned char)h[i];
  return sum;
}

inline void set_checksum(char *h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", checksum_of(h));
  std::memcpy(h + 148, buf, 6);
  h[154] = '\0';
  h[155] = ' ';
}

enum class Magic { ustar, gnu, v7 };

struct Hdr {
  std::string name = "file";
  char type = '0';
  uint64_t mode = 0644;
  uint64_t uid = 1000, gid = 100;
  int64_t size = 0;
  int64_t mtime = 1000000000;
  std::string linkname;
  std::string uname = "user", gname = "group";
  std::string prefix;
  uint64_t devmajor = 0, devminor = 0;
  Magic magic = Magic::ustar;
  // Edits the raw record after the fields are written, before the checksum.
  std::function<void(char *)> tweak;
  bool keep_checksum = false;  // the tweak wrote its own checksum
};

inline std::string header(const Hdr &d) {
  std::string rec(kBlock, '\0');
  char *h = rec.data();
  put_text(h, 0, 100, d.name);
  put_octal(h, 100, 8, d.mode);
  put_octal(h, 108, 8, d.uid);
  put_octal(h, 116, 8, d.gid);
  put_octal(h, 124, 12, (uint64_t)d.size);
  put_octal(h, 136, 12, (uint64_t)d.mtime);
  h[156] = d.type;
  put_text(h, 157, 100, d.linkname);
  if (d.magic == Magic::ustar) {
    std::memcpy(h + 257, "ustar\0" "00", 8);
  } else if (d.magic == Magic::gnu) {
    std::memcpy(h + 257, "ustar  \0", 8);
  }
  if (d.magic != Magic::v7) {
    put_text(h, 265, 32, d.uname);
    put_text(h, 297, 32, d.gname);
    put_octal(h, 329, 8, d.devmajor);
    put_octal(h, 337, 8, d.devminor);
  }
  if (d.magic == Magic::ustar) put_text(h, 345, 155, d.prefix);
  if (d.tweak) d.tweak(h);
  if (!d.keep_checksum) set_checksum(h);
  return rec;
}

inline std::string pad(std::string s) {
  s.append((kBlock - s.size() % kBlock) % kBlock, '\0');
  return s;
}

// One pax record with its self-counting length.
inline std::string pax_record(const std::string &key, const std::string &value) {
  const size_t body = key.size() + value.size() + 3;  // space, '=', newline
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

// A special header of type `type` with the body that follows it.
inline std::string special(char type, const std::string &body, Magic m = Magic::ustar,
                           const std::string &name = "././@Special") {
  Hdr h;
  h.name = name;
  h.type = type;
  h.size = (int64_t)body.size();
  h.magic = m;
  return header(h) + pad(body);
}

inline std::string end_marker() { return std::string(2 * kBlock, '\0'); }

inline std::string file_entry(const std::string &name, const std::string &data,
                              Magic m = Magic::ustar) {
  Hdr h;
  h.name = name;
  h.size = (int64_t)data.size();
  h.magic = m;
  return header(h) + pad(data);
}

struct Entry {
  int status = 0;  // of the header call
  std::string error;
  std::string path;
  std::string hardlink, symlink;
  bool has_hardlink = false, has_symlink = false;
  mode_t type = 0;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  bool atime_set = false, ctime_set = false, birthtime_set = false;
  int64_t atime = 0, ctime = 0, birthtime = 0;
  long atime_nsec = 0, birthtime_nsec = 0;
  int64_t dev = 0, ino = 0;
  unsigned nlink = 0;
  int64_t rdevmajor = 0, rdevminor = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::string acl_text;
  // Data as delivered block by block, regions merged where they touch.
  std::vector<std::pair<int64_t, int64_t>> regions;
  std::string data;  // holes filled with zeros, up to the last block
  int64_t final_offset = -1;  // offset reported with KOVO_EOF
  int data_status = 0;
  std::string data_error;
};

struct Result {
  std::vector<Entry> entries;
  int final_status = 0;  // the header call that ended the walk
  std::string final_error;
  int format = 0;
  std::string format_name;
  int retries = 0;
};

inline std::string str_or_empty(const char *s) { return s ? s : ""; }

// Reads every entry and its data. Damaged headers (KOVO_RETRY) are passed
// over as a caller would; the walk stops at EOF or any fatal status.
inline Result read_archive(const std::string &bytes, size_t read_size = 10240,
                           bool register_empty = false) {
  Result res;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_tar(a);
  if (register_empty) kovo_read_support_format_empty(a);
  if (kovo_read_open_memory2(a, bytes.data(), bytes.size(), read_size) != KOVO_OK) {
    res.final_status = KOVO_FATAL;
    res.final_error = str_or_empty(kovo_error_string(a));
    kovo_read_finish(a);
    return res;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_RETRY) {
      ++res.retries;
      continue;
    }
    if (r != KOVO_OK && r != KOVO_WARN) {
      res.final_status = r;
      res.final_error = str_or_empty(kovo_error_string(a));
      break;
    }
    Entry x;
    x.status = r;
    if (r == KOVO_WARN) x.error = str_or_empty(kovo_error_string(a));
    x.path = str_or_empty(kovo_entry_pathname(e));
    x.has_hardlink = kovo_entry_hardlink(e) != nullptr;
    x.has_symlink = kovo_entry_symlink(e) != nullptr;
    x.hardlink = str_or_empty(kovo_entry_hardlink(e));
    x.symlink = str_or_empty(kovo_entry_symlink(e));
    x.type = kovo_entry_filetype(e);
    x.mode = kovo_entry_mode(e);
    x.size = kovo_entry_size(e);
    x.uid = kovo_entry_uid(e);
    x.gid = kovo_entry_gid(e);
    x.uname = str_or_empty(kovo_entry_uname(e));
    x.gname = str_or_empty(kovo_entry_gname(e));
    x.mtime = kovo_entry_mtime(e);
    x.mtime_nsec = kovo_entry_mtime_nsec(e);
    x.atime_set = kovo_entry_atime_is_set(e);
    x.atime = kovo_entry_atime(e);
    x.atime_nsec = kovo_entry_atime_nsec(e);
    x.ctime_set = kovo_entry_ctime_is_set(e);
    x.ctime = kovo_entry_ctime(e);
    x.birthtime_set = kovo_entry_birthtime_is_set(e);
    x.birthtime = kovo_entry_birthtime(e);
    x.birthtime_nsec = kovo_entry_birthtime_nsec(e);
    x.dev = (int64_t)kovo_entry_dev(e);
    x.ino = kovo_entry_ino64(e);
    x.nlink = kovo_entry_nlink(e);
    x.rdevmajor = (int64_t)kovo_entry_rdevmajor(e);
    x.rdevminor = (int64_t)kovo_entry_rdevminor(e);
    const char *xn;
    const void *xv;
    size_t xs;
    kovo_entry_xattr_reset(e);
    while (kovo_entry_xattr_next(e, &xn, &xv, &xs) == KOVO_OK)
      x.xattrs.emplace_back(xn, std::string(static_cast<const char *>(xv), xs));
    const wchar_t *acl = kovo_entry_acl_text_w(e, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT);
    if (acl)
      for (; *acl; ++acl) x.acl_text.push_back((char)*acl);

    while (true) {
      const void *buf;
      size_t size;
      int64_t off;
      const int d = kovo_read_data_block(a, &buf, &size, &off);
      if (d == KOVO_EOF) {
        x.final_offset = off;
        break;
      }
      if (d != KOVO_OK) {
        x.data_status = d;
        x.data_error = str_or_empty(kovo_error_string(a));
        break;
      }
      if (size == 0) continue;
      if (!x.regions.empty() && x.regions.back().first + x.regions.back().second == off)
        x.regions.back().second += (int64_t)size;
      else
        x.regions.emplace_back(off, (int64_t)size);
      // Regions far out (a hole of terabytes) are recorded but not filled.
      if (off > kMaxMaterialized) continue;
      if ((int64_t)x.data.size() < off) x.data.resize((size_t)off, '\0');
      x.data.append(static_cast<const char *>(buf), size);
    }
    const int data_status = x.data_status;
    res.entries.push_back(std::move(x));
    if (data_status == KOVO_FATAL) {
      res.final_status = KOVO_FATAL;
      res.final_error = res.entries.back().data_error;
      break;
    }
  }
  res.format = kovo_format(a);
  res.format_name = str_or_empty(kovo_format_name(a));
  kovo_read_finish(a);
  return res;
}

}  // namespace kovo_tar_test

#endif  // KOVO_TAR_TEST_H_INCLUDED
