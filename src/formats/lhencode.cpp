#include <algorithm>
#include <bit>

#include "formats/lh.h"
#include "huff/huffman.h"
#include "huff/lz77.h"

namespace morwend::formats {

namespace {

constexpr int kNC = 510;  // literal/length symbols
constexpr int kNT = 19;   // code-length symbols
constexpr size_t kBlockTokens = 32768;

struct MsbWriter {
  std::vector<uint8_t> out;
  uint64_t acc = 0;
  int n = 0;
  void put(int bits, uint32_t value) {
    if (bits == 0) return;
    acc = (acc << bits) | (value & ((uint64_t(1) << bits) - 1));
    n += bits;
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
    }
  }
  void flush() {
    if (n > 0) out.push_back(static_cast<uint8_t>(acc << (8 - n)));
    n = 0;
    acc = 0;
  }
};

struct LhCode {
  std::vector<int> lengths;
  std::vector<uint32_t> codes;
  int single = -1;  // the only symbol when the table has fewer than two
  void emit(MsbWriter& w, size_t sym) const { w.put(lengths[sym], codes[sym]); }
};

LhCode makeLHCode(const std::vector<uint64_t>& freq, int maxLen) {
  LhCode c;
  int used = 0, last = 0;
  for (size_t s = 0; s < freq.size(); s++) {
    if (freq[s]) {
      used++;
      last = static_cast<int>(s);
    }
  }
  if (used >= 2) {
    c.lengths = huff::Lengths(freq, maxLen);
    c.codes = huff::Canonical(c.lengths);
  } else {
    c.lengths.assign(freq.size(), 0);
    c.codes.assign(freq.size(), 0);
    c.single = last;
  }
  return c;
}

size_t trimmed(const std::vector<int>& lengths) {
  size_t n = lengths.size();
  while (n > 0 && lengths[n - 1] == 0) n--;
  return n;
}

void writePtLen(MsbWriter& w, const std::vector<int>& lengths, int nbit, int special) {
  size_t n = trimmed(lengths);
  w.put(nbit, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n;) {
    int l = lengths[i++];
    if (l <= 6)
      w.put(3, static_cast<uint32_t>(l));
    else
      w.put(l - 3, (uint32_t(1) << (l - 3)) - 2);
    if (static_cast<int>(i) == special) {
      size_t z = i;
      while (z < 6 && z < lengths.size() && lengths[z] == 0) z++;
      w.put(2, static_cast<uint32_t>(z - i));
      i = z;
    }
  }
}

// Sends a table of fewer than two symbols as a zero count and its symbol.
void writeSingle(MsbWriter& w, int nbit, int sym) {
  w.put(nbit, 0);
  w.put(nbit, static_cast<uint32_t>(sym));
}

struct ClItem {
  int sym;
  uint32_t extra;
  int nbits;
};

void writeCLen(MsbWriter& w, const LhCode& c) {
  size_t n = trimmed(c.lengths);
  std::vector<ClItem> items;
  for (size_t i = 0; i < n;) {
    if (c.lengths[i] > 0) {
      items.push_back({c.lengths[i] + 2, 0, 0});
      i++;
      continue;
    }
    size_t r = 0;
    while (i + r < n && c.lengths[i + r] == 0) r++;
    i += r;
    if (r <= 2) {
      for (size_t k = 0; k < r; k++) items.push_back({0, 0, 0});
    } else if (r <= 18) {
      items.push_back({1, static_cast<uint32_t>(r - 3), 4});
    } else if (r == 19) {
      items.push_back({0, 0, 0});
      items.push_back({1, 15, 4});
    } else {
      items.push_back({2, static_cast<uint32_t>(r - 20), 9});
    }
  }
  std::vector<uint64_t> freq(kNT, 0);
  for (const auto& it : items) freq[static_cast<size_t>(it.sym)]++;
  LhCode t = makeLHCode(freq, 16);
  if (t.single < 0)
    writePtLen(w, t.lengths, 5, 3);
  else
    writeSingle(w, 5, t.single);
  w.put(9, static_cast<uint32_t>(n));
  for (const auto& it : items) {
    t.emit(w, static_cast<size_t>(it.sym));
    w.put(it.nbits, it.extra);
  }
}

int bitLen(uint32_t v) { return v == 0 ? 0 : 32 - std::countl_zero(v); }

}  // namespace

std::vector<uint8_t> lhEncode(std::span<const uint8_t> data, int dicbit, int np, int pbit, int level, int window,
                              bool endMark) {
  uint32_t win = window > 0 ? static_cast<uint32_t>(window) : (uint32_t(1) << dicbit) - 1;
  std::vector<huff::Token> tokens = huff::LZ77(data, level, win, 256);
  MsbWriter w;
  for (size_t start = 0; start < tokens.size(); start += kBlockTokens) {
    std::span<const huff::Token> block =
        std::span<const huff::Token>(tokens).subspan(start, std::min(kBlockTokens, tokens.size() - start));
    std::vector<uint64_t> cf(kNC, 0), pf(static_cast<size_t>(np), 0);
    for (const auto& t : block) {
      if (t.Lit) {
        cf[t.V]++;
      } else {
        cf[t.V + 253u]++;
        pf[static_cast<size_t>(bitLen(t.Dist - 1))]++;
      }
    }
    LhCode c = makeLHCode(cf, 16), p = makeLHCode(pf, 16);
    w.put(16, static_cast<uint32_t>(block.size()));
    if (c.single < 0) {
      writeCLen(w, c);
    } else {
      writeSingle(w, 5, 0);
      writeSingle(w, 9, c.single);
    }
    if (p.single < 0)
      writePtLen(w, p.lengths, pbit, -1);
    else
      writeSingle(w, pbit, p.single);
    for (const auto& t : block) {
      if (t.Lit) {
        c.emit(w, t.V);
        continue;
      }
      c.emit(w, t.V + 253u);
      uint32_t d = t.Dist - 1;
      int b = bitLen(d);
      p.emit(w, static_cast<size_t>(b));
      if (b >= 2) w.put(b - 1, d);
    }
  }
  if (endMark) w.put(16, 0);
  w.flush();
  return std::move(w.out);
}

}  // namespace morwend::formats
