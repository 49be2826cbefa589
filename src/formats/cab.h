// Microsoft Cabinets: one cabinet of a set at a time, stored, MSZIP and LZX folders
// read (Quantum listed only), and one stored or MSZIP folder written.
#pragma once

#include <cstdint>
#include <span>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// The cabinet checksum: the seed XORed with every whole little-endian 32-bit word,
// then with the 1 to 3 bytes left over as one value, the first of them most significant.
uint32_t cabChecksum(std::span<const uint8_t> b, uint32_t seed);

core::Error readCab(const core::Input& in, const core::WalkFunc& fn);
core::Error writeCab(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// Appends the "cab" record.
void registerCab();

}  // namespace morwend::formats
