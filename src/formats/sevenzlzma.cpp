// LZMA and LZMA2 decoding into a flat window.
//
// The window holds the dictionary's history followed by the output not yet handed out.
// It is at least the dictionary plus one step long; when the decoder reaches its end,
// the history is moved to the front (once per step, so the moves cost about one copy of
// the output), and a match never wraps. Input comes through a buffer with padding
// behind its data: a symbol is decoded without a check per byte read, and a symbol that
// read past the end of its data is found out right after it.
#include "formats/sevenzlzma.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/bigbuf.h"
#include "core/cursor.h"

namespace morwend::formats::sevenz {

using core::Error;
using core::IoResult;
using core::Result;

namespace {

constexpr uint32_t kTop = 1u << 24;
constexpr unsigned kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;
constexpr unsigned kMoveBits = 5;
constexpr size_t kMatchMin = 2;
constexpr size_t kMatchMax = 273;
// A symbol reads at most 23 bytes (a read follows the range's narrowing by eight bits,
// and no symbol narrows it by more than some 180 bits), so this much readable memory
// past the data keeps every read of a symbol that starts inside it in bounds.
constexpr size_t kInPad = 64;
// Room past the decoding target: a symbol that starts before it writes up to a longest
// match, and the copy of a match writes up to 7 bytes past its end.
constexpr size_t kOutPad = kMatchMax + 32;
// The input buffer: larger than an LZMA2 chunk with its header, so a whole chunk fits.
constexpr size_t kInSize = size_t(1) << 20;
// At least this many bytes of output per decoding call once the window had to slide.
constexpr size_t kMinRun = 64 * 1024;

// The probability models, one array; the offsets of each group.
constexpr size_t kLenChoice2 = 1, kLenLow = 2, kLenMid = kLenLow + 16 * 8, kLenHigh = kLenMid + 16 * 8,
                 kLenSize = kLenHigh + 256;
constexpr size_t kIsMatch = 0;                      // [state][posState]
constexpr size_t kIsRep = kIsMatch + 12 * 16;       // [state]
constexpr size_t kIsRepG0 = kIsRep + 12;            // [state]
constexpr size_t kIsRepG1 = kIsRepG0 + 12;          // [state]
constexpr size_t kIsRepG2 = kIsRepG1 + 12;          // [state]
constexpr size_t kIsRep0Long = kIsRepG2 + 12;       // [state][posState]
constexpr size_t kPosSlot = kIsRep0Long + 12 * 16;  // [lenState][64]
constexpr size_t kSpecPos = kPosSlot + 4 * 64;      // distances of slots 4 to 13
constexpr size_t kAlign = kSpecPos + 115;           // the low four bits of longer distances
constexpr size_t kLen = kAlign + 16;
constexpr size_t kRepLen = kLen + kLenSize;
constexpr size_t kLiteral = kRepLen + kLenSize;  // [context][0x300]

Error errCorrupt() { return core::newError("7z: corrupt data"); }

// The history an LZMA decoder of this dictionary size may reach: as liblzma sizes it.
size_t historySize(uint64_t dict, uint64_t outSize) {
  uint64_t d = std::min<uint64_t>(dict, std::max<uint64_t>(outSize, 4096));
  d = std::max<uint64_t>(std::min<uint64_t>(d, UINT32_MAX), 4096);
  return static_cast<size_t>((d + 15) & ~uint64_t(15));
}

// Frees a window: large ones are mappings of their own.
struct Free {
  size_t n = 0;
  void operator()(uint8_t* p) const {
    if (n >= core::kHugePage)
      core::unmapHuge(p, n);
    else
      delete[] p;
  }
};

// The decoder proper: models, range decoder and window.
class LzmaCore {
 public:
  enum Run { kOk, kMark, kBad };

  // Sizes the window for a stream of at most total bytes (more needs a slide, which
  // fails past the window's end when there is nothing to drop).
  bool init(size_t dict, uint64_t total) {
    dict_ = dict;
    size_t step = std::clamp<size_t>(dict, 1 << 20, 256 << 20);
    uint64_t cap = dict + step;
    if (total < cap) cap = total;
    cap_ = static_cast<size_t>(cap) + kOutPad;
    // Large windows in 2 MiB pages: a fault each on first touch instead of 512.
    uint8_t* p =
        cap_ >= core::kHugePage ? static_cast<uint8_t*>(core::mapHuge(cap_)) : new (std::nothrow) uint8_t[cap_];
    buf_ = std::unique_ptr<uint8_t[], Free>(p, Free{cap_});
    return p != nullptr;
  }

  bool setProps(unsigned lc, unsigned lp, unsigned pb) {
    lc_ = lc;
    lpMask_ = (1u << lp) - 1;
    pbMask_ = (1u << pb) - 1;
    size_t n = kLiteral + (size_t(0x300) << (lc + lp));
    if (probs_.size() != n) {
      try {
        probs_.assign(n, 0);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return true;
  }

  void resetState() {
    std::fill(probs_.begin(), probs_.end(), uint16_t(kProbOne / 2));
    state_ = 0;
    rep_[0] = rep_[1] = rep_[2] = rep_[3] = 0;
  }

  void resetDict() {
    full_ = 0;
    base_ = pos_;
  }

  // Starts the range decoder on five bytes; the first is always zero.
  bool rcInit(const uint8_t* in) {
    range_ = 0xFFFFFFFF;
    code_ = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
    return in[0] == 0;
  }

  // The range decoder's end, where the output's size says so or after an end marker:
  // its last normalization read, nothing left over.
  bool rcFinish(const uint8_t*& in, const uint8_t* end) {
    if (range_ < kTop) {
      if (in >= end) return false;
      range_ <<= 8;
      code_ = (code_ << 8) | *in++;
    }
    return code_ == 0;
  }
  // Whether the next bit needs a byte; with none left, the data is cut short.
  bool rcHungry() const { return range_ < kTop; }

  // Decodes symbols while the window position is short of target and in is short of
  // inLimit. The data ends at inEnd (the buffer is padded past it); the stream's output
  // ends at end (a window position). Gives kMark at the end marker, kBad on a symbol
  // that reads past inEnd, writes past end or reaches outside the history.
  Run run(const uint8_t*& inRef, const uint8_t* inLimit, const uint8_t* inEnd, size_t target, size_t end);

  // Moves the history to the front of the window; every decoded byte must have been
  // handed out. Gives how much room the window then has before its padding.
  size_t slide() {
    size_t from = pos_ - full_;
    if (from > 0) {
      std::memmove(buf_.get(), buf_.get() + from, full_);
      pos_ -= from;
      base_ -= from;
      out_ = pos_;
    }
    return room();
  }
  // A match may have ended past the last target, inside the padding.
  size_t room() const { return pos_ < cap_ - kOutPad ? cap_ - kOutPad - pos_ : 0; }

  uint8_t* buf() { return buf_.get(); }
  size_t pos_ = 0;   // where the next byte goes
  size_t out_ = 0;   // the first byte not handed out yet
  size_t full_ = 0;  // how much history there is (at most dict_)

  // Puts copied bytes (an uncompressed LZMA2 chunk) into the window.
  void put(const uint8_t* p, size_t n) {
    std::memcpy(buf_.get() + pos_, p, n);
    pos_ += n;
    full_ = std::min(full_ + n, dict_);
  }

 private:
  std::unique_ptr<uint8_t[], Free> buf_;
  size_t cap_ = 0, dict_ = 0;
  size_t base_ = 0;  // the window position of the stream's position zero (modulo 16)
  std::vector<uint16_t> probs_;
  unsigned lc_ = 0, lpMask_ = 0, pbMask_ = 0;
  uint32_t range_ = 0, code_ = 0;
  unsigned state_ = 0;
  uint32_t rep_[4] = {};
};

#define LZMA_INLINE inline __attribute__((always_inline))

// The range decoder's state, a local of the decoding loop: helpers that take it by
// reference and are always inlined leave range, code and the input pointer in
// registers (closures holding the locals' addresses kept them in memory).
struct Rc {
  uint32_t range, code;
  const uint8_t* in;

  LZMA_INLINE void normalize() {
    if (range < kTop) {
      range <<= 8;
      code = (code << 8) | *in++;
    }
  }
  // A bit whose value the caller branches on.
  LZMA_INLINE unsigned bit(uint16_t* p) {
    uint32_t v = *p;
    normalize();
    uint32_t bound = (range >> kProbBits) * v;
    if (code < bound) {
      range = bound;
      *p = static_cast<uint16_t>(v + ((kProbOne - v) >> kMoveBits));
      return 0;
    }
    range -= bound;
    code -= bound;
    *p = static_cast<uint16_t>(v - (v >> kMoveBits));
    return 1;
  }
  // The same bit without a branch on its value: for the bits of literals, slots and
  // lengths, which the models predict too poorly for a branch to pay. v is the model's
  // value at p; gives an all-ones mask for a zero. The model moves up by
  // (kProbOne - v) >> kMoveBits on a zero, written as v - (v - (kProbOne - 31)) >>
  // kMoveBits (an arithmetic shift), and down by v >> kMoveBits on a one. Within a
  // tree the next model is one of two neighbours, both loaded before this bit is
  // known: next becomes v0 on a zero, v1 on a one.
  LZMA_INLINE uint32_t flatStep(uint16_t* p, uint32_t v, uint32_t v0, uint32_t v1, uint32_t& next) {
    normalize();
    uint32_t bound = (range >> kProbBits) * v;
    uint32_t zero;
#if defined(__x86_64__)
    // Conditional moves, in assembly: GCC turns the same selects written in C++ into a
    // branch.
    uint32_t r1 = range - bound, c1 = code - bound;
    next = v1;
    __asm__(
        "cmpl %[bound], %[code]\n\t"
        "cmovael %[r1], %[bound]\n\t"
        "cmovael %[c1], %[code]\n\t"
        "cmovbl %[v0], %[next]\n\t"
        "sbbl %[zero], %[zero]"
        : [zero] "=&r"(zero), [bound] "+&r"(bound), [code] "+&r"(code), [next] "+&r"(next)
        : [r1] "r"(r1), [c1] "r"(c1), [v0] "r"(v0)
        : "cc");
    range = bound;
#else
    zero = 0u - static_cast<uint32_t>(code < bound);
    code -= bound & ~zero;
    range = bound + ((range - bound - bound) & ~zero);
    next = (v1 & ~zero) | (v0 & zero);
#endif
    int32_t toward = static_cast<int32_t>(v) - static_cast<int32_t>(zero & (kProbOne - (1u << kMoveBits) + 1));
    *p = static_cast<uint16_t>(static_cast<int32_t>(v) - (toward >> kMoveBits));
    return zero;
  }
  LZMA_INLINE unsigned flat(uint16_t* p) {
    uint32_t next;
    return flatStep(p, *p, 0, 0, next) + 1;
  }
  // A tree of kBits bits, high first.
  template <unsigned kBits>
  LZMA_INLINE unsigned tree(uint16_t* p) {
    unsigned m = 1;
    uint32_t v = p[1];
#pragma GCC unroll 8
    for (unsigned i = 0; i < kBits; i++) {
      uint32_t v0 = 0, v1 = 0;
      if (i + 1 < kBits) {
        v0 = p[2 * m];
        v1 = p[2 * m + 1];
      }
      m = (m << 1) + flatStep(p + m, v, v0, v1, v) + 1;
    }
    return m - (1u << kBits);
  }
  LZMA_INLINE unsigned reverse(uint16_t* p, unsigned bits) {
    unsigned m = 1, r = 0;
    for (unsigned i = 0; i < bits; i++) {
      unsigned b = flat(p + m);
      m = (m << 1) | b;
      r |= b << i;
    }
    return r;
  }
  // n bits at even odds, high first.
  LZMA_INLINE uint32_t direct(unsigned n) {
    uint32_t d = 0;
    for (unsigned i = n; i > 0; i--) {
      normalize();
      range >>= 1;
      code -= range;
      uint32_t mask = 0u - (code >> 31);
      code += range & mask;
      d = (d << 1) + (mask + 1);
    }
    return d;
  }
  LZMA_INLINE size_t length(uint16_t* p, unsigned posState) {
    if (bit(p) == 0) return tree<3>(p + kLenLow + posState * 8);
    if (bit(p + kLenChoice2) == 0) return 8 + tree<3>(p + kLenMid + posState * 8);
    return 16 + tree<8>(p + kLenHigh);
  }
};

#undef LZMA_INLINE

LzmaCore::Run LzmaCore::run(const uint8_t*& inRef, const uint8_t* inLimit, const uint8_t* inEnd, size_t target,
                            size_t end) {
  Rc rc{range_, code_, inRef};
  uint8_t* const buf = buf_.get();
  uint16_t* const probs = probs_.data();
  unsigned state = state_;
  uint32_t rep0 = rep_[0], rep1 = rep_[1], rep2 = rep_[2], rep3 = rep_[3];
  size_t pos = pos_;
  const size_t lo = pos_ - full_;  // the start of the history
  const size_t dict = dict_, base = base_;
  const unsigned lc = lc_, lpMask = lpMask_, pbMask = pbMask_;
  Run res = kOk;

  while (pos < target && rc.in < inLimit) {
    size_t at = pos - base;
    unsigned posState = static_cast<unsigned>(at) & pbMask;
    // Distances reach back at most over the history, which is at most the dictionary.
    size_t reach = std::min(pos - lo, dict);
    if (rc.bit(probs + kIsMatch + state * 16 + posState) == 0) {
      unsigned prev = pos > lo ? buf[pos - 1] : 0;
      uint16_t* p = probs + kLiteral + 0x300 * (((static_cast<unsigned>(at) & lpMask) << lc) + (prev >> (8 - lc)));
      unsigned sym = 1;
      if (state >= 7) {
        if (rep0 >= reach) {
          res = kBad;
          break;
        }
        // With the byte at rep0 beside it: offs is 0x100 while the bits so far match
        // that byte's and 0 from the first that doesn't, and picks the models so.
        // As in a tree, the two models the next bit may use are loaded before this
        // bit is known.
        unsigned mb = buf[pos - rep0 - 1] << 1, offs = 0x100;
        uint32_t v = p[offs + (offs & mb) + sym];
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++) {
          unsigned was = offs, t = offs & mb;
          unsigned at = t + was + sym;
          mb <<= 1;
          uint32_t v0 = 0, v1 = 0;
          if (i < 7) {
            unsigned o0 = t ^ was;
            v0 = p[o0 + (o0 & mb) + 2 * sym];
            v1 = p[t + (t & mb) + 2 * sym + 1];
          }
          uint32_t zero = rc.flatStep(p + at, v, v0, v1, v);
          sym = (sym << 1) + zero + 1;
          offs = t ^ (was & zero);
        }
      } else {
        sym = rc.tree<8>(p) | 0x100;
      }
      buf[pos++] = static_cast<uint8_t>(sym);
      state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      continue;
    }
    size_t len;
    if (rc.bit(probs + kIsRep + state) == 0) {
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = rc.length(probs + kLen, posState);
      state = state < 7 ? 7 : 10;
      unsigned slot = rc.tree<6>(probs + kPosSlot + (len < 3 ? len : 3) * 64);
      if (slot < 4) {
        rep0 = slot;
      } else {
        unsigned direct = (slot >> 1) - 1;
        uint32_t dist = (2 | (slot & 1)) << direct;
        if (slot < 14) {
          dist += rc.reverse(probs + kSpecPos + dist - slot, direct);
        } else {
          uint32_t d = rc.direct(direct - 4);
          dist += (d << 4) + rc.reverse(probs + kAlign, 4);
        }
        rep0 = dist;
        if (rep0 == 0xFFFFFFFF) {
          res = kMark;
          break;
        }
      }
    } else {
      if (rc.bit(probs + kIsRepG0 + state) == 0) {
        if (rc.bit(probs + kIsRep0Long + state * 16 + posState) == 0) {
          if (rep0 >= reach) {
            res = kBad;
            break;
          }
          state = state < 7 ? 9 : 11;
          buf[pos] = buf[pos - rep0 - 1];
          pos++;
          continue;
        }
      } else {
        uint32_t d;
        if (rc.bit(probs + kIsRepG1 + state) == 0) {
          d = rep1;
        } else {
          if (rc.bit(probs + kIsRepG2 + state) == 0) {
            d = rep2;
          } else {
            d = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = d;
      }
      len = rc.length(probs + kRepLen, posState);
      state = state < 7 ? 8 : 11;
    }
    len += kMatchMin;
    if (rep0 >= reach || len > end - pos) {
      res = kBad;
      break;
    }
    size_t dist = size_t(rep0) + 1;
    uint8_t* d = buf + pos;
    const uint8_t* s = d - dist;
    if (dist >= 8) {
      // Whole words: each reads only bytes already in place.
      for (size_t i = 0; i < len; i += 8) std::memcpy(d + i, s + i, 8);
    } else if (dist == 1) {
      std::memset(d, *s, len);
    } else {
      for (size_t i = 0; i < len; i++) d[i] = s[i];
    }
    pos += len;
  }
  if (rc.in > inEnd) res = kBad;
  inRef = rc.in;
  range_ = rc.range;
  code_ = rc.code;
  state_ = state;
  rep_[0] = rep0;
  rep_[1] = rep1;
  rep_[2] = rep2;
  rep_[3] = rep3;
  full_ = std::min(pos - lo, dict);
  pos_ = pos;
  return res;
}

// Compressed input with padding behind it.
class Input {
 public:
  // Not zeroed when made: a folder of one small file (a 7z that isn't solid holds one a
  // file) would clear the whole megabyte for a few bytes. The padding behind the data
  // is zeroed after each fill instead.
  explicit Input(core::Reader& src) : src_(src), buf_(new uint8_t[kInSize + kInPad]) {}
  // Tries to have n bytes (fewer only at the end of the data).
  Error want(size_t n) {
    if (len_ - pos_ >= n || eof_) return {};
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    Error err;
    while (len_ < n && !eof_) {
      IoResult r = src_.read(std::span(buf_.get() + len_, kInSize - len_));
      len_ += static_cast<size_t>(r.n);
      if (same(r.err, core::ErrEOF)) {
        eof_ = true;
      } else if (r.err) {
        err = r.err;
        break;
      }
    }
    std::memset(buf_.get() + len_, 0, kInPad);
    return err;
  }
  const uint8_t* data() const { return buf_.get() + pos_; }
  size_t avail() const { return len_ - pos_; }
  bool eof() const { return eof_; }
  void consume(size_t n) { pos_ += n; }

 private:
  core::Reader& src_;
  std::unique_ptr<uint8_t[]> buf_;  // kInSize + kInPad
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// What both readers share: handing the window's bytes out, failing for good.
class WindowReader : public core::ReadCloser {
 public:
  explicit WindowReader(ReaderPtr src) : src_(std::move(src)), in_(*src_) {}
  IoResult read(std::span<uint8_t> buf) final {
    if (buf.empty()) return {};
    while (c_.out_ == c_.pos_) {
      if (err_) return {0, err_};
      if (done_) return {0, core::ErrEOF};
      if (Error e = more(std::min<size_t>(buf.size(), 1 << 30))) err_ = e;
    }
    size_t n = std::min(buf.size(), c_.pos_ - c_.out_);
    std::memcpy(buf.data(), c_.buf() + c_.out_, n);
    c_.out_ += n;
    // A failure found right behind these bytes comes with them, as the reader above
    // may want no more.
    return {static_cast<int64_t>(n), c_.out_ == c_.pos_ ? err_ : Error()};
  }
  Error close() final { return src_->close(); }

 protected:
  // Decodes some more (about want bytes) into the window, or sets done_.
  virtual Error more(size_t want) = 0;

  // At the stream's end: packed bytes behind it are damage (the folder's sizes say
  // where the stream ends).
  Error leftOver() {
    if (Error e = in_.want(1)) return e;
    return in_.avail() > 0 ? core::newError("7z: corrupt data (packed bytes after the end of the stream)") : Error();
  }

  // Room for want more bytes of output, or as much as there is; none is an error.
  Result<size_t> room(size_t want) {
    size_t r = c_.room();
    if (r < std::min(want, kMinRun)) r = c_.slide();
    if (r == 0) return core::fail(errCorrupt());
    return std::min(want, r);
  }

  ReaderPtr src_;
  Input in_;
  LzmaCore c_;
  bool done_ = false;
  Error err_;
};

class LzmaDecoder final : public WindowReader {
 public:
  LzmaDecoder(ReaderPtr src, uint64_t outSize) : WindowReader(std::move(src)), left_(outSize) {}
  LzmaCore& core() { return c_; }

 private:
  Error more(size_t want) override {
    if (!started_) {
      if (Error e = in_.want(5)) return e;
      if (in_.avail() < 5 || !c_.rcInit(in_.data())) return errCorrupt();
      in_.consume(5);
      started_ = true;
    }
    if (left_ == 0) return finish();
    if (Error e = in_.want(4096)) return e;
    auto r = room(static_cast<size_t>(std::min<uint64_t>(want, left_)));
    if (!r) return r.error();
    const uint8_t* in = in_.data();
    const uint8_t* inEnd = in + in_.avail();
    const uint8_t* inLimit = in_.eof() ? inEnd + 1 : inEnd - kInPad / 2;
    size_t pos0 = c_.pos_;
    size_t end = pos0 + static_cast<size_t>(std::min<uint64_t>(left_, c_.room() + kMatchMax));
    LzmaCore::Run res = c_.run(in, inLimit, inEnd, pos0 + *r, end);
    in_.consume(static_cast<size_t>(in - in_.data()));
    // The end marker before the end is no end: the data is short.
    if (res != LzmaCore::kOk) return errCorrupt();
    left_ -= c_.pos_ - pos0;
    if (left_ == 0) return finish();
    if (in == inEnd && in_.eof() && c_.rcHungry()) return errCorrupt();
    return {};
  }

  // All the output is there: the range decoder ends here, or an end marker follows;
  // either way the packed stream ends with it.
  Error finish() {
    if (Error e = in_.want(kInPad)) return e;
    const uint8_t* in = in_.data();
    const uint8_t* inEnd = in + in_.avail();
    if (!c_.rcFinish(in, inEnd)) {
      // Nothing may be written: only the marker may come.
      size_t pos0 = c_.pos_;
      LzmaCore::Run res = c_.run(in, inEnd + 1, inEnd, pos0 + 1, pos0);
      if (res != LzmaCore::kMark || !c_.rcFinish(in, inEnd)) return errCorrupt();
    }
    in_.consume(static_cast<size_t>(in - in_.data()));
    if (Error e = leftOver()) return e;
    done_ = true;
    return {};
  }

  uint64_t left_;
  bool started_ = false;
};

class Lzma2Decoder final : public WindowReader {
 public:
  explicit Lzma2Decoder(ReaderPtr src) : WindowReader(std::move(src)) {}
  LzmaCore& core() { return c_; }

 private:
  Error more(size_t want) override {
    if (left_ == 0) return chunk();
    auto r = room(std::min(want, left_));
    if (!r) return r.error();
    if (!lzma_) {
      if (Error e = in_.want(1)) return e;
      size_t n = std::min(*r, in_.avail());
      if (n == 0) return errCorrupt();
      c_.put(in_.data(), n);
      in_.consume(n);
      left_ -= n;
      return {};
    }
    const uint8_t* in = in_.data() + at_;
    const uint8_t* inEnd = in_.data() + packed_;
    size_t pos0 = c_.pos_;
    LzmaCore::Run res = c_.run(in, inEnd + 1, inEnd, pos0 + *r, pos0 + left_);
    at_ = static_cast<size_t>(in - in_.data());
    if (res != LzmaCore::kOk) return errCorrupt();
    left_ -= c_.pos_ - pos0;
    if (left_ > 0) return in == inEnd && c_.rcHungry() ? errCorrupt() : Error();
    // The chunk's end is its range decoder's end.
    if (!c_.rcFinish(in, inEnd) || in != inEnd) return errCorrupt();
    in_.consume(packed_);
    return {};
  }

  // Reads the next chunk's header (and for an LZMA chunk, brings in its data whole).
  Error chunk() {
    if (Error e = in_.want(1)) return e;
    if (in_.avail() < 1) {
      // The packed stream may end right after a chunk, without the end byte: the
      // folder's sizes say where the stream ends, and 7zz reads such a stream whole.
      if (!needDict_) {
        done_ = true;
        return {};
      }
      return errCorrupt();
    }
    const uint8_t* h = in_.data();
    unsigned control = h[0];
    if (control == 0) {
      in_.consume(1);
      if (Error e = leftOver()) return e;
      done_ = true;
      return {};
    }
    bool dictReset = control >= 0xE0 || control == 1;
    if (dictReset) {
      needProps_ = true;
    } else if (needDict_) {
      return errCorrupt();
    }
    if (control < 0x80) {
      if (control > 2) return errCorrupt();
      if (Error e = in_.want(3)) return e;
      if (in_.avail() < 3) return errCorrupt();
      h = in_.data();
      left_ = (size_t(h[1]) << 8 | h[2]) + 1;
      in_.consume(3);
      lzma_ = false;
    } else {
      size_t hdr = control >= 0xC0 ? 6 : 5;
      if (Error e = in_.want(hdr)) return e;
      if (in_.avail() < hdr) return errCorrupt();
      h = in_.data();
      size_t unpacked = (size_t(control & 0x1F) << 16 | size_t(h[1]) << 8 | h[2]) + 1;
      size_t packed = (size_t(h[3]) << 8 | h[4]) + 1;
      if (control >= 0xC0) {
        unsigned d = h[5];
        if (d >= 9 * 5 * 5) return errCorrupt();
        unsigned lc = d % 9, lp = (d / 9) % 5, pb = d / 45;
        if (lc + lp > 4) return errCorrupt();
        if (!c_.setProps(lc, lp, pb)) return core::newError("7z: out of memory for the LZMA decoder");
        needProps_ = false;
      } else if (needProps_) {
        return errCorrupt();
      }
      if (control >= 0xA0) c_.resetState();
      in_.consume(hdr);
      if (Error e = in_.want(packed)) return e;
      if (in_.avail() < packed || packed < 5 || !c_.rcInit(in_.data())) return errCorrupt();
      left_ = unpacked;
      packed_ = packed;
      at_ = 5;
      lzma_ = true;
    }
    if (dictReset) {
      needDict_ = false;
      c_.resetDict();
    }
    return {};
  }

  size_t left_ = 0;    // output left in this chunk
  size_t packed_ = 0;  // an LZMA chunk's packed size, all of it in the input buffer
  size_t at_ = 0;      // how far into it the range decoder has read
  bool lzma_ = false;
  bool needDict_ = true, needProps_ = true;
};

}  // namespace

Result<ReaderPtr> newLzmaDecoder(ReaderPtr src, std::span<const uint8_t> props, uint64_t outSize) {
  if (props.size() < 5 || props[0] >= 9 * 5 * 5) return core::fail(core::newError("7z: bad LZMA properties"));
  unsigned d = props[0];
  auto r = std::make_unique<LzmaDecoder>(std::move(src), outSize);
  if (!r->core().init(historySize(core::load32le(props.data() + 1), outSize), outSize) ||
      !r->core().setProps(d % 9, (d / 9) % 5, d / 45))
    return core::fail(core::newError("7z: out of memory for the LZMA dictionary"));
  r->core().resetState();
  return ReaderPtr(std::move(r));
}

Result<ReaderPtr> newLzma2Decoder(ReaderPtr src, std::span<const uint8_t> props, uint64_t outSize) {
  if (props.size() < 1 || props[0] > 40) return core::fail(core::newError("7z: bad LZMA2 properties"));
  uint64_t dict = props[0] == 40 ? UINT32_MAX : uint64_t(2 | (props[0] & 1)) << (props[0] / 2 + 11);
  auto r = std::make_unique<Lzma2Decoder>(std::move(src));
  if (!r->core().init(historySize(dict, outSize), outSize))
    return core::fail(core::newError("7z: out of memory for the LZMA dictionary"));
  return ReaderPtr(std::move(r));
}

}  // namespace morwend::formats::sevenz
