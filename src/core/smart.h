// Smart extraction: everything goes into a temporary folder inside the destination
// first, then one top-level item is placed as itself and several go into one folder
// named after the archive, with name clashes merged or numbered.
#pragma once

#include <functional>
#include <string>

#include "core/extract.h"

namespace morwend::core {

struct SmartResult {
  std::string Placed;  // the item or folder now holding the contents; empty when nothing was placed
  ExtractStats Stats;
  Error Err;
};

SmartResult ExtractSmart(Opened& archive, const std::string& dest, const std::string& archiveName,
                         const ExtractOptions& opts);

// The first free variant "stem (N)ext" of the path, N from 2 (a folder keeps its dots).
std::string uniqueName(const std::string& path);

// Moves source onto destination, merging folders into folders and replacing anything
// else: a file or link over a file or link in one rename; where the kinds differ, the
// old item is set aside beside it (recorded for the sweep should the run die) and put
// back when the move fails, so neither a failure nor a kill loses it. A folder that holds
// anything is never replaced: that item stays unplaced, the rest is merged, and the
// refusal ("replace PATH: directory not empty") is the result. Items bound for another
// volume (a mount point inside the destination) are copied there beside their names.
Error mergeMove(const std::string& source, const std::string& destination);

// Seams for tests: the extraction's guards and the rename that places items.
struct SmartSeams {
  ExtractGuards Guards;
  std::function<Error(const std::string& from, const std::string& to)> Rename;
};
SmartResult extractSmartWith(Opened& archive, const std::string& dest, const std::string& archiveName,
                             const ExtractOptions& opts, const SmartSeams& seams);

}  // namespace morwend::core
