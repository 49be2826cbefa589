// Arithmetic in GF(2^8) with the polynomial 0x11D and generator 2, and the Cauchy
// coefficients of the recovery record. These are the plain definitions: the writer
// computes the same numbers with isa-l's vector code, and tests hold the two together.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace morwend::recovery {

struct GfTables {
  // 2^i for i in 0..511: entry i equals entry i - 255 from 255 on, so log a + log b
  // needs no reduction.
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
};

constexpr GfTables makeGfTables() {
  GfTables t;
  unsigned x = 1;
  for (int i = 0; i < 255; i++) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  for (int i = 255; i < 512; i++) t.exp[i] = t.exp[i - 255];
  return t;
}

// Built by the compiler, so they exist before any code runs and are only read.
inline constexpr GfTables gf = makeGfTables();

inline uint8_t gfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return gf.exp[gf.log[a] + gf.log[b]];
}
// Throws core::Fault "recovery: inverse of zero" for 0.
uint8_t gfInv(uint8_t a);

// dst += c * src, byte by byte; dst is at least as long as src.
void mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c);

// Gauss-Jordan inversion of an n x n matrix (row-major, n*n bytes); m is used as
// working space. False when the matrix is singular.
bool invert(std::vector<uint8_t>& m, int n, std::vector<uint8_t>& inv);

// The coefficient of member l in parity slice j of a group of k members:
// the inverse of ((k + j) XOR l).
inline uint8_t cauchy(int k, int j, int l) { return gfInv(static_cast<uint8_t>((k + j) ^ l)); }

}  // namespace morwend::recovery
