// The block cache of a journaling ZPAQ walk: decoded blocks shared under one lock,
// background decodes on a few workers, read-ahead in archive order, SHA-1 checks per
// fragment, and the member reader on top.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/bigbuf.h"
#include "core/errors.h"
#include "formats/zpaqarchive.h"
#include "platform/process.h"
#include "zpaq/decompresser.h"
#include "zpaq/error.h"
#include "zpaq/hash.h"

namespace morwend::formats {

namespace {

// What a journaling block's writer answers once the block's fragment data is all out: the
// rest of the segment (its size table) is never needed.
const core::Error errFragmentsOut = core::sentinel("zpaq: fragment data complete");

// How many decoded bytes a journaling block may feed its post-processor: its fragments
// and their size table, with room to spare. A damaged block that goes on without output
// fails here rather than decoding up to the end of the input.
int64_t feedBound(const zpaqBlock& b) { return 2 * b.need + 4 * b.frags + 65536; }

}  // namespace

core::Error engineErr(core::Error e) { return core::same(e, zpaq::errCancelled) ? core::ErrCancelled : e; }

boundedWriter::boundedWriter(std::vector<uint8_t>& v, int64_t bound, core::Error past, int64_t expect)
    : v_(v), bound_(std::min(bound, kMaxBlock)), expect_(std::min(expect, bound_)), past_(std::move(past)) {
  // The block is written once from end to end, so its room is taken in large pages: a
  // fault per 2 MiB, not per 4 KiB.
  if (expect_ > 0) core::reserveHuge(v_, static_cast<size_t>(std::min<int64_t>(expect_, int64_t{1} << 24)));
}

core::IoResult boundedWriter::write(std::span<const uint8_t> buf) {
  const auto have = static_cast<int64_t>(v_.size());
  const int64_t take = std::min(static_cast<int64_t>(buf.size()), bound_ - have);
  const int64_t want = have + take;
  if (want > static_cast<int64_t>(v_.capacity())) {
    int64_t cap = std::max(want, 2 * static_cast<int64_t>(v_.capacity()));
    if (expect_ >= want) cap = std::min(cap, expect_);
    core::reserveHuge(v_, static_cast<size_t>(std::min(cap, bound_)));
  }
  v_.insert(v_.end(), buf.begin(), buf.begin() + take);
  if (take < static_cast<int64_t>(buf.size())) return {take, past_};
  return {take, {}};
}

const zpaqFrag* zpaqArchive::frag(uint64_t n) const {
  auto it = ranges.upper_bound(n);
  if (it == ranges.begin()) return nullptr;
  --it;
  if (n - it->first >= it->second.frags.size()) return nullptr;
  return &it->second.frags[n - it->first];
}

zpaqArchive::Decoded zpaqArchive::decode(int64_t b) {
  Decoded r;
  const zpaqBlock& blk = blocks[b];
  core::SectionReader sec(ra, blk.offset, -1);
  auto d = zpaq::NewDecompresser(sec, blk.offset, stop.get_token());
  auto found = d->FindBlock();
  r.memory = found.memory;
  if (found.err) {
    r.err = engineErr(found.err);
    return r;
  }
  if (!found.found) {
    r.err = core::newError("zpaq: data block not found");
    return r;
  }
  // A journaling block's output ends with its fragments; a streaming one's, or one that
  // claims more, at the block bound.
  const bool bounded = blk.need >= 0 && blk.need <= kMaxBlock;
  boundedWriter out(r.bytes, bounded ? blk.need : kMaxBlock,
                    bounded ? errFragmentsOut : core::newError("zpaq: block data larger than 2 GiB"), blk.need);
  int64_t fed = 0;
  for (;;) {
    if (blk.need >= 0 && static_cast<int64_t>(r.bytes.size()) >= blk.need) break;
    auto seg = d->FindFilename();
    if (seg.err) {
      r.err = engineErr(seg.err);
      return r;
    }
    if (!seg.found) break;
    if (auto c = d->ReadComment(); !c) {
      r.err = engineErr(c.error());
      return r;
    }
    // A journaling block's bytes are checked fragment by fragment below, so only a
    // streaming segment needs its own hash.
    zpaq::Sha1 sha;
    d->SetOutput(&out, blk.need < 0 ? &sha : nullptr);
    if (blk.need < 0) {
      // In portions, so a cancel stops a segment that decodes on towards the block bound.
      for (bool more = true; more;) {
        if (stop.stop_requested()) {
          r.err = core::ErrCancelled;
          return r;
        }
        auto p = d->Decompress(16384);
        if (p.err) {
          r.err = engineErr(p.err);
          return r;
        }
        more = p.more;
      }
      auto sum = d->ReadSegmentEnd();
      if (!sum) {
        r.err = engineErr(sum.error());
        return r;
      }
      if (*sum && **sum != sha.sum()) {
        r.err = core::newError("zpaq: checksum error");
        return r;
      }
      r.ends.push_back(static_cast<int64_t>(r.bytes.size()));
      continue;
    }
    bool more = true;
    while (more && static_cast<int64_t>(r.bytes.size()) < blk.need) {
      if (stop.stop_requested()) {
        r.err = core::ErrCancelled;
        return r;
      }
      auto p = d->Decompress(16384);
      if (core::same(p.err, errFragmentsOut)) break;
      if (p.err) {
        r.err = engineErr(p.err);
        return r;
      }
      more = p.more;
      if (more && (fed += 16384) > feedBound(blk)) {
        r.err = core::newError("zpaq: block data runs past its fragments");
        return r;
      }
    }
    if (static_cast<int64_t>(r.bytes.size()) >= blk.need) break;
    if (auto sum = d->ReadSegmentEnd(); !sum) {
      r.err = engineErr(sum.error());
      return r;
    }
  }
  if (blk.need < 0) return r;
  if (static_cast<int64_t>(r.bytes.size()) < blk.need) {
    r.err = core::newError("zpaq: unexpected end of compressed data");
    return r;
  }
  r.bytes.resize(static_cast<size_t>(blk.need));
  for (int64_t i = 0; i < blk.frags; i++) {
    const uint64_t n = blk.first + static_cast<uint64_t>(i);
    const zpaqFrag* f = frag(n);
    if (f == nullptr || f->block != b) continue;
    if (f->off < 0 || f->size < 0 || f->off + f->size > blk.need ||
        zpaq::sha1Of(std::span(r.bytes).subspan(static_cast<size_t>(f->off), static_cast<size_t>(f->size))) != f->sum) {
      r.err = core::newError(fmt::format("zpaq: fragment {} checksum error", n));
      return r;
    }
  }
  // Room beyond the block (at most the rest of its last large page when the size was
  // claimed right) is handed back only when it is worth a copy of the block.
  if (r.bytes.capacity() - r.bytes.size() > core::kHugePage) r.bytes.shrink_to_fit();
  return r;
}

double zpaqArchive::probeMemory(int64_t b) {
  core::SectionReader sec(ra, blocks[b].offset, -1);
  auto d = zpaq::NewDecompresser(sec, blocks[b].offset, stop.get_token());
  return d->FindBlock().memory;
}

void zpaqArchive::startDecode(int64_t b, bool urgent) {
  if (stop.stop_requested()) {
    errs[b] = core::ErrCancelled;
    return;
  }
  if (ended == 0 && earlyStarts != nullptr) ++*earlyStarts;
  inflight[b] = true;
  if (urgent)
    queue.push_front(b);
  else
    queue.push_back(b);
  if (idle > 0 || tasks.size() >= kWorkers) {
    more.notify_one();
    return;
  }
  try {
    tasks.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    // No room for another task: the ones running take the block in turn, and with none
    // the block fails instead of waiting for ever.
    if (!tasks.empty()) return;
    std::erase(queue, b);
    inflight.erase(b);
    errs[b] = core::newError(std::string("zpaq: can't start a decoding task: ") + e.what());
  }
}

void zpaqArchive::work() {
  std::unique_lock lk(mu);
  for (;;) {
    idle++;
    more.wait(lk, stop.get_token(), [&] { return !queue.empty(); });
    idle--;
    if (stop.stop_requested()) {
      // What no worker took is dropped, as cancelled, for any reader still waiting.
      for (int64_t b : queue) {
        inflight.erase(b);
        errs[b] = core::ErrCancelled;
      }
      queue.clear();
      cv.notify_all();
      return;
    }
    const int64_t b = queue.front();
    queue.pop_front();
    lk.unlock();
    Decoded d;
    try {
      d = decode(b);
    } catch (const std::bad_alloc&) {
      d.err = core::newError("zpaq: out of memory");
    } catch (const std::exception& e) {
      d.err = core::newError(std::string("zpaq: ") + e.what());
    }
    lk.lock();
    maxMem = std::max(maxMem, d.memory);
    ended++;
    inflight.erase(b);
    if (d.err) {
      errs[b] = d.err;
    } else {
      store(b, std::make_shared<const std::vector<uint8_t>>(std::move(d.bytes)),
            std::make_shared<const std::vector<int64_t>>(std::move(d.ends)));
    }
    cv.notify_all();
  }
}

void zpaqArchive::prefetchAfter(int64_t b) {
  auto it = posOf.find(b);
  if (it == posOf.end()) return;
  const int64_t p = it->second;
  const bool sequential = p == lastPos || p == lastPos + 1;
  lastPos = p;
  if (!sequential || stop.stop_requested()) return;
  // The block header names its model's sizes, so the budget is known before any decode
  // ends and the blocks after the first need not wait for it.
  if (maxMem == 0 && !probed) {
    probed = true;
    maxMem = probeMemory(b);
  }
  int64_t d = std::min<int64_t>(static_cast<int64_t>(platform::usableProcessors()) - 1, 3);
  while (d > 0 && static_cast<double>(d + 1) * maxMem > 3221225472.0) d--;
  if (maxMem == 0) d = 0;
  if (readAhead >= 0) d = std::min(d, readAhead);
  for (int64_t q = p + 1; q <= p + d && q < static_cast<int64_t>(order.size()); q++) {
    const int64_t nb = order[static_cast<size_t>(q)];
    if (!cache.contains(nb) && !inflight.contains(nb) && !errs.contains(nb)) startDecode(nb, false);
  }
}

void zpaqArchive::store(int64_t b, zpaqBytes bytes, zpaqEnds ends) {
  const auto n = static_cast<int64_t>(bytes->size());
  while (!lru.empty() && used + n > limit) {
    const int64_t old = lru.front();
    lru.pop_front();
    used -= static_cast<int64_t>(cache[old].first->size());
    cache.erase(old);
  }
  cache[b] = {std::move(bytes), std::move(ends)};
  lru.push_back(b);
  used += n;
}

void zpaqArchive::touch(int64_t b) {
  lru.remove(b);
  lru.push_back(b);
}

zpaqArchive::Got zpaqArchive::block(int64_t b) {
  std::unique_lock lk(mu);
  prefetchAfter(b);
  for (;;) {
    if (auto it = cache.find(b); it != cache.end()) break;
    if (auto it = errs.find(b); it != errs.end()) return {nullptr, nullptr, it->second};
    if (inflight.contains(b)) {
      // Read-ahead not yet taken up goes first now that the walk waits for it.
      if (auto q = std::find(queue.begin(), queue.end(), b); q != queue.end() && q != queue.begin()) {
        queue.erase(q);
        queue.push_front(b);
      }
      if (!cv.wait(lk, cancel, [&] { return !inflight.contains(b); })) return {nullptr, nullptr, core::ErrCancelled};
      continue;
    }
    startDecode(b, true);
  }
  touch(b);
  auto& c = cache[b];
  return {c.first, c.second, {}};
}

core::Error zpaqArchive::fragment(uint64_t n, bool journaling, zpaqBytes& bytes, int64_t& off, int64_t& len) {
  const zpaqFrag* f = n == 0 || n >= fragEnd ? nullptr : frag(n);
  const auto unhashed = [n] {
    return core::newError(fmt::format("zpaq: fragment {} has no hash: its h block is missing or damaged", n));
  };
  if ((f == nullptr || f->size == -2) && n != 0 && n >= lostFrom) return unhashed();
  if (n == 0 || n >= fragEnd) return core::newError(fmt::format("zpaq: bad fragment pointer {}", n));
  if (f == nullptr || f->size == -2) return core::newError(fmt::format("zpaq: fragment {} is missing", n));
  // A streaming segment has no hash in any h block: served to a journaling file, it would
  // hand over whatever bytes took the number (a stray segment of a mixed archive, say)
  // unchecked.
  if (journaling && f->size < 0) return unhashed();
  auto got = block(f->block);
  if (got.err) return got.err;
  bytes = got.bytes;
  if (f->size >= 0) {
    off = f->off;
    len = f->size;
    return {};
  }
  const auto& ends = *got.ends;
  if (f->off >= static_cast<int64_t>(ends.size())) return core::newError("zpaq: missing segment");
  off = f->off == 0 ? 0 : ends[static_cast<size_t>(f->off - 1)];
  len = ends[static_cast<size_t>(f->off)] - off;
  return {};
}

void zpaqArchive::shutdown() {
  stop.request_stop();
  std::vector<std::thread> all;
  {
    std::lock_guard lk(mu);
    all.swap(tasks);
  }
  for (auto& t : all) t.join();
}

core::IoResult zpaqReader::read(std::span<uint8_t> buf) {
  while (left_ == 0) {
    if (next_ >= ptr_.size()) return {0, core::ErrEOF};
    if (auto err = z_->fragment(ptr_[next_], journaling_, cur_, off_, left_)) return {0, err};
    next_++;
  }
  const auto n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
  std::memcpy(buf.data(), cur_->data() + off_, n);
  off_ += static_cast<int64_t>(n);
  left_ -= static_cast<int64_t>(n);
  return {static_cast<int64_t>(n), {}};
}

}  // namespace morwend::formats
