// Unix ar archives (System V/GNU and BSD member names), shared by the ar format and
// the Debian packages built on it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// One real member as arWalk finds it; Open reads its data and is valid only during
// the callback that received it.
struct ArMember {
  std::string Name;
  int64_t ModTime = 0;  // Unix seconds
  uint32_t Mode = 0;    // the stored Unix mode word (0644 when it has none)
  int64_t Size = 0;
  core::OpenFunc Open;
};

// Walks an ar stream, calling fn for every member that is not a symbol or name table.
core::Error arWalk(core::Reader& stream, const std::function<core::Error(const ArMember&)>& fn);

core::Error readAr(const core::Input& in, const core::WalkFunc& fn);

// Writes the file items as an ar archive under their last name element; gnu picks
// "name/" member names (and plain "name" otherwise). Names that don't fit the 16-byte
// field go to the long-name table. Folders and links are left out; what is left out
// or stored without its folders is told to the options' Warn.
core::Error writeAr(core::Writer& dst, std::span<const core::SrcEntry> items, bool gnu, const core::Options& opts = {});

// Appends the "ar" and "deb" records, in that order.
void registerAr();

}  // namespace morwend::formats
