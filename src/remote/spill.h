// The spill: blocks of remote objects already fetched, kept on local disk for the rest
// of the run, so that the next open of the same object reads them from there instead
// of the network. A page lists a remote tar (one whole pass) and then extracts a member
// of it through a new open (another pass): the second pass crosses the network only
// for what the first did not fetch.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "core/file.h"

namespace morwend::remote {

// The disk the spill may take in all, over every object of the run (less when a quarter
// of the folder's free room is less).
inline constexpr int64_t kSpillBudget = int64_t{2} << 30;

// What tells one object's bytes from another's: its address, its size and the server's
// validator (an ETag, else Last-Modified; an SFTP file's modification time). An object
// that changes shows a new size or validator, so its old blocks are never read for it;
// an object whose server gives no validator gets one that names its open, so that its
// spilled blocks serve no later open.
struct ObjectKey {
  std::string address;
  int64_t size = 0;
  std::string validator;
  bool operator==(const ObjectKey&) const = default;
};

class Spill;

// One object's spilled blocks: a sparse file in the spill's folder, made on the first
// block kept, and which blocks it holds.
struct spillEntry {
  ObjectKey key;
  std::shared_ptr<core::File> file;  // readers keep it open while they read
  std::unordered_map<int64_t, bool> blocks;  // block index: true once written whole
  int64_t bytes = 0;                         // of the blocks written or being written
  bool dropped = false;                      // evicted or cleared: keeps nothing more
  std::list<std::shared_ptr<spillEntry>>::iterator elem;
};

// A remote file's way into the spill: empty when the run has none.
class SpillRef {
 public:
  SpillRef() = default;
  SpillRef(std::shared_ptr<Spill> s, std::shared_ptr<spillEntry> e) : s_(std::move(s)), e_(std::move(e)) {}
  explicit operator bool() const { return s_ != nullptr; }
  // Whether the spill holds block idx.
  bool has(int64_t idx) const;
  // Fills buf with the blocks from idx (of kBlockSize, the last of the object shorter)
  // when the spill holds every one of them.
  bool read(int64_t idx, std::span<uint8_t> buf) const;
  // Keeps the blocks from idx, each as far as the budget allows.
  void write(int64_t idx, std::span<const uint8_t> data) const;

 private:
  std::shared_ptr<Spill> s_;
  std::shared_ptr<spillEntry> e_;
};

class Spill : public std::enable_shared_from_this<Spill> {
 public:
  // Files go into dir; at most budget bytes of blocks are kept.
  Spill(std::string dir, int64_t budget) : dir_(std::move(dir)), budget_(budget) {}
  ~Spill() { clear(); }
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;

  // The object's entry, most recently used from now; entries of the same address with
  // another size or validator go, as their object has changed.
  SpillRef entry(const ObjectKey& key);
  // Removes every file; entries still held keep nothing more.
  void clear();

  int64_t used();
  size_t objects();

 private:
  friend class SpillRef;
  bool has(spillEntry& e, int64_t idx);
  bool read(spillEntry& e, int64_t idx, std::span<uint8_t> buf);
  void write(spillEntry& e, int64_t idx, std::span<const uint8_t> data);
  // Under mu_: makes room for n more bytes of e, evicting the least recently used
  // other objects; false when even that is not enough.
  bool reserve(spillEntry& e, int64_t n);
  void drop(spillEntry& e);

  const std::string dir_;
  const int64_t budget_;
  std::mutex mu_;
  std::list<std::shared_ptr<spillEntry>> lru_;  // most recently used first
  int64_t used_ = 0;
};

// The run's spill: the desktop program starts it at start-up (files in the temporary
// folder, so that the next start removes a killed run's) and stops it at shutdown,
// which removes its files. Remote files opened while none runs read only through their
// own cache.
void startSpill(const std::string& dir, int64_t budget = kSpillBudget);
void stopSpill();
// The running spill's entry for an object; empty when no spill runs or the object is
// empty.
SpillRef spillFor(const ObjectKey& key);
// The running spill (tests read its figures).
std::shared_ptr<Spill> currentSpill();

}  // namespace morwend::remote
