// A hash-chain LZ77 tokenizer over a whole buffer, shared by the Deflate writer and the
// LH encoder.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace morwend::huff {

// One LZ77 step.
struct Token {
  bool Lit = false;   // a literal byte
  uint16_t V = 0;     // the literal byte, or the match length
  uint32_t Dist = 0;  // the match distance (1 = the previous byte); 0 for a literal
};

// Tokenizes data: level is the effort (clamped to 0..9; above 3 adds one-step lazy
// matching), window the largest distance, maxLen the longest match (at most 65,535).
// The tokens' literals and copies reproduce data exactly; matches are at least 3 long
// and may overlap their source. Tokens start at `start`: the bytes before it only serve
// as earlier data to match, so data can be tokenized a piece at a time.
std::vector<Token> LZ77(std::span<const uint8_t> data, int level, uint32_t window, int maxLen, size_t start = 0);

}  // namespace morwend::huff
