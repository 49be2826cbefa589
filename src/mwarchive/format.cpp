#include "mwarchive/format.h"

#include <algorithm>

#include "core/registry.h"
#include "mwarchive/block.h"
#include "mwarchive/header.h"
#include "mwarchive/index.h"
#include "mwarchive/reader.h"
#include "mwarchive/write.h"

namespace morwend::mwarchive {

const core::Format& morwendFormat() {
  static const core::Format f = [] {
    core::Format w = morwendReadFormat();
    w.Write = writeMorwend;
    w.Append = appendMorwend;
    w.Prune = pruneMorwend;
    return w;
  }();
  return f;
}

void registerAll() { core::RegisterFormat(&morwendFormat()); }

}  // namespace morwend::mwarchive
