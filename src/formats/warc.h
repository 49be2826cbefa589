// WARC (ISO 28500) web archives: resource and response records listed as members,
// read as a stream; written as one warcinfo record and one resource record per file.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

core::Error readWARC(const core::Input& in, const core::WalkFunc& fn);
core::Error writeWARC(core::Writer& dst, std::span<const core::SrcEntry> items, const core::Options& opts);

// A record's target address as a member name: host (with its port) and path.
std::string warcName(std::string_view target);
// "<urn:uuid:...>" with a random version-4 UUID.
std::string warcUUID();
// Bytes outside A-Z, a-z, 0-9 and "-._~/" as %XX: a name as the path of a file: address.
std::string warcEscapePath(std::string_view name);

// Appends the "warc" record.
void registerWarc();

}  // namespace morwend::formats
