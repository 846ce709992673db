// mtree writer: the keyword lines of each file type, quoting, the options
// (key selection, dironly, indent, use-set), the cksum and the six digests
// against known values, the ".." after relative directories, blocking of
// the output, and what the mtree reader makes of the writer's output.
// NetBSD's mtree checks real trees against our output in the script test
// tests/tar/mtree_test.py.

#include "kovo.h"
#include "write/write_private.h"
#include "lib/kovo_mtree_test.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using kovo_test::Capture;
using kovo_test::make_entry;

namespace {

// One entry for write_mtree, with defaults that let a test name just what it varies. A null uname,
// gname or symlink means that field is not set on the entry at all, which differs from setting an
// empty text.
struct Spec {
  std::string path;
  unsigned type = KOVO_FILETYPE_REG;
  mode_t perm = 0644;
  std::string data;
  int64_t uid = 1000, gid = 100;
  const char *uname = "u";
  const char *gname = "g";
  unsigned nlink = 1;
  const char *symlink = nullptr;
  time_t mtime = 1262304000;
  // Printed after the dot as a plain number without leading zeros: nsec = 5 comes out as
  // "time=1262304000.5", not as ".000000005".
  long nsec = 0;
};

// Writes the entries with `options` and returns the output.
std::string write_mtree(const std::vector<Spec> &specs, const char *options = nullptr,
                        Capture *cap = nullptr, int bytes_per_block = -1) {
  // Used when the caller passes no Capture. A test that wants to see the single writes as well as
  // the joined bytes hands in its own.
  Capture local;
  Capture &c = cap != nullptr ? *cap : local;
  struct kovo *a = kovo_write_new();
  // The default of -1 leaves the library's block size alone; 0 has to get through, since it asks
  // for unblocked output.
  if (bytes_per_block >= 0)
    kovo_write_set_bytes_per_block(a, bytes_per_block);
  EXPECT_EQ(kovo_write_set_format_mtree(a), KOVO_OK);
  // The format must be chosen first, because these options are meant for it.
  if (options != nullptr) {
    EXPECT_EQ(kovo_write_set_format_options(a, options), KOVO_OK) << kovo_error_string(a);
  }
  EXPECT_EQ(kovo_test::open_capture(a, &c), KOVO_OK);
  for (const Spec &s : specs) {
    // The size is declared from the data for regular files and is 0 for the other types, so data
    // in a Spec makes sense for regular files alone.
    kovo_entry *e = make_entry(s.path.c_str(), s.type, s.perm,
                               s.type == KOVO_FILETYPE_REG ? static_cast<int64_t>(s.data.size()) : 0);
    kovo_entry_set_uid(e, static_cast<uid_t>(s.uid));
    kovo_entry_set_gid(e, static_cast<gid_t>(s.gid));
    if (s.uname != nullptr)
      kovo_entry_copy_uname(e, s.uname);
    if (s.gname != nullptr)
      kovo_entry_copy_gname(e, s.gname);
    kovo_entry_set_nlink(e, s.nlink);
    kovo_entry_set_mtime(e, s.mtime, s.nsec);
    if (s.symlink != nullptr)
      kovo_entry_copy_symlink(e, s.symlink);
    // Both kinds of device get the same fixed numbers, which the expected lines show as
    // "device=native,8,3".
    if (s.type == KOVO_FILETYPE_CHR || s.type == KOVO_FILETYPE_BLK) {
      kovo_entry_set_rdevmajor(e, 8);
      kovo_entry_set_rdevminor(e, 3);
    }
    EXPECT_EQ(kovo_write_header(a, e), KOVO_OK) << kovo_error_string(a);
    // In two pieces, the second one too long: the writer takes only the
    // declared size.
    if (!s.data.empty()) {
      // For "abc" half is 1: the first call hands over "a", the second "bcsurplus", and that one
      // must return 2. For one byte half is 0, so the first call is an empty write that must
      // return 0.
      const size_t half = s.data.size() / 2;
      EXPECT_EQ(kovo_write_data(a, s.data.data(), half), static_cast<ssize_t>(half));
      const std::string rest = s.data.substr(half) + "surplus";
      EXPECT_EQ(kovo_write_data(a, rest.data(), rest.size()),
                static_cast<ssize_t>(s.data.size() - half));
    }
    kovo_entry_free(e);
  }
  // The output is complete only after the close, as the writer collects lines and hands on the
  // rest here. The error text is read before kovo_write_finish releases the handle.
  EXPECT_EQ(kovo_write_close(a), KOVO_OK) << kovo_error_string(a);
  kovo_write_finish(a);
  return c.bytes;
}

// Splits at newlines and drops them. A newline at the very end adds no empty last line.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

Spec file(const std::string &path, const std::string &data = "") {
  Spec s;
  s.path = path;
  s.data = data;
  return s;
}

// Makes an entry without data, normally not a regular file. The default mode suits directories; a
// symlink's target has to be set afterwards.
Spec of_type(const std::string &path, unsigned type, mode_t perm = 0755) {
  Spec s;
  s.path = path;
  s.type = type;
  s.perm = perm;
  return s;
}

}  // namespace

// Pins the whole default output, so the order of the keywords and the order of the entries count
// too. Each entry takes one line, and type-specific keywords (size, link, device) come last.
TEST(MtreeWriter, DefaultKeywordsOfEveryType) {
  Spec link = of_type("d/l", KOVO_FILETYPE_LNK, 0777);
  // The blank must appear as \040, or the reader would end the link target at "a".
  link.symlink = "a b";
  Spec many = file("d/many", "x");
  many.nlink = 3;
  Spec dir = of_type("d", KOVO_FILETYPE_DIR);
  // Must not show up: the directory's line has no nlink although its count is 4, while the regular
  // file with a count of 3 does have one.
  dir.nlink = 4;
  Spec nameless = file("d/nameless");
  // Without names the gname and uname keywords are left out altogether, and the line begins with
  // time.
  nameless.uname = nullptr;
  nameless.gname = nullptr;
  nameless.nsec = 5;
  const std::string out = write_mtree({
      file("a/b", "hello world\n"),
      dir,
      link,
      many,
      of_type("d/c", KOVO_FILETYPE_CHR, 0600),
      of_type("d/k", KOVO_FILETYPE_BLK, 0600),
      of_type("d/p", KOVO_FILETYPE_FIFO, 0644),
      of_type("d/s", KOVO_FILETYPE_SOCK, 0755),
      nameless,
  });
  // Just one ".." is expected. "d" has no slash, so a reader would step into it and look for later
  // slashless names there; the ".." steps back out. Names with a slash count as whole paths and
  // need none.
  EXPECT_EQ(out,
            "#mtree\n"
            "a/b gname=g uname=u time=1262304000.0 mode=644 gid=100 uid=1000 type=file size=12\n"
            "d gname=g uname=u time=1262304000.0 mode=755 gid=100 uid=1000 type=dir\n"
            "..\n"
            "d/l gname=g uname=u time=1262304000.0 mode=777 gid=100 uid=1000 type=link link=a\\040b\n"
            "d/many nlink=3 gname=g uname=u time=1262304000.0 mode=644 gid=100 uid=1000 type=file size=1\n"
            "d/c gname=g uname=u time=1262304000.0 mode=600 gid=100 uid=1000 type=char device=native,8,3\n"
            "d/k gname=g uname=u time=1262304000.0 mode=600 gid=100 uid=1000 type=block device=native,8,3\n"
            "d/p gname=g uname=u time=1262304000.0 mode=644 gid=100 uid=1000 type=fifo\n"
            "d/s gname=g uname=u time=1262304000.0 mode=755 gid=100 uid=1000 type=socket\n"
            "d/nameless time=1262304000.5 mode=644 gid=100 uid=1000 type=file size=0\n");
}

TEST(MtreeWriter, QuotesWhatReadersWouldTakeApart) {
  // Blank, '=', '#', backslash, tab, DEL and a byte above 127 must each become a backslash and
  // three octal digits: 0xe9 is 233, or 3*64 + 5*8 + 1, hence \351. Letters, the slash and "-_.~"
  // stay as they are.
  Spec s = file("a b=c#d\\e\tf\x7f\xe9/ok-_.~");
  s.uname = "us er";
  // "!all" clears every keyword and "uname" turns one back on, so the line holds nothing but the
  // quoted path and the quoted user name.
  const std::string out = write_mtree({s}, "!all,uname");
  EXPECT_EQ(out, "#mtree\na\\040b\\075c\\043d\\134e\\011f\\177\\351/ok-_.~ uname=us\\040er\n");
}

// Options take effect from left to right, so a later one overrides an earlier one:
// "!all,type,!type,size" ends with size alone. A leading "mtree:" addresses the option to this
// format and must change nothing else.
TEST(MtreeWriter, KeySelection) {
  const struct {
    const char *options;
    std::string want;
  } cases[] = {
      {"!all,sha256",
       "#mtree\nf sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
       "d\n..\n"},
      {"!all,type,!type,size", "#mtree\nf size=3\nd\n..\n"},
      {"!uname,!gname,!time,!uid,!gid", "#mtree\nf mode=644 type=file size=3\nd mode=755 type=dir\n..\n"},
      {"mtree:!all,mode", "#mtree\nf mode=644\nd mode=755\n..\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    // The directory goes along to show that a selected keyword is still left out where it does not
    // apply: with size or sha256 alone its line is just "d".
    EXPECT_EQ(write_mtree({file("f", "abc"), of_type("d", KOVO_FILETYPE_DIR)}, c.options), c.want);
  }
}

// The sums must cover the declared bytes exactly. write_mtree delivers "abc" split in two with
// surplus bytes behind it, so a digest that took in the surplus or restarted at the second request
// would not match.
TEST(MtreeWriter, CksumAndDigestsOfKnownData) {
  const std::string out = write_mtree({file("f", "abc"), file("empty"), of_type("d", KOVO_FILETYPE_DIR)},
                                      "!all,cksum,md5,rmd160,sha1,sha256,sha384,sha512");
  // "empty" gets no data request at all, yet needs the sums of zero bytes, so they must be set up
  // with the header and not with the first data. The directory gets none.
  EXPECT_EQ(out,
            "#mtree\n"
            "f cksum=1219131554"
            " md5digest=900150983cd24fb0d6963f7d28e17f72"
            " rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"
            " sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d"
            " sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
            " sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"
            " sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\n"
            "empty cksum=4294967295"
            " md5digest=d41d8cd98f00b204e9800998ecf8427e"
            " rmd160digest=9c1185a5c5e9fc54612808977ee8f548b2258d31"
            " sha1digest=da39a3ee5e6b4b0d3255bfef95601890afd80709"
            " sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            " sha384digest=38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"
            " sha512digest=cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e\n"
            "d\n..\n");
  // The other spellings select the same digests.
  EXPECT_EQ(write_mtree({file("f", "abc")}, "!all,md5digest,ripemd160digest,sha1digest"),
            write_mtree({file("f", "abc")}, "!all,md5,rmd160digest,sha1"));
}

// Entries other than directories vanish from the output, but write_mtree still expects the data of
// "top/f" to be accepted in full.
TEST(MtreeWriter, DironlyListsDirectoriesAlone) {
  const std::string out = write_mtree(
      {of_type("top", KOVO_FILETYPE_DIR), file("top/f", "x"), of_type("top/sub", KOVO_FILETYPE_DIR),
       of_type("top/l", KOVO_FILETYPE_LNK)},
      "!all,type,dironly");
  // "top/sub" has a slash, so no ".." follows it.
  EXPECT_EQ(out, "#mtree\ntop type=dir\n..\ntop/sub type=dir\n");
}

// Shared values move into a /set line and a file's own line keeps what differs. The directory "a"
// comes before the first /set and spells out all its keywords.
TEST(MtreeWriter, UseSetFactorsOutWhatFilesShare) {
  Spec other = file("a/3", "z");
  // Differs from its neighbours in the same directory, so the two values are overridden on its own
  // line and the /set stays as it is.
  other.uid = 0;
  other.uname = "root";
  // The first file of another directory: here the difference leads to a new /set, which names only
  // the mode because the other shared values still hold.
  Spec moved = file("b/1", "w");
  moved.perm = 0600;
  const std::string out = write_mtree(
      {of_type("a", KOVO_FILETYPE_DIR), file("a/1", "x"), file("a/2", "y"), other, moved},
      "use-set,!time");
  EXPECT_EQ(out,
            "#mtree\n"
            "a gname=g uname=u mode=755 gid=100 uid=1000 type=dir\n"
            "..\n"
            "/set type=file uname=u uid=1000 gname=g gid=100 mode=644\n"
            "a/1 size=1\n"
            "a/2 size=1\n"
            "a/3 uname=root uid=0 size=1\n"
            "/set mode=600\n"
            "b/1 size=1\n");
  // What the reader makes of it is what was written.
  kovo_mtree_test::InScratch s;
  const kovo_mtree_test::Read r = kovo_mtree_test::read_spec(out);
  // The /set and ".." lines must not count as entries. This stops the test before the indexes
  // below could run past the end.
  ASSERT_EQ(r.entries.size(), 5u) << r.end_message;
  // The line of a/1 says only "size=1", so uid and mode can come from nowhere but the /set.
  EXPECT_EQ(r.entries[1].uid, 1000);
  EXPECT_EQ(r.entries[1].perm, 0644u);
  // The entry's own keywords win over the /set.
  EXPECT_EQ(r.entries[3].uid, 0);
  EXPECT_EQ(r.entries[3].uname, "root");
  EXPECT_EQ(r.entries[4].perm, 0600u);
  // The second /set names just the mode, so the type still has to come from the first one.
  EXPECT_EQ(r.entries[4].type, unsigned{KOVO_FILETYPE_REG});
}

// A /set value holds until it is changed. Without the /unset, b/1 would silently inherit the user
// name "u" from a/1.
TEST(MtreeWriter, UseSetUnsetsNamesAnEntryLacks) {
  Spec nameless = file("b/1", "w");
  nameless.uname = nullptr;
  nameless.uid = 5;
  const std::string out = write_mtree({file("a/1", "x"), nameless}, "use-set,!all,uname,uid");
  // The line of a/1 carries no keyword, since both selected ones are in the /set. For b/1 the
  // missing name is unset first, then the changed uid is set.
  EXPECT_EQ(out,
            "#mtree\n"
            "/set uname=u uid=1000\n"
            "a/1\n"
            "/unset uname\n"
            "/set uid=5\n"
            "b/1\n");
}

TEST(MtreeWriter, IndentWrapsAtEightyColumns) {
  // At 20 bytes the name does not fit into the 16 columns before the keywords, so its line is
  // broken right after it and the keywords start on the next line.
  Spec s = file("twenty-bytes-name-xy", "abc");
  // "all" adds the digests, which make the lines long enough to wrap.
  const std::string out = write_mtree({s, file("short", "abc")}, "indent,all");
  const std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "twenty-bytes-name-xy \\");
  EXPECT_EQ(lines[2].substr(0, 16), std::string(16, ' '));
  EXPECT_NE(lines[2][16], ' ');  // keywords start in column 17
  bool saw_short = false;
  for (const std::string &l : lines) {
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. "short" is 5 bytes and is filled up with 11 blanks to reach column 17.
    if (l.rfind("short ", 0) == 0) {
      saw_short = true;
      EXPECT_EQ(l.substr(0, 17), "short           g");
    }
    // Only a lone keyword longer than the width may go beyond 80 columns.
    if (l.size() > 80) {
      // Cuts off the 16 columns of indent and, if the line goes on, the blank and backslash at its
      // end. No blank in the rest means a single keyword, such as sha512digest= with 128 hex
      // digits: 141 bytes that cannot be split.
      const std::string body = l.substr(16, l.size() - 16 - (l.back() == '\\' ? 2 : 0));
      EXPECT_EQ(body.find(' '), std::string::npos) << l;
    }
  }
  // Without this the check inside the loop could be skipped unnoticed.
  EXPECT_TRUE(saw_short);
  // Indented or not, the reader sees the same.
  kovo_mtree_test::InScratch scratch;
  const auto flat = kovo_mtree_test::read_spec(write_mtree({s}, "all"));
  const auto indented = kovo_mtree_test::read_spec(write_mtree({s}, "all,indent"));
  ASSERT_EQ(flat.entries.size(), 1u);
  ASSERT_EQ(indented.entries.size(), 1u);
  EXPECT_EQ(indented.entries[0].path, flat.entries[0].path);
  EXPECT_EQ(indented.entries[0].size, flat.entries[0].size);
  EXPECT_EQ(indented.entries[0].status, KOVO_OK) << indented.entries[0].message;
}

TEST(MtreeWriter, RoundTripThroughTheReader) {
  // Names and texts with every awkward byte, long lines, relative
  // directories at the top: the reader gives back what was written.
  Spec weird = file(std::string("dir/we ird=#\\\t\xe9") + std::string(300, 'n'), "abc");
  // A raw blank would end the value, and a raw '=' could be mistaken for the one between keyword
  // and value.
  weird.uname = "a b";
  weird.gname = "c=d";
  weird.nsec = 999999999;
  Spec link = of_type("top-link", KOVO_FILETYPE_LNK, 0777);
  // Left raw, the '#' could start a comment and a backslash at the end of a line would join the
  // next line to it.
  link.symlink = "to #there\\";
  // "top" follows the contents of "dir" on purpose: if the ".." after "dir" were missing, the
  // reader would place it inside.
  const std::vector<Spec> specs = {of_type("dir", KOVO_FILETYPE_DIR), weird, file("top", "x"), link};
  // The same entries go through plain, wrapped and factored output, and the result must be equal
  // each time.
  for (const char *options : {"all", "all,indent", "all,use-set"}) {
    SCOPED_TRACE(options);
    kovo_mtree_test::InScratch s;
    const auto r = kovo_mtree_test::read_spec(write_mtree(specs, options));
    ASSERT_EQ(r.entries.size(), 4u) << r.end_message;
    EXPECT_EQ(r.entries[0].path, "dir");
    EXPECT_EQ(r.entries[1].path, weird.path);
    EXPECT_EQ(r.entries[1].uname, "a b");
    EXPECT_EQ(r.entries[1].gname, "c=d");
    EXPECT_EQ(r.entries[1].size, 3);
    EXPECT_EQ(r.entries[1].nsec, 999999999);
    EXPECT_EQ(r.entries[2].path, "top");  // not "dir/top"
    EXPECT_EQ(r.entries[3].symlink, "to #there\\");
    for (const auto &g : r.entries)
      EXPECT_EQ(g.status, KOVO_OK) << g.path << ": " << g.message;
  }
}

TEST(MtreeWriter, OutputIsCollectedAndNeverPadded) {
  std::vector<Spec> specs;
  // Each line is some 85 bytes, so 2000 of them make about 170,000 bytes, enough for several
  // writes.
  for (int i = 0; i < 2000; ++i)
    specs.push_back(file("file-" + std::to_string(i), "x"));
  Capture c;
  const std::string out = write_mtree(specs, nullptr, &c, 0);  // unblocked: pieces as handed on
  ASSERT_GE(c.writes.size(), 2u);
  // The last write is left out because the close flushes whatever remains, however little. The
  // check above makes sure that at least one write is compared.
  for (size_t i = 0; i + 1 < c.writes.size(); ++i)
    EXPECT_GT(c.writes[i], 32768u);
  EXPECT_EQ(out.back(), '\n');
  // A pipe would have its last block padded with zeros; a specification's
  // is not.
  int fds[2];
  // One process writes and then reads. That works because the specification is far smaller than
  // what a pipe holds, so the writer does not wait for a reader.
  ASSERT_EQ(pipe(fds), 0);
  struct kovo *a = kovo_write_new();
  kovo_write_set_format_by_name(a, "mtree");
  ASSERT_EQ(kovo_write_open_fd(a, fds[1]), KOVO_OK);
  kovo_entry *e = make_entry("f", KOVO_FILETYPE_FIFO, 0644, 0);
  EXPECT_EQ(kovo_write_header(a, e), KOVO_OK);
  kovo_entry_free(e);
  EXPECT_EQ(kovo_write_close(a), KOVO_OK);
  kovo_write_finish(a);
  // The read loop below ends at end of file, which a pipe reports only once its write end is
  // closed.
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // This entry does not come from a Spec, so the time and the zero ids are what make_entry left in
  // it, and there are no names. Padding would show as NUL bytes behind the last newline.
  EXPECT_EQ(got, "#mtree\nf time=1234567890.0 mode=644 gid=0 uid=0 type=fifo\n");
}

TEST(MtreeWriter, SelectionOptionsAndErrors) {
  struct kovo *a = kovo_write_new();
  EXPECT_EQ(kovo_write_set_format(a, KOVO_FORMAT_MTREE), KOVO_OK);
  EXPECT_EQ(kovo_format(a), KOVO_FORMAT_MTREE);
  EXPECT_STREQ(kovo_format_name(a), "mtree");
  // An unknown option is a warning, not a fatal error: the handle stays usable and the next call
  // succeeds.
  EXPECT_EQ(kovo_write_set_format_options(a, "colour"), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a), "Unsupported option ``colour''");
  EXPECT_EQ(kovo_write_set_format_options(a, "!indent,!dironly,!use-set,all"), KOVO_OK);
  Capture c;
  ASSERT_EQ(kovo_test::open_capture(a, &c), KOVO_OK);
  // Finishing an entry that was never started is the caller's mistake.
  auto *w = reinterpret_cast<struct kovo_write *>(a);
  // Calls the format's function directly, since no header has been written and so no entry is
  // open.
  EXPECT_EQ(w->format_ops->finish_entry(w), KOVO_FATAL);
  EXPECT_STREQ(kovo_error_string(a), "Finished entry without being open first.");
  EXPECT_EQ(kovo_errno(a), KOVO_ERRNO_PROGRAMMER);
  kovo_write_finish(a);

  // A failing client fails the flush.
  Capture failing;
  // The client refuses from the first write on. The header still succeeds because its line is
  // merely collected; the failure appears when the close hands the output on.
  failing.fail_after = 0;
  struct kovo *b = kovo_write_new();
  kovo_write_set_format_mtree(b);
  ASSERT_EQ(kovo_test::open_capture(b, &failing), KOVO_OK);
  kovo_entry *e = make_entry("f", KOVO_FILETYPE_REG, 0644, 0);
  EXPECT_EQ(kovo_write_header(b, e), KOVO_OK);
  kovo_entry_free(e);
  EXPECT_EQ(kovo_write_close(b), KOVO_FATAL);
  kovo_write_finish(b);
}
