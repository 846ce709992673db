// zip writer, one forward pass and no seeking: each entry is a local file
// header whose CRC and compressed size are left to a data descriptor after
// the data (flag bit 3), the data stored or raw-deflated, and the
// descriptor. Closing the archive writes the central directory and the end
// record from a copy of every entry kept until then.
//
// Zip64: an entry that may reach 4 GiB (its size, or what deflate may make
// of it) gets a Zip64 block in its local header and a descriptor with 8-byte
// sizes; a central record whose size or header offset does not fit 32 bits
// carries those in a Zip64 block; more than 65,535 entries, or a directory
// beyond 4 GiB, add the Zip64 end record and its locator. Nothing is
// truncated in silence.
//
// Data the caller declared but did not write is filled with zeros when the
// entry is finished, through the same compression, so the recorded sizes
// and CRC always describe the bytes in the archive.
//
// Turning an entry's data into archive bytes is the work of
// `entry_encoder`, which knows nothing of the writer handle: it takes data,
// keeps the CRC and both counts, and hands its output to a sink. Entries
// could therefore be compressed elsewhere (on another thread, into memory)
// and their output spliced in after their headers, in order; the local
// header never depends on the compressed bytes.
//
// DOS dates cover 1980 to 2107; a time outside is written as the nearest
// end of that range, while the extended-timestamp block keeps the time
// itself (seconds since the epoch, 32 bits).

#include "kovo_write_private.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "kovo.h"
#include "kovo_endian.h"

namespace {

constexpr unsigned kCompressionStore = 0;
constexpr unsigned kCompressionDeflate = 8;
constexpr size_t kBufferSize = 65536;

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64EndRecordSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kLocalExtraSize = 25;   // UT with three times, Ux with ids
constexpr size_t kCentralExtraSize = 13; // UT with the modification time, empty Ux
constexpr size_t kLocalZip64ExtraSize = 20;

constexpr uint16_t kFlagLengthAtEnd = 0x0008;
constexpr uint16_t kVersionDefault = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kVersionMadeBy = 788;  // Unix, 2.0
constexpr uint32_t kMax32 = 0xffffffffu;
constexpr uint32_t kMax16 = 0xffffu;

// CRC-32 of data in which whole pages of zeros (the holes of sparse files)
// are common: such a page is folded in by zlib's combine operation with the
// CRC of a zero page, a few dozen operations instead of 4 KiB of table
// lookups. The page constants are computed once and never change.
constexpr size_t kZeroPage = 4096;

struct zero_page_crc {
  uLong crc;
  uLong op;
};

const zero_page_crc &zero_page() {
  static const zero_page_crc z = [] {
    static const unsigned char zeros[kZeroPage] = {};
    return zero_page_crc{crc32(0, zeros, kZeroPage), crc32_combine_gen(kZeroPage)};
  }();
  return z;
}

bool is_zero_page(const unsigned char *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if (w != 0)
    return false;
  uint64_t acc = 0;
  for (size_t i = sizeof w; i < kZeroPage; i += sizeof w) {
    std::memcpy(&w, p + i, sizeof w);
    acc |= w;
  }
  return acc == 0;
}

uLong crc_update(uLong crc, const unsigned char *p, size_t n) {
  const zero_page_crc &zp = zero_page();
  while (n >= kZeroPage) {
    crc = is_zero_page(p) ? crc32_combine_op(crc, zp.crc, zp.op) : crc32_z(crc, p, kZeroPage);
    p += kZeroPage;
    n -= kZeroPage;
  }
  return n > 0 ? crc32_z(crc, p, n) : crc;
}

// The output of an encoder goes here: KOVO_OK or a failure status.
struct sink {
  void *context;
  int (*write)(void *context, const void *buff, size_t length);
};

// Compresses (or stores) one entry's data and keeps its CRC-32 and the
// byte counts on both sides.
class entry_encoder {
 public:
  ~entry_encoder() { end(); }

  bool allocate() {
    buffer_.reset(new (std::nothrow) unsigned char[kBufferSize]);
    return buffer_ != nullptr;
  }

  // Starts an entry; for deflate, Z_OK or zlib's failure.
  int begin(unsigned method) {
    end();
    method_ = method;
    crc_ = crc32(0, nullptr, 0);
    in_ = out_ = 0;
    if (method_ != kCompressionDeflate)
      return Z_OK;
    std::memset(&stream_, 0, sizeof(stream_));
    const int r = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                               Z_DEFAULT_STRATEGY);
    if (r == Z_OK)
      stream_valid_ = true;
    return r;
  }

  // The most bytes `n` bytes of data can become (after begin).
  uint64_t bound(uint64_t n) {
    if (method_ != kCompressionDeflate)
      return n;
    return deflateBound(&stream_, static_cast<uLong>(n));
  }

  int feed(const void *data, size_t n, const sink &out) {
    crc_ = crc_update(crc_, static_cast<const unsigned char *>(data), n);
    in_ += n;
    if (method_ == kCompressionStore) {
      out_ += n;
      return n > 0 ? out.write(out.context, data, n) : KOVO_OK;
    }
    const auto *p = static_cast<const Bytef *>(data);
    while (n > 0) {
      const uInt chunk = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
      stream_.next_in = const_cast<Bytef *>(p);
      stream_.avail_in = chunk;
      while (stream_.avail_in > 0) {
        if (const int r = run(Z_NO_FLUSH, out); r != KOVO_OK)
          return r;
      }
      p += chunk;
      n -= chunk;
    }
    return KOVO_OK;
  }

  // Ends the data: flushes the deflate stream and writes what it held.
  int finish(const sink &out) {
    if (method_ != kCompressionDeflate)
      return KOVO_OK;
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    int r;
    do {
      r = run(Z_FINISH, out);
    } while (r == KOVO_RETRY);
    end();
    return r;
  }

  void end() {
    if (stream_valid_)
      deflateEnd(&stream_);
    stream_valid_ = false;
  }

  uint32_t crc() const { return static_cast<uint32_t>(crc_); }
  uint64_t bytes_in() const { return in_; }
  uint64_t bytes_out() const { return out_; }

 private:
  // One deflate call into the empty buffer; a full buffer is written out at
  // once. With Z_FINISH, KOVO_RETRY until the stream has ended.
  int run(int flush, const sink &out) {
    stream_.next_out = buffer_.get();
    stream_.avail_out = kBufferSize;
    const int r = deflate(&stream_, flush);
    if (r == Z_STREAM_ERROR)
      return KOVO_FATAL;
    const size_t produced = kBufferSize - stream_.avail_out;
    if (produced > 0) {
      out_ += produced;
      if (const int w = out.write(out.context, buffer_.get(), produced); w != KOVO_OK)
        return w;
    }
    if (flush == Z_FINISH && r != Z_STREAM_END)
      return KOVO_RETRY;
    return KOVO_OK;
  }

  unsigned method_ = kCompressionStore;
  uLong crc_ = 0;
  uint64_t in_ = 0;
  uint64_t out_ = 0;
  z_stream stream_{};
  bool stream_valid_ = false;
  std::unique_ptr<unsigned char[]> buffer_;
};

struct entry_deleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};

struct zip_file_header_link {
  zip_file_header_link *next = nullptr;
  std::unique_ptr<kovo_entry, entry_deleter> entry;
  uint64_t offset = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  unsigned compression = kCompressionStore;
  bool zip64 = false;  // the local header and descriptor use Zip64
};

struct zip {
  ~zip() {
    while (central_directory != nullptr) {
      zip_file_header_link *const n = central_directory->next;
      delete central_directory;
      central_directory = n;
    }
  }

  unsigned char data_descriptor[24] = {};
  zip_file_header_link *central_directory = nullptr;
  zip_file_header_link *central_directory_end = nullptr;
  uint64_t entries = 0;
  uint64_t written_bytes = 0;
  uint64_t remaining_data_bytes = 0;
  unsigned compression = kCompressionDeflate;
  zip_file_header_link *current = nullptr;  // the entry being written, if any
  entry_encoder encoder;
};

}  // namespace

static zip *zip_state(struct kovo_write *a) { return static_cast<zip *>(a->format_data); }

// Writes through the compression stage and counts the bytes.
static int archive_write(struct kovo_write *a, const void *buff, size_t length) {
  const int r = a->compressor.write(a, buff, length);
  if (r == KOVO_OK)
    zip_state(a)->written_bytes += length;
  return r;
}

static int sink_write(void *context, const void *buff, size_t length) {
  return archive_write(static_cast<kovo_write *>(context), buff, length);
}

// The path as written: a directory's gets a trailing "/".
static std::string_view entry_path(kovo_entry *entry, kovo_string *storage) {
  const char *p = kovo_entry_pathname(entry);
  std::string_view path = p != nullptr ? p : "";
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR && !path.empty() && path.back() != '/') {
    __kovo_strncpy(storage, path.data(), path.size());
    __kovo_strappend_char(storage, '/');
    path = std::string_view(storage->s, storage->length);
  }
  return path;
}

// DOS date (high half) and time (low half) of `t` in local time, clamped
// to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
static uint32_t dos_time(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr)
    return (1u << 5 | 1u) << 16;
  const int year = tm.tm_year + 1900;
  if (year < 1980)
    return (1u << 5 | 1u) << 16;
  if (year > 2107)
    return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  const uint32_t date = static_cast<uint32_t>(year - 1980) << 9 |
                        static_cast<uint32_t>(tm.tm_mon + 1) << 5 | static_cast<uint32_t>(tm.tm_mday);
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  const uint32_t tod = static_cast<uint32_t>(tm.tm_hour) << 11 |
                       static_cast<uint32_t>(tm.tm_min) << 5 | static_cast<uint32_t>(sec / 2);
  return date << 16 | tod;
}

static uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

static int zip_options(struct kovo_write *a, const char *key, const char *value) {
  zip *const z = zip_state(a);
  if (std::strcmp(key, "compression") == 0 && value != nullptr) {
    if (std::strcmp(value, "deflate") == 0) {
      z->compression = kCompressionDeflate;
      return KOVO_OK;
    }
    if (std::strcmp(value, "store") == 0) {
      z->compression = kCompressionStore;
      return KOVO_OK;
    }
  }
  return KOVO_WARN;
}

static int zip_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  zip *const z = zip_state(a);
  z->current = nullptr;
  z->remaining_data_bytes = 0;
  const auto type = kovo_entry_filetype(entry);
  if (type != KOVO_FILETYPE_REG && type != KOVO_FILETYPE_DIR) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Filetype not supported");
    return KOVO_FAILED;
  }
  if (type == KOVO_FILETYPE_DIR)
    kovo_entry_set_size(entry, 0);
  const int64_t declared = kovo_entry_size(entry);
  const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;

  const char *p = kovo_entry_pathname(entry);
  if (p == nullptr || *p == '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FATAL;
  }

  auto node = std::unique_ptr<zip_file_header_link>(new (std::nothrow) zip_file_header_link);
  if (node != nullptr)
    node->entry.reset(kovo_entry_clone(entry));
  if (node == nullptr || node->entry == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return KOVO_FATAL;
  }
  node->offset = z->written_bytes;
  node->compression = z->compression;
  node->uncompressed_size = size;

  if (z->encoder.begin(node->compression) != Z_OK) {
    kovo_set_error(&a->archive, ENOMEM, "Can't init deflate compressor");
    return KOVO_FATAL;
  }
  node->zip64 = z->encoder.bound(size) >= kMax32;

  kovo_string path_storage{};
  const std::string_view path = entry_path(node->entry.get(), &path_storage);
  if (path.size() > kMax16) {
    __kovo_string_free(&path_storage);
    z->encoder.end();
    kovo_set_error(&a->archive, ENAMETOOLONG, "Pathname too long for zip");
    return KOVO_FAILED;
  }

  unsigned char h[kLocalHeaderSize];
  __kovo_le32enc(h, 0x04034b50u);
  __kovo_le16enc(h + 4, node->zip64 ? kVersionZip64 : kVersionDefault);
  __kovo_le16enc(h + 6, kFlagLengthAtEnd);
  __kovo_le16enc(h + 8, static_cast<uint16_t>(node->compression));
  __kovo_le32enc(h + 10, dos_time(kovo_entry_mtime(entry)));
  __kovo_le32enc(h + 14, 0);
  const uint32_t size32 = node->zip64 ? kMax32 : static_cast<uint32_t>(size);
  __kovo_le32enc(h + 18, node->compression == kCompressionStore ? size32 : (node->zip64 ? kMax32 : 0));
  __kovo_le32enc(h + 22, size32);
  __kovo_le16enc(h + 26, static_cast<uint16_t>(path.size()));
  const size_t extra_size = kLocalExtraSize + (node->zip64 ? kLocalZip64ExtraSize : 0);
  __kovo_le16enc(h + 28, static_cast<uint16_t>(extra_size));

  unsigned char e[kLocalExtraSize + kLocalZip64ExtraSize];
  __kovo_le16enc(e, 0x5455);
  __kovo_le16enc(e + 2, 13);
  e[4] = 0x07;
  __kovo_le32enc(e + 5, low32(kovo_entry_mtime(entry)));
  __kovo_le32enc(e + 9, low32(kovo_entry_atime(entry)));
  __kovo_le32enc(e + 13, low32(kovo_entry_ctime(entry)));
  __kovo_le16enc(e + 17, 0x7855);
  __kovo_le16enc(e + 19, 4);
  __kovo_le16enc(e + 21, static_cast<uint16_t>(kovo_entry_uid(entry)));
  __kovo_le16enc(e + 23, static_cast<uint16_t>(kovo_entry_gid(entry)));
  if (node->zip64) {
    __kovo_le16enc(e + 25, 0x0001);
    __kovo_le16enc(e + 27, 16);
    __kovo_le64enc(e + 29, size);
    __kovo_le64enc(e + 37, node->compression == kCompressionStore ? size : 0);
  }

  zip_file_header_link *const n = node.release();
  if (z->central_directory_end != nullptr)
    z->central_directory_end->next = n;
  else
    z->central_directory = n;
  z->central_directory_end = n;
  ++z->entries;

  const bool ok = archive_write(a, h, sizeof(h)) == KOVO_OK &&
                  archive_write(a, path.data(), path.size()) == KOVO_OK &&
                  archive_write(a, e, extra_size) == KOVO_OK;
  __kovo_string_free(&path_storage);
  if (!ok) {
    z->encoder.end();
    return KOVO_FATAL;
  }
  z->current = n;
  z->remaining_data_bytes = size;
  return KOVO_OK;
}

static ssize_t zip_write_data(struct kovo_write *a, const void *buff, size_t size) {
  zip *const z = zip_state(a);
  if (z->current == nullptr)
    return 0;
  if (static_cast<uint64_t>(size) > z->remaining_data_bytes)
    size = static_cast<size_t>(z->remaining_data_bytes);
  if (size == 0)
    return 0;
  if (z->current->compression != kCompressionStore && z->current->compression != kCompressionDeflate) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid ZIP compression type");
    return KOVO_FATAL;
  }
  const int r = z->encoder.feed(buff, size, sink{a, sink_write});
  if (r != KOVO_OK)
    return r;
  z->remaining_data_bytes -= size;
  return static_cast<ssize_t>(size);
}

static int zip_finish_entry(struct kovo_write *a) {
  zip *const z = zip_state(a);
  zip_file_header_link *const n = z->current;
  if (n == nullptr)
    return KOVO_OK;
  z->current = nullptr;
  const sink out{a, sink_write};
  // Declared data that never came: zeros, compressed like the rest.
  while (z->remaining_data_bytes > 0) {
    const size_t k = z->remaining_data_bytes < a->null_length
                         ? static_cast<size_t>(z->remaining_data_bytes)
                         : a->null_length;
    if (const int r = z->encoder.feed(a->nulls, k, out); r != KOVO_OK) {
      z->encoder.end();
      return KOVO_FATAL;
    }
    z->remaining_data_bytes -= k;
  }
  if (z->encoder.finish(out) != KOVO_OK)
    return KOVO_FATAL;
  n->crc32 = z->encoder.crc();
  n->compressed_size = z->encoder.bytes_out();
  n->uncompressed_size = z->encoder.bytes_in();

  unsigned char *const d = z->data_descriptor;
  __kovo_le32enc(d + 4, n->crc32);
  size_t length = 16;
  if (n->zip64) {
    __kovo_le64enc(d + 8, n->compressed_size);
    __kovo_le64enc(d + 16, n->uncompressed_size);
    length = 24;
  } else {
    __kovo_le32enc(d + 8, static_cast<uint32_t>(n->compressed_size));
    __kovo_le32enc(d + 12, static_cast<uint32_t>(n->uncompressed_size));
  }
  return archive_write(a, d, length) == KOVO_OK ? KOVO_OK : KOVO_FATAL;
}

static int write_central_record(struct kovo_write *a, zip_file_header_link *n) {
  kovo_entry *const entry = n->entry.get();
  kovo_string path_storage{};
  const std::string_view path = entry_path(entry, &path_storage);

  // Zip64 block: the fields that do not fit, in their fixed order.
  unsigned char z64[4 + 24];
  size_t z64_length = 0;
  const bool big_u = n->uncompressed_size >= kMax32;
  const bool big_c = n->compressed_size >= kMax32;
  const bool big_o = n->offset >= kMax32;
  if (big_u || big_c || big_o) {
    z64_length = 4;
    if (big_u) {
      __kovo_le64enc(z64 + z64_length, n->uncompressed_size);
      z64_length += 8;
    }
    if (big_c) {
      __kovo_le64enc(z64 + z64_length, n->compressed_size);
      z64_length += 8;
    }
    if (big_o) {
      __kovo_le64enc(z64 + z64_length, n->offset);
      z64_length += 8;
    }
    __kovo_le16enc(z64, 0x0001);
    __kovo_le16enc(z64 + 2, static_cast<uint16_t>(z64_length - 4));
  }
  const bool zip64 = n->zip64 || z64_length > 0;

  unsigned char h[kCentralHeaderSize];
  __kovo_le32enc(h, 0x02014b50u);
  __kovo_le16enc(h + 4, zip64 ? (kVersionMadeBy & 0xff00) | kVersionZip64 : kVersionMadeBy);
  __kovo_le16enc(h + 6, zip64 ? kVersionZip64 : kVersionDefault);
  __kovo_le16enc(h + 8, kFlagLengthAtEnd);
  __kovo_le16enc(h + 10, static_cast<uint16_t>(n->compression));
  __kovo_le32enc(h + 12, dos_time(kovo_entry_mtime(entry)));
  __kovo_le32enc(h + 16, n->crc32);
  __kovo_le32enc(h + 20, big_c ? kMax32 : static_cast<uint32_t>(n->compressed_size));
  __kovo_le32enc(h + 24, big_u ? kMax32 : static_cast<uint32_t>(n->uncompressed_size));
  __kovo_le16enc(h + 28, static_cast<uint16_t>(path.size()));
  __kovo_le16enc(h + 30, static_cast<uint16_t>(kCentralExtraSize + z64_length));
  __kovo_le16enc(h + 32, 0);
  __kovo_le16enc(h + 34, 0);
  __kovo_le16enc(h + 36, 0);
  __kovo_le32enc(h + 38, static_cast<uint32_t>(kovo_entry_mode(entry) & 0xffff) << 16);
  __kovo_le32enc(h + 42, big_o ? kMax32 : static_cast<uint32_t>(n->offset));

  unsigned char e[kCentralExtraSize];
  __kovo_le16enc(e, 0x5455);
  __kovo_le16enc(e + 2, 5);
  e[4] = 0x07;
  __kovo_le32enc(e + 5, low32(kovo_entry_mtime(entry)));
  __kovo_le16enc(e + 9, 0x7855);
  __kovo_le16enc(e + 11, 0);

  const bool ok = archive_write(a, h, sizeof(h)) == KOVO_OK &&
                  archive_write(a, path.data(), path.size()) == KOVO_OK &&
                  archive_write(a, e, sizeof(e)) == KOVO_OK &&
                  (z64_length == 0 || archive_write(a, z64, z64_length) == KOVO_OK);
  __kovo_string_free(&path_storage);
  return ok ? KOVO_OK : KOVO_FATAL;
}

static int zip_finish(struct kovo_write *a) {
  if (a->compressor.write == nullptr)
    return KOVO_OK;
  zip *const z = zip_state(a);
  const uint64_t start = z->written_bytes;
  for (zip_file_header_link *n = z->central_directory; n != nullptr; n = n->next) {
    if (write_central_record(a, n) != KOVO_OK)
      return KOVO_FATAL;
  }
  const uint64_t cd_size = z->written_bytes - start;
  const bool zip64 = z->entries > kMax16 || cd_size >= kMax32 || start >= kMax32;
  if (zip64) {
    const uint64_t record = z->written_bytes;
    unsigned char r[kZip64EndRecordSize];
    __kovo_le32enc(r, 0x06064b50u);
    __kovo_le64enc(r + 4, kZip64EndRecordSize - 12);
    __kovo_le16enc(r + 12, (kVersionMadeBy & 0xff00) | kVersionZip64);
    __kovo_le16enc(r + 14, kVersionZip64);
    __kovo_le32enc(r + 16, 0);
    __kovo_le32enc(r + 20, 0);
    __kovo_le64enc(r + 24, z->entries);
    __kovo_le64enc(r + 32, z->entries);
    __kovo_le64enc(r + 40, cd_size);
    __kovo_le64enc(r + 48, start);
    unsigned char l[kZip64LocatorSize];
    __kovo_le32enc(l, 0x07064b50u);
    __kovo_le32enc(l + 4, 0);
    __kovo_le64enc(l + 8, record);
    __kovo_le32enc(l + 16, 1);
    if (archive_write(a, r, sizeof(r)) != KOVO_OK || archive_write(a, l, sizeof(l)) != KOVO_OK)
      return KOVO_FATAL;
  }
  unsigned char end[kEndRecordSize];
  const uint16_t count = z->entries > kMax16 ? kMax16 : static_cast<uint16_t>(z->entries);
  __kovo_le32enc(end, 0x06054b50u);
  __kovo_le16enc(end + 4, 0);
  __kovo_le16enc(end + 6, 0);
  __kovo_le16enc(end + 8, count);
  __kovo_le16enc(end + 10, count);
  __kovo_le32enc(end + 12, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
  __kovo_le32enc(end + 16, start >= kMax32 ? kMax32 : static_cast<uint32_t>(start));
  __kovo_le16enc(end + 20, 0);
  return archive_write(a, end, sizeof(end)) == KOVO_OK ? KOVO_OK : KOVO_FATAL;
}

static int zip_destroy(struct kovo_write *a) {
  delete zip_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

extern "C" int kovo_write_set_format_zip(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  __kovo_write_release_format(a);
  auto *z = new (std::nothrow) zip;
  if (z == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate zip data");
    return KOVO_FATAL;
  }
  if (!z->encoder.allocate()) {
    delete z;
    kovo_set_error(_a, ENOMEM, "Can't allocate compression buffer");
    return KOVO_FATAL;
  }
  __kovo_le32enc(z->data_descriptor, 0x08074b50u);
  a->format_data = z;
  a->pad_uncompressed = 0;
  a->format_name = "zip";
  a->format_options = zip_options;
  a->format_write_header = zip_write_header;
  a->format_write_data = zip_write_data;
  a->format_finish_entry = zip_finish_entry;
  a->format_finish = zip_finish;
  a->format_destroy = zip_destroy;
  _a->kovo_format = KOVO_FORMAT_ZIP;
  _a->kovo_format_name = "ZIP";
  return KOVO_OK;
}
