// Random names for temporary files and folders, created exclusively, and the clean-up of
// what a killed run left behind.
#pragma once

#include <cstdint>
#include <functional>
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
// The unique part names its writer: "<writer>-<random>", 16 hex digits that stand for
// the process (`writerId`) and 12 random hex digits. The process holds an advisory lock
// on a lock file named by its writer id for as long as it runs, so any run, in any
// process-id namespace that shares the temporary folder, can tell a dead writer's
// leftovers from a live one's. The lock file lies in "morwend-writers-<uid>" in the
// temporary folder, or, where that is not plainly the user's own (anyone may make it
// first), in a folder of the user's runtime folder, else of the cache folder. Before the
// first temporary item a process makes in a folder other than the temporary folder, that
// folder's dead leftovers are swept (sweepDeadTemps). Only the patterns listed in
// tempname.cpp are ever swept.
Result<std::unique_ptr<File>> createTemp(const std::string& dir, const std::string& pattern, unsigned mode = 0600);
// Same for a folder (mode 0700); gives its path.
Result<std::string> createTempDir(const std::string& dir, const std::string& pattern);
// The system's temporary folder ($TMPDIR, else /tmp).
std::string tempDir();
// The 16 hex digits that stand for this process in its temporary names.
std::string writerId();
// For a process that ends by a signal, where no atexit handler runs: removes its lock
// file, as a normal end does, but only when none of the temporary items it made is left
// (in the temporary folder or in any folder its lock file names). Should one be left, the
// lock file stays, so that a later sweep knows the item for a dead run's and removes it; a
// missing lock file would keep it for ever. Async-signal-safe: it takes no lock and
// allocates nothing. Meant for the very end: an item another task makes meanwhile may be
// missed.
void endWriterBySignal();

// Whether name (a file name, no folder) is a temporary item this program makes: one of
// its own patterns, whole, with a writer tag in place of the star. Gives the writer and
// the pattern.
struct TempOwner {
  std::string writer;   // the writer id
  std::string pattern;  // the pattern the name was made from
};
std::optional<TempOwner> tempOwner(std::string_view name);
// Whether the writer of a temporary item may still run: true unless its lock file is
// there and its lock can be taken. A writer whose lock file is missing (another
// temporary folder, a run of an older version) counts as alive: nothing is removed on a
// guess.
bool tempOwnerAlive(const TempOwner& o);

// Removes from dir the temporary items this program made whose writer has died, and
// only those: a name that isn't wholly ours, an item of another user, or one whose
// writer may still run is left alone. A folder goes with its contents, links are never
// followed. An extraction's set-aside originals are never removed: each goes back where
// its new copy is missing or was not finished, or is kept beside it under a visible
// name, and the member with no older version it was writing is removed or renamed aside
// (see InFlight); the calling thread's SweepReport hears of each; without one they are
// left for a later sweep. Sweeping the temporary folder also clears the lock files of dead
// writers whose items are all gone. Should no folder serve for this process's lock file,
// the first sweep with a SweepReport tells it so, once. Gives how many items it removed.
int sweepDeadTemps(const std::string& dir);

// Receives, on the thread that makes it, what sweeps did that the user must learn of:
// the path concerned and a sentence. The operation that installs one passes them on as
// its own warnings. Nests; the innermost receives.
class SweepReport {
 public:
  using Fn = std::function<void(const std::string& path, const std::string& what)>;
  explicit SweepReport(Fn fn);
  ~SweepReport();
  SweepReport(const SweepReport&) = delete;
  SweepReport& operator=(const SweepReport&) = delete;
  void operator()(const std::string& path, const std::string& what) const { fn_(path, what); }

 private:
  Fn fn_;
  SweepReport* prev_;
};

// An extraction's record of a user's file it moved out of the way of a member, in the
// ".morwend-aside-*" folder `dir`: `index` names the original's place in that folder,
// `rel` the target's path relative to the folder that holds `dir`. markAside is written
// before the original is moved, markMade when the new file is made (from its open
// descriptor: its inode and birth time, so that only that very file is ever replaced by
// the original again), markWhole once the new copy is complete.
Error markAside(const std::string& dir, size_t index, const std::string& rel);
void markMade(const std::string& dir, size_t index, int fd);
void markWhole(const std::string& dir, size_t index);

// The same folder's record of the one member with no older version that the extraction is
// writing at its own name: begin names it (relative, like markAside's) before the file is
// made, made adds the new file's identity from its open descriptor, done empties the record
// once the member is complete or gone. One record file, open for the extraction's life and
// rewritten in place, so a member costs a few writes on it. Should the run die, the next
// sweep removes the file it names when that is the run's very copy, and renames it aside
// as "<name>.unfinished" when that can't be told; it is never left under its own name.
class InFlight {
 public:
  InFlight() = default;
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // Makes the record in dir; false (and the others do nothing) when it can't be made.
  bool open(const std::string& dir);
  void begin(const std::string& rel);
  void made(int fd);
  void done();

 private:
  int fd_ = -1;
  size_t len_ = 0;  // bytes in the record now
};

}  // namespace morwend::core
