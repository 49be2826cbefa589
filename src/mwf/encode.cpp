// The encoder: level settings, the sink that turns sequences into segments, and the three
// parsers (greedy single hash, two hashes with a lazy step, optimal parse over a tree finder).
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/cursor.h"
#include "mwf/internal.h"

namespace morwend::mwf {

using core::putUvarint;

namespace {

int bitLen(uint64_t v) { return 64 - std::countl_zero(v); }
int tableBits(int max, size_t length) { return std::clamp(bitLen(length), 10, max); }
int extBytes(uint64_t v) { return v < 128 ? 1 : v < 16384 ? 2 : 3; }

uint32_t hash5(uint64_t x, int b) { return static_cast<uint32_t>(((x << 24) * 0xCF1BBCDCBBull) >> (64 - b)); }
uint32_t hash8(uint64_t x, int b) { return static_cast<uint32_t>((x * 0xCF1BBCDCB7A56463ull) >> (64 - b)); }
uint32_t hash4(uint32_t x, int b) { return (x * 0x9E3779B1u) >> (32 - b); }
uint32_t hash3(uint32_t x) { return ((x << 8) * 0x9E3779B1u) >> 16; }

// Common prefix of the bytes at a and at b (b < a), at most n - a.
size_t matchLen(const uint8_t* d, size_t n, size_t a, size_t b) {
  size_t i = 0;
  while (a + i + 8 <= n) {
    uint64_t x = load64(d + a + i) ^ load64(d + b + i);
    if (x) return i + std::countr_zero(x) / 8;
    i += 8;
  }
  while (a + i < n && d[a + i] == d[b + i]) i++;
  return i;
}

// What a segment adds beyond its streams' bytes: counts and sizes (uvarints), mode bytes,
// code-length tables (up to 129 bytes each, eight classes in mode 4 with their map) and the
// four part sizes of each stream.
constexpr size_t kSegmentOverhead = 4096;

struct levelSettings {
  int ctxIters, ctxStep;
  size_t segSize;
  int xIters;
};

constexpr levelSettings kLevels[3] = {
    {-1, 3, size_t(1) << 17, -1},
    {1, 3, size_t(1) << 19, 1},
    {3, 1, size_t(1) << 17, 3},
};

// A segment stream: bytes written through a raw pointer, the storage grown only when a
// sequence could outrun it, with 16 bytes of slack for block copies.
struct byteBuf {
  rawBuf v;
  size_t len = 0;

  void room(size_t n) {
    if (v.cap < len + n + 16) v.reserve(len + n + 16, len);
  }
  void push_back(uint8_t b) {
    room(1);
    v.data()[len++] = b;
  }
  // Without the room test, for streams sized ahead by the segment bound.
  void put(uint8_t b) { v.data()[len++] = b; }
  uint8_t* tail() { return v.data() + len; }
  const uint8_t* begin() const { return v.data(); }
  const uint8_t* end() const { return v.data() + len; }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  void clear() { len = 0; }
  operator std::span<const uint8_t>() const { return {v.data(), len}; }
};

// What an encode works in besides its output: the segment streams, the raw-bit writer, the
// order-1 sample table and the parsers' hash tables. One set stays with each thread, so that
// a run of block encodes (the container's workers) finds them set aside and in memory rather
// than faulting in fresh pages for them on every call; sets grown past a block's worth are let go.
struct scratch {
  byteBuf lits, toks, offs, align;
  std::vector<uint8_t> ext;
  bitWriter eb;
  std::unique_ptr<ctxCounts> cnt;
  std::vector<uint32_t> t1, t2;
  bool busy = false;

  // Enough for the container's largest block (32 MiB); see decodeState::kKeep.
  static constexpr size_t kKeep = size_t(40) << 20;
  void trim() {
    for (byteBuf* b : {&lits, &toks, &offs, &align}) {
      if (b->v.cap > kKeep) b->v.release();
    }
    if (ext.capacity() > kKeep) std::vector<uint8_t>().swap(ext);
    if (eb.buf.cap > kKeep) eb.buf.release();
  }
};

// Clears b's first n entries, setting them aside first when b is smaller.
uint32_t* zeroed(std::vector<uint32_t>& b, size_t n) {
  if (b.size() < n) b.resize(n);
  std::fill_n(b.data(), n, 0u);
  return b.data();
}

struct sink {
  std::span<const uint8_t> data;
  std::vector<uint8_t> out;
  size_t pos = 0, segPos = 0;
  scratch& sc;
  byteBuf &lits, &toks, &offs, &align;
  std::span<const uint8_t> litRun;  // the segment's literals, when they are one run of the input
  std::vector<uint8_t>& ext;
  bitWriter& eb;
  uint32_t reps[3] = {1, 4, 8};
  levelSettings set{};
  std::stop_token cancel;
  bool cancelled = false;
  bool trackFreq = false;
  uint64_t segs = 0;
  uint32_t fLit[256] = {}, fTok[256] = {}, fOff[64] = {}, fAl[16] = {};
  ctxCounts* cnt = nullptr;

  sink(std::span<const uint8_t> d, const levelSettings& s, scratch& w, std::vector<uint8_t> into)
      : data(d),
        out(std::move(into)),
        sc(w),
        lits(w.lits),
        toks(w.toks),
        offs(w.offs),
        align(w.align),
        ext(w.ext),
        eb(w.eb),
        set(s) {
    for (byteBuf* b : {&lits, &toks, &offs, &align}) b->clear();
    ext.clear();
    eb.clear();
    out.clear();
    // Room for output as long as the input at once: only the pages written are ever touched,
    // so a stream that packs well costs no more, and one that does not is never moved.
    reserveHuge(out, d.size() + kSegmentOverhead);
    putUvarint(out, d.size());
    eb.buf.reserve(65552, 0);
    lits.room(std::min(d.size(), s.segSize));
    // Every match is at least 3 bytes and a segment is flushed once its sequences cover
    // segSize bytes, so it never holds more than segSize / 3 + 1 sequences (plus the last
    // literal-only one).
    size_t maxSeqs = std::min(d.size(), s.segSize) / 3 + 2;
    toks.room(maxSeqs);
    offs.room(maxSeqs);
    align.room(maxSeqs);
    if (s.ctxIters >= 0 || s.xIters >= 0) {
      if (!w.cnt) w.cnt = std::make_unique<ctxCounts>();
      cnt = w.cnt.get();
    }
  }

  // a literals from pos, then a match of b bytes at offset d.
  // A segment whose literals are all one run, the last sequence's, reads them from the input
  // where they lie instead of a copy: on data that does not compress that run is most of the
  // input. The segment is flushed right after that sequence.
  void seq(size_t a, size_t b, uint32_t d) {
    if (lits.empty() && pos + a + b - segPos >= set.segSize) {
      litRun = data.subspan(pos, a);
    } else {
      lits.room(a);
      uint8_t* l = lits.tail();
      const uint8_t* src = data.data() + pos;
      if (a <= 16 && pos + 16 <= data.size()) {
        std::memcpy(l, src, 16);
      } else {
        std::memcpy(l, src, a);
      }
      lits.len += a;
    }
    if (a >= 15) putUvarint(ext, a - 15);
    if (b >= 18) putUvarint(ext, b - 18);
    uint8_t code;
    if (d == reps[0]) {
      code = 0;
    } else if (d == reps[1]) {
      code = 1;
      std::swap(reps[0], reps[1]);
    } else if (d == reps[2]) {
      code = 2;
      reps[2] = reps[1];
      reps[1] = reps[0];
      reps[0] = d;
    } else {
      int B = bitLen(d);
      if (B <= 4) {
        eb.put(d & ((1u << (B - 1)) - 1), B - 1);
      } else {
        align.put(static_cast<uint8_t>(d & 15));
        eb.put((d >> 4) & ((1u << (B - 5)) - 1), B - 5);
      }
      eb.flush();
      code = static_cast<uint8_t>(B + 2);
      reps[2] = reps[1];
      reps[1] = reps[0];
      reps[0] = d;
    }
    offs.put(code);
    toks.put(static_cast<uint8_t>(std::min<size_t>(a, 15) | std::min<size_t>(b - 3, 15) << 4));
    pos += a + b;
    if (pos - segPos >= set.segSize) flushSeg();
  }

  void flushSeg() {
    if (toks.empty()) return;
    std::span<const uint8_t> lits = litRun.empty() ? std::span<const uint8_t>(this->lits) : litRun;
    if (trackFreq) {
      std::fill(std::begin(fLit), std::end(fLit), 0);
      std::fill(std::begin(fTok), std::end(fTok), 0);
      std::fill(std::begin(fOff), std::end(fOff), 0);
      std::fill(std::begin(fAl), std::end(fAl), 0);
      for (uint8_t b : lits) fLit[b]++;
      for (uint8_t b : toks) fTok[b]++;
      for (uint8_t b : offs) fOff[b & 63]++;
      for (uint8_t b : align) fAl[b & 15]++;
      segs++;
    }
    // Room for the whole segment up front: no stream codes larger than raw, and each adds at
    // most its mode byte, size and tables. The output was reserved at the input's size, so
    // only a stream that does not pack at all grows past it, by doubling.
    size_t bound = out.size() + lits.size() + toks.size() + offs.size() + align.size() + eb.len + 8 + ext.size() +
                   kSegmentOverhead;
    if (out.capacity() < bound) reserveHuge(out, std::max(bound, 2 * out.capacity()));
    putUvarint(out, toks.size());
    putUvarint(out, lits.size());
    putUvarint(out, offs.size());
    ctxCounts* c = cnt;
    if (c) {
      encodeLits(out, lits, set.ctxIters, set.ctxStep, *c);
      encodeLits(out, toks, set.xIters, 1, *c);
      encodeLits(out, offs, set.xIters, 1, *c);
    } else {
      encodeStream(out, lits);
      encodeStream(out, toks);
      encodeStream(out, offs);
    }
    encodeStream(out, align);
    eb.finish();
    putUvarint(out, eb.len);
    out.insert(out.end(), eb.buf.data(), eb.buf.data() + eb.len);
    putUvarint(out, ext.size());
    encodeStream(out, ext);
    this->lits.clear();
    litRun = {};
    toks.clear();
    offs.clear();
    align.clear();
    ext.clear();
    eb.clear();
    segPos = pos;
  }

  // The rest of the input becomes one last sequence without a match.
  std::vector<uint8_t> finish() {
    size_t r = data.size() - pos;
    if (r > 0) {
      if (lits.empty()) {
        litRun = data.subspan(pos, r);
      } else {
        lits.room(r);
        std::memcpy(lits.tail(), data.data() + pos, r);
        lits.len += r;
      }
      if (r >= 15) putUvarint(ext, r - 15);
      toks.push_back(static_cast<uint8_t>(std::min<size_t>(r, 15)));
      pos = data.size();
    }
    flushSeg();
    return std::move(out);
  }
};

// The literal start and the helpers both hash parsers share.
struct hashParser {
  sink& s;
  const uint8_t* d;
  size_t n;
  size_t litStart = 0;

  explicit hashParser(sink& sk) : s(sk), d(sk.data.data()), n(sk.data.size()) {}

  void backExtend(size_t& start, size_t& len, size_t off) const {
    while (start > litStart && start - off >= 1 && d[start - 1] == d[start - 1 - off]) {
      start--;
      len++;
    }
  }
  void emit(size_t start, size_t len, size_t off) {
    s.seq(start - litStart, len, static_cast<uint32_t>(off));
    litStart = start + len;
  }
  size_t skipStep(size_t p) const { return (p - litStart) / 256 + 1; }
};

void parseFast(sink& s) {
  hashParser h(s);
  const uint8_t* d = h.d;
  size_t n = h.n;
  if (n < 16) return;
  int b = tableBits(16, n);
  uint32_t* table = zeroed(s.sc.t1, size_t(1) << b);
  auto insert = [&](size_t q) { table[hash5(load64(d + q), b)] = static_cast<uint32_t>(q + 1); };
  size_t limit = n - 8;
  size_t p = 1, off = 0;
  while (p < limit) {
    uint64_t x = load64(d + p);
    uint32_t& slot = table[hash5(x, b)];
    size_t c = slot;
    slot = static_cast<uint32_t>(p + 1);
    // The candidate's bytes lie anywhere in the block, and reading them is where the time
    // goes: most positions find no match, so the next position's candidate is looked up now
    // and its bytes fetched while this one is tested. A hint only: the step reads them again.
    if (size_t q = p + h.skipStep(p); q < limit) {
      if (uint32_t cq = table[hash5(load64(d + q), b)]) __builtin_prefetch(d + cq - 1);
    }
    size_t start, len;
    if (off > 0 && off <= p && p + 1 < limit && load32(d + p + 1) == load32(d + p + 1 - off)) {
      start = p + 1;
      len = 4 + matchLen(d, n, p + 5, p + 5 - off);
    } else if (c != 0 && load32(d + p) == load32(d + c - 1)) {
      start = p;
      len = 4 + matchLen(d, n, p + 4, c + 3);
      off = p - (c - 1);
    } else {
      p += h.skipStep(p);
      continue;
    }
    h.backExtend(start, len, off);
    h.emit(start, len, off);
    size_t e = start + len;
    if (start + 2 < limit) insert(start + 2);
    if (start < e - 2 && e - 2 < limit) insert(e - 2);
    while (e < limit && off > 0 && e >= off && load32(d + e) == load32(d + e - off)) {
      size_t m = 4 + matchLen(d, n, e + 4, e - off + 4);
      insert(e);
      s.seq(0, m, static_cast<uint32_t>(off));
      e += m;
      h.litStart = e;
    }
    p = e;
  }
}

void parseDouble(sink& s) {
  hashParser h(s);
  const uint8_t* d = h.d;
  size_t n = h.n;
  if (n < 16) return;
  int lb = tableBits(18, n), sb = tableBits(17, n);
  uint32_t* longT = zeroed(s.sc.t1, size_t(1) << lb);
  uint32_t* shortT = zeroed(s.sc.t2, size_t(1) << sb);
  size_t limit = n - 9;
  auto insert = [&](size_t q) {
    uint64_t x = load64(d + q);
    longT[hash8(x, lb)] = static_cast<uint32_t>(q + 1);
    shortT[hash5(x, sb)] = static_cast<uint32_t>(q + 1);
  };
  size_t p = 1, off = 0;
  while (p < limit) {
    uint64_t x = load64(d + p);
    uint32_t& ls = longT[hash8(x, lb)];
    uint32_t& ss = shortT[hash5(x, sb)];
    size_t cl = ls, cs = ss;
    ls = ss = static_cast<uint32_t>(p + 1);
    size_t start, len;
    if (off > 0 && off < p + 1 && load32(d + p + 1) == load32(d + p + 1 - off)) {
      start = p + 1;
      len = 4 + matchLen(d, n, p + 5, p + 5 - off);
    } else if (cl != 0 && load64(d + cl - 1) == x) {
      start = p;
      len = 8 + matchLen(d, n, p + 8, cl + 7);
      off = p - (cl - 1);
    } else if (cs == 0 || load32(d + cs - 1) != static_cast<uint32_t>(x)) {
      p += h.skipStep(p);
      continue;
    } else {
      len = 4 + matchLen(d, n, p + 4, cs + 3);
      off = p - (cs - 1);
      start = p;
      uint64_t y = load64(d + p + 1);
      uint32_t& l2 = longT[hash8(y, lb)];
      size_t c2 = l2;
      l2 = static_cast<uint32_t>(p + 2);
      if (c2 != 0 && load64(d + c2 - 1) == y) {
        size_t len2 = 8 + matchLen(d, n, p + 9, c2 + 7);
        if (len2 > len) {
          len = len2;
          start = p + 1;
          off = p + 1 - (c2 - 1);
        }
      }
    }
    h.backExtend(start, len, off);
    h.emit(start, len, off);
    size_t e = start + len;
    for (size_t q : {start + 2, e - 2, e - 1}) {
      if (start < q && q < limit && q < e) insert(q);
    }
    while (e < limit && e >= off && load32(d + e) == load32(d + e - off)) {
      size_t m = 4 + matchLen(d, n, e + 4, e - off + 4);
      insert(e);
      s.seq(0, m, static_cast<uint32_t>(off));
      e += m;
      h.litStart = e;
    }
    p = e;
  }
}

struct match {
  int32_t l, off;
};

// Per hash bucket, a binary search tree of earlier positions ordered by the bytes that follow.
struct btFinder {
  const uint8_t* data;
  int32_t n;
  std::vector<uint32_t> h3 = std::vector<uint32_t>(65536);
  std::vector<int32_t> head;
  std::vector<int32_t> son;
  int32_t mask;
  int hb;
  int depth, nice;

  btFinder(std::span<const uint8_t> d, int windowBits, int dep, int nc)
      : data(d.data()), n(static_cast<int32_t>(d.size())), depth(dep), nice(nc) {
    int64_t window = int64_t(1) << windowBits;
    while (window > 4096 && int64_t(d.size()) <= window / 2) window /= 2;
    mask = static_cast<int32_t>(window - 1);
    hb = tableBits(20, d.size());
    head.assign(size_t(1) << hb, -1);
    son.resize(2 * window);
  }

  // Appends the matches at p by increasing length (unless discard) and inserts p.
  void find(int32_t p, std::vector<match>* out) {
    uint32_t x = load32(data + p);
    uint32_t k3 = hash3(x);
    int32_t q = static_cast<int32_t>(h3[k3]) - 1;
    h3[k3] = static_cast<uint32_t>(p + 1);
    if (out && q >= 0 && p - q < 16384 && ((load32(data + q) ^ x) & 0xFFFFFF) == 0) out->push_back({3, p - q});
    uint32_t k = hash4(x, hb);
    int32_t cur = head[k];
    head[k] = p;
    int32_t limit = std::min(nice, n - p);
    size_t left = 2 * size_t(p & mask), right = left + 1;
    int32_t lenLeft = 0, lenRight = 0, best = 3;
    for (int steps = depth; cur >= 0 && cur > p - mask && steps > 0; steps--) {
      int32_t l = std::min(lenLeft, lenRight);
      if (data[cur + l] == data[p + l]) {
        while (l + 8 <= limit) {
          uint64_t v = load64(data + cur + l) ^ load64(data + p + l);
          if (v) {
            l += std::countr_zero(v) / 8;
            goto extended;
          }
          l += 8;
        }
        while (l < limit && data[cur + l] == data[p + l]) l++;
      }
    extended:
      size_t node = 2 * size_t(cur & mask);
      if (l > best) {
        if (out) out->push_back({l, p - cur});
        if (l >= limit) {
          son[left] = son[node];
          son[right] = son[node + 1];
          return;
        }
        best = l;
      }
      if (data[cur + l] < data[p + l]) {
        son[left] = cur;
        left = node + 1;
        cur = son[left];
        lenLeft = l;
      } else {
        son[right] = cur;
        right = node;
        cur = son[right];
        lenRight = l;
      }
    }
    son[left] = -1;
    son[right] = -1;
  }
  void skip(int32_t p) { find(p, nullptr); }
};

// Prices in sixteenths of a bit.
struct prices {
  int32_t lit[256], tok[256], off[64], al[16];

  static void priceOf(const uint32_t* c, int m, int32_t* out, double x) {
    double s = 0;
    for (int j = 0; j < m; j++) s += c[j];
    for (int j = 0; j < m; j++) {
      double v = 16.0 * -std::log2((x + c[j]) / (m * x + s));
      out[j] = static_cast<int32_t>(std::min(v, 384.0));
    }
  }
  void init(std::span<const uint8_t> d) {
    uint32_t c[256] = {};
    for (size_t i = 0; i < std::min<size_t>(d.size(), 65536); i++) c[d[i]]++;
    priceOf(c, 256, lit, 0.5);
    for (int t = 0; t < 256; t++) tok[t] = ((t & 15) / 3 + (t >> 4) / 3 + 3) * 16;
    std::fill(std::begin(off), std::end(off), 80);
    std::fill(std::begin(al), std::end(al), 64);
  }
  void update(const sink& s) {
    priceOf(s.fLit, 256, lit, 0.3);
    priceOf(s.fTok, 256, tok, 0.3);
    priceOf(s.fOff, 64, off, 0.3);
    priceOf(s.fAl, 16, al, 1.0);
  }
  int32_t offPrice(uint32_t d) const {
    int B = bitLen(d);
    int32_t p = off[B + 2] + 16 * (B - 1);
    if (B > 4) p += al[d & 15] - 64;
    return p;
  }
};

struct optNode {
  int32_t cost, ll, ml, off;
  uint32_t reps[3];
};

constexpr int32_t kUnreached = 0x3FFFFFFF;

void nextReps(uint32_t* r, uint32_t d) {
  if (d == r[0]) return;
  if (d == r[1]) {
    std::swap(r[0], r[1]);
    return;
  }
  r[2] = r[1];
  r[1] = r[0];
  r[0] = d;
}

void resolveReps(optNode* nodes, int k) {
  optNode& nd = nodes[k];
  if (nd.ml <= 0) return;
  const optNode& from = nodes[k - nd.ml];
  std::copy(from.reps, from.reps + 3, nd.reps);
  nextReps(nd.reps, nd.off < 0 ? from.reps[-1 - nd.off] : static_cast<uint32_t>(nd.off));
  nd.ll = 0;
}

void parseOpt(sink& s, int depth, int nice) {
  const uint8_t* d = s.data.data();
  const int32_t n = static_cast<int32_t>(s.data.size());
  if (n < 64) return;
  s.trackFreq = true;
  btFinder bt(s.data, 24, depth, nice);
  prices pr;
  pr.init(s.data);
  std::vector<optNode> nodes(nice + 4098);
  std::vector<match> found;
  uint32_t reps[3] = {1, 4, 8};
  int32_t litStart = 0, pos = 0;
  uint64_t segsSeen = 0;
  struct rec {
    int32_t start, ml, off;
  };
  std::vector<rec> recs;

  auto matchPrice = [&](const optNode& nd, int32_t m, int32_t offPrice) {
    int32_t f = std::min(nd.ll, 15);
    int32_t base = nd.cost + (f == 15 ? 128 * extBytes(nd.ll - 15) : 0);
    return base + offPrice + pr.tok[f | std::min(m - 3, 15) << 4] + (m >= 18 ? 128 * extBytes(m - 18) : 0);
  };

  while (pos < n - 8) {
    if (s.cancel.stop_requested()) {
      s.cancelled = true;
      return;
    }
    if (s.segs != segsSeen) {
      pr.update(s);
      segsSeen = s.segs;
    }
    nodes[0] = {0, pos - litStart, 0, 0, {reps[0], reps[1], reps[2]}};
    int32_t J = std::min(n - pos - 8, 4096);
    int32_t inited = 0;
    int32_t end = -1, lastScanned = J - 1;
    for (int32_t j = 0; j < J; j++) {
      for (; inited < j + nice; inited++) nodes[inited + 1] = {kUnreached, 0, 0, 0, {1, 4, 8}};
      int32_t i = pos + j;
      const optNode& nd = nodes[j];
      if (nd.cost >= kUnreached) {
        bt.skip(i);
        continue;
      }
      int32_t lc = nd.cost + pr.lit[d[i]];
      if (lc < nodes[j + 1].cost) {
        nodes[j + 1] = {lc, nd.ll + 1, 0, 0, {nd.reps[0], nd.reps[1], nd.reps[2]}};
      }
      int32_t best = 0;
      int32_t cap = std::min(nice, n - i);
      for (int r = 0; r < 3; r++) {
        uint32_t R = nd.reps[r];
        if (R > uint32_t(i) || (load32(d + i) ^ load32(d + i - R)) & 0xFFFFFF) continue;
        int32_t len = 3 + static_cast<int32_t>(matchLen(d, size_t(i) + cap, i + 3, i - R + 3));
        if (len <= best) continue;
        int32_t op = pr.off[r];
        for (int32_t m = std::max(best + 1, 3); m <= len; m++) {
          int32_t c = matchPrice(nd, m, op);
          if (c < nodes[j + m].cost) {
            nodes[j + m].cost = c;
            nodes[j + m].ml = m;
            nodes[j + m].off = -1 - r;
          }
        }
        best = len;
      }
      found.clear();
      bt.find(i, &found);
      int32_t prev = 2;
      for (const match& mt : found) {
        int32_t op = pr.offPrice(static_cast<uint32_t>(mt.off));
        for (int32_t t = prev + 1; t <= mt.l; t++) {
          int32_t c = matchPrice(nd, t, op);
          if (c < nodes[j + t].cost) {
            nodes[j + t].cost = c;
            nodes[j + t].ml = t;
            nodes[j + t].off = mt.off;
          }
        }
        prev = mt.l;
      }
      int32_t c = std::max(prev, best);
      if (c >= nice) {
        end = j + c;
        lastScanned = j;
        break;
      }
      resolveReps(nodes.data(), j + 1);
    }
    if (end < 0) {
      end = J;
      while (end > 0 && nodes[end].cost >= kUnreached) end--;
    }
    recs.clear();
    for (int32_t k = end; k > 0;) {
      const optNode& nd = nodes[k];
      if (nd.ml > 0) {
        recs.push_back({k - nd.ml, nd.ml, nd.off});
        k -= nd.ml;
      } else {
        k--;
      }
    }
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
      uint32_t off = it->off < 0 ? reps[-1 - it->off] : static_cast<uint32_t>(it->off);
      s.seq(pos + it->start - litStart, it->ml, off);
      nextReps(reps, off);
      litStart = pos + it->start + it->ml;
    }
    for (int32_t q = pos + lastScanned + 1; q < pos + end && q < n - 8; q++) bt.skip(q);
    pos += end > 0 ? end : 1;
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeAll(std::span<const uint8_t> buffer, int level, std::stop_token cancel,
                                              std::vector<uint8_t> into) {
  level = std::clamp(level, 1, 3);
  thread_local scratch kept;
  // Nothing here calls back into the encoder, but a scratch set in use is never shared.
  std::unique_ptr<scratch> own;
  scratch* w = &kept;
  if (kept.busy) w = (own = std::make_unique<scratch>()).get();
  w->busy = true;
  struct release {
    scratch* w;
    ~release() {
      w->busy = false;
      w->trim();
    }
  } done{w};
  sink s(buffer, kLevels[level - 1], *w, std::move(into));
  s.cancel = std::move(cancel);
  switch (level) {
    case 1: parseFast(s); break;
    case 2: parseDouble(s); break;
    default: parseOpt(s, 24, 128); break;
  }
  if (s.cancelled) return std::nullopt;
  return s.finish();
}

}  // namespace morwend::mwf
