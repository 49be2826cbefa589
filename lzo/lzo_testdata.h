// Inputs shared by the LZO tests: hand-made streams and inputs that force exact forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/testutil.h"

namespace morwend::lzo::testdata {

using V = std::vector<uint8_t>;

// n bytes (none of them 0) in which no three-byte sequence occurs twice, so the encoder
// finds no match inside them.
inline V distinct(size_t n, uint64_t seed) {
  std::vector<bool> seen(1u << 24);
  V out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint8_t b = static_cast<uint8_t>(1 + (x >> 24) % 255);
    if (out.size() >= 2) {
      size_t k = size_t(out[out.size() - 2]) << 16 | size_t(out.back()) << 8 | b;
      if (seen[k]) continue;
      seen[k] = true;
    }
    out.push_back(b);
  }
  return out;
}

// Text-like input with near and far repeats and some noise.
inline V text(size_t n) {
  V d;
  std::string words = "it was the best of times, it was the worst of times; a tale of two cities. ";
  auto nz = core::testing::noise(3000, 11);
  while (d.size() < n) {
    d.insert(d.end(), words.begin(), words.end());
    d.insert(d.end(), 50 + d.size() % 300, static_cast<uint8_t>('a' + d.size() % 26));
    if (d.size() % 5 == 0) d.insert(d.end(), nz.begin(), nz.begin() + static_cast<ptrdiff_t>(d.size() % 3000));
  }
  d.resize(n);
  return d;
}

// A stream that decodes to n bytes 'a': one literal, then one match at distance 1.
inline V run(size_t n) {
  V v = {0x12, 'a'};
  size_t len = n - 1;
  if (len <= 33) {
    v.push_back(static_cast<uint8_t>(32 | (len - 2)));
  } else {
    v.push_back(32);
    for (len -= 33; len > 255; len -= 255) v.push_back(0);
    v.push_back(static_cast<uint8_t>(len));
  }
  v.insert(v.end(), {0, 0, 0x11, 0, 0});
  return v;
}

// A literal run of 2,100 bytes, then the three-byte match that only follows a literal
// run (distance 2,049).
struct Vector {
  V stream, want;
};
inline Vector farMatchAfterRun() {
  V lits = core::testing::noise(2100, 6);
  V s = {0x00};
  s.insert(s.end(), 8, 0);
  s.push_back(42);  // 15 + 8 * 255 + 42 + 3 = 2,100
  s.insert(s.end(), lits.begin(), lits.end());
  s.insert(s.end(), {0x00, 0x00, 0x11, 0, 0});
  V want = lits;
  want.insert(want.end(), lits.begin() + 51, lits.begin() + 54);
  return {s, want};
}

// X, then zeros up to dist, then X again: one match of X's length at exactly dist.
inline V repeatAt(size_t dist, size_t len = 100, uint64_t seed = 1) {
  V x = distinct(len, seed);
  V d = x;
  d.insert(d.end(), dist - len, 0);
  d.insert(d.end(), x.begin(), x.end());
  return d;
}

// Inputs whose encoding needs a zero-byte length that is a multiple of 255, with the
// bytes the encoder must write for it.
struct ZeroForm {
  const char* name;
  V data;
  V form;
};
inline std::vector<ZeroForm> zeroFormCases() {
  auto litRun = [](size_t n) {
    V x = distinct(n, 2);
    V d = x;
    d.insert(d.end(), x.begin(), x.begin() + 20);
    return d;
  };
  V m3 = distinct(300, 3);
  m3.insert(m3.end(), m3.begin(), m3.begin() + 288);
  return {
      {"literal run 18+255", litRun(18 + 255), {0x00, 0xFF}},
      {"literal run 18+510", litRun(18 + 510), {0x00, 0x00, 0xFF}},
      // (300 - 1) << 2 = 0x04AC
      {"medium match 33+255", m3, {0x20, 0xFF, 0xAC, 0x04}},
      // distance 264 + 17,000: E = 880, word 880 << 2 = 0x0DC0
      {"far match 9+255", repeatAt(264 + 17'000, 264, 4), {0x10, 0xFF, 0xC0, 0x0D}},
  };
}

}  // namespace morwend::lzo::testdata
