// Changing the members of an existing archive: adding, updating, syncing and removing,
// either as a new version appended in place or by unpacking and writing it anew.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/extract.h"
#include "core/filter.h"
#include "core/model.h"
#include "core/opened.h"

namespace morwend::core {

struct EditResult {
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  int64_t Unchanged = 0;
  bool Rewritten = false;             // the archive file was changed
  std::vector<std::string> Warnings;  // what the format dropped or worked around, as it said
};

struct EditOptions {
  core::Options Options;
  std::vector<std::string> RemoveNames;  // slash or backslash separators; a folder takes what lies beneath
  std::vector<std::string> AddPaths;     // a path ending in a separator adds the folder's contents
  std::string Into;                      // folder of the archive receiving the additions; empty = root
  bool Overwrite = false;                // mode add: replace clashing members instead of failing
  int Mode = 0;                          // 0 add, 1 update, 2 sync
  const core::Filter* Filter = nullptr;
  EditResult* Result = nullptr;
  std::function<void(const std::string&)> Phase;          // "Unpacking", "Packing", "Compacting"
  ExtractOptions ExtractOpts;                             // settings of the unpacking on the rewrite road
  std::function<void(std::vector<SrcEntry>&)> OnEntries;  // the sorted list about to be written
};

// What the listing of an archive remembers of one member under its cleaned name.
struct listed {
  EntryType typ = EntryType::File;
  int64_t size = 0;
  Time mod;
  uint32_t mode = 0;
  std::string link;  // a symbolic link's stored target
};

[[nodiscard]] Error Edit(const std::string& path, EditOptions opts);

// None when the opened archive can be rewritten, else why not.
[[nodiscard]] Error Editable(const Opened& a, const std::string& path);

// The options' Warn, also noting each warning in the result.
std::function<void(const Error&)> noteWarnings(const Options& o, EditResult& res);

// The member and the file on disk are both files of one size whose times are set and
// at most 2 seconds apart.
bool sameFile(const listed& l, const SrcEntry& e);

}  // namespace morwend::core
