// The writer's passphrase: set by the caller or asked of its callback the
// first time an entry is encrypted, copied once at its final size and wiped
// when the writer is finished.
#include "write/write_private.h"

#include <cerrno>
#include <cstring>

static struct kovo_write *as_write(struct kovo *a) { return reinterpret_cast<struct kovo_write *>(a); }

int kovo_write_set_passphrase(struct kovo *_a, const char *p) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW | KOVO_STATE_HEADER, "kovo_write_set_passphrase");
  kovo_clear_error(_a);
  if (p == nullptr || *p == '\0') {
    kovo_set_error(_a, KOVO_ERRNO_MISC, "Empty passphrase is unacceptable");
    return KOVO_FAILED;
  }
  if (!detail::string_set_secret(&as_write(_a)->passphrase, p)) return detail::out_of_memory(_a);
  return KOVO_OK;
}

int kovo_write_set_passphrase_callback(struct kovo *_a, void *client_data, kovo_passphrase_callback *cb) {
  detail::check_magic(_a, KOVO_WRITE_MAGIC, KOVO_STATE_NEW | KOVO_STATE_HEADER,
                      "kovo_write_set_passphrase_callback");
  struct kovo_write *a = as_write(_a);
  a->passphrase_callback = cb;
  a->passphrase_client_data = client_data;
  return KOVO_OK;
}

const char *detail::write_passphrase(struct kovo_write *a) {
  if (a->passphrase.length > 0) return a->passphrase.c_str();
  if (a->passphrase_callback == nullptr) return nullptr;
  const char *p = a->passphrase_callback(&a->archive, a->passphrase_client_data);
  a->passphrase_callback = nullptr; // asked once
  if (p == nullptr || *p == '\0') return nullptr;
  if (!detail::string_set_secret(&a->passphrase, p)) {
    errno = ENOMEM;
    return nullptr;
  }
  return a->passphrase.c_str();
}
