#include "mwc1/predictor.h"

#include <algorithm>

#include "bitcode/logistic.h"
#include "bitcode/statetable.h"

namespace morwend::mwc1 {

using mwc::hash2;
using mwc::hash3;

namespace {

int tableBits(int level, int64_t n) {
  int64_t K = level == 1 ? 9 : 20;
  int cap = level == 1 ? 22 : (n > 25165824 ? 25 : 24);
  int b = 16;
  while (b < cap && (int64_t(1) << b) < n * K) ++b;
  return b;
}

int contextCount(int level, const mwc::Params& p) {
  int n = level == 1 ? 9 : 20;
  if (p.rlen >= 1) n += p.lane != 0 ? (level == 1 ? 2 : 4) : (level == 1 ? 1 : 2);
  return n;
}

}  // namespace

Predictor::Predictor(int lvl, uint8_t* history, int64_t len, const mwc::Params& p, const mwc::Kernels& k)
    : level_(lvl),
      buf_(history),
      rlen_(p.rlen),
      lane_(p.lane),
      align_(p.align),
      big_(p.big),
      nctx_(contextCount(lvl, p)),
      k_(k),
      dt_(mwc::modelTables().dt),
      decay_(mwc::modelTables().decay),
      stretch_(bitcode::logistic().stretch),
      squash_(bitcode::logistic().squash),
      stateNext_(bitcode::stateTable().next),
      ht_(tableBits(lvl, len)) {
  const mwc::ModelTables& tb = mwc::modelTables();
  const int mb = std::min(tableBits(level_, len), 22);
  nin_ = (nctx_ + 6 + 7) & ~7;
  sm_.t.resize(size_t(nctx_) * 256);
  for (int i = 0; i < nctx_; ++i) std::copy(tb.init, tb.init + 256, sm_.t.begin() + size_t(i) * 256);
  o0_.t.assign(256, 1u << 31);
  const int lens[2] = {level_ == 1 ? 7 : 6, level_ == 1 ? 24 : 20};
  const int sizes[2] = {level_ == 1 ? mb - 1 : mb, mb - 1};
  for (int j = 0; j < 2; ++j) {
    mm_[j].allocate(sizes[j]);
    mm_[j].minLen = lens[j];
    mm_[j].sm.t.assign(256, 1u << 31);
    mm_[j].rollOut = mwc::powMul(lens[j]);
  }
  if (level_ == 2) {
    r12_.n = 12;
    r12_.out = mwc::powMul(12);
    r24_.n = 24;
    r24_.out = mwc::powMul(24);
    static const int sets2[4] = {128, 256, 2048, 2048};
    nm_ = 4;
    for (int i = 0; i < 4; ++i) m_[i].init(nin_, sets2[i], 16384, 6, 64);
    fm_.init(8, 1, 16384, 8, 0);
  } else {
    static const int sets1[2] = {2304, 2048};
    nm_ = 2;
    for (int i = 0; i < 2; ++i) m_[i].init(nin_, sets1[i], 16384, 12, 96);
    fm_.init(8, 1, 32768, 8, 0);
  }
  a1_.init(256);
  a2_.init(65536);
  a3_.init(16896);
  hashes();
  findAll(0);
  predict();
}

void Predictor::hashes() {
  uint32_t* h = ctxHash_;
  const uint32_t c4 = c4_, c8 = c8_, c1 = c4 & 0xFF;
  const int64_t pos = pos_, rlen = rlen_;
  uint32_t R1 = 0, R2 = 0, A = 0, B = 0;
  if (rlen >= 1) {
    R1 = pos >= rlen ? buf_[pos - rlen] : 0;
    R2 = pos >= 2 * rlen ? buf_[pos - 2 * rlen] : 0;
    if (lane_ != 0) mwc::imageContexts({buf_, pos, rlen, lane_, align_, big_, c4}, A, B);
  }
  if (level_ == 1) {
    h[0] = hash2(1, c1);
    h[1] = hash2(2, c4 & 0xFFFF);
    h[2] = hash2(3, c4 & 0xFFFFFF);
    h[3] = hash2(4, c4);
    h[4] = hash3(10, w0_, c1);
    h[5] = hash3(6, c4, c8 & 0xFFFF);
    h[6] = hash2(13, c4 & 0xFF00);
    h[7] = hash2(14, (c4 >> 16) << 16);
    h[8] = hash3(11, w0_, w1_);
    if (rlen >= 1) {
      h[9] = hash3(19, R1, c1);
      if (lane_ != 0) h[10] = A;
    }
    return;
  }
  const uint32_t t1 = t1_[c1], p3 = uint32_t(pos & 3);
  h[0] = hash2(1, c1);
  h[1] = hash2(2, c4 & 0xFFFF);
  h[2] = hash2(3, c4 & 0xFFFFFF);
  h[3] = hash2(4, c4);
  h[4] = hash3(5, c4, c8 & 0xFF);
  h[5] = hash3(6, c4, c8 & 0xFFFF);
  h[6] = hash3(8, c4, c8);
  h[7] = hash2(10, w0_);
  h[8] = hash3(11, w0_, w1_);
  h[9] = hash3(12, w0_, c1);
  h[10] = hash3(13, c4 & 0xFF00, uint32_t(pos & 1));
  h[11] = hash3(14, c4 & 0xFF0000, uint32_t(pos % 3));
  h[12] = hash2(15, (c4 >> 16) << 16);
  h[13] = hash3(17, c1, t1);
  h[14] = hash3(18, c4 & 0xFFFF, t1 & 0xFF);
  h[15] = hash2(21, h12_);
  h[16] = hash2(22, h24_);
  h[17] = hash3(23, c4 >> 24, p3);
  h[18] = hash3(25, w0_, (w1_ * 0x2F0F3D23u) ^ w2_);
  h[19] = hash3(26, w1_, c4 & 0xFFFF);
  if (rlen >= 1) {
    h[20] = hash3(19, R1, c1);
    h[21] = hash3(20, R1, R2);
    if (lane_ != 0) {
      h[22] = A;
      h[23] = B;
    }
  }
}

void Predictor::findAll(uint32_t add) {
  uint32_t miss[maxContexts];
  int nmiss = 0;
  const uint8_t* t = ht_.t;
  const uint32_t mask = ht_.mask;
  for (int i = 0; i < nctx_; ++i) {
    const uint32_t h = ctxHash_[i] + add, r = (h * 16) & mask;
    row_[i] = r;
    miss[nmiss] = i;
    nmiss += t[r] != static_cast<uint8_t>(h >> 24);
  }
  // A context that matched above keeps its bucket even if a later find resets it.
  for (int j = 0; j < nmiss; ++j) row_[miss[j]] = ht_.find(ctxHash_[miss[j]] + add);
}

void Predictor::predict() {
  const int16_t* stretch = stretch_;
  if (!gathered_) {
    const uint32_t* sm = sm_.t.data();
    const uint8_t* t = ht_.t + nb_;
    for (int i = 0; i < nctx_; ++i) {
      const uint32_t cur = uint32_t(i) * 256 + t[row_[i]];
      st_[i] = cur;
      x_[i] = stretch[sm[cur] >> 20];
    }
    known_ = countKnown();
  }
  gathered_ = false;
  a_ = mm_[0].predictBit(c0_, bitPos_, stretch, x_ + nctx_);
  mm_[1].predictBit(c0_, bitPos_, stretch, x_ + nctx_ + 2);
  x_[nctx_ + 4] = stretch[o0_.t[c0_] >> 20];
  x_[nctx_ + 5] = 256;

  const int c0 = c0_, a = a_;
  const uint32_t c1 = c4_ & 0xFF;
  int z[4];
  if (level_ == 1) {
    z[0] = 9 * c0 + (a == 0 ? 0 : 1 + (a & 1) + 2 * std::min(a >> 3, 3));
    z[1] = c0 + 256 * std::min(known_, 7);
  } else {
    z[0] = a;
    z[1] = c0;
    z[2] = 8 * int(c1) + bitPos_;
    z[3] = c0 + 256 * known_;
  }
  for (int i = 0; i < nm_; ++i) wsel_[i] = m_[i].select(z[i]);
  int64_t dots[4];
  if (nm_ == 2) {
    k_.dot2(x_, const_cast<const int32_t* const*>(wsel_), nin_, dots);
  } else {
    k_.dot4(x_, const_cast<const int32_t* const*>(wsel_), nin_, dots);
  }
  for (int i = 0; i < nm_; ++i) fx_[i] = m_[i].output(dots[i], squash_);
  fx_[nm_] = 256;
  const int c = fm_.output(k_.dot8(fx_, fm_.select(0)), squash_);
  const uint32_t p0 = uint32_t(squash_[c + 2048]);

  const uint32_t v1 = a1_.pp(c, uint32_t(c0)) >> 7;
  const uint32_t v2 = a2_.pp(c, 256 * c1 + uint32_t(c0)) >> 7;
  const uint32_t v3 = a3_.pp(c, 256 * uint32_t(a) + uint32_t(c0)) >> 7;
  int P;
  if (level_ == 1) {
    P = int((v1 + 32 * p0 + v2 + 2 * v3) / 6);
  } else {
    P = int((32 * p0 + 2 * v1 + 3 * v2 + 2 * v3) / 9);
  }
  pr_ = std::clamp(P, 1, 65535);
  if (bitPos_ != 7) {
    // The next bit reads one of two neighbouring a2 rows; fetch both.
    const uint16_t* row = a2_.t + 33 * (256 * c1 + 2 * uint32_t(c0));
    __builtin_prefetch(row);
    __builtin_prefetch(row + 32);
    __builtin_prefetch(row + 65);
  }
  if (bitPos_ == 3) {
    // The second-nibble lookup comes after the next bit: warm the buckets of both of its
    // values. This only fills the cache.
    const uint8_t* t = ht_.t;
    const uint32_t mask = ht_.mask;
    for (uint32_t y = 0; y <= 1; ++y) {
      const uint32_t add = (2 * uint32_t(c0_) + y) * 0x3C6EF372u;
      for (int i = 0; i < nctx_; ++i) __builtin_prefetch(t + (((ctxHash_[i] + add) * 16) & mask));
    }
  }
}

void Predictor::addByte(int v) {
  buf_[pos_] = static_cast<uint8_t>(v);
  ++pos_;
  uint16_t& t = t1_[c4_ & 0xFF];
  t = static_cast<uint16_t>((t << 8) | v);
  c8_ = (c8_ << 8) | (c4_ >> 24);
  c4_ = (c4_ << 8) | uint32_t(v);
  const uint32_t lc = uint32_t(v) | 0x20;
  if ((lc >= 'a' && lc <= 'z') || v >= 128) {
    w0_ = (w0_ + lc + 1) * 0x6F4F2A35u;
  } else if (w0_ != 0) {
    w2_ = w1_;
    w1_ = w0_;
    w0_ = 0;
  }
}

void Predictor::update(int y) {
  for (auto& m : mm_) m.bitUpdate(y, dt_);
  o0_.update(uint32_t(c0_), y, dt_);

  int32_t e[4];
  for (int i = 0; i < nm_; ++i) e[i] = m_[i].rate(decay_) * (4096 * y - m_[i].pr);
  if (nm_ == 2) {
    k_.train2(x_, wsel_, nin_, e);
  } else {
    k_.train4(x_, wsel_, nin_, e);
  }
  k_.train8(fx_, fm_.w.data(), fm_.rate(decay_) * (4096 * y - fm_.pr));
  a1_.update(y);
  a2_.update(y);
  a3_.update(y);

  // Locals for everything the loops use: their byte stores into the bucket table may
  // alias any member, which would force a reload of each one per context.
  uint32_t* sm = sm_.t.data();
  uint8_t* t = ht_.t;
  const uint32_t* dt = dt_;
  const int n = nctx_;
  uint32_t* st = st_;
  const uint32_t* row = row_;
  const uint8_t* nextY = &stateNext_[0][y];  // nextY[2 * s]: the state after bit y
  const uint32_t nb = uint32_t(nb_);
  if (bitPos_ != 3 && bitPos_ != 7) {
    // The next bit stays in this nibble's buckets: gather its inputs in the same pass.
    // Node 2 * nb + y is never the node being written, so contexts sharing a bucket
    // read the same states as in two separate loops.
    const int16_t* stretch = stretch_;
    int32_t* x = x_;
    const uint32_t nb2 = 2 * nb + uint32_t(y);
    for (int i = 0; i < n; ++i) {
      const uint32_t old = st[i];
      mwc::smUpdate(sm, old, y, dt);
      uint8_t* b = t + row[i];
      b[nb] = nextY[2 * (old & 255)];
      const uint32_t cur = (old & ~255u) | b[nb2];
      st[i] = cur;
      x[i] = stretch[sm[cur] >> 20];
    }
    known_ = countKnown();
    gathered_ = true;
  } else {
    for (int i = 0; i < n; ++i) {
      const uint32_t old = st[i];
      mwc::smUpdate(sm, old, y, dt);
      t[row[i] + nb] = nextY[2 * (old & 255)];
    }
  }
  c0_ = 2 * c0_ + y;
  nb_ = 2 * nb_ + y;
  ++bitPos_;
  if (bitPos_ == 4) {
    nb_ = 1;
    findAll(uint32_t(c0_) * 0x3C6EF372u);
  } else if (bitPos_ == 8) {
    addByte(c0_ - 256);
    if (level_ == 2) {
      for (mwc::Roller* r : {&r12_, &r24_}) {
        r->h = r->h * 0x01000193u + uint32_t(buf_[pos_ - 1]) + 1;
        if (pos_ > r->n) r->h -= (uint32_t(buf_[pos_ - 1 - r->n]) + 1) * r->out;
      }
      h12_ = r12_.h * 0x2F0F3D23u;
      h24_ = r24_.h * 0x2F0F3D23u;
    }
    // The hashes read nothing the match models change; computing them first lets the
    // bucket fetches overlap the match-table work.
    hashes();
    for (int i = 0; i < nctx_; ++i) __builtin_prefetch(ht_.t + ht_.home(ctxHash_[i]));
    mm_[0].byteUpdate(buf_, pos_);
    mm_[1].byteUpdate(buf_, pos_);
    c0_ = 1;
    nb_ = 1;
    bitPos_ = 0;
    findAll(0);
  }
  predict();
}

}  // namespace morwend::mwc1
