// Passphrases of a reader: the ones the caller added, tried in order, then
// the callback's answers, each kept so that later entries try it first
// without asking again. A callback that returns null or repeats a
// passphrase already tried ends the search, so a caller that always
// answers the same wrong text cannot make a format loop. Every copy is
// made once at its final size and wiped when the reader is finished.
#include "read/read_private.h"

#include <cerrno>
#include <cstring>

static struct kovo_read *as_read(struct kovo *a) { return reinterpret_cast<struct kovo_read *>(a); }

// Keeps a copy of `p` at the end of the list.
static bool keep_passphrase(struct kovo_read *a, const char *p) {
  kovo_string copy;
  if (!detail::string_set_secret(&copy, p)) return false;
  // emplace_back leaves `copy` as it was when it cannot grow.
  if (!a->passphrases.emplace_back(std::move(copy))) {
    detail::string_wipe(&copy);
    return false;
  }
  return true;
}

int kovo_read_add_passphrase(struct kovo *_a, const char *p) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_add_passphrase");
  kovo_clear_error(_a);
  if (p == nullptr || *p == '\0') {
    kovo_set_error(_a, KOVO_ERRNO_MISC, "Empty passphrase is unacceptable");
    return KOVO_FAILED;
  }
  if (!keep_passphrase(as_read(_a), p)) return detail::out_of_memory(_a);
  return KOVO_OK;
}

int kovo_read_set_passphrase_callback(struct kovo *_a, void *client_data, kovo_passphrase_callback *cb) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_set_passphrase_callback");
  struct kovo_read *a = as_read(_a);
  a->passphrase_callback = cb;
  a->passphrase_client_data = client_data;
  return KOVO_OK;
}

const char *detail::read_passphrase(struct kovo_read *a, size_t index) {
  if (index < a->passphrases.size()) return a->passphrases[index].c_str();
  if (index > a->passphrases.size() || a->passphrase_callback == nullptr) return nullptr;
  const char *p = a->passphrase_callback(&a->archive, a->passphrase_client_data);
  if (p == nullptr || *p == '\0') return nullptr;
  for (const auto &known : a->passphrases)
    if (std::strcmp(known.c_str(), p) == 0) return nullptr;
  if (!keep_passphrase(a, p)) {
    errno = ENOMEM;
    return nullptr;
  }
  return a->passphrases[index].c_str();
}

bool detail::read_may_have_passphrase(const struct kovo_read *a, size_t index) {
  return index < a->passphrases.size() || a->passphrase_callback != nullptr;
}

void detail::read_wipe_passphrases(struct kovo_read *a) {
  for (auto &p : a->passphrases) detail::string_wipe(&p);
}
