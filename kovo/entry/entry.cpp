// Entry object: one archive member's metadata, with lazily converted
// multi-form text fields, a cached stat view and the "ls -l" mode text.
//
// Text fields are held as multibyte, UTF-8 and wide text at once (struct
// aes). Readers store whichever form their format carries; a getter derives
// the form it is asked for from a current one and keeps the result, so a
// name is converted at most once. A name the locale cannot represent is
// still handed out by the multibyte getter, as its UTF-8 bytes: a listing
// with odd bytes beats a missing name.
//
// Device numbers are held either combined or as major and minor, exactly as
// the last setter gave them; formats that carry major and minor separately
// keep them unchanged even when the host's dev_t cannot hold them.
#include "entry/entry_private.h"

#include "core/core.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

// The file-type values are fixed by the library; the stat view copies modes
// straight through, which is right only where the host uses the same ones.
static_assert(S_IFMT == KOVO_FILETYPE_MASK);
static_assert(S_IFREG == KOVO_FILETYPE_REG && S_IFDIR == KOVO_FILETYPE_DIR);
static_assert(S_IFLNK == KOVO_FILETYPE_LNK && S_IFCHR == KOVO_FILETYPE_CHR);
static_assert(S_IFBLK == KOVO_FILETYPE_BLK && S_IFIFO == KOVO_FILETYPE_FIFO);
static_assert(S_IFSOCK == KOVO_FILETYPE_SOCK);
static_assert(sizeof(wchar_t) == 4, "wide text is UCS-4");

/*
 * Multi-form strings.
 */

// The getters' two kinds of null (see entry_private.h): memory ran out, or
// there is no text to give, which must not read as the first.
static std::nullptr_t no_memory() {
  errno = ENOMEM;
  return nullptr;
}

static std::nullptr_t absent() {
  if (errno == ENOMEM) errno = 0;
  return nullptr;
}

static std::nullptr_t no_text(const struct aes *aes) {
  if (aes->aes_set & AES_NOMEM) return no_memory();
  return absent();
}

// A setter that ran out of memory leaves the field absent and marked.
static void set_failed(struct aes *aes) {
  aes->aes_set = AES_NOMEM;
  aes->aes_wcs.reset();
  errno = ENOMEM;
}

// Replaces the text of s with n bytes at p; false when memory ran out.
// Appending always writes a terminator, even for n == 0, so a current form
// is a terminated text.
static bool string_set(struct kovo_string *s, const char *p, size_t n) {
  // The storage a cleared entry kept is mostly large enough: then the text
  // goes straight in (moved, as it may be a piece of this very text).
  if (s->s != nullptr && n < s->buffer_length) {
    if (n != 0) std::memmove(s->s, p, n);
    s->s[n] = '\0';
    s->length = n;
    s->failed = false;
    return true;
  }
  detail::string_empty(s);
  detail::string_append(s, n != 0 ? p : "", n);
  return s->ok();
}

// A wide copy of n characters at w, terminated, or null.
static detail::malloc_ptr<wchar_t> wide_copy(const wchar_t *w, size_t n) {
  if (n >= SIZE_MAX / sizeof(wchar_t)) return nullptr;
  detail::malloc_ptr<wchar_t> out(static_cast<wchar_t *>(malloc((n + 1) * sizeof(wchar_t))));
  if (out == nullptr) return nullptr;
  wmemcpy(out.get(), w, n);
  out.get()[n] = L'\0';
  return out;
}

void detail::aes_clean(struct aes *aes) { *aes = {}; }

// A form that is not current (never held, or storage kept by a cleared
// entry) is left empty in the copy instead of allocating a terminator for
// it, which keeps cloning an entry (done for every extracted file) to the
// text it has.
static bool form_copy(struct kovo_string *dest, const struct kovo_string *src, bool current) {
  if (src->s == nullptr || !current) {
    detail::string_empty(dest);
    return true;
  }
  return string_set(dest, src->s, src->length);
}

bool detail::aes_copy(struct aes *dest, const struct aes *src) {
  dest->aes_wcs.reset();
  if (!form_copy(&dest->aes_mbs, &src->aes_mbs, (src->aes_set & AES_SET_MBS) != 0) ||
      !form_copy(&dest->aes_utf8, &src->aes_utf8, (src->aes_set & AES_SET_UTF8) != 0)) {
    set_failed(dest);
    return false;
  }
  if (src->aes_wcs != nullptr) {
    dest->aes_wcs = wide_copy(src->aes_wcs.get(), wcslen(src->aes_wcs.get()));
    if (dest->aes_wcs == nullptr) {
      set_failed(dest);
      return false;
    }
  }
  dest->aes_set = src->aes_set;
  return true;
}

const char *detail::aes_get_utf8(struct aes *aes) {
  if (aes->aes_set & AES_SET_UTF8) return aes->aes_utf8.s;
  if (aes->aes_set & AES_SET_WCS) {
    detail::string_empty(&aes->aes_utf8);
    const bool converted = detail::strappend_w_utf8(&aes->aes_utf8, aes->aes_wcs.get()) != nullptr;
    if (!aes->aes_utf8.ok()) return no_memory();
    if (converted) {
      aes->aes_set |= AES_SET_UTF8;
      return aes->aes_utf8.s;
    }
  }
  return no_text(aes);
}

const char *detail::aes_get_mbs(struct aes *aes) {
  if (aes->aes_set & AES_SET_MBS) return aes->aes_mbs.s;
  if (aes->aes_set & AES_SET_WCS) {
    detail::string_empty(&aes->aes_mbs);
    const bool converted = detail::strappend_w_mbs(&aes->aes_mbs, aes->aes_wcs.get()) != nullptr;
    if (!aes->aes_mbs.ok()) return no_memory();
    if (converted) {
      aes->aes_set |= AES_SET_MBS;
      return aes->aes_mbs.s;
    }
  }
  // The locale cannot show this name: hand out its UTF-8 bytes.
  return detail::aes_get_utf8(aes);
}

// How deriving the wide form went.
enum class derived { ok, unconvertible, no_memory };

// The wide form of the multibyte one; an empty text does not convert.
static derived wide_from_mbs(struct aes *aes) {
  const size_t len = aes->aes_mbs.length;
  if (len >= SIZE_MAX / sizeof(wchar_t)) return derived::no_memory;
  detail::malloc_ptr<wchar_t> w(static_cast<wchar_t *>(malloc((len + 1) * sizeof(wchar_t))));
  if (w == nullptr) return derived::no_memory;
  const char *src = aes->aes_mbs.s;
  mbstate_t state{};
  const size_t r = mbsrtowcs(w.get(), &src, len, &state);
  if (r == static_cast<size_t>(-1) || r == 0) return derived::unconvertible;
  w.get()[r] = L'\0';
  aes->aes_wcs = std::move(w);
  aes->aes_set |= AES_SET_WCS;
  return derived::ok;
}

// The wide form of the UTF-8 one. The decoder tells running out of memory
// only through errno, which is kept as it was otherwise.
static derived wide_from_utf8(struct aes *aes) {
  const int saved = errno;
  errno = 0;
  aes->aes_wcs.reset(detail::string_utf8_w(&aes->aes_utf8));
  const bool nomem = aes->aes_wcs == nullptr && errno == ENOMEM;
  errno = saved;
  if (aes->aes_wcs == nullptr) return nomem ? derived::no_memory : derived::unconvertible;
  aes->aes_set |= AES_SET_WCS;
  return derived::ok;
}

const wchar_t *detail::aes_get_wcs(struct aes *aes) {
  if (aes->aes_set & AES_SET_WCS) return aes->aes_wcs.get();
  derived d = derived::unconvertible;
  if (aes->aes_set & AES_SET_MBS) {
    aes->aes_wcs.reset();
    d = wide_from_mbs(aes);
  }
  if (d == derived::unconvertible && (aes->aes_set & AES_SET_UTF8)) d = wide_from_utf8(aes);
  if (d == derived::ok) return aes->aes_wcs.get();
  if (d == derived::no_memory) return no_memory();
  return no_text(aes);
}

void detail::aes_copy_mbs_len(struct aes *aes, const char *mbs, size_t len) {
  if (mbs == nullptr) {
    aes->aes_set = 0;
    return;
  }
  aes->aes_wcs.reset();
  detail::string_empty(&aes->aes_utf8);
  if (!string_set(&aes->aes_mbs, mbs, len)) {
    set_failed(aes);
    return;
  }
  aes->aes_set = AES_SET_MBS;
}

void detail::aes_copy_mbs(struct aes *aes, const char *mbs) {
  detail::aes_copy_mbs_len(aes, mbs, mbs == nullptr ? 0 : strlen(mbs));
}

void detail::aes_copy_wcs_len(struct aes *aes, const wchar_t *wcs, size_t len) {
  if (wcs == nullptr) {
    aes->aes_set = 0;
    return;
  }
  detail::string_empty(&aes->aes_mbs);
  detail::string_empty(&aes->aes_utf8);
  aes->aes_wcs = wide_copy(wcs, len);
  if (aes->aes_wcs == nullptr) {
    set_failed(aes);
    return;
  }
  aes->aes_set = AES_SET_WCS;
}

void detail::aes_copy_wcs(struct aes *aes, const wchar_t *wcs) {
  detail::aes_copy_wcs_len(aes, wcs, wcs == nullptr ? 0 : wcslen(wcs));
}

int detail::aes_update_utf8(struct aes *aes, const char *utf8) {
  if (utf8 == nullptr) {
    aes->aes_set = 0;
    return 1;
  }
  aes->aes_wcs.reset();
  detail::string_empty(&aes->aes_mbs);
  if (!string_set(&aes->aes_utf8, utf8, strlen(utf8))) {
    set_failed(aes);
    return 0;
  }
  aes->aes_set = AES_SET_UTF8;

  const derived d = wide_from_utf8(aes);
  if (d == derived::unconvertible) return 0;
  if (d == derived::no_memory) {
    set_failed(aes);
    return 0;
  }

  const bool converted = detail::strappend_w_mbs(&aes->aes_mbs, aes->aes_wcs.get()) != nullptr;
  if (!aes->aes_mbs.ok()) {
    set_failed(aes);
    return 0;
  }
  if (!converted) return 0;
  aes->aes_set |= AES_SET_MBS;
  return 1;
}

/*
 * Lifecycle.
 */

struct kovo_entry *kovo_entry_new(void) {
  return new (std::nothrow) kovo_entry();
}

// Every text field of an entry.
static constexpr struct aes kovo_entry::*kText[] = {
    &kovo_entry::ae_fflags_text, &kovo_entry::ae_gname, &kovo_entry::ae_hardlink,   &kovo_entry::ae_pathname,
    &kovo_entry::ae_symlink,     &kovo_entry::ae_uname, &kovo_entry::ae_sourcepath, &kovo_entry::ae_comment,
};
constexpr size_t kTextCount = sizeof(kText) / sizeof(kText[0]);

struct kovo_entry *kovo_entry_clear(struct kovo_entry *entry) {
  if (entry == nullptr) return nullptr;
  // Every field back to its first value, by hand (a new field needs its
  // line here). The text fields keep their multibyte and UTF-8 storage,
  // emptied and no longer current: a reader that clears one entry for
  // each member fills it again without allocating.
  for (struct aes kovo_entry::*const t : kText) {
    struct aes &text = entry->*t;
    detail::string_empty(&text.aes_mbs);
    detail::string_empty(&text.aes_utf8);
    text.aes_wcs.reset();
    text.aes_set = 0;
  }
  entry->stat_valid = 0;
  entry->ae_stat = {};
  entry->ae_set = 0;
  entry->ae_fflags_set = 0;
  entry->ae_fflags_clear = 0;
  entry->acl.clear();
  entry->acl_p = 0;
  entry->acl_state = 0;
  entry->acl_text_w.clear();
  entry->xattr.clear();
  entry->xattr_p = 0;
  entry->dumpdir.reset();
  entry->dumpdir_size = 0;
  entry->has_dumpdir = false;
  entry->sparse.clear();
  std::memset(entry->strmode, 0, sizeof(entry->strmode));
  entry->lost_add = false;
  return entry;
}

void kovo_entry_free(struct kovo_entry *entry) { delete entry; }

// The clone's ACL and attributes. Each attribute goes to the front, so the
// clone lists them reversed.
static bool clone_lists(struct kovo_entry *e2, struct kovo_entry *entry) {
  if (!e2->acl.reserve(entry->acl.size())) return false;
  for (const struct ae_acl &ap : entry->acl) {
    struct ae_acl *const ap2 = detail::entry_acl_append(e2, ap.type, ap.permset, ap.tag, ap.id);
    if (ap2 == nullptr || !detail::aes_copy(&ap2->name, &ap.name)) return false;
  }
  if (!e2->sparse.reserve(entry->sparse.size())) return false;
  for (const auto &r : entry->sparse)
    if (!e2->sparse.push_back(r)) return false;
  if (!e2->xattr.reserve(entry->xattr.size())) return false;
  for (size_t i = entry->xattr.size(); i-- > 0;) {
    const struct ae_xattr &xp = entry->xattr[i];
    const size_t before = e2->xattr.size();
    kovo_entry_xattr_add_entry(e2, xp.name.get(), xp.value.get(), xp.size);
    if (e2->xattr.size() == before) return false;
  }
  return true;
}

struct kovo_entry *kovo_entry_clone(struct kovo_entry *entry) {
  detail::entry_ptr e2(kovo_entry_new());
  if (e2 == nullptr) return nullptr;
  e2->ae_stat = entry->ae_stat;
  e2->ae_set = entry->ae_set;
  e2->ae_fflags_set = entry->ae_fflags_set;
  e2->ae_fflags_clear = entry->ae_fflags_clear;
  e2->lost_add = entry->lost_add;
  for (struct aes kovo_entry::*const t : kText)
    if (!detail::aes_copy(&(e2.get()->*t), &(entry->*t))) return nullptr;
  if (!clone_lists(e2.get(), entry) ||
      (entry->has_dumpdir &&
       kovo_entry_set_gnu_dumpdir(e2.get(), entry->dumpdir.get(), entry->dumpdir_size) != KOVO_OK)) {
    errno = ENOMEM;
    return nullptr;
  }
  return e2.release();
}

void kovo_entry_sparse_clear(struct kovo_entry *entry) { entry->sparse.clear(); }

int kovo_entry_sparse_add_entry(struct kovo_entry *entry, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || length > INT64_MAX - offset) return KOVO_FAILED;
  if (!entry->sparse.empty()) {
    const auto &last = entry->sparse.back();
    if (offset < last.offset + last.length) return KOVO_FAILED;
  }
  if (!entry->sparse.push_back({offset, length})) {
    errno = ENOMEM;
    return KOVO_FATAL;
  }
  return KOVO_OK;
}

int kovo_entry_sparse_count(const struct kovo_entry *entry) { return static_cast<int>(entry->sparse.size()); }

int kovo_entry_sparse_get(const struct kovo_entry *entry, int index, int64_t *offset, int64_t *length) {
  if (index < 0 || static_cast<size_t>(index) >= entry->sparse.size()) {
    *offset = *length = 0;
    return KOVO_WARN;
  }
  *offset = entry->sparse[static_cast<size_t>(index)].offset;
  *length = entry->sparse[static_cast<size_t>(index)].length;
  return KOVO_OK;
}

bool detail::entry_ran_out_of_memory(const struct kovo_entry *entry) {
  for (struct aes kovo_entry::*const t : kText)
    if ((entry->*t).aes_set & AES_NOMEM) return true;
  return entry->lost_add;
}

/*
 * Times.
 */

time_t kovo_entry_atime(const struct kovo_entry *entry) { return entry->ae_stat.aest_atime; }
long kovo_entry_atime_nsec(const struct kovo_entry *entry) { return entry->ae_stat.aest_atime_nsec; }
int kovo_entry_atime_is_set(const struct kovo_entry *entry) { return (entry->ae_set & AE_SET_ATIME) != 0; }

void kovo_entry_set_atime(struct kovo_entry *entry, time_t t, long ns) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_atime = t;
  entry->ae_stat.aest_atime_nsec = static_cast<uint32_t>(ns);
  entry->ae_set |= AE_SET_ATIME;
}

void kovo_entry_unset_atime(struct kovo_entry *entry) {
  kovo_entry_set_atime(entry, 0, 0);
  entry->ae_set &= ~AE_SET_ATIME;
}

time_t kovo_entry_birthtime(const struct kovo_entry *entry) { return entry->ae_stat.aest_birthtime; }
long kovo_entry_birthtime_nsec(const struct kovo_entry *entry) { return entry->ae_stat.aest_birthtime_nsec; }
int kovo_entry_birthtime_is_set(const struct kovo_entry *entry) {
  return (entry->ae_set & AE_SET_BIRTHTIME) != 0;
}

void kovo_entry_set_birthtime(struct kovo_entry *entry, time_t t, long ns) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_birthtime = t;
  entry->ae_stat.aest_birthtime_nsec = static_cast<uint32_t>(ns);
  entry->ae_set |= AE_SET_BIRTHTIME;
}

void kovo_entry_unset_birthtime(struct kovo_entry *entry) {
  kovo_entry_set_birthtime(entry, 0, 0);
  entry->ae_set &= ~AE_SET_BIRTHTIME;
}

time_t kovo_entry_ctime(const struct kovo_entry *entry) { return entry->ae_stat.aest_ctime; }
long kovo_entry_ctime_nsec(const struct kovo_entry *entry) { return entry->ae_stat.aest_ctime_nsec; }
int kovo_entry_ctime_is_set(const struct kovo_entry *entry) { return (entry->ae_set & AE_SET_CTIME) != 0; }

void kovo_entry_set_ctime(struct kovo_entry *entry, time_t t, long ns) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_ctime = t;
  entry->ae_stat.aest_ctime_nsec = static_cast<uint32_t>(ns);
  entry->ae_set |= AE_SET_CTIME;
}

void kovo_entry_unset_ctime(struct kovo_entry *entry) {
  kovo_entry_set_ctime(entry, 0, 0);
  entry->ae_set &= ~AE_SET_CTIME;
}

time_t kovo_entry_mtime(const struct kovo_entry *entry) { return entry->ae_stat.aest_mtime; }
long kovo_entry_mtime_nsec(const struct kovo_entry *entry) { return entry->ae_stat.aest_mtime_nsec; }
int kovo_entry_mtime_is_set(const struct kovo_entry *entry) { return (entry->ae_set & AE_SET_MTIME) != 0; }

void kovo_entry_set_mtime(struct kovo_entry *entry, time_t t, long ns) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_mtime = t;
  entry->ae_stat.aest_mtime_nsec = static_cast<uint32_t>(ns);
  entry->ae_set |= AE_SET_MTIME;
}

void kovo_entry_unset_mtime(struct kovo_entry *entry) {
  kovo_entry_set_mtime(entry, 0, 0);
  entry->ae_set &= ~AE_SET_MTIME;
}

/*
 * Size, mode, ids, inode, link count.
 */

int64_t kovo_entry_size(const struct kovo_entry *entry) { return entry->ae_stat.aest_size; }
int kovo_entry_size_is_set(const struct kovo_entry *entry) { return (entry->ae_set & AE_SET_SIZE) != 0; }

void kovo_entry_set_size(struct kovo_entry *entry, int64_t size) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_size = size;
  entry->ae_set |= AE_SET_SIZE;
}

void kovo_entry_unset_size(struct kovo_entry *entry) {
  kovo_entry_set_size(entry, 0);
  entry->ae_set &= ~AE_SET_SIZE;
}

mode_t kovo_entry_mode(const struct kovo_entry *entry) { return entry->ae_stat.aest_mode; }

void kovo_entry_set_mode(struct kovo_entry *entry, mode_t mode) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_mode = mode;
}

mode_t kovo_entry_filetype(const struct kovo_entry *entry) {
  return entry->ae_stat.aest_mode & KOVO_FILETYPE_MASK;
}

void kovo_entry_set_filetype(struct kovo_entry *entry, unsigned int type) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_mode = (entry->ae_stat.aest_mode & ~KOVO_FILETYPE_MASK) | (type & KOVO_FILETYPE_MASK);
}

void kovo_entry_set_perm(struct kovo_entry *entry, mode_t perm) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_mode = (entry->ae_stat.aest_mode & KOVO_FILETYPE_MASK) | (perm & ~KOVO_FILETYPE_MASK);
}

uid_t kovo_entry_uid(const struct kovo_entry *entry) { return entry->ae_stat.aest_uid; }

void kovo_entry_set_uid(struct kovo_entry *entry, uid_t uid) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_uid = uid;
}

gid_t kovo_entry_gid(const struct kovo_entry *entry) { return entry->ae_stat.aest_gid; }

void kovo_entry_set_gid(struct kovo_entry *entry, gid_t gid) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_gid = gid;
}

ino_t kovo_entry_ino(const struct kovo_entry *entry) { return static_cast<ino_t>(entry->ae_stat.aest_ino); }

int64_t kovo_entry_ino64(const struct kovo_entry *entry) { return entry->ae_stat.aest_ino; }

void kovo_entry_set_ino(struct kovo_entry *entry, unsigned long ino) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_ino = static_cast<int64_t>(ino);
}

void kovo_entry_set_ino64(struct kovo_entry *entry, int64_t ino) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_ino = ino;
}

unsigned int kovo_entry_nlink(const struct kovo_entry *entry) { return entry->ae_stat.aest_nlink; }

void kovo_entry_set_nlink(struct kovo_entry *entry, unsigned int nlink) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_nlink = nlink;
}

/*
 * Device numbers.
 */

dev_t kovo_entry_dev(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  if (st.aest_dev_is_broken_down) return makedev(st.aest_devmajor, st.aest_devminor);
  return st.aest_dev;
}

dev_t kovo_entry_devmajor(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  return st.aest_dev_is_broken_down ? st.aest_devmajor : major(st.aest_dev);
}

dev_t kovo_entry_devminor(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  return st.aest_dev_is_broken_down ? st.aest_devminor : minor(st.aest_dev);
}

void kovo_entry_set_dev(struct kovo_entry *entry, dev_t dev) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_dev_is_broken_down = 0;
  entry->ae_stat.aest_dev = dev;
}

void kovo_entry_set_devmajor(struct kovo_entry *entry, dev_t m) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_dev_is_broken_down = 1;
  entry->ae_stat.aest_devmajor = m;
}

void kovo_entry_set_devminor(struct kovo_entry *entry, dev_t m) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_dev_is_broken_down = 1;
  entry->ae_stat.aest_devminor = m;
}

dev_t kovo_entry_rdev(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  if (st.aest_rdev_is_broken_down) return makedev(st.aest_rdevmajor, st.aest_rdevminor);
  return st.aest_rdev;
}

dev_t kovo_entry_rdevmajor(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  return st.aest_rdev_is_broken_down ? st.aest_rdevmajor : major(st.aest_rdev);
}

dev_t kovo_entry_rdevminor(const struct kovo_entry *entry) {
  const struct aest &st = entry->ae_stat;
  return st.aest_rdev_is_broken_down ? st.aest_rdevminor : minor(st.aest_rdev);
}

void kovo_entry_set_rdev(struct kovo_entry *entry, dev_t dev) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_rdev_is_broken_down = 0;
  entry->ae_stat.aest_rdev = dev;
}

void kovo_entry_set_rdevmajor(struct kovo_entry *entry, dev_t m) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_rdev_is_broken_down = 1;
  entry->ae_stat.aest_rdevmajor = m;
}

void kovo_entry_set_rdevminor(struct kovo_entry *entry, dev_t m) {
  entry->stat_valid = 0;
  entry->ae_stat.aest_rdev_is_broken_down = 1;
  entry->ae_stat.aest_rdevminor = m;
}

/*
 * Text fields.
 */

const char *kovo_entry_pathname(struct kovo_entry *entry) { return detail::aes_get_mbs(&entry->ae_pathname); }
const wchar_t *kovo_entry_pathname_w(struct kovo_entry *entry) {
  return detail::aes_get_wcs(&entry->ae_pathname);
}
void kovo_entry_set_pathname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_pathname, name);
}
void kovo_entry_copy_pathname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_pathname, name);
}
void kovo_entry_copy_pathname_w(struct kovo_entry *entry, const wchar_t *name) {
  detail::aes_copy_wcs(&entry->ae_pathname, name);
}
int kovo_entry_update_pathname_utf8(struct kovo_entry *entry, const char *name) {
  return detail::aes_update_utf8(&entry->ae_pathname, name);
}

const char *kovo_entry_uname(struct kovo_entry *entry) { return detail::aes_get_mbs(&entry->ae_uname); }
const wchar_t *kovo_entry_uname_w(struct kovo_entry *entry) { return detail::aes_get_wcs(&entry->ae_uname); }
void kovo_entry_set_uname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_uname, name);
}
void kovo_entry_copy_uname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_uname, name);
}
void kovo_entry_copy_uname_w(struct kovo_entry *entry, const wchar_t *name) {
  detail::aes_copy_wcs(&entry->ae_uname, name);
}
int kovo_entry_update_uname_utf8(struct kovo_entry *entry, const char *name) {
  return detail::aes_update_utf8(&entry->ae_uname, name);
}

const char *kovo_entry_comment(struct kovo_entry *entry) { return detail::aes_get_mbs(&entry->ae_comment); }
void kovo_entry_copy_comment(struct kovo_entry *entry, const char *comment) {
  detail::aes_copy_mbs(&entry->ae_comment, comment);
}
int kovo_entry_update_comment_utf8(struct kovo_entry *entry, const char *comment) {
  return detail::aes_update_utf8(&entry->ae_comment, comment);
}

const char *kovo_entry_gname(struct kovo_entry *entry) { return detail::aes_get_mbs(&entry->ae_gname); }
const wchar_t *kovo_entry_gname_w(struct kovo_entry *entry) { return detail::aes_get_wcs(&entry->ae_gname); }
void kovo_entry_set_gname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_gname, name);
}
void kovo_entry_copy_gname(struct kovo_entry *entry, const char *name) {
  detail::aes_copy_mbs(&entry->ae_gname, name);
}
void kovo_entry_copy_gname_w(struct kovo_entry *entry, const wchar_t *name) {
  detail::aes_copy_wcs(&entry->ae_gname, name);
}
int kovo_entry_update_gname_utf8(struct kovo_entry *entry, const char *name) {
  return detail::aes_update_utf8(&entry->ae_gname, name);
}

// A link target's presence bit follows the specific setters: a null target
// clears it, any other sets it before the text is stored.
static void mark_link(struct kovo_entry *entry, int bit, bool present) {
  if (present)
    entry->ae_set |= bit;
  else
    entry->ae_set &= ~bit;
}

const char *kovo_entry_hardlink(struct kovo_entry *entry) {
  if (!(entry->ae_set & AE_SET_HARDLINK)) return absent();
  return detail::aes_get_mbs(&entry->ae_hardlink);
}

const wchar_t *kovo_entry_hardlink_w(struct kovo_entry *entry) {
  if (!(entry->ae_set & AE_SET_HARDLINK)) return absent();
  return detail::aes_get_wcs(&entry->ae_hardlink);
}

void kovo_entry_set_hardlink(struct kovo_entry *entry, const char *target) {
  mark_link(entry, AE_SET_HARDLINK, target != nullptr);
  detail::aes_copy_mbs(&entry->ae_hardlink, target);
}

void kovo_entry_copy_hardlink(struct kovo_entry *entry, const char *target) {
  kovo_entry_set_hardlink(entry, target);
}

void kovo_entry_copy_hardlink_w(struct kovo_entry *entry, const wchar_t *target) {
  mark_link(entry, AE_SET_HARDLINK, target != nullptr);
  detail::aes_copy_wcs(&entry->ae_hardlink, target);
}

int kovo_entry_update_hardlink_utf8(struct kovo_entry *entry, const char *target) {
  mark_link(entry, AE_SET_HARDLINK, target != nullptr);
  return detail::aes_update_utf8(&entry->ae_hardlink, target);
}

const char *kovo_entry_symlink(struct kovo_entry *entry) {
  if (!(entry->ae_set & AE_SET_SYMLINK)) return absent();
  return detail::aes_get_mbs(&entry->ae_symlink);
}

const wchar_t *kovo_entry_symlink_w(struct kovo_entry *entry) {
  if (!(entry->ae_set & AE_SET_SYMLINK)) return absent();
  return detail::aes_get_wcs(&entry->ae_symlink);
}

void kovo_entry_set_symlink(struct kovo_entry *entry, const char *target) {
  mark_link(entry, AE_SET_SYMLINK, target != nullptr);
  detail::aes_copy_mbs(&entry->ae_symlink, target);
}

void kovo_entry_copy_symlink(struct kovo_entry *entry, const char *target) {
  kovo_entry_set_symlink(entry, target);
}

void kovo_entry_copy_symlink_w(struct kovo_entry *entry, const wchar_t *target) {
  mark_link(entry, AE_SET_SYMLINK, target != nullptr);
  detail::aes_copy_wcs(&entry->ae_symlink, target);
}

int kovo_entry_update_symlink_utf8(struct kovo_entry *entry, const char *target) {
  mark_link(entry, AE_SET_SYMLINK, target != nullptr);
  return detail::aes_update_utf8(&entry->ae_symlink, target);
}

// The generic link setters serve readers whose headers carry "a link"
// whose kind an earlier field settled: a symbolic link once the symlink bit
// is set, otherwise a hard link. Neither presence bit changes here.
static struct aes *link_field(struct kovo_entry *entry) {
  return (entry->ae_set & AE_SET_SYMLINK) ? &entry->ae_symlink : &entry->ae_hardlink;
}

void kovo_entry_set_link(struct kovo_entry *entry, const char *target) {
  detail::aes_copy_mbs(link_field(entry), target);
}

void kovo_entry_copy_link(struct kovo_entry *entry, const char *target) {
  detail::aes_copy_mbs(link_field(entry), target);
}

void kovo_entry_copy_link_w(struct kovo_entry *entry, const wchar_t *target) {
  detail::aes_copy_wcs(link_field(entry), target);
}

int kovo_entry_update_link_utf8(struct kovo_entry *entry, const char *target) {
  return detail::aes_update_utf8(link_field(entry), target);
}

const char *kovo_entry_sourcepath(struct kovo_entry *entry) {
  return detail::aes_get_mbs(&entry->ae_sourcepath);
}

void kovo_entry_copy_sourcepath(struct kovo_entry *entry, const char *path) {
  detail::aes_copy_mbs(&entry->ae_sourcepath, path);
}

const void *kovo_entry_gnu_dumpdir(struct kovo_entry *entry, size_t *size) {
  *size = entry->has_dumpdir ? entry->dumpdir_size : 0;
  if (!entry->has_dumpdir) return nullptr;
  // An empty list still has an address to give.
  return entry->dumpdir != nullptr ? static_cast<const void *>(entry->dumpdir.get()) : "";
}

int kovo_entry_set_gnu_dumpdir(struct kovo_entry *entry, const void *list, size_t size) {
  entry->dumpdir.reset();
  entry->dumpdir_size = 0;
  entry->has_dumpdir = false;
  if (list == nullptr) return KOVO_OK;
  if (size > 0) {
    detail::malloc_ptr<char> copy(static_cast<char *>(malloc(size)));
    if (copy == nullptr) {
      errno = ENOMEM;
      return KOVO_FATAL;
    }
    std::memcpy(copy.get(), list, size);
    entry->dumpdir = std::move(copy);
  }
  entry->dumpdir_size = size;
  entry->has_dumpdir = true;
  return KOVO_OK;
}

/*
 * Stat view.
 */

const struct stat *kovo_entry_stat(struct kovo_entry *entry) {
  if (entry->stat_valid) return &entry->stat;

  struct stat *const st = &entry->stat;
  const struct aest &a = entry->ae_stat;
  st->st_dev = kovo_entry_dev(entry);
  st->st_ino = static_cast<ino_t>(a.aest_ino);
  st->st_mode = a.aest_mode;
  st->st_nlink = a.aest_nlink;
  st->st_uid = a.aest_uid;
  st->st_gid = a.aest_gid;
  st->st_rdev = kovo_entry_rdev(entry);
  st->st_size = a.aest_size;
  st->st_atim.tv_sec = a.aest_atime;
  st->st_atim.tv_nsec = a.aest_atime_nsec;
  st->st_mtim.tv_sec = a.aest_mtime;
  st->st_mtim.tv_nsec = a.aest_mtime_nsec;
  st->st_ctim.tv_sec = a.aest_ctime;
  st->st_ctim.tv_nsec = a.aest_ctime_nsec;
  entry->stat_valid = 1;
  return st;
}

void kovo_entry_copy_stat(struct kovo_entry *entry, const struct stat *st) {
  kovo_entry_set_atime(entry, st->st_atim.tv_sec, st->st_atim.tv_nsec);
  kovo_entry_set_ctime(entry, st->st_ctim.tv_sec, st->st_ctim.tv_nsec);
  kovo_entry_set_mtime(entry, st->st_mtim.tv_sec, st->st_mtim.tv_nsec);
  kovo_entry_set_dev(entry, st->st_dev);
  kovo_entry_set_gid(entry, st->st_gid);
  kovo_entry_set_uid(entry, st->st_uid);
  kovo_entry_set_ino64(entry, static_cast<int64_t>(st->st_ino));
  kovo_entry_set_nlink(entry, static_cast<unsigned int>(st->st_nlink));
  kovo_entry_set_rdev(entry, st->st_rdev);
  kovo_entry_set_size(entry, st->st_size);
  kovo_entry_set_mode(entry, st->st_mode);
}

/*
 * Mode text.
 */

const char *kovo_entry_strmode(struct kovo_entry *entry) {
  static constexpr mode_t permbits[9] = {
      0400, 0200, 0100, 040, 020, 010, 04, 02, 01,
  };
  char *const bp = entry->strmode;
  memcpy(bp, "?rwxrwxrwx ", 12);

  const mode_t mode = entry->ae_stat.aest_mode;
  switch (mode & KOVO_FILETYPE_MASK) {
  case KOVO_FILETYPE_REG:
    bp[0] = '-';
    break;
  case KOVO_FILETYPE_BLK:
    bp[0] = 'b';
    break;
  case KOVO_FILETYPE_CHR:
    bp[0] = 'c';
    break;
  case KOVO_FILETYPE_DIR:
    bp[0] = 'd';
    break;
  case KOVO_FILETYPE_LNK:
    bp[0] = 'l';
    break;
  case KOVO_FILETYPE_SOCK:
    bp[0] = 's';
    break;
  case KOVO_FILETYPE_FIFO:
    bp[0] = 'p';
    break;
  default:
    // A hard link from a format that gives no type is still a
    // file of some kind; say so rather than "?".
    if (entry->ae_set & AE_SET_HARDLINK) bp[0] = 'h';
    break;
  }

  for (int i = 0; i < 9; i++)
    if (!(mode & permbits[i])) bp[i + 1] = '-';

  if (mode & S_ISUID) bp[3] = (mode & 0100) ? 's' : 'S';
  if (mode & S_ISGID) bp[6] = (mode & 010) ? 's' : 'S';
  if (mode & S_ISVTX) bp[9] = (mode & 01) ? 't' : 'T';
  if (kovo_entry_acl_count(entry, KOVO_ACL_TYPE_ACCESS) != 0) bp[10] = '+';
  return bp;
}
