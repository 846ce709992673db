// Extraction through the reader: a scripted format hands out entries and
// data blocks at chosen offsets (or read errors), and kovo_read_extract
// must put them on disk through the reader's own disk writer, report the
// disk writer's refusals on the reader as warnings, pass read errors on,
// and apply the deferred directory fix-ups when the reader is closed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kovo.h"
#include "read/read_private.h"
#include "lib/disk_tree.h"

namespace {

using ::testing::HasSubstr;
using disk_tree::lstat_of;
using disk_tree::read_file;

// Offsets reach the reader exactly as scripted, so a gap between two blocks, or before the
// declared size, stands for bytes the format never delivers.
struct Block {
  int64_t offset;
  std::string bytes;
};

// Tests fill this by position, so a new field belongs at the end. The declared size is independent
// of the blocks, which lets a test make them disagree: "short" declares 2 bytes and delivers 7.
struct FakeEntry {
  std::string path;
  mode_t mode;
  int64_t size;
  std::vector<Block> blocks;
  std::string symlink;
  int data_status = KOVO_EOF; // returned after the blocks
  bool xattr = false;
};

// Cursor over the scripted entries. `next` already points past the entry being read, so the
// current one is `next - 1`; `data_calls` runs on across entries.
struct Script {
  std::vector<FakeEntry> entries;
  size_t next = 0;
  size_t block = 0;
  int data_calls = 0;
};

// The cast holds because open_reader registers the fixture's Script as the format's data.
Script *script(struct kovo_read *a) { return static_cast<Script *>(a->format->data); }

// Bids the same for whatever input is opened, since the entries come from the script and not from
// the bytes.
int fake_bid(struct kovo_read *) { return 100; }

int fake_header(struct kovo_read *a, struct kovo_entry *e) {
  Script *s = script(a);
  if (s->next >= s->entries.size())
    return KOVO_EOF;
  const FakeEntry &f = s->entries[s->next++];
  // Without this reset an entry would start at the block index its predecessor reached: after
  // "ro/sparse" that is 2, and a following one-block file would seem empty.
  s->block = 0;
  kovo_entry_copy_pathname(e, f.path.c_str());
  kovo_entry_set_mode(e, f.mode);
  kovo_entry_set_size(e, f.size);
  // A fixed time far from the present, so a restored mtime can't be confused with one the test run
  // itself produced.
  kovo_entry_set_mtime(e, 1000000, 0);
  if (!f.symlink.empty())
    kovo_entry_copy_symlink(e, f.symlink.c_str());
  if (f.xattr)
    // No file system has this namespace: the attribute is refused.
    kovo_entry_xattr_add_entry(e, "bogus.x", "1", 1);
  return KOVO_OK;
}

int fake_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  Script *s = script(a);
  ++s->data_calls;
  // Needs a header to have been read first; with `next` at 0 the index would wrap around.
  const FakeEntry &f = s->entries[s->next - 1];
  if (s->block < f.blocks.size()) {
    // The buffer handed out points into the script's own string, so the entries must not change
    // while an extraction runs.
    const Block &b = f.blocks[s->block++];
    *buff = b.bytes.data();
    *size = b.bytes.size();
    *offset = b.offset;
    return KOVO_OK;
  }
  *buff = nullptr;
  *size = 0;
  *offset = f.size;
  // A status other than end of data carries a message on the reader, and repeats on further calls
  // because the block index no longer moves.
  if (f.data_status != KOVO_EOF)
    kovo_set_error(&a->archive, EIO, "scripted read error");
  return f.data_status;
}

// The working directory and umask belong to the whole process, so each test borrows them and
// TearDown puts them back.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A descriptor, not a path, is kept so that fchdir can return here later.
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, chdir(tmp_.path().c_str()));
    // Pins the modes of implicitly created directories: 0777 less 022 gives the 0755 the tests
    // expect.
    old_umask_ = umask(022);
    a_ = kovo_read_new();
    ASSERT_NE(nullptr, a_);
  }
  void TearDown() override {
    // SetUp may have stopped before a reader existed. Finishing comes before leaving the temporary
    // directory because entry paths are relative to it.
    if (a_ != nullptr)
      kovo_read_finish(a_);
    umask(old_umask_);
    EXPECT_EQ(0, fchdir(old_cwd_));
    close(old_cwd_);
  }
  // Opens the reader with the scripted format on `input` (a file on disk
  // when given, else a byte in memory).
  void open_reader(const std::string &input = "") {
    static constexpr kovo_read_format_ops scripted = {
        .name = "scripted", .bid = fake_bid, .read_header = fake_header, .read_data = fake_data};
    // The script is registered by address, so its entries can be assigned before opening. A failed
    // ASSERT leaves only this function, and the calling test carries on.
    ASSERT_EQ(KOVO_OK, detail::read_register_format(reinterpret_cast<kovo_read *>(a_), scripted, &script_));
    if (input.empty())
      ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a_, "x", 1));
    else
      ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a_, input.c_str(), 10240));
  }
  // Reads the next header and extracts it.
  int extract_next(int flags) {
    struct kovo_entry *e = nullptr;
    const int r = kovo_read_next_header(a_, &e);
    // End of archive counts as a failure too, so a test must call this no more often than it has
    // entries.
    EXPECT_EQ(KOVO_OK, r);
    if (r != KOVO_OK)
      return r;
    return kovo_read_extract(a_, e, flags);
  }

  disk_tree::TempDir tmp_;
  Script script_;
  struct kovo *a_ = nullptr;
  int old_cwd_ = -1;
  mode_t old_umask_ = 0;
};

TEST_F(ExtractTest, EntriesDataAndFixupsReachTheDisk) {
  const int64_t size = 1 << 20;
  script_.entries = {
      {"ro/", S_IFDIR | 0555, 0, {}, ""},
      {"ro/sparse", S_IFREG | 0644, size, {{0, "head"}, {size - 4, "tail"}}, ""},
      {"ro/link", S_IFLNK | 0777, 0, {}, "sparse"},
  };
  open_reader();
  int progress = 0;
  kovo_read_extract_set_progress_callback(a_, [](void *p) { ++*static_cast<int *>(p); }, &progress);
  const int flags = KOVO_EXTRACT_TIME | KOVO_EXTRACT_SECURE_SYMLINKS | KOVO_EXTRACT_SECURE_NODOTDOT;
  for (size_t i = 0; i < script_.entries.size(); ++i)
    EXPECT_EQ(KOVO_OK, extract_next(flags)) << kovo_error_string(a_);
  // One call for each of the two blocks of "ro/sparse"; the directory and the link have no data.
  EXPECT_EQ(2, progress);
  // Directory attributes wait for the reader's close.
  EXPECT_EQ(0755u, lstat_of("ro").st_mode & 07777);
  EXPECT_EQ(KOVO_OK, kovo_read_close(a_));
  EXPECT_EQ(0555u, lstat_of("ro").st_mode & 07777);
  // Creating children changes a directory's mtime, so this value survives only if it is set after
  // them.
  EXPECT_EQ(1000000, lstat_of("ro").st_mtim.tv_sec);
  const std::string d = read_file("ro/sparse");
  ASSERT_EQ(static_cast<size_t>(size), d.size());
  EXPECT_EQ("head", d.substr(0, 4));
  EXPECT_EQ("tail", d.substr(size - 4));
  EXPECT_EQ(std::string(size - 8, '\0'), d.substr(4, size - 8));
  // st_blocks counts 512-byte units: a fully allocated 1 MiB file takes 2048, and the hole must
  // keep this one under 1024.
  EXPECT_LT(lstat_of("ro/sparse").st_blocks * 512, size / 2);
  EXPECT_TRUE(S_ISLNK(lstat_of("ro/link").st_mode));
}

TEST_F(ExtractTest, RefusedHeaderIsAWarningAndItsDataStaysUnread) {
  script_.entries = {
      {"../escape", S_IFREG | 0644, 3, {{0, "bad"}}, ""},
      {"good", S_IFREG | 0644, 4, {{0, "good"}}, ""},
  };
  open_reader();
  EXPECT_EQ(KOVO_WARN, extract_next(KOVO_EXTRACT_SECURE_NODOTDOT));
  EXPECT_THAT(kovo_error_string(a_), HasSubstr("Path contains '..'"));
  // The format's data callback was never reached, so the refusal came before any block was
  // requested.
  EXPECT_EQ(0, script_.data_calls);
  EXPECT_EQ(KOVO_OK, extract_next(KOVO_EXTRACT_SECURE_NODOTDOT));
  EXPECT_EQ("good", read_file("good"));
  EXPECT_FALSE(disk_tree::lexists("../escape"));
}

TEST_F(ExtractTest, WriteRefusalIsAWarningOnTheReader) {
  script_.entries = {
      {"short", S_IFREG | 0644, 2, {{0, "toolong"}}, ""},
      {"next", S_IFREG | 0644, 1, {{0, "n"}}, ""},
  };
  open_reader();
  EXPECT_EQ(KOVO_WARN, extract_next(0));
  EXPECT_THAT(kovo_error_string(a_), HasSubstr("Write request too large"));
  // Of the 7 bytes offered, the 2 that fit the declared size are kept.
  EXPECT_EQ("to", read_file("short"));
  EXPECT_EQ(KOVO_OK, extract_next(0));
  EXPECT_EQ("n", read_file("next"));
}

TEST_F(ExtractTest, ReadErrorsPassThrough) {
  script_.entries = {
      {"broken", S_IFREG | 0644, 8, {{0, "part"}}, "", KOVO_FATAL},
  };
  open_reader();
  // Unlike a disk writer's refusal, the format's status arrives unchanged and is not lowered to a
  // warning.
  EXPECT_EQ(KOVO_FATAL, extract_next(0));
  EXPECT_THAT(kovo_error_string(a_), HasSubstr("scripted read error"));
  // What arrived is kept, padded to the declared size.
  EXPECT_EQ(std::string("part") + std::string(4, '\0'), read_file("broken"));
}

TEST_F(ExtractTest, TheArchiveIsNeverOverwritten) {
  ASSERT_TRUE(disk_tree::write_file("archive", "archive bytes"));
  script_.entries = {
      {"archive", S_IFREG | 0644, 5, {{0, "wiped"}}, ""},
  };
  // Opened by name, since a reader on memory has no file on disk that an entry could overwrite.
  open_reader("archive");
  EXPECT_EQ(KOVO_WARN, extract_next(0));
  EXPECT_THAT(kovo_error_string(a_), HasSubstr("Refusing to overwrite archive"));
  EXPECT_EQ("archive bytes", read_file("archive"));
}

TEST_F(ExtractTest, FinishWarningIsReportedWhenTheHeaderWasFine) {
  script_.entries = {
      {"attr", S_IFREG | 0644, 1, {{0, "a"}}, "", KOVO_EOF, true},
  };
  open_reader();
  EXPECT_EQ(KOVO_WARN, extract_next(KOVO_EXTRACT_XATTR));
  EXPECT_STREQ("Can't restore extended attribute bogus.x for attr", kovo_error_string(a_));
  // The warning concerns the attribute alone; the contents are still written.
  EXPECT_EQ("a", read_file("attr"));
}

TEST_F(ExtractTest, CallerSuppliedDiskWriter) {
  script_.entries = {
      {"own/f", S_IFREG | 0644, 2, {{0, "ok"}}, ""},
      {"own/", S_IFDIR | 0700, 0, {}, ""},
  };
  open_reader();
  struct kovo *ad = kovo_write_disk_new();
  kovo_write_disk_set_options(ad, KOVO_EXTRACT_PERM);
  struct kovo_entry *e = nullptr;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(KOVO_OK, kovo_read_next_header(a_, &e));
    EXPECT_EQ(KOVO_OK, kovo_read_extract2(a_, e, ad));
  }
  // The caller's writer applies its fix-ups when the caller closes it.
  EXPECT_EQ(KOVO_OK, kovo_read_close(a_));
  // "own/f" came first, so its parent was created implicitly with 0755. The later "own/" entry
  // asks for 0700, which is still pending after the reader has closed.
  EXPECT_EQ(0755u, lstat_of("own").st_mode & 07777);
  EXPECT_EQ(KOVO_OK, kovo_write_finish(ad));
  EXPECT_EQ(0700u, lstat_of("own").st_mode & 07777);
  EXPECT_EQ("ok", read_file("own/f"));
}

} // namespace
