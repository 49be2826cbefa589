// Tests and benchmarks only: a plain LZX encoder (greedy matches, one verbatim block
// per 32 KiB frame, no E8 translation) and a one-folder LZX cabinet around it, so LZX
// cabinets of any size can be made where no tool writes them. Every Huffman table it
// sends is complete, as strict readers require.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/cab.h"
#include "huff/huffman.h"

namespace morwend::formats::testing {

class LzxTestEncoder {
 public:
  // w is the window's bit count, 15 to 21, and picks the slot count; all 50 slots are filled
  // regardless, each base being the sum of the sizes before it: slots 0–3 take no extra bits
  // (bases 0–3), slots 4 and 5 one bit (bases 4, 6), slot 6 two bits (base 8).
  explicit LzxTestEncoder(unsigned w) : w_(w) {
    static constexpr unsigned slotsByWindow[] = {30, 32, 34, 36, 38, 42, 50};
    slots_ = slotsByWindow[w - 15];
    uint32_t base = 0;
    for (unsigned i = 0; i < 50; i++) {
      extra_[i] = i < 4 ? 0 : std::min(i / 2 - 1, 17u);
      base_[i] = base;
      base += 1u << extra_[i];
    }
    // Tree lengths start at zero; each frame sends its lengths as differences from these and then
    // stores them, so frames must be encoded in order by one encoder.
    prevMain_.assign(256 + 8 * slots_, 0);
    prevLength_.assign(249, 0);
  }

  // The frames (data blocks) of the whole input, 32 KiB of output each.
  std::vector<std::vector<uint8_t>> encode(std::span<const uint8_t> in) {
    std::vector<std::vector<uint8_t>> frames;
    // head holds the latest position for each 16-bit hash and prev links each position to the one
    // before with the same hash; both span the whole input, so matches can reach into earlier
    // frames.
    std::vector<int64_t> head(1 << 16, -1), prev(in.size(), -1);
    // Keeps the formatted offset (distance + 2) below the window size: for w = 16 the largest
    // distance is 65533, formatted 65535.
    const size_t maxDist = (size_t{1} << w_) - 3;
    // The frames.empty() test makes an empty input give one frame with no tokens.
    for (size_t start = 0; start < in.size() || frames.empty(); start += 32768) {
      size_t end = std::min(in.size(), start + 32768);
      std::vector<Token> toks;
      for (size_t i = start; i < end;) {
        size_t bestLen = 0, bestDist = 0;
        if (i + 3 <= in.size()) {
          uint32_t h = hash(in, i);
          int depth = 32;
          // At most 32 candidates, newest first; the walk stops at the first one beyond maxDist,
          // as older ones lie further back.
          for (int64_t c = head[h]; c >= 0 && depth-- > 0 && i - static_cast<size_t>(c) <= maxDist; c = prev[c]) {
            // Capped at 257, the longest LZX match, and at the frame's end so no token crosses a
            // frame boundary.
            size_t n = 0, cap = std::min<size_t>(257, end - i);
            while (n < cap && in[c + n] == in[i + n]) n++;
            if (n > bestLen) {
              bestLen = n;
              bestDist = i - static_cast<size_t>(c);
            }
          }
        }
        size_t step = bestLen >= 3 ? bestLen : 1;
        if (bestLen >= 3)
          toks.push_back({static_cast<uint32_t>(bestLen), static_cast<uint32_t>(bestDist)});
        else
          toks.push_back({0, in[i]});
        // Every covered position, including those inside a match, joins the hash chains while
        // three bytes remain to hash.
        for (size_t k = 0; k < step; k++, i++) {
          if (i + 3 <= in.size()) {
            uint32_t h = hash(in, i);
            prev[i] = head[h];
            head[h] = static_cast<int64_t>(i);
          }
        }
      }
      frames.push_back(frame(toks, static_cast<uint32_t>(end - start), frames.empty()));
    }
    return frames;
  }

 private:
  struct Token {
    uint32_t len;   // 0: a literal
    uint32_t what;  // the literal, or the distance
  };
  class Bits {
   public:
    // Writes the low n bits of v, most significant first, into 16-bit words stored low byte first;
    // finish() pads the last word with zeros.
    void put(uint32_t v, unsigned n) {
      for (unsigned i = n; i-- > 0;) {
        cur_ = static_cast<uint16_t>(cur_ << 1 | ((v >> i) & 1));
        if (++n_ == 16) {
          out.push_back(static_cast<uint8_t>(cur_));
          out.push_back(static_cast<uint8_t>(cur_ >> 8));
          cur_ = 0;
          n_ = 0;
        }
      }
    }
    void finish() {
      if (n_) put(0, 16 - n_);
    }
    std::vector<uint8_t> out;

   private:
    uint16_t cur_ = 0;
    unsigned n_ = 0;
  };

  static uint32_t hash(std::span<const uint8_t> in, size_t i) {
    return ((in[i] << 10) ^ (in[i + 1] << 5) ^ in[i + 2]) & 0xFFFF;
  }
  unsigned slotOf(uint32_t formatted) const {
    // Slots 0–2 are LZX's repeated offsets and are never used here; the result is the last slot
    // whose base is at most formatted, e.g. 7 gives slot 5 (base 6) with extra value 1.
    unsigned s = 3;
    while (s + 1 < slots_ && base_[s + 1] <= formatted) s++;
    return s;
  }
  // Lengths from frequencies, with at least two symbols used so the code is complete.
  static std::vector<uint8_t> lengthsOf(std::vector<uint64_t> f, int maxBits) {
    // Zero-count symbols from the front get a count of 1 until two are used; an all-zero table
    // thus uses symbols 0 and 1.
    size_t used = std::count_if(f.begin(), f.end(), [](uint64_t x) { return x > 0; });
    for (size_t i = 0; used < 2 && i < f.size(); i++)
      if (f[i] == 0) {
        f[i] = 1;
        used++;
      }
    auto l = huff::Lengths(f, maxBits);
    return std::vector<uint8_t>(l.begin(), l.end());
  }
  void sendLengths(Bits& b, std::vector<uint8_t>& prev, const std::vector<uint8_t>& want, size_t first, size_t end) {
    std::vector<uint64_t> f(20, 0);
    // Each length goes through a 20-symbol pretree as (previous − wanted) mod 17, e.g. previous 0,
    // wanted 8 gives 9; only symbols 0–16 occur, and the pretree lengths go as 4 bits each.
    for (size_t i = first; i < end; i++) f[(prev[i] + 17 - want[i]) % 17]++;
    auto pl = lengthsOf(f, 15);
    std::vector<int> pli(pl.begin(), pl.end());
    auto pc = huff::Canonical(pli);
    for (size_t i = 0; i < 20; i++) b.put(pl[i], 4);
    for (size_t i = first; i < end; i++) {
      unsigned s = (prev[i] + 17 - want[i]) % 17;
      b.put(pc[s], pl[s]);
      prev[i] = want[i];
    }
  }
  std::vector<uint8_t> frame(const std::vector<Token>& toks, uint32_t size, bool first) {
    size_t nmain = 256 + 8 * slots_;
    std::vector<uint64_t> fm(nmain, 0), fl(249, 0);
    struct Coded {
      unsigned mainSym, lenSym, slot;
      uint32_t extra;
    };
    std::vector<Coded> coded;
    for (const auto& t : toks) {
      if (t.len == 0) {
        fm[t.what]++;
        coded.push_back({t.what, 0, 0, 0});
        continue;
      }
      uint32_t formatted = t.what + 2;
      unsigned slot = slotOf(formatted);
      // The length header is length − 2 up to 7; lengths 9 and up send length − 9 through the
      // length tree, so 257 gives symbol 248, the last of 249.
      unsigned hdr = std::min(t.len - 2, 7u);
      unsigned sym = 256 + slot * 8 + hdr;
      fm[sym]++;
      if (hdr == 7) fl[t.len - 9]++;
      coded.push_back({sym, hdr == 7 ? t.len - 9 : 0, slot, formatted - base_[slot]});
    }
    auto ml = lengthsOf(fm, 16);
    bool anyLong = std::any_of(fl.begin(), fl.end(), [](uint64_t x) { return x > 0; });
    // With no header-7 symbol the length tree is never read, so all-zero lengths are sent for it.
    std::vector<uint8_t> ll = anyLong ? lengthsOf(fl, 16) : std::vector<uint8_t>(249, 0);
    auto mc = huff::Canonical(std::vector<int>(ml.begin(), ml.end()));
    auto lc = huff::Canonical(std::vector<int>(ll.begin(), ll.end()));
    Bits b;
    // The E8 flag belongs only to the first frame of the stream.
    if (first) b.put(0, 1);  // no E8 translation
    // Block type 1 (verbatim), then the uncompressed size in 24 bits, high 16 first: 32768 goes as
    // 0x0080 then 0x00.
    b.put(1, 3);
    b.put(size >> 8, 16);
    b.put(size & 0xFF, 8);
    sendLengths(b, prevMain_, ml, 0, 256);
    sendLengths(b, prevMain_, ml, 256, nmain);
    sendLengths(b, prevLength_, ll, 0, 249);
    for (const auto& c : coded) {
      b.put(mc[c.mainSym], ml[c.mainSym]);
      if (c.mainSym < 256) continue;
      if ((c.mainSym - 256) % 8 == 7) b.put(lc[c.lenSym], ll[c.lenSym]);
      b.put(c.extra, extra_[c.slot]);
    }
    b.finish();
    return b.out;
  }

  unsigned w_, slots_;
  unsigned extra_[50];
  uint32_t base_[50];
  std::vector<uint8_t> prevMain_, prevLength_;
};

// One file in one LZX folder, as a whole cabinet.
inline std::vector<uint8_t> lzxCabinet(const std::string& name, std::span<const uint8_t> data, unsigned w = 16) {
  auto frames = LzxTestEncoder(w).encode(data);
  auto p16 = [](std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  };
  auto p32 = [&](std::vector<uint8_t>& v, uint32_t x) {
    p16(v, x & 0xFFFF);
    p16(v, x >> 16);
  };
  std::vector<uint8_t> file, blocks;
  p32(file, static_cast<uint32_t>(data.size()));
  p32(file, 0);
  p16(file, 0);
  p16(file, 0x5A21);
  p16(file, 0x6000);
  p16(file, 0x20);
  file.insert(file.end(), name.begin(), name.end());
  file.push_back(0);
  for (size_t i = 0; i < frames.size(); i++) {
    // Uncompressed bytes of frame i, 32768 except for the last; an empty input gives one frame of
    // 0.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(32768, data.size() - i * 32768));
    std::vector<uint8_t> sizes;
    p16(sizes, static_cast<uint32_t>(frames[i].size()));
    p16(sizes, n);
    // The checksum runs over the compressed bytes, then the two size fields seeded with that
    // result.
    p32(blocks, cabChecksum(sizes, cabChecksum(frames[i], 0)));
    blocks.insert(blocks.end(), sizes.begin(), sizes.end());
    blocks.insert(blocks.end(), frames[i].begin(), frames[i].end());
  }
  // Cabinet header (36 bytes) plus one CFFOLDER (8) make 44, where the file entry starts, with the
  // data blocks after it.
  std::vector<uint8_t> c = {'M', 'S', 'C', 'F'};
  p32(c, 0);
  p32(c, static_cast<uint32_t>(44 + file.size() + blocks.size()));
  p32(c, 0);
  p32(c, 44);
  p32(c, 0);
  c.push_back(3);
  c.push_back(1);
  p16(c, 1);
  p16(c, 1);
  p16(c, 0);
  p16(c, 0);
  p16(c, 0);
  // The CFFOLDER: first data block's offset, block count, and compression type 3 (LZX) with the
  // window bits in the high byte.
  p32(c, static_cast<uint32_t>(44 + file.size()));
  p16(c, static_cast<uint32_t>(frames.size()));
  p16(c, 3 | w << 8);
  c.insert(c.end(), file.begin(), file.end());
  c.insert(c.end(), blocks.begin(), blocks.end());
  return c;
}

}  // namespace morwend::formats::testing
