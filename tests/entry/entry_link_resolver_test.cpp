// Hard-link resolver: each strategy's reshaping of multiply-linked files,
// holding back and draining, pass-through of single links and directories,
// and table growth with many files.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovo.h"

namespace {

// The deleter ends a resolver together with the entries it still holds back. Entries it has
// already handed out belong to the caller, so feed and drain free those themselves.
struct ResolverFree {
  void operator()(kovo_entry_linkresolver *r) const { kovo_entry_linkresolver_free(r); }
};
using Resolver = std::unique_ptr<kovo_entry_linkresolver, ResolverFree>;

// Builds an entry the caller owns. The device is fixed at 3, so in these tests the inode number
// alone tells files apart, and nlink says how many names the resolver should expect.
kovo_entry *link_entry(const char *path, int64_t ino, unsigned nlink, int64_t size = 100,
                       unsigned type = KOVO_FILETYPE_REG) {
  kovo_entry *e = kovo_entry_new();
  kovo_entry_copy_pathname(e, path);
  kovo_entry_set_mode(e, static_cast<mode_t>(type | 0644));
  kovo_entry_set_dev(e, 3);
  kovo_entry_set_ino64(e, ino);
  kovo_entry_set_nlink(e, nlink);
  kovo_entry_set_size(e, size);
  return e;
}

// One entry as the resolver hands it out: "path" with data, or
// "path->target" for a link without size.
std::string describe(kovo_entry *e) {
  if (e == nullptr) return "-";
  std::string s = kovo_entry_pathname(e);
  if (kovo_entry_hardlink(e) != nullptr) s += std::string("->") + kovo_entry_hardlink(e);
  if (!kovo_entry_size_is_set(e)) s += "(nosize)";
  return s;
}

// Feeds entries through the resolver and describes each call's (e, f).
// Entries that come back are freed here; so are those the caller passed
// and got back unchanged.
std::vector<std::string> feed(kovo_entry_linkresolver *res, std::vector<kovo_entry *> in) {
  std::vector<std::string> out;
  for (kovo_entry *e : in) {
    kovo_entry *f = nullptr;
    // linkify may replace e with another entry, or with null when it holds the entry back. Both
    // pointers are therefore freed only after the call, whatever they then hold, null included.
    kovo_entry_linkify(res, &e, &f);
    out.push_back(describe(e) + " " + describe(f));
    kovo_entry_free(e);
    kovo_entry_free(f);
  }
  return out;
}

// Passing a null entry asks for what was held back, one entry per call, until null comes back. f
// must stay null throughout, as a drained entry has no partner.
std::vector<std::string> drain(kovo_entry_linkresolver *res) {
  std::vector<std::string> out;
  for (;;) {
    kovo_entry *e = nullptr;
    kovo_entry *f = nullptr;
    kovo_entry_linkify(res, &e, &f);
    EXPECT_EQ(f, nullptr);
    if (e == nullptr) return out;
    out.push_back(describe(e));
    kovo_entry_free(e);
  }
}

// The second name of inode 10 becomes a reference to p and loses its size, so its data is not
// stored twice. Nothing is held back, so the drain is empty.
TEST(LinkResolver, TarStoresLaterLinksAsReferences) {
  Resolver res(kovo_entry_linkresolver_new());
  kovo_entry_linkresolver_set_strategy(res.get(), KOVO_FORMAT_TAR_USTAR);
  EXPECT_EQ(feed(res.get(), {link_entry("p", 10, 2), link_entry("q", 10, 2),
                             // All links seen: a third one starts over.
                             link_entry("r", 10, 2)}),
            (std::vector<std::string>{"p -", "q->p(nosize) -", "r -"}));
  EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
}

// The later link still names p as its target, but the missing "(nosize)" shows that its size stays
// set, unlike under the tar strategy.
TEST(LinkResolver, MtreeKeepsTheSize) {
  Resolver res(kovo_entry_linkresolver_new());
  kovo_entry_linkresolver_set_strategy(res.get(), KOVO_FORMAT_MTREE);
  EXPECT_EQ(feed(res.get(), {link_entry("p", 10, 2), link_entry("q", 10, 2)}),
            (std::vector<std::string>{"p -", "q->p -"}));
}

// Both names come back at once with their size and no link target, so each would carry its own
// copy of the data.
TEST(LinkResolver, OldCpioChangesNothing) {
  for (int code : {KOVO_FORMAT_CPIO_POSIX, KOVO_FORMAT_CPIO, KOVO_FORMAT_CPIO_BIN_LE}) {
    SCOPED_TRACE(code);
    Resolver res(kovo_entry_linkresolver_new());
    kovo_entry_linkresolver_set_strategy(res.get(), code);
    EXPECT_EQ(feed(res.get(), {link_entry("a", 10, 2), link_entry("b", 10, 2)}),
              (std::vector<std::string>{"a -", "b -"}));
    EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
  }
}

TEST(LinkResolver, NewCpioPutsTheDataOnTheLastLink) {
  for (int code : {KOVO_FORMAT_CPIO_SVR4_NOCRC, KOVO_FORMAT_CPIO_SVR4_CRC}) {
    SCOPED_TRACE(code);
    Resolver res(kovo_entry_linkresolver_new());
    kovo_entry_linkresolver_set_strategy(res.get(), code);
    // With three links, a is held; b takes its place and pushes a out as a reference; c is the
    // last, so b leaves through e as a reference and c through f with its size. The target is a
    // throughout, even for a itself.
    EXPECT_EQ(feed(res.get(), {link_entry("a", 10, 3), link_entry("b", 10, 3), link_entry("c", 10, 3)}),
              (std::vector<std::string>{"- -", "a->a(nosize) -", "b->a(nosize) c"}));
    EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
  }
}

TEST(LinkResolver, NewCpioDrainsFilesWhoseLinksWereNotAllSeen) {
  Resolver res(kovo_entry_linkresolver_new());
  kovo_entry_linkresolver_set_strategy(res.get(), KOVO_FORMAT_CPIO_SVR4_NOCRC);
  EXPECT_EQ(feed(res.get(), {link_entry("x", 20, 2), link_entry("y", 21, 3), link_entry("z", 21, 3)}),
            (std::vector<std::string>{"- -", "- -", "y->y(nosize) -"}));
  // x never met its second name, and z replaced y but its third name never came. Both come out
  // whole, with size and no target. The test fixes no drain order, hence the sort.
  std::vector<std::string> left = drain(res.get());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"x", "z"}));
}

// "one" and "two" share inode 5 but have a link count of 1, so they are not joined. Directories
// and device nodes are left alone even with higher counts and equal inodes.
TEST(LinkResolver, SingleLinksAndDevicesPassThrough) {
  for (int code : {KOVO_FORMAT_TAR, KOVO_FORMAT_CPIO_SVR4_NOCRC, KOVO_FORMAT_MTREE}) {
    SCOPED_TRACE(code);
    Resolver res(kovo_entry_linkresolver_new());
    kovo_entry_linkresolver_set_strategy(res.get(), code);
    EXPECT_EQ(
        feed(res.get(),
             {link_entry("one", 5, 1), link_entry("two", 5, 1), link_entry("d1", 6, 3, 0, KOVO_FILETYPE_DIR),
              link_entry("d2", 6, 3, 0, KOVO_FILETYPE_DIR), link_entry("c1", 7, 2, 0, KOVO_FILETYPE_CHR),
              link_entry("c2", 7, 2, 0, KOVO_FILETYPE_CHR), link_entry("b1", 8, 2, 0, KOVO_FILETYPE_BLK),
              link_entry("b2", 8, 2, 0, KOVO_FILETYPE_BLK)}),
        (std::vector<std::string>{"one -", "two -", "d1 -", "d2 -", "c1 -", "c2 -", "b1 -", "b2 -"}));
    EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
  }
}

TEST(LinkResolver, UnknownLinkCountIsNotALink) {
  // Entries from sources that give no link count (0) must not be joined,
  // or the second one's data would be lost.
  Resolver res(kovo_entry_linkresolver_new());
  // No strategy is set here, so this checks what a new resolver does by default.
  EXPECT_EQ(feed(res.get(), {link_entry("a", 0, 0), link_entry("b", 0, 0)}),
            (std::vector<std::string>{"a -", "b -"}));
}

TEST(LinkResolver, ManyFilesGrowTheTable) {
  Resolver res(kovo_entry_linkresolver_new());
  kovo_entry_linkresolver_set_strategy(res.get(), KOVO_FORMAT_TAR);
  constexpr int kFiles = 5000;
  // Inodes that share low bits, so chains form before growth.
  for (int i = 0; i < kFiles; ++i) {
    // The shift leaves the low 12 bits of each inode number zero. File 0 has inode 0 yet is still
    // linked, because its count of 2 decides and not the inode number.
    kovo_entry *e = link_entry(("f" + std::to_string(i)).c_str(), int64_t{i} << 12, 2);
    kovo_entry *f = nullptr;
    kovo_entry_linkify(res.get(), &e, &f);
    ASSERT_EQ(describe(e), "f" + std::to_string(i));
    kovo_entry_free(e);
  }
  // Walking backwards looks names up in the opposite order to their insertion: g4999 must find
  // f4999 first. Each pair is then complete, which leaves nothing to drain.
  for (int i = kFiles - 1; i >= 0; --i) {
    kovo_entry *e = link_entry(("g" + std::to_string(i)).c_str(), int64_t{i} << 12, 2);
    kovo_entry *f = nullptr;
    kovo_entry_linkify(res.get(), &e, &f);
    ASSERT_EQ(describe(e), "g" + std::to_string(i) + "->f" + std::to_string(i) + "(nosize)");
    kovo_entry_free(e);
  }
  EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
}

TEST(LinkResolver, DrainingAnEmptyResolverAndFreeingNull) {
  Resolver res(kovo_entry_linkresolver_new());
  EXPECT_EQ(drain(res.get()), std::vector<std::string>{});
  kovo_entry_linkresolver_free(nullptr);
}

TEST(LinkResolver, FreeReleasesHeldEntries) {
  // Under the sanitizer build a leak of the held-back entry fails here.
  Resolver res(kovo_entry_linkresolver_new());
  kovo_entry_linkresolver_set_strategy(res.get(), KOVO_FORMAT_CPIO_SVR4_NOCRC);
  // b is left inside on purpose: no drain follows, so only the resolver's deleter can release it.
  EXPECT_EQ(feed(res.get(), {link_entry("a", 10, 3), link_entry("b", 10, 3)}),
            (std::vector<std::string>{"- -", "a->a(nosize) -"}));
}

} // namespace
