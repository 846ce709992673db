// Extraction convenience: hands the reader's current entry and its data to
// a disk writer. The reader creates one disk writer on first use, with the
// standard user and group lookups, and finishes it when the reader is
// closed, which applies the deferred directory fix-ups. The archive being
// read is the writer's skip file, so extraction never overwrites it.
//
// A failure of one entry on the disk writer's side is at worst KOVO_WARN,
// so later entries still extract; KOVO_FATAL from the read side passes on.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "kovo.h"
#include "core/core.h"
#include "disk/disk.h"
#include "read/read_private.h"

struct extract {
  struct kovo *ad; // owned disk writer
  void (*extract_progress)(void *);
  void *extract_progress_user_data;
};

namespace {

kovo_read *as_read(struct kovo *a) { return reinterpret_cast<kovo_read *>(a); }

int cleanup(struct kovo_read *a) {
  int ret = KOVO_OK;
  if (a->extract != nullptr) {
    // The deferred fix-ups run here; their messages belong to the reader,
    // whose close reports them.
    ret = kovo_write_close(a->extract->ad);
    if (ret != KOVO_OK) kovo_copy_error(&a->archive, a->extract->ad);
    ret = detail::combine_status(ret, kovo_write_finish(a->extract->ad));
    delete a->extract;
    a->extract = nullptr;
    a->flush_kovo_extract = nullptr;
  }
  return ret;
}

struct extract *get_extract(struct kovo_read *a) {
  if (a->extract != nullptr) return a->extract;
  auto *e = new (std::nothrow) extract{};
  struct kovo *ad = e != nullptr ? kovo_write_disk_new() : nullptr;
  if (ad == nullptr) {
    delete e;
    kovo_set_error(&a->archive, ENOMEM, "Can't extract");
    return nullptr;
  }
  e->ad = ad;
  kovo_write_disk_set_standard_lookup(ad);
  a->extract = e;
  a->cleanup_kovo_extract = cleanup;
  return e;
}

// Data runs at least this long are copied inside the kernel when they can be.
constexpr int64_t direct_copy_min = 64 * 1024;
constexpr int64_t direct_copy_piece = int64_t{64} << 20;

// Copies the current data run of an entry read from a plain regular file
// (no decompression) straight from the archive file into the extracted
// file. Returns KOVO_OK with *copied set (0 when this path does not apply:
// the bytes are then copied as usual), or a failure status with the error
// set on the reader. The bytes the read-ahead window still holds are the
// last ones read from the file, just before its offset: they are copied
// from the file as well, so the whole run goes through the kernel and the
// extracted file is written from its start, at offsets the page cache can
// take in large pieces.
int copy_direct(kovo_read *a, struct kovo *aw, int64_t *copied) {
  *copied = 0;
  struct kovo_read_filter *f = a->filter;
  struct kovo_format_descriptor *fmt = a->format;
  if (a->direct_fd < 0 || f == nullptr || f->upstream != nullptr || fmt == nullptr ||
      fmt->ops->data_extent == nullptr || fmt->ops->data_advance == nullptr)
    return KOVO_OK;
  int64_t offset = 0;
  int64_t length = fmt->ops->data_extent(a, &offset);
  // Only what the data budgets allow: past them the usual path reports it.
  length = std::min(length, detail::read_data_budget(a, offset));
  if (length < direct_copy_min) return KOVO_OK;
  if (length > direct_copy_piece) length = direct_copy_piece;
  // The next byte of the stream lies the window's length before the
  // descriptor's offset.
  const off_t end = lseek(a->direct_fd, 0, SEEK_CUR);
  const int64_t window = static_cast<int64_t>(f->avail + f->client_avail);
  if (end < 0 || end < window) {
    a->direct_fd = -1;
    return KOVO_OK;
  }
  const ssize_t n =
      detail::write_disk_copy_range(aw, a->direct_fd, end - window, offset, static_cast<size_t>(length));
  if (n < 0) {
    kovo_set_error(&a->archive, kovo_errno(aw), "%s", kovo_error_string(aw));
    return KOVO_WARN;
  }
  if (n == 0) {
    // Not between these files: stay with reading and writing.
    a->direct_fd = -1;
    return KOVO_OK;
  }
  a->format = fmt;
  if (fmt->ops->data_advance(a, n) != KOVO_OK) return KOVO_FATAL;
  if (detail::read_account_data(a, offset, static_cast<size_t>(n)) != KOVO_OK) return KOVO_FATAL;
  *copied = n;
  return KOVO_OK;
}

int copy_data(struct kovo *ar, struct kovo *aw) {
  kovo_read *a = as_read(ar);
  for (;;) {
    int64_t copied = 0;
    if (const int rd = copy_direct(a, aw, &copied); rd != KOVO_OK) return rd;
    if (copied > 0) {
      if (a->extract != nullptr && a->extract->extract_progress != nullptr)
        a->extract->extract_progress(a->extract->extract_progress_user_data);
      continue;
    }
    const void *buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    int r = kovo_read_data_block(ar, &buff, &size, &offset);
    if (r == KOVO_EOF) return KOVO_OK;
    if (r != KOVO_OK) return r;
    r = static_cast<int>(kovo_write_data_block(aw, buff, size, offset));
    if (r < KOVO_WARN) r = KOVO_WARN;
    if (r != KOVO_OK) {
      kovo_set_error(ar, kovo_errno(aw), "%s", kovo_error_string(aw));
      return r;
    }
    if (a->extract != nullptr && a->extract->extract_progress != nullptr)
      a->extract->extract_progress(a->extract->extract_progress_user_data);
  }
}

} // namespace

int kovo_read_extract(struct kovo *_a, struct kovo_entry *entry, int flags) {
  kovo_read *a = as_read(_a);
  struct extract *e = get_extract(a);
  if (e == nullptr) return KOVO_FATAL;
  kovo_write_disk_set_options(e->ad, flags);
  return kovo_read_extract2(_a, entry, e->ad);
}

int kovo_read_extract2(struct kovo *_a, struct kovo_entry *entry, struct kovo *ad) {
  kovo_read *a = as_read(_a);
  kovo_write_disk_set_skip_file(ad, static_cast<int64_t>(a->skip_file_dev), a->skip_file_ino);
  int r = kovo_write_header(ad, entry);
  if (r < KOVO_WARN) r = KOVO_WARN;
  // The disk writer sets the size to 0 when the object takes no data (a
  // directory, a link, a device): whatever the archive stored for it, such
  // as the name list of a GNU incremental directory, is skipped with the
  // entry rather than offered to a file that cannot take it.
  if (r != KOVO_OK)
    kovo_copy_error(_a, ad);
  else if (!kovo_entry_size_is_set(entry) || kovo_entry_size(entry) > 0)
    r = copy_data(_a, ad);
  int r2 = kovo_write_finish_entry(ad);
  if (r2 < KOVO_WARN) r2 = KOVO_WARN;
  // The first message wins.
  if (r2 != KOVO_OK && r == KOVO_OK) kovo_copy_error(_a, ad);
  r = detail::combine_status(r, r2);
  // A read failure of this entry is told after the files before it.
  if (r != KOVO_OK) kovo_write_disk_sync(ad);
  return r;
}

int kovo_read_extract_set_threads(struct kovo *_a, int threads, kovo_extract_failure_callback *failed,
                                  void *data) {
  struct extract *e = get_extract(as_read(_a));
  if (e == nullptr) return KOVO_FATAL;
  const int r = kovo_write_disk_set_threads(e->ad, threads, failed, data);
  if (r != KOVO_OK) kovo_copy_error(_a, e->ad);
  kovo_read *a = as_read(_a);
  a->flush_kovo_extract = [](struct kovo_read *ra) { kovo_write_disk_flush(ra->extract->ad); };
  return r;
}

int kovo_read_extract_sync(struct kovo *_a) {
  kovo_read *a = as_read(_a);
  return a->extract != nullptr ? kovo_write_disk_sync(a->extract->ad) : KOVO_OK;
}

void kovo_read_extract_set_progress_callback(struct kovo *_a, void (*progress)(void *), void *user_data) {
  struct extract *e = get_extract(as_read(_a));
  if (e == nullptr) return;
  e->extract_progress = progress;
  e->extract_progress_user_data = user_data;
}
