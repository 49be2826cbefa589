// ARC archives (and PKPAK's compatible ".pak"): stored, packed, squeezed, crunched and
// squashed members read; crunched or stored members written under 8.3 names.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

bool arcMagic(std::span<const uint8_t> d);
core::Error readARC(const core::Input& in, const core::WalkFunc& fn);
core::Error writeARC(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// The display text of a method byte.
std::string arcMethodName(uint8_t method);
// The decoder stack of a method over the packed bytes; src must outlive it.
core::Result<std::unique_ptr<core::Reader>> arcDecoder(uint8_t method, core::Reader& src);
// The 8.3 name of an entry name, unique within used (and added to it).
std::string arcName(std::string_view name, std::set<std::string>& used);
// Runs of three or more equal bytes as byte, 0x90, count; 0x90 itself as 0x90 0x00.
std::vector<uint8_t> rle90Encode(std::span<const uint8_t> b);

// Appends the "arc" record.
void registerArc();

}  // namespace morwend::formats
