// Builds small ISO9660 images byte by byte for the reader's tests: volume
// descriptors, directory records with any system use bytes, and the SUSP
// and Rock Ridge entries, so that a test can say exactly which record lies
// where and craft what no peer tool writes.
#ifndef KOVO_ISO_TEST_H_INCLUDED
#define KOVO_ISO_TEST_H_INCLUDED

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

namespace kovo_iso_test {

constexpr uint32_t kBlock = 2048;

inline void le16(std::string &s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void be16(std::string &s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v & 0xFF);
}
inline void le32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void be32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}
inline void both16(std::string &s, size_t at, uint16_t v) { le16(s, at, v); be16(s, at + 2, v); }
inline void both32(std::string &s, size_t at, uint32_t v) { le32(s, at, v); be32(s, at + 4, v); }
inline std::string both32(uint32_t v) {
  std::string s(8, '\0');
  both32(s, 0, v);
  return s;
}

// 7-byte date: 2020-01-02 03:04:05 UTC unless given.
inline std::string date7(int year = 2020, int mon = 1, int day = 2, int h = 3, int m = 4, int sec = 5, int tz = 0) {
  return std::string{static_cast<char>(year - 1900), static_cast<char>(mon), static_cast<char>(day),
                     static_cast<char>(h), static_cast<char>(m), static_cast<char>(sec), static_cast<char>(tz)};
}
constexpr int64_t kDate7Default = 1577934245;  // 2020-01-02 03:04:05 UTC

constexpr uint8_t kDir = 0x02, kMulti = 0x80;

// One directory record. `id` is the identifier as stored ("\0" is ".",
// "\1" is ".."); `su` the system use bytes.
inline std::string record(const std::string &id, uint32_t lba, uint32_t size, uint8_t flags,
                          const std::string &su = "", const std::string &date = date7()) {
  const size_t pad = (id.size() % 2 == 0) ? 1 : 0;
  const size_t len = 33 + id.size() + pad + su.size();
  std::string r(len, '\0');
  r[0] = static_cast<char>(len);
  both32(r, 2, lba);
  both32(r, 10, size);
  r.replace(18, 7, date);
  r[25] = static_cast<char>(flags);
  both16(r, 28, 1);
  r[32] = static_cast<char>(id.size());
  r.replace(33, id.size(), id);
  r.replace(33 + id.size() + pad, su.size(), su);
  return r;
}

// A Joliet identifier in UCS-2 big-endian.
inline std::string ucs2(const std::u16string &s) {
  std::string r;
  for (char16_t c : s) {
    r += static_cast<char>(c >> 8);
    r += static_cast<char>(c & 0xFF);
  }
  return r;
}

// SUSP and Rock Ridge entries.
inline std::string susp(const char *sig, const std::string &data, int version = 1) {
  std::string e = std::string(sig, 2);
  e += static_cast<char>(4 + data.size());
  e += static_cast<char>(version);
  return e + data;
}
inline std::string SP(uint8_t skip = 0) { return std::string("SP\x07\x01\xBE\xEF", 6) + static_cast<char>(skip); }
inline std::string PX(uint32_t mode, uint32_t nlink = 1, uint32_t uid = 0, uint32_t gid = 0, int64_t ino = -1) {
  std::string d = both32(mode) + both32(nlink) + both32(uid) + both32(gid);
  if (ino >= 0) d += both32(static_cast<uint32_t>(ino));
  return susp("PX", d);
}
inline std::string NM(uint8_t flags, const std::string &name) { return susp("NM", std::string(1, static_cast<char>(flags)) + name); }
struct Component {
  uint8_t flags;
  std::string text;
};
inline std::string SL(uint8_t flags, const std::vector<Component> &parts) {
  std::string d(1, static_cast<char>(flags));
  for (const auto &c : parts) {
    d += static_cast<char>(c.flags);
    d += static_cast<char>(c.text.size());
    d += c.text;
  }
  return susp("SL", d);
}
inline std::string TF(uint8_t flags, const std::string &dates) { return susp("TF", std::string(1, static_cast<char>(flags)) + dates); }
inline std::string CE(uint32_t lba, uint32_t offset, uint32_t size) { return susp("CE", both32(lba) + both32(offset) + both32(size)); }
inline std::string RE() { return susp("RE", ""); }
inline std::string CL(uint32_t lba) { return susp("CL", both32(lba)); }
inline std::string PN(uint32_t high, uint32_t low) { return susp("PN", both32(high) + both32(low)); }
inline std::string ZF(uint8_t log2, uint32_t size) {
  std::string d = "pz";
  d += '\x04';
  d += static_cast<char>(log2);
  return susp("ZF", d + both32(size));
}
inline std::string ST() { return susp("ST", ""); }

// An image: blocks by number; descriptors at 16 and up are made by
// finish(). Blocks not set are zeros.
class Image {
 public:
  std::map<uint32_t, std::string> blocks;
  uint32_t root_lba = 20;
  uint32_t root_size = kBlock;
  uint32_t joliet_root_lba = 0;  // 0: no Joliet descriptor
  uint32_t joliet_root_size = kBlock;
  uint32_t volume_blocks = 0;    // 0: computed from the blocks
  uint8_t joliet_level_byte = 0x45;

  // Puts bytes at block `lba`, possibly spanning several blocks.
  void put(uint32_t lba, const std::string &bytes) {
    for (size_t off = 0; off < bytes.size() || off == 0; off += kBlock) {
      std::string b = bytes.substr(off, kBlock);
      b.resize(kBlock, '\0');
      blocks[lba + static_cast<uint32_t>(off / kBlock)] = b;
      if (bytes.empty()) break;
    }
  }
  // A directory block: the records in order, padded.
  void dir(uint32_t lba, const std::vector<std::string> &records) {
    std::string b;
    for (const auto &r : records) b += r;
    put(lba, b);
  }

  std::string pvd(uint8_t type, uint32_t root, uint32_t size, uint32_t vol) const {
    std::string d(kBlock, '\0');
    d[0] = static_cast<char>(type);
    d.replace(1, 5, "CD001");
    d[6] = 1;
    both32(d, 80, vol);
    both16(d, 120, 1);
    both16(d, 124, 1);
    both16(d, 128, kBlock);
    both32(d, 132, 10);
    le32(d, 140, 18 + 1);
    be32(d, 148, 18 + 2);
    d.replace(156, 34, record(std::string(1, '\0'), root, size, kDir));
    d[881] = 1;
    return d;
  }

  std::string bytes() const {
    uint32_t last = 0;
    for (const auto &kv : blocks) last = kv.first > last ? kv.first : last;
    const uint32_t vol = volume_blocks != 0 ? volume_blocks : (last + 1 > 30 ? last + 1 : 30);
    std::string img(static_cast<size_t>(last + 1 > 19 ? last + 1 : 19) * kBlock, '\0');
    uint32_t vd = 16;
    img.replace(vd++ * kBlock, kBlock, pvd(1, root_lba, root_size, vol));
    if (joliet_root_lba != 0) {
      std::string j = pvd(2, joliet_root_lba, joliet_root_size, vol);
      j[88] = 0x25;
      j[89] = 0x2F;
      j[90] = static_cast<char>(joliet_level_byte);
      img.replace(vd++ * kBlock, kBlock, j);
    }
    std::string t(kBlock, '\0');
    t[0] = static_cast<char>(0xFF);
    t.replace(1, 5, "CD001");
    t[6] = 1;
    img.replace(vd * kBlock, kBlock, t);
    for (const auto &kv : blocks) {
      if (static_cast<size_t>(kv.first + 1) * kBlock > img.size()) img.resize(static_cast<size_t>(kv.first + 1) * kBlock, '\0');
      img.replace(static_cast<size_t>(kv.first) * kBlock, kv.second.size(), kv.second);
    }
    return img;
  }
};

// The "." and ".." records of a directory; `su` goes on ".", as the SP
// entry of the root does.
inline std::vector<std::string> dots(uint32_t self, uint32_t parent, const std::string &su = "") {
  return {record(std::string(1, '\0'), self, kBlock, kDir, su), record(std::string(1, '\1'), parent, kBlock, kDir)};
}

// A zisofs body for `data` with blocks of 2^log2 bytes, each block a zlib
// stream (an all-zero block stored empty, as mkzftree does).
inline std::string zisofs_body(const std::string &data, int log2, bool empty_zero_blocks = true) {
  const size_t bs = size_t{1} << log2;
  const size_t n = (data.size() + bs - 1) / bs;
  std::string h("\x37\xE4\x53\x96\xC9\xDB\xD6\x07", 8);
  h += std::string(8, '\0');
  le32(h, 8, static_cast<uint32_t>(data.size()));
  h[12] = 4;
  h[13] = static_cast<char>(log2);
  std::vector<std::string> parts;
  for (size_t i = 0; i < n; ++i) {
    const std::string chunk = data.substr(i * bs, bs);
    if (empty_zero_blocks && chunk.find_first_not_of('\0') == std::string::npos) {
      parts.emplace_back();
      continue;
    }
    uLongf len = compressBound(chunk.size());
    std::string out(len, '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &len, reinterpret_cast<const Bytef *>(chunk.data()), chunk.size(), 9);
    out.resize(len);
    parts.push_back(out);
  }
  std::string table(4 * (n + 1), '\0');
  uint32_t at = static_cast<uint32_t>(16 + table.size());
  for (size_t i = 0; i < n; ++i) {
    le32(table, 4 * i, at);
    at += static_cast<uint32_t>(parts[i].size());
  }
  le32(table, 4 * n, at);
  std::string body = h + table;
  for (const auto &p : parts) body += p;
  return body;
}

}  // namespace kovo_iso_test

#endif  // KOVO_ISO_TEST_H_INCLUDED
