// Extended attributes on an entry: order, binary values, iteration ends.
#include "kovo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Each test adds attributes to a new entry, calls reset to begin a walk, then takes them one at a
// time with next, which answers KOVO_WARN once none is left. The walk runs from the last attribute
// added back to the first. EntryPtr frees the entry even when a failed ASSERT leaves the test
// early.
struct EntryDeleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
using EntryPtr = std::unique_ptr<kovo_entry, EntryDeleter>;

TEST(Xattr, NewestFirstWithBinaryValues) {
  EntryPtr e(kovo_entry_new());
  // Four bytes with no terminator; a copy that stopped at the NUL would keep only 'a'.
  static const char bin[] = {'a', '\0', 'b', '\xff'};
  kovo_entry_xattr_add_entry(e.get(), "user.a", bin, sizeof(bin));
  kovo_entry_xattr_add_entry(e.get(), "user.b", "x", 1);
  kovo_entry_xattr_add_entry(e.get(), "user.empty", "", 0);
  // The size of 5 must be dropped with a null value: the walk expects size 0 here.
  kovo_entry_xattr_add_entry(e.get(), "user.null", nullptr, 5);
  EXPECT_EQ(kovo_entry_xattr_count(e.get()), 4);
  ASSERT_EQ(kovo_entry_xattr_reset(e.get()), 4);

  struct Want {
    const char *name;
    std::string value;
    // Tells a null value from an empty one, since both report size 0.
    bool has_value;
  };
  const Want want[] = {
      {"user.null", "", false},
      {"user.empty", "", true},
      {"user.b", "x", true},
      {"user.a", std::string(bin, sizeof(bin)), true},
  };
  const char *name;
  const void *value;
  size_t size;
  for (const Want &w : want) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(kovo_entry_xattr_next(e.get(), &name, &value, &size), KOVO_OK);
    EXPECT_STREQ(name, w.name);
    EXPECT_EQ(value != nullptr, w.has_value);
    EXPECT_EQ(size, w.value.size());
    if (value != nullptr) {
      EXPECT_EQ(std::string(static_cast<const char *>(value), size), w.value);
    }
  }
  // The three outputs still hold user.a from the loop, so the checks below show that next clears
  // them at the end.
  EXPECT_EQ(kovo_entry_xattr_next(e.get(), &name, &value, &size), KOVO_WARN);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);

  // The entry owns its copies: a reset walks them again.
  EXPECT_EQ(kovo_entry_xattr_reset(e.get()), 4);
  ASSERT_EQ(kovo_entry_xattr_next(e.get(), &name, &value, &size), KOVO_OK);
  EXPECT_STREQ(name, "user.null");

  kovo_entry_xattr_clear(e.get());
  EXPECT_EQ(kovo_entry_xattr_count(e.get()), 0);
  EXPECT_EQ(kovo_entry_xattr_reset(e.get()), 0);
  EXPECT_EQ(kovo_entry_xattr_next(e.get(), &name, &value, &size), KOVO_WARN);
}

TEST(Xattr, CopiesAreIndependentOfTheCaller) {
  EntryPtr e(kovo_entry_new());
  char name[] = "user.k";
  char value[] = "v1";
  kovo_entry_xattr_add_entry(e.get(), name, value, 2);
  // The caller's buffers now read "user.z" and "v9"; an entry that kept the pointers would return
  // those.
  name[5] = 'z';
  value[1] = '9';
  kovo_entry_xattr_reset(e.get());
  const char *n;
  const void *v;
  size_t size;
  ASSERT_EQ(kovo_entry_xattr_next(e.get(), &n, &v, &size), KOVO_OK);
  EXPECT_STREQ(n, "user.k");
  EXPECT_EQ(std::string(static_cast<const char *>(v), size), "v1");
}

} // namespace
