// libFuzzer target for the ACL text parser and the text builder. The input
// is the text (one wide character per byte; bytes from 0x80 up stand for
// characters beyond Latin-1 so that names need real conversions); the
// first byte picks the default type. What the parser accepted is turned
// back into text, which the parser must take again without complaint, and
// the entry is cloned so that the copied list is walked too.

#include "fuzz_common.h"
#include "entry/entry_private.h"

#include <cstdlib>
#include <vector>

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kovo_fuzz::init_process();
  if (size == 0 || size > 16384) return 0;
  const int default_type = (data[0] & 1) ? KOVO_ACL_TYPE_DEFAULT : KOVO_ACL_TYPE_ACCESS;
  std::vector<wchar_t> text;
  text.reserve(size);
  for (size_t i = 1; i < size; ++i)
    text.push_back(data[i] < 0x80 ? static_cast<wchar_t>(data[i])
                                  : static_cast<wchar_t>(0x100 + (data[i] - 0x80) * 0x1f3));
  text.push_back(L'\0');

  struct kovo_entry *entry = kovo_entry_new();
  if (entry == nullptr) return 0;
  kovo_entry_set_mode(entry, KOVO_FILETYPE_REG | 0644);
  (void)detail::entry_acl_parse_w(entry, text.data(), default_type);
  (void)kovo_fuzz::touch_entry(entry);

  // Both types are parsed back from their own text: the default text has
  // no marks, so it is parsed with the default type.
  for (const int type : {KOVO_ACL_TYPE_ACCESS, KOVO_ACL_TYPE_DEFAULT}) {
    const wchar_t *const generated = kovo_entry_acl_text_w(entry, type);
    if (generated == nullptr) continue;
    const size_t len = std::wcslen(generated);
    std::vector<wchar_t> copy(generated, generated + len + 1);
    struct kovo_entry *again = kovo_entry_new();
    if (again == nullptr) break;
    check(detail::entry_acl_parse_w(again, copy.data(), type) == KOVO_OK);
    (void)kovo_entry_acl_text_w(again, type | KOVO_ACL_STYLE_EXTRA_ID);
    kovo_entry_free(again);
  }

  struct kovo_entry *clone = kovo_entry_clone(entry);
  if (clone != nullptr) {
    (void)kovo_fuzz::touch_entry(clone);
    kovo_entry_free(clone);
  }
  kovo_entry_free(entry);
  return 0;
}
