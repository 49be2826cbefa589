// Block sorting: the forward transform with its segment indexes, the inverse with sixteen
// interleaved walks, and the two-stage model (run flag, then symbol) that codes the result.
#include <algorithm>
#include <bit>
#include <memory>

#include "bitcode/logistic.h"
#include "bitcode/suffixarray.h"
#include "core/cursor.h"
#include "mwm/internal.h"

namespace morwend::mwm {

// Gives L over n+1 rows, row 0 being the empty suffix. The row of suffix 0 is left out of L and
// reported as primary. seg[k-1] is the row of the suffix starting at n*k/16. For "banana" the rows
// run "", a, ana, anana, banana, na, nana. Their preceding bytes give L = "annbaa", and banana
// sits in row 4, so primary is 4.
bwtResult bwt(std::span<const uint8_t> buf) {
  const size_t n = buf.size();
  bwtResult r;
  const std::vector<int32_t> sa = bitcode::suffixArray(buf);
  std::array<uint64_t, 15> bk;
  // bk[k-1] is the start of segment k of sixteen: for n = 6 these are
  // 0,0,1,1,1,2,2,3,3,3,4,4,4,5,5.
  for (int k = 1; k <= 15; ++k) bk[k - 1] = uint64_t(n) * k / 16;
  r.L.resize(n);
  uint8_t* L = r.L.data();
  size_t len = 0;
  // Row 0 is the empty suffix, whose preceding byte is the last byte of the buffer.
  L[len++] = buf[n - 1];
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = static_cast<uint32_t>(sa[i]);
    const uint32_t row = static_cast<uint32_t>(i + 1);
    // Suffix 0 has no preceding byte, so it takes no place in L. At this point len equals i+1, its
    // row number, which becomes primary.
    if (v == 0) {
      r.primary = static_cast<uint32_t>(len);
    } else {
      L[len++] = buf[v - 1];
      // b[k] = v exactly for k from ceil(16v/n) while floor(nk/16) stays v.
      for (uint64_t k = (16 * v + n - 1) / n; k >= 1 && k <= 15 && bk[k - 1] == v; ++k) r.seg[k - 1] = row;
    }
  }
  // Segments starting at position 0 are empty, so unbwt never walks from them. They take primary
  // only so that every index passes unbwt's check of 1 to n.
  for (int k = 0; k < 15; ++k) {
    if (bk[k] == 0) r.seg[k] = r.primary;
  }
  return r;
}

// Rebuilds the n bytes by sixteen backward walks, segment s covering positions n*s/16 up to
// n*(s+1)/16. Each walk starts from the row of the suffix at its segment's end. Throws badIndex
// when primary or any seg lies outside 1..n.
void unbwt(std::span<const uint8_t> L, uint32_t primary, const std::array<uint32_t, 15>& seg, uint8_t* out) {
  const size_t n = L.size();
  if (primary < 1 || primary > n) throw badIndex{};
  for (uint32_t x : seg) {
    if (x < 1 || x > n) throw badIndex{};
  }
  uint64_t start[256] = {};
  for (uint8_t c : L) ++start[c];
  // start[c] becomes the first row whose suffix begins with c; rows begin at 1 because row 0 is
  // the empty suffix.
  uint64_t sum = 1;
  for (int c = 0; c < 256; ++c) {
    uint64_t k = start[c];
    start[c] = sum;
    sum += k;
  }
  // T[r] packs the row of the suffix one position earlier above the byte before row r's suffix, so
  // one read gives both the byte to write and the next row.
  std::unique_ptr<uint64_t[]> T(new uint64_t[n + 1]);
  for (size_t r = 0; r <= n; ++r) {
    // The primary row has no entry in L, so rows past it read L one place lower. Its own entry is
    // never read for valid input, since each walk stops at its segment's lower end.
    if (r == primary) {
      T[r] = 0;
      continue;
    }
    const uint8_t c = r < primary ? L[r] : L[r - 1];
    T[r] = start[c]++ * 256 + c;
  }
  size_t pos[16];
  size_t lo[16];
  uint64_t row[16];
  // Walk 15 starts from row 0, the empty suffix at position n; the others start from seg[s], the
  // row of the suffix at position n*(s+1)/16.
  for (int s = 0; s < 16; ++s) {
    lo[s] = n * s / 16;
    pos[s] = n * (s + 1) / 16;  // one past the next position to write
    row[s] = s < 15 ? seg[s] : 0;
  }
  // Sixteen independent walks side by side keep sixteen table reads in flight.
  for (size_t turn = n / 16; turn > 0; --turn) {
    // Every segment holds floor(n/16) or ceil(n/16) positions, so n/16 turns never take a walk
    // past its lower end.
    for (int s = 0; s < 16; ++s) {
      const uint64_t v = T[row[s]];
      out[--pos[s]] = static_cast<uint8_t>(v);
      row[s] = v >> 8;
    }
  }
  // Writes what the turns left, at most one position per segment, or everything when n is below
  // 16.
  for (int s = 0; s < 16; ++s) {
    while (pos[s] > lo[s]) {
      const uint64_t v = T[row[s]];
      out[--pos[s]] = static_cast<uint8_t>(v);
      row[s] = v >> 8;
    }
  }
}

namespace {

// A 16-bit bit probability held at two rates, both starting at one half. f moves 1/16 of the way
// to the bit (1/4 in upFast), and s moves 1/128.
struct ctr {
  uint16_t f = 32768;
  uint16_t s = 32768;
  void up(int y) {
    const int t = y ? 65535 : 0;
    f = static_cast<uint16_t>(f + ((t - f) >> 4));
    s = static_cast<uint16_t>(s + ((t - s) >> 7));
  }
  void upFast(int y) {
    const int t = y ? 65535 : 0;
    f = static_cast<uint16_t>(f + ((t - f) >> 2));
    s = static_cast<uint16_t>(s + ((t - s) >> 7));
  }
};

// Stretch of the top 12 bits of a 16-bit probability.
inline int st(uint16_t v) { return bitcode::stretch(v >> 4); }

// Runs of 0 to 15 keep their own bucket; longer runs share one per power of two. For example,
// 16..31 give 16, 100 gives 18, and anything from 2^19 on gives 31.
inline int runBucket(uint32_t run) {
  if (run < 16) return static_cast<int>(run);
  return std::min(31, 12 + static_cast<int>(std::bit_width(run)) - 1);
}

// Weights are 32-bit and wrap like the reference arithmetic instead of overflowing.
inline void addWeight(int32_t& w, int32_t d) {
  w = static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(d));
}

// Keeps d in ±2047, so (d + 2048) >> 7 stays in 0..31 and the APM point after it exists.
inline int clampDot(int64_t dot) { return static_cast<int>(std::clamp<int64_t>(dot, -2047, 2047)); }

// Models each byte of L as a flag (equal to prev or not) and, when the flag is 0, as eight bits
// from the top. Each byte needs flagP, the flag coded, flagUp, symbol if the flag is 0, then push,
// in that order. flagUp reads the state that flagP left behind.
class bwtCoder {
 public:
  explicit bwtCoder(size_t n)
      : fA(8192),
        fB(4096),
        fC(65536),
        fw(1024, 16384),
        fapm(270336),
        s0(256),
        sF(256),
        s1(69632),
        sP(69632),
        sw(32768, 16384),
        sapm(8448) {
    // s2 gets 16 << s2bits counters, s2bits being floor(log2 n) - 1 held to 8..16. For example, n
    // = 4096 gives 11, and any n from 2^17 gives 16.
    int lg = n ? static_cast<int>(std::bit_width(n)) - 1 : -1;
    s2bits = std::clamp(lg - 1, 8, 16);
    s2.resize(size_t(16) << s2bits);
    uint16_t row[33];
    // Each 33-point APM row starts as the identity: point j holds, in 16 bits, the probability of
    // stretch (j - 16) * 128.
    for (int j = 0; j < 33; ++j) row[j] = static_cast<uint16_t>(16 * bitcode::squash((j - 16) * 128));
    for (size_t i = 0; i < fapm.size(); i += 33) std::copy(row, row + 33, fapm.begin() + i);
    for (size_t i = 0; i < sapm.size(); i += 33) std::copy(row, row + 33, sapm.begin() + i);
  }

  // ka is the run bucket with prev, kb the last twelve flags, and kc prev with prev2. Six
  // stretched counters and a bias feed a mixer whose weight set comes from the last two flags and
  // the run bucket. fset is at most 1016, so fset + 6 fits fw's 1024.
  uint32_t flagP() {
    const int u = runBucket(run);
    ka = u * 256 + prev;
    kb = hist & 4095;
    kc = prev * 256 + prev2;
    const ctr &a = fA[ka], &b = fB[kb], &c = fC[kc];
    fx[0] = st(a.f);
    fx[1] = st(a.s);
    fx[2] = st(b.f);
    fx[3] = st(b.s);
    fx[4] = st(c.f);
    fx[5] = st(c.s);
    fx[6] = 256;
    fset = static_cast<int>((hist & 3) + 4 * u) * 8;
    int64_t dot = 0;
    for (int i = 0; i < 7; ++i) dot += int64_t(fx[i]) * fw[fset + i];
    const int d = clampDot(dot >> 16);
    fpr = bitcode::squash(d);
    // Interpolates between the two APM points around d; fai keeps the nearer one for flagUp.
    const int j = (d + 2048) >> 7, w = (d + 2048) & 127;
    const size_t base = size_t(33) * ka + j;
    const int apm = ((128 - w) * fapm[base] + w * fapm[base + 1]) >> 7;
    fai = base + (w >= 64);
    // One quarter mixer output (scaled to 16 bits) and three quarters APM, held to 32..65503.
    return clampP((16 * fpr + 3 * apm) / 4);
  }

  // Uses ka, kb, kc, fx, fset, fai and fpr exactly as the last flagP left them.
  void flagUp(int y) {
    fA[ka].up(y);
    fB[kb].up(y);
    fC[kc].up(y);
    const int err = y * 4096 - fpr;
    for (int i = 0; i < 7; ++i) addWeight(fw[fset + i], (fx[i] * err * 4 + 32768) >> 16);
    fapm[fai] = static_cast<uint16_t>(fapm[fai] + ((y * 65535 - fapm[fai]) >> 6));
  }

  // Codes one byte through io and returns it. The encoder's io codes byte's bits, while the
  // decoder's ignores byte and returns decoded bits. f is the partial byte behind a leading 1,
  // ending as 256 plus the byte, hence f & 255.
  template <class IO>
  int symbol(IO& io, int byte) {
    const uint32_t e = (uint32_t(prev) * 256 + prev2 + 1) * 0x9E3779B1u;
    size_t H = size_t(e >> (32 - s2bits)) * 16;
    size_t O = size_t(prev) * 272;
    size_t Q = size_t(prev2) * 272;
    uint32_t f = 1, g = 1;
    const int wrun = static_cast<int>(std::min<uint32_t>(run, 7)) * 256;
    for (int i = 7; i >= 0; --i) {
      // After the high nibble, the order-1 and prev2 contexts move to one of sixteen 16-counter
      // rows picked by that nibble; row 0 of each byte's 17 served the high nibble. The hashed
      // slot is rehashed with the nibble.
      if (i == 3) {
        const uint32_t hi = f & 15;
        g = 1;
        O = (size_t(prev) * 17 + hi + 1) * 16;
        Q = (size_t(prev2) * 17 + hi + 1) * 16;
        H = size_t(((((hi + 1) * 0x2545F491u) ^ e) * 0x9E3779B1u) >> (32 - s2bits)) * 16;
      }
      ctr &Z = s0[f], &F = sF[f], &X = s1[O + g], &Y = s2[H + g], &S = sP[Q + g];
      int x[10] = {st(Z.f), st(Z.s), st(X.f), st(X.s), st(Y.f), st(Y.s), 256, st(F.f), st(S.f), st(S.s)};
      // Weight sets by partial byte and run capped at 7: (255 + 7 * 256) * 16 + 15 stays inside
      // sw's 32768.
      int32_t* w = &sw[(f + wrun) * 16];
      int64_t dot = 0;
      for (int k = 0; k < 10; ++k) dot += int64_t(x[k]) * w[k];
      const int d = clampDot(dot >> 16);
      const int pr = bitcode::squash(d);
      const int j = (d + 2048) >> 7, wt = (d + 2048) & 127;
      const size_t base = size_t(33) * f + j;
      const int apm = ((128 - wt) * sapm[base] + wt * sapm[base + 1]) >> 7;
      const int y = io.code((byte >> i) & 1, clampP((16 * pr + 3 * apm) / 4));
      Z.up(y);
      X.up(y);
      Y.up(y);
      S.up(y);
      F.upFast(y);
      const int err = y * 4096 - pr;
      for (int k = 0; k < 10; ++k) addWeight(w[k], (x[k] * err * 6 + 32768) >> 16);
      uint16_t& a = sapm[base + (wt >= 64)];
      a = static_cast<uint16_t>(a + ((y * 65535 - a) >> 6));
      f = f * 2 + y;
      g = g * 2 + y;
    }
    return static_cast<int>(f & 255);
  }

  // A repeat adds a 1 to hist and a change a 0. prev2 changes only when a new byte breaks the run,
  // so it is the byte of the previous run, not always the byte two back.
  void push(int b) {
    if (b == prev) {
      ++run;
      hist = hist * 2 + 1;
    } else {
      prev2 = prev;
      prev = b;
      run = 0;
      hist = hist * 2;
    }
  }

  // Starts at 0, so a leading 0 byte is coded by its flag alone.
  int prev = 0;

 private:
  static uint32_t clampP(int p) { return static_cast<uint32_t>(std::clamp(p, 32, 65503)); }

  int prev2 = 0;
  uint32_t run = 0;
  uint32_t hist = 0;
  std::vector<ctr> fA, fB, fC;
  std::vector<int32_t> fw;
  std::vector<uint16_t> fapm;
  int fx[8] = {};
  int fset = 0;
  size_t fai = 0;
  int fpr = 0;
  int ka = 0, kb = 0, kc = 0;
  std::vector<ctr> s0, sF, s1, sP, s2;
  int s2bits = 8;
  std::vector<int32_t> sw;
  std::vector<uint16_t> sapm;
};

// Both sides offer code(bit, p), so symbol runs unchanged in encoder and decoder.
struct encSide {
  bitcode::Encoder e;
  int code(int y, uint32_t p) {
    e.bit(y, p);
    return y;
  }
};

struct decSide {
  bitcode::Decoder d;
  int code(int, uint32_t p) { return d.bit(p); }
};

}  // namespace

// Gives an empty vector once cancel has fired; the signal is read once every 2^20 bytes.
std::vector<uint8_t> encodeBWTOutput(std::span<const uint8_t> L, const std::stop_token& cancel) {
  bwtCoder m(L.size());
  encSide io;
  io.e.out().reserve(L.size() / 3 + 16);
  uint32_t sinceLook = 0;
  for (uint8_t b : L) {
    if (++sinceLook == (1u << 20)) {
      sinceLook = 0;
      if (cancel.stop_requested()) return {};
    }
    const uint32_t p = m.flagP();
    const int y = b == m.prev;
    io.e.bit(y, p);
    m.flagUp(y);
    if (!y) m.symbol(io, b);
    m.push(b);
  }
  io.e.flush();
  return io.e.take();
}

// Returns false once the decoder has read more than 8 bytes past the stream's end; out may then be
// short of n or hold wrong bytes. On success out holds exactly n bytes, as every resize is capped
// at n.
bool decodeBWTOutput(std::span<const uint8_t> stream, size_t n, std::vector<uint8_t>& out) {
  bwtCoder m(n);
  decSide io;
  io.d.init(stream);
  const size_t allowed = stream.size() + 8;
  // Room for what the stream nearly always holds, then doubling while the stream lasts, so a
  // short stream that declares a huge size fails before that size is set aside.
  out.resize(std::min<size_t>(n, kFirstRoom + kFirstRatio * stream.size()));
  for (size_t i = 0; i < n; ++i) {
    // The position is checked before each growth, so memory grows only while the stream lasts.
    if (i == out.size()) {
      if (io.d.position() > allowed) return false;
      out.resize(std::min(n, 2 * i));
    }
    const uint32_t p = m.flagP();
    const int y = io.d.bit(p);
    m.flagUp(y);
    const int b = y ? m.prev : m.symbol(io, 0);
    out[i] = static_cast<uint8_t>(b);
    m.push(b);
    // Also checked at i = 0, 65536, 131072 and so on, between growths.
    if ((i & 0xFFFF) == 0 && io.d.position() > allowed) return false;
  }
  return io.d.position() <= allowed;
}

}  // namespace morwend::mwm
