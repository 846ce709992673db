// ACLs on an entry: the insertion rule (base access entries live in the
// mode), counting and iteration, text generation and parsing.
#include "kovo.h"
#include "entry/entry_private.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace {

// Exercises an entry's access and default ACLs through the public kovo_entry_acl_* calls and the
// internal parser detail::entry_acl_parse_w. A test fills a fresh entry by adding ACL entries or
// parsing text, then compares the mode, the count, the generated text or the list collected by
// walk with what it expects. Access entries for owner, group and other end up in the mode and are
// listed only once some other access entry is stored, so many expectations check mode and list
// together. Each entry belongs to an EntryPtr, which frees it even when an assertion leaves the
// test early.
struct EntryDeleter {
  void operator()(kovo_entry *e) const { kovo_entry_free(e); }
};
using EntryPtr = std::unique_ptr<kovo_entry, EntryDeleter>;

// The two types are combined as flags: ACCESS | DEFAULT asks count, reset, next and text for both
// lists at once.
constexpr int ACCESS = KOVO_ACL_TYPE_ACCESS;
constexpr int DEFAULT = KOVO_ACL_TYPE_DEFAULT;

// Turns a null text into a visible marker, so that a missing text differs from an empty one and a
// failed comparison can still print it.
std::wstring W(const wchar_t *w) { return w != nullptr ? std::wstring(w) : L"<null>"; }

struct Acl {
  int type, permset, tag, id;
  std::string name;
  // Compares all five fields; comparing two vectors of Acl therefore checks the order of the
  // entries as well as their content.
  bool operator==(const Acl &) const = default;
};

// Lets gtest print the fields of an entry when a comparison of lists fails.
std::ostream &operator<<(std::ostream &os, const Acl &a) {
  return os << "{" << a.type << "," << a.permset << "," << a.tag << "," << a.id << ",\"" << a.name << "\"}";
}

// Every entry the iteration yields for want_type.
std::vector<Acl> walk(kovo_entry *e, int want_type) {
  // Collects copies, so the result stays usable after the entry changes or is freed. The checks
  // after the loop cover the call that ended it: the number of entries must match what reset
  // announced, and that last call must still have written a null name and the id -1.
  std::vector<Acl> out;
  // With nothing stored no iteration starts at all.
  const int count = kovo_entry_acl_reset(e, want_type);
  Acl a;
  const char *name;
  int r;
  while ((r = kovo_entry_acl_next(e, want_type, &a.type, &a.permset, &a.tag, &a.id, &name)) == KOVO_OK) {
    // A missing name and an empty one both become "", which is why the expected lists write "" for
    // entries such as KOVO_ACL_MASK or the base ones.
    a.name = name != nullptr ? name : "";
    out.push_back(a);
  }
  // A reset that counted 0 starts nothing, so the first next gives KOVO_WARN; a started iteration
  // ends with KOVO_EOF instead.
  EXPECT_EQ(r, count == 0 ? KOVO_WARN : KOVO_EOF);
  EXPECT_EQ(out.size(), static_cast<size_t>(count));
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(a.id, -1);
  return out;
}

TEST(AclInsert, BaseAccessEntriesSetModeBitsOnly) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_REG | 0644);
  // Only the owner's three bits are replaced: 0644 with permission 5 becomes 0544, and the file
  // type stays.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 5, KOVO_ACL_USER_OBJ, -1, nullptr);
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(KOVO_FILETYPE_REG | 0544));
  // Just the low three bits of the permission count: 0xff acts as 7 and gives 0574. The entry for
  // other then sets 1, giving 0571, and its name has no effect.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 0xff, KOVO_ACL_GROUP_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry_w(e.get(), ACCESS, 1, KOVO_ACL_OTHER, -1, L"ignored");
  EXPECT_EQ(kovo_entry_mode(e.get()), static_cast<mode_t>(KOVO_FILETYPE_REG | 0571));
  // The mode holds permissions, yet with no further access entry stored the ACL counts as empty:
  // count 0, null text and no iteration.
  EXPECT_EQ(kovo_entry_acl_count(e.get(), ACCESS), 0);
  EXPECT_EQ(kovo_entry_acl_text_w(e.get(), ACCESS), nullptr);
  EXPECT_EQ(kovo_entry_acl_reset(e.get(), ACCESS), 0);
  int type, perm, tag, id;
  const char *name;
  EXPECT_EQ(kovo_entry_acl_next(e.get(), ACCESS, &type, &perm, &tag, &id, &name), KOVO_WARN);
}

TEST(AclInsert, SameKeyReplacesPermissionsInPlace) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_USER, 1001, "bob");
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_GROUP, 20, "staff");
  // Matches the first entry by type, tag and id although the name differs. Both permission and
  // name are replaced, and the entry keeps its place ahead of the group added after it.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 6, KOVO_ACL_USER, 1001, "robert");
  // Unknown types are ignored.
  kovo_entry_acl_add_entry(e.get(), 0x400, 7, KOVO_ACL_USER, 1, "x");
  const std::vector<Acl> want = {
      {ACCESS, 0, KOVO_ACL_USER_OBJ, -1, ""},   {ACCESS, 0, KOVO_ACL_GROUP_OBJ, -1, ""},
      {ACCESS, 0, KOVO_ACL_OTHER, -1, ""},      {ACCESS, 6, KOVO_ACL_USER, 1001, "robert"},
      {ACCESS, 4, KOVO_ACL_GROUP, 20, "staff"},
  };
  EXPECT_EQ(walk(e.get(), ACCESS), want);
}

TEST(AclInsert, NamedEntriesWithoutIdsStayApart) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_USER, -1, "alice");
  kovo_entry_acl_add_entry_w(e.get(), ACCESS, 6, KOVO_ACL_USER, -1, L"bob");
  // With the id -1 the name tells entries apart: bob did not overwrite alice, while this second
  // alice raises her permission from 4 to 7 in her old position. The count below is 5, three base
  // entries from the mode plus these two.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 7, KOVO_ACL_USER, -1, "alice");
  EXPECT_EQ(kovo_entry_acl_count(e.get(), ACCESS), 5);
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS)),
            L"user::---,group::---,other::---,user:alice:rwx,user:bob:rw-");
}

TEST(AclIterate, AccessDefaultAndBoth) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_DIR | 0750);
  // A base entry of the default type is stored in the list like any other and leaves the mode
  // alone; the owner, group and other permissions 7, 5 and 0 expected below still come from 0750.
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 7, KOVO_ACL_USER_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry(e.get(), ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 4, KOVO_ACL_OTHER, -1, nullptr);

  // Access counts 3 base entries plus bob, default counts only its 2 stored entries with no base
  // ones supplied, and both together make 6.
  EXPECT_EQ(kovo_entry_acl_count(e.get(), ACCESS), 4);
  EXPECT_EQ(kovo_entry_acl_count(e.get(), DEFAULT), 2);
  EXPECT_EQ(kovo_entry_acl_count(e.get(), ACCESS | DEFAULT), 6);

  const std::vector<Acl> access = {
      {ACCESS, 7, KOVO_ACL_USER_OBJ, -1, ""},
      {ACCESS, 5, KOVO_ACL_GROUP_OBJ, -1, ""},
      {ACCESS, 0, KOVO_ACL_OTHER, -1, ""},
      {ACCESS, 6, KOVO_ACL_USER, 1001, "bob"},
  };
  EXPECT_EQ(walk(e.get(), ACCESS), access);
  const std::vector<Acl> deflt = {
      {DEFAULT, 7, KOVO_ACL_USER_OBJ, -1, ""},
      {DEFAULT, 4, KOVO_ACL_OTHER, -1, ""},
  };
  EXPECT_EQ(walk(e.get(), DEFAULT), deflt);
  std::vector<Acl> both = access;
  // The three base entries from the mode come first, then stored entries of either type in the
  // order they were added: default owner, bob, default other. Hence the insertion at index 3, just
  // before bob.
  both.insert(both.begin() + 3, deflt[0]);
  both.push_back(deflt[1]);
  EXPECT_EQ(walk(e.get(), ACCESS | DEFAULT), both);

  // After the end, next without a reset reports no iteration.
  int type, perm, tag, id;
  const char *name;
  // The last walk ran to KOVO_EOF, which closed the iteration.
  EXPECT_EQ(kovo_entry_acl_next(e.get(), ACCESS, &type, &perm, &tag, &id, &name), KOVO_WARN);
}

TEST(AclText, Generation) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_REG | 0750);
  EXPECT_EQ(kovo_entry_acl_text_w(e.get(), ACCESS), nullptr);
  kovo_entry_acl_add_entry(e.get(), ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS)), L"user::rwx,group::r-x,other::---,user:bob:rw-");
  // KOVO_ACL_STYLE_EXTRA_ID adds the id as a fourth field after the permissions, here only for
  // bob, since the base entries have no id.
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS | KOVO_ACL_STYLE_EXTRA_ID)),
            L"user::rwx,group::r-x,other::---,user:bob:rw-:1001");

  // No name: the id is the qualifier and no trailing id follows; a
  // negative id is written as 0.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 1, KOVO_ACL_GROUP, 50, nullptr);
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_GROUP, -7, "");
  kovo_entry_acl_add_entry(e.get(), ACCESS, 7, KOVO_ACL_MASK, -1, nullptr);
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS | KOVO_ACL_STYLE_EXTRA_ID)),
            L"user::rwx,group::r-x,other::---,user:bob:rw-:1001,group:50:--x,group:0:r--,mask::rwx");

  kovo_entry_acl_add_entry(e.get(), DEFAULT, 7, KOVO_ACL_USER_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 5, KOVO_ACL_USER, 1002, "carol");
  // Default text holds just the stored entries; no group or other is filled in from the mode.
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), DEFAULT)), L"user::rwx,user:carol:r-x");
  EXPECT_EQ(
      W(kovo_entry_acl_text_w(e.get(), DEFAULT | KOVO_ACL_STYLE_MARK_DEFAULT | KOVO_ACL_STYLE_EXTRA_ID)),
      L"default:user::rwx,default:user:carol:r-x:1002");
  // Without KOVO_ACL_STYLE_MARK_DEFAULT nothing in the text shows where the default entries begin:
  // the second user::rwx looks exactly like the access one.
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS | DEFAULT)),
            L"user::rwx,group::r-x,other::---,user:bob:rw-,group:50:--x,group:0:r--,mask::rwx,"
            L"user::rwx,user:carol:r-x");
}

TEST(AclText, NamedEntryWithoutIdGetsNoTrailingId) {
  // Writing 0 for an unknown id would name root on the way back in.
  EntryPtr e(kovo_entry_new());
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_USER, -1, "nobody-known");
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS | KOVO_ACL_STYLE_EXTRA_ID)),
            L"user::---,group::---,other::---,user:nobody-known:r--");
}

TEST(AclText, NonAsciiNamesComeOutWide) {
  // The name is converted from multibyte to wide by the current LC_CTYPE, so the UTF-8 bytes c3 b6
  // become U+00F6 only under a UTF-8 locale.
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr) << "locale C.UTF-8 is not installed";
  EntryPtr e(kovo_entry_new());
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_USER, 7, "j\xc3\xb6rg");
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS)), L"user::---,group::---,other::---,user:j\u00f6rg:r--");
  // The locale belongs to the whole process and would carry over into later tests. The check above
  // is an EXPECT, so this line is reached even when it fails.
  setlocale(LC_CTYPE, "C");
}

// One parse into a fresh entry. Access base entries show in want_perm, and appear in want_access
// only if the text also stored another access entry.
struct ParseCase {
  const char *name;
  const wchar_t *text;
  int default_type;
  int want_status;
  mode_t want_perm;            // permission bits of the mode afterwards (from 0)
  const wchar_t *want_access;  // access text with ids, "" for none
  const wchar_t *want_default; // default text with ids, "" for none
};

// Parsing stops at the first bad entry with KOVO_WARN, but what came before it stays:
// "user::rwx,bogus:x:rwx,group::rwx" leaves 0700, with the group never applied. An empty entry
// between commas is bad, while a trailing comma is fine. A newline separates entries as a comma
// does. A "default" prefix overrides the caller's type. An id too large for int is capped at
// 2147483647, with the digits kept as the name; a fourth field such as "12x" gives no id at all.
const ParseCase parse_cases[] = {
    {"full form with ids", L"user::rw-,group::r--,other::r--,user:bob:rw-:1001", ACCESS, KOVO_OK, 0644,
     L"user::rw-,group::r--,other::r--,user:bob:rw-:1001", L""},
    {"numeric qualifier is id and name", L"user:1001:rwx", ACCESS, KOVO_OK, 0,
     L"user::---,group::---,other::---,user:1001:rwx:1001", L""},
    {"other with two fields", L"other:r-x", ACCESS, KOVO_OK, 05, L"", L""},
    {"other with three fields", L"other::r-x", ACCESS, KOVO_OK, 05, L"", L""},
    {"other with a qualifier", L"other:x:r-x", ACCESS, KOVO_WARN, 0, L"", L""},
    {"other with four fields", L"other:r-x:1", ACCESS, KOVO_WARN, 0, L"", L""},
    {"abbreviated tags, upper-case perms", L"u::RWX,g::R,o::-,m::rw", ACCESS, KOVO_OK, 0740,
     L"user::rwx,group::r--,other::---,mask::rw-", L""},
    {"spaces, tabs and newlines", L" user : : rwx \n\tgroup:staff: r-x :20 ,other::---", ACCESS, KOVO_OK,
     0700, L"user::rwx,group::---,other::---,group:staff:r-x:20", L""},
    {"default type from the caller", L"user::rwx,group:wheel:r--:0", DEFAULT, KOVO_OK, 0, L"",
     L"user::rwx,group:wheel:r--:0"},
    {"default glued to the tag word", L"user::rw-,defaultuser::rwx,defaultmask::r-x", ACCESS, KOVO_OK, 0600,
     L"", L"user::rwx,mask::r-x"},
    {"default as a field of its own", L"default:user::rwx,default:other::r--", ACCESS, KOVO_OK, 0, L"",
     L"user::rwx,other::r--"},
    {"id from the fourth field only when all digits", L"user:bob:r--:12x", ACCESS, KOVO_OK, 0,
     L"user::---,group::---,other::---,user:bob:r--", L""},
    {"id saturates", L"group:99999999999:r--", ACCESS, KOVO_OK, 0,
     L"user::---,group::---,other::---,group:99999999999:r--:2147483647", L""},
    {"id without a name", L"user::r--:55", ACCESS, KOVO_OK, 0, L"user::---,group::---,other::---,user:55:r--",
     L""},
    {"second entry bogus", L"user::rwx,bogus:x:rwx,group::rwx", ACCESS, KOVO_WARN, 0700, L"", L""},
    {"bad permission", L"user::rwz", ACCESS, KOVO_WARN, 0, L"", L""},
    {"empty permission", L"user:bob:", ACCESS, KOVO_WARN, 0, L"", L""},
    {"empty entry between commas", L"user::r--,,other::r--", ACCESS, KOVO_WARN, 0400, L"", L""},
    {"tag word too long", L"users::rwx", ACCESS, KOVO_WARN, 0, L"", L""},
    {"lone default", L"default", ACCESS, KOVO_WARN, 0, L"", L""},
    {"trailing separator", L"user::r--,", ACCESS, KOVO_OK, 0400, L"", L""},
    {"empty text", L"", ACCESS, KOVO_OK, 0, L"", L""},
    {"extra fields are ignored", L"user:bob:rw-:3:junk:more", ACCESS, KOVO_OK, 0,
     L"user::---,group::---,other::---,user:bob:rw-:3", L""},
};

TEST(AclParse, Table) {
  // Unlike W, maps null to "", so a row can write L"" for no text, and always asks for ids, so
  // that a wrongly parsed id shows up.
  auto text = [](kovo_entry *e, int flags) {
    const wchar_t *const t = kovo_entry_acl_text_w(e, flags | KOVO_ACL_STYLE_EXTRA_ID);
    return std::wstring(t != nullptr ? t : L"");
  };
  for (const ParseCase &c : parse_cases) {
    SCOPED_TRACE(c.name);
    EntryPtr e(kovo_entry_new());
    EXPECT_EQ(detail::entry_acl_parse_w(e.get(), c.text, c.default_type), c.want_status);
    // For rows without further access entries this is the only trace of the parsed permissions, as
    // the access text is then empty.
    EXPECT_EQ(kovo_entry_mode(e.get()) & 07777, c.want_perm);
    EXPECT_EQ(text(e.get(), ACCESS), c.want_access);
    EXPECT_EQ(text(e.get(), DEFAULT), c.want_default);
  }
}

TEST(AclParse, NullTextAddsNothing) {
  EntryPtr e(kovo_entry_new());
  // A null text is accepted like the empty one in the table: KOVO_OK and nothing stored.
  EXPECT_EQ(detail::entry_acl_parse_w(e.get(), nullptr, ACCESS), KOVO_OK);
  EXPECT_EQ(kovo_entry_acl_count(e.get(), ACCESS | DEFAULT), 0);
}

TEST(AclParse, GeneratedTextParsesBackToTheSameList) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_set_mode(e.get(), KOVO_FILETYPE_DIR | 0751);
  kovo_entry_acl_add_entry(e.get(), ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
  kovo_entry_acl_add_entry(e.get(), ACCESS, 5, KOVO_ACL_GROUP, 20, "staff");
  kovo_entry_acl_add_entry(e.get(), ACCESS, 7, KOVO_ACL_MASK, -1, nullptr);
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 7, KOVO_ACL_USER_OBJ, -1, nullptr);
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 4, KOVO_ACL_USER, 1002, "carol");
  kovo_entry_acl_add_entry(e.get(), DEFAULT, 0, KOVO_ACL_OTHER, -1, nullptr);

  // The pax writer's form: each type separately, with ids.
  const std::wstring access = W(kovo_entry_acl_text_w(e.get(), ACCESS | KOVO_ACL_STYLE_EXTRA_ID));
  const std::wstring deflt = W(kovo_entry_acl_text_w(e.get(), DEFAULT | KOVO_ACL_STYLE_EXTRA_ID));

  EntryPtr r(kovo_entry_new());
  // ACL text carries permissions but no file type; without this the whole modes could not be
  // equal. The bits 0751 come back from the three base entries in the access text.
  kovo_entry_set_filetype(r.get(), KOVO_FILETYPE_DIR);
  ASSERT_EQ(detail::entry_acl_parse_w(r.get(), access.c_str(), ACCESS), KOVO_OK);
  // This text has no "default:" marks, so the type must be passed in. Parsing access before
  // default also repeats the order in which the first entry was filled, which the comparison of
  // the lists depends on.
  ASSERT_EQ(detail::entry_acl_parse_w(r.get(), deflt.c_str(), DEFAULT), KOVO_OK);
  EXPECT_EQ(kovo_entry_mode(r.get()), kovo_entry_mode(e.get()));
  EXPECT_EQ(walk(r.get(), ACCESS | DEFAULT), walk(e.get(), ACCESS | DEFAULT));

  // And the marked combined form parses back as well.
  const std::wstring both = W(kovo_entry_acl_text_w(
      e.get(), ACCESS | DEFAULT | KOVO_ACL_STYLE_MARK_DEFAULT | KOVO_ACL_STYLE_EXTRA_ID));
  EntryPtr m(kovo_entry_new());
  kovo_entry_set_filetype(m.get(), KOVO_FILETYPE_DIR);
  // ACCESS is only the fallback here: the entries marked "default:" still go to the default list.
  ASSERT_EQ(detail::entry_acl_parse_w(m.get(), both.c_str(), ACCESS), KOVO_OK);
  EXPECT_EQ(walk(m.get(), ACCESS | DEFAULT), walk(e.get(), ACCESS | DEFAULT));
}

TEST(AclText, CachedTextIsDroppedWhenTheListChanges) {
  EntryPtr e(kovo_entry_new());
  kovo_entry_acl_add_entry(e.get(), ACCESS, 4, KOVO_ACL_USER, 1, "a");
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS)), L"user::---,group::---,other::---,user:a:r--");
  // Same type, tag and id, so the number of entries does not change; the text must nevertheless be
  // rebuilt with the new name and permission instead of being returned from before.
  kovo_entry_acl_add_entry(e.get(), ACCESS, 2, KOVO_ACL_USER, 1, "b");
  EXPECT_EQ(W(kovo_entry_acl_text_w(e.get(), ACCESS)), L"user::---,group::---,other::---,user:b:-w-");
  kovo_entry_acl_clear(e.get());
  EXPECT_EQ(kovo_entry_acl_text_w(e.get(), ACCESS), nullptr);
}

} // namespace

namespace {

// Archive-supplied ACL text is untrusted: whatever it holds, the parser
// must return OK or WARN, and what it did add must survive a round trip
// through the generated text.
TEST(AclParse, ArbitraryTextRoundTrips) {
  // Letters of the tag words, permission letters in both cases, separators, white space and
  // digits, so that random strings often come close to valid entries.
  static const wchar_t alphabet[] = L"ugomasker-wxRWX:,\n \tdefault0123456789";
  // wcslen leaves out the terminator, so no generated text contains a null character that would
  // cut it short for the parser.
  const size_t nalpha = wcslen(alphabet);
  // A fixed seed yields the same 3000 texts on every run, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto rnd = [&seed]() {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The low bits of such a generator repeat
    // after very short periods, so the shift drops the lowest eight.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; round++) {
    std::wstring text;
    // Lengths run from 0 to 39, so the empty text is covered too.
    const size_t len = rnd() % 40;
    for (size_t i = 0; i < len; i++) text.push_back(alphabet[rnd() % nalpha]);
    SCOPED_TRACE(std::string(text.begin(), text.end()));

    EntryPtr e(kovo_entry_new());
    const int r = detail::entry_acl_parse_w(e.get(), text.c_str(), (rnd() & 1) ? ACCESS : DEFAULT);
    ASSERT_TRUE(r == KOVO_OK || r == KOVO_WARN);

    const std::wstring access = W(kovo_entry_acl_text_w(e.get(), ACCESS | KOVO_ACL_STYLE_EXTRA_ID));
    const std::wstring deflt = W(kovo_entry_acl_text_w(e.get(), DEFAULT | KOVO_ACL_STYLE_EXTRA_ID));
    EntryPtr back(kovo_entry_new());
    // Needed when only base entries were parsed: "other:r-x" sets mode bits but generates no text,
    // so parsing back could not restore them.
    kovo_entry_set_mode(back.get(), kovo_entry_mode(e.get()));
    // "<null>" is the marker from W for no text at all and must not be handed to the parser.
    if (access != L"<null>") {
      ASSERT_EQ(detail::entry_acl_parse_w(back.get(), access.c_str(), ACCESS), KOVO_OK);
    }
    if (deflt != L"<null>") {
      ASSERT_EQ(detail::entry_acl_parse_w(back.get(), deflt.c_str(), DEFAULT), KOVO_OK);
    }
    ASSERT_EQ(kovo_entry_mode(back.get()), kovo_entry_mode(e.get()));
    // Checked even after KOVO_WARN, since entries added before the bad one stay in the list.
    // ASSERT ends the test at the first round that differs, and the trace shows its text.
    ASSERT_EQ(walk(back.get(), ACCESS | DEFAULT), walk(e.get(), ACCESS | DEFAULT));
  }
}

} // namespace
