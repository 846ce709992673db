// ISO9660 reader: CD-ROM file system images (ISO 9660 / ECMA-119), read as
// a stream, strictly forward. The volume descriptors pick one directory
// tree: the primary one (with Rock Ridge when its root carries the SUSP
// indicator) or the Joliet one (UCS-2 names). Every directory whose extent
// lies before the first file's data is read; entries are then returned
// directories first, then files in the order of their data on the image,
// so that no data has to be reached by seeking back. Records pointing at the
// same extent (or carrying the same Rock Ridge serial number) are hard
// links to the first of them. Files in the zisofs form (Rock Ridge "ZF")
// are delivered decompressed.
//
// Bounds that hostile images cannot move: directories are parsed one
// logical block at a time, so memory follows the block size and the number
// of entries still to return, never a directory's declared size. Rock Ridge
// continuation areas must lie inside one logical block and chain strictly
// forward, with a cap per record. Relocated directories (RE/CL) are only
// accepted where they cannot form a loop, paths are built without recursion
// with a depth cap, and an entry whose directory is never returned is an
// error rather than an endless wait. zisofs takes block sizes of 32 KiB to
// 128 KiB only, and never delivers more than a block per block or more
// than the file's size.
//
// Names are passed on as stored (UTF-8 for Joliet): "..", "/" inside a
// Rock Ridge name and absolute symbolic-link targets reach the caller like
// those of tar members and meet the same checks when extracted.
//
// Not supported: seeking back (data behind the current position is
// skipped with a warning), multi-session images (the first session is
// read), El Torito boot images as entries.

#include "kovo.h"
#include "core/core_endian.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "read/read_private.h"
#include "core/core_string.h"

#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace {

// The system area (16 blocks of 2,048 bytes) precedes the descriptors.
constexpr int64_t kSystemAreaSize = 32768;
constexpr int64_t kDescriptorSize = 2048;
// The bid looks at the system area and eight descriptors.
constexpr size_t kReserveSize = kSystemAreaSize + 8 * kDescriptorSize;
// Root extents are located in 2,048-byte blocks, whatever the volume's own
// logical block size.
constexpr int64_t kRootBlock = 2048;

// Directory record.
constexpr size_t kDrLengthOff = 0;
constexpr size_t kDrExtentOff = 2;
constexpr size_t kDrSizeOff = 10;
constexpr size_t kDrDateOff = 18;
constexpr size_t kDrFlagsOff = 25;
constexpr size_t kDrNameLenOff = 32;
constexpr size_t kDrNameOff = 33;
constexpr size_t kDrMinLength = 34;
constexpr uint8_t kFlagDirectory = 0x02;
constexpr uint8_t kFlagMultiExtent = 0x80;

// Primary and supplementary volume descriptors.
constexpr size_t kVdTypeOff = 0;
constexpr size_t kVdIdOff = 1;
constexpr size_t kVdVersionOff = 6;
constexpr size_t kVdReserved1Off = 7;
constexpr size_t kVdReserved2Off = 72, kVdReserved2Len = 8;
constexpr size_t kVdVolumeSpaceOff = 80;
constexpr size_t kVdEscapeOff = 88;
constexpr size_t kVdReserved3Off = 88, kVdReserved3Len = 32;
constexpr size_t kVdBlockSizeOff = 128;
constexpr size_t kVdPathTableLOff = 140;
constexpr size_t kVdPathTableMOff = 148;
constexpr size_t kVdRootOff = 156;
constexpr size_t kVdFileStructureOff = 881;
constexpr size_t kVdReserved4Off = 882;
constexpr size_t kVdReserved5Off = 1395, kVdReserved5Len = 2048 - 1395;
// Volume partition descriptor.
constexpr size_t kVpLocationOff = 72;
constexpr size_t kVpLocationBeOff = 76;

constexpr uint8_t kTypeBoot = 0, kTypePrimary = 1, kTypeSupplementary = 2, kTypePartition = 3,
                  kTypeTerminator = 255;

// Joliet names: at most 103 UCS-2 characters are used.
constexpr size_t kJolietNameMax = 206;

// Relocation and path depth: real trees stay far below this.
constexpr int kMaxDepth = 1000;
// Continuation areas one record may chain through.
constexpr int kMaxContinuations = 64;

// zisofs.
constexpr unsigned char kZisofsMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
constexpr size_t kZisofsHeaderSize = 16;
constexpr int kZisofsMinLog2 = 15;
constexpr int kZisofsMaxLog2 = 17;

constexpr int kHeapInitial = 1024;
constexpr int kCeQueueInitial = 16;

struct content {
  content *next = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
};

struct file_info {
  file_info *use_next;
  file_info *parent;
  file_info *next; // in cache_files, or the list of empty entries
  int subdirs;
  int64_t key;
  int64_t offset;
  int64_t size;
  uint32_t ce_offset;
  uint32_t ce_size;
  int ce_count;     // continuation areas registered for this record
  int64_t ce_bytes; // their bytes: the record's metadata beyond its own
  char re;
  char cl;          // a child-link placeholder
  char re_accepted; // relocated directory that may be moved by a CL
  int64_t cl_offset;
  int64_t birthtime;
  int64_t mtime;
  int64_t atime;
  int64_t ctime;
  char birthtime_is_set;
  uint64_t rdev;
  mode_t mode;
  uint32_t uid;
  uint32_t gid;
  int64_t number;
  unsigned int nlinks;
  kovo_string name;
  int name_continues;
  kovo_string symlink;
  int symlink_continues;
  int symlink_separator; // the next component needs a "/" first
  int pz;
  int pz_log2_bs;
  uint64_t pz_uncompressed_size;
  char multi_extent;
  content *contents_first;
  content **contents_last;
  char exposed;
  char queued;     // in cache_files now
  unsigned serial; // creation order, names the record in messages

  ~file_info() {
    while (contents_first != nullptr) {
      content *const next = contents_first->next;
      delete contents_first;
      contents_first = next;
    }
  }
};

// A min-heap of records by key.
struct heap_queue {
  detail::array<file_info *> files;
};

// The area's place within its block travels with the request: one record
// may have several areas waiting.
struct read_ce_req {
  int64_t offset;
  file_info *file;
  uint32_t ce_offset;
  uint32_t ce_size;
};

// A min-heap of continuation areas by offset.
struct read_ce_queue {
  detail::array<read_ce_req> reqs;
};

struct zisofs {
  int pz;
  int pz_log2_bs;
  uint64_t pz_uncompressed_size;
  int initialized;
  std::unique_ptr<unsigned char[]> uncompressed_buffer;
  size_t uncompressed_buffer_size;
  uint64_t pz_offset;
  unsigned char header[kZisofsHeaderSize];
  size_t header_avail;
  int header_passed;
  std::unique_ptr<unsigned char[]> block_pointers;
  size_t block_pointers_alloc;
  size_t block_pointers_size;
  size_t block_pointers_avail;
  size_t block_off;
  uint32_t block_avail;
  uint64_t block_out; // bytes the current block has produced
  uint64_t total_out; // bytes delivered of the file
  int block_active;   // a block has been started and not finished
  int stream_end;     // the current block's zlib stream has ended
  z_stream stream;
  int stream_valid;
};

struct iso9660 {
  int opt_support_joliet;
  int opt_support_rockridge;
  kovo_string pathname;
  int seenRockridge;
  int seenSUSP;
  int suspOffset;
  int seenJoliet;
  file_info *rr_moved;
  heap_queue pending_files;
  heap_queue re_dirs;
  heap_queue cl_files;
  read_ce_queue read_ce_req;
  int64_t previous_number;
  kovo_string previous_pathname;
  file_info *use_files;
  struct {
    file_info *first;
    file_info **last;
  } cache_files;
  int64_t current_position;
  int64_t logical_block_size;
  int64_t volume_block;
  int64_t volume_size;
  struct {
    int64_t location;
    int64_t size;
  } primary, joliet;
  int64_t entry_sparse_offset;
  int64_t entry_bytes_remaining;
  zisofs entry_zisofs;
  content *entry_content;
  int started;
  int read_dirs_status;
  unsigned serial;
  // While a directory's blocks are parsed: no continuation area may lie
  // before this offset. While a continuation area is parsed: the area's own
  // place, which the next one in a chain must lie after.
  int64_t ce_floor;
  int64_t ce_area_position;
  int in_ce_area;

  ~iso9660() {
    while (use_files != nullptr) {
      file_info *const next = use_files->use_next;
      delete use_files;
      use_files = next;
    }
  }
};

} // namespace

static int iso9660_bid(struct kovo_read *);
static int iso9660_options(struct kovo_read *, const char *, const char *);
static int iso9660_read_header(struct kovo_read *, struct kovo_entry *);
static int iso9660_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int iso9660_read_data_skip(struct kovo_read *);
static int iso9660_cleanup(struct kovo_read *);

static int parse_rockridge(struct kovo_read *, iso9660 *, file_info *, const unsigned char *p,
                           const unsigned char *end);
static int read_CE(struct kovo_read *, iso9660 *, int64_t limit);
static int64_t parse_time7(const unsigned char *);
static int64_t parse_time17(const unsigned char *);

static struct kovo *base(struct kovo_read *a) { return &a->archive; }
static iso9660 *state_of(struct kovo_read *a) { return static_cast<iso9660 *>(a->format->data); }

static int fail(struct kovo_read *a, int err, int status, const char *fmt, ...) KOVO_PRINTF(4, 5);
static int fail(struct kovo_read *a, int err, int status, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  kovo_set_error(base(a), err, "%s", buf);
  return status;
}

static constexpr kovo_read_format_ops iso9660_format_ops = {
    .name = "iso9660",
    .bid = iso9660_bid,
    .options = iso9660_options,
    .read_header = iso9660_read_header,
    .read_data = iso9660_read_data,
    .read_data_skip = iso9660_read_data_skip,
    .cleanup = iso9660_cleanup,
};

extern "C" int kovo_read_support_format_iso9660(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_iso9660");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *iso = new (std::nothrow) iso9660{};
  if (iso == nullptr) {
    // Registered all the same, without state, so that the reader fails when
    // it meets an image instead of leaving it to another format: the zeros
    // of the system area read as an empty tar archive.
    detail::read_register_format(a, iso9660_format_ops, nullptr);
    kovo_set_error(_a, ENOMEM, "Can't allocate iso9660 data");
    return KOVO_FATAL;
  }
  iso->opt_support_joliet = 1;
  iso->opt_support_rockridge = 1;
  iso->cache_files.first = nullptr;
  iso->cache_files.last = &iso->cache_files.first;
  const int r = detail::read_register_format(a, iso9660_format_ops, iso);
  if (r != KOVO_OK) {
    delete iso;
    return r;
  }
  return KOVO_OK;
}

static int no_state(struct kovo_read *a) {
  kovo_set_error(base(a), ENOMEM, "Can't allocate iso9660 data");
  return KOVO_FATAL;
}

static int iso9660_options(struct kovo_read *a, const char *key, const char *val) {
  iso9660 *const iso = state_of(a);
  if (iso == nullptr) return no_state(a);
  const std::string_view k(key);
  if (k == "joliet") {
    const bool off = val == nullptr || std::strcmp(val, "off") == 0 || std::strcmp(val, "ignore") == 0 ||
                     std::strcmp(val, "disable") == 0 || std::strcmp(val, "0") == 0;
    iso->opt_support_joliet = off ? 0 : 1;
    return KOVO_OK;
  }
  if (k == "rockridge" || k == "Rockridge") {
    iso->opt_support_rockridge = val != nullptr;
    return KOVO_OK;
  }
  return KOVO_WARN;
}

/* ---- bid ---------------------------------------------------------------- */

static bool all_zero(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// The checks a primary, supplementary and enhanced descriptor share.
static bool common_descriptor_fields_ok(const unsigned char *h, int file_structure_version) {
  if (!all_zero(h + kVdReserved2Off, kVdReserved2Len)) return false;
  if (h[kVdReserved4Off] != 0) return false;
  if (!all_zero(h + kVdReserved5Off, kVdReserved5Len)) return false;
  if (h[kVdFileStructureOff] != file_structure_version) return false;
  if (detail::le16dec(h + kVdBlockSizeOff) == 0) return false;
  const uint32_t volume_block = detail::le32dec(h + kVdVolumeSpaceOff);
  if (volume_block <= 20) return false;
  const uint32_t l = detail::le32dec(h + kVdPathTableLOff);
  if (l <= 18 || l >= volume_block) return false;
  const uint32_t m = detail::be32dec(h + kVdPathTableMOff);
  if (m <= 18 || m >= volume_block) return false;
  return h[kVdRootOff] == kDrMinLength;
}

static void take_volume_geometry(iso9660 *iso, const unsigned char *h) {
  iso->logical_block_size = detail::le16dec(h + kVdBlockSizeOff);
  iso->volume_block = detail::le32dec(h + kVdVolumeSpaceOff);
  iso->volume_size = iso->logical_block_size * iso->volume_block;
}

static bool is_primary(iso9660 *iso, const unsigned char *h) {
  if (h[kVdTypeOff] != kTypePrimary || h[kVdVersionOff] != 1 || h[kVdReserved1Off] != 0) return false;
  if (!all_zero(h + kVdReserved3Off, kVdReserved3Len)) return false;
  if (!common_descriptor_fields_ok(h, 1)) return false;
  take_volume_geometry(iso, h);
  iso->primary.location = detail::le32dec(h + kVdRootOff + kDrExtentOff);
  iso->primary.size = detail::le32dec(h + kVdRootOff + kDrSizeOff);
  return true;
}

static bool is_svd(const unsigned char *h) {
  return h[kVdTypeOff] == kTypeSupplementary && common_descriptor_fields_ok(h, 1);
}

static bool is_joliet(iso9660 *iso, const unsigned char *h) {
  if (!is_svd(h)) return false;
  if (h[kVdEscapeOff] != 0x25 || h[kVdEscapeOff + 1] != 0x2F) return false;
  int level;
  switch (h[kVdEscapeOff + 2]) {
  case 0x40:
    level = 1;
    break;
  case 0x43:
    level = 2;
    break;
  case 0x45:
    level = 3;
    break;
  default:
    return false;
  }
  iso->seenJoliet = level;
  take_volume_geometry(iso, h);
  iso->joliet.location = detail::le32dec(h + kVdRootOff + kDrExtentOff);
  iso->joliet.size = detail::le32dec(h + kVdRootOff + kDrSizeOff);
  return true;
}

static bool is_evd(const unsigned char *h) {
  if (h[kVdTypeOff] != kTypeSupplementary || h[kVdVersionOff] != 2 || h[kVdReserved1Off] != 0) return false;
  if (!all_zero(h + kVdReserved3Off, kVdReserved3Len)) return false;
  return common_descriptor_fields_ok(h, 2);
}

static bool is_boot_record(const unsigned char *h) {
  return h[kVdTypeOff] == kTypeBoot && h[kVdVersionOff] == 1;
}

static bool is_volume_partition(iso9660 *iso, const unsigned char *h) {
  if (h[kVdTypeOff] != kTypePartition || h[kVdVersionOff] != 1 || h[kVdReserved1Off] != 0) return false;
  const uint32_t location = detail::le32dec(h + kVpLocationOff);
  if (location <= 16 || static_cast<int64_t>(location) >= iso->volume_block) return false;
  return location == detail::be32dec(h + kVpLocationBeOff);
}

static bool is_terminator(const unsigned char *h) {
  return h[kVdTypeOff] == kTypeTerminator && h[kVdVersionOff] == 1 &&
         all_zero(h + kVdReserved1Off, kDescriptorSize - kVdReserved1Off);
}

static int iso9660_bid(struct kovo_read *a) {
  iso9660 *const iso = state_of(a);
  if (iso == nullptr) return no_state(a);
  ssize_t avail = 0;
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, kReserveSize, &avail));
  if (p == nullptr) return -1;
  bool seen_terminator = false;
  bool seen_primary = false;
  // A fresh bid starts from no descriptor at all.
  iso->seenJoliet = 0;
  for (int64_t off = kSystemAreaSize; avail - off > kDescriptorSize; off += kDescriptorSize) {
    const unsigned char *const h = p + off;
    const uint8_t type = h[kVdTypeOff];
    if (type != kTypeBoot && type != kTypePrimary && type != kTypeSupplementary && type != kTypePartition &&
        type != kTypeTerminator)
      return 0;
    if (std::memcmp(h + kVdIdOff, "CD001", 5) != 0) return 0;
    if (!seen_primary && is_primary(iso, h)) {
      seen_primary = true;
      continue;
    }
    if (iso->seenJoliet == 0 && is_joliet(iso, h)) continue;
    if (is_boot_record(h) || is_evd(h) || is_svd(h) || is_volume_partition(iso, h)) continue;
    if (is_terminator(h)) {
      seen_terminator = true;
      break;
    }
    return 0;
  }
  if (seen_terminator && seen_primary && iso->primary.location > 16) return 48;
  return 0;
}

/* ---- heaps and lists ---------------------------------------------------- */

// False when the heap cannot grow; the record is then not queued.
static bool heap_add(heap_queue *heap, file_info *file, int64_t key) {
  detail::array<file_info *> &v = heap->files;
  if (v.size() == 0 && !v.reserve(kHeapInitial)) return false;
  if (!v.push_back(file)) return false;
  file->key = key;
  size_t hole = v.size() - 1;
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    const int64_t parent_key = v[parent]->key;
    if (parent_key <= key) break;
    v[hole] = v[parent];
    hole = parent;
  }
  v[hole] = file;
  return true;
}

static file_info *heap_get(heap_queue *heap) {
  detail::array<file_info *> &v = heap->files;
  if (v.empty()) return nullptr;
  file_info *const r = v[0];
  file_info *const last = v.back();
  v.pop_back();
  const size_t used = v.size();
  if (used == 0) return r;
  const int64_t last_key = last->key;
  size_t hole = 0;
  size_t child = 1;
  while (child < used) {
    if (child + 1 < used && v[child + 1]->key < v[child]->key) ++child;
    if (v[child]->key >= last_key) break;
    v[hole] = v[child];
    hole = child;
    child = 2 * hole + 1;
  }
  v[hole] = last;
  return r;
}

static file_info *heap_peek(const heap_queue *heap) { return heap->files.empty() ? nullptr : heap->files[0]; }

static void cache_add(iso9660 *iso, file_info *file) {
  file->next = nullptr;
  *iso->cache_files.last = file;
  iso->cache_files.last = &file->next;
  file->queued = 1;
}

static file_info *cache_get(iso9660 *iso) {
  file_info *const file = iso->cache_files.first;
  if (file != nullptr) {
    iso->cache_files.first = file->next;
    if (iso->cache_files.first == nullptr) iso->cache_files.last = &iso->cache_files.first;
    file->queued = 0;
    file->next = nullptr;
  }
  return file;
}

// Puts `file` directly behind its parent in the cache list; at the tail
// when the parent is the last one (or not in the list).
static void cache_insert_after_parent(iso9660 *iso, file_info *file) {
  file_info *const parent = file->parent;
  if (parent != nullptr && parent->queued && parent->next != nullptr) {
    file->next = parent->next;
    parent->next = file;
    file->queued = 1;
    return;
  }
  cache_add(iso, file);
}

/* ---- continuation queue --------------------------------------------------- */

// False when the queue cannot grow.
static bool ce_queue_add(read_ce_queue *q, const read_ce_req &req) {
  detail::array<read_ce_req> &v = q->reqs;
  if (v.size() == 0 && !v.reserve(kCeQueueInitial)) return false;
  if (!v.push_back(req)) return false;
  size_t hole = v.size() - 1;
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if (v[parent].offset <= req.offset) break;
    v[hole] = v[parent];
    hole = parent;
  }
  v[hole] = req;
  return true;
}

static read_ce_req ce_queue_get(read_ce_queue *q) {
  detail::array<read_ce_req> &v = q->reqs;
  const read_ce_req r = v[0];
  const read_ce_req last = v.back();
  v.pop_back();
  const size_t cnt = v.size();
  if (cnt == 0) return r;
  size_t hole = 0;
  size_t child = 1;
  while (child < cnt) {
    if (child + 1 < cnt && v[child + 1].offset < v[child].offset) ++child;
    if (v[child].offset >= last.offset) break;
    v[hole] = v[child];
    hole = child;
    child = 2 * hole + 1;
  }
  v[hole] = last;
  return r;
}

/* ---- directory records ---------------------------------------------------- */

static void append_utf8(kovo_string *s, uint32_t c) {
  char b[4];
  size_t n;
  if (c < 0x80) {
    b[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<char>(0xC0 | (c >> 6));
    b[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (c >> 12));
    b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (c >> 18));
    b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  detail::string_append(s, b, n);
}

// A Joliet identifier: UCS-2 big-endian, as written by most tools, or
// UTF-16 with surrogate pairs for characters beyond the BMP, as xorriso
// writes them. A lone surrogate becomes U+FFFD; a NUL ends the name.
static void joliet_name(kovo_string *s, const unsigned char *p, size_t len) {
  if (len > kJolietNameMax) len = kJolietNameMax;
  detail::string_empty(s);
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint32_t c = detail::be16dec(p + i);
    if (c == 0) break;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < len) {
      const uint32_t lo = detail::be16dec(p + i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(s, c);
  }
}

// Parses one directory record (`len` bytes known to lie in memory) of
// directory `parent` (null for the root). Returns the new record, or null
// with the error set.
static file_info *parse_file_info(struct kovo_read *a, iso9660 *iso, file_info *parent,
                                  const unsigned char *isodirrec, size_t len) {
  const size_t dr_len = isodirrec[kDrLengthOff];
  if (dr_len < kDrMinLength || dr_len > len) {
    fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Invalid length of directory record");
    return nullptr;
  }
  const size_t name_len = isodirrec[kDrNameLenOff];
  if (name_len == 0 || name_len > dr_len - 33) {
    fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Invalid length of file identifier");
    return nullptr;
  }
  const int32_t location = static_cast<int32_t>(detail::le32dec(isodirrec + kDrExtentOff));
  if (location >= iso->volume_block) {
    fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Invalid location of extent of file");
    return nullptr;
  }
  const uint32_t dsize = detail::le32dec(isodirrec + kDrSizeOff);
  const uint8_t flags = isodirrec[kDrFlagsOff];

  auto *file = new (std::nothrow) file_info{};
  if (file == nullptr) {
    fail(a, ENOMEM, KOVO_FATAL, "No memory for file entry");
    return nullptr;
  }
  file->parent = parent;
  file->offset = iso->logical_block_size * location;
  file->size = dsize;
  file->mtime = parse_time7(isodirrec + kDrDateOff);
  file->ctime = file->atime = file->mtime;
  file->serial = ++iso->serial;

  const unsigned char *const name = isodirrec + kDrNameOff;
  if (iso->seenJoliet) {
    joliet_name(&file->name, name, name_len);
  } else {
    size_t n = 0;
    while (n < name_len && name[n] != 0) ++n;
    if (n > 2 && name[n - 2] == ';' && name[n - 1] == '1') n -= 2;
    if (n > 1 && name[n - 1] == '.') --n;
    detail::strncpy(&file->name, name, n);
  }

  file->mode = (flags & kFlagDirectory) ? (KOVO_FILETYPE_DIR | 0700) : (KOVO_FILETYPE_REG | 0400);
  file->multi_extent = (flags & kFlagMultiExtent) ? 1 : 0;
  file->number = (dsize == 0 && location >= 0) ? -1 : static_cast<int64_t>(static_cast<uint32_t>(location));

  if (iso->opt_support_rockridge) {
    const unsigned char *rr_start = name + name_len + ((name_len & 1) == 0 ? 1 : 0);
    const unsigned char *const rr_end = isodirrec + dr_len;
    if (rr_start > rr_end) rr_start = rr_end;
    if (parent == nullptr && rr_end - rr_start >= 7 && rr_start[0] == 'S' && rr_start[1] == 'P' &&
        rr_start[2] == 7 && rr_start[3] == 1 && rr_start[4] == 0xBE && rr_start[5] == 0xEF) {
      iso->suspOffset = rr_start[6];
      iso->seenSUSP = 1;
      rr_start += 7;
    }
    if (iso->seenSUSP) {
      file->name_continues = 0;
      file->symlink_continues = 0;
      rr_start = rr_end - rr_start > iso->suspOffset ? rr_start + iso->suspOffset : rr_end;
      if (rr_start < rr_end && parse_rockridge(a, iso, file, rr_start, rr_end) != KOVO_OK) {
        delete file;
        return nullptr;
      }
    } else {
      iso->opt_support_rockridge = 0;
    }
  }

  if (!file->name.ok() || !file->symlink.ok()) {
    delete file;
    detail::out_of_memory(base(a));
    return nullptr;
  }
  file->nlinks = 1;
  if (parent != nullptr && (flags & kFlagDirectory) && !file->cl) ++parent->subdirs;
  file->use_next = iso->use_files;
  iso->use_files = file;
  return file;
}

/* ---- Rock Ridge ---------------------------------------------------------- */

// Registers the continuation area a CE entry of `file` names. The area must
// lie inside one logical block, not before what has been read, after the
// area the entry came from (so a chain only moves forward), and before a
// regular file's data; a record may chain through a bounded number.
static int register_CE(struct kovo_read *a, iso9660 *iso, file_info *file, int32_t location,
                       uint32_t ce_offset, uint32_t ce_size) {
  const int64_t offset = static_cast<int64_t>(location) * iso->logical_block_size;
  bool bad = location < 0 || offset < iso->ce_floor;
  if (static_cast<uint64_t>(ce_offset) + ce_size > static_cast<uint64_t>(iso->logical_block_size)) bad = true;
  if (iso->in_ce_area && offset + ce_offset <= iso->ce_area_position) bad = true;
  if ((file->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_REG && file->size > 0 && offset >= file->offset)
    bad = true;
  if (++file->ce_count > kMaxContinuations) bad = true;
  if (bad) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Invalid location in SUSP \"CE\" extension");
    return KOVO_FATAL;
  }
  file->ce_bytes += ce_size;
  if (detail::read_check_limit(a, KOVO_LIMIT_METADATA, file->ce_bytes) != KOVO_OK) return KOVO_FATAL;
  file->ce_offset = ce_offset;
  file->ce_size = ce_size;
  if (!ce_queue_add(&iso->read_ce_req, read_ce_req{offset, file, ce_offset, ce_size}))
    return detail::out_of_memory(base(a));
  return KOVO_OK;
}

static void parse_rockridge_NM1(file_info *file, const unsigned char *data, size_t data_length) {
  if (!file->name_continues) detail::string_empty(&file->name);
  file->name_continues = 0;
  if (data_length < 1) return;
  switch (data[0]) {
  case 0:
    if (data_length < 2) return;
    detail::strncat(&file->name, data + 1, data_length - 1);
    break;
  case 1:
    if (data_length < 2) return;
    detail::strncat(&file->name, data + 1, data_length - 1);
    file->name_continues = 1;
    break;
  case 2:
    detail::strcat(&file->name, ".");
    break;
  case 4:
    detail::strcat(&file->name, "..");
    break;
  default:
    break;
  }
}

// A target may be split over several SL entries. Whether the first
// component of a continuing entry needs a "/" before it depends on how the
// last one ended: xorriso splits between whole components, so the
// separator carries over; a component continued across entries (flag 1)
// carries none.
static void parse_rockridge_SL1(file_info *file, const unsigned char *data, size_t data_length) {
  const char *separator = "";
  if (!file->symlink_continues || file->symlink.length < 1) {
    detail::string_empty(&file->symlink);
    file->symlink_separator = 0;
  } else if (file->symlink_separator) {
    separator = "/";
  }
  file->symlink_continues = 0;
  if (data_length < 1) return;
  switch (*data) {
  case 0:
    break;
  case 1:
    file->symlink_continues = 1;
    break;
  default:
    return;
  }
  ++data;
  --data_length;
  while (data_length >= 2) {
    const unsigned char flag = *data++;
    const unsigned char nlen = *data++;
    data_length -= 2;
    detail::strcat(&file->symlink, separator);
    separator = "/";
    switch (flag) {
    case 0:
      if (data_length < nlen) return;
      detail::strncat(&file->symlink, data, nlen);
      break;
    case 0x01:
      if (data_length < nlen) return;
      detail::strncat(&file->symlink, data, nlen);
      separator = "";
      break;
    case 0x02:
      detail::strcat(&file->symlink, ".");
      break;
    case 0x04:
      detail::strcat(&file->symlink, "..");
      break;
    case 0x08:
      detail::strcat(&file->symlink, "/");
      separator = "";
      break;
    case 0x10:
      detail::string_empty(&file->symlink);
      detail::strcat(&file->symlink, "ROOT");
      break;
    case 0x20:
      detail::strcat(&file->symlink, "hostname");
      break;
    default:
      return;
    }
    file->symlink_separator = separator[0] != '\0';
    if (nlen > data_length) return;
    data += nlen;
    data_length -= nlen;
  }
}

static void parse_rockridge_TF1(file_info *file, const unsigned char *data, size_t data_length) {
  if (data_length < 1) return;
  const unsigned char flag = data[0];
  ++data;
  --data_length;
  const bool long_form = (flag & 0x80) != 0;
  const size_t width = long_form ? 17 : 7;
  const auto take = [&](int64_t *t) {
    if (data_length < width) return false;
    *t = long_form ? parse_time17(data) : parse_time7(data);
    data += width;
    data_length -= width;
    return true;
  };
  if (flag & 0x01) {
    if (take(&file->birthtime)) file->birthtime_is_set = 1;
  }
  if (flag & 0x02) take(&file->mtime);
  if (flag & 0x04) take(&file->atime);
  if (flag & 0x08) take(&file->ctime);
}

static void parse_rockridge_ZF1(file_info *file, const unsigned char *data, size_t data_length) {
  if (data_length != 12 || data[0] != 'p' || data[1] != 'z') return;
  file->pz = 1;
  file->pz_log2_bs = data[3];
  file->pz_uncompressed_size = detail::le32dec(data + 4);
}

static int parse_rockridge(struct kovo_read *a, iso9660 *iso, file_info *file, const unsigned char *p,
                           const unsigned char *end) {
  while (end - p >= 4 && p[0] >= 'A' && p[0] <= 'Z' && p[1] >= 'A' && p[1] <= 'Z' && p[2] >= 4 &&
         p[2] <= end - p) {
    const unsigned char *const data = p + 4;
    const size_t L = p[2];
    const size_t data_length = L - 4;
    const int version = p[3];
    const std::string_view sig(reinterpret_cast<const char *>(p), 2);
    if (sig == "CE") {
      if (version == 1 && L == 28) {
        const int32_t location = static_cast<int32_t>(detail::le32dec(data));
        const int r =
            register_CE(a, iso, file, location, detail::le32dec(data + 8), detail::le32dec(data + 16));
        if (r != KOVO_OK) return r;
      }
    } else if (sig == "CL") {
      if (version == 1 && L == 12) {
        file->cl = 1;
        file->cl_offset = iso->logical_block_size * static_cast<int64_t>(detail::le32dec(data));
        iso->seenRockridge = 1;
      }
    } else if (sig == "NM") {
      if (version == 1) {
        parse_rockridge_NM1(file, data, data_length);
        iso->seenRockridge = 1;
      }
    } else if (sig == "PN") {
      if (version == 1 && L == 20) {
        file->rdev = (static_cast<uint64_t>(detail::le32dec(data)) << 32) | detail::le32dec(data + 8);
        iso->seenRockridge = 1;
      }
    } else if (sig == "PX") {
      if (version == 1) {
        if (data_length >= 8) file->mode = static_cast<mode_t>(detail::le32dec(data));
        if (data_length >= 16) file->nlinks = detail::le32dec(data + 8);
        if (data_length >= 24) file->uid = detail::le32dec(data + 16);
        if (data_length >= 32) file->gid = detail::le32dec(data + 24);
        if (data_length >= 40) file->number = detail::le32dec(data + 32);
        iso->seenRockridge = 1;
      }
    } else if (sig == "RE") {
      if (version == 1) {
        file->re = 1;
        iso->seenRockridge = 1;
      }
    } else if (sig == "SL") {
      if (version == 1) {
        parse_rockridge_SL1(file, data, data_length);
        iso->seenRockridge = 1;
      }
    } else if (sig == "ST") {
      if (version == 1 && L == 4) {
        iso->seenSUSP = 0;
        iso->seenRockridge = 0;
        return KOVO_OK;
      }
    } else if (sig == "TF") {
      if (version == 1) {
        parse_rockridge_TF1(file, data, data_length);
        iso->seenRockridge = 1;
      }
    } else if (sig == "ZF") {
      if (version == 1) parse_rockridge_ZF1(file, data, data_length);
    }
    p += L;
  }
  return KOVO_OK;
}

// Reads the continuation areas whose blocks lie before `limit`, in the
// order of their place on the image, skipping forward to each. Requests
// behind the current position can no longer be served and are dropped.
static int read_CE(struct kovo_read *a, iso9660 *iso, int64_t limit) {
  read_ce_queue *const q = &iso->read_ce_req;
  const int64_t step = iso->logical_block_size;
  while (!q->reqs.empty()) {
    const int64_t offset = q->reqs[0].offset;
    if (offset < iso->current_position) {
      ce_queue_get(q);
      continue;
    }
    if (offset >= limit) break;
    if (offset > iso->current_position) {
      const int64_t skipped = detail::read_skip(a, offset - iso->current_position);
      if (skipped < 0) return KOVO_FATAL;
      iso->current_position = offset;
    }
    const auto *b =
        static_cast<const unsigned char *>(detail::read_ahead(a, static_cast<size_t>(step), nullptr));
    if (b == nullptr)
      return fail(a, KOVO_ERRNO_MISC, KOVO_FATAL,
                  "Failed to read full block when scanning ISO9660 directory list");
    iso->in_ce_area = 1;
    while (!q->reqs.empty() && q->reqs[0].offset == iso->current_position) {
      const read_ce_req req = ce_queue_get(q);
      file_info *const file = req.file;
      iso->ce_area_position = req.offset + req.ce_offset;
      iso->ce_floor = iso->current_position;
      const unsigned char *const p = b + req.ce_offset;
      int r = parse_rockridge(a, iso, file, p, p + req.ce_size);
      if (r == KOVO_OK && (!file->name.ok() || !file->symlink.ok())) r = detail::out_of_memory(base(a));
      if (r != KOVO_OK) {
        iso->in_ce_area = 0;
        return KOVO_FATAL;
      }
    }
    iso->in_ce_area = 0;
    detail::read_consume(a, step);
    iso->current_position += step;
  }
  return KOVO_OK;
}

/* ---- reading the directories --------------------------------------------- */

static int read_children(struct kovo_read *a, iso9660 *iso, file_info *parent) {
  if (iso->current_position > parent->offset)
    return fail(a, KOVO_ERRNO_MISC, KOVO_WARN, "Ignoring out-of-order directory (%s) %jd > %jd",
                parent->name.s != nullptr ? parent->name.s : "", static_cast<intmax_t>(iso->current_position),
                static_cast<intmax_t>(parent->offset));
  if (parent->offset + parent->size > iso->volume_size)
    return fail(a, KOVO_ERRNO_MISC, KOVO_WARN, "Directory is beyond end-of-media: %s",
                parent->name.s != nullptr ? parent->name.s : "");
  // Continuation areas placed before this directory are read on the way.
  if (read_CE(a, iso, parent->offset) != KOVO_OK) return KOVO_FATAL;
  if (iso->current_position < parent->offset) {
    const int64_t skipped = detail::read_skip(a, parent->offset - iso->current_position);
    if (skipped < 0) return KOVO_FATAL;
    iso->current_position = parent->offset;
  }
  const int64_t step = iso->logical_block_size;
  const int64_t blocks = (parent->size + step - 1) / step;
  file_info *multi = nullptr;
  for (int64_t i = 0; i < blocks; ++i) {
    const auto *b =
        static_cast<const unsigned char *>(detail::read_ahead(a, static_cast<size_t>(step), nullptr));
    if (b == nullptr)
      return fail(a, KOVO_ERRNO_MISC, KOVO_FATAL,
                  "Failed to read full block when scanning ISO9660 directory list");
    iso->ce_floor = parent->offset;
    const unsigned char *p = b;
    const unsigned char *const end = b + step;
    while (p < end && *p != 0 && p + *p <= end) {
      const size_t dr_len = *p;
      // Skip the directory itself and its parent.
      if (dr_len > kDrNameOff && p[kDrNameLenOff] == 1 && (p[kDrNameOff] == 0 || p[kDrNameOff] == 1)) {
        p += dr_len;
        continue;
      }
      file_info *const child = parse_file_info(a, iso, parent, p, static_cast<size_t>(end - p));
      if (child == nullptr) {
        detail::read_consume(a, step);
        iso->current_position += step;
        return KOVO_FATAL;
      }
      bool queued = true;
      if (child->cl) {
        queued = heap_add(&iso->cl_files, child, child->cl_offset);
      } else if (multi != nullptr) {
        // A further extent of the open multi-extent file.
        auto *con = new (std::nothrow) content{};
        if (con == nullptr) {
          detail::read_consume(a, step);
          iso->current_position += step;
          return fail(a, ENOMEM, KOVO_FATAL, "No memory for multi extent");
        }
        con->offset = child->offset;
        con->size = child->size;
        *multi->contents_last = con;
        multi->contents_last = &con->next;
        multi->size += child->size;
        if (!child->multi_extent) multi = nullptr;
      } else if (child->multi_extent) {
        auto *con = new (std::nothrow) content{};
        if (con == nullptr) {
          detail::read_consume(a, step);
          iso->current_position += step;
          return fail(a, ENOMEM, KOVO_FATAL, "No memory for multi extent");
        }
        con->offset = child->offset;
        con->size = child->size;
        child->contents_first = con;
        child->contents_last = &con->next;
        multi = child;
        queued = heap_add(&iso->pending_files, child, child->offset);
      } else {
        queued = heap_add(&iso->pending_files, child, child->offset);
      }
      if (!queued) {
        detail::read_consume(a, step);
        iso->current_position += step;
        return detail::out_of_memory(base(a));
      }
      // Records wait in the queues until the reader reaches their data.
      const uint64_t held =
          (iso->pending_files.files.size() + iso->cl_files.files.size() + iso->re_dirs.files.size()) *
          sizeof(file_info);
      if (detail::read_check_memory(a, "ISO directory queue", held) != KOVO_OK) {
        detail::read_consume(a, step);
        iso->current_position += step;
        return KOVO_FATAL;
      }
      p += dr_len;
    }
    detail::read_consume(a, step);
    iso->current_position += step;
  }
  iso->ce_floor = iso->current_position;
  // Continuation areas that follow the directory.
  if (read_CE(a, iso, iso->current_position + 1) != KOVO_OK) return KOVO_FATAL;
  return KOVO_OK;
}

static int relocate_dir(struct kovo_read *a, iso9660 *iso, file_info *cl) {
  for (;;) {
    file_info *const re = heap_peek(&iso->re_dirs);
    if (re == nullptr) return KOVO_OK;
    if (re->offset < cl->cl_offset) {
      heap_get(&iso->re_dirs);
      cache_add(iso, re);
      continue;
    }
    if (re->offset > cl->cl_offset) return KOVO_OK;
    heap_get(&iso->re_dirs);
    // The new parent must not lie inside the directory being moved.
    int depth = 0;
    for (const file_info *f = cl->parent; f != nullptr; f = f->parent) {
      if (f == re || ++depth > kMaxDepth)
        return fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Invalid Rockridge RE and CL");
    }
    if (re->parent != nullptr) --re->parent->subdirs;
    re->parent = cl->parent;
    if (re->parent != nullptr) ++re->parent->subdirs;
    cache_insert_after_parent(iso, re);
    return KOVO_OK;
  }
}

static int read_directories(struct kovo_read *a, iso9660 *iso) {
  int r = KOVO_OK;
  file_info *file;
  // Entries without data do not hold the directories back, wherever their
  // records say they lie (writers give empty files any location, 0
  // included); they are put back afterwards under the same keys.
  file_info *no_data = nullptr;
  while ((file = heap_peek(&iso->pending_files)) != nullptr) {
    // The first file stays where it is: taking it out and putting it back
    // would move it behind records of the same extent.
    if ((file->mode & KOVO_FILETYPE_MASK) != KOVO_FILETYPE_DIR) {
      if (file->size != 0 || file->multi_extent) break;
      heap_get(&iso->pending_files);
      file->next = no_data;
      no_data = file;
      continue;
    }
    heap_get(&iso->pending_files);
    r = read_children(a, iso, file);
    if (r != KOVO_OK) break;
    const std::string_view name = file->name.view();
    if (iso->seenRockridge && file->parent != nullptr && file->parent->parent == nullptr &&
        iso->rr_moved == nullptr && (name == "rr_moved" || name == ".rr_moved")) {
      iso->rr_moved = file;
    } else if (file->re && iso->rr_moved != nullptr && file->parent == iso->rr_moved) {
      // Only a directory inside the relocation directory may be moved.
      if (!heap_add(&iso->re_dirs, file, file->offset)) {
        r = detail::out_of_memory(base(a));
        break;
      }
    } else {
      cache_add(iso, file);
    }
  }
  while (no_data != nullptr) {
    file_info *const next = no_data->next;
    no_data->next = nullptr;
    if (!heap_add(&iso->pending_files, no_data, no_data->key)) r = detail::out_of_memory(base(a));
    no_data = next;
  }
  if (r == KOVO_FATAL) return r;
  // Continuation areas still waiting before the first file's data.
  if (r == KOVO_OK) {
    const file_info *const first = heap_peek(&iso->pending_files);
    const int64_t limit = first != nullptr ? first->offset : INT64_MAX;
    if (read_CE(a, iso, limit) != KOVO_OK) return KOVO_FATAL;
  }

  if (iso->rr_moved != nullptr) {
    file_info *cl;
    while ((cl = heap_get(&iso->cl_files)) != nullptr) {
      const int rr = relocate_dir(a, iso, cl);
      if (rr != KOVO_OK) return rr;
    }
    if (iso->rr_moved->subdirs > 0) {
      cache_add(iso, iso->rr_moved);
      while ((file = heap_get(&iso->re_dirs)) != nullptr) cache_add(iso, file);
    } else if (iso->rr_moved->parent != nullptr) {
      --iso->rr_moved->parent->subdirs;
    }
  } else {
    while ((file = heap_get(&iso->re_dirs)) != nullptr) cache_add(iso, file);
  }
  return r;
}

static int choose_volume(struct kovo_read *a, iso9660 *iso) {
  if (!iso->opt_support_joliet) iso->seenJoliet = 0;
  int64_t location = iso->primary.location;
  bool primary = true;
  if (iso->seenJoliet && iso->joliet.location < iso->primary.location) {
    location = iso->joliet.location;
    primary = false;
  }
  const auto parse_root = [&](int64_t loc) -> file_info * {
    const int64_t target = loc * kRootBlock;
    if (target < iso->current_position) {
      fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Invalid location of root directory");
      return nullptr;
    }
    if (target > iso->current_position) {
      if (detail::read_skip(a, target - iso->current_position) < 0) return nullptr;
      iso->current_position = target;
    }
    const size_t step =
        static_cast<size_t>(iso->logical_block_size < kRootBlock ? kRootBlock : iso->logical_block_size);
    const auto *block = static_cast<const unsigned char *>(detail::read_ahead(a, step, nullptr));
    if (block == nullptr) {
      fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Failed to read full block when scanning ISO9660 directory list");
      return nullptr;
    }
    const int joliet = iso->seenJoliet;
    iso->seenJoliet = 0;
    iso->ce_floor = iso->current_position;
    file_info *const root = parse_file_info(a, iso, nullptr, block, step);
    iso->seenJoliet = joliet;
    return root;
  };
  file_info *root = parse_root(location);
  if (root == nullptr) return KOVO_FATAL;
  if (primary && iso->seenJoliet) {
    if (iso->seenRockridge) {
      iso->seenJoliet = 0;
    } else {
      root = parse_root(iso->joliet.location);
      if (root == nullptr) return KOVO_FATAL;
    }
  }
  if (!heap_add(&iso->pending_files, root, root->offset)) return detail::out_of_memory(base(a));
  if (iso->seenRockridge) {
    a->archive.kovo_format = KOVO_FORMAT_ISO9660_ROCKRIDGE;
    a->archive.kovo_format_name = "ISO9660 with Rockridge extensions";
  }
  return KOVO_OK;
}

/* ---- choosing and returning entries ------------------------------------ */

static int next_entry(struct kovo_read *a, iso9660 *iso, file_info **pfile) {
  *pfile = nullptr;
  file_info *file = cache_get(iso);
  if (file != nullptr) {
    while (file->parent != nullptr && !file->parent->exposed) {
      // The directory must come first; wait behind it.
      if (!file->parent->queued) {
        // The relocation directory is not returned when it ends up empty;
        // what else it held still is.
        if (file->parent == iso->rr_moved) break;
        return fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Directory of entry %s is never returned",
                    file->name.s != nullptr ? file->name.s : "");
      }
      cache_insert_after_parent(iso, file);
      file = cache_get(iso);
    }
    *pfile = file;
    return KOVO_OK;
  }
  file = heap_get(&iso->pending_files);
  if (file == nullptr) return KOVO_EOF;
  if ((file->mode & KOVO_FILETYPE_MASK) != KOVO_FILETYPE_REG || file->number == -1) {
    *pfile = file;
    return KOVO_OK;
  }
  // Gather the hard-link group: records of the same file number lie next to
  // each other in extent order, with empty files perhaps among them.
  int count = 0;
  file_info *empties = nullptr;
  file_info **empties_last = &empties;
  const auto take = [&](file_info *f) {
    if (f->number == -1) {
      f->next = nullptr;
      *empties_last = f;
      empties_last = &f->next;
    } else {
      cache_add(iso, f);
      ++count;
    }
  };
  file_info *nfile;
  while ((nfile = heap_peek(&iso->pending_files)) != nullptr &&
         (nfile->number == -1 || nfile->number == file->number)) {
    take(file);
    file = heap_get(&iso->pending_files);
  }
  if (count == 0 && empties == nullptr) {
    *pfile = file;
    return KOVO_OK;
  }
  take(file);
  if (count > 1) {
    for (file_info *f = iso->cache_files.first; f != nullptr; f = f->next)
      f->nlinks = static_cast<unsigned int>(count);
  }
  for (file_info *f = empties; f != nullptr;) {
    file_info *const next = f->next;
    cache_add(iso, f);
    f = next;
  }
  *pfile = cache_get(iso);
  return KOVO_OK;
}

// Builds the path of `file` from its parents without recursion: the names
// up to the first parent without one (the root), joined by "/"; an entry
// without a name is ".". False when the chain is deeper than any real tree;
// the caller checks `out` for running out of memory.
static bool build_pathname(kovo_string *out, const file_info *file) {
  const file_info *chain[kMaxDepth];
  int n = 0;
  chain[n++] = file;
  for (const file_info *f = file; f->parent != nullptr && f->parent->name.length > 0; f = f->parent) {
    if (n >= kMaxDepth) return false;
    chain[n++] = f->parent;
  }
  detail::string_empty(out);
  for (int i = n - 1; i > 0; --i) {
    detail::string_append(out, chain[i]->name.s, chain[i]->name.length);
    detail::strappend_char(out, '/');
  }
  if (file->name.length > 0)
    detail::string_append(out, file->name.s, file->name.length);
  else
    detail::strappend_char(out, '.');
  return true;
}

static int zisofs_setup(iso9660 *iso, const file_info *file) {
  zisofs *const z = &iso->entry_zisofs;
  z->pz = file->pz;
  z->pz_log2_bs = file->pz_log2_bs;
  z->pz_uncompressed_size = file->pz_uncompressed_size;
  z->initialized = 0;
  z->pz_offset = 0;
  z->header_avail = 0;
  z->header_passed = 0;
  z->block_pointers_avail = 0;
  z->block_off = 0;
  z->block_avail = 0;
  z->block_out = 0;
  z->total_out = 0;
  z->block_active = 0;
  z->stream_end = 0;
  return KOVO_OK;
}

static int iso9660_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  iso9660 *const iso = state_of(a);
  if (a->archive.kovo_format == 0) {
    a->archive.kovo_format = KOVO_FORMAT_ISO9660;
    a->archive.kovo_format_name = "ISO9660";
  }
  if (!iso->started) {
    iso->started = 1;
    int r = choose_volume(a, iso);
    if (r != KOVO_OK) return KOVO_FATAL;
    r = read_directories(a, iso);
    if (r == KOVO_FATAL) return r;
    iso->read_dirs_status = r;
  }

  file_info *file = nullptr;
  int r = next_entry(a, iso, &file);
  if (r != KOVO_OK) return r;
  iso->entry_bytes_remaining = file->size;
  iso->entry_sparse_offset = 0;
  iso->entry_content = nullptr;
  iso->entry_zisofs.pz = 0;

  if (file->size == 0) file->offset = iso->current_position;
  if (file->offset > iso->current_position) {
    if (detail::read_skip(a, file->offset - iso->current_position) < 0) return KOVO_FATAL;
    iso->current_position = file->offset;
  }
  if (!build_pathname(&iso->pathname, file))
    return fail(a, KOVO_ERRNO_MISC, KOVO_FATAL, "Directory structure is deeper than %d levels", kMaxDepth);
  if (!iso->pathname.ok()) return detail::out_of_memory(base(a));

  int rd_r = KOVO_OK;
  if (file->offset + file->size > iso->volume_size) {
    rd_r = fail(a, KOVO_ERRNO_MISC, KOVO_WARN, "File is beyond end-of-media: %s", iso->pathname.s);
    iso->entry_bytes_remaining = 0;
  }
  kovo_entry_set_mode(entry, file->mode);
  kovo_entry_set_uid(entry, file->uid);
  kovo_entry_set_gid(entry, file->gid);
  kovo_entry_set_nlink(entry, file->nlinks);
  if (file->birthtime_is_set)
    kovo_entry_set_birthtime(entry, static_cast<time_t>(file->birthtime), 0);
  else
    kovo_entry_unset_birthtime(entry);
  kovo_entry_set_mtime(entry, static_cast<time_t>(file->mtime), 0);
  kovo_entry_set_ctime(entry, static_cast<time_t>(file->ctime), 0);
  kovo_entry_set_atime(entry, static_cast<time_t>(file->atime), 0);
  kovo_entry_set_rdev(entry, static_cast<dev_t>(file->rdev));
  kovo_entry_set_size(entry, file->size);
  // The entry's setters cannot fail; a getter without the text says that
  // memory ran out there.
  kovo_entry_copy_pathname(entry, iso->pathname.s);
  if (kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));
  if (file->symlink.length > 0) {
    kovo_entry_copy_symlink(entry, file->symlink.s);
    if (kovo_entry_symlink(entry) == nullptr) return detail::out_of_memory(base(a));
  }

  if (file->number != -1 && file->number == iso->previous_number) {
    kovo_entry_copy_hardlink(entry, iso->previous_pathname.s);
    if (iso->previous_pathname.length > 0 && kovo_entry_hardlink(entry) == nullptr)
      return detail::out_of_memory(base(a));
    kovo_entry_unset_size(entry);
    iso->entry_bytes_remaining = 0;
    iso->entry_sparse_offset = 0;
    return KOVO_OK;
  }

  const bool is_dir = (file->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR;
  if (!is_dir && file->offset < iso->current_position) {
    rd_r = fail(a, KOVO_ERRNO_MISC, KOVO_WARN, "Ignoring out-of-order file @%x (%s) %jd < %jd", file->serial,
                iso->pathname.s, static_cast<intmax_t>(file->offset),
                static_cast<intmax_t>(iso->current_position));
    iso->entry_bytes_remaining = 0;
    iso->entry_sparse_offset = 0;
    return rd_r;
  }

  if (file->pz && !is_dir) {
    zisofs_setup(iso, file);
    kovo_entry_set_size(entry, static_cast<int64_t>(file->pz_uncompressed_size));
  }

  iso->previous_number = file->number;
  detail::string_copy(&iso->previous_pathname, &iso->pathname);
  if (!iso->previous_pathname.ok()) return detail::out_of_memory(base(a));

  if (file->multi_extent && file->contents_first != nullptr) {
    iso->entry_content = file->contents_first;
    iso->entry_bytes_remaining = iso->entry_content->size;
  }

  if (is_dir) {
    kovo_entry_set_nlink(entry, static_cast<unsigned int>(2 + (file->subdirs > 0 ? file->subdirs : 0)));
    iso->entry_bytes_remaining = 0;
    iso->entry_sparse_offset = 0;
    file->exposed = 1;
  }
  if (rd_r != KOVO_OK) return rd_r;
  // A warning from reading the directories comes with the first entry.
  rd_r = iso->read_dirs_status;
  iso->read_dirs_status = KOVO_OK;
  return rd_r;
}

/* ---- data ---------------------------------------------------------------- */

static int zisofs_fatal(struct kovo_read *a, int err, const char *msg) {
  kovo_set_error(base(a), err, "%s", msg);
  return KOVO_FATAL;
}

// What one read of zisofs data delivers.
struct zisofs_out {
  const void **buff;
  size_t *size;
  int64_t *offset;
};

// The stored bytes at hand for one read: `avail` of them left at `p`, out
// of `input` looked at.
struct zisofs_input {
  const unsigned char *p;
  size_t avail;
  size_t input;
  size_t used() const { return input - avail; }
};

static int zisofs_eof(iso9660 *iso, const zisofs_out &out) {
  *out.buff = nullptr;
  *out.size = 0;
  *out.offset = iso->entry_sparse_offset;
  return KOVO_EOF;
}

// Whether every block is done: what is left of the extent is then padding.
static bool zisofs_all_blocks_done(iso9660 *iso) {
  zisofs *const z = &iso->entry_zisofs;
  const uint64_t nblocks = z->block_pointers_size / 4 - 1;
  if (z->block_off / 4 < nblocks && z->total_out < z->pz_uncompressed_size) return false;
  iso->entry_bytes_remaining = 0;
  return true;
}

// Between blocks with the pointer table read: an empty block needs no
// input and gives zeros, a whole block or what remains of the file. Sets
// `*done` when this read is answered so.
static int zisofs_empty_block(struct kovo_read *a, iso9660 *iso, const zisofs_out &out, bool *done) {
  zisofs *const z = &iso->entry_zisofs;
  *done = false;
  if (!z->initialized || z->block_avail != 0 || z->block_active) return KOVO_OK;
  if (zisofs_all_blocks_done(iso)) {
    *done = true;
    return zisofs_eof(iso, out);
  }
  const uint32_t bst = detail::le32dec(z->block_pointers.get() + z->block_off);
  const uint32_t bed = detail::le32dec(z->block_pointers.get() + z->block_off + 4);
  if (bst != bed) return KOVO_OK;
  *done = true;
  if (bst != z->pz_offset)
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers(cannot seek)");
  const uint64_t bs = uint64_t{1} << z->pz_log2_bs;
  const uint64_t left = z->pz_uncompressed_size - z->total_out;
  const size_t n = static_cast<size_t>(bs < left ? bs : left);
  std::memset(z->uncompressed_buffer.get(), 0, n);
  z->block_off += 4;
  *out.buff = z->uncompressed_buffer.get();
  *out.size = n;
  *out.offset = iso->entry_sparse_offset;
  iso->entry_sparse_offset += static_cast<int64_t>(n);
  z->total_out += n;
  return KOVO_OK;
}

// Room for the pointer table and for one decoded block, both kept from
// file to file while they are large enough.
static int zisofs_buffers(struct kovo_read *a, iso9660 *iso) {
  zisofs *const z = &iso->entry_zisofs;
  if (z->pz_log2_bs < kZisofsMinLog2 || z->pz_log2_bs > kZisofsMaxLog2)
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
  const uint64_t bs = uint64_t{1} << z->pz_log2_bs;
  const uint64_t nblocks = (z->pz_uncompressed_size + bs - 1) / bs;
  const uint64_t table = 4 * (nblocks + 1);
  // The header and the table must fit in the stored body.
  if (kZisofsHeaderSize + table > static_cast<uint64_t>(iso->entry_bytes_remaining) + z->pz_offset)
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
  if (z->block_pointers_alloc < table) {
    const size_t alloc = static_cast<size_t>((table / 1024 + 1) * 1024);
    z->block_pointers_alloc = 0;
    z->block_pointers.reset(new (std::nothrow) unsigned char[alloc]);
    if (!z->block_pointers) return zisofs_fatal(a, ENOMEM, "No memory for zisofs decompression");
    z->block_pointers_alloc = alloc;
  }
  z->block_pointers_size = static_cast<size_t>(table);
  if (!z->uncompressed_buffer || z->uncompressed_buffer_size < bs) {
    z->uncompressed_buffer_size = 0;
    z->uncompressed_buffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(bs)]);
    if (!z->uncompressed_buffer) return zisofs_fatal(a, ENOMEM, "No memory for zisofs decompression");
    z->uncompressed_buffer_size = static_cast<size_t>(bs);
  }
  return KOVO_OK;
}

// Takes the 16-byte header and the block pointer table from the input, as
// much as it holds of them.
static int zisofs_header_and_table(struct kovo_read *a, zisofs *z, zisofs_input *in) {
  if (z->header_avail < kZisofsHeaderSize) {
    const size_t n = std::min(kZisofsHeaderSize - z->header_avail, in->avail);
    std::memcpy(z->header + z->header_avail, in->p, n);
    z->header_avail += n;
    in->p += n;
    in->avail -= n;
  }
  if (!z->header_passed && z->header_avail == kZisofsHeaderSize) {
    const unsigned char *const h = z->header;
    if (std::memcmp(h, kZisofsMagic, sizeof kZisofsMagic) != 0 ||
        detail::le32dec(h + 8) != z->pz_uncompressed_size || h[12] != 4 || h[13] != z->pz_log2_bs)
      return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs file body");
    z->header_passed = 1;
  }
  if (z->header_passed && in->avail > 0 && z->block_pointers_avail < z->block_pointers_size) {
    const size_t n = std::min(z->block_pointers_size - z->block_pointers_avail, in->avail);
    std::memcpy(z->block_pointers.get() + z->block_pointers_avail, in->p, n);
    z->block_pointers_avail += n;
    in->p += n;
    in->avail -= n;
  }
  if (z->header_passed && z->block_pointers_avail == z->block_pointers_size) {
    z->block_off = 0;
    z->block_avail = 0;
    z->initialized = 1;
  }
  return KOVO_OK;
}

// Starts the next block: its stored bytes must begin where the input is,
// and its zlib stream starts afresh.
static int zisofs_start_block(struct kovo_read *a, zisofs *z, const zisofs_input &in) {
  if (z->block_off + 4 >= z->block_pointers_size)
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
  const uint32_t bst = detail::le32dec(z->block_pointers.get() + z->block_off);
  if (bst != z->pz_offset + in.used())
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers(cannot seek)");
  const uint32_t bed = detail::le32dec(z->block_pointers.get() + z->block_off + 4);
  if (bed < bst) return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block pointers");
  z->block_avail = bed - bst;
  z->block_off += 4;
  z->block_out = 0;
  z->stream_end = 0;
  z->block_active = 1;
  if (z->stream_valid) {
    if (inflateReset(&z->stream) != Z_OK)
      return zisofs_fatal(a, KOVO_ERRNO_MISC, "Can't initialize zisofs decompression.");
  } else {
    std::memset(&z->stream, 0, sizeof z->stream);
    if (inflateInit(&z->stream) != Z_OK)
      return zisofs_fatal(a, KOVO_ERRNO_MISC, "Can't initialize zisofs decompression.");
    z->stream_valid = 1;
  }
  return KOVO_OK;
}

// Decodes what the input holds of the current block into the block
// buffer, at most up to the block's size and the file's end.
static int zisofs_inflate(struct kovo_read *a, zisofs *z, zisofs_input *in, size_t *produced) {
  if (z->stream_end)
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT,
                        "Illegal zisofs block: data after the end of its zlib stream");
  const uint64_t bs = uint64_t{1} << z->pz_log2_bs;
  const uint64_t remaining_file = z->pz_uncompressed_size - z->total_out;
  uint64_t room = bs - z->block_out;
  if (room > remaining_file) room = remaining_file;
  const size_t n = in->avail < z->block_avail ? in->avail : z->block_avail;
  z->stream.next_in = const_cast<Bytef *>(in->p);
  z->stream.avail_in = static_cast<uInt>(n);
  z->stream.next_out = z->uncompressed_buffer.get();
  z->stream.avail_out = static_cast<uInt>(room);
  const int zr = inflate(&z->stream, Z_NO_FLUSH);
  if (zr != Z_OK && zr != Z_STREAM_END) {
    // A stream that still wants to give more than its block may hold.
    if (zr == Z_BUF_ERROR && room == 0)
      return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block: more data than its block holds");
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "zisofs decompression failed (%d)", zr);
    return KOVO_FATAL;
  }
  *produced = static_cast<size_t>(room - z->stream.avail_out);
  const size_t used = n - z->stream.avail_in;
  in->avail -= used;
  z->block_avail -= static_cast<uint32_t>(used);
  z->block_out += *produced;
  if (zr == Z_STREAM_END) {
    z->stream_end = 1;
    if (z->block_avail > 0)
      return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT,
                          "Illegal zisofs block: data after the end of its zlib stream");
  } else if (*produced == 0 && used == 0) {
    // No progress with output room and input at hand.
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Illegal zisofs block: more data than its block holds");
  }
  if (z->block_avail == 0) z->block_active = 0;
  return KOVO_OK;
}

// Hands `produced` decoded bytes out and consumes the input used.
static int zisofs_deliver(struct kovo_read *a, iso9660 *iso, const zisofs_input &in, size_t produced,
                          const zisofs_out &out) {
  zisofs *const z = &iso->entry_zisofs;
  const size_t used = in.used();
  *out.buff = z->uncompressed_buffer.get();
  *out.size = produced;
  *out.offset = iso->entry_sparse_offset;
  iso->entry_sparse_offset += static_cast<int64_t>(produced);
  z->total_out += produced;
  iso->entry_bytes_remaining -= static_cast<int64_t>(used);
  iso->current_position += static_cast<int64_t>(used);
  z->pz_offset += used;
  detail::read_consume(a, static_cast<int64_t>(used));
  return KOVO_OK;
}

// zisofs data: a header, a table of block pointers and the blocks, each a
// zlib stream of one block of output (an empty one stands for zeros). Each
// call reads the stored bytes at hand and gives what they decode to.
static int zisofs_read_data(struct kovo_read *a, iso9660 *iso, const void **buff, size_t *size,
                            int64_t *offset) {
  zisofs *const z = &iso->entry_zisofs;
  const zisofs_out out{buff, size, offset};
  bool done = false;
  int r = zisofs_empty_block(a, iso, out, &done);
  if (done) return r;
  if (iso->entry_bytes_remaining <= 0) return zisofs_eof(iso, out); // the stored body is used up
  ssize_t bytes_read = 0;
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, 1, &bytes_read));
  if (p == nullptr || bytes_read <= 0) {
    if (bytes_read < 0) return KOVO_FATAL;
    return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT, "Truncated zisofs file body");
  }
  if (bytes_read > iso->entry_bytes_remaining) bytes_read = static_cast<ssize_t>(iso->entry_bytes_remaining);
  zisofs_input in{p, static_cast<size_t>(bytes_read), static_cast<size_t>(bytes_read)};

  if (!z->initialized) {
    r = zisofs_buffers(a, iso);
    if (r == KOVO_OK) r = zisofs_header_and_table(a, z, &in);
    if (r != KOVO_OK) return r;
    // Still in the header or the table: nothing to give yet.
    if (!z->initialized) return zisofs_deliver(a, iso, in, 0, out);
  }

  if (z->block_avail == 0 && !z->block_active) {
    if (zisofs_all_blocks_done(iso)) return zisofs_eof(iso, out);
    r = zisofs_start_block(a, z, in);
    if (r != KOVO_OK) return r;
  }

  size_t produced = 0;
  if (z->block_avail == 0) {
    // An empty block stands for zeros: a whole block, or what remains of
    // the file.
    const uint64_t bs = uint64_t{1} << z->pz_log2_bs;
    const uint64_t remaining_file = z->pz_uncompressed_size - z->total_out;
    produced = static_cast<size_t>(bs < remaining_file ? bs : remaining_file);
    std::memset(z->uncompressed_buffer.get(), 0, produced);
    z->block_active = 0;
  } else if (in.avail == 0) {
    // The pointer table ended this call's input; the block comes next.
    if (z->stream_end)
      return zisofs_fatal(a, KOVO_ERRNO_FILE_FORMAT,
                          "Illegal zisofs block: data after the end of its zlib stream");
    return zisofs_deliver(a, iso, in, 0, out);
  } else {
    r = zisofs_inflate(a, z, &in, &produced);
    if (r != KOVO_OK) return r;
  }
  return zisofs_deliver(a, iso, in, produced, out);
}

static int iso9660_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  iso9660 *const iso = state_of(a);
  // zisofs data may go on past its stored bytes (empty blocks at the end).
  if (iso->entry_zisofs.pz) return zisofs_read_data(a, iso, buff, size, offset);
  if (iso->entry_bytes_remaining <= 0) {
    if (iso->entry_content != nullptr) iso->entry_content = iso->entry_content->next;
    if (iso->entry_content == nullptr) {
      *buff = nullptr;
      *size = 0;
      *offset = iso->entry_sparse_offset;
      return KOVO_EOF;
    }
    const int64_t target = iso->entry_content->offset;
    if (target > iso->current_position) {
      if (detail::read_skip(a, target - iso->current_position) < 0) return KOVO_FATAL;
      iso->current_position = target;
    }
    if (target < iso->current_position) {
      *buff = nullptr;
      *size = 0;
      *offset = iso->entry_sparse_offset;
      iso->entry_content = nullptr;
      return fail(a, KOVO_ERRNO_MISC, KOVO_WARN, "Ignoring out-of-order file (%s) %jd < %jd", iso->pathname.s,
                  static_cast<intmax_t>(target), static_cast<intmax_t>(iso->current_position));
    }
    iso->entry_bytes_remaining = iso->entry_content->size;
  }
  ssize_t bytes_read = 0;
  const void *p = detail::read_ahead(a, 1, &bytes_read);
  if (p == nullptr || bytes_read <= 0) {
    if (bytes_read >= 0) kovo_set_error(base(a), KOVO_ERRNO_MISC, "Truncated input file");
    *buff = nullptr;
    *size = 0;
    return KOVO_FATAL;
  }
  if (bytes_read > iso->entry_bytes_remaining) bytes_read = static_cast<ssize_t>(iso->entry_bytes_remaining);
  *buff = p;
  *size = static_cast<size_t>(bytes_read);
  *offset = iso->entry_sparse_offset;
  iso->entry_sparse_offset += bytes_read;
  iso->entry_bytes_remaining -= bytes_read;
  iso->current_position += bytes_read;
  detail::read_consume(a, bytes_read);
  return KOVO_OK;
}

static int iso9660_read_data_skip(struct kovo_read *) { return KOVO_OK; }

/* ---- dates --------------------------------------------------------------- */

// Days from 1970-01-01 to the first of month `mon` (0-based, normalised
// here) of `year`, in the proleptic Gregorian calendar.
static int64_t days_from_epoch(int64_t year, int64_t mon) {
  year += mon / 12;
  mon %= 12;
  if (mon < 0) {
    mon += 12;
    --year;
  }
  // Civil-from-days inverse, with March as the first month of the year.
  const int64_t y = mon < 2 ? year - 1 : year;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = mon + 1;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static int64_t make_time(int64_t year, int64_t mon, int64_t day, int64_t hour, int64_t min, int64_t sec,
                         int offset) {
  if (offset >= -47 && offset <= 51) {
    hour -= offset / 4;
    min -= (offset % 4) * 15;
  }
  return (days_from_epoch(year, mon) + day - 1) * 86400 + hour * 3600 + min * 60 + sec;
}

static int64_t parse_time7(const unsigned char *v) {
  return make_time(1900 + int64_t{v[0]}, int64_t{v[1]} - 1, v[2], v[3], v[4], v[5],
                   static_cast<signed char>(v[6]));
}

static int64_t digits(const unsigned char *p, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

static int64_t parse_time17(const unsigned char *v) {
  return make_time(digits(v, 4), digits(v + 4, 2) - 1, digits(v + 6, 2), digits(v + 8, 2), digits(v + 10, 2),
                   digits(v + 12, 2), static_cast<signed char>(v[16]));
}

/* ---- cleanup ------------------------------------------------------------- */

static int iso9660_cleanup(struct kovo_read *a) {
  iso9660 *const iso = state_of(a);
  if (iso == nullptr) return KOVO_OK;
  int r = KOVO_OK;
  if (iso->entry_zisofs.stream_valid && inflateEnd(&iso->entry_zisofs.stream) != Z_OK) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Failed to clean up zlib decompressor");
    r = KOVO_FATAL;
  }
  delete iso;
  a->format->data = nullptr;
  return r;
}
