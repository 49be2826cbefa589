// Writing the members of an opened archive into a folder without letting the archive
// reach outside it, guarded against decompression bombs and a nearly full disk.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/model.h"
#include "core/opened.h"
#include "platform/fsops.h"

namespace morwend::core {

// The longest symbolic-link target a member carries: a reader that meets a longer one
// lists the member with Link empty and Size the target's length, and extraction refuses
// any link whose target is longer (or missing) with a warning that names it.
inline constexpr int64_t kMaxLinkTarget = 4096;

struct ExtractOptions {
  bool Overwrite = false;
  bool Skip = false;  // wins over Overwrite
  std::function<bool(const std::string& name)> Match;
  // Told before a member is written, so it can't count what was written.
  std::function<void(const Entry&, const std::string& target)> Progress;
  std::function<void(int64_t)> OnBytes;
  std::function<void(const Entry&)> OnSkip;  // a member not written: its target was kept (Skip)
  std::function<void(const Entry&)> OnWritten;  // a file member written whole under its name
  std::stop_token Cancel;
  int64_t BombRatio = 0;  // below 1: 1000
  bool NoBombCheck = false;
  bool Security = false;
  std::function<void(const std::string& name, const Error&)> Warn;
};

// A target that is already there while overwriting is off. Its message names the
// desktop program's options; a program with options of its own says its own.
struct TargetExistsError {
  std::string Path;
  std::string message() const { return Path + " already exists (use --overwrite or --skip)"; }
};

struct ExtractStats {
  int64_t Files = 0;
  int64_t Dirs = 0;
  int64_t Links = 0;
  int64_t Skipped = 0;  // kept an existing target (Skip)
  int64_t Refused = 0;  // left out with a warning: links pointing outside, links the system won't make
  int64_t Bytes = 0;
};

struct ExtractResult {
  ExtractStats Stats;
  Error Err;
};

// The smallest expansion limit ever set.
inline constexpr int64_t bombFloor = int64_t{1} << 30;
inline constexpr int64_t defaultBombRatio = 1000;
// Space that must stay free, and how many bytes of one member pass between checks.
inline constexpr int64_t freeSpaceMargin = int64_t{64} << 20;
inline constexpr int64_t freeSpaceInterval = int64_t{256} << 20;

// Bytes free on the path's volume for the calling user; -1 when that cannot be learnt.
int64_t FreeSpace(const std::string& path);

// Extracts every member into dest (created when missing). The error is the first one
// that stopped the walk; after a BombError all counts are zero and the folder is as
// it was before.
ExtractResult Extract(Opened& archive, const std::string& dest, const ExtractOptions& opts);

// Where the guards get their figures, how a hard link is made (empty: from the source's
// folder to the target's, both held open) and how a bomb stop puts a replaced original
// back (empty: a rename over the archive's copy); tests replace them to reach the limits
// cheaply, to meet a volume that refuses hard links and to end the run at a chosen point
// of a stop.
struct ExtractGuards {
  std::function<int64_t(const std::string&)> FreeSpace = core::FreeSpace;
  int64_t BombFloor = bombFloor;
  std::function<Error(const std::string& source, const std::string& target)> HardLink = nullptr;
  std::function<Error(const std::string& kept, const std::string& target)> PutBack = nullptr;
};
ExtractResult extractGuarded(Opened& archive, const std::string& dest, const ExtractOptions& opts,
                             const ExtractGuards& guards);

// Removes every empty folder below root (not root itself), deepest first.
void removeEmptyDirs(const std::string& root);

}  // namespace morwend::core
