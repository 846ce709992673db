// Dispatchers: the kind-independent operations call the slot of the handle's
// operation table. A kind that leaves a slot empty gets a programmer error
// instead of a call through a null pointer.
#include "core/core.h"

// Forwards an operation on a handle to the matching function in its vtable and hands the result
// back unchanged. The read and write forms of close share one slot, as do those of finish, so they
// differ just in the name put into the error text. Nothing here checks the handle's magic or
// state, and the handle must not be null.
static int not_supported(struct kovo *a, const char *function) {
  kovo_set_error(a, KOVO_ERRNO_PROGRAMMER, "%s is not supported on this kind of handle", function);
  return KOVO_FATAL;
}

int kovo_read_close(struct kovo *a) {
  if (a->vtable == nullptr || a->vtable->kovo_close == nullptr) return not_supported(a, "kovo_read_close");
  return a->vtable->kovo_close(a);
}

int kovo_write_close(struct kovo *a) {
  if (a->vtable == nullptr || a->vtable->kovo_close == nullptr) return not_supported(a, "kovo_write_close");
  return a->vtable->kovo_close(a);
}

int kovo_read_finish(struct kovo *a) {
  if (a->vtable == nullptr || a->vtable->kovo_finish == nullptr) return not_supported(a, "kovo_read_finish");
  // The slot may free the handle, as the disk reader's finish does, so nothing may touch it after
  // this call.
  return a->vtable->kovo_finish(a);
}

int kovo_write_finish(struct kovo *a) {
  if (a->vtable == nullptr || a->vtable->kovo_finish == nullptr) return not_supported(a, "kovo_write_finish");
  return a->vtable->kovo_finish(a);
}

int kovo_write_header(struct kovo *a, struct kovo_entry *entry) {
  if (a->vtable == nullptr || a->vtable->kovo_write_header == nullptr)
    return not_supported(a, "kovo_write_header");
  // Counted before the slot runs, so the slot sees a total that includes this entry, and a header
  // that fails still counts.
  ++a->file_count;
  return a->vtable->kovo_write_header(a, entry);
}

int kovo_write_finish_entry(struct kovo *a) {
  if (a->vtable == nullptr || a->vtable->kovo_write_finish_entry == nullptr)
    return not_supported(a, "kovo_write_finish_entry");
  return a->vtable->kovo_write_finish_entry(a);
}

ssize_t kovo_write_data(struct kovo *a, const void *buff, size_t size) {
  if (a->vtable == nullptr || a->vtable->kovo_write_data == nullptr)
    return not_supported(a, "kovo_write_data");
  return a->vtable->kovo_write_data(a, buff, size);
}

ssize_t kovo_write_data_block(struct kovo *a, const void *buff, size_t size, int64_t offset) {
  if (a->vtable == nullptr || a->vtable->kovo_write_data_block == nullptr)
    return not_supported(a, "kovo_write_data_block");
  return a->vtable->kovo_write_data_block(a, buff, size, offset);
}
