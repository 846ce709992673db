// tar reader: v7, ustar, GNU and pax headers in 512-byte records.
//
// Numbers are octal text, or base-256 when bit 7 of the first byte is set
// (bit 6 is then the sign). The checksum counts its own field as spaces;
// some old writers summed signed bytes, so both sums are accepted.
//
// Special headers come before the header they modify and carry a body:
// pax extended ("x", Sun's "X") and global ("g") records, GNU long names
// ("L") and long link targets ("K"), Solaris ACLs ("A"). They are read by
// recursion, at most 32 deep. A pax global header holds for every entry
// after it until the next one: its metadata records (owner names and ids,
// times, hdrcharset) are applied over each following ustar header, and an
// entry's own extended header goes over them. Path, link and size records
// of a global header are left out: they would rename or resize every entry.
//
// Sparse files: the old GNU layout (four regions in the header, 21 in each
// extension record), and the GNU keywords in pax headers, versions 0.0
// (offset/numbytes pairs), 0.1 (one comma list) and 1.0 (a decimal map at
// the start of the stored data). Every map is checked when it is built:
// regions in order, inside the real size, and no more data than is stored.
//
// Every entry is delivered as a list of data regions; an ordinary file has
// one region covering its stored data.
//
// Not supported: multi-volume continuation offsets, GNU incremental dumps
// beyond keeping the listing as the entry's data.

#include "kovo.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "read/read_private.h"
#include "core/core_string.h"
#include "entry/entry_private.h"
#include "formats/tar/tar_layout.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string_view>

namespace {

namespace layout = detail::tar_layout;
constexpr size_t kBlock = layout::block;

constexpr int kMaxHeaderDepth = 32;
constexpr int64_t kMaxSpecialBody = 1048576;
constexpr int64_t kMaxPaxRecord = 999999;
constexpr size_t kMaxSparseLine = 100;
// Largest stored size whose padding to a record boundary still fits.
constexpr int64_t kMaxEntrySize = INT64_MAX - (int64_t)(kBlock - 1);

// Process-wide invented device and inode numbers, so that entries without
// numbers of their own stay distinct for hard-link detection: inodes 1 to
// 0xffff on device 1, then on device 2, and so on. One counter, taken
// atomically, so that readers in different threads never hand out the
// same pair.
std::atomic<int64_t> g_invented{0};
constexpr int64_t kInodesPerDevice = 0xffff;

// The keywords a global header sets for the entries after it. Path, link
// target and size describe one entry only and are never taken from one.
constexpr std::string_view kGlobalKeys[] = {"uname", "gname", "uid",   "gid",
                                            "mtime", "atime", "ctime", "hdrcharset"};
constexpr size_t kGlobalKeyCount = sizeof kGlobalKeys / sizeof kGlobalKeys[0];

// What the header block itself said, before any pax record: a number or
// time whose pax record has an empty value falls back to it.
struct block_values {
  uid_t uid = 0;
  gid_t gid = 0;
  int64_t mtime = 0;
  long mtime_nsec = 0;
  bool atime_set = false, ctime_set = false;
  int64_t atime = 0, ctime = 0;
  long atime_nsec = 0, ctime_nsec = 0;
};

struct sparse_block {
  int64_t offset;    // position in the file
  int64_t remaining; // stored bytes of this region not yet delivered
};

// The reader's state. Its strings free themselves; the sparse map is an
// array of regions, delivered in order from `sparse_at`, that keeps its
// storage from entry to entry.
class tar {
 public:
  tar() = default;
  tar(const tar &) = delete;
  tar &operator=(const tar &) = delete;
  ~tar() = default;

  // The region being delivered, or null when none is left.
  sparse_block *region() { return sparse_at < sparse.size() ? &sparse[sparse_at] : nullptr; }
  bool no_regions() const { return sparse_at >= sparse.size(); }
  void clear_regions() {
    sparse.clear();
    sparse_at = 0;
  }

  kovo_string acl_text;
  kovo_string entry_pathname;
  kovo_string entry_pathname_override;
  kovo_string entry_linkpath;
  kovo_string entry_uname;
  kovo_string entry_gname;
  kovo_string longlink;
  kovo_string longname;
  kovo_string pax_header;
  kovo_string pax_global;
  // The global value of each of kGlobalKeys as its whole record, empty when
  // no global header named the keyword.
  kovo_string pax_global_kept[kGlobalKeyCount];
  // The records of pax_global_kept together, applied to every entry.
  kovo_string pax_global_records;
  int pax_global_binary = 0; // the global hdrcharset is BINARY
  block_values block;
  // An extended record with an empty value removed the name.
  bool entry_uname_removed = false;
  bool entry_gname_removed = false;
  kovo_string line;
  int pax_hdrcharset_binary = 0;
  // ACL text decoded from UTF-8.
  detail::array<wchar_t> wide;
  int header_recursion_depth = 0;
  // Bytes of special bodies (long names, pax records, ACLs) read for the
  // entry being built.
  int64_t metadata_bytes = 0;
  int64_t entry_bytes_remaining = 0;
  int64_t entry_padding = 0;
  int64_t realsize = -1;
  detail::array<sparse_block> sparse;
  size_t sparse_at = 0;
  int64_t sparse_offset = 0;
  int64_t sparse_numbytes = 0;
  int64_t sparse_gnu_major = 0;
  int64_t sparse_gnu_minor = 0;
  int sparse_gnu_pending = 0;
};

} // namespace

static int tar_bid(struct kovo_read *);
static int tar_read_header(struct kovo_read *, struct kovo_entry *);
static int64_t tar_data_extent(struct kovo_read *, int64_t *offset);
static int tar_data_advance(struct kovo_read *, int64_t n);
static int tar_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int tar_read_data_skip(struct kovo_read *);
static int tar_cleanup(struct kovo_read *);

static int read_header(struct kovo_read *, struct tar *, struct kovo_entry *);

/* ---- small helpers ---------------------------------------------------- */

static struct kovo *base(struct kovo_read *a) { return &a->archive; }

static struct tar *tar_of(struct kovo_read *a) { return static_cast<struct tar *>(a->format->data); }

static std::string_view field(const char *h, layout::field f) {
  return std::string_view(h + f.offset, f.size);
}

// A fixed-width text field up to its first NUL.
static std::string_view text_field(const char *h, layout::field fl) {
  std::string_view f = field(h, fl);
  const size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Sets the string anew (clearing a failed mark); check ok() before use.
static void str_set(kovo_string *as, std::string_view v) {
  detail::string_empty(as);
  detail::string_append(as, v.data(), v.size());
}

// Terminated text of a string; an emptied string still holds old bytes.
static const char *str_text(const kovo_string *as) { return as->c_str(); }

// Hands `text` to the entry through `copy`. False when memory ran out:
// the entry then gives a null text from `get` with errno ENOMEM, or keeps
// a text other than the one handed over.
static bool entry_took(struct kovo_entry *entry, void (*copy)(struct kovo_entry *, const char *),
                       const char *(*get)(struct kovo_entry *), const char *text) {
  errno = 0;
  copy(entry, text);
  const char *const got = get(entry);
  if (got == nullptr) return errno != ENOMEM;
  return std::strcmp(got, text) == 0;
}

// The link target, hard or symbolic, kovo_entry_copy_link set.
static const char *entry_link(struct kovo_entry *entry) {
  const char *const hard = kovo_entry_hardlink(entry);
  return hard != nullptr ? hard : kovo_entry_symlink(entry);
}

// The string as the entry's text through `copy`; KOVO_FATAL with "Out of
// memory" when the string or the entry ran out of memory.
static int give_entry(struct kovo_read *a, struct kovo_entry *entry, const kovo_string *as,
                      void (*copy)(struct kovo_entry *, const char *),
                      const char *(*get)(struct kovo_entry *)) {
  if (!as->ok() || !entry_took(entry, copy, get, as->c_str())) return detail::out_of_memory(&a->archive);
  return KOVO_OK;
}

static int64_t round_up_block(int64_t n) { return (n + (int64_t)kBlock - 1) & ~(int64_t)(kBlock - 1); }

static int64_t padding_for(int64_t n) { return (int64_t)(kBlock - 1) & -n; }

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* ---- numbers ---------------------------------------------------------- */

// Octal text: spaces and tabs, an optional sign, then digits up to the first
// other byte. Too large saturates.
static int64_t tar_atol8(std::string_view f) {
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\t')) ++i;
  bool neg = false;
  if (i < f.size() && f[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
    const int d = f[i] - '0';
    if (v > (INT64_MAX - d) / 8) {
      v = INT64_MAX;
      break;
    }
    v = v * 8 + d;
  }
  return neg ? -v : v;
}

// Base-256: bit 6 of the first byte is the sign, the rest of the field is a
// big-endian two's-complement number. At most 12 bytes (94 bits) occur, so
// a 128-bit accumulator cannot overflow before the final clamp.
static int64_t tar_atol256(std::string_view f) {
  const unsigned char first = (unsigned char)f[0];
  __int128 v = (first & 0x40) ? (int)(first & 0x3f) - 64 : (int)(first & 0x3f);
  for (size_t i = 1; i < f.size(); ++i) {
    v = v * 256 + (unsigned char)f[i];
    if (v > (__int128)INT64_MAX) return INT64_MAX;
    if (v < (__int128)INT64_MIN) return INT64_MIN;
  }
  return (int64_t)v;
}

static int64_t tar_atol(const char *h, layout::field fl) {
  const std::string_view f = field(h, fl);
  if ((unsigned char)f[0] & 0x80) return tar_atol256(f);
  return tar_atol8(f);
}

// Decimal text of a pax value; reports whether it overflowed.
static int64_t tar_atol10(std::string_view v, bool *overflow = nullptr) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && v[i] == '-') {
    neg = true;
    ++i;
  }
  int64_t n = 0;
  bool over = false;
  for (; i < v.size() && is_digit(v[i]); ++i) {
    const int d = v[i] - '0';
    if (n > (INT64_MAX - d) / 10) {
      n = INT64_MAX;
      over = true;
      break;
    }
    n = n * 10 + d;
  }
  if (overflow) *overflow = over;
  return neg ? -n : n;
}

/* ---- checksum and bid ------------------------------------------------- */

static bool block_is_null(const char *p) {
  for (size_t i = 0; i < kBlock; ++i)
    if (p[i] != 0) return false;
  return true;
}

static bool checksum_ok(const char *h) {
  // The field itself counts as spaces. The signed sum is the unsigned one
  // less 256 for every byte with its high bit set; two plain loops around
  // the field keep this cheap for every header.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(h);
  unsigned usum = layout::checksum.size * ' ', high = 0;
  for (size_t i = 0; i < layout::checksum.offset; ++i) {
    usum += u[i];
    high += u[i] >> 7;
  }
  for (size_t i = layout::checksum.offset + layout::checksum.size; i < kBlock; ++i) {
    usum += u[i];
    high += u[i] >> 7;
  }
  const int ssum = (int)usum - 256 * (int)high;
  const int stored = (int)tar_atol(h, layout::checksum);
  return stored == (int)usum || stored == ssum;
}

static bool magic_posix(const char *h) {
  return field(h, layout::magic) == layout::ustar_magic && field(h, layout::version) == layout::ustar_version;
}

static bool magic_gnu(const char *h) {
  return std::string_view(h + layout::magic.offset, layout::gnu_magic.size()) == layout::gnu_magic;
}

static int bid_header(const char *h) {
  if (block_is_null(h)) return 10;
  if (!checksum_ok(h)) return 0;
  int bid = 48;
  if (magic_posix(h)) bid += 56;
  if (magic_gnu(h)) bid += 56;
  const char t = h[layout::typeflag];
  const bool type_ok = t == '\0' || is_digit(t) || (t >= 'A' && t <= 'Z') || (t >= 'a' && t <= 'z');
  if (!type_ok) return 0;
  bid += 2;
  const char m = h[layout::mode.offset];
  if (!(m == '\0' || (unsigned char)m == 0xff || m == ' ' || (m >= '0' && m <= '7'))) return 0;
  return bid;
}

static int tar_bid(struct kovo_read *a) {
  ssize_t avail = 0;
  const char *h = static_cast<const char *>(detail::read_ahead(a, kBlock, &avail));
  if (h == nullptr) return -1;
  return bid_header(h);
}

/* ---- registration ----------------------------------------------------- */

static constexpr kovo_read_format_ops tar_format_ops = {
    .name = "tar",
    .bid = tar_bid,
    .read_header = tar_read_header,
    .read_data = tar_read_data,
    .read_data_skip = tar_read_data_skip,
    .cleanup = tar_cleanup,
    .data_extent = tar_data_extent,
    .data_advance = tar_data_advance,
};

int kovo_read_support_format_tar(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_tar");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  struct tar *tar = new (std::nothrow) struct tar;
  if (tar == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate tar data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, tar_format_ops, tar);
  if (r != KOVO_OK) {
    delete tar;
    // Registered already (as tar or as gnutar): nothing more to do.
    return r == KOVO_WARN ? KOVO_OK : r;
  }
  return KOVO_OK;
}

int kovo_read_support_format_gnutar(struct kovo *a) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_gnutar");
  return kovo_read_support_format_tar(a);
}

/* ---- sparse list ------------------------------------------------------ */

static void sparse_clear(struct tar *tar) { tar->clear_regions(); }

static int sparse_add(struct kovo_read *a, struct tar *tar, int64_t offset, int64_t remaining) {
  if (!tar->sparse.push_back(sparse_block{offset, remaining})) return detail::out_of_memory(base(a));
  return KOVO_OK;
}

// A sparse map from the archive must describe a file that can exist: every
// region inside the real size, regions in order without overlap, and no
// more stored bytes than the entry holds. Anything else would deliver data
// at wrong offsets or read past the entry into the next header.
static int sparse_validate(struct kovo_read *a, struct tar *tar) {
  int64_t end = 0;
  int64_t total = 0;
  int n = 0;
  for (size_t k = tar->sparse_at; k < tar->sparse.size(); ++k, ++n) {
    const sparse_block *const p = &tar->sparse[k];
    if (p->offset < 0 || p->remaining < 0) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Invalid sparse map: region %d has offset %jd and length %jd", n, (intmax_t)p->offset,
                     (intmax_t)p->remaining);
      return KOVO_FATAL;
    }
    if (p->offset > INT64_MAX - p->remaining || p->offset + p->remaining > tar->realsize) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Invalid sparse map: region %d (offset %jd, length %jd) ends beyond the file size %jd",
                     n, (intmax_t)p->offset, (intmax_t)p->remaining, (intmax_t)tar->realsize);
      return KOVO_FATAL;
    }
    if (p->offset < end) {
      kovo_set_error(
          base(a), KOVO_ERRNO_FILE_FORMAT,
          "Invalid sparse map: region %d at offset %jd overlaps or precedes the region ending at %jd", n,
          (intmax_t)p->offset, (intmax_t)end);
      return KOVO_FATAL;
    }
    end = p->offset + p->remaining;
    if (p->remaining > tar->entry_bytes_remaining - total) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Invalid sparse map: regions need more than the %jd bytes stored",
                     (intmax_t)tar->entry_bytes_remaining);
      return KOVO_FATAL;
    }
    total += p->remaining;
  }
  return KOVO_OK;
}

/* ---- reading a header ------------------------------------------------- */

static int tar_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  struct tar *tar = tar_of(a);

  const int64_t invented = g_invented.fetch_add(1, std::memory_order_relaxed);
  kovo_entry_set_dev(entry, (dev_t)(invented / kInodesPerDevice + 1));
  kovo_entry_set_ino64(entry, invented % kInodesPerDevice + 1);

  sparse_clear(tar);
  tar->realsize = -1;
  tar->sparse_gnu_pending = 0;
  tar->sparse_gnu_major = 0;
  tar->sparse_gnu_minor = 0;
  tar->sparse_offset = -1;
  tar->sparse_numbytes = -1;
  tar->entry_bytes_remaining = 0;
  tar->entry_padding = 0;
  tar->metadata_bytes = 0;

  int r = read_header(a, tar, entry);
  tar->header_recursion_depth = 0;
  if (r != KOVO_OK && r != KOVO_WARN) return r;

  if (!tar->no_regions() && !tar->sparse_gnu_pending) {
    const int v = sparse_validate(a, tar);
    if (v != KOVO_OK) return v;
  }
  if (tar->no_regions()) {
    if (sparse_add(a, tar, 0, tar->entry_bytes_remaining) != KOVO_OK) return KOVO_FATAL;
  }

  if (r == KOVO_OK && kovo_entry_filetype(entry) == KOVO_FILETYPE_REG) {
    // Some old writers mark directories with a trailing slash only.
    const char *p = kovo_entry_pathname(entry);
    if (p != nullptr) {
      const size_t l = std::strlen(p);
      if (l > 0 && p[l - 1] == '/') kovo_entry_set_filetype(entry, KOVO_FILETYPE_DIR);
    }
  }
  return r;
}

static int header_Solaris_ACL(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_pax_global(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_pax_extensions(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_longname(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_longlink(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_old_tar(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int header_ustar(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);
static int apply_pax_global(struct kovo_read *, struct tar *, struct kovo_entry *);
static int pax_header(struct kovo_read *, struct tar *, struct kovo_entry *, std::string_view);
static int header_gnutar(struct kovo_read *, struct tar *, struct kovo_entry *, const char *);

static void keep_block_values(struct tar *tar, struct kovo_entry *entry) {
  block_values &b = tar->block;
  b.uid = kovo_entry_uid(entry);
  b.gid = kovo_entry_gid(entry);
  b.mtime = kovo_entry_mtime(entry);
  b.mtime_nsec = kovo_entry_mtime_nsec(entry);
  b.atime_set = kovo_entry_atime_is_set(entry) != 0;
  b.atime = kovo_entry_atime(entry);
  b.atime_nsec = kovo_entry_atime_nsec(entry);
  b.ctime_set = kovo_entry_ctime_is_set(entry) != 0;
  b.ctime = kovo_entry_ctime(entry);
  b.ctime_nsec = kovo_entry_ctime_nsec(entry);
}

static void set_format(struct kovo_read *a, int code, const char *name) {
  base(a)->kovo_format = code;
  base(a)->kovo_format_name = name;
}

// Reads one header record and whatever special headers lead up to it. The
// record is copied out of the read-ahead window at once: the handlers look
// ahead further (the next record, sparse extension records) while they
// still need it.
static int read_header(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry) {
  ssize_t avail = 0;
  const char *p = static_cast<const char *>(detail::read_ahead(a, kBlock, &avail));
  if (p == nullptr) {
    if (avail < 0) return (int)avail;
    const void *q = detail::read_ahead(a, 1, &avail);
    if (q == nullptr && avail == 0) return KOVO_EOF;
    if (q == nullptr && avail < 0) return (int)avail;
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated tar archive");
    return KOVO_FATAL;
  }
  char h[kBlock];
  std::memcpy(h, p, kBlock);
  detail::read_consume(a, kBlock);

  if (block_is_null(h)) {
    // End-of-archive marker: take its second record along if it is there.
    if (detail::read_ahead(a, kBlock, nullptr) != nullptr) detail::read_consume(a, kBlock);
    kovo_clear_error(base(a));
    kovo_set_error(base(a), 0, nullptr);
    if (base(a)->kovo_format_name == nullptr) set_format(a, KOVO_FORMAT_TAR, "tar");
    return KOVO_EOF;
  }

  if (!checksum_ok(h)) {
    kovo_set_error(base(a), EINVAL, "Damaged tar archive");
    return KOVO_RETRY;
  }

  if (++tar->header_recursion_depth > kMaxHeaderDepth) {
    // A chain of special headers this long is no real archive; returning
    // a half-built entry would only invite the caller to go on.
    kovo_set_error(base(a), EINVAL, "Too many special headers");
    --tar->header_recursion_depth;
    return KOVO_FATAL;
  }

  int err;
  switch (h[layout::typeflag]) {
  case layout::type_solaris_acl:
    set_format(a, KOVO_FORMAT_TAR_PAX_INTERCHANGE, "Solaris tar");
    err = header_Solaris_ACL(a, tar, entry, h);
    break;
  case layout::type_pax_global:
    set_format(a, KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
    err = header_pax_global(a, tar, entry, h);
    break;
  case layout::type_gnu_longlink:
    err = header_longlink(a, tar, entry, h);
    break;
  case layout::type_gnu_longname:
    err = header_longname(a, tar, entry, h);
    break;
  case layout::type_gnu_volume:
    // A volume label describes no file: the next header stands in its
    // place. GNU tar labels even an archive without members, which then
    // simply ends after the label.
    err = read_header(a, tar, entry);
    if (err == KOVO_EOF) {
      --tar->header_recursion_depth;
      return KOVO_EOF;
    }
    break;
  case layout::type_sun_extended:
    set_format(a, KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format (Sun variant)");
    err = header_pax_extensions(a, tar, entry, h);
    break;
  case layout::type_pax_extended:
    set_format(a, KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
    err = header_pax_extensions(a, tar, entry, h);
    break;
  default:
    if (magic_gnu(h)) {
      set_format(a, KOVO_FORMAT_TAR_GNUTAR, "GNU tar format");
      err = header_gnutar(a, tar, entry, h);
    } else if (std::string_view(h + layout::magic.offset, layout::magic_stem.size()) != layout::magic_stem) {
      set_format(a, KOVO_FORMAT_TAR, "tar (non-POSIX)");
      err = header_old_tar(a, tar, entry, h);
    } else {
      if (base(a)->kovo_format != KOVO_FORMAT_TAR_PAX_INTERCHANGE)
        set_format(a, KOVO_FORMAT_TAR_USTAR, "POSIX ustar format");
      err = header_ustar(a, tar, entry, h);
    }
    if (err == KOVO_OK || err == KOVO_WARN) keep_block_values(tar, entry);
    if ((err == KOVO_OK || err == KOVO_WARN) && tar->pax_global_records.length > 0)
      err = detail::combine_status(err, apply_pax_global(a, tar, entry));
    break;
  }
  --tar->header_recursion_depth;

  if (err == KOVO_OK || err == KOVO_WARN) return err;
  if (err == KOVO_EOF) {
    kovo_set_error(base(a), EINVAL, "Damaged tar archive");
    return KOVO_FATAL;
  }
  return KOVO_FATAL;
}

// The body of a special header: its size bytes, padded to a whole record.
static int read_body_to_string(struct kovo_read *a, kovo_string *as, const char *h) {
  const int64_t size = tar_atol(h, layout::size);
  if (size > kMaxSpecialBody || size < 0) {
    kovo_set_error(base(a), EINVAL, "Special header too large");
    return KOVO_FATAL;
  }
  // Checked before the body is read: a large one costs nothing.
  tar_of(a)->metadata_bytes += size;
  if (detail::read_check_limit(a, KOVO_LIMIT_METADATA, tar_of(a)->metadata_bytes) != KOVO_OK)
    return KOVO_FATAL;
  if (detail::string_ensure(as, (size_t)size + 1) == nullptr) {
    kovo_set_error(base(a), ENOMEM, "No memory");
    return KOVO_FATAL;
  }
  const int64_t padded = round_up_block(size);
  if (padded > 0) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(a, (size_t)padded, &avail);
    if (p == nullptr) {
      if (avail >= 0) kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated tar archive");
      return KOVO_FATAL;
    }
    std::memcpy(as->s, p, (size_t)size);
    detail::read_consume(a, (size_t)padded);
  }
  as->s[size] = '\0';
  as->length = (size_t)size;
  return KOVO_OK;
}

// A GNU long name or long link: the body holds the value, and the header
// that follows describes the entry; the value then replaces the field
// `apply` sets.
static int header_gnu_long(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h,
                           kovo_string *value, void (*apply)(struct kovo_entry *, const char *),
                           const char *(*get)(struct kovo_entry *)) {
  int err = read_body_to_string(a, value, h);
  if (err != KOVO_OK) return err;
  err = read_header(a, tar, entry);
  if (err != KOVO_OK && err != KOVO_WARN) return err;
  return give_entry(a, entry, value, apply, get);
}

static int header_longname(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  return header_gnu_long(a, tar, entry, h, &tar->longname, kovo_entry_copy_pathname, kovo_entry_pathname);
}

static int header_longlink(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  return header_gnu_long(a, tar, entry, h, &tar->longlink, kovo_entry_copy_link, entry_link);
}

// One "len key=value\n" record of a pax body, or why there is none.
struct pax_record {
  std::string_view whole, key, value;
};

enum class record_fault { none, length_digit, too_long, malformed, no_equals, empty_key };

static const char *fault_message(record_fault fault) {
  switch (fault) {
  case record_fault::length_digit:
    return "Ignoring malformed pax extended attributes";
  case record_fault::too_long:
    return "Rejecting pax extended attribute > 1MB";
  case record_fault::no_equals:
    return "Invalid pax extended attributes";
  default:
    return "Ignoring malformed pax extended attribute";
  }
}

// Splits the first record off `attr`.
static record_fault next_pax_record(std::string_view *attr, pax_record *rec) {
  size_t i = 0;
  int64_t len = 0;
  for (; i < attr->size() && (*attr)[i] != ' '; ++i) {
    if (!is_digit((*attr)[i])) return record_fault::length_digit;
    len = len * 10 + ((*attr)[i] - '0');
    if (len > kMaxPaxRecord) return record_fault::too_long;
  }
  if (i == attr->size() || len < 1 || (size_t)len > attr->size() || (*attr)[len - 1] != '\n')
    return record_fault::malformed;
  // i < len - 1 holds since the byte at i is a space and the one at
  // len - 1 a newline.
  const std::string_view kv = attr->substr(i + 1, (size_t)len - i - 2);
  const size_t eq = kv.find('=');
  if (eq == std::string_view::npos) return record_fault::no_equals;
  if (eq == 0) return record_fault::empty_key;
  rec->whole = attr->substr(0, (size_t)len);
  rec->key = kv.substr(0, eq);
  rec->value = kv.substr(eq + 1);
  attr->remove_prefix((size_t)len);
  return record_fault::none;
}

// Merges a global header into the values that hold for following entries,
// keyword by keyword: a record replaces its keyword's value, and a keyword
// the header does not name keeps what an earlier global header gave. A
// record with an empty value is kept too: it removes the value from each
// following entry as it would in the entry's own extended header.
// KOVO_WARN when a record is malformed (the records before it are merged),
// KOVO_FATAL when memory ran out.
static int keep_pax_global(struct kovo_read *a, struct tar *tar) {
  int result = KOVO_OK;
  std::string_view attr(str_text(&tar->pax_global), tar->pax_global.length);
  pax_record rec;
  while (!attr.empty()) {
    if (next_pax_record(&attr, &rec) != record_fault::none) {
      result = KOVO_WARN;
      break;
    }
    for (size_t k = 0; k < kGlobalKeyCount; ++k) {
      if (rec.key != kGlobalKeys[k]) continue;
      kovo_string *kept = &tar->pax_global_kept[k];
      str_set(kept, rec.whole);
      if (!kept->ok()) return detail::out_of_memory(base(a));
      if (rec.key == "hdrcharset") tar->pax_global_binary = rec.value == "BINARY";
    }
  }
  detail::string_empty(&tar->pax_global_records);
  for (const kovo_string &kept : tar->pax_global_kept)
    detail::string_append(&tar->pax_global_records, kept.view().data(), kept.length);
  if (!tar->pax_global_records.ok()) return detail::out_of_memory(base(a));
  return result;
}

static int header_pax_global(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  int err = read_body_to_string(a, &tar->pax_global, h);
  if (err != KOVO_OK) return err;
  const int kept = keep_pax_global(a, tar);
  if (kept == KOVO_FATAL) return KOVO_FATAL;
  err = read_header(a, tar, entry);
  if (kept == KOVO_WARN && (err == KOVO_OK || err == KOVO_WARN)) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Ignoring malformed pax global header");
    err = KOVO_WARN;
  }
  return err;
}

// The global records over the ustar header just read; the entry's own
// extended header, if any, is applied after them.
static int apply_pax_global(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry) {
  return pax_header(a, tar, entry,
                    std::string_view(str_text(&tar->pax_global_records), tar->pax_global_records.length));
}

static int pax_header(struct kovo_read *, struct tar *, struct kovo_entry *, std::string_view);

static int header_pax_extensions(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry,
                                 const char *h) {
  int err = read_body_to_string(a, &tar->pax_header, h);
  if (err != KOVO_OK) return err;
  err = read_header(a, tar, entry);
  if (err != KOVO_OK && err != KOVO_WARN) return err;
  const int err2 =
      pax_header(a, tar, entry, std::string_view(str_text(&tar->pax_header), tar->pax_header.length));
  tar->entry_padding = padding_for(tar->entry_bytes_remaining);
  return err < err2 ? err : err2;
}

/* ---- fixed headers ---------------------------------------------------- */

static int check_entry_size(struct kovo_read *a, int64_t size, const char *what) {
  if (size < 0) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid %s %jd: negative", what, (intmax_t)size);
    return KOVO_FATAL;
  }
  if (size > kMaxEntrySize) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid %s %jd: too large", what, (intmax_t)size);
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

static void zero_size(struct tar *tar, struct kovo_entry *entry) {
  kovo_entry_set_size(entry, 0);
  tar->entry_bytes_remaining = 0;
  tar->realsize = 0;
}

// Fields shared by the old, ustar and GNU layouts.
static int header_common(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  const int64_t size = tar_atol(h, layout::size);
  if (check_entry_size(a, size, "tar entry size") != KOVO_OK) return KOVO_FATAL;

  str_set(&tar->entry_linkpath, text_field(h, layout::linkname));
  if (!tar->entry_linkpath.ok()) return detail::out_of_memory(base(a));

  kovo_entry_set_mode(entry, (mode_t)tar_atol(h, layout::mode));
  kovo_entry_set_uid(entry, (uid_t)tar_atol(h, layout::uid));
  kovo_entry_set_gid(entry, (gid_t)tar_atol(h, layout::gid));
  tar->entry_bytes_remaining = size;
  tar->realsize = size;
  kovo_entry_set_size(entry, size);
  kovo_entry_set_mtime(entry, tar_atol(h, layout::mtime), 0);

  switch (h[layout::typeflag]) {
  case layout::type_hardlink: {
    if (!entry_took(entry, kovo_entry_copy_hardlink, kovo_entry_hardlink, str_text(&tar->entry_linkpath)))
      return detail::out_of_memory(base(a));
    if (size > 0) kovo_entry_set_filetype(entry, KOVO_FILETYPE_REG);
    if (size == 0) break;
    const int fmt = base(a)->kovo_format;
    if (fmt == KOVO_FORMAT_TAR_PAX_INTERCHANGE) break;
    bool no_body = fmt == KOVO_FORMAT_TAR || fmt == KOVO_FORMAT_TAR_GNUTAR;
    if (!no_body) {
      // ustar writers disagree on whether a hard link carries its data;
      // a valid header right behind this one says it does not.
      const char *next = static_cast<const char *>(detail::read_ahead(a, kBlock, nullptr));
      no_body = next != nullptr && bid_header(next) > 50;
    }
    if (no_body) {
      kovo_entry_set_size(entry, 0);
      tar->entry_bytes_remaining = 0;
      tar->realsize = 0;
    }
    break;
  }
  case layout::type_symlink:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_LNK);
    if (!entry_took(entry, kovo_entry_copy_symlink, kovo_entry_symlink, str_text(&tar->entry_linkpath)))
      return detail::out_of_memory(base(a));
    zero_size(tar, entry);
    break;
  case layout::type_character:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_CHR);
    zero_size(tar, entry);
    break;
  case layout::type_block:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_BLK);
    zero_size(tar, entry);
    break;
  case layout::type_directory:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_DIR);
    zero_size(tar, entry);
    break;
  case layout::type_fifo:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_FIFO);
    zero_size(tar, entry);
    break;
  case layout::type_gnu_dumpdir:
    // GNU incremental directory listing: a directory whose data is the list.
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_DIR);
    break;
  case layout::type_gnu_multivolume:
    // Continuation from a previous volume: the mode field tells the type.
    break;
  case layout::type_gnu_names:
  default:
    kovo_entry_set_filetype(entry, KOVO_FILETYPE_REG);
    break;
  }
  return KOVO_OK;
}

static int header_old_tar(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  str_set(&tar->entry_pathname, text_field(h, layout::name));
  if (give_entry(a, entry, &tar->entry_pathname, kovo_entry_copy_pathname, kovo_entry_pathname) != KOVO_OK)
    return KOVO_FATAL;
  const int err = header_common(a, tar, entry, h);
  if (err != KOVO_OK) return err;
  tar->entry_padding = padding_for(tar->entry_bytes_remaining);
  return KOVO_OK;
}

// The owner names of the ustar and GNU layouts.
static int give_owners(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  str_set(&tar->entry_uname, text_field(h, layout::uname));
  if (give_entry(a, entry, &tar->entry_uname, kovo_entry_copy_uname, kovo_entry_uname) != KOVO_OK)
    return KOVO_FATAL;
  str_set(&tar->entry_gname, text_field(h, layout::gname));
  return give_entry(a, entry, &tar->entry_gname, kovo_entry_copy_gname, kovo_entry_gname);
}

static void set_devices(struct kovo_entry *entry, const char *h) {
  kovo_entry_set_rdevmajor(entry, (dev_t)tar_atol(h, layout::rdevmajor));
  kovo_entry_set_rdevminor(entry, (dev_t)tar_atol(h, layout::rdevminor));
}

static int header_ustar(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  // ustar splits a long name at a slash into prefix and name.
  const std::string_view prefix = text_field(h, layout::prefix);
  kovo_string *as = &tar->entry_pathname;
  detail::string_empty(as);
  if (!prefix.empty()) {
    detail::string_append(as, prefix.data(), prefix.size());
    if (prefix.back() != '/') detail::strappend_char(as, '/');
  }
  const std::string_view name = text_field(h, layout::name);
  detail::string_append(as, name.data(), name.size());
  if (give_entry(a, entry, as, kovo_entry_copy_pathname, kovo_entry_pathname) != KOVO_OK) return KOVO_FATAL;

  const int err = header_common(a, tar, entry, h);
  if (err != KOVO_OK) return err;

  if (give_owners(a, tar, entry, h) != KOVO_OK) return KOVO_FATAL;

  const char t = h[layout::typeflag];
  if (t == layout::type_character || t == layout::type_block) set_devices(entry, h);

  tar->entry_padding = padding_for(tar->entry_bytes_remaining);
  return KOVO_OK;
}

static int gnu_sparse_old_read(struct kovo_read *, struct tar *, const char *);

static int header_gnutar(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  const int err = header_common(a, tar, entry, h);
  if (err != KOVO_OK) return err;

  str_set(&tar->entry_pathname, text_field(h, layout::name));
  if (give_entry(a, entry, &tar->entry_pathname, kovo_entry_copy_pathname, kovo_entry_pathname) != KOVO_OK)
    return KOVO_FATAL;
  if (give_owners(a, tar, entry, h) != KOVO_OK) return KOVO_FATAL;

  const char t = h[layout::typeflag];
  if (t == layout::type_character || t == layout::type_block)
    set_devices(entry, h);
  else
    kovo_entry_set_rdev(entry, 0);

  tar->entry_padding = padding_for(tar->entry_bytes_remaining);

  // GNU tar fills the access and change times only for incremental dumps;
  // otherwise the fields are all NUL and say nothing.
  if (h[layout::atime.offset] != '\0') kovo_entry_set_atime(entry, tar_atol(h, layout::atime), 0);
  if (h[layout::ctime.offset] != '\0') kovo_entry_set_ctime(entry, tar_atol(h, layout::ctime), 0);

  if (h[layout::realsize.offset] != '\0') {
    const int64_t realsize = tar_atol(h, layout::realsize);
    if (check_entry_size(a, realsize, "GNU sparse real size") != KOVO_OK) return KOVO_FATAL;
    tar->realsize = realsize;
    kovo_entry_set_size(entry, realsize);
  }

  if (h[layout::sparse] != '\0') {
    if (gnu_sparse_old_read(a, tar, h) != KOVO_OK) return KOVO_FATAL;
  }
  return KOVO_OK;
}

/* ---- old GNU sparse map ----------------------------------------------- */

static int gnu_sparse_old_parse(struct kovo_read *a, struct tar *tar, const char *p, int count) {
  for (int i = 0; i < count; ++i, p += layout::sparse_entry) {
    if (p[0] == '\0') break;
    const int64_t offset = tar_atol(p, {0, layout::sparse_number});
    const int64_t numbytes = tar_atol(p, {layout::sparse_number, layout::sparse_number});
    if (sparse_add(a, tar, offset, numbytes) != KOVO_OK) return KOVO_FATAL;
  }
  return KOVO_OK;
}

static int gnu_sparse_old_read(struct kovo_read *a, struct tar *tar, const char *h) {
  if (gnu_sparse_old_parse(a, tar, h + layout::sparse, layout::sparse_in_header) != KOVO_OK)
    return KOVO_FATAL;
  bool extended = h[layout::is_extended] != '\0';
  while (extended) {
    ssize_t avail = 0;
    const char *ext = static_cast<const char *>(detail::read_ahead(a, kBlock, &avail));
    if (ext == nullptr) {
      if (avail >= 0)
        kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                       "Truncated tar archive detected while reading sparse file data");
      return KOVO_FATAL;
    }
    char rec[kBlock];
    std::memcpy(rec, ext, kBlock);
    detail::read_consume(a, kBlock);
    if (gnu_sparse_old_parse(a, tar, rec, layout::sparse_in_extension) != KOVO_OK) return KOVO_FATAL;
    extended = rec[layout::extension_is_extended] != '\0';
  }
  return KOVO_OK;
}

/* ---- pax records ------------------------------------------------------ */

static int pax_attribute(struct kovo_read *, struct tar *, struct kovo_entry *, std::string_view,
                         std::string_view);

struct name_msg {
  kovo_string tar::*field;
  const char *message;
};

// A name from the pax header, when it has one: the raw bytes under
// hdrcharset BINARY, else UTF-8 converted for the entry; a value that does
// not convert records `message` and lowers `err` to a warning. Without one,
// the name goes when `removed` (a record with an empty value) and stays
// otherwise. False when memory ran out.
static bool apply_pax_name(struct kovo_read *a, struct kovo_entry *entry, const kovo_string *value,
                           bool removed, bool binary, void (*copy)(struct kovo_entry *, const char *),
                           const char *(*get)(struct kovo_entry *),
                           int (*update_utf8)(struct kovo_entry *, const char *), const char *message,
                           int *err) {
  if (!value->ok()) return false;
  if (value->length == 0) {
    if (removed) copy(entry, nullptr);
    return true;
  }
  if (binary) return entry_took(entry, copy, get, value->s);
  errno = 0;
  if (update_utf8(entry, value->s)) {
    // A name that converts cannot come out empty: the UTF-8 was not kept.
    const char *const got = get(entry);
    return got != nullptr && got[0] != '\0';
  }
  if (errno == ENOMEM) return false;
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", message);
  if (*err > KOVO_WARN) *err = KOVO_WARN;
  return true;
}

static int pax_header(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, std::string_view attr) {
  tar->pax_hdrcharset_binary = tar->pax_global_binary;
  detail::string_empty(&tar->entry_gname);
  detail::string_empty(&tar->entry_linkpath);
  detail::string_empty(&tar->entry_pathname);
  detail::string_empty(&tar->entry_pathname_override);
  detail::string_empty(&tar->entry_uname);
  tar->entry_uname_removed = false;
  tar->entry_gname_removed = false;

  // "size" gives the stored bytes and a sparse keyword the real size, in
  // either order; the header's own size stands only if neither is present.
  const int64_t header_realsize = tar->realsize;
  tar->realsize = -1;

  int err = KOVO_OK;
  pax_record rec;
  while (!attr.empty()) {
    const record_fault fault = next_pax_record(&attr, &rec);
    if (fault != record_fault::none) {
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s", fault_message(fault));
      err = KOVO_WARN;
      break;
    }
    const int r = pax_attribute(a, tar, entry, rec.key, rec.value);
    if (r < err) err = r;
    if (r == KOVO_FATAL) return KOVO_FATAL;
  }
  if (tar->realsize < 0) tar->realsize = header_realsize;

  const bool binary = tar->pax_hdrcharset_binary != 0;
  const kovo_string *path =
      tar->entry_pathname_override.length > 0 ? &tar->entry_pathname_override : &tar->entry_pathname;
  if (!tar->entry_pathname_override.ok() ||
      !apply_pax_name(a, entry, &tar->entry_gname, tar->entry_gname_removed, binary, kovo_entry_copy_gname,
                      kovo_entry_gname, kovo_entry_update_gname_utf8,
                      "Gname in pax header can't be converted to current locale.", &err) ||
      !apply_pax_name(a, entry, &tar->entry_linkpath, false, binary, kovo_entry_copy_link, entry_link,
                      kovo_entry_update_link_utf8,
                      "Linkname in pax header can't be converted to current locale.", &err) ||
      !apply_pax_name(a, entry, path, false, binary, kovo_entry_copy_pathname, kovo_entry_pathname,
                      kovo_entry_update_pathname_utf8,
                      "Pathname in pax header can't be converted to current locale.", &err) ||
      !apply_pax_name(a, entry, &tar->entry_uname, tar->entry_uname_removed, binary, kovo_entry_copy_uname,
                      kovo_entry_uname, kovo_entry_update_uname_utf8,
                      "Uname in pax header can't be converted to current locale.", &err))
    return detail::out_of_memory(base(a));
  return err;
}

// A pax time: decimal seconds and an optional fraction of up to nine
// digits. A negative value is negative as a whole, the way GNU tar and
// Python write it: -1.5 is one and a half seconds before the epoch, stored
// as -2 s plus 500000000 ns.
static void pax_time(std::string_view v, int64_t *sec, long *nsec) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && v[i] == '-') {
    neg = true;
    ++i;
  }
  // The magnitude may reach 2^63 when negative: the earliest time a
  // writer can store, INT64_MIN, must read back as itself.
  const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t s = 0;
  for (; i < v.size() && is_digit(v[i]); ++i) {
    const unsigned d = static_cast<unsigned>(v[i] - '0');
    if (s > (limit - d) / 10) {
      *sec = neg ? -INT64_MAX : INT64_MAX;
      *nsec = 0;
      return;
    }
    s = s * 10 + d;
  }
  long ns = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    long scale = 100000000;
    for (; i < v.size() && is_digit(v[i]) && scale > 0; ++i, scale /= 10) ns += (v[i] - '0') * scale;
  }
  if (!neg) {
    *sec = static_cast<int64_t>(s);
    *nsec = ns;
  } else if (ns == 0 || s == limit) {
    // Before INT64_MIN nothing can be stored: the fraction goes.
    *sec = s == limit ? INT64_MIN : -static_cast<int64_t>(s);
    *nsec = 0;
  } else {
    *sec = -static_cast<int64_t>(s) - 1;
    *nsec = 1000000000L - ns;
  }
}

// "%" and two hexadecimal digits stand for that byte in an attribute name.
static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void url_decode(kovo_string *out, std::string_view in) {
  out->length = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      detail::strappend_char(out, (char)(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
      continue;
    }
    detail::strappend_char(out, in[i]);
  }
}

static int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static void base64_decode(kovo_string *out, std::string_view in) {
  out->length = 0;
  uint32_t acc = 0;
  int n = 0;
  for (const char c : in) {
    if (c == '=' || c == '_') break;
    const int v = base64_value(c);
    if (v < 0) continue;
    acc = (acc << 6) | (uint32_t)v;
    if (++n == 4) {
      const char b[3] = {(char)(acc >> 16), (char)(acc >> 8), (char)acc};
      detail::string_append(out, b, 3);
      acc = 0;
      n = 0;
    }
  }
  if (n == 2) {
    const char b = (char)(acc >> 4);
    detail::string_append(out, &b, 1);
  } else if (n == 3) {
    const char b[2] = {(char)(acc >> 10), (char)(acc >> 2)};
    detail::string_append(out, b, 2);
  }
}

// UTF-8 to the reader's wide buffer, for ACL text. A lead byte that starts
// no sequence, or a sequence cut off by the end, fails; a bad continuation
// byte becomes "?" and decoding resumes at the byte after the lead.
static const wchar_t *utf8_decode(struct tar *tar, std::string_view src, bool *no_memory) {
  *no_memory = false;
  const size_t need = src.size() + 1;
  if (tar->wide.size() < need && !tar->wide.resize(need < 1024 ? 1024 : need)) {
    *no_memory = true;
    return nullptr;
  }
  wchar_t *out = tar->wide.data();
  size_t i = 0;
  while (i < src.size()) {
    const unsigned char c = (unsigned char)src[i];
    if (c == 0) break;
    size_t n;
    uint32_t v;
    if (c < 0x80) {
      n = 1;
      v = c;
    } else if ((c & 0xe0) == 0xc0) {
      n = 2;
      v = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3;
      v = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4;
      v = c & 0x07;
    } else {
      return nullptr;
    }
    if (n > src.size() - i) return nullptr;
    bool bad = false;
    for (size_t k = 1; k < n; ++k) {
      const unsigned char cc = (unsigned char)src[i + k];
      if ((cc & 0xc0) != 0x80) {
        bad = true;
        break;
      }
      v = (v << 6) | (cc & 0x3f);
    }
    if (bad) {
      *out++ = L'?';
      ++i;
      continue;
    }
    *out++ = (wchar_t)v;
    i += n;
  }
  *out = L'\0';
  return tar->wide.data();
}

// GNU.sparse.map of version 0.1: offset,size,offset,size,...
static int gnu_sparse_01_parse(struct kovo_read *a, struct tar *tar, std::string_view v) {
  int64_t offset = -1;
  while (true) {
    const size_t comma = v.find(',');
    const std::string_view e = v.substr(0, comma);
    int64_t n = 0;
    for (const char c : e) {
      if (!is_digit(c)) return KOVO_WARN;
      if (n > (INT64_MAX - (c - '0')) / 10) return KOVO_WARN;
      n = n * 10 + (c - '0');
    }
    if (offset < 0) {
      offset = n;
    } else {
      if (sparse_add(a, tar, offset, n) != KOVO_OK) return KOVO_FATAL;
      offset = -1;
    }
    if (comma == std::string_view::npos) return KOVO_OK;
    v.remove_prefix(comma + 1);
  }
}

static int sparse_number(struct kovo_read *a, std::string_view key, std::string_view value, int64_t *out) {
  bool overflow = false;
  const int64_t n = tar_atol10(value, &overflow);
  if (n < 0 || overflow) {
    // The formatter has no precision directive: the key and value are
    // views, so the message is put together here.
    kovo_string msg;
    detail::string_append(&msg, "Invalid pax ", 12);
    detail::string_append(&msg, key.data(), key.size());
    detail::string_append(&msg, " value ", 7);
    detail::string_append(&msg, value.data(), value.size() > 40 ? 40 : value.size());
    if (!msg.ok()) return detail::out_of_memory(base(a));
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", msg.c_str());
    return KOVO_FATAL;
  }
  *out = n;
  return KOVO_OK;
}

// Adds the attribute named by `name` (whose ok() is checked here) unless
// the entry has it already; KOVO_FATAL when memory ran out.
static int add_xattr(struct kovo_read *a, struct kovo_entry *entry, const kovo_string &name,
                     const void *value, size_t size) {
  if (!name.ok()) return detail::out_of_memory(base(a));
  // Archives from some writers hold an attribute under more than one
  // keyword; keep the first.
  const char *n;
  const void *v;
  size_t s;
  kovo_entry_xattr_reset(entry);
  while (kovo_entry_xattr_next(entry, &n, &v, &s) == KOVO_OK)
    if (std::strcmp(n, name.c_str()) == 0) return KOVO_OK;
  const int before = kovo_entry_xattr_count(entry);
  kovo_entry_xattr_add_entry(entry, name.c_str(), value, size);
  if (kovo_entry_xattr_count(entry) == before) return detail::out_of_memory(base(a));
  return KOVO_OK;
}

static int pax_acl(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, std::string_view key,
                   std::string_view value, int type) {
  bool no_memory;
  const wchar_t *w = utf8_decode(tar, value, &no_memory);
  if (no_memory) return detail::out_of_memory(base(a));
  if (w == nullptr) return KOVO_OK;
  errno = 0;
  const int r = detail::entry_acl_parse_w(entry, w, type);
  if (r != KOVO_OK) {
    if (errno == ENOMEM) return detail::out_of_memory(base(a));
    kovo_string msg;
    detail::string_append(&msg, "Malformed ACL in pax attribute ", 31);
    detail::string_append(&msg, key.data(), key.size());
    if (!msg.ok()) return detail::out_of_memory(base(a));
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s", msg.c_str());
  }
  return r;
}

// The GNU sparse keywords of versions 0.0, 0.1 and 1.0.
static int pax_gnu_sparse_attribute(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry,
                                    std::string_view key, std::string_view value) {
  int64_t n = 0;
  if (key == "GNU.sparse.numblocks") {
    tar->sparse_offset = -1;
    tar->sparse_numbytes = -1;
    tar->sparse_gnu_major = 0;
    tar->sparse_gnu_minor = 0;
  } else if (key == "GNU.sparse.offset") {
    if (sparse_number(a, key, value, &n) != KOVO_OK) return KOVO_FATAL;
    tar->sparse_offset = n;
    if (tar->sparse_numbytes != -1) {
      if (sparse_add(a, tar, tar->sparse_offset, tar->sparse_numbytes) != KOVO_OK) return KOVO_FATAL;
      tar->sparse_offset = -1;
      tar->sparse_numbytes = -1;
    }
  } else if (key == "GNU.sparse.numbytes") {
    if (sparse_number(a, key, value, &n) != KOVO_OK) return KOVO_FATAL;
    tar->sparse_numbytes = n;
    if (tar->sparse_offset == -1) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Invalid sparse map: GNU.sparse.numbytes without GNU.sparse.offset");
      return KOVO_FATAL;
    }
    if (sparse_add(a, tar, tar->sparse_offset, tar->sparse_numbytes) != KOVO_OK) return KOVO_FATAL;
    tar->sparse_offset = -1;
    tar->sparse_numbytes = -1;
  } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
    if (sparse_number(a, key, value, &n) != KOVO_OK) return KOVO_FATAL;
    tar->realsize = n;
    kovo_entry_set_size(entry, n);
  } else if (key == "GNU.sparse.map") {
    tar->sparse_gnu_major = 0;
    tar->sparse_gnu_minor = 1;
    return gnu_sparse_01_parse(a, tar, value);
  } else if (key == "GNU.sparse.major") {
    tar->sparse_gnu_major = tar_atol10(value);
    tar->sparse_gnu_pending = 1;
  } else if (key == "GNU.sparse.minor") {
    tar->sparse_gnu_minor = tar_atol10(value);
    tar->sparse_gnu_pending = 1;
  } else if (key == "GNU.sparse.name") {
    str_set(&tar->entry_pathname_override, value);
  }
  return KOVO_OK;
}

// The keywords of star and GNU tar: ACLs, devices, file flags, inode
// numbers, the real size and extended attributes.
static int pax_schily_attribute(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry,
                                std::string_view key, std::string_view value) {
  int64_t n = 0;
  if (key == "SCHILY.acl.access") {
    return pax_acl(a, tar, entry, key, value, KOVO_ACL_TYPE_ACCESS);
  } else if (key == "SCHILY.acl.default") {
    return pax_acl(a, tar, entry, key, value, KOVO_ACL_TYPE_DEFAULT);
  } else if (key == "SCHILY.devmajor") {
    kovo_entry_set_rdevmajor(entry, (dev_t)tar_atol10(value));
  } else if (key == "SCHILY.devminor") {
    kovo_entry_set_rdevminor(entry, (dev_t)tar_atol10(value));
  } else if (key == "SCHILY.fflags") {
    kovo_string t;
    str_set(&t, value);
    if (!t.ok()) return detail::out_of_memory(base(a));
    errno = 0;
    kovo_entry_copy_fflags_text(entry, t.c_str());
    if (kovo_entry_fflags_text(entry) == nullptr && errno == ENOMEM) return detail::out_of_memory(base(a));
  } else if (key == "SCHILY.dev") {
    kovo_entry_set_dev(entry, (dev_t)tar_atol10(value));
  } else if (key == "SCHILY.ino") {
    kovo_entry_set_ino64(entry, tar_atol10(value));
  } else if (key == "SCHILY.nlink") {
    kovo_entry_set_nlink(entry, (unsigned int)tar_atol10(value));
  } else if (key == "SCHILY.realsize") {
    if (sparse_number(a, key, value, &n) != KOVO_OK) return KOVO_FATAL;
    tar->realsize = n;
    kovo_entry_set_size(entry, n);
  } else if (key.substr(0, 13) == "SCHILY.xattr." && key.size() > 13) {
    // GNU tar and star store the attribute value as raw bytes, and GNU
    // tar writes a "%" or "=" of the name as %25 or %3D.
    kovo_string name;
    const std::string_view raw = key.substr(13);
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw.substr(i, 3) == "%25" || raw.substr(i, 3) == "%3D" || raw.substr(i, 3) == "%3d") {
        detail::strappend_char(&name, raw[i + 2] == '5' ? '%' : '=');
        i += 2;
      } else {
        detail::strappend_char(&name, raw[i]);
      }
    }
    return add_xattr(a, entry, name, value.data(), value.size());
  }
  return KOVO_OK;
}

// A record with an empty value removes its keyword's value for the
// entries it applies to: a global value, an earlier record's, and for the
// owner names the header block's too (the entry then has none); the
// header block's number or time stands again. An empty path, link target
// or size leaves the header block's. False for the keywords whose empty
// value means something else.
static bool pax_remove(struct tar *tar, struct kovo_entry *entry, std::string_view key) {
  const block_values &b = tar->block;
  if (key == "uname") {
    detail::string_empty(&tar->entry_uname);
    tar->entry_uname_removed = true;
  } else if (key == "gname") {
    detail::string_empty(&tar->entry_gname);
    tar->entry_gname_removed = true;
  } else if (key == "uid") {
    kovo_entry_set_uid(entry, b.uid);
  } else if (key == "gid") {
    kovo_entry_set_gid(entry, b.gid);
  } else if (key == "mtime") {
    kovo_entry_set_mtime(entry, b.mtime, b.mtime_nsec);
  } else if (key == "atime") {
    if (b.atime_set)
      kovo_entry_set_atime(entry, b.atime, b.atime_nsec);
    else
      kovo_entry_unset_atime(entry);
  } else if (key == "ctime") {
    if (b.ctime_set)
      kovo_entry_set_ctime(entry, b.ctime, b.ctime_nsec);
    else
      kovo_entry_unset_ctime(entry);
  } else if (key == "hdrcharset") {
    tar->pax_hdrcharset_binary = 0;
  } else if (key == "path") {
    detail::string_empty(&tar->entry_pathname);
  } else if (key == "linkpath") {
    detail::string_empty(&tar->entry_linkpath);
  } else if (key != "size") {
    return false;
  }
  return true;
}

static int pax_attribute(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, std::string_view key,
                         std::string_view value) {
  if (value.empty() && pax_remove(tar, entry, key)) return KOVO_OK;
  int64_t n = 0;
  long ns = 0;
  switch (key[0]) {
  case 'G':
    // GNU tar's incremental directory list, in the posix format.
    if (key == "GNU.dumpdir") {
      if (kovo_entry_set_gnu_dumpdir(entry, value.data(), value.size()) != KOVO_OK)
        return detail::out_of_memory(base(a));
      return KOVO_OK;
    }
    return pax_gnu_sparse_attribute(a, tar, entry, key, value);
  case 'K':
    if (key == "KOVO.creationtime") {
      pax_time(value, &n, &ns);
      kovo_entry_set_birthtime(entry, n, ns);
    } else if (key.substr(0, 11) == "KOVO.xattr." && key.size() > 11) {
      kovo_string name, data;
      url_decode(&name, key.substr(11));
      base64_decode(&data, value);
      if (!data.ok()) return detail::out_of_memory(base(a));
      return add_xattr(a, entry, name, data.c_str(), data.length);
    }
    break;
  case 'S':
    return pax_schily_attribute(a, tar, entry, key, value);
  case 'a':
    if (key == "atime") {
      pax_time(value, &n, &ns);
      kovo_entry_set_atime(entry, n, ns);
    }
    break;
  case 'c':
    if (key == "ctime") {
      pax_time(value, &n, &ns);
      kovo_entry_set_ctime(entry, n, ns);
    }
    // "charset" and "comment" say nothing about the entry.
    break;
  case 'g':
    if (key == "gid") {
      kovo_entry_set_gid(entry, (gid_t)tar_atol10(value));
    } else if (key == "gname") {
      str_set(&tar->entry_gname, value);
      tar->entry_gname_removed = false;
    }
    break;
  case 'h':
    if (key == "hdrcharset") {
      if (value == "BINARY")
        tar->pax_hdrcharset_binary = 1;
      else if (value == "ISO-IR 10646 2000 UTF-8")
        tar->pax_hdrcharset_binary = 0;
    }
    break;
  case 'l':
    if (key == "linkpath") str_set(&tar->entry_linkpath, value);
    break;
  case 'm':
    if (key == "mtime") {
      pax_time(value, &n, &ns);
      kovo_entry_set_mtime(entry, n, ns);
    }
    break;
  case 'p':
    if (key == "path") str_set(&tar->entry_pathname, value);
    break;
  case 's':
    if (key == "size") {
      bool overflow = false;
      n = tar_atol10(value, &overflow);
      if (overflow) n = INT64_MAX;
      if (check_entry_size(a, n, "pax size") != KOVO_OK) return KOVO_FATAL;
      tar->entry_bytes_remaining = n;
      if (tar->realsize < 0) {
        kovo_entry_set_size(entry, n);
        tar->realsize = n;
      }
    }
    break;
  case 'u':
    if (key == "uid") {
      kovo_entry_set_uid(entry, (uid_t)tar_atol10(value));
    } else if (key == "uname") {
      str_set(&tar->entry_uname, value);
      tar->entry_uname_removed = false;
    }
    break;
  default:
    break;
  }
  return KOVO_OK;
}

/* ---- Solaris ACL ------------------------------------------------------ */

static int header_Solaris_ACL(struct kovo_read *a, struct tar *tar, struct kovo_entry *entry, const char *h) {
  int err = read_body_to_string(a, &tar->acl_text, h);
  if (err != KOVO_OK) return err;
  err = read_header(a, tar, entry);
  if (err != KOVO_OK && err != KOVO_WARN) return err;

  const std::string_view body(str_text(&tar->acl_text), tar->acl_text.length);
  size_t i = 0;
  int64_t type = 0;
  for (; i < body.size() && body[i] != '\0'; ++i) {
    if (body[i] < '0' || body[i] > '7') {
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "Malformed Solaris ACL attribute (invalid digit)");
      return KOVO_WARN;
    }
    type = type * 8 + (body[i] - '0');
    if (type > 077777777) {
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "Malformed Solaris ACL attribute (count too large)");
      return KOVO_WARN;
    }
  }
  switch ((type >> 18) & 077) {
  case 1:
    break; // POSIX.1e
  case 3:
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Solaris NFSv4 ACLs not supported");
    return KOVO_WARN;
  default:
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Malformed Solaris ACL attribute (unsupported type %o)",
                   (unsigned)type);
    return KOVO_WARN;
  }
  ++i; // the NUL after the number
  if (i >= body.size()) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Malformed Solaris ACL attribute (body overflow)");
    return KOVO_WARN;
  }
  std::string_view text = body.substr(i);
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  bool no_memory;
  const wchar_t *w = utf8_decode(tar, text, &no_memory);
  if (no_memory) return detail::out_of_memory(base(a));
  errno = 0;
  const int r = detail::entry_acl_parse_w(entry, w, KOVO_ACL_TYPE_ACCESS);
  if (r != KOVO_OK) {
    if (errno == ENOMEM) return detail::out_of_memory(base(a));
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
    return r;
  }
  return err;
}

/* ---- data ------------------------------------------------------------- */

// One line of a version 1.0 sparse map into tar->line, newline included.
static int sparse_10_line(struct kovo_read *a, struct tar *tar, int64_t *budget) {
  const size_t limit = (size_t)(*budget < (int64_t)kMaxSparseLine ? *budget : (int64_t)kMaxSparseLine);
  if (limit == 0) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                   "Malformed GNU sparse map: map runs past the entry's data");
    return KOVO_FATAL;
  }
  ssize_t avail = 0;
  const char *p = static_cast<const char *>(detail::read_ahead(a, limit, &avail));
  if (p == nullptr && avail > 0) p = static_cast<const char *>(detail::read_ahead(a, (size_t)avail, &avail));
  if (p == nullptr) {
    if (avail >= 0)
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Truncated tar archive detected while reading sparse file data");
    return KOVO_FATAL;
  }
  const size_t have = (size_t)avail < limit ? (size_t)avail : limit;
  const void *nl = std::memchr(p, '\n', have);
  if (nl == nullptr) {
    if (have >= limit) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Line too long");
    } else {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                     "Truncated tar archive detected while reading sparse file data");
    }
    return KOVO_FATAL;
  }
  const size_t len = (size_t)(static_cast<const char *>(nl) - p) + 1;
  if (detail::string_ensure(&tar->line, len + 1) == nullptr) {
    kovo_set_error(base(a), ENOMEM, "Can't allocate working buffer");
    return KOVO_FATAL;
  }
  str_set(&tar->line, std::string_view(p, len));
  detail::read_consume(a, len);
  *budget -= (int64_t)len;
  return KOVO_OK;
}

static int sparse_10_number(struct kovo_read *a, struct tar *tar, int64_t *budget, int64_t *out) {
  while (true) {
    if (sparse_10_line(a, tar, budget) != KOVO_OK) return KOVO_FATAL;
    const std::string_view l(tar->line.s, tar->line.length - 1); // without the newline
    if (!l.empty() && l[0] == '#') continue;
    if (l.empty()) break;
    int64_t n = 0;
    for (const char c : l) {
      if (!is_digit(c)) goto bad;
      const int d = c - '0';
      n = n > (INT64_MAX - d) / 10 ? INT64_MAX : n * 10 + d;
    }
    *out = n;
    return KOVO_OK;
  }
bad:
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Malformed GNU sparse map: bad number line");
  return KOVO_FATAL;
}

static int gnu_sparse_10_read(struct kovo_read *a, struct tar *tar) {
  sparse_clear(tar);
  const int64_t stored = tar->entry_bytes_remaining;
  int64_t budget = stored;
  int64_t count = 0;
  if (sparse_10_number(a, tar, &budget, &count) != KOVO_OK) return KOVO_FATAL;
  for (int64_t i = 0; i < count; ++i) {
    int64_t offset = 0, size = 0;
    if (sparse_10_number(a, tar, &budget, &offset) != KOVO_OK) return KOVO_FATAL;
    if (sparse_10_number(a, tar, &budget, &size) != KOVO_OK) return KOVO_FATAL;
    if (sparse_add(a, tar, offset, size) != KOVO_OK) return KOVO_FATAL;
  }
  const int64_t used = stored - budget;
  const int64_t padded = round_up_block(used);
  if (padded > stored) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                   "Malformed GNU sparse map: %jd bytes with padding exceed the entry's %jd bytes",
                   (intmax_t)padded, (intmax_t)stored);
    return KOVO_FATAL;
  }
  if (padded > used && detail::read_skip(a, padded - used) < 0) return KOVO_FATAL;
  tar->entry_bytes_remaining = stored - padded;
  return sparse_validate(a, tar);
}

static int tar_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  struct tar *tar = tar_of(a);

  if (tar->sparse_gnu_pending) {
    if (tar->sparse_gnu_major != 1 || tar->sparse_gnu_minor != 0) {
      *buff = nullptr;
      *size = 0;
      *offset = 0;
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "Unrecognized GNU sparse file format");
      return KOVO_WARN;
    }
    tar->sparse_gnu_pending = 0;
    const int r = gnu_sparse_10_read(a, tar);
    if (r != KOVO_OK) return r;
  }

  while (tar->region() != nullptr && tar->region()->remaining == 0) ++tar->sparse_at;

  sparse_block *const region = tar->region();
  if (region == nullptr || tar->entry_bytes_remaining == 0) {
    // Stored bytes that no region claims are passed over with the padding,
    // so the next header is read where it starts.
    const int64_t rest = tar->entry_bytes_remaining + tar->entry_padding;
    if (rest > 0 && detail::read_skip(a, rest) < 0) return KOVO_FATAL;
    tar->entry_bytes_remaining = 0;
    tar->entry_padding = 0;
    *buff = nullptr;
    *size = 0;
    *offset = tar->realsize;
    return KOVO_EOF;
  }

  ssize_t avail = 0;
  const void *p = detail::read_ahead(a, 1, &avail);
  if (p == nullptr) {
    if (avail == 0) kovo_set_error(base(a), KOVO_ERRNO_MISC, "Truncated tar archive");
    return KOVO_FATAL;
  }
  int64_t n = avail;
  if (n > tar->entry_bytes_remaining) n = tar->entry_bytes_remaining;
  if (n > region->remaining) n = region->remaining;
  *buff = p;
  *size = (size_t)n;
  *offset = region->offset;
  region->offset += n;
  region->remaining -= n;
  tar->entry_bytes_remaining -= n;
  detail::read_consume(a, (size_t)n);
  return KOVO_OK;
}

// The stored bytes of the current region follow the stream position as
// they are: a plain file is one region, a sparse file one per data run.
static int64_t tar_data_extent(struct kovo_read *a, int64_t *offset) {
  struct tar *tar = tar_of(a);
  if (tar->sparse_gnu_pending) return 0;
  const sparse_block *const b = tar->region();
  if (b == nullptr || b->remaining == 0) return 0;
  *offset = b->offset;
  return b->remaining < tar->entry_bytes_remaining ? b->remaining : tar->entry_bytes_remaining;
}

static int tar_data_advance(struct kovo_read *a, int64_t n) {
  struct tar *tar = tar_of(a);
  if (n <= 0 || tar->region() == nullptr || n > tar->region()->remaining || n > tar->entry_bytes_remaining)
    return KOVO_FATAL;
  if (detail::read_skip(a, n) < 0) return KOVO_FATAL;
  tar->region()->offset += n;
  tar->region()->remaining -= n;
  tar->entry_bytes_remaining -= n;
  return KOVO_OK;
}

static int tar_read_data_skip(struct kovo_read *a) {
  struct tar *tar = tar_of(a);
  const int64_t rest = tar->entry_bytes_remaining + tar->entry_padding;
  if (rest > 0 && detail::read_skip(a, rest) < 0) return KOVO_FATAL;
  tar->entry_bytes_remaining = 0;
  tar->entry_padding = 0;
  tar->sparse_gnu_pending = 0;
  sparse_clear(tar);
  return KOVO_OK;
}

static int tar_cleanup(struct kovo_read *a) {
  delete tar_of(a);
  a->format->data = nullptr;
  return KOVO_OK;
}
