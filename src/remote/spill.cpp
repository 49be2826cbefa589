/*
 * Keeps blocks of remote objects on local disk under a byte budget, in one sparse temporary file
 * per object, evicting the least recently used objects first. A SpillRef from spillFor pairs the
 * running Spill with one entry and passes has, read and write through to it. Every Spill method
 * takes mu_, but file reads and writes run outside it on a copied pointer to the entry's file. A
 * block maps to false while its write is in flight and to true once it is whole, so has and read
 * see only whole blocks.
 */
#include "remote/spill.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include "core/tempname.h"
#include "remote/file.h"

namespace morwend::remote {

namespace {

std::mutex currentMu;
std::shared_ptr<Spill> current;

}  // namespace

bool SpillRef::has(int64_t idx) const { return s_ && s_->has(*e_, idx); }

bool SpillRef::read(int64_t idx, std::span<uint8_t> buf) const { return s_ && s_->read(*e_, idx, buf); }

void SpillRef::write(int64_t idx, std::span<const uint8_t> data) const {
  if (s_) s_->write(*e_, idx, data);
}

SpillRef Spill::entry(const ObjectKey& key) {
  std::lock_guard lk(mu_);
  std::shared_ptr<spillEntry> found;
  // Copying the pointer and advancing the iterator before drop lets drop erase this node without
  // the loop standing on a dead iterator or the entry being freed mid-call.
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto e = *it++;
    if (e->key == key) {
      found = e;
    } else if (e->key.address == key.address) {
      drop(*e);
    }
  }
  // Splicing keeps elem valid. A new entry records its own node so that drop and later moves reach
  // it directly.
  if (found) {
    lru_.splice(lru_.begin(), lru_, found->elem);
  } else {
    found = std::make_shared<spillEntry>();
    found->key = key;
    lru_.push_front(found);
    found->elem = lru_.begin();
  }
  return SpillRef(shared_from_this(), found);
}

void Spill::clear() {
  std::lock_guard lk(mu_);
  while (!lru_.empty()) drop(*lru_.back());
}

int64_t Spill::used() {
  std::lock_guard lk(mu_);
  return used_;
}

size_t Spill::objects() {
  std::lock_guard lk(mu_);
  return lru_.size();
}

bool Spill::has(spillEntry& e, int64_t idx) {
  std::lock_guard lk(mu_);
  auto it = e.blocks.find(idx);
  return !e.dropped && it != e.blocks.end() && it->second;
}

bool Spill::read(spillEntry& e, int64_t idx, std::span<uint8_t> buf) {
  std::shared_ptr<core::File> f;
  {
    std::lock_guard lk(mu_);
    if (e.dropped || !e.file) return false;
    // Rounds up: with blocks of B bytes, a buffer of B+1 bytes needs blocks idx and idx+1, each
    // whole.
    const int64_t n = (static_cast<int64_t>(buf.size()) + kBlockSize - 1) / kBlockSize;
    for (int64_t i = idx; i < idx + n; i++) {
      auto it = e.blocks.find(i);
      if (it == e.blocks.end() || !it->second) return false;
    }
    lru_.splice(lru_.begin(), lru_, e.elem);
    f = e.file;
  }
  // Runs unlocked on the copied file pointer, so calls for other objects don't wait on the disk; a
  // short read counts as a miss.
  auto r = f->readAt(buf, idx * kBlockSize);
  return !r.err && r.n == static_cast<int64_t>(buf.size());
}

void Spill::write(spillEntry& e, int64_t idx, std::span<const uint8_t> data) {
  // With blocks of B bytes, 2.5·B bytes at idx 4 become blocks 4, 5 and 6, the last of 0.5·B.
  for (size_t at = 0; at < data.size(); at += static_cast<size_t>(kBlockSize), idx++) {
    auto block = data.subspan(at, std::min(data.size() - at, static_cast<size_t>(kBlockSize)));
    const auto n = static_cast<int64_t>(block.size());
    std::shared_ptr<core::File> f;
    {
      std::lock_guard lk(mu_);
      // A block already held, or being written by another call, is skipped.
      if (e.dropped || e.blocks.contains(idx)) continue;
      if (!e.file) {
        auto made = core::createTemp(dir_, "morwend-spill-*");
        if (!made) return;
        // Gone from the folder at once when dropped; until then, a run that is killed
        // leaves it to the next start's sweep.
        e.file = std::move(*made);
      }
      // Bytes are counted before the write, so a concurrent reserve sees them while the write is
      // in flight.
      if (!reserve(e, n)) return;
      e.blocks[idx] = false;
      e.bytes += n;
      used_ += n;
      f = e.file;
    }
    const bool ok = !f->writeAt(block, idx * kBlockSize).err;
    std::lock_guard lk(mu_);
    // Dropped meanwhile: the dropping already gave its bytes back.
    if (e.dropped) return;
    if (ok) {
      e.blocks[idx] = true;
      continue;
    }
    // A full disk: keep what is there and nothing more of this object.
    e.blocks.erase(idx);
    e.bytes -= n;
    used_ -= n;
    return;
  }
}

bool Spill::reserve(spillEntry& e, int64_t n) {
  // Evicts from the back, the least recently used, never e itself; when e is all that is left,
  // there is no room.
  while (used_ + n > budget_) {
    auto victim = std::find_if(lru_.rbegin(), lru_.rend(), [&](const auto& o) { return o.get() != &e; });
    if (victim == lru_.rend()) return false;
    drop(**victim);
  }
  return true;
}

void Spill::drop(spillEntry& e) {
  if (e.dropped) return;
  e.dropped = true;
  used_ -= e.bytes;
  e.bytes = 0;
  e.blocks.clear();
  if (e.file) {
    // Readers that hold the file finish their reads; the descriptor closes with the last.
    (void)::unlink(e.file->path().c_str());
    e.file.reset();
  }
  // Erasing the node releases the list's reference; SpillRefs still holding the entry see dropped
  // and keep nothing.
  lru_.erase(e.elem);
}

void startSpill(const std::string& dir, int64_t budget) {
  // Never more than a quarter of the folder's free room at start-up: the temporary
  // folder may be memory, or shared with the person's own files.
  if (struct statvfs st {}; ::statvfs(dir.c_str(), &st) == 0) {
    // Divides before multiplying: 1000 free blocks of 4096 bytes give 250 × 4096 = 1,024,000
    // bytes.
    budget = std::min<int64_t>(budget, static_cast<int64_t>(st.f_bavail / 4 * st.f_frsize));
  }
  auto s = std::make_shared<Spill>(dir, budget);
  std::lock_guard lk(currentMu);
  // The old spill's files go before the new one is installed; refs into it then keep nothing.
  if (current) current->clear();
  current = std::move(s);
}

void stopSpill() {
  std::shared_ptr<Spill> s;
  {
    std::lock_guard lk(currentMu);
    // Taken out under the lock and cleared after it, so spillFor calls meanwhile find no spill.
    s = std::move(current);
  }
  if (s) s->clear();
}

SpillRef spillFor(const ObjectKey& key) {
  if (key.size <= 0) return {};
  auto s = currentSpill();
  if (!s) return {};
  return s->entry(key);
}

std::shared_ptr<Spill> currentSpill() {
  std::lock_guard lk(currentMu);
  return current;
}

}  // namespace morwend::remote
