#include "mwarchive/transform.h"

namespace morwend::mwarchive {

core::Result<Transformed> transformFile(const std::string&, core::Reader& r, int64_t) {
  Transformed t;
  t.r = &r;
  return t;
}

bool mayRecompress(const core::SrcEntry&) { return false; }

}  // namespace morwend::mwarchive
