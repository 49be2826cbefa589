#include "remote/file.h"

#include <algorithm>
#include <cstring>

namespace morwend::remote {

file::file(std::shared_ptr<fetcher> f, int64_t size, std::string name, SpillRef spill)
    : f_(std::move(f)), spill_(std::move(spill)), size_(size), name_(std::move(name)) {}

core::Error file::Close() { return f_->close(); }

size_t file::cachedBlocks() {
  std::lock_guard lk(mu_);
  return blocks_.size();
}

core::IoResult file::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (off < 0) return {0, core::newError("negative offset")};
  if (off >= size_) return {0, core::ErrEOF};
  int64_t n = 0;
  while (n < static_cast<int64_t>(p.size())) {
    if (off >= size_) return {n, core::ErrEOF};
    blockPtr b = get(off / kBlockSize);
    if (b->err) return {n, b->err};
    size_t at = static_cast<size_t>(off % kBlockSize);
    size_t k = std::min(b->data.size() - at, p.size() - static_cast<size_t>(n));
    std::memcpy(p.data() + n, b->data.data() + at, k);
    off += static_cast<int64_t>(k);
    n += static_cast<int64_t>(k);
  }
  return {n, {}};
}

// Gives the block complete: with its data, or with the error of the run that failed it
// (such a block is no longer in the map).
file::blockPtr file::get(int64_t idx) {
  std::unique_lock lk(mu_);
  if (auto it = blocks_.find(idx); it != blocks_.end()) {
    blockPtr b = it->second;
    lru_.splice(lru_.begin(), lru_, b->elem);
    if (idx == next_) next_ = idx + 1;
    lk.unlock();
    b->done.wait();
    return b;
  }
  ahead_ = idx == next_ ? std::min(ahead_ * 2, kMaxAhead) : 1;
  const int64_t last = (size_ - 1) / kBlockSize;
  // A run comes whole from the spill or whole from the network.
  const bool spilled = spill_.has(idx);
  int64_t n = 1;
  while (n < ahead_ && idx + n <= last && !blocks_.contains(idx + n) && spill_.has(idx + n) == spilled) n++;
  std::vector<blockPtr> run;
  run.reserve(static_cast<size_t>(n));
  for (int64_t i = idx; i < idx + n; i++) {
    auto b = std::make_shared<block>();
    b->idx = i;
    lru_.push_front(b);
    b->elem = lru_.begin();
    blocks_.emplace(i, b);
    run.push_back(std::move(b));
  }
  next_ = idx + 1;
  evict();
  lk.unlock();

  const int64_t start = idx * kBlockSize;
  const int64_t len = std::min((idx + n) * kBlockSize, size_) - start;
  // Left uninitialised: the fetch fills all of it or fails.
  std::shared_ptr<uint8_t[]> buf(new uint8_t[static_cast<size_t>(len)]);
  const std::span<uint8_t> whole(buf.get(), static_cast<size_t>(len));
  // The spill may have dropped the run since: then it is fetched after all.
  const bool local = spilled && spill_.read(idx, whole);
  core::Error err = local ? core::Error() : f_->fetch(start, whole);

  lk.lock();
  for (size_t j = 0; j < run.size(); j++) {
    block& b = *run[j];
    if (err) {
      b.err = err;
      forget(run[j]);
    } else {
      size_t from = j * static_cast<size_t>(kBlockSize);
      size_t to = std::min(from + static_cast<size_t>(kBlockSize), static_cast<size_t>(len));
      b.run = buf;
      b.data = {buf.get() + from, to - from};
    }
    b.completed = true;
    b.fill.set_value();
  }
  lk.unlock();
  // Kept after the waiting readers have their blocks.
  if (!err && !local) spill_.write(idx, whole);
  return run.front();
}

void file::forget(const blockPtr& b) {
  lru_.erase(b->elem);
  blocks_.erase(b->idx);
}

// A block still in flight at the back stops the trimming: its fetch owns it, and the
// next miss trims again.
void file::evict() {
  while (lru_.size() > kMaxBlocks) {
    blockPtr b = lru_.back();
    if (!b->completed) return;
    forget(b);
  }
}

}  // namespace morwend::remote
