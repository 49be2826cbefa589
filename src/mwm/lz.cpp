// The LZ decoder.
#include <cstring>

#include "core/bigbuf.h"
#include "core/cursor.h"
#include "mwm/internal.h"

namespace morwend::mwm {

constexpr size_t kSlack = 8;

std::vector<uint8_t> decodeLZ(std::span<const uint8_t> stream, size_t size, std::span<const uint8_t> dict, lzState& s) {
  const size_t D = dict.size();
  const size_t T = D + size;
  decIO io;
  uint8_t tail[lzDecoder::kTailSize];
  io.d.init(stream, tail);
  const size_t allowed = stream.size() + 8;
  // The buffer ends at `end` (plus slack) and grows, at least doubling, before a byte would
  // pass it; a stream that has already run out grows nothing, so a short stream that declares
  // a huge size fails long before that size is set aside. It is the result itself, the
  // dictionary moved out at the end: a copy into a fresh vector would touch every page of a
  // second buffer of the whole size, which cost more than the zero fill.
  size_t end = D + std::min<size_t>(size, kFirstRoom + kFirstRatio * stream.size());
  std::vector<uint8_t> out;
  core::reserveHuge(out, end + kSlack);
  out.resize(end + kSlack);
  uint8_t* buf = out.data();
  if (D) std::memcpy(buf, dict.data(), D);
  uint64_t pos = D;
  // The coder's position comes in as a value so that the coder's state, which the lambda
  // would otherwise take by reference, can live in registers through the loop.
  auto grow = [&](size_t need, size_t consumed) {
    if (consumed > allowed) throw core::Fault("LZ stream overrun");
    end = std::min(T, std::max(need, D + 2 * (end - D)));
    std::vector<uint8_t> bigger;
    core::reserveHuge(bigger, end + kSlack);
    bigger.insert(bigger.end(), buf, buf + pos);
    bigger.resize(end + kSlack);
    out = std::move(bigger);
    buf = out.data();
  };
  // Each symbol's first counter is read as soon as the state and position it depends on are
  // known: for a literal's successor before the literal's bits are decoded.
  uint32_t isMatch = clampProb(s.isMatch[s.state * 4 + (pos & 3)]);
  while (pos < T) {
    if (pos == end) grow(pos + 1, io.d.position());
    io.d.room();
    const int st = s.state;
    const int c = static_cast<int>(pos & 3);
    const int literal = !io.d.bit(isMatch);
    updateProb(s.isMatch[st * 4 + c], !literal);
    if (literal) {
      int prev = pos ? buf[pos - 1] : 0;
      int mb = st >= 7 && pos >= s.reps[0] ? buf[pos - s.reps[0]] : 0;
      s.state = afterLiteral(st);
      isMatch = clampProb(s.isMatch[s.state * 4 + ((c + 1) & 3)]);
      buf[pos] = static_cast<uint8_t>(codeLiteral(io, s, 0, prev, mb, st >= 7));
      ++pos;
      // A truncated stream reads zeros for ever; checking now and then bounds the waste.
      if ((pos & 0xFFFF) == 0 && io.d.position() > allowed) throw core::Fault("LZ stream overrun");
      continue;
    }
    uint32_t len;
    uint32_t dist;
    if (!io.code(s.isRep[st], 0)) {
      len = codeLength(io, s, 0, c, 0);
      dist = codeDist(io, s, len, 0);
      if (dist == 0) throw core::Fault("bad distance slot");
      s.reps[3] = s.reps[2];
      s.reps[2] = s.reps[1];
      s.reps[1] = s.reps[0];
      s.reps[0] = dist;
      s.state = afterMatch(st);
    } else {
      int m;
      bool single = false;
      if (!io.code(s.isRep0[st], 0)) {
        m = 0;
        single = !io.code(s.isLong[st * 4 + c], 0);
      } else if (!io.code(s.isRep1[st], 0)) {
        m = 1;
      } else {
        m = 2 + io.code(s.isRep2[st], 0);
      }
      if (single) {
        len = 1;
        dist = s.reps[0];
        s.state = afterShortRep(st);
      } else {
        dist = s.reps[m];
        // Spelled out as selections: as a loop the compiler makes it a call to memmove.
        uint32_t r0 = s.reps[0], r1 = s.reps[1], r2 = s.reps[2], r3 = s.reps[3];
        s.reps[3] = m >= 3 ? r2 : r3;
        s.reps[2] = m >= 2 ? r1 : r2;
        s.reps[1] = m >= 1 ? r0 : r1;
        s.reps[0] = dist;
        len = codeLength(io, s, 1, c, 0);
        s.state = afterLongRep(st);
      }
    }
    if (dist < 1 || dist > pos || len < 1 || len > T - pos) throw core::Fault("match out of range");
    if (len > end - pos) grow(pos + len, io.d.position());
    uint8_t* dst = buf + pos;
    const uint8_t* src = dst - dist;
    if (dist >= 8) {
      // Whole words; the last may run into the slack behind the output, and bytes written
      // past the match are written again before they are read.
      for (uint32_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
    } else {
      for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
    }
    pos += len;
    isMatch = clampProb(s.isMatch[s.state * 4 + (pos & 3)]);
  }
  if (io.d.position() > allowed) throw core::Fault("LZ stream overrun");
  if (D) std::memmove(buf, buf + D, size);
  out.resize(size);
  return out;
}

}  // namespace morwend::mwm
