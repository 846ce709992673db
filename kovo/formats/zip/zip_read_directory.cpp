// zip reader, the central directory of a seekable archive: the last end
// record in the file (an archive updated by appending has a newer directory
// after the old one, and only the newest counts), the Zip64 end record
// through its locator, and the directory itself, read once into memory.
// Entries come out in the directory's order with its metadata: Unix modes
// and file types from the external attributes (MS-DOS attributes give the
// read-only and directory bits), symbolic links whose data is the target,
// names in UTF-8 (by the flag, by Info-ZIP's Unicode path block, or
// converted from code page 437 or the charset the "hdrcharset" option
// names), and sizes and the CRC from the directory.
//
// Data before the first header (a self-extractor, a shell script) moves
// every offset by the same amount: the directory's real position, just
// before the end record, tells by how much. Every range is checked before
// anything is read through it: the directory must lie inside the file,
// each entry's data before the directory and apart from the others (a
// zip bomb of overlapping entries makes every entry the same data).
// Nothing is allocated by a declared count: the directory's bytes are read
// as they are and the entries counted by walking them.

#include "formats/zip/zip_read_private.h"

#include "core/core_endian.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zl = detail::zip_layout;
namespace zr = detail::zip_read;
using zr::base;

namespace {

// The end record is at most this far from the end (its comment is 16-bit).
constexpr size_t kEndSearch = zl::end::kSize + zl::kMax16;
// The bid looks only this far: an archive with a longer comment and data
// before its first header is not recognised.
constexpr size_t kBidSearch = 4096;

// Code page 437, the zip format's charset for names without the UTF-8
// flag: the characters of bytes 0x80 to 0xff.
constexpr uint16_t kCp437[128] = {
    0xc7,   0xfc,   0xe9,   0xe2,   0xe4,   0xe0,   0xe5,   0xe7,   0xea,   0xeb,   0xe8,   0xef,   0xee,
    0xec,   0xc4,   0xc5,   0xc9,   0xe6,   0xc6,   0xf4,   0xf6,   0xf2,   0xfb,   0xf9,   0xff,   0xd6,
    0xdc,   0xa2,   0xa3,   0xa5,   0x20a7, 0x192,  0xe1,   0xed,   0xf3,   0xfa,   0xf1,   0xd1,   0xaa,
    0xba,   0xbf,   0x2310, 0xac,   0xbd,   0xbc,   0xa1,   0xab,   0xbb,   0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x3b1,  0xdf,   0x393,  0x3c0,  0x3a3,  0x3c3,  0xb5,   0x3c4,
    0x3a6,  0x398,  0x3a9,  0x3b4,  0x221e, 0x3c6,  0x3b5,  0x2229, 0x2261, 0xb1,   0x2265, 0x2264, 0x2320,
    0x2321, 0xf7,   0x2248, 0xb0,   0x2219, 0xb7,   0x221a, 0x207f, 0xb2,   0x25a0, 0xa0,
};

constexpr unsigned kHostMsdos = 0;
constexpr unsigned kHostUnix = 3;
constexpr unsigned kHostDarwin = 19;
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kExtraUnicodePath = 0x7075; // "up": version 1, CRC of the name, UTF-8 name

// Offset and least end of one entry's bytes, for the overlap check.
struct range {
  uint64_t start;
  uint64_t end;
  size_t index;
};

} // namespace

int zr::read_at(struct kovo_read *a, int64_t offset, unsigned char *out, size_t n) {
  if (detail::read_seek(a, offset, SEEK_SET) < 0) return KOVO_FATAL;
  while (n > 0) {
    ssize_t avail = 0;
    const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, 1, &avail));
    if (p == nullptr) return avail < 0 ? KOVO_FATAL : KOVO_EOF;
    const size_t k = static_cast<size_t>(avail) < n ? static_cast<size_t>(avail) : n;
    std::memcpy(out, p, k);
    detail::read_consume(a, static_cast<int64_t>(k));
    out += k;
    n -= k;
  }
  return KOVO_OK;
}

namespace {

using zr::read_at;

int format_error(struct kovo_read *a, const char *message) {
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", message);
  return KOVO_FATAL;
}

// The last end record among the file's last `search` bytes: the one whose
// comment ends at the end of the file or before it, else the last
// signature of all (its comment then runs past the end, *comment_past).
// -1 when there is none; KOVO_FATAL on a read error.
int64_t find_end_record(struct kovo_read *a, int64_t file_size, size_t search, bool *comment_past) {
  *comment_past = false;
  if (file_size < static_cast<int64_t>(zl::end::kSize)) return -1;
  const size_t tail = file_size < static_cast<int64_t>(search) ? static_cast<size_t>(file_size) : search;
  const int64_t tail_start = file_size - static_cast<int64_t>(tail);
  if (detail::read_seek(a, tail_start, SEEK_SET) < 0) return KOVO_FATAL;
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, tail, &avail));
  if (p == nullptr) return avail < 0 ? KOVO_FATAL : -1;
  int64_t fallback = -1;
  for (size_t i = tail - zl::end::kSize + 1; i-- > 0;) {
    if (detail::le32dec(p + i) != zl::kEndSignature) continue;
    const size_t comment = detail::le16dec(p + i + zl::end::kCommentLength);
    if (i + zl::end::kSize + comment <= tail) return tail_start + static_cast<int64_t>(i);
    if (fallback < 0) fallback = tail_start + static_cast<int64_t>(i);
  }
  *comment_past = fallback >= 0;
  return fallback;
}

// The Zip64 values of the central Zip64 block: only the fields whose
// 32-bit slot holds all ones are there, in this order.
bool central_zip64(const unsigned char *extra, size_t length, uint32_t u32, uint32_t c32, uint32_t o32,
                   uint64_t *u, uint64_t *c, uint64_t *o) {
  size_t at = 0;
  while (at + zl::kExtraHeaderSize <= length) {
    const unsigned id = detail::le16dec(extra + at);
    const size_t d = detail::le16dec(extra + at + 2);
    at += zl::kExtraHeaderSize;
    if (d > length - at) break;
    if (id == zl::kExtraZip64) {
      const unsigned char *q = extra + at;
      size_t left = d;
      uint64_t *const slots[] = {u, c, o};
      const bool wanted[] = {u32 == zl::kMax32, c32 == zl::kMax32, o32 == zl::kMax32};
      for (int i = 0; i < 3; ++i) {
        if (!wanted[i]) continue;
        if (left < 8) return false;
        *slots[i] = detail::le64dec(q);
        q += 8;
        left -= 8;
      }
      return true;
    }
    at += d;
  }
  return u32 != zl::kMax32 && c32 != zl::kMax32 && o32 != zl::kMax32;
}

// Finds extra block `id` in a field; its data and size, or null.
const unsigned char *find_extra(const unsigned char *extra, size_t length, unsigned id, size_t *size) {
  size_t at = 0;
  while (at + zl::kExtraHeaderSize <= length) {
    const unsigned bid = detail::le16dec(extra + at);
    const size_t d = detail::le16dec(extra + at + 2);
    at += zl::kExtraHeaderSize;
    if (d > length - at) return nullptr;
    if (bid == id) {
      *size = d;
      return extra + at;
    }
    at += d;
  }
  return nullptr;
}

void append_utf8(struct kovo_string *s, uint32_t c) {
  char b[3];
  size_t n;
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xc0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3f));
    n = 2;
  } else {
    b[0] = static_cast<char>(0xe0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    b[2] = static_cast<char>(0x80 | (c & 0x3f));
    n = 3;
  }
  detail::string_append(s, b, n);
}

// A name (or comment) in UTF-8 into *out. KOVO_OK, or a failure to report.
int convert_text(struct kovo_read *a, zip *z, kovo_string *out, std::string_view raw, bool utf8,
                 bool unix_host, const unsigned char *extra, size_t extra_length) {
  detail::string_empty(out);
  size_t up_size = 0;
  const unsigned char *up = find_extra(extra, extra_length, kExtraUnicodePath, &up_size);
  if (!utf8 && up != nullptr && up_size > 5 && up[0] == 1 &&
      detail::le32dec(up + 1) ==
          crc32(0, reinterpret_cast<const Bytef *>(raw.data()), static_cast<uInt>(raw.size()))) {
    detail::string_append(out, reinterpret_cast<const char *>(up + 5), up_size - 5);
  } else if (utf8 || std::all_of(raw.begin(), raw.end(), [](char c) { return (c & 0x80) == 0; })) {
    detail::string_append(out, raw.data(), raw.size());
  } else if (unix_host && !z->iconv_valid) {
    // Unix writers store the bytes of the name as the file system has
    // them (Info-ZIP without a UTF-8 locale, jar tools): code page 437
    // would turn a UTF-8 name into box drawings, so, as unzip does, only
    // names from other hosts are converted.
    detail::string_append(out, raw.data(), raw.size());
  } else if (z->iconv_valid) {
    iconv(z->cd_iconv, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(raw.data());
    size_t in_left = raw.size();
    while (in_left > 0) {
      char piece[256];
      char *o = piece;
      size_t out_left = sizeof piece;
      const size_t r = iconv(z->cd_iconv, &in, &in_left, &o, &out_left);
      detail::string_append(out, piece, sizeof piece - out_left);
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        // A byte the charset does not have stays as it is.
        detail::string_append(out, in, 1);
        ++in;
        --in_left;
      }
    }
  } else {
    for (const char c : raw) {
      const auto b = static_cast<unsigned char>(c);
      append_utf8(out, b < 0x80 ? b : kCp437[b - 0x80]);
    }
  }
  if (!out->ok()) return detail::out_of_memory(base(a));
  // A NUL inside the name would cut it short: the name ends there.
  return KOVO_OK;
}

} // namespace

const char *zr::method_name(unsigned method) {
  switch (method) {
  case 0:
    return "uncompressed";
  case 8:
    return "deflation";
  case 9:
    return "deflate64";
  case 12:
    return "bzip2";
  case 14:
    return "lzma";
  case 93:
    return "zstd";
  case 95:
    return "xz";
  case 98:
    return "ppmd";
  case 99:
    return "aes";
  default:
    return method <= 6 ? "legacy" : "??";
  }
}

bool zr::has_end_record(struct kovo_read *a) {
  const int64_t size = detail::read_seek(a, 0, SEEK_END);
  bool past = false;
  const int64_t at = size < 0 ? -1 : find_end_record(a, size, kBidSearch, &past);
  // Only a record that ends the file, with a directory right before it:
  // another archive holding a zip as its last member is not a zip.
  bool found = false;
  unsigned char end[zl::end::kSize], sig[4];
  if (at >= 0 && !past && read_at(a, at, end, sizeof end) == KOVO_OK &&
      at + static_cast<int64_t>(zl::end::kSize + detail::le16dec(end + zl::end::kCommentLength)) == size) {
    // A Zip64 locator before the record, or the directory's first record
    // where the directory's size puts it.
    const int64_t dir_at = at - static_cast<int64_t>(detail::le32dec(end + zl::end::kDirectorySize));
    const int64_t loc_at = at - static_cast<int64_t>(zl::zip64_locator::kSize);
    found = (loc_at >= 0 && read_at(a, loc_at, sig, 4) == KOVO_OK &&
             detail::le32dec(sig) == zl::kZip64LocatorSignature) ||
            (dir_at >= 0 && read_at(a, dir_at, sig, 4) == KOVO_OK &&
             detail::le32dec(sig) == zl::kCentralSignature);
  }
  detail::read_seek(a, 0, SEEK_SET);
  return found;
}

int zr::load_directory(struct kovo_read *a, zip *z) {
  const int64_t file_size = detail::read_seek(a, 0, SEEK_END);
  if (file_size < 0) return KOVO_FATAL;
  bool comment_past = false;
  const int64_t end_at = find_end_record(a, file_size, kEndSearch, &comment_past);
  if (end_at == KOVO_FATAL) return KOVO_FATAL;
  if (end_at < 0) {
    // No end record (a zip cut short, or one still being written): the
    // local headers are read one after another, as from a pipe.
    return detail::read_seek(a, 0, SEEK_SET) < 0 ? KOVO_FATAL : KOVO_EOF;
  }
  if (comment_past)
    std::snprintf(z->directory_warning, sizeof z->directory_warning,
                  "ZIP archive comment runs past the end of the file");
  unsigned char end[zl::end::kSize];
  if (read_at(a, end_at, end, sizeof end) != KOVO_OK) return KOVO_FATAL;
  // The archive comment follows the end record, cut where the file ends.
  if (size_t length = detail::le16dec(end + zl::end::kCommentLength); length > 0) {
    const int64_t at = end_at + static_cast<int64_t>(zl::end::kSize);
    length = std::min<uint64_t>(length, static_cast<uint64_t>(file_size - at));
    kovo_string raw;
    if (length > 0) {
      if (detail::string_ensure(&raw, length + 1) == nullptr) return detail::out_of_memory(base(a));
      if (read_at(a, at, reinterpret_cast<unsigned char *>(raw.s), length) != KOVO_OK) return KOVO_FATAL;
      raw.length = length;
      if (const int r = convert_text(a, z, &a->archive_comment, raw.view(), false, true, nullptr, 0);
          r != KOVO_OK)
        return r;
      a->has_archive_comment = true;
    }
  }
  uint64_t entries = detail::le16dec(end + zl::end::kEntries);
  uint64_t dir_size = detail::le32dec(end + zl::end::kDirectorySize);
  uint64_t dir_offset = detail::le32dec(end + zl::end::kDirectoryOffset);
  int64_t dir_end = end_at;

  // A Zip64 end record, found through the locator right before the end record.
  if (end_at >= static_cast<int64_t>(zl::zip64_locator::kSize)) {
    unsigned char loc[zl::zip64_locator::kSize];
    const int64_t loc_at = end_at - static_cast<int64_t>(zl::zip64_locator::kSize);
    const int r = read_at(a, loc_at, loc, sizeof loc);
    if (r == KOVO_FATAL) return r;
    if (r == KOVO_OK && detail::le32dec(loc) == zl::kZip64LocatorSignature) {
      const uint64_t declared = detail::le64dec(loc + zl::zip64_locator::kEndOffset);
      // Right before the locator, unless the record has extensible data.
      const int64_t expected = loc_at - static_cast<int64_t>(zl::zip64_end::kSize);
      unsigned char e64[zl::zip64_end::kSize];
      int64_t e64_at = -1;
      if (declared < static_cast<uint64_t>(loc_at) &&
          read_at(a, static_cast<int64_t>(declared), e64, sizeof e64) == KOVO_OK &&
          detail::le32dec(e64) == zl::kZip64EndSignature)
        e64_at = static_cast<int64_t>(declared);
      else if (expected >= 0 && read_at(a, expected, e64, sizeof e64) == KOVO_OK &&
               detail::le32dec(e64) == zl::kZip64EndSignature)
        e64_at = expected;
      if (e64_at < 0) return format_error(a, "ZIP Zip64 end of central directory record not found");
      entries = detail::le64dec(e64 + zl::zip64_end::kEntries);
      dir_size = detail::le64dec(e64 + zl::zip64_end::kDirectorySize);
      dir_offset = detail::le64dec(e64 + zl::zip64_end::kDirectoryOffset);
      dir_end = e64_at;
    }
  }

  if (entries == 0 && dir_size == 0) {
    // An empty directory after local headers (a writer that never filled
    // it in): those headers are read in one pass.
    unsigned char first[4];
    const bool local =
        end_at >= 4 && read_at(a, 0, first, 4) == KOVO_OK && detail::le32dec(first) == zl::kLocalSignature;
    if (detail::read_seek(a, 0, SEEK_SET) < 0) return KOVO_FATAL;
    return local ? KOVO_EOF : KOVO_OK;
  }
  if (dir_size > static_cast<uint64_t>(dir_end))
    return format_error(a, "ZIP central directory is larger than the file");
  if (entries > dir_size / zl::central::kSize)
    return format_error(a, "ZIP entry count cannot fit the central directory");
  // The directory is read whole, with a record for each entry: the
  // limits are checked before any of it is.
  if (detail::read_check_limit(a, KOVO_LIMIT_ENTRIES, static_cast<int64_t>(entries)) != KOVO_OK ||
      detail::read_check_memory(a, "zip central directory", dir_size) != KOVO_OK)
    return KOVO_FATAL;
  // Where the directory is: where the end record says, or, with data
  // before the archive, just before the end record.
  const int64_t actual = dir_end - static_cast<int64_t>(dir_size);
  unsigned char sig[4];
  int64_t dir_at = -1;
  if (dir_offset <= static_cast<uint64_t>(actual) &&
      read_at(a, static_cast<int64_t>(dir_offset), sig, 4) == KOVO_OK &&
      detail::le32dec(sig) == zl::kCentralSignature)
    dir_at = static_cast<int64_t>(dir_offset);
  else if (read_at(a, actual, sig, 4) == KOVO_OK && detail::le32dec(sig) == zl::kCentralSignature)
    dir_at = actual;
  if (dir_at < 0) {
    if (dir_offset >= static_cast<uint64_t>(file_size))
      return format_error(a, "ZIP central directory lies past the end of the file");
    return format_error(a, "ZIP central directory not found where the end record puts it");
  }
  // A directory found before its declared place (Info-ZIP writing Zip64
  // to a pipe leaves the offset all ones without a Zip64 record) moves
  // nothing: the entries' offsets are taken as they are.
  const uint64_t correction =
      static_cast<uint64_t>(dir_at) >= dir_offset ? static_cast<uint64_t>(dir_at) - dir_offset : 0;
  const uint64_t limit = static_cast<uint64_t>(dir_at); // entry data ends before the directory
  z->directory_start = limit;

  // The directory's bytes as they are: its size is bounded by the file's.
  const size_t n = static_cast<size_t>(dir_size);
  z->directory.reset(static_cast<unsigned char *>(std::malloc(n == 0 ? 1 : n)));
  if (z->directory == nullptr) return detail::out_of_memory(base(a));
  z->directory_size = n;
  if (const int r = read_at(a, dir_at, z->directory.get(), n); r != KOVO_OK)
    return r == KOVO_EOF ? format_error(a, "Truncated ZIP central directory") : r;

  const unsigned char *const d = z->directory.get();
  size_t at = 0;
  bool short_count = false;
  for (uint64_t i = 0; i < entries; ++i) {
    if (at + zl::central::kSize > n || detail::le32dec(d + at) != zl::kCentralSignature) {
      short_count = true;
      break;
    }
    const unsigned char *h = d + at;
    const size_t name = detail::le16dec(h + zl::central::kNameLength);
    const size_t extra = detail::le16dec(h + zl::central::kExtraLength);
    const size_t comment = detail::le16dec(h + zl::central::kCommentLength);
    const size_t record = zl::central::kSize + name + extra + comment;
    if (record > n - at) {
      short_count = true;
      break;
    }
    zr::cd_entry e;
    e.record = at;
    const uint32_t u32 = detail::le32dec(h + zl::central::kUncompressedSize);
    const uint32_t c32 = detail::le32dec(h + zl::central::kCompressedSize);
    const uint32_t o32 = detail::le32dec(h + zl::central::kLocalHeaderOffset);
    uint64_t offset = o32;
    e.usize = u32;
    e.csize = c32;
    if (!central_zip64(h + zl::central::kSize + name, extra, u32, c32, o32, &e.usize, &e.csize, &offset))
      e.problem = "ZIP Zip64 extra block is missing or short";
    else if (e.usize >= zr::kMaxSize || e.csize >= zr::kMaxSize || offset >= zr::kMaxSize)
      e.problem = "Invalid Zip64 size";
    else if (offset + correction + zl::local::kSize + e.csize > limit)
      e.problem = "ZIP entry data lies outside the archive";
    e.local_offset = offset + correction;
    if (!z->entries.push_back(e)) return detail::out_of_memory(base(a));
    at += record;
  }
  if (short_count)
    std::snprintf(z->directory_warning, sizeof z->directory_warning,
                  "ZIP central directory holds %ju of the %ju entries the end record counts",
                  static_cast<uintmax_t>(z->entries.size()), static_cast<uintmax_t>(entries));

  // Entries whose bytes overlap others' cannot be read: each would be the
  // same data again (and a bomb makes thousands of them).
  detail::array<range> ranges;
  if (!ranges.reserve(z->entries.size())) return detail::out_of_memory(base(a));
  for (size_t i = 0; i < z->entries.size(); ++i) {
    const zr::cd_entry &e = z->entries[i];
    if (e.problem != nullptr) continue;
    (void)ranges.push_back(range{e.local_offset, e.local_offset + zl::local::kSize + e.csize, i});
  }
  std::sort(ranges.begin(), ranges.end(), [](const range &x, const range &y) {
    return x.start != y.start ? x.start < y.start : x.index < y.index;
  });
  uint64_t reach = 0;
  for (const range &r : ranges) {
    if (r.start < reach)
      z->entries[r.index].problem = "ZIP entry data overlaps another entry's (possible zip bomb)";
    if (r.end > reach) reach = r.end;
  }
  return KOVO_OK;
}

int zr::directory_header(struct kovo_read *a, zip *z, struct kovo_entry *entry) {
  if (z->next_entry >= z->entries.size()) return KOVO_EOF;
  zr::cd_entry *const e = &z->entries[z->next_entry++];
  z->current = e;
  seek_reset(z);
  const unsigned char *const h = z->directory.get() + e->record;
  const unsigned made_by = detail::le16dec(h + zl::central::kVersionMadeBy);
  const unsigned needed = detail::le16dec(h + zl::central::kVersionNeeded);
  const unsigned flags = detail::le16dec(h + zl::central::kFlags);
  const unsigned method = detail::le16dec(h + zl::central::kMethod);
  const uint32_t external = detail::le32dec(h + zl::central::kExternalAttributes);
  const size_t name_length = detail::le16dec(h + zl::central::kNameLength);
  const size_t extra_length = detail::le16dec(h + zl::central::kExtraLength);
  const auto *name = reinterpret_cast<const char *>(h + zl::central::kSize);
  const unsigned char *extra = h + zl::central::kSize + name_length;
  // The entry's metadata: its extra fields and its comment.
  if (detail::read_check_limit(
          a, KOVO_LIMIT_METADATA,
          static_cast<int64_t>(extra_length + detail::le16dec(h + zl::central::kCommentLength))) != KOVO_OK)
    return KOVO_FATAL;

  detail::strncpy(&z->raw_name, name, name_length);
  if (!z->raw_name.ok()) return detail::out_of_memory(base(a));
  const unsigned host = made_by >> 8;
  const bool unix_host = host == kHostUnix || host == kHostDarwin;
  if (const int r = convert_text(a, z, &z->converted, std::string_view(name, name_length),
                                 (flags & kFlagUtf8) != 0, unix_host, extra, extra_length);
      r != KOVO_OK)
    return r;
  // The entry's comment follows its extra field, in the name's charset.
  if (const size_t comment_length = detail::le16dec(h + zl::central::kCommentLength); comment_length > 0) {
    kovo_string comment;
    const auto *text = reinterpret_cast<const char *>(extra + extra_length);
    if (const int r = convert_text(a, z, &comment, std::string_view(text, comment_length),
                                   (flags & kFlagUtf8) != 0, unix_host, nullptr, 0);
        r != KOVO_OK)
      return r;
    kovo_entry_copy_comment(entry, comment.c_str());
    if (kovo_entry_comment(entry) == nullptr) return detail::out_of_memory(base(a));
  }
  const char *path = z->converted.c_str();
  kovo_entry_copy_pathname(entry, path);
  if (*path != '\0' && kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));
  const size_t plen = std::strlen(path);
  const bool slash = plen > 0 && path[plen - 1] == '/';

  // The mode: Unix hosts keep it in the high half of the external
  // attributes; MS-DOS attributes say read-only and directory.
  mode_t mode;
  const mode_t unix_mode = static_cast<mode_t>(external >> 16);
  if (host == kHostUnix && unix_mode != 0) {
    mode_t type = unix_mode & KOVO_FILETYPE_MASK;
    if (slash)
      type = KOVO_FILETYPE_DIR;
    else if (type != KOVO_FILETYPE_DIR && type != KOVO_FILETYPE_LNK)
      type = KOVO_FILETYPE_REG;
    mode = type | (unix_mode & 07777);
  } else {
    const bool dir =
        slash || (host == kHostMsdos && (external & kDosDirectory) != 0) || (external & kDosDirectory) != 0;
    mode = dir ? (KOVO_FILETYPE_DIR | 0755) : (KOVO_FILETYPE_REG | 0644);
    if ((external & kDosReadOnly) != 0) mode &= ~static_cast<mode_t>(0222);
  }
  z->mode = mode;
  z->flags = flags;
  z->compression = method;
  kovo_entry_set_mode(entry, mode);
  kovo_entry_set_mtime(entry, zr::dos_time(detail::le32dec(h + zl::central::kDosTime)), 0);

  // The central blocks: the modification time and the owner.
  size_t bsize = 0;
  if (const unsigned char *ut = find_extra(extra, extra_length, zl::kExtraTimestamp, &bsize);
      ut != nullptr && bsize >= 5 && (ut[0] & zl::kTimeModified) != 0)
    kovo_entry_set_mtime(entry, static_cast<time_t>(detail::le32dec(ut + 1)), 0);
  if (const unsigned char *ux = find_extra(extra, extra_length, zl::kExtraUnixNew, &bsize);
      ux != nullptr && bsize >= 1 && ux[0] == 1) {
    size_t at = 1;
    uint64_t ids[2] = {0, 0};
    int got = 0;
    for (; got < 2; ++got) {
      if (at + 1 > bsize) break;
      const size_t k = ux[at++];
      if (k > 8 || k > bsize - at) break;
      for (size_t i = k; i-- > 0;) ids[got] = (ids[got] << 8) | ux[at + i];
      at += k;
    }
    if (got >= 1 && ids[0] <= 0xffffffffu) kovo_entry_set_uid(entry, static_cast<int64_t>(ids[0]));
    if (got >= 2 && ids[1] <= 0xffffffffu) kovo_entry_set_gid(entry, static_cast<int64_t>(ids[1]));
  }

  // Info-ZIP leaves the owner (and the access and change times) to the
  // local header and marks its central blocks empty: only then is the
  // local header read here.
  size_t ux_size = 1, ut_size = 0;
  const bool local_owner =
      (find_extra(extra, extra_length, zl::kExtraUnixNew, &ux_size) != nullptr && ux_size == 0) ||
      (find_extra(extra, extra_length, zl::kExtraUnixOld, &ux_size) != nullptr && ux_size == 0);
  const unsigned char *ut = find_extra(extra, extra_length, zl::kExtraTimestamp, &ut_size);
  const bool local_times = ut != nullptr && ut_size >= 1 &&
                           (ut[0] & (zl::kTimeAccessed | zl::kTimeChanged)) != 0 &&
                           ut_size < 1 + 4 * static_cast<size_t>(__builtin_popcount(ut[0] & 7));
  if ((local_owner || local_times) && e->problem == nullptr) {
    unsigned char lh[zl::local::kSize];
    if (const int r = read_at(a, static_cast<int64_t>(e->local_offset), lh, sizeof lh); r == KOVO_FATAL)
      return r;
    else if (r == KOVO_OK && detail::le32dec(lh) == zl::kLocalSignature) {
      const size_t n = detail::le16dec(lh + zl::local::kNameLength);
      const size_t x = detail::le16dec(lh + zl::local::kExtraLength);
      const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, n + x, nullptr));
      if (p != nullptr) {
        z->uid = 0;
        z->gid = 0;
        z->atime = z->ctime = 0;
        (void)process_extra(a, z, p + n, x);
        kovo_clear_error(base(a));
        if (local_owner) {
          kovo_entry_set_uid(entry, z->uid);
          kovo_entry_set_gid(entry, z->gid);
        }
        if (local_times) {
          if (z->atime != 0) kovo_entry_set_atime(entry, z->atime, 0);
          if (z->ctime != 0) kovo_entry_set_ctime(entry, z->ctime, 0);
        }
      }
    }
  }

  std::snprintf(z->format_name, sizeof(z->format_name), "ZIP %u.%u (%s)", (needed & 0xff) / 10,
                (needed & 0xff) % 10, zr::method_name(method));
  a->archive.kovo_format_name = z->format_name;

  int status = KOVO_OK;
  if (z->directory_warning[0] != '\0') {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", z->directory_warning);
    z->directory_warning[0] = '\0';
    status = KOVO_WARN;
  }
  if ((mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR) {
    kovo_entry_set_size(entry, 0);
    z->data.finished = true;
    z->data.final_status = KOVO_EOF;
  } else if ((mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_LNK) {
    // Info-ZIP stores a symbolic link's target as its data.
    kovo_string target;
    const int r = seek_read_small(a, z, &target, 4096);
    if (r != KOVO_OK) return r == KOVO_FATAL ? r : KOVO_FAILED;
    kovo_entry_copy_symlink(entry, target.c_str());
    kovo_entry_set_size(entry, 0);
  } else {
    kovo_entry_set_size(entry, static_cast<int64_t>(e->usize));
    // An encrypted entry that no passphrase opens is refused here, before
    // anything is made of it.
    if ((flags & zl::kFlagEncrypted) != 0 && e->problem == nullptr) {
      const int r = seek_prepare(a, z);
      if (r != KOVO_OK) return r == KOVO_FATAL ? r : KOVO_FAILED;
    }
  }
  if (e->problem != nullptr && status == KOVO_OK) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s: %s", path, e->problem);
    status = KOVO_WARN;
  }
  return status;
}
