// The context-mixing predictor that runs a block's component list with its context
// program, and the binary arithmetic coder around it.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "zpaq/error.h"
#include "zpaq/native.h"
#include "zpaq/statetable.h"
#include "zpaq/tables.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {

struct component {
  uint8_t typ = 0;
  std::array<uint8_t, 5> args{};
  uint64_t limit = 0;  // count limit (CM, SSE), 1023 (ICM), buffer position (MATCH)
  uint64_t cxt = 0;    // context chosen by the last prediction
  uint64_t a = 0, b = 0, c = 0;
  tableVec<uint32_t> cm;
  tableVec<uint8_t> ht;
  tableVec<uint16_t> a16;
  // The tables' data and index masks, taken once the tables are allocated, so that the
  // per-bit code reads them without going through the vectors.
  uint32_t* cmp = nullptr;
  uint8_t* htp = nullptr;
  uint16_t* a16p = nullptr;
  size_t cmMask = 0;  // cm.size() - 1
  size_t htMask = 0;  // ht.size() - 16 for the hashed rows of ICM and ISSE, ht.size() - 1 for MATCH
};

class predictor {
 public:
  explicit predictor(zpaql& z) : z(z) {}
  void init();
  int predict();  // probability that the next bit is 1, 0..32767
  void update(int bit);
  // One whole byte, most significant bit first: bit(p) codes a bit whose probability of
  // being 1 is p (1..65535, in 2^-16) and gives the bit. The same probabilities and
  // updates as predict() and update() bit by bit, which the component lists the numeric
  // methods make most often take on fused paths chosen at init; gives the byte.
  template <class Bit>
  int codeByte(Bit&& bit);
  bool isModeled() const { return z.header.size() > 6 && z.header[6] != 0; }
  // Whether codeByte runs the generic component loop (no fused path takes the list).
  bool generic() const { return kern == kernel::generic; }

 private:
  // The fused paths: an ICM alone, an ICM with an ISSE over it, and the staged path of
  // the longer lists (see stagedByte).
  enum class kernel : uint8_t { generic, icm, icmIsse, staged };
  static size_t find(component& cr, uint32_t cxt);
  static size_t findRow(uint8_t* ht, size_t mask, unsigned shift, uint32_t cxt);
  void train(component& cr, int y);
  static void prefetch(const component& cr, uint32_t hi, uint32_t nc8, uint32_t nh4);
  void endByte(uint32_t c);
  template <bool Isse, class Bit>
  int icmByte(Bit& bit);
  template <class Bit>
  int stagedByte(Bit& bit);
  void planStages();
  void matchPredict(component& cr, int32_t& pi) const;
  void matchUpdate(component& cr, uint32_t hi, int y);
  void tailPredict(component& cr, uint32_t hi, int32_t& pi, uint32_t c8u);
  void tailUpdate(component& cr, int32_t pi, int32_t target);

  kernel kern = kernel::generic;
  // The staged path's view of the list. An ICM or ISSE with its table, the row of the
  // current nibble and the state read from it; an ISSE's input is `in`.
  struct hashed {
    uint8_t* ht;
    uint32_t* cm;
    size_t mask;
    unsigned shift;
    uint32_t i, in;
    uint8_t* row;
    uint32_t st;
  };
  std::vector<hashed> icms, isses;
  std::vector<uint32_t> cms, matches, tail;  // component indices, in list order
  std::optional<contextProg> ctx;  // the context program's native twin, when it has one

  int c8 = 1;
  int hmap4 = 1;
  std::array<int32_t, 256> p{};
  std::array<uint32_t, 256> h{};
  zpaql& z;
  std::vector<component> comp;
  int n = 0;
  const Tables& t = tables();
  const StateTable& st = stateTable();
};

// The arithmetic encoder; appends to a byte list owned by its caller.
class encoder {
 public:
  encoder(std::vector<uint8_t>& out, zpaql& z) : out(out), pr(z) {}
  void init();
  // Codes a byte 0..255, or the end of a segment (-1).
  void compress(int c);

 private:
  [[gnu::always_inline]] static inline void encode(uint32_t& low, uint32_t& high, std::vector<uint8_t>& out, int y,
                                                   int p);
  std::vector<uint8_t>& out;
  uint32_t low = 1, high = 0xFFFFFFFF;
  predictor pr;
  std::vector<uint8_t> buf;  // stored runs of blocks without components
};

// The arithmetic decoder over a byte getter.
class decoder {
 public:
  decoder(getter& in, zpaql& z) : in(in), pr(z) {}
  void init();
  // The next byte 0..255, or -1 at the end of a segment.
  int decompress();
  // Skips the rest of the segment; gives the byte after its data, or -1.
  int skip();
  // Forgets any segment in progress (a new block starts).
  void reset() { curr = 0; }
  // In a block without a model: how many stored bytes follow before the next length
  // field (0 when one is due, and always 0 in a modelled block). Taking k of them
  // (k <= the run) passes them by.
  uint32_t storedRun() const { return pr.isModeled() ? 0 : curr; }
  void takeStored(uint32_t k) { curr -= k; }

 private:
  struct coderState {
    uint32_t low, high, curr;
  };
  [[gnu::always_inline]] inline int decode(coderState& k, int p);
  getter& in;
  uint32_t low = 1, high = 0xFFFFFFFF, curr = 0;
  predictor pr;
};

// ---- the per-byte paths ----

// The hashed row of an ICM or ISSE for a context: one of three 16-byte rows in a 64-byte
// group, found by its check byte or, failing that, the one of least priority cleared for it.
inline size_t predictor::find(component& cr, uint32_t cxt) { return findRow(cr.htp, cr.htMask, cr.args[0] + 2u, cxt); }

inline size_t predictor::findRow(uint8_t* ht, size_t mask, unsigned shift, uint32_t cxt) {
  const uint8_t chk = static_cast<uint8_t>((uint64_t(cxt) >> shift) & 255);
  const size_t h0 = (size_t(cxt) * 16) & mask;
  if (ht[h0] == chk) return h0;
  const size_t h1 = h0 ^ 16;
  if (ht[h1] == chk) return h1;
  const size_t h2 = h0 ^ 32;
  if (ht[h2] == chk) return h2;
  size_t row;
  if (ht[h0 + 1] <= ht[h1 + 1] && ht[h0 + 1] <= ht[h2 + 1]) {
    row = h0;
  } else if (ht[h1 + 1] < ht[h2 + 1]) {
    row = h1;
  } else {
    row = h2;
  }
  std::memset(ht + row, 0, 16);
  ht[row] = chk;
  return row;
}

template <class Bit>
int predictor::codeByte(Bit&& bit) {
  switch (kern) {
    case kernel::staged: return stagedByte(bit);
    case kernel::icmIsse: return icmByte<true>(bit);
    case kernel::icm: return icmByte<false>(bit);
    case kernel::generic: break;
  }
  int c = 1;
  while (c < 256) {
    c += c + bit(predict() * 2 + 1);
    update(c & 1);
  }
  return c - 256;
}

// Component 0 an ICM and, with Isse, component 1 an ISSE over it: the byte's eight bits
// with the rows, states and weights in locals. Each step is the generic one's for these
// two types (the same masks on every index), and the record is left as the generic path
// would leave it.
template <bool Isse, class Bit>
int predictor::icmByte(Bit& bit) {
  const Tables& tt = t;
  const uint8_t* const next = st.rows().data();
  component& c0 = comp[0];
  component& c1 = comp[Isse ? 1 : 0];
  uint32_t* const cm0 = c0.cmp;
  int32_t* const wt1 = reinterpret_cast<int32_t*>(c1.cmp);
  const uint32_t h0 = h[0], h1 = h[1];
  // Two nibbles, each with its rows: the first at c8 = 1, the second at c8 = 16..31, which
  // is where the first nibble's bits leave nib.
  uint32_t nib = 1, hiNib = 1;
  uint8_t* r0 = nullptr;
  uint8_t* r1 = nullptr;
  int32_t p0 = 0, p1 = 0;
  unsigned s0 = 0, s1 = 0;
  for (int half = 0; half < 2; half++) {
    r0 = c0.htp + find(c0, h0 + 16 * nib);
    if (Isse) r1 = c1.htp + find(c1, h1 + 16 * nib);
    hiNib = nib;
    nib = 1;
    for (int i = 0; i < 4; i++) {
      s0 = r0[nib];
      uint32_t& pn = cm0[s0];
      p0 = tt.stretch[(pn >> 8) & 32767];
      int32_t* w = nullptr;
      if (Isse) {
        s1 = r1[nib];
        w = wt1 + s1 * 2;
        p1 = std::clamp((w[0] * p0 + w[1] * 64) >> 16, -2048, 2047);
      }
      const int32_t sq = tt.squash[static_cast<size_t>((Isse ? p1 : p0) + 2048)];
      const int y = bit(sq * 2 + 1);
      const int32_t target = y * 32767;
      r0[nib] = next[s0 * 4 + static_cast<unsigned>(y)];
      pn += static_cast<uint32_t>((target - static_cast<int32_t>(pn >> 8)) >> 2);
      if (Isse) {
        const int32_t err = target - sq;
        w[0] = std::clamp(w[0] + ((err * p0 + (1 << 12)) >> 13), -(1 << 19), (1 << 19) - 1);
        w[1] = std::clamp(w[1] + ((err + 16) >> 5), -(1 << 19), (1 << 19) - 1);
        r1[nib] = next[s1 * 4 + static_cast<unsigned>(y)];
      }
      nib = nib * 2 + static_cast<uint32_t>(y);
    }
  }
  const uint32_t byte = (hiNib - 16) << 4 | (nib - 16);
  c0.c = static_cast<size_t>(r0 - c0.htp);
  c0.cxt = s0;
  p[0] = p0;
  if (Isse) {
    c1.c = static_cast<size_t>(r1 - c1.htp);
    c1.cxt = s1;
    p[1] = p1;
  }
  endByte(byte);
  return static_cast<int>(byte);
}

// The staged path: a byte's eight bits over any list whose ISSEs take their input from an
// ICM, CM, MATCH, CONST or ISSE (the numeric methods' longer lists, "ci1,1,1,1,2am" and
// the like). A bit's predictions are made kind by kind: the ICMs, CMs and MATCHes (which
// read no other prediction), then the ISSEs in list order (each over one of those or an
// earlier ISSE), then the rest (MIX, MIX2, SSE, AVG) in list order over all of them; the
// updates, each reading only its own component, the predictions and the bit, likewise.
// Every step is the generic one's for its type, so the bits are the same; the hashed rows
// are found at the two nibbles' starts, all fetched first, and the context counters c8
// and hmap4 stay in locals.
template <class Bit>
int predictor::stagedByte(Bit& bit) {
  const int16_t* const stretchT = t.stretch.data();
  const int16_t* const squashT = t.squash.data();
  const uint8_t* const next = st.rows().data();
  int32_t* const pp = p.data();
  uint32_t cc8 = 1, h4 = 1;
  for (int half = 0; half < 2; half++) {
    for (hashed& s : icms) s.row = s.ht + findRow(s.ht, s.mask, s.shift, h[s.i] + 16 * cc8);
    for (hashed& s : isses) s.row = s.ht + findRow(s.ht, s.mask, s.shift, h[s.i] + 16 * cc8);
    for (int k = 0; k < 4; k++) {
      const uint32_t nib = h4 & 15;
      for (hashed& s : icms) {
        s.st = s.row[nib];
        pp[s.i] = stretchT[(s.cm[s.st] >> 8) & 32767];
      }
      for (const uint32_t i : cms) {
        component& cr = comp[i];
        cr.cxt = (h[i] ^ h4) & cr.cmMask;
        pp[i] = stretchT[cr.cmp[cr.cxt] >> 17];
      }
      for (const uint32_t i : matches) matchPredict(comp[i], pp[i]);
      for (hashed& s : isses) {
        s.st = s.row[nib];
        const int32_t* w = reinterpret_cast<const int32_t*>(s.cm) + s.st * 2;
        pp[s.i] = std::clamp((w[0] * pp[s.in] + w[1] * 64) >> 16, -2048, 2047);
      }
      for (const uint32_t i : tail) tailPredict(comp[i], h[i], pp[i], cc8);
      const int x = pp[n - 1];
      if (x < -2048 || x > 2047) fail("squash out of range");
      const int y = bit(squashT[x + 2048] * 2 + 1);

      const int32_t target = y * 32767;
      const uint32_t nc8 = cc8 * 2 + static_cast<uint32_t>(y);
      uint32_t nh4 = 1;
      if (nc8 >= 16 && nc8 < 32) {
        nh4 = (h4 & 0xF) << 5 | static_cast<uint32_t>(y) << 4 | 1;
      } else if (nc8 < 256) {
        nh4 = (h4 & 0x1F0) | (((h4 & 0xF) * 2 + static_cast<uint32_t>(y)) & 0xF);
      }
      if (nc8 < 256) {
        for (const uint32_t i : cms) prefetch(comp[i], h[i], nc8, nh4);
        for (const uint32_t i : tail) prefetch(comp[i], h[i], nc8, nh4);
      }
      for (hashed& s : icms) {
        s.row[nib] = next[s.st * 4 + static_cast<unsigned>(y)];
        uint32_t& pn = s.cm[s.st];
        pn += static_cast<uint32_t>((target - static_cast<int32_t>(pn >> 8)) >> 2);
      }
      for (hashed& s : isses) {
        const int32_t err = target - squashT[pp[s.i] + 2048];
        int32_t* w = reinterpret_cast<int32_t*>(s.cm) + s.st * 2;
        w[0] = std::clamp(w[0] + ((err * pp[s.in] + (1 << 12)) >> 13), -(1 << 19), (1 << 19) - 1);
        w[1] = std::clamp(w[1] + ((err + 16) >> 5), -(1 << 19), (1 << 19) - 1);
        s.row[nib] = next[s.st * 4 + static_cast<unsigned>(y)];
      }
      for (const uint32_t i : cms) train(comp[i], y);
      for (const uint32_t i : matches) matchUpdate(comp[i], h[i], y);
      for (const uint32_t i : tail) tailUpdate(comp[i], pp[i], target);
      cc8 = nc8;
      h4 = nh4;
    }
    if (half == 0) {
      // The second nibble's rows, all asked for before the first is searched.
      for (const hashed& s : icms) prefetch(comp[s.i], h[s.i], cc8, h4);
      for (const hashed& s : isses) prefetch(comp[s.i], h[s.i], cc8, h4);
    }
  }
  for (const hashed& s : icms) {
    comp[s.i].c = static_cast<size_t>(s.row - s.ht);
    comp[s.i].cxt = s.st;
  }
  for (const hashed& s : isses) {
    comp[s.i].c = static_cast<size_t>(s.row - s.ht);
    comp[s.i].cxt = s.st;
  }
  const uint32_t byte = cc8 - 256;
  endByte(byte);
  return static_cast<int>(byte);
}

}  // namespace morwend::zpaq
