// mtree reader on hand-written specifications, in a scratch directory that
// holds the files they name: the bid, /set and /unset, relative and full
// names, every keyword and its errors, escapes, what the disk fills in and
// delivers, hard links, and hostile input (long lines, absurd numbers,
// names that climb out, FIFOs and links where files are expected, one
// byte per read, truncation at every byte). Specifications by NetBSD's
// mtree are read in the interop test.

#include "kovo.h"
#include "read/read_private.h"
#include "lib/kovo_mtree_test.h"
#include "lib/kovo_test_client.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kovo_mtree_test;

namespace {

int mtree_bid_on(const std::string &bytes) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_mtree(a);
  EXPECT_EQ(kovo_read_open_memory(a, bytes.data(), bytes.size()), KOVO_OK);
  struct kovo_read *r = reinterpret_cast<struct kovo_read *>(a);
  r->format = &r->formats[0];
  const int bid = r->formats[0].ops->bid(r);
  r->format = nullptr;
  kovo_read_finish(a);
  return bid;
}

} // namespace

/* ---- bid --------------------------------------------------------------- */

TEST(MtreeReader, Bid) {
  const struct {
    const char *name;
    std::string bytes;
    int want;
  } cases[] = {
      {"signature", "#mtree\n. type=dir\n", 48},
      {"signature alone", "#mtree", 48},
      {"blank before the signature", " #mtree\n", 0},
      {"NetBSD comments, /set", "#\t   user: x\n#\t   tree: /t\n\n/set type=file uid=0\n. type=dir\n", 16},
      {"NetBSD full paths", ". type=dir uid=0 mode=0755\n./a type=file size=1\n", 16},
      {"keywords without values only", ". optional ignore\n", 0},
      {"unknown keyword", ". colour=red\n", 0},
      {"other command", "/usr/bin/x type=file\n", 0},
      {"text", "hello world, this is not a specification\n", 0},
      {"tar-like", std::string(512, '\0'), 0},
      {"first line cut by the end", ". type=dir", 16},
      {"too short", "#mtr", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mtree_bid_on(c.bytes), c.want);
  }
}

TEST(MtreeReader, WinsAmongAllFormatsAndNamesItself) {
  InScratch s;
  const Read r = read_spec("#mtree\na type=file mode=0644 uid=1 gid=2 size=0 time=3.0\n", 10240, true);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.end, KOVO_EOF);
  EXPECT_EQ(r.format, KOVO_FORMAT_MTREE);
  EXPECT_EQ(r.format_name, "mtree");
}

/* ---- lines, commands and names ----------------------------------------- */

// Registering again is harmless; with every slot taken by other formats the
// registration fails and says why, and the reader still closes cleanly.
TEST(MtreeReader, RegistrationWithoutAFreeSlotFails) {
  static const kovo_read_format_ops others[kovo_read_format_slots] = {};
  auto a = kovo_test::make_reader();
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_mtree(a.get()));
  EXPECT_EQ(KOVO_OK, kovo_read_support_format_mtree(a.get()));
  auto b = kovo_test::make_reader();
  for (const kovo_read_format_ops &ops : others)
    ASSERT_EQ(KOVO_OK,
              detail::read_register_format(reinterpret_cast<struct kovo_read *>(b.get()), ops, nullptr));
  EXPECT_EQ(KOVO_FATAL, kovo_read_support_format_mtree(b.get()));
  EXPECT_STREQ("Not enough slots for format registration", kovo_error_string(b.get()));
}

TEST(MtreeReader, SetAndUnset) {
  InScratch s;
  const Read r = read_spec(
      "#mtree\n"
      "/set type=file uid=0 mode=0600\n"
      "a\n"
      "b type=dir\n"
      "..\n"
      "/set uid=7\n"
      "c\n"
      "/unset uid\n"
      "d\n"
      "/unset all\n"
      "e\n");
  ASSERT_EQ(r.entries.size(), 5u) << r.end_message;
  EXPECT_EQ(r.entries[0].path, "a");
  EXPECT_EQ(r.entries[0].type, unsigned{KOVO_FILETYPE_REG});
  EXPECT_EQ(r.entries[0].uid, 0);
  EXPECT_EQ(r.entries[0].perm, 0600u);
  EXPECT_EQ(r.entries[1].type, unsigned{KOVO_FILETYPE_DIR});
  EXPECT_EQ(r.entries[1].uid, 0);
  EXPECT_EQ(r.entries[2].uid, 7); // a later /set replaces the value
  EXPECT_EQ(r.entries[3].uid, 0); // unset: not given, nothing on disk
  EXPECT_EQ(r.entries[3].type, unsigned{KOVO_FILETYPE_REG});
  EXPECT_EQ(r.entries[3].status, KOVO_OK);
  EXPECT_EQ(r.entries[4].status, KOVO_WARN); // all gone, the type too
  EXPECT_EQ(r.entries[4].message, "Missing type keyword in mtree specification");
}

TEST(MtreeReader, CommandErrorsAreFatal) {
  InScratch s;
  const struct {
    const char *spec;
    const char *message;
  } cases[] = {
      {"#mtree\n/unset uid=0\n", "/unset shall not contain `='"},
      {"#mtree\na type=file\n/sett x\n", "Can't parse line 3"},
      {"#mtree\n/set\n", "Can't parse line 2"},
      {"#mtree\n/usr/bin type=dir\n", "Can't parse line 2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spec);
    const Read r = read_spec(c.spec);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.end, KOVO_FATAL);
    EXPECT_EQ(r.end_message, c.message);
  }
}

TEST(MtreeReader, RelativeNamesFollowDirectories) {
  InScratch s;
  const Read r = read_spec(
      "#mtree\n"
      "d type=dir\n"
      "f type=file\n"
      "e type=dir\n"
      "g type=file\n"
      "..\n"
      "..\n"
      "h type=file\n"
      "..\n"              // climbing above the top stays at the top
      "./x/y type=file\n" // full names leave the current directory alone
      "i type=file\n");
  EXPECT_EQ(paths(r), (std::vector<std::string>{"d", "d/f", "d/e", "d/e/g", "h", "./x/y", "i"}));
}

TEST(MtreeReader, FullLinesForOnePathMerge) {
  InScratch s;
  const Read r = read_spec(
      "#mtree\n"
      "./x/y type=file mode=0644 uid=3\n"
      "./other type=file\n"
      "./x/y mode=0600\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"./x/y", "./other"}));
  EXPECT_EQ(r.entries[0].perm, 0600u);
  EXPECT_EQ(r.entries[0].uid, 3);
  EXPECT_EQ(r.entries[0].status, KOVO_OK); // the type came from the first line
}

TEST(MtreeReader, ContinuationsCommentsAndBlankLines) {
  InScratch s;
  const Read r = read_spec(
      "#mtree\n"
      "\n"
      "   \t\n"
      "# a comment \\\n"
      "a \\\n"
      "   type=file \\\n"
      "\tuid=5\n"
      "\r\n"
      "b\\\\ type=file\n" // "\\" before a blank is no continuation
      "c type=file\n"
      "last type=file uid=9"); // no newline at the end
  ASSERT_EQ(paths(r), (std::vector<std::string>{"a", "b\\", "c", "last"})) << r.end_message;
  EXPECT_EQ(r.entries[0].uid, 5);
  EXPECT_EQ(r.entries[3].uid, 9);
}

TEST(MtreeReader, Escapes) {
  InScratch s;
  const struct {
    const char *written;
    std::string name;
  } cases[] = {
      {"a\\040b", "a b"},
      {"a\\sb", "a b"},
      {"\\141\\142", "ab"},
      {"t\\tn\\nr\\r", "t\tn\nr\r"},
      {"x\\a\\b\\f\\v", "x\a\b\f\v"},
      {"nul\\0x", "nul"}, // a NUL ends the name
      {"\\400", "\\400"}, // not an octal byte: kept
      {"q\\q", "q\\q"},   // not an escape: kept
      // As NetBSD's mtree writes names (vis(3)).
      {"b\\\\s", "b\\s"},
      {"h\\#x", "h#x"},
      {"st\\*r\\?\\[", "st*r?["},
      {"c\\^Ax", "c\001x"},
      {"d\\^?x", "d\177x"},
      {"hi\\M-i", "hi\351"},
      {"m\\M^Ax", "m\201x"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.written);
    const Read r = read_spec(std::string("#mtree\n") + c.written + " type=fifo\n");
    ASSERT_EQ(r.entries.size(), 1u) << r.end_message;
    EXPECT_EQ(r.entries[0].path, c.name);
  }
  // Texts of keywords are decoded too; unknown escapes in them are kept.
  const Read r =
      read_spec("#mtree\nl type=link link=to\\040there\\075x uname=a\\sb gname=g\\#1 flags=nodump\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].symlink, "to there=x");
  EXPECT_EQ(r.entries[0].uname, "a b");
  EXPECT_EQ(r.entries[0].gname, "g#1");
}

TEST(MtreeReader, LineLengthIsCapped) {
  InScratch s;
  // Long lines that real specifications have (a long name, every digest)
  // are fine.
  const std::string long_name(3000, 'n');
  const Read ok =
      read_spec("#mtree\n" + long_name + " type=fifo " + std::string(400, 'x').insert(0, "sha512=") + "\n");
  ASSERT_EQ(ok.entries.size(), 1u) << ok.end_message;
  EXPECT_EQ(ok.entries[0].path, long_name);

  const struct {
    const char *name;
    std::string spec;
  } cases[] = {
      {"one line", "#mtree\n" + std::string(70000, 'a') + " type=file\n"},
      {"joined lines", "#mtree\n" + std::string(40000, 'a') + " \\\n" + std::string(40000, 'b') + "\n"},
      {"line without end", "#mtree\n" + std::string(100000, 'a')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const size_t read_size : {size_t{10240}, size_t{4093}}) {
      const Read r = read_spec(c.spec, read_size);
      EXPECT_TRUE(r.entries.empty());
      EXPECT_EQ(r.end, KOVO_FATAL);
      EXPECT_EQ(r.end_message, "Line too long");
    }
  }
}

/* ---- keywords ---------------------------------------------------------- */

TEST(MtreeReader, KeywordValues) {
  InScratch s;
  const Read r = read_spec(
      "#mtree\n"
      "f type=file mode=4755 uid=1000 gid=100 uname=u gname=g nlink=1 size=12 "
      "time=1262304000.5 flags=nodump cksum=1 md5=x sha256digest=y tags=t ignore\n"
      "n type=file uid=-1 time=-5.0 mode=0644x\n"
      "c type=char device=native,0x1f,010\n"
      "b type=block device=bsdos,8,3,1\n"
      "o type=char device=0x0803\n"
      "big type=file time=99999999999999999999 nlink=77\n");
  ASSERT_EQ(r.entries.size(), 6u) << r.end_message;
  const Got &f = r.entries[0];
  EXPECT_EQ(f.status, KOVO_OK) << f.message;
  EXPECT_EQ(f.perm, 04755u);
  EXPECT_EQ(f.uid, 1000);
  EXPECT_EQ(f.gid, 100);
  EXPECT_EQ(f.uname, "u");
  EXPECT_EQ(f.gname, "g");
  EXPECT_EQ(f.size, 12);
  EXPECT_EQ(f.mtime, 1262304000);
  EXPECT_EQ(f.nsec, 5); // nanoseconds as written, not a fraction
  EXPECT_EQ(f.fflags, "nodump");
  EXPECT_EQ(f.data, ""); // nothing on disk: no data
  const Got &n = r.entries[1];
  EXPECT_EQ(n.uid, static_cast<int64_t>(static_cast<uid_t>(-1)));
  EXPECT_EQ(n.mtime, -5);
  EXPECT_EQ(n.perm, 0644u);
  EXPECT_EQ(r.entries[2].rdevmajor, 0x1fu);
  EXPECT_EQ(r.entries[2].rdevminor, 010u);
  EXPECT_EQ(r.entries[3].rdevmajor, 8u);
  EXPECT_EQ(r.entries[3].rdevminor, 3u);
  EXPECT_EQ(r.entries[4].rdevmajor, 8u); // one number: the device itself
  EXPECT_EQ(r.entries[4].rdevminor, 3u);
  EXPECT_EQ(r.entries[5].mtime, INT64_MAX);
  EXPECT_EQ(r.entries[5].nlink, 77u);
}

TEST(MtreeReader, EveryFileType) {
  InScratch s;
  const struct {
    const char *word;
    unsigned type;
  } cases[] = {
      {"block", KOVO_FILETYPE_BLK},   {"char", KOVO_FILETYPE_CHR}, {"dir", KOVO_FILETYPE_DIR},
      {"fifo", KOVO_FILETYPE_FIFO},   {"file", KOVO_FILETYPE_REG}, {"link", KOVO_FILETYPE_LNK},
      {"socket", KOVO_FILETYPE_SOCK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    const Read r = read_spec(std::string("#mtree\nx type=") + c.word + "\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].type, c.type);
    EXPECT_EQ(r.entries[0].status, KOVO_OK);
  }
}

TEST(MtreeReader, BadKeywordsWarnAndTheRestApplies) {
  InScratch s;
  const struct {
    const char *line;
    const char *message;
  } cases[] = {
      {"x type=file uid", "Malformed attribute \"uid\" (117)"},
      {"x type=file mode=u+rwx", "Symbolic mode \"u+rwx\" unsupported"},
      {"x type=door", "Unrecognized file type \"door\"; Missing type keyword in mtree specification"},
      {"x type=char device=1,2", "Malformed device attribute"},
      {"x type=file colour=red", "Unrecognized key colour=red"},
      {"x uid=4", "Missing type keyword in mtree specification"},
      {"x type=file size=-5", "Malformed attribute \"size=-5\" (115)"},
      {"x type=file size=99999999999999999999", "Malformed attribute \"size=99999999999999999999\" (115)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const Read r = read_spec(std::string("#mtree\n") + c.line + " gid=8\nnext type=file\n");
    ASSERT_EQ(r.entries.size(), 2u) << r.end_message;
    EXPECT_EQ(r.entries[0].status, KOVO_WARN);
    EXPECT_EQ(r.entries[0].message, c.message);
    EXPECT_EQ(r.entries[0].gid, 8); // the other keywords still count
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[1].status, KOVO_OK); // and the next line is fine
  }
}

/* ---- the disk ----------------------------------------------------------- */

TEST(MtreeReader, SizeLimitsTheDataTakenFromDisk) {
  InScratch s;
  mkdir("a", 0755);
  InScratch::write("a/b", "0123456789abcdefghij");
  const Read r = read_spec(
      "#mtree\n"
      "a/b type=file mode=0644 size=10\n"
      "./a/b type=file size=30\n"
      "a type=dir\n"
      "b type=file\n");
  ASSERT_EQ(r.entries.size(), 4u) << r.end_message;
  EXPECT_EQ(r.entries[0].size, 10);
  EXPECT_EQ(r.entries[0].data, "0123456789");
  EXPECT_EQ(r.entries[1].size, 30); // more than there is: what there is
  EXPECT_EQ(r.entries[1].data, "0123456789abcdefghij");
  EXPECT_EQ(r.entries[2].data, ""); // directories have no data
  EXPECT_EQ(r.entries[2].data_status, 0);
  EXPECT_EQ(r.entries[3].path, "a/b");
  EXPECT_EQ(r.entries[3].size, 20);
  EXPECT_EQ(r.entries[3].data, "0123456789abcdefghij");
}

TEST(MtreeReader, DiskFillsWhatTheSpecificationLeavesOut) {
  InScratch s;
  InScratch::write("f", "data");
  chmod("f", 0640);
  struct timespec times[2] = {{0, 0}, {1262304000, 123456789}};
  utimensat(AT_FDCWD, "f", times, 0);
  struct stat st;
  ASSERT_EQ(stat("f", &st), 0);
  const Read r = read_spec("#mtree\nf type=file\ng type=file uid=77 mode=0444 time=5.0 content=f\n");
  ASSERT_EQ(r.entries.size(), 2u);
  const Got &f = r.entries[0];
  EXPECT_EQ(f.perm, 0640u);
  EXPECT_EQ(f.uid, static_cast<int64_t>(st.st_uid));
  EXPECT_EQ(f.gid, static_cast<int64_t>(st.st_gid));
  EXPECT_EQ(f.mtime, 1262304000);
  EXPECT_EQ(f.nsec, 123456789);
  EXPECT_EQ(f.size, 4);
  EXPECT_EQ(f.nlink, 1u);
  const Got &g = r.entries[1];
  EXPECT_EQ(g.path, "g"); // the content path gives data, not the name
  EXPECT_EQ(g.data, "data");
  EXPECT_EQ(g.uid, 77);
  EXPECT_EQ(g.perm, 0444u);
  EXPECT_EQ(g.mtime, 5);
}

TEST(MtreeReader, ContentPathDoesNotCarryOver) {
  InScratch s;
  InScratch::write("src", "source");
  InScratch::write("b", "bee");
  const Read r = read_spec("#mtree\na type=file content=src\nb type=file\n");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].data, "source");
  EXPECT_EQ(r.entries[1].data, "bee");
}

TEST(MtreeReader, MissingFilesAndOptional) {
  InScratch s;
  InScratch::write("here", "x");
  const Read r = read_spec(
      "#mtree\n"
      "gone type=file optional\n"
      "gone2 type=file uid=3\n"
      "here type=dir optional\n" // another type on disk: skipped too
      "..\n"                     // (its lines would still be inside it)
      "here type=file optional\n"
      "c type=file content=nowhere\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"gone2", "here", "c"}));
  EXPECT_EQ(r.entries[0].status, KOVO_OK); // from the specification alone
  EXPECT_EQ(r.entries[0].uid, 3);
  EXPECT_EQ(r.entries[0].data, "");
  EXPECT_EQ(r.entries[1].data, "x");
  EXPECT_EQ(r.entries[2].status, KOVO_WARN);
  EXPECT_EQ(r.entries[2].message, std::string("Can't open nowhere: ") + std::strerror(ENOENT));
}

TEST(MtreeReader, TypeOnDiskDiffers) {
  InScratch s;
  InScratch::write("f", "12345");
  const Read r = read_spec("#mtree\nf type=dir uid=42\n");
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].status, KOVO_WARN);
  EXPECT_EQ(r.entries[0].message, "mtree specification has different type for f");
  EXPECT_EQ(r.entries[0].type, unsigned{KOVO_FILETYPE_DIR});
  EXPECT_EQ(r.entries[0].uid, 42);
  EXPECT_EQ(r.entries[0].size, 0); // nothing taken from disk
  EXPECT_EQ(r.entries[0].data, "");
}

TEST(MtreeReader, FifosDevicesAndLinksAreNeverOpened) {
  InScratch s;
  ASSERT_EQ(mkfifo("p", 0644), 0);
  InScratch::write("target", "secret");
  ASSERT_EQ(symlink("target", "l"), 0);
  ASSERT_EQ(symlink("p", "lp"), 0);
  // Opening the FIFO for reading would block this test for good.
  const Read r = read_spec(
      "#mtree\n"
      "p type=file\n"
      "p type=fifo\n"
      "l type=file\n"
      "lp type=file\n"
      "x type=file content=p\n"
      "null type=file content=/dev/null\n"
      "l type=link\n");
  ASSERT_EQ(r.entries.size(), 7u) << r.end_message;
  EXPECT_EQ(r.entries[0].message, "mtree specification has different type for p");
  EXPECT_EQ(r.entries[1].status, KOVO_OK);
  EXPECT_EQ(r.entries[1].data, "");
  EXPECT_EQ(r.entries[2].message, "mtree specification has different type for l");
  EXPECT_EQ(r.entries[2].data, "");
  EXPECT_EQ(r.entries[3].message, "mtree specification has different type for lp");
  EXPECT_EQ(r.entries[4].message, "mtree specification has different type for x");
  EXPECT_EQ(r.entries[5].data, ""); // "dev/null" inside the scratch: absent
  EXPECT_EQ(r.entries[6].status, KOVO_OK);
  EXPECT_EQ(r.entries[6].size, 6); // the link's own size
}

TEST(MtreeReader, NamesDoNotReachOutside) {
  // A line starting with "/" is a command, so only content paths can be
  // absolute.
  InScratch s;
  InScratch::write(s.outside() + "/secret", "outside");
  InScratch::write("secret", "inside");
  const std::string abs = s.outside() + "/secret";
  const Read r = read_spec(
      "#mtree\n"
      "../secret type=file\n"
      "./x/../../secret type=file\n"
      "a type=file content=../secret\n"
      "b type=file content=" +
      abs +
      "\n"
      "c type=file content=/secret\n"
      "d type=file optional content=../secret\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"../secret", "./x/../../secret", "a", "b", "c"}))
      << r.end_message;
  for (int i : {0, 1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.entries[i].status, KOVO_WARN);
    EXPECT_EQ(r.entries[i].message, "Path contains '..'");
    EXPECT_EQ(r.entries[i].data, "");
  }
  // Absolute content paths are looked up inside, as tar members are
  // extracted.
  EXPECT_EQ(r.entries[3].message, "Can't open " + abs + ": " + std::strerror(ENOENT));
  EXPECT_EQ(r.entries[3].data, "");
  EXPECT_EQ(r.entries[4].data, "inside");
}

// When a specification is extracted, an earlier line may have planted a
// link (l -> elsewhere): no element of a disk name is followed, wherever it
// leads, for data or for attributes, and the entry says why it has none.
TEST(MtreeReader, DiskNamesDoNotGoThroughLinks) {
  InScratch s;
  InScratch::write(s.outside() + "/secret", "outside");
  InScratch::write("secret", "inside");
  ASSERT_EQ(mkdir("d", 0755), 0);
  ASSERT_EQ(symlink(s.outside().c_str(), "l"), 0);
  ASSERT_EQ(symlink("../..", "d/l"), 0);
  ASSERT_EQ(symlink(".", "self"), 0);
  const Read r = read_spec(
      "#mtree\n"
      "l type=link link=" +
      s.outside() +
      "\n"
      "f type=file content=l/secret\n"
      "d type=dir\n"
      "l type=link link=../..\n"
      "..\n"
      "x type=file content=d/l/secret\n"
      "l/secret type=file\n"
      "d/l/secret type=link\n"
      "self/secret type=file\n"
      "o type=file optional content=l/secret\n"
      "inside type=file content=secret\n");
  ASSERT_EQ(paths(r), (std::vector<std::string>{"l", "f", "d", "d/l", "x", "l/secret", "d/l/secret",
                                                "self/secret", "inside"}))
      << r.end_message;
  // The links themselves are what they say, from disk.
  for (int i : {0, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.entries[i].status, KOVO_OK) << r.entries[i].message;
  }
  EXPECT_EQ(r.entries[3].size, 5); // "../..": the link's own size
  const struct {
    int index;
    const char *named;
  } through[] = {{1, "l/secret"}, {4, "d/l/secret"}, {5, "l/secret"}, {6, "d/l/secret"}, {7, "self/secret"}};
  for (const auto &t : through) {
    SCOPED_TRACE(r.entries[t.index].path);
    EXPECT_EQ(r.entries[t.index].status, KOVO_WARN);
    EXPECT_EQ(r.entries[t.index].message,
              std::string("Can't open ") + t.named + ": path goes through a symbolic link");
    EXPECT_EQ(r.entries[t.index].data, "");
    EXPECT_EQ(r.entries[t.index].size, 0); // nothing taken from the file behind
    EXPECT_EQ(r.entries[t.index].nlink, 0u);
  }
  EXPECT_EQ(r.entries[8].status, KOVO_OK);
  EXPECT_EQ(r.entries[8].data, "inside");
}

// Names are resolved beneath the directory that was current when the
// first header was read, even if the caller moves on.
TEST(MtreeReader, NamesStayBeneathTheStartingDirectory) {
  InScratch s;
  InScratch::write("f", "start");
  ASSERT_EQ(mkdir("other", 0755), 0);
  InScratch::write("other/f", "other");
  const std::string spec = "#mtree\na type=file content=f\nb type=file content=f\n";
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_mtree(a);
  ASSERT_EQ(kovo_read_open_memory(a, spec.data(), spec.size()), KOVO_OK);
  struct kovo_entry *e = nullptr;
  std::string data[2];
  for (std::string &d : data) {
    ASSERT_EQ(kovo_read_next_header(a, &e), KOVO_OK) << kovo_error_string(a);
    char buf[64];
    const ssize_t n = kovo_read_data(a, buf, sizeof buf);
    if (n > 0) d.assign(buf, static_cast<size_t>(n));
    ASSERT_EQ(chdir((s.inside() + "/other").c_str()), 0);
  }
  EXPECT_EQ(kovo_read_next_header(a, &e), KOVO_EOF);
  kovo_read_finish(a);
  EXPECT_EQ(data[0], "start");
  EXPECT_EQ(data[1], "start");
}

TEST(MtreeReader, UnopenableFileListsAndFailsOnItsData) {
  // A file that lstat sees but that cannot be opened (here: no descriptor
  // left) lists with the attributes lstat gave, since the header opens
  // nothing; its data read fails and delivers nothing. A file that is
  // gone lists with what its mtree line gives.
  InScratch s;
  InScratch::write("f", "x");
  InScratch::write("g", "y");
  ASSERT_EQ(mkdir("d", 0755), 0);
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const Read r = read_spec("#mtree\nf type=file\nd type=dir\n..\ngone type=file size=5\ng type=file\n");
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(r.entries.size(), 4u);
  for (const Got &g : r.entries) {
    SCOPED_TRACE(g.path);
    EXPECT_EQ(g.status, KOVO_OK) << g.message;
    EXPECT_EQ(g.data, "");
  }
  EXPECT_EQ(r.entries[0].size, 1);
  EXPECT_EQ(r.entries[0].data_status, KOVO_FAILED);
  EXPECT_EQ(r.entries[0].data_message, std::string("Can't open f: ") + std::strerror(EMFILE));
  EXPECT_EQ(r.entries[1].type, unsigned{KOVO_FILETYPE_DIR});
  EXPECT_EQ(r.entries[2].size, 5);
  EXPECT_EQ(r.entries[2].data_status, 0);
  EXPECT_EQ(r.entries[3].size, 1);
  EXPECT_EQ(r.entries[3].data_message, std::string("Can't open g: ") + std::strerror(EMFILE));
  // With descriptors to spare, the same data is read.
  const Read again = read_spec("#mtree\nf type=file\ng type=file\n");
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries[0].data, "x");
  EXPECT_EQ(again.entries[1].data, "y");
}

TEST(MtreeReader, HardLinksOnDiskBecomeLinksToTheFirstName) {
  InScratch s;
  InScratch::write("one", "shared");
  ASSERT_EQ(link("one", "two"), 0);
  const Read r = read_spec("#mtree\none type=file\nother type=fifo\ntwo type=file\n");
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].hardlink, "");
  EXPECT_EQ(r.entries[0].nlink, 2u);
  EXPECT_EQ(r.entries[2].hardlink, "one");
  EXPECT_EQ(r.entries[2].size, 6); // mtree keeps the size of every link
  EXPECT_EQ(r.entries[2].data, "shared");
}

/* ---- hostile input ------------------------------------------------------ */

TEST(MtreeReader, ReadSizeDoesNotChangeTheResult) {
  InScratch s;
  InScratch::write("f", "contents");
  const std::string spec =
      "#mtree\n/set type=file uid=1\nf mode=0600 \\\n size=3\nd\\\\ type=dir\nx\\040y \\\\\n"
      "..\n# c \\\nlast time=1.2";
  const Read want = read_spec(spec);
  ASSERT_EQ(want.entries.size(), 4u) << want.end_message;
  EXPECT_EQ(want.entries[0].data, "con");
  for (const size_t rs : {size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(rs);
    const Read got = read_spec(spec, rs);
    ASSERT_EQ(paths(got), paths(want));
    for (size_t i = 0; i < got.entries.size(); ++i) {
      EXPECT_EQ(got.entries[i].data, want.entries[i].data);
      EXPECT_EQ(got.entries[i].perm, want.entries[i].perm);
      EXPECT_EQ(got.entries[i].message, want.entries[i].message);
    }
  }
}

TEST(MtreeReader, TruncationAtEveryByte) {
  InScratch s;
  InScratch::write("f", "contents");
  const std::string spec =
      "#mtree\n/set type=file uid=1\nf mode=0600 \\\n size=3 sha256=00\nd type=dir\n"
      "g device=native,1,2 type=char\n..\n/unset all\nh type=link link=f\n";
  for (size_t cut = 0; cut <= spec.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Read r = read_spec(spec.substr(0, cut), 5);
    EXPECT_TRUE(r.end == KOVO_EOF || r.end == KOVO_FATAL) << r.end;
    EXPECT_LE(r.entries.size(), 4u);
  }
}

TEST(MtreeReader, ManyFullLinesAreMergedWithoutRescanning) {
  // Every path twice: 20000 lines must not take a quadratic search.
  InScratch s;
  std::string spec = "#mtree\n";
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < 10000; ++i)
      spec += "./f" + std::to_string(i) + (pass == 0 ? " type=fifo\n" : " mode=0600\n");
  const Read r = read_spec(spec);
  ASSERT_EQ(r.entries.size(), 10000u);
  EXPECT_EQ(r.entries[9999].path, "./f9999");
  EXPECT_EQ(r.entries[9999].perm, 0600u);
}

TEST(MtreeReader, KeywordFloodsStayLinear) {
  InScratch s;
  // Thousands of keywords on one line: the later of a name wins, each
  // unknown one is reported, and nothing is searched quadratically.
  std::string line = "x type=file";
  for (int i = 0; i < 5000; ++i) line += " k" + std::to_string(i % 2500) + "=" + std::to_string(i);
  line += " uid=1 uid=2\n";
  const Read r = read_spec("#mtree\n" + line);
  ASSERT_EQ(r.entries.size(), 1u) << r.end_message;
  EXPECT_EQ(r.entries[0].uid, 2);
  EXPECT_EQ(r.entries[0].status, KOVO_WARN);
  EXPECT_NE(r.entries[0].message.find("Unrecognized key k2499=4999"), std::string::npos);
  EXPECT_EQ(r.entries[0].message.find("k2499=2499"), std::string::npos);

  // Every later line inherits the /set keywords, so their number is bounded.
  std::string set = "#mtree\n/set type=file";
  for (int i = 0; i < 70; ++i) set += " k" + std::to_string(i) + "=1";
  const Read flood = read_spec(set + "\na\n");
  EXPECT_TRUE(flood.entries.empty());
  EXPECT_EQ(flood.end, KOVO_FATAL);
  EXPECT_EQ(flood.end_message, "Too many keywords in /set at line 2");
}

TEST(MtreeReader, DeepRelativeNamesAreCapped) {
  // Two bytes a line would otherwise make each name longer than the last.
  InScratch s;
  std::string spec = "#mtree\n/set type=dir\n";
  for (int i = 0; i < 3000; ++i) spec += "a\n";
  const Read r = read_spec(spec);
  EXPECT_EQ(r.entries.size(), 2048u); // "a/a/.../a" below 4096 bytes
  EXPECT_EQ(r.end, KOVO_FATAL);
  EXPECT_EQ(r.end_message, "Path too long");
  // Full names are not built, and may be as long as a line.
  const Read full = read_spec("#mtree\n./" + std::string(10000, 'f') + " type=fifo\n");
  ASSERT_EQ(full.entries.size(), 1u);
}
