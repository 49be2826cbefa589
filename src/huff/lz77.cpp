#include "huff/lz77.h"

#include <algorithm>

namespace morwend::huff {

namespace {

constexpr int kDepth[10] = {4, 8, 16, 32, 64, 128, 256, 512, 1024, 4096};
constexpr int kHeads = 1 << 15;

struct Chains {
  std::span<const uint8_t> d;
  std::vector<int32_t> head = std::vector<int32_t>(kHeads, -1);
  std::vector<int32_t> prev;
  int depth = 4;
  uint32_t window = 0;
  int maxLen = 0;

  static uint32_t hash(const uint8_t* p) {
    uint32_t h = (uint32_t(p[0]) << 10) ^ (uint32_t(p[1]) << 5) ^ uint32_t(p[2]);
    return (h * 0x9E3779B1u) >> 17;
  }
  void insert(size_t p) {
    if (p + 2 >= d.size()) return;
    uint32_t h = hash(d.data() + p);
    prev[p] = head[h];
    head[h] = static_cast<int32_t>(p);
  }
  // Longest match at i (length 0 when shorter than 3).
  std::pair<int, uint32_t> longest(size_t i) const {
    if (i + 3 > d.size()) return {0, 0};
    int limit = static_cast<int>(std::min<size_t>(static_cast<size_t>(maxLen), d.size() - i));
    int best = 0;
    uint32_t bestDist = 0;
    int32_t c = head[hash(d.data() + i)];
    for (int n = 0; n < depth && c >= 0; n++, c = prev[static_cast<size_t>(c)]) {
      size_t cp = static_cast<size_t>(c);
      if (i - cp > window) break;
      if (d[cp + static_cast<size_t>(best)] != d[i + static_cast<size_t>(best)]) continue;
      int len = 0;
      while (len < limit && d[cp + static_cast<size_t>(len)] == d[i + static_cast<size_t>(len)]) len++;
      if (len > best) {
        best = len;
        bestDist = static_cast<uint32_t>(i - cp);
        if (best >= limit) break;
      }
    }
    if (best < 3) return {0, 0};
    return {best, bestDist};
  }
};

}  // namespace

std::vector<Token> LZ77(std::span<const uint8_t> data, int level, uint32_t window, int maxLen, size_t start) {
  level = std::clamp(level, 0, 9);
  Chains ch;
  ch.d = data;
  ch.prev.assign(data.size(), -1);
  ch.depth = kDepth[level];
  ch.window = window;
  ch.maxLen = std::clamp(maxLen, 0, 65535);

  std::vector<Token> out;
  const size_t n = data.size();
  auto lit = [&](size_t i) { out.push_back({true, data[i], 0}); };
  auto match = [&](int len, uint32_t dist) { out.push_back({false, static_cast<uint16_t>(len), dist}); };
  for (size_t p = 0; p < start && p < n; p++) ch.insert(p);
  size_t i = start;
  while (i < n) {
    auto [len, dist] = ch.longest(i);
    if (len == 0) {
      ch.insert(i);
      lit(i);
      i++;
      continue;
    }
    if (level <= 3 || i + 1 >= n) {
      for (size_t p = i; p < i + static_cast<size_t>(len); p++) ch.insert(p);
      match(len, dist);
      i += static_cast<size_t>(len);
      continue;
    }
    ch.insert(i);
    auto [len2, dist2] = ch.longest(i + 1);
    if (len2 > len) {
      lit(i);
      for (size_t p = i + 1; p <= i + static_cast<size_t>(len2); p++) ch.insert(p);
      match(len2, dist2);
      i += static_cast<size_t>(len2) + 1;
    } else {
      for (size_t p = i + 1; p < i + static_cast<size_t>(len); p++) ch.insert(p);
      match(len, dist);
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

}  // namespace morwend::huff
