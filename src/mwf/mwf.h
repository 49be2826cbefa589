// The fast block compressor: LZ77 over one buffer with Huffman-coded byte streams,
// three parsers of increasing strength chosen by level.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "core/error.h"

namespace morwend::mwf {

// Every malformation of a stream gives exactly this value (compared by identity).
inline const core::Error errCorrupt = core::sentinel("mwf: corrupt data");
// EncodeCancel stopped on its cancel signal.
inline const core::Error errCancelled = core::sentinel("mwf: cancelled");
// Positions are 32-bit inside the encoder, so inputs of 2^31 bytes or more are refused.
inline const core::Error errTooLarge = core::sentinel("mwf: input of 2 GiB or more");

// Decodes a stream into exactly size bytes; a malformed stream is errCorrupt. Memory follows
// what the stream has shown, not the size it declares: a short stream that claims a huge size
// fails before much is set aside, and one whose content no memory can hold gives a plain error
// "mwf: not enough memory to decode N bytes".
[[nodiscard]] core::Result<std::vector<uint8_t>> Decode(std::span<const uint8_t> stream, uint64_t size);
// Decode into out, whose storage is kept and reused: a caller decoding block after block into
// one buffer takes fresh memory only when a block outgrows it. out holds the size bytes on
// success; on an error its contents are unspecified (its storage is still out's).
[[nodiscard]] core::Error DecodeInto(std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out);

// Compresses buffer at level 1 to 3 (lower levels act as 1, higher as 3). Level 3 tests the
// cancel signal once per block of the parse and gives errCancelled when it has fired. The
// result is built in into's storage (its contents are replaced), so that a caller handing
// back the last block's result takes no fresh memory for the next.
[[nodiscard]] core::Result<std::vector<uint8_t>> EncodeCancel(std::span<const uint8_t> buffer, int level,
                                                              std::stop_token cancel = {},
                                                              std::vector<uint8_t> into = {});
// EncodeCancel without a cancel signal: fails only for inputs of 2^31 bytes or more.
[[nodiscard]] core::Result<std::vector<uint8_t>> Encode(std::span<const uint8_t> buffer, int level);

}  // namespace morwend::mwf
