// Content-defined chunking and deduplication: a stream is cut where a rolling gear hash of its
// bytes says so, each chunk is known by the first 20 bytes of its SHA-256, and only chunks the
// archive does not hold yet are stored.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace morwend::mwarchive {

inline constexpr size_t minChunk = 8192;    // no boundary inside the first 8,192 bytes
inline constexpr size_t strictEnd = 32768;  // the 17-bit test holds below this position
inline constexpr size_t maxChunk = 131072;
inline constexpr size_t streamBuffer = 4 << 20;

// SplitMix64 from 0x9E3779B97F4A7C15, its first 256 outputs. Chunks of a later session match
// an earlier session's only when both were cut with this very table.
inline constexpr std::array<uint64_t, 256> gear = [] {
  std::array<uint64_t, 256> g{};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& v : g) {
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return g;
}();

struct CutResult {
  size_t length = 0;
  bool final = false;
};
// The next chunk at the start of buf; end says the stream has no bytes beyond buf.
CutResult cut(std::span<const uint8_t> buf, bool end);

using chunkHash = std::array<uint8_t, 20>;
chunkHash hashChunk(std::span<const uint8_t> chunk);

struct chunkHashHasher {
  size_t operator()(const chunkHash& h) const {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// Consecutive global chunk numbers start, start+1, ..., start+count-1.
struct run {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const run&) const = default;
};
void appendRun(std::vector<run>& runs, uint32_t number);

// Part of a stream cut into whole chunks, each with its identity: the unit that the chunking
// tasks hand to the writer, which registers the chunks in stream order.
struct cutChunk {
  uint32_t off = 0;
  uint32_t len = 0;
  chunkHash hash{};
};
// A piece's buffer is its own, or lent by a pool that outlives it.
struct pieceFree {
  bool owned = true;
  void operator()(uint8_t* p) const {
    if (owned) delete[] p;
  }
};
struct piece {
  std::unique_ptr<uint8_t[], pieceFree> buf;  // cap bytes, not cleared: only what was read is looked at
  size_t cap = 0;
  std::vector<cutChunk> chunks;
};
// Room for a piece of cap bytes.
piece newPiece(size_t cap);

// Piece buffers lent from one mapping in large pages made up front: its pages are faulted in
// once, 2 MiB at a time, and then serve every stream. Fresh memory costs more than the reading,
// cutting and hashing done in it, most of all on a virtual machine, so the chunking tasks work
// within these pages throughout. The mapping is cut into units of a large piece (streamBuffer
// bytes); a unit is lent whole or as small pieces (twice maxChunk bytes). Not thread-safe.
class pieceSlab {
 public:
  static constexpr size_t unit = streamBuffer, small = 2 * maxChunk;

  explicit pieceSlab(size_t units);
  ~pieceSlab();
  pieceSlab(const pieceSlab&) = delete;
  pieceSlab& operator=(const pieceSlab&) = delete;

  // A piece of cap bytes (small or unit), or none when no room is left.
  std::optional<piece> lend(size_t cap);
  // Takes p's buffer back when it is one of the slab's; p then holds none.
  bool back(piece& p);

 private:
  static_assert(unit % small == 0 && unit / small <= 16);
  static constexpr uint32_t full = (1u << (unit / small)) - 1;
  static constexpr uint32_t whole = 1u << 31;
  piece lent(size_t off, size_t cap);

  const size_t units_;
  uint8_t* const base_;
  std::vector<uint32_t> used_;  // per unit: whole, or a bit for each small piece lent
};

// Reads r to its end, cutting chunks and hashing them as it goes, and hands over the pieces in
// stream order. room gives the buffer for the next piece (at least twice maxChunk bytes); the
// bytes of a chunk not yet complete are carried over to it. emit takes each piece (only the
// last one may hold no chunk) and may keep its buffer. The first error of a read (other than the end),
// of room or of emit ends the reading and is returned. The chunks of each read are hashed on up
// to hashTasks tasks: a long stream is cut on one task, and hashing is most of the work.
core::Error cutStream(core::Reader& r, const std::function<core::Result<piece>()>& room,
                      const std::function<core::Error(piece&)>& emit, size_t hashTasks = 1);

// What the chunker needs of the session writer: the block being filled, the hand-over of full
// blocks to the workers, the chunks the archive already holds, and this session's new chunks.
struct chunkSink {
  int64_t blockSize = 0;
  // Where a block about to begin is handed over, when it is to be handed over before it is
  // full (nextCut's answer, within 1 and blockSize); every block is full without it.
  std::function<int64_t()> nextCut;
  int64_t cut = 0;  // that size for the block being filled
  std::vector<uint8_t> block;
  std::function<core::Error(std::vector<uint8_t>)> submit;
  std::unordered_map<chunkHash, uint32_t, chunkHashHasher> known;
  uint32_t nchunk = 0;            // chunks stored by earlier sessions
  std::vector<uint32_t> chunks;   // lengths of this session's new chunks, in number order
  std::vector<chunkHash> hashes;  // and their hashes
  int64_t inDone = 0;
  // Stream bytes taken in by addChunk, counted as they go into blocks (a known chunk's at
  // once): unlike inDone, up to date while a block is handed over inside a chunk.
  int64_t taken = 0;
  std::vector<piece> buffers;  // the stream buffers of addStream, kept for the next stream
  // Block buffers the writer has finished with, taken for new blocks before fresh memory: a
  // fresh block of tens of MiB costs more in page faults than chunking its bytes. When none
  // is left, recycled (if set) may add the ones that other tasks gave back since.
  std::vector<std::vector<uint8_t>> spare;
  std::function<void(std::vector<std::vector<uint8_t>>&)> recycled;
};

// The chunk's global number; a new chunk is stored. Errors come only from submit.
core::Result<uint32_t> addChunk(chunkSink& sink, std::span<const uint8_t> chunk);
// The same for a chunk whose identity is known.
core::Result<uint32_t> addChunk(chunkSink& sink, std::span<const uint8_t> chunk, const chunkHash& h);

struct StreamChunks {
  std::vector<run> runs;
  int64_t total = 0;
};
// Registers a piece's chunks in order, adding them to the stream's runs and total.
core::Error addPiece(chunkSink& sink, const piece& p, StreamChunks& out);
// Reads r to its end and stores its chunks; the first read error other than the end is returned.
core::Result<StreamChunks> addStream(chunkSink& sink, core::Reader& r);

}  // namespace morwend::mwarchive
