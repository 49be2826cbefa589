// The writer's one door to recompression: which files are worth reading ahead, and the
// stream stored in place of a file's own bytes. Until the recompressor is built every file
// is stored as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"

namespace morwend::mwarchive {

struct Transformed {
  uint8_t xform = 0;                    // 0 plain, 1 recompressed
  std::unique_ptr<core::Reader> owned;  // the stream to store when it is not the input itself
  core::Reader* r = nullptr;            // the stream to store
};

// The bytes to store for a member read from r (declared size given); r stays the caller's.
core::Result<Transformed> transformFile(const std::string& name, core::Reader& r, int64_t size);
// Whether a file is a candidate for recompression, so worth reading ahead whole.
bool mayRecompress(const core::SrcEntry& e);

}  // namespace morwend::mwarchive
