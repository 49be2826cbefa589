#include "recovery/crc32c.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

namespace morwend::recovery {

uint32_t crc32c(std::span<const uint8_t> data, uint32_t seed) {
  // isa-l works on the register without the final inversion; its length is an int.
  uint32_t c = ~seed;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    int n = static_cast<int>(std::min<size_t>(left, INT_MAX / 2));
    c = crc32_iscsi(const_cast<uint8_t*>(p), n, c);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ~c;
}

}  // namespace morwend::recovery
