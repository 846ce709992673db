// zip reader with every allocation failing in turn, on the paths only a
// seekable source takes: the central directory, symbolic links, traditional
// decryption with a wrong passphrase tried before the right one, and the
// bzip2 and LZMA decoders. The archives come from Info-ZIP zip and 7-Zip
// (cases skip without them); each run either ends in an error with a
// message or gives exactly what the run without failures gives.

#include "lib/alloc_failure.h"
#include "lib/kovo_test_tmpdir.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if KOVO_TEST_OWN_MALLOC

namespace {

bool have(const char *tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool read_zip(const std::string &input) {
  struct kovo *a = kovo_read_new();
  if (a == nullptr) {
    note_error("reader", "none");
    return false;
  }
  kovo_read_support_format_zip(a);
  bool ok = false;
  if (kovo_read_add_passphrase(a, "wrong") != KOVO_OK || kovo_read_add_passphrase(a, "secret") != KOVO_OK) {
    note_error("passphrase", text_of(a));
    kovo_read_finish(a);
    return false;
  }
  if (kovo_read_open_memory(a, input.data(), input.size()) != KOVO_OK) {
    note_error("open", text_of(a));
    kovo_read_finish(a);
    return false;
  }
  char buf[4096];
  for (int i = 0; i < 100; ++i) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a, &e);
    if (r == KOVO_EOF) {
      ok = true;
      break;
    }
    if (r < KOVO_WARN) {
      note_error("header", text_of(a));
      break;
    }
    const char *p = kovo_entry_pathname(e);
    run_result.append(p != nullptr ? p : "(null)");
    const char *l = kovo_entry_symlink(e);
    if (l != nullptr) run_result.append(" -> ").append(l);
    run_result.append("\n");
    ssize_t n;
    while ((n = kovo_read_data(a, buf, sizeof buf)) > 0) {
      if (run_result.size() + static_cast<size_t>(n) < kRoom) run_result.append(buf, static_cast<size_t>(n));
    }
    if (n < 0) {
      note_error("data", text_of(a));
      break;
    }
  }
  kovo_read_finish(a);
  return ok;
}

} // namespace

TEST(ZipReadAllocFailure, DirectoryDecryptionAndMethods) {
  const kovo_test::TempDir scratch; // removed also when a check fails
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  std::vector<std::string> made;
  std::string cmd =
      "cd " + dir + " && printf 'some text, some text, some text\\n' > a.txt && ln -s a.txt link";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  if (have("zip")) {
    ASSERT_EQ(
        std::system(
            ("cd " + dir + " && zip -qy -P secret e.zip a.txt link && zip -qy -Z bzip2 b.zip a.txt").c_str()),
        0);
    made.push_back("e.zip");
    made.push_back("b.zip");
  }
  if (have("7z")) {
    // WinZip AES is left out: OpenSSL's PKCS5_PBKDF2_HMAC keeps one
    // allocation of its own when one of its first allocations fails, which
    // this check would count against the reader.
    ASSERT_EQ(std::system(("cd " + dir + " && 7z a -tzip -bd -mm=LZMA l.zip a.txt >/dev/null").c_str()), 0);
    made.push_back("l.zip");
  }
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const std::string &m : made) inputs.emplace_back(m, slurp(dir + "/" + m));
  if (inputs.empty()) FAIL() << "zip and 7z are needed for this test (apt-get install zip p7zip-full)";
  for (const auto &input : inputs) (void)read_zip(input.second);
  for (const auto &[name, data] : inputs) {
    SCOPED_TRACE(name);
    long long exits = 0;
    const long long runs = every_failure(
        name, [&] { return read_zip(data); }, &exits);
    EXPECT_GT(runs, 1);
    EXPECT_EQ(exits, 0);
  }
}

#endif
