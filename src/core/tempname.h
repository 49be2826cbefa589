// Random names for temporary files and folders, created exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/file.h"

namespace morwend::core {

// Hex text from the system's random source (2 characters a byte).
std::string randomHex(size_t bytes);
// Fills buf from the system's random source.
void randomBytes(void* buf, size_t n);

// Creates a new file in dir whose name is pattern with its last '*' replaced by a
// unique part (appended when there is none), retrying on a clash. The mode is given
// before the process's umask; a file that becomes a user's document asks for 0666.
//
// The unique part names its writer: "<pid>-<start>-<random>", the process id, the
// process's start time in clock ticks since boot, and 12 random hex digits. So the
// program can tell its own leftovers, and whether the process that made them is still
// running, when a run was killed before it could remove them. Before the first
// temporary item a process makes in a folder other than the temporary folder, that
// folder's dead leftovers are removed (sweepDeadTemps).
Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode = 0600);
// Same for a folder (mode 0700); gives its path.
Result<std::string> createTempDir(const std::string& dir, const std::string& pattern);
// The system's temporary folder ($TMPDIR, else /tmp).
std::string tempDir();

// Whether name (a file name, no folder) is a temporary item this program made: it
// starts with "morwend-" or ".morwend-" and holds a writer tag. Gives the writer's
// process id and start time.
struct TempOwner {
  int64_t pid = 0;
  uint64_t start = 0;
};
std::optional<TempOwner> tempOwner(std::string_view name);
// Whether the process that made a temporary item is still running.
bool tempOwnerAlive(const TempOwner& o);
// Removes from dir the temporary items this program made whose writer has died, and
// only those: a name that isn't ours, an item of another user, or one whose writer
// still runs is left alone. A folder goes with its contents, links are never followed.
// Gives how many items it removed.
int sweepDeadTemps(const std::string& dir);

}  // namespace morwend::core
