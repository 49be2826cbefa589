// Counting the bytes writers read from their source files, for progress that follows the
// sources rather than what a writer makes of them.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/model.h"

namespace morwend::core {

// What a count of the bytes read from source files reports, and its cancel signal.
struct ReadCounter {
  std::function<void(int64_t)> onBytes;            // bytes newly read
  std::function<void()> onFile;                    // a file read through (an empty one at once)
  std::function<void(const std::string&)> onOpen;  // a file opened that isn't read through yet
  std::stop_token cancel;
};
// Gives every file item with an opener one whose reads are counted (one call per read, so
// the sources are never walked twice): a file opened again counts no byte twice, no file
// counts past its size, and each file is counted once. Gives the files' total size.
int64_t countReads(std::vector<SrcEntry>& items, ReadCounter counter);

}  // namespace morwend::core
