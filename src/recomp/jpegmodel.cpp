// The coefficient model: one routine walks the blocks for both directions, so every context
// evolves identically when encoding and decoding.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

#include "bitcode/coder.h"
#include "core/cursor.h"
#include "core/errors.h"
#include "recomp/diff.h"
#include "recomp/jpeg.h"

namespace morwend::recomp {

namespace {

// Adaptive bit probability: p is the chance of a 1 scaled to 65536, and n counts updates up to 6,
// which sets how fast p moves.
struct prob {
  uint16_t p = 32768;
  uint8_t n = 0;
};

// The bit-predicting engines' coder has exactly this arithmetic (32-bit interval, the
// product in 64 bits, a 4-byte flush), so it is shared; only the adaptation is the model's.
uint32_t clampP(uint16_t p) { return std::clamp<uint32_t>(p, 64, 65471); }

// Moves p toward the coded bit by 1/2^n of the remaining gap, with n growing from 1 to 6, so early
// bits adapt fast and later ones settle at a 1/64 rate. From the start state, a 1 gives 32768 +
// (32767 >> 1) = 49151.
void update(prob& s, int bit) {
  s.n = static_cast<uint8_t>(std::min(s.n + 1, 6));
  if (bit)
    s.p = static_cast<uint16_t>(s.p + ((65535 - s.p) >> s.n));
  else
    s.p = static_cast<uint16_t>(s.p - (s.p >> s.n));
}

// Both wrappers have the same bit(state, bit) shape, so codeCoefs runs one path for both
// directions; each codes with the clamped probability and then adapts the same state.
struct encoderCoder {
  bitcode::Encoder e;
  int bit(prob& s, int b) {
    e.bit(b, clampP(s.p));
    update(s, b);
    return b;
  }
};

struct decoderCoder {
  bitcode::Decoder d;
  // The bit argument is ignored; the value comes from the stream.
  int bit(prob& s, int) {
    int b = d.bit(clampP(s.p));
    update(s, b);
    return b;
  }
};

// Context sets per class (the first component, or all others) for the DC zero flag, sign, length
// and mantissa, the nonzero-count tree, and the AC nonzero flag, length, mantissa and sign.
struct contexts {
  prob dcZero[2][12];
  prob dcSign[2];
  prob dcLen[2][12][16];
  prob dcMant[2][16][3];
  prob count[2][7][64];
  prob acNz[2][64][6][6];
  prob acLen[2][11][6][12];
  prob acMant[2][11][12][3];
  prob acSign[2][11][9];
};

int bitLen(uint32_t v) { return static_cast<int>(std::bit_width(v)); }

// Codes v ≥ 1 (the value itself when encoding; rebuilt when decoding).
template <class Coder, size_t NL>
uint32_t codeMag(Coder& c, uint32_t v, prob* lenCtx, prob (*mant)[3], int maximum) {
  // The length is coded in unary: a 1 for each i below the bit length, ended by a 0 or by reaching
  // maximum, so l is the bit length of v whenever that is below maximum.
  int want = bitLen(v);
  int l = maximum;
  for (int i = 1; i < maximum; i++) {
    if (!c.bit(lenCtx[i], i < want)) {
      l = i;
      break;
    }
  }
  // Rebuilds the value from the implicit leading 1 and the l-1 lower bits, most significant first.
  // For v = 5 the length bits are 1, 1, 0, giving l = 3; the bits 0 and 1 then build 1, 10, 101.
  uint32_t out = 1;
  for (int j = 0; j < l - 1; j++) {
    int shift = l - 2 - j;
    int b = shift < 31 ? static_cast<int>((v >> shift) & 1) : 0;
    // Only the top three mantissa bits have adaptive contexts per length; the rest use a fresh
    // default state, so they are coded at even odds and their update is thrown away.
    if (j < 3 && static_cast<size_t>(l) < NL) {
      b = c.bit(mant[l][j], b);
    } else {
      prob half;
      b = c.bit(half, b);
    }
    out = out << 1 | static_cast<uint32_t>(b);
  }
  return out;
}

// magClass groups neighbor magnitudes 0, 1, 2, 3-4, 5-8 and 9 or more into 0..5; posClass merges
// zigzag positions past 5 into bands 6..10; signClass maps zero, positive and negative to 0, 1 and
// 2.
int magClass(int m) { return m == 0 ? 0 : m <= 2 ? m : m <= 4 ? 3 : m <= 8 ? 4 : 5; }
int posClass(int k) { return k <= 5 ? k : k <= 9 ? 6 : k <= 14 ? 7 : k <= 20 ? 8 : k <= 35 ? 9 : 10; }
int signClass(int v) { return v == 0 ? 0 : v > 0 ? 1 : 2; }

// False as well once cancel fires, looked at every few thousand blocks.
template <class Coder, bool Decoding>
bool codeCoefs(jpegInfo& info, Coder& coder, const std::stop_token& cancel) {
  // The contexts and the per-block nonzero counts start fresh on each call, so both directions
  // begin in the same state.
  auto ctx = std::make_unique<contexts>();
  uint32_t sinceLook = 0;
  std::vector<std::vector<uint8_t>> counts(info.comps.size());
  for (size_t i = 0; i < info.comps.size(); i++)
    counts[i].assign(static_cast<size_t>(info.comps[i].bw * info.comps[i].bh), 0);
  static const int16_t none[64] = {};
  return info.each(
      [&](jcomp& c, size_t ci, int64_t bx, int64_t by) {
        if (++sinceLook == 4096) {
          sinceLook = 0;
          if (cancel.stop_requested()) return false;
        }
        int cls = ci == 0 ? 0 : 1;
        int16_t* b = c.block(bx, by);
        // Decoding clears the block first, so AC positions that are never coded stay zero.
        if (Decoding) std::fill_n(b, 64, int16_t(0));
        // The left and above blocks serve as context; both directions read them at the same step
        // of the walk.
        const int16_t* left = bx >= 1 ? c.block(bx - 1, by) : nullptr;
        const int16_t* above = by >= 1 ? c.block(bx, by - 1) : nullptr;
        auto& cnt = counts[ci];
        size_t at = static_cast<size_t>(by * c.bw + bx);

        // DC is predicted from the neighbors' DC: their average when both exist, the one present
        // when only one does, else 0. Their spread picks the context; with left 10 and above 4,
        // pred is 7, spread is 6 and a is 3.
        int pred = 0, spread = 0;
        if (left && above) {
          pred = (left[0] + above[0]) / 2;
          spread = std::abs(left[0] - above[0]);
        } else if (left || above) {
          pred = (left ? left : above)[0];
        }
        int a = std::min(bitLen(static_cast<uint32_t>(spread)), 11);
        // When decoding, diff is a placeholder and the bits come from the stream; b[0] is written
        // back either way, which when encoding reproduces the original.
        int diff = Decoding ? 0 : b[0] - pred;
        if (coder.bit(ctx->dcZero[cls][a], diff != 0)) {
          int neg = coder.bit(ctx->dcSign[cls], diff < 0);
          auto mag = static_cast<int>(codeMag<Coder, 16>(coder, static_cast<uint32_t>(std::abs(diff)),
                                                         ctx->dcLen[cls][a], ctx->dcMant[cls], 15));
          b[0] = static_cast<int16_t>(neg ? pred - mag : pred + mag);
        } else {
          b[0] = static_cast<int16_t>(pred);
        }

        // The count of nonzero AC coefficients, 0..63, is coded as six bits, most significant
        // first, through a binary tree where node 1..63 names the context; after the loop node is
        // 64 + n.
        int n = 0;
        if (!Decoding)
          for (int k = 1; k < 64; k++) n += b[k] != 0;
        int t = (left ? 1 : 0) + (above ? 1 : 0);
        // The context comes from the neighbors' counts: with both, their rounded-up average, so
        // counts of 10 and 3 give 7 and e = 3.
        int base = t == 2  ? (cnt[at - 1] + cnt[at - static_cast<size_t>(c.bw)] + 1) >> 1
                   : left  ? cnt[at - 1]
                   : above ? cnt[at - static_cast<size_t>(c.bw)]
                           : 0;
        int e = std::min(bitLen(static_cast<uint32_t>(base)), 6);
        int node = 1;
        for (int i = 5; i >= 0; i--) node = 2 * node + coder.bit(ctx->count[cls][e][node], (n >> i) & 1);
        n = node - 64;
        cnt[at] = static_cast<uint8_t>(n);

        // A missing neighbor reads as an all-zero block.
        const int16_t* l = left ? left : none;
        const int16_t* u = above ? above : none;
        int rest = n;
        // Positions are visited in zigzag order only until rest nonzero values are coded. The
        // nonzero flag's context uses the position, the remaining count capped at 5, and the
        // neighbors' magnitudes at the same coefficient.
        for (int k = 1; k <= 63 && rest > 0; k++) {
          size_t z = zigzag[static_cast<size_t>(k)];
          int f = magClass(std::abs(l[z]) + std::abs(u[z]));
          int v = Decoding ? 0 : b[z];
          if (!coder.bit(ctx->acNz[cls][k][std::min(rest - 1, 5)][f], v != 0)) {
            b[z] = 0;
            continue;
          }
          int q = posClass(k);
          auto mag = static_cast<int>(codeMag<Coder, 12>(coder, static_cast<uint32_t>(std::abs(v)),
                                                         ctx->acLen[cls][q][f], ctx->acMant[cls][q], 11));
          // The sign context joins the two neighbors' signs at this coefficient into 0..8.
          int neg = coder.bit(ctx->acSign[cls][q][signClass(l[z]) + 3 * signClass(u[z])], v < 0);
          b[z] = static_cast<int16_t>(neg ? -mag : mag);
          rest--;
        }
        // When decoding, running out of positions before rest reaches 0 means the stream does not
        // fit the count.
        return rest == 0;
      },
      [](int) { return true; });
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeJPEG(std::span<const uint8_t> data, const std::stop_token& cancel) {
  jpegInfo info;
  // The scan must decode and re-encode to exactly its original bytes, so the restoring side can
  // rebuild it from coefficients alone; boundByScan caps the block count by the scan size.
  if (!parseJPEG(data, info, true) || cancel.stop_requested() || !info.decodeScan()) return std::nullopt;
  if (cancel.stop_requested()) return std::nullopt;
  auto again = info.encodeScan();
  if (!std::equal(again.begin(), again.end(), info.scan.begin(), info.scan.end())) return std::nullopt;
  encoderCoder coder;
  coder.e.out().reserve(info.scan.size());
  if (!codeCoefs<encoderCoder, false>(info, coder, cancel)) return std::nullopt;
  coder.e.flush();
  std::vector<uint8_t> body;
  // Body layout: the header length and bytes, the trailer length and bytes, a padding flag byte,
  // then the coded coefficients.
  core::putUvarint(body, info.header.size());
  body.insert(body.end(), info.header.begin(), info.header.end());
  core::putUvarint(body, info.trailer.size());
  body.insert(body.end(), info.trailer.begin(), info.trailer.end());
  body.push_back(info.padOnes ? 1 : 0);
  auto& coded = coder.e.out();
  body.insert(body.end(), coded.begin(), coded.end());
  return body;
}

core::Result<std::vector<uint8_t>> decodeJPEG(std::span<const uint8_t> body, const std::stop_token& cancel) {
  std::span<const uint8_t> header, trailer, coded;
  uint8_t pad = 0;
  try {
    core::Cursor c(body);
    // Cursor throws Fault on short input, which is reported as corruption.
    header = c.bytes(c.uvarint());
    trailer = c.bytes(c.uvarint());
    pad = c.u8();
    coded = c.rest();
  } catch (const core::Fault&) {
    return core::fail(errCorrupt);
  }
  // Header and trailer joined form a file with an empty scan, from which parseJPEG takes the frame
  // and tables; boundByScan is off because an empty scan would allow no blocks.
  std::vector<uint8_t> joined(header.begin(), header.end());
  joined.insert(joined.end(), trailer.begin(), trailer.end());
  jpegInfo info;
  if (!parseJPEG(joined, info, false)) return core::fail(errBadJPEGHeader);
  info.padOnes = pad == 1;
  decoderCoder coder{bitcode::Decoder(coded)};
  // A false return counts as cancellation if a stop was requested, else as corrupt data.
  if (!codeCoefs<decoderCoder, true>(info, coder, cancel))
    return core::fail(cancel.stop_requested() ? core::ErrCancelled : errCorrupt);
  // The scan is rebuilt from the decoded coefficients and the stored padding choice.
  auto scan = info.encodeScan();
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), scan.begin(), scan.end());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace morwend::recomp
