// LHA, LZH and LArc archives (header levels 0 to 3, read; level 2, written), with the
// CRC-16/ARC pieces and the LHA method set that the ARC and Zoo formats share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"
#include "formats/legacy.h"

namespace morwend::formats {

// The 17 known method identifiers ("-lh0-" ... "-lk7-"), in their fixed order.
const std::array<std::string_view, 17>& lhaMethods();
bool isLhaMethod(std::string_view m);

bool lhaMagic(std::span<const uint8_t> head);
core::Error readLHA(const core::Input& in, const core::WalkFunc& fn);
core::Error writeLHA(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

// The decoder of one member's data for its method, reading `src` (which must outlive
// it); null for the stored methods, whose data is `src` itself.
core::Result<std::unique_ptr<core::Reader>> lhaDecoder(std::string_view method, core::Reader& src, int64_t size);

// Appends the "lha" record.
void registerLha();

}  // namespace morwend::formats
