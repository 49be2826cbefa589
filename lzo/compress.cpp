#include <algorithm>
#include <cstring>
#include <memory>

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

size_t CompressBound(size_t n) { return n + n / 6 + 64; }

size_t Compress(std::span<const uint8_t> src, uint8_t* out) {
  const size_t n = src.size();
  const uint8_t* s = src.data();
  encoder e{s, n, out, out};
  // Positions are kept biased by kBias, so the empty entry 0 lies out of reach of every
  // position and one distance test turns both away.
  constexpr uint32_t kBias = kMaxDist + 1;
  auto table = std::make_unique<uint32_t[]>(16384);
  uint32_t* t = table.get();
  size_t lit = 0;  // start of the pending literals
  size_t j = 0;
  // Below wideEnd a position has four bytes left, so words can be loaded there; the one
  // position after it with three bytes left is looked up on its own at the end.
  const size_t wideEnd = n > 3 ? n - 3 : 0;
  while (j < wideEnd) {
    uint32_t here = load32(s + j) & 0xFFFFFF;
    uint32_t* slot = t + hash3(here);
    size_t c = *slot;
    *slot = static_cast<uint32_t>(j + kBias);
    // A candidate lies before j, so four bytes can be read there. One branch decides both
    // tests: an entry out of reach reads at j instead, always in bounds, and its flag alone
    // turns it away.
    const bool far = j + kBias - c > kMaxDist;
    const size_t at = far ? j : c - kBias;
    if (far | ((load32(s + at) & 0xFFFFFF) != here)) {
      j++;
      continue;
    }
    size_t cp = c - kBias;
    size_t len = 3 + common(s + cp + 3, s + j + 3, std::min(kMaxLen, n - j) - 3);
    e.literals(lit, j);
    e.match(len, j - cp);
    // The positions inside the match, in order, so that a later one wins its entry. The last
    // position with three bytes left (wideEnd) is never entered: a match covering it ends
    // past every lookup still to come. The one to four positions left after whole groups go
    // in as one more group of four, its spare entries repeating the position just entered
    // (which changes nothing), so that no branch follows a length that varies from match
    // to match.
    size_t stop = std::min(j + len, wideEnd);
    size_t p = j + 1;
    if (p < stop) {
      for (; p + 4 < stop; p += 4) {
        const uint32_t pb = static_cast<uint32_t>(p + kBias);
        t[hash3(load32(s + p))] = pb;
        t[hash3(load32(s + p + 1))] = pb + 1;
        t[hash3(load32(s + p + 2))] = pb + 2;
        t[hash3(load32(s + p + 3))] = pb + 3;
      }
      const size_t last = stop - 1;
      const size_t q1 = std::min(p + 1, last), q2 = std::min(p + 2, last);
      t[hash3(load32(s + p))] = static_cast<uint32_t>(p + kBias);
      t[hash3(load32(s + q1))] = static_cast<uint32_t>(q1 + kBias);
      t[hash3(load32(s + q2))] = static_cast<uint32_t>(q2 + kBias);
      t[hash3(load32(s + last))] = static_cast<uint32_t>(last + kBias);
    }
    j += len;
    lit = j;
  }
  // The last lookup, three bytes from the end: a match there is three bytes long, and its
  // entry would never be read.
  if (j + 3 == n) {
    uint32_t here = load24(s + j);
    size_t c = t[hash3(here)];
    if (j + kBias - c <= kMaxDist && load24(s + c - kBias) == here) {
      e.literals(lit, j);
      e.match(3, j + kBias - c);
      j = n;
      lit = n;
    }
  }
  e.literals(lit, n);
  *e.op++ = 0x11;
  *e.op++ = 0;
  *e.op++ = 0;
  return static_cast<size_t>(e.op - out);
}

std::vector<uint8_t> Compress(std::span<const uint8_t> src) {
  std::vector<uint8_t> buf(CompressBound(src.size()));
  buf.resize(Compress(src, buf.data()));
  return buf;
}

}  // namespace morwend::lzo
