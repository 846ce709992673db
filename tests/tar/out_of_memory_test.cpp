// ktape and a library that runs out of memory: whatever step meets the
// failure, the run ends at once with "Out of memory" and status 1. The
// archive's writer is given a client that fails the way the library does
// when an allocation fails (ENOMEM, "Out of memory").
#include "ktape.h"
#include "lib/kovo_test_tmppath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "err.h"

namespace {

// A directory with two small files, removed afterwards.
class Tree {
 public:
  Tree() {
    std::string tmpl = kovo_test::temp_path("ktape-oom-XXXXXX");
    dir_ = mkdtemp(tmpl.data());
    for (const char *name : {"a.txt", "b.txt"}) {
      FILE *const f = std::fopen((dir_ + "/" + name).c_str(), "w");
      std::fputs("some data\n", f);
      std::fclose(f);
    }
  }
  ~Tree() {
    unlink((dir_ + "/a.txt").c_str());
    unlink((dir_ + "/b.txt").c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char *name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The client's writes: those before the failing one succeed.
struct Client {
  int writes_before_failure;
};

ssize_t failing_write(struct kovo *a, void *data, const void *, size_t length) {
  Client *const client = static_cast<Client *>(data);
  if (client->writes_before_failure-- > 0) return static_cast<ssize_t>(length);
  kovo_set_error(a, ENOMEM, "Out of memory");
  return -1;
}

// Creates an archive of both files through write_archive, the client's
// nth write failing; ends the process as ktape would.
[[noreturn]] void create(const Tree &tree, int block_size, int writes_before_failure) {
  kofe_progname = "ktape";
  std::string a_txt = tree.path("a.txt"), b_txt = tree.path("b.txt");
  std::vector<char *> operands{a_txt.data(), b_txt.data(), nullptr};
  struct ktape kt {};
  kt.fd = -1;
  kt.owner_id = -1;
  kt.group_id = -1;
  kt.argc = 2;
  kt.argv = operands.data();
  kt.option_absolute_paths = true;

  Client client{writes_before_failure};
  struct kovo *const a = kovo_write_new();
  kovo_write_set_format_ustar(a);
  kovo_write_set_bytes_per_block(a, block_size);
  kovo_write_set_bytes_in_last_block(a, block_size);
  if (kovo_write_open(a, &client, nullptr, failing_write, nullptr) != KOVO_OK) std::exit(2);
  write_archive(a, &kt);
  std::exit(kt.return_value == 0 ? 0 : 3);
}

TEST(KtapeOutOfMemory, FailedWriteEndsTheRunAtOnce) {
  const Tree tree;
  struct Case {
    const char *name;
    int block_size;
    int writes_before_failure;
  };
  // With 512-byte blocks the writes come while the entries are written;
  // 10240 bytes hold the whole archive until the writer is closed.
  const Case cases[] = {
      {"first write", 512, 0},
      {"second write", 512, 1},
      {"third write", 512, 2},
      {"write while closing", 10240, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(create(tree, c.block_size, c.writes_before_failure), ::testing::ExitedWithCode(1),
                "^ktape: Out of memory\n$");
  }
}

} // namespace
