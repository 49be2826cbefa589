// The writing half of the diff coding: the parser that keeps every bit that matters, and
// the encoder of its tokens against the predictor.
#include <algorithm>

#include "core/cursor.h"
#include "recomp/diff.h"

namespace morwend::recomp {

namespace {

// Base length and extra-bit count for each deflate length code 257..285.
constexpr int lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Base distance and extra-bit count for each distance code 0..29.
constexpr int dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                           193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr int dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                          6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Copies bits start..end-1, least significant first, into fresh bytes in the same order, with the
// last byte zero-filled; bits 3..12 fill 2 bytes.
std::vector<uint8_t> captureBits(std::span<const uint8_t> data, int64_t start, int64_t end) {
  std::vector<uint8_t> out(static_cast<size_t>((end - start + 7) / 8));
  for (int64_t i = start; i < end; i++) {
    int bit = (data[static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
    int64_t j = i - start;
    out[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(bit << (j % 8));
  }
  return out;
}

// Decodes symbols until end of block, appending the output to s.raw and one token per symbol: {1,
// 0} for a literal, {length, distance} for a match.
bool codedBlock(bitReader& br, const hdec& lit, const hdec& dist, dstream& s, dblock& b) {
  for (;;) {
    int sym = decode(br, lit);
    if (sym < 0) return false;
    if (sym < 256) {
      s.raw.push_back(static_cast<uint8_t>(sym));
      b.tokens.push_back({1, 0});
      continue;
    }
    if (sym == 256) return true;
    sym -= 257;
    if (sym >= 29) return false;
    int len = lbase[sym] + static_cast<int>(br.bits(lext[sym]));
    int ds = decode(br, dist);
    if (br.err || ds < 0 || ds >= 30) return false;
    int d = dbase[ds] + static_cast<int>(br.bits(dext[ds]));
    if (br.err || static_cast<size_t>(d) > s.raw.size()) return false;
    size_t from = s.raw.size() - static_cast<size_t>(d);
    // Copies byte by byte, so a match may overlap its own output; distance 1 repeats the last
    // byte.
    for (int i = 0; i < len; i++) s.raw.push_back(s.raw[from + static_cast<size_t>(i)]);
    // Length 258 reached through code 284 with full extra bits is stored as 259, which keeps it
    // apart from the 258 of code 285.
    b.tokens.push_back({static_cast<uint16_t>(sym == 27 && len == 258 ? 259 : len), static_cast<uint16_t>(d)});
    if (static_cast<int64_t>(s.raw.size()) > maxInflated) return false;
  }
}

}  // namespace

bool parseDeflate(std::span<const uint8_t> data, dstream& s, const std::stop_token& cancel) {
  s = {};
  // Reserves three times the input as a guess, capped at the output limit.
  s.raw.reserve(std::min<size_t>(3 * data.size(), static_cast<size_t>(maxInflated)));
  bitReader br{data};
  for (;;) {
    if (cancel.stop_requested()) return false;
    dblock b;
    b.final = br.bits(1);
    b.typ = static_cast<int>(br.bits(2));
    if (br.err || b.typ == 3) return false;
    if (b.typ == 0) {
      // A stored block skips to a byte boundary; the skipped bits are kept so they can be
      // rewritten.
      b.storePad = br.bits(br.held % 8);
      uint32_t len = br.bits(16);
      uint32_t nlen = br.bits(16);
      if (br.err || len != (~nlen & 0xFFFF)) return false;
      // Whole bytes already buffered are handed back, so the stored bytes are copied straight from
      // data.
      br.pos -= static_cast<size_t>(br.held / 8);
      br.buf = 0;
      br.held = 0;
      if (len > data.size() - br.pos) return false;
      s.raw.insert(s.raw.end(), data.begin() + static_cast<ptrdiff_t>(br.pos),
                   data.begin() + static_cast<ptrdiff_t>(br.pos + len));
      br.pos += len;
      b.stored = len;
    } else {
      hdec lit, dist;
      if (b.typ == 1) {
        lit = fixedLit();
        dist = fixedDist();
      } else {
        // The dynamic table header is kept verbatim with its bit length, since the same tables
        // could be written other ways.
        int64_t start = br.bitPos();
        if (!readDynHeader(br, b.llen, b.dlen)) return false;
        b.hbits = br.bitPos() - start;
        b.header = captureBits(data, start, br.bitPos());
        if (!newHdec(b.llen, lit) || !newHdec(b.dlen, dist)) return false;
      }
      if (!codedBlock(br, lit, dist, s, b)) return false;
    }
    bool fin = b.final;
    s.blocks.push_back(std::move(b));
    if (static_cast<int64_t>(s.raw.size()) > maxInflated) return false;
    if (fin) break;
  }
  // The bits after the final block up to the byte boundary are kept, and n counts the bytes
  // consumed.
  s.tailPad = br.bits(br.held % 8);
  s.n = br.consumed();
  return true;
}

std::vector<uint8_t> diffEncode(const dstream& s, const std::stop_token& cancel) {
  std::vector<uint8_t> out;
  predictor pr(s.raw);
  // Output: the block count and tail padding, then per block a byte of the type plus 4 if final,
  // followed by either the stored padding and length or the header and tokens.
  core::putUvarint(out, s.blocks.size());
  core::putUvarint(out, s.tailPad);
  int64_t p = 0;
  for (const auto& b : s.blocks) {
    if (cancel.stop_requested()) return {};
    out.push_back(static_cast<uint8_t>(b.typ | (b.final ? 4 : 0)));
    if (b.typ == 0) {
      core::putUvarint(out, b.storePad);
      core::putUvarint(out, static_cast<uint64_t>(b.stored));
      p += b.stored;
      continue;
    }
    if (b.typ == 2) {
      core::putUvarint(out, static_cast<uint64_t>(b.hbits));
      out.insert(out.end(), b.header.begin(), b.header.end());
    }
    core::putUvarint(out, b.tokens.size());
    uint64_t run = 0;
    // Tokens that match the predictor's guess at output position p are counted in a run. A miss
    // writes the run, then 0 for a literal, or len - 2 and dist for a match; len - 2 is never 0
    // because matches are at least 3 long.
    for (const auto& t : b.tokens) {
      dtoken guess = pr.predict(p);
      if (guess == t) {
        run++;
      } else {
        core::putUvarint(out, run);
        run = 0;
        if (t.dist == 0) {
          out.push_back(0);
        } else {
          core::putUvarint(out, t.len - 2u);
          core::putUvarint(out, t.dist);
        }
      }
      // A 259 token still covers 258 bytes.
      p += std::min<int>(t.len, 258);
    }
    core::putUvarint(out, run);
  }
  return out;
}

bool diffDeflate(std::span<const uint8_t> data, diffResult& r, const std::stop_token& cancel) {
  dstream s;
  if (!parseDeflate(data, s, cancel) || s.raw.empty()) return false;
  auto body = diffEncode(s, cancel);
  // The diff must be at most half the deflate bytes consumed, and decoding it must give those
  // bytes back exactly.
  if (cancel.stop_requested() || static_cast<int64_t>(body.size()) > s.n / 2) return false;
  auto back = diffDecode(body, s.raw);
  if (!back || static_cast<int64_t>(back->size()) != s.n || !std::equal(back->begin(), back->end(), data.begin()))
    return false;
  r.raw = std::move(s.raw);
  r.body = std::move(body);
  r.n = s.n;
  return true;
}

}  // namespace morwend::recomp
