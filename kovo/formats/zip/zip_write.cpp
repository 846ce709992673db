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
// Entries are compressed on worker threads and written in order. An
// entry's data is cut into blocks of 128 KiB; each block is raw-deflated
// on its own after the 32 KiB of the entry before it, ending with a sync
// flush, the last finishing the entry's stream, and the CRC-32 is joined
// from the blocks' CRCs. Stored entries and directories go through the
// same queue (the worker only takes the CRC) so that output stays in
// order. The caller's thread writes each finished block: before an
// entry's first one its local header (which never depends on the
// compressed bytes, so no seeking is needed), after its last one the data
// descriptor. The bytes depend only on the data, never on the thread
// count. bzip2, LZMA, zstd and xz make one stream per entry
// (zip_write_methods.h): their blocks go to the workers one entry block at
// a time, so small entries still spread over the workers. A failure, of a
// worker or of the client, stops every worker and makes every later call
// fail with its message.
//
// Options: "compression" (store, deflate, bzip2, lzma, zstd or xz; default
// deflate), "compression-level" (the method's own range; default each
// method's usual level), "encryption" (zipcrypt for the traditional
// cipher, aes128, aes192 or aes256 for WinZip AES; the passphrase is the
// writer's), "comment" (the archive comment), "threads" (default: the
// processors the process may use; 1 does the same work on the caller's
// thread and starts none).
//
// Encryption happens on the caller's thread as each block is written.
// Every entry but a directory is encrypted. Traditional encryption's
// 12-byte header ends in the high byte of the DOS time, as it must when the
// CRC follows the data. AES entries are AE-2 (no CRC) when they hold less
// than 20 bytes, whose CRC would give them away, and when bzip2 checks
// them itself; the rest are AE-1 and keep the CRC.
//
// Unix modes and file types go in the high half of the external
// attributes; a symbolic link is stored as its target, with S_IFLNK in the
// mode. A name with bytes outside ASCII is written in UTF-8 with flag bit
// 11 when it can be had in UTF-8; else its bytes go as they are, unflagged.
//
// DOS dates cover 1980 to 2107; a time outside is written as the nearest
// end of that range, while the extended-timestamp block keeps the time
// itself (seconds since the epoch, 32 bits).

#include "write/write_private.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "kovo.h"
#include "core/core.h"
#include "core/core_endian.h"
#include "core/core_pool.h"
#include "core/core_raii.h"
#include "filters/write/deflate_blocks.h"
#include "formats/zip/zip_crypto.h"
#include "formats/zip/zip_layout.h"
#include "formats/zip/zip_write_methods.h"
#include "write/write_blocks.h"

namespace {

namespace zl = detail::zip_layout;
namespace zc = detail::zip_crypto;
namespace zw = detail::zip_write;

constexpr unsigned kCompressionStore = zl::kMethodStore;
constexpr unsigned kCompressionDeflate = zl::kMethodDeflate;
constexpr size_t kBlockSize = 128 * 1024; // input of one job
constexpr size_t kWindow = 32 * 1024;     // a deflate block's dictionary

// The extra fields this writer makes.
constexpr size_t kLocalExtraSize = 25;   // UT with three times, Ux with ids
constexpr size_t kCentralExtraSize = 13; // UT with the modification time, empty Ux
constexpr size_t kLocalZip64ExtraSize = 20;
constexpr size_t kAesExtraSize = 11; // 0x9901: version, "AE", strength, method

// AES entries below this size leave out their CRC.
constexpr uint64_t kAesSmallEntry = 20;

enum class cipher { none, traditional, aes };

bool is_stream_method(unsigned method) {
  return method != kCompressionStore && method != kCompressionDeflate;
}

constexpr uint32_t kMax32 = zl::kMax32;
constexpr uint32_t kMax16 = zl::kMax16;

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
  if (w != 0) return false;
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

struct zip_file_header_link {
  zip_file_header_link *next = nullptr;
  detail::entry_ptr entry;
  kovo_bytes name; // as both headers carry it
  uint64_t offset = 0;
  uint32_t crc32 = 0;
  uint32_t dos = 0; // DOS date and time
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  unsigned compression = kCompressionStore;
  int level = 0;        // for the stream methods
  uint16_t flags = 0;   // general purpose flags of both headers
  uint16_t version = 0; // needed to extract, Zip64 aside
  bool zip64 = false;   // the local header and descriptor use Zip64
  int aes_strength = 0; // 1 to 3 for AES entries
  bool aes_crc = false; // AE-1: the CRC is kept
  // The local header until it is written, before the entry's first block.
  kovo_bytes local_header;
  bool header_pending = false;
  // A stream method's encoder, used by one worker at a time; the codec's
  // code of a failure.
  std::unique_ptr<zw::stream_encoder> encoder;
  int codec_code = 0;
  bool submitted = false; // a block of the entry went to the pool
  // The cipher while the entry's data is written.
  std::unique_ptr<zc::traditional> zipcrypt;
  std::unique_ptr<zc::aes> aes;
};

// Runs on a worker: a block's CRC-32, and its compressed bytes.
struct zip_codec final : kovo_block_codec {
  kovo_deflate_streams deflater; // zlib's default level, as always

  void compress(unsigned worker, kovo_block_job &job) override {
    job.crc = static_cast<uint32_t>(crc_update(crc32(0L, Z_NULL, 0), job.in.data(), job.in.size()));
    if (job.kind == kCompressionStore) return;
    if (job.kind == kCompressionDeflate) {
      if (const int r = deflater.deflate_block(worker, job); r != Z_OK) job.status = r;
      return;
    }
    auto *const n = static_cast<zip_file_header_link *>(job.owner);
    job.out.clear();
    if (n->encoder == nullptr) {
      n->encoder = zw::make_encoder(job.kind, n->level, n->uncompressed_size, &job.status);
      if (n->encoder == nullptr) return;
    }
    job.status = n->encoder->encode(job.in.data(), job.in.size(), job.last, job.out);
    if (job.status != 0) n->codec_code = n->encoder->code;
    if (job.last || job.status != 0) n->encoder.reset();
  }
};

// A deflate stream kept only for deflateBound: whether an entry may reach
// 4 GiB once deflated decides Zip64 before any of its data is seen.
void end_bound_stream(z_stream *s) {
  deflateEnd(s);
  delete s;
}
using bound_stream_ptr = detail::c_ptr<z_stream, end_bound_stream>;

struct zip {
  ~zip() {
    pool.stop();
    while (central_directory != nullptr) {
      zip_file_header_link *const n = central_directory->next;
      delete central_directory;
      central_directory = n;
    }
  }

  unsigned char data_descriptor[zl::descriptor::kSize64] = {};
  zip_file_header_link *central_directory = nullptr;
  zip_file_header_link *central_directory_end = nullptr;
  uint64_t entries = 0;
  uint64_t written_bytes = 0;
  uint64_t remaining_data_bytes = 0;
  unsigned compression = kCompressionDeflate;
  int level = -1; // the option; -1: each method's usual level
  cipher encryption = cipher::none;
  int aes_strength = 0;
  kovo_bytes comment;
  zip_file_header_link *current = nullptr; // the entry being written, if any
  unsigned threads = 0;                    // the option; 0: the processors the process may use
  bound_stream_ptr bound_stream;
  zip_codec codec; // outlives the workers of `pool`
  kovo_block_pool pool;
  bool pool_started = false;
  // The current entry's block being filled; handed to the pool when full
  // or when the entry's data is complete.
  std::unique_ptr<kovo_block_job> filling;
  kovo_write_failure failure;
};

} // namespace

static zip *zip_state(struct kovo_write *a) { return static_cast<zip *>(a->format_data); }

// The CRC both headers record: none for AE-2.
static uint32_t stored_crc(const zip_file_header_link *n) {
  return n->aes_strength != 0 && !n->aes_crc ? 0 : n->crc32;
}

// The method both headers record: 99 for AES, whose extra block holds the
// real one.
static uint16_t stored_method(const zip_file_header_link *n) {
  return static_cast<uint16_t>(n->aes_strength != 0 ? zc::kAesMethod : n->compression);
}

// The AES extra block of both headers.
static void aes_extra(const zip_file_header_link *n, unsigned char *e) {
  detail::le16enc(e, zc::kAesExtraId);
  detail::le16enc(e + 2, 7);
  detail::le16enc(e + 4, n->aes_crc ? 1 : 2);
  e[6] = 'A';
  e[7] = 'E';
  e[8] = static_cast<unsigned char>(n->aes_strength);
  detail::le16enc(e + 9, static_cast<uint16_t>(n->compression));
}

// Writes through the compression stage and counts the bytes.
static int archive_write(struct kovo_write *a, const void *buff, size_t length) {
  const int r = a->compressor.write(a, buff, length);
  if (r == KOVO_OK) zip_state(a)->written_bytes += length;
  return r;
}

static bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points past
// U+10FFFF.
static bool is_utf8(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned char *const end = p + s.size();
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    uint32_t cp, min;
    if ((c & 0xe0) == 0xc0) {
      more = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3f);
    }
    p += more;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  }
  return true;
}

// The path as written into `out`: a directory's gets a trailing "/". A
// name outside ASCII is given in UTF-8 (`*utf8` set) when its bytes are
// UTF-8 already or its wide form converts; else its bytes as they are.
// False when memory ran out.
static bool entry_name(kovo_entry *entry, kovo_bytes *out, bool *utf8) {
  const char *p = kovo_entry_pathname(entry);
  std::string_view path = p != nullptr ? p : "";
  kovo_string converted;
  *utf8 = false;
  if (!is_ascii(path)) {
    *utf8 = is_utf8(path);
    if (!*utf8) {
      errno = 0;
      const wchar_t *w = kovo_entry_pathname_w(entry);
      if (w == nullptr && errno == ENOMEM) return false;
      if (w != nullptr && detail::strappend_w_utf8(&converted, w) != nullptr) {
        path = converted.view();
        *utf8 = true;
      }
      if (!converted.ok()) return false;
    }
  }
  const bool slash = kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR && !path.empty() && path.back() != '/';
  return out->reserve(path.size() + 1) && out->assign(path.data(), path.size()) &&
         (!slash || out->append("/", 1));
}

// DOS date (high half) and time (low half) of `t` in local time, clamped
// to 1980-01-01 00:00:00 .. 2107-12-31 23:59:58.
static uint32_t dos_time(time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return (1u << 5 | 1u) << 16;
  const int year = tm.tm_year + 1900;
  if (year < 1980) return (1u << 5 | 1u) << 16;
  if (year > 2107) return (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);
  const uint32_t date = static_cast<uint32_t>(year - 1980) << 9 | static_cast<uint32_t>(tm.tm_mon + 1) << 5 |
                        static_cast<uint32_t>(tm.tm_mday);
  const int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  const uint32_t tod = static_cast<uint32_t>(tm.tm_hour) << 11 | static_cast<uint32_t>(tm.tm_min) << 5 |
                       static_cast<uint32_t>(sec / 2);
  return date << 16 | tod;
}

static uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }

// A compression level: a decimal number from 0 to 99, or -1.
static int parse_level(const char *value) {
  if (value == nullptr || *value == '\0' || std::strlen(value) > 2) return -1;
  int n = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

static int zip_options(struct kovo_write *a, const char *key, const char *value) {
  zip *const z = zip_state(a);
  const std::string_view k = key;
  if (k == "compression") {
    const zw::method_info *m = value != nullptr ? zw::find_method(value) : nullptr;
    if (m == nullptr) return KOVO_WARN;
    z->compression = m->method;
    return KOVO_OK;
  }
  if (k == "compression-level") {
    const int level = value == nullptr ? -1 : parse_level(value);
    if (value != nullptr && level < 0) return KOVO_WARN;
    z->level = level;
    return KOVO_OK;
  }
  if (k == "encryption") {
    const std::string_view v = value != nullptr ? value : "";
    static constexpr std::string_view kAes[] = {"aes128", "aes192", "aes256"};
    if (value == nullptr) {
      z->encryption = cipher::none;
      return KOVO_OK;
    }
    if (v == "zipcrypt") {
      z->encryption = cipher::traditional;
      return KOVO_OK;
    }
    for (int i = 0; i < 3; ++i) {
      if (v == kAes[i]) {
        z->encryption = cipher::aes;
        z->aes_strength = i + 1;
        return KOVO_OK;
      }
    }
    return KOVO_WARN;
  }
  if (k == "comment") {
    // Option values are short; the end record holds up to 65,535 bytes.
    if (!z->comment.assign(value, value != nullptr ? std::strlen(value) : 0))
      return detail::out_of_memory(&a->archive);
    return KOVO_OK;
  }
  if (k == "threads") {
    const unsigned n = detail::parse_threads(value);
    if (n == 0) return KOVO_WARN;
    z->threads = n;
    return KOVO_OK;
  }
  return KOVO_WARN;
}

// Stops every worker and makes later calls fail with the handle's error.
static int fail(struct kovo_write *a) {
  zip *const z = zip_state(a);
  z->pool.stop();
  z->filling.reset();
  z->current = nullptr;
  z->remaining_data_bytes = 0;
  return z->failure.keep(a);
}

static void report_block(struct kovo_write *a, const kovo_block_job &job) {
  if (job.kind == kCompressionDeflate) {
    if (job.status == Z_MEM_ERROR) {
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
      return;
    }
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                   "Deflate compression failed: deflate() call returned status %d", job.status);
    return;
  }
  if (job.status == zw::kNoMemory) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
    return;
  }
  const zw::method_info *m = zw::method_by_number(job.kind);
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "%s compression failed (%d)", m != nullptr ? m->name : "zip",
                 static_cast<const zip_file_header_link *>(job.owner)->codec_code);
}

static int encryption_failed(struct kovo_write *a) {
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't encrypt zip entry");
  return KOVO_FATAL;
}

// The local header goes out at the offset the archive has reached.
static int write_local_header(struct kovo_write *a, zip_file_header_link *n) {
  n->offset = zip_state(a)->written_bytes;
  n->header_pending = false;
  const int r = archive_write(a, n->local_header.data(), n->local_header.size());
  n->local_header = kovo_bytes();
  return r;
}

// Writes a finished block, encrypted when the entry is: the entry's header
// before its first block; after its last the AES code, if any, and the
// data descriptor.
static int write_block(struct kovo_write *a, kovo_block_job &job) {
  zip *const z = zip_state(a);
  auto *const n = static_cast<zip_file_header_link *>(job.owner);
  if (n->header_pending && write_local_header(a, n) != KOVO_OK) return KOVO_FATAL;
  kovo_bytes &data = job.kind == kCompressionStore ? job.in : job.out;
  if (!data.empty()) {
    if (n->zipcrypt != nullptr) n->zipcrypt->encrypt(data.data(), data.size());
    if (n->aes != nullptr && !n->aes->encrypt(data.data(), data.size())) return encryption_failed(a);
    if (archive_write(a, data.data(), data.size()) != KOVO_OK) return KOVO_FATAL;
  }
  n->crc32 = static_cast<uint32_t>(crc32_combine(n->crc32, job.crc, static_cast<z_off_t>(job.in.size())));
  n->compressed_size += data.size();
  if (!job.last) return KOVO_OK;
  if (n->aes != nullptr) {
    unsigned char mac[zc::kAesMacSize];
    if (!n->aes->mac(mac)) return encryption_failed(a);
    if (archive_write(a, mac, sizeof mac) != KOVO_OK) return KOVO_FATAL;
    n->compressed_size += sizeof mac;
  }
  n->aes.reset();
  n->zipcrypt.reset();
  namespace dd = zl::descriptor;
  unsigned char *const d = z->data_descriptor;
  detail::le32enc(d + dd::kCrc, stored_crc(n));
  size_t length = dd::kSize32;
  if (n->zip64) {
    detail::le64enc(d + dd::kCompressedSize, n->compressed_size);
    detail::le64enc(d + dd::kUncompressedSize64, n->uncompressed_size);
    length = dd::kSize64;
  } else {
    detail::le32enc(d + dd::kCompressedSize, static_cast<uint32_t>(n->compressed_size));
    detail::le32enc(d + dd::kUncompressedSize32, static_cast<uint32_t>(n->uncompressed_size));
  }
  return archive_write(a, d, length);
}

// Writes out finished blocks in order: those already done, waiting only
// while the bound on blocks in flight is reached, or all of them.
static int drain(struct kovo_write *a, bool all) {
  kovo_block_pool &pool = zip_state(a)->pool;
  for (;;) {
    kovo_block_job *const job = pool.front(all ? !pool.empty() : pool.full());
    if (job == nullptr) return KOVO_OK;
    if (job->status != 0) {
      report_block(a, *job);
      return fail(a);
    }
    if (write_block(a, *job) != KOVO_OK) return fail(a);
    pool.pop_front();
  }
}

// A job for the current entry, with room for its next block.
static std::unique_ptr<kovo_block_job> take_job(zip *z, zip_file_header_link *n) {
  std::unique_ptr<kovo_block_job> job = z->pool.take_job();
  if (job == nullptr) return job;
  job->owner = n;
  job->kind = n->compression;
  const uint64_t room = z->remaining_data_bytes < kBlockSize ? z->remaining_data_bytes : kBlockSize;
  if (!job->in.reserve(static_cast<size_t>(room))) job.reset();
  return job;
}

// Hands the filling block to the pool; unless it is the entry's last, the
// next block starts with its tail as dictionary.
static int submit(struct kovo_write *a, bool last) {
  zip *const z = zip_state(a);
  std::unique_ptr<kovo_block_job> job = std::move(z->filling);
  job->last = last;
  auto *const n = static_cast<zip_file_header_link *>(job->owner);
  if (!last) {
    z->filling = take_job(z, n);
    const size_t keep = job->kind == kCompressionDeflate ? std::min(kWindow, job->in.size()) : 0;
    if (z->filling == nullptr || !z->filling->dict.assign(job->in.data() + job->in.size() - keep, keep)) {
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
      return fail(a);
    }
  }
  // A stream method's encoder takes the entry's blocks one at a time: the
  // one before must be done (all in flight are older than this one).
  if (is_stream_method(job->kind) && n->submitted && drain(a, true) != KOVO_OK) return KOVO_FATAL;
  n->submitted = true;
  z->pool.submit(std::move(job));
  return drain(a, false);
}

// Takes `n` bytes of the current entry's data (no more than remain).
static int feed(struct kovo_write *a, const void *data, size_t n) {
  zip *const z = zip_state(a);
  const auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    kovo_bytes &in = z->filling->in;
    const size_t k = std::min(n, kBlockSize - in.size());
    in.append(p, k); // within the room reserved
    p += k;
    n -= k;
    z->remaining_data_bytes -= k;
    if (in.size() == kBlockSize || z->remaining_data_bytes == 0) {
      if (submit(a, z->remaining_data_bytes == 0) != KOVO_OK) return KOVO_FATAL;
    }
  }
  return KOVO_OK;
}

// The pool, with the thread count of the options, starts with the first
// entry; its workers once more than a block of data came (an archive of a
// few small files is written on the caller's thread alone).
static int start_pool(struct kovo_write *a) {
  zip *const z = zip_state(a);
  if (z->pool_started) return KOVO_OK;
  const unsigned threads = detail::write_stage_threads(z->threads);
  z->codec.deflater.level = z->level < 0 ? Z_DEFAULT_COMPRESSION : z->level;
  if (!z->codec.deflater.allocate(threads) || !z->pool.start(&z->codec, threads, 3, 1, kBlockSize)) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
    return KOVO_FATAL;
  }
  z->pool_started = true;
  return KOVO_OK;
}

// The most bytes `n` bytes of data can become with `method`.
static bool data_bound(zip *z, unsigned method, uint64_t n, uint64_t *bound) {
  if (method == kCompressionStore) {
    *bound = n;
    return true;
  }
  if (is_stream_method(method)) {
    // Incompressible data grows by well under 1/32 in each of them.
    *bound = n + n / 32 + 64 * 1024;
    return true;
  }
  if (z->bound_stream == nullptr) {
    std::unique_ptr<z_stream> s;
    if (kovo_deflate_streams::start(z->codec.deflater.level, s) != Z_OK) return false;
    z->bound_stream.reset(s.release());
  }
  *bound = deflateBound(z->bound_stream.get(), static_cast<uLong>(n));
  return true;
}

// The level the current method runs at; false, with the message set, when
// the option asks for one outside the method's range.
static bool entry_level(struct kovo_write *a, const zw::method_info *m, int *level) {
  const int want = zip_state(a)->level;
  *level = want < 0 ? m->default_level : want;
  if (want < 0 || m->method == kCompressionStore || (want >= m->min_level && want <= m->max_level))
    return true;
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "zip:compression-level=%d is out of range for %s (%d to %d)",
                 want, m->name, m->min_level, m->max_level);
  return false;
}

// Sets up the entry's cipher and appends what goes before its data (the
// traditional header, or the AES salt and verifier) to the local header.
static int start_cipher(struct kovo_write *a, zip_file_header_link *n) {
  zip *const z = zip_state(a);
  errno = 0;
  const char *pass = detail::write_passphrase(a);
  if (pass == nullptr) {
    if (errno == ENOMEM) return detail::out_of_memory(&a->archive);
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Encryption needs a passphrase (zip:encryption=%s)",
                   z->encryption == cipher::traditional ? "zipcrypt"
                   : z->aes_strength == 1               ? "aes128"
                   : z->aes_strength == 2               ? "aes192"
                                                        : "aes256");
    return KOVO_FATAL;
  }
  unsigned char head[zc::kTraditionalHeaderSize > 16 + zc::kAesVerifierSize ? zc::kTraditionalHeaderSize
                                                                            : 16 + zc::kAesVerifierSize];
  size_t length = 0;
  if (z->encryption == cipher::traditional) {
    n->zipcrypt = detail::make_unique_nothrow<zc::traditional>();
    if (n->zipcrypt == nullptr) return detail::out_of_memory(&a->archive);
    n->zipcrypt->init(pass);
    // The CRC follows the data: the check byte is the DOS time's high byte.
    if (!n->zipcrypt->make_header(head, static_cast<unsigned char>(n->dos >> 8))) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't get random bytes for encryption");
      return KOVO_FATAL;
    }
    length = zc::kTraditionalHeaderSize;
  } else {
    n->aes = detail::make_unique_nothrow<zc::aes>();
    if (n->aes == nullptr) return detail::out_of_memory(&a->archive);
    const size_t salt = zc::aes_salt_size(n->aes_strength);
    if (!zc::aes::make_salt(n->aes_strength, head)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Can't get random bytes for encryption");
      return KOVO_FATAL;
    }
    if (!n->aes->init(n->aes_strength, pass, head, head + salt)) return encryption_failed(a);
    length = salt + zc::kAesVerifierSize;
  }
  if (!n->local_header.append(head, length)) return detail::out_of_memory(&a->archive);
  n->compressed_size += length;
  return KOVO_OK;
}

static int zip_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  zip *const z = zip_state(a);
  z->current = nullptr;
  z->remaining_data_bytes = 0;
  if (z->failure.failed()) return z->failure.again(a);
  const auto type = kovo_entry_filetype(entry);
  if (type != KOVO_FILETYPE_REG && type != KOVO_FILETYPE_DIR && type != KOVO_FILETYPE_LNK) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Filetype not supported");
    return KOVO_FAILED;
  }
  if (type != KOVO_FILETYPE_REG) kovo_entry_set_size(entry, 0);
  // A symbolic link's data is its target.
  errno = 0;
  const char *target = type == KOVO_FILETYPE_LNK ? kovo_entry_symlink(entry) : nullptr;
  if (type == KOVO_FILETYPE_LNK && target == nullptr) {
    if (errno == ENOMEM) return detail::out_of_memory(&a->archive);
    target = "";
  }
  const int64_t declared = kovo_entry_size(entry);
  const uint64_t size = target != nullptr ? std::strlen(target)
                        : declared > 0    ? static_cast<uint64_t>(declared)
                                          : 0;

  const char *p = kovo_entry_pathname(entry);
  if (p == nullptr || *p == '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FATAL;
  }

  // Links are stored. Empty files and directories keep deflate's empty
  // stream but are stored rather than get another method's (readers that
  // know the size is 0 read none of it).
  const bool own_method = (type == KOVO_FILETYPE_REG || type == KOVO_FILETYPE_DIR) &&
                          (size > 0 || !is_stream_method(z->compression));
  const zw::method_info *const m = zw::method_by_number(own_method ? z->compression : kCompressionStore);
  int level = 0;
  if (m == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid ZIP compression type");
    return KOVO_FATAL;
  }
  if (!entry_level(a, m, &level)) return KOVO_FATAL;

  auto node = detail::make_unique_nothrow<zip_file_header_link>();
  if (node != nullptr) node->entry.reset(kovo_entry_clone(entry));
  // The copy's name is what both headers carry: one lost on the way means
  // memory ran out.
  if (node == nullptr || node->entry == nullptr || kovo_entry_pathname(node->entry.get()) == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return KOVO_FATAL;
  }
  node->compression = m->method;
  node->level = level;
  node->uncompressed_size = size;
  node->dos = dos_time(kovo_entry_mtime(entry));
  if (z->encryption == cipher::aes && type != KOVO_FILETYPE_DIR) {
    node->aes_strength = z->aes_strength;
    node->aes_crc = size >= kAesSmallEntry && m->method != zl::kMethodBzip2;
  }
  const bool encrypted = z->encryption != cipher::none && type != KOVO_FILETYPE_DIR;
  const size_t overhead = !encrypted                             ? 0
                          : z->encryption == cipher::traditional ? zc::kTraditionalHeaderSize
                                                                 : zc::aes_overhead(z->aes_strength);

  if (const int r = start_pool(a); r != KOVO_OK) return r;
  uint64_t bound = 0;
  if (!data_bound(z, node->compression, size, &bound)) {
    kovo_set_error(&a->archive, ENOMEM, "Can't init deflate compressor");
    return KOVO_FATAL;
  }
  node->zip64 = bound + overhead >= kMax32;

  bool utf8 = false;
  if (!entry_name(node->entry.get(), &node->name, &utf8)) return detail::out_of_memory(&a->archive);
  if (node->name.size() > kMax16) {
    kovo_set_error(&a->archive, ENAMETOOLONG, "Pathname too long for zip");
    return KOVO_FAILED;
  }
  node->flags = static_cast<uint16_t>(zl::kFlagLengthAtEnd | (encrypted ? zl::kFlagEncrypted : 0) |
                                      (utf8 ? zl::kFlagUtf8 : 0) |
                                      (m->method == zl::kMethodLzma ? zl::kFlagLzmaEndMarker : 0));
  node->version =
      std::max(m->version_needed, node->aes_strength != 0 ? zl::kVersionAes : zl::kVersionDefault);

  namespace lh = zl::local;
  unsigned char h[lh::kSize];
  detail::le32enc(h + lh::kSignature, zl::kLocalSignature);
  detail::le16enc(h + lh::kVersion, node->zip64 ? std::max(node->version, zl::kVersionZip64) : node->version);
  detail::le16enc(h + lh::kFlags, node->flags);
  detail::le16enc(h + lh::kMethod, stored_method(node.get()));
  detail::le32enc(h + lh::kDosTime, node->dos);
  detail::le32enc(h + lh::kCrc, 0);
  const uint32_t size32 = node->zip64 ? kMax32 : static_cast<uint32_t>(size);
  const uint32_t stored32 = node->zip64 ? kMax32 : static_cast<uint32_t>(size + overhead);
  detail::le32enc(h + lh::kCompressedSize,
                  node->compression == kCompressionStore ? stored32 : (node->zip64 ? kMax32 : 0));
  detail::le32enc(h + lh::kUncompressedSize, size32);
  detail::le16enc(h + lh::kNameLength, static_cast<uint16_t>(node->name.size()));
  const size_t extra_size = kLocalExtraSize + (node->zip64 ? kLocalZip64ExtraSize : 0) +
                            (node->aes_strength != 0 ? kAesExtraSize : 0);
  detail::le16enc(h + lh::kExtraLength, static_cast<uint16_t>(extra_size));

  unsigned char e[kLocalExtraSize + kLocalZip64ExtraSize + kAesExtraSize];
  detail::le16enc(e, zl::kExtraTimestamp);
  detail::le16enc(e + 2, 13);
  e[4] = zl::kTimeModified | zl::kTimeAccessed | zl::kTimeChanged;
  detail::le32enc(e + 5, low32(kovo_entry_mtime(entry)));
  detail::le32enc(e + 9, low32(kovo_entry_atime(entry)));
  detail::le32enc(e + 13, low32(kovo_entry_ctime(entry)));
  detail::le16enc(e + 17, zl::kExtraUnixOld);
  detail::le16enc(e + 19, 4);
  detail::le16enc(e + 21, static_cast<uint16_t>(kovo_entry_uid(entry)));
  detail::le16enc(e + 23, static_cast<uint16_t>(kovo_entry_gid(entry)));
  size_t at = kLocalExtraSize;
  if (node->zip64) {
    detail::le16enc(e + at, zl::kExtraZip64);
    detail::le16enc(e + at + 2, 16);
    detail::le64enc(e + at + 4, size);
    detail::le64enc(e + at + 12, node->compression == kCompressionStore ? size + overhead : 0);
    at += kLocalZip64ExtraSize;
  }
  if (node->aes_strength != 0) aes_extra(node.get(), e + at);

  const bool built = node->local_header.reserve(sizeof(h) + node->name.size() + extra_size + 32) &&
                     node->local_header.append(h, sizeof(h)) &&
                     node->local_header.append(node->name.data(), node->name.size()) &&
                     node->local_header.append(e, extra_size);
  if (!built) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return KOVO_FATAL;
  }
  if (encrypted) {
    if (const int r = start_cipher(a, node.get()); r != KOVO_OK) return r;
  }
  z->remaining_data_bytes = size;
  std::unique_ptr<kovo_block_job> job = take_job(z, node.get());
  if (job == nullptr) {
    z->remaining_data_bytes = 0;
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return KOVO_FATAL;
  }
  node->header_pending = true;

  zip_file_header_link *const n = node.release();
  if (z->central_directory_end != nullptr)
    z->central_directory_end->next = n;
  else
    z->central_directory = n;
  z->central_directory_end = n;
  ++z->entries;
  z->current = n;
  z->filling = std::move(job);

  // With nothing in flight the header goes out now, else after the blocks
  // before it.
  if (z->pool.empty() && write_local_header(a, n) != KOVO_OK) return fail(a);
  if (size == 0) return submit(a, true);
  if (target != nullptr && feed(a, target, size) != KOVO_OK) return KOVO_FATAL;
  return KOVO_OK;
}

static ssize_t zip_write_data(struct kovo_write *a, const void *buff, size_t size) {
  zip *const z = zip_state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (z->current == nullptr) return 0;
  if (static_cast<uint64_t>(size) > z->remaining_data_bytes)
    size = static_cast<size_t>(z->remaining_data_bytes);
  if (size == 0) return 0;
  if (feed(a, buff, size) != KOVO_OK) return KOVO_FATAL;
  return static_cast<ssize_t>(size);
}

static int zip_finish_entry(struct kovo_write *a) {
  zip *const z = zip_state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (z->current == nullptr) return KOVO_OK;
  z->current = nullptr;
  // Declared data that never came: zeros, compressed like the rest.
  while (z->remaining_data_bytes > 0) {
    const size_t k = z->remaining_data_bytes < a->null_length ? static_cast<size_t>(z->remaining_data_bytes)
                                                              : a->null_length;
    if (feed(a, a->nulls, k) != KOVO_OK) return KOVO_FATAL;
  }
  return KOVO_OK;
}

static int write_central_record(struct kovo_write *a, zip_file_header_link *n) {
  kovo_entry *const entry = n->entry.get();

  // Zip64 block: the fields that do not fit, in their fixed order.
  unsigned char z64[4 + 24];
  size_t z64_length = 0;
  const bool big_u = n->uncompressed_size >= kMax32;
  const bool big_c = n->compressed_size >= kMax32;
  const bool big_o = n->offset >= kMax32;
  if (big_u || big_c || big_o) {
    z64_length = 4;
    if (big_u) {
      detail::le64enc(z64 + z64_length, n->uncompressed_size);
      z64_length += 8;
    }
    if (big_c) {
      detail::le64enc(z64 + z64_length, n->compressed_size);
      z64_length += 8;
    }
    if (big_o) {
      detail::le64enc(z64 + z64_length, n->offset);
      z64_length += 8;
    }
    detail::le16enc(z64, zl::kExtraZip64);
    detail::le16enc(z64 + 2, static_cast<uint16_t>(z64_length - 4));
  }
  const bool zip64 = n->zip64 || z64_length > 0;
  const uint16_t version = zip64 ? std::max(n->version, zl::kVersionZip64) : n->version;
  const size_t aes_length = n->aes_strength != 0 ? kAesExtraSize : 0;

  namespace ch = zl::central;
  unsigned char h[ch::kSize];
  detail::le32enc(h + ch::kSignature, zl::kCentralSignature);
  detail::le16enc(h + ch::kVersionMadeBy, zl::kHostUnix | version);
  detail::le16enc(h + ch::kVersionNeeded, version);
  detail::le16enc(h + ch::kFlags, n->flags);
  detail::le16enc(h + ch::kMethod, stored_method(n));
  detail::le32enc(h + ch::kDosTime, n->dos);
  detail::le32enc(h + ch::kCrc, stored_crc(n));
  detail::le32enc(h + ch::kCompressedSize, big_c ? kMax32 : static_cast<uint32_t>(n->compressed_size));
  detail::le32enc(h + ch::kUncompressedSize, big_u ? kMax32 : static_cast<uint32_t>(n->uncompressed_size));
  detail::le16enc(h + ch::kNameLength, static_cast<uint16_t>(n->name.size()));
  detail::le16enc(h + ch::kExtraLength, static_cast<uint16_t>(kCentralExtraSize + z64_length + aes_length));
  detail::le16enc(h + ch::kCommentLength, 0);
  detail::le16enc(h + ch::kDiskNumber, 0);
  detail::le16enc(h + ch::kInternalAttributes, 0);
  detail::le32enc(h + ch::kExternalAttributes, static_cast<uint32_t>(kovo_entry_mode(entry) & 0xffff) << 16);
  detail::le32enc(h + ch::kLocalHeaderOffset, big_o ? kMax32 : static_cast<uint32_t>(n->offset));

  unsigned char e[kCentralExtraSize + kAesExtraSize];
  detail::le16enc(e, zl::kExtraTimestamp);
  detail::le16enc(e + 2, 5);
  e[4] = zl::kTimeModified | zl::kTimeAccessed | zl::kTimeChanged;
  detail::le32enc(e + 5, low32(kovo_entry_mtime(entry)));
  detail::le16enc(e + 9, zl::kExtraUnixOld);
  detail::le16enc(e + 11, 0);
  if (aes_length > 0) aes_extra(n, e + kCentralExtraSize);

  const bool ok = archive_write(a, h, sizeof(h)) == KOVO_OK &&
                  archive_write(a, n->name.data(), n->name.size()) == KOVO_OK &&
                  archive_write(a, e, kCentralExtraSize + aes_length) == KOVO_OK &&
                  (z64_length == 0 || archive_write(a, z64, z64_length) == KOVO_OK);
  return ok ? KOVO_OK : KOVO_FATAL;
}

static int zip_finish(struct kovo_write *a) {
  if (a->compressor.write == nullptr) return KOVO_OK;
  zip *const z = zip_state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (drain(a, true) != KOVO_OK) return KOVO_FATAL;
  // Every block is written: the workers end here, not at destroy.
  z->pool.stop();
  const uint64_t start = z->written_bytes;
  for (zip_file_header_link *n = z->central_directory; n != nullptr; n = n->next) {
    if (write_central_record(a, n) != KOVO_OK) return KOVO_FATAL;
  }
  const uint64_t cd_size = z->written_bytes - start;
  const bool zip64 = z->entries > kMax16 || cd_size >= kMax32 || start >= kMax32;
  if (zip64) {
    const uint64_t record = z->written_bytes;
    namespace er = zl::zip64_end;
    unsigned char r[er::kSize];
    detail::le32enc(r + er::kSignature, zl::kZip64EndSignature);
    detail::le64enc(r + er::kRecordSize, er::kSize - 12);
    detail::le16enc(r + er::kVersionMadeBy, zl::kHostUnix | zl::kVersionZip64);
    detail::le16enc(r + er::kVersionNeeded, zl::kVersionZip64);
    detail::le32enc(r + er::kDiskNumber, 0);
    detail::le32enc(r + er::kDirectoryDisk, 0);
    detail::le64enc(r + er::kEntriesOnDisk, z->entries);
    detail::le64enc(r + er::kEntries, z->entries);
    detail::le64enc(r + er::kDirectorySize, cd_size);
    detail::le64enc(r + er::kDirectoryOffset, start);
    namespace lo = zl::zip64_locator;
    unsigned char l[lo::kSize];
    detail::le32enc(l + lo::kSignature, zl::kZip64LocatorSignature);
    detail::le32enc(l + lo::kEndDisk, 0);
    detail::le64enc(l + lo::kEndOffset, record);
    detail::le32enc(l + lo::kDisks, 1);
    if (archive_write(a, r, sizeof(r)) != KOVO_OK || archive_write(a, l, sizeof(l)) != KOVO_OK)
      return KOVO_FATAL;
  }
  namespace ed = zl::end;
  unsigned char end[ed::kSize];
  const uint16_t count = z->entries > kMax16 ? kMax16 : static_cast<uint16_t>(z->entries);
  detail::le32enc(end + ed::kSignature, zl::kEndSignature);
  detail::le16enc(end + ed::kDiskNumber, 0);
  detail::le16enc(end + ed::kDirectoryDisk, 0);
  detail::le16enc(end + ed::kEntriesOnDisk, count);
  detail::le16enc(end + ed::kEntries, count);
  detail::le32enc(end + ed::kDirectorySize, cd_size >= kMax32 ? kMax32 : static_cast<uint32_t>(cd_size));
  detail::le32enc(end + ed::kDirectoryOffset, start >= kMax32 ? kMax32 : static_cast<uint32_t>(start));
  detail::le16enc(end + ed::kCommentLength, static_cast<uint16_t>(z->comment.size()));
  if (archive_write(a, end, sizeof(end)) != KOVO_OK) return KOVO_FATAL;
  if (!z->comment.empty() && archive_write(a, z->comment.data(), z->comment.size()) != KOVO_OK)
    return KOVO_FATAL;
  return KOVO_OK;
}

static int zip_destroy(struct kovo_write *a) {
  delete zip_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

static constexpr kovo_write_format_ops zip_format_ops = {
    .name = "zip",
    .options = zip_options,
    .finish = zip_finish,
    .destroy = zip_destroy,
    .finish_entry = zip_finish_entry,
    .write_header = zip_write_header,
    .write_data = zip_write_data,
};

extern "C" int kovo_write_set_format_zip(struct kovo *_a) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *z = new (std::nothrow) zip;
  if (z == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate zip data");
    return KOVO_FATAL;
  }
  detail::le32enc(z->data_descriptor + zl::descriptor::kSignature, zl::kDescriptorSignature);
  a->format_data = z;
  a->pad_uncompressed = 0;
  a->format_ops = &zip_format_ops;
  _a->kovo_format = KOVO_FORMAT_ZIP;
  _a->kovo_format_name = "ZIP";
  return KOVO_OK;
}
