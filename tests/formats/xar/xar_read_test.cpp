// xar reader: archives made by tests/lib/xargen.py (there is no xar tool to
// act as a peer), read through the library with large and tiny client
// blocks. Every archive is generated once, in one run of the generator.
#include "kovo.h"
#include "lib/kovo_test_client.h"
#include "lib/kovo_test_tmpdir.h"

#include <gtest/gtest.h>
#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <sys/inotify.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// A spec whose TOC is the given XML, as a JSON text.
std::string toc_spec(const std::string &xml) {
  // Escapes quotes and backslashes, the two characters that would end or change a JSON string
  // here. Line breaks and other control characters are passed through as they are, so the XML
  // given must not contain them.
  std::string esc;
  for (const char ch : xml) {
    if (ch == '"' || ch == '\\') esc += '\\';
    esc += ch;
  }
  return "{\"toc_cksum\": \"none\", \"toc_xml\": \"" + esc + "\"}";
}

// Chooses a difficult table of contents by name. A name that matches none of the conditions gets
// the last document, and "external" relies on that.
std::string hostile_xml(const std::string &name) {
  std::string x;
  if (name == "deep_unknown") {
    x = "<xar><toc>";
    // Elements the reader does not know, nested 5000 deep. The XML parser's limit of 256 has to
    // stop this before any code of the reader runs out of stack.
    for (int i = 0; i < 5000; ++i) x += "<u>";
    for (int i = 0; i < 5000; ++i) x += "</u>";
    return x + "</toc></xar>";
  }
  if (name == "deep_files") {
    x = "<xar><toc>";
    // The same depth problem with elements the reader does know: 2000 directories, each inside the
    // one before.
    for (int i = 0; i < 2000; ++i) x += "<file><name>n</name><type>directory</type><mode>0755</mode>";
    for (int i = 0; i < 2000; ++i) x += "</file>";
    return x + "</toc></xar>";
  }
  if (name == "laughs") {
    x = "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    const char *names = "abcdef";
    // Each entity holds twenty references to the previous one. Fully expanded, f would stand for
    // 20^5 = 3200000 copies of the first text, from a document of a few hundred characters.
    for (int i = 1; i < 6; ++i) {
      x += std::string("<!ENTITY ") + names[i] + " \"";
      for (int k = 0; k < 20; ++k) x += std::string("&") + names[i - 1] + ";";
      x += "\">";
    }
    return x + "]><xar><toc><file id=\"1\"><name>x&f;</name><mode>0644</mode></file></toc></xar>";
  }
  if (name == "external_files") {
    // Files the table of contents names, as an external general entity,
    // an external parameter entity and an external subset (made by the
    // test that reads it).
    const std::string dir = std::string("file://") + KOVO_BUILD_DIR + "/xar-external/";
    // Each of the three ways to bring in a file ends in its own entry, named e, p or d before the
    // reference. If one of the files were read, the name of that entry would be longer and show
    // which way let it in.
    return "<?xml version=\"1.0\"?><!DOCTYPE xar SYSTEM \"" + dir + "subset.dtd\" [<!ENTITY ext SYSTEM \"" +
           dir + "entity.txt\"><!ENTITY % pe SYSTEM \"" + dir +
           "pe.dtd\">%pe;]><xar><toc>"
           "<file id=\"1\"><name>e&ext;</name><mode>0644</mode></file>"
           "<file id=\"2\"><name>p&peent;</name><mode>0644</mode></file>"
           "<file id=\"3\"><name>d&dtdent;</name><mode>0644</mode></file></toc></xar>";
  }
  // One entity names a local file and the other a network resource. The entry is called just "e"
  // as long as neither reference is replaced by anything.
  return "<?xml version=\"1.0\"?><!DOCTYPE xar [<!ENTITY ext SYSTEM \"file:///etc/passwd\">"
         "<!ENTITY net SYSTEM \"http://127.0.0.1:9/x\">]>"
         "<xar><toc><file id=\"1\"><name>e&ext;&net;</name><mode>0644</mode></file></toc></xar>";
}

// One file's elements inside <xar><toc><file id="1">, and what the entry
// shows of them: an element counts only where the TOC's grammar puts it,
// and inside an element the parser does not know nothing counts.
struct placement_case {
  const char *name;
  const char *file_xml;
  bool listed; // a directory that only holds others is no entry
  // The complete expected mode including the file type. 0100777 is what an entry without a mode
  // element gets, so that value means that no mode was accepted.
  unsigned mode;
  // Empty when no flag is to be accepted.
  const char *fflags;
  unsigned rdevmajor;
};

// Some cases in detail. "Device numbers only in device" has a 3 outside and a 4 inside, and 4 must
// win. In "same name" the inner end tag must not end the skipping, or the 0600 after it would
// count; the 0640 after the outer end does. In "does not close the state" a second mode replaces
// the first. The last two differ in the kind of flag: file flags make a directory an entry of its
// own, ext2 flags do not.
const placement_case kPlacementCases[] = {
    {"flags", "<name>f</name><flags><UserNoDump/><SystemAppend/></flags>", true, 0100777, "nodump,sappend",
     0},
    {"ext2 flags", "<name>f</name><ext2><NoDump/><Immutable/></ext2>", true, 0100777, "nodump,simmutable", 0},
    {"a flag outside its group",
     "<name>f</name><UserNoDump/><flags><NoDump/></flags><ext2><UserNoDump/></ext2>", true, 0100777, "", 0},
    {"device numbers only in device", "<name>f</name><major>3</major><device><major>4</major></device>", true,
     0100777, "", 4},
    {"data elements only in data", "<name>f</name><ea><mode>0600</mode></ea><length>9</length>", true,
     0100777, "", 0},
    {"an unknown element inside one of the same name",
     "<name>f</name><x><x></x><mode>0600</mode></x><mode>0640</mode>", true, 0100640, "", 0},
    {"an end that does not close the state", "<name>f</name><mode>0600</mode><uid>1</uid><mode>0640</mode>",
     true, 0100640, "", 0},
    {"a holder directory with file flags", "<name>d</name><type>directory</type><flags><UserNoDump/></flags>",
     true, 040777, "nodump", 0},
    {"a holder directory with ext2 flags only", "<name>d</name><type>directory</type><ext2><NoDump/></ext2>",
     false, 0, "", 0},
};

// The file element is given a fixed id, since each of these archives holds a single file.
std::string placement_spec(const placement_case &c) {
  return toc_spec(std::string("<xar><toc><file id=\"1\">") + c.file_xml + "</file></toc></xar>");
}

// name -> generator spec (JSON).
std::map<std::string, std::string> &specs() {
  // The names serve as file names of the generated archives and as arguments of XarTest::archive.
  // JSON has no octal numbers, so the modes are decimal: 488 is 0750, 493 is 0755, 511 is 0777,
  // 432 is 0660 and 420 is 0644. The text of all specs goes into the fixture key, so changing any
  // of them causes a new set to be generated.
  static std::map<std::string, std::string> m = {
      {"encodings", R"({"files": [
        {"name": "gz", "data": {"repeat": "gzip data ", "count": 9000}, "encoding": "gzip"},
        {"name": "bz", "data": {"repeat": "bzip2 data ", "count": 9000}, "encoding": "bzip2", "a_sum": "md5", "e_sum": "sha1"},
        {"name": "lz", "data": {"repeat": "lzma data ", "count": 9000}, "encoding": "lzma", "a_sum": "sha1", "e_sum": "sha1"},
        {"name": "raw", "data": {"repeat": "raw ", "count": 20000}, "encoding": "none", "a_sum": "md5", "e_sum": "md5"},
        {"name": "nosum", "data": "no checksums", "encoding": "gzip", "a_sum": "none", "e_sum": "none"},
        {"name": "empty", "data": "", "encoding": "none"}]})"},
      {"md5toc", R"({"toc_cksum": "md5", "files": [{"name": "f", "data": "md5 toc"}]})"},
      // Each file checked by one sum only, stored raw so that its bytes can
      // be found in the heap.
      {"sums_sha1", R"({"toc_cksum": "sha1", "files": [
        {"name": "a", "data": "archived sum alone", "encoding": "none", "a_sum": "sha1", "e_sum": "none"},
        {"name": "e", "data": "extracted sum alone", "encoding": "none", "a_sum": "none", "e_sum": "sha1"},
        {"name": "g", "data": "after them"}]})"},
      {"sums_md5", R"({"toc_cksum": "md5", "files": [
        {"name": "a", "data": "archived sum alone", "encoding": "none", "a_sum": "md5", "e_sum": "none"},
        {"name": "e", "data": "extracted sum alone", "encoding": "none", "a_sum": "none", "e_sum": "md5"},
        {"name": "g", "data": "after them"}]})"},
      {"notoc", R"({"toc_cksum": "none", "files": [{"name": "f", "data": "no toc sum"}]})"},
      {"metadata", R"({"files": [
        {"name": "dir", "type": "directory", "mode": 488, "uid": 1001, "gid": 2002, "user": "alice", "group": "staff",
         "mtime": 1262304000, "atime": 1262304001, "ctime": 1262304002, "inode": 77, "deviceno": 5,
         "children": [
           {"name": "d1", "type": "directory", "mode": 493},
           {"name": "d2", "type": "directory", "mode": 493, "children": [{"name": "f", "data": "deep"}]},
           {"name": "sym", "type": "symlink", "symlink": "../target", "mode": 511}]},
        {"name": "chr", "type": "character special", "device": [4, 64], "mode": 432},
        {"name": "blk", "type": "block special", "device": [8, 1], "mode": 432},
        {"name": "fifo", "type": "fifo", "mode": 420},
        {"name": "sock", "type": "socket", "mode": 493},
        {"name": "flagged", "data": "x", "flags": ["UserNoDump", "SystemAppend"]},
        {"name": "YWJj", "name_base64": false},
        {"name": "abc", "name_base64": true, "data": "b64"},
        {"name": "bare", "type": "directory"}]})"},
      {"order", R"({"files": [
        {"name": "three", "id": 3, "data": "3"},
        {"name": "one", "id": 1, "data": "1"},
        {"name": "two", "id": 2, "data": "2"}]})"},
      {"hardlinks", R"({"files": [
        {"name": "head", "id": 7, "link": "original", "data": "shared"},
        {"name": "m1", "id": 8, "type": "hardlink", "link": 7},
        {"name": "m2", "id": 9, "type": "hardlink", "link": 7, "data": "own"},
        {"name": "lone", "id": 10, "type": "hardlink", "link": 99}]})"},
      {"xattrs", R"({"files": [
        {"name": "f", "data": "with attributes", "xattrs": [
          {"name": "user.b", "id": 2, "value": "second", "encoding": "none"},
          {"name": "user.a", "id": 1, "value": {"repeat": "A", "count": 40000}, "encoding": "gzip"},
          {"name": "user.c", "id": 3, "value": {"repeat": "C", "count": 3000}, "encoding": "bzip2", "a_sum": "md5", "e_sum": "md5"}]},
        {"name": "g", "data": "after"}]})"},
      {"bad_xattr_sum", R"({"files": [
        {"name": "f", "data": "x", "xattrs": [{"name": "user.a", "value": "v", "e_sum_value": "00"}]},
        {"name": "g", "data": "still read"}]})"},
      {"bad_asum",
       R"({"files": [{"name": "f", "data": "abc", "a_sum_value": "0000000000000000000000000000000000000000"},
                                 {"name": "g", "data": "next"}]})"},
      {"bad_esum",
       R"({"files": [{"name": "f", "data": "abc", "e_sum_value": "zz"}, {"name": "g", "data": "next"}]})"},
      {"size_short", R"({"files": [{"name": "f", "data": "twelve bytes", "size": 20}]})"},
      {"size_long",
       R"({"files": [{"name": "f", "data": {"repeat": "0123456789", "count": 10000}, "size": 1000}]})"},
      {"size_lie_nodata", R"({"files": [{"name": "f", "data": "", "encoding": "none", "size": 5}]})"},
      {"leftover",
       R"({"heap_tail": "00112233", "files": [{"name": "f", "data": "zlib then junk", "length": 200}]})"},
      {"xz",
       R"({"files": [{"name": "f", "data": "xz data", "encoding": "xz"}, {"name": "g", "data": "next"}]})"},
      {"behind",
       R"({"files": [{"name": "f", "data": "first"}, {"name": "g", "data": "second", "offset": 0}]})"},
      {"past_end", R"({"files": [{"name": "f", "data": "x", "offset": 1000000}]})"},
      {"huge", R"({"files": [{"name": "f", "id": 1, "data": "x", "offset": 99999999999999999999999999,
                             "extra_xml": "<uid>99999999999999999999</uid><mode>77777777777777777777777</mode>"}]})"},
      {"huge_size", R"({"files": [{"name": "f", "data": "x", "size": 99999999999999999999999}]})"},
      {"xattr_size_lie",
       R"({"files": [{"name": "f", "data": "x", "xattrs": [{"name": "user.a", "value": "value", "size": 3}]}]})"},
      {"xattr_too_large",
       R"({"files": [{"name": "f", "data": "x", "xattrs": [{"name": "user.a", "value": "v", "size": 99999999999}]}]})"},
      {"blocks", R"({"files": [{"name": "raw", "data": {"repeat": "r", "count": 100000}, "encoding": "none"},
                              {"name": "gz", "data": {"repeat": "g", "count": 100000}, "encoding": "gzip"}]})"},
      {"toc_ulen", R"({"toc_ulen": 5, "files": [{"name": "f", "data": "x"}]})"},
      {"toc_ulen_big", R"({"toc_ulen": 100000, "files": [{"name": "f", "data": "x"}]})"},
      {"toc_sumsize", R"({"toc_cksum_size": 16, "files": [{"name": "f", "data": "x"}]})"},
      {"toc_sumvalue",
       R"({"toc_cksum_value": "0000000000000000000000000000000000000000", "files": [{"name": "f", "data": "x"}]})"},
      {"alg3", R"({"toc_cksum_alg": 3, "files": [{"name": "f", "data": "x"}]})"},
      {"not_xml", R"({"toc_cksum": "none", "toc_xml": "this is not xml at all"})"},
      {"not_zlib", R"({"toc_cksum": "none", "toc_raw": "0102030405060708090a0b0c0d0e0f", "toc_ulen": 100})"},
      {"toc_clen_long",
       R"({"toc_cksum": "none", "toc_clen": 100000, "files": [{"name": "f", "data": "x"}]})"},
      {"not_xar_root",
       R"({"toc_cksum": "none", "toc_xml": "<archive><toc><file id=\"1\"><name>f</name></file></toc></archive>"})"},
      {"parser_cases", R"({"toc_cksum": "none", "toc_xml":
        "<xar><toc><file id=\"1\"><name>a</name><unknown><file id=\"9\"><name>hidden</name></file></unknown><mode>0644</mode></file><file id=\"2\"><name>t</name><ctime>2010-01-01T00:00:00Z</ctime><mtime>2010-01-01 00:00:00Z</mtime><atime>2010-01-01T00:00:00</atime><mode>0600</mode></file><file id=\"3\"><mode>755</mode><type>directory</type><name>d1</name></file><file id=\"4\"><type>directory</type><mode>755</mode><name>d2</name></file><file id=\"5\"><name>acl</name><acl><appleextended>x</appleextended><default>y</default></acl><mode>0640</mode><user>bob</user></file><file id=\"6\"><name>ext</name><ext2><NoDump/><Immutable/></ext2><mode>0644</mode></file></toc></xar>"})"},
  };
  // Initialising a static runs this once, on the first call. The lambda can use the map without
  // capturing it because the map is static as well.
  static const bool hostile_added = [] {
    // "external" has no branch of its own in hostile_xml and gets its final document.
    for (const char *n : {"deep_unknown", "deep_files", "laughs", "external", "external_files"})
      m[n] = toc_spec(hostile_xml(n));
    // The two bytes after the opening tags cannot be converted from the declared encoding, which
    // makes the parser fail in its input conversion and not in its grammar.
    const std::string sjis = "<?xml version=\"1.0\" encoding=\"SHIFT_JIS\"?><xar><toc>\xff\xfe</toc></xar>";
    std::string hex;
    // These bytes are not valid UTF-8 and cannot stand in a JSON text, so the document is passed
    // as hex digits, two per byte: 0xff becomes "ff".
    for (const unsigned char c : sjis) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    // The case name is part of the key, and ElementsCountWhereTheyBelong builds the same string to
    // find the archive again.
    for (const placement_case &c : kPlacementCases) m[std::string("placement ") + c.name] = placement_spec(c);
    m["sjis"] = "{\"toc_cksum\": \"none\", \"toc_xml\": {\"hex\": \"" + hex + "\"}}";
    return true;
  }();
  (void)hostile_added;
  return m;
}

// The archives are generated once per build (each test runs in its own
// process): into a directory named by a hash of the specs, made under a
// temporary name and renamed into place, so parallel tests share it.
class XarTest : public ::testing::Test {
 protected:
  // Puts all specs into one JSON object, so that a single run of the generator makes every
  // archive. The directory key covers that text and the generator's source, so an edit to either
  // leads to a fresh directory, and old archives are not picked up by mistake.
  static void SetUpTestSuite() {
    std::string json = "{";
    bool first = true;
    for (const auto &[name, spec] : specs()) {
      // The comma goes in front of every entry but the first, as JSON allows none after the last.
      json += (first ? "\"" : ",\"") + name + "\":" + spec;
      first = false;
    }
    json += "}";
    const std::string gen =
        (std::filesystem::path(KOVO_TEST_DATA).parent_path() / "lib" / "xargen.py").string();
    const std::string generator = kovo_test::read_file(gen);
    const size_t key = std::hash<std::string>{}(json + generator);
    dir_ = std::string(KOVO_BUILD_DIR) + "/xar-fixtures-" + std::to_string(key);
    // The directory appears under this name only through the rename below, when the generator has
    // finished. Its existence therefore means that it is complete.
    if (std::filesystem::is_directory(dir_)) return;
    // The temporary name lies beside the final one, so both are in the same parent directory and
    // the rename is a single step. mkdtemp writes the chosen letters into the string itself, which
    // is why it gets the writable data.
    std::string tmpl = dir_ + ".XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    { std::ofstream(tmpl + "/specs.json") << json; }
    const std::string cmd = "python3 " + gen + " --batch " + tmpl + "/specs.json " + tmpl;
    // The stream that wrote specs.json was closed at the end of its block, so the generator finds
    // the whole text. If it fails, the assertion leaves before the rename and no incomplete set
    // gets the final name.
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    std::error_code ec;
    // Renaming onto a directory that already has files in it fails, so of several processes doing
    // this at once one wins and the others use its result.
    std::filesystem::rename(tmpl, dir_, ec);
    if (ec) std::filesystem::remove_all(tmpl, ec); // another test was first
  }
  // Returns the archive as bytes in memory, so that tests can shorten or alter their own copy
  // without touching the shared files. A missing or empty file is reported here, with its name,
  // and not as a confusing reader error later.
  static std::string archive(const std::string &name) {
    const std::string bytes = kovo_test::read_file(dir_ + "/" + name + ".xar");
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
  }
  static std::string dir_;
};
std::string XarTest::dir_;

// A copy of what the reader said about one entry, taken while the entry was valid, so that tests
// can look at it after the reader is gone. When header_status is not KOVO_OK, just that and
// header_error are filled in and the rest keeps its defaults.
struct Got {
  int header_status = KOVO_OK;
  std::string header_error;
  std::string path, symlink, hardlink, uname, gname, fflags;
  int64_t size = 0;
  unsigned mode = 0;
  unsigned nlink = 0;
  int64_t uid = 0, gid = 0;
  time_t mtime = 0, atime = 0, ctime = 0;
  unsigned rdevmajor = 0, rdevminor = 0;
  int64_t ino = 0, dev = 0;
  // Pairs of name and value in the order the entry returns them, which tests should not rely on.
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::string data;
  int data_status = KOVO_OK;
  std::string data_error;
};

// The entries come in reading order, including those whose header or data failed. The error text
// is set when the run ended fatally; failures of single files are kept in their own Got.
struct XarRun {
  std::vector<Got> entries;
  int last = KOVO_OK; // KOVO_EOF, or the status that ended the reading
  std::string error;
  int error_number = 0;
};

// The library's text getters may return null, from which std::string must not be built. A missing
// text and an empty one look the same to the tests.
static const char *str(const char *s) { return s != nullptr ? s : ""; }

// Reads every entry and its data; a failed header is recorded and the next
// one read; a fatal status ends the run.
XarRun read_xar(const std::string &bytes, size_t block = 0, bool read_data = true) {
  // One complete pass over an archive held in memory. The block size goes to the client, so the
  // same bytes can be delivered in pieces of different size, and with read_data false the entries
  // are listed without touching their contents.
  XarRun run;
  kovo_test::TestClient client;
  client.data = bytes;
  client.block_size = block;
  client.can_skip = true;
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_xar(a.get());
  EXPECT_EQ(KOVO_OK, client.open(a.get()));
  // The limit turns a reader that never reaches an end into a test failure instead of a hang.
  for (int i = 0; i < 1000; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a.get(), &e);
    // These two statuses end the run. Anything else belongs to a single entry, after which the
    // next header is requested.
    if (r == KOVO_EOF || r == KOVO_FATAL) {
      run.last = r;
      if (r == KOVO_FATAL) {
        run.error = str(kovo_error_string(a.get()));
        run.error_number = kovo_errno(a.get());
      }
      return run;
    }
    Got g;
    g.header_status = r;
    if (r != KOVO_OK) {
      g.header_error = str(kovo_error_string(a.get()));
      // Recorded without a path, so tests find such an entry by its position. The entry object is
      // not looked at after a failed header.
      run.entries.push_back(g);
      continue;
    }
    g.path = str(kovo_entry_pathname(e));
    g.symlink = str(kovo_entry_symlink(e));
    g.hardlink = str(kovo_entry_hardlink(e));
    g.uname = str(kovo_entry_uname(e));
    g.gname = str(kovo_entry_gname(e));
    g.fflags = str(kovo_entry_fflags_text(e));
    g.size = kovo_entry_size(e);
    g.mode = kovo_entry_mode(e);
    g.nlink = kovo_entry_nlink(e);
    g.uid = kovo_entry_uid(e);
    g.gid = kovo_entry_gid(e);
    g.mtime = kovo_entry_mtime(e);
    g.atime = kovo_entry_atime(e);
    g.ctime = kovo_entry_ctime(e);
    g.rdevmajor = static_cast<unsigned>(kovo_entry_rdevmajor(e));
    g.rdevminor = static_cast<unsigned>(kovo_entry_rdevminor(e));
    g.ino = kovo_entry_ino64(e);
    g.dev = static_cast<int64_t>(kovo_entry_dev(e));
    // Puts the iteration back to the first attribute before the loop steps through them.
    kovo_entry_xattr_reset(e);
    const char *xn;
    const void *xv;
    size_t xs;
    // The value is copied with its length, since it may contain NUL bytes.
    while (kovo_entry_xattr_next(e, &xn, &xv, &xs) == KOVO_OK)
      g.xattrs.emplace_back(xn, std::string(static_cast<const char *>(xv), xs));
    if (read_data) {
      char buf[5000];
      for (;;) {
        const ssize_t n = kovo_read_data(a.get(), buf, sizeof(buf));
        // The negative result is itself the status. KOVO_FAILED leaves the archive readable, so
        // reading continues with the next entry; KOVO_FATAL is handled after the entry has been
        // stored.
        if (n < 0) {
          g.data_status = static_cast<int>(n);
          g.data_error = str(kovo_error_string(a.get()));
          break;
        }
        if (n == 0) break;
        g.data.append(buf, static_cast<size_t>(n));
      }
    }
    run.entries.push_back(g);
    // The entry is already in the list at this point. A fatal error while reading data therefore
    // leaves one entry more than a fatal error in the header, and FatalFailures counts on that.
    if (g.data_status == KOVO_FATAL) {
      run.last = KOVO_FATAL;
      run.error = g.data_error;
      return run;
    }
  }
  ADD_FAILURE() << "no end after 1000 headers";
  return run;
}

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every encoding and checksum pairing reads back exactly, however the
// client cuts the input.
TEST_F(XarTest, EncodingsReadBack) {
  const std::string bytes = archive("encodings");
  // One byte at a time puts a block border at every position of the archive; 7 and 512 place the
  // borders differently relative to its structures.
  for (const size_t block : {size_t{0}, size_t{1}, size_t{7}, size_t{512}, size_t{10240}}) {
    SCOPED_TRACE(block);
    const XarRun run = read_xar(bytes, block);
    ASSERT_EQ(KOVO_EOF, run.last) << run.error;
    ASSERT_EQ(6u, run.entries.size());
    const std::pair<const char *, std::string> want[] = {
        {"gz", repeat("gzip data ", 9000)}, {"bz", repeat("bzip2 data ", 9000)},
        {"lz", repeat("lzma data ", 9000)}, {"raw", repeat("raw ", 20000)},
        {"nosum", "no checksums"},          {"empty", ""}};
    for (size_t i = 0; i < 6; ++i) {
      const Got &g = run.entries[i];
      EXPECT_EQ(want[i].first, g.path);
      EXPECT_EQ(KOVO_OK, g.data_status) << g.path << ": " << g.data_error;
      // The size in the entry is that of the decoded contents, not of the bytes stored in the
      // heap.
      EXPECT_EQ(static_cast<int64_t>(want[i].second.size()), g.size) << g.path;
      // Compared inside EXPECT_TRUE so that a failure prints the name and not up to 99000 bytes of
      // data.
      EXPECT_TRUE(g.data == want[i].second) << g.path << " data differs";
      // These specs give no mode, so each file shows the default of a regular file with 0777.
      EXPECT_EQ(0100777u, g.mode) << g.path;
    }
  }
}

TEST_F(XarTest, TocChecksumAlgorithms) {
  // Sha1 is covered by other archives; these two have an md5 sum over the table of contents and
  // none at all.
  for (const char *name : {"md5toc", "notoc"}) {
    const XarRun run = read_xar(archive(name));
    ASSERT_EQ(KOVO_EOF, run.last) << name << ": " << run.error;
    ASSERT_EQ(1u, run.entries.size());
    EXPECT_EQ(std::string(name) == "md5toc" ? "md5 toc" : "no toc sum", run.entries[0].data);
  }
}

TEST_F(XarTest, FormatNameAndBid) {
  kovo_test::TestClient client;
  client.data = archive("encodings");
  kovo_test::Reader a = kovo_test::make_reader();
  // All formats take part here, so the test also shows that the reader for xar is the one chosen
  // for these bytes.
  kovo_read_support_format_all(a.get());
  ASSERT_EQ(KOVO_OK, client.open(a.get()));
  struct kovo_entry *e = nullptr;
  // The format is asked for after the first header, by which time a reader has been selected.
  ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
  EXPECT_EQ(KOVO_FORMAT_XAR, kovo_format(a.get()));
  EXPECT_STREQ("xar", kovo_format_name(a.get()));

  // A checksum algorithm other than 0, 1, 2 does not bid.
  kovo_test::TestClient c3;
  c3.data = archive("alg3");
  kovo_test::Reader b = kovo_test::make_reader();
  kovo_read_support_format_xar(b.get());
  ASSERT_EQ(KOVO_OK, c3.open(b.get()));
  // Opening still succeeds. With no reader willing to take the bytes, the failure comes with the
  // first header.
  EXPECT_EQ(KOVO_FATAL, kovo_read_next_header(b.get(), &e));
  EXPECT_STREQ("Unrecognized archive format", kovo_error_string(b.get()));
}

TEST_F(XarTest, Metadata) {
  // The map is for looking up single entries; the separate list keeps the order in which they
  // came, parents before their children.
  const XarRun run = read_xar(archive("metadata"));
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  std::map<std::string, Got> by;
  std::vector<std::string> order;
  for (const Got &g : run.entries) {
    by[g.path] = g;
    order.push_back(g.path);
  }
  // "bare" (a directory with only a name and a type) and "dir/d1"'s
  // sibling holder "dir/d2" with a mode are kept; "bare" is dropped.
  EXPECT_EQ((std::vector<std::string>{"dir", "dir/d1", "dir/d2", "dir/d2/f", "dir/sym", "chr", "blk", "fifo",
                                      "sock", "flagged", "YWJj", "abc"}),
            order);
  const Got &d = by["dir"];
  // 0750 was given as decimal 488, with the directory type added by the reader.
  EXPECT_EQ(040750u, d.mode);
  // The count starts at 2 for a directory and grows by one for each child that is a directory. The
  // symbolic link in it does not count.
  EXPECT_EQ(4u, d.nlink); // two directory children
  EXPECT_EQ(1001, d.uid);
  EXPECT_EQ(2002, d.gid);
  EXPECT_EQ("alice", d.uname);
  EXPECT_EQ("staff", d.gname);
  EXPECT_EQ(1262304000, d.mtime);
  EXPECT_EQ(1262304001, d.atime);
  EXPECT_EQ(1262304002, d.ctime);
  EXPECT_EQ(77, d.ino);
  EXPECT_EQ(5, d.dev);
  EXPECT_EQ(2u, by["dir/d2"].nlink); // its child is no directory
  EXPECT_EQ("deep", by["dir/d2/f"].data);
  EXPECT_EQ(0120777u, by["dir/sym"].mode);
  EXPECT_EQ("../target", by["dir/sym"].symlink);
  // The type comes from the type element and the permissions from the mode element: 020000 for a
  // character device with 0660.
  EXPECT_EQ(020660u, by["chr"].mode);
  EXPECT_EQ(4u, by["chr"].rdevmajor);
  EXPECT_EQ(64u, by["chr"].rdevminor);
  EXPECT_EQ(060660u, by["blk"].mode);
  EXPECT_EQ(8u, by["blk"].rdevmajor);
  EXPECT_EQ(1u, by["blk"].rdevminor);
  EXPECT_EQ(010644u, by["fifo"].mode);
  EXPECT_EQ(0140755u, by["sock"].mode);
  EXPECT_EQ("nodump,sappend", by["flagged"].fflags);
  // This name is marked as base64 in the archive and comes back as plain "abc", while "YWJj"
  // carries no such mark and is kept letter for letter.
  EXPECT_EQ("b64", by["abc"].data);
  // Defaults: a regular file 0777 with times of about now.
  EXPECT_EQ(0100777u, by["YWJj"].mode);
  // A lower bound is enough to tell the current time from a zero, and it does not depend on when
  // the test is run.
  EXPECT_GT(by["YWJj"].mtime, 1600000000);
}

TEST_F(XarTest, EntriesComeInIdOrder) {
  // The table of contents lists the ids 3, 1 and 2. Sorting by id matters because the heap cannot
  // be read backwards: in the listed order the data of the later entries would already have been
  // passed.
  const XarRun run = read_xar(archive("order"));
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  ASSERT_EQ(3u, run.entries.size());
  // The heap holds the data in id order too, so all of it is readable.
  EXPECT_EQ("one", run.entries[0].path);
  EXPECT_EQ("1", run.entries[0].data);
  EXPECT_EQ("two", run.entries[1].path);
  EXPECT_EQ("three", run.entries[2].path);
  EXPECT_EQ("3", run.entries[2].data);
}

TEST_F(XarTest, HardLinks) {
  // "head" has id 7 and is marked as the original; m1 and m2 refer to that id. All three get the
  // link count of the group, and the two others name the path of the head as their target.
  const XarRun run = read_xar(archive("hardlinks"));
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  ASSERT_EQ(4u, run.entries.size());
  const Got &head = run.entries[0], &m1 = run.entries[1], &m2 = run.entries[2], &lone = run.entries[3];
  EXPECT_EQ(3u, head.nlink);
  EXPECT_EQ("", head.hardlink);
  EXPECT_EQ("shared", head.data);
  EXPECT_EQ(3u, m1.nlink);
  EXPECT_EQ("head", m1.hardlink);
  // A linked name without data of its own reads as empty; the contents are not repeated for it.
  EXPECT_EQ("", m1.data);
  EXPECT_EQ(0100777u, m1.mode); // "hardlink" is a regular file
  EXPECT_EQ("head", m2.hardlink);
  // This link does carry data, and it is handed out although the entry is a hard link.
  EXPECT_EQ("own", m2.data);
  // A group without a head stays unconnected.
  EXPECT_EQ(1u, lone.nlink);
  EXPECT_EQ("", lone.hardlink);
}

TEST_F(XarTest, ExtendedAttributes) {
  const std::string bytes = archive("xattrs");
  // The blocks of 3 bytes split the compressed attribute values at many places, since attributes
  // are read from the heap just like file contents.
  for (const size_t block : {size_t{0}, size_t{3}, size_t{4096}}) {
    SCOPED_TRACE(block);
    const XarRun run = read_xar(bytes, block);
    ASSERT_EQ(KOVO_EOF, run.last) << run.error;
    ASSERT_EQ(2u, run.entries.size());
    const Got &f = run.entries[0];
    ASSERT_EQ(KOVO_OK, f.header_status) << f.header_error;
    // Each attribute is read from its own heap offset (the heap holds
    // them in id order); the entry keeps its own order.
    std::vector<std::pair<std::string, std::string>> xs = f.xattrs;
    // Sorted by name so that the comparison does not depend on the order in the entry.
    std::sort(xs.begin(), xs.end());
    ASSERT_EQ(3u, xs.size());
    EXPECT_EQ("user.a", xs[0].first);
    // 40000 bytes are more than the 32768 that one decoded block holds, as DataBlocks shows, so a
    // value this long has to be put together from several pieces.
    EXPECT_TRUE(xs[0].second == std::string(40000, 'A'));
    EXPECT_EQ("user.b", xs[1].first);
    EXPECT_EQ("second", xs[1].second);
    EXPECT_EQ("user.c", xs[2].first);
    EXPECT_TRUE(xs[2].second == std::string(3000, 'C'));
    // The contents still read correctly after the three attributes, and so do those of the next
    // file, so the position in the heap is right after each of them.
    EXPECT_EQ("with attributes", f.data);
    EXPECT_EQ("after", run.entries[1].data);
  }
}

// A failure confined to one file fails that file and the next is read.
TEST_F(XarTest, PerFileFailures) {
  // The in_header flag tells where the failure shows up. Attributes are read while the header is
  // prepared, so a bad one fails the header; contents are read later, and their checksum or
  // encoding fails the data call.
  struct Case {
    const char *archive;
    bool in_header;
    const char *message;
  } cases[] = {
      {"bad_asum", false, "Sumcheck error"},
      {"bad_esum", false, "Sumcheck error"},
      {"xz", false, "xz compression not supported on this platform"},
      {"bad_xattr_sum", true, "Sumcheck error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    const XarRun run = read_xar(archive(c.archive));
    // The end of the archive is reached in spite of the failure, because the status of the one
    // file is KOVO_FAILED and not KOVO_FATAL.
    ASSERT_EQ(KOVO_EOF, run.last) << run.error;
    ASSERT_EQ(2u, run.entries.size());
    const Got &f = run.entries[0];
    if (c.in_header) {
      EXPECT_EQ(KOVO_FAILED, f.header_status);
      EXPECT_EQ(c.message, f.header_error);
    } else {
      EXPECT_EQ(KOVO_OK, f.header_status);
      EXPECT_EQ(KOVO_FAILED, f.data_status);
      EXPECT_EQ(c.message, f.data_error);
    }
    EXPECT_EQ(KOVO_OK, run.entries[1].data_status) << run.entries[1].data_error;
    // Checks that the second file really delivered contents, since a status of KOVO_OK could also
    // come with no bytes.
    EXPECT_FALSE(run.entries[1].data.empty());
  }
}

// Every byte the sums cover, changed in turn: the compressed TOC and the
// TOC checksum stored at the head of the heap fail the archive; a file's
// stored bytes fail that file alone, whichever of its two sums checks them.
TEST_F(XarTest, ChecksumsCoverEveryByte) {
  // The second number is the length of the stored sum, 20 bytes for sha1 and 16 for md5. It marks
  // how far the checksum reaches into the heap.
  for (const auto &[name, sum_size] : {std::pair<const char *, size_t>{"sums_sha1", 20}, {"sums_md5", 16}}) {
    const std::string good = archive(name);
    ASSERT_GT(good.size(), 28u);
    uint64_t toc_size = 0;
    // Bytes 8 to 15 hold the compressed length of the table of contents, highest byte first. Each
    // step shifts the value by one byte and adds the next: 0x01 then 0x2c gives 300.
    for (int i = 8; i < 16; ++i) toc_size = toc_size << 8 | static_cast<unsigned char>(good[i]);
    // The header takes 28 bytes and the compressed table follows it. With a length of 300 the heap
    // would start at 328.
    const size_t heap = 28 + toc_size;
    {
      // The untouched archive is read first; otherwise the failures below might have a cause other
      // than the changed byte.
      const XarRun run = read_xar(good);
      ASSERT_EQ(KOVO_EOF, run.last) << run.error;
      ASSERT_EQ(3u, run.entries.size());
      for (const Got &g : run.entries) EXPECT_EQ(KOVO_OK, g.data_status) << g.path << ": " << g.data_error;
    }
    // Runs over the compressed table and then over the checksum at the start of the heap, with a
    // full read of a fresh copy for each byte.
    for (size_t at = 28; at < heap + sum_size; ++at) {
      SCOPED_TRACE(std::string(name) + " TOC byte " + std::to_string(at));
      std::string bad = good;
      // Flipping one bit changes the byte whatever its value was.
      bad[at] ^= 0x01;
      const XarRun run = read_xar(bad);
      EXPECT_EQ(KOVO_FATAL, run.last);
      // No entry may be handed out from a table whose checksum has not been confirmed.
      EXPECT_TRUE(run.entries.empty());
      // zlib's own check may speak first for the compressed TOC.
      if (at >= heap) {
        // From here on the compressed table is intact and just the stored sum is wrong, so the
        // message can be predicted.
        EXPECT_EQ(0u, run.error.rfind("Sumcheck error", 0)) << run.error;
      }
      EXPECT_FALSE(run.error.empty());
    }
    for (const auto &[index, data] :
         {std::pair<size_t, std::string>{0, "archived sum alone"}, {1, "extracted sum alone"}}) {
      // The contents are stored raw and can be found by their text. The search starts at the heap,
      // so it cannot hit the table of contents in front of it.
      const size_t start = good.find(data, heap);
      ASSERT_NE(std::string::npos, start) << data;
      for (size_t at = start; at < start + data.size(); ++at) {
        SCOPED_TRACE(std::string(name) + " " + data + " byte " + std::to_string(at - start));
        std::string bad = good;
        bad[at] ^= 0x01;
        const XarRun run = read_xar(bad);
        ASSERT_EQ(KOVO_EOF, run.last) << run.error;
        ASSERT_EQ(3u, run.entries.size());
        // File 0 is covered by the archived sum alone and file 1 by the extracted sum alone. With
        // no second sum to step in, each loop proves that one kind of check works, and the files
        // beside it must still read without error.
        for (size_t i = 0; i < 3; ++i) {
          if (i == index) {
            EXPECT_EQ(KOVO_FAILED, run.entries[i].data_status);
            EXPECT_EQ("Sumcheck error", run.entries[i].data_error);
          } else {
            EXPECT_EQ(KOVO_OK, run.entries[i].data_status) << run.entries[i].data_error;
          }
        }
      }
    }
  }
}

TEST_F(XarTest, HeapIsReadForwardOnly) {
  // The second file claims offset 0, which has been passed once the first file is read. That fails
  // its header and not the archive, so the run still ends with KOVO_EOF.
  const XarRun run = read_xar(archive("behind"));
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  ASSERT_EQ(2u, run.entries.size());
  EXPECT_EQ("first", run.entries[0].data);
  EXPECT_EQ(KOVO_FAILED, run.entries[1].header_status);
  EXPECT_EQ("Cannot seek.", run.entries[1].header_error);
}

// Broken streams: the first header call or the data read fails fatally
// with the reader's message.
TEST_F(XarTest, FatalFailures) {
  // An entry count of 1 means that the header was fine and its data failed; 0 means that the
  // failure came before any header was returned. Examples: size_short declares 20 bytes for a text
  // of 12, size_long 1000 for 100000, and xattr_size_lie 3 for an attribute of 5.
  struct Case {
    const char *archive;
    const char *message; // prefix
    int entries;         // headers returned before the failure
  } cases[] = {
      {"size_short", "Decompressed size error", 1},
      {"size_long", "Decompressed size error", 1},
      {"size_lie_nodata", "Decompressed size error", 1},
      {"leftover", "Decompressed size error", 1},
      {"past_end", "Truncated input file", 0},
      {"huge", "Truncated input file", 0},
      {"huge_size", "Decompressed size error", 1},
      {"xattr_size_lie", "Decompressed size error", 0},
      {"xattr_too_large", "Extended attribute of 99999999999 bytes is too large", 0},
      {"toc_ulen", "TOC uncompressed size error", 0},
      {"toc_ulen_big", "TOC uncompressed size error", 0},
      {"toc_sumsize", "Sumcheck error", 0},
      {"toc_sumvalue", "Sumcheck error", 0},
      {"not_xml", "XML Parsing error: ", 0},
      {"not_zlib", "File decompression failed (-3)", 0},
      {"toc_clen_long", "Decompressed size error", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    // The small blocks show that the message does not depend on how the input arrives.
    for (const size_t block : {size_t{0}, size_t{5}}) {
      const XarRun run = read_xar(archive(c.archive), block);
      EXPECT_EQ(KOVO_FATAL, run.last);
      // rfind with position 0 can match at the start alone, so this asks whether the text begins
      // with the expected one. Some messages continue with details.
      EXPECT_EQ(0u, run.error.rfind(c.message, 0)) << run.error;
      EXPECT_EQ(static_cast<size_t>(c.entries), run.entries.size());
    }
  }
}

// Decoding stops as soon as the output passes the declared size.
TEST_F(XarTest, OversizedDataStopsEarly) {
  // The file holds 100000 bytes and declares 1000. What was delivered before the error must not
  // exceed the declared size, so the excess never reaches the caller.
  const XarRun run = read_xar(archive("size_long"));
  ASSERT_EQ(1u, run.entries.size());
  EXPECT_LE(run.entries[0].data.size(), 1000u);
}

TEST_F(XarTest, Truncation) {
  const std::string full = archive("encodings");
  // Every cut fails cleanly: not a xar (too short to bid), a truncated TOC,
  // or truncated contents.
  for (size_t cut = 0; cut < full.size(); cut += full.size() / 97 + 1) {
    SCOPED_TRACE(cut);
    // Odd cuts are read in blocks of three bytes and even ones with the client's setting of 0, so
    // both ways of delivery meet a sudden end.
    const XarRun run = read_xar(full.substr(0, cut), cut % 2 ? 3 : 0);
    EXPECT_EQ(KOVO_FATAL, run.last);
    EXPECT_FALSE(run.error.empty());
  }
  // 40 bytes contain the 28-byte header and the first part of the compressed table, so the format
  // is recognised and the table then ends too early.
  const XarRun toc = read_xar(full.substr(0, 40));
  EXPECT_EQ("Truncated archive file", toc.error);
}

TEST_F(XarTest, ParserCases) {
  // A TOC whose root is not xar has no files.
  XarRun run = read_xar(archive("not_xar_root"));
  // A foreign root element is not an error: the archive counts as empty and ends normally.
  EXPECT_EQ(KOVO_EOF, run.last) << run.error;
  EXPECT_TRUE(run.entries.empty());

  run = read_xar(archive("parser_cases"));
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  std::map<std::string, Got> by;
  for (const Got &g : run.entries) by[g.path] = g;
  // The table has six files outside the unknown element, and each is listed. The one inside must
  // add nothing, not even an entry without a name.
  EXPECT_EQ(6u, run.entries.size());
  EXPECT_EQ(0u, by.count("hidden")); // a file inside an unknown element
  EXPECT_EQ(0100644u, by["a"].mode); // elements after the unknown one count
  EXPECT_EQ(1262304000, by["t"].ctime);
  EXPECT_EQ(0, by["t"].mtime); // a space for the T
  EXPECT_EQ(0, by["t"].atime); // 19 characters
  // "d1" gives its mode before its type and "d2" after it. Both must come out alike, so setting
  // one part of the mode has to leave the other part alone. The text "755" is read as octal
  // without a leading zero.
  EXPECT_EQ(040755u, by["d1"].mode);
  EXPECT_EQ(040755u, by["d2"].mode);
  // The mode and the user stand after the acl element, so they show that the reader finds its way
  // back out of it.
  EXPECT_EQ(0100640u, by["acl"].mode);
  EXPECT_EQ("bob", by["acl"].uname);
  EXPECT_EQ(0100644u, by["ext"].mode);
}

TEST_F(XarTest, ElementsCountWhereTheyBelong) {
  for (const placement_case &c : kPlacementCases) {
    SCOPED_TRACE(c.name);
    const XarRun run = read_xar(archive(std::string("placement ") + c.name));
    ASSERT_EQ(KOVO_EOF, run.last) << run.error;
    // A holder directory that is not listed leaves an archive without entries, which is a normal
    // end and not an error.
    ASSERT_EQ(c.listed ? 1u : 0u, run.entries.size());
    if (!c.listed) continue;
    EXPECT_EQ(c.mode, run.entries[0].mode);
    EXPECT_EQ(c.fflags, run.entries[0].fflags);
    EXPECT_EQ(c.rdevmajor, run.entries[0].rdevmajor);
  }
}

// Crafted TOCs: nesting past the parser's depth limit, entity expansion,
// external entities.
TEST_F(XarTest, HostileTocs) {
  // Both tables stop at the same limit of the XML parser, so it makes no difference whether the
  // reader knows the nested elements.
  for (const char *name : {"deep_unknown", "deep_files"}) {
    const XarRun run = read_xar(archive(name));
    EXPECT_EQ(KOVO_FATAL, run.last) << name;
    EXPECT_EQ("XML Parsing error: Excessive depth in document: 256 use XML_PARSE_HUGE option", run.error);
  }
  // Entities are not substituted; libxml2 refuses the expanding ones.
  XarRun run = read_xar(archive("laughs"));
  EXPECT_EQ(KOVO_FATAL, run.last);
  // The message is that of libxml2 for this kind of document. It comes from the parser, before any
  // name has been built from the entity.
  EXPECT_EQ("XML Parsing error: Detected an entity reference loop", run.error);
  EXPECT_TRUE(run.entries.empty());
  // External entities are neither loaded nor fetched.
  run = read_xar(archive("external"));
  ASSERT_EQ(1u, run.entries.size()) << run.error;
  // The references are dropped from the name, and the file is still listed under the text in front
  // of them.
  EXPECT_EQ("e", run.entries[0].path);
}

// libxml2 starts each parser from defaults that the program around the
// library may have turned on for its own documents (entity substitution,
// loading of the external subset, validation); a table of contents still
// loads no file it names, and the program's defaults stay as it set them.
TEST_F(XarTest, NamedFilesStayUnreadWhateverTheParserDefaults) {
  // Plays the part of a program that has switched on the risky parser defaults, then reads an
  // archive that names three existing files. The files are real, so a reader that opened one of
  // them would be noticed both by the watch and by the names.
  const std::string dir = std::string(KOVO_BUILD_DIR) + "/xar-external";
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that is closed at the end of its statement, so the three files are
  // complete before the watch begins.
  std::ofstream(dir + "/entity.txt") << "LEAK-ENTITY";
  std::ofstream(dir + "/pe.dtd") << "<!ENTITY peent \"LEAK-PE\">";
  std::ofstream(dir + "/subset.dtd") << "<!ENTITY dtdent \"LEAK-SUBSET\">";
  // This call sets the default and returns the previous value, which is kept for restoring it. The
  // two variables below are saved by hand.
  const int substitute = xmlSubstituteEntitiesDefault(1);
  const int load = xmlLoadExtDtdDefaultValue;
  const int validate = xmlDoValidityCheckingDefaultValue;
  xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;
  xmlDoValidityCheckingDefaultValue = 1;
  // Every open of a file there is seen.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after the files were written, so that creating them does not count as an open.
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_OPEN), 0);
  const XarRun run = read_xar(archive("external_files"));
  char events[4096];
  // The descriptor is non-blocking. With no event waiting, read returns -1 at once; any open in
  // the directory would give a positive count.
  const ssize_t seen = read(watch, events, sizeof events);
  close(watch);
  EXPECT_EQ(-1, seen) << "a file the table of contents names was opened";
  // One call for two purposes: the value it returns must still be the 1 set above, which shows
  // that the reader left it alone, and the argument puts the old default back.
  EXPECT_EQ(1, xmlSubstituteEntitiesDefault(substitute));
  // Compared before the values are restored two lines further on; afterwards the check would prove
  // nothing.
  EXPECT_EQ(XML_DETECT_IDS | XML_COMPLETE_ATTRS, xmlLoadExtDtdDefaultValue);
  EXPECT_EQ(1, xmlDoValidityCheckingDefaultValue);
  xmlLoadExtDtdDefaultValue = load;
  xmlDoValidityCheckingDefaultValue = validate;
  EXPECT_EQ(KOVO_EOF, run.last) << run.error;
  std::vector<std::string> names;
  for (const Got &g : run.entries) names.push_back(g.path);
  // Nothing was put in place of the three references, so the names are the bare letters in front
  // of them.
  EXPECT_EQ((std::vector<std::string>{"e", "p", "d"}), names);
}

// Skipping data (no read) moves on through the heap.
TEST_F(XarTest, SkipData) {
  // No data call is made, so each header has to step over the contents of the file before it,
  // whatever their encoding. Reaching all six entries and a normal end shows that it does.
  const XarRun run = read_xar(archive("encodings"), 0, false);
  ASSERT_EQ(KOVO_EOF, run.last) << run.error;
  EXPECT_EQ(6u, run.entries.size());
}

// Stored data comes straight from the read-ahead window in one block;
// decoded data in blocks of at most 32768 bytes.
TEST_F(XarTest, DataBlocks) {
  // Uses the block call directly, since read_xar collects the data through a buffer of its own and
  // would hide the block sizes.
  kovo_test::TestClient client;
  client.data = archive("blocks");
  kovo_test::Reader a = kovo_test::make_reader();
  kovo_read_support_format_xar(a.get());
  ASSERT_EQ(KOVO_OK, client.open(a.get()));
  for (const char *name : {"raw", "gz"}) {
    struct kovo_entry *e = nullptr;
    ASSERT_EQ(KOVO_OK, kovo_read_next_header(a.get(), &e));
    EXPECT_STREQ(name, kovo_entry_pathname(e));
    const void *buff;
    size_t size;
    int64_t offset, expect = 0;
    size_t largest = 0;
    int r;
    while ((r = kovo_read_data_block(a.get(), &buff, &size, &offset)) == KOVO_OK) {
      // Blocks must follow each other without gap or overlap, so each offset equals the sum of the
      // sizes before it.
      EXPECT_EQ(expect, offset);
      expect += static_cast<int64_t>(size);
      largest = std::max(largest, size);
    }
    EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a.get());
    // Both files hold 100000 bytes. The raw one arrives as a single block; the decoded one takes
    // three blocks of 32768 and a last one of 1696.
    EXPECT_EQ(100000, expect);
    if (std::string(name) == "raw")
      EXPECT_EQ(100000u, largest);
    else
      EXPECT_EQ(32768u, largest);
  }
}

// Other libxml2 users in the process keep their state: nothing tears the
// library down, and the generic error channel is theirs again afterwards.
static int test_encoding_in(unsigned char *out, int *outlen, const unsigned char *in, int *inlen) {
  // Copies as much as fits into the output and reports the same count for both sides. The test
  // needs an encoding that is registered; what it converts does not matter.
  const int n = std::min(*outlen, *inlen);
  std::memcpy(out, in, static_cast<size_t>(n));
  *outlen = *inlen = n;
  return n;
}
static int generic_calls = 0;
// Counts the messages and ignores their text. The counter is set to 0 again before use.
static void test_generic_error(void *, const char *, ...) { ++generic_calls; }

TEST_F(XarTest, LeavesLibxml2ToOtherUsers) {
  // Registers an encoding as another part of the program might do. The pointer is kept, because
  // finding the same one later proves that the table of encodings was not emptied in between.
  xmlCharEncodingHandlerPtr mine = xmlNewCharEncodingHandler("KOVO-TEST-ENCODING", test_encoding_in, nullptr);
  ASSERT_NE(nullptr, mine);
  xmlSetGenericErrorFunc(nullptr, test_generic_error);
  generic_calls = 0;
  // One archive that reads well and two that fail in the XML parser, so that both ways out of the
  // reader are covered.
  for (const char *name : {"encodings", "not_xml", "laughs"}) (void)read_xar(archive(name));
  // A TOC whose encoding conversion fails speaks on the generic channel.
  const XarRun run = read_xar(archive("sjis"));
  EXPECT_EQ(KOVO_FATAL, run.last);
  EXPECT_EQ(0u, run.error.rfind("XML Parsing error: input conversion failed", 0)) << run.error;
  // Cleaning up libxml2 would remove the handlers registered by others, and this lookup would then
  // return something else.
  EXPECT_EQ(mine, xmlFindCharEncodingHandler("KOVO-TEST-ENCODING"));
  // The reader's own XML errors must appear in its error string and not go to the function the
  // program installed.
  EXPECT_EQ(0, generic_calls);
  // Sends one message by hand. The count of 1 shows that the program's function is installed again
  // and was not left replaced.
  xmlGenericError(xmlGenericErrorContext, "%s", "after");
  EXPECT_EQ(1, generic_calls);
  // A null function selects the default channel of libxml2 again, so later code in this process
  // does not call the counter.
  xmlSetGenericErrorFunc(nullptr, nullptr);
}

} // namespace
