// The lzop stream as a codec makes it: reader and writer over the own LZO1X coder.
#pragma once

#include <memory>

#include "core/io.h"
#include "core/model.h"

namespace morwend::codecs {

core::Result<std::unique_ptr<core::ReadCloser>> newLzopReader(core::Reader& src);

// The level is ignored: lzop files are always written with the level-5 header and
// 256 KiB blocks.
core::Result<std::unique_ptr<core::WriteCloser>> newLzopWriter(core::Writer& dst, const core::Options& opts);

}  // namespace morwend::codecs
