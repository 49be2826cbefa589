// XAR archives: a zlib-compressed XML table of contents over a heap of separately
// compressed members (macOS flat packages, signed archives, Safari extensions).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// The most inflated TOC text the reader holds, whatever the packed size allows: a few
// kilobytes of zlib can claim far more.
inline constexpr int64_t kXarTocLimit = int64_t{1} << 30;

core::Error readXar(const core::Input& in, const core::WalkFunc& fn);
// The inflated TOC text allowed whatever its packed size: the tree parsed from it costs
// up to about 25 times the text when the TOC is made of tiny elements.
inline constexpr int64_t kXarTocFloor = int64_t{8} << 20;
// readXar with other bounds on the inflated TOC, so tests can show them without
// inflating a gigabyte.
core::Error readXarLimited(const core::Input& in, const core::WalkFunc& fn, int64_t tocLimit,
                           int64_t tocFloor = kXarTocFloor);
core::Error writeXar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// A "name" element's text: Base64 names ("enctype" "base64") decoded and passed through
// decodeName; text that does not decode stays as it is.
std::string xarName(std::string_view text, std::string_view enctype);

// Appends the "xar" record.
void registerXar();

}  // namespace morwend::formats
