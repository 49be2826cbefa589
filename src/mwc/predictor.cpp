/*
 * Bit-by-bit context-mixing predictor for mwc. For each bit it reads bit-history states for nctx
 * hashed contexts from a bucket table and turns them into stretched probabilities. Two match
 * models and an order-0 table add inputs. Four weight sets (mode 1) or six (mode 2), chosen by
 * context, mix these; a final mixer and APM stages refine the result into a 16-bit pr_. update(y)
 * trains every stage with the coded bit, moves to the next node of the nibble's bucket, finds new
 * buckets at each nibble, and after the eighth bit appends the byte, rehashes the contexts and
 * updates the match models. update ends by calling predict, so predict and update alternate one
 * bit at a time after the constructor's first prediction. lookAhead only guesses the next byte to
 * prefetch memory and restores every field it touches.
 */
#include "mwc/predictor.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "bitcode/logistic.h"
#include "bitcode/statetable.h"

namespace morwend::mwc {

using bitcode::squash;

namespace {

// Counts the bits needed for v; zero or negative v gives 0, 5 gives 3, 8 gives 4.
inline int bitLength(int64_t v) {
  int r = 0;
  while (v > 0) {
    ++r;
    v >>= 1;
  }
  return r;
}

inline int64_t clampI(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Built once on first use; C++ guarantees the static is initialised exactly once even with
// concurrent callers.
const ModelTables& modelTables() {
  static const ModelTables t = [] {
    ModelTables t{};
    const auto& s = bitcode::stateTable();
    for (int i = 0; i < 1024; ++i) {
      // The adaptation rate falls with the count: i = 0 gives 43690 and i = 1 gives 26214. The
      // step entry adds 1 to the count except at 1023, where the count stops.
      t.dt[i] = 131072u / (2 * i + 3);
      t.step[i] = {t.dt[i], i < 1023 ? 1u : 0u};
    }
    // i = 0 gives 2^28 / 4104 = 65408; larger i gives smaller values.
    for (int i = 0; i < 4096; ++i) t.decay[i] = static_cast<uint32_t>((1u << 28) / (16u * i + 4104u));
    for (int i = 0; i < 256; ++i) {
      uint64_t n0 = s.zeros[i], n1 = s.ones[i];
      // The total count of a state; HashTable::find evicts the bucket whose first state has the
      // lowest total.
      t.prio[i] = static_cast<uint8_t>(n0 + n1);
      t.next[0][i] = s.next[i][0];
      t.next[1][i] = s.next[i][1];
      // The probability (2 × n1 + 1) / (2 × (n0 + n1) + 2) in 22 bits, scaled to 32 bits. A state
      // with no counts gives 2^21 × 1024 = 2^31, one half, the same start as the order-0 and match
      // tables.
      t.init[i] = static_cast<uint32_t>(((2 * n1 + 1) << 22) / (2 * (n0 + n1) + 2)) * 1024u;
    }
    return t;
  }();
  return t;
}

// Gives zeroed memory. On Linux, sizes of 2 MiB or more are mapped anonymously (pages start
// zeroed), 2 MiB larger than asked, so data_ can be rounded up to a 2 MiB boundary. Smaller blocks
// use calloc with 64 spare bytes, and data_ moves to the next 64-byte boundary: an address ending
// in 40 moves by 24, an aligned one not at all.
ZeroBlock::ZeroBlock(size_t size) {
#if defined(__linux__)
  constexpr size_t huge = size_t(2) << 20;
  if (size >= huge) {
    size_t len = size + huge;
    void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    base_ = m;
    mapped_ = len;
    uintptr_t a = (reinterpret_cast<uintptr_t>(m) + huge - 1) & ~(huge - 1);
    data_ = reinterpret_cast<uint8_t*>(a);
    madvise(data_, size, MADV_HUGEPAGE);  // advice only: without it the pages are small
    return;
  }
#endif
  void* m = std::calloc(size + 64, 1);
  if (!m) throw std::bad_alloc();
  base_ = m;
  data_ = static_cast<uint8_t*>(m) + ((64 - (reinterpret_cast<uintptr_t>(m) & 63)) & 63);
}

// Mappings are released whole from base_; calloc memory is freed through base_, never data_.
ZeroBlock::~ZeroBlock() {
#if defined(__linux__)
  if (mapped_) {
    munmap(base_, mapped_);
    return;
  }
#endif
  std::free(base_);
}

// 2^bits buckets of 16 bytes; the mask clears the low four bits so every masked offset lands at a
// bucket start, e.g. bits 16 gives 1 MiB with mask 0xFFFF0.
HashTable::HashTable(int bits)
    : mem(size_t(16) << bits),
      t(mem.data()),
      mask(static_cast<uint32_t>((size_t(16) << bits) - 16)),
      prio(modelTables().prio) {}

// Byte 0 of a bucket holds the top 8 bits of h as a check; bytes 1..15 hold the states of the
// nibble's 15 nodes. Three buckets are tried: home, home ^ 16 and home ^ 32. If none matches, the
// one whose first-node state has the lowest priority is cleared and claimed, the earlier on a tie.
// The bucket offset is returned.
uint32_t HashTable::find(uint32_t h) {
  uint32_t hm = home(h);
  uint8_t check = static_cast<uint8_t>(h >> 24);
  if (t[hm] == check) return hm;
  if (t[hm ^ 16] == check) return hm ^ 16;
  if (t[hm ^ 32] == check) return hm ^ 32;
  uint32_t r = hm;
  if (prio[t[hm + 1]] > prio[t[(hm ^ 16) + 1]]) r = hm ^ 16;
  if (prio[t[r + 1]] > prio[t[(hm ^ 32) + 1]]) r = hm ^ 32;
  // Two wide stores and the check byte rather than a call to memset for fifteen bytes.
  const uint64_t zero = 0;
  std::memcpy(t + r, &zero, 8);
  std::memcpy(t + r + 8, &zero, 8);
  t[r] = check;
  return r;
}

// The rolling hash of the long model once the byte at p - 1 is in.
uint32_t MatchModel::nextRoll(const uint8_t* buf, int64_t p) const {
  uint32_t r = roll;
  if (minLen > 8 && p > 0) {
    r = r * 0x01000193u + buf[p - 1] + 1;
    if (p > minLen) r -= (uint32_t(buf[p - 1 - minLen]) + 1) * rollOut;
  }
  return r;
}

// Models of 8 bytes or fewer hash the last minLen bytes directly: the newest four in hi and the
// older minLen - 4 in lo, so they need p >= minLen. With minLen 7, lo holds bytes p-7..p-5.
uint32_t MatchModel::hashAt(const uint8_t* buf, int64_t p, uint32_t r) const {
  uint32_t h;
  if (minLen > 8) {
    h = r * 0x2F0F3D23u;
    h ^= h >> 15;
  } else {
    uint32_t hi =
        (uint32_t(buf[p - 4]) << 24) | (uint32_t(buf[p - 3]) << 16) | (uint32_t(buf[p - 2]) << 8) | buf[p - 1];
    uint32_t lo = 0;
    for (int64_t i = p - minLen; i <= p - 5; ++i) lo = (lo << 8) | buf[i];
    h = fin(hi * P1 ^ lo * P2);
  }
  return h & mask;
}

// The slot byteUpdate will use at p, computed without changing any state, for prefetching; it is
// null while fewer than minLen bytes exist.
const int32_t* MatchModel::slotAfter(const uint8_t* buf, int64_t p) const {
  if (p < minLen) return nullptr;
  return ht + hashAt(buf, p, nextRoll(buf, p));
}

void MatchModel::byteUpdate(const uint8_t* buf, int64_t p) {
  // The roll advances on every byte, even before minLen bytes exist, so its window stays aligned
  // with the history.
  roll = nextRoll(buf, p);
  if (p < minLen) return;
  // A running match continues only if the byte it predicted was the one coded; its length stops at
  // 65535.
  if (length > 0) {
    if (ptr < p && buf[ptr] == buf[p - 1]) {
      length = std::min(length + 1, 65535);
      ++ptr;
    } else {
      length = 0;
    }
  }
  uint32_t slot = hashAt(buf, p, roll);
  // With no match, the stored position is checked backwards over at most 48 bytes, and the match
  // is taken only if at least minLen bytes agree. Stored positions are at least minLen, so a zero
  // slot means empty.
  if (length == 0) {
    int64_t c = ht[slot];
    if (c > 0 && c < p) {
      int i = 0;
      while (i < 48 && i < c && buf[c - 1 - i] == buf[p - 1 - i]) ++i;
      if (i >= minLen) {
        length = i;
        ptr = c;
      }
    }
  }
  ht[slot] = static_cast<int32_t>(p);
  // The predicted byte with a leading 1 bit, in the same form as a completed c0.
  if (length >= 1) pb = buf[ptr] + 256;
}

void MatchModel::allocate(int bits) {
  // Zero-filled, so every slot starts empty.
  mem = std::make_unique<ZeroBlock>(sizeof(int32_t) << bits);
  ht = reinterpret_cast<int32_t*>(mem->data());
  mask = (1u << bits) - 1;
}

// One row of n weights per set, all starting at weight; the per-set counters exist only when boost
// is nonzero.
void Mixer::init(int inputs, int nsets, int32_t weight, int32_t rate, int32_t boostRate) {
  n = inputs;
  sets = nsets;
  w.assign(size_t(n) * sets, weight);
  lr = rate;
  boost = boostRate;
  if (boost) cnt.assign(sets, 0);
}

[[noreturn, gnu::cold]] static void selectorOutOfRange() { throw std::logic_error("mwc: mixer selector out of range"); }

// The unsigned compare rejects negative selectors as well as those too large.
int32_t* Mixer::select(int z) {
  if (static_cast<unsigned>(z) >= static_cast<unsigned>(sets)) selectorOutOfRange();
  set = z;
  return w.data() + size_t(z) * n;
}

void Apm::init(int contexts) {
  // Every row starts alike: write the first, then double the initialised part with
  // block copies (a column-by-column fill strode through megabytes 33 times).
  const size_t total = size_t(contexts) * 33;
  mem = std::make_unique<ZeroBlock>(total * sizeof(uint16_t));
  t = reinterpret_cast<uint16_t*>(mem->data());
  for (int j = 0; j < 33; ++j) t[j] = static_cast<uint16_t>(16 * squash((j - 16) * 128));
  for (size_t done = 33; done < total; done *= 2) std::copy_n(t, std::min(done, total - done), t + done);
}

// c must be in -2048..2047. Its top bits pick the interpolation interval and its low 7 bits the
// weight, and the result is scaled by 128. For c = 100: 2148 gives lo 16 and f 100, and the blend
// is 28 parts point 16 to 100 parts point 17. idx keeps the nearer point, here base + 17, for the
// update.
uint32_t Apm::pp(int c, uint32_t ctx) {
  int lo = (c + 2048) >> 7, f = (c + 2048) & 127;
  uint32_t base = 33 * ctx + lo;
  idx = base + (f >= 64);
  return uint32_t(t[base]) * (128 - f) + uint32_t(t[base + 1]) * f;
}

namespace {

// The weight sets of each main mixer, by mode.
constexpr std::array<int, 4> kSets1{2304, 2048, 2048, 2048};
// Each count bounds its mixer's selector in predictT. At mode 1, 9 × c0 + 8 < 2304 and c0 + 256 ×
// 7 < 2048. At mode 2, c0 + 256 × 3 < 1024 and 8 × byte + bp < 2048.
constexpr std::array<int, 6> kSets2{128, 1024, 2048, 2048, 2048, 2048};
template <int L>
constexpr const auto& kSets() {
  if constexpr (L == 1) {
    return kSets1;
  } else {
    return kSets2;
  }
}

// The smallest b from 16 up with 2^b >= n × K, capped at 22 for mode 1 and at 24, or 25 above 24
// MiB, for mode 2. Mode 1 with n = 20000 needs 180000, giving 18; mode 2 needs 560000, giving 20.
int tableBits(int level, int64_t n) {
  int64_t K = level == 1 ? 9 : 28;
  int cap = level == 1 ? 22 : (n > 25165824 ? 25 : 24);
  int b = 16;
  while (b < cap && (int64_t(1) << b) < n * K) ++b;
  return b;
}

// Must equal the number of hashes that hashes() writes. Mode 1 has 9, plus a record context, plus
// an image context. Mode 2 has 28, plus 2 record contexts, plus 4 column contexts for lane 0, or 2
// image contexts plus 4 more for lane 2, or 2 for other lanes.
int contextCount(int level, const Params& p) {
  if (level == 1) return p.rlen >= 1 ? (p.lane != 0 ? 11 : 10) : 9;
  if (p.rlen < 1) return 28;
  return p.lane == 0 ? 34 : p.lane == 2 ? 36 : 32;
}

}  // namespace

Predictor::Predictor(int lvl, uint8_t* history, int64_t len, const Params& p, const Kernels& k)
    : level(lvl),
      buf(history),
      n(len),
      rlen(p.rlen),
      lane(p.lane),
      align(p.align),
      big(p.big),
      k_(k),
      dt_(modelTables().dt),
      step_(modelTables().step),
      decay_(modelTables().decay),
      stretch_(bitcode::logistic().stretch),
      squash_(bitcode::logistic().squash),
      stateNext_(modelTables().next),
      ht_(tableBits(lvl, len)) {
  // nx_ counts the inputs: nctx contexts, two per match model, order 0 and a bias. nin_ rounds
  // this up to a multiple of 8 for the kernels: 9 contexts give 15, then 16; 36 contexts give 42,
  // then 48.
  const ModelTables& tb = modelTables();
  int b = tableBits(level, n);
  int mb = std::min(b, 22);
  nctx = contextCount(level, p);
  nx_ = nctx + 6;
  nin_ = (nx_ + 7) & ~7;
  sm_.t.resize(size_t(nctx) * 256);
  // Each context gets its own 256-entry row from state to probability, so the same state learns
  // separately per context.
  for (int i = 0; i < nctx; ++i) std::copy(tb.init, tb.init + 256, sm_.t.begin() + size_t(i) * 256);
  o0_.t.assign(256, 1u << 31);
  // The shorter model (7 or 6 bytes) hashes bytes directly; the longer one (24 or 20) uses the
  // rolling hash. Their tables have at most 22 bits.
  int lens[2] = {level == 1 ? 7 : 6, level == 1 ? 24 : 20};
  int sizes[2] = {level == 1 ? mb - 1 : mb, mb - 1};
  for (int j = 0; j < 2; ++j) {
    mm_[j].allocate(sizes[j]);
    mm_[j].minLen = lens[j];
    mm_[j].sm.t.assign(256, 1u << 31);
    mm_[j].rollOut = powMul(lens[j]);
  }
  if (level == 2) {
    r12_.n = 12;
    r12_.out = powMul(12);
    r24_.n = 24;
    r24_.out = powMul(24);
    const auto& sets2 = kSets2;
    nm_ = 6;
    for (int i = 0; i < 6; ++i) m_[i].init(nin_, sets2[i], 16384, 6, 64);
    // The final mixer has one weight set for each value of c0 and eight input slots.
    fm_.init(8, 256, 10922, 8, 0);
    am_.init(8, 8, 16384, 8, 0);
    // The fourth APM is indexed by a 16-bit hash and exists only at mode 2.
    a4_.init(65536);
  } else {
    const auto& sets1 = kSets1;
    nm_ = 4;
    for (int i = 0; i < 4; ++i) m_[i].init(nin_, sets1[i], 16384, 12, 96);
    fm_.init(8, 256, 16384, 8, 0);
  }
  a1_.init(256);
  a2_.init(65536);
  a3_.init(16896);
  for (int i = 0; i < nm_; ++i) mw_[i] = m_[i].w.data();
  fmw_ = fm_.w.data();
  amw_ = am_.w.data();
  // A constant 256 after the mixer outputs acts as the bias of the final mixer; the slots after it
  // stay zero.
  fx_[nm_] = 256;  // then zeros
  ax_[5] = 256;
  // Hashes the empty context, finds its buckets and predicts, so pr_ is ready before the first
  // update.
  hashes(*this, ctxHash_);
  findAll(0);
  predict();
}

// Each row is first set to the hashed offset without probing, and branch-free: miss[nmiss] is
// always written, but nmiss grows only when the check byte differs. Only those misses go through
// find, which may claim a new bucket. The 40 entries exceed the largest nctx of 36. add is 0 at a
// byte start and c0 times a constant at the middle of the byte.
void Predictor::findAll(uint32_t add) {
  uint32_t miss[40];
  int nmiss = 0;
  const uint8_t* t = ht_.t;
  const uint32_t mask = ht_.mask;
  const int n = nctx;
#pragma GCC unroll 2
  for (int i = 0; i < n; ++i) {
    const uint32_t h = ctxHash_[i] + add, r = (h * 16) & mask;
    row_[i] = r;
    miss[nmiss] = i;
    nmiss += t[r] != static_cast<uint8_t>(h >> 24);
  }
  // A context that matched above keeps its bucket even if a later find resets it.
  for (int j = 0; j < nmiss; ++j) {
    int i = miss[j];
    row_[i] = ht_.find(ctxHash_[i] + add);
  }
}

void Predictor::predict() {
  if (level == 1) {
    predictT<1>();
  } else {
    predictT<2>();
  }
}

namespace {

// The eight-input mixers over only their first k inputs: the rest are 0, which adds
// nothing to a sum and moves no weight ((0 + 32768) >> 16 is 0).
template <int K>
inline int64_t dotFirst(const int32_t* x, const int32_t* w) {
  int64_t s = 0;
  for (int i = 0; i < K; ++i) s += static_cast<int64_t>(x[i]) * w[i];
  return s;
}
template <int K>
inline void trainFirst(const int32_t* x, int32_t* w, int32_t e) {
  for (int i = 0; i < K; ++i) {
    const uint32_t d = static_cast<uint32_t>(e) * static_cast<uint32_t>(x[i]) + 32768u;
    w[i] = static_cast<int32_t>(static_cast<uint32_t>(w[i]) + static_cast<uint32_t>(static_cast<int32_t>(d) >> 16));
  }
}

}  // namespace

template <int L>
void Predictor::predictT() {
  constexpr int NM = L == 1 ? 4 : 6;
  const int16_t* stretch = stretch_;
  const int16_t* sq = squash_;
  // Gathers states unless updateT already did it in its combined loop. st_[i] is i × 256 + state,
  // the index into the rows of the state table. The top 12 bits of the 32-bit probability index
  // stretch. known_ counts how many of the first seven contexts have a nonzero state.
  if (!gathered_) {
    const uint32_t* sm = sm_.t.data();
    const uint8_t* t = ht_.t + nb_;
    const int n = nctx;
    int known = 0;
    for (int i = 0; i < 7; ++i) {
      const uint32_t s = t[row_[i]], cur = uint32_t(i) * 256 + s;
      known += s != 0;
      st_[i] = cur;
      x_[i] = stretch[sm[cur] >> 20];
    }
#pragma GCC unroll 2
    for (int i = 7; i < n; ++i) {
      const uint32_t cur = uint32_t(i) * 256 + t[row_[i]];
      st_[i] = cur;
      x_[i] = stretch[sm[cur] >> 20];
    }
    known_ = known;
  }
  // Cleared so the next call gathers again unless updateT sets the flag.
  gathered_ = false;
  const int c0 = c0_, bp = bitPos_;
  // Each match model writes two inputs; the first model's return value a also picks weight sets
  // and an APM row.
  const int a = mm_[0].predictBit(c0, bp, stretch, x_ + nctx);
  a_ = a;
  mm_[1].predictBit(c0, bp, stretch, x_ + nctx + 2);
  x_[nctx + 4] = stretch[o0_.t[c0] >> 20];
  x_[nctx + 5] = 256;

  // Main mixers.
  const uint32_t c4v = c4;
  int z[NM];
  if constexpr (L == 1) {
    // a = 0 gives 0, otherwise 1 + (a & 1) + 2 × min(a >> 3, 3), in 1..8. For a = 17 this is 1 + 1
    // + 4 = 6.
    z[0] = 9 * c0 + (a == 0 ? 0 : 1 + (a & 1) + 2 * std::min(a >> 3, 3));
    z[1] = c0 + 256 * std::min(known_, 7);
    z[2] = 8 * int((c4v >> 8) & 0xFF) + bp;
    z[3] = 8 * int((c4v >> 16) & 0xFF) + bp;
  } else {
    z[0] = a;
    z[1] = c0 + 256 * int((c4v >> 14) & 3);
    z[2] = 8 * int(c4v & 0xFF) + bp;
    z[3] = c0 + 256 * known_;
    z[4] = 8 * int((c4v >> 8) & 0xFF) + bp;
    z[5] = 8 * int((c4v >> 16) & 0xFF) + bp;
  }
  const int nin = nin_;
  for (int i = 0; i < NM; ++i) {
    // A selector beyond its set count throws instead of reading weights outside the array.
    if (static_cast<unsigned>(z[i]) >= static_cast<unsigned>(kSets<L>()[i])) selectorOutOfRange();
    m_[i].set = z[i];
    wsel_[i] = mw_[i] + size_t(z[i]) * nin;
  }
  int64_t dots[NM];
  if constexpr (L == 1) {
    // One kernel call computes every mixer's dot product over the padded nin inputs.
    k_.dot4(x_, wsel_, nin, dots);
  } else {
    k_.dot6(x_, wsel_, nin, dots);
  }
  for (int i = 0; i < NM; ++i) {
    // Each mixer's logit becomes an input of the final mixer; its 12-bit probability is kept for
    // training.
    const int32_t o = mixerLogit(dots[i]);
    fx_[i] = o;
    m_[i].pr = sq[o + 2048];
  }
  fm_.set = c0;
  // The final mixer reads the NM mixer outputs and the bias only.
  const int c = mixerLogit(dotFirst<NM + 1>(fx_, fmw_ + size_t(c0) * 8));
  fm_.pr = sq[c + 2048];
  const int p0 = fm_.pr;

  const uint32_t v1 = a1_.pp(c, c0);
  const uint32_t v2 = a2_.pp(c, 256 * (c4v & 0xFF) + c0);
  // 16896 rows are 66 × 256, so a3 needs c0 + 256 × a below that.
  const uint32_t v3 = a3_.pp(c, c0 + 256 * a);
  int P;
  if constexpr (L == 1) {
    // Shifting by 7 turns APM outputs into 16-bit values, and 16 × p0 is the 12-bit p0 in 16 bits.
    // The weights are v1 1, p0 2, v2 1 and v3 2, out of 6.
    P = int(((v1 >> 7) + 32 * uint32_t(p0) + (v2 >> 7) + 2 * (v3 >> 7)) / 6);
  } else {
    const uint32_t v4 = a4_.pp(c, ((h3a_ + uint32_t(c0) * 0x9E3779B1u) >> 16) & 0xFFFF);
    // The weights are p0 2, v1 2, v2 3, v3 2 and v4 3, out of 12.
    const int B = int((32 * uint32_t(p0) + 2 * (v1 >> 7) + 3 * (v2 >> 7) + 2 * (v3 >> 7) + 3 * (v4 >> 7)) / 12);
    ax_[0] = c;
    // Shifting by 11 gives 12-bit indices, so the APM outputs enter the APM mixer as stretched
    // values; that mixer's weight set is chosen by bit position.
    ax_[1] = stretch[v1 >> 11];
    ax_[2] = stretch[v2 >> 11];
    ax_[3] = stretch[v3 >> 11];
    ax_[4] = stretch[v4 >> 11];
    am_.set = bp;
    const int F = mixerLogit(dotFirst<6>(ax_, amw_ + size_t(bp) * 8));
    am_.pr = sq[F + 2048];
    // Averages the blend B with the APM mixer's probability, scaled to 16 bits, with rounding.
    P = (B + 16 * am_.pr + 8) >> 1;
  }
  // Neither bit may get probability 0 or 65536.
  pr_ = std::clamp(P, 1, 65535);
  // After four bits c0 is 16 + the high nibble: byte 0x6A gives 22, the same key that findAll uses
  // at bp 3.
  if (next_ >= 0 && bp == 0) {
    // The encoder knows the whole byte as it starts: fetch its second-nibble buckets and
    // the next byte's now, a byte ahead rather than one bit.
    const uint32_t add = (16 + (uint32_t(next_) >> 4)) * 0x3C6EF372u;
    for (int i = 0; i < nctx; ++i) __builtin_prefetch(ht_.t + (((ctxHash_[i] + add) * 16) & ht_.mask));
    lookAhead(next_);
  }
  if (bp != 7) {
    // The APM rows of the next bit, for its likelier value; a4's rows lie at random.
    const uint32_t c0n = 2 * uint32_t(c0) + uint32_t(likelyBit());
    __builtin_prefetch(a2_.t + 33 * (256 * (c4v & 0xFF) + c0n));
    if constexpr (L == 2) {
      const uint16_t* r = a4_.t + 33 * (((h3a_ + c0n * 0x9E3779B1u) >> 16) & 0xFFFF);
      __builtin_prefetch(r);
      __builtin_prefetch(r + 32);
    }
  }
  if (next_ < 0) {
    // At the last bit the decoder guesses the next byte as the current one completed with its
    // likelier bit, minus the leading 1.
    if (bp == 7) {
      lookAhead(2 * c0 + likelyBit() - 256);
    } else if (bp == 3) {
      // The second-nibble lookup comes after the next bit; fetch its buckets ahead. This
      // only warms the cache. At mode 1 fetch them for both values of that bit; at mode 2
      // only for the likelier one: all 56 lines a bit ahead ran slower than 28 and a wait
      // when the guess is wrong (the lookup's own loads overlap their misses anyway).
      const uint8_t* t = ht_.t;
      const uint32_t mask = ht_.mask;
      if constexpr (L == 1) {
        const uint32_t add0 = uint32_t(2 * c0) * 0x3C6EF372u, add1 = add0 + 0x3C6EF372u;
        for (int i = 0; i < nctx; ++i) {
          const uint32_t h = ctxHash_[i];
          __builtin_prefetch(t + (((h + add0) * 16) & mask));
          __builtin_prefetch(t + (((h + add1) * 16) & mask));
        }
      } else {
        const uint32_t add = uint32_t(2 * c0 + likelyBit()) * 0x3C6EF372u;
        for (int i = 0; i < nctx; ++i) __builtin_prefetch(t + (((ctxHash_[i] + add) * 16) & mask));
      }
    }
  }
}

// Saves every field that addByte changes, including the history byte at pos and the t1 entry of
// the last byte. specByte_ lets updateT reuse specHash_ when the real byte equals the guess.
void Predictor::lookAhead(int v) {
  // Apply the likely byte to the byte-level state, take its hashes, put every field
  // back. The model never reads what happens here: a wrong guess only costs the work.
  const int64_t pos0 = pos, lineStart0 = lineStart, prevLine0 = prevLine;
  const uint32_t c40 = c4, c80 = c8, w00 = w0, w10 = w1, w20 = w2, h120 = h12, h240 = h24;
  const uint32_t r12h = r12_.h, r24h = r24_.h;
  const uint16_t t10 = t1[c4 & 0xFF];
  const uint8_t b0 = buf[pos];
  addByte(v);
  hashes(*this, specHash_);
  for (int i = 0; i < nctx; ++i) __builtin_prefetch(ht_.t + ht_.home(specHash_[i]));
  for (const MatchModel& m : mm_) {
    if (const int32_t* slot = m.slotAfter(buf, pos)) __builtin_prefetch(slot);
  }
  __builtin_prefetch(a2_.t + 33 * (256 * (c4 & 0xFF) + 1));
  if (level == 2) {
    const uint16_t* r = a4_.t + 33 * (((hash2(77, c4 & 0xFFFF) + 0x9E3779B1u) >> 16) & 0xFFFF);
    __builtin_prefetch(r);
    __builtin_prefetch(r + 32);
  }
  specByte_ = v;
  buf[pos0] = b0;
  pos = pos0;
  lineStart = lineStart0;
  prevLine = prevLine0;
  t1[c40 & 0xFF] = t10;
  c4 = c40;
  c8 = c80;
  w0 = w00;
  w1 = w10;
  w2 = w20;
  h12 = h120;
  h24 = h240;
  r12_.h = r12h;
  r24_.h = r24h;
}

// t1, keyed by the previous byte, keeps the last two bytes that followed it; c8 takes the byte
// that leaves c4. Letters fold to lowercase through | 0x20, and bytes from 128 up also extend the
// word hash. The word history shifts only when a word is in progress, so repeated separators keep
// w1 and w2.
void Predictor::addByte(int v) {
  buf[pos] = static_cast<uint8_t>(v);
  ++pos;
  if (v == 0x0A) {
    prevLine = lineStart;
    lineStart = pos;
  }
  uint16_t& t = t1[c4 & 0xFF];
  t = static_cast<uint16_t>((t << 8) | v);
  c8 = (c8 << 8) | (c4 >> 24);
  c4 = (c4 << 8) | uint32_t(v);
  uint32_t lc = uint32_t(v) | 0x20;
  if ((lc >= 'a' && lc <= 'z') || v >= 128) {
    w0 = (w0 + lc + 1) * 0x6F4F2A35u;
  } else if (w0 != 0) {
    w2 = w1;
    w1 = w0;
    w0 = 0;
  }
  if (level == 2) {
    // Rolling hashes over the last 12 and 24 bytes, in the same form as MatchModel::nextRoll.
    for (Roller* r : {&r12_, &r24_}) {
      r->h = r->h * 0x01000193u + uint32_t(v) + 1;
      if (pos > r->n) r->h -= (uint32_t(buf[pos - 1 - r->n]) + 1) * r->out;
    }
    h12 = r12_.h * 0x2F0F3D23u;
    h24 = r24_.h * 0x2F0F3D23u;
  }
}

void Predictor::update(int y) {
  if (level == 1) {
    updateT<1>(y);
  } else {
    updateT<2>(y);
  }
}

template <int L>
void Predictor::updateT(int y) {
  constexpr int NM = L == 1 ? 4 : 6;
  const uint32_t* dt = dt_;
  mm_[0].bitUpdate(y, dt);
  mm_[1].bitUpdate(y, dt);
  o0_.update(c0_, y, dt);

  int32_t e[NM];
  // Each mixer's error 4096 × y - pr is scaled by its rate, which rate() draws from the decay
  // table.
  for (int i = 0; i < NM; ++i) e[i] = m_[i].rate(decay_) * (4096 * y - m_[i].pr);
  if constexpr (L == 1) {
    k_.train4(x_, wsel_, nin_, e);
  } else {
    k_.train6(x_, wsel_, nin_, e);
  }
  // The final and APM mixers have no boost: their rate is their base rate.
  trainFirst<NM + 1>(fx_, fmw_ + size_t(fm_.set) * 8, fm_.lr * (4096 * y - fm_.pr));
  a1_.update(y);
  a2_.update(y);
  a3_.update(y);
  if constexpr (L == 2) {
    a4_.update(y);
    trainFirst<6>(ax_, amw_ + size_t(am_.set) * 8, am_.lr * (4096 * y - am_.pr));
  }

  uint32_t* sm = sm_.t.data();
  // Everything the loops use is held in locals: their byte stores into the bucket
  // table may alias any member, which would force a reload of each one per context.
  const int n = nctx;
  uint32_t* st = st_;
  const uint32_t* row = row_;
  const SmStep* step = step_;
  const int64_t yk = int64_t(y) << 22;
  const uint8_t* nextY = stateNext_[y];  // the state after bit y
  const uint32_t nb = nb_;
  const int bp = bitPos_;
  uint8_t* node = ht_.t + nb;  // node[row]: the node this bit leaves
  // After bits 3 and 7 the next node is in another bucket, which is not found yet, so only these
  // bits gather the next inputs here.
  if (bp != 3 && bp != 7) {
    // The next bit stays in this nibble's buckets: gather its inputs in the same pass.
    // Node 2 * nb + y is never the node being written, so contexts sharing a bucket
    // read the same states as in two separate loops.
    const int16_t* stretch = stretch_;
    int32_t* x = x_;
    const uint8_t* nextNode = ht_.t + (2 * nb + y);
#pragma GCC unroll 2
    for (int i = 0; i < n; ++i) {
      const uint32_t old = st[i], r = row[i];
      smUpdate(sm, old, yk, step);
      // The state stored at this node moves to its successor for bit y.
      node[r] = nextY[old & 255];
      const uint32_t cur = (old & ~255u) | nextNode[r];  // i * 256 + the new node's state
      st[i] = cur;
      x[i] = stretch[sm[cur] >> 20];
    }
    int known = 0;
    for (int i = 0; i < 7; ++i) known += (st[i] & 255) != 0;
    known_ = known;
    gathered_ = true;
  } else {
#pragma GCC unroll 2
    for (int i = 0; i < n; ++i) {
      const uint32_t old = st[i];
      smUpdate(sm, old, yk, step);
      node[row[i]] = nextY[old & 255];
    }
  }
  // c0 keeps a leading 1: after eight bits it is 256 + the byte. Nodes run 1, 2-3, 4-7, 8-15, the
  // byte offsets within the bucket.
  c0_ = 2 * c0_ + y;
  nb_ = 2 * nb + y;
  bitPos_ = bp + 1;
  // The second nibble uses new buckets keyed by c0, which is 16..31 here.
  if (bp == 3) {
    nb_ = 1;
    findAll(uint32_t(c0_) * 0x3C6EF372u);
  } else if (bp == 7) {
    addByte(c0_ - 256);
    // The guess matched, so the speculative hashes are already correct.
    if (specByte_ == c0_ - 256) {
      std::copy(specHash_, specHash_ + nctx, ctxHash_);
    } else {
      // The hashes read nothing the match models change; computing them first lets
      // the bucket fetches overlap the match-table work.
      hashes(*this, ctxHash_);
      for (int i = 0; i < nctx; ++i) __builtin_prefetch(ht_.t + ht_.home(ctxHash_[i]));
    }
    specByte_ = -1;
    // The match models run after addByte, so they see the new byte at pos - 1.
    mm_[0].byteUpdate(buf, pos);
    mm_[1].byteUpdate(buf, pos);
    c0_ = 1;
    nb_ = 1;
    bitPos_ = 0;
    // The last two bytes, hashed for the fourth APM.
    h3a_ = hash2(77, c4 & 0xFFFF);
    findAll(0);
  }
  // Predicts the next bit, so each update leaves pr_ ready.
  predictT<L>();
}

namespace {

struct Lane2 {
  int ph;
  int64_t left, up, upLeft, upRight;
  uint32_t t;
};

// S(p): the 16-bit sample at bytes p and p + 1.
inline int64_t sample(const ImageSource& P, int64_t p) {
  return P.big ? 256 * int64_t(P.buf[p]) + P.buf[p + 1] : 256 * int64_t(P.buf[p + 1]) + P.buf[p];
}

// The rounded difference, in units of 256, between v and the sample's first byte t, kept to 9
// bits. v = 1000 and t = 10 give 1118 >> 8 = 4.
inline uint32_t q9(int64_t v, uint32_t t) { return static_cast<uint32_t>((v - int64_t(t) + 128) >> 8) & 0x1FF; }
// v minus t as a high byte, rounded and clamped to 0..1023. v = 3000 and t = 11 give 3000 - 2816 +
// 128 = 312.
inline uint32_t c10(int64_t v, uint32_t t) {
  return static_cast<uint32_t>(clampI(v - 256 * int64_t(t) + 128, 0, 1023));
}

}  // namespace

// Lanes other than 2 work on bytes. k is the channel, and left, up and upLeft are the same channel
// one pixel back, one row back and both, with 0 before the data begins. B uses the gradient left +
// up - upLeft modulo 256. Lane 2 works on 16-bit samples: ph says which byte of the sample comes
// next, counted from align. s is the sample start and q the same sample one row up.
void imageContexts(const ImageSource& P, uint32_t& A, uint32_t& B) {
  const int64_t pos = P.pos, rlen = P.rlen;
  if (P.lane != 2) {
    int64_t L = P.lane;
    uint32_t k = static_cast<uint32_t>(pos % L);
    uint32_t left = pos >= L ? P.buf[pos - L] : 0;
    uint32_t up = pos >= rlen ? P.buf[pos - rlen] : 0;
    uint32_t upLeft = pos >= L + rlen ? P.buf[pos - L - rlen] : 0;
    A = hash3(24, (k << 16) | (left << 8) | up, 0);
    B = hash3(25, (k << 16) | (((left + up - upLeft) & 0xFF) << 8) | (P.c4 & 0xFF), 0);
    return;
  }
  int ph = static_cast<int>((pos - P.align) & 1);
  int64_t s = pos - ph, q = s - rlen;
  int64_t left = s >= 2 ? sample(P, s - 2) : 0;
  // q + 1 < pos makes sure both bytes of the upper sample are already coded.
  int64_t up = (q >= 0 && q + 1 < pos) ? sample(P, q) : 0;
  int64_t upLeft = (q >= 2 && q - 1 < pos) ? sample(P, q - 2) : 0;
  int64_t upRight = (q + 2 >= 0 && q + 3 < pos) ? sample(P, q + 2) : 0;
  int64_t pred = clampI(left + up - upLeft, 0, 65535);
  // r is the bit length of the local activity, so flat areas and edges use different contexts.
  uint32_t r = bitLength(std::abs(up - upLeft) + std::abs(left - upLeft) + std::abs(up - upRight));
  uint32_t t = P.c4 & 0xFF;
  // In little-endian data the first byte coded is the low byte, so the prediction's low 8 bits are
  // used. In big-endian data it is the high byte, so pred >> 6 is used. For the second byte, t is
  // the first byte just coded, and q9 or c10 measure the neighbours against it.
  if (ph == 0 && !P.big) {
    A = hash3(24, (r << 8) | (uint32_t(pred) & 0xFF), 1);
    B = hash3(25, (r << 8) | (uint32_t((left + up) >> 1) & 0xFF), uint32_t(upRight) & 0xFF);
  } else if (ph == 0) {
    A = hash3(24, uint32_t(pred >> 6), r | 0x200);
    B = hash3(25, (uint32_t(left) & 0xFF00) | uint32_t(up >> 8), 2);
  } else if (!P.big) {
    A = hash3(24, q9(pred, t), r | 0x300);
    B = hash3(25, (q9(left, t) << 9) | q9(up, t), 3);
  } else {
    A = hash3(24, c10(pred, t), r | 0x400);
    B = hash3(25, (c10(left, t) << 10) | c10(up, t), 4);
  }
}

namespace {

// Four more contexts for lane-2 samples. They use the median edge predictor, linear extrapolation
// from two samples left and two rows up, the mean of left and upRight, and the quantised
// neighbours. tag (2..5) keeps phases and byte orders apart. Qz keeps all 16 bits, or the top 10
// for big-endian, at phase 0, and a residual against t at phase 1.
void moreImageContexts(const ImageSource& P, uint32_t* out) {
  const int64_t pos = P.pos, rlen = P.rlen;
  int ph = static_cast<int>((pos - P.align) & 1);
  int64_t s = pos - ph, q = s - rlen;
  int64_t left = s >= 2 ? sample(P, s - 2) : 0;
  int64_t up = (q >= 0 && q + 1 < pos) ? sample(P, q) : 0;
  int64_t upLeft = (q >= 2 && q - 1 < pos) ? sample(P, q - 2) : 0;
  int64_t upRight = (q + 2 >= 0 && q + 3 < pos) ? sample(P, q + 2) : 0;
  int64_t left2 = s >= 4 ? sample(P, s - 4) : 0;
  int64_t q2 = s - 2 * rlen;
  int64_t up2 = (q2 >= 0 && q2 + 1 < pos) ? sample(P, q2) : 0;
  int64_t med;
  if (upLeft >= std::max(left, up)) {
    med = std::min(left, up);
  } else if (upLeft <= std::min(left, up)) {
    med = std::max(left, up);
  } else {
    med = left + up - upLeft;
  }
  int64_t gradL = clampI(2 * left - left2, 0, 65535), gradU = clampI(2 * up - up2, 0, 65535);
  uint32_t rb = bitLength(std::abs(left - upLeft) + std::abs(up - upLeft) + std::abs(up - upRight));
  uint32_t tag = 2 + ph + 4 * (P.big ? 1 : 0);
  uint32_t t = P.c4 & 0xFF;
  auto Qz = [&](int64_t v) -> uint32_t {
    if (ph == 0) return P.big ? uint32_t(v >> 6) & 0x3FF : uint32_t(v) & 0xFFFF;
    return P.big ? c10(v, t) : q9(v, t);
  };
  out[0] = hash3(40, Qz(med), tag);
  out[1] = hash3(41, (Qz(gradL) << 16) ^ Qz(gradU), tag);
  out[2] = hash3(42, Qz((left + upRight) >> 1), (rb << 3) | tag);
  out[3] = hash3(43, (Qz(left) << 16) ^ Qz(up), (Qz(upRight) << 3) | tag);
}

}  // namespace

// Writes exactly contextCount hashes, in a fixed order, into h. findAll, lookAhead and updateT
// index buckets through these positions.
void hashes(const Predictor& P, uint32_t* h) {
  const uint32_t c4 = P.c4, c8 = P.c8;
  const int64_t pos = P.pos, rlen = P.rlen;
  const uint8_t* buf = P.buf;
  uint32_t R1 = 0, R2 = 0;
  if (rlen >= 1) {
    R1 = pos >= rlen ? buf[pos - rlen] : 0;
    R2 = pos >= 2 * rlen ? buf[pos - 2 * rlen] : 0;
  }
  if (P.level == 1) {
    h[0] = hash2(1, c4 & 0xFF);
    h[1] = hash2(2, c4 & 0xFFFF);
    h[2] = hash2(3, c4 & 0xFFFFFF);
    h[3] = hash2(4, c4);
    h[4] = hash3(10, P.w0, c4 & 0xFF);
    h[5] = hash3(6, c4, c8 & 0xFFFF);
    h[6] = hash2(13, c4 & 0xFF00);
    h[7] = hash2(14, (c4 >> 16) << 16);
    h[8] = hash3(11, P.w0, P.w1);
    if (rlen >= 1) {
      h[9] = hash3(19, R1, c4 & 0xFF);
      if (P.lane != 0) {
        uint32_t B;
        // Mode 1 uses only the first image context.
        imageContexts({buf, pos, rlen, P.lane, P.align, P.big, c4}, h[10], B);
      }
    }
    return;
  }
  uint32_t t1 = P.t1[c4 & 0xFF];
  uint32_t p3 = uint32_t(pos & 3);
  uint32_t col = static_cast<uint32_t>(std::min<int64_t>(pos - P.lineStart, 255));
  uint32_t above = (P.lineStart > 0 && P.prevLine + col < P.lineStart) ? buf[P.prevLine + col] : 0;
  // p3 is the position within a 4-byte group. G is the byte before the group and M4 the group's
  // bytes so far. With pos = 10: p3 = 2, G = buf[7] and M4 holds bytes 8 and 9.
  uint32_t G = int64_t(p3) >= pos ? 0 : buf[pos - p3 - 1];
  uint32_t M4 = p3 == 0 ? 0 : c4 & ((1u << (8 * p3)) - 1);
  h[0] = hash2(1, c4 & 0xFF);
  h[1] = hash2(2, c4 & 0xFFFF);
  h[2] = hash2(3, c4 & 0xFFFFFF);
  h[3] = hash2(4, c4);
  h[4] = hash3(5, c4, c8 & 0xFF);
  h[5] = hash3(6, c4, c8 & 0xFFFF);
  h[6] = hash3(8, c4, c8);
  h[7] = hash2(10, P.w0);
  h[8] = hash3(11, P.w0, P.w1);
  h[9] = hash3(12, P.w0, c4 & 0xFF);
  h[10] = hash3(13, c4 & 0xFF00, uint32_t(pos & 1));
  h[11] = hash3(14, c4 & 0xFF0000, uint32_t(pos % 3));
  h[12] = hash2(15, (c4 >> 16) << 16);
  h[13] = hash3(17, c4 & 0xFF, t1);
  h[14] = hash3(18, c4 & 0xFFFF, t1 & 0xFF);
  h[15] = hash2(21, P.h12);
  h[16] = hash2(22, P.h24);
  h[17] = hash3(23, c4 >> 24, p3);
  h[18] = hash3(25, P.w0, (P.w1 * 0x2F0F3D23u) ^ P.w2);
  h[19] = hash3(26, P.w1, c4 & 0xFFFF);
  h[20] = hash2(27, c4 & 0xFF00FF00u);
  h[21] = hash3(28, c4 & 0x00FF00FFu, c8 & 0xFF00);
  h[22] = hash3(29, ((c4 >> 24) << 8) | p3, c8 >> 24);
  h[23] = hash3(30, p3, c4);
  h[24] = hash3(31, (G & 0xFC) | p3, M4);
  h[25] = hash3(32, ((c4 >> 24) << 2) | p3, (c8 & 0xFF000000u) | (c8 >> 24));
  h[26] = hash3(48, col, c4 & 0xFF);
  h[27] = hash3(49, (above << 8) | (c4 & 0xFF), c4 & 0xFF00);
  if (rlen < 1) return;
  h[28] = hash3(19, R1, c4 & 0xFF);
  h[29] = hash3(20, R1, R2);
  if (P.lane == 0) {
    // W is the column within the record; U is the byte one record back plus one, or 0 when it is
    // not coded yet. pos 100 with rlen 37 gives W = 26 and up = 64.
    uint32_t W = static_cast<uint32_t>(pos % rlen);
    int64_t up = pos - rlen + 1;
    if (up < 0) up = 0;
    uint32_t U = up < pos ? buf[up] : 0;
    h[30] = hash3(44, W, R1);
    h[31] = hash3(45, (W << 8) | (c4 & 0xFF), (R1 << 8) | U);
    h[32] = hash3(46, (W << 8) | R1, c4 & 0xFFFF);
    h[33] = hash3(47, W, (R2 << 8) | R1);
    return;
  }
  // Lane 2 fills the last four slots through moreImageContexts; other lanes stop at the two image
  // contexts, matching contextCount.
  const ImageSource img{buf, pos, rlen, P.lane, P.align, P.big, c4};
  imageContexts(img, h[30], h[31]);
  if (P.lane == 2) moreImageContexts(img, h + 32);
}

}  // namespace morwend::mwc
