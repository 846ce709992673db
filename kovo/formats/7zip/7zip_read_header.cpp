// 7z header parsing: streams info (pack info, folders with their coders and
// bind pairs, unpack sizes and CRCs, substreams) and files info (names,
// empty-stream, empty-file and anti bits, times, attributes). Every count
// is checked against the bytes left before anything is allocated for it,
// so a header can never ask for more memory than a small multiple of its
// own size.

#include "formats/7zip/7zip_layout.h"
#include "formats/7zip/7zip_read_private.h"

#include "core/core_endian.h"

#include <cstring>

namespace {

namespace lay = detail::sevenzip_layout;
using namespace detail::sevenzip;

// A bounded reader over header bytes, where p never passes end. The budget is held by pointer, so
// the sub-cursors parse_files makes for single properties draw on the same allowance as their
// parent. The read methods return false when bytes run out and set no error themselves; the caller
// does that, usually through NEED.
struct cursor {
  struct kovo_read *a;
  const unsigned char *p;
  const unsigned char *end;
  uint64_t *budget; // bytes the parsed header may still take in memory

  // The cast relies on p <= end, so code that moves p directly must check left() first.
  size_t left() const { return static_cast<size_t>(end - p); }

  // Returns KOVO_FATAL so that a caller can record the error and leave in one statement.
  int truncated() const {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Truncated 7z header");
    return KOVO_FATAL;
  }
  int invalid(const char *what) const {
    kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "Invalid 7z header: %s", what);
    return KOVO_FATAL;
  }
  // Takes `bytes` from the budget, or fails with a message.
  bool spend(uint64_t bytes) {
    if (bytes > *budget) {
      // The reader's memory limit, when it is the bound, says so.
      if (detail::read_check_limit(a, KOVO_LIMIT_MEMORY, INT64_MAX) == KOVO_OK)
        kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT,
                       "7z header needs more memory than 7zip:memlimit allows");
      return false;
    }
    *budget -= bytes;
    // Nothing is ever given back, so the budget bounds the sum of all charges, including those for
    // temporary arrays.
    return true;
  }
  bool byte(unsigned char *v) {
    if (p >= end) return false;
    *v = *p++;
    return true;
  }
  // The format's numbers: the leading one bits of the first byte count the
  // little-endian bytes that follow; the first byte's remaining bits are
  // the top ones.
  bool number(uint64_t *v) {
    // For example, 81 02: the top bit of 81 is set, so 02 becomes the low byte; the next bit is
    // clear, so the remaining bits of 81, value 1, go above it, giving 0x102 = 258. A first byte
    // of ff has no bits left for the value and is followed by eight bytes.
    unsigned char first = 0;
    if (!byte(&first)) return false;
    uint64_t value = 0;
    unsigned mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        // mask - 1 keeps just the bits below the clear marker bit. For fe the mask is down to 1
        // here, so nothing is added to the seven bytes already read.
        const uint64_t high = first & (mask - 1);
        *v = value | (high << (8 * i));
        return true;
      }
      unsigned char b = 0;
      if (!byte(&b)) return false;
      value |= static_cast<uint64_t>(b) << (8 * i);
      mask >>= 1;
    }
    *v = value;
    return true;
  }
  bool u32(uint32_t *v) {
    if (left() < 4) return false;
    *v = detail::le32dec(p);
    p += 4;
    return true;
  }
  bool u64(uint64_t *v) {
    if (left() < 8) return false;
    *v = detail::le64dec(p);
    p += 8;
    return true;
  }
};

// Charges the budget before an allocation. It returns from the enclosing function and expects a
// cursor named c there; spend has already set the error.
#define SPEND(bytes)                        \
  do {                                      \
    if (!c.spend(bytes)) return KOVO_FATAL; \
  } while (0)

// Turns a failed read into the truncated error. Like SPEND it uses the local c and returns, so it
// only fits functions that return a status code.
#define NEED(x)                     \
  do {                              \
    if (!(x)) return c.truncated(); \
  } while (0)

int no_memory(struct kovo_read *a) { return detail::out_of_memory(&a->archive); }

// A count that must fit the bytes left, at `per_byte` items a byte.
bool count_fits(const cursor &c, uint64_t n, uint64_t per_byte) {
  // The bound is loose by one byte's worth: with 10 bytes left and 8 items a byte it lets 88
  // through, not 80. It only keeps allocations and products in proportion; the reads that follow
  // find the exact shortage.
  return n <= (static_cast<uint64_t>(c.left()) + 1) * per_byte;
}

// A bit vector of `n` bits, most significant first, into `bits`.
int read_bits(cursor &c, uint64_t n, detail::array<unsigned char> *bits) {
  if (!count_fits(c, n, 8)) return c.truncated();
  // Each bit is unpacked into a whole byte of the array, hence n and not n / 8.
  SPEND(n);
  if (!bits->resize(static_cast<size_t>(n))) return no_memory(c.a);
  unsigned char b = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // A new byte is fetched at every eighth bit, so spare low bits of the last one are ignored.
    // With n = 10, the bytes a0 40 set entries 0, 2 and 9.
    if (i % 8 == 0) NEED(c.byte(&b));
    (*bits)[i] = (b >> (7 - i % 8)) & 1;
  }
  return KOVO_OK;
}

// "All defined" byte, then the bit vector when it is 0.
int read_defined(cursor &c, uint64_t n, detail::array<unsigned char> *bits) {
  unsigned char all = 0;
  NEED(c.byte(&all));
  if (all == 0) return read_bits(c, n, bits);
  // In this form the items take no bytes of their own, so the count can't be held to 8 a byte; the
  // wider ratio still ties the allocation to the header's size.
  if (!count_fits(c, n, 64)) return c.truncated();
  SPEND(n);
  if (!bits->resize(static_cast<size_t>(n))) return no_memory(c.a);
  for (auto &b : *bits) b = 1;
  return KOVO_OK;
}

// Stores CRCs just for the items marked as defined: three items with bits 1, 0, 1 take 8 bytes of
// CRCs, not 12. Entries of crcs whose defined flag is 0 hold no CRC from the header, so callers
// must look at the flag first.
int read_digests(cursor &c, uint64_t n, detail::array<unsigned char> *defined,
                 detail::array<uint32_t> *crcs) {
  if (const int r = read_defined(c, n, defined); r != KOVO_OK) return r;
  // read_defined has already held n against the bytes left, which keeps this product small.
  SPEND(n * 5);
  if (!crcs->resize(static_cast<size_t>(n))) return no_memory(c.a);
  for (uint64_t i = 0; i < n; ++i) {
    if ((*defined)[i] != 0) NEED(c.u32(&(*crcs)[i]));
  }
  return KOVO_OK;
}

// Fills pack_pos and pack_sizes, and has to run before parse_unpack_info, which checks the
// folders' use of pack streams against the length of pack_sizes.
int parse_pack_info(cursor &c, streams *s) {
  uint64_t n = 0;
  NEED(c.number(&s->pack_pos));
  NEED(c.number(&n));
  if (!count_fits(c, n, 1)) return c.truncated();
  SPEND(n * 16);
  if (!s->pack_sizes.resize(static_cast<size_t>(n))) return no_memory(c.a);
  for (;;) {
    unsigned char id = 0;
    NEED(c.byte(&id));
    if (id == lay::kEnd) return KOVO_OK;
    if (id == lay::kSize) {
      for (auto &v : s->pack_sizes) NEED(c.number(&v));
    } else if (id == lay::kCrc) {
      // The CRCs of packed streams are read only to move past them; both arrays are dropped at the
      // end of this block.
      detail::array<unsigned char> defined;
      detail::array<uint32_t> crcs;
      if (const int r = read_digests(c, n, &defined, &crcs); r != KOVO_OK) return r;
    } else {
      return c.invalid("unknown property in pack info");
    }
  }
}

// Walks the folder's graph from its output: each coder must be reached
// once, which rules out loops and coders left hanging.
bool graph_is_tree(const streams &s, const folder &f, uint32_t out, unsigned char *seen, unsigned depth) {
  // Bounds the recursion: a chain through distinct coders cannot be longer than the number of
  // coders.
  if (depth > kMaxCoders) return false;
  for (uint32_t i = 0; i < f.num_coders; ++i) {
    const coder &cd = s.coders[f.first_coder + i];
    // Output numbers run through the whole folder, so the coder that owns out is the one whose
    // range first_out to first_out + num_out - 1 contains it.
    if (out < cd.first_out || out >= cd.first_out + cd.num_out) continue;
    // A second visit means a loop or a coder with two outputs in use. Both are refused, as the
    // walk accepts a coder through one output only.
    if (seen[i] != 0) return false;
    seen[i] = 1;
    for (uint32_t j = 0; j < cd.num_in; ++j) {
      const uint32_t in = cd.first_in + j;
      for (uint32_t b = 0; b < f.num_binds; ++b) {
        const bind_pair &bp = s.binds[f.first_bind + b];
        // An input that matches no bind pair is fed from a packed stream and ends the branch
        // there.
        if (bp.in_index == in && !graph_is_tree(s, f, bp.out_index, seen, depth + 1)) return false;
      }
    }
    return true;
  }
  // No coder of the folder owns this output.
  return false;
}

// Reads one folder: its coders, then the bind pairs, then the packed inputs. Coders, binds, packed
// indexes and properties go to arrays shared by all folders, and the folder keeps its first index
// and count in each. Stream numbers inside the folder are local and start at 0.
int parse_folder(cursor &c, streams *s, folder *f) {
  uint64_t n = 0;
  NEED(c.number(&n));
  if (n == 0 || n > kMaxCoders) return c.invalid("bad number of coders");
  f->num_coders = static_cast<uint32_t>(n);
  f->first_coder = static_cast<uint32_t>(s->coders.size());
  uint64_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < n; ++i) {
    unsigned char flags = 0;
    NEED(c.byte(&flags));
    // The low four bits give the length of the method id, 0x10 announces explicit stream counts
    // and 0x20 announces properties. So 23 means a three-byte id followed by properties.
    const unsigned id_size = flags & 0x0f;
    if ((flags & 0x80) != 0) return c.invalid("alternative coder methods");
    if (id_size > 8) return c.invalid("coder id longer than 8 bytes");
    if (c.left() < id_size) return c.truncated();
    coder cd;
    // The id is taken most significant byte first: 03 01 01 becomes 0x030101. The check on left()
    // above is what allows the unchecked reads.
    for (unsigned k = 0; k < id_size; ++k) cd.method = (cd.method << 8) | *c.p++;
    if ((flags & 0x10) != 0) {
      uint64_t ni = 0, no = 0;
      NEED(c.number(&ni));
      NEED(c.number(&no));
      // Capping each count before it is narrowed and added keeps the casts exact and the totals
      // from wrapping.
      if (ni == 0 || no == 0 || ni > kMaxCoderStreams || no > kMaxCoderStreams)
        return c.invalid("bad number of coder streams");
      cd.num_in = static_cast<uint32_t>(ni);
      cd.num_out = static_cast<uint32_t>(no);
    }
    cd.first_in = static_cast<uint32_t>(total_in);
    cd.first_out = static_cast<uint32_t>(total_out);
    total_in += cd.num_in;
    total_out += cd.num_out;
    // This also keeps all input and output numbers inside the fixed in_bound and out_bound arrays
    // below.
    if (total_in > kMaxCoderStreams || total_out > kMaxCoderStreams)
      return c.invalid("too many coder streams in a folder");
    if ((flags & 0x20) != 0) {
      uint64_t size = 0;
      NEED(c.number(&size));
      if (size > kMaxPropsSize) return c.invalid("coder properties too long");
      if (c.left() < size) return c.truncated();
      SPEND(size);
      // An offset is kept, not a pointer, because props goes on growing as further coders are
      // read.
      cd.props_offset = s->props.size();
      cd.props_size = static_cast<size_t>(size);
      for (uint64_t k = 0; k < size; ++k)
        if (!s->props.push_back(c.p[k])) return no_memory(c.a);
      c.p += size;
    }
    SPEND(sizeof(coder));
    if (!s->coders.push_back(cd)) return no_memory(c.a);
  }
  f->num_in = static_cast<uint32_t>(total_in);
  f->num_out = static_cast<uint32_t>(total_out);
  // All outputs but one feed another coder's input; the one left over is the folder's result. Two
  // plain coders with the bind pair in 1, out 0 give packed input 0 and main_out 1.
  f->num_binds = f->num_out - 1;
  f->first_bind = static_cast<uint32_t>(s->binds.size());
  unsigned char in_bound[kMaxCoderStreams] = {}, out_bound[kMaxCoderStreams] = {};
  for (uint32_t i = 0; i < f->num_binds; ++i) {
    uint64_t in = 0, out = 0;
    NEED(c.number(&in));
    NEED(c.number(&out));
    if (in >= total_in || out >= total_out) return c.invalid("bind pair points outside the folder");
    // With no stream bound twice, the num_out - 1 pairs cover that many different outputs, so
    // exactly one stays free for main_out to find.
    if (in_bound[in] != 0 || out_bound[out] != 0) return c.invalid("stream bound twice");
    in_bound[in] = out_bound[out] = 1;
    SPEND(sizeof(bind_pair));
    if (!s->binds.push_back(bind_pair{static_cast<uint32_t>(in), static_cast<uint32_t>(out)}))
      return no_memory(c.a);
  }
  if (f->num_in < f->num_binds) return c.invalid("more bind pairs than inputs");
  f->num_packed = f->num_in - f->num_binds;
  SPEND(uint64_t{4} * f->num_packed);
  f->first_packed = static_cast<uint32_t>(s->packed.size());
  // A single packed input is not stored in the header: it is the one input no bind pair uses.
  // Otherwise the indexes are listed, and their order decides which pack stream feeds which input.
  if (f->num_packed == 1) {
    uint32_t i = 0;
    while (i < total_in && in_bound[i] != 0) ++i;
    if (!s->packed.push_back(i)) return no_memory(c.a);
  } else {
    for (uint32_t k = 0; k < f->num_packed; ++k) {
      uint64_t in = 0;
      NEED(c.number(&in));
      if (in >= total_in || in_bound[in] != 0) return c.invalid("bad pack stream index");
      // Marking the input as taken makes a repeated index fail the check above.
      in_bound[in] = 1;
      if (!s->packed.push_back(static_cast<uint32_t>(in))) return no_memory(c.a);
    }
  }
  f->main_out = 0;
  while (f->main_out < total_out && out_bound[f->main_out] != 0) ++f->main_out;
  unsigned char seen[kMaxCoders] = {};
  if (!graph_is_tree(*s, *f, f->main_out, seen, 0))
    return c.invalid("coders bound in a loop or not bound to the output");
  // The walk can succeed without touching every coder, for instance when a separate group is bound
  // only to itself, so the unreached ones are looked for here.
  for (uint32_t i = 0; i < f->num_coders; ++i)
    if (seen[i] == 0) return c.invalid("coders bound in a loop or not bound to the output");
  for (uint32_t i = 0; i < f->num_coders; ++i) {
    const coder &cd = s->coders[f->first_coder + i];
    // Encryption and unsupported methods are recorded rather than refused, so the header still
    // parses. unsupported keeps the name of the first such coder.
    if (cd.method == lay::kMethodAes) f->encrypted = true;
    if (!method_supported(cd.method) && f->unsupported == nullptr) f->unsupported = method_name(cd.method);
  }
  return KOVO_OK;
}

// Reads all folder definitions first, then the unpack sizes of all folders, then optional CRCs,
// which is the order in which they are stored.
int parse_unpack_info(cursor &c, streams *s) {
  unsigned char id = 0;
  NEED(c.byte(&id));
  if (id != lay::kFolder) return c.invalid("folders expected");
  uint64_t n = 0;
  NEED(c.number(&n));
  if (!count_fits(c, n, 1)) return c.truncated();
  unsigned char external = 0;
  NEED(c.byte(&external));
  if (external != 0) return c.invalid("external folders");
  SPEND(n * sizeof(folder));
  if (!s->folders.resize(static_cast<size_t>(n))) return no_memory(c.a);
  for (auto &f : s->folders) {
    if (const int r = parse_folder(c, s, &f); r != KOVO_OK) return r;
  }
  NEED(c.byte(&id));
  if (id != lay::kCodersUnpackSize) return c.invalid("unpack sizes expected");
  uint64_t pack_index = 0;
  for (auto &f : s->folders) {
    f.first_unpack = s->unpack_sizes.size();
    // Folders take pack streams in sequence: if the first uses four and the second one, they start
    // at 0 and 4.
    f.first_pack_stream = pack_index;
    pack_index += f.num_packed;
    // There is one size for each output, including those bound inside the folder; folder_size
    // later picks the one for main_out.
    for (uint32_t i = 0; i < f.num_out; ++i) {
      uint64_t v = 0;
      NEED(c.number(&v));
      if (v >= (uint64_t{1} << 62)) return c.invalid("unpack size too large");
      SPEND(8);
      if (!s->unpack_sizes.push_back(v)) return no_memory(c.a);
    }
  }
  // Without pack info pack_sizes is empty, so a folder with a packed input fails here.
  if (pack_index > s->pack_sizes.size()) return c.invalid("folders use more pack streams than there are");
  for (;;) {
    NEED(c.byte(&id));
    if (id == lay::kEnd) return KOVO_OK;
    if (id != lay::kCrc) return c.invalid("unknown property in unpack info");
    detail::array<unsigned char> defined;
    detail::array<uint32_t> crcs;
    if (const int r = read_digests(c, n, &defined, &crcs); r != KOVO_OK) return r;
    for (size_t i = 0; i < s->folders.size(); ++i) {
      s->folders[i].crc_defined = defined[i] != 0;
      s->folders[i].crc = crcs[i];
    }
  }
}

// The size of the folder's final output, which is what its substreams divide among themselves.
uint64_t folder_size(const streams &s, const folder &f) {
  return s.unpack_sizes[f.first_unpack + f.main_out];
}

// Splits each folder's output into substreams and fills sub_sizes, sub_crcs and sub_crc_defined,
// three parallel arrays in folder order. It needs the folders and unpack sizes from
// parse_unpack_info.
int parse_substreams(cursor &c, streams *s) {
  unsigned char id = 0;
  NEED(c.byte(&id));
  // When the counts are absent the arrays get one entry a folder, so the loops below rely on
  // num_substreams being 1 by default.
  uint64_t total = s->folders.size();
  if (id == lay::kNumUnpackStream) {
    total = 0;
    for (auto &f : s->folders) {
      NEED(c.number(&f.num_substreams));
      total += f.num_substreams;
      // A folder's last substream has no stored size, which is why one extra a folder is allowed
      // beyond the bytes left. The 2^40 cap also catches a count so large that adding it wrapped
      // total.
      if (f.num_substreams > (uint64_t{1} << 40) || total > c.left() + s->folders.size())
        return c.invalid("too many substreams");
    }
    NEED(c.byte(&id));
  }
  SPEND(total * 13);
  if (!s->sub_sizes.resize(static_cast<size_t>(total)) || !s->sub_crcs.resize(static_cast<size_t>(total)) ||
      !s->sub_crc_defined.resize(static_cast<size_t>(total)))
    return no_memory(c.a);
  const bool sizes = id == lay::kSize;
  size_t k = 0;
  for (auto &f : s->folders) {
    if (f.num_substreams == 0) continue;
    const uint64_t whole = folder_size(*s, f);
    uint64_t sum = 0;
    if (!sizes && f.num_substreams > 1) return c.invalid("substream sizes missing");
    for (uint64_t i = 1; i < f.num_substreams; ++i) {
      uint64_t v = 0;
      NEED(c.number(&v));
      // sum never exceeds whole, so the subtraction cannot wrap.
      if (v > whole - sum) return c.invalid("substreams larger than their folder");
      sum += v;
      s->sub_sizes[k++] = v;
    }
    // The last size is the remainder: a folder of 100 bytes with stored sizes 30 and 50 gets a
    // third substream of 20.
    s->sub_sizes[k++] = whole - sum;
  }
  // Without a size list, id already holds the property to look at next, so reading another byte
  // would skip it.
  if (sizes) NEED(c.byte(&id));
  // CRCs: a folder holding one stream with a CRC of its own lends it;
  // the digests list covers all the other streams.
  uint64_t unknown = 0;
  for (const auto &f : s->folders)
    if (!(f.num_substreams == 1 && f.crc_defined)) unknown += f.num_substreams;
  k = 0;
  for (const auto &f : s->folders) {
    for (uint64_t i = 0; i < f.num_substreams; ++i, ++k) {
      s->sub_crc_defined[k] = f.num_substreams == 1 && f.crc_defined;
      s->sub_crcs[k] = f.crc;
    }
  }
  for (;;) {
    if (id == lay::kEnd) return KOVO_OK;
    if (id != lay::kCrc) return c.invalid("unknown property in substreams info");
    detail::array<unsigned char> defined;
    detail::array<uint32_t> crcs;
    if (const int r = read_digests(c, unknown, &defined, &crcs); r != KOVO_OK) return r;
    // u counts entries of the digests list while k counts all substreams. With a one-stream folder
    // that has its CRC and then a two-stream folder, the list has two entries, for k = 1 and k =
    // 2.
    size_t u = 0;
    k = 0;
    for (const auto &f : s->folders) {
      const bool own = f.num_substreams == 1 && f.crc_defined;
      for (uint64_t i = 0; i < f.num_substreams; ++i, ++k) {
        if (own) continue;
        s->sub_crc_defined[k] = defined[u];
        s->sub_crcs[k] = crcs[u];
        ++u;
      }
    }
    NEED(c.byte(&id));
  }
}

// The three sections are optional but must come in this order. After each one the next id is read,
// so the final check sees the end mark or fails.
int parse_streams(cursor &c, streams *s) {
  unsigned char id = 0;
  NEED(c.byte(&id));
  if (id == lay::kPackInfo) {
    if (const int r = parse_pack_info(c, s); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  }
  if (id == lay::kUnpackInfo) {
    if (const int r = parse_unpack_info(c, s); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  }
  if (id == lay::kSubStreamsInfo) {
    if (const int r = parse_substreams(c, s); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  } else {
    // With no substreams section each folder is a single stream, with the folder's own size and
    // CRC.
    const size_t n = s->folders.size();
    SPEND(uint64_t{13} * n);
    if (!s->sub_sizes.resize(n) || !s->sub_crcs.resize(n) || !s->sub_crc_defined.resize(n))
      return no_memory(c.a);
    for (size_t i = 0; i < n; ++i) {
      s->sub_sizes[i] = folder_size(*s, s->folders[i]);
      s->sub_crcs[i] = s->folders[i].crc;
      s->sub_crc_defined[i] = s->folders[i].crc_defined;
    }
  }
  if (id != lay::kEnd) return c.invalid("unknown property in streams info");
  return KOVO_OK;
}

// UTF-16LE names, each ended by a 0 unit, into UTF-8 in `names`.
int parse_names(cursor &c, header *h) {
  unsigned char external = 0;
  NEED(c.byte(&external));
  if (external != 0) return c.invalid("external names");
  // The worst case for the whole property: a two-byte unit gives at most three bytes of UTF-8, and
  // a surrogate pair turns four bytes into four. Charging it once covers all the push_back calls
  // below.
  SPEND(c.left() / 2 * 3 + h->files.size());
  if (!h->names.reserve(c.left() / 2 * 3 + h->files.size())) return no_memory(c.a);
  for (auto &f : h->files) {
    f.name_offset = h->names.size();
    for (;;) {
      if (c.left() < 2) return c.invalid("names do not end");
      uint32_t u = detail::le16dec(c.p);
      c.p += 2;
      if (u == 0) break;
      if (u >= 0xd800 && u < 0xdc00 && c.left() >= 2) {
        const uint32_t lo = detail::le16dec(c.p);
        // A following unit that is not a low surrogate is left unread, so it is decoded by itself
        // on the next turn.
        if (lo >= 0xdc00 && lo < 0xe000) {
          c.p += 2;
          // For d83d de00 this gives 0x10000 + 0xf400 + 0x200 = 0x1f600, written below as f0 9f 98
          // 80.
          u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
        }
      }
      if (u >= 0xd800 && u < 0xe000) u = 0xfffd; // a lone surrogate
      char out[4];
      size_t n = 0;
      if (u < 0x80) {
        out[n++] = static_cast<char>(u);
      } else if (u < 0x800) {
        out[n++] = static_cast<char>(0xc0 | (u >> 6));
        out[n++] = static_cast<char>(0x80 | (u & 0x3f));
      } else if (u < 0x10000) {
        out[n++] = static_cast<char>(0xe0 | (u >> 12));
        out[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
        out[n++] = static_cast<char>(0x80 | (u & 0x3f));
      } else {
        out[n++] = static_cast<char>(0xf0 | (u >> 18));
        out[n++] = static_cast<char>(0x80 | ((u >> 12) & 0x3f));
        out[n++] = static_cast<char>(0x80 | ((u >> 6) & 0x3f));
        out[n++] = static_cast<char>(0x80 | (u & 0x3f));
      }
      for (size_t k = 0; k < n; ++k)
        if (!h->names.push_back(out[k])) return no_memory(c.a);
    }
    // The terminator lets name_offset alone identify a name.
    if (!h->names.push_back('\0')) return no_memory(c.a);
  }
  return KOVO_OK;
}

// A per-file property: the defined bits, the external byte (always 0 here),
// then `read` for each file that has one.
template <class Read>
int parse_per_file(cursor &c, header *h, const char *what, Read &&read) {
  detail::array<unsigned char> defined;
  if (const int r = read_defined(c, h->files.size(), &defined); r != KOVO_OK) return r;
  unsigned char external = 0;
  NEED(c.byte(&external));
  if (external != 0) return c.invalid(what);
  for (size_t i = 0; i < h->files.size(); ++i) {
    // The callback returns false only when bytes run out, so its failure is reported as
    // truncation.
    if (defined[i] != 0 && !read(h->files[i])) return c.truncated();
  }
  return KOVO_OK;
}

// Stores the 64-bit value unconverted in slot `which`: 0 for kCTime, with the other slots given by
// the distance of their ids from it.
int parse_times(cursor &c, header *h, int which) {
  return parse_per_file(c, h, "external times", [&](file &f) {
    uint64_t t = 0;
    if (!c.u64(&t)) return false;
    f.times[which] = static_cast<int64_t>(t);
    f.time_defined[which] = true;
    return true;
  });
}

int parse_attributes(cursor &c, header *h) {
  return parse_per_file(c, h, "external attributes", [&](file &f) {
    f.attrib_defined = c.u32(&f.attrib);
    return f.attrib_defined;
  });
}

// Reads the file count, then a list of properties, each with an id and a byte size. The bits for
// files without data are joined to the files only after the list ends.
int parse_files(cursor &c, header *h) {
  uint64_t n = 0;
  NEED(c.number(&n));
  if (!count_fits(c, n, 8)) return c.invalid("more files than the header can hold");
  SPEND(n * sizeof(file));
  if (!h->files.resize(static_cast<size_t>(n))) return no_memory(c.a);
  detail::array<unsigned char> empty_stream, empty_file, anti;
  uint64_t num_empty = 0;
  for (;;) {
    unsigned char type = 0;
    NEED(c.byte(&type));
    if (type == lay::kEnd) break;
    uint64_t size = 0;
    NEED(c.number(&size));
    if (size > c.left()) return c.truncated();
    // Each property gets a cursor limited to its own size, and c moves on before parsing. A
    // property therefore cannot read into the next one, and bytes it leaves unread, or a type not
    // handled here, are skipped.
    cursor pc{c.a, c.p, c.p + size, c.budget};
    c.p += size;
    int r = KOVO_OK;
    switch (type) {
    case lay::kEmptyStream:
      r = read_bits(pc, n, &empty_stream);
      num_empty = 0;
      // The two vectors below hold one bit for each file without a stream, not for each file, so
      // their length comes from this count.
      for (auto b : empty_stream) num_empty += b;
      break;
    case lay::kEmptyFile:
      r = read_bits(pc, num_empty, &empty_file);
      break;
    case lay::kAnti:
      r = read_bits(pc, num_empty, &anti);
      break;
    case lay::kName:
      r = parse_names(pc, h);
      break;
    case lay::kCTime:
    case lay::kATime:
    case lay::kMTime:
      r = parse_times(pc, h, type - lay::kCTime);
      break;
    case lay::kWinAttributes:
      r = parse_attributes(pc, h);
      break;
    default: // kDummy padding, kStartPos, kComment and anything newer
      break;
    }
    if (r != KOVO_OK) return r;
  }
  // e numbers the files without a stream: with empty-stream bits 0, 1, 1 the third file uses bit 1
  // of the other vectors.
  size_t e = 0;
  for (size_t i = 0; i < h->files.size(); ++i) {
    file &f = h->files[i];
    if (!empty_stream.empty() && empty_stream[i] != 0) {
      f.has_stream = false;
      f.empty_file = !empty_file.empty() && empty_file[e] != 0;
      f.anti = !anti.empty() && anti[e] != 0;
      ++e;
    }
  }
  // With no names property, all files share one empty string, so name_offset still points at a
  // terminated name.
  if (h->names.empty()) {
    if (!h->names.push_back('\0')) return no_memory(c.a);
    for (auto &f : h->files) f.name_offset = 0;
  }
  return KOVO_OK;
}

// Gives each file with data its folder, offset, size and CRC.
int assign_streams(struct kovo_read *a, header *h) {
  const streams &s = h->main;
  size_t folder = 0, sub = 0;
  uint64_t in_folder = 0, offset = 0;
  for (auto &f : h->files) {
    if (!f.has_stream) {
      f.size = 0;
      continue;
    }
    // A loop rather than a single step, because folders with no substreams have to be passed over
    // as well.
    while (folder < s.folders.size() && in_folder >= s.folders[folder].num_substreams) {
      ++folder;
      in_folder = 0;
      offset = 0;
    }
    if (folder >= s.folders.size() || sub >= s.sub_sizes.size()) {
      kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT,
                     "Invalid 7z header: more files with data than streams");
      return KOVO_FATAL;
    }
    // The first file met in a folder records its own index there, so the folder leads back to its
    // files.
    if (in_folder == 0) h->main.folders[folder].first_file = static_cast<uint64_t>(&f - h->files.data());
    f.folder = folder;
    f.folder_offset = offset;
    f.size = s.sub_sizes[sub];
    f.crc = s.sub_crcs[sub];
    f.crc_defined = s.sub_crc_defined[sub] != 0;
    // For example, folders with substreams of 30 and 20 bytes and then 50 give three files the
    // offsets 0, 30 and 0, the last in folder 1. Files without data in between change nothing.
    offset += f.size;
    ++sub;
    ++in_folder;
  }
  return KOVO_OK;
}

} // namespace

namespace kovo_lib::detail::sevenzip {

// Parses a streams info block that stands by itself. *p is moved to where parsing stopped, on
// failure too. memlimit is a local copy that the cursor counts down, so the caller's value is
// unchanged.
int parse_streams_info(struct kovo_read *a, const unsigned char **p, const unsigned char *end, streams *s,
                       uint64_t memlimit) {
  cursor c{a, *p, end, &memlimit};
  const int r = parse_streams(c, s);
  *p = c.p;
  return r;
}

// Parses a full header into h. The sections are optional but their order is fixed, and
// assign_streams comes last because it needs both the main streams and the files.
int parse_header(struct kovo_read *a, const unsigned char *p, const unsigned char *end, header *h,
                 uint64_t memlimit) {
  cursor c{a, p, end, &memlimit};
  unsigned char id = 0;
  NEED(c.byte(&id));
  if (id != lay::kHeader) return c.invalid("header expected");
  NEED(c.byte(&id));
  if (id == lay::kArchiveProperties) {
    for (;;) {
      NEED(c.byte(&id));
      if (id == 0) break;
      uint64_t size = 0;
      NEED(c.number(&size));
      if (size > c.left()) return c.truncated();
      // Archive properties are skipped by their size; an id of 0 ends them.
      c.p += size;
    }
    NEED(c.byte(&id));
  }
  if (id == lay::kAdditionalStreamsInfo) {
    // Parsed only to get past it, since the block has no total size to skip by. The result is
    // dropped, but what it took from the budget stays spent.
    streams extra;
    if (const int r = parse_streams(c, &extra); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  }
  if (id == lay::kMainStreamsInfo) {
    if (const int r = parse_streams(c, &h->main); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  }
  if (id == lay::kFilesInfo) {
    if (const int r = parse_files(c, h); r != KOVO_OK) return r;
    NEED(c.byte(&id));
  }
  if (id != lay::kEnd) return c.invalid("unknown property in header");
  return assign_streams(a, h);
}

// Lays the pack streams end to end from pack_pos and stores where each begins. data_end must count
// from the same origin as pack_pos.
int place_pack_streams(struct kovo_read *a, streams *s, uint64_t data_end) {
  if (!s->pack_offsets.resize(s->pack_sizes.size())) return out_of_memory(&a->archive);
  uint64_t at = s->pack_pos;
  for (size_t i = 0; i < s->pack_sizes.size(); ++i) {
    // Testing at first keeps data_end - at from wrapping, and comparing with the room left avoids
    // an overflowing sum. With data_end 100 and pack_pos 60, sizes 30 and 10 land at 60 and 90 and
    // just fit; one more byte would fail.
    if (at > data_end || s->pack_sizes[i] > data_end - at) {
      kovo_set_error(&a->archive, KOVO_ERRNO_FILE_FORMAT, "7z pack stream %zu lies past the end of the data",
                     i);
      return KOVO_FATAL;
    }
    s->pack_offsets[i] = at;
    at += s->pack_sizes[i];
  }
  return KOVO_OK;
}

} // namespace kovo_lib::detail::sevenzip
