// The engine proper, free of the core's error types so the libFuzzer targets build with any
// compiler: malformed data throws core::Fault, cancelling gives an empty optional, and mwm.cpp
// turns both into the package's error values.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "mwm/lzmodel.h"
#include "mwm/spare.h"

namespace morwend::mwm {

constexpr size_t kDictSize = 262144;

// The decoders first make room for kFirstRoom bytes plus kFirstRatio per coded byte (what a
// coder stream nearly always holds) and grow their output from there only while the stream
// has not run out, so a short stream cannot make them set aside the size it declares.
constexpr size_t kFirstRoom = 256 << 10;
constexpr size_t kFirstRatio = 64;

// LZ decoder: exactly size bytes after the dictionary, or a Fault. The state is advanced.
std::vector<uint8_t> decodeLZ(std::span<const uint8_t> stream, size_t size, std::span<const uint8_t> dict,
                              lzState& state);

// LZ encoder over data = dictionary (the first dictLen bytes) followed by the buffer. Gives no
// stream when the cancel signal fired at one of its polls. With spare, once a processor is
// spare the match finder goes on on it ahead of the parse (the stream is the same).
std::optional<std::vector<uint8_t>> encodeLZ(std::span<const uint8_t> data, size_t dictLen, lzState& state,
                                             std::stop_token cancel, int depth, int nice, int windowBits,
                                             const Spare* spare = nullptr);

// The starter dictionary and the model primed by decoding it, built once per process.
struct Starter {
  std::vector<uint8_t> dict;
  std::unique_ptr<lzState> primed;
};
const Starter& starter();
// A private copy of the primed state.
std::unique_ptr<lzState> primedState();
// The stored stream and the CRC-32 its decoding must have (generated from src/mwm/dict).
std::span<const uint8_t> starterStream();
uint32_t starterCRC();
// CRC-32 (IEEE) of a byte string.
uint32_t crc32of(std::span<const uint8_t> b);

// Block sorting: the transform, its inverse and the coder of the transformed bytes.
struct bwtResult {
  std::vector<uint8_t> L;
  uint32_t primary = 0;
  std::array<uint32_t, 15> seg{};
};
bwtResult bwt(std::span<const uint8_t> buf);
// Throws badIndex for an index outside 1..n.
struct badIndex {};
void unbwt(std::span<const uint8_t> L, uint32_t primary, const std::array<uint32_t, 15>& seg, uint8_t* out);
// Nothing once cancel fires (looked at every MiB).
std::vector<uint8_t> encodeBWTOutput(std::span<const uint8_t> L, const std::stop_token& cancel = {});
// The n symbols into out (resized to n); false when the decoder read more than 8 bytes past
// the end of the stream (out is then of no use).
bool decodeBWTOutput(std::span<const uint8_t> stream, size_t n, std::vector<uint8_t>& out);

}  // namespace morwend::mwm

namespace morwend::mwm {

// A block of method 1 or 2 (the x86 filter first) with the starter dictionary before the
// buffer; none when cancelled.
std::optional<std::vector<uint8_t>> encodeLZBlock(std::span<const uint8_t> buf, uint8_t method, int depth, int nice,
                                                  int windowBits, std::stop_token cancel, const Spare* spare = nullptr);
// A block of method 0; nothing once cancel fires (after the sort, and as the output is coded).
std::vector<uint8_t> encodeBWT(std::span<const uint8_t> buf, const std::stop_token& cancel = {});

// Bits per byte of a byte string.
double entropy(std::span<const uint8_t> b);
// The run lengths of a split (compressible first, alternating), or none.
std::vector<uint64_t> splitIncompressible(std::span<const uint8_t> buf);

}  // namespace morwend::mwm
