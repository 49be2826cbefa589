// Deterministic sample inputs for the tests and the benchmark: text, x86-like code,
// 16-bit stereo audio in a WAV file, an RGBA image and noise. Only integer and plain
// double arithmetic (no library maths), so the golden digests hold on every machine.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace morwend::mwc::testgen {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint32_t next() {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint64_t s_;
};

inline std::vector<uint8_t> text(size_t n, uint64_t seed = 1) {
  static const char* words[] = {"the",     "archive", "of",      "a",        "block",   "model",   "and",   "to",
                                "context", "mixing",  "is",      "in",       "with",    "for",     "data",  "bytes",
                                "every",   "which",   "predict", "bit",      "stream",  "window",  "table", "record",
                                "Morwend", "Normal",  "Ultra",   "compress", "history", "machine", "same",  "order"};
  Rng r(seed);
  std::string s;
  int col = 0;
  while (s.size() < n) {
    // A skewed choice gives the words a natural-looking frequency.
    uint32_t a = r.below(32), b = r.below(32);
    std::string w = words[a < b ? a : b];
    if (r.below(12) == 0) w[0] = static_cast<char>(std::toupper(w[0]));
    s += w;
    col += static_cast<int>(w.size()) + 1;
    uint32_t p = r.below(20);
    if (p == 0) s += ',';
    if (p == 1) s += '.';
    if (col > 70) {
      s += '\n';
      col = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(n);
  return {s.begin(), s.end()};
}

// Instruction-like bytes with relative calls to a few functions, so that the x86
// filter has something to find.
inline std::vector<uint8_t> x86(size_t n, uint64_t seed = 2) {
  Rng r(seed);
  std::vector<uint8_t> b;
  uint32_t targets[16];
  for (auto& t : targets) t = r.below(static_cast<uint32_t>(n));
  while (b.size() + 8 < n) {
    switch (r.below(6)) {
      case 0:
      case 1: {
        uint32_t rel = targets[r.below(16)] - static_cast<uint32_t>(b.size() + 5);
        b.insert(b.end(), {0xE8, uint8_t(rel), uint8_t(rel >> 8), uint8_t(rel >> 16), uint8_t(rel >> 24)});
        break;
      }
      case 2: b.insert(b.end(), {0x48, 0x89, uint8_t(0xC0 + r.below(64))}); break;
      case 3: b.insert(b.end(), {0x8B, 0x45, uint8_t(r.below(16) * 8)}); break;
      case 4: b.insert(b.end(), {uint8_t(0x50 + r.below(8)), 0x90}); break;
      default: b.insert(b.end(), {0x83, 0xC4, uint8_t(r.below(4) * 8), 0xC3}); break;
    }
  }
  b.resize(n, 0xCC);
  return b;
}

inline void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A 44-byte WAV header followed by 16-bit little-endian stereo samples.
inline std::vector<uint8_t> wav(size_t frames, uint64_t seed = 3) {
  Rng r(seed);
  std::vector<uint8_t> b;
  uint32_t bytes = static_cast<uint32_t>(frames * 4);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put32(b, 36 + bytes);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(b, 16);
  put16(b, 1);
  put16(b, 2);
  put32(b, 44100);
  put32(b, 44100 * 4);
  put16(b, 4);
  put16(b, 16);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, bytes);
  // Band-limited noise (two resonators) shared between the channels, like music:
  // smooth, never periodic, the channels alike but not equal.
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (size_t i = 0; i < frames; ++i) {
    double u = static_cast<double>(r.below(2001)) - 1000.0;
    double v = static_cast<double>(r.below(2001)) - 1000.0;
    double a = 1.93 * a1 - 0.94 * a2 + u * 0.2;
    double c = 1.6 * b1 - 0.72 * b2 + v * 0.3;
    a2 = a1, a1 = a, b2 = b1, b1 = c;
    double left = 0.9 * a, right = 0.85 * a + 0.4 * c;
    for (double x : {left, right}) {
      int32_t q = static_cast<int32_t>(std::max(-32768.0, std::min(32767.0, x)));
      put16(b, static_cast<uint32_t>(q) & 0xFFFF);
    }
  }
  return b;
}

// A width x height RGBA picture: gradients, a disc and some noise.
inline std::vector<uint8_t> rgba(int width, int height, uint64_t seed = 4) {
  Rng r(seed);
  std::vector<uint8_t> b;
  b.reserve(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int dx = x - width / 2, dy = y - height / 2;
      bool disc = dx * dx + dy * dy < width * height / 8;
      int n = static_cast<int>(r.below(5));
      b.push_back(uint8_t((disc ? 200 : x * 255 / width) + n));
      b.push_back(uint8_t((disc ? 40 : y * 255 / height) + n));
      b.push_back(uint8_t(((x + y) * 128 / (width + height)) + n));
      b.push_back(disc ? 255 : 128);
    }
  }
  return b;
}

inline std::vector<uint8_t> noise(size_t n, uint64_t seed = 5) {
  Rng r(seed);
  std::vector<uint8_t> b(n);
  for (auto& v : b) v = uint8_t(r.next() >> 7);
  return b;
}

}  // namespace morwend::mwc::testgen
