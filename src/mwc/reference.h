// A second, plain reading of the mwc model for the tests: one slow predictor with
// no kernels, no look-ahead and no shared code with the engine beyond the tables of
// the bitcode package. The engine must produce the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bitcode/logistic.h"
#include "bitcode/statetable.h"

namespace morwend::mwc::reference {

using u32 = uint32_t;
using i64 = int64_t;

// Xor-shift, multiply, xor-shift. The constants here and in H2 and H3 are the same as in fin,
// hash2 and hash3 of predictor.h, so every context hash comes out equal to the engine's.
inline u32 fin(u32 h) {
  h = h ^ (h >> 15);
  h = h * 0xC2B2AE3Du;
  return h ^ (h >> 13);
}
inline u32 H2(u32 k, u32 x) { return fin((k * 0x9E3779B1u) ^ (x * 0x85EBCA77u)); }
inline u32 H3(u32 k, u32 x, u32 y) { return fin((H2(k, x) * 0x9E3779B1u) ^ (y * 0x85EBCA77u)); }

class Model {
 public:
  // The bucket table gets 16 << b bytes, where b grows from 16 until 2^b reaches n * K or the cap.
  // For level 2 and n = 1,000,000: n * K = 28,000,000, and the cap of 24 (n is not above 25165824)
  // stops b at 24, giving 256 MiB. For level 1 and n = 1000, 9000 is below 2^16, so b stays 16.
  Model(int level, i64 n, i64 rlen, int lane, int align, bool big)
      : level_(level), rlen_(rlen), lane_(lane), align_(align), big_(big), buf_(n, 0) {
    const auto& S = bitcode::stateTable();
    int K = level == 1 ? 9 : 28;
    int cap = level == 1 ? 22 : (n > 25165824 ? 25 : 24);
    int b = 16;
    while (b < cap && (i64(1) << b) < n * K) b++;
    table_.assign(size_t(16) << b, 0);
    // The mask keeps a hash inside the table and on a 16-byte bucket boundary.
    tmask_ = u32((16u << b) - 16);
    // These counts must equal the number of hashes computeHashes produces (it aborts otherwise).
    // Level 2 adds 6 for lane 0 (two R1 contexts, four column contexts), 8 for lane 2 (two R1
    // contexts, A, B and four more) and 4 for any other lane.
    if (level == 1) {
      nctx_ = 9;
      if (rlen >= 1) nctx_ = lane != 0 ? 11 : 10;
    } else {
      nctx_ = 28;
      if (rlen >= 1) nctx_ = lane == 0 ? 34 : (lane == 2 ? 36 : 32);
    }
    // This is the reciprocal of count + 1.5 in 16 bits. A fresh entry (n = 0) gets 43690 and moves
    // about two thirds of the way to the bit; at n = 1 it gets 26214, about 0.4.
    for (int i = 0; i < 1024; i++) dt_[i] = int(65536.0 / (i + 1.5));
    // decay_[0] = 65408, so a new set's boost starts at almost full strength. decay_[4095] = 3855,
    // about a seventeenth of that.
    for (int i = 0; i < 4096; i++) decay_[i] = u32((1u << 28) / (16u * i + 4104u));
    // Each context gets its own 256-entry map. A state's starting probability is (2o+1)/(2(z+o)+2)
    // in 22 bits, with count 0. A state with no history gives 2^21, one half.
    for (int c = 0; c < nctx_; c++)
      for (int s = 0; s < 256; s++) {
        i64 z = S.zeros[s], o = S.ones[s];
        ctxMap_.push_back(u32(((2 * o + 1) * (i64(1) << 22)) / (2 * (z + o) + 2)) * 1024u);
      }
    // 0x80000000 is p = 2^21 (one half) with count 0. The map is indexed by c0_, from 1 to 255.
    o0_.assign(256, 0x80000000u);
    int mb = std::min(b, 22);
    mm_[0].minLen = level == 1 ? 7 : 6;
    mm_[0].ht.assign(size_t(1) << (level == 1 ? mb - 1 : mb), 0);
    mm_[1].minLen = level == 1 ? 24 : 20;
    mm_[1].ht.assign(size_t(1) << (mb - 1), 0);
    for (auto& m : mm_) {
      m.sm.assign(256, 0x80000000u);
      // rollOut is 0x01000193^minLen: the weight that the byte leaving the window carries in the
      // rolling hash. matchByte subtracts it, but only for the long model.
      m.rollOut = 1;
      for (int i = 0; i < m.minLen; i++) m.rollOut *= 0x01000193u;
    }
    r12out_ = r24out_ = 1;
    for (int i = 0; i < 12; i++) r12out_ *= 0x01000193u;
    for (int i = 0; i < 24; i++) r24out_ *= 0x01000193u;
    // The extra inputs are six: two per match model, order 0 and a bias of 256. The total is
    // rounded up to a multiple of 8, and the padding stays zero. For example, 36 contexts give 42
    // inputs, rounded up to 48.
    inputs_ = (nctx_ + 6 + 7) / 8 * 8;
    if (level == 1) {
      // Each set count covers its selector's largest value. For example, selector 0 can reach 9 *
      // 255 + 8 = 2303.
      int sets[4] = {2304, 2048, 2048, 2048};
      for (int i = 0; i < 4; i++) mix_.push_back(Mix(inputs_, sets[i], 16384, 12, 96));
      // 16384 / 65536 is a weight of 1/4 for each of level 1's four mixer outputs. At level 2,
      // 10922 is about 1/6 for each of six.
      fmix_ = Mix(8, 256, 16384, 8, 0);
    } else {
      int sets[6] = {128, 1024, 2048, 2048, 2048, 2048};
      for (int i = 0; i < 6; i++) mix_.push_back(Mix(inputs_, sets[i], 16384, 6, 64));
      fmix_ = Mix(8, 256, 10922, 8, 0);
      amix_ = Mix(8, 8, 16384, 8, 0);
    }
    // Context counts: c0 (256), last byte and c0 (65536), c0 + 256 * a with a up to 65 (16896 =
    // 256 * 66), and a 16-bit hash. Level 1 uses the first three.
    int ctxs[4] = {256, 65536, 16896, 65536};
    for (int a = 0; a < (level == 1 ? 3 : 4); a++) {
      apm_[a].t.resize(size_t(ctxs[a]) * 33);
      // Each context's 33 entries are the squashed logits -2048 to 2048 in steps of 128. They are
      // scaled by 16 from squash's 4096 range to 16 bits.
      for (size_t e = 0; e < apm_[a].t.size(); e++)
        apm_[a].t[e] = uint16_t(16 * bitcode::squash((int(e % 33) - 16) * 128));
    }
    x_.assign(inputs_, 0);
    // The hashes, buckets and first prediction for position 0 are set here, so pr() is valid
    // before the first bit.
    computeHashes();
    lookupAll(0);
    predictBit();
  }

  int pr() const { return pr_; }

  // The engine must follow this order. Each learner trains on the inputs and selections that
  // predictBit left for this bit, and only then do the bucket states move on.
  void update(int y) {
    const auto& S = bitcode::stateTable();
    // 1. match models
    for (auto& m : mm_)
      if (m.len > 0) {
        smUpdate(m.sm[m.cx], y);
        if (y != m.exp) m.len = 0;
      }
    // 2. order 0
    smUpdate(o0_[c0_], y);
    // 3. mixers and APMs
    for (auto& m : mix_) m.train(x_, y, decay_);
    fmix_.train(fx_, y, decay_);
    for (int a = 0; a < (level_ == 1 ? 3 : 4); a++) {
      uint16_t& t = apm_[a].t[apm_[a].idx];
      t = uint16_t(int(t) + ((65535 * y - int(t)) >> 7));
    }
    if (level_ == 2) amix_.train(ax_, y, decay_);
    // 4. contexts
    for (int i = 0; i < nctx_; i++) {
      smUpdate(ctxMap_[size_t(i) * 256 + state_[i]], y);
      // The state is written back into the context's bucket at the current tree node.
      table_[row_[i] + node_] = S.next[state_[i]][y];
    }
    // 5.-7.
    c0_ = c0_ * 2 + y;
    // node_ walks the 15-node nibble tree stored in bytes 1 to 15 of a bucket. Byte 0 holds the
    // check byte.
    node_ = node_ * 2 + y;
    bits_++;
    if (bits_ == 4) {
      node_ = 1;
      // After four bits, c0_ is 16 to 31. Adding its multiple to every hash gives the second
      // nibble buckets of their own, keyed by the first nibble.
      lookupAll(u32(c0_) * 0x3C6EF372u);
    }
    if (bits_ == 8) {
      // c0_ carries a leading 1 at bit 8, so subtracting 256 leaves the byte.
      addByte(c0_ - 256);
      for (auto& m : mm_) matchByte(m);
      c0_ = 1;
      node_ = 1;
      bits_ = 0;
      // The two-byte hash behind the fourth APM's context.
      h3a_ = H2(77, c4_ & 0xFFFF);
      computeHashes();
      lookupAll(0);
    }
    predictBit();
  }

 private:
  struct Match {
    std::vector<int32_t> ht;
    int minLen = 0;
    i64 ptr = 0;
    int len = 0, pb = 0, exp = 0, cx = 0;
    std::vector<u32> sm;
    u32 roll = 0, rollOut = 0;
  };
  struct Mix {
    Mix() = default;
    Mix(int n_, int sets, int32_t w0, int32_t lr_, int32_t boost_)
        : n(n_), w(size_t(n_) * sets, w0), cnt(sets, 0), nsets(sets), lr(lr_), boost(boost_) {}
    int n = 0;
    std::vector<int32_t> w;
    std::vector<int> cnt;
    int nsets = 0, sel = 0;
    int32_t lr = 0, boost = 0, p = 0;
    int32_t mix(const std::vector<int32_t>& x, int z) {
      // Each selector must stay below its set count.
      if (z >= nsets) std::abort();
      sel = z;
      i64 dot = 0;
      for (int i = 0; i < n; i++) dot += i64(x[i]) * w[size_t(z) * n + i];
      // The dot product is fixed point with 16 fraction bits. Its low 32 bits are clamped to
      // ±2047, matching mixerLogit.
      int32_t o = int32_t(u32(uint64_t(dot >> 16)));
      if (o > 2047) o = 2047;
      if (o < -2047) o = -2047;
      p = bitcode::squash(o);
      return o;
    }
    // The error is scaled by the rate, and each weight gets err * x rounded at bit 16, using
    // wrapping 32-bit arithmetic. For example, r = 12, y = 1, p = 2048 and x = 256 give err 24576
    // and a step of (6291456 + 32768) >> 16 = 96.
    void train(const std::vector<int32_t>& x, int y, const u32* decay) {
      int32_t r = lr;
      if (boost != 0) {
        int c = cnt[sel];
        if (c < 65535) cnt[sel] = c + 1;
        // The boost fades as the selected set is used. On a set's first use at level 1, r = 12 +
        // (96 * 65408 >> 16) = 107.
        r += int32_t((u32(boost) * decay[c >> 4]) >> 16);
      }
      int32_t err = r * (4096 * y - p);
      for (int i = 0; i < n; i++) {
        int32_t& wi = w[size_t(sel) * n + i];
        u32 t = u32(err) * u32(x[i]) + 32768u;
        wi = int32_t(u32(wi) + u32(int32_t(t) >> 16));
      }
    }
  };
  struct Apm {
    std::vector<uint16_t> t;
    size_t idx = 0;
  };

  // p moves by (target - p) * dt[n] >> 16 in 22 bits. The count saturates at 1023.
  void smUpdate(u32& e, int y) {
    i64 p = e >> 10;
    int n = e & 1023;
    p = p + (((i64(y) << 22) - p) * dt_[n] >> 16);
    if (n < 1023) n++;
    e = u32(p) * 1024 + u32(n);
  }
  int byteAt(i64 p) const { return buf_[size_t(p)]; }

  // The home bucket and its two neighbours, home ^ 16 and home ^ 32, lie in the same 64-byte
  // group. A check byte from the hash's top 8 bits picks the bucket.
  u32 find(u32 h) {
    u32 home = (h * 16) & tmask_;
    uint8_t chk = uint8_t(h >> 24);
    u32 probes[3] = {home, home ^ 16, home ^ 32};
    for (u32 b : probes)
      if (table_[b] == chk) return b;
    const auto& S = bitcode::stateTable();
    // The root node's total count ranks the buckets. On a miss the least used one is cleared and
    // claimed; ties keep the earlier probe.
    auto prio = [&](u32 b) { return S.zeros[table_[b + 1]] + S.ones[table_[b + 1]]; };
    u32 pick = home;
    if (prio(home) > prio(home ^ 16)) pick = home ^ 16;
    if (prio(pick) > prio(home ^ 32)) pick = home ^ 32;
    table_[pick] = chk;
    for (int i = 1; i < 16; i++) table_[pick + i] = 0;
    return pick;
  }

  // All home checks run before any replacement. A find for a later context can therefore clear a
  // bucket that an earlier context already took as a hit, and the engine must keep this order.
  void lookupAll(u32 add) {
    std::vector<bool> missed(nctx_);
    for (int i = 0; i < nctx_; i++) {
      u32 h = hash_[i] + add;
      row_[i] = (h * 16) & tmask_;
      missed[i] = table_[row_[i]] != uint8_t(h >> 24);
    }
    for (int i = 0; i < nctx_; i++)
      if (missed[i]) row_[i] = find(hash_[i] + add);
  }

  void addByte(int v) {
    buf_[size_t(pos_)] = uint8_t(v);
    pos_++;
    if (v == 10) {
      prevLine_ = lineStart_;
      lineStart_ = pos_;
    }
    // t1_ is keyed by the byte before v and keeps the last two bytes that followed it.
    t1_[c4_ & 255] = uint16_t(((t1_[c4_ & 255] << 8) | v) & 0xFFFF);
    c8_ = (c8_ << 8) | (c4_ >> 24);
    c4_ = (c4_ << 8) | u32(v);
    int l = v | 0x20;
    // v | 0x20 folds ASCII case. Letters and bytes 128 and above extend the word hash; any other
    // byte closes a non-empty word, shifting the older words down.
    if ((l >= 'a' && l <= 'z') || v >= 128) {
      w0_ = (w0_ + u32(l) + 1) * 0x6F4F2A35u;
    } else if (w0_ != 0) {
      w2_ = w1_;
      w1_ = w0_;
      w0_ = 0;
    }
    if (level_ == 2) {
      // Rolling hashes over the last 12 and 24 bytes. Each byte counts as v + 1, so zero bytes
      // still change the hash, and the byte leaving the window is subtracted with its weight.
      r12_ = r12_ * 0x01000193u + u32(v) + 1;
      if (pos_ > 12) r12_ -= u32(byteAt(pos_ - 13) + 1) * r12out_;
      r24_ = r24_ * 0x01000193u + u32(v) + 1;
      if (pos_ > 24) r24_ -= u32(byteAt(pos_ - 25) + 1) * r24out_;
      h12_ = r12_ * 0x2F0F3D23u;
      h24_ = r24_ * 0x2F0F3D23u;
    }
  }

  void matchByte(Match& m) {
    i64 p = pos_;
    // The long model keeps a rolling hash over its minLen bytes. It advances on every byte, even
    // when the function returns below.
    if (m.minLen > 8 && p > 0) {
      m.roll = m.roll * 0x01000193u + u32(byteAt(p - 1)) + 1;
      if (p > m.minLen) m.roll -= u32(byteAt(p - 1 - m.minLen) + 1) * m.rollOut;
    }
    if (p < m.minLen) return;
    if (m.len > 0) {
      // ptr is the byte the match predicted. If the byte just coded equals it, the match grows by
      // one (capped at 65535); otherwise it ends.
      if (m.ptr < p && byteAt(m.ptr) == byteAt(p - 1)) {
        m.len = std::min(m.len + 1, 65535);
        m.ptr++;
      } else {
        m.len = 0;
      }
    }
    u32 h;
    if (m.minLen > 8) {
      h = m.roll * 0x2F0F3D23u;
      h ^= h >> 15;
    } else {
      u32 hi = 0, lo = 0;
      // hi is the last four bytes and lo the two or three bytes before them.
      for (i64 q = p - 4; q < p; q++) hi = (hi << 8) | u32(byteAt(q));
      for (i64 q = p - m.minLen; q < p - 4; q++) lo = (lo << 8) | u32(byteAt(q));
      h = hi * 0x9E3779B1u ^ lo * 0x85EBCA77u;
      h ^= h >> 15;
      h *= 0xC2B2AE3Du;
      h ^= h >> 13;
    }
    size_t slot = h & u32(m.ht.size() - 1);
    // A new match is sought only when none is active. The stored position is verified by comparing
    // up to 48 bytes backwards, and it is taken only if at least minLen bytes agree. A stored 0
    // means empty.
    if (m.len == 0) {
      i64 c = m.ht[slot];
      if (c > 0 && c < p) {
        int i = 0;
        while (i < 48 && i < c && byteAt(c - 1 - i) == byteAt(p - 1 - i)) i++;
        if (i >= m.minLen) {
          m.len = i;
          m.ptr = c;
        }
      }
    }
    m.ht[slot] = int32_t(p);
    // The leading 1 lines pb up with c0_, so predictBit can compare the bits coded so far.
    if (m.len >= 1) m.pb = byteAt(m.ptr) + 256;
  }

  // S(p) and the neighbour rules of the 16-bit sample contexts.
  i64 smp(i64 p) const { return big_ ? 256 * byteAt(p) + byteAt(p + 1) : 256 * byteAt(p + 1) + byteAt(p); }

  void computeHashes() {
    u32 c4 = c4_, c8 = c8_;
    i64 pos = pos_;
    auto& h = hash_;
    h.assign(40, 0);
    u32 R1 = 0, R2 = 0;
    // R1 and R2 are the bytes one and two rows above, or 0 before those rows exist.
    if (rlen_ >= 1 && pos >= rlen_) R1 = byteAt(pos - rlen_);
    if (rlen_ >= 1 && pos >= 2 * rlen_) R2 = byteAt(pos - 2 * rlen_);
    u32 A = 0, B = 0, more[4] = {};
    if (rlen_ >= 1 && lane_ != 0) image(R1, A, B, more);
    if (level_ == 1) {
      u32 v[11] = {H2(1, c4 & 0xFF),
                   H2(2, c4 & 0xFFFF),
                   H2(3, c4 & 0xFFFFFF),
                   H2(4, c4),
                   H3(10, w0_, c4 & 0xFF),
                   H3(6, c4, c8 & 0xFFFF),
                   H2(13, c4 & 0xFF00),
                   H2(14, (c4 >> 16) << 16),
                   H3(11, w0_, w1_),
                   H3(19, R1, c4 & 0xFF),
                   A};
      for (int i = 0; i < nctx_; i++) h[i] = v[i];
      return;
    }
    u32 t1 = t1_[c4 & 0xFF];
    // The column is capped at 255. above is the byte at the same column of the previous line, read
    // only if that line reaches this far.
    u32 col = u32(std::min<i64>(pos - lineStart_, 255));
    u32 above = 0;
    if (lineStart_ > 0 && prevLine_ + col < lineStart_) above = byteAt(prevLine_ + col);
    i64 ph4 = pos & 3;
    // ph4 is the position in a 4-byte group, G the byte before the group and M4 the group's bytes
    // so far. At pos = 6: ph4 = 2, G is byte 3, and M4 holds bytes 4 and 5.
    u32 G = ph4 >= pos ? 0 : byteAt(pos - ph4 - 1);
    u32 M4 = u32(c4 & ((uint64_t(1) << (8 * ph4)) - 1));
    u32 p3 = u32(ph4);
    std::vector<u32> v = {H2(1, c4 & 0xFF),
                          H2(2, c4 & 0xFFFF),
                          H2(3, c4 & 0xFFFFFF),
                          H2(4, c4),
                          H3(5, c4, c8 & 0xFF),
                          H3(6, c4, c8 & 0xFFFF),
                          H3(8, c4, c8),
                          H2(10, w0_),
                          H3(11, w0_, w1_),
                          H3(12, w0_, c4 & 0xFF),
                          H3(13, c4 & 0xFF00, u32(pos & 1)),
                          H3(14, c4 & 0xFF0000, u32(pos % 3)),
                          H2(15, (c4 >> 16) << 16),
                          H3(17, c4 & 0xFF, t1),
                          H3(18, c4 & 0xFFFF, t1 & 0xFF),
                          H2(21, h12_),
                          H2(22, h24_),
                          H3(23, c4 >> 24, p3),
                          H3(25, w0_, (w1_ * 0x2F0F3D23u) ^ w2_),
                          H3(26, w1_, c4 & 0xFFFF),
                          H2(27, c4 & 0xFF00FF00u),
                          H3(28, c4 & 0x00FF00FFu, c8 & 0xFF00),
                          H3(29, ((c4 >> 24) << 8) | p3, c8 >> 24),
                          H3(30, p3, c4),
                          H3(31, (G & 0xFC) | p3, M4),
                          H3(32, ((c4 >> 24) << 2) | p3, (c8 & 0xFF000000u) | (c8 >> 24)),
                          H3(48, col, c4 & 0xFF),
                          H3(49, (above << 8) | (c4 & 0xFF), c4 & 0xFF00)};
    if (rlen_ >= 1) {
      v.push_back(H3(19, R1, c4 & 0xFF));
      v.push_back(H3(20, R1, R2));
      if (lane_ == 0) {
        u32 W = u32(pos % rlen_);
        // The byte right of the one above, or 0 when it isn't coded yet.
        i64 up = std::max<i64>(pos - rlen_ + 1, 0);
        u32 U = up < pos ? byteAt(up) : 0;
        v.push_back(H3(44, W, R1));
        v.push_back(H3(45, (W << 8) | (c4 & 0xFF), (R1 << 8) | U));
        v.push_back(H3(46, (W << 8) | R1, c4 & 0xFFFF));
        v.push_back(H3(47, W, (R2 << 8) | R1));
      } else {
        v.push_back(A);
        v.push_back(B);
        if (lane_ == 2)
          for (u32 m : more) v.push_back(m);
      }
    }
    if (int(v.size()) != nctx_) std::abort();
    for (int i = 0; i < nctx_; i++) h[i] = v[i];
  }

  void image(u32 R1, u32& A, u32& B, u32* more) {
    i64 pos = pos_;
    u32 c4 = c4_;
    // For lanes other than 2, left is the byte lane bytes back. B hashes the gradient left + up -
    // ul modulo 256.
    if (lane_ != 2) {
      i64 L = lane_;
      u32 k = u32(pos % L);
      u32 left = pos < L ? 0 : byteAt(pos - L);
      u32 up = R1;
      u32 ul = pos < L + rlen_ ? 0 : byteAt(pos - L - rlen_);
      A = H3(24, (k << 16) | (left << 8) | up, 0);
      B = H3(25, (k << 16) | (((left + up - ul) & 0xFF) << 8) | (c4 & 0xFF), 0);
      return;
    }
    // ph is 0 or 1 within the 16-bit sample. The second modulo keeps it non-negative while pos <
    // align_.
    i64 ph = ((pos - align_) % 2 + 2) % 2;
    i64 s = pos - ph;
    i64 q = s - rlen_;
    i64 left = s >= 2 ? smp(s - 2) : 0;
    // A neighbour counts only when both of its bytes are already coded; otherwise it reads 0.
    i64 up = (q >= 0 && q + 1 < pos) ? smp(q) : 0;
    i64 ul = (q >= 2 && q - 1 < pos) ? smp(q - 2) : 0;
    i64 ur = (q + 2 >= 0 && q + 3 < pos) ? smp(q + 2) : 0;
    i64 pred = std::clamp<i64>(left + up - ul, 0, 65535);
    auto blen = [](i64 a) {
      int r = 0;
      while (a) {
        r++;
        a /= 2;
      }
      return u32(r);
    };
    // r is the bit length of the local activity. A sum of 5 gives 3.
    u32 r = blen(std::llabs(up - ul) + std::llabs(left - ul) + std::llabs(up - ur));
    i64 t = c4 & 0xFF;
    // floor division by 256, so negative values wrap into the 9 bits
    auto q9 = [&](i64 v) {
      i64 a = v - t + 128;
      i64 f = a >= 0 ? a / 256 : -((-a + 255) / 256);
      return u32(f) & 0x1FF;
    };
    // With the high byte t known, this is the distance of v from it, offset by 128 and clamped to
    // 10 bits. For 0x1234 with t = 0x12 it gives 180.
    auto c10 = [&](i64 v) { return u32(std::clamp<i64>(v - 256 * t + 128, 0, 1023)); };
    if (ph == 0 && !big_) {
      A = H3(24, (r << 8) | u32(pred & 0xFF), 1);
      B = H3(25, (r << 8) | u32(((left + up) / 2) & 0xFF), u32(ur & 0xFF));
    } else if (ph == 0) {
      A = H3(24, u32(pred / 64), r | 0x200);
      B = H3(25, u32(left & 0xFF00) | u32(up / 256), 2);
    } else if (!big_) {
      A = H3(24, q9(pred), r | 0x300);
      B = H3(25, (q9(left) << 9) | q9(up), 3);
    } else {
      A = H3(24, c10(pred), r | 0x400);
      B = H3(25, (c10(left) << 10) | c10(up), 4);
    }
    i64 left2 = s >= 4 ? smp(s - 4) : 0;
    i64 q2 = s - 2 * rlen_;
    i64 up2 = (q2 >= 0 && q2 + 1 < pos) ? smp(q2) : 0;
    i64 med;
    // The median edge-detector choice among left, up and left + up - ul.
    if (ul >= std::max(left, up))
      med = std::min(left, up);
    else if (ul <= std::min(left, up))
      med = std::max(left, up);
    else
      med = left + up - ul;
    i64 gl = std::clamp<i64>(2 * left - left2, 0, 65535), gu = std::clamp<i64>(2 * up - up2, 0, 65535);
    u32 rb = blen(std::llabs(left - ul) + std::llabs(up - ul) + std::llabs(up - ur));
    // The tag separates the four cases of phase and byte order, 2 to 5, so equal quantized values
    // don't share buckets.
    u32 tag = u32(2 + ph + (big_ ? 4 : 0));
    auto Qz = [&](i64 v) -> u32 {
      if (ph == 0 && !big_) return u32(v) & 0xFFFF;
      if (ph == 0) return u32(v / 64) & 0x3FF;
      if (!big_) return q9(v);
      return c10(v);
    };
    more[0] = H3(40, Qz(med), tag);
    more[1] = H3(41, (Qz(gl) << 16) ^ Qz(gu), tag);
    more[2] = H3(42, Qz((left + ur) / 2), (rb << 3) | tag);
    more[3] = H3(43, (Qz(left) << 16) ^ Qz(up), (Qz(ur) << 3) | tag);
  }

  // Lengths below 16 get a bucket each; above that, each doubling adds one, up to 31. For 100: 50
  // gives 17, 25 gives 18.
  static int bucketOf(int L) {
    if (L < 16) return L;
    int d = 16, v = L;
    while (v >= 32 && d < 31) {
      v /= 2;
      d++;
    }
    return d;
  }

  void predictBit() {
    int nc = nctx_;
    int known = 0;
    for (int i = 0; i < nc; i++) {
      state_[i] = table_[row_[i] + node_];
      // The entry's top 12 bits are its 22-bit probability rounded down to 12.
      x_[i] = bitcode::stretch(ctxMap_[size_t(i) * 256 + state_[i]] >> 20);
      if (i < 7 && state_[i] != 0) known++;
    }
    int a = 0;
    for (int j = 0; j < 2; j++) {
      Match& m = mm_[j];
      if (m.len > 0 && (m.pb >> (8 - bits_)) == c0_) {
        m.exp = (m.pb >> (7 - bits_)) & 1;
        int d = bucketOf(m.len);
        // The context is the first bit or not, the expected bit and the length bucket. Its largest
        // value is 127.
        m.cx = std::min(bits_, 1) + 2 * m.exp + 4 * d;
        x_[nc + 2 * j] = bitcode::stretch(m.sm[m.cx] >> 20);
        x_[nc + 2 * j + 1] = m.exp ? 64 * d : -64 * d;
        // Only the first match model's state a reaches the selectors and APMs.
        if (j == 0) a = 2 * d + m.exp + 2;
      } else {
        m.len = 0;
        x_[nc + 2 * j] = 0;
        x_[nc + 2 * j + 1] = 0;
      }
    }
    x_[nc + 4] = bitcode::stretch(o0_[c0_] >> 20);
    x_[nc + 5] = 256;
    int c0 = c0_, bp = bits_;
    std::vector<int> sel;
    if (level_ == 1) {
      // With a match, a & 1 is the expected bit and a >> 3 about a quarter of the bucket. For d =
      // 5 and exp = 1, a = 13 and the first selector is 9 * c0 + 4.
      sel = {9 * c0 + (a == 0 ? 0 : 1 + (a & 1) + 2 * std::min(a >> 3, 3)), c0 + 256 * std::min(known, 7),
             8 * int((c4_ >> 8) & 0xFF) + bp, 8 * int((c4_ >> 16) & 0xFF) + bp};
    } else {
      sel = {a,
             c0 + 256 * int((c4_ >> 14) & 3),
             8 * int(c4_ & 0xFF) + bp,
             c0 + 256 * known,
             8 * int((c4_ >> 8) & 0xFF) + bp,
             8 * int((c4_ >> 16) & 0xFF) + bp};
    }
    fx_.assign(8, 0);
    for (size_t i = 0; i < mix_.size(); i++) fx_[i] = mix_[i].mix(x_, sel[i]);
    fx_[mix_.size()] = 256;
    int c = fmix_.mix(fx_, c0);
    int p0 = bitcode::squash(c);
    u32 ctx[4] = {u32(c0), 256 * (c4_ & 0xFF) + u32(c0), u32(c0 + 256 * a),
                  ((h3a_ + u32(c0) * 0x9E3779B1u) >> 16) & 0xFFFF};
    i64 V[4] = {};
    for (int k = 0; k < (level_ == 1 ? 3 : 4); k++) {
      // c + 2048 is 1 to 4095, split into node lo (0 to 31) and weight f. For c = 100: lo = 16, f
      // = 100, V = t[16] * 28 + t[17] * 100, and the update goes to node 17 because f >= 64.
      int lo = (c + 2048) / 128, f = (c + 2048) % 128;
      size_t base = size_t(ctx[k]) * 33 + lo;
      V[k] = i64(apm_[k].t[base]) * (128 - f) + i64(apm_[k].t[base + 1]) * f;
      apm_[k].idx = f >= 64 ? base + 1 : base;
    }
    i64 P;
    if (level_ == 1) {
      // The 32 * p0 term scales squash's 4096 range to 2^17, so the final mixer weighs 2, APMs 0
      // and 1 weigh 1, and APM 2 weighs 2, over 6.
      P = ((V[0] >> 7) + 32 * p0 + (V[1] >> 7) + 2 * (V[2] >> 7)) / 6;
    } else {
      i64 Bl = (32 * p0 + 2 * (V[0] >> 7) + 3 * (V[1] >> 7) + 2 * (V[2] >> 7) + 3 * (V[3] >> 7)) / 12;
      // V >> 11 brings the 16-bit APM outputs to 12 bits before stretch.
      ax_ = {c,
             bitcode::stretch(int(V[0] >> 11)),
             bitcode::stretch(int(V[1] >> 11)),
             bitcode::stretch(int(V[2] >> 11)),
             bitcode::stretch(int(V[3] >> 11)),
             256,
             0,
             0};
      int F = amix_.mix(ax_, bp);
      // The APM blend is averaged with the mixer, whose output is scaled to 16 bits.
      P = (Bl + 16 * bitcode::squash(F) + 8) >> 1;
    }
    // The clamp keeps both halves of the coder's interval non-empty.
    pr_ = int(std::clamp<i64>(P, 1, 65535));
  }

  int level_;
  i64 rlen_;
  int lane_, align_;
  bool big_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> table_;
  u32 tmask_ = 0;
  int nctx_ = 0;
  int dt_[1024];
  u32 decay_[4096];
  std::vector<u32> ctxMap_, o0_;
  Match mm_[2];
  u32 r12_ = 0, r24_ = 0, r12out_ = 1, r24out_ = 1, h12_ = 0, h24_ = 0;
  int inputs_ = 0;
  std::vector<Mix> mix_;
  Mix fmix_, amix_;
  Apm apm_[4];
  std::vector<int32_t> x_, fx_, ax_;
  std::vector<u32> hash_;
  // Byte offset of each context's bucket in table_.
  u32 row_[40] = {};
  int state_[40] = {};
  i64 pos_ = 0, lineStart_ = 0, prevLine_ = 0;
  u32 c4_ = 0, c8_ = 0, w0_ = 0, w1_ = 0, w2_ = 0, h3a_ = 0;
  uint16_t t1_[256] = {};
  int c0_ = 1, bits_ = 0, node_ = 1;
  int pr_ = 32768;
};

// The coder written out again, to keep the reading independent of the engine's.
inline std::vector<uint8_t> encode(const std::vector<uint8_t>& data, int level, i64 rlen, int lane, int align,
                                   bool big) {
  std::vector<uint8_t> out;
  // x1 and x2 bound the interval. pr() is P(bit = 1) in 16 bits, and a 1 takes the lower part.
  // From the full range with pr = 32768, xmid = 0x7FFFFFFF.
  u32 x1 = 0, x2 = 0xFFFFFFFFu;
  if (!data.empty()) {
    Model m(level, i64(data.size()), rlen, lane, align, big);
    for (uint8_t byte : data) {
      for (int b = 7; b >= 0; b--) {
        int y = (byte >> b) & 1;
        u32 xmid = x1 + u32((uint64_t(x2 - x1) * u32(m.pr())) >> 16);
        if (y)
          x2 = xmid;
        else
          x1 = xmid + 1;
        // Leading bytes on which both ends agree can no longer change, so they are sent, and the
        // interval widens.
        while ((x1 >> 24) == (x2 >> 24)) {
          out.push_back(uint8_t(x2 >> 24));
          x1 <<= 8;
          x2 = (x2 << 8) | 255;
        }
        m.update(y);
      }
    }
  }
  // Four bytes of x1 end the stream. Empty input builds no model and writes only these.
  for (int i = 3; i >= 0; i--) out.push_back(uint8_t(x1 >> (8 * i)));
  return out;
}

}  // namespace morwend::mwc::reference
