/*
 * Rewrites x86 CALL and JMP candidates in place and estimates whether a buffer is code. Both
 * functions use one candidate test, and the rewrite changes only the three low operand bytes, so a
 * position that qualified when encoding qualifies again when decoding.
 */
#include "bitcode/x86.h"

#include <cstddef>

namespace morwend::bitcode {

namespace {

inline bool qualifies(const uint8_t* b) { return (b[0] == 0xE8 || b[0] == 0xE9) && (b[4] == 0x00 || b[4] == 0xFF); }

inline void adjust(uint8_t* b, uint32_t delta) {
  uint32_t v = b[1] | (uint32_t(b[2]) << 8) | (uint32_t(b[3]) << 16);
  // Adds delta modulo 2^24. b[0] and b[4] are left as they were, which keeps the candidate test
  // stable.
  v = (v + delta) & 0xFFFFFF;
  b[1] = static_cast<uint8_t>(v);
  b[2] = static_cast<uint8_t>(v >> 8);
  b[3] = static_cast<uint8_t>(v >> 16);
}

}  // namespace

void e8e9(std::span<uint8_t> buf, Direction dir) {
  size_t n = buf.size();
  if (n < 5) return;
  uint8_t* d = buf.data();
  // Opposite visiting orders make decoding undo encoding even when one operand
  // holds the opcode byte of the next candidate.
  if (dir == Direction::Encode) {
    for (size_t i = n - 5 + 1; i-- > 0;) {
      if (qualifies(d + i)) adjust(d + i, static_cast<uint32_t>(i));
    }
  } else {
    for (size_t i = 0; i + 5 <= n; ++i) {
      if (qualifies(d + i)) adjust(d + i, 0u - static_cast<uint32_t>(i));
    }
  }
}

bool isX86(std::span<const uint8_t> buf) {
  size_t n = buf.size();
  if (n < 4096) return false;
  uint64_t count = 0;
  for (size_t i = 0; i + 4 < n; ++i) count += qualifies(buf.data() + i);
  // The buffer qualifies with more than 3 candidates per 1000 bytes. For 4096 bytes, 13 candidates
  // pass (12288 < 13000) and 12 do not.
  return 3 * static_cast<uint64_t>(n) < 1000 * count;
}

}  // namespace morwend::bitcode
