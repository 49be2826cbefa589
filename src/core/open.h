// Opening an archive by path or network address: finding its bytes, cutting off a
// recovery record and working out its chain of format and compression layers.
#pragma once

#include <string>
#include <string_view>

#include "core/detect.h"
#include "core/hooks.h"
#include "core/model.h"
#include "core/opened.h"

namespace morwend::core {

// Opens a local file, a split volume set or a network address. A given chain
// replaces all detection. The caller owns the result and must Close it.
Result<Opened> Open(const std::string& path, const core::Chain* chain, const Options& opts);
inline Result<Opened> Open(const std::string& path, const Options& opts = {}) { return Open(path, nullptr, opts); }

// The name of the data inside one compression layer: backup.tgz gives backup.tar,
// notes.txt.gz gives notes.txt, and a name without the codec's extension gets ".out".
std::string stripCodecExt(std::string_view name, const Codec& codec);

}  // namespace morwend::core
