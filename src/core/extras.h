// Windows file extras (alternate data streams, the security descriptor, attribute
// bits): read from a file or folder into an Extra, and written back onto one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "platform/fileextras.h"

namespace morwend::core {

// The attribute bits that survive: read-only, hidden, system, archive, not indexed.
inline constexpr uint32_t attrMask = 0x2027;
// Larger streams are not listed, and reading one stops after this many bytes.
inline constexpr int64_t streamSizeLimit = 16 << 20;

struct StreamList {
  std::vector<std::string> Names;
  Error Err;  // with the names collected before it
};
// The named alternate data streams of the path that are at most 16 MiB.
StreamList listStreams(const std::string& path, platform::FileExtrasApi& api = platform::fileExtras());

struct ReadExtraResult {
  std::shared_ptr<const core::Extra> Extra;  // none when nothing worth keeping was found
  Error Err;
};
ReadExtraResult readExtra(const std::string& path, bool streams, bool security,
                          platform::FileExtrasApi& api = platform::fileExtras());

// Writes the streams and, when asked, the security descriptor; every part is tried
// and the first failure is reported.
Error applyExtra(const std::string& path, const core::Extra* extra, bool security,
                 platform::FileExtrasApi& api = platform::fileExtras());

// Sets the kept attribute bits; the last thing applied to an item.
Error applyAttrs(const std::string& path, const core::Extra* extra,
                 platform::FileExtrasApi& api = platform::fileExtras());

}  // namespace morwend::core
