// The transforms the block writer applies before modelling (the x86 address transform,
// LZ77 in two token formats, block sorting) and the ZPAQL post-processor programs that
// undo them inside every reader.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace morwend::zpaq {

// The number of significant bits of x (0 for 0, 3 for 4..7).
int lg(uint32_t x);
// The number of 1 bits of x.
int nbits(uint32_t x);

// The forward x86 transform, in place: the 24-bit operand after each E8/E9 whose fourth
// following byte is 00 or FF becomes absolute.
void e8e9(std::vector<uint8_t>& buf);

// The pre-pass for levels 1 to 3 (args[1] & 3): applies e8e9 to data in place first when
// args[1] > 4, then gives the tokens (or the block-sorted bytes) the level's
// post-processor restores.
std::vector<uint8_t> lzEncode(std::vector<uint8_t>& data, const std::array<int, 9>& args);

// Post-processor sources, each from its "pcomp" line to "end".
std::string e8e9Program();
std::string lzpreProgram(bool e8);
std::string lazy2Program(int rb, bool e8);
// small: positions fit in 24 bits, so each symbol rides in the low byte of its link.
std::string bwtrleProgram(bool small, bool e8);

}  // namespace morwend::zpaq
