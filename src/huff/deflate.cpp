/*
 * Encodes a whole buffer as a raw Deflate stream, either one final dynamic-Huffman block or a run
 * of stored blocks. dynamic tokenizes with LZ77, counts how often each literal/length and distance
 * symbol occurs, turns those counts into length-limited Huffman lengths and canonical codes,
 * run-length codes the lengths into the block header, then writes every token through bitWriter.
 * stored copies the input into uncompressed blocks of at most 65535 bytes. Each result is a
 * complete stream on its own, so Deflate builds both and returns the shorter one, keeping dynamic
 * on a tie.
 */
#include "huff/deflate.h"

#include <algorithm>
#include <array>

#include "huff/huffman.h"
#include "huff/lz77.h"

namespace morwend::huff {

namespace {

// Length symbols 257 to 285 in order: a match length takes the entry with the largest base not
// above it, and the remainder goes out in that entry's kLenExtra bits.
constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance codes 0 to 29, used the same way with kDistExtra.
constexpr std::array<uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are sent.
constexpr std::array<uint8_t, 19> kClOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Largest code whose base does not exceed v.
template <size_t N>
int codeOf(const std::array<uint16_t, N>& base, uint32_t v) {
  // Linear scan from code 0. For length 20 it stops at index 12 (base 19, next base 23), which
  // gives symbol 269 with the extra value 1 sent in 2 bits.
  int c = 0;
  while (c + 1 < static_cast<int>(N) && base[static_cast<size_t>(c) + 1] <= v) c++;
  return c;
}
int lenCode(uint32_t len) { return codeOf(kLenBase, len); }
int distCode(uint32_t dist) { return codeOf(kDistBase, dist); }

// Least-significant bit first, as Deflate packs its bits.
struct bitWriter {
  std::vector<uint8_t> out;
  // Holds bits that do not yet fill a byte. n stays below 8 between calls, so shifting in a 32-bit
  // field cannot overflow the 64 bits.
  uint64_t acc = 0;
  int n = 0;
  void bits(uint32_t v, int count) {
    acc |= uint64_t(v) << n;
    n += count;
    while (n >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      n -= 8;
    }
  }
  // Pads the last partial byte with zero high bits. Call it once, after the end-of-block code.
  void flush() {
    if (n > 0) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    n = 0;
  }
};

// One code-length-alphabet symbol of the block header.
struct cl {
  int sym = 0;
  uint32_t extra = 0;
  int nbits = 0;
};

// A Huffman code needs two symbols: the lowest unused ones fill in.
void ensureTwo(std::vector<uint64_t>& f) {
  while (std::count_if(f.begin(), f.end(), [](uint64_t v) { return v != 0; }) < 2) {
    *std::find(f.begin(), f.end(), 0) = 1;
  }
}

// Each block is a header byte (1 only on the last block: BFINAL set, type 00), then LEN and its
// complement NLEN, both little-endian, then the raw bytes. Because the output is whole bytes from
// the start, the header bits and their padding share one byte. The do-while gives empty input one
// final empty block.
std::vector<uint8_t> stored(std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  do {
    size_t k = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + k == data.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<uint8_t>(k));
    out.push_back(static_cast<uint8_t>(k >> 8));
    out.push_back(static_cast<uint8_t>(~k));
    out.push_back(static_cast<uint8_t>(~k >> 8));
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + k));
    pos += k;
  } while (pos < data.size());
  return out;
}

std::vector<uint8_t> dynamic(std::span<const uint8_t> data, int level) {
  std::vector<Token> tokens = LZ77(data, level, 32768, 258);

  std::vector<uint64_t> litFreq(286, 0), distFreq(30, 0);
  for (const Token& t : tokens) {
    if (t.Lit) {
      litFreq[t.V]++;
    } else {
      litFreq[257 + static_cast<size_t>(lenCode(t.V))]++;
      distFreq[static_cast<size_t>(distCode(t.Dist))]++;
    }
  }
  // Symbol 256 ends the block and is always written last, so it needs a code even though no token
  // counts it.
  litFreq[256] = 1;
  ensureTwo(litFreq);
  ensureTwo(distFreq);
  // Both alphabets are capped at 15 bits, the longest code Deflate allows for them.
  std::vector<int> litLen = Lengths(litFreq, 15), distLen = Lengths(distFreq, 15);

  // Unused symbols at the end need not be sent, but the header cannot describe fewer than 257
  // literal/length codes or fewer than 1 distance code.
  int hlit = 286, hdist = 30;
  while (hlit > 257 && litLen[static_cast<size_t>(hlit) - 1] == 0) hlit--;
  while (hdist > 1 && distLen[static_cast<size_t>(hdist) - 1] == 0) hdist--;

  // Run-length code both length lists as one sequence; runs may cross from one to the other.
  std::vector<int> seq(litLen.begin(), litLen.begin() + hlit);
  seq.insert(seq.end(), distLen.begin(), distLen.begin() + hdist);
  std::vector<cl> rle;
  for (size_t i = 0; i < seq.size();) {
    size_t r = 1;
    while (i + r < seq.size() && seq[i + r] == seq[i]) r++;
    // Zero runs of 3 to 10 use symbol 17 and runs of 11 to 138 use symbol 18. A longer run is cut
    // at 138, and what remains is handled on the next pass.
    if (seq[i] == 0 && r >= 3) {
      r = std::min<size_t>(r, 138);
      if (r <= 10)
        rle.push_back({17, static_cast<uint32_t>(r - 3), 3});
      else
        rle.push_back({18, static_cast<uint32_t>(r - 11), 7});
      i += r;
    } else if (seq[i] != 0 && r >= 4) {
      size_t k = std::min<size_t>(r - 1, 6);
      rle.push_back({seq[i], 0, 0});
      rle.push_back({16, static_cast<uint32_t>(k - 3), 2});
      i += 1 + k;
    } else {
      rle.push_back({seq[i], 0, 0});
      i++;
    }
  }

  std::vector<uint64_t> clFreq(19, 0);
  for (const cl& c : rle) clFreq[static_cast<size_t>(c.sym)]++;
  ensureTwo(clFreq);
  // Capped at 7 bits because each code-length code length is written in a 3-bit field.
  std::vector<int> clLen = Lengths(clFreq, 7);
  // Trims from the end of the transmission order, keeping at least the 4 entries the header
  // requires.
  int hclen = 19;
  while (hclen > 4 && clLen[kClOrder[static_cast<size_t>(hclen) - 1]] == 0) hclen--;

  std::vector<uint32_t> litCode = Canonical(litLen), distCodes = Canonical(distLen), clCode = Canonical(clLen);
  // Huffman codes are read most-significant bit first, but bitWriter fills from the low bit, so
  // each code is reversed before it is written.
  auto put = [](bitWriter& bw, const std::vector<uint32_t>& codes, const std::vector<int>& lens, size_t sym) {
    bw.bits(Reverse(codes[sym], lens[sym]), lens[sym]);
  };

  bitWriter bw;
  bw.bits(5, 3);  // BFINAL, dynamic Huffman
  bw.bits(static_cast<uint32_t>(hlit - 257), 5);
  bw.bits(static_cast<uint32_t>(hdist - 1), 5);
  bw.bits(static_cast<uint32_t>(hclen - 4), 4);
  for (int i = 0; i < hclen; i++) bw.bits(static_cast<uint32_t>(clLen[kClOrder[static_cast<size_t>(i)]]), 3);
  for (const cl& c : rle) {
    put(bw, clCode, clLen, static_cast<size_t>(c.sym));
    if (c.nbits) bw.bits(c.extra, c.nbits);
  }
  for (const Token& t : tokens) {
    if (t.Lit) {
      put(bw, litCode, litLen, t.V);
      continue;
    }
    // Each match is written as its length symbol and extra bits, then its distance code and extra
    // bits.
    int lc = lenCode(t.V), dc = distCode(t.Dist);
    put(bw, litCode, litLen, 257 + static_cast<size_t>(lc));
    bw.bits(t.V - kLenBase[static_cast<size_t>(lc)], kLenExtra[static_cast<size_t>(lc)]);
    put(bw, distCodes, distLen, static_cast<size_t>(dc));
    bw.bits(t.Dist - kDistBase[static_cast<size_t>(dc)], kDistExtra[static_cast<size_t>(dc)]);
  }
  put(bw, litCode, litLen, 256);
  bw.flush();
  return std::move(bw.out);
}

}  // namespace

// Level 0 skips tokenizing entirely. For other levels the stored form wins only when it is
// strictly shorter.
std::vector<uint8_t> Deflate(std::span<const uint8_t> data, int level) {
  if (level == 0) return stored(data);
  std::vector<uint8_t> dyn = dynamic(data, level);
  std::vector<uint8_t> st = stored(data);
  return st.size() < dyn.size() ? st : dyn;
}

}  // namespace morwend::huff
