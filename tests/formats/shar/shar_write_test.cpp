// shar writers (plain and dump): the exact script text for files, data
// split across requests, directories and the mkdir rule, links, FIFOs and
// devices, uuencoded lines, modes and owners, the quoting of hostile names
// (checked by running the script with sh), refusals, and the empty and
// unpadded archive. Whole trees made by ktape are run in
// tests/tar/ar_shar_test.py.

#include "kovo.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using kovo_test::Capture;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

// The writer keeps using *c until it is closed, so declare the Capture before the Writer: locals
// are destroyed in reverse order, and the Capture then outlives it. Block size 0 asks for
// unblocked output.
Writer open_writer(bool dump, Capture *c, int block = 0) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), block), KOVO_OK);
  EXPECT_EQ(dump ? kovo_write_set_format_shar_dump(a.get()) : kovo_write_set_format_shar(a.get()),
            KOVO_OK);
  EXPECT_EQ(kovo_test::open_capture(a.get(), c), KOVO_OK);
  return a;
}

// Header, then each piece of data in its own request.
int put(struct kovo *a, const std::string &path, const std::vector<std::string> &pieces = {},
        unsigned type = KOVO_FILETYPE_REG, mode_t perm = 0644) {
  // The header declares the size before any data is sent, so the pieces are added up first.
  size_t size = 0;
  for (const auto &p : pieces)
    size += p.size();
  EntryPtr e(kovo_test::make_entry(path.c_str(), type, perm, static_cast<int64_t>(size)));
  // The header's result goes back to the caller, who knows what to expect; the data requests are
  // checked here and must each be taken in full.
  const int r = kovo_write_header(a, e.get());
  for (const auto &p : pieces)
    EXPECT_EQ(kovo_write_data(a, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  return r;
}

// Comes with the first entry, not with opening the archive: one without entries stays empty.
const std::string kStart = "#!/bin/sh\n# This is a shell archive\n";

// Writes regular files, each given as a path and its pieces of data, and returns the finished
// script. The copy is taken after the close because that adds the final "exit".
std::string script_of(bool dump, const std::vector<std::pair<std::string, std::vector<std::string>>> &files) {
  Capture c;
  Writer a = open_writer(dump, &c);
  for (const auto &f : files)
    EXPECT_EQ(put(a.get(), f.first, f.second), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  return c.bytes;
}

}  // namespace

// Each data line gets an X in front, which sed takes off again when the script runs. The quoted
// delimiter keeps the shell from expanding anything inside the document.
TEST(SharWriter, PlainFileText) {
  const std::string want = kStart +
                           "echo x 'a.txt'\n"
                           "sed 's/^X//' > 'a.txt' << 'SHAR_END'\n"
                           "Xhello\n"
                           "Xworld\n"
                           "SHAR_END\n"
                           "exit\n";
  EXPECT_EQ(script_of(false, {{"a.txt", {"hello\nworld\n"}}}), want);
  // The same data in requests split after a newline and inside a line.
  EXPECT_EQ(script_of(false, {{"a.txt", {"hello\n", "world\n"}}}), want);
  // "lo\nwo" starts in mid-line and ends in mid-line. An X belongs before "wo" but not before "lo"
  // or "rld", so the writer has to remember between requests whether it is at the start of a line.
  EXPECT_EQ(script_of(false, {{"a.txt", {"hel", "lo\nwo", "rld\n"}}}), want);
  // Data without a final newline gains one.
  EXPECT_EQ(script_of(false, {{"f", {"x\n\ny"}}}),
            kStart + "echo x 'f'\nsed 's/^X//' > 'f' << 'SHAR_END'\nXx\nX\nXy\nSHAR_END\nexit\n");
  // A data line that reads like the delimiter cannot end the document.
  EXPECT_NE(script_of(false, {{"f", {"SHAR_END\n"}}}).find("XSHAR_END\nSHAR_END\n"), std::string::npos);
}

TEST(SharWriter, EmptyArchiveAndNoPadding) {
  Capture c;
  // A large block size is asked for here so that any padding would show.
  Writer a = open_writer(false, &c, 10240);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // Neither the opening lines nor "exit" are written when there was no entry.
  EXPECT_EQ(c.bytes, "");

  Capture d;
  Writer b = open_writer(true, &d, 10240);
  EXPECT_EQ(put(b.get(), "e"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(b.get()), KOVO_OK);
  // An empty file needs no uudecode even in a dump; it is created only if it does not exist yet,
  // and then gets its mode. The whole script is far shorter than a block and ends right after
  // "exit".
  EXPECT_EQ(d.bytes, kStart + "echo x 'e'\ntest -e 'e' || :> 'e'\nchmod 644 'e'\nexit\n");
}

// A file's parent gets a mkdir unless the directory made last is that parent or lies inside it.
// The entries come in an order that tries each side of this rule, and the comparison must respect
// whole path components.
TEST(SharWriter, DirectoriesAndTheMkdirRule) {
  Capture c;
  Writer a = open_writer(false, &c);
  EXPECT_EQ(put(a.get(), "b/x"), KOVO_OK);
  EXPECT_EQ(put(a.get(), "b/y"), KOVO_OK);  // b was made just before
  // The slash at the end stays in the script, but must not keep "a/c/" from being recognised as
  // the parent of a/c/g.
  EXPECT_EQ(put(a.get(), "a/c/", {}, KOVO_FILETYPE_DIR, 0755), KOVO_OK);
  EXPECT_EQ(put(a.get(), "a/f"), KOVO_OK);  // a/c lies inside a
  // No mkdir either: a/f did not need one, so a/c is still the directory made last.
  EXPECT_EQ(put(a.get(), "a/c/g"), KOVO_OK);
  EXPECT_EQ(put(a.get(), "ab/h"), KOVO_OK);  // "a" is a prefix of "ab", not its parent
  // "a" was there long before, but just the last directory is remembered, so mkdir is written
  // again. With -p this does no harm to an existing directory.
  EXPECT_EQ(put(a.get(), "a/i"), KOVO_OK);   // "ab" is not inside "a"
  EXPECT_EQ(put(a.get(), "./", {}, KOVO_FILETYPE_DIR, 0755), KOVO_OK);  // nothing at all
  // The parent is "." itself, which needs no mkdir.
  EXPECT_EQ(put(a.get(), "./j"), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string want = kStart +
                           "echo x 'b/x'\nmkdir -p 'b' > /dev/null 2>&1\ntest -e 'b/x' || :> 'b/x'\n"
                           "echo x 'b/y'\ntest -e 'b/y' || :> 'b/y'\n"
                           "echo x 'a/c/'\nmkdir -p 'a/c/' > /dev/null 2>&1\n"
                           "echo x 'a/f'\ntest -e 'a/f' || :> 'a/f'\n"
                           "echo x 'a/c/g'\ntest -e 'a/c/g' || :> 'a/c/g'\n"
                           "echo x 'ab/h'\nmkdir -p 'ab' > /dev/null 2>&1\ntest -e 'ab/h' || :> 'ab/h'\n"
                           "echo x 'a/i'\nmkdir -p 'a' > /dev/null 2>&1\ntest -e 'a/i' || :> 'a/i'\n"
                           "echo x './j'\ntest -e './j' || :> './j'\n"
                           "exit\n";
  EXPECT_EQ(c.bytes, want);
}

TEST(SharWriter, LinksSpecialFilesAndRefusals) {
  Capture c;
  Writer a = open_writer(false, &c);
  // Declares 5 bytes on purpose, to show that the link target set next overrules the size.
  EntryPtr h(kovo_test::make_entry("hard", KOVO_FILETYPE_REG, 0644, 5));
  kovo_entry_copy_hardlink(h.get(), "-target");
  EXPECT_EQ(kovo_write_header(a.get(), h.get()), KOVO_OK);
  // The writer changes the caller's entry: after the header its size is 0, and the data request
  // below takes nothing.
  EXPECT_EQ(kovo_entry_size(h.get()), 0);  // a link carries no data
  EXPECT_EQ(kovo_write_data(a.get(), "hello", 5), 0);
  EntryPtr s(kovo_test::make_entry("sym", KOVO_FILETYPE_LNK, 0777, 0));
  // A symlink's text must be kept exactly, so a leading '-' cannot be hidden behind "./" as in the
  // hard link's './-target'; "--" ends the options instead. The quote inside becomes '\'': close,
  // escaped quote, open again.
  kovo_entry_copy_symlink(s.get(), "-t'x");
  EXPECT_EQ(kovo_write_header(a.get(), s.get()), KOVO_OK);
  EXPECT_EQ(put(a.get(), "fifo", {}, KOVO_FILETYPE_FIFO), KOVO_OK);
  EntryPtr d(kovo_test::make_entry("dev", KOVO_FILETYPE_CHR, 0600, 0));
  kovo_entry_set_rdevmajor(d.get(), 4);
  kovo_entry_set_rdevminor(d.get(), 64);
  EXPECT_EQ(kovo_write_header(a.get(), d.get()), KOVO_OK);
  EntryPtr b(kovo_test::make_entry("blk", KOVO_FILETYPE_BLK, 0600, 0));
  kovo_entry_set_rdevmajor(b.get(), 8);
  kovo_entry_set_rdevminor(b.get(), 1);
  EXPECT_EQ(kovo_write_header(a.get(), b.get()), KOVO_OK);
  EntryPtr sock(kovo_test::make_entry("sock", KOVO_FILETYPE_SOCK, 0600, 0));
  // A refused entry is a warning and leaves no trace in the script, not even its echo line, and
  // the archive can still be closed normally.
  EXPECT_EQ(kovo_write_header(a.get(), sock.get()), KOVO_WARN);
  EXPECT_STREQ(kovo_error_string(a.get()), "shar format cannot archive this");
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string want = kStart +
                           "echo x 'hard'\nln -f './-target' 'hard'\n"
                           "echo x 'sym'\nln -fs -- '-t'\\''x' 'sym'\n"
                           "echo x 'fifo'\nmkfifo 'fifo'\n"
                           "echo x 'dev'\nmknod 'dev' c 4 64\n"
                           "echo x 'blk'\nmknod 'blk' b 8 1\n"
                           "exit\n";
  EXPECT_EQ(c.bytes, want);
}

TEST(SharWriter, DumpUuencodesAndRestoresAttributes) {
  Capture c;
  Writer a = open_writer(true, &c);
  // The setuid bit shows where each mode goes: the "begin" line carries 755, the chmod after it
  // the full 4755.
  EntryPtr e(kovo_test::make_entry("ten", KOVO_FILETYPE_REG, 04755, 10));
  kovo_entry_copy_uname(e.get(), "bob");
  kovo_entry_copy_gname(e.get(), "staff");
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  // Ten bytes make a short line. It starts with '*', which is 32 + 10, and the data is filled up
  // with zeros to 12 bytes, giving 16 characters. "012" becomes the values 12, 3, 4 and 50, hence
  // ",#$R"; zeros are written as backquotes.
  EXPECT_EQ(kovo_write_data(a.get(), "0123456789", 10), 10);
  // 10 and then 35 bytes make exactly one full line.
  EntryPtr f(kovo_test::make_entry("-full", KOVO_FILETYPE_REG, 0600, 45));
  // With a group but no user the script says chown :'grp'.
  kovo_entry_copy_gname(f.get(), "grp");
  ASSERT_EQ(kovo_write_header(a.get(), f.get()), KOVO_OK);
  const std::string data(45, 'A');
  // Less than the 45 bytes of a full line, so they must be held back until the next request. If
  // they were written at once, there would be two short lines instead of the one starting with
  // 'M', which is 32 + 45.
  EXPECT_EQ(kovo_write_data(a.get(), data.data(), 10), 10);
  EXPECT_EQ(kovo_write_data(a.get(), data.data() + 10, 35), 35);
  EntryPtr l(kovo_test::make_entry("link", KOVO_FILETYPE_LNK, 0777, 0));
  kovo_entry_copy_symlink(l.get(), "/etc/shadow");
  // An owner that starts with '-' would be read as an option, which is why "--" precedes it in the
  // expected chown.
  kovo_entry_copy_uname(l.get(), "-u");
  ASSERT_EQ(kovo_write_header(a.get(), l.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // The name in the "begin" line is plain text and stays "-full", while as a command argument it
  // becomes './-full'. Because of "-o /dev/stdout" the redirection decides where the data goes,
  // not the "begin" line.
  const std::string want = kStart +
                           "echo x 'ten'\n"
                           "uudecode -o /dev/stdout > 'ten' << 'SHAR_END'\n"
                           "begin 755 ten\n"
                           "*,#$R,S0U-C<X.0``\n"
                           "`\nend\nSHAR_END\n"
                           "chmod 4755 'ten'\n"
                           "chown 'bob':'staff' 'ten'\n"
                           "echo x './-full'\n"
                           "uudecode -o /dev/stdout > './-full' << 'SHAR_END'\n"
                           "begin 600 -full\n"
                           "M04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!04%!\n"
                           "`\nend\nSHAR_END\n"
                           "chmod 600 './-full'\n"
                           "chown :'grp' './-full'\n"
                           "echo x 'link'\n"
                           "ln -fs '/etc/shadow' 'link'\n"
                           // No chmod through the link; owner of the link itself.
                           "chown -h -- '-u' 'link'\n"
                           "exit\n";
  EXPECT_EQ(c.bytes, want);
  // sharutils' uudecode agrees on the data.
  if (!kovo_test::have_peer("uudecode"))
    return;
  kovo_test::TempDir dir;
  // Starts behind the first "<< 'SHAR_END'", so the next SHAR_END found is the one that closes the
  // document, and just the uuencoded part goes to the file.
  const std::string one = c.bytes.substr(c.bytes.find("begin 755"));
  kovo_test::write_file(dir / "one.uu", one.substr(0, one.find("SHAR_END")));
  int st = 0;
  kovo_test::run("uudecode -o " + dir / "one" + " " + dir / "one.uu", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(kovo_test::read_file(dir / "one"), "0123456789");
}

// A directory its owner cannot write gets its mode at the end, inner ones
// first, so that the script can still fill it when run by a user.
TEST(SharWriter, ReadOnlyDirectoriesGetTheirModeLast) {
  Capture c;
  Writer a = open_writer(true, &c);
  // Mode 0555 lacks the owner's write bit. Set right away, it would keep an ordinary user from
  // creating "in" below it.
  EXPECT_EQ(put(a.get(), "ro/", {}, KOVO_FILETYPE_DIR, 0555), KOVO_OK);
  EXPECT_EQ(put(a.get(), "ro/in/", {}, KOVO_FILETYPE_DIR, 0500), KOVO_OK);
  EXPECT_EQ(put(a.get(), "ro/in/f", {"x\n"}), KOVO_OK);
  EXPECT_EQ(put(a.get(), "rw/", {}, KOVO_FILETYPE_DIR, 0755), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  const std::string &t = c.bytes;
  const size_t file_mode = t.find("chmod 644 'ro/in/f'\n");
  const size_t rw = t.find("chmod 755 'rw/'\n");
  const size_t inner = t.find("chmod 500 'ro/in/'\n");
  const size_t outer = t.find("chmod 555 'ro/'\n");
  // find returns npos for a missing line, and that is the largest size_t, so the comparisons below
  // could pass without the line. A missing file_mode or rw makes its own comparison fail and needs
  // no check here.
  ASSERT_NE(inner, std::string::npos) << t;
  ASSERT_NE(outer, std::string::npos) << t;
  EXPECT_LT(file_mode, rw);  // an ordinary directory keeps its place
  EXPECT_LT(rw, inner);
  EXPECT_LT(inner, outer);
  // The substring runs to the end of the script, so nothing but "exit" may follow the outermost
  // directory's mode.
  EXPECT_EQ(t.substr(outer), "chmod 555 'ro/'\nexit\n");
}

TEST(SharWriter, FileFlagsAreQuoted) {
  Capture c;
  Writer a = open_writer(true, &c);
  EntryPtr e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 0));
  // The quotes in this text try to end the quoting and start a command. Each one must come out as
  // '\'', which keeps the whole text a single argument of chflags.
  kovo_entry_copy_fflags_text(e.get(), "nodump,x';rm -rf ~;'");
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_NE(c.bytes.find("chflags 'nodump,x'\\'';rm -rf ~;'\\''' 'f'\n"), std::string::npos) << c.bytes;
}

// Names that a shell would otherwise read as code or options: the script
// recreates exactly those names and runs nothing else.
TEST(SharWriter, HostileNamesStayNames) {
  // Covers blanks, quotes, newlines, expansions, globs and leading dashes. An executed
  // substitution would leave a file named CANARY behind. No name contains '|', which separates the
  // names in the listing below.
  const std::vector<std::string> names = {
      "my file",        "it's",         "new\nline",      "$(touch CANARY)", "`touch CANARY`",
      "-rf",            "a\"b",         "semi;touch CANARY", "back\\slash",  "*",
      "$HOME",          "tab\there",    "!hist",          "~tilde",          "x'$(touch CANARY)'y",
  };
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump" : "plain");
    Capture c;
    Writer a = open_writer(dump, &c);
    // The leading '-' here makes every path in the script start with one, so all the commands have
    // to cope with it.
    EXPECT_EQ(put(a.get(), "-dir/", {}, KOVO_FILETYPE_DIR, 0755), KOVO_OK);
    // Each file holds its own name and a newline, so reading it back also shows that no two files
    // were mixed up.
    for (const std::string &n : names)
      EXPECT_EQ(put(a.get(), "-dir/" + n, {n + "\n"}), KOVO_OK);
    EntryPtr l(kovo_test::make_entry("-dir/lnk", KOVO_FILETYPE_LNK, 0777, 0));
    kovo_entry_copy_symlink(l.get(), "-$(touch CANARY)");
    EXPECT_EQ(kovo_write_header(a.get(), l.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
    // The plain script needs just sh and is run first; a missing uudecode therefore skips the dump
    // pass alone.
    if (!kovo_test::have_peer("sh") || (dump && !kovo_test::have_peer("uudecode")))
      return;
    kovo_test::TempDir dir;
    kovo_test::write_file(dir / "s.shar", c.bytes);
    // The script stays one level above the directory it runs in, so it does not turn up in the
    // listing.
    const std::string out = dir / "out";
    int st = 0;
    kovo_test::run("mkdir " + out + " && cd " + out + " && sh ../s.shar >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    std::vector<std::string> sorted = names;
    sorted.push_back("lnk");
    // std::string compares byte by byte, which is the order that sort gives under LC_ALL=C.
    std::sort(sorted.begin(), sorted.end());
    std::string expect_list;
    for (const auto &n : sorted)
      expect_list += "./-dir/" + n + "|";
    // One name contains a newline, so the names travel with NUL at the end and become readable
    // text in the last step. "-mindepth 1" leaves out the directory itself.
    const std::string listing =
        kovo_test::run("cd " + out + " && find ./-dir -mindepth 1 -print0 | LC_ALL=C sort -z | tr '\\0' '|'");
    EXPECT_EQ(listing, expect_list);
    for (const std::string &n : names)
      EXPECT_EQ(kovo_test::read_file(out + "/-dir/" + n), n + "\n") << n;
    char target[256] = {};
    const std::string lnk = out + "/-dir/lnk";
    // readlink adds no terminator, so its result gives the length. On failure it is -1, the text
    // becomes empty and the comparison fails.
    const ssize_t tl = readlink(lnk.c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, tl > 0 ? static_cast<size_t>(tl) : 0), "-$(touch CANARY)");
    // A nonzero result means that no such file exists. Both the directory the script ran in and
    // the one above it are checked.
    EXPECT_NE(access((out + "/CANARY").c_str(), F_OK), 0);
    EXPECT_NE(access((dir / "CANARY").c_str(), F_OK), 0);
  }
}
