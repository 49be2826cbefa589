// The container's Format record. registerAll() appends it to the core's registry; the programs
// call it first, before the codecs and the other formats.
#pragma once

#include "core/model.h"

namespace morwend::mwarchive {

bool isMorwend(std::span<const uint8_t> leading);
// The whole record, and the one without Write, Append and Prune.
const core::Format& morwendFormat();
const core::Format& morwendReadFormat();
void registerAll();
// Registers the reading record (for programs that only extract).
void registerReader();

}  // namespace morwend::mwarchive
