// The decoder: segments of five coded byte streams replayed as literal runs and matches.
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <algorithm>
#include <array>
#include <cstring>

#include "core/cursor.h"
#include "core/scope.h"
#include "mwf/internal.h"

namespace morwend::mwf {

using core::Cursor;
using core::Fault;

namespace {

[[noreturn]] void corrupt() { throw Fault("mwf: corrupt data"); }

constexpr auto kReverse8 = [] {
  std::array<uint8_t, 256> t{};
  for (int x = 0; x < 256; x++) {
    for (int b = 0; b < 8; b++) t[x] |= ((x >> b) & 1) << (7 - b);
  }
  return t;
}();

// The low L bits of c in reverse order.
unsigned reverse(unsigned c, int L) { return (kReverse8[c & 255] << 8 | kReverse8[(c >> 8) & 255]) >> (16 - L); }

// One entry per value of the next 11 bits: code length in bits 0-3 (so the entry itself is
// the shift count: x86 shifts take the count modulo 64, and bits 4-7 stay clear), symbol in
// bits 8-15; 0 where no code starts, which decodes as symbol 0 and consumes nothing.
struct decTable {
  uint16_t e[kTableSize];

  // Fills the table a code length at a time: the entries for lengths up to L repeat every 2^L
  // positions, so doubling the filled prefix before writing the codes of length L + 1 sets
  // each entry once instead of once per stride.
  void build(const uint8_t* lens, int count) {
    // Lengths are 0 to 15 (4 bits); the loops over the symbols take no branch on them.
    int n[16] = {};
    for (int s = 0; s < count; s++) n[lens[s] & 15]++;
    for (int L = kMaxLen + 1; L < 16; L++) {
      if (n[L]) corrupt();
    }
    uint32_t sum = 0;
    for (int L = 1; L <= kMaxLen; L++) sum += uint32_t(n[L]) << (kMaxLen - L);
    if (sum < 1 || sum > kTableSize) corrupt();
    // Symbols ordered by length, then by value: the order in which canonical codes count up.
    // Symbols of length 0 go to a second half that is never read.
    int at[kMaxLen + 1];
    at[0] = 256;
    at[1] = 0;
    for (int L = 1; L < kMaxLen; L++) at[L + 1] = at[L] + n[L];
    uint8_t order[512];
    for (int s = 0; s < count; s++) order[at[lens[s]]++] = static_cast<uint8_t>(s);
    n[0] = 0;
    e[0] = 0;
    unsigned code = 0, k = 0;
    for (int L = 1; L <= kMaxLen; L++) {
      std::memcpy(e + (1u << (L - 1)), e, sizeof(uint16_t) << (L - 1));
      code = (code + n[L - 1]) << 1;
      for (int j = 0; j < n[L]; j++, k++) {
        unsigned r = reverse(code + j, L);
        e[r] = static_cast<uint16_t>(order[k] << 8 | L);
      }
    }
  }
};

struct decodeState {
  decTable main;
  decTable cls[8];
  rawBuf lits, toks, offs, align, ext;

  void trim() {
    for (auto* v : {&lits, &toks, &offs, &align, &ext}) {
      if (v->cap > kKeep) v->release();
    }
  }
  // Enough for the streams of the container's largest block (32 MiB), so that the tasks that
  // decode block after block (which end with their job) reuse them rather than fault in fresh
  // pages for every block; larger ones, from streams no container block makes, are let go.
  static constexpr size_t kKeep = size_t(40) << 20;
};

// The output's first room: the container's largest block (32 MiB) plus what a stream of this
// many bytes nearly always decodes to (text and code 2 to 10 times its size, logs a few hundred
// times). Streams that expand beyond it decode near memory speed, where every growth shows.
constexpr uint64_t kFirstRoom = 32 << 20;
constexpr uint64_t kFirstRatio = 256;

// Every stream buffer is written in full before it is read, so growing it clears nothing.
uint8_t* ensure(rawBuf& v, uint64_t n) {
  // Never empty, so data() is a real pointer even for streams of length 0.
  v.reserve(std::max<uint64_t>(n, 16), 0);
  return v.data();
}

void readTable(Cursor& in, decTable& t) {
  int S = in.u8();
  auto b = in.bytes((S + 2) / 2);
  uint8_t lens[256];
  for (int s = 0; s <= S; s++) lens[s] = (b[s >> 1] >> ((s & 1) * 4)) & 15;
  t.build(lens, S + 1);
}

// Reads B0..B3 and gives the four bit streams.
void readParts(Cursor& in, std::span<const uint8_t> part[4]) {
  uint64_t B[4];
  for (auto& b : B) {
    b = in.uvarint();
    if (b > in.size()) corrupt();
  }
  if (B[0] + B[1] + B[2] + B[3] > in.remaining()) corrupt();
  for (int k = 0; k < 4; k++) part[k] = in.bytes(B[k]);
}

// Extension values are read through a bare pointer into the extension stream, which carries a
// spare byte so that the next byte can be looked at before knowing it is needed. A value of
// more than one byte, one above N, or one past the end goes through here.
struct extRead {
  uint64_t v;
  const uint8_t* p;
};
[[gnu::noinline]] extRead extSlow(const uint8_t* p, const uint8_t* end, uint64_t N) {
  Cursor c({p, static_cast<size_t>(end - p)});
  uint64_t v = c.uvarint();
  if (v > N) corrupt();
  return {v, p + c.pos()};
}

// How an offset code reads: codes 0-2 pick a repeat offset; codes 3-6 give 2^(c-3) plus c-3
// raw bits; codes 7-34 give 2^(c-3) with c-7 raw bits above an alignment nibble. Where repeats
// and new offsets mix (machine code), a branch on the code mispredicts half the time, so every
// code works out a new offset, base | bits << shift | (alignment byte & alignMask) (codes 0-2
// from no bits and no alignment byte), and picks from the three repeats and it by table: the
// offset is reps[pick], then the repeats become (reps[pick], reps[keep1], reps[keep2]).
struct offsetCode {
  uint32_t base;
  uint8_t bits, shift, alignMask, pick, keep1, keep2;
};
constexpr auto kOffsetCodes = [] {
  std::array<offsetCode, 256> t{};  // codes above 34 are refused before the table is used
  for (int c = 0; c < 35; c++) {
    int pick = std::min(c, 3);
    bool hi = c >= 7;
    t[c] = {c < 3 ? 0 : uint32_t(1) << (c - 3),
            static_cast<uint8_t>(c < 3 ? 0
                                 : hi  ? c - 7
                                       : c - 3),
            static_cast<uint8_t>(hi ? 4 : 0),
            static_cast<uint8_t>(hi ? 0xFF : 0),
            static_cast<uint8_t>(pick),
            static_cast<uint8_t>(pick >= 1 ? 0 : 1),
            static_cast<uint8_t>(pick >= 2 ? 1 : 2)};
  }
  return t;
}();

// Sequences per round of the two-pass loop in decodeInto.
constexpr size_t kChunk = 1024;

// The output is sized (and so zeroed, as a vector's resize does) only this far ahead of the
// bytes written: the zero pass then runs over memory just before the decoder writes it, while
// it is in the cache, instead of over the whole block first.
constexpr uint64_t kAhead = 256 << 10;

// The output holds room bytes plus the spare ones, within storage set aside for more. Before a
// literal run or match would pass them, it grows: within the storage by kAhead (or as far as
// the copy needs); past it the storage grows fourfold, or to N once that is within reach, so
// its size follows what the sequences produce rather than the size the stream declares. The
// room never passes N. Kept out of line so that the loop holds the output pointer and the room
// in registers.
[[gnu::noinline]] uint64_t growOutput(std::vector<uint8_t>& out, uint64_t room, uint64_t end, uint64_t N) {
  uint64_t reserved = out.capacity() - kSpare;
  if (end > reserved) {
    reserved = std::max(end, 4 * reserved);
    if (reserved > N / 2) reserved = N;
    reserveHuge(out, reserved + kSpare);
  }
  room = std::min({reserved, N, std::max(end, room + kAhead)});
  out.resize(room + kSpare);
  return room;
}

namespace base {
#include "mwf/decode_loops.inc"
}  // namespace base

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("bmi2,lzcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("bmi2,lzcnt")
#endif
namespace bmi2 {
#include "mwf/decode_loops.inc"
}  // namespace bmi2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#else
// Other processors (the 64-bit Arm self-extractor) have one build of the loops.
namespace bmi2 = base;
#endif

}  // namespace

void canonical(const uint8_t* lens, int count, uint16_t* codes) {
  unsigned blCount[16] = {};
  for (int s = 0; s < count; s++) blCount[lens[s] & 15]++;
  blCount[0] = 0;
  unsigned next[16] = {};
  unsigned code = 0;
  for (int L = 1; L < 16; L++) {
    code = (code + blCount[L - 1]) << 1;
    next[L] = code;
  }
  for (int s = 0; s < count; s++) {
    int L = lens[s];
    if (!L) {
      codes[s] = 0;
      continue;
    }
    unsigned c = next[L]++ & ((1u << L) - 1);
    codes[s] = static_cast<uint16_t>(reverse(c, L));
  }
}

bool haveBmi2() {
  // LZCNT is bit 5 of ECX in leaf 0x80000001 (not every compiler's feature builtin names it).
#if defined(__x86_64__)
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("bmi2") && __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 5));
  }();
#else
  static const bool have = false;
#endif
  return have;
}

std::vector<uint8_t> decodeAll(std::span<const uint8_t> stream, uint64_t size) {
  std::vector<uint8_t> out;
  decodeAll(stream, size, out);
  return out;
}

void decodeAll(std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out) {
  decodeWith(haveBmi2() ? decodePath::bmi2 : decodePath::portable, stream, size, out);
}

std::vector<uint8_t> decodeWith(decodePath path, std::span<const uint8_t> stream, uint64_t size) {
  std::vector<uint8_t> out;
  decodeWith(path, stream, size, out);
  return out;
}

void decodeWith(decodePath path, std::span<const uint8_t> stream, uint64_t size, std::vector<uint8_t>& out) {
  Cursor in(stream);
  uint64_t N = in.uvarint();
  if (N != size) corrupt();
  // A size near 2^64 would wrap the spare bytes' addition into a tiny buffer.
  if (N > std::vector<uint8_t>().max_size() - kSpare) corrupt();
  // The declared size is believed only up to the first room (see kFirstRoom); past that the
  // output grows as sequences fill it. A buffer handed in keeps its storage, so a caller that
  // decodes block after block into one buffer takes no fresh pages after the first.
  out.clear();
  size_t first = std::min<uint64_t>(N, kFirstRoom + kFirstRatio * stream.size());
  reserveHuge(out, first + kSpare);
  out.resize(std::min<uint64_t>(first, kAhead) + kSpare);
  // The stream buffers stay with the thread between calls, so a run of block decodes does not
  // fault in fresh pages for them each time; buffers past a few MiB are let go afterwards.
  thread_local decodeState st;
  core::ScopeGuard trim([] { st.trim(); });
  if (path == decodePath::bmi2) {
    bmi2::decodeInto(in, out, N, st);
  } else {
    base::decodeInto(in, out, N, st);
  }
  out.resize(N);
}

}  // namespace morwend::mwf
