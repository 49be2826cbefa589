// The decoder: segments of five coded byte streams replayed as literal runs and matches.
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

// One entry per value of the next 11 bits: symbol in bits 0-7 (so it is stored straight from
// the low byte), code length in bits 8-11; 0 where no code starts, which decodes as symbol 0
// and consumes nothing.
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
        e[r] = static_cast<uint16_t>(L << 8 | order[k]);
      }
    }
  }
};

struct bitReader {
  const uint8_t* p = nullptr;
  size_t len = 0;
  size_t pos = 0;  // bytes loaded, counting the zero bytes loaded past the end
  uint64_t acc = 0;
  unsigned valid = 0;

  explicit bitReader(std::span<const uint8_t> b) : p(b.data()), len(b.size()) {}

  // Bits above `valid` in acc are always the stream's next bits (or zero), so OR-ing a
  // reload over them is harmless.
  [[gnu::always_inline]] void refill() {
    if (len - pos >= 8 && pos <= len) [[likely]] {
      acc |= load64(p + pos) << valid;
      pos += (63 - valid) >> 3;
      valid |= 56;
    } else {
      while (valid <= 56) {
        if (pos < len) acc |= uint64_t(p[pos]) << valid;
        pos++;
        valid += 8;
      }
    }
  }
  uint64_t bits(unsigned k) {
    if (valid < k) refill();
    return take(k);
  }
  // 2^k plus the next k bits, when at least k are held: the bits are shifted up against a
  // set top bit and back down, which needs no mask.
  uint64_t takeWithTop(unsigned k) {
    unsigned s = 63 - k;
    uint64_t v = ((acc << s) | uint64_t(1) << 63) >> s;
    acc >>= k;
    valid -= k;
    return v;
  }
  // The next k bits when at least k are held.
  uint64_t take(unsigned k) {
    uint64_t v = acc & ((uint64_t(1) << k) - 1);
    acc >>= k;
    valid -= k;
    return v;
  }
  uint8_t sym(const uint16_t* t) {
    uint16_t e = t[acc & (kTableSize - 1)];
    unsigned l = e >> 8;
    acc >>= l;
    valid -= l;
    return static_cast<uint8_t>(e);
  }
  // The bits consumed fit within the stream's stated length.
  void check() const {
    if (pos - valid / 8 > len) corrupt();
  }
};

// A bit stream read by position for the unchecked rounds of the four-way loops. Each refill
// loads the 56 bits at the next unread bit with a marker bit above them; a round consumes at
// most 55, so the marker stays in and its place tells how many bits the round took. A symbol
// then costs a lookup and a shift, with no count kept per symbol, and four lanes fit in the
// registers beside the table and the outputs.
struct lane {
  static constexpr uint64_t kMark = uint64_t(1) << 56;
  const uint8_t* p;
  size_t len;
  uint64_t acc = kMark;
  uint64_t bit = 0;  // bits consumed up to the last refill

  explicit lane(std::span<const uint8_t> b) : p(b.data()), len(b.size()) {}
  // Bits consumed so far.
  uint64_t at() const { return bit + static_cast<unsigned>(__builtin_clzll(acc)) - 7; }  // acc > 0
  // Rounds of at most 55 bits (7 bytes) each that can refill without passing the end.
  size_t safeRounds() const {
    size_t byte = at() >> 3;
    return len >= byte + 8 ? (len - byte - 8) / 7 + 1 : 0;
  }
  void refill() {
    bit = at();
    acc = (load64(p + (bit >> 3)) >> (bit & 7) << 8 >> 8) | kMark;
  }
  uint8_t sym(const uint16_t* t) {
    uint16_t e = t[acc & (kTableSize - 1)];
    acc >>= e >> 8;
    return static_cast<uint8_t>(e);
  }
  // The checked reader for what remains.
  bitReader rest() const {
    uint64_t b = at();
    bitReader r({p, len});
    r.pos = b >> 3;
    r.refill();
    r.take(b & 7);
    return r;
  }
};

// A refill leaves at least 56 bits, enough for five 11-bit codes.
constexpr size_t kPerRefill = 5;

// Decodes n symbols with one table (the tail of every Huffman part).
void huffTail(bitReader& br, const uint16_t* t, uint8_t* out, size_t n) {
  size_t i = 0;
  while (n - i >= kPerRefill) {
    if (br.valid < kPerRefill * kMaxLen) br.refill();
    for (size_t k = 0; k < kPerRefill; k++) out[i + k] = br.sym(t);
    i += kPerRefill;
  }
  for (; i < n; i++) {
    if (br.valid < kMaxLen) br.refill();
    out[i] = br.sym(t);
  }
  br.check();
}

// Same with the table chosen by the previous symbol's class.
void ctxTail(bitReader& br, const uint16_t* const* tab, uint8_t prev, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (br.valid < kMaxLen) br.refill();
    prev = br.sym(tab[prev]);
    out[i] = prev;
  }
  br.check();
}

struct decodeState {
  decTable main;
  decTable cls[8];
  std::vector<uint8_t> lits, toks, offs, align, ext;

  void trim() {
    for (auto* v : {&lits, &toks, &offs, &align, &ext}) {
      if (v->capacity() > kKeep) std::vector<uint8_t>().swap(*v);
    }
  }
  static constexpr size_t kKeep = size_t(4) << 20;
};

// The output's first room: the container's largest block (32 MiB) plus what a stream of this
// many bytes nearly always decodes to (text and code 2 to 10 times its size, logs a few hundred
// times). Streams that expand beyond it decode near memory speed, where every growth shows.
constexpr uint64_t kFirstRoom = 32 << 20;
constexpr uint64_t kFirstRatio = 256;

uint8_t* ensure(std::vector<uint8_t>& v, uint64_t n) {
  // Never empty, so data() is a real pointer even for streams of length 0.
  if (v.size() < n || v.empty()) v.resize(std::max<uint64_t>(n, 16));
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

// The four parts of modes 3 and 4 decoded side by side. Each table lookup waits on the shift
// before it, so four independent streams keep the core busy; the readers are copied into
// locals for the rounds so that their accumulators live in registers rather than memory.
// With Ctx, each part picks its table by the class of its previous symbol.
template <bool Ctx>
void decode4(std::span<const uint8_t> part[4], const uint16_t* const* tab, uint8_t* out, size_t n) {
  size_t q = (n + 3) / 4;
  if (3 * q > n) corrupt();
  size_t last = n - 3 * q;
  lane r0(part[0]), r1(part[1]), r2(part[2]), r3(part[3]);
  uint8_t p0 = 0, p1 = 0, p2 = 0, p3 = 0;
  const uint16_t* t = tab[0];
  uint8_t* o = out;
  uint8_t* o2 = out + 2 * q;
  uint8_t* oEnd = out + last / kPerRefill * kPerRefill;
  for (;;) {
    size_t rounds = std::min({r0.safeRounds(), r1.safeRounds(), r2.safeRounds(), r3.safeRounds(),
                              static_cast<size_t>(oEnd - o) / kPerRefill});
    if (!rounds) break;
    for (; rounds; rounds--) {
      r0.refill();
      r1.refill();
      r2.refill();
      r3.refill();
      for (size_t k = 0; k < kPerRefill; k++) {
        if constexpr (Ctx) {
          o[k] = p0 = r0.sym(tab[p0]);
          o[q + k] = p1 = r1.sym(tab[p1]);
          o2[k] = p2 = r2.sym(tab[p2]);
          o2[q + k] = p3 = r3.sym(tab[p3]);
        } else {
          o[k] = r0.sym(t);
          o[q + k] = r1.sym(t);
          o2[k] = r2.sym(t);
          o2[q + k] = r3.sym(t);
        }
      }
      o += kPerRefill;
      o2 += kPerRefill;
    }
  }
  size_t i = static_cast<size_t>(o - out);
  bitReader r[4] = {r0.rest(), r1.rest(), r2.rest(), r3.rest()};
  uint8_t prev[4] = {p0, p1, p2, p3};
  for (int k = 0; k < 4; k++) {
    size_t m = (k == 3 ? last : q) - i;
    if constexpr (Ctx) {
      ctxTail(r[k], tab, prev[k], out + k * q + i, m);
    } else {
      huffTail(r[k], t, out + k * q + i, m);
    }
  }
}

void huffDecode4(std::span<const uint8_t> part[4], const uint16_t* t, uint8_t* out, size_t n) {
  decode4<false>(part, &t, out, n);
}

void ctxDecode4(std::span<const uint8_t> part[4], const uint16_t* const* tab, uint8_t* out, size_t n) {
  decode4<true>(part, tab, out, n);
}

uint8_t* decodeCtx(Cursor& in, decodeState& st, std::vector<uint8_t>& buf, size_t spare, size_t n) {
  int K = in.u8();
  if (K < 2 || K > 8) corrupt();
  int w = clsBits(K);
  bitReader mr(in.bytes(32 * w));
  uint8_t map[256];
  for (auto& m : map) {
    m = static_cast<uint8_t>(mr.bits(w));
    if (m >= K) corrupt();
  }
  for (int k = 0; k < K; k++) readTable(in, st.cls[k]);
  std::span<const uint8_t> part[4];
  readParts(in, part);
  if (3 * ((n + 3) / 4) > n) corrupt();
  const uint16_t* tab[256];
  for (int x = 0; x < 256; x++) tab[x] = st.cls[map[x]].e;
  uint8_t* out = ensure(buf, n + spare);
  ctxDecode4(part, tab, out, n);
  return out;
}

// One coded byte stream of expected length n (plus spare bytes) into buf; the cursor moves
// past it. buf grows only once the stream's layout has been read, so a count that the input
// cannot back costs nothing: mode 0 needs its n bytes present; the others may describe n
// bytes in a few input bytes (runs, codes that consume no bits), and those bytes are real.
uint8_t* decodeStream(Cursor& in, uint64_t n, std::vector<uint8_t>& buf, size_t spare, decodeState& st, bool allowCtx) {
  switch (in.u8()) {
    case 0: {
      if (n == 0) return ensure(buf, spare);
      if (in.uvarint() != n) corrupt();
      auto b = in.bytes(n);
      uint8_t* out = ensure(buf, n + spare);
      std::memcpy(out, b.data(), n);
      return out;
    }
    case 1: {
      readTable(in, st.main);
      uint64_t B = in.uvarint();
      bitReader br(in.bytes(B));
      uint8_t* out = ensure(buf, n + spare);
      huffTail(br, st.main.e, out, n);
      return out;
    }
    case 2: {
      uint8_t v = in.u8();
      uint8_t* out = ensure(buf, n + spare);
      std::memset(out, v, n);
      return out;
    }
    case 3: {
      readTable(in, st.main);
      std::span<const uint8_t> part[4];
      readParts(in, part);
      uint8_t* out = ensure(buf, n + spare);
      huffDecode4(part, st.main.e, out, n);
      return out;
    }
    case 4:
      if (!allowCtx) corrupt();
      return decodeCtx(in, st, buf, spare, n);
    default: corrupt();
  }
}

// dst[0..M) = dst[-d..M-d) byte by byte in effect; block copies may write up to 15
// bytes past the end, into the spare bytes or into output later sequences overwrite.
inline void copyMatch(uint8_t* dst, size_t d, size_t M) {
  uint8_t* end = dst + M;
  if (d >= 16) {
    // Two blocks at once cover nearly every match, so the test for more rarely turns; a test
    // after the first block would follow the length, which varies.
    const uint8_t* src = dst - d;
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    if (M <= 32) return;
    dst += 32;
    src += 32;
    do {
      std::memcpy(dst, src, 16);
      std::memcpy(dst + 16, src + 16, 16);
      dst += 32;
      src += 32;
    } while (dst < end);
  } else if (d >= 8) {
    const uint8_t* src = dst - d;
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else {
    for (int k = 0; k < 8; k++) dst[k] = dst[k - d];
    dst += 8;
    size_t D = d * (1 + 7 / d);  // whole periods, at least 8 bytes
    while (dst < end) {
      std::memcpy(dst, dst - D, 8);
      dst += 8;
    }
  }
}

// Literal runs copy in 16-byte blocks; the last block may run up to 15 bytes past the run, into
// the spare bytes of both buffers or into output the next match overwrites.
inline void copyLiterals(uint8_t* dst, const uint8_t* src, size_t L) {
  std::memcpy(dst, src, 16);
  if (L <= 16) return;
  if (L > 256) {
    std::memcpy(dst, src, L);
    return;
  }
  for (size_t k = 16; k < L; k += 16) std::memcpy(dst + k, src + k, 16);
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
// code works out a new offset (codes 0-2 from no bits and no alignment byte) and picks from
// the three repeats and it by table: the offset is reps[pick], then the repeats become
// (reps[pick], reps[keep1], reps[keep2]).
struct offsetCode {
  uint8_t bits, shift, alignMask, pick, keep1, keep2;
};
constexpr auto kOffsetCodes = [] {
  std::array<offsetCode, 256> t{};  // codes above 34 are refused before the table is used
  for (int c = 0; c < 35; c++) {
    int pick = std::min(c, 3);
    bool hi = c >= 7;
    t[c] = {static_cast<uint8_t>(c < 3 ? 0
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

// The output holds room bytes plus the spare ones. Before a literal run or match would pass
// them, it grows fourfold, or to N once that is within reach, so its size follows what the
// sequences produce rather than the size the stream declares. Kept out of line so that the
// loop holds the output pointer and the room in registers.
[[gnu::noinline]] uint64_t growOutput(std::vector<uint8_t>& out, uint64_t room, uint64_t end, uint64_t N) {
  room = std::max(end, 4 * room);
  if (room > N / 2) room = N;
  out.resize(room + kSpare);
  return room;
}

void decodeInto(Cursor& in, std::vector<uint8_t>& outBuf, uint64_t N, decodeState& st) {
  uint64_t rep0 = 1, rep1 = 4, rep2 = 8;
  uint8_t* out = outBuf.data();
  uint64_t room = outBuf.size() - kSpare;
  uint8_t* op = out;  // the next output byte
  while (uint64_t(op - out) < N) {
    uint64_t P = static_cast<uint64_t>(op - out);
    uint64_t S = in.uvarint(), T = in.uvarint(), F = in.uvarint();
    if (S > N - P || T > N - P || F > S || S > F + 1) corrupt();
    uint8_t* lits = decodeStream(in, T, st.lits, kSpare, st, true);
    uint8_t* toks = decodeStream(in, S, st.toks, 0, st, true);
    uint8_t* offs = decodeStream(in, F, st.offs, 0, st, true);
    // Every offset code is used, so codes above 34 can be refused here, and each code of 7 or
    // more then has its alignment byte: the loop below needs neither test.
    uint64_t A = 0;
    uint8_t top = 0;
    for (uint64_t base = 0; base < F; base += kChunk) {
      // 32-bit sums over runs of one chunk, which the compiler turns into wide compares.
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, F - base));
      uint32_t a = 0;
      for (size_t i = 0; i < n; i++) {
        a += offs[base + i] >= 7;
        top = std::max(top, offs[base + i]);
      }
      A += a;
    }
    if (top > 34) corrupt();
    // One spare byte: the offset pass looks at the next alignment byte for every code.
    const uint8_t* ap = decodeStream(in, A, st.align, 1, st, false);
    uint64_t R = in.uvarint();
    bitReader raw(in.bytes(R));
    uint64_t X = in.uvarint();
    if (X > 2 * N + 10) corrupt();
    // One spare byte: the loop looks at the next extension byte before it knows whether it
    // needs it.
    const uint8_t* xp = decodeStream(in, X, st.ext, 1, st, false);
    const uint8_t* xend = xp + X;
    unsigned small = N < 127 ? unsigned(N) : 127;  // the largest one-byte extension value allowed

    const uint8_t* lp = lits;
    const uint8_t* lend = lits + T;
    uint8_t* oend = out + room;
    // Output room stands in for N (room <= N), so one test per copy covers both; only when it
    // fails is N consulted and the output grown.
    auto makeRoom = [&](uint64_t need) {
      uint64_t at = static_cast<uint64_t>(op - out);
      if (need > N - at) corrupt();
      room = growOutput(outBuf, room, at + need, N);
      out = outBuf.data();
      op = out + at;
      oend = out + room;
    };
    auto literals = [&](unsigned t) {
      uint64_t L = t & 15;
      if (L == 15) [[unlikely]] {
        extRead r = extSlow(xp, xend, N);
        L += r.v;
        xp = r.p;
      }
      if (L > uint64_t(lend - lp)) corrupt();
      if (L > uint64_t(oend - op)) [[unlikely]]
        makeRoom(L);
      copyLiterals(op, lp, L);
      lp += L;
      op += L;
    };
    // Sequences 0..F-1 end in a match; a last one without match must end the buffer. They go
    // in chunks of two passes: the offsets first (codes, raw bits, repeats), then the copies,
    // so that neither loop runs short of registers.
    uint32_t offv[kChunk];  // offsets are below 2^32
    // The repeat offsets and, in reps[3], the new offset of the code at hand.
    uint64_t reps[4] = {rep0, rep1, rep2, 0};
    for (uint64_t base = 0; base < F; base += kChunk) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, F - base));
      const uint8_t* codes = offs + base;
      auto resolve = [&](size_t i) {
        const offsetCode& d = kOffsetCodes[codes[i]];
        reps[3] = raw.takeWithTop(d.bits) << d.shift | (*ap & d.alignMask);
        ap += d.alignMask & 1;
        uint64_t off = reps[d.pick], r1 = reps[d.keep1], r2 = reps[d.keep2];
        reps[0] = off;
        reps[1] = r1;
        reps[2] = r2;
        offv[i] = static_cast<uint32_t>(off);
      };
      // A refill keeps at least 56 raw bits, enough for two codes of at most 27.
      size_t i = 0;
      for (; i + 2 <= n; i += 2) {
        raw.refill();
        resolve(i);
        resolve(i + 1);
      }
      if (i < n) {
        raw.refill();
        resolve(i);
      }
      const uint8_t* tp = toks + base;
      for (size_t i = 0; i < n; i++) {
        unsigned t = tp[i];
        literals(t);
        // Long matches are common and their test would mispredict, so a one-byte extension
        // value is added without a branch on whether the match needs it.
        unsigned mn = t >> 4, need = mn == 15, b = *xp;
        uint64_t M;
        if (need & ((b > small) | (xp >= xend))) [[unlikely]] {
          extRead r = extSlow(xp, xend, N);
          M = 18 + r.v;
          xp = r.p;
        } else {
          M = mn + 3 + (b & (0u - need));
          xp += need;
        }
        uint64_t off = offv[i];
        if (off - 1 >= uint64_t(op - out)) corrupt();  // 0, or before the start
        if (M > uint64_t(oend - op)) [[unlikely]]
          makeRoom(M);
        copyMatch(op, off, M);
        op += M;
      }
    }
    rep0 = reps[0], rep1 = reps[1], rep2 = reps[2];
    if (S > F) {
      literals(toks[F]);
      if (uint64_t(op - out) != N) corrupt();
    }
    if (lp != lend) corrupt();
    raw.check();
  }
}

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

std::vector<uint8_t> decodeAll(std::span<const uint8_t> stream, uint64_t size) {
  Cursor in(stream);
  uint64_t N = in.uvarint();
  if (N != size) corrupt();
  // A size near 2^64 would wrap the spare bytes' addition into a tiny buffer.
  if (N > std::vector<uint8_t>().max_size() - kSpare) corrupt();
  // The declared size is believed only up to the first room (see kFirstRoom); past that the
  // output grows as sequences fill it.
  std::vector<uint8_t> out(std::min<uint64_t>(N, kFirstRoom + kFirstRatio * stream.size()) + kSpare);
  // The stream buffers stay with the thread between calls, so a run of block decodes does not
  // fault in fresh pages for them each time; buffers past a few MiB are let go afterwards.
  thread_local decodeState st;
  core::ScopeGuard trim([] { st.trim(); });
  decodeInto(in, out, N, st);
  out.resize(N);
  return out;
}

}  // namespace morwend::mwf
