// Suffix arrays of byte blocks, shared by the block-sorting and LZ77 coders that need one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morwend::bitcode {

// The suffix array of buf: its n suffix start positions in sorted order. Raises
// std::bad_alloc when the block is too large to sort or memory runs out.
std::vector<int32_t> suffixArray(std::span<const uint8_t> buf);

}  // namespace morwend::bitcode
