// Unix pack (.z): one static Huffman code over the whole file.
#pragma once

#include <memory>

#include "core/io.h"
#include "core/model.h"

namespace morwend::codecs {

// Reads the header and code tree at once; the reader then yields the decoded bytes.
core::Result<std::unique_ptr<core::ReadCloser>> newPackReader(core::Reader& src);

// Holds the whole input in memory; Close builds the code and writes the file (the level
// is ignored), leaving dst open.
core::Result<std::unique_ptr<core::WriteCloser>> newPackWriter(core::Writer& dst, const core::Options& opts);

}  // namespace morwend::codecs
