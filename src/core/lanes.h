// The worker threads of an extraction that make and place the copies of small members
// while the walk reads on (see docs/core.md).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/folders.h"
#include "core/time.h"

namespace morwend::core {

// A member's new copy is made under a temporary name in its target's folder and renamed
// over the target only once it is whole, so that the name holds the user's item or the
// whole new copy at every moment; a killed run leaves only the temporary file, which a
// sweep removes.
inline constexpr const char* kNewCopy = ".morwend-*.part";
// A replaced item of the user's, kept under a second name until the extraction ends.
inline constexpr const char* kKeptOriginal = ".morwend-*.tmp";

// One small member's copy, given to a worker by the walk and taken back by it.
struct CopyJob {
  uint64_t seq = 0;  // its place in the walk's order
  std::vector<uint8_t> bytes;
  Folder dir;          // the target's folder, held open
  std::string name;    // the target's name in it
  std::string target;  // its path, for messages
  uint32_t perm = 0;
  Time mtime;
  // The policy's word: whether the copy may go over what stands at the target, and
  // whether the user's item found there is kept under a second name (see place()).
  bool replace = false;
  bool ours = false;
  bool mayKeep = false;

  // The answer. placed: the copy stands at the target (kept: the name in dir of the user's
  // item it went over, when it was kept; overUsers: it went over an item of the user's).
  // Else made, when not empty, is the name in dir of a whole copy left beside the target
  // for the walk to place (the target was taken meanwhile, or is a folder, or the
  // extraction stopped before it); else err says why there is no copy (madeNot: its
  // temporary file could not be made); with none of them, the extraction stopped before
  // the copy was begun.
  bool placed = false;
  bool overUsers = false;
  bool madeNot = false;
  std::string made, kept;
  Error err;
  std::atomic<bool> done{false};
};

// Small members are read whole on the walk, and their new copies are made and placed on
// threads of their own while the walk reads on. A folder's copies are kept to one thread
// while it keeps up (see give), so that one folder's creates seldom queue on its lock
// behind another thread's, while several folders are written at once; the walk takes each
// member back, in the order it gave them, to keep its account (placed, replaced, counted)
// and to meet the policy for any copy a worker could not place.
class CopyLanes {
 public:
  explicit CopyLanes(int n);
  ~CopyLanes();
  CopyLanes(const CopyLanes&) = delete;
  CopyLanes& operator=(const CopyLanes&) = delete;

  // Called by the walk only. A folder's members stay on the thread its first one went to
  // while that thread has little waiting; a new folder, or one whose thread falls behind,
  // goes to the thread with the least to do. (Which thread a member goes to matters only
  // for speed: two members at one name are never out at once.)
  void give(CopyJob* j);
  // Waits for the job to be done.
  void wait(CopyJob* j);
  // No copy of a member from seq on is begun or placed any more by the workers: the walk
  // stops there.
  void stopAt(uint64_t seq);

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<CopyJob*> queue;
    std::atomic<int> queued{0};  // given and not yet done
    bool idle = false;
    std::jthread thread;  // last: started once the rest is there
  };

  void work(Lane& l, std::stop_token st);
  void write(CopyJob& j);
  bool writeUnnamed(CopyJob& j);

  static constexpr int kStayQueued = 128;
  const HeldFolder* lastFolder_ = nullptr;  // the walk's: where the last member went
  size_t last_ = 0;
  std::atomic<uint64_t> stopAt_{UINT64_MAX};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  std::atomic<bool> waiting_{false};
  std::atomic<bool> unnamedRefused_{false};
  std::vector<Lane> lanes_;  // last: its threads end before the rest goes
};

}  // namespace morwend::core
