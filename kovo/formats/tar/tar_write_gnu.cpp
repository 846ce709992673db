// GNU tar and v7 tar writers. GNU tar's headers carry the "ustar  " magic
// and no prefix: a path or link target longer than 100 bytes goes first in
// a long-name record (type 'L' for the path, 'K' for the link target,
// named "././@LongLink", the text and a NUL as its data), and the header
// that follows holds its first 99 bytes (100 in the old GNU dialect).
// Numbers too large for octal are written in base-256. A sparse file is
// written in GNU's old sparse form (type 'S'). v7 tar has neither
// magic nor owner names, regular files have type '\0', and it holds only
// regular files, links and directories with names of up to 100 bytes.
// Data, padding and the end blocks are the ustar writer's.

#include "formats/tar/tar_write_private.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "kovo.h"

namespace {

namespace layout = detail::tar_layout;

struct gnutar {
  int dialect = detail::kTarGnu;
  uint64_t entry_bytes_remaining = 0;
  uint64_t entry_padding = 0;
};

gnutar *gnu_state(struct kovo_write *a) { return static_cast<gnutar *>(a->format_data); }

uint64_t record_padding(uint64_t size) { return (0 - size) & (layout::block - 1); }

void octal(char *p, size_t width, uint64_t v) {
  // width - 1 digits and a NUL, as GNU tar writes them.
  p[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0;) {
    p[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void set_checksum(char *h) {
  std::memset(h + layout::checksum.offset, ' ', layout::checksum.size);
  unsigned int sum = 0;
  for (size_t i = 0; i < layout::block; ++i) sum += static_cast<unsigned char>(h[i]);
  octal(h + layout::checksum.offset, 7, sum);
}

// A long-name record of type `type` holding `text` and its NUL.
int write_long_name(struct kovo_write *a, char type, std::string_view text) {
  char h[layout::block] = {};
  static constexpr std::string_view kName = "././@LongLink";
  std::memcpy(h + layout::name.offset, kName.data(), kName.size());
  octal(h + layout::mode.offset, layout::mode.size, 0644);
  octal(h + layout::uid.offset, layout::uid.size, 0);
  octal(h + layout::gid.offset, layout::gid.size, 0);
  octal(h + layout::size.offset, layout::size.size, text.size() + 1);
  octal(h + layout::mtime.offset, layout::mtime.size, 0);
  h[layout::typeflag] = type;
  std::memcpy(h + layout::magic.offset, layout::gnu_magic.data(), layout::gnu_magic.size());
  std::memcpy(h + layout::uname.offset, "root", 4);
  std::memcpy(h + layout::gname.offset, "root", 4);
  set_checksum(h);
  int r = a->compressor.write(a, h, sizeof(h));
  if (r < KOVO_OK) return r;
  r = a->compressor.write(a, text.data(), text.size());
  if (r < KOVO_OK) return r;
  return detail::write_nulls(a, 1 + record_padding(text.size() + 1));
}

// A 12-byte number of the sparse map: octal with a NUL, or base-256.
void map_number(char *p, int64_t v) {
  if (v < (int64_t{1} << 33)) {
    octal(p, layout::sparse_number, static_cast<uint64_t>(v));
    return;
  }
  for (size_t i = layout::sparse_number; i-- > 0;) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  p[0] = static_cast<char>(static_cast<unsigned char>(p[0]) | 0x80);
}

// GNU's old sparse form: type 'S', the real size and the first four
// regions in the header, 21 more in each extension block that follows.
// `h` holds the header made with the stored size; the extension blocks go
// out after it.
int write_sparse_header(struct kovo_write *a, char *h, struct kovo_entry *entry) {
  const int n = kovo_entry_sparse_count(entry);
  h[layout::typeflag] = 'S';
  map_number(h + layout::realsize.offset, kovo_entry_size(entry));
  int i = 0;
  const auto fill = [&](char *map, int slots) {
    for (int k = 0; k < slots && i < n; ++k, ++i) {
      int64_t offset, length;
      kovo_entry_sparse_get(entry, i, &offset, &length);
      map_number(map + k * layout::sparse_entry, offset);
      map_number(map + k * layout::sparse_entry + layout::sparse_number, length);
    }
  };
  fill(h + layout::sparse, layout::sparse_in_header);
  h[layout::is_extended] = i < n ? 1 : 0;
  set_checksum(h);
  int r = a->compressor.write(a, h, layout::block);
  while (r == KOVO_OK && i < n) {
    char ext[layout::block] = {};
    fill(ext, layout::sparse_in_extension);
    ext[layout::extension_is_extended] = i < n ? 1 : 0;
    r = a->compressor.write(a, ext, sizeof(ext));
  }
  return r;
}

int gnutar_write_header(struct kovo_write *a, struct kovo_entry *entry) {
  gnutar *const g = gnu_state(a);
  g->entry_bytes_remaining = 0;
  g->entry_padding = 0;
  if (kovo_entry_hardlink(entry) != nullptr || kovo_entry_symlink(entry) != nullptr ||
      kovo_entry_filetype(entry) != KOVO_FILETYPE_REG)
    kovo_entry_set_size(entry, 0);
  if (kovo_entry_filetype(entry) == KOVO_FILETYPE_DIR) {
    const int r = detail::tar_directory_slash(&a->archive, entry, "Can't allocate gnutar data");
    if (r != KOVO_OK) return r;
  }

  // The header first: an entry it refuses writes no long-name record. A
  // sparse file's header gives the size of the regions stored.
  const int64_t sparse_data = g->dialect == detail::kTarV7 ? -1 : detail::tar_sparse_data_size(entry);
  const int64_t real_size = kovo_entry_size(entry);
  char h[layout::block];
  if (sparse_data >= 0) kovo_entry_set_size(entry, sparse_data);
  const int r = detail::write_format_header_ustar(a, h, entry, -1, g->dialect);
  if (sparse_data >= 0) kovo_entry_set_size(entry, real_size);
  if (r < KOVO_WARN) return r;
  if (g->dialect != detail::kTarV7) {
    errno = 0;
    const char *const link =
        kovo_entry_hardlink(entry) != nullptr ? kovo_entry_hardlink(entry) : kovo_entry_symlink(entry);
    if (link == nullptr && errno == ENOMEM) return detail::out_of_memory(&a->archive);
    if (link != nullptr && std::strlen(link) > layout::linkname.size) {
      const int w = write_long_name(a, layout::type_gnu_longlink, link);
      if (w < KOVO_OK) return w;
    }
    const char *const path = kovo_entry_pathname(entry);
    if (path != nullptr && std::strlen(path) > layout::name.size) {
      const int w = write_long_name(a, layout::type_gnu_longname, path);
      if (w < KOVO_OK) return w;
    }
  }
  const int w = sparse_data >= 0 ? write_sparse_header(a, h, entry) : a->compressor.write(a, h, sizeof(h));
  if (w < KOVO_WARN) return w;
  const uint64_t size = static_cast<uint64_t>(sparse_data >= 0 ? sparse_data : kovo_entry_size(entry));
  g->entry_bytes_remaining = size;
  g->entry_padding = record_padding(size);
  return detail::combine_status(r, w);
}

ssize_t gnutar_write_data(struct kovo_write *a, const void *buff, size_t size) {
  return detail::write_ustar_data(a, &gnu_state(a)->entry_bytes_remaining, buff, size);
}

int gnutar_finish_entry(struct kovo_write *a) {
  gnutar *const g = gnu_state(a);
  return detail::write_ustar_finish_entry(a, &g->entry_bytes_remaining, &g->entry_padding);
}

int gnutar_destroy(struct kovo_write *a) {
  delete gnu_state(a);
  a->format_data = nullptr;
  return KOVO_OK;
}

constexpr kovo_write_format_ops gnutar_format_ops = {
    .name = "gnutar",
    .finish = detail::write_ustar_finish,
    .destroy = gnutar_destroy,
    .finish_entry = gnutar_finish_entry,
    .write_header = gnutar_write_header,
    .write_data = gnutar_write_data,
};

int set_format(struct kovo *_a, int dialect, int code, const char *name) {
  auto *a = reinterpret_cast<kovo_write *>(_a);
  detail::write_release_format(a);
  auto *g = new (std::nothrow) gnutar;
  if (g == nullptr) {
    kovo_set_error(_a, ENOMEM, "Can't allocate gnutar data");
    return KOVO_FATAL;
  }
  g->dialect = dialect;
  a->format_data = g;
  a->pad_uncompressed = 1;
  a->format_ops = &gnutar_format_ops;
  _a->kovo_format = code;
  _a->kovo_format_name = name;
  return KOVO_OK;
}

} // namespace

extern "C" int kovo_write_set_format_gnutar(struct kovo *a) {
  return set_format(a, detail::kTarGnu, KOVO_FORMAT_TAR_GNUTAR, "GNU tar");
}

extern "C" int kovo_write_set_format_oldgnutar(struct kovo *a) {
  return set_format(a, detail::kTarOldGnu, KOVO_FORMAT_TAR_GNUTAR, "old GNU tar");
}

extern "C" int kovo_write_set_format_v7tar(struct kovo *a) {
  return set_format(a, detail::kTarV7, KOVO_FORMAT_TAR, "v7 tar");
}
