// Extraction interop: GNU tar archives a tree of every object type (with
// owners, set-id bits, times, hard links, a sparse file, a deep path), and
// the tree kovo_read_extract makes of that archive must match the tree GNU
// tar itself extracts from it, object by object.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kovo.h"
#include "lib/disk_tree.h"

namespace {

// The shell's `command -v` only looks the name up and exits with 0 when it resolves, so the tool
// itself is not started.
bool have_tool(const char *name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The result is the raw wait status of the shell, so 0 is the one value that means success. Paths
// are spliced into commands unquoted and must not hold characters the shell splits or expands.
int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Extracts `archive` into the current directory with the flags ktape uses
// when run by root.
int kovo_extract(const std::string &archive, int flags) {
  struct kovo *a = kovo_read_new();
  kovo_read_support_compression_all(a);
  kovo_read_support_format_all(a);
  int worst = kovo_read_open_filename(a, archive.c_str(), 10240);
  // After a failed open there is no entry to read, but the handle still exists and has to be
  // finished before the return.
  if (worst != KOVO_OK) {
    ADD_FAILURE() << kovo_error_string(a);
    kovo_read_finish(a);
    return worst;
  }
  struct kovo_entry *e = nullptr;
  int r;
  while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) {
    const int x = kovo_read_extract(a, e, flags);
    if (x != KOVO_OK)
      ADD_FAILURE() << kovo_entry_pathname(e) << ": " << kovo_error_string(a);
    // Worse results are smaller numbers, so the lower one is kept: KOVO_OK, then KOVO_WARN, then
    // KOVO_OK leaves KOVO_WARN.
    worst = x < worst ? x : worst;
  }
  // The loop stops at any status but KOVO_OK. Only KOVO_EOF means the whole archive was read, and
  // since r is not folded into worst, a damaged header has to be reported here.
  EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a);
  EXPECT_EQ(KOVO_OK, kovo_read_close(a)) << kovo_error_string(a);
  kovo_read_finish(a);
  return worst;
}

class ExtractInterop : public ::testing::TestWithParam<const char *> {};

TEST_P(ExtractInterop, MatchesGnuTar) {
  ASSERT_TRUE(have_tool("tar")) << "GNU tar is needed as the peer of this test";
  if (geteuid() != 0)
    GTEST_SKIP() << "owners and devices need root";
  disk_tree::TempDir tmp;
  const std::string root = tmp.path();
  // The path is 5 + 6 * 200 + 5 = 1210 characters long. That is more than the name and prefix
  // fields of a tar header hold, so each format must use its own way of storing long names.
  const std::string deep = "deep/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                           std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                           std::string(200, 'e') + "/" + std::string(200, 'f');
  // Order matters in this script. ro/f is written before ro loses its write bits, and touch runs
  // last because making an object moves the time of its directory. The sparse file is first
  // stretched to 8 MiB; conv=notrunc keeps that size while "middle" goes in at 4 MiB and "end"
  // fills the last three bytes, 8388605 + 3 = 8388608.
  const std::string make_tree =
      "set -e; mkdir -p " + root + "/src && cd " + root + "/src && umask 022 && "
      "mkdir -p a/b ro sticky private " + deep + " && "
      "echo hello > a/b/file && chmod 0640 a/b/file && "
      "echo deep > " + deep + "/leaf && "
      "printf 'setuid' > suid && chmod 04755 suid && chown 1234:5678 suid && "
      "printf 'setgid' > sgid && chmod 02750 sgid && chgrp 4321 sgid && "
      "ln a/b/file hard1 && ln a/b/file hard2 && "
      "ln -s a/b/file rel-link && ln -s /nonexistent/target dangling && "
      "chown -h 1111:2222 rel-link && "
      "mkfifo fifo && chmod 0620 fifo && mknod chr c 1 3 && "
      "dd if=/dev/zero of=sparse bs=1 count=0 seek=8M 2>/dev/null && "
      "printf 'middle' | dd of=sparse bs=1 seek=4M conv=notrunc 2>/dev/null && "
      "printf 'end' | dd of=sparse bs=1 seek=8388605 conv=notrunc 2>/dev/null && "
      "echo inside > ro/f && chmod 0555 ro && chmod 01777 sticky && chmod 0700 private && "
      "find . -exec touch -h -d '2001-02-03 04:05:06.789' {} +";
  ASSERT_EQ(0, sh(make_tree));
  const std::string archive = root + "/a.tar";
  ASSERT_EQ(0, sh("tar --format=" + std::string(GetParam()) + " --sparse -cf " + archive + " -C " +
                  root + "/src ."));
  ASSERT_EQ(0, sh("mkdir " + root + "/gnu && tar -xpf " + archive + " --same-owner -C " + root +
                  "/gnu"));

  ASSERT_EQ(0, mkdir((root + "/ours").c_str(), 0755));
  // kovo_extract works in the current directory, which belongs to the whole process; this
  // descriptor is the way back.
  const int cwd = open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(0, chdir((root + "/ours").c_str()));
  const mode_t old_umask = umask(022);
  const int flags = KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT |
                    KOVO_EXTRACT_OWNER | KOVO_EXTRACT_PERM | KOVO_EXTRACT_ACL |
                    KOVO_EXTRACT_FFLAGS | KOVO_EXTRACT_SPARSE;
  EXPECT_EQ(KOVO_OK, kovo_extract(archive, flags));
  umask(old_umask);
  ASSERT_EQ(0, fchdir(cwd));
  close(cwd);

  const disk_tree::Tree gnu = disk_tree::scan(root + "/gnu", "", false);
  const disk_tree::Tree ours = disk_tree::scan(root + "/ours", "", false);
  // An empty scan would let the loop below pass without comparing anything.
  ASSERT_GT(gnu.size(), 15u);
  for (const auto &[path, desc] : gnu) {
    SCOPED_TRACE(path);
    const auto it = ours.find(path);
    ASSERT_NE(it, ours.end());
    EXPECT_EQ(desc, it->second);
  }
  // The loop looks up GNU tar's objects in ours only; equal sizes rule out extra ones on our side.
  EXPECT_EQ(gnu.size(), ours.size());
  // The holes survive.
  const struct stat st = disk_tree::lstat_of(root + "/ours/sparse");
  // The file holds nine bytes of data in 8388608. st_blocks counts units of 512 bytes, and 64 KiB
  // leaves room for the block size of the file system.
  EXPECT_EQ(8 << 20, st.st_size);
  EXPECT_LE(st.st_blocks * 512, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtractInterop, ::testing::Values("gnu", "pax"));

} // namespace
