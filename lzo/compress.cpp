#include <algorithm>
#include <cstring>

#include "lzo/lzo.h"

namespace morwend::lzo {

namespace {

constexpr size_t kMaxDist = 49151;  // the farthest a long match reaches
constexpr size_t kMaxLen = 2048;

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The hash of the three bytes in the low bits of v.
uint32_t hash3(uint32_t v) { return ((v & 0xFFFFFF) * 0x9E3779B1u) >> 18; }

uint32_t load24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Writes into a buffer sized for the worst case up front, so no write checks room. Matches
// never take more bytes than they cover; a run of literals adds at most two bytes plus one
// per 255, and a run of four or more always comes with a match of three or more, so the
// stream grows by at most one byte per seven, plus the last run and the end marker.
struct encoder {
  const uint8_t* in;
  size_t inLen;
  uint8_t* out;
  uint8_t* op;
  // The byte where the previous match keeps its trailing-literal count (the low two bits);
  // none before the first match.
  uint8_t* trail = nullptr;

  // A length in the zero-byte form: 255 for every zero byte, then a final byte 1..255.
  // The final byte is never 0 (a 0 would read as another 255), so exact multiples of 255
  // end in 255 rather than in a zero.
  void zeroForm(size_t v) {
    while (v > 255) {
      *op++ = 0;
      v -= 255;
    }
    *op++ = static_cast<uint8_t>(v);
  }

  void literals(size_t from, size_t to) {
    size_t n = to - from;
    if (n == 0) return;
    if (trail && n <= 3) {
      *trail |= static_cast<uint8_t>(n);
    } else if (!trail && n <= 238) {
      *op++ = static_cast<uint8_t>(17 + n);
    } else if (n <= 18) {
      *op++ = static_cast<uint8_t>(n - 3);
    } else {
      *op++ = 0;
      zeroForm(n - 18);
    }
    // Short runs copy sixteen bytes at once where the input has them; the bytes past the run
    // land in the room's slack and the next write covers them.
    if (n <= 16 && from + 16 <= inLen) {
      std::memcpy(op, in + from, 16);
    } else {
      std::memcpy(op, in + from, n);
    }
    op += n;
  }

  void match(size_t len, size_t dist) {
    if (dist <= 2048 && len <= 8) {
      trail = op;
      op[0] = static_cast<uint8_t>(((len - 1) << 5) | (((dist - 1) & 7) << 2));
      op[1] = static_cast<uint8_t>((dist - 1) >> 3);
      op += 2;
      return;
    }
    size_t word;
    if (dist <= 16384) {
      if (len <= 33) {
        *op++ = static_cast<uint8_t>(32 | (len - 2));
      } else {
        *op++ = 32;
        zeroForm(len - 33);
      }
      word = (dist - 1) << 2;
    } else {
      size_t e = dist - 16384;
      uint8_t code = static_cast<uint8_t>(16 | ((e >> 11) & 8));
      if (len <= 9) {
        *op++ = static_cast<uint8_t>(code | (len - 2));
      } else {
        *op++ = code;
        zeroForm(len - 9);
      }
      word = (e << 2) & 0xFFFF;
    }
    trail = op;
    op[0] = static_cast<uint8_t>(word);
    op[1] = static_cast<uint8_t>(word >> 8);
    op += 2;
  }
};

// How far a and b agree, up to limit bytes, eight at a time while eight remain.
size_t common(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t k = 0;
  while (k + 8 <= limit) {
    uint64_t x = load64(a + k) ^ load64(b + k);
    if (x != 0) return k + static_cast<size_t>(__builtin_ctzll(x) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) k++;
  return k;
}

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> src) {
  const size_t n = src.size();
  std::vector<uint8_t> buf(n + n / 6 + 64);
  encoder e{src.data(), n, buf.data(), buf.data()};
  // Positions are kept biased by kBias, so the empty entry 0 lies out of reach of every
  // position and one distance test turns both away.
  constexpr uint32_t kBias = kMaxDist + 1;
  std::vector<uint32_t> table(16384, 0);
  const uint8_t* s = src.data();
  size_t lit = 0;  // start of the pending literals
  size_t j = 0;
  while (j + 3 <= n) {
    uint32_t here = j + 4 <= n ? load32(s + j) & 0xFFFFFF : load24(s + j);
    uint32_t h = hash3(here);
    size_t c = table[h];
    table[h] = static_cast<uint32_t>(j + kBias);
    // A candidate lies before j and j + 3 <= n, so four bytes can be read there.
    if (j + kBias - c > kMaxDist || (load32(s + c - kBias) & 0xFFFFFF) != here) {
      j++;
      continue;
    }
    size_t cp = c - kBias;
    size_t len = 3 + common(s + cp + 3, s + j + 3, std::min(kMaxLen, n - j) - 3);
    e.literals(lit, j);
    e.match(len, j - cp);
    size_t stop = std::min(j + len, n - 2);  // positions with three bytes left
    size_t p = j + 1;
    for (size_t wide = std::min(stop, n - 3); p < wide; p++)
      table[hash3(load32(s + p))] = static_cast<uint32_t>(p + kBias);
    for (; p < stop; p++) table[hash3(load24(s + p))] = static_cast<uint32_t>(p + kBias);
    j += len;
    lit = j;
  }
  e.literals(lit, n);
  *e.op++ = 0x11;
  *e.op++ = 0;
  *e.op++ = 0;
  buf.resize(static_cast<size_t>(e.op - buf.data()));
  return buf;
}

}  // namespace morwend::lzo
