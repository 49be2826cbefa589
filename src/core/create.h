// Archive creation: gathering files and folders from disk into source items, writing
// them through a format and its codec layers into a temporary file beside the target
// that replaces the target only when complete (with its recovery record), splitting
// into volumes, and the checks before the sources are deleted.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/filter.h"
#include "core/model.h"

namespace morwend::core {

struct CreateOptions {
  core::Options Options;                        // handed to the format and codec writers
  const core::Chain* Chain = nullptr;           // none: worked out from the target's name
  const core::Filter* Filter = nullptr;         // used by Create when gathering
  int64_t VolumeSize = 0;                       // above 0: split into volumes of this size
  std::vector<std::string>* Volumes = nullptr;  // receives the paths written
  double Recovery = 0;                          // above 0: recovery record of this fraction
  bool Streams = false;                         // extras: also alternate data streams
  bool Security = false;                        // extras: also security descriptors
};

// Walks the sources into items named relative to each source's parent (a source
// ending in a separator gives only its contents), sorted by name within each folder,
// links kept as links, the first source to yield a name winning.
Result<std::vector<SrcEntry>> GatherFiltered(std::span<const std::string> sources, const core::Filter* filter);
inline Result<std::vector<SrcEntry>> Gather(std::span<const std::string> sources) {
  return GatherFiltered(sources, nullptr);
}

// Writes a new archive at target from items (whose Extra may be filled in).
[[nodiscard]] Error CreateFromEntries(const std::string& target, std::span<SrcEntry> items, const CreateOptions& opts);
// GatherFiltered with the options' filter, then CreateFromEntries.
[[nodiscard]] Error Create(const std::string& target, std::span<const std::string> sources, const CreateOptions& opts);

// Reads the archive back: every gathered file must be in it with its size, and every
// file member must decode.
[[nodiscard]] Error VerifyArchive(const std::string& path, std::span<const SrcEntry> items, const Options& opts);

struct DeleteResult {
  int64_t Deleted = 0;
  std::vector<std::string> Kept;  // changed since gathering, or not deletable
};
// Deletes the sources that are unchanged since they were gathered, then the folders
// that are left empty.
DeleteResult DeleteSources(std::span<const SrcEntry> items);

// Folders that hold nothing included drop out.
std::vector<SrcEntry> pruneDirs(std::vector<SrcEntry> items, const core::Filter* filter);

}  // namespace morwend::core
