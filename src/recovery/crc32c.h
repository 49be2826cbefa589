// CRC-32C (Castagnoli) through isa-l, which picks its fastest kernel at run time.
#pragma once

#include <cstdint>
#include <span>

namespace morwend::recovery {

// The CRC-32C of data, continuing from seed (0 for a fresh checksum).
uint32_t crc32c(std::span<const uint8_t> data, uint32_t seed = 0);

}  // namespace morwend::recovery
