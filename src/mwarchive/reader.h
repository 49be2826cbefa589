// Reading a container: the dispatch on the format version, the walk over one version's
// members in data order, and the block reader behind every member of a walk, which decodes
// blocks on tasks of its own, ahead of a reader moving forward, into a bounded shared cache.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "core/model.h"
#include "mwarchive/index.h"

namespace morwend::mwarchive {

inline const core::Error errTruncatedBlock = core::sentinel("morwend: truncated block");
inline const core::Error errBlockHeader = core::sentinel("morwend: corrupt block header");
inline const core::Error errDataMissing = core::sentinel("morwend: file data missing");
inline const core::Error errFileChecksum = core::sentinel("morwend: file checksum error");
inline const core::Error errUnknownXform =
    core::sentinel("morwend: unknown recompression method (made by a newer Morwend?)");
inline const core::Error errNotMorwend = core::sentinel("morwend: not a Morwend archive");
inline const core::Error errPreRelease = core::sentinel(
    "morwend: this archive was made by a pre-release Morwend (format version 1), which this version can't open");
inline const core::Error errV2Header = core::sentinel("morwend: truncated header");

inline constexpr int64_t defaultCacheCap = int64_t(512) << 20;

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Estimated memory of one decoding task for a codec and the largest block.
int64_t mwDecodeCost(uint8_t codec, int64_t largest);

// The block reader of one walk. Held by shared pointer: every opener of the walk and every
// decoding task keeps it alive, so dropping the last opener mid-decode frees nothing in use.
class mwArchive : public std::enable_shared_from_this<mwArchive> {
 public:
  std::shared_ptr<core::ReaderAt> ra;
  int64_t size = 0;
  std::shared_ptr<const mwCrypt> crypt;
  std::vector<mwBlockRef> blocks;
  std::stop_token cancel;
  // For tests: a decoder in place of decode, the processor count, and a hook told of every
  // start under the lock.
  std::function<core::Result<std::vector<uint8_t>>(int64_t)> decoder;
  int cpus = 0;
  std::function<void(int64_t)> onStart;

  // The decoded bytes of block i; may wait for its decoding.
  core::Result<SharedBytes> block(int64_t i);
  core::Result<std::vector<uint8_t>> decode(int64_t i) const;
  // Block i is read no more by the walk: it leaves the cache, and once no reader holds it its
  // memory decodes a later block, so that a walk through a large archive reuses a few blocks'
  // worth of warm memory instead of faulting in (and clearing) fresh pages for every block.
  // Reading it again afterwards decodes it again.
  void release(int64_t i);
  // The entry whose turn in the walk it is (-1 outside the walk's own calls): a reader of that
  // entry lets go of each block it leaves behind for good, see mwReader.
  std::atomic<int64_t> walkEntry{-1};
  // The index of the block holding stream offset off, or -1.
  int64_t find(int64_t off) const;

  // State as the tests see it.
  int ahead() const;
  int64_t cacheCap() const;
  bool cached(int64_t i) const;
  size_t spareCount() const;  // buffers kept for reuse

 private:
  void planAhead(int64_t i);
  void start(int64_t i);
  void work();

  // Buffers of released blocks, and of the stored bytes read for decoding, waiting for the
  // next decode. Shared with the deleters of the blocks handed out, which may outlive the walk.
  struct rawBuf {  // read over whole, so never cleared
    std::unique_ptr<uint8_t[]> p;
    size_t cap = 0;
  };
  struct spares {
    std::mutex mu;
    size_t keep = 2;
    std::vector<std::vector<uint8_t>> plain;
    std::vector<rawBuf> stored;
    template <class T>
    T take(std::vector<T>& from);
    template <class T>
    void give(std::vector<T>& to, T b);
  };
  std::shared_ptr<spares> spares_ = std::make_shared<spares>();

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int64_t, SharedBytes> cache_;
  std::deque<int64_t> lru_;
  int64_t used_ = 0;
  std::map<int64_t, bool> inflight_;
  // Started blocks waiting for a decoding task, lowest first; the tasks running, each taking
  // the next until none is left, so that a task's memory serves block after block.
  std::set<int64_t> queued_;
  int workers_ = 0;
  std::map<int64_t, core::Error> errs_;
  int64_t lastBlk_ = -2;
  int ahead_ = -1;
  int64_t cacheCap_ = defaultCacheCap;
};

struct rng {
  int64_t off = 0;
  int64_t end = 0;
};

// The blocks whose last reader in the walk is one entry, each with the index of the entry's
// last range that reads it.
struct lastReads {
  int64_t entry = -1;
  std::vector<std::pair<int64_t, size_t>> blocks;
};

// The stored bytes of one member, range by range; one call never crosses a block. While the
// walk is at its entry, moving on from a block the walk reads no more releases that block.
class mwReader final : public core::ReadCloser {
 public:
  mwReader(std::shared_ptr<mwArchive> a, std::deque<rng> rngs, std::shared_ptr<const lastReads> last = {})
      : a_(std::move(a)), rngs_(std::move(rngs)), last_(std::move(last)) {}
  core::IoResult read(std::span<uint8_t> buf) override;
  core::Error close() override { return {}; }

 private:
  void leave(int64_t block, size_t range);

  std::shared_ptr<mwArchive> a_;
  std::deque<rng> rngs_;
  std::shared_ptr<const lastReads> last_;
  size_t range_ = 0;  // index of the front range among the member's ranges
  int64_t at_ = -1;   // the block read last, and the range it was read in
  size_t atRange_ = 0;
};

// Checks size and CRC-32C of what passes through when the inner reader ends.
class crcReader final : public core::ReadCloser {
 public:
  crcReader(std::unique_ptr<core::Reader> r, uint32_t want, int64_t size)
      : r_(std::move(r)), want_(want), size_(size) {}
  core::IoResult read(std::span<uint8_t> buf) override;
  core::Error close() override { return {}; }

 private:
  std::unique_ptr<core::Reader> r_;
  uint32_t crc_ = 0;
  uint32_t want_;
  int64_t n_ = 0;
  int64_t size_;
};

core::Error readMorwend(const core::Input& in, const core::WalkFunc& walk);
core::Error readMorwend3(const core::Input& in, const core::WalkFunc& walk);

}  // namespace morwend::mwarchive
