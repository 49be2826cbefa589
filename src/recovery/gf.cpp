/*
 * Out-of-line field routines over the exp/log tables of gf.h: the inverse, a scaled XOR of one
 * buffer into another, and Gauss-Jordan inversion, which calls gfInv on each pivot and mulAdd for
 * each row elimination.
 */
#include "recovery/gf.h"

#include <utility>

#include "core/cursor.h"

namespace morwend::recovery {
uint8_t gfInv(uint8_t a) {
  if (a == 0) throw core::Fault("recovery: inverse of zero");
  // log a + log(1/a) must be 255, which is 0 in the exponent; for a = 1 this reads exp[255], equal
  // to exp[0] = 1.
  return gf.exp[255 - gf.log[a]];
}

void mulAdd(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t c) {
  if (c == 0) return;
  if (c == 1) {
    for (size_t i = 0; i < src.size(); i++) dst[i] ^= src[i];
    return;
  }
  // A product table for c turns each byte into one lookup instead of a log/exp pair.
  uint8_t table[256];
  for (int v = 0; v < 256; v++) table[v] = gfMul(c, static_cast<uint8_t>(v));
  for (size_t i = 0; i < src.size(); i++) dst[i] ^= table[src[i]];
}

bool invert(std::vector<uint8_t>& m, int n, std::vector<uint8_t>& inv) {
  inv.assign(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; i++) inv[i * n + i] = 1;
  auto row = [n](std::vector<uint8_t>& a, int r) { return a.data() + static_cast<size_t>(r) * n; };
  for (int i = 0; i < n; i++) {
    int p = i;
    while (p < n && row(m, p)[i] == 0) p++;
    // No nonzero entry at or below row i in column i means the matrix is singular; m and inv are
    // left part-reduced.
    if (p == n) return false;
    if (p != i) {
      for (int c = 0; c < n; c++) {
        std::swap(row(m, p)[c], row(m, i)[c]);
        std::swap(row(inv, p)[c], row(inv, i)[c]);
      }
    }
    // Scaling the pivot row by the pivot's inverse makes the pivot 1.
    uint8_t pi = gfInv(row(m, i)[i]);
    for (int c = 0; c < n; c++) {
      row(m, i)[c] = gfMul(row(m, i)[c], pi);
      row(inv, i)[c] = gfMul(row(inv, i)[c], pi);
    }
    for (int r = 0; r < n; r++) {
      uint8_t f = row(m, r)[i];
      // With a pivot of 1, adding f times row i clears column i in row r, since subtraction is XOR
      // in this field.
      if (r == i || f == 0) continue;
      mulAdd({row(m, r), static_cast<size_t>(n)}, {row(m, i), static_cast<size_t>(n)}, f);
      mulAdd({row(inv, r), static_cast<size_t>(n)}, {row(inv, i), static_cast<size_t>(n)}, f);
    }
  }
  return true;
}

}  // namespace morwend::recovery
