#include "mwarchive/chunk.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

#include "core/bigbuf.h"
#include "core/tasks.h"

namespace morwend::mwarchive {

using core::Error;
using core::fail;
using core::Result;

CutResult cut(std::span<const uint8_t> buf, bool end) {
  const size_t l = buf.size();
  if (l <= minChunk) return {l, end};
  const size_t n = std::min(l, maxChunk);
  const uint8_t* b = buf.data();
  uint64_t h = 0;
  size_t i = minChunk;
  // Stricter test first: boundaries before 32 KiB are rarer, so chunks are not too short.
  for (const size_t e = std::min(n, strictEnd); i < e; i++) {
    h = (h << 1) + gear[b[i]];
    if (h < (uint64_t(1) << 47)) return {i + 1, true};
  }
  for (; i < n; i++) {
    h = (h << 1) + gear[b[i]];
    if (h < (uint64_t(1) << 51)) return {i + 1, true};
  }
  if (n == maxChunk) return {maxChunk, true};
  return {l, end};
}

chunkHash hashChunk(std::span<const uint8_t> chunk) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(chunk.data(), chunk.size(), d);
  chunkHash h;
  std::copy(d, d + h.size(), h.begin());
  return h;
}

void appendRun(std::vector<run>& runs, uint32_t number) {
  if (!runs.empty() && number == runs.back().start + runs.back().count) {
    runs.back().count++;
    return;
  }
  runs.push_back({number, 1});
}

Result<uint32_t> addChunk(chunkSink& sink, std::span<const uint8_t> chunk) {
  return addChunk(sink, chunk, hashChunk(chunk));
}

Result<uint32_t> addChunk(chunkSink& sink, std::span<const uint8_t> chunk, const chunkHash& h) {
  if (auto it = sink.known.find(h); it != sink.known.end()) {
    sink.taken += static_cast<int64_t>(chunk.size());
    return it->second;
  }
  uint32_t number = sink.nchunk + static_cast<uint32_t>(sink.chunks.size());
  sink.known.emplace(h, number);
  sink.chunks.push_back(static_cast<uint32_t>(chunk.size()));
  sink.hashes.push_back(h);
  const size_t blockSize = static_cast<size_t>(std::max<int64_t>(sink.blockSize, 1));
  while (!chunk.empty()) {
    if (sink.block.empty())
      sink.cut = sink.nextCut ? std::clamp<int64_t>(sink.nextCut(), 1, static_cast<int64_t>(blockSize)) : 0;
    const size_t cut = sink.cut > 0 ? static_cast<size_t>(sink.cut) : blockSize;
    size_t take = std::min(chunk.size(), cut - std::min(cut, sink.block.size()));
    if (sink.block.capacity() == 0) {
      if (sink.spare.empty() && sink.recycled) sink.recycled(sink.spare);
      if (!sink.spare.empty()) {
        sink.block = std::move(sink.spare.back());
        sink.spare.pop_back();
        sink.block.clear();
      }
      core::reserveHuge(sink.block, blockSize);
    }
    sink.block.insert(sink.block.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(take));
    sink.taken += static_cast<int64_t>(take);
    chunk = chunk.subspan(take);
    if (sink.block.size() >= cut) {
      if (Error e = sink.submit(std::exchange(sink.block, {}))) return fail(e);
    }
  }
  return number;
}

piece newPiece(size_t cap) {
  piece p;
  // Buffers of large-page size and more are set aside in large pages: a fresh one costs a
  // fault per 2 MiB instead of per 4 KiB when it is first read into.
  const size_t room = cap >= core::kHugePage ? core::hugeSize(cap) : cap;
  p.buf = {std::make_unique_for_overwrite<uint8_t[]>(room).release(), pieceFree{}};
  if (room != cap) core::adviseHuge(p.buf.get(), room);
  p.cap = cap;
  return p;
}

pieceSlab::pieceSlab(size_t units)
    : units_(units), base_(static_cast<uint8_t*>(core::mapHuge(units * unit))), used_(units, 0) {}

pieceSlab::~pieceSlab() {
  if (base_) core::unmapHuge(base_, units_ * unit);
}

std::optional<piece> pieceSlab::lend(size_t cap) {
  if (!base_) return std::nullopt;
  if (cap == unit) {
    for (size_t u = 0; u < units_; u++)
      if (used_[u] == 0) {
        used_[u] = whole;
        return lent(u * unit, cap);
      }
    return std::nullopt;
  }
  // A unit already cut up first, so that whole ones stay free for large pieces.
  size_t pick = units_;
  for (size_t u = 0; u < units_; u++) {
    if (used_[u] == whole || used_[u] == full) continue;
    if (used_[u] != 0) {
      pick = u;
      break;
    }
    if (pick == units_) pick = u;
  }
  if (pick == units_) return std::nullopt;
  const int slot = std::countr_one(used_[pick]);
  used_[pick] |= 1u << slot;
  return lent(pick * unit + static_cast<size_t>(slot) * small, cap);
}

bool pieceSlab::back(piece& p) {
  uint8_t* b = p.buf.get();
  if (!base_ || b < base_ || b >= base_ + units_ * unit) return false;
  const size_t off = static_cast<size_t>(b - base_), u = off / unit;
  if (p.cap == unit)
    used_[u] = 0;
  else
    used_[u] &= ~(1u << ((off % unit) / small));
  p.buf.reset();
  return true;
}

piece pieceSlab::lent(size_t off, size_t cap) {
  piece p;
  p.buf = {base_ + off, pieceFree{false}};
  p.cap = cap;
  return p;
}

namespace {

// Hashes p's chunks from first on, shared among up to tasks tasks when there are enough.
void hashChunks(piece& p, size_t first, size_t tasks) {
  constexpr size_t step = 8;
  const size_t n = p.chunks.size();
  auto hash = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      cutChunk& c = p.chunks[i];
      c.hash = hashChunk(std::span<const uint8_t>(p.buf.get() + c.off, c.len));
    }
  };
  if (tasks <= 1 || n - first < 2 * step) return hash(first, n);
  core::runInSteps(first, n, step, std::min(tasks, (n - first) / step), hash);
}

}  // namespace

Error cutStream(core::Reader& r, const std::function<Result<piece>()>& room, const std::function<Error(piece&)>& emit,
                size_t hashTasks) {
  auto first = room();
  if (!first) return first.error();
  piece cur = std::move(*first);
  size_t off = 0, have = 0;  // cur holds chunks below off and the bytes up to have
  bool ended = false;
  for (;;) {
    // Fill until a whole chunk of the longest kind is at hand or the stream ends.
    while (!ended && have - off < maxChunk) {
      if (have == cur.cap) {
        auto next = room();
        if (!next) return next.error();
        std::memcpy(next->buf.get(), cur.buf.get() + off, have - off);
        have -= off;
        off = 0;
        piece full = std::exchange(cur, std::move(*next));
        if (Error e = emit(full)) return e;
      }
      auto res = r.read(std::span(cur.buf.get() + have, cur.cap - have));
      have += static_cast<size_t>(std::max<int64_t>(res.n, 0));
      if (res.err) {
        if (!core::same(res.err, core::ErrEOF)) return res.err;
        ended = true;
      }
    }
    const size_t first = cur.chunks.size();
    while (off < have) {
      auto rest = std::span<const uint8_t>(cur.buf.get() + off, have - off);
      CutResult c = cut(rest, ended);
      if (!c.final) break;
      cur.chunks.push_back({static_cast<uint32_t>(off), static_cast<uint32_t>(c.length), {}});
      off += c.length;
    }
    hashChunks(cur, first, hashTasks);
    if (ended && off == have) return emit(cur);
  }
}

Error addPiece(chunkSink& sink, const piece& p, StreamChunks& out) {
  for (const cutChunk& c : p.chunks) {
    auto number = addChunk(sink, std::span<const uint8_t>(p.buf.get() + c.off, c.len), c.hash);
    if (!number) return number.error();
    appendRun(out.runs, *number);
    sink.inDone += c.len;
    out.total += c.len;
  }
  return {};
}

Result<StreamChunks> addStream(chunkSink& sink, core::Reader& r) {
  StreamChunks out;
  auto room = [&]() -> Result<piece> {
    if (sink.buffers.empty()) return newPiece(streamBuffer);
    piece p = std::move(sink.buffers.back());
    sink.buffers.pop_back();
    return p;
  };
  auto emit = [&](piece& p) {
    Error e = addPiece(sink, p, out);
    p.chunks.clear();
    sink.buffers.push_back(std::move(p));
    return e;
  };
  if (Error e = cutStream(r, room, emit)) return fail(e);
  return out;
}

}  // namespace morwend::mwarchive
