// Random names for temporary files and folders, created exclusively, and the clean-up of
// what a killed run left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Same for an item of any kind that make puts at the path it is given (a link, say): a
// make that fails with EEXIST is tried again under another name. Gives the path.
Result<std::string> createTempAs(const std::string& dir, const std::string& pattern,
                                 const std::function<Error(const std::string& path)>& make);
// The same relative to the folder held open as dirfd, whose path is dir (for the lock file
// and messages): the folder is swept through the descriptor, and the item is made in it
// whatever now stands at dir's name. createTempAsAt's make gets the name alone and gives
// it back.
Result<std::unique_ptr<File>> createTempAt(int dirfd, const std::string& dir, const std::string& pattern,
                                           unsigned mode = 0600);
Result<std::string> createTempAsAt(int dirfd, const std::string& dir, const std::string& pattern,
                                   const std::function<Error(const std::string& name)>& make);
// A folder (mode 0700) made so; gives its name.
Result<std::string> createTempDirAt(int dirfd, const std::string& dir, const std::string& pattern);
// What createTemp does before the first item it makes in dir, done now: dir is listed in
// this process's lock file and swept of dead writers' items, once in the process's life.
// An extraction calls it for each folder it meets, so that even a run that only skips
// what it finds clears what a killed run left there.
void sweepBeforeWriting(const std::string& dir);
void sweepBeforeWriting(int dirfd, const std::string& dir);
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
// followed, and nothing at any other name is touched. Originals set aside in a
// ".morwend-aside-*" folder are never removed: each goes back where its name is free, or
// is kept beside what stands there under a visible name (see markAside); the calling
// thread's SweepReport hears of each; without one they are left for a later sweep.
// Sweeping the temporary folder also clears the lock files of dead writers once every
// folder they list has been swept and holds nothing of theirs (a folder that can't be read
// now keeps the lock file for a later sweep). Should no folder serve for this process's lock file,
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

// A record of a user's item moved out of the way into the ".morwend-aside-*" folder
// `dir`, written before it is moved: `index` names the item's place in that folder, `rel`
// its path relative to the folder that holds `dir`. Should the run die, the next sweep
// puts the item back where its name is free, or keeps it beside what stands there now as
// "<stem> (original)<ext>"; what stands at the name is never replaced.
Error markAside(const std::string& dir, size_t index, const std::string& rel);

// A user's item that an extraction replaced and is now putting back: the temporary link
// (".morwend-*.tmp") that keeps it and the name it goes back to, both names in one folder.
struct KeptOriginal {
  std::string kept;
  std::string name;
};
// A record, in the ".morwend-aside-*" folder `dir`, that an extraction stopped as a
// possible decompression bomb is putting back the originals in `kept` (names in the folder
// that holds `dir`). Should the run die before it has put them all back, the next sweep
// takes none of those links for leftovers: it puts each original back where its name is
// free, or keeps it beside what stands there as "<stem> (original)<ext>", and tells the
// calling thread's SweepReport. Nothing at the names is replaced.
Error markStopped(const std::string& dir, const std::vector<KeptOriginal>& kept);

}  // namespace morwend::core
