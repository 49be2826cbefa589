// Entropy stages: mode thresholds, length-limited codes, tie order, context classes.
#include <gtest/gtest.h>

#include <string>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwf/internal.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes coded(const Bytes& s) {
  Bytes out;
  encodeStream(out, s);
  return out;
}

Bytes codedLits(const Bytes& s, int iterations, int step) {
  ctxCounts counts;
  Bytes out;
  encodeLits(out, s, iterations, step, counts);
  return out;
}

// A whole stream of one literal-only sequence whose literal stream is `lit`, so the public
// decoder checks what the entropy stage wrote.
Bytes decodeLiterals(const Bytes& lit, size_t n) {
  Bytes s;
  core::putUvarint(s, n);
  core::putUvarint(s, 1);
  core::putUvarint(s, n);
  s.push_back(0);
  s.insert(s.end(), lit.begin(), lit.end());
  s.push_back(2);
  s.push_back(static_cast<uint8_t>(std::min<size_t>(n, 15)));
  s.push_back(0);  // offset codes
  s.push_back(0);  // alignment
  s.push_back(0);  // raw bits
  Bytes ext;
  if (n >= 15) core::putUvarint(ext, n - 15);
  core::putUvarint(s, ext.size());
  encodeStream(s, ext);
  auto r = Decode(s, n);
  EXPECT_TRUE(r);
  return r ? *r : Bytes{};
}

Bytes text(size_t n, uint64_t seed) {
  static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "Epsilon ", "zeta ", "eta. ", "theta "};
  auto r = core::testing::noise(n, seed);
  Bytes out;
  for (size_t i = 0; out.size() < n; i++) {
    const char* w = words[r[i % n] % 8];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

TEST(MwfEntropy, SmallStreamModes) {
  EXPECT_EQ(coded({}), Bytes{0});
  EXPECT_EQ(coded(Bytes(1, 7)), (Bytes{2, 7}));
  EXPECT_EQ(coded(Bytes(100000, 0xAB)), (Bytes{2, 0xAB}));
  Bytes pairs7, pairs6;
  for (int i = 0; i < 7; i++) pairs7.insert(pairs7.end(), {0, 1});
  pairs6 = Bytes(pairs7.begin(), pairs7.begin() + 13);
  // 14 bytes exceed the threshold 1 + 1 + 11 = 13 and go to mode 1; 13 stay raw.
  EXPECT_EQ(coded(pairs7), (Bytes{0x01, 0x01, 0x11, 0x02, 0xAA, 0x2A}));
  Bytes raw13 = {0, 13};
  raw13.insert(raw13.end(), pairs6.begin(), pairs6.end());
  EXPECT_EQ(coded(pairs6), raw13);
  // Twelve bytes or fewer with two distinct values are always raw.
  for (size_t n = 2; n <= 12; n++) {
    Bytes s(n, 'a');
    s[n / 2] = 'b';
    EXPECT_EQ(coded(s)[0], 0) << n;
  }
}

TEST(MwfEntropy, HuffmanModesAndRoundTrip) {
  for (size_t n : {1000u, 1023u, 1024u, 5000u}) {
    Bytes s = text(n, n);
    Bytes c = coded(s);
    EXPECT_EQ(c[0], n < 1024 ? 1 : 3) << n;
    EXPECT_EQ(decodeLiterals(c, n), s) << n;
  }
}

TEST(MwfEntropy, LengthsAreLimitedAndTiesFavourLeaves) {
  // Fibonacci counts would give a tree 24 deep without the limit.
  uint32_t fib[25];
  fib[0] = fib[1] = 1;
  for (int i = 2; i < 25; i++) fib[i] = fib[i - 1] + fib[i - 2];
  uint8_t lens[25];
  buildLengths(fib, 25, lens, kMaxLen);
  uint32_t kraft = 0;
  int maxLen = 0;
  for (uint8_t l : lens) {
    ASSERT_GT(l, 0);
    kraft += 1u << (kMaxLen - l);
    maxLen = std::max<int>(maxLen, l);
  }
  EXPECT_LE(maxLen, kMaxLen);
  EXPECT_LE(kraft, 2048u);

  // A leaf beats an internal node of equal weight, which keeps the tree shallow.
  uint32_t ties[5] = {1, 1, 1, 1, 2};
  uint8_t tl[5];
  buildLengths(ties, 5, tl, kMaxLen);
  EXPECT_EQ(Bytes(tl, tl + 5), (Bytes{3, 3, 2, 2, 2}));
  // Equal counts: the lower symbols are the earlier (deeper) leaves.
  uint32_t eq[3] = {5, 5, 5};
  uint8_t el[3];
  buildLengths(eq, 3, el, kMaxLen);
  EXPECT_EQ(Bytes(el, el + 3), (Bytes{2, 2, 1}));
  // A skewed stream still decodes once its code is capped.
  Bytes skew;
  for (int i = 0; i < 24; i++) skew.insert(skew.end(), fib[i], static_cast<uint8_t>(i));
  Bytes c = coded(skew);
  EXPECT_EQ(c[0], 3);
  EXPECT_EQ(decodeLiterals(c, skew.size()), skew);
}

TEST(MwfEntropy, HuffCost) {
  uint32_t f[256] = {};
  EXPECT_EQ(huffCost(f), 1);
  f[9] = 100;
  EXPECT_EQ(huffCost(f), 2);
  f[3] = 100;  // S = 9: 5 table bytes, 200 one-bit codes = 25 bytes, plus 3
  EXPECT_EQ(huffCost(f), 5 + 25 + 3);
}

TEST(MwfEntropy, StartingClasses) {
  uint8_t g4[256], g8[256];
  initClass(g4, 4);
  initClass(g8, 8);
  struct Case {
    int byte, k4, k8;
  };
  const Case cases[] = {{'a', 0, 4},  {'z', 0, 4},  {' ', 1, 5},  {'\t', 1, 1}, {'\n', 1, 1}, {'\r', 1, 1},
                        {'!', 3, 7},  {'?', 3, 7},  {'`', 3, 7},  {'{', 3, 7},  {0x7F, 3, 7}, {'@', 3, 3},
                        {'A', 3, 3},  {'_', 3, 3},  {0x00, 2, 2}, {0x1F, 2, 2}, {0x80, 2, 2}, {0x9F, 2, 2},
                        {0xA0, 2, 6}, {0xBF, 2, 6}, {0xC0, 2, 2}, {0xE0, 2, 6}, {0xFF, 2, 6}, {0x0B, 2, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(g4[c.byte], c.k4) << c.byte;
    EXPECT_EQ(g8[c.byte], c.k8) << c.byte;
  }
}

TEST(MwfEntropy, ContextClasses) {
  Bytes t = text(40000, 3);
  // Off at level 1 and below 8192 bytes.
  EXPECT_NE(codedLits(t, -1, 3)[0], 4);
  Bytes small(t.begin(), t.begin() + 8191);
  EXPECT_NE(codedLits(small, 3, 1)[0], 4);
  // On for text; identical on every call; decodes back.
  for (int iterations : {1, 3}) {
    Bytes c = codedLits(t, iterations, iterations == 1 ? 3 : 1);
    ASSERT_EQ(c[0], 4) << iterations;
    EXPECT_EQ(c, codedLits(t, iterations, iterations == 1 ? 3 : 1));
    EXPECT_LT(c.size(), coded(t).size());
    EXPECT_EQ(decodeLiterals(c, t.size()), t) << iterations;
  }
  // Noise gains nothing from classes.
  Bytes noise = core::testing::noise(20000, 4);
  EXPECT_NE(codedLits(noise, 3, 1)[0], 4);
}

// A class no byte falls into is written as symbol 0 at length 1.
TEST(MwfEntropy, EmptyClassForm) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "zeta", "eta", "theta", "iota"};
  Bytes t;
  auto r = core::testing::noise(20000, 6);
  for (size_t i = 0; t.size() < 20000; i++) {
    t.insert(t.end(), words[r[i] % 8], words[r[i] % 8] + std::strlen(words[r[i] % 8]));
    t.push_back(' ');
  }
  Bytes c = codedLits(t, 1, 1);
  ASSERT_EQ(c[0], 4);
  int K = c[1];
  int w = clsBits(K);
  // Which classes code a symbol: those of the previous bytes that occur, and of byte 0.
  uint8_t map[256];
  for (int x = 0; x < 256; x++) {
    size_t bit = size_t(x) * w;
    map[x] = static_cast<uint8_t>((c[2 + bit / 8] >> (bit % 8)) & ((1 << w) - 1));
  }
  bool used[8] = {};
  used[map[0]] = true;
  for (uint8_t b : t) used[map[b]] = true;
  size_t at = 2 + 32 * w;
  int empty = 0;
  for (int k = 0; k < K; k++) {
    int S = c[at];
    if (!used[k]) {
      EXPECT_EQ(c[at], 0) << k;
      EXPECT_EQ(c[at + 1], 1) << k;
      empty++;
    }
    at += 1 + (S + 2) / 2;
  }
  EXPECT_GT(empty, 0);
  EXPECT_EQ(decodeLiterals(c, t.size()), t);
}

}  // namespace
}  // namespace morwend::mwf
