// Entry object: text fields in their three forms, presence bits, numeric
// fields, devices, the stat view in both directions, mode text, clone and
// clear.
#include "kovo.h"
#include "lib/kovo_test_tmppath.h"
#include "entry/entry_private.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Entries from kovo_entry_new and kovo_entry_clone both end here. kovo_entry_clear needs no such
// care, as it returns the pointer it was given and the entry lives on.
struct EntryDeleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
using EntryPtr = std::unique_ptr<kovo_entry, EntryDeleter>;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so
// compile only in void functions.
EntryPtr new_entry() {
  EntryPtr e(kovo_entry_new());
  EXPECT_NE(e, nullptr);
  return e;
}

// Sets LC_CTYPE for one test and restores the previous one.
class Locale {
 public:
  explicit Locale(const char *name) {
    // A null name only queries the locale. The answer is copied into a string because a later
    // setlocale call may overwrite the buffer it points to.
    saved_ = setlocale(LC_CTYPE, nullptr);
    // setlocale returns null and changes nothing when the locale is not available, so the
    // destructor's restore is right in both cases.
    ok_ = setlocale(LC_CTYPE, name) != nullptr;
  }
  ~Locale() { setlocale(LC_CTYPE, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

// A macro and not a function, so that the Locale object lives until the test ends and a failed
// ASSERT leaves the test itself. The name must be a string literal, since it is pasted into the
// message.
#define NEED_LOCALE(l, name) \
  Locale l(name);            \
  ASSERT_TRUE(l.ok()) << "locale " name " is not installed"

// One text field's accessors, so every field runs through the same cases.
struct TextField {
  const char *name;
  // The getters take a non-const entry because reading a form that is not held yet converts the
  // text and stores the result in the entry.
  const char *(*get)(kovo_entry *);
  const wchar_t *(*get_w)(kovo_entry *);
  void (*set)(kovo_entry *, const char *);
  void (*copy)(kovo_entry *, const char *);
  void (*copy_w)(kovo_entry *, const wchar_t *);
  // Returns 1 when the text could also be converted for the current locale, or was null, and 0
  // when it could not. The text is kept even on 0.
  int (*update_utf8)(kovo_entry *, const char *);
};

// A field added here runs through every loop over the table. The source path is left out because
// it is tested in its multibyte form only; it has its own test below.
const TextField text_fields[] = {
    {"pathname", kovo_entry_pathname, kovo_entry_pathname_w, kovo_entry_set_pathname,
     kovo_entry_copy_pathname, kovo_entry_copy_pathname_w, kovo_entry_update_pathname_utf8},
    {"uname", kovo_entry_uname, kovo_entry_uname_w, kovo_entry_set_uname, kovo_entry_copy_uname,
     kovo_entry_copy_uname_w, kovo_entry_update_uname_utf8},
    {"gname", kovo_entry_gname, kovo_entry_gname_w, kovo_entry_set_gname, kovo_entry_copy_gname,
     kovo_entry_copy_gname_w, kovo_entry_update_gname_utf8},
    {"hardlink", kovo_entry_hardlink, kovo_entry_hardlink_w, kovo_entry_set_hardlink,
     kovo_entry_copy_hardlink, kovo_entry_copy_hardlink_w, kovo_entry_update_hardlink_utf8},
    {"symlink", kovo_entry_symlink, kovo_entry_symlink_w, kovo_entry_set_symlink, kovo_entry_copy_symlink,
     kovo_entry_copy_symlink_w, kovo_entry_update_symlink_utf8},
};

// Turns null into a visible marker, so a failed comparison prints readable text and a missing wide
// text never equals an empty one.
std::wstring W(const wchar_t *w) { return w != nullptr ? std::wstring(w) : L"<null>"; }

// "café/☃" in UTF-8 and as wide text.
const char utf8_name[] = "caf\xc3\xa9/\xe2\x98\x83";
// Six wide characters against nine bytes in UTF-8 (é takes two, ☃ three), so mixing up the two
// lengths would show.
const wchar_t wide_name[] = L"caf\u00e9/\u2603";

// The baseline for a fresh entry: null for texts, zero for presence bits, mode and list counts.
// ClearedEntryIsAsNew expects much the same state after a clear.
TEST(EntryNew, EverythingAbsent) {
  EntryPtr e = new_entry();
  for (const TextField &f : text_fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.get(e.get()), nullptr);
    EXPECT_EQ(f.get_w(e.get()), nullptr);
  }
  EXPECT_EQ(kovo_entry_sourcepath(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_atime_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_ctime_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_mtime_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_birthtime_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_filetype(e.get()), 0u);
  EXPECT_EQ(kovo_entry_mode(e.get()), 0u);
  EXPECT_STREQ(kovo_entry_strmode(e.get()), "?--------- ");
  EXPECT_EQ(kovo_entry_fflags_text(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_acl_count(e.get(), KOVO_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(kovo_entry_xattr_count(e.get()), 0);
}

TEST(EntryText, MultibyteSetterConvertsToWideOnDemand) {
  NEED_LOCALE(l, "C.UTF-8");
  for (const TextField &f : text_fields) {
    // The two setters must read back alike. Each gets a fresh entry, so the wide text can only
    // come from the bytes just stored.
    for (auto setter : {f.set, f.copy}) {
      SCOPED_TRACE(f.name);
      EntryPtr e = new_entry();
      setter(e.get(), utf8_name);
      EXPECT_STREQ(f.get(e.get()), utf8_name);
      EXPECT_EQ(W(f.get_w(e.get())), wide_name);
    }
  }
}

TEST(EntryText, WideSetterConvertsOnceToMultibyte) {
  NEED_LOCALE(l, "C.UTF-8");
  for (const TextField &f : text_fields) {
    SCOPED_TRACE(f.name);
    EntryPtr e = new_entry();
    f.copy_w(e.get(), wide_name);
    // The pointer is kept because the next comparison is of addresses, not contents: EXPECT_EQ on
    // two char pointers does not compare the text, as EXPECT_STREQ does.
    const char *const first = f.get(e.get());
    EXPECT_STREQ(first, utf8_name);
    // A second read must reuse the converted form, not redo it.
    EXPECT_EQ(f.get(e.get()), first);
    EXPECT_EQ(W(f.get_w(e.get())), wide_name);
  }
}

TEST(EntryText, Utf8UpdateFillsEveryForm) {
  NEED_LOCALE(l, "C.UTF-8");
  for (const TextField &f : text_fields) {
    SCOPED_TRACE(f.name);
    EntryPtr e = new_entry();
    // The result is 1 because this locale can show both non-ASCII characters. The same text gives
    // 0 under the "C" locale in the next test.
    EXPECT_EQ(f.update_utf8(e.get(), utf8_name), 1);
    EXPECT_STREQ(f.get(e.get()), utf8_name);
    EXPECT_EQ(W(f.get_w(e.get())), wide_name);
  }
}

TEST(EntryText, Utf8TheLocaleCannotShowComesBackAsUtf8Bytes) {
  NEED_LOCALE(l, "C");
  EntryPtr e = new_entry();
  // A result of 0 does not mean the text was refused. The wide form is still made from the UTF-8,
  // and the multibyte getter falls back to the UTF-8 bytes.
  EXPECT_EQ(kovo_entry_update_pathname_utf8(e.get(), utf8_name), 0);
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), wide_name);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), utf8_name);
  // Plain ASCII converts in any locale.
  EXPECT_EQ(kovo_entry_update_pathname_utf8(e.get(), "plain"), 1);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "plain");
}

TEST(EntryText, MalformedUtf8KeepsOnlyTheBytes) {
  NEED_LOCALE(l, "C.UTF-8");
  EntryPtr e = new_entry();
  // \xc3 opens a two-byte sequence, but "(" is not a continuation byte. With no valid decoding
  // there is no wide form, and the bytes come back as given.
  EXPECT_EQ(kovo_entry_update_pathname_utf8(e.get(), "a\xc3(b"), 0);
  EXPECT_EQ(kovo_entry_pathname_w(e.get()), nullptr);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "a\xc3(b");
}

// Here the text starts out wide, so the bytes have to be made on reading. Where the locale has no
// encoding for é and ☃, the getter gives UTF-8 instead of null.
TEST(EntryText, WideTheLocaleCannotShowFallsBackToUtf8) {
  NEED_LOCALE(l, "C");
  EntryPtr e = new_entry();
  kovo_entry_copy_pathname_w(e.get(), wide_name);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), utf8_name);
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), wide_name);
}

TEST(EntryText, RawBytesTheLocaleCannotDecodeHaveNoWideForm) {
  NEED_LOCALE(l, "C.UTF-8");
  EntryPtr e = new_entry();
  // In UTF-8, \xe9 opens a three-byte sequence, and the string ends right after it. The wide
  // getter answers null while the bytes stay readable, so a null wide text does not prove the
  // field is absent.
  kovo_entry_copy_pathname(e.get(), "latin1-\xe9");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "latin1-\xe9");
  EXPECT_EQ(kovo_entry_pathname_w(e.get()), nullptr);
}

TEST(EntryText, EmptyAndNullTexts) {
  NEED_LOCALE(l, "C.UTF-8");
  EntryPtr e = new_entry();
  // An empty multibyte text is present but reads as null in wide form. Set as wide or as UTF-8,
  // the empty text does come back as L"", as the next two blocks show.
  kovo_entry_copy_pathname(e.get(), "");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "");
  EXPECT_EQ(kovo_entry_pathname_w(e.get()), nullptr);

  kovo_entry_copy_pathname_w(e.get(), L"");
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), L"");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "");

  EXPECT_EQ(kovo_entry_update_pathname_utf8(e.get(), ""), 1);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "");
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), L"");

  for (const TextField &f : text_fields) {
    SCOPED_TRACE(f.name);
    // Each null follows a real value, so there is something to remove. Null removes the field
    // through every kind of setter, and the UTF-8 update counts that as success with 1.
    f.copy(e.get(), "x");
    f.copy(e.get(), nullptr);
    EXPECT_EQ(f.get(e.get()), nullptr);
    f.copy_w(e.get(), L"x");
    f.copy_w(e.get(), nullptr);
    EXPECT_EQ(f.get_w(e.get()), nullptr);
    f.copy(e.get(), "x");
    EXPECT_EQ(f.update_utf8(e.get(), nullptr), 1);
    EXPECT_EQ(f.get(e.get()), nullptr);
  }
}

// Every read between two setters makes the entry hold a converted form, which the next setter must
// discard. Without that, the wide read after "b" would still give "first-long-name". The setters
// alternate so that each kind of source replaces another.
TEST(EntryText, ReplacingAFormDropsTheStaleOnes) {
  NEED_LOCALE(l, "C.UTF-8");
  EntryPtr e = new_entry();
  kovo_entry_copy_pathname_w(e.get(), L"first-long-name");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "first-long-name");
  kovo_entry_copy_pathname(e.get(), "b");
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), L"b");
  EXPECT_EQ(kovo_entry_update_pathname_utf8(e.get(), "c"), 1);
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "c");
  EXPECT_EQ(W(kovo_entry_pathname_w(e.get())), L"c");
  kovo_entry_copy_pathname_w(e.get(), L"d");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "d");
}

// Set and removal by null are checked here, since the loops over text_fields do not reach this
// field.
TEST(EntryText, SourcePathIsMultibyteOnly) {
  EntryPtr e = new_entry();
  kovo_entry_copy_sourcepath(e.get(), "/src/a");
  EXPECT_STREQ(kovo_entry_sourcepath(e.get()), "/src/a");
  kovo_entry_copy_sourcepath(e.get(), nullptr);
  EXPECT_EQ(kovo_entry_sourcepath(e.get()), nullptr);
}

TEST(EntryLinks, PresenceBitsFollowTheSpecificSetters) {
  EntryPtr e = new_entry();
  kovo_entry_copy_hardlink(e.get(), "target");
  EXPECT_STREQ(kovo_entry_hardlink(e.get()), "target");
  EXPECT_EQ(kovo_entry_symlink(e.get()), nullptr);
  // Null through the specific setter takes away the kind as well as the text, so the getter
  // reports no hard link at all.
  kovo_entry_copy_hardlink(e.get(), nullptr);
  EXPECT_EQ(kovo_entry_hardlink(e.get()), nullptr);

  // The two kinds are independent: an entry may report both.
  kovo_entry_copy_symlink_w(e.get(), L"sym");
  EXPECT_EQ(kovo_entry_update_hardlink_utf8(e.get(), "hard"), 1);
  EXPECT_STREQ(kovo_entry_symlink(e.get()), "sym");
  EXPECT_STREQ(kovo_entry_hardlink(e.get()), "hard");
  // Removing the symbolic link must leave the hard link's own text alone.
  EXPECT_EQ(kovo_entry_update_symlink_utf8(e.get(), nullptr), 1);
  EXPECT_EQ(kovo_entry_symlink(e.get()), nullptr);
  EXPECT_STREQ(kovo_entry_hardlink(e.get()), "hard");
}

// The generic setter chooses where to write by the kind the entry already has and sets no kind
// itself. After copy_symlink all three of its forms, bytes, wide and UTF-8, replace the symlink
// text and leave the hard link absent.
TEST(EntryLinks, GenericLinkSetterFollowsTheSymlinkBit) {
  EntryPtr e = new_entry();
  kovo_entry_copy_symlink(e.get(), "old");
  kovo_entry_copy_link(e.get(), "new");
  EXPECT_STREQ(kovo_entry_symlink(e.get()), "new");
  EXPECT_EQ(kovo_entry_hardlink(e.get()), nullptr);
  kovo_entry_copy_link_w(e.get(), L"wide");
  EXPECT_STREQ(kovo_entry_symlink(e.get()), "wide");
  EXPECT_EQ(kovo_entry_update_link_utf8(e.get(), "utf"), 1);
  EXPECT_STREQ(kovo_entry_symlink(e.get()), "utf");

  // Without either bit the text goes to the hard link, unseen until a
  // hard-link setter establishes the kind.
  EntryPtr h = new_entry();
  kovo_entry_set_link(h.get(), "hidden");
  EXPECT_EQ(kovo_entry_hardlink(h.get()), nullptr);
  EXPECT_EQ(kovo_entry_symlink(h.get()), nullptr);
  // The specific setter stores its own text and sets the kind, so "shown" replaces the hidden
  // text.
  kovo_entry_copy_hardlink(h.get(), "shown");
  EXPECT_STREQ(kovo_entry_hardlink(h.get()), "shown");
}

TEST(EntryNumbers, TimesAndSizeTrackPresence) {
  // One timestamp's accessors, so that the four times run through the same steps on a single
  // entry.
  struct Time {
    const char *name;
    void (*set)(kovo_entry *, time_t, long);
    void (*unset)(kovo_entry *);
    time_t (*get)(const kovo_entry *);
    long (*nsec)(const kovo_entry *);
    int (*is_set)(const kovo_entry *);
  };
  const Time times[] = {
      {"atime", kovo_entry_set_atime, kovo_entry_unset_atime, kovo_entry_atime, kovo_entry_atime_nsec,
       kovo_entry_atime_is_set},
      {"ctime", kovo_entry_set_ctime, kovo_entry_unset_ctime, kovo_entry_ctime, kovo_entry_ctime_nsec,
       kovo_entry_ctime_is_set},
      {"mtime", kovo_entry_set_mtime, kovo_entry_unset_mtime, kovo_entry_mtime, kovo_entry_mtime_nsec,
       kovo_entry_mtime_is_set},
      {"birthtime", kovo_entry_set_birthtime, kovo_entry_unset_birthtime, kovo_entry_birthtime,
       kovo_entry_birthtime_nsec, kovo_entry_birthtime_is_set},
  };
  EntryPtr e = new_entry();
  for (const Time &t : times) {
    SCOPED_TRACE(t.name);
    // Negative seconds and unnormalised nanoseconds are kept as given.
    t.set(e.get(), -86400 * 365, 1999999999);
    EXPECT_EQ(t.get(e.get()), -86400 * 365);
    EXPECT_EQ(t.nsec(e.get()), 1999999999);
    EXPECT_NE(t.is_set(e.get()), 0);
    // Unsetting zeroes seconds and nanoseconds along with the presence bit. A time of 0 can also
    // be a real value, so callers must ask is_set to tell the two apart.
    t.unset(e.get());
    EXPECT_EQ(t.get(e.get()), 0);
    EXPECT_EQ(t.nsec(e.get()), 0);
    EXPECT_EQ(t.is_set(e.get()), 0);
  }
  // 2 to the power of 40 does not fit in 32 bits, so a size cut short on the way would come back
  // as 0.
  kovo_entry_set_size(e.get(), INT64_C(1) << 40);
  EXPECT_EQ(kovo_entry_size(e.get()), INT64_C(1) << 40);
  EXPECT_NE(kovo_entry_size_is_set(e.get()), 0);
  kovo_entry_unset_size(e.get());
  EXPECT_EQ(kovo_entry_size(e.get()), 0);
  EXPECT_EQ(kovo_entry_size_is_set(e.get()), 0);
}

TEST(EntryNumbers, ModeFiletypeAndPerm) {
  EntryPtr e = new_entry();
  // Type and permissions share one mode word, and each setter masks its argument to its own part.
  // 04711 shows that the set-user-ID bit counts as a permission.
  kovo_entry_set_filetype(e.get(), KOVO_FILETYPE_DIR);
  kovo_entry_set_perm(e.get(), 0755);
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(KOVO_FILETYPE_DIR | 0755));
  // perm cannot change the type, filetype cannot change the permissions.
  kovo_entry_set_perm(e.get(), KOVO_FILETYPE_REG | 04711);
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(KOVO_FILETYPE_DIR | 04711));
  kovo_entry_set_filetype(e.get(), KOVO_FILETYPE_LNK | 0777);
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(KOVO_FILETYPE_LNK | 04711));
  EXPECT_EQ(kovo_entry_filetype(e.get()), static_cast<mode_t>(KOVO_FILETYPE_LNK));
  // set_mode replaces the whole word: 0755 carries no type bits, so the link type set before is
  // gone.
  kovo_entry_set_mode(e.get(), 0755);
  EXPECT_EQ(kovo_entry_filetype(e.get()), 0u);
}

TEST(EntryNumbers, IdsInodeAndLinks) {
  EntryPtr e = new_entry();
  // 4000000000 is above the largest signed 32-bit value, 2147483647, so an ID squeezed through a
  // 32-bit int would turn negative.
  kovo_entry_set_uid(e.get(), 4000000000u);
  kovo_entry_set_gid(e.get(), 65534);
  kovo_entry_set_nlink(e.get(), 7);
  // This inode number needs 33 bits. ino and ino64 are two views of one value, so setting either
  // changes what the other reads.
  kovo_entry_set_ino64(e.get(), INT64_C(0x123456789));
  EXPECT_EQ(kovo_entry_uid(e.get()), 4000000000u);
  EXPECT_EQ(kovo_entry_gid(e.get()), 65534u);
  EXPECT_EQ(kovo_entry_nlink(e.get()), 7u);
  EXPECT_EQ(kovo_entry_ino64(e.get()), INT64_C(0x123456789));
  EXPECT_EQ(kovo_entry_ino(e.get()), static_cast<ino_t>(0x123456789));
  kovo_entry_set_ino(e.get(), 42ul);
  EXPECT_EQ(kovo_entry_ino64(e.get()), 42);
}

TEST(EntryNumbers, DevicesCombinedOrBrokenDown) {
  // One device number's accessors, as dev and rdev must behave alike.
  struct Dev {
    const char *name;
    void (*set)(kovo_entry *, dev_t);
    void (*set_major)(kovo_entry *, dev_t);
    void (*set_minor)(kovo_entry *, dev_t);
    dev_t (*get)(const kovo_entry *);
    dev_t (*get_major)(const kovo_entry *);
    dev_t (*get_minor)(const kovo_entry *);
  };
  const Dev devs[] = {
      {"dev", kovo_entry_set_dev, kovo_entry_set_devmajor, kovo_entry_set_devminor, kovo_entry_dev,
       kovo_entry_devmajor, kovo_entry_devminor},
      {"rdev", kovo_entry_set_rdev, kovo_entry_set_rdevmajor, kovo_entry_set_rdevminor, kovo_entry_rdev,
       kovo_entry_rdevmajor, kovo_entry_rdevminor},
  };
  for (const Dev &d : devs) {
    SCOPED_TRACE(d.name);
    EntryPtr e = new_entry();
    d.set_major(e.get(), 8);
    EXPECT_EQ(d.get_major(e.get()), 8u);
    // The minor number has not been set yet and counts as 0 in the combined value.
    EXPECT_EQ(d.get(e.get()), makedev(8, 0));
    d.set_minor(e.get(), 1);
    EXPECT_EQ(d.get_minor(e.get()), 1u);
    EXPECT_EQ(d.get(e.get()), makedev(8, 1));

    // A major above 255 and a minor above 65535 check that the split does not assume 8-bit or
    // 16-bit halves.
    d.set(e.get(), makedev(259, 70000));
    EXPECT_EQ(d.get(e.get()), makedev(259, 70000));
    EXPECT_EQ(d.get_major(e.get()), 259u);
    EXPECT_EQ(d.get_minor(e.get()), 70000u);

    // Back to broken down: the other half keeps what it held.
    d.set_major(e.get(), 3);
    // The minor is the 1 set on its own earlier, not the 70000 of the combined value. Code that
    // moves from a combined number to halves must therefore set both.
    EXPECT_EQ(d.get(e.get()), makedev(3, 1));
  }
}

TEST(EntryStat, ViewIsCachedAndRefreshedAfterChanges) {
  EntryPtr e = new_entry();
  kovo_entry_set_size(e.get(), 10);
  const struct stat *const st = kovo_entry_stat(e.get());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->st_size, 10);
  // Compares addresses: with no change in between, the same struct is handed out again.
  EXPECT_EQ(kovo_entry_stat(e.get()), st);

  // The setter must mark the view stale, so that the next kovo_entry_stat call fills it again from
  // the fields.
  kovo_entry_set_size(e.get(), 20);
  EXPECT_EQ(kovo_entry_stat(e.get())->st_size, 20);

  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_REG | 0644);
  kovo_entry_set_uid(e.get(), 11);
  kovo_entry_set_gid(e.get(), 12);
  kovo_entry_set_nlink(e.get(), 3);
  kovo_entry_set_ino64(e.get(), 99);
  // The device is given in halves and rdev as one number, so the view has to build st_dev from its
  // parts and take st_rdev whole.
  kovo_entry_set_devmajor(e.get(), 8);
  kovo_entry_set_devminor(e.get(), 2);
  kovo_entry_set_rdev(e.get(), makedev(4, 5));
  kovo_entry_set_atime(e.get(), 100, 1);
  kovo_entry_set_mtime(e.get(), 200, 2);
  kovo_entry_set_ctime(e.get(), 300, 3);
  const struct stat *const s2 = kovo_entry_stat(e.get());
  EXPECT_EQ(s2->st_mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_EQ(s2->st_uid, 11u);
  EXPECT_EQ(s2->st_gid, 12u);
  EXPECT_EQ(s2->st_nlink, 3u);
  EXPECT_EQ(s2->st_ino, 99u);
  EXPECT_EQ(s2->st_dev, makedev(8, 2));
  EXPECT_EQ(s2->st_rdev, makedev(4, 5));
  EXPECT_EQ(s2->st_atim.tv_sec, 100);
  EXPECT_EQ(s2->st_atim.tv_nsec, 1);
  EXPECT_EQ(s2->st_mtim.tv_sec, 200);
  EXPECT_EQ(s2->st_mtim.tv_nsec, 2);
  EXPECT_EQ(s2->st_ctim.tv_sec, 300);
  EXPECT_EQ(s2->st_ctim.tv_nsec, 3);

  // An access ACL entry for the owner rewrites mode bits: the view
  // must notice.
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, 7, KOVO_ACL_USER_OBJ, -1, nullptr);
  // The owner entry grants 7, which replaces the owner digit of 0644 and gives 0744. Group and
  // other bits stay as they were.
  EXPECT_EQ(kovo_entry_stat(e.get())->st_mode, static_cast<mode_t>(S_IFREG | 0744));
}

TEST(EntryStat, CopyStatOfARealFileRoundTrips) {
  std::string path = kovo_test::temp_path("kovo_entry_statXXXXXX");
  // mkstemp writes the chosen name over the X's, so it needs the string's own writable buffer, and
  // path holds the real name afterwards.
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  // Results are only stored here and asserted after close and unlink, so a failing check does not
  // leave the file behind.
  const ssize_t written = write(fd, "hello", 5);
  close(fd);
  struct stat st;
  const int got = lstat(path.c_str(), &st);
  unlink(path.c_str());
  ASSERT_EQ(written, 5);
  ASSERT_EQ(got, 0);

  EntryPtr e = new_entry();
  kovo_entry_copy_stat(e.get(), &st);
  EXPECT_EQ(kovo_entry_size(e.get()), 5);
  EXPECT_NE(kovo_entry_size_is_set(e.get()), 0);
  EXPECT_NE(kovo_entry_mtime_is_set(e.get()), 0);
  EXPECT_NE(kovo_entry_atime_is_set(e.get()), 0);
  EXPECT_NE(kovo_entry_ctime_is_set(e.get()), 0);
  // struct stat on Linux has no birth time, so copying one must leave that field absent. The path
  // name is not part of it either.
  EXPECT_EQ(kovo_entry_birthtime_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_filetype(e.get()), static_cast<mode_t>(KOVO_FILETYPE_REG));
  EXPECT_EQ(kovo_entry_mtime_nsec(e.get()), st.st_mtim.tv_nsec);
  EXPECT_EQ(kovo_entry_pathname(e.get()), nullptr);

  // The way back: the view is built from the entry's fields, so a field lost by copy_stat or by
  // the view shows up as a difference from the lstat result.
  const struct stat *const v = kovo_entry_stat(e.get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->st_dev, st.st_dev);
  EXPECT_EQ(v->st_ino, st.st_ino);
  EXPECT_EQ(v->st_mode, st.st_mode);
  EXPECT_EQ(v->st_nlink, st.st_nlink);
  EXPECT_EQ(v->st_uid, st.st_uid);
  EXPECT_EQ(v->st_gid, st.st_gid);
  EXPECT_EQ(v->st_rdev, st.st_rdev);
  EXPECT_EQ(v->st_size, st.st_size);
  EXPECT_EQ(v->st_atim.tv_sec, st.st_atim.tv_sec);
  EXPECT_EQ(v->st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(v->st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(v->st_ctim.tv_nsec, st.st_ctim.tv_nsec);
}

TEST(EntryStrmode, Table) {
  struct Case {
    mode_t mode;
    // When true, the entry also gets a hard-link target before its mode text is read.
    bool hardlink;
    const char *want;
  };
  // The text has eleven characters: a type letter, nine permissions and a last place for the ACL
  // mark. Special bits show in lower case when the execute bit beneath is set and in upper case
  // when not, so 01777 ends in t and 01776 in T. The letter h appears only when the type is not a
  // known one: a regular file with a link target keeps its "-", while 0030000, none of the seven
  // types listed, gives h.
  const Case cases[] = {
      {0, false, "?--------- "},
      {0, true, "h--------- "},
      {KOVO_FILETYPE_REG | 0644, true, "-rw-r--r-- "},
      {KOVO_FILETYPE_DIR | 01777, false, "drwxrwxrwt "},
      {KOVO_FILETYPE_DIR | 01776, false, "drwxrwxrwT "},
      {KOVO_FILETYPE_REG | 04644, false, "-rwSr--r-- "},
      {KOVO_FILETYPE_REG | 06755, false, "-rwsr-sr-x "},
      {KOVO_FILETYPE_REG | 02640, false, "-rw-r-S--- "},
      {KOVO_FILETYPE_LNK | 0777, false, "lrwxrwxrwx "},
      {KOVO_FILETYPE_CHR | 0600, false, "crw------- "},
      {KOVO_FILETYPE_BLK | 0660, false, "brw-rw---- "},
      {KOVO_FILETYPE_FIFO | 0644, false, "prw-r--r-- "},
      {KOVO_FILETYPE_SOCK | 0755, false, "srwxr-xr-x "},
      {0030000 | 0700, true, "hrwx------ "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    EntryPtr e = new_entry();
    kovo_entry_set_mode(e.get(), c.mode);
    if (c.hardlink) kovo_entry_copy_hardlink(e.get(), "x");
    EXPECT_STREQ(kovo_entry_strmode(e.get()), c.want);
  }
}

// A default ACL entry leaves the last place blank; an access entry for a named user turns it into
// "+". The nine permission letters stay those of 0640 in both cases.
TEST(EntryStrmode, PlusMarksExtendedAccessAcl) {
  EntryPtr e = new_entry();
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_REG | 0640);
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_DEFAULT, 7, KOVO_ACL_USER, 5, "u");
  EXPECT_STREQ(kovo_entry_strmode(e.get()), "-rw-r----- ");
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, 4, KOVO_ACL_USER, 5, "u");
  EXPECT_STREQ(kovo_entry_strmode(e.get()), "-rw-r-----+");
}

TEST(EntryClone, IsADeepCopy) {
  NEED_LOCALE(l, "C.UTF-8");
  EntryPtr e = new_entry();
  // The names come from three kinds of source, wide here, bytes for uname and UTF-8 for gname, so
  // the clone must carry over whichever form the entry holds.
  kovo_entry_copy_pathname_w(e.get(), wide_name);
  kovo_entry_copy_uname(e.get(), "user");
  EXPECT_EQ(kovo_entry_update_gname_utf8(e.get(), "grp"), 1);
  kovo_entry_copy_symlink(e.get(), "sym");
  kovo_entry_copy_sourcepath(e.get(), "/src");
  EXPECT_EQ(kovo_entry_comment(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_update_comment_utf8(e.get(), "caf\xc3\xa9 note"), 1);
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_LNK | 0750);
  kovo_entry_set_size(e.get(), 77);
  kovo_entry_set_mtime(e.get(), 5, 6);
  kovo_entry_set_devmajor(e.get(), 9);
  kovo_entry_set_fflags(e.get(), 3, 4);
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_DEFAULT, 5, KOVO_ACL_GROUP_OBJ, -1, nullptr);
  kovo_entry_xattr_add_entry(e.get(), "a", "1", 1);
  kovo_entry_xattr_add_entry(e.get(), "b", "22", 2);
  // Makes the source build its stat view before cloning. The clone must later give a view of its
  // own with size 77, although the source has moved on to 1.
  ASSERT_NE(kovo_entry_stat(e.get()), nullptr);

  EntryPtr c(kovo_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  // Change the source afterwards: the clone must not follow.
  kovo_entry_copy_pathname(e.get(), "changed");
  kovo_entry_copy_symlink(e.get(), "changed");
  kovo_entry_acl_clear(e.get());
  kovo_entry_xattr_clear(e.get());
  kovo_entry_set_size(e.get(), 1);

  EXPECT_STREQ(kovo_entry_pathname(c.get()), utf8_name);
  EXPECT_EQ(W(kovo_entry_pathname_w(c.get())), wide_name);
  EXPECT_STREQ(kovo_entry_uname(c.get()), "user");
  EXPECT_EQ(W(kovo_entry_gname_w(c.get())), L"grp");
  EXPECT_STREQ(kovo_entry_symlink(c.get()), "sym");
  EXPECT_EQ(kovo_entry_hardlink(c.get()), nullptr);
  EXPECT_STREQ(kovo_entry_sourcepath(c.get()), "/src");
  EXPECT_STREQ(kovo_entry_comment(c.get()), "caf\xc3\xa9 note");
  EXPECT_EQ(kovo_entry_mode(c.get()), static_cast<mode_t>(KOVO_FILETYPE_LNK | 0750));
  EXPECT_EQ(kovo_entry_size(c.get()), 77);
  EXPECT_EQ(kovo_entry_mtime_nsec(c.get()), 6);
  EXPECT_EQ(kovo_entry_devmajor(c.get()), 9u);
  unsigned long set, clear;
  kovo_entry_fflags(c.get(), &set, &clear);
  EXPECT_EQ(set, 3u);
  EXPECT_EQ(clear, 4u);
  // The first three entries come from mode 0750: rwx, r-x and ---. Bob's entry has permission 6,
  // hence rw-, and the default group entry has 5, hence r-x. In this form neither his ID 1001 nor
  // a mark for default entries appears.
  EXPECT_EQ(W(kovo_entry_acl_text_w(c.get(), KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT)),
            L"user::rwx,group::r-x,other::---,user:bob:rw-,group::r-x");
  EXPECT_EQ(kovo_entry_stat(c.get())->st_size, 77);

  // Attributes come out of the clone in the reverse order of the
  // source: a was added first, so the source lists b first.
  ASSERT_EQ(kovo_entry_xattr_reset(c.get()), 2);
  const char *name;
  const void *value;
  size_t size;
  ASSERT_EQ(kovo_entry_xattr_next(c.get(), &name, &value, &size), KOVO_OK);
  EXPECT_STREQ(name, "a");
  EXPECT_EQ(std::string(static_cast<const char *>(value), size), "1");
  ASSERT_EQ(kovo_entry_xattr_next(c.get(), &name, &value, &size), KOVO_OK);
  EXPECT_STREQ(name, "b");
  // KOVO_WARN marks the end of the list; no third attribute exists.
  EXPECT_EQ(kovo_entry_xattr_next(c.get(), &name, &value, &size), KOVO_WARN);
}

// An empty name is a value and a missing one is not. A clone that tested only for length would
// turn "" into null, or null into "".
TEST(EntryClone, KeepsEmptyNamesApartFromMissingOnes) {
  EntryPtr e = new_entry();
  kovo_entry_copy_pathname(e.get(), "");
  kovo_entry_copy_uname(e.get(), "");
  EntryPtr c(kovo_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(kovo_entry_pathname(c.get()), "");
  EXPECT_STREQ(kovo_entry_uname(c.get()), "");
  EXPECT_EQ(kovo_entry_gname(c.get()), nullptr);
  EXPECT_EQ(kovo_entry_symlink(c.get()), nullptr);
}

TEST(EntryClear, ClearedEntryIsAsNew) {
  EntryPtr e = new_entry();
  kovo_entry_copy_pathname(e.get(), "p");
  kovo_entry_copy_hardlink(e.get(), "h");
  kovo_entry_set_size(e.get(), 3);
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_REG | 0600);
  kovo_entry_copy_fflags_text(e.get(), "nodump");
  kovo_entry_acl_add_entry(e.get(), KOVO_ACL_TYPE_ACCESS, 6, KOVO_ACL_USER, 1, "u");
  // Called only for its effect, so that the entry has already produced its ACL text when it is
  // cleared.
  kovo_entry_acl_text_w(e.get(), KOVO_ACL_TYPE_ACCESS);
  kovo_entry_xattr_add_entry(e.get(), "x", "y", 1);
  ASSERT_NE(kovo_entry_stat(e.get()), nullptr);

  // Clearing empties the entry in place and returns the same pointer. Given null, as checked
  // below, it returns null.
  EXPECT_EQ(kovo_entry_clear(e.get()), e.get());
  EXPECT_EQ(kovo_entry_pathname(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_hardlink(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_size_is_set(e.get()), 0);
  EXPECT_EQ(kovo_entry_mode(e.get()), 0u);
  EXPECT_EQ(kovo_entry_fflags_text(e.get()), nullptr);
  EXPECT_EQ(kovo_entry_acl_count(e.get(), KOVO_ACL_TYPE_ACCESS), 0);
  EXPECT_EQ(kovo_entry_xattr_count(e.get()), 0);
  EXPECT_STREQ(kovo_entry_strmode(e.get()), "?--------- ");
  EXPECT_EQ(kovo_entry_clear(nullptr), nullptr);

  // And it is usable again.
  kovo_entry_copy_pathname(e.get(), "again");
  EXPECT_STREQ(kovo_entry_pathname(e.get()), "again");
}

// A cleared entry keeps its texts' storage for the next fill: nothing of the
// old texts or lists may show through, in the entry or in a clone of it.
TEST(EntryClear, NothingOfTheLastFillShowsThrough) {
  EntryPtr e = new_entry();
  // The old path is much longer than the empty one set after the clear, so leftover characters
  // would be visible.
  kovo_entry_copy_pathname(e.get(), "old/long/path/name");
  // The result is not checked because it depends on the locale, which this test does not set.
  kovo_entry_update_uname_utf8(e.get(), "j\xc3\xbcrgen");
  kovo_entry_copy_symlink(e.get(), "target");
  kovo_entry_copy_sourcepath(e.get(), "/abs/old");
  // Reading the wide form makes the entry hold a converted text too, which must not survive the
  // clear.
  ASSERT_NE(kovo_entry_pathname_w(e.get()), nullptr);
  kovo_entry_set_mtime(e.get(), 5, 6);
  kovo_entry_set_uid(e.get(), 7);
  // Four bytes: Y, a, the written zero and the literal's own terminator.
  ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e.get(), "Ya\0", 4), KOVO_OK);
  ASSERT_EQ(kovo_entry_sparse_add_entry(e.get(), 0, 10), KOVO_OK);
  kovo_entry_set_fflags(e.get(), 1, 2);
  // Builds the view with uid 7. If the clear did not mark it stale, the st_uid check in the loop
  // below would still see 7.
  ASSERT_EQ(kovo_entry_stat(e.get())->st_uid, 7u);

  kovo_entry_clear(e.get());
  // Only the path is filled again, and with an empty text, so every other field must read as
  // absent.
  kovo_entry_copy_pathname(e.get(), "");
  // Cloned after the refill: a clone that copied kept storage without regard to presence would
  // bring the old texts back.
  EntryPtr c(kovo_entry_clone(e.get()));
  ASSERT_NE(c, nullptr);
  for (kovo_entry *x : {e.get(), c.get()}) {
    EXPECT_STREQ(kovo_entry_pathname(x), "");
    EXPECT_EQ(kovo_entry_uname(x), nullptr);
    EXPECT_EQ(kovo_entry_uname_w(x), nullptr);
    EXPECT_EQ(kovo_entry_symlink(x), nullptr);
    EXPECT_EQ(kovo_entry_sourcepath(x), nullptr);
    EXPECT_EQ(kovo_entry_mtime_is_set(x), 0);
    EXPECT_EQ(kovo_entry_uid(x), 0);
    size_t size = 99;
    EXPECT_EQ(kovo_entry_gnu_dumpdir(x, &size), nullptr);
    EXPECT_EQ(kovo_entry_sparse_count(x), 0);
    // The nonzero start values prove that kovo_entry_fflags writes both results, even when they
    // are zero.
    unsigned long set = 9, clear = 9;
    kovo_entry_fflags(x, &set, &clear);
    EXPECT_EQ(set + clear, 0u);
    EXPECT_EQ(kovo_entry_stat(x)->st_uid, 0u);
  }
  // A refilled field must convert afresh: the wide text has to come from "u" and not from the
  // earlier user name.
  kovo_entry_copy_uname(e.get(), "u");
  EXPECT_STREQ(kovo_entry_uname(e.get()), "u");
  const wchar_t *w = kovo_entry_uname_w(e.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"u");
}

} // namespace

// The GNU incremental list: an empty one is not none, a clone has its own
// copy, and a null list removes it.
TEST(EntryDumpdir, SetCloneAndRemove) {
  kovo_entry *e = kovo_entry_new();
  // The odd start value shows that the getter sets the size to 0 itself when there is no list.
  size_t size = 99;
  EXPECT_EQ(kovo_entry_gnu_dumpdir(e, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // An empty list and no list both report size 0; only the non-null pointer tells them apart.
  ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e, "", 0), KOVO_OK);
  EXPECT_NE(kovo_entry_gnu_dumpdir(e, &size), nullptr);
  EXPECT_EQ(size, 0u);
  // Zero bytes lie inside the list, so its length must travel with it. sizeof gives 7 here,
  // counting the literal's terminator, and the comparison below uses explicit lengths for the same
  // reason.
  const char list[] = "Ya\0Nb\0";
  ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e, list, sizeof list), KOVO_OK);
  kovo_entry *c = kovo_entry_clone(e);
  ASSERT_NE(c, nullptr);
  // The source loses its list after cloning, so what the clone returns must be its own copy.
  ASSERT_EQ(kovo_entry_set_gnu_dumpdir(e, nullptr, 0), KOVO_OK);
  EXPECT_EQ(kovo_entry_gnu_dumpdir(e, &size), nullptr);
  const void *got = kovo_entry_gnu_dumpdir(c, &size);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(got), size), std::string(list, sizeof list));
  kovo_entry_clear(c);
  EXPECT_EQ(kovo_entry_gnu_dumpdir(c, &size), nullptr);
  kovo_entry_free(c);
  kovo_entry_free(e);
}
