// PPMd variant H as 7z uses it: Dmitry Shkarin's context model (order up to
// 64, a fixed memory arena carved into 12-byte units) driven by 7z's range
// decoder. The decoder must mirror the encoder's model step for step, the
// allocator included, since running out of arena memory restarts the model
// at the same symbol on both sides.
//
// The arena holds everything: the text of recent symbols grows up from its
// start, contexts and their symbol tables are units taken from the top;
// references between them are 32-bit offsets from the arena's base.

#include "formats/7zip/7zip_read_private.h"

#include <cstring>
#include <new>

namespace {

// Bounds the ps array in create_successors, which holds at most one pending state per order.
constexpr unsigned kMaxOrder = 64;
constexpr unsigned kNumIndexes = 38; // 4 + 4 + 4 + 26 unit-count classes
constexpr uint32_t kUnitSize = 12;
// A frequency above this triggers rescale. Steps are 4 at most, so the byte-wide freq peaks near
// 128 and cannot wrap.
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr uint32_t kTopValue = 1u << 24;

constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr unsigned char kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Six bytes with 2-byte alignment, since the successor is split into halves. Two fit in one unit,
// and one fits over summ_freq and stats inside a Context.
struct __attribute__((may_alias)) State {
  uint8_t symbol;
  uint8_t freq;
  uint16_t successor_low;
  uint16_t successor_high;
};

// Exactly one unit. With num_stats == 1 there is no symbol table: the bytes of summ_freq and stats
// hold the only State, see one_state.
struct __attribute__((may_alias)) Context {
  uint16_t num_stats;
  uint16_t summ_freq;
  uint32_t stats;
  uint32_t suffix;
};

// A free block's view while glue_free_blocks runs. The stamp overlays num_stats of a context, or
// symbol and freq of a table's first state, which are nonzero in live units, so 0 can mark a free
// block.
struct __attribute__((may_alias)) Node {
  uint16_t stamp;
  uint16_t nu;
  uint32_t next;
  uint32_t prev;
};

struct __attribute__((may_alias)) Ref {
  uint32_t v;
};

// Adaptive estimate of an escape's frequency, read as summ >> shift. The count runs down to the
// moment when shift grows and adaptation slows.
struct See {
  uint16_t summ;
  uint8_t shift;
  uint8_t count;
};

uint32_t successor(const State *s) {
  return s->successor_low | (static_cast<uint32_t>(s->successor_high) << 16);
}
void set_successor(State *s, uint32_t v) {
  s->successor_low = static_cast<uint16_t>(v & 0xffff);
  s->successor_high = static_cast<uint16_t>(v >> 16);
}

// Rounded 1/128 of a probability. With it a bin_summ entry moves only between 95 and 16352:
// mean(95) is 0, and mean(16352) is 128, which cancels the 128 added on a hit. Neither side of the
// coded bit can therefore reach zero width.
unsigned mean(unsigned prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

} // namespace

namespace kovo_lib::detail::sevenzip {

struct ppmd7 {
  // Arena.
  unsigned char *base = nullptr;
  uint32_t size = 0;
  uint32_t align_offset = 0;
  // Ascending order: text grows up to units_start; lo_unit to hi_unit is the untouched gap, where
  // tables are cut from the bottom and contexts from the top. When nothing else is left,
  // units_start itself moves down towards text.
  unsigned char *text = nullptr, *units_start = nullptr, *lo_unit = nullptr, *hi_unit = nullptr;
  // Offset 0 means an empty list; no block can lie there because align_offset is at least 1.
  uint32_t free_list[kNumIndexes] = {};
  unsigned glue_count = 0;
  unsigned char indx2units[kNumIndexes] = {};
  unsigned char units2indx[128] = {};
  unsigned char ns2indx[256] = {};
  unsigned char ns2bsindx[256] = {};
  unsigned char hb2flag[256] = {};

  // Model.
  Context *min_context = nullptr, *max_context = nullptr;
  State *found_state = nullptr;
  // order_fall counts how far the current context lies below the full order; at 0 a successor
  // context can be entered without updating the model.
  unsigned order_fall = 0, init_esc = 0, prev_success = 0, max_order = 0, hi_bits_flag = 0;
  int32_t run_length = 0, init_rl = 0;
  uint16_t bin_summ[128][64] = {};
  See see[25][16] = {};
  See dummy_see = {};

  // Range decoder.
  uint32_t range = 0, code = 0;
  // Returns a byte, or a negative value when there is none; -2 means a read failure.
  int (*next)(void *) = nullptr;
  void *next_arg = nullptr;
  bool input_failed = false;

  ~ppmd7() { delete[] base; }

  unsigned char *ptr(uint32_t ref) const { return base + ref; }
  uint32_t ref(const void *p) const {
    return static_cast<uint32_t>(static_cast<const unsigned char *>(p) - base);
  }
  Context *ctx(uint32_t r) const { return reinterpret_cast<Context *>(ptr(r)); }
  State *stats(const Context *c) const { return reinterpret_cast<State *>(ptr(c->stats)); }
  Context *suffix(const Context *c) const { return ctx(c->suffix); }
  // Valid only while num_stats == 1; writing summ_freq or stats destroys this state.
  static State *one_state(Context *c) { return reinterpret_cast<State *>(&c->summ_freq); }
  Node *node(uint32_t r) const { return reinterpret_cast<Node *>(ptr(r)); }
  unsigned i2u(unsigned indx) const { return indx2units[indx]; }
  // Smallest class that holds nu units, for nu from 1 to 128. For 5 units it gives index 4, whose
  // blocks have 6.
  unsigned u2i(unsigned nu) const { return units2indx[nu - 1]; }
  static uint32_t u2b(unsigned nu) { return nu * kUnitSize; }

  void construct() {
    unsigned k = 0;
    for (unsigned i = 0; i < kNumIndexes; i++) {
      // Class sizes grow by 1, 2, 3, then 4 units: 1 to 4, 6 to 12, 15 to 24, and 28 to 128.
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      do {
        units2indx[k++] = static_cast<unsigned char>(i);
      } while (--step);
      indx2units[i] = static_cast<unsigned char>(k);
    }
    // These even values leave bit 0 for prev_success in the bin_summ column; the flags of 8, 16
    // and 32 fill the bits above.
    ns2bsindx[0] = 0 << 1;
    ns2bsindx[1] = 1 << 1;
    std::memset(ns2bsindx + 2, 2 << 1, 9);
    std::memset(ns2bsindx + 11, 3 << 1, 256 - 11);
    unsigned i = 0;
    for (; i < 3; i++) ns2indx[i] = static_cast<unsigned char>(i);
    // Value m covers m - 2 successive entries: 3 once, 4 twice, 5 three times, up to 24 at entry
    // 255. That matches the 25 rows of see.
    for (unsigned m = i, kk = 1; i < 256; i++) {
      ns2indx[i] = static_cast<unsigned char>(m);
      if (--kk == 0) kk = (++m) - 2;
    }
    std::memset(hb2flag, 0, 0x40);
    std::memset(hb2flag + 0x40, 8, 0x100 - 0x40);
  }

  // Free lists: each free block's first word links to the next.
  void insert_node(void *n, unsigned indx) {
    reinterpret_cast<Ref *>(n)->v = free_list[indx];
    free_list[indx] = ref(n);
  }
  // The list must not be empty; callers test free_list first.
  void *remove_node(unsigned indx) {
    Ref *n = reinterpret_cast<Ref *>(ptr(free_list[indx]));
    free_list[indx] = n->v;
    return n;
  }
  // Keeps the first part of the block and frees the tail. Cutting 12 units to 1 leaves 11, which
  // is no class size, so the tail becomes a block of 10 and a block of 1.
  void split_block(void *p, unsigned old_indx, unsigned new_indx) {
    const unsigned nu = i2u(old_indx) - i2u(new_indx);
    unsigned char *q = static_cast<unsigned char *>(p) + u2b(i2u(new_indx));
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      const unsigned k = i2u(--i);
      // The remainder is 1 to 3 units, and for those sizes the class index is the size minus one.
      insert_node(q + u2b(k), nu - k - 1);
    }
    insert_node(q, i);
  }

  void glue_free_blocks() {
    // The list head sits in the extra unit allocated past the arena's end, where its nonzero stamp
    // also stops merging at the top.
    const uint32_t head = align_offset + size;
    uint32_t n = head;
    glue_count = 255;
    // A doubly-linked list of every free block.
    for (unsigned i = 0; i < kNumIndexes; i++) {
      const uint16_t nu = static_cast<uint16_t>(i2u(i));
      uint32_t nx = free_list[i];
      free_list[i] = 0;
      while (nx != 0) {
        Node *nd = node(nx);
        nd->next = n;
        node(n)->prev = nx;
        n = nx;
        // The link shares its bytes with stamp and nu, so it must be read before they are written.
        nx = reinterpret_cast<Ref *>(nd)->v;
        nd->stamp = 0;
        nd->nu = nu;
      }
    }
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    // The gap is in no free list, so its first unit is stamped as used; otherwise a block ending
    // at lo_unit could merge into stale bytes.
    if (lo_unit != hi_unit) reinterpret_cast<Node *>(lo_unit)->stamp = 1;
    // Neighbours merge.
    while (n != head) {
      Node *nd = node(n);
      uint32_t nu = nd->nu;
      // Absorbs the block directly behind for as long as it is free, unlinking it from the list.
      // The sum must stay below 0x10000 because nu has 16 bits.
      for (;;) {
        Node *nd2 = node(n) + nu;
        nu += nd2->nu;
        if (nd2->stamp != 0 || nu >= 0x10000) break;
        node(nd2->prev)->next = nd2->next;
        node(nd2->next)->prev = nd2->prev;
        nd->nu = static_cast<uint16_t>(nu);
      }
      n = nd->next;
    }
    // Back into the lists.
    for (n = node(head)->next; n != head;) {
      Node *nd = node(n);
      const uint32_t nx = nd->next;
      unsigned nu = nd->nu;
      // A Node is one unit, so nd + 128 steps over 128 units. A run of 301 units gives two blocks
      // of 128, then 45 are split into 44 and 1.
      for (; nu > 128; nu -= 128, nd += 128) insert_node(nd, kNumIndexes - 1);
      unsigned i = u2i(nu);
      if (i2u(i) != nu) {
        const unsigned k = i2u(--i);
        insert_node(nd + k, nu - k - 1);
      }
      insert_node(nd, i);
      n = nx;
    }
  }

  // Slow path: merge free blocks if due, then split a larger one, then move units_start down into
  // the text's space. Returns null when that is used up, and callers restart the model.
  void *alloc_units_rare(unsigned indx) {
    if (glue_count == 0) {
      glue_free_blocks();
      if (free_list[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == kNumIndexes) {
        const uint32_t num_bytes = u2b(i2u(indx));
        // Only allocations that get this far count towards the next merge, so merging comes at
        // most once in 255 of them. After a restart the count is 0 and the first slow allocation
        // merges.
        glue_count--;
        // The strict comparison keeps at least one byte between text and units_start.
        return static_cast<uint32_t>(units_start - text) > num_bytes ? (units_start -= num_bytes) : nullptr;
      }
    } while (free_list[i] == 0);
    void *r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }

  void *alloc_units(unsigned indx) {
    if (free_list[indx] != 0) return remove_node(indx);
    const uint32_t num_bytes = u2b(i2u(indx));
    if (num_bytes <= static_cast<uint32_t>(hi_unit - lo_unit)) {
      void *r = lo_unit;
      lo_unit += num_bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  // Prefers moving the table into a free block of the smaller class and otherwise splits in place.
  // The caller must store the returned address. The copy comes before insert_node, which
  // overwrites the old block's first word.
  void *shrink_units(void *old_ptr, unsigned old_nu, unsigned new_nu) {
    const unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list[i1] != 0) {
      void *p = remove_node(i1);
      std::memmove(p, old_ptr, u2b(new_nu));
      insert_node(old_ptr, i0);
      return p;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
  }

  void restart_model() {
    std::memset(free_list, 0, sizeof free_list);
    text = base + align_offset;
    hi_unit = text + size;
    // About seven eighths go to units, the rest to text. Dividing first keeps a whole number of
    // units: a size of 960 gives 840 bytes of units and 120 of text.
    lo_unit = units_start = hi_unit - size / 8 / kUnitSize * 7 * kUnitSize;
    glue_count = 0;

    order_fall = max_order;
    // One below minus the order, with the order capped at 12: order 6 gives -7, order 16 gives
    // -13. While negative, it sets the 0x20 bit of the bin_summ column.
    run_length = init_rl = -static_cast<int32_t>(max_order < 12 ? max_order : 12) - 1;
    prev_success = 0;

    hi_unit -= kUnitSize;
    min_context = max_context = reinterpret_cast<Context *>(hi_unit);
    // A zero suffix marks the root, where walks down the orders end.
    min_context->suffix = 0;
    min_context->num_stats = 256;
    // One for each symbol's frequency, plus one for the escape.
    min_context->summ_freq = 256 + 1;
    found_state = reinterpret_cast<State *>(lo_unit);
    lo_unit += u2b(256 / 2);
    min_context->stats = ref(found_state);
    for (unsigned i = 0; i < 256; i++) {
      State *s = &found_state[i];
      s->symbol = static_cast<uint8_t>(i);
      s->freq = 1;
      set_successor(s, 0);
    }
    for (unsigned i = 0; i < 128; i++)
      for (unsigned k = 0; k < 8; k++) {
        // The row is the frequency minus one, so more frequent symbols start closer to certain.
        // For i = 0, k = 0 it is 16384 - 15581 / 2 = 8594. The m loop repeats the value for each
        // combination of the flag bits.
        const uint16_t val = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
        for (unsigned m = 0; m < 64; m += 8) bin_summ[i][k + m] = val;
      }
    for (unsigned i = 0; i < 25; i++)
      for (unsigned k = 0; k < 16; k++) {
        See *s = &see[i][k];
        s->shift = kPeriodBits - 4;
        s->summ = static_cast<uint16_t>((5 * i + 10) << s->shift);
        s->count = 4;
      }
  }

  // Turns a successor that still points into the text into real contexts, one per order, each
  // holding the single symbol found at that text position. Returns the highest-order one, or null
  // when the arena is full. With skip, found_state is left out because the caller sets its
  // successor.
  Context *create_successors(bool skip) {
    Context *c = min_context;
    const uint32_t up_branch = successor(found_state);
    State *ps[kMaxOrder];
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_state;
    while (c->suffix != 0) {
      c = suffix(c);
      State *s;
      if (c->num_stats != 1) {
        for (s = stats(c); s->symbol != found_state->symbol; s++) {}
      } else {
        s = one_state(c);
      }
      const uint32_t succ = successor(s);
      // This order already leads to a real context, so the new chain hangs from it and lower
      // orders need nothing.
      if (succ != up_branch) {
        c = ctx(succ);
        if (num_ps == 0) return c;
        break;
      }
      ps[num_ps++] = s;
    }
    State up_state;
    // A text successor points just past its symbol, so the byte there is the symbol that came
    // next.
    up_state.symbol = *ptr(up_branch);
    set_successor(&up_state, up_branch + 1);
    if (c->num_stats == 1) {
      up_state.freq = one_state(c)->freq;
    } else {
      State *s;
      for (s = stats(c); s->symbol != up_state.symbol; s++) {}
      const uint32_t cf = s->freq - 1u;
      const uint32_t s0 = c->summ_freq - c->num_stats - cf;
      // Scales the symbol's frequency in the parent to a start value. With cf 10 and s0 20 it is 1
      // + 1 = 2; with cf 20 and s0 10 it is 1 + 69 / 20 = 4.
      up_state.freq =
          static_cast<uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    do {
      Context *c1;
      if (hi_unit != lo_unit) {
        hi_unit -= kUnitSize;
        c1 = reinterpret_cast<Context *>(hi_unit);
      } else if (free_list[0] != 0) {
        c1 = static_cast<Context *>(remove_node(0));
      } else {
        c1 = static_cast<Context *>(alloc_units_rare(0));
        if (c1 == nullptr) return nullptr;
      }
      c1->num_stats = 1;
      *one_state(c1) = up_state;
      c1->suffix = ref(c);
      // States were pushed from high order to low and are popped in reverse, so each new context
      // can take the one before it as its suffix.
      set_successor(ps[--num_ps], ref(c1));
      c = c1;
    } while (num_ps != 0);
    return c;
  }

  // Learns found_state's symbol: raises it in the next lower order, records it in the text, adds
  // it to the contexts from max_context down to min_context that lacked it, then moves to the next
  // context. A failed allocation drops the whole model through restart_model.
  void update_model() {
    uint32_t f_successor = successor(found_state);
    if (found_state->freq < kMaxFreq / 4 && min_context->suffix != 0) {
      Context *c = suffix(min_context);
      if (c->num_stats == 1) {
        State *s = one_state(c);
        if (s->freq < 32) s->freq++;
      } else {
        State *s = stats(c);
        if (s->symbol != found_state->symbol) {
          do {
            s++;
          } while (s->symbol != found_state->symbol);
          // A swap with the neighbour keeps the table roughly sorted, so likely symbols are found
          // sooner. s[-1] exists, as the scan moved at least one step.
          if (s[0].freq >= s[-1].freq) {
            const State t = s[0];
            s[0] = s[-1];
            s[-1] = t;
            s--;
          }
        }
        // Stopping short of kMaxFreq means that this side update never needs a rescale.
        if (s->freq < kMaxFreq - 9) {
          s->freq += 2;
          c->summ_freq += 2;
        }
      }
    }
    if (order_fall == 0) {
      min_context = max_context = create_successors(true);
      if (min_context == nullptr) {
        restart_model();
        return;
      }
      set_successor(found_state, ref(min_context));
      return;
    }
    *text++ = found_state->symbol;
    uint32_t succ = ref(text);
    if (text >= units_start) {
      restart_model();
      return;
    }
    if (f_successor != 0) {
      // Text lies below all units, so an offset up to succ is still a text position and must be
      // made into a context first.
      if (f_successor <= succ) {
        Context *cs = create_successors(false);
        if (cs == nullptr) {
          restart_model();
          return;
        }
        f_successor = ref(cs);
      }
      // Back at full order, the new states can point straight at the context, and the text byte
      // just written is given back if contexts are to be extended.
      if (--order_fall == 0) {
        succ = f_successor;
        text -= (max_context != min_context);
      }
    } else {
      set_successor(found_state, succ);
      f_successor = ref(min_context);
    }
    const unsigned ns = min_context->num_stats;
    const uint32_t s0 = min_context->summ_freq - ns - (found_state->freq - 1u);
    for (Context *c = max_context; c != min_context; c = suffix(c)) {
      const unsigned ns1 = c->num_stats;
      if (ns1 != 1) {
        // Two states share a unit, so an even count means the table's units are full. With 8
        // symbols, 4 units become a 6-unit block; with 10, the needed 6 units already fit the
        // block and nothing moves.
        if ((ns1 & 1) == 0) {
          // One unit more for the symbol table.
          const unsigned old_nu = ns1 >> 1;
          const unsigned i = u2i(old_nu);
          if (i != u2i(old_nu + 1)) {
            void *p = alloc_units(i + 1);
            if (p == nullptr) {
              restart_model();
              return;
            }
            void *old_ptr = stats(c);
            std::memmove(p, old_ptr, u2b(old_nu));
            insert_node(old_ptr, i);
            c->stats = ref(p);
          }
        }
        // Adds up to 3 when this context has far fewer symbols than min_context. With ns 9, ns1 2
        // and summ_freq 10, both tests hold and it becomes 13.
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + (2 * ns1 < ns) +
                                             2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
      } else {
        // The inline state moves to a table of its own. It must be copied out before stats and
        // summ_freq are set, since they occupy the same bytes.
        State *s = static_cast<State *>(alloc_units(0));
        if (s == nullptr) {
          restart_model();
          return;
        }
        *s = *one_state(c);
        c->stats = ref(s);
        if (s->freq < kMaxFreq / 4 - 1)
          s->freq <<= 1;
        else
          s->freq = kMaxFreq - 4;
        c->summ_freq = static_cast<uint16_t>(s->freq + init_esc + (ns > 3));
      }
      // Derives the new symbol's frequency, 1 to 7, from its share in min_context. With freq 2,
      // summ_freq 10 and s0 20, cf is 64 and sf is 30, so it gets 2 and summ_freq grows by 3.
      uint32_t cf = 2 * static_cast<uint32_t>(found_state->freq) * (c->summ_freq + 6u);
      const uint32_t sf = s0 + c->summ_freq;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        c->summ_freq += 3;
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        c->summ_freq = static_cast<uint16_t>(c->summ_freq + cf);
      }
      State *s = stats(c) + ns1;
      set_successor(s, succ);
      s->symbol = found_state->symbol;
      s->freq = static_cast<uint8_t>(cf);
      c->num_stats = static_cast<uint16_t>(ns1 + 1);
    }
    max_context = min_context = ctx(f_successor);
  }

  // Halves all frequencies of min_context after one passed kMaxFreq. The found state goes to the
  // front, the rest are re-sorted as they shrink, and found_state is left pointing at the first
  // entry.
  void rescale() {
    State *st = stats(min_context);
    State *s = found_state;
    {
      const State tmp = *s;
      for (; s != st; s--) s[0] = s[-1];
      *s = tmp;
    }
    unsigned esc_freq = min_context->summ_freq - s->freq;
    s->freq += 4;
    // Below full order halving rounds up, so no symbol is lost; at full order a frequency of 1
    // becomes 0 and the symbol is dropped.
    const unsigned adder = order_fall != 0;
    s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
    unsigned sum_freq = s->freq;
    unsigned i = min_context->num_stats - 1u;
    do {
      esc_freq -= (++s)->freq;
      s->freq = static_cast<uint8_t>((s->freq + adder) >> 1);
      sum_freq += s->freq;
      if (s[0].freq > s[-1].freq) {
        State *s1 = s;
        const State tmp = *s1;
        do {
          s1[0] = s1[-1];
        } while (--s1 != st && tmp.freq > s1[-1].freq);
        *s1 = tmp;
      }
    } while (--i);
    if (s->freq == 0) {
      const unsigned num_stats = min_context->num_stats;
      do {
        i++;
      } while ((--s)->freq == 0);
      // Each dropped symbol hands one count to the escape.
      esc_freq += i;
      min_context->num_stats = static_cast<uint16_t>(min_context->num_stats - i);
      if (min_context->num_stats == 1) {
        // The last symbol moves back into the context. It is copied first because freeing the
        // table overwrites its start. Its frequency shrinks along with the escape: 66 with an
        // escape of 5 ends as 17.
        State tmp = *st;
        do {
          tmp.freq = static_cast<uint8_t>(tmp.freq - (tmp.freq >> 1));
          esc_freq >>= 1;
        } while (esc_freq > 1);
        insert_node(st, u2i((num_stats + 1) >> 1));
        *(found_state = one_state(min_context)) = tmp;
        return;
      }
      const unsigned n0 = (num_stats + 1) >> 1, n1 = (min_context->num_stats + 1u) >> 1;
      if (n0 != n1) min_context->stats = ref(shrink_units(st, n0, n1));
    }
    min_context->summ_freq = static_cast<uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    found_state = stats(min_context);
  }

  // Picks the escape estimate for the unmasked symbols and takes it out of summ; decode_symbol
  // adds the total back if an escape follows. A fresh row 0 entry has summ 80 and shift 3, so it
  // yields 10 and keeps 70. The result is at least 1, so an escape can always be coded.
  See *make_esc_freq(unsigned num_masked, uint32_t *esc_freq) {
    const unsigned non_masked = min_context->num_stats - num_masked;
    if (min_context->num_stats != 256) {
      See *s = see[ns2indx[non_masked - 1]] +
               (non_masked < static_cast<unsigned>(suffix(min_context)->num_stats) - min_context->num_stats) +
               2 * (min_context->summ_freq < 11 * min_context->num_stats) + 4 * (num_masked > non_masked) +
               hi_bits_flag;
      const unsigned r = s->summ >> s->shift;
      s->summ = static_cast<uint16_t>(s->summ - r);
      *esc_freq = r + (r == 0);
      return s;
    }
    *esc_freq = 1;
    return &dummy_see;
  }

  void next_context() {
    Context *c = ctx(successor(found_state));
    // Offsets above text are real contexts and can be entered at once; anything else needs
    // update_model.
    if (order_fall == 0 && reinterpret_cast<unsigned char *>(c) > text)
      min_context = max_context = c;
    else
      update_model();
  }

  void update1() {
    State *s = found_state;
    s->freq += 4;
    min_context->summ_freq += 4;
    if (s[0].freq > s[-1].freq) {
      const State t = s[0];
      s[0] = s[-1];
      s[-1] = t;
      found_state = --s;
      // Checking inside the swap is enough: the predecessor is at most kMaxFreq, so a frequency
      // above that has also overtaken it.
      if (s->freq > kMaxFreq) rescale();
    }
    next_context();
  }
  void update1_0() {
    prev_success = 2 * found_state->freq > min_context->summ_freq;
    run_length += static_cast<int32_t>(prev_success);
    min_context->summ_freq += 4;
    if ((found_state->freq += 4) > kMaxFreq) rescale();
    next_context();
  }
  void update_bin() {
    // The cap of 128 keeps freq - 1 within the 128 rows of bin_summ.
    found_state->freq = static_cast<uint8_t>(found_state->freq + (found_state->freq < 128 ? 1 : 0));
    prev_success = 1;
    run_length++;
    next_context();
  }
  // Used after an escape. order_fall is then above 0, so the model has to be updated even if the
  // successor is a context.
  void update2() {
    found_state->freq += 4;
    min_context->summ_freq += 4;
    if (found_state->freq > kMaxFreq) rescale();
    run_length = init_rl;
    update_model();
  }

  // 7z's range decoder.
  unsigned byte() {
    const int b = next(next_arg);
    if (b < 0) {
      if (b == -2) input_failed = true;
      return 0;
    }
    return static_cast<unsigned>(b);
  }
  // Two bytes suffice: range was at least 2^24 and totals stay below 2^16, so at least 2^8 is
  // left.
  void normalize() {
    if (range < kTopValue) {
      code = (code << 8) | byte();
      range <<= 8;
      if (range < kTopValue) {
        code = (code << 8) | byte();
        range <<= 8;
      }
    }
  }
  // Leaves range divided by total, which the following decode relies on; call the two as a pair,
  // once per symbol.
  uint32_t threshold(uint32_t total) { return code / (range /= total); }
  void decode(uint32_t start, uint32_t sz) {
    code -= start * range;
    range *= sz;
    normalize();
  }
  unsigned decode_bit(uint32_t size0, uint32_t total) {
    const uint32_t bound = (range / total) * size0;
    unsigned bit;
    if (code < bound) {
      bit = 0;
      range = bound;
    } else {
      bit = 1;
      code -= bound;
      range -= bound;
    }
    normalize();
    return bit;
  }

  // Returns the symbol, -1 when an escape leaves the root context, or -2 when the code lies
  // outside the frequency total.
  int decode_symbol() {
    signed char mask[256];
    if (min_context->num_stats != 1) {
      State *s = stats(min_context);
      uint32_t count = threshold(min_context->summ_freq);
      uint32_t hi_cnt = s->freq;
      if (count < hi_cnt) {
        decode(0, s->freq);
        found_state = s;
        const uint8_t symbol = s->symbol;
        update1_0();
        return symbol;
      }
      prev_success = 0;
      unsigned i = min_context->num_stats - 1u;
      do {
        if ((hi_cnt += (++s)->freq) > count) {
          decode(hi_cnt - s->freq, s->freq);
          found_state = s;
          const uint8_t symbol = s->symbol;
          update1();
          return symbol;
        }
      } while (--i);
      if (count >= min_context->summ_freq) return -2;
      // found_state is still the previous symbol here, so this must come before it is replaced.
      hi_bits_flag = hb2flag[found_state->symbol];
      decode(hi_cnt, min_context->summ_freq - hi_cnt);
      std::memset(mask, -1, sizeof mask);
      mask[s->symbol] = 0;
      i = min_context->num_stats - 1u;
      do {
        mask[(--s)->symbol] = 0;
      } while (--i);
    } else {
      State *one = one_state(min_context);
      hi_bits_flag = hb2flag[found_state->symbol];
      uint16_t *prob =
          &bin_summ[one->freq - 1][prev_success + ns2bsindx[suffix(min_context)->num_stats - 1] +
                                   hi_bits_flag + 2 * hb2flag[one->symbol] + ((run_length >> 26) & 0x20)];
      if (decode_bit(*prob, kBinScale) == 0) {
        *prob = static_cast<uint16_t>(*prob + (1u << kIntBits) - mean(*prob));
        found_state = one;
        const uint8_t symbol = one->symbol;
        update_bin();
        return symbol;
      }
      *prob = static_cast<uint16_t>(*prob - mean(*prob));
      init_esc = kExpEscape[*prob >> 10];
      std::memset(mask, -1, sizeof mask);
      mask[one->symbol] = 0;
      prev_success = 0;
    }
    for (;;) {
      State *ps[256];
      const unsigned num_masked = min_context->num_stats;
      // A lower order contains the symbols of the higher ones, so an equal count means nothing new
      // and the context is skipped without coding an escape.
      do {
        order_fall++;
        if (min_context->suffix == 0) return -1;
        min_context = suffix(min_context);
      } while (min_context->num_stats == num_masked);
      uint32_t hi_cnt = 0;
      State *s = stats(min_context);
      unsigned i = 0;
      const unsigned num = min_context->num_stats - num_masked;
      do {
        // The mask is -1 for a symbol still possible and 0 for one ruled out. It thus keeps or
        // clears freq, and i advances only past symbols that count; a masked entry in ps is
        // overwritten.
        const int k = mask[s->symbol];
        hi_cnt += s->freq & static_cast<unsigned>(k);
        ps[i] = s++;
        i -= static_cast<unsigned>(k);
      } while (i != num);
      uint32_t freq_sum = 0;
      See *see_p = make_esc_freq(num_masked, &freq_sum);
      freq_sum += hi_cnt;
      const uint32_t count = threshold(freq_sum);
      if (count < hi_cnt) {
        State **pps = ps;
        for (hi_cnt = 0; (hi_cnt += (*pps)->freq) <= count; pps++) {}
        s = *pps;
        decode(hi_cnt - s->freq, s->freq);
        // Doubling summ as shift grows keeps the estimate but makes later changes weigh less: 70
        // >> 3 and 140 >> 4 are both 8. The next step then comes after 24 hits.
        if (see_p->shift < kPeriodBits && --see_p->count == 0) {
          see_p->summ = static_cast<uint16_t>(see_p->summ << 1);
          see_p->count = static_cast<uint8_t>(3 << see_p->shift++);
        }
        found_state = s;
        const uint8_t symbol = s->symbol;
        update2();
        return symbol;
      }
      if (count >= freq_sum) return -2;
      decode(hi_cnt, freq_sum - hi_cnt);
      see_p->summ = static_cast<uint16_t>(see_p->summ + freq_sum);
      do {
        mask[ps[--i]->symbol] = 0;
      } while (i != 0);
    }
  }
};

void ppmd7_deleter::operator()(ppmd7 *p) const { delete p; }

// Returns an empty pointer if memory runs out. The order must not exceed kMaxOrder, and the model
// is usable only after ppmd7_start.
std::unique_ptr<ppmd7, ppmd7_deleter> ppmd7_create(unsigned order, uint32_t memory) {
  std::unique_ptr<ppmd7, ppmd7_deleter> p(new (std::nothrow) ppmd7);
  if (p == nullptr) return p;
  p->construct();
  // Gives 1 to 4, so that the arena's end falls on a multiple of 4 from base and offset 0 stays
  // free to mean none.
  p->align_offset = 4 - (memory & 3);
  p->base = new (std::nothrow) unsigned char[p->align_offset + static_cast<size_t>(memory) + kUnitSize];
  if (p->base == nullptr) {
    p.reset();
    return p;
  }
  p->size = memory;
  p->max_order = order;
  return p;
}

// Reads the coder's five leading bytes, of which the first must be 0, and resets the model. A
// failed read here counts as zeros and surfaces as -3 from the first ppmd7_decode.
bool ppmd7_start(ppmd7 *p, int (*next)(void *), void *arg) {
  p->next = next;
  p->next_arg = arg;
  p->code = 0;
  p->range = 0xffffffff;
  if (p->byte() != 0) return false;
  for (int i = 0; i < 4; i++) p->code = (p->code << 8) | p->byte();
  if (p->code == 0xffffffff) return false;
  p->restart_model();
  // At this shift decode_symbol never adapts the entry, which serves only contexts with all 256
  // symbols.
  p->dummy_see.shift = kPeriodBits;
  p->dummy_see.summ = 0;
  p->dummy_see.count = 64;
  return true;
}

int ppmd7_decode(ppmd7 *p) {
  const int r = p->decode_symbol();
  // Overrides the symbol, as it may rest on made-up zero bytes. The flag is not cleared, so later
  // calls return -3 too.
  if (p->input_failed) return -3;
  return r;
}

} // namespace kovo_lib::detail::sevenzip
