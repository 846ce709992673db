// Writer handle: states and their checks, the header/data/close sequence
// against a fake format, the skip-file refusal, option routing and its
// messages, and format selection by code and by name.
#include "write/write_private.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/kovo_write_testlib.h"

namespace {

using kovo_test::Capture;
using kovo_test::EntryFree;
using kovo_test::WriterFree;
using Writer = std::unique_ptr<struct kovo, WriterFree>;
using Entry = std::unique_ptr<kovo_entry, EntryFree>;

// Gives the tests the private fields behind the public handle. The cast is valid only for a handle
// that kovo_write_new made, as every caller here passes.
kovo_write *W(struct kovo *a) { return reinterpret_cast<kovo_write *>(a); }

// A format that logs its calls and returns what the test asks.
struct FakeFormat {
  // The callbacks append their tokens here, each ended by a semicolon, so one string comparison
  // checks which callbacks ran, how often and in what order.
  std::string log;
  int header_result = KOVO_OK;
  int finish_entry_result = KOVO_OK;
  int finish_result = KOVO_OK;
  // Returned for the key "level" alone; other keys get KOVO_WARN whatever is set here.
  int option_result = KOVO_OK;
  std::string options_seen;
};
// The callbacks find the running test's fake through this pointer, not through format_data. It
// must be set whenever a callback can run. A Writer local to a test body is destroyed before
// TearDown clears the pointer, so a late destroy still finds the fake.
FakeFormat *g_fmt = nullptr;

int fake_header(kovo_write *, kovo_entry *e) {
  g_fmt->log += std::string("header(") + kovo_entry_pathname(e) + ");";
  return g_fmt->header_result;
}
// Claims the full size as taken and passes nothing on to the compression stage, so a caller
// writing "abc" gets 3 back.
ssize_t fake_data(kovo_write *, const void *, size_t size) {
  g_fmt->log += "data;";
  return static_cast<ssize_t>(size);
}
int fake_finish_entry(kovo_write *) {
  g_fmt->log += "finish_entry;";
  return g_fmt->finish_entry_result;
}
// Close reaches this callback even when the open failed. A null compressor.write shows that no
// stage is there to write to, and the log token keeps the two cases apart.
int fake_finish(kovo_write *a) {
  g_fmt->log += a->compressor.write != nullptr ? "finish;" : "finish(unopened);";
  return g_fmt->finish_result;
}
// Only drops the pointer. The FakeFormat is a member of the fixture, so freeing it here would free
// memory the handle never owned.
int fake_destroy(kovo_write *a) {
  g_fmt->log += "destroy;";
  a->format_data = nullptr;
  return KOVO_OK;
}
int fake_options(kovo_write *, const char *key, const char *value) {
  // A negated key such as "!level" arrives with a null value, which must not be appended to a
  // std::string, so it is logged as "(null)".
  g_fmt->options_seen += std::string(key) + "=" + (value != nullptr ? value : "(null)") + ";";
  if (std::string(key) == "level")
    return g_fmt->option_result;
  // KOVO_WARN tells the caller that the key is unknown; the "Unsupported option" message the tests
  // look for is recorded by the caller, not here.
  return KOVO_WARN;
}

// Puts the fake in place of whatever format the handle has, releasing that one first. The two
// tables are static because the handle keeps a pointer to one of them, which must stay valid after
// this function returns. The second table leaves options null, which stands for a format that
// takes none.
void install_fake(struct kovo *_a, bool with_options) {
  kovo_write *a = W(_a);
  detail::write_release_format(a);
  static constexpr kovo_write_format_ops with = {
      .name = "fake", .options = fake_options, .finish = fake_finish, .destroy = fake_destroy,
      .finish_entry = fake_finish_entry, .write_header = fake_header, .write_data = fake_data};
  static constexpr kovo_write_format_ops without = {
      .name = "fake", .finish = fake_finish, .destroy = fake_destroy,
      .finish_entry = fake_finish_entry, .write_header = fake_header, .write_data = fake_data};
  a->format_data = g_fmt;
  a->format_ops = with_options ? &with : &without;
}

// GoogleTest builds a new fixture for each test, so the log, the results to return and the capture
// counters start fresh. They are members, so they also outlive the handles local to the test body.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { g_fmt = &fmt; }
  void TearDown() override { g_fmt = nullptr; }
  FakeFormat fmt;
  Capture cap;
};

TEST_F(WriterTest, NewHandleHasDefaults) {
  Writer a(kovo_write_new());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kovo_write_get_bytes_per_block(a.get()), 10240);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), -1);
  EXPECT_EQ(W(a.get())->null_length, 1024u);
  for (size_t i = 0; i < 1024; ++i)
    ASSERT_EQ(W(a.get())->nulls[i], 0);
  // Zero is the code of a handle for which no format has been chosen.
  EXPECT_EQ(kovo_format(a.get()), 0);
  install_fake(a.get(), false);
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  EXPECT_EQ(cap.opens, 1);
  EXPECT_EQ(kovo_compression(a.get()), KOVO_COMPRESSION_NONE);
  EXPECT_STREQ(kovo_compression_name(a.get()), "none");
}

TEST_F(WriterTest, HeaderFinishesThePreviousEntryAndCombinesResults) {
  Writer a(kovo_write_new());
  install_fake(a.get(), false);
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  Entry e1(kovo_test::make_entry("one", KOVO_FILETYPE_REG, 0644));
  Entry e2(kovo_test::make_entry("two", KOVO_FILETYPE_REG, 0644));

  fmt.header_result = KOVO_WARN;
  // A warning from the header callback does not stop the entry: the state still moves on to data,
  // and the write below is accepted.
  EXPECT_EQ(kovo_write_header(a.get(), e1.get()), KOVO_WARN);
  EXPECT_EQ(a->state, KOVO_STATE_DATA);
  EXPECT_EQ(kovo_write_data(a.get(), "abc", 3), 3);
  // A warning from the previous entry's completion is kept and combined.
  fmt.header_result = KOVO_OK;
  fmt.finish_entry_result = KOVO_WARN;
  // The completion of "one" gives KOVO_WARN and the header of "two" gives KOVO_OK; the call
  // returns the worse of the two.
  EXPECT_EQ(kovo_write_header(a.get(), e2.get()), KOVO_WARN);
  EXPECT_EQ(fmt.log, "header(one);data;finish_entry;header(two);");
  // A worse failure of the completion stops the next header.
  fmt.log.clear();
  fmt.finish_entry_result = KOVO_FAILED;
  // The completion fails, so the header callback is not called and the log holds finish_entry
  // alone. The state falls back to header, because the old entry is over and no new one began.
  EXPECT_EQ(kovo_write_header(a.get(), e1.get()), KOVO_FAILED);
  EXPECT_EQ(fmt.log, "finish_entry;");
  EXPECT_EQ(a->state, KOVO_STATE_HEADER);
  // Three header calls were made and only two reached the format, so the count includes the one
  // that was stopped.
  EXPECT_EQ(kovo_file_count(a.get()), 3);

  // finish_entry in the header state does not reach the format.
  fmt.log.clear();
  EXPECT_EQ(kovo_write_finish_entry(a.get()), KOVO_OK);
  EXPECT_EQ(fmt.log, "");
}

TEST_F(WriterTest, ArchiveIsNotAddedToItself) {
  Writer a(kovo_write_new());
  install_fake(a.get(), false);
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  // The archive is device 5, inode 7. The entry "other" shares the device but has inode 8, which
  // shows that a match on the device alone is not enough to refuse an entry.
  kovo_write_set_skip_file(a.get(), 5, 7);
  Entry self(kovo_test::make_entry("self.tar", KOVO_FILETYPE_REG, 0644));
  kovo_entry_set_dev(self.get(), 5);
  kovo_entry_set_ino64(self.get(), 7);
  Entry other(kovo_test::make_entry("other", KOVO_FILETYPE_REG, 0644));
  kovo_entry_set_dev(other.get(), 5);
  kovo_entry_set_ino64(other.get(), 8);

  EXPECT_EQ(kovo_write_header(a.get(), self.get()), KOVO_FAILED);
  EXPECT_STREQ(kovo_error_string(a.get()), "Can't add archive to itself");
  EXPECT_EQ(kovo_errno(a.get()), 0);
  // The refusal leaves the handle ready for another header, and the log below shows that the
  // refused entry never reached the format.
  EXPECT_EQ(a->state, KOVO_STATE_HEADER);
  EXPECT_EQ(kovo_write_header(a.get(), other.get()), KOVO_OK);
  EXPECT_EQ(fmt.log, "header(other);");

  // Device 0 means the archive's identity is unknown: nothing is refused.
  kovo_write_set_skip_file(a.get(), 0, 7);
  kovo_entry_set_dev(self.get(), 0);
  // The entry now has device 0 and inode 7, equal to the skip pair in both parts, and is still
  // accepted.
  EXPECT_EQ(kovo_write_header(a.get(), self.get()), KOVO_OK);
}

TEST_F(WriterTest, CloseRunsEveryStepAndReportsTheWorst) {
  Writer a(kovo_write_new());
  install_fake(a.get(), false);
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  Entry e(kovo_test::make_entry("one", KOVO_FILETYPE_REG, 0644));
  ASSERT_EQ(kovo_write_header(a.get(), e.get()), KOVO_OK);
  fmt.finish_entry_result = KOVO_FAILED;
  fmt.finish_result = KOVO_WARN;
  // The open entry's completion fails, yet finish, destroy and the client's close still run. The
  // later KOVO_WARN does not replace the earlier KOVO_FAILED.
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_FAILED);
  EXPECT_EQ(fmt.log, "header(one);finish_entry;finish;destroy;");
  EXPECT_EQ(cap.closes, 1);
  EXPECT_EQ(a->state, KOVO_STATE_CLOSED);
  // A second close changes nothing; finish then only releases.
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  EXPECT_EQ(cap.closes, 1);
  // Finish releases the handle, so the smart pointer has to give it up first; otherwise its
  // deleter would run on the same handle again.
  EXPECT_EQ(kovo_write_finish(a.release()), KOVO_OK);
}

TEST_F(WriterTest, FinishClosesAnOpenHandle) {
  struct kovo *a = kovo_write_new();
  install_fake(a, false);
  ASSERT_EQ(kovo_test::open_capture(a, &cap), KOVO_OK);
  fmt.finish_result = KOVO_WARN;
  // Finish on an open handle closes it first and passes on that result, here the format's
  // KOVO_WARN. No entry was begun, so the log has no finish_entry.
  EXPECT_EQ(kovo_write_finish(a), KOVO_WARN);
  EXPECT_EQ(fmt.log, "finish;destroy;");
  EXPECT_EQ(cap.closes, 1);
}

TEST_F(WriterTest, FailedOpenLeavesOnlyClose) {
  Writer a(kovo_write_new());
  install_fake(a.get(), false);
  cap.open_result = KOVO_FATAL;
  EXPECT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_FATAL);
  // The state advances although the open failed, so the state check alone would let a header
  // through; the refusal below has to come from a further check.
  EXPECT_EQ(a->state, KOVO_STATE_HEADER);
  // Writing a header now is refused rather than calling a stage that never
  // opened.
  Entry e(kovo_test::make_entry("one", KOVO_FILETYPE_REG, 0644));
  EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_FATAL);
  EXPECT_EQ(kovo_write_close(a.get()), KOVO_OK);
  // Close still lets the format finish and release its data, and the missing header token shows
  // that the refused call never got to the format.
  EXPECT_EQ(fmt.log, "finish(unopened);destroy;");
  EXPECT_EQ(cap.closes, 1);
  EXPECT_TRUE(cap.bytes.empty());
}

TEST_F(WriterTest, HeaderWithoutFormatIsRefused) {
  Writer a(kovo_write_new());
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  Entry e(kovo_test::make_entry("one", KOVO_FILETYPE_REG, 0644));
  EXPECT_EQ(kovo_write_header(a.get(), e.get()), KOVO_FATAL);
  EXPECT_EQ(kovo_errno(a.get()), KOVO_ERRNO_PROGRAMMER);
}

using WriterDeathTest = WriterTest;

TEST_F(WriterDeathTest, CallsOutOfStateAbort) {
  // In this style the child process runs the test again from its start up to the death statement,
  // instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Writer a(kovo_write_new());
  // The abort happens in a child process, so the parent's handle stays in state 'new' and serves
  // the next checks.
  EXPECT_DEATH(kovo_write_data(a.get(), "x", 1),
               "INTERNAL ERROR: Function 'kovo_write_data' invoked with archive structure in "
               "state 'new', should be in state 'data'");
  // The null entry is never looked at, because the state check comes first.
  EXPECT_DEATH(kovo_write_header(a.get(), nullptr),
               "Function 'kovo_write_header' .* state 'new', should be in state 'header/data'");
  install_fake(a.get(), false);
  ASSERT_EQ(kovo_test::open_capture(a.get(), &cap), KOVO_OK);
  EXPECT_DEATH(kovo_write_set_bytes_per_block(a.get(), 512),
               "'kovo_write_set_bytes_per_block' invoked with archive structure in state "
               "'header', should be in state 'new'");
  EXPECT_DEATH(kovo_write_set_compression_none(a.get()), "'kovo_write_set_compression_none'");
  EXPECT_DEATH(kovo_write_set_format_options(a.get(), "x"), "'kovo_write_set_format_options'");
  EXPECT_DEATH(kovo_write_set_compressor_options(a.get(), "x"),
               "'kovo_write_set_compressor_options'");
  EXPECT_DEATH(kovo_write_open_fd(a.get(), 1), "'kovo_write_open_fd'");
  // Any-state operations still work.
  EXPECT_EQ(kovo_write_set_bytes_in_last_block(a.get(), 1), KOVO_OK);
  EXPECT_EQ(kovo_write_get_bytes_in_last_block(a.get()), 1);
  kovo_write_close(a.get());
  EXPECT_DEATH(kovo_write_header(a.get(), nullptr), "state 'closed'");
  // Holds a magic number and nothing else, so the check has to reject the handle on that field
  // before it reads any later one.
  struct kovo_read_dummy {
    unsigned int magic = 0x00DEB0C5u;
  } reader;
  EXPECT_DEATH(kovo_write_get_bytes_per_block(reinterpret_cast<struct kovo *>(&reader)),
               "INTERNAL ERROR: Function kovo_write_get_bytes_per_block invoked with invalid "
               "struct kovo structure.");
}

struct OptionCase {
  const char *name;
  // False installs the table whose options callback is null.
  bool format_has_options;
  const char *text;
  int want;
  const char *want_seen;     // what the format's handler received
  const char *want_message;  // null: no message
};

// In "level=1,bogus" the first key is accepted, then "bogus" reaches the handler as "bogus=1" and
// is turned down; the message quotes the key without that value. "1level" fails while being
// parsed, so the handler sees nothing.
TEST_F(WriterTest, FormatOptions) {
  const OptionCase cases[] = {
      {"empty", true, "", KOVO_OK, "", nullptr},
      {"format without options", false, "anything=1,x", KOVO_OK, "", nullptr},
      {"known key", true, "level=3", KOVO_OK, "level=3;", nullptr},
      {"plain key is 1", true, "level", KOVO_OK, "level=1;", nullptr},
      {"negated key has no value", true, "!level", KOVO_OK, "level=(null);", nullptr},
      {"own module", true, "fake:level=3", KOVO_OK, "level=3;", nullptr},
      {"other module skipped", true, "gzip:level=3", KOVO_OK, "", nullptr},
      {"unknown key", true, "level=1,bogus", KOVO_WARN, "level=1;bogus=1;",
       "Unsupported option ``bogus''"},
      {"malformed", true, "1level", KOVO_WARN, "", "Malformed options string."},
  };
  for (const OptionCase &c : cases) {
    SCOPED_TRACE(c.name);
    Writer a(kovo_write_new());
    install_fake(a.get(), c.format_has_options);
    // The handle is new in each round but fmt is shared by all of them, so what an earlier row
    // logged must be cleared.
    fmt.options_seen.clear();
    EXPECT_EQ(kovo_write_set_format_options(a.get(), c.text), c.want);
    EXPECT_EQ(fmt.options_seen, c.want_seen);
    if (c.want_message != nullptr) {
      EXPECT_STREQ(kovo_error_string(a.get()), c.want_message);
      EXPECT_EQ(kovo_errno(a.get()), KOVO_ERRNO_MISC);
    } else {
      // This text is what a handle without a recorded error returns, so it proves that no message
      // was left behind.
      EXPECT_STREQ(kovo_error_string(a.get()), "(Empty error message)");
    }
  }
}

TEST_F(WriterTest, FatalFromAnOptionHandlerStopsProcessing) {
  Writer a(kovo_write_new());
  install_fake(a.get(), true);
  fmt.option_result = KOVO_FATAL;
  // The first "level" returns KOVO_FATAL, so "level=2" is never handed to the handler.
  EXPECT_EQ(kovo_write_set_format_options(a.get(), "level=1,level=2"), KOVO_FATAL);
  EXPECT_EQ(fmt.options_seen, "level=1;");
}

TEST_F(WriterTest, CompressorOptionsWithoutHandlerReportTheWholeText) {
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_compressor_options(a.get(), "a=b,c"), KOVO_WARN);
  // With no handler the text is not split into keys, so the message quotes all of "a=b,c". An
  // empty text asks for nothing and succeeds.
  EXPECT_STREQ(kovo_error_string(a.get()), "Unsupported option ``a=b,c''");
  EXPECT_EQ(kovo_write_set_compressor_options(a.get(), ""), KOVO_OK);
}

TEST_F(WriterTest, SetOptionsWarnsOnlyWhenNoConsumerTookIt) {
  Writer a(kovo_write_new());
  install_fake(a.get(), true);
  // The format takes it; the compressor's complaint stays recorded.
  EXPECT_EQ(kovo_write_set_options(a.get(), "level=2"), KOVO_OK);
  EXPECT_NE(std::string(kovo_error_string(a.get())).find("Unsupported option ``level=2''"),
            std::string::npos);
  // Neither the format nor the compressor takes "bogus", so the warning is returned this time.
  EXPECT_EQ(kovo_write_set_options(a.get(), "bogus"), KOVO_WARN);
  fmt.option_result = KOVO_FATAL;
  // A fatal result is not softened the way a warning from one side is.
  EXPECT_EQ(kovo_write_set_options(a.get(), "level=2"), KOVO_FATAL);
}

TEST(WriterFormatSelection, ByNameAndCode) {
  struct Case {
    const char *name;
    int code;
    const char *format_name;
  };
  // Several names share a code: "gnu" and "oldgnu" both report KOVO_FORMAT_TAR_GNUTAR and differ
  // only in the format name, so both values are checked.
  const Case by_name[] = {
      {"ustar", KOVO_FORMAT_TAR_USTAR, "POSIX ustar"},
      {"pax", KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
      {"posix", KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
      {"gnu", KOVO_FORMAT_TAR_GNUTAR, "GNU tar"},
      {"gnutar", KOVO_FORMAT_TAR_GNUTAR, "GNU tar"},
      {"oldgnu", KOVO_FORMAT_TAR_GNUTAR, "old GNU tar"},
      {"v7", KOVO_FORMAT_TAR, "v7 tar"},
  };
  for (const Case &c : by_name) {
    SCOPED_TRACE(c.name);
    Writer a(kovo_write_new());
    EXPECT_EQ(kovo_write_set_format_by_name(a.get(), c.name), KOVO_OK);
    EXPECT_EQ(kovo_format(a.get()), c.code);
    EXPECT_STREQ(kovo_format_name(a.get()), c.format_name);
  }
  const Case by_code[] = {
      {"tar", KOVO_FORMAT_TAR, "restricted POSIX pax interchange"},
      {"ustar", KOVO_FORMAT_TAR_USTAR, "POSIX ustar"},
      {"pax", KOVO_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
      {"restricted", KOVO_FORMAT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange"},
      {"gnutar", KOVO_FORMAT_TAR_GNUTAR, "GNU tar"},
  };
  for (const Case &c : by_code) {
    SCOPED_TRACE(c.name);
    Writer a(kovo_write_new());
    EXPECT_EQ(kovo_write_set_format(a.get(), c.code), KOVO_OK);
    EXPECT_STREQ(kovo_format_name(a.get()), c.format_name);
    // The plain tar code selects restricted pax, so the handle reports another code than the one
    // passed in. The name "v7" also reports KOVO_FORMAT_TAR, so passing a reported code back does
    // not always select the same format.
    if (c.code != KOVO_FORMAT_TAR)
      EXPECT_EQ(kovo_format(a.get()), c.code);
    else
      EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_TAR_PAX_RESTRICTED);
  }
}

TEST(WriterFormatSelection, UnknownFormatsAreRefused) {
  Writer a(kovo_write_new());
  // Names match exactly, case included: "ustar" and "gnu" are accepted above, "USTAR" and "GNU"
  // are not. "tar" is refused as a name although KOVO_FORMAT_TAR is accepted as a code.
  for (const char *name : {"tar", "USTAR", "", "GNU", "iso9660"}) {
    SCOPED_TRACE(name);
    // One handle serves all rounds, so the old error is cleared to make sure the text and number
    // checked below come from this call.
    kovo_clear_error(a.get());
    EXPECT_EQ(kovo_write_set_format_by_name(a.get(), name), KOVO_FATAL);
    EXPECT_EQ(kovo_error_string(a.get()), "No such format '" + std::string(name) + "'");
    EXPECT_EQ(kovo_errno(a.get()), EINVAL);
  }
  for (int code : {KOVO_FORMAT_AR, KOVO_FORMAT_AR_GNU, KOVO_FORMAT_CPIO_BIN_LE, KOVO_FORMAT_ISO9660, KOVO_FORMAT_XAR, 0}) {
    SCOPED_TRACE(code);
    kovo_clear_error(a.get());
    EXPECT_EQ(kovo_write_set_format(a.get(), code), KOVO_FATAL);
    EXPECT_STREQ(kovo_error_string(a.get()), "No such format");
  }
}

// Every name and code in the tables either selects its format or, for a
// writer not built yet, gives the same refusal as an unknown one.
TEST(WriterFormatSelection, EveryTableRowSelectsOrIsRefusedCleanly) {
  for (const char *name : {"ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree", "newc", "odc",
                           "pax", "posix", "shar", "shardump", "ustar", "zip"}) {
    SCOPED_TRACE(name);
    Writer a(kovo_write_new());
    const int r = kovo_write_set_format_by_name(a.get(), name);
    if (r != KOVO_OK) {
      EXPECT_EQ(r, KOVO_FATAL);
      EXPECT_EQ(kovo_error_string(a.get()), "No such format '" + std::string(name) + "'");
    } else {
      EXPECT_NE(kovo_format(a.get()), 0);
    }
  }
  for (int code : {KOVO_FORMAT_CPIO, KOVO_FORMAT_CPIO_SVR4_NOCRC, KOVO_FORMAT_CPIO_POSIX,
                   KOVO_FORMAT_MTREE, KOVO_FORMAT_SHAR, KOVO_FORMAT_SHAR_BASE,
                   KOVO_FORMAT_SHAR_DUMP, KOVO_FORMAT_ZIP}) {
    SCOPED_TRACE(code);
    Writer a(kovo_write_new());
    const int r = kovo_write_set_format(a.get(), code);
    if (r != KOVO_OK) {
      EXPECT_EQ(r, KOVO_FATAL);
      EXPECT_STREQ(kovo_error_string(a.get()), "No such format");
    } else {
      // A general code may select a particular variant of its family, so only the base bits are
      // compared.
      EXPECT_EQ(kovo_format(a.get()) & KOVO_FORMAT_BASE_MASK, code & KOVO_FORMAT_BASE_MASK);
    }
  }
}

TEST(WriterFormatSelection, SelectingAgainReleasesThePreviousFormat) {
  // Run under the sanitizer build, a leak here would fail the suite.
  Writer a(kovo_write_new());
  EXPECT_EQ(kovo_write_set_format_pax(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_set_format_ustar(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_write_set_format_pax_restricted(a.get()), KOVO_OK);
  EXPECT_EQ(kovo_format(a.get()), KOVO_FORMAT_TAR_PAX_RESTRICTED);
  // The table's own name is "pax", shorter than the format name the handle reports. Seeing it here
  // shows that the last selection replaced the ustar table and not just the code.
  EXPECT_STREQ(W(a.get())->format_ops->name, "pax");
}

}  // namespace
