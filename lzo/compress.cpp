#include <algorithm>
#include <cstring>
#include <memory>

#include "lzo/lzo.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MORWEND_LZO_WIDE 1
#endif

namespace morwend::lzo {

namespace {

constexpr size_t kMaxDist = 49151;  // the farthest a long match reaches
constexpr size_t kMaxLen = 2048;
constexpr size_t kSlots = 16384;
// Positions are kept biased by kBias, so the empty entry 0 lies out of reach of every
// position and one distance test turns both away.
constexpr uint32_t kBias = kMaxDist + 1;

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

// Whether the entry c found for position p (below the last one, so four bytes can be read
// there) is a candidate: in reach, with the same three bytes. An entry out of reach reads
// at p instead, always in bounds, and its flag alone turns it away.
bool usable(const uint8_t* s, size_t p, size_t c) {
  const bool far = p + kBias - c > kMaxDist;
  const size_t at = far ? p : c - kBias;
  return !(far | ((load32(s + at) & 0xFFFFFF) != (load32(s + p) & 0xFFFFFF)));
}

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
    // Between matches almost every run has none to three literals: their count goes into the
    // previous match, and sixteen bytes are copied whatever the count (none adds nothing to
    // the trail byte), so no branch follows a count that varies from match to match. The
    // bytes past the run land in the room's slack and the next write covers them.
    if (n <= 3 && trail && from + 16 <= inLen) [[likely]] {
      *trail |= static_cast<uint8_t>(n);
      std::memcpy(op, in + from, 16);
      op += n;
      return;
    }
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
    if (n <= 16 && from + 16 <= inLen) {
      std::memcpy(op, in + from, 16);
    } else {
      std::memcpy(op, in + from, n);
    }
    op += n;
  }

  void match(size_t len, size_t dist) {
    const uint32_t l = static_cast<uint32_t>(len), d1 = static_cast<uint32_t>(dist - 1);
    if (len <= (dist <= 16384 ? 33u : 9u)) [[likely]] {
      // The short forms without a branch on which one it is, since that follows the data: the
      // two-byte form and the three-byte one (middling or far) are both made, one is kept.
      const uint32_t twoByte = (dist <= 2048) & (len <= 8);
      const bool isFar = dist > 16384;
      const uint32_t x = isFar ? d1 - 16383 : d1;  // far: the distance past 16,384
      const uint32_t code = isFar ? 16 | ((x >> 11) & 8) : 32;
      const uint32_t three = (code | (l - 2)) | ((x << 10) & 0xFFFF00);
      const uint32_t two = ((l - 1) << 5) | ((d1 & 7) << 2) | ((d1 >> 3) << 8);
      // A mask rather than a choice, which the compiler would turn back into a branch.
      const uint32_t keepTwo = 0u - twoByte;
      const uint32_t w = (two & keepTwo) | (three & ~keepTwo);
      std::memcpy(op, &w, 4);
      trail = op + 1 - twoByte;
      op += 3 - twoByte;
      return;
    }
    size_t word;
    if (dist <= 16384) {
      *op++ = 32;
      zeroForm(len - 33);
      word = (dist - 1) << 2;
    } else {
      size_t e = dist - 16384;
      *op++ = static_cast<uint8_t>(16 | ((e >> 11) & 8));
      zeroForm(len - 9);
      word = (e << 2) & 0xFFFF;
    }
    trail = op;
    op[0] = static_cast<uint8_t>(word);
    op[1] = static_cast<uint8_t>(word >> 8);
    op += 2;
  }
};

// How far a and b agree, up to limit bytes: sixteen at once first where sixteen remain
// (most matches end there), then eight at a time.
size_t common(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t k = 0;
#if defined(__SSE2__)
  if (limit >= 16) {
    const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const uint32_t differ = static_cast<uint32_t>(_mm_movemask_epi8(eq)) ^ 0xFFFF;
    if (differ != 0) return static_cast<size_t>(__builtin_ctz(differ));
    k = 16;
  }
#endif
  while (k + 8 <= limit) {
    uint64_t x = load64(a + k) ^ load64(b + k);
    if (x != 0) return k + static_cast<size_t>(__builtin_ctzll(x) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) k++;
  return k;
}

// The match at j with the candidate at cp, and the literals before it; gives the position
// after the match.
[[gnu::always_inline]] inline size_t emitMatch(encoder& e, size_t lit, size_t j, size_t cp) {
  const size_t len = 3 + common(e.in + cp + 3, e.in + j + 3, std::min(kMaxLen, e.inLen - j) - 3);
  e.literals(lit, j);
  e.match(len, j - cp);
  return j + len;
}

// The end of the stream once every position before j has been dealt with: the last lookup,
// three bytes from the end (a match there is three bytes long, and its entry would never be
// read), the last literals and the end marker.
size_t finish(encoder& e, const uint32_t* t, size_t j, size_t lit) {
  const size_t n = e.inLen;
  if (j + 3 == n) {
    uint32_t here = load24(e.in + j);
    size_t c = t[hash3(here)];
    if (j + kBias - c <= kMaxDist && load24(e.in + c - kBias) == here) {
      e.literals(lit, j);
      e.match(3, j + kBias - c);
      lit = n;
    }
  }
  e.literals(lit, n);
  *e.op++ = 0x11;
  *e.op++ = 0;
  *e.op++ = 0;
  return static_cast<size_t>(e.op - e.out);
}

}  // namespace

size_t CompressBound(size_t n) { return n + n / 6 + 64; }

size_t CompressPortable(std::span<const uint8_t> src, uint8_t* out) {
  const size_t n = src.size();
  const uint8_t* s = src.data();
  encoder e{s, n, out, out};
  auto table = std::make_unique<uint32_t[]>(kSlots);
  uint32_t* t = table.get();
  size_t lit = 0;  // start of the pending literals
  size_t j = 0;
  // Below wideEnd a position has four bytes left, so words can be loaded there; the one
  // position after it with three bytes left is looked up on its own at the end.
  const size_t wideEnd = n > 3 ? n - 3 : 0;
  while (j < wideEnd) {
    uint32_t* slot = t + hash3(load32(s + j));
    size_t c = *slot;
    *slot = static_cast<uint32_t>(j + kBias);
    if (!usable(s, j, c)) {
      j++;
      continue;
    }
    const size_t start = j;
    j = emitMatch(e, lit, j, c - kBias);
    lit = j;
    // The positions inside the match, in order, so that a later one wins its entry. The last
    // position with three bytes left (wideEnd) is never entered: a match covering it ends
    // past every lookup still to come. The one to four positions left after whole groups go
    // in as one more group of four, its spare entries repeating the position just entered
    // (which changes nothing), so that no branch follows a length that varies from match
    // to match.
    size_t stop = std::min(j, wideEnd);
    size_t p = start + 1;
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
  }
  return finish(e, t, j, lit);
}

#if defined(MORWEND_LZO_WIDE)

namespace {

// The wide path rests on one property of the greedy pass: every position before the last
// is entered in the table exactly once and in order, whether it is looked up or lies inside
// a match. So the entry a lookup at p finds is always the last earlier position with p's
// hash, whatever the matches were, and the table work splits from the matching. A chunk of
// positions is hashed eight at a time, walked through the table in one loop without
// branches (each position takes the entry it finds and leaves its own), and its candidates
// are tested eight at a time into a bitmap; the matching then jumps from one usable
// candidate to the next.
// A match may reach past the chunk it begins in; the chunks it covers are still hashed and
// walked, and the matching goes on where it ends.
constexpr size_t kChunk = 4096;
static_assert(kChunk % 64 == 0);  // whole words of the bitmap
// The candidate test gathers with signed 32-bit offsets.
constexpr size_t kWideLimit = size_t(1) << 31;

// The three bytes at each of the eight positions from p, one to a 32-bit lane (sixteen bytes
// are read from p).
__attribute__((target("avx2"))) __m256i spread(const uint8_t* p) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 1, 2, 3, -1, 2, 3, 4, -1, 3, 4, 5, -1, 4, 5, 6, -1, 5, 6, 7, -1, 6,
                                        7, 8, -1, 7, 8, 9, -1);
  const __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_shuffle_epi8(x, pick);
}

// The hashes of positions a..e-1 into v.
__attribute__((target("avx2"))) void hashes(const uint8_t* s, size_t n, size_t a, size_t e, uint32_t* v) {
  const __m256i mul = _mm256_set1_epi32(static_cast<int>(0x9E3779B1u));
  size_t p = a;
  for (; p + 8 <= e && p + 16 <= n; p += 8) {
    const __m256i h = _mm256_srli_epi32(_mm256_mullo_epi32(spread(s + p), mul), 18);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + (p - a)), h);
  }
  for (; p < e; p++) v[p - a] = hash3(load32(s + p));
}

// Each position a..e-1 in turn, its hash in v, takes the table's entry at that hash into v and
// leaves its own entry there.
void walk(uint32_t* t, size_t a, size_t e, uint32_t* v) {
  const size_t cnt = e - a;
  uint32_t pb = static_cast<uint32_t>(a + kBias);
  size_t i = 0;
  for (; i + 4 <= cnt; i += 4, pb += 4) {
    const uint32_t h0 = v[i], h1 = v[i + 1], h2 = v[i + 2], h3 = v[i + 3];
    v[i] = t[h0];
    t[h0] = pb;
    v[i + 1] = t[h1];
    t[h1] = pb + 1;
    v[i + 2] = t[h2];
    t[h2] = pb + 2;
    v[i + 3] = t[h3];
    t[h3] = pb + 3;
  }
  for (; i < cnt; i++, pb++) {
    const uint32_t h = v[i];
    v[i] = t[h];
    t[h] = pb;
  }
}

// Bit k of bits[w] tells whether position a + 64w + k has a usable candidate in v.
__attribute__((target("avx2"))) void hits(const uint8_t* s, size_t n, size_t a, size_t e, const uint32_t* v,
                                          uint64_t* bits) {
  const __m256i low3 = _mm256_set1_epi32(0xFFFFFF);
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(kBias));
  const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
  const size_t cnt = e - a;
  for (size_t w = 0; w * 64 < cnt; w++) {
    const size_t i0 = w * 64;
    uint64_t word = 0;
    if (i0 + 64 <= cnt && a + i0 + 72 <= n) {
      for (size_t k = 0; k < 64; k += 8) {
        const size_t i = i0 + k;
        // In reach: the biased entry lies past the position itself (entries are below 2^31).
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
        const __m256i next = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(a + i)), lanes);
        const __m256i reach = _mm256_cmpeq_epi32(_mm256_max_epu32(c, next), c);
        // Only the entries in reach are read, so an empty one never points before the input.
        const __m256i there = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(s),
                                                          _mm256_sub_epi32(c, bias), reach, 1);
        const __m256i same = _mm256_cmpeq_epi32(_mm256_and_si256(there, low3), spread(s + a + i));
        const int m = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(same, reach)));
        word |= uint64_t(static_cast<uint32_t>(m)) << k;
      }
    } else {
      for (size_t k = 0; k < 64 && i0 + k < cnt; k++) word |= uint64_t(usable(s, a + i0 + k, v[i0 + k])) << k;
    }
    bits[w] = word;
  }
}

size_t compressWide(std::span<const uint8_t> src, uint8_t* out) {
  const size_t n = src.size();
  const uint8_t* s = src.data();
  encoder e{s, n, out, out};
  auto mem = std::make_unique_for_overwrite<uint32_t[]>(kSlots + kChunk);
  uint32_t* t = mem.get();
  uint32_t* v = t + kSlots;  // the chunk's hashes, then the entries they found
  std::fill_n(t, kSlots, 0);
  uint64_t bits[kChunk / 64];
  size_t lit = 0;
  size_t j = 0;
  const size_t wideEnd = n > 3 ? n - 3 : 0;
  for (size_t a = 0; a < wideEnd;) {
    const size_t end = std::min(a + kChunk, wideEnd);
    hashes(s, n, a, end, v);
    walk(t, a, end, v);
    if (j < end) {
      hits(s, n, a, end, v, bits);
      const size_t words = (end - a + 63) / 64;
      while (j < end) {
        size_t w = (j - a) >> 6;
        uint64_t b = bits[w] & (~uint64_t(0) << ((j - a) & 63));
        while (b == 0 && ++w < words) b = bits[w];
        if (b == 0) {
          j = end;
          break;
        }
        j = a + w * 64 + static_cast<size_t>(__builtin_ctzll(b));
        j = emitMatch(e, lit, j, v[j - a] - kBias);
        lit = j;
      }
    }
    a = end;
  }
  return finish(e, t, j, lit);
}

bool wideAvailable() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace

std::optional<size_t> CompressWide(std::span<const uint8_t> src, uint8_t* out) {
  if (src.size() >= kWideLimit || !wideAvailable()) return std::nullopt;
  return compressWide(src, out);
}

#else

std::optional<size_t> CompressWide(std::span<const uint8_t>, uint8_t*) { return std::nullopt; }

#endif

size_t Compress(std::span<const uint8_t> src, uint8_t* out) {
  if (auto len = CompressWide(src, out)) return *len;
  return CompressPortable(src, out);
}

std::vector<uint8_t> Compress(std::span<const uint8_t> src) {
  std::vector<uint8_t> buf(CompressBound(src.size()));
  buf.resize(Compress(src, buf.data()));
  return buf;
}

}  // namespace morwend::lzo
