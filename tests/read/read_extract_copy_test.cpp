// Extraction of plain tar data from a regular archive file, which the
// library copies inside the kernel: GNU tar's archives (plain, sparse, data
// runs that start inside the read-ahead window) come out byte for byte as
// from a pipe, where every byte is read; a truncated archive still fails
// with the tar reader's message, its file holding the part that was there.
#include "lib/kovo_write_testlib.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "kovo.h"

using kovo_test::TempDir;

namespace {

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (auto &c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

// Extracts `archive` (a path, or standard input from it when `pipe`) into
// `dir`; returns the status of the first failing step and its message.
int extract(const std::string &archive, const std::string &dir, bool pipe, std::string *error) {
  const int saved = open(".", O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(0, chdir(dir.c_str()));
  int in = -1;
  FILE *p = nullptr;
  struct kovo *a = kovo_read_new();
  kovo_read_support_format_all(a);
  int r;
  if (pipe) {
    p = popen(("cat '" + archive + "'").c_str(), "r");
    in = fileno(p);
    r = kovo_read_open_fd(a, in, 10240);
  } else {
    r = kovo_read_open_filename(a, archive.c_str(), 10240);
  }
  kovo_entry *e = nullptr;
  while (r == KOVO_OK && (r = kovo_read_next_header(a, &e)) == KOVO_OK)
    r = kovo_read_extract(a, e, 0);
  if (r != KOVO_EOF) *error = kovo_error_string(a);
  kovo_read_finish(a);
  if (p != nullptr) pclose(p);
  EXPECT_EQ(0, fchdir(saved));
  close(saved);
  return r == KOVO_EOF ? KOVO_OK : r;
}

} // namespace

TEST(ExtractCopy, PlainAndSparseDataComeOutAsFromAPipe) {
  if (!kovo_test::have_peer("tar")) return;
  TempDir d;
  kovo_test::run("mkdir '" + (d / "src") + "'");
  const std::string big = pattern(3 * 1024 * 1024 + 5, 1);
  const std::string odd = pattern(70001, 2);
  kovo_test::write_file(d / "src/big", big);
  kovo_test::write_file(d / "src/odd", odd);
  kovo_test::write_file(d / "src/small", "hello\n");
  kovo_test::write_file(d / "src/empty", "");
  // A sparse file whose data runs are long enough to be copied.
  kovo_test::run("cd '" + (d / "src") + "' && head -c 200000 /dev/urandom > sparse && truncate -s 3000000 sparse && "
                 "head -c 150000 /dev/urandom | dd of=sparse bs=1 seek=2000000 conv=notrunc 2>/dev/null");
  int st = -1;
  kovo_test::run("cd '" + (d / "src") + "' && tar -S -cf ../a.tar small big odd empty sparse", &st);
  ASSERT_EQ(0, st);
  for (const bool pipe : {false, true}) {
    const std::string out = d / (pipe ? "piped" : "direct");
    kovo_test::run("mkdir '" + out + "'");
    std::string error;
    ASSERT_EQ(KOVO_OK, extract(d / "a.tar", out, pipe, &error)) << error;
    for (const char *name : {"small", "big", "odd", "empty", "sparse"})
      EXPECT_TRUE(kovo_test::read_file(out + "/" + name) == kovo_test::read_file(d / ("src/" + std::string(name))))
          << name << (pipe ? " (pipe)" : " (file)");
  }
}

TEST(ExtractCopy, TruncatedArchiveStillFailsWithTheTarMessage) {
  if (!kovo_test::have_peer("tar")) return;
  TempDir d;
  kovo_test::run("mkdir '" + (d / "src") + "'");
  const std::string big = pattern(2 * 1024 * 1024, 3);
  kovo_test::write_file(d / "src/big", big);
  int st = -1;
  kovo_test::run("cd '" + (d / "src") + "' && tar -cf ../a.tar big && head -c 1500000 ../a.tar > ../cut.tar", &st);
  ASSERT_EQ(0, st);
  // As when every byte is read: the same failure, the same file.
  std::string errors[2];
  int results[2];
  std::string files[2];
  for (const bool pipe : {false, true}) {
    const std::string out = d / (pipe ? "piped" : "direct");
    kovo_test::run("mkdir '" + out + "'");
    results[pipe] = extract(d / "cut.tar", out, pipe, &errors[pipe]);
    files[pipe] = kovo_test::read_file(out + "/big");
  }
  EXPECT_EQ(KOVO_FATAL, results[0]);
  EXPECT_EQ("Truncated tar archive", errors[0]);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_TRUE(files[0] == files[1]);
  EXPECT_TRUE(files[0].substr(0, 1500000 - 512) == big.substr(0, 1500000 - 512));
}
