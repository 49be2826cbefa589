// The model of one mwc block: bit-history contexts in a shared bucket table, two
// match models and an order-0 map feed gated mixers, a final mixer and an APM chain
// that give the coding probability of every bit. Encoder and decoder run it on the
// same bits in the same order, so every rule here is part of the block format.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mwc/kernels.h"
#include "mwc/mwc.h"

namespace morwend::mwc {

// Tables built once at start-up and shared read-only by every model (also by the
// decoder of the previous generation, which is built from the same parts).
// A state-map step: the reciprocal of the update count and what the count gains.
struct SmStep {
  uint32_t dt;
  uint32_t inc;  // 1 below the count's cap, 0 at it
};

struct ModelTables {
  uint32_t dt[1024];     // state-map step of each update count
  SmStep step[1024];     // dt beside the count's increment, one load apart
  uint8_t next[2][256];  // the bit-history state after bit 0 and after bit 1
  uint32_t decay[4096];  // the mixers' boost decay
  uint8_t prio[256];     // total count of each bit-history state
  uint32_t init[256];    // initial context state-map entry of each state
};
const ModelTables& modelTables();

constexpr uint32_t P1 = 0x9E3779B1u, P2 = 0x85EBCA77u, P3 = 0xC2B2AE3Du;

inline uint32_t fin(uint32_t h) {
  h ^= h >> 15;
  h *= P3;
  return h ^ (h >> 13);
}
inline uint32_t hash2(uint32_t k, uint32_t x) { return fin(k * P1 ^ x * P2); }
inline uint32_t hash3(uint32_t k, uint32_t x, uint32_t y) { return fin(hash2(k, x) * P1 ^ y * P2); }

// 0x01000193 to the power n: what leaves a rolling hash of n bytes.
inline uint32_t powMul(int n) {
  uint32_t r = 1;
  for (int i = 0; i < n; ++i) r *= 0x01000193u;
  return r;
}

inline int lenBucket(int len) {
  if (len < 16) return len;
  int d = 16;
  for (int v = len; v >= 32 && d < 31; v >>= 1) ++d;
  return d;
}

// A 22-bit probability and a 10-bit count per entry.
// Moves entry i of a state map toward bit y; dt is the reciprocal table of the counts.
// The step is added in place: p + step stays within 22 bits and the count within 10, so
// e + step * 1024 + 1 is the entry (p + step) * 1024 + n + 1 without taking it apart.
inline void smUpdate(uint32_t* t, uint32_t i, int y, const uint32_t* dt) {
  const uint32_t e = t[i], n = e & 1023;
  const int64_t p = e >> 10;
  const int64_t step = ((static_cast<int64_t>(y) * (1 << 22) - p) * dt[n]) >> 16;
  t[i] = e + (static_cast<uint32_t>(step) << 10) + (n < 1023);
}

// The same step with the bit as y * 2^22 and the count's increment from the table
// rather than a compare.
inline void smUpdate(uint32_t* t, uint32_t i, int64_t yk, const SmStep* s) {
  const uint32_t e = t[i];
  const SmStep& d = s[e & 1023];
  const int64_t step = ((yk - int64_t(e >> 10)) * int64_t(d.dt)) >> 16;
  t[i] = e + (static_cast<uint32_t>(step) << 10) + d.inc;
}

struct StateMap {
  std::vector<uint32_t> t;
  void update(uint32_t i, int y, const uint32_t* dt) { smUpdate(t.data(), i, y, dt); }
};

// Zero-filled memory aligned to a cache line, for the big tables. Large blocks are
// mapped fresh (so untouched pages cost nothing) and, where the system allows,
// backed by huge pages: the bucket table is read at random, and with small pages
// nearly every lookup would also miss the address translation cache.
class ZeroBlock {
 public:
  explicit ZeroBlock(size_t size);
  ~ZeroBlock();
  ZeroBlock(const ZeroBlock&) = delete;
  ZeroBlock& operator=(const ZeroBlock&) = delete;
  uint8_t* data() const { return data_; }

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;  // 0 when base_ came from calloc
  uint8_t* data_ = nullptr;
};

// Nibble buckets of 16 bytes: a check byte and the states of a 15-node bit tree.
struct HashTable {
  explicit HashTable(int bits);
  ZeroBlock mem;
  uint8_t* t = nullptr;
  uint32_t mask = 0;
  const uint8_t* prio;  // total count of each state
  uint32_t find(uint32_t h);
  uint32_t home(uint32_t h) const { return (h * 16) & mask; }
};

struct MatchModel {
  // A table of 2^bits zeroed positions (on the large-page memory of the bucket table:
  // it is read at random once per byte).
  void allocate(int bits);
  std::unique_ptr<ZeroBlock> mem;
  int32_t* ht = nullptr;
  uint32_t mask = 0;
  int minLen = 0;
  int64_t ptr = 0;
  int length = 0;
  int pb = 0;
  int exp = 0;
  int cx = 0;
  StateMap sm;
  uint32_t roll = 0;
  uint32_t rollOut = 0;
  void byteUpdate(const uint8_t* buf, int64_t p);
  // Fills the model's two inputs for the next bit and returns the match state
  // (0 when there is no match that agrees with the bits of the byte so far).
  int predictBit(int c0, int bitPos, const int16_t* stretch, int32_t* in) {
    if (length > 0 && (pb >> (8 - bitPos)) == c0) {
      exp = (pb >> (7 - bitPos)) & 1;
      const int d = lenBucket(length);
      cx = (bitPos < 1 ? bitPos : 1) + 2 * exp + 4 * d;
      in[0] = stretch[sm.t[cx] >> 20];
      in[1] = exp ? 64 * d : -64 * d;
      return 2 * d + exp + 2;
    }
    length = 0;  // a match that disagrees is dropped at once
    in[0] = in[1] = 0;
    return 0;
  }
  void bitUpdate(int y, const uint32_t* dt) {
    if (length > 0) {
      sm.update(static_cast<uint32_t>(cx), y, dt);
      if (y != exp) length = 0;
    }
  }
  // The table entry that byteUpdate(buf, p) will use, without changing anything.
  const int32_t* slotAfter(const uint8_t* buf, int64_t p) const;

 private:
  uint32_t nextRoll(const uint8_t* buf, int64_t p) const;
  uint32_t hashAt(const uint8_t* buf, int64_t p, uint32_t r) const;
};

struct Roller {
  uint32_t h = 0;
  uint32_t out = 0;
  int n = 0;
};

// A mixer's dot product as its output logit: the low 32 bits of dot >> 16, clamped.
inline int32_t mixerLogit(int64_t dot) {
  const int32_t o = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(dot >> 16)));
  return o < -2047 ? -2047 : o > 2047 ? 2047 : o;
}

struct Mixer {
  int n = 0;
  int sets = 0;
  std::vector<int32_t> w;
  int set = 0;
  int32_t pr = 2048;
  int32_t lr = 0;
  int32_t boost = 0;
  std::vector<uint16_t> cnt;
  void init(int inputs, int nsets, int32_t weight, int32_t rate, int32_t boostRate);
  int32_t* select(int z);
  // The learning rate for this bit (counts the use of the set); decay is the boost table.
  int32_t rate(const uint32_t* decay) {
    int32_t r = lr;
    if (boost) {
      uint16_t c = cnt[set];
      if (c < 65535) cnt[set] = c + 1;
      r += static_cast<int32_t>((static_cast<uint32_t>(boost) * decay[c >> 4]) >> 16);
    }
    return r;
  }
  // squash: the logistic table indexed by logit + 2048.
  int32_t output(int64_t dot, const int16_t* squash) {
    const int32_t o = mixerLogit(dot);
    pr = squash[o + 2048];
    return o;
  }
};

struct Apm {
  std::unique_ptr<ZeroBlock> mem;
  uint16_t* t = nullptr;  // contexts x 33 (init writes every entry once)
  uint32_t idx = 0;
  void init(int contexts);
  uint32_t pp(int c, uint32_t ctx);
  void update(int y) { t[idx] = static_cast<uint16_t>(t[idx] + ((65535 * y - int(t[idx])) >> 7)); }
};

class Predictor {
 public:
  // buf is the history of a block of n bytes: zero-filled, written as bytes complete. It must
  // reach at least one byte past the byte being coded; a caller that grows it moves the model
  // onto the new copy with rebase. n alone sizes the model's tables.
  Predictor(int level, uint8_t* buf, int64_t n, const Params& p, const Kernels& k);
  void rebase(uint8_t* history) { buf = history; }
  int p() const { return pr_; }
  void update(int y);
  // The encoder's next byte (-1: unknown). Only steers the look-ahead, never the model.
  void setNext(int v) { next_ = v; }

  // Values the context hashes read.
  int level;
  uint8_t* buf;
  int64_t n;
  int64_t pos = 0;
  uint32_t c4 = 0, c8 = 0, w0 = 0, w1 = 0, w2 = 0, h12 = 0, h24 = 0;
  int64_t rlen;
  int lane, align;
  bool big;
  int64_t lineStart = 0, prevLine = 0;
  uint16_t t1[256] = {};
  int nctx = 0;

 private:
  void addByte(int v);
  void findAll(uint32_t add);
  void predict();
  // The bit step of each mode, so that the mixer counts and selectors are constants.
  template <int L>
  void predictT();
  template <int L>
  void updateT(int y);

  const Kernels& k_;
  // The start-up tables, held here so that the bit loop reads them without going
  // through their first-use guards.
  const uint32_t* dt_;
  const SmStep* step_;
  const uint32_t* decay_;
  const int16_t* stretch_;
  const int16_t* squash_;
  const uint8_t (*stateNext_)[256];
  bool gathered_ = false;  // the update already gathered the context inputs of this bit
  int next_ = -1;
  // Look-ahead: the hashes after a likely byte (the decoder's guess before the byte's
  // eighth bit, the encoder's byte as it starts).
  int specByte_ = -1;  // -1: none
  uint32_t specHash_[40] = {};
  void lookAhead(int v);
  int likelyBit() const { return next_ >= 0 ? (next_ >> (7 - bitPos_)) & 1 : pr_ > 32767; }
  int c0_ = 1, bitPos_ = 0, nb_ = 1;
  Roller r12_, r24_;
  HashTable ht_;
  uint32_t ctxHash_[40] = {};
  uint32_t row_[40] = {};
  uint32_t st_[40] = {};
  StateMap sm_, o0_;
  MatchModel mm_[2];
  alignas(32) int32_t x_[64] = {};
  int nx_ = 0, nin_ = 0;
  int known_ = 0, a_ = 0;
  uint32_t h3a_ = 0;
  int pr_ = 32768;
  int nm_ = 0;
  Mixer m_[6], fm_, am_;
  alignas(32) int32_t fx_[8] = {};  // the main outputs, 256, then zeros
  alignas(32) int32_t ax_[8] = {};  // the final logit, four APM logits, 256, 0, 0
  int32_t* mw_[6] = {};             // the main mixers' weights, fm's and am's
  int32_t* fmw_ = nullptr;
  int32_t* amw_ = nullptr;
  int32_t* wsel_[6] = {};  // the weight sets the main mixers selected for this bit
  Apm a1_, a2_, a3_, a4_;
};

// Fills the nctx context hashes of the byte at p.pos.
void hashes(const Predictor& p, uint32_t* out);

// What the image contexts read: the history and the header's layout values.
struct ImageSource {
  const uint8_t* buf;
  int64_t pos, rlen;
  int lane, align;
  bool big;
  uint32_t c4;
};
// Image contexts A and B of the byte at s.pos (rlen >= 1, lane 1 to 8).
void imageContexts(const ImageSource& s, uint32_t& A, uint32_t& B);

}  // namespace morwend::mwc
