// 7-Zip writer. The archive is the 32-byte start header, the packed streams
// of the folders one after another, then the header; the start header
// points at the header, so it can only be filled in at the end.
//
// Pack data is written as it is made. When the output is the writer's own
// bytes on a seekable client (a regular file, memory), the start header is
// written as zeros first and patched at close. Otherwise (a pipe, a
// compression stage around the archive) the pack data goes to an unlinked
// temporary file in $TMPDIR, up to "spool-max" bytes (default 1 GiB, past
// which the entry fails with a message saying so), and close writes the
// start header, the spooled data and the header in one forward pass.
//
// Folders: by default one solid folder holds every file's data ("solid"
// off: a folder per file), each folder a single coder ("compression":
// lzma2 (default), lzma, bzip2, deflate or copy, at "compression-level" 0 to
// 9). Files without data (directories, empty files, empty link targets) are
// empty streams. The header lists the folders, each file's size and CRC-32,
// then the files: UTF-16LE names, modification, access and change times when
// known, and attributes carrying the Unix mode in their high 16 bits (flag
// 0x8000) next to the Windows directory, archive and read-only bits. A
// symbolic link is a file with S_IFLNK in its mode whose data is the target.
// The header itself is LZMA-compressed after the pack data and described by
// a small encoded header, as 7-Zip writes it.
//
// Only the header is held in memory (it grows with the number of files);
// data streams through the coder.

#include "write/write_private.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string_view>
#include <unistd.h>

#include "kovo.h"
#include "core/core.h"
#include "core/core_endian.h"
#include "core/core_open.h"
#include "core/core_pool.h"
#include "core/core_raii.h"
#include "formats/7zip/7zip_layout.h"
#include "formats/7zip/7zip_write_coder.h"
#include "write/write_blocks.h"

namespace {

namespace sl = detail::sevenzip_layout;
namespace sw = detail::sevenzip_write;
using sw::method;

constexpr uint64_t kDefaultSpoolMax = uint64_t{1} << 30;
constexpr size_t kCopyBuffer = 64 * 1024;

enum time_bits : unsigned { kHasMTime = 1, kHasATime = 2, kHasCTime = 4 };

struct file_record {
  size_t name_offset = 0; // in `names`, where its UTF-16LE name starts
  uint64_t size = 0;      // of its stream
  uint32_t crc = 0;
  uint32_t attributes = 0;
  uint64_t mtime = 0, atime = 0, ctime = 0;
  unsigned times = 0;
  bool has_stream = false;
  bool is_dir = false;
};

struct folder_record {
  uint64_t pack_size = 0;
  uint64_t unpack_size = 0;
  uint64_t streams = 0;
};

struct sevenzip {
  // Settings.
  method compression = method::lzma2;
  int level = -1; // -1: the method's default
  bool solid = true;
  unsigned threads = 1; // for LZMA2; 0: one per processor
  uint64_t spool_max = kDefaultSpoolMax;

  // Output.
  bool opened = false;
  bool seekable = false;
  detail::unique_fd spool;
  uint64_t pack_size = 0; // pack bytes so far, from byte 32

  // The header's contents.
  detail::array<file_record> files;
  kovo_bytes names;
  detail::array<folder_record> folders;
  unsigned char props[5] = {};
  size_t props_size = 0;

  // The folder being written, if any.
  sw::encoder coder;
  bool folder_open = false;
  uint64_t folder_pack_start = 0;

  // The entry being written.
  bool in_entry = false;
  uint64_t remaining = 0;
  uLong crc = 0;

  kovo_write_failure failure;
};

} // namespace

static sevenzip *state(struct kovo_write *a) { return static_cast<sevenzip *>(a->format_data); }

// ---- options ----

static int bad_value(struct kovo_write *a, const char *key, const char *value, const char *wanted) {
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid value '%s' for 7zip:%s (%s)",
                 value != nullptr ? value : "", key, wanted);
  return KOVO_FATAL;
}

static int sevenzip_options(struct kovo_write *a, const char *key, const char *value) {
  sevenzip *const z = state(a);
  if (std::strcmp(key, "compression") == 0) {
    struct name_method {
      std::string_view name;
      method m;
    };
    static constexpr name_method kMethods[] = {
        {"copy", method::copy},   {"store", method::copy},  {"lzma", method::lzma},
        {"lzma2", method::lzma2}, {"bzip2", method::bzip2}, {"deflate", method::deflate},
    };
    for (const name_method &n : kMethods) {
      if (value != nullptr && n.name == value) {
        z->compression = n.m;
        return KOVO_OK;
      }
    }
    return bad_value(a, key, value, "copy, lzma, lzma2, bzip2 or deflate");
  }
  if (std::strcmp(key, "compression-level") == 0) {
    if (value == nullptr || value[0] < '0' || value[0] > '9' || value[1] != '\0')
      return bad_value(a, key, value, "a digit from 0 to 9");
    z->level = value[0] - '0';
    return KOVO_OK;
  }
  if (std::strcmp(key, "solid") == 0) {
    // "solid" alone turns it on, "!solid" off.
    if (value == nullptr || std::strcmp(value, "on") == 0) {
      z->solid = true;
      return KOVO_OK;
    }
    if (std::strcmp(value, "off") == 0) {
      z->solid = false;
      return KOVO_OK;
    }
    return bad_value(a, key, value, "on or off");
  }
  if (std::strcmp(key, "threads") == 0) {
    unsigned n = 0;
    const char *p = value != nullptr ? value : "";
    for (; *p >= '0' && *p <= '9' && n <= 1024; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    if (value == nullptr || *value == '\0' || *p != '\0' || n > 1024)
      return bad_value(a, key, value, "a number of threads from 0 to 1024, 0 for one per processor");
    z->threads = n;
    return KOVO_OK;
  }
  if (std::strcmp(key, "spool-max") == 0) {
    uint64_t v = 0;
    if (!detail::parse_size(value, &v)) return bad_value(a, key, value, "a size in bytes, with k, m, g or t");
    // 0, as for the reader: no limit.
    z->spool_max = v == 0 ? UINT64_MAX : v;
    return KOVO_OK;
  }
  return KOVO_WARN;
}

// ---- output ----

// Makes the unlinked temporary file the pack data collects in.
static int open_spool(struct kovo_write *a, sevenzip *z) {
  const char *dir = nullptr;
  z->spool.reset(detail::open_temporary("kovo7z", &dir));
  if (!z->spool) {
    if (errno == ENOMEM) return detail::out_of_memory(&a->archive);
    detail::set_system_error(&a->archive, errno, "Can't create a temporary file in %s for the 7-Zip archive",
                             dir);
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

// Where every pack byte goes: the output itself, or the spool file.
static int pack_write(struct kovo_write *a, const void *buf, size_t n) {
  sevenzip *const z = state(a);
  if (z->seekable) {
    if (a->compressor.write(a, buf, n) != KOVO_OK) return KOVO_FATAL;
    z->pack_size += n;
    return KOVO_OK;
  }
  if (n > z->spool_max - z->pack_size || z->pack_size > z->spool_max) {
    kovo_set_error(&a->archive, EFBIG,
                   "7-Zip archive exceeds the spool limit of %ju bytes for an output that cannot seek "
                   "(7zip:spool-max); write it to a regular file",
                   static_cast<uintmax_t>(z->spool_max));
    return KOVO_FATAL;
  }
  const auto *p = static_cast<const unsigned char *>(buf);
  size_t left = n;
  while (left > 0) {
    const ssize_t w = write(z->spool.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      detail::set_system_error(&a->archive, w < 0 ? errno : ENOSPC, "Can't write the 7-Zip spool file");
      return KOVO_FATAL;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  z->pack_size += n;
  return KOVO_OK;
}

// Stops the writer: every later call fails with this message.
static int fail(struct kovo_write *a) {
  sevenzip *const z = state(a);
  z->in_entry = false;
  z->remaining = 0;
  return z->failure.keep(a);
}

static int sevenzip_init(struct kovo_write *a) {
  sevenzip *const z = state(a);
  if (a->compressor.write == nullptr) return KOVO_OK;
  z->seekable = detail::write_can_seek(a);
  if (z->seekable) {
    unsigned char zeros[sl::kSignatureHeaderSize] = {};
    if (a->compressor.write(a, zeros, sizeof zeros) != KOVO_OK) return fail(a);
  } else if (open_spool(a, z) != KOVO_OK) {
    return fail(a);
  }
  z->opened = true;
  return KOVO_OK;
}

// ---- folders ----

static int open_folder(struct kovo_write *a, sevenzip *z) {
  const int level = z->level >= 0 ? z->level : sw::default_level(z->compression);
  const unsigned threads = z->threads > 0 ? z->threads : detail::available_cpus();
  if (z->coder.start(a, z->compression, level, 0, threads) != KOVO_OK) return KOVO_FATAL;
  if (!z->folders.emplace_back()) return detail::out_of_memory(&a->archive);
  std::memcpy(z->props, z->coder.props(), z->coder.props_size());
  z->props_size = z->coder.props_size();
  z->folder_open = true;
  z->folder_pack_start = z->pack_size;
  return KOVO_OK;
}

static int close_folder(struct kovo_write *a, sevenzip *z) {
  if (!z->folder_open) return KOVO_OK;
  z->folder_open = false;
  if (z->coder.run(a, nullptr, 0, true, pack_write) != KOVO_OK) return KOVO_FATAL;
  z->folders.back().pack_size = z->pack_size - z->folder_pack_start;
  return KOVO_OK;
}

static int feed(struct kovo_write *a, sevenzip *z, const void *buf, size_t n) {
  if (n == 0) return KOVO_OK;
  z->crc = crc32_z(z->crc, static_cast<const Bytef *>(buf), n);
  if (z->coder.run(a, buf, n, false, pack_write) != KOVO_OK) return KOVO_FATAL;
  z->folders.back().unpack_size += n;
  return KOVO_OK;
}

// ---- entries ----

// Windows times: 100-nanosecond ticks from 1601; earlier times are 1601.
static uint64_t filetime(time_t sec, long nsec) {
  const int64_t ticks_per_second = 10000000;
  const int64_t earliest = -sl::kFiletimeUnixEpoch / ticks_per_second;
  if (sec < earliest) return 0;
  return static_cast<uint64_t>(static_cast<int64_t>(sec) * ticks_per_second + nsec / 100 +
                               sl::kFiletimeUnixEpoch);
}

// Appends code point `c` in UTF-16LE; false when memory ran out.
static bool append_utf16(kovo_bytes *out, uint32_t c) {
  unsigned char u[4];
  size_t k = 2;
  if (c > 0x10FFFF) c = 0xFFFD;
  if (c >= 0x10000) {
    const uint32_t v = c - 0x10000;
    detail::le16enc(u, static_cast<uint16_t>(0xD800 + (v >> 10)));
    detail::le16enc(u + 2, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    k = 4;
  } else {
    detail::le16enc(u, static_cast<uint16_t>(c));
  }
  return out->append(u, k);
}

// The code points of `s` as UTF-8, or false when it is not UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
template <class Each>
static bool each_utf8(std::string_view s, Each each) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t c = 0, min = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n > 0 && i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (!each(c)) return true;
    i += n + 1;
  }
  return true;
}

enum class name_result { ok, no_memory, empty, untranslatable };

// Appends the entry's name in UTF-16LE with its terminating 0, without the
// trailing slashes of a directory (7-Zip names none): from the locale's
// wide form, or when the locale cannot say (the C locale), from the name's
// bytes read as UTF-8, as file names on Unix usually are.
static name_result append_name(kovo_bytes *out, struct kovo_entry *entry) {
  const size_t start = out->size();
  const char *mbs = kovo_entry_pathname(entry);
  if (mbs == nullptr) return errno == ENOMEM ? name_result::no_memory : name_result::empty;
  std::string_view name = mbs;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return name_result::empty;
  bool memory = true;
  const wchar_t *w = kovo_entry_pathname_w(entry);
  if (w != nullptr) {
    size_t wn = std::wcslen(w);
    while (wn > 1 && w[wn - 1] == L'/') --wn;
    for (size_t i = 0; i < wn && memory; ++i) memory = append_utf16(out, static_cast<uint32_t>(w[i]));
  } else {
    if (errno == ENOMEM) return name_result::no_memory;
    if (!each_utf8(name, [&](uint32_t c) { return memory = append_utf16(out, c); })) {
      out->resize(start);
      return name_result::untranslatable;
    }
  }
  if (memory) memory = append_utf16(out, 0);
  if (!memory) {
    out->resize(start);
    return name_result::no_memory;
  }
  return name_result::ok;
}

static int sevenzip_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  sevenzip *const z = state(a);
  z->in_entry = false;
  z->remaining = 0;
  if (z->failure.failed()) return z->failure.again(a);
  if (!z->opened) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "Archive was not opened for writing");
    return KOVO_FATAL;
  }
  const auto type = kovo_entry_filetype(entry);
  if (type != KOVO_FILETYPE_REG && type != KOVO_FILETYPE_DIR && type != KOVO_FILETYPE_LNK) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Filetype not supported");
    return KOVO_FAILED;
  }
  file_record f;
  f.name_offset = z->names.size();
  switch (append_name(&z->names, entry)) {
  case name_result::ok:
    break;
  case name_result::no_memory:
    return detail::out_of_memory(&a->archive);
  case name_result::empty:
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FAILED;
  case name_result::untranslatable:
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Can't translate pathname '%s' to UTF-16",
                   kovo_entry_pathname(entry));
    return KOVO_FAILED;
  }
  if (kovo_entry_mtime_is_set(entry)) {
    f.mtime = filetime(kovo_entry_mtime(entry), kovo_entry_mtime_nsec(entry));
    f.times |= kHasMTime;
  }
  if (kovo_entry_atime_is_set(entry)) {
    f.atime = filetime(kovo_entry_atime(entry), kovo_entry_atime_nsec(entry));
    f.times |= kHasATime;
  }
  // 7z's third time is the creation time: the birth time, never the change
  // time.
  if (kovo_entry_birthtime_is_set(entry)) {
    f.ctime = filetime(kovo_entry_birthtime(entry), kovo_entry_birthtime_nsec(entry));
    f.times |= kHasCTime;
  }
  const uint32_t mode = static_cast<uint32_t>(kovo_entry_mode(entry)) & 0xFFFF;
  f.attributes = sl::kAttrUnixExtension | mode << 16;
  f.attributes |= type == KOVO_FILETYPE_DIR ? sl::kAttrDirectory : sl::kAttrArchive;
  if ((mode & 0222) == 0) f.attributes |= sl::kAttrReadOnly;
  f.is_dir = type == KOVO_FILETYPE_DIR;

  std::string_view target;
  uint64_t size = 0;
  if (type == KOVO_FILETYPE_LNK) {
    const char *t = kovo_entry_symlink(entry);
    target = t != nullptr ? t : "";
    size = target.size();
  } else if (type == KOVO_FILETYPE_REG && kovo_entry_size(entry) > 0) {
    size = static_cast<uint64_t>(kovo_entry_size(entry));
  }
  f.has_stream = size > 0;
  f.size = size;
  if (!z->files.push_back(f)) {
    z->names.resize(f.name_offset);
    return detail::out_of_memory(&a->archive);
  }
  int ret = KOVO_OK;
  const char *hardlink = kovo_entry_hardlink(entry);
  if (type == KOVO_FILETYPE_REG && size == 0 && hardlink != nullptr && *hardlink != '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "7-Zip has no hard links: '%s' is stored as an empty file",
                   kovo_entry_pathname(entry) != nullptr ? kovo_entry_pathname(entry) : "");
    ret = KOVO_WARN;
  }
  if (!f.has_stream) return ret;

  if (!z->folder_open && open_folder(a, z) != KOVO_OK) return fail(a);
  z->folders.back().streams++;
  z->in_entry = true;
  z->crc = crc32_z(0, Z_NULL, 0);
  z->remaining = size;
  if (!target.empty()) {
    if (feed(a, z, target.data(), target.size()) != KOVO_OK) return fail(a);
    z->remaining = 0;
  }
  return ret;
}

static ssize_t sevenzip_write_data(struct kovo_write *a, const void *buff, size_t size) {
  sevenzip *const z = state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (!z->in_entry) return 0;
  if (size > z->remaining) size = static_cast<size_t>(z->remaining);
  if (feed(a, z, buff, size) != KOVO_OK) return fail(a);
  z->remaining -= size;
  return static_cast<ssize_t>(size);
}

static int sevenzip_finish_entry(struct kovo_write *a) {
  sevenzip *const z = state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (!z->in_entry) return KOVO_OK;
  // Data declared but not written is zeros, so the size and CRC recorded
  // describe the stream.
  while (z->remaining > 0) {
    const size_t n = z->remaining < a->null_length ? static_cast<size_t>(z->remaining) : a->null_length;
    if (feed(a, z, a->nulls, n) != KOVO_OK) return fail(a);
    z->remaining -= n;
  }
  z->in_entry = false;
  z->files.back().crc = static_cast<uint32_t>(z->crc);
  // Without solid folders each file's stream ends its folder.
  if (!z->solid && close_folder(a, z) != KOVO_OK) return fail(a);
  return KOVO_OK;
}

// ---- the header ----

namespace {

// Builds header bytes; the first append that runs out of memory makes
// ok() false and the rest do nothing.
class header_builder {
 public:
  void byte(unsigned b) {
    const unsigned char c = static_cast<unsigned char>(b);
    bytes(&c, 1);
  }
  void bytes(const void *p, size_t n) {
    if (ok_) ok_ = out_.append(p, n);
  }
  // The format's variable-length number: as many leading one bits in the
  // first byte as bytes follow, the first byte's other bits the number's
  // highest, the following bytes the lowest, least significant first.
  void number(uint64_t v) {
    unsigned char b[9];
    size_t extra = 0;
    while (extra < 8 && v >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
    if (extra == 8) {
      b[0] = 0xFF;
    } else {
      b[0] = static_cast<unsigned char>((0xFF00u >> extra) & 0xFF);
      b[0] = static_cast<unsigned char>(b[0] | (v >> (8 * extra)));
    }
    for (size_t i = 0; i < extra; ++i) b[1 + i] = static_cast<unsigned char>(v >> (8 * i));
    bytes(b, 1 + extra);
  }
  void u32(uint32_t v) {
    unsigned char b[4];
    detail::le32enc(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    unsigned char b[8];
    detail::le64enc(b, v);
    bytes(b, 8);
  }
  // A bit vector, most significant bit first, padded to a whole byte: for
  // each item of `items` that `take` takes, whether `bit` holds for it.
  template <class Items, class Take, class Bit>
  void bits_of(const Items &items, Take take, Bit bit) {
    unsigned char cur = 0;
    size_t i = 0;
    for (const auto &item : items) {
      if (!take(item)) continue;
      if (bit(item)) cur = static_cast<unsigned char>(cur | (0x80 >> (i % 8)));
      if (++i % 8 == 0) {
        byte(cur);
        cur = 0;
      }
    }
    if (i % 8 != 0) byte(cur);
  }
  // A property of the files list: its id and size before its data.
  void property(unsigned id, const header_builder &data) {
    byte(id);
    number(data.out_.size());
    bytes(data.out_.data(), data.out_.size());
    if (!data.ok_) ok_ = false;
  }
  bool ok() const { return ok_; }
  const kovo_bytes &data() const { return out_; }

 private:
  kovo_bytes out_;
  bool ok_ = true;
};

} // namespace

// A folder of one coder with its properties.
static void folder(header_builder &h, method m, const unsigned char *props, size_t props_size) {
  unsigned char id[8];
  const size_t id_size = sw::method_id(m, id);
  h.number(1); // coders
  h.byte(static_cast<unsigned>(id_size) | (props_size > 0 ? 0x20 : 0));
  h.bytes(id, id_size);
  if (props_size > 0) {
    h.number(props_size);
    h.bytes(props, props_size);
  }
}

static void main_streams(header_builder &h, const sevenzip *z) {
  const size_t nf = z->folders.size();
  h.byte(sl::kMainStreamsInfo);
  h.byte(sl::kPackInfo);
  h.number(0);
  h.number(nf);
  h.byte(sl::kSize);
  for (const folder_record &f : z->folders) h.number(f.pack_size);
  h.byte(sl::kEnd);

  h.byte(sl::kUnpackInfo);
  h.byte(sl::kFolder);
  h.number(nf);
  h.byte(0); // not external
  for (size_t i = 0; i < nf; ++i) folder(h, z->compression, z->props, z->props_size);
  h.byte(sl::kCodersUnpackSize);
  for (const folder_record &f : z->folders) h.number(f.unpack_size);
  h.byte(sl::kEnd);

  h.byte(sl::kSubStreamsInfo);
  bool counts = false;
  for (const folder_record &f : z->folders) counts |= f.streams != 1;
  if (counts) {
    h.byte(sl::kNumUnpackStream);
    for (const folder_record &f : z->folders) h.number(f.streams);
    // Every stream's size but the last of each folder, which is the rest.
    h.byte(sl::kSize);
    size_t i = 0;
    for (const folder_record &f : z->folders) {
      for (uint64_t k = 0; k < f.streams; ++i) {
        if (!z->files[i].has_stream) continue;
        if (++k < f.streams) h.number(z->files[i].size);
      }
    }
  }
  h.byte(sl::kCrc);
  h.byte(1); // all defined
  for (const file_record &f : z->files) {
    if (f.has_stream) h.u32(f.crc);
  }
  h.byte(sl::kEnd);
  h.byte(sl::kEnd);
}

// A time property: all defined, or a bit for each file first.
static void times(header_builder &h, const sevenzip *z, unsigned id, unsigned bit,
                  uint64_t file_record::*field) {
  size_t defined = 0;
  for (const file_record &f : z->files) defined += (f.times & bit) != 0;
  if (defined == 0) return;
  header_builder p;
  p.byte(defined == z->files.size() ? 1 : 0);
  if (defined != z->files.size())
    p.bits_of(
        z->files, [](const file_record &) { return true; },
        [bit](const file_record &f) { return (f.times & bit) != 0; });
  p.byte(0); // not external
  for (const file_record &f : z->files) {
    if ((f.times & bit) != 0) p.u64(f.*field);
  }
  h.property(id, p);
}

static void files_info(header_builder &h, const sevenzip *z) {
  const size_t n = z->files.size();
  h.byte(sl::kFilesInfo);
  h.number(n);
  size_t empty = 0, empty_files = 0;
  for (const file_record &f : z->files) {
    empty += !f.has_stream;
    empty_files += !f.has_stream && !f.is_dir;
  }
  if (empty > 0) {
    header_builder p;
    p.bits_of(
        z->files, [](const file_record &) { return true; },
        [](const file_record &f) { return !f.has_stream; });
    h.property(sl::kEmptyStream, p);
    if (empty_files > 0) {
      // Among the empty streams, those that are files, not directories.
      header_builder q;
      q.bits_of(
          z->files, [](const file_record &f) { return !f.has_stream; },
          [](const file_record &f) { return !f.is_dir; });
      h.property(sl::kEmptyFile, q);
    }
  }
  header_builder names;
  names.byte(0); // not external
  names.bytes(z->names.data(), z->names.size());
  h.property(sl::kName, names);
  times(h, z, sl::kCTime, kHasCTime, &file_record::ctime);
  times(h, z, sl::kATime, kHasATime, &file_record::atime);
  times(h, z, sl::kMTime, kHasMTime, &file_record::mtime);
  header_builder attributes;
  attributes.byte(1); // all defined
  attributes.byte(0); // not external
  for (const file_record &f : z->files) attributes.u32(f.attributes);
  h.property(sl::kWinAttributes, attributes);
  h.byte(sl::kEnd);
}

// The encoded header that points at the LZMA-compressed header packed at
// `pack_pos` (`pack_size` bytes) and says what it unpacks to.
static void encoded_header(header_builder &e, const sw::encoder &coder, uint64_t pack_pos, uint64_t pack_size,
                           const kovo_bytes &plain) {
  e.byte(sl::kEncodedHeader);
  e.byte(sl::kPackInfo);
  e.number(pack_pos);
  e.number(1);
  e.byte(sl::kSize);
  e.number(pack_size);
  e.byte(sl::kEnd);
  e.byte(sl::kUnpackInfo);
  e.byte(sl::kFolder);
  e.number(1);
  e.byte(0); // not external
  folder(e, method::lzma, coder.props(), coder.props_size());
  e.byte(sl::kCodersUnpackSize);
  e.number(plain.size());
  e.byte(sl::kCrc);
  e.byte(1); // all defined
  e.u32(static_cast<uint32_t>(crc32_z(0, plain.data(), plain.size())));
  e.byte(sl::kEnd);
  e.byte(sl::kEnd);
}

// Copies the spooled pack data to the output.
static int copy_spool(struct kovo_write *a, sevenzip *z) {
  if (lseek(z->spool.get(), 0, SEEK_SET) != 0) {
    detail::set_system_error(&a->archive, errno, "Can't read the 7-Zip spool file");
    return KOVO_FATAL;
  }
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kCopyBuffer]);
  if (buf == nullptr) return detail::out_of_memory(&a->archive);
  uint64_t left = z->pack_size;
  while (left > 0) {
    const ssize_t n =
        read(z->spool.get(), buf.get(), left < kCopyBuffer ? static_cast<size_t>(left) : kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      detail::set_system_error(&a->archive, n < 0 ? errno : KOVO_ERRNO_MISC,
                               "Can't read the 7-Zip spool file");
      return KOVO_FATAL;
    }
    if (a->compressor.write(a, buf.get(), static_cast<size_t>(n)) != KOVO_OK) return KOVO_FATAL;
    left -= static_cast<uint64_t>(n);
  }
  return KOVO_OK;
}

static int write_archive_end(struct kovo_write *a, sevenzip *z) {
  if (close_folder(a, z) != KOVO_OK) return KOVO_FATAL;
  unsigned char start[sl::kSignatureHeaderSize] = {};
  std::memcpy(start, sl::kSignature, sizeof sl::kSignature);
  start[6] = sl::kMajorVersion;
  start[7] = sl::kMinorVersion;
  header_builder next;
  if (!z->files.empty()) {
    header_builder h;
    h.byte(sl::kHeader);
    if (!z->folders.empty()) main_streams(h, z);
    files_info(h, z);
    h.byte(sl::kEnd);
    if (!h.ok()) return detail::out_of_memory(&a->archive);
    // The header, compressed with LZMA, is the last pack stream.
    const uint64_t header_pos = z->pack_size;
    const kovo_bytes &plain = h.data();
    if (z->coder.start(a, method::lzma, 6, plain.size()) != KOVO_OK ||
        z->coder.run(a, plain.data(), plain.size(), true, pack_write) != KOVO_OK)
      return KOVO_FATAL;
    encoded_header(next, z->coder, header_pos, z->pack_size - header_pos, plain);
    if (!next.ok()) return detail::out_of_memory(&a->archive);
    detail::le64enc(start + sl::kNextHeaderOffset, z->pack_size);
    detail::le64enc(start + sl::kNextHeaderSize, next.data().size());
    detail::le32enc(start + sl::kNextHeaderCrc,
                    static_cast<uint32_t>(crc32_z(0, next.data().data(), next.data().size())));
  }
  detail::le32enc(start + sl::kStartHeaderCrc,
                  static_cast<uint32_t>(crc32_z(0, start + sl::kNextHeaderOffset,
                                                sl::kSignatureHeaderSize - sl::kNextHeaderOffset)));
  if (z->seekable) {
    if (!next.data().empty() && a->compressor.write(a, next.data().data(), next.data().size()) != KOVO_OK)
      return KOVO_FATAL;
    return detail::write_patch(a, 0, start, sizeof start);
  }
  if (a->compressor.write(a, start, sizeof start) != KOVO_OK || copy_spool(a, z) != KOVO_OK)
    return KOVO_FATAL;
  if (!next.data().empty() && a->compressor.write(a, next.data().data(), next.data().size()) != KOVO_OK)
    return KOVO_FATAL;
  return KOVO_OK;
}

static int sevenzip_finish(struct kovo_write *a) {
  sevenzip *const z = state(a);
  if (a->compressor.write == nullptr) return KOVO_OK;
  if (z->failure.failed()) return z->failure.again(a);
  if (!z->opened) return KOVO_OK;
  z->opened = false;
  const int r = write_archive_end(a, z);
  z->spool.reset();
  return r == KOVO_OK ? KOVO_OK : fail(a);
}

static int sevenzip_destroy(struct kovo_write *a) {
  delete state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops sevenzip_format_ops = {
    .name = "7zip",
    .init = sevenzip_init,
    .options = sevenzip_options,
    .finish = sevenzip_finish,
    .destroy = sevenzip_destroy,
    .finish_entry = sevenzip_finish_entry,
    .write_header = sevenzip_write_header,
    .write_data = sevenzip_write_data,
};

extern "C" int kovo_write_set_format_7zip(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *z = new (std::nothrow) sevenzip;
  if (z == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate 7-Zip data");
    return KOVO_FATAL;
  }
  a->format_data = z;
  a->pad_uncompressed = 0;
  // 7-Zip reports bytes after the archive as an error: unless the caller
  // asks for padding, the last block is not padded, pipes included.
  if (a->bytes_in_last_block < 0) a->bytes_in_last_block = 1;
  a->format_ops = &sevenzip_format_ops;
  _a->kovo_format = KOVO_FORMAT_7ZIP;
  _a->kovo_format_name = "7-Zip";
  return KOVO_OK;
}
