// Restoring recompressed files, apart from the transforming side, so that a program that
// only extracts links the recompressor's restoring half alone.
#include "mwarchive/reader.h"
#include "mwarchive/recompress.h"
#include "recomp/recomp.h"

namespace morwend::mwarchive {

core::Result<std::unique_ptr<core::ReadCloser>> untransform(uint8_t xform, std::unique_ptr<core::Reader> stored,
                                                            int64_t storedLen) {
  if (xform != xformRecords) return core::fail(errUnknownXform);
  if (storedLen > recomp::maxRecordStream) return core::fail(errCorruptRecompressed);
  auto data = core::readAll(*stored, recomp::maxRecordStream);
  if (!data) return core::fail(data.error());
  auto out = recomp::Restore(*data);
  if (!out) return core::fail(out.error());
  return std::make_unique<core::BytesReader>(std::move(*out));
}

}  // namespace morwend::mwarchive
