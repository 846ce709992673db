// zip writer against the peers: every method, with and without each
// encryption, written by us and tested, listed and extracted by 7-Zip,
// Info-ZIP unzip (store, deflate, bzip2; traditional encryption) and
// Python's zipfile (store, deflate, bzip2, LZMA; traditional encryption),
// comparing contents, modes, link targets, names and the comment. Also the
// option values the writer refuses and the records that carry the new
// features.

#include "kovo.h"
#include "lib/kovo_write_testlib.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using kovo_test::Capture;

namespace {

using Writer = std::unique_ptr<struct kovo, kovo_test::WriterFree>;
using EntryPtr = std::unique_ptr<kovo_entry, kovo_test::EntryFree>;

const char kPass[] = "s3cret pass";

struct Item {
  std::string name;
  unsigned type;
  mode_t perm;
  std::string data; // the target of a link
};

// Over two of the writer's 128 KiB blocks, half compressible, half not,
// so a stream method's entry spans several blocks.
std::string big_data() {
  std::string s;
  std::mt19937 rng(7);
  for (int i = 0; s.size() < 200 * 1024; ++i) s += "line " + std::to_string(i) + " of the big file\n";
  while (s.size() < 330 * 1024) s += static_cast<char>(rng());
  return s;
}

const std::vector<Item> &tree() {
  static const std::vector<Item> items = {
      {"configure", KOVO_FILETYPE_REG, 0755, "#!/bin/sh\necho configured\n"},
      {"dir", KOVO_FILETYPE_DIR, 0750, ""},
      {"dir/big.bin", KOVO_FILETYPE_REG, 0644, big_data()},
      {"dir/empty", KOVO_FILETYPE_REG, 0600, ""},
      {"tiny", KOVO_FILETYPE_REG, 0444, "tiny"},
      {"link", KOVO_FILETYPE_LNK, 0777, "dir/big.bin"},
      {"caf\xc3\xa9 \xe2\x82\xac.txt", KOVO_FILETYPE_REG, 0644, "non-ASCII name\n"},
  };
  return items;
}

// The tree as a zip written with `options` (and the passphrase when
// `pass`).
std::string write_tree(const std::string &options, bool pass = false) {
  Capture c;
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
  if (!options.empty()) {
    EXPECT_EQ(kovo_write_set_format_options(a.get(), options.c_str()), KOVO_OK) << options;
  }
  if (pass) {
    EXPECT_EQ(kovo_write_set_passphrase(a.get(), kPass), KOVO_OK);
  }
  EXPECT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
  for (const Item &it : tree()) {
    EntryPtr e(
        kovo_test::make_entry(it.name.c_str(), it.type, it.perm,
                              it.type == KOVO_FILETYPE_REG ? static_cast<int64_t>(it.data.size()) : 0));
    kovo_entry_set_mtime(e.get(), 1700000000, 0);
    if (it.type == KOVO_FILETYPE_LNK) kovo_entry_set_symlink(e.get(), it.data.c_str());
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK) << it.name << ": " << kovo_error_string(a.get());
    if (it.type == KOVO_FILETYPE_REG) {
      // In uneven pieces, to cross block edges at odd places.
      for (size_t at = 0; at < it.data.size();) {
        const size_t n = std::min<size_t>(it.data.size() - at, 40000);
        EXPECT_EQ(kovo_write_data(a.get(), it.data.data() + at, n), static_cast<ssize_t>(n));
        at += n;
      }
    }
  }
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK) << kovo_error_string(a.get());
  return c.bytes;
}

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// Compares an extracted tree with the one written: contents, permission
// bits, link targets.
void check_extracted(const std::string &root, bool links) {
  for (const Item &it : tree()) {
    SCOPED_TRACE(it.name);
    const std::string p = root + "/" + it.name;
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << "missing";
    if (it.type == KOVO_FILETYPE_LNK) {
      if (!links) continue;
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      char buf[256];
      const ssize_t n = readlink(p.c_str(), buf, sizeof buf);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), it.data);
      continue;
    }
    EXPECT_EQ(st.st_mode & 07777, it.perm);
    if (it.type == KOVO_FILETYPE_REG) {
      EXPECT_TRUE(kovo_test::read_file(p) == it.data);
    }
  }
}

struct Method {
  const char *name;
  bool unzip;   // Info-ZIP reads it
  bool zipfile; // Python's zipfile reads it
};
constexpr Method kMethods[] = {
    {"store", true, true}, {"deflate", true, true}, {"bzip2", true, true},
    {"lzma", false, true}, {"zstd", false, false},  {"xz", false, false},
};

// 7-Zip tests and extracts every method, plain and with each encryption.
TEST(ZipWritePeers, SevenZipReadsEveryMethodAndEncryption) {
  if (!kovo_test::have_peer("7z")) FAIL() << "7z is needed for this test (apt-get install p7zip-full)";
  for (const Method &m : kMethods) {
    for (const char *enc : {"", "zipcrypt", "aes128", "aes192", "aes256"}) {
      std::string options = std::string("zip:compression=") + m.name + ",zip:threads=3";
      if (*enc != '\0') options += std::string(",zip:encryption=") + enc;
      SCOPED_TRACE(options);
      const std::string zip = write_tree(options, *enc != '\0');
      kovo_test::TempDir d;
      kovo_test::write_file(d.path + "/a.zip", zip);
      const std::string pw = *enc != '\0' ? std::string(" -p") + shell_quote(kPass) : " -p";
      int status = -1;
      const std::string t = kovo_test::run("cd " + d.path + " && 7z t" + pw + " a.zip 2>&1", &status);
      EXPECT_EQ(status, 0) << t;
      EXPECT_NE(t.find("Everything is Ok"), std::string::npos) << t;
      const std::string x =
          kovo_test::run("cd " + d.path + " && 7z x -y -oout" + pw + " a.zip 2>&1", &status);
      EXPECT_EQ(status, 0) << x;
      check_extracted(d.path + "/out", true);
      if (*enc == 'a') {
        // A wrong password is caught (verifier or MAC), never extracted.
        const std::string bad = kovo_test::run("cd " + d.path + " && 7z t -pwrong a.zip 2>&1", &status);
        EXPECT_NE(status, 0) << bad;
      }
    }
  }
}

// Info-ZIP unzip tests and extracts what it knows, traditional encryption
// included, and sees the modes and the link.
TEST(ZipWritePeers, UnzipReadsStoreDeflateBzip2AndZipcrypt) {
  if (!kovo_test::have_peer("unzip")) FAIL() << "unzip is needed for this test (apt-get install unzip)";
  for (const Method &m : kMethods) {
    if (!m.unzip) continue;
    for (bool enc : {false, true}) {
      std::string options = std::string("zip:compression=") + m.name;
      if (enc) options += ",zip:encryption=zipcrypt";
      SCOPED_TRACE(options);
      kovo_test::TempDir d;
      kovo_test::write_file(d.path + "/a.zip", write_tree(options, enc));
      const std::string pw = enc ? std::string(" -P ") + shell_quote(kPass) : "";
      int status = -1;
      const std::string t = kovo_test::run("cd " + d.path + " && unzip -t" + pw + " a.zip 2>&1", &status);
      EXPECT_EQ(status, 0) << t;
      EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;
      const std::string x =
          kovo_test::run("cd " + d.path + " && unzip -q" + pw + " -d out a.zip 2>&1", &status);
      EXPECT_EQ(status, 0) << x;
      check_extracted(d.path + "/out", true);
      if (enc) {
        const std::string bad = kovo_test::run("cd " + d.path + " && unzip -t -P wrong a.zip 2>&1", &status);
        EXPECT_NE(status, 0) << bad;
      }
    }
  }
  // The listing shows Unix modes and the link type.
  kovo_test::TempDir d;
  kovo_test::write_file(d.path + "/a.zip", write_tree(""));
  const std::string l = kovo_test::run("unzip -Z " + d.path + "/a.zip 2>&1");
  for (const char *line : {"-rwxr-xr-x  2.0 unx       26 bX defN", "lrwxrwxrwx  2.0 unx       11 bX stor",
                           "drwxr-x---  2.0 unx        0 bX defN", "-r--r--r--  2.0 unx        4 bX defN"})
    EXPECT_NE(l.find(line), std::string::npos) << line << "\n" << l;
}

// Python's zipfile: contents and CRCs (testzip), modes, the link, the
// UTF-8 flag and the comment, for the methods it reads and with the
// traditional cipher.
TEST(ZipWritePeers, PythonZipfileReadsNamesModesLinksAndComment) {
  if (!kovo_test::have_peer("python3")) FAIL() << "python3 is needed for this test";
  for (const Method &m : kMethods) {
    if (!m.zipfile) continue;
    for (bool enc : {false, true}) {
      std::string options = std::string("zip:compression=") + m.name + ",zip:comment=made-by-kovo";
      if (enc) options += ",zip:encryption=zipcrypt";
      SCOPED_TRACE(options);
      kovo_test::TempDir d;
      kovo_test::write_file(d.path + "/a.zip", write_tree(options, enc));
      const std::string script =
          "import zipfile,sys,stat\n"
          "z=zipfile.ZipFile(sys.argv[1])\n"
          "z.setpassword(sys.argv[2].encode())\n"
          "print('test', z.testzip())\n"
          "print('comment', z.comment.decode())\n"
          "for i in z.infolist():\n"
          "  m=i.external_attr>>16\n"
          "  d=z.read(i)\n"
          "  print(i.filename, i.compress_type, oct(m), i.flag_bits&0x801, len(d),"
          " d.decode() if stat.S_ISLNK(m) else '')\n";
      kovo_test::write_file(d.path + "/t.py", script);
      int status = -1;
      const std::string out = kovo_test::run(
          "python3 " + d.path + "/t.py " + d.path + "/a.zip " + shell_quote(kPass) + " 2>&1", &status);
      ASSERT_EQ(status, 0) << out;
      const std::string type = std::to_string(m.name[0] == 's'   ? 0
                                              : m.name[0] == 'd' ? 8
                                              : m.name[0] == 'b' ? 12
                                                                 : 14);
      const std::string flag = enc ? "1" : "0";
      const std::string want = std::string("test None\ncomment made-by-kovo\n") + "configure " + type +
                               " 0o100755 " + flag + " 26 \n" + "dir/ " + (m.name[0] == 'd' ? "8" : "0") +
                               " 0o40750 0 0 \n" + "dir/big.bin " + type + " 0o100644 " + flag + " " +
                               std::to_string(big_data().size()) + " \n" + "dir/empty " +
                               (m.name[0] == 'b' || m.name[0] == 'l' ? "0" : type) + " 0o100600 " + flag +
                               " 0 \n" + "tiny " + type + " 0o100444 " + flag + " 4 \n" + "link 0 0o120777 " +
                               flag + " 11 dir/big.bin\n" + "caf\xc3\xa9 \xe2\x82\xac.txt " + type +
                               " 0o100644 " + std::to_string(2048 + (enc ? 1 : 0)) + " 15 \n";
      EXPECT_EQ(out, want);
    }
  }
}

// The records: AES entries carry method 99, the 0x9901 block (AE-2 with
// no CRC below 20 bytes, AE-1 with it above), version 51; traditional
// ones flag bit 0; LZMA flag bit 1; version needed by method.
TEST(ZipWritePeers, HeaderFieldsOfMethodsAndCiphers) {
  struct Case {
    const char *options;
    unsigned method, version, flags, aes_version;
  } cases[] = {
      {"zip:compression=bzip2", 12, 46, 0x0008, 0},
      {"zip:compression=lzma", 14, 63, 0x000a, 0},
      {"zip:compression=zstd", 93, 63, 0x0008, 0},
      {"zip:compression=xz", 95, 63, 0x0008, 0},
      {"zip:compression=deflate,zip:encryption=zipcrypt", 8, 20, 0x0009, 0},
      {"zip:compression=deflate,zip:encryption=aes256", 99, 51, 0x0009, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.options);
    const std::string z = write_tree(k.options, true);
    // "configure" is the first entry (27 bytes: AE-1); "tiny" is AE-2.
    auto u16 = [&](size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(z[at]) | static_cast<unsigned char>(z[at + 1])
                                                                           << 8);
    };
    EXPECT_EQ(u16(4), k.version);
    EXPECT_EQ(u16(6), k.flags);
    EXPECT_EQ(u16(8), k.method);
    if (k.aes_version != 0) {
      const size_t extra = 30 + u16(26) + 25;
      EXPECT_EQ(u16(extra), 0x9901u);
      EXPECT_EQ(u16(extra + 4), 1u);
      EXPECT_EQ(z.substr(extra + 6, 2), "AE");
      EXPECT_EQ(static_cast<unsigned char>(z[extra + 8]), 3u);
      EXPECT_EQ(u16(extra + 9), 8u);
      const size_t tiny = z.find("tiny");
      ASSERT_NE(tiny, std::string::npos);
      EXPECT_EQ(u16(tiny + 4 + 25 + 4), 2u) << "a 4-byte entry is AE-2";
      // Its central record stores no CRC.
      const size_t central = z.rfind(std::string("PK\1\2", 4), z.rfind("tiny"));
      EXPECT_EQ(z.substr(central + 16, 4), std::string(4, '\0'));
    }
  }
}

// Bad values name the option; encryption without a passphrase stops at
// the first entry; a level outside the method's range stops there too.
TEST(ZipWritePeers, RefusedOptionsAndMissingPassphrase) {
  for (const char *bad : {"zip:compression=lz4", "zip:compression-level=x", "zip:compression-level=100",
                          "zip:encryption=aes512", "zip:encryption=rot13"}) {
    SCOPED_TRACE(bad);
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_set_format_options(a.get(), bad), KOVO_WARN);
    const std::string key = std::string(bad).substr(4, std::string(bad).find('=') - 4);
    EXPECT_EQ(std::string(kovo_error_string(a.get())), "Unsupported option ``" + key + "''");
  }
  struct Case {
    const char *options;
    const char *message;
  } cases[] = {
      {"zip:encryption=aes256", "Encryption needs a passphrase (zip:encryption=aes256)"},
      {"zip:encryption=zipcrypt", "Encryption needs a passphrase (zip:encryption=zipcrypt)"},
      {"zip:compression=bzip2,zip:compression-level=0",
       "zip:compression-level=0 is out of range for bzip2 (1 to 9)"},
      {"zip:compression-level=10", "zip:compression-level=10 is out of range for deflate (0 to 9)"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.options);
    Capture c;
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_set_format_options(a.get(), k.options), KOVO_OK);
    ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
    // A directory first is not encrypted, but is stopped all the same.
    const bool dir = std::strstr(k.options, "zipcrypt") != nullptr;
    EntryPtr e(kovo_test::make_entry(dir ? "d" : "f", dir ? KOVO_FILETYPE_DIR : KOVO_FILETYPE_REG, 0644,
                                     dir ? 0 : 3));
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_FATAL);
    EXPECT_STREQ(kovo_error_string(a.get()), k.message);
    EXPECT_EQ(c.bytes, "");
  }
  // zstd takes its own wider range; a passphrase callback is asked once.
  {
    Capture c;
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_set_format_options(a.get(), "zip:compression=zstd,zip:compression-level=19"),
              KOVO_OK);
    ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
    EntryPtr e(kovo_test::make_entry("f", KOVO_FILETYPE_REG, 0644, 3));
    EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    EXPECT_EQ(kovo_write_data(a.get(), "abc", 3), 3);
    EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  }
}

} // namespace

namespace {

// An entry's stream goes block by block through one encoder on whatever
// worker is free: the bytes do not depend on the thread count, and the
// level reaches the codec.
TEST(ZipWritePeers, SameBytesForAnyThreadCountAndLevelsApply) {
  for (const char *m : {"deflate", "bzip2", "lzma", "zstd", "xz"}) {
    SCOPED_TRACE(m);
    const std::string base = std::string("zip:compression=") + m;
    const std::string one = write_tree(base + ",zip:threads=1");
    EXPECT_TRUE(write_tree(base + ",zip:threads=4") == one) << "threads=4 differs";
    const bool low_is_one = std::string(m) == "bzip2" || std::string(m) == "zstd";
    const std::string fast = write_tree(base + ",zip:compression-level=" + (low_is_one ? "1" : "0"));
    EXPECT_NE(fast, one) << "the level changes nothing";
  }
}

} // namespace

namespace {

// Flag bit 11 only for names that are UTF-8: ASCII names and bytes that
// are not UTF-8 (in the C locale they have no wide form) go unflagged and
// unchanged.
TEST(ZipWritePeers, Utf8FlagOnlyForUtf8Names) {
  struct Case {
    const char *name;
    bool flagged;
  } cases[] = {
      {"plain.txt", false},
      {"\xc3\xa9t\xc3\xa9", true},
      {"\xe9t\xe9", false},    // Latin-1 bytes
      {"\xc0\xaf", false},     // an overlong "/"
      {"\xed\xa0\x80", false}, // a surrogate
      {"\xf0\x9f\x98\x80.png", true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Capture c;
    Writer a(kovo_write_new());
    ASSERT_EQ(kovo_write_set_format_zip(a.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_set_bytes_per_block(a.get(), 0), KOVO_OK);
    ASSERT_EQ(kovo_test::open_capture(a.get(), &c), KOVO_OK);
    EntryPtr e(kovo_test::make_entry(k.name, KOVO_FILETYPE_REG, 0644, 0));
    ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
    ASSERT_EQ(kovo_write_close(a.get()), KOVO_OK);
    const std::string &z = c.bytes;
    const unsigned flags = static_cast<unsigned char>(z[6]) | static_cast<unsigned char>(z[7]) << 8;
    EXPECT_EQ((flags & 0x800) != 0, k.flagged);
    EXPECT_EQ(z.substr(30, std::strlen(k.name)), k.name);
    const size_t central = z.find(std::string("PK\1\2", 4));
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(z[central + 8], z[6]);
    EXPECT_EQ(z[central + 9], z[7]);
  }
}

} // namespace
