// 7z reader: the format keeps its header at the end, so the source is read
// where it can seek, or first copied to an unlinked temporary file in
// $TMPDIR (at most "7zip:spool-max" bytes, default 1 GiB). The signature
// header points at the next header; an encoded header is decoded first
// (with the passphrases given when it is encrypted). Files are handed out
// in header order. Folder output is decoded only when an entry's data is
// read, once and in order: each file's data is sliced from the folder's
// stream, a file passed over is decoded and dropped, and a folder is
// started over only when an earlier file of it is asked for again.
//
// A file's type comes from the Unix mode in the high attribute bits when
// the 0x8000 flag is set, else from the empty-stream bits and the
// directory attribute. A symbolic link's data is its target. Anti items
// (deletion markers of update archives) are passed over with a warning.

#include "formats/7zip/7zip_layout.h"
#include "formats/7zip/7zip_read_private.h"

#include "core/core_endian.h"
#include "core/core_open.h"
#include "filters/read/frames_read.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace {

namespace lay = detail::sevenzip_layout;
using namespace detail::sevenzip;

constexpr size_t kOutputSize = 65536;
// Encoded headers inside encoded headers, as far as they may nest.
constexpr int kMaxHeaderDepth = 4;

struct sevenzip {
  uint64_t memlimit = kDefaultLimit;
  uint64_t spool_max = kDefaultLimit;

  bool opened = false;
  input in;
  header h;
  size_t next_file = 0;
  // The passphrase that opened the header or a folder, tried first.
  size_t pass_index = 0;
  key_cache keys;

  // The folder being decoded, and how far.
  uint64_t folder = UINT64_MAX;
  uint64_t folder_pos = 0;
  std::unique_ptr<stream> folder_stream;
  // The encrypted folder whose passphrase a trial decoding confirmed.
  uint64_t probed_folder = UINT64_MAX;
  // Why each folder failed to decode (empty while it has not).
  detail::array<kovo_string> broken;

  // The current entry.
  const file *cur = nullptr;
  uint64_t entry_pos = 0;
  uint32_t entry_crc = 0;
  bool entry_done = true;
  bool crc_pending = false;
  std::unique_ptr<unsigned char[]> out;
  kovo_string link;
};

struct kovo *base(struct kovo_read *a) {
  return &a->archive;
}
sevenzip *state_of(struct kovo_read *a) { return static_cast<sevenzip *>(a->format->data); }

int sz_bid(struct kovo_read *a) {
  const auto *p =
      static_cast<const unsigned char *>(detail::read_ahead(a, lay::kSignatureHeaderSize, nullptr));
  if (p == nullptr) return -1;
  if (std::memcmp(p, lay::kSignature, sizeof lay::kSignature) != 0) return 0;
  if (p[6] != lay::kMajorVersion) return 0;
  return 48;
}

int sz_options(struct kovo_read *a, const char *key, const char *value) {
  sevenzip *const z = state_of(a);
  uint64_t v = 0;
  uint64_t *slot = nullptr;
  if (std::strcmp(key, "memlimit") == 0)
    slot = &z->memlimit;
  else if (std::strcmp(key, "spool-max") == 0)
    slot = &z->spool_max;
  else
    return KOVO_WARN;
  if (!kovo_frames::parse_size(value, &v)) {
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "7zip:%s needs a size", key);
    return KOVO_FAILED;
  }
  *slot = v == 0 ? UINT64_MAX : v;
  return KOVO_OK;
}

// Copies a source that cannot seek into an unlinked temporary file.
int spool(struct kovo_read *a, sevenzip *z) {
  const char *dir = nullptr;
  const int fd = detail::open_temporary("kovo7z", &dir);
  if (fd < 0) {
    if (errno == ENOMEM) return detail::out_of_memory(base(a));
    detail::set_system_error(base(a), errno, "Can't create a temporary file in %s for the 7z archive", dir);
    return KOVO_FATAL;
  }
  z->in.spool.reset(fd);
  uint64_t total = 0;
  for (;;) {
    ssize_t avail = 0;
    const void *p = detail::read_ahead(a, 1, &avail);
    if (p == nullptr) {
      if (avail < 0) return KOVO_FATAL;
      break;
    }
    if (static_cast<uint64_t>(avail) > z->spool_max - total) {
      kovo_set_error(base(a), KOVO_ERRNO_MISC,
                     "7z archive on a pipe is larger than 7zip:spool-max (%llu bytes); read it from a file",
                     static_cast<unsigned long long>(z->spool_max));
      return KOVO_FATAL;
    }
    const auto *c = static_cast<const char *>(p);
    size_t left = static_cast<size_t>(avail);
    while (left > 0) {
      const ssize_t w = ::write(fd, c, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        detail::set_system_error(base(a), errno, "Can't write the 7z archive to a temporary file");
        return KOVO_FATAL;
      }
      c += w;
      left -= static_cast<size_t>(w);
    }
    total += static_cast<uint64_t>(avail);
    detail::read_consume(a, avail);
  }
  z->in.size = static_cast<int64_t>(total);
  return KOVO_OK;
}

int read_exact(struct kovo_read *a, input *in, int64_t offset, unsigned char *buf, size_t n) {
  while (n > 0) {
    const ssize_t r = in->read_at(offset, buf, n);
    if (r < 0) return KOVO_FATAL;
    if (r == 0) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated 7z archive");
      return KOVO_FATAL;
    }
    buf += r;
    offset += r;
    n -= static_cast<size_t>(r);
  }
  return KOVO_OK;
}

// Decodes an encoded header, trying the passphrases when it is encrypted.
int decode_header(struct kovo_read *a, sevenzip *z, const streams &s, detail::array<unsigned char> *out) {
  if (s.folders.empty()) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z header: encoded header has no folder");
    return KOVO_FATAL;
  }
  decode_options opt;
  opt.memlimit = z->memlimit;
  opt.keys = &z->keys;
  if (!s.folders[0].encrypted) return decode_folder_to_memory(a, &z->in, s, 0, opt, z->memlimit, out);
  for (size_t i = 0;; ++i) {
    errno = 0;
    opt.passphrase = detail::read_passphrase(a, i);
    if (opt.passphrase == nullptr) {
      if (errno == ENOMEM) return detail::out_of_memory(base(a));
      kovo_set_error(base(a), KOVO_ERRNO_MISC,
                     i == 0 ? "Passphrase required to read this encrypted 7z archive"
                            : "Wrong passphrase for this encrypted 7z archive");
      return KOVO_FATAL;
    }
    if (decode_folder_to_memory(a, &z->in, s, 0, opt, z->memlimit, out) == KOVO_OK) {
      z->pass_index = i;
      return KOVO_OK;
    }
    if (kovo_errno(base(a)) == ENOMEM) return KOVO_FATAL;
    kovo_clear_error(base(a));
  }
}

int open_archive(struct kovo_read *a, sevenzip *z) {
  // The reader's memory limit bounds the header and the coders when it is
  // the smaller bound.
  z->memlimit = detail::read_memory_bound(a, z->memlimit);
  z->in.a = a;
  if (detail::read_can_seek(a)) {
    const int64_t end = detail::read_seek(a, 0, SEEK_END);
    if (end < 0) return KOVO_FATAL;
    z->in.size = end;
    z->in.position = end;
  } else if (const int r = spool(a, z); r != KOVO_OK) {
    return r;
  }
  unsigned char sh[lay::kSignatureHeaderSize];
  if (read_exact(a, &z->in, 0, sh, sizeof sh) != KOVO_OK) return KOVO_FATAL;
  if (std::memcmp(sh, lay::kSignature, sizeof lay::kSignature) != 0 || sh[6] != lay::kMajorVersion) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Not a 7z archive");
    return KOVO_FATAL;
  }
  if (crc32(0, sh + lay::kNextHeaderOffset, 20) != detail::le32dec(sh + lay::kStartHeaderCrc)) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z start header CRC mismatch");
    return KOVO_FATAL;
  }
  const uint64_t offset = detail::le64dec(sh + lay::kNextHeaderOffset);
  const uint64_t size = detail::le64dec(sh + lay::kNextHeaderSize);
  const uint32_t crc = detail::le32dec(sh + lay::kNextHeaderCrc);
  if (size == 0) return KOVO_OK; // an empty archive
  const uint64_t avail = static_cast<uint64_t>(z->in.size) - lay::kSignatureHeaderSize;
  if (offset > avail || size > avail - offset) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Truncated 7z archive: the header lies past the end");
    return KOVO_FATAL;
  }
  if (detail::read_check_memory(a, "7z header", size) != KOVO_OK) return KOVO_FATAL;
  if (size > z->memlimit) {
    kovo_set_error(base(a), ENOMEM, "7z header of %llu bytes is larger than 7zip:memlimit allows",
                   static_cast<unsigned long long>(size));
    return KOVO_FATAL;
  }
  detail::array<unsigned char> buf;
  if (!buf.resize(static_cast<size_t>(size))) return detail::out_of_memory(base(a));
  if (read_exact(a, &z->in, static_cast<int64_t>(offset + lay::kSignatureHeaderSize), buf.data(),
                 buf.size()) != KOVO_OK)
    return KOVO_FATAL;
  if (crc32_z(0, buf.data(), buf.size()) != crc) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z header CRC mismatch");
    return KOVO_FATAL;
  }
  for (int depth = 0; !buf.empty() && buf[0] == lay::kEncodedHeader; ++depth) {
    if (depth >= kMaxHeaderDepth) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "Invalid 7z header: encoded headers nest too deep");
      return KOVO_FATAL;
    }
    streams s;
    const unsigned char *p = buf.data() + 1;
    if (parse_streams_info(a, &p, buf.data() + buf.size(), &s, z->memlimit) != KOVO_OK) return KOVO_FATAL;
    if (place_pack_streams(a, &s, offset) != KOVO_OK) return KOVO_FATAL;
    detail::array<unsigned char> decoded;
    if (decode_header(a, z, s, &decoded) != KOVO_OK) return KOVO_FATAL;
    buf = std::move(decoded);
  }
  if (parse_header(a, buf.data(), buf.data() + buf.size(), &z->h, z->memlimit) != KOVO_OK) return KOVO_FATAL;
  if (place_pack_streams(a, &z->h.main, offset) != KOVO_OK) return KOVO_FATAL;
  if (!z->broken.resize(z->h.main.folders.size())) return detail::out_of_memory(base(a));
  z->out.reset(new (std::nothrow) unsigned char[kOutputSize]);
  if (z->out == nullptr) return detail::out_of_memory(base(a));
  return KOVO_OK;
}

void set_time(struct kovo_entry *e, const file &f, int which) {
  if (!f.time_defined[which]) return;
  const int64_t t = f.times[which] - lay::kFiletimeUnixEpoch;
  int64_t sec = t / 10000000, rem = t % 10000000;
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  const long ns = static_cast<long>(rem * 100);
  if (which == 0) // 7z's CTime is the creation time
    kovo_entry_set_birthtime(e, static_cast<time_t>(sec), ns);
  else if (which == 1)
    kovo_entry_set_atime(e, static_cast<time_t>(sec), ns);
  else
    kovo_entry_set_mtime(e, static_cast<time_t>(sec), ns);
}

mode_t file_mode(const file &f) {
  const bool dir =
      (!f.has_stream && !f.empty_file) || (f.attrib_defined && (f.attrib & lay::kAttrDirectory) != 0);
  if (f.attrib_defined && (f.attrib & lay::kAttrUnixExtension) != 0) {
    const mode_t m = static_cast<mode_t>(f.attrib >> 16);
    if ((m & KOVO_FILETYPE_MASK) != 0) return m;
    return m | (dir ? KOVO_FILETYPE_DIR : KOVO_FILETYPE_REG);
  }
  if (dir) return KOVO_FILETYPE_DIR | 0755;
  const bool ro = f.attrib_defined && (f.attrib & lay::kAttrReadOnly) != 0;
  return KOVO_FILETYPE_REG | (ro ? 0444 : 0644);
}

// A folder that failed ends the entry, unless memory ran out.
int entry_failure(struct kovo_read *a) {
  const int e = kovo_errno(base(a));
  return e == ENOMEM || e == KOVO_ERRNO_LIMIT ? KOVO_FATAL : KOVO_FAILED;
}

// Keeps the reason a folder failed for its later entries.
void mark_broken(struct kovo_read *a, sevenzip *z, uint64_t folder) {
  if (z->broken[folder].length > 0) return;
  const char *why = kovo_error_string(base(a));
  detail::strcpy(&z->broken[folder], why != nullptr && *why != '\0' ? why : "7z folder failed to decode");
  if (!z->broken[folder].ok()) detail::string_empty(&z->broken[folder]);
}

// A wrong passphrase shows at an encrypted folder's first bytes: while
// none of them has been decoded, the next passphrase is tried. True when
// there is one (the folder is then started over).
bool next_passphrase(struct kovo_read *a, sevenzip *z) {
  if (!z->h.main.folders[z->cur->folder].encrypted || z->folder_pos != 0) return false;
  z->folder_stream.reset();
  errno = 0;
  if (detail::read_passphrase(a, z->pass_index + 1) != nullptr) {
    ++z->pass_index;
    kovo_clear_error(base(a));
    return true;
  }
  if (errno != ENOMEM) {
    // The decoder's own complaint is replaced, not run together with this.
    kovo_clear_error(base(a));
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Wrong passphrase for this encrypted 7z entry, or damaged data");
  }
  return false;
}

// With more passphrases still to try, a wrong one must show before any
// byte of the folder is delivered, and its garbage may decode for a while
// before the decoder objects: the folder's first bytes (up to kProbeSize)
// are decoded once to see that they decode. False when they do not (the
// stream is gone and the decoder's message is set).
constexpr uint64_t kProbeSize = uint64_t{256} << 10;

bool probe_folder(sevenzip *z) {
  for (uint64_t done = 0; done < kProbeSize;) {
    const ssize_t r = z->folder_stream->read(z->out.get(), kOutputSize);
    if (r < 0) {
      z->folder_stream.reset();
      return false;
    }
    if (r == 0) break;
    done += static_cast<uint64_t>(r);
  }
  z->folder_stream.reset();
  return true;
}

// Puts the folder stream at the current file's next byte.
int position_folder(struct kovo_read *a, sevenzip *z) {
  const file &f = *z->cur;
  if (z->broken[f.folder].length > 0) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "%s", z->broken[f.folder].c_str());
    return KOVO_FAILED;
  }
  const uint64_t target = f.folder_offset + z->entry_pos;
  for (;;) {
    if (z->folder != f.folder || z->folder_pos > target || z->folder_stream == nullptr) {
      z->folder_stream.reset();
      z->folder = f.folder;
      z->folder_pos = 0;
      decode_options opt;
      opt.memlimit = z->memlimit;
      opt.keys = &z->keys;
      if (z->h.main.folders[f.folder].encrypted) {
        errno = 0;
        opt.passphrase = detail::read_passphrase(a, z->pass_index);
        if (opt.passphrase == nullptr && errno == ENOMEM) return detail::out_of_memory(base(a));
      }
      z->folder_stream = open_folder(a, &z->in, z->h.main, f.folder, opt);
      if (z->folder_stream == nullptr) return entry_failure(a);
      if (opt.passphrase != nullptr && z->probed_folder != f.folder &&
          detail::read_may_have_passphrase(a, z->pass_index + 1)) {
        if (!probe_folder(z)) {
          if (!next_passphrase(a, z)) return entry_failure(a);
          continue;
        }
        z->probed_folder = f.folder;
        continue; // decoded again from its start
      }
    }
    bool again = false;
    while (z->folder_pos < target) {
      const uint64_t want = target - z->folder_pos;
      const ssize_t r = z->folder_stream->read(z->out.get(), want < kOutputSize ? want : kOutputSize);
      if (r <= 0) {
        if (!next_passphrase(a, z)) return entry_failure(a);
        again = true;
        break;
      }
      z->folder_pos += static_cast<uint64_t>(r);
    }
    if (!again) return KOVO_OK;
  }
}

// One block of the current file's data, at most `max` bytes.
int next_block(struct kovo_read *a, sevenzip *z, size_t max, size_t *got) {
  for (;;) {
    const int p = position_folder(a, z);
    if (p != KOVO_OK) {
      z->folder_stream.reset();
      if (p == KOVO_FAILED) mark_broken(a, z, z->cur->folder);
      return p;
    }
    const uint64_t left = z->cur->size - z->entry_pos;
    const size_t want = left < max ? static_cast<size_t>(left) : max;
    const ssize_t r = z->folder_stream->read(z->out.get(), want);
    if (r > 0) {
      z->folder_pos += static_cast<uint64_t>(r);
      *got = static_cast<size_t>(r);
      return KOVO_OK;
    }
    if (next_passphrase(a, z)) continue;
    z->folder_stream.reset();
    mark_broken(a, z, z->cur->folder);
    return entry_failure(a);
  }
}

int read_link(struct kovo_read *a, sevenzip *z, struct kovo_entry *entry) {
  const file &f = *z->cur;
  if (f.size > kMaxLinkTarget) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z symbolic link target is too long");
    return KOVO_FAILED;
  }
  detail::string_empty(&z->link);
  uint32_t crc = crc32(0, nullptr, 0);
  while (z->entry_pos < f.size) {
    size_t got = 0;
    const int r = next_block(a, z, kOutputSize, &got);
    if (r != KOVO_OK) return r;
    crc = crc32(crc, z->out.get(), static_cast<uInt>(got));
    detail::string_append(&z->link, reinterpret_cast<const char *>(z->out.get()), got);
    z->entry_pos += got;
  }
  if (!z->link.ok()) return detail::out_of_memory(base(a));
  kovo_entry_copy_symlink(entry, z->link.c_str());
  if (kovo_entry_symlink(entry) == nullptr && z->link.length > 0) return detail::out_of_memory(base(a));
  if (f.crc_defined && crc != f.crc) {
    kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z CRC mismatch in the link target");
    return KOVO_FAILED;
  }
  return KOVO_OK;
}

int sz_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  sevenzip *const z = state_of(a);
  a->archive.kovo_format = KOVO_FORMAT_7ZIP;
  a->archive.kovo_format_name = "7-Zip";
  if (!z->opened) {
    if (open_archive(a, z) != KOVO_OK) return KOVO_FATAL;
    z->opened = true;
  }
  int status = KOVO_OK;
  const file *f = nullptr;
  while (z->next_file < z->h.files.size()) {
    f = &z->h.files[z->next_file++];
    if (!f->anti) break;
    kovo_set_error(base(a), KOVO_ERRNO_MISC, "Skipped 7z anti item (a deletion marker) %s",
                   z->h.names.data() + f->name_offset);
    status = KOVO_WARN;
    f = nullptr;
  }
  // Anti items at the end have no entry to carry their warning.
  if (f == nullptr) return KOVO_EOF;
  z->cur = f;
  z->entry_pos = 0;
  z->entry_crc = crc32(0, nullptr, 0);
  z->entry_done = !f->has_stream || f->size == 0;
  z->crc_pending = false;

  const char *name = z->h.names.data() + f->name_offset;
  kovo_entry_copy_pathname(entry, name);
  if (*name != '\0' && kovo_entry_pathname(entry) == nullptr) return detail::out_of_memory(base(a));
  const mode_t mode = file_mode(*f);
  kovo_entry_set_mode(entry, mode);
  for (int i = 0; i < 3; ++i) set_time(entry, *f, i);
  if ((mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_LNK && f->has_stream) {
    kovo_entry_set_size(entry, 0);
    const int r = read_link(a, z, entry);
    z->entry_done = true;
    if (r != KOVO_OK) return r;
    return status;
  }
  const bool regular = (mode & KOVO_FILETYPE_MASK) == KOVO_FILETYPE_REG;
  kovo_entry_set_size(entry, regular ? static_cast<int64_t>(f->size) : 0);
  // Only regular files hand out data.
  if (!regular) z->entry_done = true;
  if (regular && f->has_stream && z->h.main.folders[f->folder].unsupported != nullptr) {
    // Listed like the rest; the data call says why it has none.
    z->entry_done = true;
    z->crc_pending = true;
  }
  return status;
}

int sz_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  sevenzip *const z = state_of(a);
  *buff = nullptr;
  *size = 0;
  *offset = static_cast<int64_t>(z->entry_pos);
  if (z->cur == nullptr) return KOVO_EOF;
  const file &f = *z->cur;
  if (z->crc_pending) {
    z->crc_pending = false;
    if (f.has_stream && z->h.main.folders[f.folder].unsupported != nullptr) {
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z method %s is not supported",
                     z->h.main.folders[f.folder].unsupported);
      return KOVO_FAILED;
    }
    if (f.crc_defined && z->entry_crc != f.crc) {
      // Encrypted data that does not hold together usually means the
      // passphrase was wrong.
      kovo_set_error(base(a), KOVO_ERRNO_FILE_FORMAT, "7z CRC mismatch in %s%s",
                     z->h.names.data() + f.name_offset,
                     z->h.main.folders[f.folder].encrypted ? " (wrong passphrase?)" : "");
      return KOVO_FAILED;
    }
  }
  if (z->entry_done) return KOVO_EOF;
  size_t got = 0;
  const int r = next_block(a, z, kOutputSize, &got);
  if (r != KOVO_OK) {
    z->entry_done = true;
    return r;
  }
  z->entry_crc = static_cast<uint32_t>(crc32(z->entry_crc, z->out.get(), static_cast<uInt>(got)));
  *buff = z->out.get();
  *size = got;
  z->entry_pos += got;
  if (z->entry_pos == f.size) {
    z->entry_done = true;
    z->crc_pending = f.crc_defined;
  }
  return KOVO_OK;
}

int sz_read_data_skip(struct kovo_read *a) {
  sevenzip *const z = state_of(a);
  // The folder is decoded past this file only when a later one is read.
  z->entry_done = true;
  z->crc_pending = false;
  return KOVO_OK;
}

int sz_cleanup(struct kovo_read *a) {
  delete state_of(a);
  a->format->data = nullptr;
  return KOVO_OK;
}

constexpr kovo_read_format_ops sevenzip_format_ops = {
    .name = "7zip",
    .bid = sz_bid,
    .options = sz_options,
    .read_header = sz_read_header,
    .read_data = sz_read_data,
    .read_data_skip = sz_read_data_skip,
    .cleanup = sz_cleanup,
};

} // namespace

extern "C" int kovo_read_support_format_7zip(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_7zip");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  auto *z = new (std::nothrow) sevenzip;
  if (z == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate 7z data");
    return KOVO_FATAL;
  }
  const int r = detail::read_register_format(a, sevenzip_format_ops, z);
  if (r != KOVO_OK) delete z;
  return r == KOVO_FATAL ? r : KOVO_OK;
}
