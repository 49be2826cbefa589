// The state of one opened journaling ZPAQ archive during one walk: the tables the
// scan builds and the block cache its member readers share with the decode tasks.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

// The engine reports its own cancellation value; callers test for the core's.
core::Error engineErr(core::Error e);

// No ZPAQ block holds more than 2^31 bytes, so neither may a decode's output.
inline constexpr int64_t kMaxBlock = int64_t{1} << 31;

// Collects decoded bytes up to a bound. A write past it keeps what fits and fails with
// the error given, which the engine hands back unchanged: the decode stops there, even
// in the middle of a post-processor's run that would never end. The buffer grows from
// real output, doubling up to the size expected, so a hostile size costs nothing until
// the data is really there.
class boundedWriter final : public core::Writer {
 public:
  boundedWriter(std::vector<uint8_t>& v, int64_t bound, core::Error past, int64_t expect = -1);
  core::IoResult write(std::span<const uint8_t> buf) override;

 private:
  std::vector<uint8_t>& v_;
  int64_t bound_, expect_;
  core::Error past_;
};

struct zpaqFrag {
  int64_t size = -2;  // -1 streaming segment, -2 never defined
  std::array<uint8_t, 20> sum{};
  int64_t block = 0;
  int64_t off = 0;  // within the decoded block, or the segment number when streaming
};

// The fragments one h block (or one streaming segment) defines, numbered from first.
// Kept per range so the table follows the data, not the numbers a hostile h block names.
struct zpaqRange {
  uint64_t first = 0;
  std::vector<zpaqFrag> frags;
};

struct zpaqBlock {
  int64_t offset = 0;
  int64_t need = 0;  // -1 streaming
  uint64_t first = 0;
  int64_t frags = 0;
  int64_t segs = 0;
};

struct zpaqFile {
  std::string name;
  int64_t date = 0;
  std::string attr;
  std::vector<uint32_t> ptr;
  // Listed by an i block: its fragments must be ones an h block defined, with their
  // hashes, never streaming segments that happen to carry the same numbers.
  bool journaling = false;
};

// Decoded block bytes, shared so a reader keeps them after the cache drops them.
using zpaqBytes = std::shared_ptr<const std::vector<uint8_t>>;
using zpaqEnds = std::shared_ptr<const std::vector<int64_t>>;

struct zpaqArchive {
  std::shared_ptr<core::ReaderAt> ra;
  int64_t size = 0;
  std::map<uint64_t, zpaqRange> ranges;  // by first fragment number
  uint64_t fragEnd = 1;                  // one past the highest defined number
  // The lowest first number of an h block that couldn't be read: the fragments from it on
  // that no other h block defines lost their sizes and hashes with it.
  uint64_t lostFrom = UINT64_MAX;
  std::vector<zpaqBlock> blocks;
  std::map<std::string, zpaqFile> files;
  int64_t dataOff = 0;

  std::vector<int64_t> order;
  std::unordered_map<int64_t, int64_t> posOf;
  int64_t limit = 805306368;
  int64_t readAhead = -1;      // a fixed depth, or negative for the processors' and memory's
  int* earlyStarts = nullptr;  // counts decodes started before any decode has ended

  // The fragment with number n, or null when no range defines it.
  const zpaqFrag* frag(uint64_t n) const;

  // Block cache (zpaqcache.cpp).
  struct Got {
    zpaqBytes bytes;
    zpaqEnds ends;
    core::Error err;
  };
  Got block(int64_t b);
  // Fragment n's bytes; a journaling file's (hashed) fragment is never a streaming one.
  core::Error fragment(uint64_t n, bool journaling, zpaqBytes& bytes, int64_t& off, int64_t& len);
  // Stops the read-ahead and waits for every decode task.
  void shutdown();
  ~zpaqArchive() { shutdown(); }

  std::stop_token cancel;  // the caller's
  std::stop_source stop;   // fires on the caller's cancel and when the walk ends
  std::optional<std::stop_callback<std::function<void()>>> relay;

 private:
  struct Decoded {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> ends;
    core::Error err;
    double memory = 0;
  };
  Decoded decode(int64_t b);
  // The model memory the block's header asks for; 0 when the header cannot be read
  // (its decode will report why).
  double probeMemory(int64_t b);
  // Queues the block's decode, ahead of the queue when the walk waits for it, and wakes
  // or starts a worker.
  void startDecode(int64_t b, bool urgent);
  void work();
  void prefetchAfter(int64_t b);
  void store(int64_t b, zpaqBytes bytes, zpaqEnds ends);
  void touch(int64_t b);

  std::mutex mu;
  std::condition_variable_any cv;    // fired whenever a decode ends
  std::condition_variable_any more;  // fired when a decode is queued
  std::map<int64_t, std::pair<zpaqBytes, zpaqEnds>> cache;
  std::list<int64_t> lru;
  int64_t used = 0;
  std::map<int64_t, bool> inflight;
  std::map<int64_t, core::Error> errs;
  int64_t lastPos = -1;  // so the walk's first block starts a sequential run
  double maxMem = 0;
  bool probed = false;
  int64_t ended = 0;  // decodes finished
  // Decodes run on at most kWorkers tasks, started as the queue needs them and kept
  // until the walk ends: the tasks, like the memory, don't grow with the blocks.
  static constexpr size_t kWorkers = 4;
  std::deque<int64_t> queue;  // blocks in flight that no worker has taken yet
  size_t idle = 0;            // workers waiting for the queue
  std::vector<std::thread> tasks;
};

// Reads a member's fragments in turn.
class zpaqReader final : public core::ReadCloser {
 public:
  zpaqReader(std::shared_ptr<zpaqArchive> z, std::vector<uint32_t> ptr, bool journaling)
      : z_(std::move(z)), ptr_(std::move(ptr)), journaling_(journaling) {}
  core::IoResult read(std::span<uint8_t> buf) override;
  core::Error close() override { return {}; }

 private:
  std::shared_ptr<zpaqArchive> z_;
  std::vector<uint32_t> ptr_;
  bool journaling_;
  size_t next_ = 0;
  zpaqBytes cur_;
  int64_t off_ = 0, left_ = 0;
};

}  // namespace morwend::formats
