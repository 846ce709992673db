// Empty input: an input with no bytes at all (after decompression) is an
// archive without entries. Any other input is left to the other formats, so
// this format only ever bids on a clean end of input.
#include "read/read_private.h"

static int empty_bid(struct kovo_read *a);
static int empty_read_header(struct kovo_read *a, struct kovo_entry *entry);
static int empty_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset);

static constexpr kovo_read_format_ops empty_format_ops = {
    .bid = empty_bid,
    .read_header = empty_read_header,
    .read_data = empty_read_data,
};

int kovo_read_support_format_empty(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_format_empty");
  auto *a = reinterpret_cast<struct kovo_read *>(_a);
  return detail::read_register_format(a, empty_format_ops, nullptr);
}

static int empty_bid(struct kovo_read *a) {
  ssize_t avail = 0;
  // A read error also reports null; only a clean end with no byte bids.
  if (detail::read_ahead(a, 1, &avail) == nullptr && avail == 0) return 1;
  return -1;
}

static int empty_read_header(struct kovo_read *a, struct kovo_entry *entry) {
  (void)entry;
  a->archive.kovo_format = KOVO_FORMAT_EMPTY;
  a->archive.kovo_format_name = "Empty file";
  return KOVO_EOF;
}

static int empty_read_data(struct kovo_read *a, const void **buff, size_t *size, int64_t *offset) {
  (void)a;
  *buff = nullptr;
  *size = 0;
  *offset = 0;
  return KOVO_EOF;
}
