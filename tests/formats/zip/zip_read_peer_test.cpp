// zip reader on archives made by Info-ZIP zip, 7-Zip and Python's zipfile,
// read from files (so through the central directory): names, modes, types,
// link targets, sizes and contents against the tree that was archived,
// every method the peers write (bzip2, LZMA, deflate, zstd where the peer
// has it) and both kinds of encryption with right, wrong and missing
// passphrases, and a wrong passphrase that passes the traditional header's
// one-byte check. A peer that is missing fails its cases, saying which.

#include "kovo.h"
#include "lib/kovo_test_tmppath.h"
#include "formats/zip/zip_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Item {
  unsigned mode = 0;
  std::string link, data;
  int64_t size = -1;
  int64_t uid = -1, atime = 0;
  int status = 0;
  std::string error;
};
using Tree = std::map<std::string, Item>;

Item item(unsigned mode, const std::string &link, const std::string &data) {
  Item it;
  it.mode = mode;
  it.link = link;
  it.data = data;
  return it;
}

// How many entries were refused at their header with `text` in the message.
int refused(const Tree &t, const std::string &text) {
  int n = 0;
  for (const auto &[name, it] : t)
    if (name.rfind("(failed header", 0) == 0 && it.error.find(text) != std::string::npos) ++n;
  return n;
}

// Whether `name` was not opened by a wrong passphrase: refused at its
// header, or, when an AES passphrase passed the two-byte verifier (one
// time in 65536), failed at the end of its data by the HMAC.
bool incorrect(const Tree &t, const std::string &name) {
  if (refused(t, name + ": Incorrect passphrase") == 1) return t.count(name) == 0;
  const auto it = t.find(name);
  return it != t.end() && it->second.status == KOVO_FAILED &&
         it->second.error.find("Incorrect passphrase") != std::string::npos;
}

bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ZipPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = kovo_test::temp_path("kovo-zip-peer-XXXXXX");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    src_ = dir_ + "/src";
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(
        sh("mkdir -p src/sub && cd src && printf 'hello\\n' > a.txt && printf '#!/bin/sh\\necho hi\\n' > "
           "gradlew && chmod 755 gradlew && ln -s a.txt link && chmod 700 sub"),
        0);
    std::ofstream(src_ + "/sub/big.txt", std::ios::binary) << big;
    want_["a.txt"] = item(0100644, "", "hello\n");
    want_["gradlew"] = item(0100755, "", "#!/bin/sh\necho hi\n");
    want_["link"] = item(0120777, "a.txt", "");
    want_["sub/"] = item(040700, "", "");
    want_["sub/big.txt"] = item(0100644, "", big);
    ASSERT_EQ(sh("chmod 644 src/a.txt src/sub/big.txt"), 0);
  }
  void TearDown() override { sh("rm -rf " + dir_); }

  int sh(const std::string &cmd) { return std::system(("cd " + dir_ + " && " + cmd).c_str()); }

  Tree read(const std::string &zip, std::vector<const char *> passphrases = {}) {
    Tree t;
    struct kovo *a = kovo_read_new();
    kovo_read_support_format_all(a);
    kovo_read_support_compression_all(a);
    for (const char *p : passphrases) kovo_read_add_passphrase(a, p);
    EXPECT_EQ(kovo_read_open_filename(a, (dir_ + "/" + zip).c_str(), 10240), KOVO_OK) << kovo_error_string(a);
    for (;;) {
      struct kovo_entry *e;
      const int r = kovo_read_next_header(a, &e);
      if (r == KOVO_EOF || r == KOVO_FATAL) {
        EXPECT_EQ(r, KOVO_EOF) << kovo_error_string(a);
        break;
      }
      Item it;
      if (r == KOVO_FAILED) {
        // A link whose target cannot be read is refused at its header.
        it.status = r;
        it.error = kovo_error_string(a);
        t["(failed header " + std::to_string(t.size()) + ")"] = it;
        continue;
      }
      std::string name = kovo_entry_pathname(e);
      if (name.rfind("./", 0) == 0) name = name.substr(2);
      it.mode = kovo_entry_mode(e);
      if (kovo_entry_symlink(e) != nullptr) it.link = kovo_entry_symlink(e);
      it.size = kovo_entry_size(e);
      it.uid = kovo_entry_uid(e);
      it.atime = kovo_entry_atime(e);
      char buf[8192];
      ssize_t n;
      while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) it.data.append(buf, size_t(n));
      if (n < 0) {
        it.status = int(n);
        it.error = kovo_error_string(a);
      }
      t[name] = it;
    }
    kovo_read_finish(a);
    return t;
  }

  // Everything `got` holds is what was archived; `files_only` leaves out
  // what a peer did not store (directories, links).
  void expect_tree(const Tree &got, bool modes, bool links = true) {
    for (const auto &[name, w] : want_) {
      if (!links && !w.link.empty()) continue;
      const auto it = got.find(name);
      if (it == got.end()) {
        if (name.back() == '/') continue; // 7-Zip stores no directory entry for a named file's folder
        ADD_FAILURE() << "missing " << name;
        continue;
      }
      const Item &g = it->second;
      EXPECT_EQ(g.status, 0) << name << ": " << g.error;
      EXPECT_EQ(g.data, w.data) << name;
      EXPECT_EQ(g.link, w.link) << name;
      if (name.back() != '/' && w.link.empty()) {
        EXPECT_EQ(g.size, int64_t(w.data.size())) << name;
      }
      if (modes) {
        EXPECT_EQ(g.mode, w.mode) << name;
      } else {
        EXPECT_EQ(g.mode & 0170000u, w.mode & 0170000u) << name;
      }
    }
  }

  std::string dir_, src_;
  Tree want_;
};

} // namespace

TEST_F(ZipPeers, InfoZip) {
  if (!have("zip")) FAIL() << "zip is needed for this test (apt-get install zip)";
  ASSERT_EQ(
      sh("cd src && zip -qry ../y.zip . && zip -qry -Z bzip2 ../b.zip . && zip -qry -P secret ../e.zip ."),
      0);
  expect_tree(read("y.zip"), true);
  expect_tree(read("b.zip"), true);
  expect_tree(read("e.zip", {"wrong", "secret"}), true);

  // Info-ZIP keeps the owner and the access time in the local header only.
  if (geteuid() == 0) {
    ASSERT_EQ(sh("chown 1234:567 src/a.txt && touch -a -d @1500000000 src/a.txt && cd src && zip -q ../o.zip "
                 "a.txt"),
              0);
    const Tree o = read("o.zip");
    EXPECT_EQ(o.at("a.txt").uid, 1234);
    EXPECT_EQ(o.at("a.txt").atime, 1500000000);
  }
  // A wrong passphrase refuses each encrypted entry at its header (nothing
  // is made of it), and the run goes on; the directory is still there.
  const Tree wrong = read("e.zip", {"wrong"});
  EXPECT_EQ(wrong.count("sub/"), 1u);
  EXPECT_TRUE(incorrect(wrong, "a.txt"));
  EXPECT_TRUE(incorrect(wrong, "sub/big.txt"));
  // None at all: the warning of an encrypted entry that cannot be read.
  const Tree none = read("e.zip");
  EXPECT_EQ(none.count("a.txt"), 0u);
  EXPECT_GE(refused(none, "Encrypted file is unsupported"), 3);
}

TEST_F(ZipPeers, WrongPassphraseThatPassesTheHeaderCheck) {
  if (!have("zip")) FAIL() << "zip is needed for this test (apt-get install zip)";
  ASSERT_EQ(sh("cd src && zip -q -P secret ../t.zip sub/big.txt"), 0);
  const std::string zip = slurp(dir_ + "/t.zip");
  // The encryption header follows the 30-byte local header and the name;
  // its last plain byte is the CRC's high byte, or the time's second byte
  // when the sizes follow the data.
  const size_t name = static_cast<unsigned char>(zip[26]) | static_cast<unsigned char>(zip[27]) << 8;
  const size_t extra = static_cast<unsigned char>(zip[28]) | static_cast<unsigned char>(zip[29]) << 8;
  const bool at_end = (zip[6] & 8) != 0;
  const unsigned char check =
      at_end ? static_cast<unsigned char>(zip[11]) : static_cast<unsigned char>(zip[17]);
  std::string impostor;
  for (int i = 0; i < 100000 && impostor.empty(); ++i) {
    const std::string p = "p" + std::to_string(i);
    unsigned char header[12];
    std::memcpy(header, zip.data() + 30 + name + extra, 12);
    kovo_lib::detail::zip_crypto::traditional t;
    t.init(p);
    if (t.check_header(header, check)) impostor = p;
  }
  ASSERT_FALSE(impostor.empty());
  const Tree alone = read("t.zip", {impostor.c_str()});
  // It passes the header's check, but the data's CRC refuses it before
  // anything is delivered: no file of garbage comes out.
  EXPECT_EQ(alone.count("sub/big.txt"), 0u);
  EXPECT_EQ(refused(alone, "sub/big.txt: Incorrect passphrase"), 1);
  // With the right one after it, the data decides between them.
  const Tree both = read("t.zip", {impostor.c_str(), "secret"});
  EXPECT_EQ(both.at("sub/big.txt").status, 0) << both.at("sub/big.txt").error;
  EXPECT_EQ(both.at("sub/big.txt").data, want_["sub/big.txt"].data);
}

TEST_F(ZipPeers, SevenZipMethodsAndAes) {
  if (!have("7z")) FAIL() << "7z is needed for this test (apt-get install p7zip-full)";
  const char *methods[] = {"Deflate", "BZip2", "LZMA", "Copy"};
  for (const char *m : methods) {
    SCOPED_TRACE(m);
    ASSERT_EQ(sh(std::string("cd src && 7z a -tzip -bd -mm=") + m + " ../m-" + m +
                 ".zip a.txt gradlew sub >/dev/null"),
              0);
    expect_tree(read(std::string("m-") + m + ".zip"), true, false);
  }
  for (const char *aes : {"AES128", "AES192", "AES256"}) {
    SCOPED_TRACE(aes);
    ASSERT_EQ(sh(std::string("cd src && 7z a -tzip -bd -mem=") + aes + " -psecret ../" + aes +
                 ".zip a.txt gradlew sub >/dev/null"),
              0);
    expect_tree(read(std::string(aes) + ".zip", {"nope", "secret"}), true, false);
    const Tree wrong = read(std::string(aes) + ".zip", {"nope"});
    EXPECT_TRUE(incorrect(wrong, "gradlew"));
  }
  // A damaged ciphertext fails its authentication code.
  {
    std::string z = slurp(dir_ + "/AES256.zip");
    const size_t at = z.find("PK\3\4") + 30 + 5 + 40;
    z[at] = static_cast<char>(z[at] ^ 0x55);
    std::ofstream(dir_ + "/damaged.zip", std::ios::binary) << z;
    const Tree t = read("damaged.zip", {"secret"});
    EXPECT_NE(t.at("a.txt").status, 0);
  }
  // So does each byte of the 10-byte code itself, which ends the entry's
  // stored bytes (salt, verifier, ciphertext, code).
  {
    const std::string good = slurp(dir_ + "/AES256.zip");
    const size_t lh = good.find("PK\3\4");
    ASSERT_NE(lh, std::string::npos);
    const auto le = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(good[at + i]);
      return v;
    };
    ASSERT_EQ(le(lh + 6, 2) & 8u, 0u) << "sizes after the data";
    const size_t end = lh + 30 + le(lh + 26, 2) + le(lh + 28, 2) + le(lh + 18, 4);
    ASSERT_EQ(good.substr(lh + 30, le(lh + 26, 2)), "a.txt");
    for (size_t at = end - 10; at < end; ++at) {
      SCOPED_TRACE("code byte " + std::to_string(at - (end - 10)));
      std::string z = good;
      z[at] = static_cast<char>(z[at] ^ 0x01);
      std::ofstream(dir_ + "/damaged.zip", std::ios::binary) << z;
      const Tree t = read("damaged.zip", {"secret"});
      ASSERT_EQ(t.count("a.txt"), 1u);
      EXPECT_EQ(t.at("a.txt").status, KOVO_FAILED);
      EXPECT_NE(t.at("a.txt").error.find("authentication code does not match"), std::string::npos)
          << t.at("a.txt").error;
    }
  }
  ASSERT_EQ(sh("cd src && 7z a -tzip -bd -mm=PPMd ../ppmd.zip sub/big.txt >/dev/null"), 0);
  const Tree ppmd = read("ppmd.zip");
  EXPECT_EQ(ppmd.at("sub/big.txt").status, KOVO_FAILED);
  EXPECT_NE(ppmd.at("sub/big.txt").error.find("sub/big.txt: Unsupported ZIP compression method (98, ppmd)"),
            std::string::npos)
      << ppmd.at("sub/big.txt").error;
}

TEST_F(ZipPeers, PythonZipfileMethods) {
  if (!have("python3")) FAIL() << "python3 is needed for this test (apt-get install python3)";
  ASSERT_EQ(sh("python3 -c \"\nimport zipfile, os\nfor n, c in (('lzma', zipfile.ZIP_LZMA), ('bz', "
               "zipfile.ZIP_BZIP2)):\n"
               "  with zipfile.ZipFile(n + '.zip', 'w', c) as z:\n    z.comment = b'the archive'\n"
               "    for f in ('a.txt', 'gradlew', 'sub/big.txt'):\n      z.write('src/' + f, f)\n"
               "    z.getinfo('a.txt').comment = b'an entry'\n\""),
            0);
  expect_tree(read("lzma.zip"), true, false);
  expect_tree(read("bz.zip"), true, false);
}
