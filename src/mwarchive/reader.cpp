/*
 * Reads Morwend archives for a walk, in either the legacy layout (one index behind a footer) or
 * the session layout, and hands each entry to the walker with an opener. The openers share one
 * mwArchive, which decodes blocks on detached worker threads into a cache bounded by bytes and
 * evicted oldest first, and reads ahead when access is sequential. Decoded and stored buffers
 * return to a pool of spares when their last holder lets them go. For the session layout, the walk
 * also works out the last entry to read each block, so a block can be released as soon as the walk
 * has passed it.
 */
#include "mwarchive/reader.h"
#include "mwarchive/recompress.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "core/bigbuf.h"
#include "core/errors.h"
#include "core/scope.h"
#include "keys/crypto.h"
#include "mwarchive/block.h"
#include "mwarchive/bytereader.h"
#include "mwarchive/v2.h"
#include "mwf/mwf.h"
#include "platform/process.h"
#include "recovery/crc32c.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

namespace {

// Sizes here are in bytes: budget is the 4 GiB of estimated decode memory that read-ahead workers
// may use at once.
constexpr int64_t MiB = 1 << 20;
constexpr int64_t budget = int64_t(4) << 30;

// Clamps only from above; callers pass non-negative sums and products that are built in 128 bits
// so they cannot wrap.
int64_t saturate(__int128 v) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  return v > top ? top : static_cast<int64_t>(v);
}

// A block's first byte is its codec; a short read yields 0, which gets the default cost and label.
uint8_t codecAt(core::ReaderAt& ra, int64_t pos) {
  uint8_t b = 0;
  auto r = ra.readAt(std::span(&b, 1), pos);
  return r.n == 1 ? b : 0;
}

}  // namespace

// Estimated memory for decoding one block of m plain bytes with the codec. For example, m = 8 MiB
// with a normal codec gives 2·8 + 101 = 117 MiB; an ultra codec adds 601 MiB instead of 301 MiB
// once m exceeds 24 MiB.
int64_t mwDecodeCost(uint8_t codec, int64_t m) {
  __int128 two = __int128(2) * m;
  switch (codec) {
    case codecMwc1Normal:
    case codecMwcNormal: return saturate(two + 101 * MiB);
    case codecMwc1Ultra:
    case codecMwcUltra: return saturate(two + (m > 24 * MiB ? 601 : 301) * MiB);
    case codecMwm: return saturate(__int128(11) * m + 21 * MiB);
    default: return saturate(two + MiB);
  }
}

// ---- block reader ----

int64_t mwArchive::find(int64_t off) const {
  // Blocks are ordered by start, so this picks the first block ending past off; -1 means off lies
  // at or beyond the end of the last block.
  auto it = std::upper_bound(blocks.begin(), blocks.end(), off,
                             [](int64_t o, const mwBlockRef& b) { return o < b.start + b.usize; });
  return it == blocks.end() ? -1 : static_cast<int64_t>(it - blocks.begin());
}

int mwArchive::ahead() const {
  std::lock_guard lk(mu_);
  return ahead_;
}

int64_t mwArchive::cacheCap() const {
  std::lock_guard lk(mu_);
  return cacheCap_;
}

bool mwArchive::cached(int64_t i) const {
  std::lock_guard lk(mu_);
  return cache_.contains(i);
}

size_t mwArchive::spareCount() const {
  std::lock_guard lk(spares_->mu);
  return spares_->plain.size() + spares_->stored.size();
}

// Gives a default T (no capacity) when the pool is empty, so callers must check the size before
// use.
template <class T>
T mwArchive::spares::take(std::vector<T>& from) {
  std::lock_guard lk(mu);
  if (from.empty()) return {};
  T b = std::move(from.back());
  from.pop_back();
  return b;
}

template <class T>
void mwArchive::spares::give(std::vector<T>& to, T b) {
  std::lock_guard lk(mu);
  // Buffers past keep are dropped, so the pool holds at most keep of each kind.
  if (to.size() < keep) to.push_back(std::move(b));
}

void mwArchive::release(int64_t i) {
  // Being declared before the lock guard, gone is destroyed after the lock is released.
  SharedBytes gone;  // let go outside the lock: the last holder's deleter takes the spares' lock
  std::lock_guard lk(mu_);
  auto it = cache_.find(i);
  if (it == cache_.end()) return;
  gone = std::move(it->second);
  cache_.erase(it);
  // An index in cache_ is always in lru_ too, so the find here lands on an element.
  lru_.erase(std::find(lru_.begin(), lru_.end(), i));
  used_ -= static_cast<int64_t>(gone->size());
}

// Sizes read-ahead from the largest block in the archive and the codec of block i. Example: m = 64
// MiB, ultra codec, cost = 128 + 601 = 729 MiB, and 4096 / 729 = 5 workers on eight CPUs. That
// gives ahead_ = 4, a cache of at least 64·6 = 384 MiB, and 6 spares kept. Called with mu_ held.
void mwArchive::planAhead(int64_t i) {
  int64_t m = 0;
  for (const auto& b : blocks) m = std::max(m, b.usize);
  uint8_t codec = ra ? codecAt(*ra, blocks[static_cast<size_t>(i)].pos) : 0;
  int64_t cost = std::max<int64_t>(mwDecodeCost(codec, m), 1);
  int64_t n = std::max<int64_t>(std::min<int64_t>(cpus > 0 ? cpus : platform::usableProcessors(), budget / cost), 1);
  ahead_ = static_cast<int>(n - 1);
  cacheCap_ = std::max(defaultCacheCap, saturate(__int128(m) * (n + 1)));
  std::lock_guard lk(spares_->mu);
  spares_->keep = static_cast<size_t>(n) + 1;
}

void mwArchive::start(int64_t i) {
  // Runs under mu_. A cached, in-flight or failed block is never queued twice; a failure stays
  // recorded, so later requests get the same error.
  if (cache_.contains(i) || inflight_.contains(i) || errs_.contains(i)) return;
  inflight_[i] = true;
  if (onStart) onStart(i);
  queued_.insert(i);
  // With no plan yet (ahead_ == -1), the worker count is bounded by the CPUs.
  const int most = ahead_ >= 0 ? ahead_ + 1 : (cpus > 0 ? cpus : platform::usableProcessors());
  if (workers_ >= most) return;  // a running task takes it next
  workers_++;
  try {
    // The thread holds a shared_ptr, which keeps the archive alive until the worker ends, even
    // after its readers are gone.
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } catch (const std::system_error& e) {
    workers_--;
    // If other workers remain, they take the queue. Otherwise every queued block fails with the
    // thread error, so no waiter blocks forever.
    if (workers_ > 0) return;
    for (int64_t q : queued_) {
      inflight_.erase(q);
      errs_[q] = core::newError(fmt::format("morwend: block {}: {}", q, e.what()));
    }
    queued_.clear();
  }
}

// Each worker takes blocks until the queue is empty. Decoding runs without the lock, and the cache
// is updated with it.
void mwArchive::work() {
  std::unique_lock lk(mu_);
  while (!queued_.empty()) {
    const int64_t i = *queued_.begin();
    queued_.erase(queued_.begin());
    lk.unlock();
    auto r = decoder ? decoder(i) : decode(i);
    // The block's buffer goes back to the spares when its last holder lets it go.
    SharedBytes b;
    if (r)
      b = SharedBytes(new std::vector<uint8_t>(std::move(*r)),
                      [sp = std::weak_ptr<spares>(spares_)](const std::vector<uint8_t>* v) {
                        std::unique_ptr<std::vector<uint8_t>> own(const_cast<std::vector<uint8_t>*>(v));
                        // The weak pointer lets the buffer be freed normally when the pool is
                        // already gone; a buffer with no capacity is not worth keeping.
                        if (auto p = sp.lock(); p && own->capacity()) p->give(p->plain, std::move(*own));
                      });
    std::vector<SharedBytes> evicted;  // let go outside the lock
    lk.lock();
    inflight_.erase(i);
    if (!r) {
      errs_[i] = r.error();
    } else {
      const auto len = static_cast<int64_t>(b->size());
      // The cache drops only its own share: a reader holding an evicted block keeps it.
      while (!cache_.empty() && used_ + len > cacheCap_) {
        int64_t old = lru_.front();
        lru_.pop_front();
        used_ -= static_cast<int64_t>(cache_[old]->size());
        evicted.push_back(std::move(cache_[old]));
        cache_.erase(old);
      }
      cache_[i] = std::move(b);
      lru_.push_back(i);
      used_ += len;
    }
    // Wakes every reader waiting in block(); each one rechecks its own index.
    cv_.notify_all();
    if (!evicted.empty()) {
      lk.unlock();
      evicted.clear();
      lk.lock();
    }
  }
  // Decremented under the lock, so start() sees an accurate count when deciding whether to spawn a
  // worker.
  workers_--;
}

Result<SharedBytes> mwArchive::block(int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(blocks.size())) return fail(errDataMissing);
  std::unique_lock lk(mu_);
  // Only a repeat of the last block or the next block counts as sequential and starts read-ahead.
  // Random access decodes just the requested block. The first sequential request fixes the plan.
  if (i == lastBlk_ + 1 || i == lastBlk_) {
    if (ahead_ == -1) planAhead(i);
    for (int64_t j = i + 1; j <= i + ahead_ && j < static_cast<int64_t>(blocks.size()); j++) start(j);
  }
  lastBlk_ = i;
  for (;;) {
    if (auto it = cache_.find(i); it != cache_.end()) return it->second;
    if (auto it = errs_.find(i); it != errs_.end()) return fail(it->second);
    if (inflight_.contains(i)) {
      // Waits for the decode to finish or for cancellation; the loop then finds the result in the
      // cache or the errors.
      if (!cv_.wait(lk, cancel, [&] { return !inflight_.contains(i); })) return fail(core::ErrCancelled);
      continue;
    }
    // Block evicted since, or never started: queue it and loop, which then waits on it as in
    // flight.
    start(i);
  }
}

Result<std::vector<uint8_t>> mwArchive::decode(int64_t i) const {
  const mwBlockRef& ref = blocks[static_cast<size_t>(i)];
  std::array<uint8_t, maxBlockHead> hb{};
  auto hr = ra->readAt(hb, ref.pos);
  // Fewer than 7 bytes cannot hold a block head.
  if (hr.n < 7) return fail(errTruncatedBlock);
  auto head = parseBlockHead(std::span(hb).first(static_cast<size_t>(hr.n)));
  // The head must agree with the block table's plain size, and it cannot claim more stored bytes
  // than the whole archive holds.
  if (!head || head->head.plainSize != static_cast<uint64_t>(ref.usize) ||
      head->head.storedSize > static_cast<uint64_t>(std::max<int64_t>(size, 0)))
    return fail(errBlockHeader);
  int64_t at;
  // The stored bytes start right after the head; a position that overflows marks the head as bad.
  if (__builtin_add_overflow(ref.pos, static_cast<int64_t>(head->length), &at)) return fail(errBlockHeader);
  // Not cleared first: every byte is read into it, and clearing a block's worth of fresh
  // memory costs as much as reading it.
  const auto n = static_cast<size_t>(head->head.storedSize);
  rawBuf raw = spares_->take(spares_->stored);
  // With room to spare, so that one buffer serves the blocks after it, which compress a
  // little better or worse.
  if (raw.cap < n) {
    // For example, a 10 MiB block gets 10 + 1.25 + 1 MiB, rounded up by hugeSize.
    const size_t cap = core::hugeSize(n + n / 8 + (size_t(1) << 20));
    raw = {std::make_unique_for_overwrite<uint8_t[]>(cap), cap};
    core::adviseHuge(raw.p.get(), cap);
  }
  // Returns the stored buffer to the pool on every return path, errors included.
  core::ScopeGuard keepRaw([&] { spares_->give(spares_->stored, std::move(raw)); });
  std::span<uint8_t> into(raw.p.get(), n);
  std::span<const uint8_t> stored = into;
  if (auto r = core::readFullAt(*ra, into, at); r.err) return fail(core::wrap(r.err, "morwend: truncated block"));
  std::vector<uint8_t> opened;
  if (crypt) {
    // The nonce is derived from the block's index, so a block moved to another slot fails
    // authentication.
    auto o = crypt->open(blockNonce(static_cast<uint64_t>(i)), stored);
    if (!o) return fail(core::newError(fmt::format("morwend: block {} failed authentication", i)));
    opened = std::move(*o);
    stored = opened;
  }
  auto plain = mwDecompress(head->head.codec, stored, ref.usize, cancel, spares_->take(spares_->plain));
  if (!plain) return fail(core::wrap(plain.error(), fmt::format("morwend: block {}", i)));
  // Both the length and the CRC-32C from the head must match before the block is cached.
  if (plain->size() != static_cast<uint64_t>(ref.usize) || recovery::crc32c(*plain) != head->head.crc)
    return fail(core::newError(fmt::format("morwend: block {} checksum error", i)));
  return plain;
}

// ---- member readers ----

void mwReader::leave(int64_t block, size_t range) {
  // Releases only while the walk is still on the entry that lastReads describes, and only for the
  // block and range that are that entry's last read of it. A reader opened later keeps the block
  // cached.
  if (!last_ || a_->walkEntry.load(std::memory_order_relaxed) != last_->entry) return;
  for (const auto& [b, r] : last_->blocks)
    if (b == block && r == range) a_->release(block);
}

// Each call copies from a single block at most, so it may return fewer bytes than buf holds;
// range_ counts the ranges used up, which matches lastReads' range indices.
core::IoResult mwReader::read(std::span<uint8_t> buf) {
  while (!rngs_.empty()) {
    rng& r = rngs_.front();
    if (r.off >= r.end) {
      rngs_.pop_front();
      range_++;
      continue;
    }
    // An empty buf gets zero bytes with no error, while data remains.
    if (buf.empty()) return {};
    int64_t bi = a_->find(r.off);
    if (bi < 0) return {0, errDataMissing};
    // Moving on from a block the walk reads no more lets it go. The member's final block is
    // let go by the walk after the member's turn, so a member read twice in its turn (a look
    // at its head, then the whole) decodes it once; only a second whole read of a member of
    // several blocks decodes its earlier blocks again.
    if (bi != at_ && at_ >= 0) leave(at_, atRange_);
    at_ = bi;
    atRange_ = range_;
    auto b = a_->block(bi);
    if (!b) return {0, b.error()};
    const mwBlockRef& ref = a_->blocks[static_cast<size_t>(bi)];
    // The offset within the decoded block. The copy is bounded by the buffer, the rest of the
    // range, the block's table size and its decoded size.
    int64_t in = r.off - ref.start;
    int64_t n = std::min(
        {static_cast<int64_t>(buf.size()), r.end - r.off, ref.usize - in, static_cast<int64_t>((*b)->size()) - in});
    if (n <= 0) return {0, errDataMissing};
    std::copy_n((*b)->begin() + in, n, buf.begin());
    r.off += n;
    return {n, {}};
  }
  return {0, core::ErrEOF};
}

core::IoResult crcReader::read(std::span<uint8_t> buf) {
  auto r = r_->read(buf);
  if (r.n > 0) {
    crc_ = recovery::crc32c(buf.first(static_cast<size_t>(r.n)), crc_);
    n_ += r.n;
  }
  // At end of data, both the total length and the CRC-32C must match the entry, or the end becomes
  // a checksum error.
  if (core::same(r.err, core::ErrEOF) && (crc_ != want_ || n_ != size_)) r.err = errFileChecksum;
  return r;
}

namespace {

bool nameLess(const mwEntry& a, const mwEntry& b) { return a.name < b.name; }

// Each call of the returned function builds a fresh reader over the same ranges, so an entry can
// be opened more than once.
core::OpenFunc opener(std::shared_ptr<mwArchive> arc, std::deque<rng> ranges, uint32_t crc, int64_t size, uint8_t xform,
                      std::shared_ptr<const lastReads> last = {}) {
  return [arc = std::move(arc), ranges = std::move(ranges), crc, size, xform,
          last = std::move(last)]() -> Result<std::unique_ptr<core::ReadCloser>> {
    auto r = std::make_unique<mwReader>(arc, ranges, last);
    if (xform == 0) return std::make_unique<crcReader>(std::move(r), crc, size);
    int64_t stored = 0;
    // For a transformed entry, the stored length is the sum of the non-empty range lengths; the
    // CRC and size checked are those of the restored data.
    for (const auto& g : ranges) stored += std::max<int64_t>(g.end - g.off, 0);
    auto u = untransform(xform, std::move(r), stored);
    if (!u) return fail(u.error());
    return std::make_unique<crcReader>(std::move(*u), crc, size);
  };
}

core::Entry baseEntry(const mwEntry& e) {
  core::Entry x;
  x.Name = e.name;
  x.Type = e.typ;
  x.Size = e.size;
  x.Mode = e.mode;
  x.Link = e.link;
  x.Extra = e.extra;
  // -1 marks the packed size as unknown, until a caller can work it out.
  x.Packed = -1;
  x.Method = "Morwend";
  x.ModTime = localNanos(e.mtime);
  return x;
}

std::shared_ptr<mwArchive> newArchive(const core::Input& in) {
  auto a = std::make_shared<mwArchive>();
  a->ra = in.ReaderAt;
  a->size = in.Size;
  a->cancel = in.Opts.Cancel;
  return a;
}

Error readMorwend2(const core::Input& in, std::span<const uint8_t> head, const core::WalkFunc& walk) {
  auto arc = newArchive(in);
  core::ReaderAt& ra = *in.ReaderAt;
  // Byte 9 holds the flags. An encrypted header carries a 32-byte salt at 10 and an 8-byte
  // password check at 42.
  bool encrypted = head[9] & flagEncrypted;
  if (encrypted) {
    if (head.size() < v2HeaderEncrypted) return errV2Header;
    if (in.Opts.Password.empty()) return core::ErrEncrypted;
    auto k = mwKey(in.Opts.Password, head.subspan(10, 32));
    if (!k) return k.error();
    if (!keys::constantTimeEqual(k->check, head.subspan(42, 8))) return errWrongPassword;
    auto c = newMwCrypt(k->key);
    if (!c) return c.error();
    arc->crypt = std::move(*c);
  }
  // The smallest legacy archive is 10 header bytes plus a footer.
  if (in.Size < 10 + footerSize) return errTruncated;
  std::array<uint8_t, footerSize> fb{};
  if (auto r = core::readFullAt(ra, fb, in.Size - footerSize); r.err) return r.err;
  // The magic takes the footer's last 8 bytes, from offset 28 of its 36.
  if (!std::equal(footerMagic.begin(), footerMagic.end(), fb.begin() + 28)) return errNoIndex;
  Footer f = parseFooter(fb);
  // The stored index must lie wholly between indexOff and the footer, and its plain length is
  // capped at maxPlainIndex before anything is allocated.
  if (f.indexOff < 0 || f.storedLen < 0 || f.storedLen > in.Size - footerSize - f.indexOff ||
      f.plainLen > maxPlainIndex)
    return errCorruptFooter;
  std::vector<uint8_t> stored(static_cast<size_t>(f.storedLen));
  if (auto r = core::readFullAt(ra, stored, f.indexOff); r.err) return r.err;
  if (arc->crypt) {
    // The index uses the all-ones nonce, so no block index can produce it.
    auto o = arc->crypt->open(blockNonce(~uint64_t(0)), stored);
    if (!o) return errIndexAuth;
    stored = std::move(*o);
  }
  auto plain = mwf::Decode(stored, f.plainLen);
  if (!plain) return core::wrap(plain.error(), "morwend: index");
  if (recovery::crc32c(*plain) != f.crc) return errIndexChecksum;
  auto idx = decodeIndex(*plain);
  if (!idx) return idx.error();
  arc->blocks = std::move(idx->blocks);
  int64_t total = arc->blocks.empty() ? 0 : arc->blocks.back().start + arc->blocks.back().usize;

  auto& entries = idx->entries;
  // Folders come first by name. Files follow in offset order, so reading them in turn moves
  // forward through the blocks; equal offsets are ordered by name.
  std::stable_sort(entries.begin(), entries.end(), [](const mwEntry& a, const mwEntry& b) {
    bool da = a.typ == core::EntryType::Dir, db = b.typ == core::EntryType::Dir;
    if (da != db) return da;
    if (da) return nameLess(a, b);
    if (a.off != b.off) return a.off < b.off;
    return nameLess(a, b);
  });
  std::vector<uint8_t> codecs(arc->blocks.size());
  for (size_t i = 0; i < codecs.size(); i++) codecs[i] = codecAt(ra, arc->blocks[i].pos);

  for (const auto& e : entries) {
    core::Entry x = baseEntry(e);
    if (e.typ == core::EntryType::File) {
      if (e.size > 0)
        if (int64_t b = arc->find(e.off); b >= 0) x.Method = methodLabel(codecs[static_cast<size_t>(b)]);
      if (total > 0) {
        // Packed is the entry's share of all bytes before the index, in proportion to its size.
        // For example, indexOff 1000, size 250 and total 5000 give 1000·250 / 5000 = 50. The
        // 128-bit product cannot overflow.
        x.Packed = static_cast<int64_t>(static_cast<unsigned __int128>(f.indexOff) * static_cast<uint64_t>(e.size) /
                                        static_cast<uint64_t>(total));
        // With no blocks (total 0), a file gets no opener.
        x.Open = opener(arc, {rng{e.off, e.off + e.size}}, e.crc, e.size, 0);
      }
    }
    if (auto err = walk(x)) return err;
  }
  return {};
}

}  // namespace

Error readMorwend3(const core::Input& in, const core::WalkFunc& walk) {
  auto a = openV3(in);
  if (!a) return a.error();
  // Bytes after the last whole session are reported as a warning, and the walk still goes on.
  if (a->end < in.Size && in.Opts.Warn) in.Opts.Warn(core::newError(unreadTailMessage(in.Size - a->end)));
  auto sp = a->version(in.Opts.Version);
  if (!sp) return sp.error();
  const v3Session& s = **sp;
  auto arc = newArchive(in);
  arc->crypt = a->keys.crypt;
  arc->blocks = a->blocks;
  const auto& off = a->chunkOff;
  const size_t nb = arc->blocks.size();

  // Files with no runs sort as -1, ahead of every file with data.
  auto firstOff = [&](const mwEntry& e) -> int64_t { return e.runs.empty() ? -1 : off[e.runs[0].start]; };
  std::vector<const mwEntry*> sorted;
  sorted.reserve(s.entries.size());
  for (const auto& e : s.entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const mwEntry* a, const mwEntry* b) {
    bool da = a->typ == core::EntryType::Dir, db = b->typ == core::EntryType::Dir;
    if (da != db) return da;
    if (da) return nameLess(*a, *b);
    int64_t oa = firstOff(*a), ob = firstOff(*b);
    if (oa != ob) return oa < ob;
    return nameLess(*a, *b);
  });

  // Listing reads the heads only: the codec byte and the stored size.
  std::vector<uint8_t> codec(nb, 0);
  // -1 means the stored size is unknown, which leaves Packed unset for any file touching the
  // block.
  std::vector<int64_t> storedSize(nb, -1);
  for (size_t i = 0; i < nb; i++) {
    std::array<uint8_t, 21> hb{};
    auto r = in.ReaderAt->readAt(hb, arc->blocks[i].pos);
    if (r.n <= 0) continue;
    codec[i] = hb[0];
    // After the codec byte, the head's second uvarint is the stored size; a cut or oversized value
    // leaves it unknown.
    byteReader br{std::span<const uint8_t>(hb.data() + 1, static_cast<size_t>(r.n) - 1)};
    br.uvarint();
    uint64_t st = br.uvarint();
    if (!br.failed() && st <= uint64_t(std::numeric_limits<int64_t>::max())) storedSize[i] = static_cast<int64_t>(st);
  }

  // Each block's last owner, and whether two entries meet in it.
  auto rangeOf = [&](const run& r) { return rng{off[r.start], off[size_t(r.start) + r.count]}; };
  // One entry reading a block twice does not make it shared; only a second, different entry does.
  std::vector<const mwEntry*> owner(nb, nullptr);
  std::vector<bool> shared(nb, false);
  for (const auto& e : s.entries)
    for (const auto& r : e.runs) {
      rng g = rangeOf(r);
      if (g.off >= g.end) continue;
      for (int64_t b = arc->find(g.off); b >= 0 && b < int64_t(nb) && arc->blocks[size_t(b)].start < g.end; b++) {
        if (owner[size_t(b)] && owner[size_t(b)] != &e) shared[size_t(b)] = true;
        owner[size_t(b)] = &e;
      }
    }

  // The last read of each block in walk order: the entry, and the index of its range. A
  // walker that reads an entry in its turn (extract, test) is done with the block then; the
  // entry's reader releases it on moving past it, and the walk after the entry's turn.
  std::vector<std::shared_ptr<lastReads>> lastOf(sorted.size());
  {
    // For each block, the later walk position overwrites the earlier one, so the pair ends as the
    // last entry and range to read the block.
    std::vector<std::pair<int64_t, size_t>> last(nb, {-1, 0});
    for (size_t k = 0; k < sorted.size(); k++)
      for (size_t ri = 0; ri < sorted[k]->runs.size(); ri++) {
        rng g = rangeOf(sorted[k]->runs[ri]);
        if (g.off >= g.end) continue;
        for (int64_t b = arc->find(g.off); b >= 0 && b < int64_t(nb) && arc->blocks[size_t(b)].start < g.end; b++)
          last[size_t(b)] = {static_cast<int64_t>(k), ri};
      }
    for (size_t b = 0; b < nb; b++) {
      auto [k, ri] = last[b];
      if (k < 0) continue;
      auto& l = lastOf[size_t(k)];
      if (!l) l = std::make_shared<lastReads>(lastReads{k, {}});
      l->blocks.emplace_back(static_cast<int64_t>(b), ri);
    }
  }
  // Clears walkEntry on every exit, including an early error return from the walker.
  core::ScopeGuard walked([&] { arc->walkEntry = -1; });

  for (size_t k = 0; k < sorted.size(); k++) {
    const mwEntry& e = *sorted[k];
    core::Entry x = baseEntry(e);
    if (e.typ == core::EntryType::File) {
      std::deque<rng> ranges;
      for (const auto& r : e.runs) ranges.push_back(rangeOf(r));
      if (!e.runs.empty()) {
        // The method is named for the codec of the block holding the file's first byte.
        if (int64_t b = arc->find(ranges.front().off); b >= 0) x.Method = methodLabel(codec[size_t(b)]);
        if (e.xform != 0) x.Method += " + recompressed";
        std::map<int64_t, int64_t> tally;
        bool ok = true;
        for (const auto& g : ranges) {
          if (g.off >= g.end) continue;
          for (int64_t b = arc->find(g.off); ok && b >= 0 && b < int64_t(nb); b++) {
            const auto& ref = arc->blocks[size_t(b)];
            if (ref.start >= g.end) break;
            // Packed is only set when the file alone uses each of its blocks and every stored size
            // is known.
            if (shared[size_t(b)] || storedSize[size_t(b)] < 0) {
              ok = false;
              break;
            }
            tally[b] += std::min(g.end, ref.start + ref.usize) - std::max(g.off, ref.start);
          }
          if (!ok) break;
        }
        if (ok) {
          int64_t packed = 0;
          for (auto [b, t] : tally) {
            // The file must also cover each block in full. Example: whole blocks of stored sizes
            // 400 and 300 give Packed = 700; a block only partly covered leaves -1.
            if (t < arc->blocks[size_t(b)].usize) {
              ok = false;
              break;
            }
            packed = saturate(__int128(packed) + storedSize[size_t(b)]);
          }
          if (ok && !tally.empty()) x.Packed = packed;
        }
      }
      x.Open = opener(arc, std::move(ranges), e.crc, e.size, e.xform, lastOf[k]);
    }
    // Set for the walker's turn only, so readers opened during it can release the blocks whose
    // last read they make.
    arc->walkEntry = static_cast<int64_t>(k);
    if (auto err = walk(x)) return err;
    arc->walkEntry = -1;
    // Releases every block whose last read falls to this entry, whether or not the walker read the
    // entry.
    if (lastOf[k])
      for (auto [b, ri] : lastOf[k]->blocks) arc->release(b);
  }
  return {};
}

Error readMorwend(const core::Input& in, const core::WalkFunc& walk) {
  if (!in.ReaderAt) return errNotMorwend;
  std::array<uint8_t, v2HeaderEncrypted> head{};
  auto r = in.ReaderAt->readAt(head, 0);
  // A failed read can report a negative count, and the clamp turns it into zero bytes read.
  size_t n = static_cast<size_t>(std::clamp<int64_t>(r.n, 0, static_cast<int64_t>(head.size())));
  if (n < 10 || !std::equal(magic.begin(), magic.end(), head.begin())) return errNotMorwend;
  // Byte 8 is the format version: 1 is refused, and versions other than the two known ones ask for
  // a newer reader.
  switch (head[8]) {
    case 1: return errPreRelease;
    case formatVersion: return readMorwend3(in, walk);
    case legacyVersion: return readMorwend2(in, std::span<const uint8_t>(head.data(), n), walk);
    default: return core::newError(fmt::format("morwend: archive version {} needs a newer Morwend", head[8]));
  }
}

}  // namespace morwend::mwarchive
