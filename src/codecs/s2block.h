// S2 blocks: the Snappy block format plus repeat offsets (a copy with a one-byte
// offset of 0 repeats the last offset). Snappy blocks are valid S2 blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace morwend::codecs::s2 {

enum class Mode { Default, Better, Best };

// Appends the encoded block to out.
void encodeBlock(std::span<const uint8_t> src, Mode mode, std::vector<uint8_t>& out);
// Decodes one block whose decoded size is at most maxSize.
core::Result<std::vector<uint8_t>> decodeBlock(std::span<const uint8_t> src, size_t maxSize);

}  // namespace morwend::codecs::s2
