// The entropy stages: each segment stream becomes raw bytes, one repeated byte, or canonical
// Huffman codes (whole, four-way, or with order-1 context classes), whichever the estimates favour.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/cursor.h"
#include "mwf/internal.h"

namespace morwend::mwf {

using core::putUvarint;

namespace {

// Fills lens from one Huffman tree over the sorted leaves; false when a leaf lies deeper than limit.
bool huffDepths(const uint64_t* keys, int m, uint8_t* lens, int limit) {
  uint64_t w[512];
  int parent[512];
  int depth[512];
  for (int i = 0; i < m; i++) w[i] = keys[i] >> 8;
  int b = 0, j = m;
  for (int k = m; k < 2 * m - 1; k++) {
    w[k] = 0;
    for (int child = 0; child < 2; child++) {
      // An internal node wins only when strictly lighter: equal weights take the leaf.
      int x = (j < k && (b >= m || w[j] < w[b])) ? j++ : b++;
      parent[x] = k;
      w[k] += w[x];
    }
  }
  depth[2 * m - 2] = 0;
  for (int i = 2 * m - 3; i >= 0; i--) depth[i] = depth[parent[i]] + 1;
  for (int i = 0; i < m; i++) {
    if (depth[i] > limit) return false;
  }
  for (int i = 0; i < m; i++) lens[keys[i] & 255] = static_cast<uint8_t>(depth[i]);
  return true;
}

// Code table for writing: reversed code in bits 0-15, length in bits 16-23.
void codeTable(const uint8_t* lens, int count, uint32_t* table) {
  uint16_t codes[256];
  canonical(lens, count, codes);
  for (int s = 0; s < count; s++) table[s] = codes[s] | uint32_t(lens[s]) << 16;
}

// Packs the codes of s LSB-first at o, 64 bits a store and four codes a store; gives the bytes
// written, with the last byte's unused bits zero. The stores run up to 8 bytes past that
// length, so o needs 16 bytes of room beyond it (the caller sizes it from the code lengths).
size_t huffBits(uint8_t* o, std::span<const uint8_t> s, const uint32_t* table) {
  uint8_t* const start = o;
  uint64_t acc = 0;
  unsigned n = 0;
  auto put = [&](uint8_t b) {
    uint32_t e = table[b];
    acc |= uint64_t(e & 0xFFFF) << n;
    n += e >> 16;
  };
  auto flush = [&] {
    std::memcpy(o, &acc, 8);
    o += n >> 3;
    acc >>= n & ~7u;
    n &= 7;
  };
  const uint8_t* p = s.data();
  size_t i = 0, len = s.size();
  for (; i + 4 <= len; i += 4) {
    put(p[i]);
    put(p[i + 1]);
    put(p[i + 2]);
    put(p[i + 3]);
    flush();
  }
  for (; i < len; i++) {
    put(p[i]);
    flush();
  }
  // The last flush stored the remaining bits at o already.
  if (n) o++;
  return static_cast<size_t>(o - start);
}

// Appends the uvarint sizes of the given bit streams, then the streams, each exactly bytes[k]
// long: the output grows once by their sum plus the writers' 16 bytes of room,
// and each stream is written in place behind the one before it (a stream's last stores run
// into the next one's space before that is written).
template <class Write>
void putParts(std::vector<uint8_t>& out, const uint64_t* bytes, int parts, Write&& write) {
  uint64_t total = 0;
  for (int k = 0; k < parts; k++) {
    putUvarint(out, bytes[k]);
    total += bytes[k];
  }
  size_t at = out.size();
  // The bytes set here are all written next, while they are still in the cache.
  out.resize(at + total + 16);
  uint8_t* o = out.data() + at;
  for (int k = 0; k < parts; k++) {
    [[maybe_unused]] size_t wrote = write(k, o);
    assert(wrote == bytes[k]);
    o += bytes[k];
  }
  out.resize(at + total);
}

// Byte counts over four interleaved tables, so that runs of one byte do not stall on a single
// counter.
void countBytes(std::span<const uint8_t> s, uint32_t* freq) {
  uint32_t c[4][256] = {};
  const uint8_t* p = s.data();
  size_t i = 0, n = s.size();
  for (; i + 4 <= n; i += 4) {
    c[0][p[i]]++;
    c[1][p[i + 1]]++;
    c[2][p[i + 2]]++;
    c[3][p[i + 3]]++;
  }
  for (; i < n; i++) c[0][p[i]]++;
  for (int x = 0; x < 256; x++) freq[x] += c[0][x] + c[1][x] + c[2][x] + c[3][x];
}

void putLengths(std::vector<uint8_t>& out, const uint8_t* lens, int S) {
  out.push_back(static_cast<uint8_t>(S));
  for (int s = 0; s <= S; s += 2) {
    uint8_t hi = s + 1 <= S ? lens[s + 1] : 0;
    out.push_back(static_cast<uint8_t>(lens[s] | hi << 4));
  }
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

int largest(const uint32_t* freq) {
  int S = 255;
  while (S > 0 && !freq[S]) S--;
  return S;
}

// The four-way split: parts of ceil(n/4) bytes, the last one the rest.
std::span<const uint8_t> part(std::span<const uint8_t> s, int k) {
  size_t q = (s.size() + 3) / 4;
  size_t a = std::min(s.size(), k * q);
  size_t b = k == 3 ? s.size() : std::min(s.size(), (k + 1) * q);
  return s.subspan(a, b - a);
}

void classHist(std::span<const uint8_t> s, const uint8_t* G, uint32_t (*hist)[256], int K) {
  for (int k = 0; k < K; k++) std::fill(hist[k], hist[k] + 256, 0);
  for (int k = 0; k < 4; k++) {
    uint8_t prev = 0;
    for (uint8_t b : part(s, k)) {
      hist[G[prev]][b]++;
      prev = b;
    }
  }
}

void writeClasses(std::vector<uint8_t>& out, std::span<const uint8_t> s, int K, const uint8_t* G,
                  uint32_t (*hist)[256]) {
  out.push_back(4);
  out.push_back(static_cast<uint8_t>(K));
  bitWriter mw;
  for (int x = 0; x < 256; x++) {
    mw.put(G[x], clsBits(K));
    mw.flush();
  }
  append(out, mw.bytes().first(mw.finish()));
  uint32_t tables[8][256];
  for (int k = 0; k < K; k++) {
    int S = largest(hist[k]);
    uint8_t lens[256] = {};
    buildLengths(hist[k], S + 1, lens, kMaxLen);
    if (!hist[k][S]) lens[0] = 1;  // empty class: a one-symbol code keeps the table valid
    putLengths(out, lens, S);
    codeTable(lens, S + 1, tables[k]);
  }
  // Each symbol's code by the class of the symbol before it.
  const uint32_t* code[256];
  for (int x = 0; x < 256; x++) code[x] = tables[G[x]];
  uint64_t bytes[4];
  for (int k = 0; k < 4; k++) {
    uint64_t bits = 0;
    uint8_t prev = 0;
    for (uint8_t b : part(s, k)) {
      bits += code[prev][b] >> 16;
      prev = b;
    }
    bytes[k] = (bits + 7) / 8;
  }
  putParts(out, bytes, 4, [&](int k, uint8_t* o) {
    uint8_t* const start = o;
    uint64_t acc = 0;
    unsigned n = 0;
    uint8_t prev = 0;
    for (uint8_t b : part(s, k)) {
      uint32_t e = code[prev][b];
      acc |= uint64_t(e & 0xFFFF) << n;
      n += e >> 16;
      std::memcpy(o, &acc, 8);
      o += n >> 3;
      acc >>= n & ~7u;
      n &= 7;
      prev = b;
    }
    std::memcpy(o, &acc, 8);
    if (n) o++;
    return static_cast<size_t>(o - start);
  });
}

}  // namespace

void buildLengths(const uint32_t* freq, int count, uint8_t* lens, int limit) {
  std::fill(lens, lens + count, 0);
  uint64_t keys[256];
  for (int shift = 0;; shift++) {
    int m = 0;
    for (int s = 0; s < count; s++) {
      if (freq[s]) keys[m++] = uint64_t(std::max<uint32_t>(freq[s] >> shift, 1)) << 8 | uint64_t(s);
    }
    if (m == 0) return;
    if (m == 1) {
      lens[keys[0] & 255] = 1;
      return;
    }
    std::sort(keys, keys + m);
    if (huffDepths(keys, m, lens, limit)) return;
  }
}

int64_t huffCost(const uint32_t* freq) {
  int distinct = 0;
  for (int s = 0; s < 256; s++) distinct += freq[s] != 0;
  if (distinct == 0) return 1;
  if (distinct == 1) return 2;
  int S = largest(freq);
  uint8_t lens[256];
  buildLengths(freq, S + 1, lens, kMaxLen);
  uint64_t bits = 0;
  for (int s = 0; s <= S; s++) bits += uint64_t(freq[s]) * lens[s];
  return (S + 2) / 2 + static_cast<int64_t>(bits / 8) + 3;
}

void encodeStream(std::vector<uint8_t>& out, std::span<const uint8_t> s) {
  size_t n = s.size();
  if (n == 0) {
    out.push_back(0);
    return;
  }
  // Counted by part, for the exact size of each part's bits.
  bool four = n >= 1024;
  uint32_t partFreq[4][256] = {};
  uint32_t freq[256] = {};
  if (four) {
    for (int k = 0; k < 4; k++) countBytes(part(s, k), partFreq[k]);
    for (int x = 0; x < 256; x++) freq[x] = partFreq[0][x] + partFreq[1][x] + partFreq[2][x] + partFreq[3][x];
  } else {
    countBytes(s, freq);
  }
  int S = largest(freq);
  int distinct = 0;
  for (int x = 0; x <= S; x++) distinct += freq[x] != 0;
  if (distinct == 1) {
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(S));
    return;
  }
  uint8_t lens[256];
  buildLengths(freq, S + 1, lens, kMaxLen);
  uint64_t bits = 0;
  for (int x = 0; x <= S; x++) bits += uint64_t(freq[x]) * lens[x];
  if (n > uint64_t((S + 2) / 2) + bits / 8 + 11) {
    uint32_t table[256];
    codeTable(lens, S + 1, table);
    out.push_back(four ? 3 : 1);
    putLengths(out, lens, S);
    if (!four) {
      uint64_t bytes = (bits + 7) / 8;
      putParts(out, &bytes, 1, [&](int, uint8_t* o) { return huffBits(o, s, table); });
      return;
    }
    uint64_t bytes[4];
    for (int k = 0; k < 4; k++) {
      uint64_t b = 0;
      for (int x = 0; x <= S; x++) b += uint64_t(partFreq[k][x]) * lens[x];
      bytes[k] = (b + 7) / 8;
    }
    putParts(out, bytes, 4, [&](int k, uint8_t* o) { return huffBits(o, part(s, k), table); });
    return;
  }
  out.push_back(0);
  putUvarint(out, n);
  append(out, s);
}

void initClass(uint8_t* G, int K) {
  for (int x = 0; x < 256; x++) {
    int base;
    if (x >= 0x61 && x <= 0x7A) {
      base = 0;
    } else if (x == 0x09 || x == 0x0A || x == 0x0D || x == 0x20) {
      base = 1;
    } else if (x >= 0x20 && x <= 0x7F) {
      base = 3;
    } else {
      base = 2;
    }
    if (K > 4 && (x & 0x20)) base += 4;
    G[x] = static_cast<uint8_t>(base % K);
  }
}

// Hard clustering of contexts by the cost of coding their bytes with one order-0 code per
// class. The floating-point steps run in a fixed order so every machine picks the same map.
void fitClasses(const ctxCounts& counts, std::span<const uint8_t> contexts, int K, int iterations, uint8_t* G) {
  initClass(G, K);
  struct ent {
    uint8_t s;
    uint32_t n;
  };
  std::vector<std::vector<ent>> ents(contexts.size());
  for (size_t i = 0; i < contexts.size(); i++) {
    const uint32_t* row = counts.row(contexts[i]);
    for (int s = 0; s < 256; s++) {
      if (row[s]) ents[i].push_back({static_cast<uint8_t>(s), row[s]});
    }
  }
  double best = 4611686018427387904.0;  // 2^62
  uint8_t bestG[256];
  std::copy(G, G + 256, bestG);
  uint32_t hist[8][256];
  float weight[8][256];
  for (int r = 0;; r++) {
    for (int k = 0; k < K; k++) std::fill(hist[k], hist[k] + 256, 0);
    for (size_t i = 0; i < contexts.size(); i++) {
      auto* h = hist[G[contexts[i]]];
      for (const ent& e : ents[i]) h[e.s] += e.n;
    }
    double cost = 0;
    for (int k = 0; k < K; k++) {
      uint32_t total = 0;
      int d = 0;
      for (int s = 0; s < 256; s++) {
        total += hist[k][s];
        d += hist[k][s] > 0;
      }
      double lambda = total == 0 ? 16.0 : std::log2(double(total) + 1.0);
      for (int s = 0; s < 256; s++) {
        uint32_t h = hist[k][s];
        if (h > 0) {
          double wgt = lambda - std::log2(double(h));
          weight[k][s] = static_cast<float>(wgt);
          cost += double(h) * wgt;
        } else {
          weight[k][s] = static_cast<float>(3.0 + lambda);
        }
      }
      cost += 6.0 * d;
    }
    if (cost < best) {
      best = cost;
      std::copy(G, G + 256, bestG);
    }
    if (r == iterations) break;
    for (size_t i = 0; i < contexts.size(); i++) {
      float bestSum = 1e30f;
      int bestM = G[contexts[i]];
      for (int m = 0; m < K; m++) {
        float sum = 0;
        for (const ent& e : ents[i]) sum += static_cast<float>(e.n) * weight[m][e.s];
        if (sum < bestSum) {
          bestSum = sum;
          bestM = m;
        }
      }
      G[contexts[i]] = static_cast<uint8_t>(bestM);
    }
  }
  std::copy(bestG, bestG + 256, G);
}

void encodeLits(std::vector<uint8_t>& out, std::span<const uint8_t> s, int iterations, int step, ctxCounts& counts) {
  if (s.size() < 8192 || iterations < 0) {
    encodeStream(out, s);
    return;
  }
  bool marked[256] = {};
  for (int k = 0; k < 4; k++) {
    auto p = part(s, k);
    for (size_t i = 1; i < p.size(); i += step) {
      uint8_t x = p[i - 1];
      uint32_t* row = counts.row(x);
      if (!marked[x]) {
        marked[x] = true;
        std::fill(row, row + 256, 0);
      }
      row[p[i]]++;
    }
  }
  uint8_t list[256];
  size_t nlist = 0;
  for (int x = 0; x < 256; x++) {
    if (marked[x]) list[nlist++] = static_cast<uint8_t>(x);
  }
  uint32_t freq[256] = {};
  countBytes(s, freq);
  int64_t plain = huffCost(freq);

  int64_t best = int64_t(1) << 62;
  int bestK = 0;
  uint8_t bestG[256];
  uint32_t bestHist[8][256];
  for (int K : {4, 8}) {
    if (K == 8 && iterations < 3) break;
    uint8_t G[256] = {};
    fitClasses(counts, {list, nlist}, K, iterations, G);
    uint32_t hist[8][256];
    classHist(s, G, hist, K);
    int64_t cost = 32 * clsBits(K);
    for (int k = 0; k < K; k++) cost += huffCost(hist[k]);
    if (cost < best) {
      best = cost;
      bestK = K;
      std::copy(G, G + 256, bestG);
      std::copy(&hist[0][0], &hist[0][0] + 8 * 256, &bestHist[0][0]);
    }
  }
  if (best + best / 64 < plain) {
    writeClasses(out, s, bestK, bestG, bestHist);
  } else {
    encodeStream(out, s);
  }
}

}  // namespace morwend::mwf
