// Huffman code lengths under a length limit and canonical code assignment, shared by
// the writers whose exact bit streams must come out the same every time.
#pragma once

#include <cstdint>
#include <vector>

namespace morwend::huff {

// Code lengths for the given frequencies: 0 where the frequency is 0, none above maxBits.
// Frequencies are halved (f / 2 + 1) until the tree fits, so 2^(maxBits - 1) must be at
// least the number of symbols.
std::vector<int> Lengths(const std::vector<uint64_t>& freq, int maxBits);

// Canonical codes (most significant bit first) for the lengths; 0 where the length is 0.
std::vector<uint32_t> Canonical(const std::vector<int>& lengths);

// The n low bits of code in reverse order (for streams that send a code's first bit first).
uint32_t Reverse(uint32_t code, int n);

}  // namespace morwend::huff
