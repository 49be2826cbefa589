// LZO1X on whole buffers: a decoder that checks every bound, and a one-pass greedy encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace morwend::lzo {

// The decoder's only error for bad data.
inline const core::Error ErrCorrupt = core::sentinel("lzo: corrupt input");

// Decodes an LZO1X stream into at most outLen bytes (below 1: 64 MiB). The caller compares
// the length with what it expected. Input after the end-of-stream instruction is ignored.
// The output grows with what the input holds (at most about 255 bytes per input byte), never
// with outLen; memory that runs out all the same gives "lzo: out of memory".
core::Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> src, int64_t outLen);

// Encodes src as an LZO1X stream; never fails.
std::vector<uint8_t> Compress(std::span<const uint8_t> src);

// The room Compress may need for n input bytes.
size_t CompressBound(size_t n);

// Encodes src into out, which holds CompressBound(src.size()) bytes; gives the stream's length.
// For callers that reuse one buffer across blocks.
size_t Compress(std::span<const uint8_t> src, uint8_t* out);

// The two ways Compress may take, for tests that hold them to the same bytes. The portable one
// runs anywhere; the wide one needs an x86-64 processor with AVX2 and an input below 2 GiB,
// and gives nothing when it cannot run. Compress takes the wide one where it can.
size_t CompressPortable(std::span<const uint8_t> src, uint8_t* out);
std::optional<size_t> CompressWide(std::span<const uint8_t> src, uint8_t* out);

}  // namespace morwend::lzo
