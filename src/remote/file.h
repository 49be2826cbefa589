// The block cache behind a remote file: 256 KiB blocks, fetched in runs that grow
// while the reader is sequential, at most 384 completed blocks kept. A miss reads the
// run from the run's spill when it holds it, and a fetched run is kept there.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "remote/remote.h"
#include "remote/spill.h"

namespace morwend::remote {

inline constexpr int64_t kBlockSize = 256 * 1024;
inline constexpr int64_t kMaxAhead = 32;
inline constexpr size_t kMaxBlocks = 384;

class file final : public core::RemoteFile {
 public:
  file(std::shared_ptr<fetcher> f, int64_t size, std::string name, SpillRef spill = {});
  core::Error Close() override;
  std::string Name() const override { return name_; }
  core::IoResult ReadAt(std::span<uint8_t> p, int64_t off) override;
  int64_t Size() const override { return size_; }

  // Blocks cached or in flight (for tests of the bound).
  size_t cachedBlocks();

 private:
  struct block {
    int64_t idx = 0;
    // A slice of the run's buffer, which every block of the run shares.
    std::shared_ptr<const uint8_t[]> run;
    std::span<const uint8_t> data;
    core::Error err;
    bool completed = false;  // under mu_, set when done is fulfilled
    std::promise<void> fill;
    std::shared_future<void> done = fill.get_future().share();
    std::list<std::shared_ptr<block>>::iterator elem;
  };
  using blockPtr = std::shared_ptr<block>;

  blockPtr get(int64_t idx);
  void evict();
  void forget(const blockPtr& b);

  std::shared_ptr<fetcher> f_;
  const SpillRef spill_;
  const int64_t size_;
  const std::string name_;
  std::mutex mu_;
  std::unordered_map<int64_t, blockPtr> blocks_;
  std::list<blockPtr> lru_;
  int64_t next_ = 0;
  int64_t ahead_ = 1;
};

}  // namespace morwend::remote
