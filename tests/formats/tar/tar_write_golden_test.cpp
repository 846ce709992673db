// The tar writers' bytes, pinned: one set of entries covering every object
// type, long and non-ASCII names, big ids and devices, times out of the
// 32-bit range and with fractions, owners too long for ustar, file flags,
// ACLs, extended attributes, a sparse file and a GNU incremental directory,
// written in each tar dialect and compared byte for byte (with each
// header's status) against the archives kept under data/tar_write. A fast
// path in a writer that changes one byte of what it writes shows here.
// With KOVO_GOLDEN_OUT set to a directory the archives are written there
// instead, to renew the fixtures after a deliberate change of format.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/kovo_write_testlib.h"

namespace {

using kovo_test::Capture;
using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using Entry = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// One archive member. fill receives a freshly made entry, and data is handed to the writer after
// the header is accepted; empty data means no write call at all, whatever size fill announced.
struct Member {
  std::function<void(kovo_entry *)> fill;
  std::string data;
};

// Sets the fields the members have in common to constants, so the bytes owe nothing to the host.
// The fills call it first and then override what their case is about; called later, it would undo
// those settings.
void base(kovo_entry *e, const char *path, mode_t type, mode_t perm) {
  kovo_entry_copy_pathname(e, path);
  kovo_entry_set_filetype(e, type);
  kovo_entry_set_perm(e, perm);
  kovo_entry_set_uid(e, 1000);
  kovo_entry_set_gid(e, 100);
  kovo_entry_copy_uname(e, "builder");
  kovo_entry_copy_gname(e, "users");
  kovo_entry_set_mtime(e, 1700000000, 0);
  kovo_entry_set_dev(e, 2049);
  kovo_entry_set_ino64(e, 4242);
  kovo_entry_set_nlink(e, 1);
}

// The order is part of the pinned result: the members go into one archive one after another, so
// adding, moving or editing one shifts or changes bytes in the fixtures and calls for renewing
// them.
std::vector<Member> members() {
  const std::string mid(60, 'm');
  // 4 + 90 + 1 + 40 + 5 = 140 bytes: too long for ustar's 100-byte name, but a cut at the slash
  // after the a's leaves 94 bytes for the 155-byte prefix and 45 for the name.
  const std::string split_path = "top/" + std::string(90, 'a') + "/" + std::string(40, 'b') + "/file";
  // 301 bytes whose one slash helps nobody: the 180 bytes before it exceed the prefix field and
  // the 120 after it exceed the name field.
  const std::string unsplit_path = std::string(180, 'c') + "/" + std::string(120, 'd');
  const std::string long_target = "../" + std::string(130, 't');
  return {
      {[](kovo_entry *e) {
         base(e, "top", KOVO_FILETYPE_DIR, 0755);
         kovo_entry_set_nlink(e, 3);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/plain.txt", KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_size(e, 6);
       },
       "hello\n"},
      {[](kovo_entry *e) {
         base(e, "top/fraction", KOVO_FILETYPE_REG, 04755);
         kovo_entry_set_mtime(e, 1700000001, 123456789);
         kovo_entry_set_atime(e, 1700000002, 5);
         kovo_entry_set_ctime(e, 1700000003, 500000000);
         kovo_entry_set_birthtime(e, 1600000000, 1);
         kovo_entry_set_size(e, 3);
       },
       "abc"},
      {[](kovo_entry *e) {
         base(e, "top/link-to-plain", KOVO_FILETYPE_REG, 0644);
         kovo_entry_copy_hardlink(e, "top/plain.txt");
         kovo_entry_set_nlink(e, 2);
         // The size says 6 while the member supplies no data, so the fixtures also pin what each
         // dialect announces for a hard link.
         kovo_entry_set_size(e, 6);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/sym", KOVO_FILETYPE_LNK, 0777);
         kovo_entry_copy_symlink(e, "plain.txt");
       },
       ""},
      {[long_target](kovo_entry *e) {
         base(e, "top/longsym", KOVO_FILETYPE_LNK, 0777);
         kovo_entry_copy_symlink(e, long_target.c_str());
       },
       ""},
      {[](kovo_entry *e) { base(e, "top/fifo", KOVO_FILETYPE_FIFO, 0600); }, ""},
      {[](kovo_entry *e) {
         base(e, "top/null", KOVO_FILETYPE_CHR, 0666);
         kovo_entry_set_rdevmajor(e, 1);
         kovo_entry_set_rdevminor(e, 3);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/bigdev", KOVO_FILETYPE_BLK, 0660);
         // 300000 is 1111740 in octal, seven digits, one more than a six-digit device field holds.
         kovo_entry_set_rdevmajor(e, 300000);
         kovo_entry_set_rdevminor(e, 7);
       },
       ""},
      {[split_path](kovo_entry *e) {
         base(e, split_path.c_str(), KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_size(e, 1);
       },
       "s"},
      {[unsplit_path](kovo_entry *e) {
         base(e, unsplit_path.c_str(), KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_size(e, 2);
       },
       "uu"},
      {[](kovo_entry *e) {
         base(e, "top/na\xc3\xafve-\xc3\x9f.txt", KOVO_FILETYPE_REG, 0644);
         kovo_entry_copy_uname(e, "j\xc3\xbcrgen");
         kovo_entry_set_size(e, 1);
       },
       "n"},
      {[](kovo_entry *e) {
         // The byte 0xff cannot occur in UTF-8, so this name has no translation in the locale the
         // test sets.
         base(e, "top/bad-\xff-byte", KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_size(e, 0);
       },
       ""},
      {[mid](kovo_entry *e) {
         base(e, "top/owners", KOVO_FILETYPE_REG, 0640);
         // The uid exceeds 2097151, the largest value of seven octal digits. The gid below fits
         // seven digits but not six (262143), and the 61-byte user name overruns the 32-byte
         // field.
         kovo_entry_set_uid(e, 3000000);
         kovo_entry_set_gid(e, 2000000);
         kovo_entry_copy_uname(e, ("u" + mid).c_str());
         kovo_entry_copy_gname(e, "g");
         kovo_entry_set_size(e, 0);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/old", KOVO_FILETYPE_REG, 0644);
         // Seconds and nanoseconds add up, so this is 4.5 seconds before the epoch, not 5.5.
         kovo_entry_set_mtime(e, -5, 500000000);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/future", KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_mtime(e, 5000000000, 0);
       },
       ""},
      {[](kovo_entry *e) {
         base(e, "top/meta", KOVO_FILETYPE_REG, 0640);
         kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, KOVO_ACL_READ | KOVO_ACL_WRITE, KOVO_ACL_USER,
                                  1001, "alice");
         kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, KOVO_ACL_READ, KOVO_ACL_MASK, -1, nullptr);
         kovo_entry_xattr_add_entry(e, "user.comment", "a=b%c\n", 6);
         kovo_entry_xattr_add_entry(e, "user.empty", nullptr, 0);
         kovo_entry_copy_fflags_text(e, "nodump");
         kovo_entry_set_size(e, 4);
       },
       "meta"},
      {[](kovo_entry *e) {
         base(e, "top/sparse", KOVO_FILETYPE_REG, 0644);
         kovo_entry_set_size(e, 8192);
         // Two data regions, 3 bytes at 4096 and 2 at 6000. The five bytes of data match their
         // sum, not the size of 8192.
         kovo_entry_sparse_add_entry(e, 4096, 3);
         kovo_entry_sparse_add_entry(e, 6000, 2);
       },
       "xyzqq"},
      {[](kovo_entry *e) {
         base(e, "top/incr", KOVO_FILETYPE_DIR, 0755);
         // The list has NULs inside it and ends in an empty name, so its length of 7 is given
         // explicitly.
         kovo_entry_set_gnu_dumpdir(e, "Ya\0Nb\0\0", 7);
       },
       ""},
      {[](kovo_entry *e) { base(e, "./", KOVO_FILETYPE_DIR, 0700); }, ""},
  };
}

struct Dialect {
  const char *name;
  int (*set)(struct kovo *);
};

// Each name doubles as the stem of a fixture, so "paxr" is compared with paxr.tar; a new row needs
// a new fixture.
constexpr Dialect kDialects[] = {
    {"ustar", kovo_write_set_format_ustar},
    {"pax", kovo_write_set_format_pax},
    {"paxr", kovo_write_set_format_pax_restricted},
    {"gnu", kovo_write_set_format_gnutar},
    {"v7", kovo_write_set_format_v7tar},
};

// The archive, then one line per member: its header's status.
std::string write_all(const Dialect &d) {
  Writer a(kovo_write_new());
  Capture c;
  EXPECT_EQ(d.set(a.get()), KOVO_OK);
  // Fixed here so that the archive's length does not hang on the library's default blocking.
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), 512), KOVO_OK);
  EXPECT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
  std::ostringstream status;
  for (const Member &m : members()) {
    Entry e(kovo_entry_new());
    m.fill(e.get());
    const int r = kovo_write_header(a.get(), e.get());
    status << r << "\n";
    // The codes fall as severity rises: a header accepted with a warning still gets its data,
    // while one that failed outright gets none.
    if (r >= KOVO_WARN && !m.data.empty()) kovo_write_data(a.get(), m.data.data(), m.data.size());
  }
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The close has to come first, since it writes the end of the archive. A fixture therefore holds
  // text after its tar bytes: "--" and the status lines.
  return c.bytes + "--\n" + status.str();
}

TEST(TarWriteGolden, EveryDialectWritesThePinnedBytes) {
  // Set before anything is written, because translating the non-ASCII names depends on the locale.
  const char *const locale = std::setlocale(LC_ALL, "C.UTF-8");
  ASSERT_NE(locale, nullptr) << "the C.UTF-8 locale is missing (package libc-bin)";
  const char *const out = std::getenv("KOVO_GOLDEN_OUT");
  for (const Dialect &d : kDialects) {
    SCOPED_TRACE(d.name);
    const std::string got = write_all(d);
    const std::string file = std::string(d.name) + ".tar";
    // Renewing compares nothing, so a run with the variable set says nothing about the writers.
    // The directory must exist already.
    if (out != nullptr) {
      std::ofstream(std::string(out) + "/" + file, std::ios::binary) << got;
      continue;
    }
    std::ifstream in(std::string(KOVO_TEST_DATA) + "/tar_write/" + file, std::ios::binary);
    ASSERT_TRUE(in) << "fixture " << file << " missing";
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Equal sizes are a precondition of the loop below, which checks its index against got alone
    // while reading both strings.
    ASSERT_EQ(got.size(), want.size());
    size_t first = 0;
    while (first < got.size() && got[first] == want[first]) ++first;
    // Reports a position instead of dumping two binary strings. A first difference at byte 1000 is
    // block 1, offset 488, which leads straight to a header field.
    EXPECT_EQ(first, got.size()) << "first difference at byte " << first << " (block " << first / 512
                                 << ", offset " << first % 512 << ")";
  }
  std::setlocale(LC_ALL, "C");
}

} // namespace
