// Our own decoders of 7z's LZMA and LZMA2 coders: they decode into a flat window that
// slides now and then, instead of a ring, so a match is one forward copy and the hot
// loop carries no wrap-around. Internal to the 7z reader.
#pragma once

#include <cstdint>
#include <span>

#include "formats/sevenzdecode.h"

namespace morwend::formats::sevenz {

// LZMA with its five property bytes; outSize bytes are decoded, and an end marker
// may follow them.
core::Result<ReaderPtr> newLzmaDecoder(ReaderPtr src, std::span<const uint8_t> props, uint64_t outSize);

// LZMA2 with its one property byte (the dictionary's size), until its end byte.
core::Result<ReaderPtr> newLzma2Decoder(ReaderPtr src, std::span<const uint8_t> props, uint64_t outSize);

}  // namespace morwend::formats::sevenz
