// xz read filter: the registration warning, the magic bid, and xz archives
// made by GNU tar and xz read through "unxz", also when every filter is
// registered; broken xz data fails with unxz's exit status.
#include "lib/kovo_filter_test.h"

using kovo_filter_test::ChildTest;
using kovo_filter_test::drain;
using kovo_test::TempDir;

namespace {

// Compresses data with the external xz program, passing it in through a temporary file and shell
// redirection. Callers check have_peer("xz") first, since nothing here reports a missing program.
std::string xz_of(const std::string &data) {
  TempDir d;
  kovo_test::write_file(d / "in", data);
  return kovo_test::run("xz -c < '" + (d / "in") + "'");
}

// Builds 1,038,890 bytes: 50000 lines of 16 fixed characters plus 238,890 digits. Each line
// carries its own number, so a lost, repeated or reordered block shows up when the result is
// compared.
std::string sample() {
  std::string s;
  for (int i = 0; i < 50000; ++i) s += "xz sample line " + std::to_string(i) + "\n";
  return s;
}

} // namespace

class ReadXz : public ChildTest {};

TEST_F(ReadXz, RegistrationWarnsAboutTheExternalProgram) {
  struct kovo *a = kovo_read_new();
  // KOVO_WARN is the normal result here, which is why the other tests ignore what this call
  // returns.
  EXPECT_EQ(KOVO_WARN, kovo_read_support_compression_xz(a));
  EXPECT_EQ(KOVO_ERRNO_MISC, kovo_errno(a));
  EXPECT_STREQ("Using external unxz program for xz decompression", kovo_error_string(a));
  kovo_read_finish(a);

  // Registering everything is not an error, though xz is among them.
  a = kovo_read_new();
  EXPECT_EQ(KOVO_OK, kovo_read_support_compression_all(a));
  kovo_read_finish(a);
}

TEST_F(ReadXz, BidsOnTheWholeMagicOnly) {
  struct kovo *owner = kovo_read_new();
  kovo_read_support_compression_xz(owner);
  // Only one filter is registered on owner, so it sits in slot 0. The pointer reaches into owner,
  // which therefore has to stay alive until the loop is done.
  auto *bidder = &reinterpret_cast<kovo_read *>(owner)->bidders[0];
  // The literal is split because the hex escape would otherwise take in the following 7 as another
  // digit. The explicit length 6 keeps the final NUL, which a plain C string conversion would
  // drop.
  const std::string magic("\xfd" "7zXZ\0", 6);
  struct Case {
    std::string name, data;
    int bid;
  };
  // A full match bids 48, equal to the 6 magic bytes times 8 bits. There is no partial credit:
  // five right bytes give 0, not 40.
  for (const Case &c : {Case{"magic", magic + "rest", 48}, Case{"magic alone", magic, 48},
                        Case{"last byte differs", magic.substr(0, 5) + "\x01rest", 0},
                        Case{"first byte differs", "\xfe" + magic.substr(1) + "x", 0},
                        Case{"too short", magic.substr(0, 5), 0}, Case{"empty", "", 0}}) {
    SCOPED_TRACE(c.name);
    struct kovo *a = kovo_read_new();
    // This reader registers no filters itself, so the bid is called by hand on its input.
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, c.data.data(), c.data.size()));
    EXPECT_EQ(c.bid, bidder->bid(bidder, reinterpret_cast<kovo_read *>(a)->filter));
    kovo_read_finish(a);
  }
  kovo_read_finish(owner);
}

TEST_F(ReadXz, UnxzDecodesXzData) {
  if (!kovo_test::have_peer("xz")) return;
  const std::string data = sample();
  const std::string xz = xz_of(data);
  ASSERT_GT(xz.size(), 12u);
  // With every filter registered, xz also has to win against the other bidders.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "all filters" : "xz only");
    struct kovo *a = kovo_read_new();
    if (all)
      kovo_read_support_compression_all(a);
    else
      kovo_read_support_compression_xz(a);
    ASSERT_EQ(KOVO_OK, kovo_read_open_memory(a, xz.data(), xz.size())) << kovo_error_string(a);
    EXPECT_EQ(KOVO_COMPRESSION_XZ, kovo_compression(a));
    EXPECT_STREQ("xz", kovo_compression_name(a));
    int st = -1;
    // Comparing inside EXPECT_TRUE keeps a megabyte of text out of the failure output.
    EXPECT_TRUE(drain(a, &st) == data);
    EXPECT_EQ(KOVO_OK, st);
    EXPECT_EQ(KOVO_OK, kovo_read_close(a));
    kovo_read_finish(a);
  }
}

TEST_F(ReadXz, GnuTarXzArchiveListsLikeTar) {
  if (!kovo_test::have_peer("xz") || !kovo_test::have_peer("tar")) return;
  TempDir dir;
  kovo_test::run("mkdir -p '" + (dir / "t/d") + "'");
  kovo_test::write_file(dir / "t/one", sample());
  kovo_test::write_file(dir / "t/d/two", "two\n");
  int st = -1;
  kovo_test::run("cd '" + dir.path + "' && tar -cJf a.txz t", &st);
  ASSERT_EQ(0, st);
  // Tar's own listing is the expected value, so the test does not depend on the order in which tar
  // stored the directory's files.
  const std::string want = kovo_test::run("tar -tJf '" + (dir / "a.txz") + "'", &st);
  ASSERT_EQ(0, st);

  struct kovo *a = kovo_read_new();
  kovo_read_support_compression_all(a);
  kovo_read_support_format_tar(a);
  ASSERT_EQ(KOVO_OK, kovo_read_open_filename(a, (dir / "a.txz").c_str(), 10240)) << kovo_error_string(a);
  std::string got;
  kovo_entry *e = nullptr;
  int r;
  while ((r = kovo_read_next_header(a, &e)) == KOVO_OK) got += std::string(kovo_entry_pathname(e)) + "\n";
  // The loop also stops on a warning, so this check demands that every header was read with
  // KOVO_OK.
  EXPECT_EQ(KOVO_EOF, r) << kovo_error_string(a);
  EXPECT_EQ(want, got);
  EXPECT_STREQ("xz", kovo_compression_name(a));
  EXPECT_EQ(KOVO_OK, kovo_read_close(a));
  kovo_read_finish(a);
}

// unxz refuses the damage and exits with status 1: the read that meets the
// end of its output fails with that status.
TEST_F(ReadXz, BrokenXzFailsWithUnxzStatus) {
  if (!kovo_test::have_peer("xz")) return;
  const std::string xz = xz_of(sample());
  std::string corrupt = xz;
  corrupt[corrupt.size() / 2] ^= 0x55;
  // The 8-byte piece still holds the whole 6-byte magic, so the xz filter is chosen and the
  // failure comes from unxz.
  for (const std::string &bad : {xz.substr(0, xz.size() / 2), corrupt, xz.substr(0, 8)}) {
    struct kovo *a = kovo_read_new();
    kovo_read_support_compression_xz(a);
    // The failure may surface while opening or only while draining; st ends up with the status of
    // whichever call met it.
    int st = kovo_read_open_memory(a, bad.data(), bad.size());
    if (st == KOVO_OK) drain(a, &st);
    EXPECT_EQ(KOVO_FATAL, st);
    EXPECT_STREQ("Child process exited with status 1", kovo_error_string(a));
    kovo_read_finish(a);
  }
}
