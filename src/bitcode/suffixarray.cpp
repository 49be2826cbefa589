/*
 * Builds the suffix array of a byte buffer with libdivsufsort.
 */
#include "bitcode/suffixarray.h"

#include <divsufsort.h>

#include <limits>
#include <new>

namespace morwend::bitcode {

std::vector<int32_t> suffixArray(std::span<const uint8_t> buf) {
  // Sizes past int32_t cannot be indexed, and those and library failures are thrown as bad_alloc.
  if (buf.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) throw std::bad_alloc();
  std::vector<int32_t> sa(buf.size());
  if (buf.empty()) return sa;
  if (divsufsort(buf.data(), sa.data(), static_cast<int32_t>(buf.size())) != 0) throw std::bad_alloc();
  return sa;
}

}  // namespace morwend::bitcode
