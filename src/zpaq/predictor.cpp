#include "zpaq/predictor.h"

#include <algorithm>
#include <cstring>

#include "zpaq/error.h"

namespace morwend::zpaq {
namespace {

enum : uint8_t { CONST = 1, CM, ICM, MATCH, AVG, MIX2, MIX, ISSE, SSE };

inline int32_t clamp512k(int64_t x) { return static_cast<int32_t>(std::clamp<int64_t>(x, -(1 << 19), (1 << 19) - 1)); }
inline size_t pow2(unsigned bits) { return size_t(1) << bits; }

// The starting probability of a bit history, from its counts (scaled by 2^22).
uint32_t cminit(const StateTable& st, unsigned s) {
  return ((st.ones(s) * 2 + 1) << 22) / (st.zeros(s) + st.ones(s) + 1);
}

}  // namespace

void predictor::init() {
  z.inith();
  ctx = z.hasProgram() ? findContext(std::span(z.header).subspan(size_t(z.hbegin), size_t(z.hend - z.hbegin)))
                       : std::nullopt;
  c8 = 1;
  hmap4 = 1;
  p.fill(0);
  h.fill(0);
  n = z.header[6];
  comp.assign(static_cast<size_t>(n), component{});
  size_t pos = 7;
  for (int i = 0; i < n; i++) {
    const uint8_t* cp = &z.header[pos];
    component& cr = comp[static_cast<size_t>(i)];
    cr.typ = cp[0];
    int size = compsize[cp[0]];
    for (int k = 1; k < size && k <= 5; k++) cr.args[static_cast<size_t>(k - 1)] = cp[k];
    switch (cp[0]) {
      case CONST: p[static_cast<size_t>(i)] = (cp[1] - 128) * 4; break;
      case CM:
        if (cp[1] > 32) fail("max size for CM is 32");
        cr.cm.assign(pow2(cp[1]), 0x80000000u);
        cr.limit = cp[2] * 4u;
        break;
      case ICM:
        if (cp[1] > 26) fail("max size for ICM is 26");
        cr.ht = tableVec<uint8_t>(64 * pow2(cp[1]));
        cr.cm.resize(256);
        for (unsigned k = 0; k < 256; k++) cr.cm[k] = cminit(st, k);
        cr.limit = 1023;
        break;
      case MATCH:
        if (cp[1] > 32 || cp[2] > 32) fail("max size for MATCH is 32 32");
        cr.cm = tableVec<uint32_t>(pow2(cp[1]));
        cr.ht = tableVec<uint8_t>(pow2(cp[2]));
        cr.ht[0] = 1;
        break;
      case AVG:
        if (cp[1] >= i || cp[2] >= i) fail("AVG j >= i");
        break;
      case MIX2:
        if (cp[1] > 32) fail("max size for MIX2 is 32");
        if (cp[2] >= i || cp[3] >= i) fail("MIX2 j >= i");
        cr.c = pow2(cp[1]);
        cr.a16.assign(pow2(cp[1]), 32768);
        break;
      case MIX: {
        if (cp[1] > 32) fail("max size for MIX is 32");
        if (cp[2] >= i) fail("MIX j >= i");
        int m = cp[3];
        if (m < 1 || m > i - cp[2]) fail("MIX m not in 1..i-j");
        cr.c = pow2(cp[1]);
        cr.cm.assign(static_cast<size_t>(m) * pow2(cp[1]), static_cast<uint32_t>(65536 / m));
        break;
      }
      case ISSE:
        if (cp[1] > 32) fail("max size for ISSE is 32");
        if (cp[2] >= i) fail("ISSE j >= i");
        cr.ht = tableVec<uint8_t>(64 * pow2(cp[1]));
        cr.cm.resize(512);
        for (unsigned k = 0; k < 256; k++) {
          cr.cm[k * 2] = 1 << 15;
          cr.cm[k * 2 + 1] =
              static_cast<uint32_t>(clamp512k(int64_t(stretch(static_cast<int>(cminit(st, k) >> 8))) * 1024));
        }
        break;
      case SSE:
        if (cp[1] > 32) fail("max size for SSE is 32");
        if (cp[2] >= i) fail("SSE j >= i");
        if (cp[3] > cp[4] * 4) fail("SSE start > limit*4");
        cr.cm.resize(32 * pow2(cp[1]));
        for (size_t k = 0; k < cr.cm.size(); k++) {
          cr.cm[k] = static_cast<uint32_t>(t.squash[(k & 31) * 64 - 992 + 2048]) << 17 | cp[3];
        }
        cr.limit = cp[4] * 4u;
        break;
      default: fail("unknown component type");
    }
    cr.cmp = cr.cm.data();
    cr.cmMask = cr.cm.empty() ? 0 : cr.cm.size() - 1;
    cr.htp = cr.ht.data();
    cr.htMask = cr.ht.empty() ? 0 : cr.ht.size() - (cp[0] == MATCH ? 1 : 16);
    cr.a16p = cr.a16.data();
    pos += static_cast<size_t>(size);
  }
  // The fused paths take an ISSE only over the ICM just before it, as the methods' "ci1"
  // and "c0,0,511i2" lists make it.
  kern = kernel::generic;
  if (n == 1 && comp[0].typ == ICM) kern = kernel::icm;
  if (n == 2 && comp[0].typ == ICM && comp[1].typ == ISSE && comp[1].args[1] == 0) kern = kernel::icmIsse;
  if (kern == kernel::generic) planStages();
}

// The staged path takes a list whose every ISSE is over a component that reads no other
// prediction, or over an earlier ISSE: those are all made before the ISSEs, and the ISSEs
// in list order. Any other list stays on the generic loop.
void predictor::planStages() {
  icms.clear();
  isses.clear();
  cms.clear();
  matches.clear();
  tail.clear();
  for (int i = 0; i < n; i++) {
    component& cr = comp[static_cast<size_t>(i)];
    const auto u = static_cast<uint32_t>(i);
    switch (cr.typ) {
      case CONST: break;
      case CM: cms.push_back(u); break;
      case MATCH: matches.push_back(u); break;
      case ICM:
      case ISSE: {
        const hashed s{cr.htp, cr.cmp, cr.htMask, cr.args[0] + 2u, u, cr.args[1], cr.htp, 0};
        if (cr.typ == ICM) {
          icms.push_back(s);
          break;
        }
        switch (comp[cr.args[1]].typ) {
          case CONST:
          case CM:
          case ICM:
          case MATCH:
          case ISSE: break;
          default: return;
        }
        isses.push_back(s);
        break;
      }
      default: tail.push_back(u); break;
    }
  }
  kern = kernel::staged;
}

void predictor::matchPredict(component& cr, int32_t& pi) const {
  if (cr.a == 0) {
    pi = 0;
  } else {
    cr.c = (cr.htp[(cr.limit - cr.b) & cr.htMask] >> (7 - cr.cxt)) & 1;
    const int conf = t.confidence[cr.a];
    pi = t.stretch[(cr.c ? 32768 - conf : conf) & 32767];
  }
}

void predictor::matchUpdate(component& cr, uint32_t hi, int y) {
  if (static_cast<int>(cr.c) != y) cr.a = 0;
  const size_t bufMask = cr.htMask;
  uint8_t& cur = cr.htp[cr.limit];
  cur = static_cast<uint8_t>(cur * 2 + y);
  if (++cr.cxt == 8) {
    cr.cxt = 0;
    cr.limit = (cr.limit + 1) & bufMask;
    const size_t idxMask = cr.cmMask;
    if (cr.a == 0) {
      cr.b = (cr.limit - cr.cmp[hi & idxMask]) & 0xFFFFFFFFu;
      if (cr.b & bufMask) {
        while (cr.a < 255 &&
               cr.htp[(cr.limit - cr.a - 1) & bufMask] == cr.htp[(cr.limit - cr.a - cr.b - 1) & bufMask]) {
          cr.a++;
        }
      }
    } else {
      cr.a += cr.a < 255;
    }
    cr.cmp[hi & idxMask] = static_cast<uint32_t>(cr.limit);
  }
}

namespace {

// sum of (wt[j] >> 8) * in[j] for j < m. Both factors lie in -2048..2047 (the weights
// within -2^19..2^19-1, the predictions in the stretched range), so they pack into 16 bits
// exactly, eight products at a time, and no sum of up to 255 of them leaves 32 bits.
inline int32_t mixDot(const int32_t* wt, const int32_t* in, int m) {
  __m128i acc = _mm_setzero_si128();
  int j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m128i w0 = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + j)), 8);
    const __m128i w1 = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + j + 4)), 8);
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j + 4));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_packs_epi32(w0, w1), _mm_packs_epi32(x0, x1)));
  }
  if (j + 4 <= m) {
    // Four more, beside four zeros.
    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_srai_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + j)), 8);
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_packs_epi32(w0, zero), _mm_packs_epi32(x0, zero)));
    j += 4;
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
  int32_t sum = _mm_cvtsi128_si32(acc);
  for (; j < m; j++) sum += (wt[j] >> 8) * in[j];
  return sum;
}

// wt[j] += (err * in[j] + 2^12) >> 13, held to -2^19..2^19-1, for j < m. |err| < 2^19 (a
// bit's error times a rate below 256, over 16) and |in[j]| <= 2048, so the product fits 32
// bits; it is taken four at a time from 16-bit products, in[j] times err's top bits and
// times its low 10 bits.
inline void mixTrain(int32_t* wt, const int32_t* in, int m, int32_t err) {
  const __m128i eHi = _mm_set1_epi32((err >> 10) & 0xFFFF), eLo = _mm_set1_epi32(err & 1023);
  const __m128i lo = _mm_set1_epi32(-(1 << 19)), hi = _mm_set1_epi32((1 << 19) - 1), round = _mm_set1_epi32(1 << 12);
  int j = 0;
  for (; j + 4 <= m; j += 4) {
    // Each lane of x holds in[j] in its low 16 bits, and the high 16 bits of eHi and eLo
    // are zero, so each 32-bit sum of pmaddwd is the one product.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j));
    const __m128i prod = _mm_add_epi32(_mm_slli_epi32(_mm_madd_epi16(x, eHi), 10), _mm_madd_epi16(x, eLo));
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wt + j));
    w = _mm_add_epi32(w, _mm_srai_epi32(_mm_add_epi32(prod, round), 13));
    __m128i over = _mm_cmpgt_epi32(w, hi);
    w = _mm_or_si128(_mm_and_si128(over, hi), _mm_andnot_si128(over, w));
    over = _mm_cmpgt_epi32(lo, w);
    w = _mm_or_si128(_mm_and_si128(over, lo), _mm_andnot_si128(over, w));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wt + j), w);
  }
  for (; j < m; j++) wt[j] = std::clamp(wt[j] + ((err * in[j] + (1 << 12)) >> 13), -(1 << 19), (1 << 19) - 1);
}

}  // namespace

// The generic loop's steps for the types the staged path leaves to list order.
void predictor::tailPredict(component& cr, uint32_t hi, int32_t& pi, uint32_t c8u) {
  const auto& ar = cr.args;
  switch (cr.typ) {
    case AVG: pi = (p[ar[0]] * ar[2] + p[ar[1]] * (256 - ar[2])) >> 8; break;
    case MIX2: {
      cr.cxt = (hi + (c8u & ar[4])) & (cr.c - 1);
      const int32_t w = cr.a16p[cr.cxt];
      pi = (w * p[ar[1]] + (65536 - w) * p[ar[2]]) >> 16;
      break;
    }
    case MIX: {
      const int m = ar[2];
      cr.cxt = ((hi + (c8u & ar[4])) & (cr.c - 1)) * static_cast<uint64_t>(m);
      const int32_t sum = mixDot(reinterpret_cast<const int32_t*>(cr.cmp + cr.cxt), &p[ar[1]], m);
      pi = std::clamp(sum >> 8, -2048, 2047);
      break;
    }
    case SSE: {
      uint32_t cx = (hi + c8u) * 32;
      int pq = std::clamp(p[ar[1]] + 992, 0, 1983);
      const uint32_t wt = static_cast<uint32_t>(pq & 63);
      pq >>= 6;
      cx += static_cast<uint32_t>(pq);
      const uint32_t lo = cr.cmp[cx & cr.cmMask] >> 10, hi2 = cr.cmp[(cx + 1) & cr.cmMask] >> 10;
      pi = t.stretch[((lo * (64 - wt) + hi2 * wt) >> 13) & 32767];
      cr.cxt = (cx + (wt >> 5)) & cr.cmMask;
      break;
    }
    default: fail("component predict not implemented");
  }
}

void predictor::tailUpdate(component& cr, int32_t pi, int32_t target) {
  const auto& ar = cr.args;
  switch (cr.typ) {
    case AVG: break;
    case SSE: train(cr, target != 0); break;
    case MIX2: {
      const int32_t err = ((target - t.squash[static_cast<size_t>(pi + 2048)]) * ar[3]) >> 5;
      int32_t w = cr.a16p[cr.cxt];
      w += (err * (p[ar[1]] - p[ar[2]]) + (1 << 12)) >> 13;
      cr.a16p[cr.cxt] = static_cast<uint16_t>(std::clamp(w, 0, 65535));
      break;
    }
    case MIX: {
      const int m = ar[2];
      const int32_t err = ((target - t.squash[static_cast<size_t>(pi + 2048)]) * ar[3]) >> 4;
      mixTrain(reinterpret_cast<int32_t*>(cr.cmp + cr.cxt), &p[ar[1]], m, err);
      break;
    }
    default: fail("component update not implemented");
  }
}

// Every prediction p[i] lies in -2048..2047 (each type clamps or maps into that range) and
// every MIX and ISSE weight in -2^19..2^19-1, so the sums and products below fit in 32 bits
// exactly; they are computed in int32_t so that the mixer loops vectorise.
int predictor::predict() {
  const int16_t* stretchT = t.stretch.data();
  const bool rowStart = c8 == 1 || (c8 & 0xF0) == 16;
  const uint32_t c8u = static_cast<uint32_t>(c8);
  const size_t nib = static_cast<size_t>(hmap4 & 15);
  for (int i = 0; i < n; i++) {
    component& cr = comp[static_cast<size_t>(i)];
    const auto& ar = cr.args;
    const uint32_t hi = h[static_cast<size_t>(i)];
    int32_t& pi = p[static_cast<size_t>(i)];
    switch (cr.typ) {
      case CONST: break;
      case CM:
        cr.cxt = (hi ^ static_cast<uint32_t>(hmap4)) & cr.cmMask;
        pi = stretchT[cr.cmp[cr.cxt] >> 17];
        break;
      case ICM:
        if (rowStart) cr.c = find(cr, hi + 16u * c8u);
        cr.cxt = cr.htp[cr.c + nib];
        pi = stretchT[(cr.cmp[cr.cxt] >> 8) & 32767];
        break;
      case MATCH:
        if (cr.a == 0) {
          pi = 0;
        } else {
          cr.c = (cr.htp[(cr.limit - cr.b) & cr.htMask] >> (7 - cr.cxt)) & 1;
          const int conf = t.confidence[cr.a];
          pi = stretchT[(cr.c ? 32768 - conf : conf) & 32767];
        }
        break;
      case AVG:
      case MIX2:
      case MIX:
      case SSE: tailPredict(cr, hi, pi, c8u); break;
      case ISSE: {
        if (rowStart) cr.c = find(cr, hi + 16u * c8u);
        cr.cxt = cr.htp[cr.c + nib];
        const int32_t* w = reinterpret_cast<const int32_t*>(cr.cmp + cr.cxt * 2);
        pi = std::clamp((w[0] * p[ar[1]] + w[1] * 64) >> 16, -2048, 2047);
        break;
      }
      default: fail("component predict not implemented");
    }
  }
  const int x = p[static_cast<size_t>(n - 1)];
  if (x < -2048 || x > 2047) fail("squash out of range");
  return t.squash[static_cast<size_t>(x + 2048)];
}

void predictor::train(component& cr, int y) {
  uint32_t& pn = cr.cmp[cr.cxt];
  const uint32_t count = pn & 0x3FF;
  // Only the low 32 bits of the product are kept, so it is taken modulo 2^32.
  const uint32_t err = static_cast<uint32_t>(y * 32767 - static_cast<int>(pn >> 17));
  pn += ((err * static_cast<uint32_t>(t.rate[count])) & ~uint32_t(1023)) + (count < cr.limit ? 1 : 0);
}

void predictor::update(int y) {
  const int16_t* squashT = t.squash.data();
  auto sq = [&](int x) { return static_cast<int32_t>(squashT[std::clamp(x, -2048, 2047) + 2048]); };
  const size_t nib = static_cast<size_t>(hmap4 & 15);
  const int32_t target = y * 32767;
  // The next bit's c8 and hmap4; after a byte's last bit the contexts come from HCOMP.
  const int nc8 = c8 + c8 + y;
  int nh4 = 1;
  if (nc8 >= 16 && nc8 < 32) {
    nh4 = (hmap4 & 0xF) << 5 | y << 4 | 1;
  } else if (nc8 < 256) {
    nh4 = (hmap4 & 0x1F0) | (((hmap4 & 0xF) * 2 + y) & 0xF);
  }
  const bool ahead = nc8 < 256;
  for (int i = 0; i < n; i++) {
    component& cr = comp[static_cast<size_t>(i)];
    const auto& ar = cr.args;
    if (ahead) prefetch(cr, h[static_cast<size_t>(i)], static_cast<uint32_t>(nc8), static_cast<uint32_t>(nh4));
    switch (cr.typ) {
      case CONST:
      case AVG: break;
      case CM:
      case SSE: train(cr, y); break;
      case ICM: {
        uint8_t& hist = cr.htp[cr.c + nib];
        hist = st.next(hist, static_cast<unsigned>(y));
        uint32_t& pn = cr.cmp[cr.cxt];
        pn += static_cast<uint32_t>((target - static_cast<int32_t>(pn >> 8)) >> 2);
        break;
      }
      case MATCH: matchUpdate(cr, h[static_cast<size_t>(i)], y); break;
      case MIX2:
      case MIX: tailUpdate(cr, p[static_cast<size_t>(i)], target); break;
      case ISSE: {
        const int32_t err = target - sq(p[static_cast<size_t>(i)]);
        int32_t* wt = reinterpret_cast<int32_t*>(cr.cmp + cr.cxt * 2);
        wt[0] = std::clamp(wt[0] + ((err * p[ar[1]] + (1 << 12)) >> 13), -(1 << 19), (1 << 19) - 1);
        wt[1] = std::clamp(wt[1] + ((err + 16) >> 5), -(1 << 19), (1 << 19) - 1);
        cr.htp[cr.c + nib] = st.next(static_cast<unsigned>(cr.cxt), static_cast<unsigned>(y));
        break;
      }
      default: fail("component predict not implemented");
    }
  }
  hmap4 = nh4;
  c8 = nc8;
  if (c8 >= 256) endByte(static_cast<uint32_t>(c8 - 256));
}

// After a byte's last bit: the context program runs with the byte and gives the next
// byte's contexts, whose rows are asked for at once.
void predictor::endByte(uint32_t c) {
  if (ctx) {
    z.runContext(*ctx, c);
  } else {
    z.run(c);
  }
  c8 = 1;
  hmap4 = 1;
  for (int i = 0; i < n; i++) {
    h[static_cast<size_t>(i)] = z.H(static_cast<size_t>(i));
    prefetch(comp[static_cast<size_t>(i)], h[static_cast<size_t>(i)], 1, 1);
  }
}

// After each bit, the next prediction's row of every component's table is asked for
// ahead of its use, so that the rows' cache misses overlap instead of each component
// waiting for its own in turn. Prefetching reads nothing and changes nothing.
void predictor::prefetch(const component& cr, uint32_t hi, uint32_t nc8, uint32_t nh4) {
  switch (cr.typ) {
    case CM: __builtin_prefetch(cr.cmp + ((hi ^ nh4) & cr.cmMask)); break;
    case ICM:
    case ISSE:
      if (nc8 == 1 || (nc8 & 0xF0) == 16) {
        // find tries three rows within one 64-byte group.
        const uint8_t* group = cr.htp + ((size_t(hi + 16u * nc8) * 16) & cr.htMask & ~size_t(63));
        __builtin_prefetch(group);
        __builtin_prefetch(group + 63);
      }
      break;
    case MIX: {
      const uint32_t* wt = cr.cmp + ((hi + (nc8 & cr.args[4])) & (cr.c - 1)) * static_cast<uint64_t>(cr.args[2]);
      __builtin_prefetch(wt);
      __builtin_prefetch(wt + cr.args[2] - 1);
      break;
    }
    case MIX2: __builtin_prefetch(cr.a16p + ((hi + (nc8 & cr.args[4])) & (cr.c - 1))); break;
    case SSE: {
      const uint32_t cx = (hi + nc8) * 32;
      __builtin_prefetch(cr.cmp + (cx & cr.cmMask));
      __builtin_prefetch(cr.cmp + ((cx + 16) & cr.cmMask));
      __builtin_prefetch(cr.cmp + ((cx + 31) & cr.cmMask));
      break;
    }
    default: break;
  }
}

// ---- arithmetic coder ----

void encoder::init() {
  low = 1;
  high = 0xFFFFFFFF;
  pr.init();
  if (!pr.isModeled()) {
    low = 0;
    buf.clear();
    buf.reserve(65536);
  }
}

// The interval is passed in locals of the caller's, which stay in registers over a byte's
// bits (a member would be reloaded after every byte written to out).
inline void encoder::encode(uint32_t& low, uint32_t& high, std::vector<uint8_t>& out, int y, int p) {
  const uint32_t mid = low + static_cast<uint32_t>((uint64_t(high - low) * static_cast<uint32_t>(p)) >> 16);
  // Without a branch on the bit, which follows the data and would be mispredicted often.
  const uint32_t one = 0u - static_cast<uint32_t>(y);
  high = (mid & one) | (high & ~one);
  low = (low & one) | ((mid + 1) & ~one);
  while ((high ^ low) < 0x1000000) {
    out.push_back(static_cast<uint8_t>(high >> 24));
    high = high << 8 | 255;
    low = low << 8;
    low += (low == 0);
  }
}

void encoder::compress(int c) {
  if (pr.isModeled()) {
    uint32_t lo = low, hi = high;
    if (c == -1) {
      encode(lo, hi, out, 1, 0);
    } else {
      encode(lo, hi, out, 0, 0);
      int i = 8;
      pr.codeByte([&](int p) {
        const int y = (c >> --i) & 1;
        encode(lo, hi, out, y, p);
        return y;
      });
    }
    low = lo;
    high = hi;
    return;
  }
  auto spill = [&] {
    const uint32_t len = static_cast<uint32_t>(buf.size());
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(len >> s));
    out.insert(out.end(), buf.begin(), buf.end());
    buf.clear();
  };
  if (c >= 0) {
    buf.push_back(static_cast<uint8_t>(c));
    if (buf.size() == 65536) spill();
  } else if (!buf.empty()) {
    spill();
  }
}

void decoder::init() {
  pr.init();
  if (pr.isModeled()) {
    low = 1;
    high = 0xFFFFFFFF;
  } else {
    low = high = 0;
  }
  curr = 0;
}

inline int decoder::decode(coderState& k, int p) {
  if (k.curr < k.low || k.curr > k.high) fail("archive corrupted");
  const uint32_t mid = k.low + static_cast<uint32_t>((uint64_t(k.high - k.low) * static_cast<uint32_t>(p)) >> 16);
  int y;
  if (k.curr <= mid) {
    y = 1;
    k.high = mid;
  } else {
    y = 0;
    k.low = mid + 1;
  }
  while ((k.high ^ k.low) < 0x1000000) {
    k.high = k.high << 8 | 255;
    k.low = k.low << 8;
    k.low += (k.low == 0);
    const int c = in.get();
    if (c < 0) fail("unexpected end of file");
    k.curr = k.curr << 8 | static_cast<uint32_t>(c);
  }
  return y;
}

int decoder::decompress() {
  // A byte missing where a length or the first code bytes belong reads as 255.
  auto get255 = [&] {
    const int c = in.get();
    return static_cast<uint32_t>(c < 0 ? 255 : c);
  };
  if (pr.isModeled()) {
    if (curr == 0) {
      for (int i = 0; i < 4; i++) curr = curr << 8 | get255();
    }
    // The interval in locals over the byte, which the byte getter's calls can't touch.
    coderState k{low, high, curr};
    auto keep = [&] {
      low = k.low;
      high = k.high;
      curr = k.curr;
    };
    if (decode(k, 0)) {
      keep();
      if (curr != 0) fail("decoding end of stream");
      return -1;
    }
    const int c = pr.codeByte([&](int p) { return decode(k, p); });
    keep();
    return c;
  }
  if (curr == 0) {
    for (int i = 0; i < 4; i++) curr = curr << 8 | get255();
    if (curr == 0) return -1;
  }
  curr--;
  return in.get();
}

int decoder::skip() {
  int c = -1;
  if (pr.isModeled()) {
    while (curr == 0) {
      c = in.get();
      if (c < 0) fail("unexpected end of file");
      curr = static_cast<uint32_t>(c);
    }
    while (curr != 0 && (c = in.get()) >= 0) curr = curr << 8 | static_cast<uint32_t>(c);
    while ((c = in.get()) == 0) {
    }
    return c;
  }
  if (curr == 0) {
    for (int i = 0; i < 4 && (c = in.get()) >= 0; i++) curr = curr << 8 | static_cast<uint32_t>(c);
  }
  while (curr > 0) {
    while (curr > 0) {
      curr--;
      if (in.get() < 0) fail("skipped to EOF");
    }
    for (int i = 0; i < 4 && (c = in.get()) >= 0; i++) curr = curr << 8 | static_cast<uint32_t>(c);
  }
  if (c >= 0) c = in.get();
  return c;
}

}  // namespace morwend::zpaq
