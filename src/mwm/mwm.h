// The block compressor that chooses per buffer between block sorting and LZ with an optimal
// parse primed by a built-in starter dictionary, splitting off incompressible stretches.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "mwm/spare.h"

namespace morwend::mwm {

// Any malformation found while decoding (compared by identity).
inline const core::Error errCorrupt = core::sentinel("mwm: corrupt data");
// Encode stopped on its cancel signal; the container reports its own cancellation instead.
inline const core::Error errCancelled = core::sentinel("cancelled");
// Suffix-array entries are 32-bit, so buffers of 2^31 bytes or more cannot be encoded.
inline const core::Error errTooLarge = core::sentinel("mwm: block of 2 GiB or more");

// The largest size Decode accepts unless the caller allows less: the container's own limit.
constexpr uint64_t kMaxBlock = uint64_t(1) << 31;

// Level 1, 2 or 3 (any other value acts as 2). A default cancel signal never fires. With spare,
// the LZ road looks for matches on a borrowed processor ahead of its parse; the block is the
// same either way.
[[nodiscard]] core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> buffer, int level,
                                                        std::stop_token cancel = {}, const Spare* spare = nullptr);

// Decodes a block into exactly size bytes. Sizes above limit are refused. The decoders' output
// grows with what the coder streams have shown rather than with the declared size; the
// block-sorting inverse sets up 9 bytes per output byte once every symbol is decoded, and an
// allocation that fails is an error, not a crash.
[[nodiscard]] core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> block, uint64_t size,
                                                        uint64_t limit = kMaxBlock);

}  // namespace morwend::mwm
