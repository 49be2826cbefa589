// ARJ archives: single-volume reading of methods 0 to 4, writing with method 1 or stored.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

core::Error readARJ(const core::Input& in, const core::WalkFunc& fn);
core::Error writeARJ(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& o);

// The method 4 ("fastest") decoder of `size` bytes; src must outlive it.
std::unique_ptr<core::Reader> newArjFastest(core::Reader& src, int64_t size);

// Appends the "arj" record.
void registerArj();

}  // namespace morwend::formats
