// xar reader: a 28-byte header, a zlib-compressed XML table of contents
// (TOC) that describes every file, and a heap holding the TOC checksum, the
// data of each file and its extended attributes, each possibly compressed
// and checksummed.
//
// The whole TOC is parsed on the first header call with libxml2's streaming
// text reader (no entity substitution, no DTD loading, no network); its
// elements fill file records, which wait in a queue ordered by id. Each
// header call takes the lowest id; data is read strictly forward through
// the heap, so a file whose data lies behind the current heap position
// cannot be read ("Cannot seek.").
//
// Contents are decoded with ISA-L's inflater (the "gzip" style is a zlib
// stream, header and Adler-32 checked; several times faster than zlib),
// libbz2 or our lzma adapter; the archived checksum covers the stored bytes
// and the extracted checksum the decoded ones, both MD5 or SHA-1. Decoding
// stops with "Decompressed size error" as soon as the output passes the
// declared size, and bytes left after a stream's end are the same error.
//
// A file's path is composed from its own name and its enclosing file
// elements when its entry is made, so nesting cannot multiply the memory
// the TOC takes. The library never calls xmlCleanupParser: that would tear
// down every other libxml2 user in the process.

#include "kovo.h"
#include "core/core_endian.h"
#include "filters/read/lzmadec.h"
#include "core/core.h"
#include "core/core_raii.h"
#include "read/read_private.h"
#include "core/core_string.h"

#include <bzlib.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <isa-l/igzip_lib.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

namespace {

constexpr size_t kHeaderSize = 28;
constexpr uint32_t kMagic = 0x78617221; // "xar!"
constexpr unsigned kVersion = 1;
constexpr size_t kOutBuffSize = 32768;
constexpr size_t kInitialQueue = 1024;
// The longest path an entry may get, and the largest decoded extended
// attribute. Paths are composed from nested names, so a hostile TOC could
// otherwise ask for gigabytes per entry.
constexpr size_t kMaxPathSize = 1048576;
constexpr int64_t kMaxXattrSize = int64_t{64} << 20;

// Checksum algorithms, as the header numbers them.
constexpr int CKSUM_NONE = 0;
constexpr int CKSUM_SHA1 = 1;
constexpr int CKSUM_MD5 = 2;
constexpr size_t kSha1Size = 20;
constexpr size_t kMd5Size = 16;
constexpr size_t kMaxSumSize = 20;

enum enctype { NONE, GZIP, BZIP2, LZMA, XZ };

// `has` bits: which items a file record was given.
constexpr unsigned HAS_DATA = 0x00001;
constexpr unsigned HAS_PATHNAME = 0x00002;
constexpr unsigned HAS_SYMLINK = 0x00004;
constexpr unsigned HAS_TIME = 0x00008;
constexpr unsigned HAS_UID = 0x00010;
constexpr unsigned HAS_GID = 0x00020;
constexpr unsigned HAS_MODE = 0x00040;
constexpr unsigned HAS_TYPE = 0x00080;
constexpr unsigned HAS_DEV = 0x00100;
constexpr unsigned HAS_DEVMAJOR = 0x00200;
constexpr unsigned HAS_DEVMINOR = 0x00400;
constexpr unsigned HAS_INO = 0x00800;
constexpr unsigned HAS_FFLAGS = 0x01000;
constexpr unsigned HAS_XATTR = 0x02000;
constexpr unsigned HAS_ACL = 0x04000;

struct chksumval {
  int alg;
  size_t len;
  unsigned char val[kMaxSumSize];
};

struct xattr {
  xattr *next;
  kovo_string name;
  uint64_t id;
  int64_t length;
  int64_t offset;
  int64_t size;
  enctype encoding;
  chksumval a_sum;
  chksumval e_sum;
  kovo_string fstype;
};

struct xar_file {
  xar_file *next;   // creation list; owns every record
  xar_file *hdnext; // hard-link members, chained while connecting
  xar_file *parent;
  unsigned subdirs;
  unsigned has;
  uint64_t id;
  int64_t length;
  int64_t offset;
  int64_t size;
  enctype encoding;
  chksumval a_sum;
  chksumval e_sum;
  kovo_string name; // this element's own name; the path is composed later
  kovo_string symlink;
  time_t ctime;
  time_t mtime;
  time_t atime;
  kovo_string uname;
  int64_t uid;
  kovo_string gname;
  int64_t gid;
  mode_t mode;
  dev_t dev;
  dev_t devmajor;
  dev_t devminor;
  int64_t ino64;
  kovo_string fflags_text;
  uint64_t link; // hard-link group id
  unsigned nlink;
  kovo_string hardlink;
  xattr *xattr_list;
  bool is_head;  // marked link="original"
  bool in_group; // counted as a member of group `link`

  ~xar_file() {
    while (xattr_list != nullptr) {
      xattr *const n = xattr_list->next;
      delete xattr_list;
      xattr_list = n;
    }
  }
};

// A running MD5 or SHA-1 digest through OpenSSL's EVP interface; with no
// algorithm it does nothing.
class digest {
 public:
  enum class status { ok, no_memory, failed };
  // Sets the algorithm up; failed when OpenSSL cannot.
  status start(int alg) {
    alg_ = alg;
    if (alg == CKSUM_NONE) return status::ok;
    if (!ctx_) {
      ctx_.reset(EVP_MD_CTX_new());
      if (!ctx_) {
        alg_ = CKSUM_NONE;
        return status::no_memory;
      }
    }
    // A failure leaves nothing of ours on OpenSSL's error queue, which
    // other users of OpenSSL in this thread read.
    ERR_set_mark();
    const bool ok = EVP_DigestInit_ex(ctx_.get(), algorithm(alg), nullptr) == 1;
    ERR_pop_to_mark();
    if (!ok) alg_ = CKSUM_NONE;
    return ok ? status::ok : status::failed;
  }
  void update(const void *p, size_t n) {
    if (alg_ != CKSUM_NONE && n > 0) EVP_DigestUpdate(ctx_.get(), p, n);
  }
  // Finishes and compares with the stored value; no algorithm always
  // passes.
  bool matches(const chksumval &stored) {
    if (alg_ == CKSUM_NONE) return true;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const int alg = alg_;
    alg_ = CKSUM_NONE;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return false;
    const size_t want = alg == CKSUM_SHA1 ? kSha1Size : kMd5Size;
    return len == want && stored.len == want && std::memcmp(out, stored.val, want) == 0;
  }

 private:
  // The digests are looked up in OpenSSL's provider store once for the
  // process and kept: each implicit lookup would otherwise allocate in
  // OpenSSL on every start. When that lookup failed, the implicit one is
  // used.
  static const EVP_MD *algorithm(int alg) {
    static std::once_flag once;
    static EVP_MD *sha1 = nullptr;
    static EVP_MD *md5 = nullptr;
    std::call_once(once, [] {
      sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
      md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    });
    if (alg == CKSUM_SHA1) return sha1 != nullptr ? sha1 : EVP_sha1();
    return md5 != nullptr ? md5 : EVP_md5();
  }

  int alg_ = CKSUM_NONE;
  detail::c_ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
};

enum xmlstatus {
  INIT,
  XAR,
  TOC,
  TOC_CREATION_TIME,
  TOC_CHECKSUM,
  TOC_CHECKSUM_OFFSET,
  TOC_CHECKSUM_SIZE,
  TOC_FILE,
  FILE_DATA,
  FILE_DATA_LENGTH,
  FILE_DATA_OFFSET,
  FILE_DATA_SIZE,
  FILE_DATA_ENCODING,
  FILE_DATA_A_CHECKSUM,
  FILE_DATA_E_CHECKSUM,
  FILE_DATA_CONTENT,
  FILE_EA,
  FILE_EA_LENGTH,
  FILE_EA_OFFSET,
  FILE_EA_SIZE,
  FILE_EA_ENCODING,
  FILE_EA_A_CHECKSUM,
  FILE_EA_E_CHECKSUM,
  FILE_EA_NAME,
  FILE_EA_FSTYPE,
  FILE_CTIME,
  FILE_MTIME,
  FILE_ATIME,
  FILE_GROUP,
  FILE_GID,
  FILE_USER,
  FILE_UID,
  FILE_MODE,
  FILE_DEVICE,
  FILE_DEVICE_MAJOR,
  FILE_DEVICE_MINOR,
  FILE_DEVICENO,
  FILE_INODE,
  FILE_LINK,
  FILE_TYPE,
  FILE_NAME,
  FILE_ACL,
  FILE_ACL_DEFAULT,
  FILE_ACL_ACCESS,
  FILE_ACL_APPLEEXTENDED,
  FILE_FLAGS,
  FILE_FLAGS_USER_NODUMP,
  FILE_FLAGS_USER_IMMUTABLE,
  FILE_FLAGS_USER_APPEND,
  FILE_FLAGS_USER_OPAQUE,
  FILE_FLAGS_USER_NOUNLINK,
  FILE_FLAGS_SYS_ARCHIVED,
  FILE_FLAGS_SYS_IMMUTABLE,
  FILE_FLAGS_SYS_APPEND,
  FILE_FLAGS_SYS_NOUNLINK,
  FILE_FLAGS_SYS_SNAPSHOT,
  FILE_EXT2,
  FILE_EXT2_SecureDeletion,
  FILE_EXT2_Undelete,
  FILE_EXT2_Compress,
  FILE_EXT2_Synchronous,
  FILE_EXT2_Immutable,
  FILE_EXT2_AppendOnly,
  FILE_EXT2_NoDump,
  FILE_EXT2_NoAtime,
  FILE_EXT2_CompDirty,
  FILE_EXT2_CompBlock,
  FILE_EXT2_NoCompBlock,
  FILE_EXT2_CompError,
  FILE_EXT2_BTree,
  FILE_EXT2_HashIndexed,
  FILE_EXT2_iMagic,
  FILE_EXT2_Journaled,
  FILE_EXT2_NoTail,
  FILE_EXT2_DirSync,
  FILE_EXT2_TopDir,
  FILE_EXT2_Reserved,
  UNKNOWN,
};

// What an element does besides moving the parser to its state.
enum class act : unsigned char {
  none,
  toc_file,      // a file record at the top of the TOC
  file,          // a file record inside the current one
  ea,            // an extended attribute of the current file
  type,          // the file's type; its "link" attribute joins a hard-link group
  name,          // the file's name, base64 when its "enctype" says so
  data_encoding, // the "style" of the data's encoding
  data_a_sum,    // the algorithms of the data's checksums
  data_e_sum,
  ea_encoding, // the same for the current extended attribute
  ea_a_sum,
  ea_e_sum,
  flag,      // a file flag: named in the entry's flags
  ext2_flag, // an ext2 flag: named too, but does not make the file an entry
};

// The parser's moves: an element named `element` opened in state `from`
// leads to `to`, and its end leads back to `from`. `flag` is the flag an
// element of the flags and ext2 groups names.
struct transition {
  xmlstatus from;
  std::string_view element;
  xmlstatus to;
  act action = act::none;
  const char *flag = nullptr;
};

constexpr transition kTransitions[] = {
    {INIT, "xar", XAR},
    {XAR, "toc", TOC},
    {TOC, "creation-time", TOC_CREATION_TIME},
    {TOC, "checksum", TOC_CHECKSUM},
    {TOC, "file", TOC_FILE, act::toc_file},
    {TOC_CHECKSUM, "offset", TOC_CHECKSUM_OFFSET},
    {TOC_CHECKSUM, "size", TOC_CHECKSUM_SIZE},

    {TOC_FILE, "file", TOC_FILE, act::file},
    {TOC_FILE, "data", FILE_DATA},
    {TOC_FILE, "ea", FILE_EA, act::ea},
    {TOC_FILE, "type", FILE_TYPE, act::type},
    {TOC_FILE, "name", FILE_NAME, act::name},
    {TOC_FILE, "ctime", FILE_CTIME},
    {TOC_FILE, "mtime", FILE_MTIME},
    {TOC_FILE, "atime", FILE_ATIME},
    {TOC_FILE, "group", FILE_GROUP},
    {TOC_FILE, "gid", FILE_GID},
    {TOC_FILE, "user", FILE_USER},
    {TOC_FILE, "uid", FILE_UID},
    {TOC_FILE, "mode", FILE_MODE},
    {TOC_FILE, "device", FILE_DEVICE},
    {TOC_FILE, "deviceno", FILE_DEVICENO},
    {TOC_FILE, "inode", FILE_INODE},
    {TOC_FILE, "link", FILE_LINK},
    {TOC_FILE, "acl", FILE_ACL},
    {TOC_FILE, "flags", FILE_FLAGS},
    {TOC_FILE, "ext2", FILE_EXT2},

    {FILE_DATA, "length", FILE_DATA_LENGTH},
    {FILE_DATA, "offset", FILE_DATA_OFFSET},
    {FILE_DATA, "size", FILE_DATA_SIZE},
    {FILE_DATA, "content", FILE_DATA_CONTENT},
    {FILE_DATA, "encoding", FILE_DATA_ENCODING, act::data_encoding},
    {FILE_DATA, "archived-checksum", FILE_DATA_A_CHECKSUM, act::data_a_sum},
    {FILE_DATA, "extracted-checksum", FILE_DATA_E_CHECKSUM, act::data_e_sum},

    // Attribute checksums are verified like the data's.
    {FILE_EA, "length", FILE_EA_LENGTH},
    {FILE_EA, "offset", FILE_EA_OFFSET},
    {FILE_EA, "size", FILE_EA_SIZE},
    {FILE_EA, "encoding", FILE_EA_ENCODING, act::ea_encoding},
    {FILE_EA, "archived-checksum", FILE_EA_A_CHECKSUM, act::ea_a_sum},
    {FILE_EA, "extracted-checksum", FILE_EA_E_CHECKSUM, act::ea_e_sum},
    {FILE_EA, "name", FILE_EA_NAME},
    {FILE_EA, "fstype", FILE_EA_FSTYPE},

    {FILE_DEVICE, "major", FILE_DEVICE_MAJOR},
    {FILE_DEVICE, "minor", FILE_DEVICE_MINOR},

    {FILE_ACL, "appleextended", FILE_ACL_APPLEEXTENDED},
    {FILE_ACL, "default", FILE_ACL_DEFAULT},
    {FILE_ACL, "access", FILE_ACL_ACCESS},

    {FILE_FLAGS, "UserNoDump", FILE_FLAGS_USER_NODUMP, act::flag, "nodump"},
    {FILE_FLAGS, "UserImmutable", FILE_FLAGS_USER_IMMUTABLE, act::flag, "uimmutable"},
    {FILE_FLAGS, "UserAppend", FILE_FLAGS_USER_APPEND, act::flag, "uappend"},
    {FILE_FLAGS, "UserOpaque", FILE_FLAGS_USER_OPAQUE, act::flag, "opaque"},
    {FILE_FLAGS, "UserNoUnlink", FILE_FLAGS_USER_NOUNLINK, act::flag, "nouunlink"},
    {FILE_FLAGS, "SystemArchived", FILE_FLAGS_SYS_ARCHIVED, act::flag, "archived"},
    {FILE_FLAGS, "SystemImmutable", FILE_FLAGS_SYS_IMMUTABLE, act::flag, "simmutable"},
    {FILE_FLAGS, "SystemAppend", FILE_FLAGS_SYS_APPEND, act::flag, "sappend"},
    {FILE_FLAGS, "SystemNoUnlink", FILE_FLAGS_SYS_NOUNLINK, act::flag, "nosunlink"},
    {FILE_FLAGS, "SystemSnapshot", FILE_FLAGS_SYS_SNAPSHOT, act::flag, "snapshot"},

    {FILE_EXT2, "SecureDeletion", FILE_EXT2_SecureDeletion, act::ext2_flag, "securedeletion"},
    {FILE_EXT2, "Undelete", FILE_EXT2_Undelete, act::ext2_flag, "nouunlink"},
    {FILE_EXT2, "Compress", FILE_EXT2_Compress, act::ext2_flag, "compress"},
    {FILE_EXT2, "Synchronous", FILE_EXT2_Synchronous, act::ext2_flag, "sync"},
    {FILE_EXT2, "Immutable", FILE_EXT2_Immutable, act::ext2_flag, "simmutable"},
    {FILE_EXT2, "AppendOnly", FILE_EXT2_AppendOnly, act::ext2_flag, "sappend"},
    {FILE_EXT2, "NoDump", FILE_EXT2_NoDump, act::ext2_flag, "nodump"},
    {FILE_EXT2, "NoAtime", FILE_EXT2_NoAtime, act::ext2_flag, "noatime"},
    {FILE_EXT2, "CompDirty", FILE_EXT2_CompDirty, act::ext2_flag, "compdirty"},
    {FILE_EXT2, "CompBlock", FILE_EXT2_CompBlock, act::ext2_flag, "comprblk"},
    {FILE_EXT2, "NoCompBlock", FILE_EXT2_NoCompBlock, act::ext2_flag, "nocomprblk"},
    {FILE_EXT2, "CompError", FILE_EXT2_CompError, act::ext2_flag, "comperr"},
    {FILE_EXT2, "BTree", FILE_EXT2_BTree, act::ext2_flag, "btree"},
    {FILE_EXT2, "HashIndexed", FILE_EXT2_HashIndexed, act::ext2_flag, "hashidx"},
    {FILE_EXT2, "iMagic", FILE_EXT2_iMagic, act::ext2_flag, "imagic"},
    {FILE_EXT2, "Journaled", FILE_EXT2_Journaled, act::ext2_flag, "journal"},
    {FILE_EXT2, "NoTail", FILE_EXT2_NoTail, act::ext2_flag, "notail"},
    {FILE_EXT2, "DirSync", FILE_EXT2_DirSync, act::ext2_flag, "dirsync"},
    {FILE_EXT2, "TopDir", FILE_EXT2_TopDir, act::ext2_flag, "topdir"},
    {FILE_EXT2, "Reserved", FILE_EXT2_Reserved, act::ext2_flag, "reserved"},
};

// An element opens at most one state from any state, and every state but
// a file's is entered by one element only, so an element's end finds the
// state to go back to.
constexpr bool transitions_unambiguous() {
  for (size_t i = 0; i < std::size(kTransitions); ++i)
    for (size_t j = i + 1; j < std::size(kTransitions); ++j) {
      const transition &s = kTransitions[i];
      const transition &t = kTransitions[j];
      if (s.from == t.from && s.element == t.element) return false;
      if (s.to == t.to && s.to != TOC_FILE) return false;
    }
  return true;
}
static_assert(transitions_unambiguous());

// For each state, the run of moves that leave it (the table keeps each
// state's moves together) and the move that enters it (of a file's, the
// first: all of them enter on "file"), so that an element looks at a few
// entries only.
struct moves {
  unsigned char first = 0;
  unsigned char count = 0;
};
struct transition_index {
  moves out[UNKNOWN + 1];
  moves in[UNKNOWN + 1];
};

constexpr transition_index make_index() {
  transition_index ix{};
  for (size_t i = 0; i < std::size(kTransitions); ++i) {
    const transition &t = kTransitions[i];
    moves &o = ix.out[t.from];
    if (o.count == 0) o.first = static_cast<unsigned char>(i);
    ++o.count;
    moves &n = ix.in[t.to];
    if (n.count == 0) n = {static_cast<unsigned char>(i), 1};
  }
  return ix;
}
constexpr transition_index kIndex = make_index();

constexpr bool moves_kept_together() {
  for (size_t s = 0; s <= UNKNOWN; ++s)
    for (size_t i = kIndex.out[s].first; i < size_t{kIndex.out[s].first} + kIndex.out[s].count; ++i)
      if (kTransitions[i].from != static_cast<xmlstatus>(s)) return false;
  return std::size(kTransitions) < 256;
}
static_assert(moves_kept_together());

// One attribute of an element, copied out of the parser.
struct xmlattr {
  kovo_string name;
  kovo_string value;
};
using attributes = detail::array<xmlattr>;

struct xar {
  int64_t offset = 0; // bytes consumed from the archive
  int64_t total = 0;  // bytes of data delivered
  int64_t h_base = 0; // archive offset of the heap's start
  bool end_of_file = false;
  std::unique_ptr<unsigned char[]> buff; // kOutBuffSize bytes of decoder output

  // TOC parser.
  xmlstatus xmlsts = INIT;
  xmlstatus xmlsts_unknown = INIT;
  detail::array<kovo_string> unknowntags; // names of the unknown elements open
  bool base64text = false;
  kovo_string element; // the element being opened
  attributes attrs;    // and its attributes

  int64_t toc_remaining = 0;
  int64_t toc_total = 0;
  int64_t toc_size = 0;    // uncompressed length from the header
  bool toc_failed = false; // the contents reader failed under the XML parser
  int toc_status = KOVO_OK;
  int64_t toc_chksum_offset = 0;
  int64_t toc_chksum_size = 0;

  enctype rd_encoding = NONE;
  bool rd_ended = false; // the decoder saw the end of its stream
  bool rd_memory_checked = false; // the decoder's memory was held against the limit
  // ISA-L's inflater for zlib-wrapped contents, made at the first use
  // (its tables are large) and reset for every stream.
  std::unique_ptr<inflate_state> inflater;
  bz_stream bzstream{};
  bool bzstream_valid = false;
  lzmadec_stream lzstream{};
  bool lzstream_valid = false;
  digest a_sumwrk;
  digest e_sumwrk;

  xar_file *file = nullptr;   // current record while parsing
  xattr *xattr_cur = nullptr; // current attribute record while parsing
  xar_file *files = nullptr;  // creation list (owner)
  xar_file *files_tail = nullptr;
  detail::array<xar_file *> file_queue;     // min-heap by id
  detail::array<xar_file *> hdlink_orgs;    // heads of hard-link groups
  detail::array<xar_file *> hdlink_members; // files naming a group

  bool entry_init = false;
  int64_t entry_total = 0;
  int64_t entry_remaining = 0;
  int64_t entry_size = 0;
  enctype entry_encoding = NONE;
  chksumval entry_a_sum{};
  chksumval entry_e_sum{};
  bool entry_done = false;

  kovo_string path;            // scratch for composed paths
  kovo_string xml_generic;     // libxml2's generic-channel text during a parse
  bool xml_diagnostic = false; // the reader's error handler spoke during a parse

  xar() = default;
  xar(const xar &) = delete;
  xar &operator=(const xar &) = delete;
  ~xar() {
    while (files != nullptr) {
      xar_file *const n = files->next;
      delete files;
      files = n;
    }
  }
};

} // namespace

static int xar_bid(struct kovo_read *);
static int xar_read_header(struct kovo_read *, struct kovo_entry *);
static int xar_read_data(struct kovo_read *, const void **, size_t *, int64_t *);
static int xar_read_data_skip(struct kovo_read *);
static int xar_cleanup(struct kovo_read *);
static int xml_parse_toc(struct kovo_read *, xar *);

static struct kovo *base(struct kovo_read *a) { return &a->archive; }
static xar *xar_of(struct kovo_read *a) { return static_cast<xar *>(a->format->data); }

// Records an error, replacing whatever message the handle holds: a
// diagnostic of the XML parser must not run into the reader's own.
static void xar_error(struct kovo_read *a, int error_number, const char *fmt, ...) KOVO_PRINTF(3, 4);
static void xar_error(struct kovo_read *a, int error_number, const char *fmt, ...) {
  kovo_string text;
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(&text, fmt, ap);
  va_end(ap);
  kovo_clear_error(base(a));
  if (!text.ok()) {
    detail::out_of_memory(base(a));
    return;
  }
  kovo_set_error(base(a), error_number, "%s", text.c_str());
}

static constexpr kovo_read_format_ops xar_format_ops = {
    .name = "xar",
    .bid = xar_bid,
    .read_header = xar_read_header,
    .read_data = xar_read_data,
    .read_data_skip = xar_read_data_skip,
    .cleanup = xar_cleanup,
};

extern "C" int kovo_read_support_format_xar(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_xar");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  auto x = detail::make_unique_nothrow<xar>();
  if (x) x->buff.reset(new (std::nothrow) unsigned char[kOutBuffSize]);
  if (!x || !x->buff) {
    kovo_set_error(_a, ENOMEM, "Can't allocate xar data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, xar_format_ops, x.get());
  if (r == KOVO_OK) x.release();
  return r;
}

/* ---- bid ---------------------------------------------------------------- */

static int xar_bid(struct kovo_read *a) {
  const auto *p = static_cast<const unsigned char *>(detail::read_ahead(a, kHeaderSize, nullptr));
  if (p == nullptr) return -1;
  if (detail::be32dec(p) != kMagic || detail::be16dec(p + 4) != kHeaderSize ||
      detail::be16dec(p + 6) != kVersion)
    return 0;
  const uint32_t alg = detail::be32dec(p + 24);
  if (alg != CKSUM_NONE && alg != CKSUM_SHA1 && alg != CKSUM_MD5) return 0;
  return 96;
}

/* ---- numbers and texts -------------------------------------------------- */

// Digits of a base from the start of the text; the value saturates at
// INT64_MAX instead of wrapping.
static int64_t parse_number(std::string_view s, int radix) {
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c >= '0' + radix) break;
    const int d = c - '0';
    if (v > (INT64_MAX - d) / radix) return INT64_MAX;
    v = v * radix + d;
  }
  return v;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hexadecimal digits, up to 20 bytes; a bad pair empties the value
// so that its verification fails.
static void parse_checksum_value(chksumval *sum, std::string_view s) {
  sum->len = 0;
  for (size_t i = 0; i + 1 < s.size() && sum->len < kMaxSumSize; i += 2) {
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) {
      sum->len = 0;
      return;
    }
    sum->val[sum->len++] = static_cast<unsigned char>(hi << 4 | lo);
  }
}

// YYYY-MM-DDThh:mm:ss and one more character, as UTC; anything else is 0.
static time_t parse_time(std::string_view s) {
  if (s.size() != 20) return 0;
  const auto digits = [&s](size_t off, size_t n, int *out) {
    int v = 0;
    for (size_t i = off; i < off + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, mon, day, hour, min, sec;
  if (!digits(0, 4, &year) || s[4] != '-' || !digits(5, 2, &mon) || s[7] != '-' || !digits(8, 2, &day) ||
      s[10] != 'T' || !digits(11, 2, &hour) || s[13] != ':' || !digits(14, 2, &min) || s[16] != ':' ||
      !digits(17, 2, &sec))
    return 0;
  if (year < 1900 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
    return 0;
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int64_t yday = kDaysBefore[mon - 1] + day - 1;
  if (leap && mon > 2) ++yday;
  const int64_t y = year - 1900;
  const int64_t t = sec + min * 60 + hour * 3600 + yday * 86400 + (y - 70) * 31536000 +
                    ((y - 69) / 4) * 86400 - ((y - 1) / 100) * 86400 + ((y + 299) / 400) * 86400;
  return static_cast<time_t>(t);
}

static int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// RFC 4648 base64, stopping at the first character outside the alphabet
// ("=" included); a final group of two or three characters gives one or
// two bytes. False when memory ran out.
static bool base64_decode(kovo_string *out, std::string_view s) {
  detail::string_empty(out);
  detail::string_append(out, "", 0);
  uint32_t acc = 0;
  int n = 0;
  for (const char c : s) {
    const int v = base64_value(c);
    if (v < 0) break;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      const char b[3] = {static_cast<char>(acc >> 16), static_cast<char>(acc >> 8), static_cast<char>(acc)};
      detail::string_append(out, b, 3);
      acc = 0;
      n = 0;
    }
  }
  if (n == 2) {
    const char b = static_cast<char>(acc >> 4);
    detail::string_append(out, &b, 1);
  } else if (n == 3) {
    const char b[2] = {static_cast<char>(acc >> 10), static_cast<char>(acc >> 2)};
    detail::string_append(out, b, 2);
  }
  return out->ok();
}

// False when memory ran out.
static bool set_string(kovo_string *s, std::string_view v) {
  detail::string_empty(s);
  detail::string_append(s, v.data(), v.size());
  return s->ok();
}

// "XML Parsing error: " and the parser's own text.
static void parse_error(struct kovo_read *a, std::string_view m) {
  kovo_string text;
  if (!set_string(&text, m)) {
    detail::out_of_memory(base(a));
    return;
  }
  xar_error(a, KOVO_ERRNO_MISC, "XML Parsing error: %s", text.c_str());
}

enum class path_status { ok, too_long, no_memory };

// The file's path: its enclosing files' paths, "/", and its own name; too
// long when that would pass kMaxPathSize.
static path_status compose_path(const xar_file *f, kovo_string *out) {
  detail::string_empty(out);
  if (!(f->has & HAS_PATHNAME)) {
    detail::string_append(out, "", 0);
    return out->ok() ? path_status::ok : path_status::no_memory;
  }
  size_t total = 0;
  for (const xar_file *p = f; p != nullptr; p = p->parent) {
    total += p->name.length + (p->parent != nullptr ? 1 : 0);
    if (total > kMaxPathSize) return path_status::too_long;
  }
  if (detail::string_ensure(out, total + 1) == nullptr) return path_status::no_memory;
  size_t pos = total;
  for (const xar_file *p = f; p != nullptr; p = p->parent) {
    pos -= p->name.length;
    if (p->name.length > 0) std::memcpy(out->s + pos, p->name.s, p->name.length);
    if (p->parent != nullptr) out->s[--pos] = '/';
  }
  out->length = total;
  out->s[total] = '\0';
  return path_status::ok;
}

/* ---- file queue ----------------------------------------------------------- */

using file_heap = detail::array<xar_file *>;

// False when the queue cannot grow.
static bool heap_add(file_heap *q, xar_file *f) {
  if (q->size() == 0 && !q->reserve(kInitialQueue)) return false;
  if (!q->push_back(f)) return false;
  size_t hole = q->size() - 1;
  while (hole > 0) {
    const size_t parent = (hole - 1) / 2;
    if ((*q)[parent]->id <= f->id) break;
    (*q)[hole] = (*q)[parent];
    hole = parent;
  }
  (*q)[hole] = f;
  return true;
}

static xar_file *heap_get(file_heap *q) {
  if (q->empty()) return nullptr;
  xar_file *const top = (*q)[0];
  xar_file *const last = q->back();
  q->pop_back();
  const size_t n = q->size();
  size_t hole = 0;
  for (;;) {
    size_t child = 2 * hole + 1;
    if (child >= n) break;
    if (child + 1 < n && (*q)[child + 1]->id < (*q)[child]->id) ++child;
    if (last->id <= (*q)[child]->id) break;
    (*q)[hole] = (*q)[child];
    hole = child;
  }
  if (n > 0) (*q)[hole] = last;
  return top;
}

/* ---- contents: decoders and checksums ------------------------------------ */

static const char *encoding_name(enctype e) { return e == XZ ? "xz" : "??"; }

// Sets the decoder up for `encoding` and starts both running checksums.
static int prepare_contents(struct kovo_read *a, xar *x, enctype encoding, int a_alg, int e_alg) {
  x->rd_encoding = encoding;
  x->rd_ended = false;
  x->rd_memory_checked = false;
  switch (encoding) {
  case NONE:
    break;
  case GZIP:
    if (x->inflater == nullptr) {
      x->inflater.reset(new (std::nothrow) inflate_state);
      if (x->inflater == nullptr) return detail::out_of_memory(base(a));
    }
    isal_inflate_init(x->inflater.get());
    // The zlib header and the Adler-32 after the data are checked too.
    x->inflater->crc_flag = ISAL_ZLIB;
    break;
  case BZIP2: {
    if (x->bzstream_valid) {
      BZ2_bzDecompressEnd(&x->bzstream);
      x->bzstream_valid = false;
    }
    x->bzstream = bz_stream{};
    int r = BZ2_bzDecompressInit(&x->bzstream, 0, 0);
    if (r == BZ_MEM_ERROR) {
      x->bzstream = bz_stream{};
      r = BZ2_bzDecompressInit(&x->bzstream, 0, 1);
    }
    if (r != BZ_OK) {
      int err = KOVO_ERRNO_MISC;
      const char *detail = "??";
      switch (r) {
      case BZ_PARAM_ERROR:
        detail = "invalid setup parameter";
        break;
      case BZ_MEM_ERROR:
        err = ENOMEM;
        detail = "out of memory";
        break;
      case BZ_CONFIG_ERROR:
        detail = "mis-compiled library";
        break;
      default:
        break;
      }
      xar_error(a, err, "Internal error initializing decompressor: %s", detail);
      return KOVO_FATAL;
    }
    x->bzstream_valid = true;
    break;
  }
  case LZMA: {
    if (x->lzstream_valid) {
      detail::lzmadec_end(&x->lzstream);
      x->lzstream_valid = false;
    }
    x->lzstream = lzmadec_stream{};
    const int r = detail::lzmadec_init(&x->lzstream);
    if (r != LZMADEC_OK) {
      if (r == LZMADEC_MEM_ERROR)
        xar_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
      else
        xar_error(a, KOVO_ERRNO_MISC, "Internal error initializing compression library: invalid header");
      return KOVO_FATAL;
    }
    x->lzstream_valid = true;
    break;
  }
  default:
    xar_error(a, KOVO_ERRNO_MISC, "%s compression not supported on this platform", encoding_name(encoding));
    return KOVO_FAILED;
  }
  digest::status st = x->a_sumwrk.start(a_alg);
  if (st == digest::status::ok) st = x->e_sumwrk.start(e_alg);
  if (st == digest::status::no_memory) return detail::out_of_memory(base(a));
  if (st != digest::status::ok) {
    xar_error(a, KOVO_ERRNO_MISC, "Couldn't initialize checksum");
    return KOVO_FAILED;
  }
  return KOVO_OK;
}

static int decoder_error(struct kovo_read *a, const char *msg) {
  xar_error(a, KOVO_ERRNO_MISC, "%s", msg);
  return KOVO_FATAL;
}

// One step of reading contents. With `remaining` > 0 at least one stored
// byte is looked at and offered to the decoder, at most `remaining`; with
// `remaining` 0 a decoder that has not seen its stream's end is asked for
// output it still holds. The output goes to `buf` when given, else to the
// state buffer (or, undecoded, is the input itself). Reports the stored
// bytes used (not consumed) and the bytes produced, and runs both checksums
// over them.
static int read_contents(struct kovo_read *a, xar *x, unsigned char *buf, size_t bufsize, int64_t remaining,
                         const void **out, size_t *produced, size_t *used) {
  *out = nullptr;
  *produced = 0;
  *used = 0;
  const unsigned char *in = nullptr;
  size_t offered = 0;
  if (remaining > 0) {
    ssize_t avail = 0;
    in = static_cast<const unsigned char *>(detail::read_ahead(a, 1, &avail));
    if (in == nullptr) {
      if (avail < 0) return KOVO_FATAL;
      xar_error(a, KOVO_ERRNO_MISC, "Truncated archive file");
      return KOVO_FATAL;
    }
    offered = static_cast<size_t>(avail);
    if (static_cast<int64_t>(offered) > remaining) offered = static_cast<size_t>(remaining);
    // The decoders count in 32-bit units.
    if (offered > (size_t{1} << 30)) offered = size_t{1} << 30;
  }
  if (buf == nullptr) {
    buf = x->buff.get();
    bufsize = kOutBuffSize;
  }
  if (x->rd_encoding != NONE && x->rd_ended) {
    // The stream ended: anything stored after it does not belong.
    if (offered > 0) {
      xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
      return KOVO_FATAL;
    }
    return KOVO_OK;
  }
  const bool drain = offered == 0;
  switch (x->rd_encoding) {
  case NONE:
    if (buf == x->buff.get()) {
      *out = in;
      *produced = offered;
    } else {
      const size_t n = offered < bufsize ? offered : bufsize;
      if (n > 0) std::memcpy(buf, in, n);
      *out = buf;
      *produced = n;
    }
    *used = *produced;
    break;
  case GZIP: {
    inflate_state &z = *x->inflater;
    z.next_in = const_cast<uint8_t *>(in);
    z.avail_in = static_cast<uint32_t>(offered);
    z.next_out = buf;
    z.avail_out = static_cast<uint32_t>(std::min<size_t>(bufsize, UINT32_MAX));
    const uint32_t room = z.avail_out;
    const int r = isal_inflate(&z);
    // The messages give zlib's codes, as they always have: a preset
    // dictionary is Z_NEED_DICT, anything else wrong Z_DATA_ERROR.
    if (r < 0 || r == ISAL_NEED_DICT) {
      xar_error(a, KOVO_ERRNO_MISC, "File decompression failed (%d)", r == ISAL_NEED_DICT ? 2 : -3);
      return KOVO_FATAL;
    }
    *used = offered - z.avail_in;
    *produced = room - z.avail_out;
    *out = buf;
    if (z.block_state == ISAL_BLOCK_FINISH) {
      x->rd_ended = true;
      // The inflater reads ahead: whole bytes still in its bit buffer come
      // after the stream and were not used.
      const size_t unread = z.read_in_length > 0 ? static_cast<size_t>(z.read_in_length) / 8 : 0;
      if (unread > *used) {
        // Taken in with an earlier read: bytes after the stream.
        xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
        return KOVO_FATAL;
      }
      *used -= unread;
    } else if (!drain && *used == 0 && *produced == 0) {
      // With input and room the inflater always moves; standing still
      // means it refuses the data.
      xar_error(a, KOVO_ERRNO_MISC, "File decompression failed (%d)", -5);
      return KOVO_FATAL;
    }
    break;
  }
  case BZIP2: {
    // The block size digit after "BZh" sets what the decoder holds.
    if (!x->rd_memory_checked && offered >= 4) {
      x->rd_memory_checked = true;
      const unsigned level = in[3] >= '1' && in[3] <= '9' ? unsigned{in[3]} - '0' : 9u;
      if (detail::read_check_memory(a, "xar bzip2 decoder", detail::bzip2_decoder_memory(level)) != KOVO_OK)
        return KOVO_FATAL;
    }
    bz_stream &z = x->bzstream;
    z.next_in = reinterpret_cast<char *>(const_cast<unsigned char *>(in));
    z.avail_in = static_cast<unsigned>(offered);
    z.next_out = reinterpret_cast<char *>(buf);
    z.avail_out = static_cast<unsigned>(bufsize);
    const int r = BZ2_bzDecompress(&z);
    *used = offered - z.avail_in;
    *produced = bufsize - z.avail_out;
    *out = buf;
    if (r == BZ_STREAM_END) {
      x->rd_ended = true;
      x->bzstream_valid = false;
      if (BZ2_bzDecompressEnd(&z) != BZ_OK) return decoder_error(a, "Failed to clean up decompressor");
    } else if (r != BZ_OK || (!drain && *used == 0 && *produced == 0)) {
      return decoder_error(a, "bzip decompression failed");
    }
    break;
  }
  case LZMA: {
    // The dictionary, its size after the properties byte, is the bulk of
    // what the decoder holds.
    if (!x->rd_memory_checked && offered >= 5) {
      x->rd_memory_checked = true;
      if (detail::read_check_memory(a, "xar lzma dictionary", detail::le32dec(in + 1)) != KOVO_OK)
        return KOVO_FATAL;
    }
    lzmadec_stream &z = x->lzstream;
    z.next_in = in;
    z.avail_in = offered;
    z.next_out = buf;
    z.avail_out = bufsize;
    const int r = detail::lzmadec_decode(&z, drain ? 1 : 0);
    *used = offered - z.avail_in;
    *produced = bufsize - z.avail_out;
    *out = buf;
    if (r == LZMADEC_STREAM_END) {
      x->rd_ended = true;
      x->lzstream_valid = false;
      if (detail::lzmadec_end(&z) != LZMADEC_OK)
        return decoder_error(a, "Failed to clean up lzmadec decompressor");
    } else if (drain && (r == LZMADEC_OK || r == LZMADEC_BUF_ERROR)) {
      // Whatever was held back is out.
    } else if (r != LZMADEC_OK || (*used == 0 && *produced == 0)) {
      xar_error(a, KOVO_ERRNO_MISC, "lzmadec decompression failed(%d)", r);
      return KOVO_FATAL;
    }
    break;
  }
  default:
    xar_error(a, KOVO_ERRNO_MISC, "%s compression not supported on this platform",
              encoding_name(x->rd_encoding));
    return KOVO_FAILED;
  }
  x->a_sumwrk.update(in, *used);
  x->e_sumwrk.update(*out, *produced);
  return KOVO_OK;
}

// Whether a read with nothing stored left could still give output.
static bool contents_pending(const xar *x) { return x->rd_encoding != NONE && !x->rd_ended; }

static int check_sums(struct kovo_read *a, xar *x, const chksumval &a_sum, const chksumval &e_sum) {
  const bool a_ok = x->a_sumwrk.matches(a_sum);
  const bool e_ok = x->e_sumwrk.matches(e_sum);
  if (a_ok && e_ok) return KOVO_OK;
  xar_error(a, KOVO_ERRNO_MISC, "Sumcheck error");
  return KOVO_FAILED;
}

// Moves forward to a heap offset; the heap cannot be read backwards.
static int move_to(struct kovo_read *a, xar *x, int64_t heap_offset) {
  const int64_t current = x->offset - x->h_base;
  if (heap_offset == current) return KOVO_OK;
  if (heap_offset < current) {
    xar_error(a, KOVO_ERRNO_MISC, "Cannot seek.");
    return KOVO_FAILED;
  }
  const int64_t step = heap_offset - current;
  const int64_t r = detail::read_skip(a, step);
  if (r < 0) return static_cast<int>(r);
  x->offset += step;
  return KOVO_OK;
}

/* ---- reading the TOC ------------------------------------------------------ */

// One pull of decompressed TOC bytes: up to `len` into `buf`, 0 at its end.
static int toc_read(struct kovo_read *a, xar *x, unsigned char *buf, size_t len, size_t *got) {
  *got = 0;
  for (;;) {
    if (x->toc_remaining == 0 && !contents_pending(x)) return KOVO_OK;
    const void *out = nullptr;
    size_t produced = 0;
    size_t used = 0;
    const int r = read_contents(a, x, buf, len, x->toc_remaining, &out, &produced, &used);
    if (r != KOVO_OK) return r;
    detail::read_consume(a, static_cast<int64_t>(used));
    x->offset += static_cast<int64_t>(used);
    x->toc_remaining -= static_cast<int64_t>(used);
    x->toc_total += static_cast<int64_t>(produced);
    if (x->toc_total > x->toc_size) {
      xar_error(a, KOVO_ERRNO_MISC, "TOC uncompressed size error");
      return KOVO_FATAL;
    }
    if (produced > 0) {
      *got = produced;
      return KOVO_OK;
    }
    if (used == 0 && x->toc_remaining == 0) return KOVO_OK; // nothing held back after the last byte
  }
}

static int toc_io_read(void *context, char *buffer, int len) {
  auto *a = static_cast<struct kovo_read *>(context);
  xar *const x = xar_of(a);
  if (x->toc_failed) return -1;
  if (len <= 0) return 0;
  size_t got = 0;
  const int r = toc_read(a, x, reinterpret_cast<unsigned char *>(buffer), static_cast<size_t>(len), &got);
  if (r != KOVO_OK) {
    x->toc_failed = true;
    x->toc_status = r;
    return -1;
  }
  return static_cast<int>(got);
}

static int toc_io_close(void *) { return 0; }

// Hard links: every file naming a group whose head is known gets the
// head's path as its target; the head and its members count the links.
static int connect_hardlinks(struct kovo_read *a, xar *x) {
  auto by_link = [](const void *l, const void *r) {
    const uint64_t a1 = (*static_cast<xar_file *const *>(l))->link;
    const uint64_t b1 = (*static_cast<xar_file *const *>(r))->link;
    return a1 < b1 ? -1 : a1 > b1 ? 1 : 0;
  };
  auto by_id = [](const void *l, const void *r) {
    const uint64_t a1 = (*static_cast<xar_file *const *>(l))->id;
    const uint64_t b1 = (*static_cast<xar_file *const *>(r))->id;
    return a1 < b1 ? -1 : a1 > b1 ? 1 : 0;
  };
  detail::array<xar_file *> members = std::move(x->hdlink_members);
  detail::array<xar_file *> heads = std::move(x->hdlink_orgs);
  if (members.empty() || heads.empty()) return KOVO_OK;
  std::qsort(members.data(), members.size(), sizeof(xar_file *), by_link);
  std::qsort(heads.data(), heads.size(), sizeof(xar_file *), by_id);
  size_t m = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    xar_file *const head = heads[i];
    // Only the first head of an id leads the group.
    if (i > 0 && heads[i - 1]->id == head->id) continue;
    while (m < members.size() && members[m]->link < head->id) ++m;
    size_t end = m;
    while (end < members.size() && members[end]->link == head->id) ++end;
    if (end == m) continue;
    const uint64_t cnt = end - m;
    const unsigned nlink = cnt + 1 > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cnt + 1);
    head->nlink = nlink;
    const path_status ps = compose_path(head, &x->path);
    if (ps == path_status::no_memory) return detail::out_of_memory(base(a));
    if (ps == path_status::too_long) continue;
    for (size_t k = m; k < end; ++k) {
      members[k]->nlink = nlink;
      if (!set_string(&members[k]->hardlink, x->path.view())) return detail::out_of_memory(base(a));
    }
    m = end;
  }
  return KOVO_OK;
}

static int read_toc(struct kovo_read *a, xar *x) {
  ssize_t avail = 0;
  const auto *h = static_cast<const unsigned char *>(detail::read_ahead(a, kHeaderSize, &avail));
  if (h == nullptr) {
    if (avail < 0) return KOVO_FATAL;
    xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Truncated archive header");
    return KOVO_FATAL;
  }
  if (detail::be32dec(h) != kMagic) {
    xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Invalid header magic");
    return KOVO_FATAL;
  }
  const unsigned version = detail::be16dec(h + 6);
  if (version != kVersion) {
    xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Unsupported header version(%d)", static_cast<int>(version));
    return KOVO_FATAL;
  }
  const uint64_t clen = detail::be64dec(h + 8);
  const uint64_t ulen = detail::be64dec(h + 16);
  const uint32_t alg = detail::be32dec(h + 24);
  detail::read_consume(a, kHeaderSize);
  x->offset = kHeaderSize;
  x->toc_remaining = clen > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(clen);
  x->toc_size = ulen > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ulen);
  x->toc_total = 0;
  // The whole table of contents is parsed into memory before the first
  // entry; the reader's memory limit bounds it, by the size the header
  // gives (the table may not grow past it).
  if (detail::read_check_memory(a, "xar table of contents", ulen) != KOVO_OK) return KOVO_FATAL;

  const int toc_alg = alg <= CKSUM_MD5 ? static_cast<int>(alg) : CKSUM_NONE;
  int r = prepare_contents(a, x, GZIP, toc_alg, CKSUM_NONE);
  if (r != KOVO_OK) return r;
  r = xml_parse_toc(a, x);
  if (r != KOVO_OK) return r;
  // The parser may stop at the end of the document: the rest of the TOC
  // still counts, and the heap starts after all of it.
  for (;;) {
    size_t got = 0;
    r = toc_read(a, x, x->buff.get(), kOutBuffSize, &got);
    if (r != KOVO_OK) return r;
    if (got == 0) break;
  }
  x->h_base = x->offset;
  if (x->toc_total != x->toc_size) {
    xar_error(a, KOVO_ERRNO_MISC, "TOC uncompressed size error");
    return KOVO_FATAL;
  }

  if (toc_alg != CKSUM_NONE) {
    // The stored checksum must be exactly as long as its algorithm's.
    const int64_t want = toc_alg == CKSUM_SHA1 ? kSha1Size : kMd5Size;
    if (x->toc_chksum_size != want) {
      xar_error(a, KOVO_ERRNO_MISC, "Sumcheck error");
      return KOVO_FATAL;
    }
    r = move_to(a, x, x->toc_chksum_offset);
    if (r != KOVO_OK) return r;
    const void *p = detail::read_ahead(a, static_cast<size_t>(want), &avail);
    if (p == nullptr) {
      if (avail < 0) return KOVO_FATAL;
      xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Truncated archive file");
      return KOVO_FATAL;
    }
    chksumval stored{};
    stored.alg = toc_alg;
    stored.len = static_cast<size_t>(want);
    std::memcpy(stored.val, p, stored.len);
    const chksumval none{};
    r = check_sums(a, x, stored, none);
    detail::read_consume(a, want);
    x->offset += want;
    if (r != KOVO_OK) return KOVO_FATAL;
  }

  r = connect_hardlinks(a, x);
  if (r != KOVO_OK) return r;

  a->archive.kovo_format = KOVO_FORMAT_XAR;
  a->archive.kovo_format_name = "xar";
  return KOVO_OK;
}

/* ---- the TOC parser ------------------------------------------------------- */

// The id attribute of a file or an extended attribute.
static uint64_t id_attribute(const attributes &list) {
  uint64_t id = 0;
  for (const xmlattr &at : list)
    if (at.name.view() == "id") id = static_cast<uint64_t>(parse_number(at.value.view(), 10));
  return id;
}

// False when memory ran out; the record is then already owned by the
// creation list.
static bool new_file(xar *x, const attributes &list) {
  auto *f = new (std::nothrow) xar_file{};
  if (f == nullptr) return false;
  f->parent = x->file;
  f->mode = KOVO_FILETYPE_REG | 0777;
  f->atime = f->mtime = std::time(nullptr);
  f->nlink = 1;
  f->id = id_attribute(list);
  if (x->files_tail != nullptr)
    x->files_tail->next = f;
  else
    x->files = f;
  x->files_tail = f;
  x->file = f;
  x->xattr_cur = nullptr;
  return heap_add(&x->file_queue, f);
}

static bool new_xattr(xar *x, const attributes &list) {
  auto *xa = new (std::nothrow) xattr{};
  if (xa == nullptr) return false;
  xa->id = id_attribute(list);
  xattr **pp = &x->file->xattr_list;
  while (*pp != nullptr && (*pp)->id <= xa->id) pp = &(*pp)->next;
  xa->next = *pp;
  *pp = xa;
  x->xattr_cur = xa;
  return true;
}

// The last "style" attribute that names an encoding decides.
static void encoding_style(enctype *e, const attributes &list) {
  static constexpr struct {
    std::string_view style;
    enctype encoding;
  } kStyles[] = {
      {"application/octet-stream", NONE}, {"application/x-gzip", GZIP}, {"application/x-bzip2", BZIP2},
      {"application/x-lzma", LZMA},       {"application/x-xz", XZ},
  };
  for (const xmlattr &at : list) {
    if (at.name.view() != "style") continue;
    for (const auto &s : kStyles)
      if (at.value.view() == s.style) *e = s.encoding;
  }
}

static bool same_letters(std::string_view v, std::string_view lower) {
  if (v.size() != lower.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != lower[i]) return false;
  }
  return true;
}

static int checksum_style(const attributes &list) {
  int alg = CKSUM_NONE;
  for (const xmlattr &at : list) {
    if (at.name.view() != "style") continue;
    const std::string_view v = at.value.view();
    alg = same_letters(v, "sha1") ? CKSUM_SHA1 : same_letters(v, "md5") ? CKSUM_MD5 : CKSUM_NONE;
  }
  return alg;
}

// The "link" attribute of "type": "original" heads a hard-link group, a
// number names the group the file belongs to. False when memory ran out.
static bool link_attribute(xar *x, const attributes &list) {
  xar_file *const f = x->file;
  for (const xmlattr &at : list) {
    if (at.name.view() != "link") continue;
    if (at.value.view() == "original") {
      if (!f->is_head) {
        if (!x->hdlink_orgs.push_back(f)) return false;
        f->is_head = true;
      }
    } else {
      f->link = static_cast<uint64_t>(parse_number(at.value.view(), 10));
      // A file joins one group only, however often it says so.
      if (f->link != 0 && !f->in_group) {
        if (!x->hdlink_members.push_back(f)) return false;
        f->in_group = true;
      }
    }
  }
  return true;
}

// An element the parser does not know: it and everything inside it are
// passed over, and its end brings the parser back where it was.
static bool unknown_start(xar *x, std::string_view name) {
  kovo_string tag;
  if (!set_string(&tag, name) || !x->unknowntags.push_back(std::move(tag))) return false;
  if (x->unknowntags.size() == 1) {
    x->xmlsts_unknown = x->xmlsts;
    x->xmlsts = UNKNOWN;
  }
  return true;
}

static bool add_flag(xar_file *f, const char *flag) {
  if (f->fflags_text.length > 0) detail::strappend_char(&f->fflags_text, ',');
  detail::strcat(&f->fflags_text, flag);
  return f->fflags_text.ok();
}

// The move that leaves state `s` on element `name` (looked up in
// kIndex.out), or the one that entered `s` on it (in kIndex.in); null when
// there is none.
static const transition *lookup(const moves (&by)[UNKNOWN + 1], xmlstatus s, std::string_view name) {
  const moves m = by[s];
  for (size_t i = m.first; i < size_t{m.first} + m.count; ++i)
    if (kTransitions[i].element == name) return &kTransitions[i];
  return nullptr;
}

// An element opens. False when memory ran out.
static bool xml_start(xar *x, std::string_view name, const attributes &list) {
  x->base64text = false;
  const transition *t = lookup(kIndex.out, x->xmlsts, name);
  if (t == nullptr) return unknown_start(x, name);
  x->xmlsts = t->to;
  xattr *const xa = x->xattr_cur;
  switch (t->action) {
  case act::none:
    break;
  case act::toc_file:
    x->file = nullptr;
    return new_file(x, list);
  case act::file:
    return new_file(x, list);
  case act::ea:
    return new_xattr(x, list);
  case act::type:
    return link_attribute(x, list);
  case act::name:
    for (const xmlattr &at : list)
      if (at.name.view() == "enctype" && at.value.view() == "base64") x->base64text = true;
    break;
  case act::data_encoding:
    encoding_style(&x->file->encoding, list);
    break;
  case act::data_a_sum:
    x->file->a_sum.alg = checksum_style(list);
    break;
  case act::data_e_sum:
    x->file->e_sum.alg = checksum_style(list);
    break;
  case act::ea_encoding:
    if (xa != nullptr) encoding_style(&xa->encoding, list);
    break;
  case act::ea_a_sum:
    if (xa != nullptr) xa->a_sum.alg = checksum_style(list);
    break;
  case act::ea_e_sum:
    if (xa != nullptr) xa->e_sum.alg = checksum_style(list);
    break;
  case act::flag:
    x->file->has |= HAS_FFLAGS;
    return add_flag(x->file, t->flag);
  case act::ext2_flag:
    return add_flag(x->file, t->flag);
  }
  return true;
}

// An element closes: the end of the element that entered the current state
// goes back to the state before it; any other end is ignored.
static void xml_end(xar *x, std::string_view name) {
  if (x->xmlsts == UNKNOWN) {
    if (!x->unknowntags.empty() && x->unknowntags.back().view() == name) {
      x->unknowntags.pop_back();
      if (x->unknowntags.empty()) x->xmlsts = x->xmlsts_unknown;
    }
    return;
  }
  const transition *t = lookup(kIndex.in, x->xmlsts, name);
  if (t == nullptr) return;
  switch (t->action) {
  case act::toc_file:
  case act::file: {
    // Back to the enclosing file, or out of the files.
    xar_file *const f = x->file;
    if (f->parent != nullptr && (f->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR) ++f->parent->subdirs;
    x->file = f->parent;
    x->xattr_cur = nullptr;
    if (x->file == nullptr) x->xmlsts = TOC;
    break;
  }
  case act::ea:
    x->xattr_cur = nullptr;
    x->xmlsts = t->from;
    break;
  default:
    x->xmlsts = t->from;
    break;
  }
}

static mode_t file_type(std::string_view text, mode_t current) {
  static constexpr struct {
    std::string_view name;
    mode_t type;
  } kTypes[] = {
      {"file", KOVO_FILETYPE_REG},
      {"hardlink", KOVO_FILETYPE_REG},
      {"directory", KOVO_FILETYPE_DIR},
      {"symlink", KOVO_FILETYPE_LNK},
      {"character special", KOVO_FILETYPE_CHR},
      {"block special", KOVO_FILETYPE_BLK},
      {"socket", KOVO_FILETYPE_SOCK},
      {"fifo", KOVO_FILETYPE_FIFO},
  };
  mode_t type = current & KOVO_FILETYPE_MASK;
  for (const auto &t : kTypes)
    if (t.name.substr(0, text.size()) == text && text.size() <= t.name.size()) type = t.type;
  return (current & ~KOVO_FILETYPE_MASK) | type;
}

// The text of an extended attribute's element. False when memory ran out.
static bool xattr_text(xar *x, xattr *xa, std::string_view text) {
  switch (x->xmlsts) {
  case FILE_EA_LENGTH:
    xa->length = parse_number(text, 10);
    break;
  case FILE_EA_OFFSET:
    xa->offset = parse_number(text, 10);
    break;
  case FILE_EA_SIZE:
    xa->size = parse_number(text, 10);
    break;
  case FILE_EA_A_CHECKSUM:
    parse_checksum_value(&xa->a_sum, text);
    break;
  case FILE_EA_E_CHECKSUM:
    parse_checksum_value(&xa->e_sum, text);
    break;
  case FILE_EA_NAME:
    return set_string(&xa->name, text);
  default:
    return set_string(&xa->fstype, text);
  }
  return true;
}

// Text inside an element. False when memory ran out.
static bool xml_text(xar *x, std::string_view text) {
  if (x->xmlsts == TOC_CHECKSUM_OFFSET) {
    x->toc_chksum_offset = parse_number(text, 10);
    return true;
  }
  if (x->xmlsts == TOC_CHECKSUM_SIZE) {
    x->toc_chksum_size = parse_number(text, 10);
    return true;
  }
  xar_file *const f = x->file;
  if (f == nullptr) return true;
  switch (x->xmlsts) {
  case FILE_DATA_LENGTH:
    f->has |= HAS_DATA;
    f->length = parse_number(text, 10);
    break;
  case FILE_DATA_OFFSET:
    f->has |= HAS_DATA;
    f->offset = parse_number(text, 10);
    break;
  case FILE_DATA_SIZE:
    f->has |= HAS_DATA;
    f->size = parse_number(text, 10);
    break;
  case FILE_DATA_A_CHECKSUM:
    parse_checksum_value(&f->a_sum, text);
    break;
  case FILE_DATA_E_CHECKSUM:
    parse_checksum_value(&f->e_sum, text);
    break;
  case FILE_EA_LENGTH:
  case FILE_EA_OFFSET:
  case FILE_EA_SIZE:
  case FILE_EA_A_CHECKSUM:
  case FILE_EA_E_CHECKSUM:
  case FILE_EA_NAME:
  case FILE_EA_FSTYPE:
    if (x->xattr_cur == nullptr) break;
    f->has |= HAS_XATTR;
    return xattr_text(x, x->xattr_cur, text);
  case FILE_CTIME:
    f->has |= HAS_TIME;
    f->ctime = parse_time(text);
    break;
  case FILE_MTIME:
    f->has |= HAS_TIME;
    f->mtime = parse_time(text);
    break;
  case FILE_ATIME:
    f->has |= HAS_TIME;
    f->atime = parse_time(text);
    break;
  case FILE_GROUP:
    f->has |= HAS_GID;
    return set_string(&f->gname, text);
  case FILE_GID:
    f->has |= HAS_GID;
    f->gid = parse_number(text, 10);
    break;
  case FILE_USER:
    f->has |= HAS_UID;
    return set_string(&f->uname, text);
  case FILE_UID:
    f->has |= HAS_UID;
    f->uid = parse_number(text, 10);
    break;
  case FILE_MODE:
    f->has |= HAS_MODE;
    f->mode = (f->mode & KOVO_FILETYPE_MASK) | (static_cast<mode_t>(parse_number(text, 8)) & 07777);
    break;
  case FILE_DEVICE_MAJOR:
    f->has |= HAS_DEVMAJOR;
    f->devmajor = static_cast<dev_t>(parse_number(text, 10));
    break;
  case FILE_DEVICE_MINOR:
    f->has |= HAS_DEVMINOR;
    f->devminor = static_cast<dev_t>(parse_number(text, 10));
    break;
  case FILE_DEVICENO:
    f->has |= HAS_DEV;
    f->dev = static_cast<dev_t>(parse_number(text, 10));
    break;
  case FILE_INODE:
    f->has |= HAS_INO;
    f->ino64 = parse_number(text, 10);
    break;
  case FILE_LINK:
    f->has |= HAS_SYMLINK;
    return set_string(&f->symlink, text);
  case FILE_TYPE:
    f->has |= HAS_TYPE;
    f->mode = file_type(text, f->mode);
    break;
  case FILE_NAME:
    f->has |= HAS_PATHNAME;
    return x->base64text ? base64_decode(&f->name, text) : set_string(&f->name, text);
  case FILE_ACL_DEFAULT:
  case FILE_ACL_ACCESS:
  case FILE_ACL_APPLEEXTENDED:
    f->has |= HAS_ACL;
    break;
  default:
    break;
  }
  return true;
}

enum class walk { ok, failed, no_memory };

// Copies the current element's attributes in document order.
static walk read_attributes(xmlTextReaderPtr reader, attributes *list) {
  list->clear();
  int r = xmlTextReaderMoveToFirstAttribute(reader);
  while (r > 0) {
    const xmlChar *name = xmlTextReaderConstLocalName(reader);
    const xmlChar *value = xmlTextReaderConstValue(reader);
    if (name == nullptr || value == nullptr) return walk::failed;
    xmlattr at;
    detail::strcpy(&at.name, reinterpret_cast<const char *>(name));
    detail::strcpy(&at.value, reinterpret_cast<const char *>(value));
    if (!at.name.ok() || !at.value.ok() || !list->push_back(std::move(at))) return walk::no_memory;
    r = xmlTextReaderMoveToNextAttribute(reader);
  }
  return r == 0 ? walk::ok : walk::failed;
}

static void xml_error(void *arg, const char *msg, xmlParserSeverities, xmlTextReaderLocatorPtr) {
  auto *a = static_cast<struct kovo_read *>(arg);
  // After the contents reader failed, its own message is the one to keep.
  if (xar_of(a)->toc_failed) return;
  std::string_view m = msg != nullptr ? std::string_view(msg) : std::string_view();
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.remove_suffix(1);
  xar_of(a)->xml_diagnostic = true;
  parse_error(a, m);
}

// libxml2 reports some problems (encoding conversions, for one) through its
// generic error channel, which prints on standard error. While a TOC is
// parsed that channel is pointed at the reader state on this thread and
// restored after; what it says is kept for a failure that the reader's own
// error handler did not explain.
static void xml_generic_error(void *ctx, const char *fmt, ...) {
  auto *x = static_cast<xar *>(ctx);
  if (x == nullptr || fmt == nullptr || x->xml_generic.length >= 1024) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) detail::string_append(&x->xml_generic, buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

class generic_error_guard {
 public:
  explicit generic_error_guard(xar *x) : saved_(xmlGenericError), saved_ctx_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(x, xml_generic_error);
  }
  ~generic_error_guard() { xmlSetGenericErrorFunc(saved_ctx_, saved_); }
  generic_error_guard(const generic_error_guard &) = delete;
  generic_error_guard &operator=(const generic_error_guard &) = delete;

 private:
  xmlGenericErrorFunc saved_;
  void *saved_ctx_;
};

// libxml2 starts a parser from defaults that the program around the
// library may have turned on for its own documents: entity substitution,
// loading of the external subset, validation. With any of them a table of
// contents could make the parser open the files its entities and DTD name.
// They are turned off while the table is parsed and put back afterwards;
// they are the calling thread's own, so other threads are not affected.
class parser_defaults_off {
 public:
  parser_defaults_off()
      : substitute_(xmlSubstituteEntitiesDefault(0)),
        load_(xmlLoadExtDtdDefaultValue),
        validate_(xmlDoValidityCheckingDefaultValue) {
    xmlLoadExtDtdDefaultValue = 0;
    xmlDoValidityCheckingDefaultValue = 0;
  }
  ~parser_defaults_off() {
    xmlSubstituteEntitiesDefault(substitute_);
    xmlLoadExtDtdDefaultValue = load_;
    xmlDoValidityCheckingDefaultValue = validate_;
  }
  parser_defaults_off(const parser_defaults_off &) = delete;
  parser_defaults_off &operator=(const parser_defaults_off &) = delete;

 private:
  int substitute_;
  int load_;
  int validate_;
};

using text_reader_ptr = detail::c_ptr<xmlTextReader, xmlFreeTextReader>;

// An element opens (and, when it is empty, closes at once).
static walk element_start(xmlTextReaderPtr reader, xar *x) {
  const xmlChar *n = xmlTextReaderConstLocalName(reader);
  if (n == nullptr) return walk::failed;
  detail::strcpy(&x->element, reinterpret_cast<const char *>(n));
  if (!x->element.ok()) return walk::no_memory;
  const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
  const walk w = read_attributes(reader, &x->attrs);
  if (w != walk::ok) return w;
  if (!xml_start(x, x->element.view(), x->attrs)) return walk::no_memory;
  if (empty) xml_end(x, x->element.view());
  return walk::ok;
}

// Feeds the document to the element handlers; `r` is the reader's last
// result (0 at the end of the document).
static walk walk_toc(xmlTextReaderPtr reader, xar *x, int *r) {
  while ((*r = xmlTextReaderRead(reader)) == 1) {
    const int type = xmlTextReaderNodeType(reader);
    if (type == XML_READER_TYPE_ELEMENT) {
      const walk w = element_start(reader, x);
      if (w != walk::ok) return w;
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      const xmlChar *n = xmlTextReaderConstLocalName(reader);
      if (n != nullptr) xml_end(x, reinterpret_cast<const char *>(n));
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA) {
      const xmlChar *v = xmlTextReaderConstValue(reader);
      if (v != nullptr && !xml_text(x, reinterpret_cast<const char *>(v))) return walk::no_memory;
    }
  }
  return *r == 0 ? walk::ok : walk::failed;
}

static int xml_parse_toc(struct kovo_read *a, xar *x) {
  // libxml2 sets its process-wide tables up on first use; do that once, so
  // that readers on other threads do not race there.
  static std::once_flag xml_once;
  std::call_once(xml_once, xmlInitParser);
  detail::string_empty(&x->xml_generic);
  x->xml_diagnostic = false;
  const generic_error_guard quiet(x);
  const parser_defaults_off safe;
  // No entity substitution, no DTD loading, no network access.
  text_reader_ptr reader(xmlReaderForIO(toc_io_read, toc_io_close, a, nullptr, nullptr, XML_PARSE_NONET));
  if (!reader) {
    xmlResetLastError();
    xar_error(a, ENOMEM, "Couldn't allocate memory for xml parser");
    return KOVO_FATAL;
  }
  xmlTextReaderSetErrorHandler(reader.get(), xml_error, a);
  int r = 0;
  const walk w = walk_toc(reader.get(), x, &r);
  reader.reset();
  // libxml2 keeps a copy of the last error it met on this thread; ours
  // are reported through the handle, so none is left behind there.
  xmlResetLastError();
  if (x->toc_failed) return x->toc_status;
  if (w == walk::no_memory) return detail::out_of_memory(base(a));
  if (w == walk::failed) {
    if (!x->xml_diagnostic) {
      // Only the generic channel spoke: its first line says why.
      std::string_view m = x->xml_generic.view();
      m = m.substr(0, m.find('\n'));
      parse_error(a, m.empty() ? std::string_view("malformed table of contents") : m);
    }
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

/* ---- header ------------------------------------------------------------- */

// Reads one extended attribute from the heap and adds it to the entry.
static int read_xattr(struct kovo_read *a, xar *x, struct kovo_entry *entry, xattr *xa) {
  int r = move_to(a, x, xa->offset);
  if (r != KOVO_OK) return r;
  if (xa->size > kMaxXattrSize) {
    xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Extended attribute of %jd bytes is too large",
              static_cast<intmax_t>(xa->size));
    return KOVO_FATAL;
  }
  if (detail::read_check_limit(a, KOVO_LIMIT_METADATA, xa->size) != KOVO_OK) return KOVO_FATAL;
  r = prepare_contents(a, x, xa->encoding, xa->a_sum.alg, xa->e_sum.alg);
  if (r != KOVO_OK) return r;
  kovo_string value;
  if (detail::string_append(&value, "", 0) == nullptr) return detail::out_of_memory(base(a));
  int64_t remaining = xa->length;
  // However the input is cut into blocks, the whole attribute is read.
  while (remaining > 0 || contents_pending(x)) {
    const void *out = nullptr;
    size_t produced = 0;
    size_t used = 0;
    r = read_contents(a, x, nullptr, 0, remaining, &out, &produced, &used);
    if (r != KOVO_OK) break;
    if (static_cast<int64_t>(value.length + produced) > xa->size) {
      xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
      r = KOVO_FATAL;
      break;
    }
    if (detail::string_append(&value, static_cast<const char *>(out), produced) == nullptr) {
      r = detail::out_of_memory(base(a));
      break;
    }
    detail::read_consume(a, static_cast<int64_t>(used));
    x->offset += static_cast<int64_t>(used);
    remaining -= static_cast<int64_t>(used);
    if (remaining == 0 && produced == 0) break;
  }
  if (r == KOVO_OK && static_cast<int64_t>(value.length) != xa->size) {
    xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
    r = KOVO_FATAL;
  }
  if (r == KOVO_OK) r = check_sums(a, x, xa->a_sum, xa->e_sum);
  if (r != KOVO_OK) return r;
  // The entry cannot say that it ran out of memory but by not counting the
  // attribute.
  const int before = kovo_entry_xattr_count(entry);
  kovo_entry_xattr_add_entry(entry, xa->name.c_str(), value.s, value.length);
  if (kovo_entry_xattr_count(entry) == before) return detail::out_of_memory(base(a));
  return KOVO_OK;
}

// Hands UTF-8 text to the entry; false only when memory ran out there (a
// text the locale cannot show is kept as UTF-8 and is no failure here).
static bool stored(int (*update)(struct kovo_entry *, const char *), struct kovo_entry *entry,
                   const kovo_string &text) {
  errno = 0;
  return update(entry, text.c_str()) != 0 || errno != ENOMEM;
}

static int xar_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  xar *const x = xar_of(a);
  if (x->offset == 0) {
    const int r = read_toc(a, x);
    if (r != KOVO_OK) return r;
  }
  xar_file *f;
  for (;;) {
    f = heap_get(&x->file_queue);
    if (f == nullptr) {
      x->end_of_file = true;
      return KOVO_EOF;
    }
    // A directory named only to hold its children is not an entry.
    if ((f->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR && (f->has & ~(HAS_PATHNAME | HAS_TYPE)) == 0)
      continue;
    break;
  }

  const path_status ps = compose_path(f, &x->path);
  if (ps == path_status::no_memory) return detail::out_of_memory(base(a));
  if (ps == path_status::too_long) {
    xar_error(a, KOVO_ERRNO_FILE_FORMAT, "Pathname is longer than %ju bytes",
              static_cast<uintmax_t>(kMaxPathSize));
    return KOVO_FAILED;
  }
  kovo_entry_set_atime(entry, f->atime, 0);
  kovo_entry_set_ctime(entry, f->ctime, 0);
  kovo_entry_set_mtime(entry, f->mtime, 0);
  kovo_entry_set_gid(entry, static_cast<gid_t>(f->gid));
  if (f->gname.length > 0 && !stored(kovo_entry_update_gname_utf8, entry, f->gname))
    return detail::out_of_memory(base(a));
  kovo_entry_set_uid(entry, static_cast<uid_t>(f->uid));
  if (f->uname.length > 0 && !stored(kovo_entry_update_uname_utf8, entry, f->uname))
    return detail::out_of_memory(base(a));
  kovo_entry_set_mode(entry, f->mode);
  if (!stored(kovo_entry_update_pathname_utf8, entry, x->path)) return detail::out_of_memory(base(a));
  if (f->symlink.length > 0 && !stored(kovo_entry_update_symlink_utf8, entry, f->symlink))
    return detail::out_of_memory(base(a));
  if ((f->mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_DIR)
    kovo_entry_set_nlink(entry, f->subdirs > UINT_MAX - 2 ? UINT_MAX : f->subdirs + 2);
  else
    kovo_entry_set_nlink(entry, f->nlink);
  kovo_entry_set_size(entry, f->size);
  if (f->hardlink.length > 0 && !stored(kovo_entry_update_hardlink_utf8, entry, f->hardlink))
    return detail::out_of_memory(base(a));
  if (f->has & HAS_INO) kovo_entry_set_ino64(entry, f->ino64);
  if (f->has & HAS_DEV) kovo_entry_set_dev(entry, f->dev);
  // The device element holds a device file's own numbers.
  if (f->has & HAS_DEVMAJOR) kovo_entry_set_rdevmajor(entry, f->devmajor);
  if (f->has & HAS_DEVMINOR) kovo_entry_set_rdevminor(entry, f->devminor);
  if (f->fflags_text.length > 0) {
    kovo_entry_copy_fflags_text(entry, f->fflags_text.s);
    if (kovo_entry_fflags_text(entry) == nullptr) return detail::out_of_memory(base(a));
  }

  x->entry_init = true;
  x->entry_done = false;
  x->entry_total = 0;
  x->entry_remaining = f->length;
  x->entry_size = f->size;
  x->entry_encoding = f->encoding;
  x->entry_a_sum = f->a_sum;
  x->entry_e_sum = f->e_sum;

  int r = KOVO_OK;
  for (xattr *xa = f->xattr_list; xa != nullptr && r == KOVO_OK; xa = xa->next)
    r = read_xattr(a, x, entry, xa);
  if (r == KOVO_OK && (f->has & HAS_DATA)) r = move_to(a, x, f->offset);
  // The record stays until cleanup: its name is part of its children's
  // paths.
  return r;
}

/* ---- data --------------------------------------------------------------- */

static int data_failed(xar *x, const void **buff, size_t *size, int64_t *offset, int r) {
  *buff = nullptr;
  *size = 0;
  *offset = x->total;
  x->entry_done = true;
  x->entry_remaining = 0;
  return r;
}

static int xar_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  xar *const x = xar_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = x->entry_total;
  if (x->end_of_file || x->entry_done) return KOVO_EOF;
  if (x->entry_remaining == 0 && x->entry_init) {
    // Nothing is stored: a size that says otherwise is a lie.
    x->entry_done = true;
    if (x->entry_size != 0) {
      xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
      return data_failed(x, buff, size, offset, KOVO_FATAL);
    }
    return KOVO_EOF;
  }
  if (x->entry_init) {
    const int r = prepare_contents(a, x, x->entry_encoding, x->entry_a_sum.alg, x->entry_e_sum.alg);
    x->entry_init = false;
    if (r != KOVO_OK) return data_failed(x, buff, size, offset, r);
  }
  const void *out = nullptr;
  size_t produced = 0;
  size_t used = 0;
  int r = read_contents(a, x, nullptr, 0, x->entry_remaining, &out, &produced, &used);
  if (r != KOVO_OK) return data_failed(x, buff, size, offset, r);
  if (produced > static_cast<uint64_t>(x->entry_size - x->entry_total)) {
    xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
    return data_failed(x, buff, size, offset, KOVO_FATAL);
  }
  *buff = out;
  *size = produced;
  *offset = x->entry_total;
  x->entry_total += static_cast<int64_t>(produced);
  x->total += static_cast<int64_t>(produced);
  detail::read_consume(a, static_cast<int64_t>(used));
  x->offset += static_cast<int64_t>(used);
  x->entry_remaining -= static_cast<int64_t>(used);
  if (x->entry_remaining == 0 && (produced == 0 || !contents_pending(x))) {
    // All stored bytes are in and the decoder holds nothing back.
    x->entry_done = true;
    if (x->entry_total != x->entry_size) {
      xar_error(a, KOVO_ERRNO_MISC, "Decompressed size error");
      return data_failed(x, buff, size, offset, KOVO_FATAL);
    }
    r = check_sums(a, x, x->entry_a_sum, x->entry_e_sum);
    if (r != KOVO_OK) return data_failed(x, buff, size, offset, r);
    if (produced == 0) return KOVO_EOF;
  }
  return KOVO_OK;
}

static int xar_read_data_skip(struct kovo_read *a) {
  xar *const x = xar_of(a);
  if (x->end_of_file) return KOVO_EOF;
  if (x->entry_remaining > 0) {
    const int64_t r = detail::read_skip(a, x->entry_remaining);
    if (r < 0) return KOVO_FATAL;
    x->offset += x->entry_remaining;
    x->entry_remaining = 0;
  }
  x->entry_done = true;
  return KOVO_OK;
}

/* ---- cleanup ------------------------------------------------------------ */

static int xar_cleanup(struct kovo_read *a) {
  xar *const x = xar_of(a);
  int r = KOVO_OK;
  if (x->bzstream_valid && BZ2_bzDecompressEnd(&x->bzstream) != BZ_OK) {
    xar_error(a, KOVO_ERRNO_MISC, "Failed to clean up bzip2 decompressor");
    r = KOVO_FATAL;
  }
  if (x->lzstream_valid) detail::lzmadec_end(&x->lzstream);
  delete x;
  a->format->data = nullptr;
  return r;
}
