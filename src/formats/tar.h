// tar archives (ustar, PAX and GNU forms) over the platform's tar reader and writer.
#pragma once

#include <span>

#include "core/model.h"

namespace morwend::formats {

// A tar header at the start of the data: "ustar" at 257, or a checksum that holds.
bool tarMagic(std::span<const uint8_t> head);

core::Error readTar(const core::Input& in, const core::WalkFunc& fn);
core::Error writeTar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);
// A tar stream that begins with a "./" folder and then holds the items (the Debian
// tarballs).
core::Error writeTarRoot(core::Writer& dst, std::span<const core::SrcEntry> items);

// Appends the "tar" record.
void registerTar();

}  // namespace morwend::formats
