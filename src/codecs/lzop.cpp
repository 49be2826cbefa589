/*
 * Forwards lzop reading and writing to the lzo library's makers; the writer's options are not
 * passed on.
 */
#include "codecs/lzop.h"

#include "lzo/lzop.h"

namespace morwend::codecs {

core::Result<std::unique_ptr<core::ReadCloser>> newLzopReader(core::Reader& src) { return lzo::newLzopReader(src); }

core::Result<std::unique_ptr<core::WriteCloser>> newLzopWriter(core::Writer& dst, const core::Options&) {
  return lzo::newLzopWriter(dst);
}

}  // namespace morwend::codecs
