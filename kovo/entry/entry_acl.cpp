// POSIX.1e access control lists on an entry: storage, iteration and the
// text form ("user::rwx,group::r-x,other::---,user:bob:rw-:1001") in both
// directions.
//
// The owner, owning-group and other entries of the access ACL are the
// mode's permission bits; only the extended access entries (named users
// and groups, mask) and the default entries are stored. Counting, iterating
// and the text all synthesise the three base entries from the mode.
//
// The parser accepts the POSIX.1e long and short forms (tag words may be
// abbreviated: u, g, o, m), an optional fourth field with the numeric id as
// pax writers append it, and a "default" prefix either glued to the tag word
// (Solaris: "defaultuser::rwx") or as a field of its own ("default:user::rwx").
#include "entry/entry_private.h"

#include "core/core.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

/*
 * Storage.
 */

void kovo_entry_acl_clear(struct kovo_entry *entry) {
  entry->acl = detail::array<struct ae_acl>();
  entry->acl_p = 0;
  entry->acl_state = 0;
  entry->acl_text_w = detail::array<wchar_t>();
}

static bool is_base_access_entry(int type, int tag) {
  return type == KOVO_ACL_TYPE_ACCESS &&
         (tag == KOVO_ACL_USER_OBJ || tag == KOVO_ACL_GROUP_OBJ || tag == KOVO_ACL_OTHER);
}

// Whether an entry goes into the list: a base access entry only sets the
// mode bits, and types other than access and default are not kept.
static bool is_stored(int type, int tag) {
  return !is_base_access_entry(type, tag) && (type == KOVO_ACL_TYPE_ACCESS || type == KOVO_ACL_TYPE_DEFAULT);
}

// The base access entries are the mode's owner, group and other bits.
static void set_mode_bits(struct kovo_entry *entry, int tag, int permset) {
  const mode_t perm = static_cast<mode_t>(permset & 7);
  mode_t &mode = entry->ae_stat.aest_mode;
  switch (tag) {
  case KOVO_ACL_USER_OBJ:
    mode = (mode & ~0700) | (perm << 6);
    break;
  case KOVO_ACL_GROUP_OBJ:
    mode = (mode & ~070) | (perm << 3);
    break;
  default:
    mode = (mode & ~07) | perm;
    break;
  }
  entry->stat_valid = 0;
}

// Applies what an entry does that is not storing it (a base access entry
// sets mode bits) and says whether it is stored. When it is, the cached text
// form is dropped, as it is about to be stale.
static bool acl_list_changes(struct kovo_entry *entry, int type, int permset, int tag) {
  if (is_base_access_entry(type, tag)) {
    set_mode_bits(entry, tag, permset);
    return false;
  }
  if (!is_stored(type, tag)) return false;
  entry->acl_text_w.clear();
  return true;
}

struct ae_acl *detail::entry_acl_append(struct kovo_entry *entry, int type, int permset, int tag, int id) {
  if (!acl_list_changes(entry, type, permset, tag)) return nullptr;
  if (!entry->acl.emplace_back()) {
    entry->lost_add = true;
    errno = ENOMEM;
    return nullptr;
  }
  struct ae_acl &ap = entry->acl.back();
  ap.type = type;
  ap.tag = tag;
  ap.permset = permset;
  ap.id = id;
  return &ap;
}

// How a stored entry's name compares with the one being added.
enum class name_match { same, different, no_memory };

// The insertion rule: an entry equal in type, tag and id to a stored one
// replaces its permissions in place; anything else is appended. Entries
// that carry no id (-1) are told apart by their names as well, or a text
// such as "user:alice:r--,user:bob:rw-" would keep only bob. Null (errno
// ENOMEM) when memory ran out comparing or appending.
template <typename SameName>
static struct ae_acl *acl_insert(struct kovo_entry *entry, int type, int permset, int tag, int id,
                                 SameName same_name) {
  if (!acl_list_changes(entry, type, permset, tag)) return nullptr;
  for (struct ae_acl &ap : entry->acl) {
    if (ap.type != type || ap.tag != tag || ap.id != id) continue;
    const name_match m = id != -1 ? name_match::same : same_name(ap);
    if (m == name_match::no_memory) {
      entry->lost_add = true;
      errno = ENOMEM;
      return nullptr;
    }
    if (m == name_match::same) {
      ap.permset = permset;
      return &ap;
    }
  }
  return detail::entry_acl_append(entry, type, permset, tag, id);
}

// Compares a stored name, got in the form of the one added, with it.
template <typename Char>
static name_match compare_name(std::basic_string_view<Char> want, const Char *have) {
  if (have == nullptr && errno == ENOMEM) return name_match::no_memory;
  return want == (have != nullptr ? std::basic_string_view<Char>(have) : std::basic_string_view<Char>())
             ? name_match::same
             : name_match::different;
}

// Stores an entry with the name held in `name`: the name is made first, so
// that running out of memory adds nothing. False (errno ENOMEM) then.
template <typename SameName>
static bool acl_add(struct kovo_entry *entry, int type, int permset, int tag, int id, struct aes &&name,
                    SameName same_name) {
  if (name.aes_set & AES_NOMEM) {
    entry->lost_add = true;
    errno = ENOMEM;
    return false;
  }
  struct ae_acl *const ap = acl_insert(entry, type, permset, tag, id, same_name);
  if (ap == nullptr) return !is_stored(type, tag);
  ap->name = std::move(name);
  return true;
}

void kovo_entry_acl_add_entry(struct kovo_entry *entry, int type, int permset, int tag, int id,
                              const char *name) {
  const std::string_view want = name != nullptr ? name : "";
  struct aes stored;
  if (is_stored(type, tag) && !want.empty()) detail::aes_copy_mbs(&stored, name);
  (void)acl_add(entry, type, permset, tag, id, std::move(stored),
                [want](struct ae_acl &a) { return compare_name(want, detail::aes_get_mbs(&a.name)); });
}

// Adds an entry whose name is len wide characters at name (not terminated);
// false when memory ran out.
static bool acl_add_entry_wlen(struct kovo_entry *entry, int type, int permset, int tag, int id,
                               const wchar_t *name, size_t len) {
  const std::wstring_view want(name != nullptr ? name : L"", name != nullptr ? len : 0);
  struct aes stored;
  if (is_stored(type, tag) && !want.empty()) detail::aes_copy_wcs_len(&stored, want.data(), want.size());
  return acl_add(entry, type, permset, tag, id, std::move(stored),
                 [want](struct ae_acl &a) { return compare_name(want, detail::aes_get_wcs(&a.name)); });
}

void kovo_entry_acl_add_entry_w(struct kovo_entry *entry, int type, int permset, int tag, int id,
                                const wchar_t *name) {
  (void)acl_add_entry_wlen(entry, type, permset, tag, id, name, name != nullptr ? wcslen(name) : 0);
}

/*
 * Counting and iteration.
 */

int kovo_entry_acl_count(struct kovo_entry *entry, int want_type) {
  int count = 0;
  for (const struct ae_acl &ap : entry->acl)
    if (ap.type & want_type) count++;
  if (count > 0 && (want_type & KOVO_ACL_TYPE_ACCESS)) count += 3;
  return count;
}

// acl_state: 0 no iteration; a base tag: that synthesised entry comes next;
// -1: walking the stored list.
constexpr int ACL_STATE_LIST = -1;

int kovo_entry_acl_reset(struct kovo_entry *entry, int want_type) {
  const int count = kovo_entry_acl_count(entry, want_type);
  const int cutoff = (want_type & KOVO_ACL_TYPE_ACCESS) ? 3 : 0;
  entry->acl_state = count > cutoff ? KOVO_ACL_USER_OBJ : 0;
  entry->acl_p = 0;
  return count;
}

int kovo_entry_acl_next(struct kovo_entry *entry, int want_type, int *type, int *permset, int *tag, int *id,
                        const char **name) {
  *type = 0;
  *permset = 0;
  *tag = 0;
  *id = -1;
  *name = nullptr;
  if (entry->acl_state == 0) return KOVO_WARN;

  const mode_t mode = entry->ae_stat.aest_mode;
  if (want_type & KOVO_ACL_TYPE_ACCESS) {
    switch (entry->acl_state) {
    case KOVO_ACL_USER_OBJ:
      *permset = (mode >> 6) & 7;
      *tag = KOVO_ACL_USER_OBJ;
      entry->acl_state = KOVO_ACL_GROUP_OBJ;
      *type = KOVO_ACL_TYPE_ACCESS;
      return KOVO_OK;
    case KOVO_ACL_GROUP_OBJ:
      *permset = (mode >> 3) & 7;
      *tag = KOVO_ACL_GROUP_OBJ;
      entry->acl_state = KOVO_ACL_OTHER;
      *type = KOVO_ACL_TYPE_ACCESS;
      return KOVO_OK;
    case KOVO_ACL_OTHER:
      *permset = mode & 7;
      *tag = KOVO_ACL_OTHER;
      entry->acl_state = ACL_STATE_LIST;
      *type = KOVO_ACL_TYPE_ACCESS;
      return KOVO_OK;
    default:
      break;
    }
  }

  while (entry->acl_p < entry->acl.size() && !(entry->acl[entry->acl_p].type & want_type)) entry->acl_p++;
  if (entry->acl_p >= entry->acl.size()) {
    entry->acl_state = 0;
    return KOVO_EOF;
  }
  struct ae_acl &ap = entry->acl[entry->acl_p];
  *name = detail::aes_get_mbs(&ap.name);
  if (*name == nullptr && errno == ENOMEM) return KOVO_FATAL; // the same entry comes again next time
  *type = ap.type;
  *permset = ap.permset;
  *tag = ap.tag;
  *id = ap.id;
  entry->acl_p++;
  return KOVO_OK;
}

/*
 * Text generation.
 */

namespace {
// Wide text under construction. A growth that fails leaves the text as it
// was and marks it failed; the text is checked once, at the end.
struct WideBuilder {
  detail::array<wchar_t> buf;
  bool failed = false;

  void put(wchar_t c) { failed |= !buf.push_back(c); }
  void put(const wchar_t *s) {
    const size_t n = wcslen(s);
    if (!buf.reserve(buf.size() + n)) {
      failed = true;
      return;
    }
    for (size_t i = 0; i < n; i++) (void)buf.push_back(s[i]);
  }
  void put_id(int id) {
    // Digits of the magnitude in an unsigned type, so INT_MIN is no
    // special case for the callers that pass any int.
    unsigned int v = id < 0 ? 0u : static_cast<unsigned int>(id);
    wchar_t digits[16];
    int n = 0;
    do {
      digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) put(digits[--n]);
  }
  // A stored entry's name in wide form; null for none, and the text failed
  // when memory ran out deriving it.
  const wchar_t *name_of(struct ae_acl &ap) {
    const wchar_t *const w = detail::aes_get_wcs(&ap.name);
    if (w == nullptr && errno == ENOMEM) failed = true;
    return w;
  }
};
} // namespace

static void append_entry(WideBuilder &wb, const wchar_t *prefix, int tag, const wchar_t *name, int perm,
                         int id, int flags) {
  if (prefix != nullptr) wb.put(prefix);
  switch (tag) {
  case KOVO_ACL_USER_OBJ:
    name = nullptr;
    id = -1;
    [[fallthrough]];
  case KOVO_ACL_USER:
    wb.put(L"user");
    break;
  case KOVO_ACL_GROUP_OBJ:
    name = nullptr;
    id = -1;
    [[fallthrough]];
  case KOVO_ACL_GROUP:
    wb.put(L"group");
    break;
  case KOVO_ACL_MASK:
    wb.put(L"mask");
    name = nullptr;
    id = -1;
    break;
  case KOVO_ACL_OTHER:
    wb.put(L"other");
    name = nullptr;
    id = -1;
    break;
  default:
    break;
  }
  wb.put(L':');
  const bool named = tag == KOVO_ACL_USER || tag == KOVO_ACL_GROUP;
  if (named && name != nullptr)
    wb.put(name);
  else if (named)
    wb.put_id(id);
  wb.put(L':');
  wb.put((perm & 0444) ? L'r' : L'-');
  wb.put((perm & 0222) ? L'w' : L'-');
  wb.put((perm & 0111) ? L'x' : L'-');
  // The trailing id only accompanies a name; an entry without a known
  // id gets none, since writing 0 for it would name root.
  if ((flags & KOVO_ACL_STYLE_EXTRA_ID) && named && name != nullptr && id >= 0) {
    wb.put(L':');
    wb.put_id(id);
  }
}

const wchar_t *kovo_entry_acl_text_w(struct kovo_entry *entry, int flags) {
  entry->acl_text_w.clear();

  int stored = 0;
  for (const struct ae_acl &ap : entry->acl)
    if (ap.type & flags) stored++;
  if (stored == 0) {
    if (errno == ENOMEM) errno = 0;
    return nullptr;
  }

  WideBuilder wb;
  const int mode = static_cast<int>(entry->ae_stat.aest_mode);
  if (flags & KOVO_ACL_TYPE_ACCESS) {
    append_entry(wb, nullptr, KOVO_ACL_USER_OBJ, nullptr, mode & 0700, -1, flags);
    wb.put(L',');
    append_entry(wb, nullptr, KOVO_ACL_GROUP_OBJ, nullptr, mode & 0070, -1, flags);
    wb.put(L',');
    append_entry(wb, nullptr, KOVO_ACL_OTHER, nullptr, mode & 0007, -1, flags);
    for (struct ae_acl &ap : entry->acl) {
      if (ap.type != KOVO_ACL_TYPE_ACCESS) continue;
      wb.put(L',');
      append_entry(wb, nullptr, ap.tag, wb.name_of(ap), ap.permset, ap.id, flags);
    }
  }
  if (flags & KOVO_ACL_TYPE_DEFAULT) {
    const wchar_t *const prefix = (flags & KOVO_ACL_STYLE_MARK_DEFAULT) ? L"default:" : nullptr;
    for (struct ae_acl &ap : entry->acl) {
      if (ap.type != KOVO_ACL_TYPE_DEFAULT) continue;
      if (!wb.buf.empty()) wb.put(L',');
      append_entry(wb, prefix, ap.tag, wb.name_of(ap), ap.permset, ap.id, flags);
    }
  }
  wb.put(L'\0');
  if (wb.failed) {
    errno = ENOMEM;
    return nullptr;
  }
  entry->acl_text_w = std::move(wb.buf);
  return entry->acl_text_w.data();
}

/*
 * Text parsing.
 */

static bool is_acl_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

static std::wstring_view trim(std::wstring_view f) {
  while (!f.empty() && is_acl_space(f.front())) f.remove_prefix(1);
  while (!f.empty() && is_acl_space(f.back())) f.remove_suffix(1);
  return f;
}

static bool is_decimal(std::wstring_view f) {
  if (f.empty()) return false;
  for (const wchar_t c : f)
    if (c < L'0' || c > L'9') return false;
  return true;
}

// Decimal digits, saturating at INT_MAX.
static int parse_id(std::wstring_view f) {
  int v = 0;
  for (const wchar_t c : f) {
    const int d = static_cast<int>(c - L'0');
    if (v > (INT_MAX - d) / 10) return INT_MAX;
    v = v * 10 + d;
  }
  return v;
}

// "rwx", "r-x", "RW" ...: -1 when empty or holding anything else.
static int parse_perm(std::wstring_view f) {
  if (f.empty()) return -1;
  int perm = 0;
  for (const wchar_t c : f) {
    switch (c) {
    case L'r':
    case L'R':
      perm |= KOVO_ACL_READ;
      break;
    case L'w':
    case L'W':
      perm |= KOVO_ACL_WRITE;
      break;
    case L'x':
    case L'X':
      perm |= KOVO_ACL_EXECUTE;
      break;
    case L'-':
      break;
    default:
      return -1;
    }
  }
  return perm;
}

// The first n characters of v (all of it when n is larger); unlike
// substr() and starts_with() this has no out-of-range case to throw for.
static std::wstring_view head(std::wstring_view v, size_t n) {
  return std::wstring_view(v.data(), std::min(n, v.size()));
}

// A non-empty prefix of the word: "u", "us", "user" all mean user.
static bool is_prefix_of(std::wstring_view f, std::wstring_view word) {
  return !f.empty() && head(word, f.size()) == f;
}

int detail::entry_acl_parse_w(struct kovo_entry *entry, const wchar_t *text, int default_type) {
  if (text == nullptr) return KOVO_OK;
  std::wstring_view rest(text);
  while (!rest.empty()) {
    // One entry runs to the next "," or newline.
    const size_t end = std::min(rest.find_first_of(L",\n"), rest.size());
    const std::wstring_view line = head(rest, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);

    // Its fields; one spare slot for a separate "default" field.
    std::wstring_view field[5];
    size_t fields = 0;
    std::wstring_view l = line;
    for (;;) {
      const size_t colon = l.find(L':');
      if (fields < 5) field[fields] = trim(head(l, colon));
      fields++;
      if (colon == std::wstring_view::npos) break;
      l.remove_prefix(colon + 1);
    }

    int type = default_type;
    std::wstring_view *f = field;
    if (field[0] == L"default" && fields > 1) {
      // "default:user::rwx", the Linux long form.
      type = KOVO_ACL_TYPE_DEFAULT;
      f = field + 1;
      fields--;
    } else if (field[0].size() > 7 && head(field[0], 7) == L"default") {
      // "defaultuser::rwx", as Solaris writes it.
      type = KOVO_ACL_TYPE_DEFAULT;
      field[0].remove_prefix(7);
    }
    // Fields beyond the fourth are not used; missing ones are empty.
    for (size_t i = fields; i < 4; i++) f[i] = std::wstring_view();

    int id = -1;
    if (is_decimal(f[1]))
      id = parse_id(f[1]);
    else if (fields > 3 && is_decimal(f[3]))
      id = parse_id(f[3]);

    int tag;
    int perm;
    std::wstring_view name;
    if (is_prefix_of(f[0], L"user") || is_prefix_of(f[0], L"group")) {
      const bool user = is_prefix_of(f[0], L"user");
      perm = parse_perm(f[2]);
      if (id != -1 || !f[1].empty()) {
        tag = user ? KOVO_ACL_USER : KOVO_ACL_GROUP;
        name = f[1];
      } else {
        tag = user ? KOVO_ACL_USER_OBJ : KOVO_ACL_GROUP_OBJ;
      }
    } else if (is_prefix_of(f[0], L"other") || is_prefix_of(f[0], L"mask")) {
      tag = is_prefix_of(f[0], L"other") ? KOVO_ACL_OTHER : KOVO_ACL_MASK;
      if (fields == 2)
        perm = parse_perm(f[1]);
      else if (fields == 3 && f[1].empty())
        perm = parse_perm(f[2]);
      else
        return KOVO_WARN;
    } else {
      return KOVO_WARN;
    }
    if (perm < 0) return KOVO_WARN;
    if (!acl_add_entry_wlen(entry, type, perm, tag, id, name.data(), name.size())) return KOVO_FATAL;
  }
  return KOVO_OK;
}
