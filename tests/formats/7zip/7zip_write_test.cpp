// 7-Zip writer: the start header and the encoded header it points at; the
// same bytes on a seekable file, on memory and spooled for a client that
// cannot seek (and under a compression stage); the spool limit; options and
// their bad values; refusals; short and long data; and every archive tested
// and extracted by 7-Zip (each method, solid and not, names, modes, times,
// links, directories, empty files, threads).

#include "kovo.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_write_testlib.h"
#include "lib/kovo_zip_test.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using kovo_test::Capture;
using kovo_zip_test::crc;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// This is 2023-11-14 22:13:20 UTC. ListingAsWritten spells out this time, and those 60 and 120
// seconds later, in its expected strings, so they change together.
constexpr time_t kMtime = 1700000000;

// One entry, used twice: make() and write_items() turn it into archive input, and
// expect_extracts() compares the extracted tree with it. `path` is a borrowed pointer, so the
// string behind it has to outlive the Item.
struct Item {
  const char *path;
  unsigned type;
  mode_t perm;
  std::string data; // a link's target for a link
};

// A tree with every kind of entry the format holds.
std::vector<Item> sample_items() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  return {
      {"dir", KOVO_FILETYPE_DIR, 0755, ""},
      {"dir/private/", KOVO_FILETYPE_DIR, 0700, ""},
      {"dir/a.txt", KOVO_FILETYPE_REG, 0644, "hello 7z\n"},
      {"dir/empty", KOVO_FILETYPE_REG, 0600, ""},
      {"dir/text.txt", KOVO_FILETYPE_REG, 0444, text},
      {"dir/run.sh", KOVO_FILETYPE_REG, 0755, "#!/bin/sh\n"},
      {"dir/link", KOVO_FILETYPE_LNK, 0777, "a.txt"},
      {"dir/\xc3\xbcnic\xc3\xb6" "de \xe6\x97\xa5\xf0\x9f\x98\x80.txt", KOVO_FILETYPE_REG, 0644, "non-ASCII\n"},
  };
}

EntryPtr make(const Item &it) {
  // A regular file declares its data length as the size. A directory or a link declares 0, and a
  // link's content goes in through kovo_entry_copy_symlink() below.
  EntryPtr e(kovo_test::make_entry(it.path, it.type, it.perm, it.type == KOVO_FILETYPE_REG
                                                                     ? static_cast<int64_t>(it.data.size())
                                                                     : 0));
  kovo_entry_set_mtime(e.get(), kMtime, 123456700);
  if (it.type == KOVO_FILETYPE_LNK) kovo_entry_copy_symlink(e.get(), it.data.c_str());
  return e;
}

// Writes `items` on the open writer `a`.
void write_items(struct kovo *a, const std::vector<Item> &items) {
  for (const Item &it : items) {
    EntryPtr e = make(it);
    ASSERT_EQ(kovo_write_header(a, e.get()), KOVO_OK) << it.path << ": " << kovo_error_string(a);
    if (it.type == KOVO_FILETYPE_REG && !it.data.empty()) {
      ASSERT_EQ(kovo_write_data(a, it.data.data(), it.data.size()), static_cast<ssize_t>(it.data.size()));
    }
  }
}

// Returns the writer configured but not opened, so a caller can still add a compression stage or
// change the blocking first. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
Writer new_writer(const char *options = nullptr) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format_7zip(a.get()), KOVO_OK);
  if (options != nullptr) {
    EXPECT_EQ(kovo_write_set_format_options(a.get(), options), KOVO_OK) << options;
  }
  return a;
}

// The archive written to memory (a seekable client).
std::string to_memory(const std::vector<Item> &items, const char *options = nullptr) {
  Writer a = new_writer(options);
  // 64 MiB, allocated on the first call and reused by later ones. The result is copied out below
  // because the next call overwrites the buffer, and tests compare the results of two calls.
  static std::vector<char> buf(64 << 20);
  size_t used = 0;
  EXPECT_EQ(kovo_write_open_memory(a.get(), buf.data(), buf.size(), &used), KOVO_OK);
  write_items(a.get(), items);
  // `used` is read only after the close: the header is written there, and the archive is not whole
  // before it.
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK) << kovo_error_string(a.get());
  return std::string(buf.data(), used);
}

// The archive written to a client that cannot seek: spooled.
std::string to_capture(const std::vector<Item> &items, const char *options = nullptr) {
  Writer a = new_writer(options);
  Capture c;
  EXPECT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
  write_items(a.get(), items);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK) << kovo_error_string(a.get());
  return c.bytes;
}

// Little-endian, folded from the highest byte down: 01 02 00 00 gives 0x0201. The caller makes
// sure that at + 4 stays within `s`. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended.
uint32_t u32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}
// The low word comes first. The high word is widened before the shift, as shifting a 32-bit value
// by 32 is undefined.
uint64_t u64(const std::string &s, size_t at) { return u32(s, at) | static_cast<uint64_t>(u32(s, at + 4)) << 32; }

// `7z t`: true when 7-Zip found everything in order.
bool seven_tests(const std::string &bytes, std::string *out) {
  if (!kovo_test::have_peer("7z")) return false;
  kovo_test::TempDir d;
  kovo_test::write_file(d / "a.7z", bytes);
  int st = 0;
  *out = kovo_test::run("7z t -bd " + d / "a.7z" + " 2>&1", &st);
  // The exit status and the text both have to agree. `out` also holds stderr, so a failing check
  // can print what 7-Zip complained about.
  return st == 0 && out->find("Everything is Ok") != std::string::npos;
}

// The technical listing, with one "Key = value" line per property. TZ=UTC makes the times
// independent of the machine's zone. Without 7z the result is an empty string.
std::string seven_slt(const std::string &bytes) {
  if (!kovo_test::have_peer("7z")) return "";
  kovo_test::TempDir d;
  kovo_test::write_file(d / "a.7z", bytes);
  return kovo_test::run("TZ=UTC 7z l -slt " + d / "a.7z" + " 2>&1");
}

// Extracts with `7z x` and checks every item: type, mode, data or target.
void expect_extracts(const std::string &bytes, const std::vector<Item> &items) {
  if (!kovo_test::have_peer("7z")) return;
  kovo_test::TempDir d;
  kovo_test::write_file(d / "a.7z", bytes);
  int st = 0;
  const std::string out = kovo_test::run("cd " + d.path + " && mkdir x && 7z x -bd -ox a.7z 2>&1", &st);
  ASSERT_EQ(st, 0) << out;
  for (const Item &it : items) {
    SCOPED_TRACE(it.path);
    std::string p = d / "x/" + it.path;
    struct stat s;
    // lstat, not stat: a link has to be seen as a link and not as the file it points to.
    ASSERT_EQ(lstat(p.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & S_IFMT, it.type);
    if (it.type == KOVO_FILETYPE_LNK) {
      // readlink writes no terminating NUL; the zeroed array with one byte held back supplies it.
      char target[256] = {};
      ASSERT_GT(readlink(p.c_str(), target, sizeof target - 1), 0);
      EXPECT_EQ(std::string(target), it.data);
      continue;
    }
    EXPECT_EQ(s.st_mode & 07777, it.perm);
    if (it.type == KOVO_FILETYPE_REG) {
      EXPECT_EQ(kovo_test::read_file(p), it.data);
      EXPECT_EQ(s.st_mtime, kMtime);
    }
  }
}

} // namespace

TEST(SevenZipWriter, EmptyArchiveIsTheStartHeaderAlone) {
  const std::string b = to_memory({});
  // These are 8 bytes of signature and version, a 4-byte CRC, and the 20 bytes it covers: the next
  // header's offset (8), size (8) and CRC (4).
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b.substr(0, 8), std::string("7z\xbc\xaf\x27\x1c\x00\x04", 8));
  EXPECT_EQ(u32(b, 8), crc(b.substr(12, 20)));
  EXPECT_EQ(b.substr(12), std::string(20, '\0'));
  std::string out;
  EXPECT_TRUE(seven_tests(b, &out)) << out;
}

TEST(SevenZipWriter, StartHeaderPointsAtTheEncodedHeader) {
  const std::string b = to_memory(sample_items());
  ASSERT_GT(b.size(), 32u);
  EXPECT_EQ(u32(b, 8), crc(b.substr(12, 20)));
  // The offset counts from the end of the 32-byte start header, not from the start of the archive,
  // hence the 32 added below.
  const uint64_t offset = u64(b, 12), size = u64(b, 20);
  // Nothing may follow the header. The ASSERT also keeps substr() below from throwing on an offset
  // past the end.
  ASSERT_EQ(32 + offset + size, b.size());
  const std::string next = b.substr(32 + offset);
  EXPECT_EQ(u32(b, 28), crc(next));
  EXPECT_EQ(next[0], 0x17); // the header is packed, this describes it
  std::string out;
  EXPECT_TRUE(seven_tests(b, &out)) << out;
}

// The start header is patched on a seekable output and written first from
// a spool otherwise; the archive is the same.
TEST(SevenZipWriter, SameBytesOnFileMemoryAndSpool) {
  const std::vector<Item> items = sample_items();
  const std::string memory = to_memory(items);
  EXPECT_EQ(to_capture(items), memory);

  kovo_test::TempDir d;
  {
    Writer a = new_writer();
    ASSERT_EQ(kovo_write_open_filename(a.get(), (d / "f.7z").c_str()), KOVO_OK);
    write_items(a.get(), items);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
  EXPECT_EQ(kovo_test::read_file(d / "f.7z"), memory);
  // A descriptor already past some bytes: offsets count from there.
  {
    const int fd = open((d / "g.7z").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Leaves the descriptor at offset 6, so patching the start header has to go back to byte 6;
    // going back to 0 would overwrite the prefix.
    ASSERT_EQ(write(fd, "prefix", 6), 6);
    Writer a = new_writer();
    ASSERT_EQ(kovo_write_open_fd(a.get(), fd), KOVO_OK);
    write_items(a.get(), items);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    close(fd);
  }
  EXPECT_EQ(kovo_test::read_file(d / "g.7z"), "prefix" + memory);
  // Opened for appending, the descriptor cannot be patched: spooled.
  {
    kovo_test::write_file(d / "h.7z", "prefix");
    // With O_APPEND the system puts each write at the end of the file, whatever seek came before
    // it.
    const int fd = open((d / "h.7z").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    Writer a = new_writer();
    ASSERT_EQ(kovo_write_open_fd(a.get(), fd), KOVO_OK);
    write_items(a.get(), items);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    close(fd);
  }
  EXPECT_EQ(kovo_test::read_file(d / "h.7z"), "prefix" + memory);
  // Under a compression stage the output is spooled, then compressed.
  {
    Writer a = new_writer();
    ASSERT_EQ(kovo_write_set_compression_gzip(a.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_open_filename(a.get(), (d / "z.7z.gz").c_str()), KOVO_OK);
    write_items(a.get(), items);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
  if (kovo_test::have_peer("gzip")) {
    EXPECT_EQ(kovo_test::run("gzip -dc " + d / "z.7z.gz"), memory);
  }
}

TEST(SevenZipWriter, SpoolLimitFailsClearly) {
  // 1k is 1024 bytes. The copy method stores data unchanged, which makes the count predictable:
  // 1000 bytes fit, and the next 100 bring it to 1100, over the limit.
  Writer a = new_writer("compression=copy,spool-max=1k");
  Capture c;
  ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
  EntryPtr small = make({"small", KOVO_FILETYPE_REG, 0644, std::string(1000, 'x')});
  ASSERT_EQ(kovo_write_header(a.get(), small.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_data(a.get(), std::string(1000, 'x').data(), 1000), 1000);
  EntryPtr big = make({"big", KOVO_FILETYPE_REG, 0644, std::string(100, 'y')});
  ASSERT_EQ(kovo_write_header(a.get(), big.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_data(a.get(), std::string(100, 'y').data(), 100), KOVO_FATAL);
  const std::string message = kovo_error_string(a.get());
  EXPECT_NE(message.find("7zip:spool-max"), std::string::npos) << message;
  EXPECT_NE(message.find("1024 bytes"), std::string::npos) << message;
  // Every later call fails with it, and nothing reaches the client.
  EntryPtr more = make({"more", KOVO_FILETYPE_REG, 0644, "z"});
  EXPECT_EQ(kovo_write_header(a.get(), more.get()), KOVO_FATAL);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FATAL);
  EXPECT_EQ(std::string(kovo_error_string(a.get())), message);
  EXPECT_TRUE(c.bytes.empty());
}

// Each row sets one option string and checks the result code and, where `named` is set, that the
// message names the option. 99999999999999999999 does not fit 64 bits as written, while 20000000t
// fits until it is scaled: 20000000 * 2^40 is about 2.2e19, above 2^64 (about 1.8e19). An unknown
// option is a warning, not an error.
TEST(SevenZipWriter, Options) {
  struct Case {
    const char *option;
    int result;
    const char *named; // in the message; null: none expected
  } const cases[] = {
      {"compression=lzma2", KOVO_OK, nullptr},
      {"compression=store", KOVO_OK, nullptr},
      {"compression-level=0", KOVO_OK, nullptr},
      {"solid=off", KOVO_OK, nullptr},
      {"!solid", KOVO_OK, nullptr},
      {"spool-max=16m", KOVO_OK, nullptr},
      {"spool-max=0", KOVO_OK, nullptr},
      {"threads=0", KOVO_OK, nullptr},
      {"compression=zip", KOVO_FATAL, "7zip:compression"},
      {"compression-level=10", KOVO_FATAL, "7zip:compression-level"},
      {"compression-level=-1", KOVO_FATAL, "7zip:compression-level"},
      {"solid=maybe", KOVO_FATAL, "7zip:solid"},
      {"spool-max=12q", KOVO_FATAL, "7zip:spool-max"},
      {"spool-max=99999999999999999999", KOVO_FATAL, "7zip:spool-max"},
      {"spool-max=20000000t", KOVO_FATAL, "7zip:spool-max"},
      {"threads=many", KOVO_FATAL, "7zip:threads"},
      {"threads=1025", KOVO_FATAL, "7zip:threads"},
      {"colour=blue", KOVO_WARN, "colour"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    // Made here and not by new_writer(), which expects its options to be accepted. A new writer
    // per row keeps one row's error from reaching the next.
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_7zip(a.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_set_format_options(a.get(), c.option), c.result);
    if (c.named != nullptr) {
      EXPECT_NE(std::strstr(kovo_error_string(a.get()), c.named), nullptr);
    }
  }
  // Through the front ends' module prefix.
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_write_set_format_by_name(a.get(), "7zip"), KOVO_OK);
  EXPECT_EQ(kovo_write_set_options(a.get(), "7zip:solid=off,7zip:compression=bzip2"), KOVO_OK);
  EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_7ZIP);
}

// A refused entry costs only itself: KOVO_FAILED, unlike KOVO_FATAL, leaves the writer usable, as
// the entries stored afterwards and the successful close show.
TEST(SevenZipWriter, RefusesOtherTypesAndKeepsGoing) {
  Writer a = new_writer();
  static char buf[1 << 16];
  size_t used = 0;
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf, sizeof buf, &used), KOVO_OK);
  for (unsigned type : {KOVO_FILETYPE_FIFO, KOVO_FILETYPE_CHR, KOVO_FILETYPE_BLK, KOVO_FILETYPE_SOCK}) {
    EntryPtr e(kovo_test::make_entry("special", type, 0644));
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_FAILED);
    EXPECT_STREQ(kovo_error_string(a.get()), "Filetype not supported");
  }
  EntryPtr unnamed(kovo_test::make_entry("", KOVO_FILETYPE_REG, 0644));
  EXPECT_EQ(kovo_write_header(a.get(), unnamed.get()), KOVO_FAILED);
  // A hard link without its data would come out empty: said so.
  EntryPtr hard(kovo_test::make_entry("hard", KOVO_FILETYPE_REG, 0644, 0));
  kovo_entry_copy_hardlink(hard.get(), "a");
  // KOVO_WARN still stores the entry, so "hard" has to show up in the listing below.
  EXPECT_EQ(kovo_write_header(a.get(), hard.get()), KOVO_WARN);
  EXPECT_NE(std::strstr(kovo_error_string(a.get()), "hard links"), nullptr);
  write_items(a.get(), {{"a", KOVO_FILETYPE_REG, 0644, "data\n"}});
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string slt = seven_slt(std::string(buf, used));
  EXPECT_NE(slt.find("Path = a\n"), std::string::npos) << slt;
  EXPECT_NE(slt.find("Path = hard\n"), std::string::npos) << slt;
  EXPECT_EQ(slt.find("special"), std::string::npos) << slt;
}

// Declared data not written is zeros; data past the declared size is not
// taken.
TEST(SevenZipWriter, ShortAndLongData) {
  Writer a = new_writer();
  static char buf[1 << 16];
  size_t used = 0;
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf, sizeof buf, &used), KOVO_OK);
  // Declares 10 bytes and gets 4. The next header finishes this entry, so the 6 missing zeros have
  // to be in place before "long" begins.
  EntryPtr shortfile(kovo_test::make_entry("short", KOVO_FILETYPE_REG, 0644, 10));
  ASSERT_EQ(kovo_write_header(a.get(), shortfile.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_data(a.get(), "abcd", 4), 4);
  EntryPtr longfile(kovo_test::make_entry("long", KOVO_FILETYPE_REG, 0644, 3));
  ASSERT_EQ(kovo_write_header(a.get(), longfile.get()), KOVO_OK);
  // The return value counts the bytes taken, here 3 of 6. Once the declared size is reached, a
  // further call gives 0 and not an error.
  EXPECT_EQ(kovo_write_data(a.get(), "xyz123", 6), 3);
  EXPECT_EQ(kovo_write_data(a.get(), "4", 1), 0);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::vector<Item> want = {{"short", KOVO_FILETYPE_REG, 0644, std::string("abcd\0\0\0\0\0\0", 10)},
                                  {"long", KOVO_FILETYPE_REG, 0644, "xyz"}};
  const std::string bytes(buf, used);
  std::string out;
  EXPECT_TRUE(seven_tests(bytes, &out)) << out;
  if (!kovo_test::have_peer("7z")) return;
  kovo_test::TempDir d;
  kovo_test::write_file(d / "a.7z", bytes);
  kovo_test::run("cd " + d.path + " && 7z x -bd -ox a.7z >/dev/null 2>&1");
  for (const Item &it : want) EXPECT_EQ(kovo_test::read_file(d / "x/" + it.path), it.data) << it.path;
}

// Every method, solid and not: 7-Zip tests, lists and extracts it.
TEST(SevenZipWriter, EveryMethodThrough7Zip) {
  const std::vector<Item> items = sample_items();
  struct Case {
    const char *method;
    // The start of 7-Zip's Method value. The colon in "LZMA:" matters, as "LZMA" alone would also
    // match "LZMA2".
    const char *shown;
  } const cases[] = {
      {"lzma2", "LZMA2"}, {"lzma", "LZMA:"}, {"bzip2", "BZip2"}, {"deflate", "Deflate"}, {"copy", "Copy"},
  };
  for (const Case &c : cases) {
    for (const char *solid : {"on", "off"}) {
      SCOPED_TRACE(std::string(c.method) + " solid=" + solid);
      const std::string options = std::string("compression=") + c.method + ",solid=" + solid;
      const std::string b = to_capture(items, options.c_str());
      std::string out;
      EXPECT_TRUE(seven_tests(b, &out)) << out;
      const std::string slt = seven_slt(b);
      EXPECT_NE(slt.find("Method = " + std::string(c.shown)), std::string::npos) << slt;
      // Five files have data: one block, or one each.
      const bool solid_on = std::strcmp(solid, "on") == 0;
      // The five are a.txt, text.txt, run.sh, the link, whose target is stored as data, and the
      // file with the non-ASCII name. The empty file and the directories take no block. Another
      // item with data in sample_items() changes this number.
      EXPECT_NE(slt.find(solid_on ? "Blocks = 1\n" : "Blocks = 5\n"), std::string::npos) << slt;
      expect_extracts(b, items);
    }
  }
}

// What 7-Zip lists: attributes with the Unix mode, times to 100 ns, sizes
// and CRCs, empty files and directories without data.
TEST(SevenZipWriter, ListingAsWritten) {
  Writer a = new_writer();
  static char buf[1 << 16];
  size_t used = 0;
  ASSERT_EQ(kovo_write_open_memory(a.get(), buf, sizeof buf, &used), KOVO_OK);
  EntryPtr f(kovo_test::make_entry("f.txt", KOVO_FILETYPE_REG, 0444, 6));
  // The time is cut to 100 ns units, not rounded: .123456789 is listed as .1234567, where rounding
  // would give .1234568.
  kovo_entry_set_mtime(f.get(), kMtime, 123456789);
  kovo_entry_set_atime(f.get(), kMtime + 60, 0);
  kovo_entry_set_birthtime(f.get(), kMtime + 120, 0);
  // The change time has no place in 7z.
  kovo_entry_set_ctime(f.get(), kMtime + 500, 0);
  ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_data(a.get(), "hello\n", 6), 6);
  EntryPtr d(kovo_test::make_entry("d/", KOVO_FILETYPE_DIR, 0700));
  kovo_entry_unset_mtime(d.get());
  ASSERT_EQ(kovo_write_header(a.get(), d.get()), KOVO_OK);
  EntryPtr e(kovo_test::make_entry("d/empty", KOVO_FILETYPE_REG, 0644, 0));
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  EntryPtr l(kovo_test::make_entry("d/l", KOVO_FILETYPE_LNK, 0777));
  kovo_entry_copy_symlink(l.get(), "../f.txt");
  ASSERT_EQ(kovo_write_header(a.get(), l.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string slt = seven_slt(std::string(buf, used));
  // Each string is searched for on its own; the two-line ones tie a size to its path. Mode 0444
  // has no write bit, which shows as the R attribute. "d/" is listed without its slash, and the
  // link's size is the 8 characters of "../f.txt".
  const char *const want[] = {
      "Path = f.txt\nSize = 6\n",
      "Modified = 2023-11-14 22:13:20.1234567",
      "Accessed = 2023-11-14 22:14:20",
      "Created = 2023-11-14 22:15:20",
      "Attributes = RA -r--r--r--",
      "CRC = 363A3020",
      "Path = d\nSize = 0\n",
      "Attributes = D drwx------",
      "Path = d/empty\nSize = 0\n",
      "Attributes = A -rw-r--r--",
      "Path = d/l\nSize = 8\n",
      "Attributes = A lrwxrwxrwx",
  };
  for (const char *w : want) EXPECT_NE(slt.find(w), std::string::npos) << w << "\n" << slt;
}

// Several threads give the same bytes, whatever their number.
TEST(SevenZipWriter, ThreadsGiveTheSameBytes) {
  std::string data;
  // A linear congruential generator with a fixed seed. Unsigned overflow wraps, so the text is the
  // same on every run. First step: x = 1103527590, x >> 16 = 16838, and 16838 % 5000 = 1838
  // appends "word1838 ".
  uint32_t x = 1;
  while (data.size() < (7u << 20)) {
    x = x * 1103515245u + 12345u;
    data += "word" + std::to_string((x >> 16) % 5000) + ' ';
  }
  const std::vector<Item> items = {{"big.txt", KOVO_FILETYPE_REG, 0644, data}};
  const std::string two = to_memory(items, "compression-level=1,threads=2");
  EXPECT_EQ(to_memory(items, "compression-level=1,threads=3"), two);
  std::string out;
  EXPECT_TRUE(seven_tests(two, &out)) << out;
  expect_extracts(two, items);
}

// Many entries: the header grows with them, and 7-Zip finds them all.
TEST(SevenZipWriter, ManySmallFiles) {
  std::vector<Item> items;
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("many/f" + std::to_string(i));
  // Runs only once `names` is complete, because the Items borrow its c_str() pointers. Growing the
  // vector would move its strings, and short ones like "many/f0" may keep their characters inside
  // the moved object.
  for (const std::string &n : names) items.push_back({n.c_str(), KOVO_FILETYPE_REG, 0644, n + "\n"});
  const std::string b = to_capture(items);
  std::string out;
  ASSERT_TRUE(seven_tests(b, &out)) << out;
  // No entry for the directory "many" is written, so the count is of files alone and 7-Zip creates
  // the directory itself when it extracts.
  EXPECT_NE(out.find("Files: 3000"), std::string::npos) << out;
  expect_extracts(b, items);
}

TEST(SevenZipWriter, ClientFailuresAreFatal) {
  // Unblocked, every write reaches the client: the start header, the
  // spooled data, the header.
  for (size_t fail : {size_t{0}, size_t{32}, size_t{40}, size_t{45}}) {
    SCOPED_TRACE(fail);
    Writer a = new_writer();
    // The limits follow that order: 0 is the front of the 32-byte start header, 32 the first byte
    // behind it, and 40 and 45 lie further on.
    ASSERT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
    Capture c;
    c.fail_after = fail;
    ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
    EntryPtr e = make({"name", KOVO_FILETYPE_REG, 0644, "12345678"});
    // Which call reports the failure is left open: the first result other than KOVO_OK is kept,
    // and a data count other than 8 is treated as fatal.
    int r = kovo_write_header(a.get(), e.get());
    if (r == KOVO_OK) r = kovo_write_data(a.get(), "12345678", 8) == 8 ? KOVO_OK : KOVO_FATAL;
    if (r == KOVO_OK) r = kovo_write_close(a.get());
    EXPECT_EQ(r, KOVO_FATAL);
  }
  // A memory buffer too small for the archive.
  Writer a = new_writer();
  // The start header takes 32 of the 40 bytes, which leaves 8 for the data and the header
  // together. The calls before the close still succeed; the lack of room shows only at the close.
  char small[40];
  size_t used = 0;
  ASSERT_EQ(kovo_write_open_memory(a.get(), small, sizeof small, &used), KOVO_OK);
  EntryPtr e = make({"name", KOVO_FILETYPE_REG, 0644, "12345678"});
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  ASSERT_EQ(kovo_write_data(a.get(), "12345678", 8), 8);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a.get()), "Buffer exhausted");
}
