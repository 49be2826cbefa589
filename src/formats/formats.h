// The format package's start-up: its shared tables, then every format file's
// records handed to the core's format registry in one fixed order.
#pragma once

#include <span>
#include <string_view>

namespace morwend::formats {

// Builds the shared tables and registers every format. Call once at start-up, after
// the own container's format and the stream codecs, before any archive is opened.
void registerAll();

// Builds the shared tables only (registerAll does it first).
void initTables();

// The identifiers of all archive formats in registry order, as registerAll appends
// them once every format file exists (the own container's "morwend" follows).
std::span<const std::string_view> registryOrder();

}  // namespace morwend::formats
