// Dispatchers: each routes to its slot and returns the slot's result;
// write-header counts the entry first; an empty slot is refused.
#include "core/core.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pairs a handle with a log of the slots that were called on it. The destructor frees the error
// string, because a refused call leaves a message on the handle.
struct Fake {
  kovo a{};
  std::string calls;
  // Starts at a value no test passes, so an offset that never arrives shows up as -1.
  int64_t last_offset = -1;
  ~Fake() { detail::string_free(&a.error_string); }
};

// The fake under test; the slots find their record through it.
Fake *g_fake = nullptr;
// Comparing addresses checks that a dispatcher hands its own handle on to the slot.
Fake *fake(kovo *a) {
  EXPECT_EQ(a, &g_fake->a);
  return g_fake;
}

int f_close(kovo *a) { fake(a)->calls += "close;"; return KOVO_WARN; }
int f_finish(kovo *a) { fake(a)->calls += "finish;"; return KOVO_OK; }
// Logs the count as the slot sees it: the first call must log 1, which shows that the count rises
// before the slot runs.
int f_header(kovo *a, kovo_entry *e) {
  fake(a)->calls += "header(" + std::to_string(a->file_count) + (e ? ",e" : "") + ");";
  return KOVO_FAILED;
}
int f_finish_entry(kovo *a) { fake(a)->calls += "finish_entry;"; return KOVO_OK; }
// Returns one less than it was given, so the 9 expected for 10 bytes can only be the slot's own
// result.
ssize_t f_data(kovo *a, const void *, size_t size) {
  fake(a)->calls += "data;";
  return static_cast<ssize_t>(size) - 1;
}
ssize_t f_block(kovo *a, const void *, size_t, int64_t offset) {
  fake(a)->calls += "block;";
  fake(a)->last_offset = offset;
  return KOVO_FATAL;
}

constexpr kovo_vtable kFull = {f_close, f_finish, f_header, f_finish_entry, f_data, f_block};
constexpr kovo_vtable kReader = {f_close, f_finish, nullptr, nullptr, nullptr, nullptr};

TEST(KovoVirtual, RoutesToSlots) {
  Fake f;
  g_fake = &f;
  f.a.magic = KOVO_WRITE_DISK_MAGIC;
  f.a.vtable = &kFull;
  char buf[10] = {};
  // The cast buffer is merely a non-null pointer; f_header tests it for null and never reads
  // through it.
  EXPECT_EQ(kovo_write_header(&f.a, reinterpret_cast<kovo_entry *>(buf)), KOVO_FAILED);
  EXPECT_EQ(kovo_write_header(&f.a, nullptr), KOVO_FAILED);
  EXPECT_EQ(kovo_file_count(&f.a), 2);
  EXPECT_EQ(kovo_write_data(&f.a, buf, sizeof buf), 9);
  // An offset of 2^40 does not fit in 32 bits, so narrowing on the way to the slot would show.
  EXPECT_EQ(kovo_write_data_block(&f.a, buf, sizeof buf, INT64_C(1) << 40), KOVO_FATAL);
  EXPECT_EQ(f.last_offset, INT64_C(1) << 40);
  EXPECT_EQ(kovo_write_finish_entry(&f.a), KOVO_OK);
  EXPECT_EQ(kovo_write_close(&f.a), KOVO_WARN);
  EXPECT_EQ(kovo_read_close(&f.a), KOVO_WARN);
  EXPECT_EQ(kovo_write_finish(&f.a), KOVO_OK);
  EXPECT_EQ(kovo_read_finish(&f.a), KOVO_OK);
  EXPECT_EQ(f.calls, "header(1,e);header(2);data;block;finish_entry;close;close;finish;finish;");
}

TEST(KovoVirtual, EmptySlotIsRefused) {
  Fake f;
  g_fake = &f;
  f.a.magic = KOVO_READ_MAGIC;
  f.a.vtable = &kReader;
  char buf[4] = {};
  EXPECT_EQ(kovo_write_header(&f.a, nullptr), KOVO_FATAL);
  // A refused header must not be counted.
  EXPECT_EQ(kovo_file_count(&f.a), 0);
  EXPECT_EQ(kovo_errno(&f.a), KOVO_ERRNO_PROGRAMMER);
  EXPECT_STREQ(kovo_error_string(&f.a), "kovo_write_header is not supported on this kind of handle");
  kovo_clear_error(&f.a);
  EXPECT_EQ(kovo_write_data(&f.a, buf, sizeof buf), KOVO_FATAL);
  kovo_clear_error(&f.a);
  EXPECT_EQ(kovo_write_data_block(&f.a, buf, sizeof buf, 0), KOVO_FATAL);
  kovo_clear_error(&f.a);
  EXPECT_EQ(kovo_write_finish_entry(&f.a), KOVO_FATAL);
  // Checked before the close below, which adds to the log.
  EXPECT_EQ(f.calls, "");
  EXPECT_EQ(kovo_read_close(&f.a), KOVO_WARN);
}

} // namespace
