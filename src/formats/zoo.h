// Zoo 2.x archives: type-1 and type-2 directory entries with stored, LZW and LH
// members read; type-2 entries written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

bool zooMagic(std::span<const uint8_t> d);
core::Error readZoo(const core::Input& in, const core::WalkFunc& fn);
core::Error writeZoo(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// Zoo's own LZW (method 1): 9- to 13-bit codes packed low bit first, 256 clears the
// table, 257 ends the data. src must outlive the reader.
std::unique_ptr<core::Reader> newZooLZW(core::Reader& src);

// Appends the "zoo" record.
void registerZoo();

}  // namespace morwend::formats
