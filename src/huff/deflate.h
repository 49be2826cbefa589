// A raw Deflate writer for whole buffers: one dynamic-Huffman block, or stored blocks
// when those come out strictly shorter.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morwend::huff {

// A complete raw Deflate stream (no zlib or gzip wrapper) whose last block is final.
// Level 0 stores; any other level (negative too) tokenizes with LZ77 at that level.
std::vector<uint8_t> Deflate(std::span<const uint8_t> data, int level);

}  // namespace morwend::huff
