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
// count. Options: "compression" ("deflate" or "store") for the entries
// that follow, "threads" (default: the processors the process may use; 1
// does the same work on the caller's thread and starts none). A failure,
// of a worker or of the client, stops every worker and makes every later
// call fail with its message.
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
#include "formats/zip/zip_layout.h"
#include "write/write_blocks.h"

namespace {

namespace zl = detail::zip_layout;

constexpr unsigned kCompressionStore = zl::kMethodStore;
constexpr unsigned kCompressionDeflate = zl::kMethodDeflate;
constexpr size_t kBlockSize = 128 * 1024; // input of one job
constexpr size_t kWindow = 32 * 1024;     // a deflate block's dictionary

// The extra fields this writer makes.
constexpr size_t kLocalExtraSize = 25;   // UT with three times, Ux with ids
constexpr size_t kCentralExtraSize = 13; // UT with the modification time, empty Ux
constexpr size_t kLocalZip64ExtraSize = 20;

constexpr uint16_t kVersionMadeBy = zl::kHostUnix | zl::kVersionDefault;
constexpr uint16_t kVersionMadeByZip64 = zl::kHostUnix | zl::kVersionZip64;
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

// Runs on a worker: a block's CRC-32, and for deflate its compressed bytes.
struct zip_codec final : kovo_block_codec {
  kovo_deflate_streams deflater; // zlib's default level, as always

  void compress(unsigned worker, kovo_block_job &job) override {
    job.crc = static_cast<uint32_t>(crc_update(crc32(0L, Z_NULL, 0), job.in.data(), job.in.size()));
    if (job.kind != kCompressionDeflate) return;
    if (const int r = deflater.deflate_block(worker, job); r != Z_OK) job.status = r;
  }
};

// A deflate stream kept only for deflateBound: whether an entry may reach
// 4 GiB once deflated decides Zip64 before any of its data is seen.
void end_bound_stream(z_stream *s) {
  deflateEnd(s);
  delete s;
}
using bound_stream_ptr = detail::c_ptr<z_stream, end_bound_stream>;

struct zip_file_header_link {
  zip_file_header_link *next = nullptr;
  detail::entry_ptr entry;
  uint64_t offset = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  unsigned compression = kCompressionStore;
  bool zip64 = false; // the local header and descriptor use Zip64
  // The local header until it is written, before the entry's first block.
  kovo_bytes local_header;
  bool header_pending = false;
};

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

// Writes through the compression stage and counts the bytes.
static int archive_write(struct kovo_write *a, const void *buff, size_t length) {
  const int r = a->compressor.write(a, buff, length);
  if (r == KOVO_OK) zip_state(a)->written_bytes += length;
  return r;
}

// The path as written: a directory's gets a trailing "/", made in
// `storage`. False when memory for it ran out.
static bool entry_path(kovo_entry *entry, kovo_string *storage, std::string_view *out) {
  const char *p = kovo_entry_pathname(entry);
  std::string_view path = p != nullptr ? p : "";
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR && !path.empty() && path.back() != '/') {
    detail::strncpy(storage, path.data(), path.size());
    detail::strappend_char(storage, '/');
    if (!storage->ok()) return false;
    path = storage->view();
  }
  *out = path;
  return true;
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
  if (std::strcmp(key, "threads") == 0) {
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

static void report_block(struct kovo_write *a, int status) {
  if (status == Z_MEM_ERROR) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
    return;
  }
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                 "Deflate compression failed: deflate() call returned status %d", status);
}

// The local header goes out at the offset the archive has reached.
static int write_local_header(struct kovo_write *a, zip_file_header_link *n) {
  n->offset = zip_state(a)->written_bytes;
  n->header_pending = false;
  const int r = archive_write(a, n->local_header.data(), n->local_header.size());
  n->local_header = kovo_bytes();
  return r;
}

// Writes a finished block: the entry's header before its first block, the
// data descriptor after its last.
static int write_block(struct kovo_write *a, const kovo_block_job &job) {
  zip *const z = zip_state(a);
  auto *const n = static_cast<zip_file_header_link *>(job.owner);
  if (n->header_pending && write_local_header(a, n) != KOVO_OK) return KOVO_FATAL;
  const kovo_bytes &data = job.kind == kCompressionDeflate ? job.out : job.in;
  if (!data.empty() && archive_write(a, data.data(), data.size()) != KOVO_OK) return KOVO_FATAL;
  n->crc32 = static_cast<uint32_t>(crc32_combine(n->crc32, job.crc, static_cast<z_off_t>(job.in.size())));
  n->compressed_size += data.size();
  if (!job.last) return KOVO_OK;
  namespace dd = zl::descriptor;
  unsigned char *const d = z->data_descriptor;
  detail::le32enc(d + dd::kCrc, n->crc32);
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
      report_block(a, job->status);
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
  if (!last) {
    z->filling = take_job(z, static_cast<zip_file_header_link *>(job->owner));
    const size_t keep = job->kind == kCompressionDeflate ? std::min(kWindow, job->in.size()) : 0;
    if (z->filling == nullptr || !z->filling->dict.assign(job->in.data() + job->in.size() - keep, keep)) {
      kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
      return fail(a);
    }
  }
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
  if (!z->codec.deflater.allocate(threads) || !z->pool.start(&z->codec, threads, 3, 1, kBlockSize)) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate compression buffer");
    return KOVO_FATAL;
  }
  z->pool_started = true;
  return KOVO_OK;
}

// The most bytes `n` bytes of data can become with `method`.
static bool data_bound(zip *z, unsigned method, uint64_t n, uint64_t *bound) {
  if (method != kCompressionDeflate) {
    *bound = n;
    return true;
  }
  if (z->bound_stream == nullptr) {
    std::unique_ptr<z_stream> s;
    if (kovo_deflate_streams::start(Z_DEFAULT_COMPRESSION, s) != Z_OK) return false;
    z->bound_stream.reset(s.release());
  }
  *bound = deflateBound(z->bound_stream.get(), static_cast<uLong>(n));
  return true;
}

static int zip_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  zip *const z = zip_state(a);
  z->current = nullptr;
  z->remaining_data_bytes = 0;
  if (z->failure.failed()) return z->failure.again(a);
  const auto type = kovo_entry_filetype(entry);
  if (type != KOVO_FILETYPE_REG && type != KOVO_FILETYPE_DIR) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Filetype not supported");
    return KOVO_FAILED;
  }
  if (type == KOVO_FILETYPE_DIR) kovo_entry_set_size(entry, 0);
  const int64_t declared = kovo_entry_size(entry);
  const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;

  const char *p = kovo_entry_pathname(entry);
  if (p == nullptr || *p == '\0') {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid empty pathname");
    return KOVO_FATAL;
  }

  auto node = detail::make_unique_nothrow<zip_file_header_link>();
  if (node != nullptr) node->entry.reset(kovo_entry_clone(entry));
  // The copy's name is what both headers carry: one lost on the way means
  // memory ran out.
  if (node == nullptr || node->entry == nullptr || kovo_entry_pathname(node->entry.get()) == nullptr) {
    kovo_set_error(&a->archive, ENOMEM, "Can't allocate zip header data");
    return KOVO_FATAL;
  }
  node->compression = z->compression;
  node->uncompressed_size = size;

  if (const int r = start_pool(a); r != KOVO_OK) return r;
  uint64_t bound = 0;
  if (!data_bound(z, node->compression, size, &bound)) {
    kovo_set_error(&a->archive, ENOMEM, "Can't init deflate compressor");
    return KOVO_FATAL;
  }
  node->zip64 = bound >= kMax32;

  kovo_string path_storage;
  std::string_view path;
  if (!entry_path(node->entry.get(), &path_storage, &path)) return detail::out_of_memory(&a->archive);
  if (path.size() > kMax16) {
    kovo_set_error(&a->archive, ENAMETOOLONG, "Pathname too long for zip");
    return KOVO_FAILED;
  }

  namespace lh = zl::local;
  unsigned char h[lh::kSize];
  detail::le32enc(h + lh::kSignature, zl::kLocalSignature);
  detail::le16enc(h + lh::kVersion, node->zip64 ? zl::kVersionZip64 : zl::kVersionDefault);
  detail::le16enc(h + lh::kFlags, zl::kFlagLengthAtEnd);
  detail::le16enc(h + lh::kMethod, static_cast<uint16_t>(node->compression));
  detail::le32enc(h + lh::kDosTime, dos_time(kovo_entry_mtime(entry)));
  detail::le32enc(h + lh::kCrc, 0);
  const uint32_t size32 = node->zip64 ? kMax32 : static_cast<uint32_t>(size);
  detail::le32enc(h + lh::kCompressedSize,
                  node->compression == kCompressionStore ? size32 : (node->zip64 ? kMax32 : 0));
  detail::le32enc(h + lh::kUncompressedSize, size32);
  detail::le16enc(h + lh::kNameLength, static_cast<uint16_t>(path.size()));
  const size_t extra_size = kLocalExtraSize + (node->zip64 ? kLocalZip64ExtraSize : 0);
  detail::le16enc(h + lh::kExtraLength, static_cast<uint16_t>(extra_size));

  unsigned char e[kLocalExtraSize + kLocalZip64ExtraSize];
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
  if (node->zip64) {
    detail::le16enc(e + 25, zl::kExtraZip64);
    detail::le16enc(e + 27, 16);
    detail::le64enc(e + 29, size);
    detail::le64enc(e + 37, node->compression == kCompressionStore ? size : 0);
  }

  const bool built = node->local_header.reserve(sizeof(h) + path.size() + extra_size) &&
                     node->local_header.append(h, sizeof(h)) &&
                     node->local_header.append(path.data(), path.size()) &&
                     node->local_header.append(e, extra_size);
  z->remaining_data_bytes = size;
  std::unique_ptr<kovo_block_job> job = built ? take_job(z, node.get()) : nullptr;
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
  return size == 0 ? submit(a, true) : KOVO_OK;
}

static ssize_t zip_write_data(struct kovo_write *a, const void *buff, size_t size) {
  zip *const z = zip_state(a);
  if (z->failure.failed()) return z->failure.again(a);
  if (z->current == nullptr) return 0;
  if (static_cast<uint64_t>(size) > z->remaining_data_bytes)
    size = static_cast<size_t>(z->remaining_data_bytes);
  if (size == 0) return 0;
  if (z->current->compression != kCompressionStore && z->current->compression != kCompressionDeflate) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Invalid ZIP compression type");
    return KOVO_FATAL;
  }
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
  kovo_string path_storage;
  std::string_view path;
  if (!entry_path(entry, &path_storage, &path)) return detail::out_of_memory(&a->archive);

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

  namespace ch = zl::central;
  unsigned char h[ch::kSize];
  detail::le32enc(h + ch::kSignature, zl::kCentralSignature);
  detail::le16enc(h + ch::kVersionMadeBy, zip64 ? kVersionMadeByZip64 : kVersionMadeBy);
  detail::le16enc(h + ch::kVersionNeeded, zip64 ? zl::kVersionZip64 : zl::kVersionDefault);
  detail::le16enc(h + ch::kFlags, zl::kFlagLengthAtEnd);
  detail::le16enc(h + ch::kMethod, static_cast<uint16_t>(n->compression));
  detail::le32enc(h + ch::kDosTime, dos_time(kovo_entry_mtime(entry)));
  detail::le32enc(h + ch::kCrc, n->crc32);
  detail::le32enc(h + ch::kCompressedSize, big_c ? kMax32 : static_cast<uint32_t>(n->compressed_size));
  detail::le32enc(h + ch::kUncompressedSize, big_u ? kMax32 : static_cast<uint32_t>(n->uncompressed_size));
  detail::le16enc(h + ch::kNameLength, static_cast<uint16_t>(path.size()));
  detail::le16enc(h + ch::kExtraLength, static_cast<uint16_t>(kCentralExtraSize + z64_length));
  detail::le16enc(h + ch::kCommentLength, 0);
  detail::le16enc(h + ch::kDiskNumber, 0);
  detail::le16enc(h + ch::kInternalAttributes, 0);
  detail::le32enc(h + ch::kExternalAttributes, static_cast<uint32_t>(kovo_entry_mode(entry) & 0xffff) << 16);
  detail::le32enc(h + ch::kLocalHeaderOffset, big_o ? kMax32 : static_cast<uint32_t>(n->offset));

  unsigned char e[kCentralExtraSize];
  detail::le16enc(e, zl::kExtraTimestamp);
  detail::le16enc(e + 2, 5);
  e[4] = zl::kTimeModified | zl::kTimeAccessed | zl::kTimeChanged;
  detail::le32enc(e + 5, low32(kovo_entry_mtime(entry)));
  detail::le16enc(e + 9, zl::kExtraUnixOld);
  detail::le16enc(e + 11, 0);

  const bool ok = archive_write(a, h, sizeof(h)) == KOVO_OK &&
                  archive_write(a, path.data(), path.size()) == KOVO_OK &&
                  archive_write(a, e, sizeof(e)) == KOVO_OK &&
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
    detail::le16enc(r + er::kVersionMadeBy, kVersionMadeByZip64);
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
  detail::le16enc(end + ed::kCommentLength, 0);
  return archive_write(a, end, sizeof(end)) == KOVO_OK ? KOVO_OK : KOVO_FATAL;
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
