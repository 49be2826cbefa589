// Blocks of the container: the compression levels, the per-block choice between storing, the
// fast LZ engine and a strong engine, the block record's head and its sealing, and the
// decoding dispatch by codec byte.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/model.h"
#include "mwarchive/header.h"

namespace morwend::mwarchive {

// Codec bytes.
inline constexpr uint8_t codecStored = 0, codecMwf = 1, codecMwc1Normal = 2, codecMwc1Ultra = 3, codecMwcNormal = 4,
                         codecMwcUltra = 5, codecMwm = 6;

// What a compression level selects: the codec byte of every block, the engine setting
// (mwf level for codec 1, mwm level for codec 6) and the size a block is filled to.
struct mwLevel {
  uint8_t codec = 0;
  int64_t fast = 0;
  int64_t blockSize = 0;
};

mwLevel morwendLevel(int64_t level);
// The level of a write: a method word of the options wins over its Level.
mwLevel levelOf(const core::Options& opts);
// The level a rewrite uses, from the method labels of an archive's members; -1 for none.
int64_t morwendLevelOf(std::span<const std::string> labels);
// The label shown for a block's codec.
const char* methodLabel(uint8_t codec);

// Sampled order-0 entropy in bits per byte.
double order0Bits(std::span<const uint8_t> block);

// The engine entry points mwCompress calls; tests put scripted ones in their place.
struct Engines {
  // The last argument is storage the engine may build its result in.
  using Fn = std::function<core::Result<std::vector<uint8_t>>(std::span<const uint8_t>, int, std::stop_token,
                                                              std::vector<uint8_t>)>;
  Fn mwf;  // level
  Fn mwm;  // level
  Fn mwc;  // mode
  // Each engine's cancellation value, recognised by identity.
  core::Error mwfCancelled, mwmCancelled, mwcCancelled;
};
const Engines& realEngines();

struct Compressed {
  uint8_t codec = 0;
  std::vector<uint8_t> data;
};
// Compresses one block with the level's codec and setting; the result may be a simpler codec.
// The block is taken whole so that a stored result gives it back without a copy; when the
// result is not the block itself, spent (if given) gets the block's buffer back for reuse.
// into is storage for the compressed bytes (a spent result handed back).
core::Result<Compressed> mwCompress(std::vector<uint8_t> block, uint8_t codec, int64_t fast,
                                    std::stop_token cancel = {}, const Engines& engines = realEngines(),
                                    std::vector<uint8_t>* spent = nullptr, std::vector<uint8_t> into = {});

// Decodes the stored bytes (already opened when encrypted) of one block to exactly size bytes.
// The result is built in reuse's storage where the codec can write into a given buffer (mwf
// and stored blocks), so a reader that hands its spent buffers back takes no fresh memory.
core::Result<std::vector<uint8_t>> mwDecompress(uint8_t codec, std::span<const uint8_t> stored, int64_t size,
                                                std::stop_token cancel = {}, std::vector<uint8_t> reuse = {});

// The head of a block record: codec, plain size, stored size, CRC-32C of the plain bytes.
struct BlockHead {
  uint8_t codec = 0;
  uint64_t plainSize = 0;
  uint64_t storedSize = 0;
  uint32_t crc = 0;
};
inline constexpr size_t maxBlockHead = 1 + 10 + 10 + 4;
void putBlockHead(std::vector<uint8_t>& out, const BlockHead& h);
// Parses a head from the leading bytes of a block record (up to maxBlockHead of them); gives
// the head and its length, or errCorruptIndex.
struct ParsedHead {
  BlockHead head;
  size_t length = 0;
};
core::Result<ParsedHead> parseBlockHead(std::span<const uint8_t> data);

// Four zero bytes, then the block's global number big-endian.
std::array<uint8_t, 12> blockNonce(uint64_t number);

// A whole block record: compresses, checksums and, with a crypt, seals under the block's number.
core::Result<std::vector<uint8_t>> blockRecord(const Compressed& c, std::span<const uint8_t> plain,
                                               const mwCrypt* crypt, uint64_t number);

}  // namespace morwend::mwarchive
