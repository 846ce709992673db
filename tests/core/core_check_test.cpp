// The handle check: wrong kinds and wrong states abort with the exact
// diagnostic; allowed calls return.
#include "core/core.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "kovo.h"

namespace {

// Builds a handle on the stack with every other field value-initialised. Writing magic and state
// directly lets a test pair any kind with any state, even values that no real open or close would
// leave behind.
kovo handle(unsigned int magic, unsigned int state) {
  kovo a{};
  a.magic = magic;
  a.state = state;
  return a;
}

// Nothing is returned that could be asserted, so coming back from check_magic is itself the
// result. No death test wraps these calls: a wrong abort would end the whole test program, not
// just fail this case.
TEST(KovoCheckMagic, AllowedCallsReturn) {
  struct Case {
    // A handle is in one state, while the mask is the OR of all states in which the call is
    // allowed. The check passes when the state's bit is in the mask, as DATA is in HEADER | DATA.
    unsigned int state, mask;
  } const cases[] = {
      {KOVO_STATE_NEW, KOVO_STATE_NEW},
      {KOVO_STATE_DATA, KOVO_STATE_HEADER | KOVO_STATE_DATA},
      {KOVO_STATE_FATAL, KOVO_STATE_ANY},
      {0x0008, KOVO_STATE_ANY}, // any state at all passes the "any" mask
      {KOVO_STATE_CLOSED, KOVO_STATE_CLOSED | KOVO_STATE_FATAL},
  };
  for (const Case &c : cases) {
    // The same magic is given to the handle and to the check, so only the pair of state and mask
    // differs between cases.
    kovo a = handle(KOVO_WRITE_MAGIC, c.state);
    detail::check_magic(&a, KOVO_WRITE_MAGIC, c.mask, "kovo_write_header");
  }
  SUCCEED();
}

// EXPECT_EXIT runs its statement in a child process, so the abort doesn't reach this one. Eq
// compares the child's whole error output, so one extra character printed before or after the
// diagnostic fails the test.
TEST(KovoCheckMagicDeathTest, WrongKind) {
  // The mask takes any state, which leaves the read magic under a write call as the one possible
  // reason to abort.
  kovo a = handle(KOVO_READ_MAGIC, KOVO_STATE_NEW);
  EXPECT_EXIT(
      detail::check_magic(&a, KOVO_WRITE_MAGIC, KOVO_STATE_ANY, "kovo_write_close"),
      testing::KilledBySignal(SIGABRT),
      testing::Eq("INTERNAL ERROR: Function kovo_write_close invoked with invalid struct kovo structure.\n"));
  // State and mask agree here, so the abort can come only from the cleared magic.
  kovo freed = handle(0, KOVO_STATE_NEW); // finish clears the magic
  EXPECT_EXIT(
      detail::check_magic(&freed, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open"),
      testing::KilledBySignal(SIGABRT),
      testing::Eq("INTERNAL ERROR: Function kovo_read_open invoked with invalid struct kovo structure.\n"));
}

// Pins how states are spelled in the diagnostic. A mask with several bits is joined with slashes,
// an empty state or mask prints as '', and each bit without a name prints as two question marks:
// 0x0008 | 0x4000 | KOVO_STATE_FATAL gives two such pairs and then 'fatal'. The backslash between
// the question marks in the literals only keeps them from forming a trigraph.
TEST(KovoCheckMagicDeathTest, WrongState) {
  struct Case {
    unsigned int state, mask;
    const char *function, *want;
  } const cases[] = {
      {KOVO_STATE_NEW, KOVO_STATE_HEADER | KOVO_STATE_DATA, "kovo_read_next_header",
       "INTERNAL ERROR: Function 'kovo_read_next_header' invoked with archive structure in state 'new', "
       "should be in state 'header/data'\n"},
      {KOVO_STATE_HEADER, KOVO_STATE_DATA, "kovo_read_data_block",
       "INTERNAL ERROR: Function 'kovo_read_data_block' invoked with archive structure in state 'header', "
       "should be in state 'data'\n"},
      {KOVO_STATE_EOF, KOVO_STATE_NEW, "kovo_read_open",
       "INTERNAL ERROR: Function 'kovo_read_open' invoked with archive structure in state 'eof', "
       "should be in state 'new'\n"},
      {KOVO_STATE_CLOSED, KOVO_STATE_NEW | KOVO_STATE_EOF | KOVO_STATE_FATAL, "f",
       "INTERNAL ERROR: Function 'f' invoked with archive structure in state 'closed', "
       "should be in state 'new/eof/fatal'\n"},
      {KOVO_STATE_FATAL, KOVO_STATE_DATA, "kovo_write_data",
       "INTERNAL ERROR: Function 'kovo_write_data' invoked with archive structure in state 'fatal', "
       "should be in state 'data'\n"},
      {0x0008, KOVO_STATE_NEW, "g",
       "INTERNAL ERROR: Function 'g' invoked with archive structure in state '?\?', should be in state "
       "'new'\n"},
      {0, KOVO_STATE_NEW, "h",
       "INTERNAL ERROR: Function 'h' invoked with archive structure in state '', should be in state 'new'\n"},
      {KOVO_STATE_NEW, 0, "i",
       "INTERNAL ERROR: Function 'i' invoked with archive structure in state 'new', should be in state ''\n"},
      {KOVO_STATE_NEW, 0x0008 | 0x4000 | KOVO_STATE_FATAL, "j",
       "INTERNAL ERROR: Function 'j' invoked with archive structure in state 'new', should be in state "
       "'?\?/?\?/fatal'\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want);
    // The disk reader's magic is right on both sides, so the check of the kind passes and the
    // state alone decides.
    kovo a = handle(KOVO_READ_DISK_MAGIC, c.state);
    EXPECT_EXIT(detail::check_magic(&a, KOVO_READ_DISK_MAGIC, c.mask, c.function),
                testing::KilledBySignal(SIGABRT), testing::Eq(std::string(c.want)));
  }
}

// A public call made in the wrong state names itself, not the internal or
// sibling function that it goes through.
TEST(KovoCheckMagicDeathTest, PublicCallsNameThemselves) {
  using Call = std::function<void(struct kovo *)>;
  // One public call with the name it must report. The make function gives a real handle of the
  // right kind, because the call goes through the library's own code and not straight to
  // check_magic.
  struct Case {
    const char *function;
    struct kovo *(*make)();
    unsigned int state; // forced before the call; 0 keeps the handle's own
    Call call;
  };
  // Static, so that the lambdas below can use them without a capture.
  static char buf[16];
  static size_t used;
  // Rows with state 0 rely on a new handle already being in a wrong state for the call, such as
  // reading a header before any open. The other rows force a state that the call does not allow.
  const Case cases[] = {
      {"kovo_read_next_header2", kovo_read_new, 0,
       [](struct kovo *a) { kovo_read_next_header2(a, kovo_entry_new()); }},
      {"kovo_read_data", kovo_read_new, KOVO_STATE_HEADER, [](struct kovo *a) { kovo_read_data(a, buf, 1); }},
      {"kovo_read_open2", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_open2(a, nullptr, nullptr, nullptr, nullptr, nullptr); }},
      {"kovo_read_open_filename", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_open_filename(a, "/dev/null", 512); }},
      {"kovo_read_open_file", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_open_file(a, "/dev/null", 512); }},
      {"kovo_read_open_fd", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_open_fd(a, 0, 512); }},
      {"kovo_read_open_memory", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_open_memory(a, buf, 1); }},
      {"kovo_read_support_format_tar", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_format_tar(a); }},
      {"kovo_read_support_format_gnutar", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_format_gnutar(a); }},
      {"kovo_read_support_format_empty", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_format_empty(a); }},
      {"kovo_read_support_format_all", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_format_all(a); }},
      {"kovo_read_support_compression_all", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_compression_all(a); }},
      {"kovo_read_support_compression_lzip", kovo_read_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_read_support_compression_lzip(a); }},
      {"kovo_write_open_filename", kovo_write_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_write_open_filename(a, "/dev/null"); }},
      {"kovo_write_open_memory", kovo_write_new, KOVO_STATE_HEADER,
       [](struct kovo *a) { kovo_write_open_memory(a, buf, sizeof buf, &used); }},
      {"kovo_write_header", kovo_write_disk_new, KOVO_STATE_FATAL,
       [](struct kovo *a) { kovo_write_header(a, kovo_entry_new()); }},
      {"kovo_write_data_block", kovo_write_disk_new, 0,
       [](struct kovo *a) { kovo_write_data_block(a, buf, 1, 0); }},
      {"kovo_write_close", kovo_write_disk_new, KOVO_STATE_FATAL,
       [](struct kovo *a) { kovo_write_close(a); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    // The handle is made inside the death statement, so it lives only in the child and the parent
    // has nothing to free. The pattern needs to match just a part of the output, but the quote
    // right after the name keeps it exact: a message naming 'kovo_read_next_header' does not
    // satisfy the case for kovo_read_next_header2.
    EXPECT_DEATH(
        {
          struct kovo *a = c.make();
          if (c.state != 0) a->state = c.state;
          c.call(a);
        },
        std::string("Function '") + c.function + "' invoked with archive structure in state");
  }
}

} // namespace
