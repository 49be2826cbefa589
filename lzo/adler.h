// Adler-32 for the lzop checksums, sixteen bytes a step where the processor has SSE2.
#pragma once

#include <cstdint>
#include <span>

namespace morwend::lzo {

// Continues the Adler-32 sum (1 for a fresh one) over d.
uint32_t updateAdler32(uint32_t sum, std::span<const uint8_t> d);

}  // namespace morwend::lzo
