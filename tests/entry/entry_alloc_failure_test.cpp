// Running out of memory inside the entry: every allocation of an operation
// (a conversion a getter makes, a setter's copy, clone, the ACL text, an
// added ACL entry or attribute) is failed in turn. Each time the operation
// either gives the result of the run without failures or fails as the entry
// promises: a getter gives null with errno ENOMEM, a setter leaves the field
// absent so that its getter says ENOMEM and the entry reports the loss. And
// running it again with memory to spare gives the clean result: a failure
// leaves nothing stale behind.
//
// The hook is this program's own malloc; under the sanitizers, which bring
// their own allocator, the test is skipped.
#include "kovo.h"
#include "entry/entry_private.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOVO_TEST_OWN_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOVO_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef KOVO_TEST_OWN_MALLOC
#define KOVO_TEST_OWN_MALLOC 1
#endif

namespace {
bool watching;
long counted;
long fail_at = -1;
bool failed_one;

} // namespace

#if KOVO_TEST_OWN_MALLOC
namespace {
bool next_fails() {
  if (!watching) return false;
  if (++counted != fail_at) return false;
  failed_one = true;
  errno = ENOMEM;
  return true;
}
} // namespace

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *malloc(size_t n) { return next_fails() ? nullptr : __libc_malloc(n); }
void *calloc(size_t a, size_t b) { return next_fails() ? nullptr : __libc_calloc(a, b); }
void *realloc(void *old, size_t n) {
  if (n != 0 && next_fails()) return nullptr;
  return __libc_realloc(old, n);
}
void *memalign(size_t align, size_t n) { return next_fails() ? nullptr : __libc_memalign(align, n); }
void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

// What an operation gave; read after the watch, when the test may allocate.
struct Got {
  const char *s = nullptr;
  const wchar_t *w = nullptr;
  int r = 0;
  int err = 0;
  struct kovo_entry *made = nullptr;
};

// The result as text, or nothing when the operation failed as promised.
using Outcome = std::optional<std::string>;

struct Case {
  const char *name;
  void (*setup)(struct kovo_entry *);
  void (*act)(struct kovo_entry *, Got &);
  Outcome (*outcome)(struct kovo_entry *, const Got &);
};

std::string narrow(const wchar_t *w) {
  std::string s;
  for (; *w != L'\0'; ++w) s += static_cast<char>(*w);
  return s;
}

Outcome text_or_nomem(const char *s, int err) {
  if (s != nullptr) return std::string(s);
  if (err == ENOMEM) return std::nullopt;
  return std::string("(null without ENOMEM)");
}

Outcome wide_or_nomem(const wchar_t *w, int err) {
  return w != nullptr ? narrow(w) : text_or_nomem(nullptr, err);
}

// After a setter: its text, or the promised failure (absent, ENOMEM from
// the getter, and the entry reports the loss).
Outcome stored(struct kovo_entry *e, const char *s, int err) {
  if (s != nullptr) return detail::entry_ran_out_of_memory(e) ? "(lost but stored)" : std::string(s);
  if (err == ENOMEM && detail::entry_ran_out_of_memory(e)) return std::nullopt;
  return std::string("(null without the loss reported)");
}

// ACLs and attributes as text, for cases that change them.
std::string lists(struct kovo_entry *e) {
  errno = 0;
  const wchar_t *const t =
      kovo_entry_acl_text_w(e, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT | KOVO_ACL_STYLE_MARK_DEFAULT |
                                   KOVO_ACL_STYLE_EXTRA_ID);
  std::string s = t != nullptr ? narrow(t) : errno == ENOMEM ? "(no memory)" : "(none)";
  const char *name;
  const void *value;
  size_t size;
  kovo_entry_xattr_reset(e);
  while (kovo_entry_xattr_next(e, &name, &value, &size) == KOVO_OK)
    s += std::string(" ") + name + "=" + std::string(static_cast<const char *>(value), size);
  return s;
}

// An add that ran out of memory adds nothing and says so.
Outcome added(struct kovo_entry *e, int before, int after, int err) {
  if (after == before && err == ENOMEM && detail::entry_ran_out_of_memory(e)) return std::nullopt;
  return lists(e);
}

void nothing(struct kovo_entry *) {}

void rich(struct kovo_entry *e) {
  kovo_entry_copy_pathname(e, "dir/file");
  kovo_entry_copy_uname_w(e, L"someone");
  kovo_entry_update_gname_utf8(e, "staff");
  kovo_entry_copy_symlink(e, "target");
  kovo_entry_set_mode(e, KOVO_FILETYPE_LNK | 0750);
  kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, 6, KOVO_ACL_USER, 1001, "bob");
  kovo_entry_acl_add_entry_w(e, KOVO_ACL_TYPE_DEFAULT, 7, KOVO_ACL_GROUP, 20, L"wheel");
  kovo_entry_xattr_add_entry(e, "user.a", "one", 3);
  kovo_entry_xattr_add_entry(e, "user.b", "two", 3);
}

const Case kCases[] = {
    {"multibyte from wide", [](kovo_entry *e) { kovo_entry_copy_pathname_w(e, L"dir/file"); },
     [](kovo_entry *e, Got &g) { g.s = kovo_entry_pathname(e); },
     [](kovo_entry *, const Got &g) { return text_or_nomem(g.s, g.err); }},
    {"wide from multibyte", [](kovo_entry *e) { kovo_entry_copy_pathname(e, "dir/file"); },
     [](kovo_entry *e, Got &g) { g.w = kovo_entry_pathname_w(e); },
     [](kovo_entry *, const Got &g) { return wide_or_nomem(g.w, g.err); }},
    {"UTF-8 from wide", [](kovo_entry *e) { kovo_entry_copy_uname_w(e, L"someone"); },
     [](kovo_entry *e, Got &g) { g.s = detail::aes_get_utf8(&e->ae_uname); },
     [](kovo_entry *, const Got &g) { return text_or_nomem(g.s, g.err); }},
    {"copy setter", nothing, [](kovo_entry *e, Got &) { kovo_entry_copy_uname(e, "someone"); },
     [](kovo_entry *e, const Got &) {
       errno = 0;
       const char *s = kovo_entry_uname(e);
       return stored(e, s, errno);
     }},
    {"wide setter", nothing, [](kovo_entry *e, Got &) { kovo_entry_copy_symlink_w(e, L"target"); },
     [](kovo_entry *e, const Got &) {
       errno = 0;
       const wchar_t *w = kovo_entry_symlink_w(e);
       return w != nullptr ? stored(e, narrow(w).c_str(), 0) : stored(e, nullptr, errno);
     }},
    {"UTF-8 setter", nothing, [](kovo_entry *e, Got &g) { g.r = kovo_entry_update_hardlink_utf8(e, "hard"); },
     [](kovo_entry *e, const Got &g) -> Outcome {
       errno = 0;
       const char *s = kovo_entry_hardlink(e);
       if (g.r == 1) return s != nullptr ? stored(e, s, 0) : "(1 but no text)";
       return g.err == ENOMEM ? stored(e, s, errno) : "(0 without ENOMEM)";
     }},
    {"clone", rich, [](kovo_entry *e, Got &g) { g.made = kovo_entry_clone(e); },
     [](kovo_entry *, const Got &g) -> Outcome {
       if (g.made == nullptr) return std::nullopt;
       std::string s;
       for (const char *t : {kovo_entry_pathname(g.made), kovo_entry_uname(g.made), kovo_entry_gname(g.made),
                             kovo_entry_symlink(g.made)})
         s += std::string(t != nullptr ? t : "(null)") + " ";
       s += lists(g.made);
       kovo_entry_free(g.made);
       return s;
     }},
    {"ACL text", rich,
     [](kovo_entry *e, Got &g) {
       g.w = kovo_entry_acl_text_w(e, KOVO_ACL_TYPE_ACCESS | KOVO_ACL_TYPE_DEFAULT | KOVO_ACL_STYLE_EXTRA_ID);
     },
     [](kovo_entry *, const Got &g) { return wide_or_nomem(g.w, g.err); }},
    {"ACL entry added", rich,
     [](kovo_entry *e, Got &g) {
       g.r = kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS);
       kovo_entry_acl_add_entry(e, KOVO_ACL_TYPE_ACCESS, 4, KOVO_ACL_GROUP, -1, "audit");
     },
     [](kovo_entry *e, const Got &g) {
       return added(e, g.r, kovo_entry_acl_count(e, KOVO_ACL_TYPE_ACCESS), g.err);
     }},
    {"ACL text parsed", nothing,
     [](kovo_entry *e, Got &g) {
       g.r = detail::entry_acl_parse_w(
           e, L"user::rwx,user:bob:r--,group::r-x,mask::r-x,other::---,default:user:carol:rwx",
           KOVO_ACL_TYPE_ACCESS);
     },
     [](kovo_entry *e, const Got &g) -> Outcome {
       if (g.r == KOVO_FATAL && g.err == ENOMEM) return std::nullopt;
       return std::to_string(g.r) + " " + lists(e);
     }},
    {"attribute added", rich,
     [](kovo_entry *e, Got &g) {
       g.r = kovo_entry_xattr_count(e);
       kovo_entry_xattr_add_entry(e, "user.c", "three", 5);
     },
     [](kovo_entry *e, const Got &g) { return added(e, g.r, kovo_entry_xattr_count(e), g.err); }},
    {"stat view", rich, [](kovo_entry *e, Got &g) { g.r = kovo_entry_stat(e) != nullptr; },
     [](kovo_entry *e, const Got &g) -> Outcome {
       if (g.r == 0) return g.err == ENOMEM ? Outcome() : Outcome("(null without ENOMEM)");
       return std::to_string(kovo_entry_stat(e)->st_mode);
     }},
};

// Runs the case's operation on a fresh entry with allocation `n` failing
// (-1: none). Returns the outcome and whether an allocation failed.
Outcome run(const Case &c, long n, bool *failed, struct kovo_entry **keep) {
  struct kovo_entry *e = kovo_entry_new();
  c.setup(e);
  Got g;
  counted = 0;
  fail_at = n;
  failed_one = false;
  errno = 0;
  watching = true;
  c.act(e, g);
  g.err = errno;
  watching = false;
  *failed = failed_one;
  Outcome o = c.outcome(e, g);
  *keep = e;
  return o;
}

TEST(EntryAllocFailure, EveryAllocationOfEveryOperation) {
  if (!KOVO_TEST_OWN_MALLOC) GTEST_SKIP() << "the sanitizers bring their own allocator";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    struct kovo_entry *e = nullptr;
    const Outcome clean = run(c, -1, &failed, &e);
    kovo_entry_free(e);
    ASSERT_TRUE(clean.has_value());
    ASSERT_EQ(clean->find("(null"), std::string::npos) << *clean;
    for (long n = 1;; ++n) {
      const Outcome o = run(c, n, &failed, &e);
      if (!failed) {
        EXPECT_EQ(o, clean) << "without a failure";
        kovo_entry_free(e);
        break;
      }
      if (o.has_value()) {
        EXPECT_EQ(*o, *clean) << "allocation " << n << " failing";
      }
      // Once more on the same entry, with memory to spare.
      Got g;
      errno = 0;
      c.act(e, g);
      g.err = errno;
      EXPECT_EQ(c.outcome(e, g), clean) << "again after allocation " << n << " failed";
      kovo_entry_free(e);
      ASSERT_LT(n, 1000);
    }
  }
}

// The resolver has no status to report with: a link it cannot remember or
// name goes out as a file of its own, data and all, never as a link
// without a target or a file without its data.
TEST(EntryAllocFailure, LinkResolverHandsOutWholeFilesWhenMemoryRunsOut) {
  if (!KOVO_TEST_OWN_MALLOC) GTEST_SKIP() << "the sanitizers bring their own allocator";
  auto link = [](const char *path) {
    struct kovo_entry *e = kovo_entry_new();
    kovo_entry_copy_pathname_w(e, std::wstring(path, path + std::strlen(path)).c_str());
    kovo_entry_set_mode(e, KOVO_FILETYPE_REG | 0644);
    kovo_entry_set_ino64(e, 7);
    kovo_entry_set_nlink(e, 2);
    kovo_entry_set_size(e, 10);
    return e;
  };
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    struct kovo_entry_linkresolver *res = kovo_entry_linkresolver_new();
    ASSERT_NE(res, nullptr);
    kovo_entry_linkresolver_set_strategy(res, KOVO_FORMAT_TAR_USTAR);
    struct kovo_entry *first = link("a");
    struct kovo_entry *second = link("b");
    struct kovo_entry *f1 = nullptr;
    struct kovo_entry *f2 = nullptr;
    counted = 0;
    fail_at = n;
    failed_one = false;
    errno = 0;
    watching = true;
    kovo_entry_linkify(res, &first, &f1);
    kovo_entry_linkify(res, &second, &f2);
    const int err = errno;
    watching = false;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(f1, nullptr);
    EXPECT_EQ(f2, nullptr);
    const char *const target = kovo_entry_hardlink(second);
    if (target != nullptr) {
      EXPECT_STREQ(target, "a");
      EXPECT_FALSE(kovo_entry_size_is_set(second));
    } else {
      EXPECT_TRUE(failed_one);
      EXPECT_EQ(err, ENOMEM);
      EXPECT_EQ(kovo_entry_size(second), 10);
    }
    kovo_entry_free(first);
    kovo_entry_free(second);
    kovo_entry_linkresolver_free(res);
    if (!failed_one) break;
    ASSERT_LT(n, 1000);
  }
}

} // namespace
