// Version queries, the handle accessors and error record, running out of
// memory as an error, and the option-string parser that readers and
// writers share.
#include "core/core_pool.h"
#include "core/core.h"
#include "core/core_raii.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/acl.h>
#include <unistd.h>

int kovo_version_number(void) { return KOVO_VERSION_NUMBER; }
const char *kovo_version_string(void) { return KOVO_VERSION_STRING; }
int kovo_version_stamp(void) { return kovo_version_number(); }
const char *kovo_version(void) { return kovo_version_string(); }
int kovo_api_version(void) { return KOVO_API_VERSION; }
int kovo_api_feature(void) { return KOVO_API_FEATURE; }

// ---- accessors ----

int kovo_errno(struct kovo *a) { return a->kovo_error_number; }

const char *kovo_error_string(struct kovo *a) {
  if (a->error == nullptr || a->error[0] == '\0') return "(Empty error message)";
  return a->error;
}

int kovo_file_count(struct kovo *a) { return a->file_count; }
int kovo_format(struct kovo *a) { return a->kovo_format; }
const char *kovo_format_name(struct kovo *a) {
  if (a->kovo_format_name != nullptr) return a->kovo_format_name;
  return a->format_family != nullptr ? a->format_family : "";
}
int kovo_compression(struct kovo *a) { return a->compression_code; }
const char *kovo_compression_name(struct kovo *a) { return a->compression_name; }
// A decoding thread may be counting client bytes at the same time.
int64_t kovo_position_compressed(struct kovo *a) {
  return std::atomic_ref<int64_t>(a->raw_position).load(std::memory_order_relaxed);
}
int64_t kovo_position_uncompressed(struct kovo *a) { return a->file_position; }

// ---- error record ----

void kovo_clear_error(struct kovo *a) {
  detail::string_empty(&a->error_string);
  a->error = nullptr;
}

void kovo_set_error(struct kovo *a, int error_number, const char *fmt, ...) {
  // A decoding thread keeps its errors to itself until the reader reaches
  // the read that failed.
  if (kovo_error_sink *sink = detail::error_sink; sink != nullptr) {
    sink->number = error_number;
    sink->set = true;
    if (fmt != nullptr) {
      va_list ap;
      va_start(ap, fmt);
      detail::string_vsprintf(&sink->message, fmt, ap);
      va_end(ap);
    }
    return;
  }
  a->kovo_error_number = error_number;
  if (fmt == nullptr) {
    a->error = nullptr;
    return;
  }
  // Appends: two messages set without a clear in between run together.
  va_list ap;
  va_start(ap, fmt);
  detail::string_vsprintf(&a->error_string, fmt, ap);
  va_end(ap);
  if (!a->error_string.ok() || a->error_string.s == nullptr) {
    // No room for the message: the handle still tells what happened.
    a->kovo_error_number = ENOMEM;
    a->error = "Out of memory";
    return;
  }
  a->error = a->error_string.s;
}

const char *detail::system_reason(int code, char *buf, size_t size) {
  // The GNU strerror_r: thread-safe, and the text may be a constant.
  return code > 0 ? strerror_r(code, buf, size) : nullptr;
}

void detail::set_system_error(struct kovo *a, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  struct kovo_string text {};
  detail::string_vsprintf(&text, fmt, ap);
  va_end(ap);
  char buf[128];
  const char *const reason = detail::system_reason(code, buf, sizeof buf);
  if (!text.ok() || text.s == nullptr) {
    detail::string_free(&text);
    detail::out_of_memory(a);
    return;
  }
  if (reason != nullptr)
    kovo_set_error(a, code, "%s: %s", text.s, reason);
  else
    kovo_set_error(a, code, "%s", text.s);
  detail::string_free(&text);
}

int detail::out_of_memory(struct kovo *a) {
  kovo_set_error(a, ENOMEM, "Out of memory");
  return KOVO_FATAL;
}

void detail::acl_free_fn::operator()(void *p) const noexcept {
  if (p != nullptr) acl_free(p);
}

void kovo_copy_error(struct kovo *dest, struct kovo *src) {
  dest->kovo_error_number = src->kovo_error_number;
  if (src->error != nullptr && src->error != src->error_string.s) {
    // A constant text (the message of a handle that ran out of memory).
    dest->error = src->error;
    return;
  }
  detail::string_copy(&dest->error_string, &src->error_string);
  // Copying an empty string leaves the old bytes behind unterminated, so
  // only point at the copy when the source really had a message.
  const bool has_message = src->error != nullptr && src->error_string.length > 0;
  dest->error = has_message ? dest->error_string.s : nullptr;
  if (has_message && !dest->error_string.ok()) {
    dest->kovo_error_number = ENOMEM;
    dest->error = "Out of memory";
  }
}

// ---- fatal exit ----

void detail::errmsg(const char *m) {
  size_t s = std::strlen(m);
  while (s > 0) {
    const ssize_t written = ::write(2, m, s);
    if (written <= 0) return;
    m += written;
    s -= static_cast<size_t>(written);
  }
}

// ---- option strings ----

static constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
static constexpr bool is_name_char(char c) { return is_lower(c) || (c >= '0' && c <= '9') || c == '-'; }

int detail::parse_options(const char *p, const char *fn, size_t keysize, char *key, size_t valsize,
                          char *val) {
  enum class St { entry, module_or_key, key_after_module, value };
  // A plain key stores "1" and every key needs its terminator.
  if (keysize < 2 || valsize < 2) return -1;
  const char *const start = p;
  St st = St::entry;
  size_t klen = 0, vlen = 0;
  bool negated = false, applies = true;
  // A module name may start with a digit ("7zip"); a key may not.
  bool digit_first = false;

  auto finish = [&]() {
    key[klen] = '\0';
    val[vlen] = '\0';
    return static_cast<int>(p - start);
  };
  auto plain_value = [&]() {
    if (!negated) {
      val[0] = '1';
      vlen = 1;
    }
  };

  for (;;) {
    if (st == St::entry) {
      klen = vlen = 0;
      negated = false;
      applies = true;
      digit_first = false;
      st = St::module_or_key;
      continue;
    }
    const char c = *p;
    if (st == St::value) {
      if (c == '\0') {
        if (vlen == 0) return -1;
        return applies ? finish() : 0;
      }
      p++;
      if (c == ',') {
        if (vlen == 0) return -1;
        if (applies) return finish();
        st = St::entry;
      } else if (c != ' ') {
        if (vlen >= valsize - 1) return -1;
        val[vlen++] = c;
      }
      continue;
    }
    // module_or_key or key_after_module
    if (c == '\0') {
      if (klen == 0) return 0;
      if (digit_first) return -1;
      plain_value();
      return applies ? finish() : 0;
    }
    p++;
    if (is_name_char(c)) {
      if (klen == 0 && !is_lower(c)) {
        if (st != St::module_or_key || c == '-') return -1;
        digit_first = true;
      }
      if (klen >= keysize - 1) return -1;
      key[klen++] = c;
    } else if (c == '!') {
      if (klen != 0) return -1;
      negated = true;
    } else if (c == ',') {
      if (klen == 0 || digit_first) return -1;
      plain_value();
      if (applies) return finish();
      st = St::entry;
    } else if (c == ':') {
      if (st == St::key_after_module || klen == 0 || negated) return -1;
      if (fn == nullptr || std::strlen(fn) != klen || std::memcmp(key, fn, klen) != 0) applies = false;
      klen = 0;
      digit_first = false;
      st = St::key_after_module;
    } else if (c == '=') {
      if (klen == 0 || negated || digit_first) return -1;
      st = St::value;
    } else if (c != ' ') {
      return -1;
    }
  }
}

bool detail::parse_size(const char *value, uint64_t *out) {
  if (value == nullptr || *value < '0' || *value > '9') return false;
  constexpr uint64_t kMax = uint64_t{1} << 62;
  uint64_t v = 0;
  const char *p = value;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > kMax) return false;
  }
  int shift = 0;
  switch (*p) {
  case 'K':
  case 'k':
    shift = 10;
    break;
  case 'M':
  case 'm':
    shift = 20;
    break;
  case 'G':
  case 'g':
    shift = 30;
    break;
  case 'T':
  case 't':
    shift = 40;
    break;
  default:
    break;
  }
  if (shift != 0) ++p;
  if (*p != '\0' || v > (kMax >> shift)) return false;
  *out = v << shift;
  return true;
}
