/*
 * Decodes LZH-family compressed members behind a Reader interface. Each decoder's step() pulls
 * bits or bytes from the source and writes literals and back-reference copies into a ring window
 * through emit and copyFrom. LhDecoder::read calls step() until enough output is pending, then
 * copies the pending bytes out of the ring, wrapping at its end. MsbBits supplies bits most
 * significant first and counts the zero bytes it feeds past the end of input. Canon tables built
 * by buildCanon map those bits to symbols. The static decoder rebuilds its tables at each block
 * header, while the adaptive one reshapes its tree after every symbol.
 */
#include <algorithm>
#include <cstring>

#include "formats/lh.h"

namespace morwend::formats {

using core::Error;

// Fills the 64-bit buffer to at least k bits, reading the source only when the byte buffer is used
// up.
void MsbBits::refill(unsigned k) {
  while (n_ < k) {
    if (inPos_ == inEnd_ && !srcDone_) {
      inPos_ = inEnd_ = 0;
      // A reader may return nothing without an error now and then; a few such
      // answers in a row count as the end.
      for (int tries = 0; tries < 4 && inEnd_ == 0 && !srcDone_; tries++) {
        auto got = r_.read(in_);
        inEnd_ = static_cast<size_t>(got.n);
        if (got.err) srcDone_ = true;
      }
      // The source counts as finished after four empty reads in a row, or after any read that
      // reports an error.
      if (inEnd_ == 0) srcDone_ = true;
    }
    if (inPos_ < inEnd_) {
      // Real bytes are taken greedily; only the zero bytes past the end are counted
      // one by one, as each is needed.
      while (n_ <= 56 && inPos_ < inEnd_) {
        buf_ = (buf_ << 8) | in_[inPos_++];
        n_ += 8;
      }
    } else {
      buf_ <<= 8;
      n_ += 8;
      eof_++;
    }
  }
}

// A code of length len is valid when its value lies in [first[len], first[len] + count[len]), and
// its symbol is at offset[len] plus that distance in syms. For example, lengths {1,2,2} give the
// codes 0, 10 and 11, so first[2] is 2 and the bits 11 select syms[2].
int32_t Canon::decodeLong(MsbBits& b, Error& err) const {
  if (b.buffered() >= maxLen) {
    uint64_t v = b.peek(maxLen);
    for (unsigned len = 1; len <= maxLen; len++) {
      uint64_t code = v >> (maxLen - len);
      if (code >= first[len] && code - first[len] < count[len]) {
        b.skip(len);
        return syms[offset[len] + (code - first[len])];
      }
    }
    // When no length matches, all maxLen bits are consumed and the code is reported invalid.
    b.skip(maxLen);
  } else {
    // Near the end of the data: one bit at a time, so no more zero bytes are counted
    // than the code really needs.
    uint64_t code = 0;
    for (unsigned len = 1; len <= maxLen; len++) {
      code = code * 2 + b.bits(1);
      if (code >= first[len] && code - first[len] < count[len]) return syms[offset[len] + (code - first[len])];
    }
  }
  err = errHuffInvalidCode;
  return -1;
}

// Symbols are ordered by length, then by index. Each length's codes continue from the previous
// length's next code, doubled. For example, one code of length 1 gives first[1] = 0, so the codes
// of length 2 start at 10.
Error buildCanon(std::span<const uint8_t> lengths, Canon& t) {
  t.count.fill(0);
  for (uint8_t l : lengths) {
    if (l > 32) return errHuffCodeTooLong;
    t.count[l]++;
  }
  // Zero-length symbols are unused and take no code.
  t.count[0] = 0;
  uint64_t c = 0;
  uint32_t total = 0;
  t.maxLen = 0;
  for (unsigned len = 1; len <= 32; len++) {
    t.first[len] = c;
    t.offset[len] = total;
    // Codes past the end of the code space would land outside the look-up table.
    if (c + t.count[len] > (uint64_t(1) << len)) return errHuffOversubscribed;
    total += t.count[len];
    c = (c + t.count[len]) * 2;
    if (t.count[len]) t.maxLen = len;
  }
  t.syms.assign(total, 0);
  // Scanning symbols in index order keeps symbols of equal length sorted by index.
  std::array<uint32_t, 33> next = t.offset;
  for (size_t s = 0; s < lengths.size(); s++) {
    if (lengths[s]) t.syms[next[lengths[s]]++] = static_cast<uint16_t>(s);
  }
  // The 10-bit fast table maps each code of length len to the 2^(10-len) entries whose top bits
  // equal that code. Each entry holds symbol * 32 + len, and -1 marks entries that no short code
  // reaches.
  t.fast.fill(-1);
  for (unsigned len = 1; len <= std::min(10u, t.maxLen); len++) {
    for (uint32_t k = 0; k < t.count[len]; k++) {
      // For example, the 2-bit code 01 fills entries 256 to 511. The oversubscription check keeps
      // first + k below 2^len, so base stays under 1024.
      size_t base = static_cast<size_t>((t.first[len] + k) << (10 - len));
      int32_t e = static_cast<int32_t>(t.syms[t.offset[len] + k]) * 32 + static_cast<int32_t>(len);
      std::fill_n(t.fast.begin() + static_cast<ptrdiff_t>(base), size_t(1) << (10 - len), e);
    }
  }
  t.single = -1;
  return {};
}

Canon singleCanon(int32_t symbol) {
  Canon t;
  t.single = symbol;
  return t;
}

// Copies pending output, which ends at pos_ in the ring, into buf and runs step() whenever more
// output is needed.
core::IoResult LhDecoder::read(std::span<uint8_t> buf) {
  const size_t size = window_.size();
  size_t done = 0;
  // The window holds a little less than its size of pending output at a time, so a
  // large buffer is filled over several rounds.
  while (done < buf.size()) {
    const size_t room = buf.size() - done;
    while (!err_ && remain_ > 0 && pending_ < room && pending_ + kMaxStep <= size) err_ = step();
    size_t n = std::min(pending_, room);
    if (n == 0) break;
    // For example, with a 4096-byte ring, pos_ at 10 and 30 bytes pending, the pending bytes start
    // at 4076. The first copy takes 20 bytes, and the rest comes from index 0.
    size_t start = pos_ >= pending_ ? pos_ - pending_ : pos_ + size - pending_;
    size_t first = std::min(n, size - start);
    std::memcpy(buf.data() + done, window_.data() + start, first);
    if (first < n) std::memcpy(buf.data() + done + first, window_.data(), n - first);
    pending_ -= n;
    done += n;
  }
  // An error or end of data is reported only by a call that delivers no bytes, so output already
  // decoded is returned first.
  if (done == 0 && !buf.empty()) return {0, err_ ? err_ : core::ErrEOF};
  return {static_cast<int64_t>(done), {}};
}

void LhDecoder::copyFrom(size_t src, int64_t len) {
  const size_t size = window_.size();
  size_t l = static_cast<size_t>(std::min(len, remain_));
  // memcpy is used only when source and destination neither overlap nor wrap.
  if (src < pos_ && pos_ - src >= l && pos_ + l < size) {
    std::memcpy(window_.data() + pos_, window_.data() + src, l);
    pos_ += l;
    pending_ += l;
    remain_ -= static_cast<int64_t>(l);
    return;
  }
  // Copying byte by byte lets an overlapping copy repeat its pattern. For example, a distance of
  // one repeats a single byte l times.
  for (size_t i = 0; i < l; i++) {
    window_[pos_] = window_[src];
    if (++pos_ == size) pos_ = 0;
    if (++src == size) src = 0;
  }
  pending_ += l;
  remain_ -= static_cast<int64_t>(l);
}

namespace {

// The static-Huffman block decoder (-lh4- to -lh7-, -lhx-, ARJ 1-3, Zoo 2).
class LHStatic final : public LhDecoder {
 public:
  LHStatic(core::Reader& src, int dicbit, int np, int pbit, int64_t size)
      : LhDecoder(size_t(1) << std::max(dicbit, 13), 0x20, size), b_(src), np_(np), pbit_(pbit) {}

 private:
  Error step() override {
    if (b_.overrun()) return core::ErrUnexpectedEOF;
    // Each block opens with a 16-bit count of its codes, followed by three tables. The code-length
    // table comes first because the literal/length table is read through it.
    if (blockLeft_ == 0) {
      blockLeft_ = b_.bits(16);
      if (Error e = readPtLen(19, 5, 3, pt_)) return e;
      if (Error e = readCLen()) return e;
      if (Error e = readPtLen(np_, pbit_, -1, p_)) return e;
    }
    blockLeft_--;
    Error err;
    int32_t c = c_.decode(b_, err);
    if (err) return err;
    // Symbols below 256 are literals. Symbol 256 and above are match lengths, with 256 meaning 3
    // bytes.
    if (c < 256) {
      emit(static_cast<uint8_t>(c));
      return {};
    }
    int32_t p = p_.decode(b_, err);
    if (err) return err;
    // Position symbol p is followed by p - 1 extra bits. For example, p = 3 with extra bits 10
    // gives d = 4 + 2 = 6, so the copy starts 7 bytes back.
    size_t d = p == 0 ? 0 : (size_t(1) << (p - 1)) + b_.bits(static_cast<unsigned>(p - 1));
    copyFrom((pos_ - d - 1) & mask_, c - 253);
    return {};
  }

  // Lengths take 3 bits each. A value of 7 grows by one for each following 1 bit. After the
  // special-th length, a 2-bit count of zero lengths follows. A count of zero means the table
  // holds the single symbol in the next nbit bits.
  Error readPtLen(int nn, int nbit, int special, Canon& t) {
    unsigned n = b_.bits(static_cast<unsigned>(nbit));
    if (n == 0) {
      t = singleCanon(static_cast<int32_t>(b_.bits(static_cast<unsigned>(nbit))));
      return {};
    }
    if (n > 32) return errLhBadPtSize;
    std::array<uint8_t, 32> lens{};
    size_t total = std::max<size_t>(static_cast<size_t>(nn), n);
    for (unsigned i = 0; i < n;) {
      uint32_t c = b_.bits(3);
      if (c == 7) {
        while (b_.bits(1)) {
          if (++c > 32) return errLhBadPtLength;
        }
      }
      lens[i++] = static_cast<uint8_t>(c);
      if (static_cast<int>(i) == special) {
        for (uint32_t z = b_.bits(2); z > 0 && i < total; z--) lens[i++] = 0;
      }
    }
    return buildCanon(std::span<const uint8_t>(lens).first(total), t);
  }

  // Lengths are coded through pt_. Symbols above 2 mean length + 2, 0 means one zero, 1 means a
  // run of 3 to 18 zeros, and 2 means a run of 20 to 531 zeros, stopped at 510.
  Error readCLen() {
    unsigned n = b_.bits(9);
    if (n == 0) {
      c_ = singleCanon(static_cast<int32_t>(b_.bits(9)));
      return {};
    }
    if (n > 510) return errLhBadCSize;
    std::array<uint8_t, 510> lens{};
    for (unsigned i = 0; i < n;) {
      Error err;
      int32_t c = pt_.decode(b_, err);
      if (err) return err;
      if (c > 2) {
        lens[i++] = static_cast<uint8_t>(c - 2);
      } else if (c == 0) {
        lens[i++] = 0;
      } else {
        uint32_t run = c == 1 ? b_.bits(4) + 3 : b_.bits(9) + 20;
        for (; run > 0 && i < 510; run--) lens[i++] = 0;
      }
    }
    return buildCanon(lens, c_);
  }

  MsbBits b_;
  int np_, pbit_;
  int64_t blockLeft_ = 0;
  Canon pt_, c_, p_;
};

// The adaptive-Huffman decoder of -lh1-.
class LH1 final : public LhDecoder {
  static constexpr int kChars = 314, kT = 627, kRoot = kT - 1, kMaxFreq = 0x8000;

 public:
  // Weights stay in nondecreasing order by node index. A son_ value of kT or more names a leaf
  // (symbol + kT). Any other value names the left child, and the right child is the next node.
  LH1(core::Reader& src, int64_t size) : LhDecoder(4096, 0x20, size), b_(src) {
    for (int i = 0; i < kChars; i++) {
      freq_[i] = 1;
      son_[i] = kT + i;
      prnt_[kT + i] = i;
    }
    for (int i = kChars, j = 0; i < kT; i++, j += 2) {
      freq_[i] = freq_[j] + freq_[j + 1];
      son_[i] = j;
      prnt_[j] = prnt_[j + 1] = i;
    }
    // This sentinel stops update's forward scan at the end of the array.
    freq_[kT] = 0xFFFF;
    prnt_[kRoot] = 0;
    std::array<uint8_t, 64> lens;
    // The fixed position code lengths fill the code space exactly.
    for (int v = 0; v < 64; v++) lens[v] = v == 0 ? 3 : v < 4 ? 4 : v < 12 ? 5 : v < 24 ? 6 : v < 48 ? 7 : 8;
    (void)buildCanon(lens, pTab_);
  }

 private:
  Error step() override {
    if (b_.overrun()) return core::ErrUnexpectedEOF;
    // The walk starts at the root and reads one bit per internal node until it reaches a leaf.
    int c = son_[kRoot];
    while (c < kT) c = son_[c + static_cast<int>(b_.bits(1))];
    c -= kT;
    update(c);
    if (c < 256) {
      emit(static_cast<uint8_t>(c));
      return {};
    }
    Error err;
    int32_t p = pTab_.decode(b_, err);
    if (err) return err;
    // The position code gives the upper six bits of the distance, and six raw bits give the lower
    // six.
    size_t d = static_cast<size_t>(p) * 64 + b_.bits(6);
    copyFrom((pos_ - d - 1) & 0xFFF, c - 253);
    return {};
  }

  // Raises the weight of s and of each ancestor. When a node outgrows the next node, it trades
  // places with the last node of smaller weight, which keeps weights in order, and the climb
  // continues from the new place.
  void update(int s) {
    if (freq_[kRoot] == kMaxFreq) reconst();
    int c = prnt_[kT + s];
    do {
      uint32_t k = ++freq_[c];
      if (freq_[c + 1] < k) {
        int l = c + 1;
        while (freq_[l + 1] < k) l++;
        freq_[c] = freq_[l];
        freq_[l] = k;
        int i = son_[c];
        prnt_[i] = l;
        if (i < kT) prnt_[i + 1] = l;
        int j = son_[l];
        son_[l] = i;
        prnt_[j] = c;
        if (j < kT) prnt_[j + 1] = c;
        son_[c] = j;
        c = l;
      }
      c = prnt_[c];
    } while (c != 0);
  }

  // Moves the leaves to the front with their weights halved and rounded up, so 5 becomes 3. Each
  // internal node then joins the next two nodes and is inserted where its weight keeps the order.
  // Parent links are rebuilt last.
  void reconst() {
    int j = 0;
    for (int i = 0; i < kT; i++) {
      if (son_[i] >= kT) {
        freq_[j] = (freq_[i] + 1) / 2;
        son_[j] = son_[i];
        j++;
      }
    }
    for (int i = kChars, p = 0; i < kT; i++, p += 2) {
      uint32_t f = freq_[p] + freq_[p + 1];
      int l = i - 1;
      while (f < freq_[l]) l--;
      for (int k = i; k > l + 1; k--) {
        freq_[k] = freq_[k - 1];
        son_[k] = son_[k - 1];
      }
      freq_[l + 1] = f;
      son_[l + 1] = p;
    }
    for (int k = 0; k < kT; k++) {
      prnt_[son_[k]] = k;
      if (son_[k] < kT) prnt_[son_[k] + 1] = k;
    }
  }

  MsbBits b_;
  std::array<uint32_t, kT + 1> freq_{};
  std::array<int, kT + kChars> prnt_{};
  std::array<int, kT> son_{};
  Canon pTab_;
};

// -lzs-: bit-packed LZSS over a 2 KiB ring.
class LZS final : public LhDecoder {
 public:
  LZS(core::Reader& src, int64_t size) : LhDecoder(2048, 0x20, size), b_(src) { pos_ = 2031; }

 private:
  // A 1 bit is followed by a literal byte. A 0 bit is followed by an 11-bit absolute ring position
  // and a 4-bit length covering 2 to 17 bytes.
  Error step() override {
    if (b_.overrun()) return core::ErrUnexpectedEOF;
    if (b_.bits(1)) {
      emit(static_cast<uint8_t>(b_.bits(8)));
      return {};
    }
    size_t q = b_.bits(11);
    copyFrom(q, b_.bits(4) + 2);
    return {};
  }
  MsbBits b_;
};

// -lz5-: byte-packed LZSS with flag bytes over a pre-filled 4 KiB ring.
class LZ5 final : public LhDecoder {
 public:
  // Prefill layout: each byte value 13 times, then 0 to 255, then 255 to 0, then 128 bytes left as
  // they are, then 110 spaces, ending at 4078.
  LZ5(core::Reader& src, int64_t size) : LhDecoder(4096, 0, size), src_(src), in_(4096) {
    size_t p = 0;
    for (int v = 0; v < 256; v++)
      for (int k = 0; k < 13; k++) window_[p++] = static_cast<uint8_t>(v);
    for (int v = 0; v < 256; v++) window_[p++] = static_cast<uint8_t>(v);
    for (int v = 255; v >= 0; v--) window_[p++] = static_cast<uint8_t>(v);
    p += 128;
    std::fill_n(window_.begin() + static_cast<ptrdiff_t>(p), 110, 0x20);
    pos_ = 4078;
  }

 private:
  bool byte(uint8_t& v) {
    if (inPos_ == inEnd_) {
      if (done_) return false;
      auto got = src_.read(in_);
      inPos_ = 0;
      inEnd_ = static_cast<size_t>(got.n);
      if (got.err) done_ = true;
      if (inEnd_ == 0) {
        done_ = true;
        return false;
      }
    }
    v = in_[inPos_++];
    return true;
  }

  // Each flag byte governs up to eight items, lowest bit first. A set bit means a literal byte. A
  // clear bit means a 12-bit absolute position, made of b1 below the high nibble of b2, and a
  // length of 3 to 18.
  Error step() override {
    uint8_t flags;
    if (!byte(flags)) return core::ErrUnexpectedEOF;
    // A step stops partway through a flag byte once the member's size is reached.
    for (int bit = 0; bit < 8 && remain_ > 0; bit++) {
      if (flags & (1u << bit)) {
        uint8_t v;
        if (!byte(v)) return core::ErrUnexpectedEOF;
        emit(v);
      } else {
        uint8_t b1, b2;
        if (!byte(b1) || !byte(b2)) return core::ErrUnexpectedEOF;
        copyFrom(b1 + size_t(b2 & 0xF0) * 16, (b2 & 0x0F) + 3);
      }
    }
    return {};
  }

  core::Reader& src_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<core::Reader> newLHStatic(core::Reader& src, int dicbit, int np, int pbit, int64_t size) {
  return std::make_unique<LHStatic>(src, dicbit, np, pbit, size);
}
std::unique_ptr<core::Reader> newLH1(core::Reader& src, int64_t size) { return std::make_unique<LH1>(src, size); }
std::unique_ptr<core::Reader> newLZS(core::Reader& src, int64_t size) { return std::make_unique<LZS>(src, size); }
std::unique_ptr<core::Reader> newLZ5(core::Reader& src, int64_t size) { return std::make_unique<LZ5>(src, size); }

}  // namespace morwend::formats
