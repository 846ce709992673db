// Archive reader: the handle, format registration and choice, header and data
// iteration (with holes), option routing, and the filter chain with its
// read-ahead, consume and skip.
//
// The format is chosen once, at the first header call, by letting every
// registered format bid on the top filter's first bytes. The chain is built
// at open time the same way, one filter per round, until no bidder claims the
// data; the chain is capped so that nested or self-reproducing compressed
// input cannot stack filters without end.
//
// Read-ahead keeps the window contiguous without copying in the common case:
// a request that fits in the block the filter's producer last returned is
// served from that block in place, and bytes are collected in the copy
// buffer only when a request spans blocks. The copy buffer grows with the
// data actually collected, never ahead of it, so a large request on a short
// input does not allocate the full request.
#include "read/read_private.h"
#include "entry/entry_private.h"
#include "disk/disk_read_private.h"
#include "core/core_pool.h"

#include <algorithm>
#include <atomic>
#include <poll.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr int64_t max_client_skip = int64_t{1} << 62;

} // namespace

static int kovo_read_close_impl(struct kovo *);
static int kovo_read_finish_impl(struct kovo *);
static int choose_format(struct kovo_read *a);
static int build_stream(struct kovo_read *a);
static int release_chain(struct kovo_read *a);
static void clear_client_block(struct kovo_read_filter *f);

static const struct kovo_vtable *kovo_read_vtable() {
  static const struct kovo_vtable table = {
      kovo_read_close_impl, kovo_read_finish_impl, nullptr, nullptr, nullptr, nullptr,
  };
  return &table;
}

static struct kovo_read *as_read(struct kovo *_a) { return reinterpret_cast<struct kovo_read *>(_a); }

struct kovo *kovo_read_new(void) {
  // Value-initialised: every field starts zeroed.
  auto *a = new (std::nothrow) kovo_read();
  if (a == nullptr) return nullptr;
  a->entry = kovo_entry_new();
  if (a->entry == nullptr) {
    delete a;
    return nullptr;
  }
  a->archive.magic = KOVO_READ_MAGIC;
  a->archive.state = KOVO_STATE_NEW;
  a->direct_fd = -1;
  for (auto &l : a->limits) l = -1;
  a->wait_fd = -1;
  a->archive.vtable = kovo_read_vtable();
  return &a->archive;
}

int kovo_read_extract_set_skip_file(struct kovo *_a, dev_t d, int64_t i) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_extract_set_skip_file");
  struct kovo_read *a = as_read(_a);
  a->skip_file_dev = d;
  a->skip_file_ino = i;
  return KOVO_OK;
}

// ---- registration ----

int detail::read_register_format(struct kovo_read *a, const struct kovo_read_format_ops &ops,
                                 void *format_data) {
  detail::check_magic(&a->archive, KOVO_READ_MAGIC, KOVO_STATE_NEW, "detail::read_register_format");
  for (auto &slot : a->formats) {
    if (slot.ops == &ops) return KOVO_WARN;
    if (slot.ops == nullptr) {
      slot.data = format_data;
      slot.ops = &ops;
      return KOVO_OK;
    }
  }
  kovo_set_error(&a->archive, EINVAL, "Not enough slots for format registration");
  return KOVO_FATAL;
}

int detail::read_register_bidder(struct kovo_read *a, const struct kovo_read_bidder_ops &ops, void *data) {
  detail::check_magic(&a->archive, KOVO_READ_MAGIC, KOVO_STATE_NEW, "detail::read_register_bidder");
  for (auto &b : a->bidders) {
    if (b.ops == nullptr) {
      b.data = data;
      b.ops = &ops;
      return KOVO_OK;
    }
  }
  kovo_set_error(&a->archive, EINVAL, "Not enough slots for compression registration");
  return KOVO_FATAL;
}

// ---- options ----

// Runs one cursor over `s` through the modules in order. `apply` is called
// for each module with its name; it parses with the cursor and returns the
// status to stop with (KOVO_FATAL) or KOVO_OK. The cursor is shared: text
// consumed for one module is not seen by the modules after it.
namespace {
struct option_cursor {
  const char *p;
  int last = 0; // last parse result
};
} // namespace

template <typename Apply>
static int route_option(option_cursor &cur, const char *name, Apply &&apply) {
  char key[64];
  char val[64];
  for (;;) {
    cur.last = detail::parse_options(cur.p, name, sizeof(key), key, sizeof(val), val);
    if (cur.last <= 0) return KOVO_OK;
    const int r = apply(key, val[0] == '\0' ? nullptr : val);
    if (r == KOVO_FATAL) return r;
    cur.p += cur.last;
  }
}

static int illegal_options(struct kovo_read *a, const option_cursor &cur) {
  if (cur.last < 0) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Illegal format options.");
    return KOVO_WARN;
  }
  return KOVO_OK;
}

int kovo_read_set_format_options(struct kovo *_a, const char *s) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_set_format_options");
  struct kovo_read *a = as_read(_a);
  if (s == nullptr || *s == '\0') return KOVO_OK;
  option_cursor cur{s};
  for (auto &slot : a->formats) {
    if (slot.ops == nullptr || slot.ops->options == nullptr || slot.ops->name == nullptr) continue;
    const int r = route_option(cur, slot.ops->name, [&](const char *k, const char *v) {
      a->format = &slot;
      const int rr = slot.ops->options(a, k, v);
      a->format = nullptr;
      return rr;
    });
    if (r == KOVO_FATAL) return r;
    if (cur.last < 0) break;
  }
  return illegal_options(a, cur);
}

int kovo_read_set_filter_options(struct kovo *_a, const char *s) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_set_filter_options");
  struct kovo_read *a = as_read(_a);
  if (s == nullptr || *s == '\0') return KOVO_OK;
  if (a->decode_options.length > 0) detail::strappend_char(&a->decode_options, ',');
  detail::strcat(&a->decode_options, s);
  if (!a->decode_options.ok()) return detail::out_of_memory(_a);
  option_cursor cur{s};
  for (struct kovo_read_filter *f = a->filter; f != nullptr; f = f->upstream) {
    struct kovo_read_filter_bidder *b = f->bidder;
    if (b == nullptr || b->ops == nullptr || b->ops->options == nullptr || f->name == nullptr) continue;
    const int r =
        route_option(cur, f->name, [&](const char *k, const char *v) { return b->ops->options(b, k, v); });
    if (r == KOVO_FATAL) return r;
    if (cur.last < 0) break;
  }
  // Before open the chain is not built: the bidders that name themselves
  // keep the settings for the filters they will make. Each reads the whole
  // string, so the order of the entries does not matter.
  for (auto &b : a->bidders) {
    if (cur.last < 0) break;
    if (b.ops == nullptr || b.ops->options == nullptr || b.ops->name == nullptr) continue;
    option_cursor own{s};
    const int r = route_option(own, b.ops->name,
                               [&](const char *k, const char *v) { return b.ops->options(&b, k, v); });
    if (r == KOVO_FATAL) return r;
    cur.last = own.last;
  }
  return illegal_options(a, cur);
}

// ---- limits ----

namespace {
// The limits by the names of their options ("read:limit-" + name).
struct limit_name {
  const char *name;
  int limit;
};
constexpr limit_name limit_names[] = {
    {"entries", KOVO_LIMIT_ENTRIES},       {"data", KOVO_LIMIT_DATA_TOTAL},
    {"entry-size", KOVO_LIMIT_ENTRY_SIZE}, {"expansion", KOVO_LIMIT_EXPANSION},
    {"path", KOVO_LIMIT_PATH_LENGTH},      {"link", KOVO_LIMIT_LINK_LENGTH},
    {"metadata", KOVO_LIMIT_METADATA},     {"memory", KOVO_LIMIT_MEMORY},
};
} // namespace

int kovo_read_set_limit(struct kovo *_a, int limit, int64_t value) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_set_limit");
  if (limit <= 0 || limit >= kovo_read_limit_slots) {
    kovo_set_error(_a, KOVO_ERRNO_PROGRAMMER, "Unknown limit %d", limit);
    return KOVO_FAILED;
  }
  as_read(_a)->limits[limit] = value < 0 ? -1 : value;
  return KOVO_OK;
}

int64_t detail::read_limit(const struct kovo_read *a, int which) {
  return a != nullptr ? a->limits[which] : -1;
}

int detail::read_check_limit(struct kovo_read *a, int which, int64_t value) {
  const int64_t limit = a->limits[which];
  if (limit < 0 || value <= limit) return KOVO_OK;
  const intmax_t l = limit;
  switch (which) {
  case KOVO_LIMIT_ENTRIES:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Archive exceeds the limit of %jd entries", l);
    break;
  case KOVO_LIMIT_DATA_TOTAL:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Archive data exceeds the limit of %jd bytes", l);
    break;
  case KOVO_LIMIT_ENTRY_SIZE:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Entry exceeds the limit of %jd bytes", l);
    break;
  case KOVO_LIMIT_EXPANSION:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Decompression exceeds the expansion limit of %jd", l);
    break;
  case KOVO_LIMIT_PATH_LENGTH:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Path exceeds the limit of %jd bytes", l);
    break;
  case KOVO_LIMIT_LINK_LENGTH:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Link target exceeds the limit of %jd bytes", l);
    break;
  case KOVO_LIMIT_METADATA:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Entry metadata exceeds the limit of %jd bytes", l);
    break;
  default:
    kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT, "Memory exceeds the limit of %jd bytes", l);
    break;
  }
  return KOVO_FATAL;
}

int detail::read_check_memory(struct kovo_read *a, const char *what, uint64_t bytes) {
  const int64_t limit = a->limits[KOVO_LIMIT_MEMORY];
  if (limit < 0 || bytes <= static_cast<uint64_t>(limit)) return KOVO_OK;
  kovo_set_error(&a->archive, KOVO_ERRNO_LIMIT,
                 "Memory for the %s (%ju bytes) exceeds the limit of %jd bytes", what,
                 static_cast<uintmax_t>(bytes), static_cast<intmax_t>(limit));
  return KOVO_FATAL;
}

uint64_t detail::read_memory_bound(const struct kovo_read *a, uint64_t own) {
  const int64_t limit = detail::read_limit(a, KOVO_LIMIT_MEMORY);
  if (limit < 0 || static_cast<uint64_t>(limit) >= own) return own;
  return static_cast<uint64_t>(limit);
}

int detail::read_check_expansion(struct kovo_read *a, int64_t output, int64_t input) {
  const int64_t limit = a->limits[KOVO_LIMIT_EXPANSION];
  if (limit < 0 || output < kovo_read_expansion_floor) return KOVO_OK;
  if (input > 0 && output / input < limit) return KOVO_OK;
  if (input > 0 && output / input == limit && output % input == 0) return KOVO_OK;
  return detail::read_check_limit(a, KOVO_LIMIT_EXPANSION, INT64_MAX);
}

// The "read" module of the option strings: the limits.
static int read_option(struct kovo_read *a, const char *key, const char *value) {
  constexpr std::string_view prefix = "limit-";
  const std::string_view k = key;
  // Keys without a module reach every module; only limits are ours.
  if (!k.starts_with(prefix)) return KOVO_OK;
  for (const auto &n : limit_names) {
    if (k.substr(prefix.size()) != n.name) continue;
    uint64_t v = 0;
    if (value == nullptr) {
      a->limits[n.limit] = -1;
      return KOVO_OK;
    }
    if (!detail::parse_size(value, &v) || v > static_cast<uint64_t>(INT64_MAX)) {
      kovo_set_error(&a->archive, KOVO_ERRNO_MISC,
                     "read:%s needs a number (with an optional K, M, G or T), not '%s'", key, value);
      return KOVO_FAILED;
    }
    a->limits[n.limit] = static_cast<int64_t>(v);
    return KOVO_OK;
  }
  kovo_set_error(
      &a->archive, KOVO_ERRNO_MISC,
      "Unknown limit read:%s (entries, data, entry-size, expansion, path, link, metadata or memory)", key);
  return KOVO_FAILED;
}

int kovo_read_set_options(struct kovo *_a, const char *s) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_set_options");
  kovo_clear_error(_a);
  if (s != nullptr) {
    struct kovo_read *a = as_read(_a);
    option_cursor own{s};
    int bad = KOVO_OK;
    route_option(own, "read", [&](const char *k, const char *v) {
      const int rr = read_option(a, k, v);
      if (rr != KOVO_OK) bad = rr;
      return rr == KOVO_OK ? KOVO_OK : KOVO_FATAL;
    });
    if (bad != KOVO_OK) return bad;
  }
  const int r = kovo_read_set_format_options(_a, s);
  if (r != KOVO_OK) return r;
  return kovo_read_set_filter_options(_a, s);
}

// ---- open ----

static ssize_t client_read_proxy(struct kovo_read_filter *self, const void **buff) {
  struct kovo_read *a = self->archive;
  // A read that would wait hands the files extracted so far to the
  // workers first. (A decoding thread, which has an error sink, leaves that
  // to the reader's thread.)
  if (a->flush_kovo_extract != nullptr && detail::error_sink == nullptr &&
      a->wait_fd != detail::kNeverWaits) {
    struct pollfd p = {a->wait_fd, POLLIN, 0};
    if (a->wait_fd < 0 || poll(&p, 1, 0) == 0) a->flush_kovo_extract(a);
  }
  const ssize_t r = a->client.reader(&a->archive, self->data, buff);
  if (r > 0) std::atomic_ref<int64_t>(a->archive.raw_position).fetch_add(r, std::memory_order_relaxed);
  return r;
}

static int64_t client_skip_proxy(struct kovo_read_filter *self, int64_t request) {
  struct kovo_read *a = self->archive;
  if (a->client.skipper == nullptr) return 0;
  int64_t total = 0;
  while (request > 0) {
    const int64_t ask = request < max_client_skip ? request : max_client_skip;
    const int64_t got = a->client.skipper(&a->archive, self->data, ask);
    if (got < 0) return got;
    if (got == 0) break;
    if (got > ask) {
      kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "Client skipped %jd bytes when asked for %jd",
                     static_cast<intmax_t>(got), static_cast<intmax_t>(ask));
      return KOVO_FATAL;
    }
    std::atomic_ref<int64_t>(a->archive.raw_position).fetch_add(got, std::memory_order_relaxed);
    total += got;
    request -= got;
  }
  return total;
}

static int client_close_proxy(struct kovo_read_filter *self) {
  struct kovo_read *a = self->archive;
  int r = KOVO_OK;
  if (a->client.closer != nullptr) r = a->client.closer(&a->archive, self->data);
  self->data = nullptr;
  return r;
}

int kovo_read_open(struct kovo *a, void *client_data, kovo_open_callback *opener, kovo_read_callback *reader,
                   kovo_close_callback *closer) {
  detail::check_magic(a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open");
  return kovo_read_open2(a, client_data, opener, reader, nullptr, closer);
}

int kovo_read_open2(struct kovo *_a, void *client_data, kovo_open_callback *opener,
                    kovo_read_callback *reader, kovo_skip_callback *skipper, kovo_close_callback *closer) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_open2");
  struct kovo_read *a = as_read(_a);
  kovo_clear_error(_a);
  if (reader == nullptr) {
    kovo_set_error(_a, KOVO_ERRNO_PROGRAMMER, "No reader function provided to kovo_read_open");
    a->archive.state = KOVO_STATE_FATAL;
    return KOVO_FATAL;
  }
  if (opener != nullptr) {
    const int r = opener(_a, client_data);
    if (r != KOVO_OK) {
      if (closer != nullptr) closer(_a, client_data);
      a->client.seeker = nullptr;
      return r;
    }
  }
  a->client.reader = reader;
  a->client.skipper = skipper;
  a->client.closer = closer;

  auto *base = new (std::nothrow) kovo_read_filter();
  if (base == nullptr) {
    kovo_set_error(_a, ENOMEM, "No memory");
    a->client.seeker = nullptr;
    if (closer != nullptr) closer(_a, client_data);
    return KOVO_FATAL;
  }
  base->archive = a;
  base->data = client_data;
  static constexpr kovo_read_filter_ops client_ops = {
      .read = client_read_proxy, .skip = client_skip_proxy, .close = client_close_proxy};
  base->ops = &client_ops;
  base->name = "none";
  base->code = KOVO_COMPRESSION_NONE;
  a->filter = base;

  const int r = build_stream(a);
  if (r == KOVO_OK) a->archive.state = KOVO_STATE_HEADER;
  // A failed open leaves the reader as it was, without the source's seek.
  if (r != KOVO_OK) a->client.seeker = nullptr;
  return r;
}

const char *kovo_read_archive_comment(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_archive_comment");
  struct kovo_read *a = as_read(_a);
  return a->has_archive_comment ? a->archive_comment.c_str() : nullptr;
}

int kovo_read_set_seek_callback(struct kovo *_a, kovo_seek_callback *seeker) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_set_seek_callback");
  as_read(_a)->client.seeker = seeker;
  return KOVO_OK;
}

bool detail::read_can_seek(struct kovo_read *a) {
  return a->client.seeker != nullptr && a->filter != nullptr && a->filter->upstream == nullptr &&
         !a->filter->fatal;
}

int64_t detail::read_seek(struct kovo_read *a, int64_t offset, int whence) {
  if (!detail::read_can_seek(a)) {
    kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Cannot seek in this archive");
    return KOVO_FATAL;
  }
  struct kovo_read_filter *f = a->filter;
  kovo_clear_error(&a->archive);
  // The source has read ahead of the format: "from here" means from the
  // format's place.
  if (whence == SEEK_CUR) {
    offset += a->archive.file_position;
    whence = SEEK_SET;
  }
  const int64_t now = a->client.seeker(&a->archive, f->data, offset, whence);
  if (now < 0) {
    if (kovo_errno(&a->archive) == 0) kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Error seeking");
    return KOVO_FATAL;
  }
  // Whatever the window held belongs to the old place.
  clear_client_block(f);
  f->avail = 0;
  f->next = f->buffer;
  f->end_of_file = 0;
  f->position = now;
  a->archive.file_position = now;
  return now;
}

// ---- filter chain ----

static int chain_length(const struct kovo_read *a) {
  int n = 0;
  for (const struct kovo_read_filter *f = a->filter; f != nullptr && f->upstream != nullptr; f = f->upstream)
    ++n;
  return n;
}

// A failed build releases the chain (the client's close operation runs), so
// the reader is left as it was before the open.
static int build_stream(struct kovo_read *a) {
  for (;;) {
    struct kovo_read_filter_bidder *best = nullptr;
    int best_bid = 0;
    for (auto &b : a->bidders) {
      if (b.ops == nullptr) continue;
      const int bid = b.ops->bid(&b, a->filter);
      if (bid > best_bid) {
        best_bid = bid;
        best = &b;
      }
    }
    // A bidder that looked further ahead may have met a failure of the
    // filter below it. The failure is the open's: found later, its message
    // would be gone, and whether it shows at open or at the first header
    // would depend on how the input happens to be cut into blocks.
    if (a->filter->fatal) {
      release_chain(a);
      return KOVO_FATAL;
    }
    if (best == nullptr) {
      a->archive.compression_code = a->filter->code;
      a->archive.compression_name = a->filter->name;
      return KOVO_OK;
    }
    if (chain_length(a) >= kovo_read_max_filters) {
      kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT,
                     "Input needs more than %d decompression filters; giving up", kovo_read_max_filters);
      release_chain(a);
      return KOVO_FATAL;
    }
    auto *f = new (std::nothrow) kovo_read_filter();
    if (f == nullptr) {
      kovo_set_error(&a->archive, ENOMEM, "No memory");
      release_chain(a);
      return KOVO_FATAL;
    }
    f->bidder = best;
    f->archive = a;
    f->upstream = a->filter;
    const int r = best->ops->init(f);
    if (r != KOVO_OK) {
      delete f;
      release_chain(a);
      return r;
    }
    // Marked before a decoding thread starts: that thread reads below it.
    f->upstream->chain_top = 0;
    f->chain_top = 1;
    detail::read_decode_beside(f);
    a->filter = f;
    ssize_t avail = 0;
    detail::read_filter_ahead(f, 1, &avail);
    if (avail < 0) {
      release_chain(a);
      return KOVO_FATAL;
    }
  }
}

static int release_chain(struct kovo_read *a) {
  int r = KOVO_OK;
  a->direct_fd = -1;
  a->wait_fd = -1;
  while (a->filter != nullptr) {
    struct kovo_read_filter *f = a->filter;
    a->filter = f->upstream;
    if (f->ops != nullptr && f->ops->close != nullptr) r = detail::combine_status(r, f->ops->close(f));
    delete f;
  }
  return r;
}

// ---- read-ahead, consume, skip ----

static void clear_client_block(struct kovo_read_filter *f) {
  f->client_buff = nullptr;
  f->client_next = nullptr;
  f->client_total = 0;
  f->client_avail = 0;
}

static const void *report(ssize_t *avail, ssize_t value, const void *p) {
  if (avail != nullptr) *avail = value;
  return p;
}

// Grows the copy buffer so that it can hold `need` bytes, keeping the held
// bytes at its start. The size only doubles, so the copying stays linear.
static bool grow_copy_buffer(struct kovo_read_filter *f, size_t need) {
  size_t s = f->buffer_size != 0 ? f->buffer_size : need;
  while (s < need) {
    if (s > SIZE_MAX / 2) {
      s = 0;
      break;
    }
    s *= 2;
  }
  char *p = s != 0 ? static_cast<char *>(std::malloc(s)) : nullptr;
  if (p == nullptr) {
    kovo_set_error(&f->archive->archive, ENOMEM, "Unable to allocate copy buffer");
    f->fatal = 1;
    return false;
  }
  if (f->avail != 0) std::memcpy(p, f->next, f->avail);
  std::free(f->buffer);
  f->buffer = p;
  f->buffer_size = s;
  f->next = p;
  return true;
}

const void *detail::read_filter_ahead(struct kovo_read_filter *f, size_t min, ssize_t *avail) {
  if (f->fatal) return report(avail, KOVO_FATAL, nullptr);
  if (min > kovo_read_ahead_max) {
    kovo_set_error(&f->archive->archive, KOVO_ERRNO_FILE_FORMAT,
                   "Read-ahead request of %ju bytes exceeds the limit of %ju bytes",
                   static_cast<uintmax_t>(min), static_cast<uintmax_t>(kovo_read_ahead_max));
    return report(avail, KOVO_FATAL, nullptr);
  }
  // A request for nothing is served with whatever is there, but at least one
  // byte, so that it reads on when the window is empty.
  const size_t want = min != 0 ? min : 1;
  for (;;) {
    if (f->avail >= want) return report(avail, static_cast<ssize_t>(f->avail), f->next);

    // The held bytes are the ones just before client_next; if the current
    // block also has the rest, serve the request from the block in place.
    if (f->client_total >= f->client_avail + f->avail && f->client_avail + f->avail >= want) {
      f->client_next -= f->avail;
      f->client_avail += f->avail;
      f->avail = 0;
      f->next = f->buffer;
      return report(avail, static_cast<ssize_t>(f->client_avail), f->client_next);
    }

    if (f->next > f->buffer && f->buffer_size - static_cast<size_t>(f->next - f->buffer) < want) {
      if (f->avail != 0) std::memmove(f->buffer, f->next, f->avail);
      f->next = f->buffer;
    }

    if (f->client_avail == 0) {
      if (f->end_of_file) return report(avail, 0, nullptr);
      const void *block = nullptr;
      const ssize_t got = f->ops->read(f, &block);
      if (got < 0) {
        clear_client_block(f);
        f->fatal = 1;
        return report(avail, KOVO_FATAL, nullptr);
      }
      if (got == 0) {
        clear_client_block(f);
        f->end_of_file = 1;
        return report(avail, static_cast<ssize_t>(f->avail), nullptr);
      }
      f->position += got;
      // A decoding thread adds to the count of source bytes beside this one.
      if (f->chain_top && f->upstream != nullptr &&
          detail::read_check_expansion(
              f->archive, f->position,
              std::atomic_ref<int64_t>(f->archive->archive.raw_position).load(std::memory_order_relaxed)) !=
              KOVO_OK) {
        clear_client_block(f);
        f->fatal = 1;
        return report(avail, KOVO_FATAL, nullptr);
      }
      f->client_buff = static_cast<const char *>(block);
      f->client_next = f->client_buff;
      f->client_total = static_cast<size_t>(got);
      f->client_avail = static_cast<size_t>(got);
      continue;
    }

    // Collect into the copy buffer. It needs room for `want` bytes, but is
    // grown only as far as the bytes at hand reach.
    if (want > f->buffer_size) {
      const size_t at_hand = f->avail + f->client_avail;
      const size_t need = at_hand < want ? at_hand : want;
      if (need > f->buffer_size && !grow_copy_buffer(f, need)) return report(avail, KOVO_FATAL, nullptr);
    }
    if (f->avail == 0) f->next = f->buffer;
    const size_t used = static_cast<size_t>(f->next - f->buffer) + f->avail;
    size_t n = f->buffer_size - used;
    if (n > want - f->avail) n = want - f->avail;
    if (n > f->client_avail) n = f->client_avail;
    std::memcpy(f->next + f->avail, f->client_next, n);
    f->client_next += n;
    f->client_avail -= n;
    f->avail += n;
  }
}

int64_t detail::read_filter_consume(struct kovo_read_filter *f, int64_t n) {
  const size_t window = f->avail != 0 ? f->avail : f->client_avail;
  if (n < 0 || static_cast<uint64_t>(n) > window) {
    kovo_set_error(&f->archive->archive, KOVO_ERRNO_PROGRAMMER,
                   "Invalid consume request of %jd bytes (%ju available)", static_cast<intmax_t>(n),
                   static_cast<uintmax_t>(window));
    f->fatal = 1;
    return KOVO_FATAL;
  }
  const size_t k = static_cast<size_t>(n);
  if (f->avail != 0) {
    f->next += k;
    f->avail -= k;
  } else {
    f->client_next += k;
    f->client_avail -= k;
  }
  return n;
}

int64_t detail::read_filter_skip(struct kovo_read_filter *f, int64_t n) {
  if (f->fatal) return -1;
  if (n < 0) {
    kovo_set_error(&f->archive->archive, KOVO_ERRNO_PROGRAMMER, "Invalid skip request of %jd bytes",
                   static_cast<intmax_t>(n));
    return KOVO_FATAL;
  }
  int64_t total = 0;
  int64_t rest = n;

  if (f->avail != 0) {
    const size_t k = static_cast<uint64_t>(rest) < f->avail ? static_cast<size_t>(rest) : f->avail;
    f->next += k;
    f->avail -= k;
    total += static_cast<int64_t>(k);
    rest -= static_cast<int64_t>(k);
  }
  if (rest > 0 && f->client_avail != 0) {
    const size_t k =
        static_cast<uint64_t>(rest) < f->client_avail ? static_cast<size_t>(rest) : f->client_avail;
    f->client_next += k;
    f->client_avail -= k;
    total += static_cast<int64_t>(k);
    rest -= static_cast<int64_t>(k);
  }
  if (rest == 0) return total;

  if (f->ops->skip != nullptr) {
    const int64_t got = f->ops->skip(f, rest);
    if (got < 0 || got > rest) {
      if (got > rest)
        kovo_set_error(&f->archive->archive, KOVO_ERRNO_PROGRAMMER, "Skipped %jd bytes when asked for %jd",
                       static_cast<intmax_t>(got), static_cast<intmax_t>(rest));
      clear_client_block(f);
      f->fatal = 1;
      return got < 0 ? got : KOVO_FATAL;
    }
    total += got;
    rest -= got;
    f->client_next = f->client_buff;
    f->client_avail = 0;
    f->client_total = 0;
  }

  while (rest > 0) {
    ssize_t got = 0;
    detail::read_filter_ahead(f, 1, &got);
    if (got < 0) return got;
    if (got == 0) return total;
    const int64_t k = got < rest ? got : rest;
    detail::read_filter_consume(f, k);
    total += k;
    rest -= k;
  }
  return total;
}

const void *detail::read_ahead(struct kovo_read *a, size_t min, ssize_t *avail) {
  return detail::read_filter_ahead(a->filter, min, avail);
}

int64_t detail::read_consume(struct kovo_read *a, int64_t n) {
  const int64_t r = detail::read_filter_consume(a->filter, n);
  if (r > 0) a->archive.file_position += r;
  return r;
}

int64_t detail::read_skip_lenient(struct kovo_read *a, int64_t n) {
  const int64_t r = detail::read_filter_skip(a->filter, n);
  if (r > 0) a->archive.file_position += r;
  return r;
}

int64_t detail::read_skip(struct kovo_read *a, int64_t n) {
  if (n < 0) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER, "Invalid skip request of %jd bytes",
                   static_cast<intmax_t>(n));
    return KOVO_FATAL;
  }
  const int64_t r = detail::read_skip_lenient(a, n);
  if (r == n) return r;
  // A failing filter has said why.
  if (r < 0 && a->filter->fatal) return KOVO_FATAL;
  kovo_set_error(&a->archive, KOVO_ERRNO_MISC, "Truncated input file (needed %jd bytes, only %jd available)",
                 static_cast<intmax_t>(n), static_cast<intmax_t>(r < 0 ? 0 : r));
  return KOVO_FATAL;
}

// ---- iteration ----

static int choose_format(struct kovo_read *a) {
  struct kovo_format_descriptor *best = nullptr;
  int best_bid = -1;
  for (auto &slot : a->formats) {
    if (slot.ops == nullptr) continue;
    a->format = &slot;
    const int bid = slot.ops->bid(a);
    if (bid == KOVO_FATAL) return KOVO_FATAL;
    if (best == nullptr || bid > best_bid) {
      best = &slot;
      best_bid = bid;
    }
  }
  if (best == nullptr) {
    kovo_set_error(&a->archive, KOVO_ERRNO_PROGRAMMER,
                   "No formats were registered; you must invoke at least one "
                   "kovo_read_support_format_XXX function in order to successfully read an archive.");
    return KOVO_FATAL;
  }
  // A read error while bidding is reported as itself, not as an unknown
  // format.
  if (best_bid < 1 && a->filter->fatal) return KOVO_FATAL;
  if (best_bid < 1) {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Unrecognized archive format");
    return KOVO_FATAL;
  }
  a->format = best;
  a->archive.format_family = best->ops->name;
  return KOVO_OK;
}

static size_t text_length(const char *p) { return p != nullptr ? std::strlen(p) : 0; }

// The limits a header alone can cross: entries, path and link lengths, the
// size the header gives, and metadata the entry carries (extended
// attributes; the formats count what they read to build the rest).
static int check_entry_limits(struct kovo_read *a, struct kovo_entry *entry) {
  int r = detail::read_check_limit(a, KOVO_LIMIT_ENTRIES, ++a->limit_entries);
  if (r == KOVO_OK && a->limits[KOVO_LIMIT_PATH_LENGTH] >= 0)
    r = detail::read_check_limit(a, KOVO_LIMIT_PATH_LENGTH,
                                 static_cast<int64_t>(text_length(kovo_entry_pathname(entry))));
  if (r == KOVO_OK && a->limits[KOVO_LIMIT_LINK_LENGTH] >= 0) {
    const size_t hard = text_length(kovo_entry_hardlink(entry));
    const size_t sym = text_length(kovo_entry_symlink(entry));
    r = detail::read_check_limit(a, KOVO_LIMIT_LINK_LENGTH, static_cast<int64_t>(hard > sym ? hard : sym));
  }
  if (r == KOVO_OK && kovo_entry_size_is_set(entry))
    r = detail::read_check_limit(a, KOVO_LIMIT_ENTRY_SIZE, kovo_entry_size(entry));
  if (r == KOVO_OK && a->limits[KOVO_LIMIT_METADATA] >= 0 && kovo_entry_xattr_reset(entry) > 0) {
    int64_t total = 0;
    const char *name = nullptr;
    const void *value = nullptr;
    size_t size = 0;
    while (kovo_entry_xattr_next(entry, &name, &value, &size) == KOVO_OK)
      total += static_cast<int64_t>(text_length(name) + size);
    r = detail::read_check_limit(a, KOVO_LIMIT_METADATA, total);
  }
  return r;
}

// The bytes of the source read so far, each counted once: a format that
// seeks (to a directory at the end, then back to the members) reads some
// twice. Through decompression the source is only read forward.
static int64_t source_bytes(struct kovo_read *a) {
  if (a->filter->upstream != nullptr)
    return std::atomic_ref<int64_t>(a->archive.raw_position).load(std::memory_order_relaxed);
  if (a->filter->position > a->limit_source_end) a->limit_source_end = a->filter->position;
  return a->limit_source_end;
}

int64_t detail::read_data_budget(const struct kovo_read *a, int64_t offset) {
  if (offset < 0) return 0;
  int64_t budget = INT64_MAX;
  if (const int64_t l = a->limits[KOVO_LIMIT_ENTRY_SIZE]; l >= 0) budget = l > offset ? l - offset : 0;
  if (const int64_t l = a->limits[KOVO_LIMIT_DATA_TOTAL]; l >= 0) {
    const int64_t left = l > a->limit_data_done ? l - a->limit_data_done - offset : 0;
    budget = std::min(budget, left > 0 ? left : int64_t{0});
  }
  return budget;
}

// The limits the entry data can cross as it is delivered.

int detail::read_account_data(struct kovo_read *a, int64_t offset, size_t size) {
  if (offset < 0 || size > static_cast<uint64_t>(INT64_MAX - offset)) return KOVO_OK;
  const int64_t end = offset + static_cast<int64_t>(size);
  if (end > a->limit_entry_end) a->limit_entry_end = end;
  a->limit_data_bytes += static_cast<int64_t>(size);
  int r = detail::read_check_limit(a, KOVO_LIMIT_ENTRY_SIZE, end);
  if (r == KOVO_OK && a->limits[KOVO_LIMIT_DATA_TOTAL] >= 0)
    r = detail::read_check_limit(a, KOVO_LIMIT_DATA_TOTAL,
                                 a->limit_data_done > INT64_MAX - a->limit_entry_end
                                     ? INT64_MAX
                                     : a->limit_data_done + a->limit_entry_end);
  // mtree delivers the contents of files on disk, not data decoded from
  // the archive.
  if (r == KOVO_OK && (a->archive.kovo_format & KOVO_FORMAT_BASE_MASK) != KOVO_FORMAT_MTREE)
    r = detail::read_check_expansion(a, a->limit_data_bytes, source_bytes(a));
  return r;
}

static int next_header(struct kovo_read *a, struct kovo_entry *entry) {
  struct kovo *const _a = &a->archive;
  ++a->archive.file_count;
  kovo_entry_clear(entry);
  kovo_clear_error(_a);

  if (a->format == nullptr) {
    if (choose_format(a) != KOVO_OK) {
      a->format = nullptr;
      a->archive.state = KOVO_STATE_FATAL;
      return KOVO_FATAL;
    }
  }

  if (a->archive.state == KOVO_STATE_DATA) {
    const int r = kovo_read_data_skip(_a);
    if (r != KOVO_OK) return r;
  }

  a->header_position = a->archive.file_position;
  int r = a->format->ops->read_header(a, entry);
  // A field the reader set but the entry could not store would go unnoticed.
  if ((r == KOVO_OK || r == KOVO_WARN) && detail::entry_ran_out_of_memory(entry))
    r = detail::out_of_memory(_a);
  if (r == KOVO_OK || r == KOVO_WARN) {
    const int rl = check_entry_limits(a, entry);
    if (rl != KOVO_OK) r = rl;
  }
  switch (r) {
  case KOVO_OK:
  case KOVO_WARN:
    a->archive.state = KOVO_STATE_DATA;
    break;
  case KOVO_EOF:
    // The end of the archive is no entry: only headers read count.
    --a->archive.file_count;
    a->archive.state = KOVO_STATE_EOF;
    break;
  case KOVO_FATAL:
    a->archive.state = KOVO_STATE_FATAL;
    break;
  default: // KOVO_RETRY, KOVO_FAILED: the next header may follow
    break;
  }
  a->read_data_output_offset = 0;
  a->read_data_offset = 0;
  a->read_data_remaining = 0;
  a->read_data_pending_status = KOVO_OK;
  a->limit_data_done += a->limit_entry_end;
  a->limit_entry_end = 0;
  // A message of this header comes after those of the files extracted
  // before it.
  if (r != KOVO_OK && r != KOVO_EOF) kovo_read_extract_sync(_a);
  return r;
}

int kovo_read_next_header2(struct kovo *_a, struct kovo_entry *entry) {
  // A disk reader walks a tree instead.
  if (_a != nullptr && _a->magic == KOVO_READ_DISK_MAGIC) return detail::read_disk_next_header(_a, entry);
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA, "kovo_read_next_header2");
  return next_header(as_read(_a), entry);
}

int kovo_read_next_header(struct kovo *_a, struct kovo_entry **entryp) {
  if (_a != nullptr && _a->magic == KOVO_READ_DISK_MAGIC) {
    *entryp = nullptr;
    struct kovo_read_disk *d = reinterpret_cast<struct kovo_read_disk *>(_a);
    if (d->entry == nullptr && (d->entry = kovo_entry_new()) == nullptr) return detail::out_of_memory(_a);
    const int r = detail::read_disk_next_header(_a, d->entry);
    *entryp = d->entry;
    return r;
  }
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_HEADER | KOVO_STATE_DATA, "kovo_read_next_header");
  *entryp = nullptr;
  struct kovo_read *a = as_read(_a);
  const int r = next_header(a, a->entry);
  *entryp = a->entry;
  return r;
}

int64_t kovo_read_header_position(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_header_position");
  return as_read(_a)->header_position;
}

int kovo_read_data_block(struct kovo *_a, const void **buff, size_t *size, int64_t *offset) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_DATA, "kovo_read_data_block");
  struct kovo_read *a = as_read(_a);
  if (a->format->ops->read_data == nullptr) {
    kovo_set_error(_a, KOVO_ERRNO_PROGRAMMER,
                   "Internal error: No format_read_data_block function registered");
    return KOVO_FATAL;
  }
  const int r = a->format->ops->read_data(a, buff, size, offset);
  if (r == KOVO_OK && detail::read_account_data(a, *offset, *size) != KOVO_OK) {
    a->archive.state = KOVO_STATE_FATAL;
    return KOVO_FATAL;
  }
  return r;
}

ssize_t kovo_read_data(struct kovo *_a, void *buff, size_t s) {
  if (_a != nullptr && _a->magic == KOVO_READ_DISK_MAGIC) return detail::read_disk_data(_a, buff, s);
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_DATA, "kovo_read_data");
  struct kovo_read *a = as_read(_a);
  if (s > static_cast<size_t>(SSIZE_MAX)) s = static_cast<size_t>(SSIZE_MAX);
  char *dest = static_cast<char *>(buff);
  size_t delivered = 0;
  if (const int pending = a->read_data_pending_status; pending != KOVO_OK) {
    a->read_data_pending_status = KOVO_OK;
    return pending;
  }
  while (s > 0) {
    // A new block is fetched only once the hole before the current one has
    // been delivered: an empty block that marks a trailing hole must not be
    // dropped before its zeros are out.
    if (a->read_data_remaining == 0 && a->read_data_offset <= a->read_data_output_offset) {
      const void *block = nullptr;
      size_t size = 0;
      int64_t offset = 0;
      const int r = kovo_read_data_block(_a, &block, &size, &offset);
      if (r == KOVO_EOF) return static_cast<ssize_t>(delivered);
      // A warning at the end of the data (a checksum that does not match)
      // must not take the bytes already delivered with it.
      if (r == KOVO_WARN && delivered > 0) {
        a->read_data_pending_status = r;
        return static_cast<ssize_t>(delivered);
      }
      if (r < 0) return r;
      // Offsets come from archive data (sparse maps): a block must end
      // within 0..INT64_MAX. Negative offsets are out of order below.
      if (offset >= 0 && size > static_cast<uint64_t>(INT64_MAX - offset)) {
        kovo_set_error(_a, KOVO_ERRNO_FILE_FORMAT, "Data block at offset %jd of %ju bytes is out of range",
                       static_cast<intmax_t>(offset), static_cast<uintmax_t>(size));
        a->read_data_remaining = 0;
        return KOVO_FAILED;
      }
      a->read_data_block = static_cast<const char *>(block);
      a->read_data_remaining = size;
      a->read_data_offset = offset;
    }
    if (a->read_data_offset < a->read_data_output_offset) {
      // Retrying would meet the same block again: the entry's data is
      // broken, so the block is dropped and the read fails.
      kovo_set_error(_a, KOVO_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
      a->read_data_remaining = 0;
      return KOVO_FAILED;
    }
    // Zero-fill the hole before the block.
    const uint64_t gap = static_cast<uint64_t>(a->read_data_offset - a->read_data_output_offset);
    const size_t zeros = gap < s ? static_cast<size_t>(gap) : s;
    if (zeros != 0) {
      std::memset(dest, 0, zeros);
      dest += zeros;
      a->read_data_output_offset += static_cast<int64_t>(zeros);
      delivered += zeros;
      s -= zeros;
    }
    if (s > 0) {
      const size_t len = s < a->read_data_remaining ? s : a->read_data_remaining;
      if (len != 0) std::memcpy(dest, a->read_data_block, len);
      a->read_data_block += len;
      a->read_data_offset += static_cast<int64_t>(len);
      a->read_data_output_offset += static_cast<int64_t>(len);
      dest += len;
      delivered += len;
      a->read_data_remaining -= len;
      s -= len;
    }
  }
  return static_cast<ssize_t>(delivered);
}

int kovo_read_data_skip(struct kovo *_a) {
  if (_a != nullptr && _a->magic == KOVO_READ_DISK_MAGIC) return KOVO_OK; // the next header moves on
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_DATA, "kovo_read_data_skip");
  struct kovo_read *a = as_read(_a);
  int r;
  if (a->format->ops->read_data_skip != nullptr) {
    r = a->format->ops->read_data_skip(a);
  } else {
    const void *buff = nullptr;
    size_t size = 0;
    int64_t offset = 0;
    // Straight from the format: data skipped is not delivered, and does
    // not spend the data budgets.
    r = KOVO_EOF;
    if (a->format->ops->read_data != nullptr)
      while ((r = a->format->ops->read_data(a, &buff, &size, &offset)) == KOVO_OK) {}
  }
  if (r == KOVO_EOF) r = KOVO_OK;
  a->archive.state = KOVO_STATE_HEADER;
  if (r != KOVO_OK) kovo_read_extract_sync(_a);
  return r;
}

// ---- close and finish ----

static int kovo_read_close_impl(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_close");
  struct kovo_read *a = as_read(_a);
  kovo_clear_error(_a);
  a->archive.state = KOVO_STATE_CLOSED;
  int r = KOVO_OK;
  if (a->cleanup_kovo_extract != nullptr) {
    r = detail::combine_status(r, a->cleanup_kovo_extract(a));
    a->cleanup_kovo_extract = nullptr;
  }
  r = detail::combine_status(r, release_chain(a));
  for (auto &b : a->bidders) {
    if (b.ops != nullptr && b.ops->free != nullptr) {
      r = detail::combine_status(r, b.ops->free(&b));
      // Released once: the slot is empty from now on.
      b.ops = nullptr;
      b.data = nullptr;
    }
  }
  return r;
}

static int kovo_read_finish_impl(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_ANY, "kovo_read_finish");
  struct kovo_read *a = as_read(_a);
  int r = KOVO_OK;
  if (a->archive.state != KOVO_STATE_CLOSED) r = kovo_read_close_impl(_a);
  for (auto &slot : a->formats) {
    a->format = &slot;
    if (slot.ops != nullptr && slot.ops->cleanup != nullptr) slot.ops->cleanup(a);
  }
  a->format = nullptr;
  a->archive.error = nullptr;
  kovo_entry_free(a->entry);
  detail::read_wipe_passphrases(a);
  a->archive.magic = 0;
  delete a;
  return r;
}
