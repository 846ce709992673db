// Builders for cpio test archives, byte by byte: new ASCII (newc/crc),
// portable ASCII (odc) and binary members in either byte order, plus a
// reader of every entry with the fields cpio stores.
#ifndef KOVO_CPIO_TEST_H_INCLUDED
#define KOVO_CPIO_TEST_H_INCLUDED

#include "kovo.h"
#include "lib/kovo_test_client.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kovo_cpio_test {

// The numeric fields of one member; `namesize` -1 means name length + 1.
struct Fields {
  uint64_t dev = 0; // odc and binary: combined; newc: devmajor
  uint64_t devminor = 0;
  uint64_t ino = 0;
  uint64_t mode = 0100644;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t nlink = 1;
  uint64_t rdev = 0; // odc and binary: combined; newc: rdevmajor
  uint64_t rdevminor = 0;
  int64_t mtime = 0;
  int64_t filesize = -1; // -1: the data's length
  int64_t namesize = -1;
  uint64_t check = 0; // newc: the checksum field
};

// Pads with leading zeros, so mode 0100644 (0x81a4) becomes "000081a4". The value has to fit in 32
// bits for the eight characters to hold all of it.
inline std::string hex8(uint64_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(v));
  return std::string(b, 8);
}

// `width` is a minimum, not a limit: octal(0644, 6) gives "000644", but 01000000 gives seven
// digits and shifts every field after it. Values for six-digit fields must therefore stay at or
// below 0777777.
inline std::string octal(uint64_t v, int width) {
  char b[32];
  std::snprintf(b, sizeof b, "%0*llo", width, static_cast<unsigned long long>(v));
  return std::string(b);
}

inline std::string zeros(size_t n) { return std::string(n, '\0'); }

// The 110-byte header alone.
inline std::string newc_header(const Fields &f, const std::string &name, size_t datalen,
                               const char *magic = "070701") {
  const uint64_t namesize = f.namesize >= 0 ? static_cast<uint64_t>(f.namesize) : name.size() + 1;
  const uint64_t filesize = f.filesize >= 0 ? static_cast<uint64_t>(f.filesize) : datalen;
  return std::string(magic) + hex8(f.ino) + hex8(f.mode) + hex8(f.uid) + hex8(f.gid) + hex8(f.nlink) +
         hex8(static_cast<uint64_t>(f.mtime)) + hex8(filesize) + hex8(f.dev) + hex8(f.devminor) +
         hex8(f.rdev) + hex8(f.rdevminor) + hex8(namesize) + hex8(f.check);
}

// A whole newc member: header, name, NUL, padding, data, padding.
inline std::string newc(const Fields &f, const std::string &name, const std::string &data = "",
                        const char *magic = "070701") {
  std::string s = newc_header(f, name, data.size(), magic) + name + '\0';
  // The header counts towards the alignment: name "ab" ends at 110 + 3 = 113 and gets three zeros,
  // while "a" ends at 112 and gets none. The outer % 4 turns a pad of four into zero.
  s += zeros((4 - s.size() % 4) % 4);
  s += data;
  // Data starts on a multiple of four, so its own length decides the padding; five bytes get three
  // zeros. Whole members can then be concatenated and stay aligned.
  s += zeros((4 - data.size() % 4) % 4);
  return s;
}

inline std::string newc_trailer() {
  Fields f;
  f.mode = 0;
  return newc(f, "TRAILER!!!");
}

inline std::string odc_header(const Fields &f, const std::string &name, size_t datalen) {
  const uint64_t namesize = f.namesize >= 0 ? static_cast<uint64_t>(f.namesize) : name.size() + 1;
  const uint64_t filesize = f.filesize >= 0 ? static_cast<uint64_t>(f.filesize) : datalen;
  return "070707" + octal(f.dev, 6) + octal(f.ino, 6) + octal(f.mode, 6) + octal(f.uid, 6) + octal(f.gid, 6) +
         octal(f.nlink, 6) + octal(f.rdev, 6) + octal(static_cast<uint64_t>(f.mtime), 11) +
         octal(namesize, 6) + octal(filesize, 11);
}

inline std::string odc(const Fields &f, const std::string &name, const std::string &data = "") {
  // This format has no alignment, so neither the name nor the data is padded.
  return odc_header(f, name, data.size()) + name + '\0' + data;
}

inline std::string odc_trailer() {
  Fields f;
  f.mode = 0;
  return odc(f, "TRAILER!!!");
}

// Binary member: 16-bit words in the chosen byte order; 32-bit values as two
// words, the more significant first.
inline std::string bin(const Fields &f, const std::string &name, const std::string &data, bool big) {
  std::string s;
  // Appends to `s`, so the sequence of calls below is the header layout. Anything above 16 bits is
  // dropped.
  const auto word = [&](uint64_t v) {
    const auto w = static_cast<uint16_t>(v);
    if (big) {
      s += static_cast<char>(w >> 8);
      s += static_cast<char>(w & 0xff);
    } else {
      s += static_cast<char>(w & 0xff);
      s += static_cast<char>(w >> 8);
    }
  };
  const uint64_t namesize = f.namesize >= 0 ? static_cast<uint64_t>(f.namesize) : name.size() + 1;
  const uint64_t filesize = f.filesize >= 0 ? static_cast<uint64_t>(f.filesize) : data.size();
  // The magic is 0x71c7, stored as 71 c7 when `big` and c7 71 otherwise, which is how a reader can
  // tell the byte order.
  word(070707);
  word(f.dev);
  word(f.ino);
  word(f.mode);
  word(f.uid);
  word(f.gid);
  word(f.nlink);
  word(f.rdev);
  // The high word goes first in both byte orders: 0x12345678 is stored little-endian as 34 12 78
  // 56.
  word(static_cast<uint64_t>(f.mtime) >> 16);
  word(static_cast<uint64_t>(f.mtime) & 0xffff);
  word(namesize);
  word(filesize >> 16);
  word(filesize & 0xffff);
  s += name + '\0';
  // The thirteen words take 26 bytes, so the name and its NUL decide the parity: "ab" ends at 29
  // and gets one zero.
  if (s.size() % 2 != 0) s += '\0';
  s += data;
  if (data.size() % 2 != 0) s += '\0';
  return s;
}

inline std::string bin_trailer(bool big) {
  Fields f;
  f.mode = 0;
  return bin(f, "TRAILER!!!", "", big);
}

// Everything the reader reports about one entry.
struct Entry {
  std::string path;
  std::string symlink;  // "" when none
  std::string hardlink; // "" when none
  bool has_symlink = false;
  bool has_hardlink = false;
  unsigned mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  unsigned nlink = 0;
  int64_t ino = 0;
  uint64_t dev = 0;
  uint64_t devmajor = 0, devminor = 0;
  uint64_t rdev = 0;
  uint64_t rdevmajor = 0, rdevminor = 0;
  std::string strmode;
  std::string data;
  // KOVO_OK or KOVO_WARN, since any other status ends the walk without adding an entry.
  int header_status = 0;
  int data_status = 0;
};

struct Result {
  std::vector<Entry> entries;
  int last_status = KOVO_OK; // the header call that ended the walk
  // The latest message, which may come from a warning on an earlier entry; reaching EOF does not
  // clear it.
  std::string last_error;
  int last_errno = 0;
  int format = 0;
  std::string format_name;
};

// Reads every entry of `bytes` with the cpio reader, served `block` bytes
// per read (0: all at once), with the reader's format `options` when given.
// Stops at EOF, a fatal status or 10000 entries.
inline Result read_cpio(const std::string &bytes, size_t block = 0, const char *options = nullptr) {
  Result out;
  kovo_test::TestClient client;
  client.data = bytes;
  client.block_size = block;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_cpio(a);
  if (options != nullptr && kovo_read_set_format_options(a, options) != KOVO_OK)
    out.last_status = KOVO_FAILED;
  if (out.last_status != KOVO_OK || client.open(a) != KOVO_OK) {
    out.last_status = KOVO_FATAL;
    out.last_error = kovo_error_string(a);
    kovo_read_finish(a);
    return out;
  }
  for (int i = 0; i < 10000; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r != KOVO_OK && r != KOVO_WARN) {
      out.last_status = r;
      out.last_errno = kovo_errno(a);
      if (r != KOVO_EOF) out.last_error = kovo_error_string(a);
      break;
    }
    Entry en;
    en.header_status = r;
    if (r == KOVO_WARN) out.last_error = kovo_error_string(a);
    if (const char *p = kovo_entry_pathname(e)) en.path = p;
    if (const char *p = kovo_entry_symlink(e)) {
      en.symlink = p;
      en.has_symlink = true;
    }
    if (const char *p = kovo_entry_hardlink(e)) {
      en.hardlink = p;
      en.has_hardlink = true;
    }
    en.mode = static_cast<unsigned>(kovo_entry_mode(e));
    en.size = kovo_entry_size(e);
    en.mtime = kovo_entry_mtime(e);
    en.uid = kovo_entry_uid(e);
    en.gid = kovo_entry_gid(e);
    en.nlink = kovo_entry_nlink(e);
    en.ino = kovo_entry_ino64(e);
    en.dev = kovo_entry_dev(e);
    en.devmajor = kovo_entry_devmajor(e);
    en.devminor = kovo_entry_devminor(e);
    en.rdev = kovo_entry_rdev(e);
    en.rdevmajor = kovo_entry_rdevmajor(e);
    en.rdevminor = kovo_entry_rdevminor(e);
    en.strmode = kovo_entry_strmode(e);
    char buf[4096];
    for (;;) {
      const ssize_t n = kovo_read_data(a, buf, sizeof buf);
      if (n < 0) {
        en.data_status = static_cast<int>(n);
        out.last_error = kovo_error_string(a);
        break;
      }
      if (n == 0) break;
      en.data.append(buf, static_cast<size_t>(n));
    }
    out.entries.push_back(en);
    if (en.data_status == KOVO_FATAL) {
      out.last_status = KOVO_FATAL;
      break;
    }
  }
  out.format = kovo_format(a);
  if (const char *n = kovo_format_name(a)) out.format_name = n;
  kovo_read_finish(a);
  return out;
}

} // namespace kovo_cpio_test

#endif // KOVO_CPIO_TEST_H_INCLUDED
