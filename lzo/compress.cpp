#include <cstring>

#include "lzo/lzo.h"

namespace morwend::lzo {

namespace {

constexpr size_t kMaxDist = 49151;  // the farthest a long match reaches
constexpr size_t kMaxLen = 2048;

struct encoder {
  std::span<const uint8_t> in;
  std::vector<uint8_t> out;
  // Where the previous match keeps its trailing-literal count (the low two bits of that
  // byte); none before the first match.
  ptrdiff_t trail = -1;

  // A length in the zero-byte form: 255 for every zero byte, then a final byte 1..255.
  // The final byte is never 0 (a 0 would read as another 255), so exact multiples of 255
  // end in 255 rather than in a zero.
  void zeroForm(size_t v) {
    while (v > 255) {
      out.push_back(0);
      v -= 255;
    }
    out.push_back(static_cast<uint8_t>(v));
  }

  void literals(size_t from, size_t to) {
    size_t n = to - from;
    if (n == 0) return;
    if (trail >= 0 && n <= 3) {
      out[static_cast<size_t>(trail)] |= static_cast<uint8_t>(n);
    } else if (trail < 0 && n <= 238) {
      out.push_back(static_cast<uint8_t>(17 + n));
    } else if (n <= 18) {
      out.push_back(static_cast<uint8_t>(n - 3));
    } else {
      out.push_back(0);
      zeroForm(n - 18);
    }
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(from), in.begin() + static_cast<ptrdiff_t>(to));
  }

  void match(size_t len, size_t dist) {
    if (dist <= 2048 && len <= 8) {
      trail = static_cast<ptrdiff_t>(out.size());
      out.push_back(static_cast<uint8_t>(((len - 1) << 5) | (((dist - 1) & 7) << 2)));
      out.push_back(static_cast<uint8_t>((dist - 1) >> 3));
      return;
    }
    size_t word;
    if (dist <= 16384) {
      if (len <= 33) {
        out.push_back(static_cast<uint8_t>(32 | (len - 2)));
      } else {
        out.push_back(32);
        zeroForm(len - 33);
      }
      word = (dist - 1) << 2;
    } else {
      size_t e = dist - 16384;
      uint8_t op = static_cast<uint8_t>(16 | ((e >> 11) & 8));
      if (len <= 9) {
        out.push_back(static_cast<uint8_t>(op | (len - 2)));
      } else {
        out.push_back(op);
        zeroForm(len - 9);
      }
      word = (e << 2) & 0xFFFF;
    }
    trail = static_cast<ptrdiff_t>(out.size());
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
  }
};

uint32_t hash(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  return (v * 0x9E3779B1u) >> 18;
}

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> src) {
  encoder e;
  e.in = src;
  e.out.reserve(src.size() + src.size() / 16 + 67);
  std::vector<int32_t> table(16384, -1);
  const size_t n = src.size();
  size_t lit = 0;  // start of the pending literals
  size_t j = 0;
  while (j + 3 <= n) {
    uint32_t h = hash(src.data() + j);
    int32_t c = table[h];
    table[h] = static_cast<int32_t>(j);
    size_t cp = static_cast<size_t>(c);
    if (c < 0 || j - cp > kMaxDist || std::memcmp(src.data() + cp, src.data() + j, 3) != 0) {
      j++;
      continue;
    }
    size_t len = 3;
    while (len < kMaxLen && j + len < n && src[cp + len] == src[j + len]) len++;
    e.literals(lit, j);
    e.match(len, j - cp);
    for (size_t p = j + 1; p < j + len && p + 3 <= n; p++) table[hash(src.data() + p)] = static_cast<int32_t>(p);
    j += len;
    lit = j;
  }
  e.literals(lit, n);
  e.out.insert(e.out.end(), {0x11, 0x00, 0x00});
  return std::move(e.out);
}

}  // namespace morwend::lzo
