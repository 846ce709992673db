// zip reader on seekable sources (memory): the central directory gives
// the order, names, modes, types, link targets and sizes; appended updates,
// prepended data, code page 437 and Unicode path names, the hdrcharset and
// streaming options; and the defences only the directory allows: overlapping
// entries, local headers that disagree, directories and counts that cannot
// fit, comments past the end, data that inflates past its declared size.

#include "kovo.h"
#include "lib/kovo_zip_test.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace kovo_zip_test;

namespace {

// One central record, with the local header offset and attributes.
struct Central {
  Local l;
  uint32_t offset = 0;
  uint16_t made_by = 0x031e; // Unix, 3.0
  uint32_t external = 0100644u << 16;
  std::string extra;
  std::string comment;
  int64_t csize = -1, usize = -1, crc = -1;
  uint16_t flags_or = 0;
  std::string name; // set: instead of l.name
};

std::string central(const Central &c) {
  const std::string body = encoded(c.l);
  const std::string &name = c.name.empty() ? c.l.name : c.name;
  return le32(0x02014b50) + le16(c.made_by) + le16(c.l.version) + le16(c.l.flags | c.flags_or) +
         le16(c.l.method) + le32(c.l.dostime) + le32(c.crc >= 0 ? uint32_t(c.crc) : crc(c.l.data)) +
         le32(c.csize >= 0 ? uint32_t(c.csize) : uint32_t(body.size())) +
         le32(c.usize >= 0 ? uint32_t(c.usize) : uint32_t(c.l.data.size())) + le16(uint32_t(name.size())) +
         le16(uint32_t(c.extra.size())) + le16(uint32_t(c.comment.size())) + le16(0) + le16(0) +
         le32(c.external) + le32(c.offset) + name + c.extra + c.comment;
}

// Local headers (with data) followed by their directory and end record;
// each entry's offset is filled in. `lie` edits the central records.
std::string archive(std::vector<Central> cs, const std::string &prefix = "", bool correct_offsets = false,
                    const std::string &comment = "") {
  std::string out = prefix;
  for (Central &c : cs) {
    c.offset = uint32_t(out.size() - (correct_offsets ? 0 : prefix.size()));
    out += member(c.l);
    if (c.l.flags & 8) out += descriptor(c.l);
  }
  std::string dir;
  for (const Central &c : cs) dir += central(c);
  const uint32_t at = uint32_t(out.size() - (correct_offsets ? 0 : prefix.size()));
  out += dir;
  std::string end = end_record(uint16_t(cs.size()), uint32_t(dir.size()), at);
  end.resize(end.size() - 2);
  return out + end + le16(uint32_t(comment.size())) + comment;
}

Central file(const std::string &name, const std::string &data, uint32_t mode = 0100644, uint16_t method = 8) {
  Central c;
  c.l.name = name;
  c.l.data = data;
  c.l.method = method;
  c.external = mode << 16;
  return c;
}

struct Got {
  std::string path, link, data, header_error, data_error;
  unsigned mode = 0;
  int64_t size = -1;
  int header = 0, status = 0;
};

struct Result {
  std::vector<Got> entries;
  int last = 0;
  std::string error;
};

Result read_seekable(const std::string &bytes, const char *options = nullptr,
                     std::vector<const char *> passphrases = {}) {
  Result res;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_all(a);
  for (const char *p : passphrases) kovo_read_add_passphrase(a, p);
  if (options != nullptr) {
    EXPECT_EQ(kovo_read_set_options(a, options), KOVO_OK) << kovo_error_string(a);
  }
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK) << kovo_error_string(a);
  for (int i = 0; i < 100; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_EOF || r == KOVO_FATAL) {
      res.last = r;
      if (r == KOVO_FATAL) res.error = kovo_error_string(a);
      break;
    }
    Got g;
    g.header = r;
    if (r != KOVO_OK && kovo_error_string(a) != nullptr) g.header_error = kovo_error_string(a);
    if (r == KOVO_FAILED) {
      res.entries.push_back(g);
      continue;
    }
    g.path = kovo_entry_pathname(e) ? kovo_entry_pathname(e) : "";
    g.link = kovo_entry_symlink(e) ? kovo_entry_symlink(e) : "";
    g.mode = kovo_entry_mode(e);
    g.size = kovo_entry_size_is_set(e) ? kovo_entry_size(e) : -1;
    for (;;) {
      const void *b = nullptr;
      size_t n = 0;
      int64_t off = 0;
      const int d = kovo_read_data_block(a, &b, &n, &off);
      if (d == KOVO_OK) {
        EXPECT_EQ(off, int64_t(g.data.size()));
        g.data.append(static_cast<const char *>(b), n);
        continue;
      }
      if (d != KOVO_EOF) {
        g.status = d;
        g.data_error = kovo_error_string(a) ? kovo_error_string(a) : "";
      }
      break;
    }
    res.entries.push_back(g);
  }
  kovo_read_finish(a);
  return res;
}

} // namespace

TEST(ZipDirectory, ModesTypesLinksAndOrderComeFromTheDirectory) {
  Central exe = file("configure", "#!/bin/sh\necho hi\n", 0100755);
  Central link = file("link", "target/file", 0120777, 0);
  Central dir = file("d/", "", 040700, 0);
  Central dos = file("readonly.txt", "ro", 0, 0);
  dos.made_by = 0x0014; // MS-DOS
  dos.external = 0x01;  // read-only
  Central dosdir = file("DOSDIR/", "", 0, 0);
  dosdir.made_by = 0x0014;
  dosdir.external = 0x10;
  // Sizes after the data: the local header says 0, the directory knows.
  Central desc = file("desc.txt", std::string(5000, 'x'));
  desc.l.flags = 8;
  const Result r = read_seekable(archive({exe, link, dir, dos, dosdir, desc}));
  EXPECT_EQ(r.last, KOVO_EOF) << r.error;
  ASSERT_EQ(r.entries.size(), 6u);
  EXPECT_EQ(r.entries[0].path, "configure");
  EXPECT_EQ(r.entries[0].mode, 0100755u);
  EXPECT_EQ(r.entries[0].data, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(r.entries[1].mode, 0120777u);
  EXPECT_EQ(r.entries[1].link, "target/file");
  EXPECT_EQ(r.entries[1].data, "");
  EXPECT_EQ(r.entries[2].mode, 040700u);
  EXPECT_EQ(r.entries[3].mode, 0100444u);
  EXPECT_EQ(r.entries[3].data, "ro");
  EXPECT_EQ(r.entries[4].mode, 040755u);
  EXPECT_EQ(r.entries[5].size, 5000);
  EXPECT_EQ(r.entries[5].data, std::string(5000, 'x'));
  for (const Got &g : r.entries) EXPECT_EQ(g.status, 0) << g.path << ": " << g.data_error;
}

TEST(ZipDirectory, NamesInCp437UnicodePathUtf8AndHdrcharset) {
  Central cp = file(std::string("\x81\x9b.txt"), "a"); // ü¢ in code page 437
  cp.made_by = 0x0b14;                                 // NTFS
  Central raw = file("caf\xc3\xa9", "r");              // a Unix writer's bytes, no flag
  Central utf = file("\xc3\xa9t\xc3\xa9", "b");
  utf.l.flags = 0x800;
  Central up = file("legacy", "c");
  up.extra = extra_block(0x7075, std::string("\x01", 1) + le32(crc("legacy")) + "\xe2\x82\xac");
  Central upbad = file("stale", "d"); // the block's CRC is of another name
  upbad.extra = extra_block(0x7075, std::string("\x01", 1) + le32(crc("other")) + "new");
  const std::string zip = archive({cp, utf, up, upbad, raw});
  const Result r = read_seekable(zip);
  ASSERT_EQ(r.entries.size(), 5u);
  EXPECT_EQ(r.entries[4].path, "caf\xc3\xa9");
  EXPECT_EQ(r.entries[0].path, "\xc3\xbc\xc2\xa2.txt");
  EXPECT_EQ(r.entries[1].path, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(r.entries[2].path, "\xe2\x82\xac");
  EXPECT_EQ(r.entries[2].data, "c");
  EXPECT_EQ(r.entries[3].path, "stale");
  const Result latin = read_seekable(zip, "zip:hdrcharset=ISO-8859-1");
  ASSERT_EQ(latin.entries.size(), 5u);
  EXPECT_EQ(latin.entries[4].path, "caf\xc3\x83\xc2\xa9"); // the option is for every host
  EXPECT_EQ(latin.entries[0].path, "\xc2\x81\xc2\x9b.txt");
  EXPECT_EQ(latin.entries[1].path, "\xc3\xa9t\xc3\xa9"); // the flag still wins

  struct kovo *a = kovo_read_new();
  kovo_read_support_format_zip(a);
  EXPECT_EQ(kovo_read_set_options(a, "zip:hdrcharset=NO-SUCH-CHARSET"), KOVO_FATAL);
  EXPECT_NE(std::string(kovo_error_string(a)).find("NO-SUCH-CHARSET"), std::string::npos);
  kovo_read_finish(a);
}

TEST(ZipDirectory, AppendedUpdateDeliversTheCurrentDataOnly) {
  // The first archive, then an updated a.txt and a directory naming it and
  // b.txt from the first archive: the old local header stays in place.
  const std::string first = archive({file("a.txt", "old contents"), file("b.txt", "bee")});
  const size_t first_dir = first.find(std::string("PK\1\2", 4));
  Central a2 = file("a.txt", "new contents");
  a2.offset = uint32_t(first.size());
  std::string out = first + member(a2.l);
  Central b = file("b.txt", "bee");
  b.offset = uint32_t(member(file("a.txt", "old contents").l).size());
  const std::string dir = central(a2) + central(b);
  const uint32_t at = uint32_t(out.size());
  out += dir + end_record(2, uint32_t(dir.size()), at);
  ASSERT_NE(first_dir, std::string::npos);
  const Result r = read_seekable(out);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].path, "a.txt");
  EXPECT_EQ(r.entries[0].data, "new contents");
  EXPECT_EQ(r.entries[0].status, 0);
  EXPECT_EQ(r.entries[1].data, "bee");
  // One pass, when asked for, sees the stale copy first, as a pipe does.
  const Result s = read_seekable(out, "zip:streaming");
  ASSERT_FALSE(s.entries.empty());
  EXPECT_EQ(s.entries[0].data, "old contents");
}

TEST(ZipDirectory, DataBeforeTheArchive) {
  const std::string stub = "#!/bin/sh\necho self-extracting; exit 0\n";
  for (bool corrected : {false, true}) {
    SCOPED_TRACE(corrected);
    const std::string zip =
        archive({file("x", "payload", 0100755), file("y", "why", 0100644, 0)}, stub, corrected);
    const Result r = read_seekable(zip);
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].data, "payload");
    EXPECT_EQ(r.entries[0].mode, 0100755u);
    EXPECT_EQ(r.entries[1].data, "why");
  }
}

// A zip that is the last member of another archive, with that archive's
// padding after it, is not taken for a zip with data in front.
TEST(ZipDirectory, ZipInsideAnotherArchiveIsNotBidOn) {
  const std::string inner = archive({file("x", "payload")});
  for (const bool padded : {true, false}) {
    const std::string outer = "member header " + inner + (padded ? std::string(1024, '\0') : "");
    struct kovo *a = kovo_read_new();
    kovo_read_support_format_zip(a);
    kovo_read_support_format_ar(a); // a second format, so that the formats bid
    ASSERT_EQ(kovo_read_open_memory(a, outer.data(), outer.size()), KOVO_OK);
    struct kovo_entry *e = nullptr;
    EXPECT_EQ(kovo_read_next_header(a, &e), padded ? KOVO_FATAL : KOVO_OK) << kovo_error_string(a);
    kovo_read_finish(a);
  }
}

TEST(ZipDirectory, EntriesThatCannotBeReadFailAloneAndTheRestIsRead) {
  struct Case {
    const char *what;
    std::string zip;
    size_t bad;          // index of the entry that must fail
    const char *message; // in the data error
  };
  std::vector<Case> cases;
  {
    // Three records naming the same bytes: an overlapping-file bomb.
    std::string zip = member(file("a", std::string(1000, 'z')).l);
    const uint32_t at = uint32_t(zip.size());
    Central c1 = file("a", std::string(1000, 'z'));
    Central c2 = c1, c3 = c1;
    c2.name = "a2";
    c3.name = "a3";
    const std::string dir = central(c1) + central(c2) + central(c3);
    zip += dir + end_record(3, uint32_t(dir.size()), at);
    cases.push_back({"overlap", zip, 1, "overlaps another entry"});
  }
  {
    Central good = file("good", "fine");
    Central renamed = file("evil", "data");
    renamed.name = "innocent";
    cases.push_back({"local name differs", archive({renamed, good}), 0, "names another file"});
  }
  {
    // 100 KiB of zeros that the directory says are 1000 bytes.
    Central bomb = file("bomb", std::string(100000, '\0'));
    bomb.usize = 1000;
    cases.push_back(
        {"inflates past its size", archive({bomb, file("after", "ok")}), 0, "past its declared size"});
  }
  {
    Central m = file("odd", "x", 0100644, 0);
    m.l.method = 77;
    m.l.payload = "x";
    cases.push_back(
        {"unknown method", archive({m, file("after", "ok")}), 0, "Unsupported ZIP compression method (77"});
  }
  {
    Central m = file("ppmd", "x", 0100644, 0);
    m.l.method = 98;
    m.l.payload = "x";
    cases.push_back({"ppmd", archive({m, file("after", "ok")}), 0, "(98, ppmd)"});
  }
  {
    Central far = file("far", "x");
    far.csize = 0x7fffff00; // runs past the directory
    cases.push_back(
        {"data past the directory", archive({far, file("after", "ok")}), 0, "outside the archive"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = read_seekable(c.zip);
    EXPECT_EQ(r.last, KOVO_EOF) << r.error;
    ASSERT_GT(r.entries.size(), c.bad);
    const Got &g = r.entries[c.bad];
    EXPECT_EQ(g.status, KOVO_FAILED) << g.data_error;
    EXPECT_NE(g.data_error.find(c.message), std::string::npos) << g.data_error;
    EXPECT_LE(g.data.size(), 1000u);
    for (size_t i = 0; i < r.entries.size(); ++i) {
      if (i != c.bad && r.entries[i].path != "a3") {
        EXPECT_EQ(r.entries[i].status, 0) << r.entries[i].path;
      }
    }
  }
}

TEST(ZipDirectory, LocalSizesThatDisagreeWarnAndTheDirectoryWins) {
  Central c = file("f", "the directory's data", 0100644, 0);
  c.l.usize = 3;
  c.l.csize = 3;
  const Result r = read_seekable(archive({c}));
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].data, "the directory's data") << r.entries[0].data_error;
  EXPECT_EQ(r.entries[0].status, KOVO_WARN);
  EXPECT_NE(r.entries[0].data_error.find("disagrees with the central directory"), std::string::npos);
}

TEST(ZipDirectory, DirectoriesAndCountsThatCannotFitTheFile) {
  const std::string body = member(file("a", "x").l);
  const std::string dir = central(file("a", "x"));
  struct Case {
    const char *what;
    std::string zip;
    const char *message;
  } cases[] = {
      {"directory past the end",
       member(file("a", std::string(300, 'x'), 0100644, 0).l) +
           end_record(1, uint32_t(dir.size()), 0x7000000),
       "past the end"},
      {"directory larger than the file", body + dir + end_record(1, 0x100000, 0), "larger than the file"},
      {"count past the directory",
       body + dir + end_record(60000, uint32_t(dir.size()), uint32_t(body.size())), "count cannot fit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Result r = read_seekable(c.zip);
    EXPECT_EQ(r.last, KOVO_FATAL);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
  }
  // Fewer records than counted, and a comment that runs past the end:
  // a warning with the entries there are.
  const std::string junk(46, 'j');
  std::string fewer =
      body + dir + junk + end_record(2, uint32_t(dir.size() + junk.size()), uint32_t(body.size()));
  Result r = read_seekable(fewer);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].header, KOVO_WARN);
  EXPECT_NE(r.entries[0].header_error.find("1 of the 2 entries"), std::string::npos);
  EXPECT_EQ(r.entries[0].data, "x");
  std::string past = archive({file("a", "x")}, "", false, "comment");
  past.resize(past.size() - 3);
  r = read_seekable(past);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_NE(r.entries[0].header_error.find("comment runs past the end"), std::string::npos);
  EXPECT_EQ(r.entries[0].data, "x");
}

TEST(ZipDirectory, NoEndRecordReadsInOnePass) {
  // A zip cut before its directory: the local headers are still there.
  const std::string zip = member(file("a", "alpha").l) + member(file("b", "beta").l);
  const Result r = read_seekable(zip);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].data, "beta");
}

TEST(ZipDirectory, TruncatedAtEveryByteNeverCrashes) {
  Central link = file("link", "t", 0120777, 0);
  const std::string zip =
      archive({file("a", std::string(3000, 'q')), link, file("b", "x", 0100644, 0)}, "stub");
  for (size_t n = 0; n < zip.size(); ++n) {
    const Result r = read_seekable(zip.substr(0, n));
    EXPECT_LE(r.entries.size(), 3u);
  }
}

namespace {

using kovo_encoders::bzip2_of;
using kovo_encoders::xz_of;
using kovo_encoders::zstd_of;

// The zip LZMA method: version, properties size, properties, raw LZMA1.
std::string lzma_of(const std::string &s) {
  const auto [stream, props] = kovo_encoders::lzma_raw(s, LZMA_FILTER_LZMA1, 6);
  if (props.size() != 5) return "";
  return std::string("\x10\x02\x05\x00", 4) + props + stream;
}

} // namespace

TEST(ZipDirectory, EveryMethodAndItsDeclaredSizeLimit) {
  const std::string data = [] {
    std::string s;
    for (int i = 0; i < 30000; ++i) s += "row " + std::to_string(i * 7) + "\n";
    return s;
  }();
  struct M {
    uint16_t method;
    std::string payload;
  } methods[] = {{12, bzip2_of(data)}, {14, lzma_of(data)}, {93, zstd_of(data)}, {95, xz_of(data)}};
  for (const M &m : methods) {
    SCOPED_TRACE(m.method);
    Central c = file("f", data, 0100644, m.method);
    c.l.payload = m.payload;
    Central after = file("after", "still read");
    Result r = read_seekable(archive({c, after}));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].status, 0) << r.entries[0].data_error;
    EXPECT_TRUE(r.entries[0].data == data);
    EXPECT_EQ(r.entries[1].data, "still read");
    // The same data declared smaller stops at the declared size.
    c.usize = 1000;
    r = read_seekable(archive({c, after}));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].status, KOVO_FAILED);
    EXPECT_NE(r.entries[0].data_error.find("past its declared size"), std::string::npos)
        << r.entries[0].data_error;
    EXPECT_LE(r.entries[0].data.size(), 1000u);
    EXPECT_EQ(r.entries[1].data, "still read");
    // Corrupt data: a message for the entry, the next one still read.
    c.usize = -1;
    c.l.payload[c.l.payload.size() / 2] ^= 0x5a;
    c.l.payload[c.l.payload.size() / 2 + 1] ^= 0x33;
    r = read_seekable(archive({c, after}));
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_NE(r.entries[0].status, 0);
    EXPECT_EQ(r.entries[1].data, "still read");
  }
}

// The data's CRC decides for every method, stored included: each bit of the
// directory's CRC (the local header agreeing) wrong in turn gives the
// warning after the data, and the next entry is still read.
TEST(ZipDirectory, WrongCrcIsReportedForEveryMethod) {
  std::string data;
  for (int i = 0; i < 500; ++i) data += "row " + std::to_string(i * 7) + "\n";
  struct M {
    uint16_t method;
    std::string payload; // empty: the builder's own (stored or deflated)
  } methods[] = {{0, ""},          {8, ""}, {12, bzip2_of(data)}, {14, lzma_of(data)}, {93, zstd_of(data)},
                 {95, xz_of(data)}};
  char computed[16];
  std::snprintf(computed, sizeof computed, "%x", crc(data));
  for (const M &m : methods) {
    for (int bit = 0; bit < 32; ++bit) {
      SCOPED_TRACE("method " + std::to_string(m.method) + " bit " + std::to_string(bit));
      Central c = file("f", data, 0100644, m.method);
      c.l.payload = m.payload;
      c.crc = c.l.crc = crc(data) ^ (uint32_t{1} << bit);
      char wrong[16];
      std::snprintf(wrong, sizeof wrong, "%x", static_cast<uint32_t>(c.crc));
      const Result r = read_seekable(archive({c, file("after", "still read")}));
      ASSERT_EQ(r.entries.size(), 2u);
      EXPECT_EQ(r.entries[0].status, KOVO_WARN);
      EXPECT_EQ(r.entries[0].data_error, std::string("ZIP bad CRC: 0x") + computed + " should be 0x" + wrong);
      EXPECT_TRUE(r.entries[0].data == data);
      EXPECT_EQ(r.entries[1].data, "still read");
    }
  }
}
