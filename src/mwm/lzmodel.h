// The adaptive binary model of the LZ engine: coder state, counters and the symbol coders
// (literal, length, distance) shared by the encoder, the parser's prices and the decoder.
// Each coder is a template over the coder side, so one text serves both directions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "bitcode/coder.h"
#include "core/cursor.h"

namespace morwend::mwm {

// All fourteen counter arrays live in one plain struct so a clone is one copy.
struct lzState {
  int state = 0;
  uint32_t reps[4] = {1, 1, 1, 1};
  uint16_t isMatch[48];
  uint16_t isRep[12];
  uint16_t isRep0[12];
  uint16_t isRep1[12];
  uint16_t isRep2[12];
  uint16_t isLong[48];
  uint16_t lenNB[512];
  uint16_t lenLo[1024];
  uint16_t lenRaw[2048];
  uint16_t dSlot[256];
  uint16_t dLo[1056];
  uint16_t dMid[1056];
  uint16_t dAlign[16];
  uint16_t lit[6144];
};

// A fresh state: state 0, repeat distances 1, every counter at one half.
inline void resetLZState(lzState& s) {
  s.state = 0;
  for (auto& r : s.reps) r = 1;
  auto fill = [](uint16_t* a, size_t n) {
    for (size_t i = 0; i < n; ++i) a[i] = 32768;
  };
  fill(s.isMatch, 48);
  fill(s.isRep, 12);
  fill(s.isRep0, 12);
  fill(s.isRep1, 12);
  fill(s.isRep2, 12);
  fill(s.isLong, 48);
  fill(s.lenNB, 512);
  fill(s.lenLo, 1024);
  fill(s.lenRaw, 2048);
  fill(s.dSlot, 256);
  fill(s.dLo, 1056);
  fill(s.dMid, 1056);
  fill(s.dAlign, 16);
  fill(s.lit, 6144);
}

inline uint32_t clampProb(uint16_t p) { return p < 32 ? 32 : p > 65503 ? 65503 : p; }
inline void updateProb(uint16_t& p, int y) {
  int v = p;
  v += (((0 - y) & 65535) - v) >> 5;  // the target without a branch on the bit
  p = static_cast<uint16_t>(v);
}

// By table: the comparisons would be branches on the state, which the data decides.
inline int afterLiteral(int s) {
  static constexpr int8_t kNext[12] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};
  return kNext[s];
}
inline int afterMatch(int s) { return s < 7 ? 7 : 10; }
inline int afterLongRep(int s) { return s < 7 ? 8 : 11; }
inline int afterShortRep(int s) { return s < 7 ? 9 : 11; }

// The two coder sides. code() codes (or decodes) one bit with a counter, updates the counter
// and returns the bit.
struct encIO {
  bitcode::Encoder e;
  int code(uint16_t& p, int y) {
    e.bit(y, clampProb(p));
    updateProb(p, y);
    return y;
  }
};

// The arithmetic of bitcode::Decoder, bit for bit, shaped for the LZ decoder's inner loop: the
// interval takes its new bound by selection rather than by a branch on the bit, which would
// mispredict whenever the model is surprised, and input bytes come without a test each: the
// caller calls room() once per symbol, which makes sure kSymbolBytes bytes can be read.
struct lzDecoder {
  // A coded bit moves at most four bytes in (when it leaves x1 == x2), and a symbol has at
  // most 77 coded bits (flag bits, a 5-bit length tree and 30 more, a 6-bit slot and 31 more).
  static constexpr size_t kSymbolBytes = 512;
  // The caller's scratch for the stream's last bytes followed by zeros.
  static constexpr size_t kTailSize = 3 * kSymbolBytes;

  void init(std::span<const uint8_t> in, uint8_t* tail) {
    *this = lzDecoder();
    origin_ = p_ = in.data();
    end_ = in.size();
    tail_ = tail;
    if (in.size() >= kSymbolBytes) {
      limit_ = in.data() + (in.size() - kSymbolBytes);
    } else {
      toTail();
    }
    for (int i = 0; i < 4; ++i) c_ = (c_ << 8) | *p_++;
  }
  // Called before each symbol. Near the end the rest of the stream moves to the tail scratch,
  // where zeros follow it, as if the stream went on with zeros; a stream read that far past
  // its end is truncated or corrupt and fails.
  void room() {
    if (p_ > limit_) [[unlikely]] {
      if (origin_ == tail_) throw core::Fault("LZ stream overrun");
      toTail();
    }
  }
  // The interval is kept as its low end x1, its width r = x2 - x1 and the code's offset
  // c = x - x1 (x never leaves [x1, x2], whatever the input), so a bit's decision waits only
  // for the product, not for the bounds rebuilt from it.
  int bit(uint32_t p) {
    uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(r_) * p) >> 16);
    uint32_t y = c_ <= t;
    uint32_t zero = y - 1;  // all ones when the bit is 0
    uint32_t u = (t + 1) & zero;
    x1_ += u;
    c_ -= u;
    r_ = t + ((r_ - 2 * t - 1) & zero);
    while ((x1_ ^ (x1_ + r_)) < 0x1000000u) {
      x1_ <<= 8;
      r_ = (r_ << 8) | 0xFF;
      c_ = (c_ << 8) | *p_++;
    }
    return static_cast<int>(y);
  }
  // Bytes consumed so far, counting those read past the end as zeros.
  size_t position() const { return base_ + static_cast<size_t>(p_ - origin_); }

 private:
  void toTail() {
    size_t at = position();
    size_t n = at < end_ ? end_ - at : 0;
    if (n) std::memcpy(tail_, p_, n);
    std::memset(tail_ + n, 0, kTailSize - n);
    base_ = at;
    origin_ = p_ = tail_;
    // Past this point the position is beyond the end by more than kSymbolBytes.
    limit_ = tail_ + 2 * kSymbolBytes;
  }
  const uint8_t* p_ = nullptr;
  const uint8_t* limit_ = nullptr;
  const uint8_t* origin_ = nullptr;
  uint8_t* tail_ = nullptr;
  size_t base_ = 0;
  size_t end_ = 0;
  uint32_t x1_ = 0;
  uint32_t r_ = 0xFFFFFFFFu;
  uint32_t c_ = 0;
};

struct decIO {
  lzDecoder d;
  int code(uint16_t& p, int) {
    int y = d.bit(clampProb(p));
    updateProb(p, y);
    return y;
  }
};

// An n-bit value through the counters at 1 .. 2^n - 1 of t, most significant bit first.
template <class IO>
inline uint32_t codeTree(IO& io, uint16_t* t, int n, uint32_t v) {
  uint32_t node = 1;
  if constexpr (requires { io.d.room(); }) {
    // Decoding: both children's counters are read while the bit is still being decided, so
    // the next bit waits for a selection, not for a load and a clamp.
    uint32_t p = clampProb(t[1]);
#pragma GCC unroll 8
    for (int i = n - 1; i >= 0; --i) {
      uint32_t p0 = 0, p1 = 0;
      if (i > 0) {
        p0 = clampProb(t[node * 2]);
        p1 = clampProb(t[node * 2 + 1]);
      }
      uint32_t y = static_cast<uint32_t>(io.d.bit(p));
      updateProb(t[node], static_cast<int>(y));
      node = node * 2 + y;
      p = p0 ^ ((p0 ^ p1) & (0 - y));
    }
    return node - (1u << n);
  }
  // Every caller gives a constant n: the loop unrolls, and no exit test can mispredict.
#pragma GCC unroll 8
  for (int i = n - 1; i >= 0; --i) node = node * 2 + io.code(t[node], (v >> i) & 1);
  return node - (1u << n);
}

// A literal; in matched mode (after a match) bits are coded against the match byte until one
// differs: with the counters at 256 + 256 * (match bit) + node while they agree, at node from
// the first that differs on. offs is 256 while they agree and 0 after, so both kinds of bit take
// one index and the loop runs eight times whatever the bits, with nothing to mispredict but
// the bits themselves.
template <class IO>
inline int codeLiteral(IO& io, lzState& s, int byte, int prev, int matchByte, bool matched) {
  uint16_t* t = s.lit + (prev >> 5) * 768;
  if (!matched) return static_cast<int>(codeTree(io, t, 8, static_cast<uint32_t>(byte)));
  uint32_t node = 1;
  uint32_t offs = 256;
  if constexpr (requires { io.d.room(); }) {
    // Decoding: the counters for both values of the bit are read before it is decided, as in
    // codeTree.
    const uint32_t mb = static_cast<uint32_t>(matchByte);
    uint32_t m = (mb >> 7 & 1) << 8;
    uint32_t at = offs + m + node;
    uint32_t p = clampProb(t[at]);
#pragma GCC unroll 8
    for (int i = 7; i >= 0; --i) {
      uint32_t at0 = 0, at1 = 0, p0 = 0, p1 = 0;
      if (i > 0) {
        uint32_t o0 = offs & ~m, o1 = offs & m;
        uint32_t next = (mb >> (i - 1) & 1) << 8;
        at0 = o0 + (next & o0) + node * 2;
        at1 = o1 + (next & o1) + node * 2 + 1;
        p0 = clampProb(t[at0]);
        p1 = clampProb(t[at1]);
      }
      uint32_t y = static_cast<uint32_t>(io.d.bit(p));
      updateProb(t[at], static_cast<int>(y));
      node = node * 2 + y;
      offs &= m ^ (y - 1);
      if (i > 0) m = ((mb >> (i - 1) & 1) << 8) & offs;
      at = at0 ^ ((at0 ^ at1) & (0 - y));
      p = p0 ^ ((p0 ^ p1) & (0 - y));
    }
    return static_cast<int>(node - 256);
  }
#pragma GCC unroll 8
  for (int i = 7; i >= 0; --i) {
    uint32_t m = ((static_cast<uint32_t>(matchByte) >> i & 1) << 8) & offs;
    uint32_t bit = static_cast<uint32_t>(io.code(t[offs + m + node], (byte >> i) & 1));
    node = node * 2 + bit;
    offs &= m ^ (bit - 1);  // m when the bit is 1, ~m when it is 0: kept only while they agree
  }
  return static_cast<int>(node - 256);
}

// A length L >= 1 of kind k (0 normal, 1 repeat) in position class c.
template <class IO>
inline uint32_t codeLength(IO& io, lzState& s, int k, int c, uint32_t L) {
  uint32_t v = L - 1;
  int nb = static_cast<int>(codeTree(io, s.lenNB + (k * 4 + c) * 64, 5, static_cast<uint32_t>(std::bit_width(v))));
  if (nb == 0) return 1;
  // The bits below the top one: the first three through a tree of their own, the rest with a
  // counter per position.
  uint32_t node = 1;
  int n = nb - 2;
  uint16_t* lo = s.lenLo + ((k * 32 + nb) << 4);
  for (; n >= 0 && n >= nb - 4; --n) node = node * 2 + io.code(lo[node & 15], (v >> n) & 1);
  uint16_t* raw = s.lenRaw + (k * 32 + nb) * 32;
  for (; n >= 0; --n) node = node * 2 + io.code(raw[n], (v >> n) & 1);
  return node + 1;
}

// A distance d >= 1 after a match of length L; gives 0 for a decoded slot that no distance has.
template <class IO>
inline uint32_t codeDist(IO& io, lzState& s, uint32_t L, uint32_t d) {
  int ctx = L < 2 ? 0 : L - 2 > 3 ? 3 : static_cast<int>(L - 2);
  int slot = static_cast<int>(codeTree(io, s.dSlot + ctx * 64, 6, static_cast<uint32_t>(std::bit_width(d))));
  if (slot == 0 || slot > 32) return 0;
  // The bits below the top one: for slots up to 6 through a tree per slot; above, a counter
  // per position down to bit 4, then the four low bits through the shared alignment tree.
  uint32_t node = 1;
  if (slot <= 6) {
    for (int n = slot - 2; n >= 0; --n) node = node * 2 + io.code(s.dLo[slot * 32 + (node & 31)], (d >> n) & 1);
    return node;
  }
  for (int n = slot - 2; n >= 4; --n) node = node * 2 + io.code(s.dMid[slot * 32 + n], (d >> n) & 1);
  return node << 4 | codeTree(io, s.dAlign, 4, d & 15);
}

// Codes the byte at data[pos] as a literal. data starts at the dictionary.
inline void codeLit(lzState& s, encIO& io, const uint8_t* data, uint64_t pos) {
  io.code(s.isMatch[s.state * 4 + (pos & 3)], 0);
  int prev = pos ? data[pos - 1] : 0;
  int mb = pos >= s.reps[0] ? data[pos - s.reps[0]] : 0;
  codeLiteral(io, s, data[pos], prev, mb, s.state >= 7);
  s.state = afterLiteral(s.state);
}

// Codes a normal match (dist >= 1) or a repeat match of repeat distance m (dist = -1 - m);
// dist -1 with length 1 is the single-byte repeat.
inline void codeMatch(lzState& s, encIO& io, uint64_t pos, uint32_t len, int64_t dist) {
  int st = s.state;
  int c = static_cast<int>(pos & 3);
  io.code(s.isMatch[st * 4 + c], 1);
  if (dist >= 1) {
    io.code(s.isRep[st], 0);
    codeLength(io, s, 0, c, len);
    codeDist(io, s, len, static_cast<uint32_t>(dist));
    s.reps[3] = s.reps[2];
    s.reps[2] = s.reps[1];
    s.reps[1] = s.reps[0];
    s.reps[0] = static_cast<uint32_t>(dist);
    s.state = afterMatch(st);
    return;
  }
  int m = static_cast<int>(-1 - dist);
  io.code(s.isRep[st], 1);
  io.code(s.isRep0[st], m > 0);
  if (m == 0) {
    io.code(s.isLong[st * 4 + c], len > 1);
    if (len == 1) {
      s.state = afterShortRep(st);
      return;
    }
  } else {
    io.code(s.isRep1[st], m > 1);
    if (m >= 2) io.code(s.isRep2[st], m > 2);
    uint32_t r = s.reps[m];
    for (int i = m; i > 0; --i) s.reps[i] = s.reps[i - 1];
    s.reps[0] = r;
  }
  codeLength(io, s, 1, c, len);
  s.state = afterLongRep(st);
}

}  // namespace morwend::mwm
