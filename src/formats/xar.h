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

// The most inflated TOC text the reader holds: a few kilobytes of zlib can claim far more.
inline constexpr int64_t kXarTocLimit = int64_t{1} << 30;

core::Error readXar(const core::Input& in, const core::WalkFunc& fn);
// readXar with another bound on the inflated TOC, so tests can show the bound without
// inflating a gigabyte.
core::Error readXarLimited(const core::Input& in, const core::WalkFunc& fn, int64_t tocLimit);
core::Error writeXar(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// A "name" element's text: Base64 names ("enctype" "base64") decoded and passed through
// decodeName; text that does not decode stays as it is.
std::string xarName(std::string_view text, std::string_view enctype);

// Appends the "xar" record.
void registerXar();

}  // namespace morwend::formats
