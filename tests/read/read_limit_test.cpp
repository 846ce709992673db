// Budgets for untrusted input: every limit on a crafted archive of each
// family it applies to. The archives come from the library's writers, from
// peers (binutils ar, genisoimage, the xar generator of the tests) or are
// written out byte by byte; what an unlimited read reports (entries, the
// longest path, the largest entry...) is the value that must pass, and one
// less must fail with KOVO_FATAL, KOVO_ERRNO_LIMIT and the limit's message.
#include "kovo.h"
#include "lib/kovo_iso_test.h"
#include "lib/kovo_write_testlib.h"
#include "lib/kovo_zip_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using kovo_test::have_peer;
using kovo_test::run;

// One member to write.
struct Item {
  std::string path;
  std::string data;
  std::string symlink = {}; // a symbolic link when not empty
  std::vector<std::pair<std::string, std::string>> xattrs = {};
};

std::vector<Item> sample() {
  return {
      {"dir/", "", "", {}},
      {"dir/a-rather-long-file-name.txt", std::string(3000, 'a'), "", {}},
      {"dir/b", "hello\n", "", {}},
      {"dir/link", "", "a-rather-long-file-name.txt", {}},
  };
}

// The archive the library writes for `items` in `format`, compressed with
// `filter` when given.
std::string write_archive(const char *format, const std::vector<Item> &items, const char *filter = nullptr,
                          const char *options = nullptr) {
  struct kovo *w = kovo_write_new();
  EXPECT_EQ(KOVO_OK, kovo_write_set_format_by_name(w, format)) << kovo_error_string(w);
  if (filter != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_write_set_compression_by_name(w, filter)) << kovo_error_string(w);
  }
  if (options != nullptr) {
    EXPECT_EQ(KOVO_OK, kovo_write_set_options(w, options)) << kovo_error_string(w);
  }
  std::string out(64 << 20, '\0');
  size_t used = 0;
  EXPECT_EQ(KOVO_OK, kovo_write_open_memory(w, out.data(), out.size(), &used)) << kovo_error_string(w);
  for (const Item &it : items) {
    kovo_entry *e = kovo_entry_new();
    const bool dir = !it.path.empty() && it.path.back() == '/';
    kovo_entry_copy_pathname(e, dir ? it.path.substr(0, it.path.size() - 1).c_str() : it.path.c_str());
    kovo_entry_set_mtime(e, 1234567890, 0);
    if (dir) {
      kovo_entry_set_mode(e, S_IFDIR | 0755);
      kovo_entry_set_size(e, 0);
    } else if (!it.symlink.empty()) {
      kovo_entry_set_mode(e, S_IFLNK | 0777);
      kovo_entry_copy_symlink(e, it.symlink.c_str());
      kovo_entry_set_size(e, 0);
    } else {
      kovo_entry_set_mode(e, S_IFREG | 0644);
      kovo_entry_set_size(e, static_cast<int64_t>(it.data.size()));
    }
    for (const auto &[k, v] : it.xattrs) kovo_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
    EXPECT_GE(kovo_write_header(w, e), KOVO_WARN) << kovo_error_string(w);
    if (!it.data.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(it.data.size()), kovo_write_data(w, it.data.data(), it.data.size()));
    }
    kovo_entry_free(e);
  }
  EXPECT_EQ(KOVO_OK, kovo_write_close(w)) << kovo_error_string(w);
  kovo_write_finish(w);
  out.resize(used);
  return out;
}

// What a read saw.
struct Outcome {
  int status = KOVO_OK; // KOVO_EOF when the archive was read to its end
  int err = 0;
  std::string message;
  int64_t entries = 0;
  int64_t longest_path = 0;
  int64_t longest_link = 0;
  int64_t largest = 0; // header size or data delivered, whichever is larger
  int64_t data = 0;    // bytes kovo_read_data delivered in all
};

using Limits = std::vector<std::pair<int, int64_t>>;

Outcome read_archive(const std::string &bytes, const Limits &limits, bool data = true) {
  Outcome o;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_all(a);
  kovo_read_support_compression_all(a);
  for (const auto &[l, v] : limits) EXPECT_EQ(KOVO_OK, kovo_read_set_limit(a, l, v));
  int r = kovo_read_open_memory2(a, bytes.data(), bytes.size(), 10240);
  std::string buf(65536, '\0');
  while (r == KOVO_OK) {
    struct kovo_entry *e = nullptr;
    r = kovo_read_next_header(a, &e);
    if (r == KOVO_WARN) r = KOVO_OK;
    if (r != KOVO_OK) break;
    ++o.entries;
    const char *p = kovo_entry_pathname(e);
    const char *s = kovo_entry_symlink(e);
    const char *h = kovo_entry_hardlink(e);
    o.longest_path = std::max<int64_t>(o.longest_path, p != nullptr ? std::strlen(p) : 0);
    o.longest_link = std::max<int64_t>(o.longest_link, s != nullptr ? std::strlen(s) : 0);
    o.longest_link = std::max<int64_t>(o.longest_link, h != nullptr ? std::strlen(h) : 0);
    if (kovo_entry_size_is_set(e)) o.largest = std::max(o.largest, kovo_entry_size(e));
    if (!data) continue;
    int64_t got = 0;
    ssize_t n;
    while ((n = kovo_read_data(a, buf.data(), buf.size())) > 0) got += n;
    o.largest = std::max(o.largest, got);
    o.data += got;
    if (n < 0) r = static_cast<int>(n);
  }
  o.status = r;
  o.err = kovo_errno(a);
  o.message = kovo_error_string(a) != nullptr ? kovo_error_string(a) : "";
  kovo_read_finish(a);
  return o;
}

// The value `limit` was measured at passes; one less fails with `message`.
void expect_boundary(const std::string &bytes, int limit, int64_t at, const std::string &message,
                     bool data = true) {
  const Outcome pass = read_archive(bytes, {{limit, at}}, data);
  EXPECT_EQ(KOVO_EOF, pass.status) << "at the limit of " << at << ": " << pass.message;
  const Outcome fail = read_archive(bytes, {{limit, at - 1}}, data);
  EXPECT_EQ(KOVO_FATAL, fail.status);
  EXPECT_EQ(KOVO_ERRNO_LIMIT, fail.err);
  EXPECT_EQ(message, fail.message);
}

// ---- the families ----

std::string ar_archive(const kovo_test::TempDir &t) {
  if (!have_peer("ar")) return {};
  kovo_test::write_file(t / "a-member-name-longer-than-sixteen.o", std::string(2000, 'x'));
  kovo_test::write_file(t / "b.o", "short");
  run("cd " + t.path + " && ar rc lib.a a-member-name-longer-than-sixteen.o b.o");
  return kovo_test::read_file((t / "lib.a"));
}

std::string iso_archive(const kovo_test::TempDir &t) {
  if (!have_peer("genisoimage")) return {};
  std::filesystem::create_directories((t / "tree/dir"));
  kovo_test::write_file(t / "tree/dir/a-rather-long-file-name.txt", std::string(3000, 'a'));
  kovo_test::write_file(t / "tree/dir/b", "hello\n");
  std::filesystem::create_symlink("a-rather-long-file-name.txt", (t / "tree/dir/link"));
  run("genisoimage -quiet -R -o " + (t / "x.iso") + " " + (t / "tree") + " 2>/dev/null");
  return kovo_test::read_file((t / "x.iso"));
}

std::string xar_archive(const kovo_test::TempDir &t, const std::string &spec) {
  const std::string gen =
      (std::filesystem::path(KOVO_TEST_DATA).parent_path() / "lib" / "xargen.py").string();
  kovo_test::write_file(t / "spec.json", spec);
  run("python3 " + gen + " " + (t / "spec.json") + " " + (t / "x.xar"));
  return kovo_test::read_file((t / "x.xar"));
}

const char *kXarSample =
    R"({"files": [{"name": "dir", "type": "directory", "children": [)"
    R"({"name": "a-rather-long-file-name.txt", "data": {"repeat": "a", "count": 3000}},)"
    R"({"name": "b", "data": "hello\n", "xattrs": [{"name": "user.note", "value": "0123456789", "encoding": "none"}]},)"
    R"({"name": "link", "type": "symlink", "symlink": "a-rather-long-file-name.txt"}]}]})";

const char *kMtree =
    "#mtree\n"
    "/set type=file mode=0644\n"
    "dir type=dir\n"
    "    a-rather-long-file-name.txt size=3000\n"
    "    b size=6\n"
    "    link type=link link=a-rather-long-file-name.txt\n"
    "..\n";

struct Family {
  std::string name;
  std::string bytes;
  bool links = true;
  bool data = true;
};

std::vector<Family> families(const kovo_test::TempDir &t) {
  std::vector<Family> f;
  f.push_back({"pax", write_archive("pax", sample())});
  f.push_back({"gnutar", write_archive("gnutar", sample())});
  f.push_back({"newc", write_archive("newc", sample())});
  f.push_back({"zip", write_archive("zip", sample())});
  f.push_back({"7zip", write_archive("7zip", sample())});
  f.push_back({"ar", ar_archive(t), false});
  f.push_back({"iso9660", iso_archive(t)});
  f.push_back({"xar", xar_archive(t, kXarSample)});
  // mtree describes files on disk: only what its own lines give.
  f.push_back({"mtree", kMtree, true, false});
  return f;
}

TEST(ReadLimit, EachGenericLimitHoldsAtItsValueAndFailsOneBelowInEveryFamily) {
  kovo_test::TempDir t;
  for (const Family &f : families(t)) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(f.bytes.empty());
    const Outcome all = read_archive(f.bytes, {}, f.data);
    ASSERT_EQ(KOVO_EOF, all.status) << all.message;
    ASSERT_GE(all.entries, 2);
    expect_boundary(f.bytes, KOVO_LIMIT_ENTRIES, all.entries,
                    "Archive exceeds the limit of " + std::to_string(all.entries - 1) + " entries", f.data);
    expect_boundary(f.bytes, KOVO_LIMIT_PATH_LENGTH, all.longest_path,
                    "Path exceeds the limit of " + std::to_string(all.longest_path - 1) + " bytes", f.data);
    expect_boundary(f.bytes, KOVO_LIMIT_ENTRY_SIZE, all.largest,
                    "Entry exceeds the limit of " + std::to_string(all.largest - 1) + " bytes", f.data);
    if (f.links) {
      ASSERT_GT(all.longest_link, 0);
      expect_boundary(f.bytes, KOVO_LIMIT_LINK_LENGTH, all.longest_link,
                      "Link target exceeds the limit of " + std::to_string(all.longest_link - 1) + " bytes",
                      f.data);
    }
    if (f.data) {
      ASSERT_GT(all.data, 0);
      expect_boundary(f.bytes, KOVO_LIMIT_DATA_TOTAL, all.data,
                      "Archive data exceeds the limit of " + std::to_string(all.data - 1) + " bytes");
      // A listing delivers no data: the data budget is not spent.
      EXPECT_EQ(KOVO_EOF, read_archive(f.bytes, {{KOVO_LIMIT_DATA_TOTAL, 0}}, false).status);
    }
  }
}

// The octal size field of the tar header at `at`.
int64_t tar_size_at(const std::string &tar, size_t at) {
  return std::strtoll(tar.substr(at + 124, 12).c_str(), nullptr, 8);
}

TEST(ReadLimit, MetadataOfOneEntryIsBoundedInEveryFormatThatCarriesIt) {
  kovo_test::TempDir t;
  const std::string value(5000, 'v');
  const std::string pax = write_archive("pax", {{"f", "x", "", {{"user.big", value}}}});
  ASSERT_EQ('x', pax[156]);
  // The pax records are counted as they stand, before they are parsed.
  expect_boundary(
      pax, KOVO_LIMIT_METADATA, tar_size_at(pax, 0),
      "Entry metadata exceeds the limit of " + std::to_string(tar_size_at(pax, 0) - 1) + " bytes");

  const std::string long_name(300, 'n');
  const std::string gnu = write_archive("gnutar", {{long_name, "x", "", {}}});
  ASSERT_EQ('L', gnu[156]);
  EXPECT_EQ(301, tar_size_at(gnu, 0));
  expect_boundary(gnu, KOVO_LIMIT_METADATA, 301, "Entry metadata exceeds the limit of 300 bytes");

  // binutils ar keeps long names in a table of their own.
  const std::string ar = ar_archive(t);
  ASSERT_FALSE(ar.empty());
  ASSERT_EQ("//", ar.substr(8, 2));
  const int64_t table = std::strtoll(ar.substr(8 + 48, 10).c_str(), nullptr, 10);
  expect_boundary(ar, KOVO_LIMIT_METADATA, table,
                  "Entry metadata exceeds the limit of " + std::to_string(table - 1) + " bytes");

  // mtree: the longest line, its newline included.
  const std::string mtree =
      std::string("#mtree\n") + "f type=file size=1 uname=" + std::string(200, 'u') + "\n";
  expect_boundary(mtree, KOVO_LIMIT_METADATA, 226, "Entry metadata exceeds the limit of 225 bytes", false);

  // zip: an entry's extra fields and comment, as Python's zipfile writes
  // them (an extra block of 4 + 300 bytes, a comment of 100).
  const std::string script =
      "import zipfile,struct\n"
      "with zipfile.ZipFile('" +
      (t / "m.zip") +
      "','w') as z:\n"
      "  i=zipfile.ZipInfo('f')\n"
      "  i.extra=struct.pack('<HH',0x9999,300)+b'e'*300\n"
      "  i.comment=b'c'*100\n"
      "  z.writestr(i,b'data')\n";
  kovo_test::write_file(t / "m.py", script);
  int st = 0;
  run("python3 " + (t / "m.py"), &st);
  ASSERT_EQ(0, st);
  expect_boundary(kovo_test::read_file(t / "m.zip"), KOVO_LIMIT_METADATA, 404,
                  "Entry metadata exceeds the limit of 403 bytes");

  // ISO9660: the Rock Ridge continuation areas of one record (here 40
  // bytes of name and time).
  {
    using namespace kovo_iso_test;
    Image img;
    auto root = dots(20, 20, SP() + PX(040755, 3));
    root.push_back(record("F", 30, 1, 0, PX(0100644) + NM(1, "from-") + CE(21, 100, 40)));
    img.dir(20, root);
    std::string ce(kBlock, '\0');
    const std::string area = NM(0, "the-continuation") + TF(0x02, date7(2010, 1, 1, 0, 0, 0));
    ce.replace(100, area.size(), area);
    img.put(21, ce);
    img.put(30, "x");
    expect_boundary(img.bytes(), KOVO_LIMIT_METADATA, 40, "Entry metadata exceeds the limit of 39 bytes");
  }

  // xar: extended attributes, names and values.
  const std::string xar = xar_archive(t, kXarSample);
  expect_boundary(xar, KOVO_LIMIT_METADATA, 9 + 10, "Entry metadata exceeds the limit of 18 bytes");
}

// A tar of `n` zero bytes in one member, compressed with `filter`.
std::string zeros_tar(const char *filter, size_t n) {
  return write_archive("ustar", {{"z", std::string(n, '\0')}}, filter);
}

constexpr const char *kFilters[] = {"gzip", "bzip2", "xz", "lzma", "zstd", "lz4", "compress"};

TEST(ReadLimit, ExpansionStopsEveryDecoderSoonAfterTheFirstMebibyte) {
  for (const char *filter : kFilters) {
    SCOPED_TRACE(filter);
    const std::string bomb = zeros_tar(filter, 8 << 20);
    const Outcome all = read_archive(bomb, {});
    ASSERT_EQ(KOVO_EOF, all.status) << all.message;
    const int64_t ratio = (int64_t{8} << 20) / static_cast<int64_t>(bomb.size());
    ASSERT_GT(ratio, 8);
    const Outcome stopped = read_archive(bomb, {{KOVO_LIMIT_EXPANSION, 4}});
    EXPECT_EQ(KOVO_FATAL, stopped.status);
    EXPECT_EQ(KOVO_ERRNO_LIMIT, stopped.err);
    EXPECT_EQ("Decompression exceeds the expansion limit of 4", stopped.message);
    // Stopped early: the 8 MiB were not delivered.
    EXPECT_LT(stopped.data, 4 << 20);
    // A generous ratio lets it through.
    EXPECT_EQ(KOVO_EOF, read_archive(bomb, {{KOVO_LIMIT_EXPANSION, 1000000}}).status);
  }
  // Below the first mebibyte nothing trips, whatever the ratio.
  EXPECT_EQ(KOVO_EOF, read_archive(zeros_tar("gzip", 512 << 10), {{KOVO_LIMIT_EXPANSION, 1}}).status);
}

TEST(ReadLimit, AZipBombStopsAtItsFirstMebibyte) {
  // One deflated member of 64 MiB of zeros: some 64 KiB of archive. The
  // source counts whole (the directory at its end is read first), so at a
  // ratio of 100 the read stops within 100 times the archive's size.
  const std::string zeros(64 << 20, '\0');
  const std::string bomb = write_archive("zip", {{"bomb", zeros}});
  ASSERT_LT(bomb.size(), size_t{1} << 20);
  const Outcome o = read_archive(bomb, {{KOVO_LIMIT_EXPANSION, 100}});
  EXPECT_EQ(KOVO_FATAL, o.status);
  EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
  EXPECT_EQ("Decompression exceeds the expansion limit of 100", o.message);
  EXPECT_LT(o.data, 8 << 20);
  // The same for a 7z member and for a gzip bomb around a tar.
  const Outcome z7 = read_archive(write_archive("7zip", {{"bomb", zeros}}), {{KOVO_LIMIT_EXPANSION, 100}});
  EXPECT_EQ(KOVO_ERRNO_LIMIT, z7.err) << z7.message;
  EXPECT_LT(z7.data, 8 << 20);
  const Outcome gz = read_archive(zeros_tar("gzip", 64 << 20), {{KOVO_LIMIT_EXPANSION, 100}});
  EXPECT_EQ(KOVO_ERRNO_LIMIT, gz.err) << gz.message;
  EXPECT_LT(gz.data, 8 << 20);
}

// Whether a read under a memory limit of `limit` fails as the limit says,
// naming `what` and what it needed; false when it reads to the end.
bool fails_for_memory(const std::string &bytes, const std::string &what, int64_t limit, bool data) {
  const Outcome o = read_archive(bytes, {{KOVO_LIMIT_MEMORY, limit}}, data);
  if (o.status == KOVO_EOF) return false;
  EXPECT_EQ(KOVO_FATAL, o.status);
  EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
  const std::string head = "Memory for the " + what + " (";
  const std::string tail = " bytes) exceeds the limit of " + std::to_string(limit) + " bytes";
  const bool shaped = o.message.rfind(head, 0) == 0 && o.message.size() > head.size() + tail.size() &&
                      o.message.compare(o.message.size() - tail.size(), tail.size(), tail) == 0;
  EXPECT_TRUE(shaped) << o.message;
  if (shaped) {
    EXPECT_GT(std::strtoll(o.message.c_str() + head.size(), nullptr, 10), limit) << o.message;
  }
  return true;
}

// The least memory limit the archive reads under passes and one less
// fails, each failure naming what it needed.
void expect_memory_boundary(const std::string &bytes, const std::string &what, bool data = true) {
  int64_t lo = 0; // fails
  ASSERT_TRUE(fails_for_memory(bytes, what, lo, data));
  int64_t hi = 1024; // passes once found
  while (fails_for_memory(bytes, what, hi, data)) {
    lo = hi;
    hi *= 2;
    ASSERT_LT(hi, int64_t{1} << 34);
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (fails_for_memory(bytes, what, mid, data) ? lo : hi) = mid;
  }
  EXPECT_TRUE(fails_for_memory(bytes, what, hi - 1, data));
}

TEST(ReadLimit, MemoryBoundsEveryDecoder) {
  const std::map<std::string, std::string> what = {
      {"gzip", "gzip decoder"},         {"bzip2", "bzip2 decoder"}, {"xz", "xz decoder"},
      {"lzma", "lzma dictionary"},      {"zstd", "zstd window"},    {"lz4", "lz4 decoder"},
      {"compress", "compress decoder"},
  };
  for (const char *filter : kFilters) {
    SCOPED_TRACE(filter);
    expect_memory_boundary(zeros_tar(filter, 100000), what.at(filter));
  }
  // xz's own memlimit stays in force when it is the smaller bound.
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_all(a);
  kovo_read_support_compression_all(a);
  ASSERT_EQ(KOVO_OK, kovo_read_set_options(a, "xz:memlimit=1K,read:limit-memory=1G"));
  const std::string xz = zeros_tar("xz", 1000);
  struct kovo_entry *e = nullptr;
  const int r =
      kovo_read_open_memory(a, xz.data(), xz.size()) == KOVO_OK ? kovo_read_next_header(a, &e) : KOVO_FATAL;
  EXPECT_EQ(KOVO_FATAL, r);
  EXPECT_EQ(ENOMEM, kovo_errno(a)) << kovo_error_string(a);
  kovo_read_finish(a);
}

TEST(ReadLimit, MemoryBoundsWhatFormatsHoldWhole) {
  kovo_test::TempDir t;
  // A directory of many entries for the formats that read a directory whole.
  std::vector<Item> many;
  for (int i = 0; i < 200; ++i) many.push_back({"file-" + std::to_string(i), "x", "", {}});
  expect_memory_boundary(write_archive("zip", many), "zip central directory");
  expect_memory_boundary(xar_archive(t, kXarSample), "xar table of contents");
  std::string spec = "#mtree\n";
  for (int i = 0; i < 200; ++i) spec += "file-" + std::to_string(i) + " type=file size=1\n";
  expect_memory_boundary(spec, "mtree specification", false);
  // genisoimage: one directory with many files, queued until their data.
  if (have_peer("genisoimage")) {
    std::filesystem::create_directories((t / "iso"));
    for (int i = 0; i < 200; ++i) kovo_test::write_file(t / "iso/file-" + std::to_string(i), "x");
    run("genisoimage -quiet -R -o " + (t / "m.iso") + " " + (t / "iso") + " 2>/dev/null");
    expect_memory_boundary(kovo_test::read_file((t / "m.iso")), "ISO directory queue");
  }
  // 7z: the header is checked before it is read.
  const Outcome o = read_archive(write_archive("7zip", many), {{KOVO_LIMIT_MEMORY, 100}});
  EXPECT_EQ(KOVO_FATAL, o.status);
  EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
  EXPECT_TRUE(o.message.starts_with("Memory ") && o.message.ends_with(" exceeds the limit of 100 bytes"))
      << o.message;
  EXPECT_EQ(KOVO_EOF, read_archive(write_archive("7zip", many), {{KOVO_LIMIT_MEMORY, 1 << 30}}).status);
}

TEST(ReadLimit, MemoryBoundsTheDecodersInsideFormats) {
  const std::vector<Item> one = {{"f", std::string(1 << 20, 'q'), "", {}}};
  // The message names what needed the memory; zstd's decoder only says that
  // the frame's window is larger than the limit allows.
  const std::pair<std::string, std::string> cases[] = {
      {write_archive("7zip", one), "Memory for the 7z decoder ("},
      {write_archive("zip", one, nullptr, "zip:compression=lzma"), "Memory for the zip LZMA decoder ("},
      {write_archive("zip", one, nullptr, "zip:compression=xz"), "Memory for the zip xz decoder ("},
      {write_archive("zip", one, nullptr, "zip:compression=bzip2"), "Memory for the zip bzip2 decoder ("},
      {write_archive("zip", one, nullptr, "zip:compression=zstd"), "Memory exceeds"},
  };
  for (const auto &[archive, head] : cases) {
    SCOPED_TRACE(head);
    const Outcome o = read_archive(archive, {{KOVO_LIMIT_MEMORY, 200000}});
    EXPECT_EQ(KOVO_FATAL, o.status);
    EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
    EXPECT_TRUE(o.message.starts_with(head) && o.message.ends_with(" the limit of 200000 bytes"))
        << o.message;
    EXPECT_EQ(KOVO_EOF, read_archive(archive, {{KOVO_LIMIT_MEMORY, 1 << 30}}).status);
  }
  // xar's files are each their own bzip2 or lzma stream.
  kovo_test::TempDir t;
  for (const auto &[encoding, head] :
       {std::pair<std::string, std::string>{"bzip2", "Memory for the xar bzip2 decoder ("},
        {"lzma", "Memory for the xar lzma dictionary ("}}) {
    SCOPED_TRACE(encoding);
    const std::string xar = xar_archive(t, R"({"files": [{"name": "f", "encoding": ")" + encoding +
                                               R"(", "data": {"repeat": "q", "count": 100000}}]})");
    const Outcome o = read_archive(xar, {{KOVO_LIMIT_MEMORY, 200000}});
    EXPECT_EQ(KOVO_FATAL, o.status);
    EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
    EXPECT_TRUE(o.message.starts_with(head) && o.message.ends_with(" the limit of 200000 bytes"))
        << o.message;
    EXPECT_EQ(KOVO_EOF, read_archive(xar, {{KOVO_LIMIT_MEMORY, 1 << 30}}).status);
  }
}

TEST(ReadLimit, FormatsCheckNamesBeforeReadingThem) {
  // A cpio name of 100 KiB is refused from its size alone, the
  // archive cut off right after the header.
  std::string newc = write_archive("newc", {{std::string(100000, 'n'), "x", "", {}}});
  newc.resize(110 + 50);
  const Outcome o = read_archive(newc, {{KOVO_LIMIT_PATH_LENGTH, 4096}});
  EXPECT_EQ(KOVO_ERRNO_LIMIT, o.err);
  EXPECT_EQ("Path exceeds the limit of 4096 bytes", o.message);
  // A short limit still reads the trailer.
  EXPECT_EQ(KOVO_EOF,
            read_archive(write_archive("newc", {{"ab", "x", "", {}}}), {{KOVO_LIMIT_PATH_LENGTH, 2}}).status);
}

TEST(ReadLimit, OptionStringsAndCallsSetAndRefuse) {
  const std::string tar = write_archive("ustar", sample());
  struct Case {
    const char *options;
    int status;
    const char *message; // of the set_options call, or of the read
  };
  const Case cases[] = {
      {"read:limit-entries=3", KOVO_FATAL, "Archive exceeds the limit of 3 entries"},
      {"read:limit-entries=4", KOVO_EOF, ""},
      {"read:limit-entry-size=2K", KOVO_FATAL, "Entry exceeds the limit of 2048 bytes"},
      {"read:limit-data=3005", KOVO_FATAL, "Archive data exceeds the limit of 3005 bytes"},
      {"read:limit-data=3006", KOVO_EOF, ""},
      {"read:limit-path=4,read:!limit-path", KOVO_EOF, ""},
      {"read:limit-link=10", KOVO_FATAL, "Link target exceeds the limit of 10 bytes"},
      {"limit-entries=1", KOVO_FATAL, "Archive exceeds the limit of 1 entries"},
      {"read:limit-entries=lots", KOVO_FAILED,
       "read:limit-entries needs a number (with an optional K, M, G or T), not 'lots'"},
      {"read:limit-bogus=1", KOVO_FAILED,
       "Unknown limit read:limit-bogus (entries, data, entry-size, expansion, path, link, metadata or "
       "memory)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    struct kovo *a = kovo_read_new();
    kovo_read_support_format_all(a);
    const int r = kovo_read_set_options(a, c.options);
    if (c.status == KOVO_FAILED) {
      EXPECT_EQ(KOVO_FAILED, r);
      EXPECT_STREQ(c.message, kovo_error_string(a));
      kovo_read_finish(a);
      continue;
    }
    ASSERT_EQ(KOVO_OK, r) << kovo_error_string(a);
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, tar.data(), tar.size()));
    int s;
    struct kovo_entry *e;
    std::string buf(4096, '\0');
    while ((s = kovo_read_next_header(a, &e)) == KOVO_OK) {
      ssize_t n;
      while ((n = kovo_read_data(a, buf.data(), buf.size())) > 0) {}
      if (n < 0) {
        s = static_cast<int>(n);
        break;
      }
    }
    EXPECT_EQ(c.status, s);
    if (c.status == KOVO_FATAL) {
      EXPECT_EQ(KOVO_ERRNO_LIMIT, kovo_errno(a));
      EXPECT_STREQ(c.message, kovo_error_string(a));
    }
    kovo_read_finish(a);
  }
  struct kovo *a = kovo_read_new();
  EXPECT_EQ(KOVO_FAILED, kovo_read_set_limit(a, 0, 1));
  EXPECT_STREQ("Unknown limit 0", kovo_error_string(a));
  EXPECT_EQ(KOVO_FAILED, kovo_read_set_limit(a, KOVO_LIMIT_MEMORY + 1, 1));
  // A negative value removes a limit.
  EXPECT_EQ(KOVO_OK, kovo_read_set_limit(a, KOVO_LIMIT_ENTRIES, 0));
  EXPECT_EQ(KOVO_OK, kovo_read_set_limit(a, KOVO_LIMIT_ENTRIES, -1));
  kovo_read_support_format_all(a);
  ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, tar.data(), tar.size()));
  struct kovo_entry *e;
  EXPECT_EQ(KOVO_OK, kovo_read_next_header(a, &e));
  kovo_read_finish(a);
}

} // namespace
