// Small deterministic inputs for the mwm tests: English-like text, x86-like code, noise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/testutil.h"

namespace morwend::mwm::testing {

inline std::vector<uint8_t> text(size_t n, uint64_t seed = 1) {
  static const char* const w[] = {"the ",   "archive ", "of ",    "file ",  "and ",     "a ",     "compressed ",
                                  "block ", "to ",      "data ",  "is ",    "folder ",  "in ",    "with ",
                                  "size ",  "name, ",   "open. ", "which ", "written ", "\n",     "every ",
                                  "byte ",  "stream ",  "page ",  "table ", "morning ", "river. "};
  std::vector<uint8_t> out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* s = w[(x >> 20) % (sizeof w / sizeof w[0])];
    out.insert(out.end(), s, s + std::char_traits<char>::length(s));
  }
  out.resize(n);
  return out;
}

// Code-like bytes: near calls (E8 with small relative operands) among other instructions,
// with a few targets called from many places.
inline std::vector<uint8_t> x86(size_t n, uint64_t seed = 1) {
  std::vector<uint8_t> out;
  auto r = core::testing::noise(n, seed);
  size_t i = 0;
  while (out.size() < n) {
    uint8_t c = r[i++ % r.size()];
    if (c < 70) {
      int32_t target = 0x1000 * (c % 8) - static_cast<int32_t>(out.size());
      out.insert(out.end(),
                 {0xE8, uint8_t(target), uint8_t(target >> 8), uint8_t(target >> 16), uint8_t(target >> 24)});
    } else if (c < 140) {
      out.insert(out.end(), {0x48, 0x89, 0xC7});
    } else if (c < 200) {
      out.insert(out.end(), {0x48, 0x8B, 0x45, uint8_t(c & 0xF8)});
    } else {
      out.insert(out.end(), {0x55, 0xC3, 0x90});
    }
  }
  out.resize(n);
  return out;
}

}  // namespace morwend::mwm::testing
