// The lzop file format over the LZO1X coder: a streaming reader and a block writer.
#pragma once

#include <memory>

#include "core/io.h"

namespace morwend::lzo {

// Reads and checks the whole header at once; the reader then yields the decoded bytes.
// Closing it does nothing and leaves src open.
core::Result<std::unique_ptr<core::ReadCloser>> newLzopReader(core::Reader& src);

// Writes an lzop stream of 256 KiB blocks into dst. Close finishes the stream (header,
// last block, end marker) and leaves dst open.
std::unique_ptr<core::WriteCloser> newLzopWriter(core::Writer& dst);

}  // namespace morwend::lzo
