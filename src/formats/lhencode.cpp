/*
 * Compresses data into the static-Huffman block format that LHStatic reads back. LhEncoder buffers
 * written bytes until a piece fills. Each full piece is tokenized with LZ77 against the kept
 * window, and the tokens are cut into blocks. Each block's tables and codes go out through an
 * MSB-first bit writer whose finished bytes are sent to the output. close codes the rest, adds the
 * optional end mark and pads the last byte.
 */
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

// Only the low n bits of acc are still pending, because higher bits have already been written out.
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

// With fewer than two used symbols no code is built, and single names the used symbol, or 0 when
// none is used.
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

// Mirrors readPtLen. Lengths up to 6 take 3 bits, and longer ones are sent as 111 followed by
// extra ones and a closing 0. For example, a length of 9 is sent as the 6 bits 111110.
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

// Each nonzero length L becomes symbol L + 2, and runs of zero lengths become symbols 0, 1 or 2,
// as readCLen expects.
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

// For example, 6 gives 3.
int bitLen(uint32_t v) { return v == 0 ? 0 : 32 - std::countl_zero(v); }

}  // namespace

namespace {

// Data is tokenized this much at a time, each piece matching into the window before it,
// so memory stays bounded whatever the member's length.
constexpr size_t kPiece = 512 * 1024;

class LhEncoder final : public core::WriteCloser {
 public:
  // Without an explicit window size, the match window is 2^dicbit - 1 bytes.
  LhEncoder(core::Writer& out, int dicbit, int np, int pbit, int level, int window, bool endMark)
      : out_(out),
        np_(np),
        pbit_(pbit),
        level_(level),
        win_(window > 0 ? static_cast<uint32_t>(window) : (uint32_t(1) << dicbit) - 1),
        endMark_(endMark) {}

  core::IoResult write(std::span<const uint8_t> b) override {
    if (err_) return {0, err_};
    size_t done = 0;
    while (done < b.size()) {
      // buf_ holds the kept window plus up to kPiece new bytes, and coding runs each time it
      // fills.
      size_t n = std::min(keep_ + kPiece - buf_.size(), b.size() - done);
      buf_.insert(buf_.end(), b.begin() + static_cast<ptrdiff_t>(done), b.begin() + static_cast<ptrdiff_t>(done + n));
      done += n;
      if (buf_.size() == keep_ + kPiece)
        if (core::Error e = encode()) return {static_cast<int64_t>(done), e};
    }
    return {static_cast<int64_t>(b.size()), {}};
  }

  core::Error close() override {
    if (closed_ || err_) return err_;
    closed_ = true;
    if (buf_.size() > keep_)
      if (core::Error e = encode()) return e;
    // A token count of zero marks the end of the stream.
    if (endMark_) w_.put(16, 0);
    w_.flush();
    return drain();
  }

 private:
  void emitBlock(std::span<const huff::Token> block) {
    std::vector<uint64_t> cf(kNC, 0), pf(static_cast<size_t>(np_), 0);
    for (const auto& t : block) {
      if (t.Lit) {
        cf[t.V]++;
      } else {
        // A match of length V is symbol V + 253, so 3 maps to 256. Its position symbol is the bit
        // length of Dist - 1.
        cf[t.V + 253u]++;
        pf[static_cast<size_t>(bitLen(t.Dist - 1))]++;
      }
    }
    LhCode c = makeLHCode(cf, 16), p = makeLHCode(pf, 16);
    w_.put(16, static_cast<uint32_t>(block.size()));
    if (c.single < 0) {
      writeCLen(w_, c);
    } else {
      writeSingle(w_, 5, 0);
      writeSingle(w_, 9, c.single);
    }
    if (p.single < 0)
      writePtLen(w_, p.lengths, pbit_, -1);
    else
      writeSingle(w_, pbit_, p.single);
    for (const auto& t : block) {
      if (t.Lit) {
        c.emit(w_, t.V);
        continue;
      }
      c.emit(w_, t.V + 253u);
      uint32_t d = t.Dist - 1;
      // For example, Dist 7 gives d = 6 and b = 3, which is sent as symbol 3 plus the low 2 bits
      // of d. When b is 0 or 1, the symbol alone fixes d.
      int b = bitLen(d);
      p.emit(w_, static_cast<size_t>(b));
      if (b >= 2) w_.put(b - 1, d);
    }
  }

  // Codes what came after the kept window, then keeps the window for the next piece.
  core::Error encode() {
    std::vector<huff::Token> tokens = huff::LZ77(buf_, level_, win_, 256, keep_);
    for (size_t at = 0; at < tokens.size(); at += kBlockTokens)
      emitBlock(std::span<const huff::Token>(tokens).subspan(at, std::min(kBlockTokens, tokens.size() - at)));
    // The newest bytes, up to one window's worth, stay behind as match history for the next piece.
    size_t keep = std::min<size_t>(buf_.size(), win_);
    buf_.erase(buf_.begin(), buf_.end() - static_cast<ptrdiff_t>(keep));
    keep_ = keep;
    return drain();
  }

  core::Error drain() {
    if (!w_.out.empty()) {
      // A write error is kept in err_, so write and close report it on every later call.
      err_ = core::writeAll(out_, w_.out);
      w_.out.clear();
    }
    return err_;
  }

  core::Writer& out_;
  int np_, pbit_, level_;
  uint32_t win_;
  bool endMark_;
  std::vector<uint8_t> buf_;
  size_t keep_ = 0;
  MsbWriter w_;
  bool closed_ = false;
  core::Error err_;
};

}  // namespace

std::unique_ptr<core::WriteCloser> newLhEncoder(core::Writer& out, int dicbit, int np, int pbit, int level, int window,
                                                bool endMark) {
  return std::make_unique<LhEncoder>(out, dicbit, np, pbit, level, window, endMark);
}

std::vector<uint8_t> lhEncode(std::span<const uint8_t> data, int dicbit, int np, int pbit, int level, int window,
                              bool endMark) {
  core::VectorWriter out;
  auto enc = newLhEncoder(out, dicbit, np, pbit, level, window, endMark);
  (void)enc->write(data);  // a vector takes every byte
  (void)enc->close();
  return std::move(out.data);
}

}  // namespace morwend::formats
