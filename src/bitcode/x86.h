// The x86 branch filter: makes the 24-bit operands of CALL (E8) and JMP (E9) absolute
// so that repeated calls to one target become repeated byte strings.
#pragma once

#include <cstdint>
#include <span>

namespace morwend::bitcode {

enum class Direction { Encode, Decode };

// Filters buf in place; decoding is the exact inverse of encoding for every buffer.
void e8e9(std::span<uint8_t> buf, Direction dir);

// Whether a buffer looks like x86 code worth filtering (at least 4096 bytes and more
// than 3 candidate branches per 1000 bytes).
bool isX86(std::span<const uint8_t> buf);

}  // namespace morwend::bitcode
