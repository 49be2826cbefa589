// A fuller tar stand-in for extraction tests: it walks ustar, GNU and pax headers and
// yields each member's type, mode, time, size and link target, as GNU tar and
// python's tarfile write them. Not registered; tests hand it to Open as the chain.
#pragma once

#include <memory>
#include <vector>

#include "core/model.h"

namespace morwend::testsupport {

const core::Format& linkTarFormat();  // "tar"

// A format whose reader yields the given entries (their Open as set) and nothing else.
std::unique_ptr<core::Format> entriesFormat(std::vector<core::Entry> entries);

}  // namespace morwend::testsupport
