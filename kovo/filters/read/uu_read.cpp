// uudecode read filter: files carried as text, in the classic uuencode form
// ("begin 644 name", lines that start with a length character, a line of
// count 0, "end") or the base64 form ("begin-base64 644 name", base64
// lines, "===="). Other text may surround them, such as mail headers; it is
// passed over, and several encoded files in a row decode to their
// concatenation. The name and mode on the "begin" line are not used.
//
// Lines end at LF, CRLF or a lone CR. Anything but printable ASCII and the
// line ends is refused once reading has started, even between files.
//
// Look-ahead is bounded: the bid scans at most 64 KiB for a "begin" line,
// and no line may be longer than 64 KiB. Lines that span the upstream's
// blocks are gathered by the upstream's own look-ahead window. An
// over-long line of text between encoded files is passed over; one inside
// an encoded file is refused.
//
// At the end of the input a last line without terminator is still decoded,
// so that a final "end" or data line missing its newline is not lost. Input
// that ends inside an encoded file ends the data without an error.

#include "kovo.h"
#include "core/core.h"
#include "read/read_private.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr size_t kOutBlockSize = 64 * 1024;
// The longest line read, its terminator not counted.
constexpr size_t kMaxLine = 64 * 1024;
// The most input the bid looks at.
constexpr size_t kMaxBidScan = 64 * 1024;
// How much further each step of a line search looks.
constexpr size_t kScanStep = 160;
// The largest byte count a uuencoded line may start with to be bid on;
// writers put 45 bytes on a full line.
constexpr int kMaxBidLineCount = 45;
constexpr int kBonusFirstLine = 20;

enum state_t { ST_FIND_HEAD, ST_READ_UU, ST_UUEND, ST_READ_BASE64 };

struct uudecode {
  std::unique_ptr<unsigned char[]> out_buff;
  int state = ST_FIND_HEAD;
  // Passing over an over-long line of text between encoded files.
  bool skipping = false;
};

// Character classes.
constexpr bool is_text(unsigned char c) { return (c >= 0x20 && c <= 0x7e) || c == '\n' || c == '\r'; }
constexpr bool is_uu(unsigned char c) { return c >= 0x20 && c <= 0x60; }
constexpr int uu_value(unsigned char c) { return (c - 0x20) & 0x3f; }

constexpr std::array<signed char, 256> make_base64() {
  std::array<signed char, 256> t{};
  for (auto &v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<signed char>(i);
    t['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = 0;
  return t;
}
constexpr std::array<signed char, 256> kBase64 = make_base64();
constexpr bool is_base64(unsigned char c) { return kBase64[c] >= 0; }
constexpr int base64_value(unsigned char c) { return kBase64[c]; }

constexpr bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// A search for the end of the line that starts at `start`. The scan goes
// on from `pos` when the window grows, so a long line is looked at once.
struct line_scan {
  size_t start;
  size_t pos;
  bool text = true;
  size_t len = 0;  // characters before the terminator, once found
  size_t term = 0; // terminator length: 2 for CRLF, 1 for LF or a lone CR
};

// Scans p[sc.pos, avail). True when the line's end is found. A CR as the
// very last byte may be the first half of CRLF, so it ends a line only at
// the end of the input.
bool scan_line(const unsigned char *p, size_t avail, bool at_end, line_scan &sc) {
  for (; sc.pos < avail; ++sc.pos) {
    const unsigned char c = p[sc.pos];
    if (c == '\n') {
      sc.len = sc.pos - sc.start;
      sc.term = 1;
      return true;
    }
    if (c == '\r') {
      if (sc.pos + 1 < avail) {
        sc.len = sc.pos - sc.start;
        sc.term = p[sc.pos + 1] == '\n' ? 2 : 1;
        return true;
      }
      if (at_end) {
        sc.len = sc.pos - sc.start;
        sc.term = 1;
        return true;
      }
      return false;
    }
    if (!is_text(c)) sc.text = false;
  }
  return false;
}

enum class header_kind { none, uu, base64 };

header_kind header_of(const unsigned char *l, size_t len) {
  if (len >= 11 && std::memcmp(l, "begin ", 6) == 0 && is_octal(l[6]) && is_octal(l[7]) && is_octal(l[8]) &&
      l[9] == ' ')
    return header_kind::uu;
  if (len >= 18 && std::memcmp(l, "begin-base64 ", 13) == 0 && is_octal(l[13]) && is_octal(l[14]) &&
      is_octal(l[15]) && l[16] == ' ')
    return header_kind::base64;
  return header_kind::none;
}

} // namespace

static int uudecode_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *);
static int uudecode_init(struct kovo_read_filter *);
static ssize_t uudecode_read(struct kovo_read_filter *, const void **);
static int uudecode_close(struct kovo_read_filter *);

static constexpr kovo_read_filter_ops uu_filter_ops = {.read = uudecode_read, .close = uudecode_close};

static constexpr kovo_read_bidder_ops uu_bidder_ops = {
    .bid = uudecode_bid,
    .init = uudecode_init,
};

int kovo_read_support_compression_uu(struct kovo *_a) {
  detail::check_magic(_a, KOVO_READ_MAGIC, KOVO_STATE_NEW, "kovo_read_support_compression_uu");
  struct kovo_read *a = reinterpret_cast<struct kovo_read *>(_a);
  kovo_clear_error(_a);
  return detail::read_register_bidder(a, uu_bidder_ops, nullptr);
}

// ---- bid ----

// The bid's view of the upstream: a window from the start of the data that
// grows on demand, never past kMaxBidScan (plus a few bytes to see what
// follows a line).
namespace {
struct bid_window {
  struct kovo_read_filter *up;
  const unsigned char *p = nullptr;
  size_t avail = 0;
  bool at_end = false;

  // Makes at least `n` bytes visible if the input has them. False when it
  // has not (at_end is then set) or the look-ahead failed.
  bool need(size_t n) {
    if (n <= avail) return true;
    if (at_end) return false;
    ssize_t got = 0;
    const void *np = detail::read_filter_ahead(up, n, &got);
    if (np == nullptr) {
      if (got < 0) return false;
      // Take what remains, once, and stop extending.
      at_end = true;
      np = detail::read_filter_ahead(up, 1, &got);
      if (np == nullptr || got <= 0) return false;
    }
    p = static_cast<const unsigned char *>(np);
    avail = static_cast<size_t>(got);
    return n <= avail;
  }

  // Finds the line starting at `start`; false when it is not complete
  // within the scan limit (or no byte is there at all).
  bool line(size_t start, line_scan &sc) {
    sc = line_scan{start, start};
    for (;;) {
      // Only the first kMaxBidScan bytes count, however many are at hand,
      // so that the bid does not depend on the upstream's block size.
      const size_t limit = avail < kMaxBidScan ? avail : kMaxBidScan;
      if (scan_line(p, limit, at_end && limit == avail, sc)) return true;
      if (at_end && limit == avail) {
        sc.len = avail - start;
        sc.term = 0;
        return avail > start;
      }
      if (avail >= kMaxBidScan) return false;
      size_t want = avail + kScanStep;
      if (want > kMaxBidScan) want = kMaxBidScan;
      need(want);
      if (!at_end && avail < want) return false; // the look-ahead failed
    }
  }
};
} // namespace

static int uudecode_bid(struct kovo_read_filter_bidder *, struct kovo_read_filter *upstream) {
  bid_window w{upstream};
  if (!w.need(1)) return 0;
  int bonus = kBonusFirstLine;
  size_t off = 0;
  line_scan sc{0, 0};
  header_kind kind = header_kind::none;
  for (;;) {
    if (!w.line(off, sc) || !sc.text || sc.term == 0) return 0;
    kind = header_of(w.p + off, sc.len);
    off += sc.len + sc.term;
    if (kind != header_kind::none) break;
    bonus = 0;
  }
  if (!w.need(off + 1)) return 0;
  if (!w.line(off, sc) || !sc.text || sc.term == 0) return 0;
  const unsigned char *l = w.p + off;
  const size_t len = sc.len;
  const size_t next = off + sc.len + sc.term;

  if (kind == header_kind::uu) {
    if (len == 0 || !is_uu(l[0])) return 0;
    int n = uu_value(l[0]);
    if (n > kMaxBidLineCount) return 0;
    size_t i = 1;
    while (n > 0) {
      // A group of up to 3 bytes takes 2, 3 or 4 characters.
      if (i + 2 > len || !is_uu(l[i]) || !is_uu(l[i + 1])) return 0;
      i += 2;
      if (n > 1) {
        if (i >= len || !is_uu(l[i])) return 0;
        ++i;
      }
      if (n > 2) {
        if (i >= len || !is_uu(l[i])) return 0;
        ++i;
      }
      n -= n < 3 ? n : 3;
    }
    // Some writers add a checksum or padding character.
    if (len - i == 1 && (is_uu(l[i]) || (l[i] >= 'a' && l[i] <= 'z'))) ++i;
    if (!w.need(next + 1) || !is_uu(w.p[next])) return 0;
    return 30 + bonus;
  }

  for (size_t i = 0; i < len; ++i)
    if (!is_base64(l[i])) return 0;
  if (w.need(next + 5) && std::memcmp(w.p + next, "====\n", 5) == 0) return 40 + bonus;
  if (w.need(next + 6) && std::memcmp(w.p + next, "====\r\n", 6) == 0) return 40 + bonus;
  if (w.need(next + 1) && is_base64(w.p[next])) return 30 + bonus;
  return 0;
}

// ---- init ----

static int uudecode_init(struct kovo_read_filter *self) {
  auto *uu = new (std::nothrow) uudecode;
  if (uu != nullptr) uu->out_buff.reset(new (std::nothrow) unsigned char[kOutBlockSize]);
  if (uu == nullptr || uu->out_buff == nullptr) {
    delete uu;
    kovo_set_error(&self->archive->archive, ENOMEM, "Can't allocate data for uudecode");
    return KOVO_FATAL;
  }
  self->code = KOVO_COMPRESSION_UU;
  self->name = "uu";
  self->ops = &uu_filter_ops;
  self->data = uu;
  return KOVO_OK;
}

// ---- read ----

static int bad_data(struct kovo_read_filter *self) {
  kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC, "Insufficient compressed data");
  return KOVO_FATAL;
}

// Decodes one line (terminator excluded) by the current state, appending to
// out. The caller guarantees room for 3 bytes per 4 characters. False when
// the line does not fit the state; nothing is changed then.
static bool decode_line(struct kovo_read_filter *self, const unsigned char *l, size_t len, unsigned char *out,
                        size_t *produced) {
  auto *uu = static_cast<struct uudecode *>(self->data);
  unsigned char *o = out + *produced;
  switch (uu->state) {
  case ST_FIND_HEAD: {
    const header_kind k = header_of(l, len);
    if (k == header_kind::uu) uu->state = ST_READ_UU;
    if (k == header_kind::base64) uu->state = ST_READ_BASE64;
    return true;
  }
  case ST_READ_UU: {
    if (len == 0 || !is_uu(l[0])) return false;
    size_t n = static_cast<size_t>(uu_value(l[0]));
    if (n > len - 1) return false;
    if (n == 0) {
      uu->state = ST_UUEND;
      return true;
    }
    size_t i = 1;
    while (n > 0) {
      const size_t take = n < 3 ? n : 3;
      // 3 bytes need 4 characters, 2 need 3, 1 needs 2.
      const size_t chars = take + 1;
      if (i + chars > len) return false;
      for (size_t k = 0; k < chars; ++k)
        if (!is_uu(l[i + k])) return false;
      const int a = uu_value(l[i]);
      const int b = uu_value(l[i + 1]);
      const int c = chars > 2 ? uu_value(l[i + 2]) : 0;
      const int d = chars > 3 ? uu_value(l[i + 3]) : 0;
      *o++ = static_cast<unsigned char>(a << 2 | b >> 4);
      if (take > 1) *o++ = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
      if (take > 2) *o++ = static_cast<unsigned char>((c & 0x03) << 6 | d);
      n -= take;
      i += 4;
    }
    // Characters after the last group (padding, a checksum) are ignored.
    break;
  }
  case ST_UUEND:
    if (len == 3 && std::memcmp(l, "end", 3) == 0) {
      uu->state = ST_FIND_HEAD;
      break;
    }
    return false;
  case ST_READ_BASE64: {
    if (len >= 3 && std::memcmp(l, "===", 3) == 0) {
      uu->state = ST_FIND_HEAD;
      break;
    }
    // Groups of four characters; "=" pads only the last group of the
    // data ("xx==" or "xxx="), and only "=" may follow it on its line.
    // Any other character is damage: decoding past it would shift every
    // later byte.
    size_t i = 0;
    while (len - i >= 4) {
      const unsigned char a = l[i], b = l[i + 1], c = l[i + 2], d = l[i + 3];
      if (a == '=' || b == '=' || !is_base64(a) || !is_base64(b) || !is_base64(c) || !is_base64(d) ||
          (c == '=' && d != '='))
        return false;
      const int va = base64_value(a), vb = base64_value(b);
      *o++ = static_cast<unsigned char>(va << 2 | vb >> 4);
      i += 4;
      if (c == '=') break;
      const int vc = base64_value(c);
      *o++ = static_cast<unsigned char>((vb & 0x0f) << 4 | vc >> 2);
      if (d == '=') break;
      *o++ = static_cast<unsigned char>((vc & 0x03) << 6 | base64_value(d));
    }
    for (; i < len; ++i)
      if (l[i] != '=') return false;
    break;
  }
  }
  *produced = static_cast<size_t>(o - out);
  return true;
}

static int line_too_long(struct kovo_read_filter *self) {
  kovo_set_error(&self->archive->archive, KOVO_ERRNO_MISC,
                 "Insufficient compressed data: line longer than %d bytes", static_cast<int>(kMaxLine));
  return KOVO_FATAL;
}

// Passes over text up to and including the next line end, while an
// over-long line is being skipped. False on a byte that is not text.
static bool skip_text(struct kovo_read_filter *self, const unsigned char *p, size_t avail) {
  auto *uu = static_cast<struct uudecode *>(self->data);
  size_t i = 0;
  for (; i < avail; ++i) {
    const unsigned char c = p[i];
    if (c == '\n' || c == '\r') {
      // A CRLF split here leaves its LF as an empty line, which is ignored
      // as any text between files is.
      uu->skipping = false;
      ++i;
      break;
    }
    if (!is_text(c)) return false;
  }
  detail::read_filter_consume(self->upstream, static_cast<int64_t>(i));
  return true;
}

static ssize_t uudecode_read(struct kovo_read_filter *self, const void **buff) {
  auto *uu = static_cast<struct uudecode *>(self->data);
  struct kovo_read_filter *up = self->upstream;
  size_t produced = 0;

  for (;;) {
    ssize_t got = 0;
    const void *np = detail::read_filter_ahead(up, 1, &got);
    if (np == nullptr) {
      if (got < 0) return KOVO_FATAL;
      break; // end of input
    }
    const unsigned char *p = static_cast<const unsigned char *>(np);
    size_t avail = static_cast<size_t>(got);
    // A bad line fails only a call that has decoded nothing yet: what the
    // lines before it decoded to is handed out first and the next call
    // meets the bad line again. Otherwise how much of a damaged file came
    // through would depend on how the upstream happens to cut its blocks
    // (with one large block, nothing at all).
    if (uu->skipping) {
      if (!skip_text(self, p, avail)) {
        if (produced > 0) break;
        return bad_data(self);
      }
      continue;
    }

    line_scan sc{0, 0};
    bool at_end = false;
    bool wait_for_more = false;
    while (!scan_line(p, avail, at_end, sc)) {
      if (at_end) {
        // A last line without terminator: decoded if it is whole, dropped
        // if the input was cut inside it.
        sc.len = avail;
        sc.term = 0;
        break;
      }
      if (avail > kMaxLine) {
        if ((uu->state != ST_FIND_HEAD || !sc.text) && produced > 0) {
          wait_for_more = true;
          break;
        }
        if (uu->state != ST_FIND_HEAD) return line_too_long(self);
        if (!sc.text) return bad_data(self);
        uu->skipping = true;
        detail::read_filter_consume(up, static_cast<int64_t>(avail));
        break;
      }
      if (produced > 0) {
        // Hand out what is decoded; the line is finished by the next call.
        wait_for_more = true;
        break;
      }
      np = detail::read_filter_ahead(up, avail + kScanStep, &got);
      if (np == nullptr) {
        if (got < 0) return KOVO_FATAL;
        at_end = true;
        np = detail::read_filter_ahead(up, 1, &got);
        if (np == nullptr || got <= 0) return KOVO_FATAL;
      }
      p = static_cast<const unsigned char *>(np);
      avail = static_cast<size_t>(got);
    }
    if (wait_for_more) break;
    if (uu->skipping) continue;
    if ((!sc.text || (sc.len > kMaxLine && uu->state != ST_FIND_HEAD)) && produced > 0) break;
    if (!sc.text) return bad_data(self);
    if (sc.len > kMaxLine) {
      if (uu->state != ST_FIND_HEAD) return line_too_long(self);
      detail::read_filter_consume(up, static_cast<int64_t>(sc.len + sc.term));
      continue;
    }
    // A line yields at most 3 bytes per 4 characters, so twice its length
    // always covers it; a line that might not fit waits for the next call.
    // With nothing produced yet every line fits (kMaxLine is less than the
    // block), so a read never returns 0 bytes while input remains.
    if (produced > 0 && produced + 2 * sc.len > kOutBlockSize) break;
    if (!decode_line(self, p, sc.len, uu->out_buff.get(), &produced) && sc.term != 0) {
      if (produced > 0) break;
      return bad_data(self);
    }
    detail::read_filter_consume(up, static_cast<int64_t>(sc.len + sc.term));
    if (sc.term == 0) break; // that was the last line of the input
  }
  *buff = produced == 0 ? nullptr : uu->out_buff.get();
  return static_cast<ssize_t>(produced);
}

static int uudecode_close(struct kovo_read_filter *self) {
  auto *uu = static_cast<struct uudecode *>(self->data);
  if (uu == nullptr) return KOVO_OK;
  delete uu;
  self->data = nullptr;
  return KOVO_OK;
}
