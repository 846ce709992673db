// Tar reader against archives written by peers: GNU tar in every format it
// writes (v7, ustar, oldgnu, gnu, posix; long and UTF-8 names, large ids,
// sub-second times, xattrs, sparse files in each GNU layout) and Python's
// tarfile (pax with global headers, non-ASCII names, GNU long names).
//
// Each archive is read through the library and compared with what the
// peers report: Python's tarfile lists every member's fields, GNU tar lists
// names and sizes and extracts the data.

#include "kovo.h"
#include "lib/kovo_test_tmppath.h"
#include "lib/kovo_tar_test.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace kovo_tar_test;

namespace {

// Lists every member of a tar archive as tarfile sees it, one line each,
// tab-separated; byte strings in hex so that any name survives.
constexpr const char *kOracle = R"PY(
import sys, tarfile
def hx(s):
    if s is None: return ''
    if isinstance(s, str): s = s.encode('utf-8', 'surrogateescape')
    return s.hex()
with tarfile.open(sys.argv[1], encoding='utf-8', errors='surrogateescape') as t:
    for m in t.getmembers():
        if m.issym(): k = 'l'
        elif m.islnk(): k = 'h'
        elif m.ischr(): k = 'c'
        elif m.isblk(): k = 'b'
        elif m.isdir(): k = 'd'
        elif m.isfifo(): k = 'p'
        else: k = 'f'
        mt = m.pax_headers.get('mtime', str(int(m.mtime)))
        sp = ','.join('%d:%d' % (o, n) for (o, n) in (m.sparse or []) if n)
        xa = ';'.join(hx(key[13:]) + '=' + hx(v) for key, v in sorted(m.pax_headers.items())
                      if key.startswith('SCHILY.xattr.'))
        print('\t'.join([hx(m.name), k, str(m.size), '%o' % (m.mode & 0o7777), str(m.uid), str(m.gid),
                         mt, hx(m.linkname), hx(m.uname), hx(m.gname), str(m.devmajor), str(m.devminor),
                         sp, xa]))
)PY";

// Turns pairs of hex digits back into bytes, so "c3a9" becomes two bytes. An odd last digit is
// dropped, and std::stoi throws on a pair it cannot parse.
std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((char)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Keeps empty pieces, so the result has one more piece than there are separators: "a;;" gives "a",
// "" and "". The oracle's lines depend on this, as their last fields can be empty and must still
// count. An empty input gives one empty piece, not none.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// One oracle line, decoded. Mode and mtime stay text, because compare() formats the library's
// values the same way instead of parsing these. The sparse field is "offset:length" pairs joined
// by commas.
struct Member {
  std::string name, kind, mode, mtime, linkname, uname, gname, sparse;
  int64_t size = 0, uid = 0, gid = 0, devmajor = 0, devminor = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;
};

// Runs a shell command and collects its standard output. When popen fails the result is empty and
// *status is not written; otherwise *status holds the raw pclose value, 0 for success.
std::string capture(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = st;
  return out;
}

// The command is wrapped in single quotes for bash, so it must not contain any itself; the callers
// use double quotes. Output is dropped and the raw status returned, 0 for success.
int run(const std::string &cmd) { return std::system(("bash -c '" + cmd + "' >/dev/null 2>&1").c_str()); }

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Our view of an entry in the oracle's terms.
std::string kind_of(const Entry &e) {
  // This test comes before the switch because a hard link is told by its target; by its file type
  // it would come out as "f" or another letter.
  if (e.has_hardlink) return "h";
  switch (e.type) {
  case KOVO_FILETYPE_LNK:
    return "l";
  case KOVO_FILETYPE_CHR:
    return "c";
  case KOVO_FILETYPE_BLK:
    return "b";
  case KOVO_FILETYPE_DIR:
    return "d";
  case KOVO_FILETYPE_FIFO:
    return "p";
  default:
    return "f";
  }
}

// A time as pax writes it: seconds, and the fraction without trailing zeros.
std::string pax_time_text(int64_t sec, long nsec) {
  // Negative times hold seconds rounded down and a fraction counted upwards, while the text has a
  // sign before the whole number. So -2 s and 500000000 ns become "-1" and 1000000000 - 500000000,
  // printed as "-1.5". Adding 1 before negating keeps INT64_MIN from overflowing.
  if (nsec == 0) return std::to_string(sec);
  std::string s;
  if (sec < 0) {
    s = "-" + std::to_string(-(sec + 1));
    nsec = 1000000000L - nsec;
  } else {
    s = std::to_string(sec);
  }
  // The nine digits keep leading zeros: 1000 ns must end up as ".000001", not ".1".
  char frac[16];
  std::snprintf(frac, sizeof frac, "%09ld", nsec);
  std::string f = frac;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}

// GNU tar lists directories with a slash at the end and tarfile does not, so both spellings have
// to count as one name. A lone "/" is kept.
std::string strip_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Gives each test a fresh directory and the checks against both peers. A test writes an archive
// under dir and passes it to compare(), which lists it through oracle() and gnu_names() and also
// extracts it. oracle() needs the script that SetUp leaves in dir.
class TarInterop : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "C.UTF-8 locale missing";
    const std::string tar_version = capture("tar --version 2>/dev/null");
    ASSERT_NE(tar_version.find("GNU tar"), std::string::npos) << "GNU tar is required as a test peer";
    ASSERT_EQ(run("python3 -c \"import tarfile\""), 0) << "python3 with tarfile is required as a test peer";
    // mkdtemp fills in the X characters in place, hence the writable buffer. dir is set after it
    // has succeeded, so TearDown removes nothing when setup stopped earlier.
    std::string tmpl = kovo_test::temp_path("kovo_tar_interop_XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 reads it.
    std::ofstream(dir + "/oracle.py") << kOracle;
  }
  void TearDown() override {
    if (!dir.empty()) run("rm -rf " + dir);
  }

  // The field numbers below follow the order in the script's print call, so a field added there
  // changes both the count of 14 and the indexes here.
  std::vector<Member> oracle(const std::string &archive) {
    int st = 0;
    const std::string out = capture("python3 " + dir + "/oracle.py " + archive, &st);
    EXPECT_EQ(st, 0) << "tarfile could not list " << archive;
    std::vector<Member> ms;
    for (const std::string &line : split(out, '\n')) {
      if (line.empty()) continue;
      const auto f = split(line, '\t');
      if (f.size() != 14) {
        ADD_FAILURE() << "bad oracle line: " << line;
        continue;
      }
      Member m;
      m.name = unhex(f[0]);
      m.kind = f[1];
      m.size = std::stoll(f[2]);
      m.mode = f[3];
      m.uid = std::stoll(f[4]);
      m.gid = std::stoll(f[5]);
      m.mtime = f[6];
      m.linkname = unhex(f[7]);
      m.uname = unhex(f[8]);
      m.gname = unhex(f[9]);
      m.devmajor = std::stoll(f[10]);
      m.devminor = std::stoll(f[11]);
      m.sparse = f[12];
      // split() returns one empty piece for an empty field, which would leave p[1] out of range,
      // so such a field is skipped first.
      if (!f[13].empty())
        for (const std::string &kv : split(f[13], ';')) {
          const auto p = split(kv, '=');
          m.xattrs.emplace_back(unhex(p[0]), unhex(p[1]));
        }
      ms.push_back(m);
    }
    return ms;
  }

  // Names GNU tar itself lists, in order.
  std::vector<std::string> gnu_names(const std::string &archive) {
    // Locale and literal quoting make tar print non-ASCII names as raw bytes, not escapes, so that
    // they compare equal to the library's paths. The list is split at newlines, so a member name
    // must not contain one.
    const std::string out = capture("LC_ALL=C.UTF-8 tar --quoting-style=literal -tf " + archive);
    std::vector<std::string> names;
    for (const std::string &l : split(out, '\n'))
      if (!l.empty()) names.push_back(strip_trailing_slash(l));
    return names;
  }

  // Reads `archive` with the library and compares it with both peers.
  // Returns our result for further checks.
  Result compare(const std::string &archive, bool check_mtime_fraction = true) {
    const std::string bytes = read_file(archive);
    EXPECT_FALSE(bytes.empty()) << archive;
    const Result r = read_archive(bytes);
    EXPECT_EQ(r.final_status, KOVO_EOF) << r.final_error;
    const std::vector<Member> ms = oracle(archive);
    EXPECT_EQ(r.entries.size(), ms.size());
    const std::vector<std::string> names = gnu_names(archive);
    EXPECT_EQ(names.size(), r.entries.size());

    // Each call extracts into a new directory, x1, x2 and so on, so that files from an archive
    // read earlier in the test cannot stand in for missing ones.
    const std::string out = dir + "/x" + std::to_string(++extractions);
    run("mkdir -p " + out + " && tar -xf " + archive + " -C " + out);

    for (size_t i = 0; i < r.entries.size() && i < ms.size(); ++i) {
      const Entry &e = r.entries[i];
      const Member &m = ms[i];
      SCOPED_TRACE(m.name);
      EXPECT_EQ(e.status, KOVO_OK) << e.error;
      EXPECT_EQ(strip_trailing_slash(e.path), strip_trailing_slash(m.name));
      if (i < names.size()) {
        EXPECT_EQ(strip_trailing_slash(e.path), names[i]);
      }
      EXPECT_EQ(kind_of(e), m.kind);
      EXPECT_EQ(e.size, m.size);
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", (unsigned)(e.mode & 07777));
      EXPECT_EQ(mode, m.mode);
      EXPECT_EQ(e.uid, m.uid);
      EXPECT_EQ(e.gid, m.gid);
      EXPECT_EQ(e.uname, m.uname);
      EXPECT_EQ(e.gname, m.gname);
      // Without the fraction the text is cut at the point, "1600000000.25" to "1600000000"; a text
      // without a point is used whole, as substr takes npos to mean the end.
      if (check_mtime_fraction) {
        EXPECT_EQ(pax_time_text(e.mtime, e.mtime_nsec), m.mtime);
      } else {
        EXPECT_EQ(std::to_string(e.mtime), m.mtime.substr(0, m.mtime.find('.')));
      }
      if (m.kind == "l") {
        EXPECT_EQ(e.symlink, m.linkname);
      }
      if (m.kind == "h") {
        EXPECT_EQ(e.hardlink, m.linkname);
      }
      if (m.kind == "c" || m.kind == "b") {
        EXPECT_EQ(e.rdevmajor, m.devmajor);
        EXPECT_EQ(e.rdevminor, m.devminor);
      }
      // The oracle leaves out regions of length 0 and prints nothing for a file that is not
      // sparse, so regions are compared for sparse files alone.
      if (!m.sparse.empty()) {
        std::string ours;
        for (const auto &reg : e.regions)
          ours += (ours.empty() ? "" : ",") + std::to_string(reg.first) + ":" + std::to_string(reg.second);
        EXPECT_EQ(ours, m.sparse);
      }
      auto ours_x = e.xattrs;
      std::sort(ours_x.begin(), ours_x.end());
      EXPECT_EQ(ours_x, m.xattrs);
      if (m.kind == "f") {
        // e.data ends with the last stored region, so a hole at the end of the file is missing
        // from it; zeros up to e.size give the length of the file that tar extracted.
        std::string data = e.data;
        data.resize((size_t)e.size, '\0'); // a trailing hole
        EXPECT_TRUE(data == read_file(out + "/" + m.name)) << "data differs from GNU tar's extraction";
      }
    }
    return r;
  }

  int extractions = 0;
};

// A tree that every format can hold.
void make_simple_tree(const std::string &src) {
  // Makes eight members, counting "." itself. The 70000 bytes are no multiple of 512, so their
  // last record needs padding, and hard shares its inode with sub/a.txt, so tar stores one of the
  // two as a link. The steps are joined by &&, so a failure skips the rest.
  run("mkdir -p " + src + "/sub/deeper && cd " + src +
      " && printf hello > sub/a.txt && printf \"\" > empty && head -c 70000 /dev/urandom > "
      "sub/deeper/rand.bin"
      " && ln -s sub/a.txt sym && ln sub/a.txt hard && chmod 0751 sub && chmod 0600 empty"
      " && touch -d \"2020-02-03 04:05:06\" sub/a.txt empty sym hard");
}

// Adds what only the richer formats hold.
void make_full_tree(const std::string &src) {
  make_simple_tree(src);
  // The long path has 120 + 1 + 60 + 1 + 110 = 292 characters, more than the 255 of ustar's prefix
  // and name fields, and as a link target it overflows the 100-byte link field.
  const std::string longdir = std::string(120, 'd');
  const std::string longfile = std::string(110, 'f');
  // The UTF-8 name is split into several literals because a hex escape takes in all hex digits
  // behind it, and "c" and "d" are such digits. The time of empty is 1.5 seconds before the epoch,
  // which takes the negative branch of pax_time_text().
  run("cd " + src + " && mkdir -p " + longdir + "/" + std::string(60, 'e') + " && printf long > " + longdir +
      "/" + std::string(60, 'e') + "/" + longfile + " && ln -s " + longdir + "/" + std::string(60, 'e') +
      "/" + longfile +
      " longsym && printf uni > \"h\xc3\xa9llo_\xc3\xbcn\xc3\xaf"
      "c\xc3\xb8"
      "d\xc3\xa9.txt\""
      " && mkfifo fifo && touch -d \"2021-06-07 08:09:10.123456789\" sub/a.txt"
      " && touch -d \"1969-12-31 23:59:58.5 UTC\" empty");
  run("cd " + src + " && mknod chardev c 1 3"); // only as root; the listing follows what exists
}

} // namespace

TEST_F(TarInterop, GnuTarEveryFormat) {
  const std::string simple = dir + "/simple", full = dir + "/full";
  make_simple_tree(simple);
  make_full_tree(full);
  // v7 and ustar get the simple tree, having no room for the full one's long names. fraction is
  // true for posix alone, whose pax records carry parts of a second; the other headers store whole
  // seconds. code is the format the library has to report.
  const struct {
    const char *format;
    const std::string *src;
    bool fraction;
    int code;
  } cases[] = {
      {"v7", &simple, false, KOVO_FORMAT_TAR},
      {"ustar", &simple, false, KOVO_FORMAT_TAR_USTAR},
      {"oldgnu", &full, false, KOVO_FORMAT_TAR_GNUTAR},
      {"gnu", &full, false, KOVO_FORMAT_TAR_GNUTAR},
      {"posix", &full, true, KOVO_FORMAT_TAR_PAX_INTERCHANGE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    const std::string archive = dir + "/" + c.format + ".tar";
    ASSERT_EQ(run("tar --format=" + std::string(c.format) + " -cf " + archive + " -C " + *c.src + " ."), 0)
        << "GNU tar failed to write " << c.format;
    const Result r = compare(archive, c.fraction);
    EXPECT_EQ(r.format, c.code);
    EXPECT_GE(r.entries.size(), 8u);
  }
}

TEST_F(TarInterop, GnuTarLargeIdsAndTimes) {
  const std::string src = dir + "/ids";
  run("mkdir -p " + src + " && printf x > " + src + "/f && touch -d \"2038-05-06 07:08:09.987654321\" " +
      src + "/f");
  for (const char *format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string archive = dir + "/ids-" + format + ".tar";
    // Both ids exceed 2097151, the most that seven octal digits hold, and also the signed 32-bit
    // range. GNU format then uses base-256 and posix uses pax records, so the two rounds take
    // different paths through the reader.
    ASSERT_EQ(run("tar --format=" + std::string(format) +
                  " --owner=big:3000000000 --group=grp:4000000000 -cf " + archive + " -C " + src + " f"),
              0);
    const Result r = compare(archive, std::string(format) == "posix");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].uid, 3000000000LL);
    EXPECT_EQ(r.entries[0].gid, 4000000000LL);
    EXPECT_EQ(r.entries[0].uname, "big");
  }
}

TEST_F(TarInterop, GnuTarXattrs) {
  const std::string src = dir + "/xa";
  run("mkdir -p " + src + " && printf x > " + src + "/f");
  ASSERT_EQ(
      run("setfattr -n user.color -v blue " + src + "/f && setfattr -n user.bin -v 0x00ff0a41 " + src + "/f"),
      0)
      << "setfattr (attr) is required, and a file system with user attributes";
  const std::string archive = dir + "/xattrs.tar";
  ASSERT_EQ(run("tar --format=posix --xattrs -cf " + archive + " -C " + src + " f"), 0);
  const Result r = compare(archive);
  ASSERT_EQ(r.entries.size(), 1u);
  auto x = r.entries[0].xattrs;
  std::sort(x.begin(), x.end());
  // The value holds a NUL and a newline, so its length is given explicitly; from a plain literal
  // the string would be empty.
  const std::vector<std::pair<std::string, std::string>> want = {{"user.bin", std::string("\0\xff\nA", 4)},
                                                                 {"user.color", "blue"}};
  EXPECT_EQ(x, want);
}

TEST_F(TarInterop, GnuTarSparseEveryVersion) {
  const std::string src = dir + "/sp";
  // truncate gives each file below its full size as one hole and dd writes into it. Without
  // conv=notrunc dd would cut the file where it starts writing and lose the trailing hole.
  run("mkdir -p " + src);
  // Data, holes, data, a trailing hole.
  run("cd " + src + " && truncate -s 10485760 holes && printf %04096d 0 | tr 0 A | dd of=holes conv=notrunc" +
      " && printf BBBBBBBBBB | dd of=holes bs=1 seek=1048579 conv=notrunc" +
      " && head -c 5000 /dev/urandom | dd of=holes bs=1 seek=5242880 conv=notrunc");
  // Enough regions for GNU extension records.
  std::string many = "cd " + src + " && truncate -s 4194304 many";
  // The last piece starts at 29 * 131072 + 7 = 3801095, inside the 4194304 bytes. A GNU header
  // holds 4 regions and an extension record 21, so the other 26 need more than one such record.
  for (int i = 0; i < 30; ++i)
    many += " && printf R" + std::to_string(i) + " | dd of=many bs=1 seek=" + std::to_string(i * 131072 + 7) +
            " conv=notrunc";
  run(many);
  // Data at the very end.
  run("cd " + src + " && truncate -s 3000000 tail && printf END | dd of=tail bs=1 seek=2999997 conv=notrunc");

  const struct {
    const char *name;
    const char *options;
  } cases[] = {
      {"oldgnu", "--format=oldgnu -S"},
      {"gnu", "--format=gnu -S"},
      {"pax 0.0", "--format=posix -S --sparse-version=0.0"},
      {"pax 0.1", "--format=posix -S --sparse-version=0.1"},
      {"pax 1.0", "--format=posix -S --sparse-version=1.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir + "/sparse-" + std::to_string(&c - cases) + ".tar";
    ASSERT_EQ(run("tar " + std::string(c.options) + " -cf " + archive + " -C " + src + " holes many tail"),
              0);
    const Result r = compare(archive, std::string(c.name).rfind("pax", 0) == 0);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].size, 10485760);
    // The file system decides where holes begin, so the three pieces of holes give a lower bound.
    // The pieces of many lie 128 KiB apart and are expected to stay separate, so that count is
    // exact.
    EXPECT_GE(r.entries[0].regions.size(), 3u);
    EXPECT_EQ(r.entries[1].regions.size(), 30u);
    // Compared with the original file too, holes and all.
    const char *files[] = {"holes", "many", "tail"};
    for (size_t i = 0; i < 3; ++i) {
      std::string data = r.entries[i].data;
      data.resize((size_t)r.entries[i].size, '\0');
      EXPECT_TRUE(data == read_file(src + "/" + files[i])) << files[i];
      EXPECT_EQ(r.entries[i].path, files[i]);
    }
  }
}

TEST_F(TarInterop, GnuTarVolumeLabel) {
  const std::string src = dir + "/vol";
  run("mkdir -p " + src + " && printf x > " + src + "/f");
  const std::string labelled = dir + "/label.tar", empty = dir + "/label-only.tar";
  // compare() is not used here, as the label must not come out as an entry. "-T /dev/null" names
  // no files, which makes an archive with a label and nothing else.
  ASSERT_EQ(run("tar -cf " + labelled + " -V MyLabel -C " + src + " f"), 0);
  ASSERT_EQ(run("tar -cf " + empty + " -V MyLabel -T /dev/null"), 0);
  const Result r = read_archive(read_file(labelled));
  ASSERT_EQ(r.final_status, KOVO_EOF) << r.final_error;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "f");
  EXPECT_EQ(r.entries[0].data, "x");
  const Result only = read_archive(read_file(empty));
  EXPECT_EQ(only.final_status, KOVO_EOF) << only.final_error;
  EXPECT_TRUE(only.entries.empty());
}

TEST_F(TarInterop, PythonTarfileArchives) {
  // pax with a global header, non-ASCII and long names, links; and the GNU
  // format with long names, both written by tarfile.
  const std::string script = dir + "/write.py";
  // The script writes the same seven members twice, in pax format to its first argument and in GNU
  // format to its second. A path of 271 characters and a link target of 130 make each format use
  // its own extension.
  std::ofstream(script) << R"PY(
import io, sys, tarfile
def add(t, name, data=b'', **kw):
    ti = tarfile.TarInfo(name)
    ti.size = len(data)
    ti.mtime = kw.pop('mtime', 1600000000)
    for k, v in kw.items(): setattr(ti, k, v)
    t.addfile(ti, io.BytesIO(data) if data else None)
for fmt, path, glob in ((tarfile.PAX_FORMAT, sys.argv[1], {'comment': 'made by tarfile'}),
                        (tarfile.GNU_FORMAT, sys.argv[2], {})):
    with tarfile.open(path, 'w', format=fmt, pax_headers=glob, encoding='utf-8') as t:
        add(t, 'caf\u00e9/na\u00efve \u65e5\u672c.txt', b'unicode', uid=70000, gid=5, uname='\u00fcser', gname='gr')
        add(t, 'd' * 150 + '/' + 'n' * 120, b'long path')
        d = tarfile.TarInfo('dir'); d.type = tarfile.DIRTYPE; d.mode = 0o755; d.mtime = 1600000001
        t.addfile(d)
        s = tarfile.TarInfo('link'); s.type = tarfile.SYMTYPE; s.linkname = 't' * 130; s.mtime = 1600000002
        t.addfile(s)
        h = tarfile.TarInfo('hard'); h.type = tarfile.LNKTYPE; h.linkname = 'dir/../caf\u00e9'; h.mtime = 5
        t.addfile(h)
        add(t, 'big-id', b'x' * 1000, uid=2**31 + 5, mtime=1234567890)
        f = tarfile.TarInfo('frac'); f.mtime = 1600000000.25; f.size = 0
        t.addfile(f)
)PY";
  const std::string pax = dir + "/py-pax.tar", gnu = dir + "/py-gnu.tar";
  ASSERT_EQ(run("python3 " + script + " " + pax + " " + gnu), 0) << "tarfile could not write the archives";
  // Indexes follow the order of the calls in the script, so 6 is "frac". Its time of 1600000000.25
  // is exact in binary, which gives exactly 250000000 nanoseconds.
  const Result rp = compare(pax);
  ASSERT_EQ(rp.entries.size(), 7u);
  EXPECT_EQ(rp.entries[0].path, "caf\xc3\xa9/na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac.txt");
  EXPECT_EQ(rp.entries[0].uname, "\xc3\xbcser");
  EXPECT_EQ(rp.entries[6].mtime_nsec, 250000000);
  EXPECT_EQ(rp.format, KOVO_FORMAT_TAR_PAX_INTERCHANGE);
  const Result rg = compare(gnu, false);
  ASSERT_EQ(rg.entries.size(), 7u);
  EXPECT_EQ(rg.entries[1].path, std::string(150, 'd') + "/" + std::string(120, 'n'));
  EXPECT_EQ(rg.entries[3].symlink, std::string(130, 't'));
  EXPECT_EQ(rg.format, KOVO_FORMAT_TAR_GNUTAR);
}
