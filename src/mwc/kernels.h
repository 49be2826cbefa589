// Inner products and weight updates of the mixers. Each has a portable form and an
// AVX2 form; both compute exactly the same integers, so the choice never shows in
// the output. The choice is made once, on first use.
#pragma once

#include <cstdint>

namespace morwend::mwc {

struct Kernels {
  // out[k] = sum over i < n of x[i] * w[k][i], exact in 64 bits (n a multiple of 8).
  void (*dot4)(const int32_t* x, const int32_t* const* w, int n, int64_t* out);
  void (*dot6)(const int32_t* x, const int32_t* const* w, int n, int64_t* out);
  int64_t (*dot8)(const int32_t* x, const int32_t* w);
  // w[k][i] += (e[k] * x[i] + 32768) >> 16 in 32-bit two's complement.
  void (*train4)(const int32_t* x, int32_t* const* w, int n, const int32_t* e);
  void (*train6)(const int32_t* x, int32_t* const* w, int n, const int32_t* e);
  void (*train8)(const int32_t* x, int32_t* w, int32_t e);
  // Two weight vectors: the main mixers of the previous generation's mode 1.
  void (*dot2)(const int32_t* x, const int32_t* const* w, int n, int64_t* out);
  void (*train2)(const int32_t* x, int32_t* const* w, int n, const int32_t* e);
};

// Whether the processor and the operating system support AVX2.
bool hasAVX2();
const Kernels& portableKernels();
// The AVX2 forms, or null when the processor lacks AVX2.
const Kernels* avx2Kernels();
// The forms this process uses: AVX2 when available.
const Kernels& kernels();

}  // namespace morwend::mwc
