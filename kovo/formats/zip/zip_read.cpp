// zip reader, the forward pass: the local file headers one after another,
// as a zip arriving on a pipe or a tape must be read (and any zip when the
// option "zip:streaming" asks for it). On a seekable source the central
// directory is read instead (zip_read_directory.cpp) unless the archive has
// no end record. Meeting the central directory (or the end record) ends the
// archive. Zip data inside a self-extracting executable ("MZ") is found by
// scanning for the first local header.
//
// Entry data is stored or deflated (raw deflate through zlib). Sizes and
// the CRC come from the local header, from a Zip64 extra block, or, when
// flag bit 3 says so, from the data descriptor after the data; that
// descriptor may carry its "PK\7\10" signature or not, and has 8-byte sizes
// when the local header had a Zip64 block. Mismatches are warnings after the
// data has been delivered; deflated data that grows past the size the local
// header gives stops there.
//
// The local header does not say what kind of file an entry is: a name
// ending in "/" is a directory (mode 0755), anything else a regular file
// (0644). Modes, symbolic links and the like live only in the central
// directory, after the data; a symbolic link comes out as a small file
// holding its target.
//
// Encrypted entries (flag bit 0) are never handed out as plain data: the
// data is skipped by its size with a warning, and an encrypted entry whose
// size follows the data cannot be stepped over at all.

#include "formats/zip/zip_read_private.h"

#include "core/core_endian.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

namespace {

namespace zl = detail::zip_layout;

constexpr size_t kUncompressedBufferSize = 32768;
// How far into an executable the bid looks for the first local header.
constexpr int64_t kSfxSearchLimit = 124000;
constexpr size_t kSfxWindow = 4096;

using detail::zip_read::kMaxSize;

} // namespace

static int zip_bid(struct kovo_read *);
static int zip_read_header(struct kovo_read *, struct kovo_entry *);
static int zip_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int zip_read_data_skip(struct kovo_read *);
static int zip_cleanup(struct kovo_read *);
static int zip_options(struct kovo_read *, const char *, const char *);

using detail::zip_read::base;
using detail::zip_read::zip_of;

// The method names of the forward pass's format names and messages.
static constexpr const char *kMethodNames[] = {
    "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
    "reduced-4",    "imploded",  "reserved",  "deflation",
};

static const char *method_name(unsigned method) {
  return method < sizeof(kMethodNames) / sizeof(kMethodNames[0]) ? kMethodNames[method] : "??";
}

// A look-ahead that came back empty: a read error keeps its own message;
// the end of the input gets `message`.
static int short_input(struct kovo_read *a, ssize_t avail, const char *message) {
  if (avail < 0) return KOVO_FATAL;
  kovo_set_error(base(a), 0, nullptr);
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", message);
  return KOVO_FATAL;
}

static constexpr kovo_read_format_ops zip_format_ops = {
    .name = "zip",
    .bid = zip_bid,
    .options = zip_options,
    .read_header = zip_read_header,
    .read_data = zip_read_data,
    .read_data_skip = zip_read_data_skip,
    .cleanup = zip_cleanup,
};

extern "C" int kovo_read_support_format_zip(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_zip");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *z = new (std::nothrow) zip;
  if (z == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate zip data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, zip_format_ops, z);
  if (r != KOVO_OK) delete z;
  // Registering twice is harmless; no slot left is the caller's failure.
  return r == KOVO_FATAL ? r : KOVO_OK;
}

// "streaming" reads in one forward pass even where the source can seek;
// "hdrcharset=NAME" names the character set of names that lack the UTF-8
// flag (code page 437 otherwise).
static int zip_options(struct kovo_read *a, const char *key, const char *val) {
  zip *const z = zip_of(a);
  const std::string_view k(key);
  if (k == "streaming") {
    z->force_streaming = val != nullptr;
    return KOVO_OK;
  }
  if (k == "hdrcharset") {
    if (z->iconv_valid) {
      iconv_close(z->cd_iconv);
      z->iconv_valid = false;
    }
    z->hdrcharset[0] = '\0';
    if (val == nullptr || *val == '\0') return KOVO_OK;
    if (std::strlen(val) >= sizeof(z->hdrcharset)) {
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "zip: hdrcharset name is too long");
      return KOVO_FATAL;
    }
    const iconv_t cd = iconv_open("UTF-8", val);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      if (errno == ENOMEM) return detail::out_of_memory(base(a));
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "zip: unknown hdrcharset \"%s\"", val);
      return KOVO_FATAL;
    }
    z->cd_iconv = cd;
    z->iconv_valid = true;
    std::snprintf(z->hdrcharset, sizeof(z->hdrcharset), "%s", val);
    return KOVO_OK;
  }
  return KOVO_WARN;
}

/* ---- bid ---------------------------------------------------------------- */

// Whether the two bytes after "PK" at `p` are `tag`.
static bool has_tag(const unsigned char *p, const unsigned char (&tag)[2]) {
  return p[2] == tag[0] && p[3] == tag[1];
}

static bool is_pk_marker(const unsigned char *p) {
  if (p[0] != 'P' || p[1] != 'K') return false;
  return has_tag(p, zl::kCentralTag) || has_tag(p, zl::kLocalTag) || has_tag(p, zl::kEndTag) ||
         has_tag(p, zl::kDescriptorTag) || has_tag(p, zl::kSpanTag);
}

static int zip_bid(struct kovo_read *a) {
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, 4, nullptr));
  if (p == nullptr) return -1;
  if (is_pk_marker(p)) return 30;
  if (p[0] != 'M' || p[1] != 'Z') {
    // Data of any kind before the first header (a script that unpacks
    // the rest): a seekable archive is known by its end record.
    if (!zip_of(a)->force_streaming && detail::read_can_seek(a) && detail::zip_read::has_end_record(a))
      return 20;
    return 0;
  }
  // A self-extractor: look for a local header of a deflated entry.
  int64_t offset = 0;
  while (offset < kSfxSearchLimit) {
    ssize_t avail = 0;
    const size_t want = static_cast<size_t>(offset) + kSfxWindow;
    auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, want, &avail));
    bool last = false;
    if (h == nullptr) {
      // Near the end of a short input: test what there is, once.
      if (avail <= offset + 10) return 0;
      h = static_cast<const unsigned char *>(detail::read_ahead(a, static_cast<size_t>(avail), &avail));
      if (h == nullptr) return 0;
      last = true;
    }
    // Only this window is searched, however much the source had at hand.
    const int64_t end = avail < offset + static_cast<int64_t>(kSfxWindow)
                            ? static_cast<int64_t>(avail)
                            : offset + static_cast<int64_t>(kSfxWindow);
    int64_t p2 = offset;
    for (; p2 + 9 < end; ++p2) {
      if (h[p2] == 'P' && h[p2 + 1] == 'K' && has_tag(h + p2, zl::kLocalTag) &&
          detail::le16dec(h + p2 + zl::local::kMethod) == zl::kMethodDeflate)
        return 30;
    }
    if (last) return 0;
    offset = p2;
  }
  return 0;
}

/* ---- header ------------------------------------------------------------- */

// Days from 1970-01-01 to the given day of the proleptic Gregorian
// calendar (month 1-12; any day count, so day 0 is the month's eve).
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + d - 1;
}

// The zone's offset from UTC at `t`, through localtime_r().
static bool utc_offset(time_t t, long *offset) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

// A DOS date and time is a local wall-clock time. Fields out of range
// carry over as mktime() would carry them (month 0 is the December before,
// day 0 the last day of the month before). The offsets in force half a
// day before and after give the candidate readings; one that the zone
// confirms is taken, the earlier of two (a wall time repeated when
// daylight saving ends), and in a gap the one before it. mktime() itself
// is not used: it re-reads the time zone on every call, which rewrites the
// C library's zone state while other threads read it.
time_t detail::zip_read::dos_time(uint32_t v) {
  const unsigned date = v >> 16, t = v & 0xffff;
  int64_t year = static_cast<int64_t>((date >> 9) & 0x7f) + 1980;
  int64_t month = static_cast<int64_t>((date >> 5) & 0x0f) - 1; // 0-based, may be -1..14
  year += month >= 0 ? month / 12 : -1;
  month = (month % 12 + 12) % 12;
  const int64_t wall = days_from_civil(year, month + 1, date & 0x1f) * 86400 +
                       static_cast<int64_t>((t >> 11) & 0x1f) * 3600 +
                       static_cast<int64_t>((t >> 5) & 0x3f) * 60 + static_cast<int64_t>((t << 1) & 0x3e);
  long before = 0, after = 0;
  if (!utc_offset(static_cast<time_t>(wall - 43200), &before) ||
      !utc_offset(static_cast<time_t>(wall + 43200), &after))
    return static_cast<time_t>(wall);
  const time_t first = static_cast<time_t>(wall - before);
  const time_t second = static_cast<time_t>(wall - after);
  long o = 0;
  const bool first_holds = utc_offset(first, &o) && o == before;
  const bool second_holds = utc_offset(second, &o) && o == after;
  if (first_holds && second_holds) return first < second ? first : second;
  if (second_holds && !first_holds) return second;
  return first;
}

// Walks the extra blocks. A block header needs 4 bytes and its data must
// lie inside the field; the first one that does not stops the walk.
int detail::zip_read::process_extra(struct kovo_read *a, zip *z, const unsigned char *p, size_t length) {
  size_t offset = 0;
  while (offset + zl::kExtraHeaderSize <= length) {
    const unsigned id = detail::le16dec(p + offset);
    const size_t d = detail::le16dec(p + offset + 2);
    offset += zl::kExtraHeaderSize;
    if (d > length - offset) break;
    const unsigned char *data = p + offset;
    switch (id) {
    case zl::kExtraZip64: {
      z->zip64 = true;
      uint64_t u = 0, c = 0;
      if (d >= 8) u = detail::le64dec(data);
      if (d >= 16) c = detail::le64dec(data + 8);
      if ((d >= 8 && u >= kMaxSize) || (d >= 16 && c >= kMaxSize)) {
        kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid Zip64 size");
        return KOVO_FATAL;
      }
      if (d >= 8) z->uncompressed_size = static_cast<int64_t>(u);
      if (d >= 16) z->compressed_size = static_cast<int64_t>(c);
      break;
    }
    case zl::kExtraTimestamp: {
      if (d < 1) break;
      const unsigned flags = data[0];
      size_t at = 1;
      static constexpr unsigned char kBits[] = {zl::kTimeModified, zl::kTimeAccessed, zl::kTimeChanged};
      time_t *const slots[] = {&z->mtime, &z->atime, &z->ctime};
      for (unsigned i = 0; i < 3; ++i) {
        if ((flags & kBits[i]) == 0) continue;
        if (at + 4 > d) break;
        *slots[i] = static_cast<time_t>(detail::le32dec(data + at));
        at += 4;
      }
      break;
    }
    case zl::kExtraUnixOld:
      if (d >= 2) z->uid = detail::le16dec(data);
      if (d >= 4) z->gid = detail::le16dec(data + 2);
      break;
    case zl::kExtraUnixNew: {
      // Version 1, then a sized user ID and a sized group ID (little-endian).
      if (d < 1 || data[0] != 1) break;
      size_t at = 1;
      uint64_t ids[2] = {0, 0};
      int got = 0;
      for (; got < 2; ++got) {
        if (at + 1 > d) break;
        const size_t n = data[at++];
        if (n > 8 || n > d - at) break;
        for (size_t i = n; i-- > 0;) ids[got] = (ids[got] << 8) | data[at + i];
        at += n;
      }
      if (got >= 1 && ids[0] <= 0xffffffffu) z->uid = static_cast<uid_t>(ids[0]);
      if (got >= 2 && ids[1] <= 0xffffffffu) z->gid = static_cast<gid_t>(ids[1]);
      break;
    }
    default:
      break;
    }
    offset += d;
  }
  return KOVO_OK;
}

static int read_local_file_header(struct kovo_read *a, zip *z, struct kovo_entry *entry) {
  static const char kTruncated[] = "Truncated ZIP file header";
  ssize_t avail = 0;
  const auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, zl::local::kSize, &avail));
  if (h == nullptr) return short_input(a, avail, kTruncated);
  z->version = h[zl::local::kVersion];
  z->flags = detail::le16dec(h + zl::local::kFlags);
  z->compression = detail::le16dec(h + zl::local::kMethod);
  z->compression_name = method_name(z->compression);
  z->mtime = detail::zip_read::dos_time(detail::le32dec(h + zl::local::kDosTime));
  z->crc32 = detail::le32dec(h + zl::local::kCrc);
  z->compressed_size = detail::le32dec(h + zl::local::kCompressedSize);
  z->uncompressed_size = detail::le32dec(h + zl::local::kUncompressedSize);
  z->filename_length = detail::le16dec(h + zl::local::kNameLength);
  z->extra_length = detail::le16dec(h + zl::local::kExtraLength);
  z->ctime = z->atime = 0;
  z->mode = 0;
  z->uid = 0;
  z->gid = 0;
  z->zip64 = false;
  detail::read_consume(a, zl::local::kSize);

  detail::string_empty(&z->pathname);
  if (z->filename_length > 0) {
    const auto *n = static_cast<const char *>(detail::read_ahead(a, z->filename_length, &avail));
    if (n == nullptr) return short_input(a, avail, kTruncated);
    detail::strncpy(&z->pathname, n, z->filename_length);
    if (!z->pathname.ok()) return detail::out_of_memory(base(a));
    detail::read_consume(a, z->filename_length);
  }
  const char *const path = z->pathname.c_str();
  // The name's bytes as they are, whatever the UTF-8 flag says: they are
  // what a file of that name is created with.
  kovo_entry_copy_pathname(entry, path);
  if (*path != '\0' && kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));

  // The real mode is only in the central directory. Files and directories
  // get the usual defaults, never world-writable ones: an extraction that
  // keeps archive permissions would otherwise leave everything open.
  const size_t plen = z->pathname.length;
  z->mode = plen > 0 && path[plen - 1] == '/' ? (KOVO_FILETYPE_DIR | 0755) : (KOVO_FILETYPE_REG | 0644);

  if (detail::read_check_limit(a, KOVO_LIMIT_METADATA, z->extra_length) != KOVO_OK) return KOVO_FATAL;
  if (z->extra_length > 0) {
    const auto *e = static_cast<const unsigned char *>(detail::read_ahead(a, z->extra_length, &avail));
    if (e == nullptr) return short_input(a, avail, kTruncated);
    const int r = detail::zip_read::process_extra(a, z, e, z->extra_length);
    if (r != KOVO_OK) return r;
    detail::read_consume(a, z->extra_length);
  }

  kovo_entry_set_mode(entry, z->mode);
  kovo_entry_set_uid(entry, z->uid);
  kovo_entry_set_gid(entry, z->gid);
  kovo_entry_set_mtime(entry, z->mtime, 0);
  kovo_entry_set_ctime(entry, z->ctime, 0);
  kovo_entry_set_atime(entry, z->atime, 0);
  const bool at_end = (z->flags & zl::kFlagLengthAtEnd) != 0;
  // Writers that put the sizes after the data usually know the
  // uncompressed size in advance and leave it here; a zero says nothing.
  if (!at_end || z->uncompressed_size > 0) kovo_entry_set_size(entry, z->uncompressed_size);

  z->entry_bytes_remaining = z->compressed_size;
  z->entry_offset = 0;
  if (!at_end && z->compressed_size <= 0) z->end_of_entry = true;

  std::snprintf(z->format_name, sizeof(z->format_name), "ZIP %u.%u (%s)", z->version / 10, z->version % 10,
                z->compression_name);
  a->archive.kovo_format_name = z->format_name;
  return KOVO_OK;
}

// Skips a self-extractor's executable up to the first local header. The
// scan steps by how far the byte under the header's fourth position lets
// a signature start.
static int skip_executable(struct kovo_read *a, ssize_t *avail) {
  for (;;) {
    const auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, 4, avail));
    if (h == nullptr) return short_input(a, *avail, "Truncated ZIP file header");
    size_t p = 0;
    const size_t n = static_cast<size_t>(*avail);
    while (p + 4 <= n) {
      const unsigned char c = h[p + 3];
      if (h[p] == 'P' && h[p + 1] == 'K' && has_tag(h + p, zl::kLocalTag)) {
        detail::read_consume(a, static_cast<int64_t>(p));
        return KOVO_OK;
      }
      p += c == zl::kLocalTag[0] ? 1 : c == 'K' ? 2 : c == 'P' ? 3 : 4;
    }
    // The bytes passed hold no signature start; the few after them may.
    detail::read_consume(a, static_cast<int64_t>(p));
  }
}

static int zip_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  zip *const z = zip_of(a);
  a->archive.kovo_format = KOVO_FORMAT_ZIP;
  if (a->archive.kovo_format_name == nullptr) a->archive.kovo_format_name = "ZIP";
  if (!z->started) {
    z->started = true;
    if (!z->force_streaming && detail::read_can_seek(a)) {
      const int r = detail::zip_read::load_directory(a, z);
      if (r == KOVO_OK)
        z->seekable = true;
      else if (r != KOVO_EOF)
        return r;
    }
  }
  if (z->seekable) return detail::zip_read::directory_header(a, z, entry);
  z->decompress_init = false;
  z->end_of_entry = false;
  z->pending_status = KOVO_OK;
  z->descriptor_pending = false;
  z->entry_compressed_bytes_read = 0;
  z->entry_uncompressed_bytes_read = 0;
  z->entry_crc32 = crc32(0, nullptr, 0);

  ssize_t avail = 0;
  auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, 4, &avail));
  if (h == nullptr) return short_input(a, avail, "Truncated ZIP file header");

  if (h[0] == 'M' && h[1] == 'Z') {
    if (skip_executable(a, &avail) != KOVO_OK) return KOVO_FATAL;
    h = static_cast<const unsigned char *>(detail::read_ahead(a, 4, &avail));
    if (h == nullptr) return short_input(a, avail, "Truncated ZIP file header");
  }

  if (h[0] != 'P' || h[1] != 'K') {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Bad ZIP file");
    return KOVO_FATAL;
  }
  if (has_tag(h, zl::kSpanTag)) {
    detail::read_consume(a, 4);
    h = static_cast<const unsigned char *>(detail::read_ahead(a, 4, &avail));
    if (h == nullptr) return short_input(a, avail, "Truncated ZIP file header");
    if (h[0] != 'P' || h[1] != 'K') {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Bad ZIP file");
      return KOVO_FATAL;
    }
  }
  if (has_tag(h, zl::kCentralTag) || has_tag(h, zl::kEndTag) || has_tag(h, zl::kZip64EndTag)) return KOVO_EOF;
  if (has_tag(h, zl::kLocalTag)) return read_local_file_header(a, z, entry);
  if (has_tag(h, zl::kDescriptorTag)) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Bad ZIP file: Unexpected end-of-entry record");
    return KOVO_FATAL;
  }
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Damaged ZIP file or unsupported format variant (%d,%d)",
                 static_cast<int>(static_cast<signed char>(h[2])),
                 static_cast<int>(static_cast<signed char>(h[3])));
  return KOVO_FATAL;
}

/* ---- data --------------------------------------------------------------- */

static int read_stored(struct kovo_read *a, zip *z, const void **buff, size_t *size, int64_t *offset) {
  if (z->entry_bytes_remaining <= 0) {
    z->end_of_entry = true;
    *buff = nullptr;
    *size = 0;
    *offset = z->entry_offset;
    return KOVO_OK;
  }
  ssize_t avail = 0;
  const void *p = detail::read_ahead(a, 1, &avail);
  if (p == nullptr) return short_input(a, avail, "Truncated ZIP file data");
  size_t n = static_cast<size_t>(avail);
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(z->entry_bytes_remaining))
    n = static_cast<size_t>(z->entry_bytes_remaining);
  detail::read_consume(a, static_cast<int64_t>(n));
  *buff = p;
  *size = n;
  *offset = z->entry_offset;
  z->entry_offset += static_cast<int64_t>(n);
  z->entry_bytes_remaining -= static_cast<int64_t>(n);
  z->entry_compressed_bytes_read += static_cast<int64_t>(n);
  z->entry_uncompressed_bytes_read += static_cast<int64_t>(n);
  if (z->entry_bytes_remaining == 0) z->end_of_entry = true;
  return KOVO_OK;
}

static int read_deflated(struct kovo_read *a, zip *z, const void **buff, size_t *size, int64_t *offset) {
  if (z->uncompressed_buffer == nullptr) {
    z->uncompressed_buffer.reset(new (std::nothrow) unsigned char[kUncompressedBufferSize]);
    if (z->uncompressed_buffer == nullptr) {
      kovo_set_error(base(a), ENOMEM, "No memory for ZIP decompression");
      return KOVO_FATAL;
    }
  }
  if (!z->decompress_init) {
    const int r = z->stream_valid ? inflateReset(&z->stream) : inflateInit2(&z->stream, -15);
    if (r != Z_OK) {
      kovo_set_error(base(a), r == Z_MEM_ERROR ? ENOMEM : KOVO_ERRNO_MISC,
                     "Can't initialize ZIP decompression.");
      return KOVO_FATAL;
    }
    z->stream_valid = true;
    z->decompress_init = true;
  }
  ssize_t avail = 0;
  const void *p = detail::read_ahead(a, 1, &avail);
  if (p == nullptr) return short_input(a, avail, "Truncated ZIP file body");
  const uInt in =
      avail > static_cast<ssize_t>(UINT32_MAX >> 1) ? (UINT32_MAX >> 1) : static_cast<uInt>(avail);
  z->stream.next_in = static_cast<Bytef *>(const_cast<void *>(p));
  z->stream.avail_in = in;
  z->stream.next_out = z->uncompressed_buffer.get();
  z->stream.avail_out = kUncompressedBufferSize;
  const int r = inflate(&z->stream, Z_NO_FLUSH);
  switch (r) {
  case Z_OK:
    break;
  case Z_STREAM_END:
    z->end_of_entry = true;
    break;
  case Z_MEM_ERROR:
    kovo_set_error(base(a), ENOMEM, "Out of memory for ZIP decompression");
    return KOVO_FATAL;
  default:
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "ZIP decompression failed (%d)", r);
    return KOVO_FATAL;
  }
  const int64_t used = static_cast<int64_t>(in - z->stream.avail_in);
  detail::read_consume(a, used);
  z->entry_bytes_remaining -= used;
  z->entry_compressed_bytes_read += used;
  const size_t produced = kUncompressedBufferSize - z->stream.avail_out;
  // Data that inflates past the size the local header gives is not
  // delivered (a small entry may hide a deflate bomb). The rest of its
  // compressed bytes are stepped over when the header gave their count.
  const bool size_known = (z->flags & zl::kFlagLengthAtEnd) == 0 || z->uncompressed_size > 0;
  if (size_known && static_cast<uint64_t>(z->entry_uncompressed_bytes_read) + produced >
                        static_cast<uint64_t>(z->uncompressed_size)) {
    *buff = nullptr;
    *size = 0;
    *offset = z->entry_offset;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                   "ZIP entry \"%s\" inflates past its declared size of %jd bytes", z->pathname.c_str(),
                   static_cast<intmax_t>(z->uncompressed_size));
    if ((z->flags & zl::kFlagLengthAtEnd) != 0) return KOVO_FATAL;
    if (z->entry_bytes_remaining > 0 && detail::read_skip(a, z->entry_bytes_remaining) < 0) return KOVO_FATAL;
    z->entry_bytes_remaining = 0;
    z->end_of_entry = true;
    return KOVO_FAILED;
  }
  *buff = z->uncompressed_buffer.get();
  *size = produced;
  *offset = z->entry_offset;
  z->entry_offset += static_cast<int64_t>(produced);
  z->entry_uncompressed_bytes_read += static_cast<int64_t>(produced);
  return KOVO_OK;
}

// Reads the data descriptor after an entry whose sizes follow its data:
// 4-byte CRC and sizes of 4 bytes (8 after a Zip64 local header), with or
// without the signature before them. When the first word equals the
// signature and could also be the CRC, the CRC computed over the data
// decides.
static int read_data_descriptor(struct kovo_read *a, zip *z) {
  static const char kTruncated[] = "Truncated ZIP end-of-file record";
  namespace dd = zl::descriptor;
  // The record without its signature: the CRC and the two sizes.
  const size_t fields = (z->zip64 ? dd::kSize64 : dd::kSize32) - dd::kCrc;
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, fields, &avail));
  if (p == nullptr) return short_input(a, avail, kTruncated);
  bool signature = detail::le32dec(p) == zl::kDescriptorSignature;
  if (signature && z->entry_crc32 == zl::kDescriptorSignature &&
      detail::le32dec(p + 4) != zl::kDescriptorSignature)
    signature = false;
  const size_t length = (signature ? dd::kCrc : 0) + fields;
  p = static_cast<const unsigned char *>(detail::read_ahead(a, length, &avail));
  if (p == nullptr) return short_input(a, avail, kTruncated);
  // The fields from the CRC on; their offsets count the signature.
  const unsigned char *d = p + (signature ? dd::kCrc : 0);
  z->crc32 = detail::le32dec(d);
  uint64_t c, u;
  if (z->zip64) {
    c = detail::le64dec(d + (dd::kCompressedSize - dd::kCrc));
    u = detail::le64dec(d + (dd::kUncompressedSize64 - dd::kCrc));
  } else {
    c = detail::le32dec(d + (dd::kCompressedSize - dd::kCrc));
    u = detail::le32dec(d + (dd::kUncompressedSize32 - dd::kCrc));
  }
  if (c >= kMaxSize || u >= kMaxSize) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid Zip64 size");
    return KOVO_FATAL;
  }
  z->compressed_size = static_cast<int64_t>(c);
  z->uncompressed_size = static_cast<int64_t>(u);
  detail::read_consume(a, static_cast<int64_t>(length));
  return KOVO_OK;
}

// At the end of an entry's data: the descriptor, when the sizes follow the
// data, then the checks, in this order. A mismatch is kept for the next
// call; only a descriptor that cannot be read fails here.
static int finish_entry(struct kovo_read *a, zip *z) {
  if ((z->flags & zl::kFlagLengthAtEnd) != 0) {
    const int d = read_data_descriptor(a, z);
    if (d != KOVO_OK) return d;
  }
  if (z->compressed_size != z->entry_compressed_bytes_read) {
    std::snprintf(z->pending_message, sizeof(z->pending_message), "ZIP compressed data is wrong size");
    z->pending_status = KOVO_WARN;
  } else if ((static_cast<uint64_t>(z->uncompressed_size) & 0xffffffffu) !=
             (static_cast<uint64_t>(z->entry_uncompressed_bytes_read) & 0xffffffffu)) {
    std::snprintf(z->pending_message, sizeof(z->pending_message), "ZIP uncompressed data is wrong size");
    z->pending_status = KOVO_WARN;
  } else if (z->crc32 != z->entry_crc32) {
    std::snprintf(z->pending_message, sizeof(z->pending_message), "ZIP bad CRC: 0x%lx should be 0x%lx",
                  z->entry_crc32, z->crc32);
    z->pending_status = KOVO_WARN;
  }
  return KOVO_OK;
}

static int zip_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  zip *const z = zip_of(a);
  if (z->seekable) return detail::zip_read::seek_read_data(a, z, buff, size, offset);
  kovo_set_error(base(a), 0, nullptr); // messages below describe this call only
  const bool at_end = (z->flags & zl::kFlagLengthAtEnd) != 0;
  if (z->end_of_entry) {
    *buff = nullptr;
    *size = 0;
    *offset = z->entry_uncompressed_bytes_read;
    if (z->descriptor_pending) {
      z->descriptor_pending = false;
      if (const int d = finish_entry(a, z); d != KOVO_OK) return d;
    }
    if (z->pending_status != KOVO_OK) {
      const int r = z->pending_status;
      z->pending_status = KOVO_OK;
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s", z->pending_message);
      return r;
    }
    return KOVO_EOF;
  }
  if ((z->flags & zl::kFlagEncrypted) != 0) {
    *buff = nullptr;
    *size = 0;
    *offset = 0;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Encrypted file is unsupported");
    if (at_end) return KOVO_FATAL;
    if (z->entry_bytes_remaining > 0 && detail::read_skip(a, z->entry_bytes_remaining) < 0) return KOVO_FATAL;
    z->entry_bytes_remaining = 0;
    z->end_of_entry = true;
    return KOVO_WARN;
  }
  int r;
  switch (z->compression) {
  case zl::kMethodStore:
    // A stored entry whose sizes follow it says nothing of its length
    // here; it is taken to have no data.
    r = read_stored(a, z, buff, size, offset);
    break;
  case zl::kMethodDeflate:
    r = read_deflated(a, z, buff, size, offset);
    break;
  default:
    *buff = nullptr;
    *size = 0;
    *offset = 0;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                   z->compression_name);
    return at_end ? KOVO_FATAL : KOVO_WARN;
  }
  if (r != KOVO_OK) return r;
  if (*size > 0)
    z->entry_crc32 = crc32(z->entry_crc32, static_cast<const Bytef *>(*buff), static_cast<uInt>(*size));

  const bool regular = (z->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_REG;
  if (z->end_of_entry) {
    if (at_end && regular && z->compression == zl::kMethodStore && *size > 0) {
      z->descriptor_pending = true;
    } else if (const int d = finish_entry(a, z); d != KOVO_OK) {
      return d;
    }
  }
  if (!regular) {
    // A directory's data is not delivered; a mismatch is reported at once.
    *buff = nullptr;
    *size = 0;
    if (z->end_of_entry && z->pending_status != KOVO_OK) return zip_read_data(a, buff, size, offset);
    return KOVO_EOF;
  }
  return KOVO_OK;
}

static int zip_read_data_skip(struct kovo_read *a) {
  zip *const z = zip_of(a);
  // The next header seeks to its own record: nothing is read here.
  if (z->seekable) {
    detail::zip_read::seek_reset(z);
    return KOVO_OK;
  }
  if (z->end_of_entry) {
    z->pending_status = KOVO_OK;
    if (z->descriptor_pending) {
      z->descriptor_pending = false;
      return finish_entry(a, z);
    }
    return KOVO_OK;
  }
  if ((z->flags & zl::kFlagLengthAtEnd) != 0 && (z->flags & zl::kFlagEncrypted) == 0) {
    const void *buff;
    size_t size;
    int64_t offset;
    int r;
    // A directory's blocks come back as KOVO_EOF before its end.
    do {
      r = zip_read_data(a, &buff, &size, &offset);
    } while ((r == KOVO_OK || r == KOVO_EOF) && !z->end_of_entry);
    if (r != KOVO_OK && r != KOVO_EOF && r != KOVO_WARN) return r;
    if (z->descriptor_pending) {
      z->descriptor_pending = false;
      if (const int d = finish_entry(a, z); d != KOVO_OK) return d;
    }
    // A mismatch in data nobody asked for is not this call's failure: the
    // next header follows either way.
    z->pending_status = KOVO_OK;
    return KOVO_OK;
  }
  if ((z->flags & zl::kFlagLengthAtEnd) != 0) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Encrypted file is unsupported");
    return KOVO_FATAL;
  }
  if (z->entry_bytes_remaining > 0 && detail::read_skip(a, z->entry_bytes_remaining) < 0) return KOVO_FATAL;
  z->entry_bytes_remaining = 0;
  z->end_of_entry = true;
  return KOVO_OK;
}

static int zip_cleanup(struct kovo_read *a) {
  delete zip_of(a);
  a->format->data = nullptr;
  return KOVO_OK;
}
