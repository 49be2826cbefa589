// Debian packages: an ar archive holding a version file and two tarballs, read and
// written as one tree (control files under "DEBIAN/", data files at the root).
#pragma once

#include <span>

#include "core/model.h"

namespace morwend::formats {

core::Error readDeb(const core::Input& in, const core::WalkFunc& fn);
core::Error writeDeb(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// The "deb" record (registered by registerAr, after "ar").
const core::Format& debFormat();

}  // namespace morwend::formats
