#include "mwc/kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace morwend::mwc {

namespace {

// The update works on the 32-bit pattern so that overflow wraps instead of being undefined.
inline int32_t step(int32_t w, int32_t e, int32_t x) {
  uint32_t p = static_cast<uint32_t>(e) * static_cast<uint32_t>(x) + 32768u;
  return static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(static_cast<int32_t>(p) >> 16));
}

template <int K>
void dotP(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  for (int k = 0; k < K; ++k) {
    int64_t s = 0;
    for (int i = 0; i < n; ++i) s += static_cast<int64_t>(x[i]) * w[k][i];
    out[k] = s;
  }
}

template <int K>
void trainP(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  for (int k = 0; k < K; ++k) {
    for (int i = 0; i < n; ++i) w[k][i] = step(w[k][i], e[k], x[i]);
  }
}

void dot2P(const int32_t* x, const int32_t* const* w, int n, int64_t* out) { dotP<2>(x, w, n, out); }
void dot4P(const int32_t* x, const int32_t* const* w, int n, int64_t* out) { dotP<4>(x, w, n, out); }
void dot6P(const int32_t* x, const int32_t* const* w, int n, int64_t* out) { dotP<6>(x, w, n, out); }
int64_t dot8P(const int32_t* x, const int32_t* w) {
  int64_t out;
  dotP<1>(x, &w, 8, &out);
  return out;
}
void train2P(const int32_t* x, int32_t* const* w, int n, const int32_t* e) { trainP<2>(x, w, n, e); }
void train4P(const int32_t* x, int32_t* const* w, int n, const int32_t* e) { trainP<4>(x, w, n, e); }
void train6P(const int32_t* x, int32_t* const* w, int n, const int32_t* e) { trainP<6>(x, w, n, e); }
void train8P(const int32_t* x, int32_t* w, int32_t e) { trainP<1>(x, &w, 8, &e); }

const Kernels portable{dot4P, dot6P, dot8P, train4P, train6P, train8P, dot2P, train2P};

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline int64_t fold(__m256i v) {
  alignas(32) int64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), v);
  return static_cast<int64_t>(static_cast<uint64_t>(l[0]) + static_cast<uint64_t>(l[1]) + static_cast<uint64_t>(l[2]) +
                              static_cast<uint64_t>(l[3]));
}

// The sums: signed 32x32->64 products of the even and the odd lanes, summed in
// 64-bit lanes. N is the input count when it is one of the counts the engine uses (known at
// compile time, so the loops unroll and the weight pointers stay in registers), or 0
// for any other multiple of 8.
template <int K, int N>
__attribute__((target("avx2"))) inline void dotAN(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  if constexpr (N != 0) n = N;
  const int32_t* wk[K];
  __m256i acc[K];
  for (int k = 0; k < K; ++k) wk[k] = w[k], acc[k] = _mm256_setzero_si256();
  for (int i = 0; i < n; i += 8) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i xo = _mm256_srli_epi64(xv, 32);
    for (int k = 0; k < K; ++k) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wk[k] + i));
      acc[k] = _mm256_add_epi64(acc[k], _mm256_mul_epi32(xv, wv));
      acc[k] = _mm256_add_epi64(acc[k], _mm256_mul_epi32(xo, _mm256_srli_epi64(wv, 32)));
    }
  }
  // Fold two accumulators at a time: interleave their lanes, add, then add the halves.
  int k = 0;
  for (; k + 1 < K; k += 2) {
    __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi64(acc[k], acc[k + 1]), _mm256_unpackhi_epi64(acc[k], acc[k + 1]));
    __m128i h = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), h);
  }
  if (k < K) out[k] = fold(acc[k]);
}

template <int K, int N>
__attribute__((target("avx2"))) inline void trainAN(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  if constexpr (N != 0) n = N;
  const __m256i half = _mm256_set1_epi32(32768);
  int32_t* wk[K];
  __m256i ev[K];
  for (int k = 0; k < K; ++k) wk[k] = w[k], ev[k] = _mm256_set1_epi32(e[k]);
  for (int i = 0; i < n; i += 8) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    for (int k = 0; k < K; ++k) {
      __m256i* wp = reinterpret_cast<__m256i*>(wk[k] + i);
      __m256i d = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(xv, ev[k]), half), 16);
      _mm256_storeu_si256(wp, _mm256_add_epi32(_mm256_loadu_si256(wp), d));
    }
  }
}

template <int K>
__attribute__((target("avx2"))) void dotA(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  switch (n) {
    case 8: return dotAN<K, 8>(x, w, n, out);
    case 16: return dotAN<K, 16>(x, w, n, out);
    case 24: return dotAN<K, 24>(x, w, n, out);
    case 32: return dotAN<K, 32>(x, w, n, out);
    case 40: return dotAN<K, 40>(x, w, n, out);
    case 48: return dotAN<K, 48>(x, w, n, out);
    default: return dotAN<K, 0>(x, w, n, out);
  }
}

template <int K>
__attribute__((target("avx2"))) void trainA(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  switch (n) {
    case 8: return trainAN<K, 8>(x, w, n, e);
    case 16: return trainAN<K, 16>(x, w, n, e);
    case 24: return trainAN<K, 24>(x, w, n, e);
    case 32: return trainAN<K, 32>(x, w, n, e);
    case 40: return trainAN<K, 40>(x, w, n, e);
    case 48: return trainAN<K, 48>(x, w, n, e);
    default: return trainAN<K, 0>(x, w, n, e);
  }
}

__attribute__((target("avx2"))) void dot2AVX2(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  dotA<2>(x, w, n, out);
}
__attribute__((target("avx2"))) void train2AVX2(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  trainA<2>(x, w, n, e);
}
__attribute__((target("avx2"))) void dot4AVX2(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  dotA<4>(x, w, n, out);
}
__attribute__((target("avx2"))) void dot6AVX2(const int32_t* x, const int32_t* const* w, int n, int64_t* out) {
  dotA<6>(x, w, n, out);
}
__attribute__((target("avx2"))) int64_t dot8AVX2(const int32_t* x, const int32_t* w) {
  int64_t out;
  dotAN<1, 8>(x, &w, 8, &out);
  return out;
}
__attribute__((target("avx2"))) void train4AVX2(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  trainA<4>(x, w, n, e);
}
__attribute__((target("avx2"))) void train6AVX2(const int32_t* x, int32_t* const* w, int n, const int32_t* e) {
  trainA<6>(x, w, n, e);
}
__attribute__((target("avx2"))) void train8AVX2(const int32_t* x, int32_t* w, int32_t e) {
  trainAN<1, 8>(x, &w, 8, &e);
}

bool detectAVX2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d) || a < 7) return false;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & (1u << 27)) || !(c & (1u << 28))) return false;  // OSXSAVE and AVX
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // SSE and AVX register state saved by the OS
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 5)) != 0;
}

const Kernels avx2{dot4AVX2, dot6AVX2, dot8AVX2, train4AVX2, train6AVX2, train8AVX2, dot2AVX2, train2AVX2};
#else
// Other processors (the 64-bit Arm self-extractor) run the portable kernels.
bool detectAVX2() { return false; }
const Kernels& avx2 = portable;
#endif

}  // namespace

bool hasAVX2() {
  static const bool has = detectAVX2();
  return has;
}

const Kernels& portableKernels() { return portable; }
const Kernels* avx2Kernels() { return hasAVX2() ? &avx2 : nullptr; }
const Kernels& kernels() {
  static const Kernels& k = hasAVX2() ? avx2 : portable;
  return k;
}

}  // namespace morwend::mwc
