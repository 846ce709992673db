// File flags on an entry: text to bits and back, abbreviations, names the
// host does not know, and the interplay of stored text and bits.
#include "kovo.h"

#include <gtest/gtest.h>

#include <linux/fs.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct EntryDeleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
using EntryPtr = std::unique_ptr<kovo_entry, EntryDeleter>;

std::string S(const char *s) { return s != nullptr ? std::string(s) : "<null>"; }

struct TextCase {
  const char *text;
  unsigned long want_set;
  unsigned long want_clear;
  const char *want_unknown; // the first unrecognised name, or null
};

// The names are those of chattr's inode flags; "nodump" and "noatime" are
// flags whose natural name is negative, so their positive forms clear.
const TextCase text_cases[] = {
    {"nodump", FS_NODUMP_FL, 0, nullptr},
    {"dump", 0, FS_NODUMP_FL, nullptr},
    {"sappnd,schg", FS_APPEND_FL | FS_IMMUTABLE_FL, 0, nullptr},
    {"nosappend noschange", 0, FS_APPEND_FL | FS_IMMUTABLE_FL, nullptr},
    {" ,\tsimmutable,, noatime ,", FS_IMMUTABLE_FL | FS_NOATIME_FL, 0, nullptr},
    {"atime,compress,sync,dirsync", FS_COMPR_FL | FS_SYNC_FL | FS_DIRSYNC_FL, FS_NOATIME_FL, nullptr},
    // Abbreviations match the first record they begin.
    {"nod", FS_NODUMP_FL, 0, nullptr},
    {"sapp", FS_APPEND_FL, 0, nullptr},
    {"bogus,nodump", FS_NODUMP_FL, 0, "bogus,nodump"},
    {"nodump,bogus,alsobad", FS_NODUMP_FL, 0, "bogus,alsobad"},
    {"nodumpx", 0, 0, "nodumpx"},
    {"", 0, 0, nullptr},
};

TEST(Fflags, TextToBits) {
  for (const TextCase &c : text_cases) {
    SCOPED_TRACE(c.text);
    EntryPtr e(kovo_entry_new());
    kovo_entry_set_fflags(e.get(), 0x80000000ul, 0x80000000ul);
    const char *const bad = kovo_entry_copy_fflags_text(e.get(), c.text);
    if (c.want_unknown == nullptr) {
      EXPECT_EQ(bad, nullptr);
    } else {
      EXPECT_STREQ(bad, c.want_unknown);
    }
    unsigned long set, clear;
    kovo_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, c.want_set);
    EXPECT_EQ(clear, c.want_clear);
    // The text is kept exactly as given, known names or not.
    EXPECT_STREQ(kovo_entry_fflags_text(e.get()), c.text);
  }
}

TEST(Fflags, WideTextToBits) {
  for (const TextCase &c : text_cases) {
    SCOPED_TRACE(c.text);
    const std::wstring wtext(c.text, c.text + strlen(c.text));
    EntryPtr e(kovo_entry_new());
    const wchar_t *const bad = kovo_entry_copy_fflags_text_w(e.get(), wtext.c_str());
    if (c.want_unknown == nullptr) {
      EXPECT_EQ(bad, nullptr);
    } else {
      ASSERT_NE(bad, nullptr);
      EXPECT_EQ(bad - wtext.c_str(), strstr(c.text, c.want_unknown) - c.text);
    }
    unsigned long set, clear;
    kovo_entry_fflags(e.get(), &set, &clear);
    EXPECT_EQ(set, c.want_set);
    EXPECT_EQ(clear, c.want_clear);
    EXPECT_STREQ(kovo_entry_fflags_text(e.get()), c.text);
  }
}

TEST(Fflags, BitsToText) {
  struct Case {
    unsigned long set, clear;
    const char *want;
  };
  const Case cases[] = {
      {FS_NODUMP_FL, 0, "nodump"},
      {0, FS_NODUMP_FL, "dump"},
      {FS_APPEND_FL | FS_IMMUTABLE_FL | FS_NODUMP_FL, 0, "sappnd,schg,nodump"},
      {FS_NOATIME_FL, FS_APPEND_FL, "nosappnd,noatime"},
      // Bits no name describes are left out, or give no text at all.
      {FS_NODUMP_FL | 0x80000000ul, 0, "nodump"},
      {0x80000000ul, 0, nullptr},
      {0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(S(c.want));
    EntryPtr e(kovo_entry_new());
    kovo_entry_set_fflags(e.get(), c.set, c.clear);
    const char *const text = kovo_entry_fflags_text(e.get());
    EXPECT_EQ(S(text), S(c.want));
    // Generated once, then stored.
    if (text != nullptr) {
      EXPECT_EQ(kovo_entry_fflags_text(e.get()), text);
    }
  }
}

TEST(Fflags, TextAndBitsRoundTrip) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_set_fflags(e.get(), FS_IMMUTABLE_FL | FS_NODUMP_FL, FS_SYNC_FL);
  const std::string text = S(kovo_entry_fflags_text(e.get()));
  EntryPtr r(kovo_entry_new());
  EXPECT_EQ(kovo_entry_copy_fflags_text(r.get(), text.c_str()), nullptr);
  unsigned long set, clear;
  kovo_entry_fflags(r.get(), &set, &clear);
  EXPECT_EQ(set, static_cast<unsigned long>(FS_IMMUTABLE_FL | FS_NODUMP_FL));
  EXPECT_EQ(clear, static_cast<unsigned long>(FS_SYNC_FL));
}

TEST(Fflags, SettingBitsDropsTheText) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_copy_fflags_text(e.get(), "unknown-name");
  EXPECT_STREQ(kovo_entry_fflags_text(e.get()), "unknown-name");
  kovo_entry_set_fflags(e.get(), 0, 0);
  EXPECT_EQ(kovo_entry_fflags_text(e.get()), nullptr);
  kovo_entry_copy_fflags_text(e.get(), "nodump");
  kovo_entry_copy_fflags_text(e.get(), nullptr);
  EXPECT_EQ(kovo_entry_fflags_text(e.get()), nullptr);
  unsigned long set, clear;
  kovo_entry_fflags(e.get(), &set, &clear);
  EXPECT_EQ(set | clear, 0u);
}

} // namespace
