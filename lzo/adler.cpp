#include "lzo/adler.h"

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morwend::lzo {

namespace {

constexpr uint32_t kMod = 65521;
// The most bytes the sums take, from below kMod, before the second one could pass 32 bits.
constexpr size_t kRun = 5552;

#if defined(__SSE2__)
uint32_t lanes(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
#endif

}  // namespace

uint32_t updateAdler32(uint32_t sum, std::span<const uint8_t> d) {
  uint64_t a = sum & 0xFFFF, b = sum >> 16;
  const uint8_t* p = d.data();
  size_t n = d.size();
#if defined(__SSE2__)
  // Over m bytes x0..x(m-1), b grows by m·a + Σ (m − i)·xi. Taken 32 bytes a step, the weight
  // splits into 32 for every later step, counted by adding the running byte sum into `prior`
  // once a step, and 32 − (i mod 32) within the step, which the multiply-adds give.
  const __m128i zero = _mm_setzero_si128();
  const __m128i w0 = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
  const __m128i w1 = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
  const __m128i w2 = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i w3 = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  while (n >= 32) {
    size_t steps = std::min(n, kRun) / 32;
    n -= steps * 32;
    b += a * steps * 32;
    __m128i s1 = zero, prior = zero, s2 = zero;
    do {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      prior = _mm_add_epi32(prior, s1);
      s1 = _mm_add_epi32(s1, _mm_add_epi32(_mm_sad_epu8(x, zero), _mm_sad_epu8(y, zero)));
      __m128i t0 = _mm_madd_epi16(_mm_unpacklo_epi8(x, zero), w0);
      __m128i t1 = _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), w1);
      __m128i t2 = _mm_madd_epi16(_mm_unpacklo_epi8(y, zero), w2);
      __m128i t3 = _mm_madd_epi16(_mm_unpackhi_epi8(y, zero), w3);
      s2 = _mm_add_epi32(s2, _mm_add_epi32(_mm_add_epi32(t0, t1), _mm_add_epi32(t2, t3)));
      p += 32;
    } while (--steps);
    a = (a + lanes(s1)) % kMod;
    b = (b + 32 * uint64_t(lanes(prior)) + lanes(s2)) % kMod;
  }
#endif
  while (n) {
    size_t k = std::min(n, kRun);
    n -= k;
    for (; k; k--) {
      a += *p++;
      b += a;
    }
    a %= kMod;
    b %= kMod;
  }
  return static_cast<uint32_t>(b << 16 | a);
}

}  // namespace morwend::lzo
