/*
 * Both readers keep a prefix of a source stream in kept_ so that it can be read twice. LookAhead
 * reads ahead and keeps bytes up to its cap until rewind() switches it to replaying them and then
 * to reading the source directly. KeptStart's walk and its Scan both grow kept_ through fill(),
 * each with its own position, and scanned() lets the buffer go once the walk is past it.
 */
#include "formats/lookahead.h"

#include <algorithm>
#include <cstring>

namespace morwend::formats {

core::IoResult LookAhead::read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  if (!replay_) {
    if (err_) return {0, err_};
    if (kept_.size() >= cap_) return {0, ErrLookAheadFull};
    // Trimming the request to the room left keeps kept_ an exact prefix of at most cap_ bytes.
    buf = buf.first(std::min(buf.size(), cap_ - kept_.size()));
    auto r = src_.read(buf);
    kept_.insert(kept_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    // Once recorded, the error ends every later ahead read without touching the source again.
    if (r.err) err_ = r.err;
    return r;
  }
  if (pos_ < kept_.size()) {
    size_t n = std::min(buf.size(), kept_.size() - pos_);
    std::memcpy(buf.data(), kept_.data() + pos_, n);
    pos_ += n;
    if (pos_ == kept_.size()) {
      kept_ = {};
      pos_ = 0;
      // The stream's end or failure came with its last bytes, and comes with them again:
      // a reader that stops at the bytes it needs (a tar's end blocks) still meets it, as
      // it would have without the look-ahead.
      if (err_) return {static_cast<int64_t>(n), err_};
    }
    return {static_cast<int64_t>(n), {}};
  }
  if (err_) return {0, err_};
  return src_.read(buf);
}

void LookAhead::rewind() {
  replay_ = true;
  pos_ = 0;
}

core::IoResult KeptStart::fill(std::span<uint8_t> buf) {
  // Nothing is kept once the buffer is dropped or full, and then the whole of buf goes to the
  // source.
  const bool keep = !dropped_ && kept_.size() < cap_;
  if (keep) buf = buf.first(std::min(buf.size(), cap_ - kept_.size()));
  auto r = src_.read(buf);
  if (keep) kept_.insert(kept_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  if (r.err) err_ = r.err;
  return r;
}

core::IoResult KeptStart::read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  if (pos_ < kept_.size()) {
    // Bytes the scan read ahead of the walk.
    size_t n = std::min(buf.size(), kept_.size() - pos_);
    std::memcpy(buf.data(), kept_.data() + pos_, n);
    pos_ += n;
    if (pos_ == kept_.size()) {
      core::Error err = err_;
      // Before scanned() the scan may still restart from the start, so the bytes stay even though
      // the walk has passed them.
      if (done_) {
        kept_ = {};
        pos_ = 0;
        dropped_ = true;
      }
      if (err) return {static_cast<int64_t>(n), err};
    }
    return {static_cast<int64_t>(n), {}};
  }
  if (err_) return {0, err_};
  auto r = fill(buf);
  // The walk has just read the bytes that fill() appended, so its position moves to their end.
  if (!dropped_) pos_ = kept_.size();
  return r;
}

void KeptStart::scanned() {
  done_ = true;
  if (pos_ >= kept_.size()) {
    kept_ = {};
    pos_ = 0;
    dropped_ = true;
  }
}

core::IoResult KeptStart::Scan::read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  if (pos < k.kept_.size()) {
    size_t n = std::min(buf.size(), k.kept_.size() - pos);
    std::memcpy(buf.data(), k.kept_.data() + pos, n);
    pos += n;
    return {static_cast<int64_t>(n), {}};
  }
  if (k.err_) return {0, k.err_};
  // Once the buffer is dropped or full, the scan cannot go further without losing bytes the walk
  // has not read.
  if (k.dropped_ || k.kept_.size() >= k.cap_) return {0, ErrLookAheadFull};
  auto r = k.fill(buf);
  pos = k.kept_.size();
  return r;
}

}  // namespace morwend::formats
