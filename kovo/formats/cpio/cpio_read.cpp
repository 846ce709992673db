// cpio reader: the new ASCII layout ("newc", magic 070701, and its CRC
// twin 070702), the portable ASCII layout ("odc", magic 070707) and the old
// binary layout in either byte order (magic 070707 as a 16-bit word).
//
// The bid fixes the variant; every member of the stream is then read with
// that variant's header reader. The ASCII readers re-synchronise on damage:
// when the bytes ahead are not a header, they scan forward for the magic
// followed by a header of nothing but digits, and report how much was
// skipped. The binary readers cannot tell a header from data and take what
// the bytes decode to.
//
// A symbolic link stores its target as the member's data; the reader moves
// it into the entry and leaves no data. Every link of a multiply-linked file
// is a full member; the later ones are given the first one's name as their
// hard-link target. newc writers usually put the data only on the last link,
// odc writers on every link; both are passed on as stored.
//
// The checksum of 070702 members (the sum of the data bytes modulo 2^32)
// is verified only when the option "verify-checksum" asks for it: the data
// is summed as it is handed out, and once all of it has gone a mismatch is
// reported, naming the member, with KOVO_WARN instead of the end of the
// data (the next call gives the end). Skipping data does not verify it.
// Names and symbolic-link targets longer than 1 MiB are refused as
// malformed before anything is buffered for them.

#include "kovo.h"
#include "core/core.h"
#include "core/core_endian.h"
#include "core/core_raii.h"
#include "core/core_string.h"
#include "formats/cpio/cpio_layout.h"
#include "read/read_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace {

namespace layout = detail::cpio_layout;
namespace newc = layout::newc;
namespace odc = layout::odc;
namespace bin = layout::bin;

// Longest name (its NUL included) and symbolic-link target accepted. A
// header may claim up to 4 GiB for either; nothing real comes near this.
constexpr uint64_t kMaxNameSize = 1048576;
constexpr int64_t kMaxLinkSize = 1048576;

// Multiply-linked files whose further links are still expected. Records sit
// on one list (which owns them) and in a hash chain for the lookup, so an
// archive with many linked files is not searched linearly per member.
struct links_entry {
  links_entry *next = nullptr;
  links_entry *previous = nullptr;
  links_entry *hash_next = nullptr;
  int64_t links = 0; // links still expected
  dev_t dev = 0;
  int64_t ino = 0;
  kovo_string name; // the first link's path name
};

constexpr size_t kInitialBuckets = 64;

struct cpio;
using header_reader = int (*)(struct kovo_read *, cpio *, struct kovo_entry *, size_t *namelength,
                              size_t *name_pad);

struct cpio {
  header_reader read_header = nullptr;
  links_entry *links_head = nullptr;
  std::unique_ptr<links_entry *[]> buckets;
  size_t number_buckets = 0;
  size_t number_links = 0;
  kovo_string entry_name;
  kovo_string entry_linkname;
  int64_t entry_bytes_remaining = 0;
  int64_t entry_offset = 0;
  int64_t entry_padding = 0;
  bool verify_checksum = false;  // the option
  bool checksum_pending = false; // the current member's sum is still to compare
  uint32_t stored_checksum = 0;
  uint32_t data_checksum = 0;

  cpio() = default;
  cpio(const cpio &) = delete;
  cpio &operator=(const cpio &) = delete;
  ~cpio() {
    while (links_head != nullptr) {
      links_entry *const next = links_head->next;
      delete links_head;
      links_head = next;
    }
  }
};

// One ASCII variant: its header size, the digits its fields use, and the
// magic strings that start a header.
struct ascii_layout {
  size_t header_size;
  bool hex;
  std::string_view magic;
  std::string_view alt_magic; // empty when there is only one
};
constexpr ascii_layout kNewcLayout = {newc::kSize, true, layout::kNewcMagic, layout::kCrcMagic};
constexpr ascii_layout kOdcLayout = {odc::kSize, false, layout::kOdcMagic, {}};

} // namespace

static int cpio_bid(struct kovo_read *);
static int cpio_read_header(struct kovo_read *, struct kovo_entry *);
static int cpio_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int cpio_read_data_skip(struct kovo_read *);
static int cpio_options(struct kovo_read *, const char *, const char *);
static int cpio_cleanup(struct kovo_read *);
static int header_newc(struct kovo_read *, cpio *, struct kovo_entry *, size_t *, size_t *);
static int header_odc(struct kovo_read *, cpio *, struct kovo_entry *, size_t *, size_t *);
static int header_bin_le(struct kovo_read *, cpio *, struct kovo_entry *, size_t *, size_t *);
static int header_bin_be(struct kovo_read *, cpio *, struct kovo_entry *, size_t *, size_t *);

static struct kovo *base(struct kovo_read *a) { return &a->archive; }

static cpio *cpio_of(struct kovo_read *a) { return static_cast<cpio *>(a->format->data); }

// A look-ahead that came back empty: a read error has its own message; the
// end of the input is a truncated archive.
static int truncated(struct kovo_read *a, ssize_t avail, const char *what) {
  if (avail < 0) return KOVO_FATAL;
  kovo_set_error(base(a), 0, nullptr);
  kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated cpio archive: %s is incomplete", what);
  return KOVO_FATAL;
}

static constexpr kovo_read_format_ops cpio_format_ops = {
    .name = "cpio",
    .bid = cpio_bid,
    .options = cpio_options,
    .read_header = cpio_read_header,
    .read_data = cpio_read_data,
    .read_data_skip = cpio_read_data_skip,
    .cleanup = cpio_cleanup,
};

extern "C" int kovo_read_support_format_cpio(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_cpio");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  cpio *const c = new (std::nothrow) cpio;
  if (c == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate cpio data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, cpio_format_ops, c);
  if (r == KOVO_OK) return KOVO_OK;
  delete c;
  // Asking twice for the format is no error; running out of slots is.
  return r == KOVO_WARN ? KOVO_OK : r;
}

// "verify-checksum" compares the checksum of 070702 members with their
// data as it is read.
static int cpio_options(struct kovo_read *a, const char *key, const char *val) {
  if (std::string_view(key) == "verify-checksum") {
    cpio_of(a)->verify_checksum = val != nullptr;
    return KOVO_OK;
  }
  // Not ours: the caller reports options no format took.
  return KOVO_WARN;
}

/* ---- bid ---------------------------------------------------------------- */

static int cpio_bid(struct kovo_read *a) {
  cpio *const c = cpio_of(a);
  const auto *p = static_cast<const char *>(detail::read_ahead(a, layout::kMagicLength, nullptr));
  if (p == nullptr) return -1;
  const std::string_view magic(p, layout::kMagicLength);
  if (magic == layout::kOdcMagic) {
    c->read_header = header_odc;
    return 48;
  }
  if (magic == layout::kNewcMagic || magic == layout::kCrcMagic) {
    c->read_header = header_newc;
    return 48;
  }
  if (detail::be16dec(p) == bin::kMagic) {
    c->read_header = header_bin_be;
    return 16;
  }
  if (detail::le16dec(p) == bin::kMagic) {
    c->read_header = header_bin_le;
    return 16;
  }
  return KOVO_WARN;
}

/* ---- header ------------------------------------------------------------- */

static links_entry **bucket_for(cpio *c, dev_t dev, int64_t ino) {
  const uint64_t h = (static_cast<uint64_t>(ino) * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(dev);
  return &c->buckets[(h >> 20) % c->number_buckets];
}

// Rebuilds the hash index over every record with `n` buckets. On failure
// the old index stays (lookups are only slower) and false is returned.
static bool rehash(cpio *c, size_t n) {
  auto b = detail::make_array_nothrow<links_entry *>(n);
  if (b == nullptr) return false;
  c->buckets = std::move(b);
  c->number_buckets = n;
  for (links_entry *le = c->links_head; le != nullptr; le = le->next) {
    links_entry **slot = bucket_for(c, le->dev, le->ino);
    le->hash_next = *slot;
    *slot = le;
  }
  return true;
}

// Takes a record off the list (its hash chain must no longer reach it) and
// deletes it.
static void release_link(cpio *c, links_entry *le) {
  if (le->previous != nullptr)
    le->previous->next = le->next;
  else
    c->links_head = le->next;
  if (le->next != nullptr) le->next->previous = le->previous;
  --c->number_links;
  delete le;
}

// Remembers the first link of a multiply-linked file, for the links still
// to come.
static int remember_link(struct kovo_read *a, cpio *c, dev_t dev, int64_t ino, unsigned nlink,
                         std::string_view path) {
  if (c->buckets == nullptr && !rehash(c, kInitialBuckets)) return detail::out_of_memory(base(a));
  auto le = detail::make_unique_nothrow<links_entry>();
  if (le == nullptr || !detail::string_append(&le->name, path.data(), path.size()))
    return detail::out_of_memory(base(a));
  le->dev = dev;
  le->ino = ino;
  le->links = static_cast<int64_t>(nlink) - 1;
  le->next = c->links_head;
  if (c->links_head != nullptr) c->links_head->previous = le.get();
  c->links_head = le.release();
  ++c->number_links;
  if (c->number_links > 2 * c->number_buckets && rehash(c, 2 * c->number_buckets))
    return KOVO_OK; // the new index holds the record already
  links_entry **slot = bucket_for(c, dev, ino);
  c->links_head->hash_next = *slot;
  *slot = c->links_head;
  return KOVO_OK;
}

// Links a later member of a multiply-linked file to the name of the first.
// Directories cannot be hard links: their link count only counts
// subdirectories, and a member claiming a directory's device and inode
// must not turn into a link to it.
static int record_hardlink(struct kovo_read *a, cpio *c, struct kovo_entry *entry) {
  if (kovo_entry_nlink(entry) <= 1 || kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR) return KOVO_OK;
  const dev_t dev = kovo_entry_dev(entry);
  const int64_t ino = kovo_entry_ino64(entry);
  if (c->buckets != nullptr) {
    for (links_entry **pp = bucket_for(c, dev, ino); *pp != nullptr; pp = &(*pp)->hash_next) {
      links_entry *const le = *pp;
      if (le->dev != dev || le->ino != ino) continue;
      kovo_entry_copy_hardlink(entry, le->name.c_str());
      if (kovo_entry_hardlink(entry) == nullptr) return detail::out_of_memory(base(a));
      if (--le->links <= 0) {
        *pp = le->hash_next;
        release_link(c, le);
      }
      return KOVO_OK;
    }
  }
  const char *const path = kovo_entry_pathname(entry);
  return remember_link(a, c, dev, ino, kovo_entry_nlink(entry), path != nullptr ? path : "");
}

// A symbolic link's target is its data: moved into the entry, which then
// has no data left.
static int read_symlink_target(struct kovo_read *a, cpio *c, struct kovo_entry *entry) {
  if (c->entry_bytes_remaining > kMaxLinkSize) {
    kovo_set_error(base(a), 0, nullptr);
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                   "Rejecting malformed cpio archive: symbolic link target of %jd bytes "
                   "at offset %jd exceeds %jd bytes",
                   static_cast<intmax_t>(c->entry_bytes_remaining), static_cast<intmax_t>(a->header_position),
                   static_cast<intmax_t>(kMaxLinkSize));
    return KOVO_FATAL;
  }
  detail::string_empty(&c->entry_linkname);
  if (c->entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *h = detail::read_ahead(a, static_cast<size_t>(c->entry_bytes_remaining), &avail);
    if (h == nullptr) return truncated(a, avail, "symbolic link target");
    if (!detail::strncpy(&c->entry_linkname, h, static_cast<size_t>(c->entry_bytes_remaining)))
      return detail::out_of_memory(base(a));
    detail::read_consume(a, c->entry_bytes_remaining);
  }
  kovo_entry_copy_symlink(entry, c->entry_linkname.c_str());
  if (kovo_entry_symlink(entry) == nullptr) return detail::out_of_memory(base(a));
  c->entry_bytes_remaining = 0;
  return KOVO_OK;
}

static int cpio_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  cpio *const c = cpio_of(a);
  size_t namelength = 0;
  size_t name_pad = 0;
  const int r = c->read_header(a, c, entry, &namelength, &name_pad);
  if (r < KOVO_WARN) return r;

  if (namelength > kMaxNameSize) {
    kovo_set_error(base(a), 0, nullptr);
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT,
                   "Rejecting malformed cpio archive: name size %ju at offset %jd exceeds %ju bytes",
                   static_cast<uintmax_t>(namelength), static_cast<intmax_t>(a->header_position),
                   static_cast<uintmax_t>(kMaxNameSize));
    return KOVO_FATAL;
  }
  // The name size counts the name's NUL. A name longer than the trailer's
  // is checked before it is read; the others after, with the entry.
  if (namelength > sizeof "TRAILER!!!" &&
      detail::read_check_limit(a, KOVO_LIMIT_PATH_LENGTH, static_cast<int64_t>(namelength - 1)) != KOVO_OK)
    return KOVO_FATAL;
  detail::string_empty(&c->entry_name);
  if (namelength + name_pad > 0) {
    ssize_t avail = 0;
    const void *h = detail::read_ahead(a, namelength + name_pad, &avail);
    if (h == nullptr) return truncated(a, avail, "member name");
    if (!detail::strncpy(&c->entry_name, h, namelength)) return detail::out_of_memory(base(a));
    detail::read_consume(a, static_cast<int64_t>(namelength + name_pad));
  }
  const std::string_view name = c->entry_name.view();
  kovo_entry_copy_pathname(entry, c->entry_name.c_str());
  if (kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));
  c->entry_offset = 0;

  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_LNK) {
    if (const int l = read_symlink_target(a, c, entry); l != KOVO_OK) return l;
  }

  if (namelength == layout::kTrailer.size() + 1 && name == layout::kTrailer) {
    kovo_set_error(base(a), 0, nullptr);
    return KOVO_EOF;
  }

  if (const int l = record_hardlink(a, c, entry); l != KOVO_OK) return l;
  return r;
}

// Reads a number of up to `len` digits in base 16 or 8, stopping at the
// first character that is not a digit of the base.
static uint64_t ascii_number(const char *p, size_t len, bool hex) {
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    const char ch = p[i];
    int d;
    if (ch >= '0' && ch <= (hex ? '9' : '7'))
      d = ch - '0';
    else if (hex && ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (hex && ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      break;
    v = v * (hex ? 16 : 8) + static_cast<uint64_t>(d);
  }
  return v;
}

static bool is_digit_of(char ch, bool hex) {
  if (ch >= '0' && ch <= '7') return true;
  if (!hex) return false;
  return (ch >= '8' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

static bool is_header_at(const char *p, const ascii_layout &l) {
  const std::string_view magic(p, l.magic.size());
  if (magic != l.magic && (l.alt_magic.empty() || magic != l.alt_magic)) return false;
  for (size_t i = l.magic.size(); i < l.header_size; ++i)
    if (!is_digit_of(p[i], l.hex)) return false;
  return true;
}

// Whether `ch` can appear in one of the layout's magic strings.
static bool in_magic(char ch, const ascii_layout &l) {
  return l.magic.find(ch) != std::string_view::npos ||
         (!l.alt_magic.empty() && l.alt_magic.find(ch) != std::string_view::npos);
}

// Positions the input at the next header, skipping anything before it.
// KOVO_WARN, with the count, when bytes were skipped.
static int find_ascii_header(struct kovo_read *a, const ascii_layout &l) {
  int64_t skipped = 0;
  for (;;) {
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(detail::read_ahead(a, l.header_size, &avail));
    if (p == nullptr) return truncated(a, avail, "header");
    const char *const end = p + avail;
    const char *q = p;
    while (q + l.header_size <= end) {
      // A magic starting at any of the next six positions would cover q[5]:
      // when that byte is in no magic, none of them can start one.
      if (!in_magic(q[5], l)) {
        q += 6;
        continue;
      }
      if (is_header_at(q, l)) {
        if (q != p) {
          detail::read_consume(a, q - p);
          skipped += q - p;
        }
        if (skipped == 0) return KOVO_OK;
        kovo_set_error(base(a), 0, "Skipped %jd bytes before finding valid header",
                       static_cast<intmax_t>(skipped));
        return KOVO_WARN;
      }
      ++q;
    }
    // The short tail stays for the next look-ahead, which brings in more.
    detail::read_consume(a, q - p);
    skipped += q - p;
  }
}

// Checks the stored size and sets the data counters.
static int set_size(struct kovo_read *a, cpio *c, struct kovo_entry *entry, uint64_t size, int64_t padding) {
  if (size > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(padding)) {
    kovo_set_error(base(a), 0, nullptr);
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid cpio file size %ju at offset %jd",
                   static_cast<uintmax_t>(size), static_cast<intmax_t>(a->header_position));
    return KOVO_FATAL;
  }
  kovo_entry_set_size(entry, static_cast<int64_t>(size));
  c->entry_bytes_remaining = static_cast<int64_t>(size);
  c->entry_padding = padding;
  return KOVO_OK;
}

static int header_newc(struct kovo_read *a, cpio *c, struct kovo_entry *entry, size_t *namelength,
                       size_t *name_pad) {
  const int found = find_ascii_header(a, kNewcLayout);
  if (found < KOVO_WARN) return found;
  ssize_t avail = 0;
  const auto *h = static_cast<const char *>(detail::read_ahead(a, newc::kSize, &avail));
  if (h == nullptr) return truncated(a, avail, "header");
  if (std::string_view(h, layout::kMagicLength) == layout::kCrcMagic) {
    a->archive.kovo_format = KOVO_FORMAT_CPIO_SVR4_CRC;
    a->archive.kovo_format_name = "ASCII cpio (SVR4 with CRC)";
  } else {
    a->archive.kovo_format = KOVO_FORMAT_CPIO_SVR4_NOCRC;
    a->archive.kovo_format_name = "ASCII cpio (SVR4 with no CRC)";
  }
  const auto field = [h](const layout::field &f) { return ascii_number(h + f.offset, f.width, true); };
  kovo_entry_set_devmajor(entry, static_cast<dev_t>(field(newc::kDevmajor)));
  kovo_entry_set_devminor(entry, static_cast<dev_t>(field(newc::kDevminor)));
  kovo_entry_set_ino64(entry, static_cast<int64_t>(field(newc::kIno)));
  kovo_entry_set_mode(entry, static_cast<mode_t>(field(newc::kMode)));
  kovo_entry_set_uid(entry, static_cast<uid_t>(field(newc::kUid)));
  kovo_entry_set_gid(entry, static_cast<gid_t>(field(newc::kGid)));
  kovo_entry_set_nlink(entry, static_cast<unsigned int>(field(newc::kNlink)));
  kovo_entry_set_rdevmajor(entry, static_cast<dev_t>(field(newc::kRdevmajor)));
  kovo_entry_set_rdevminor(entry, static_cast<dev_t>(field(newc::kRdevminor)));
  kovo_entry_set_mtime(entry, static_cast<time_t>(field(newc::kMtime)), 0);
  const uint64_t size = field(newc::kFilesize);
  *namelength = static_cast<size_t>(field(newc::kNamesize));
  // A symbolic link's target is no data to sum: writers store 0 for it.
  c->checksum_pending = c->verify_checksum && a->archive.kovo_format == KOVO_FORMAT_CPIO_SVR4_CRC &&
                        kovo_entry_filetype(entry) != KOVO_FILETYPE_LNK;
  c->stored_checksum = static_cast<uint32_t>(field(newc::kChecksum));
  c->data_checksum = 0;
  // Header plus name end on a multiple of 4; so does the data.
  *name_pad = (size_t{2} - *namelength) & 3;
  detail::read_consume(a, newc::kSize);
  const int r = set_size(a, c, entry, size, static_cast<int64_t>((0 - size) & 3));
  return r != KOVO_OK ? r : found;
}

static int header_odc(struct kovo_read *a, cpio *c, struct kovo_entry *entry, size_t *namelength,
                      size_t *name_pad) {
  a->archive.kovo_format = KOVO_FORMAT_CPIO_POSIX;
  a->archive.kovo_format_name = "POSIX octet-oriented cpio";
  const int found = find_ascii_header(a, kOdcLayout);
  if (found < KOVO_WARN) return found;
  ssize_t avail = 0;
  const auto *h = static_cast<const char *>(detail::read_ahead(a, odc::kSize, &avail));
  if (h == nullptr) return truncated(a, avail, "header");
  const auto field = [h](const layout::field &f) { return ascii_number(h + f.offset, f.width, false); };
  kovo_entry_set_dev(entry, static_cast<dev_t>(field(odc::kDev)));
  kovo_entry_set_ino64(entry, static_cast<int64_t>(field(odc::kIno)));
  kovo_entry_set_mode(entry, static_cast<mode_t>(field(odc::kMode)));
  kovo_entry_set_uid(entry, static_cast<uid_t>(field(odc::kUid)));
  kovo_entry_set_gid(entry, static_cast<gid_t>(field(odc::kGid)));
  kovo_entry_set_nlink(entry, static_cast<unsigned int>(field(odc::kNlink)));
  kovo_entry_set_rdev(entry, static_cast<dev_t>(field(odc::kRdev)));
  kovo_entry_set_mtime(entry, static_cast<time_t>(field(odc::kMtime)), 0);
  const uint64_t size = field(odc::kFilesize);
  *namelength = static_cast<size_t>(field(odc::kNamesize));
  *name_pad = 0;
  detail::read_consume(a, odc::kSize);
  const int r = set_size(a, c, entry, size, 0);
  return r != KOVO_OK ? r : found;
}

static int header_bin(struct kovo_read *a, cpio *c, struct kovo_entry *entry, size_t *namelength,
                      size_t *name_pad, bool big_endian) {
  if (big_endian) {
    a->archive.kovo_format = KOVO_FORMAT_CPIO_BIN_BE;
    a->archive.kovo_format_name = "cpio (big-endian binary)";
  } else {
    a->archive.kovo_format = KOVO_FORMAT_CPIO_BIN_LE;
    a->archive.kovo_format_name = "cpio (little-endian binary)";
  }
  ssize_t avail = 0;
  const auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, bin::kSize, &avail));
  if (h == nullptr) return truncated(a, avail, "header");
  const auto word = [h, big_endian](size_t off) -> uint32_t {
    return big_endian ? detail::be16dec(h + off) : detail::le16dec(h + off);
  };
  const auto dword = [&word](size_t off) -> uint32_t { return (word(off) << 16) | word(off + 2); };
  kovo_entry_set_dev(entry, static_cast<dev_t>(word(bin::kDev)));
  kovo_entry_set_ino64(entry, static_cast<int64_t>(word(bin::kIno)));
  kovo_entry_set_mode(entry, static_cast<mode_t>(word(bin::kMode)));
  kovo_entry_set_uid(entry, static_cast<uid_t>(word(bin::kUid)));
  kovo_entry_set_gid(entry, static_cast<gid_t>(word(bin::kGid)));
  kovo_entry_set_nlink(entry, word(bin::kNlink));
  kovo_entry_set_rdev(entry, static_cast<dev_t>(word(bin::kRdev)));
  kovo_entry_set_mtime(entry, static_cast<time_t>(static_cast<int32_t>(dword(bin::kMtime))), 0);
  *namelength = word(bin::kNamesize);
  // Name and data are each padded to an even length.
  *name_pad = *namelength & 1;
  const uint64_t size = dword(bin::kFilesize);
  detail::read_consume(a, bin::kSize);
  return set_size(a, c, entry, size, static_cast<int64_t>(size & 1));
}

static int header_bin_le(struct kovo_read *a, cpio *c, struct kovo_entry *entry, size_t *namelength,
                         size_t *name_pad) {
  return header_bin(a, c, entry, namelength, name_pad, false);
}

static int header_bin_be(struct kovo_read *a, cpio *c, struct kovo_entry *entry, size_t *namelength,
                         size_t *name_pad) {
  return header_bin(a, c, entry, namelength, name_pad, true);
}

/* ---- data --------------------------------------------------------------- */

static int cpio_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  cpio *const c = cpio_of(a);
  if (c->entry_bytes_remaining > 0) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(a, 1, &avail);
    if (p == nullptr) {
      *buff = nullptr;
      *size = 0;
      *offset = c->entry_offset;
      return truncated(a, avail, "member data");
    }
    const int64_t n = avail < c->entry_bytes_remaining ? avail : c->entry_bytes_remaining;
    if (c->checksum_pending) {
      const auto *b = static_cast<const unsigned char *>(p);
      uint32_t sum = c->data_checksum;
      for (int64_t i = 0; i < n; ++i) sum += b[i];
      c->data_checksum = sum;
    }
    *buff = p;
    *size = static_cast<size_t>(n);
    *offset = c->entry_offset;
    c->entry_offset += n;
    c->entry_bytes_remaining -= n;
    detail::read_consume(a, n);
    return KOVO_OK;
  }
  *buff = nullptr;
  *size = 0;
  *offset = c->entry_offset;
  if (c->entry_padding > 0) {
    ssize_t avail = 0;
    if (detail::read_ahead(a, static_cast<size_t>(c->entry_padding), &avail) == nullptr)
      return truncated(a, avail, "padding after member data");
    detail::read_consume(a, c->entry_padding);
    c->entry_padding = 0;
  }
  if (c->checksum_pending) {
    c->checksum_pending = false;
    if (c->data_checksum != c->stored_checksum) {
      kovo_set_error(base(a), KOVO_ERRNO_MISC, "%s: checksum error (0x%x, should be 0x%x)",
                     c->entry_name.c_str(), static_cast<unsigned>(c->data_checksum),
                     static_cast<unsigned>(c->stored_checksum));
      return KOVO_WARN;
    }
  }
  return KOVO_EOF;
}

// Passes over the rest of the data as reading does, without verifying it.
static int cpio_read_data_skip(struct kovo_read *a) {
  cpio *const c = cpio_of(a);
  c->checksum_pending = false;
  const void *buff = nullptr;
  size_t size = 0;
  int64_t offset = 0;
  int r;
  while ((r = cpio_read_data(a, &buff, &size, &offset)) == KOVO_OK) {}
  return r;
}

/* ---- cleanup ------------------------------------------------------------ */

static int cpio_cleanup(struct kovo_read *a) {
  delete cpio_of(a);
  a->format->data = nullptr;
  return KOVO_OK;
}
