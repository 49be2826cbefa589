// The "LH" coders of the LHarc lineage shared by the LHA, ARJ and Zoo formats: the
// static-Huffman block decoder and its encoder, the adaptive -lh1- decoder and the two
// LZSS decoders, over a most-significant-bit-first bit reader.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/io.h"

namespace morwend::formats {

inline const core::Error errHuffCodeTooLong = core::sentinel("huffman: code too long");
inline const core::Error errHuffEmptyTable = core::sentinel("huffman: empty table");
inline const core::Error errHuffInvalidCode = core::sentinel("huffman: invalid code");
// Lengths that claim more codes than the code space holds.
inline const core::Error errHuffOversubscribed = core::sentinel("huffman: over-subscribed code lengths");
inline const core::Error errLhBadPtSize = core::sentinel("lh: bad pt table size");
inline const core::Error errLhBadPtLength = core::sentinel("lh: bad pt length");
inline const core::Error errLhBadCSize = core::sentinel("lh: bad c table size");

// Most-significant-bit-first bit reader. Missing bytes past the end of the source (or
// after a read error) enter as zero bytes and are counted, so a stream may end a few
// bytes early when its last codes are all zeros.
class MsbBits {
 public:
  explicit MsbBits(core::Reader& r, size_t bufSize = 32768) : r_(r), in_(bufSize) {}

  // At least k (<= 57) bits buffered.
  void fill(unsigned k) {
    if (n_ < k) refill(k);
  }
  uint32_t peek(unsigned k) const { return k == 0 ? 0 : static_cast<uint32_t>(buf_ << (64 - n_) >> (64 - k)); }
  void skip(unsigned k) { n_ -= k; }
  uint32_t bits(unsigned k) {
    if (k == 0) return 0;
    fill(k);
    uint32_t v = peek(k);
    n_ -= k;
    return v;
  }
  unsigned buffered() const { return n_; }
  // More than 8 zero bytes supplied past the end.
  bool overrun() const { return eof_ > 8; }

 private:
  void refill(unsigned k);
  core::Reader& r_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  bool srcDone_ = false;
  uint64_t buf_ = 0;
  unsigned n_ = 0;
  int64_t eof_ = 0;
};

// A canonical Huffman decode table with a 10-bit first-level look-up.
struct Canon {
  std::array<uint32_t, 33> count{};
  std::array<uint64_t, 33> first{};
  std::array<uint32_t, 33> offset{};
  std::vector<uint16_t> syms;
  int32_t single = -1;
  unsigned maxLen = 0;
  std::array<int32_t, 1024> fast;

  // A symbol, or an error; a code longer than 10 bits takes the slower walk.
  int32_t decode(MsbBits& b, core::Error& err) const {
    if (single >= 0) return single;
    if (maxLen == 0) {
      err = errHuffEmptyTable;
      return -1;
    }
    b.fill(10);
    int32_t e = fast[b.peek(10)];
    if (e >= 0) {
      b.skip(static_cast<unsigned>(e & 31));
      return e >> 5;
    }
    return decodeLong(b, err);
  }
  int32_t decodeLong(MsbBits& b, core::Error& err) const;
};

// Lengths of 0 mark absent symbols; lengths over 32 and over-subscribed sets are refused.
core::Error buildCanon(std::span<const uint8_t> lengths, Canon& t);
Canon singleCanon(int32_t symbol);

// Byte readers that decode one member's data to exactly `size` bytes. They borrow
// their source, which must outlive them.
std::unique_ptr<core::Reader> newLHStatic(core::Reader& src, int dicbit, int np, int pbit, int64_t size);
std::unique_ptr<core::Reader> newLH1(core::Reader& src, int64_t size);
std::unique_ptr<core::Reader> newLZS(core::Reader& src, int64_t size);
std::unique_ptr<core::Reader> newLZ5(core::Reader& src, int64_t size);

// Shared frame of the LH-family decoders: output goes through a ring `window` and is
// handed out from there. A step may produce at most kMaxStep bytes.
class LhDecoder : public core::Reader {
 public:
  static constexpr size_t kMaxStep = 512;
  LhDecoder(size_t windowSize, uint8_t fill, int64_t size)
      : window_(windowSize, fill), size_(windowSize), mask_(windowSize - 1), remain_(size) {}
  core::IoResult read(std::span<uint8_t> buf) override;

 protected:
  // Produces the next item(s); an error is kept and returned from then on.
  virtual core::Error step() = 0;
  void emit(uint8_t c) {
    window_[pos_] = c;
    if (++pos_ == size_) pos_ = 0;
    pending_++;
    remain_--;
  }
  // Copies len bytes (cut at the size) from the absolute window position src.
  void copyFrom(size_t src, int64_t len);
  std::vector<uint8_t> window_;
  size_t size_;
  size_t mask_;  // size_ - 1, for the windows whose size is a power of two
  size_t pos_ = 0;
  size_t pending_ = 0;
  int64_t remain_;
  core::Error err_;
};

// The static-Huffman block format written for the given parameters; level is the
// tokenizer's effort, window the largest distance (<= 0: 2^dicbit - 1), endMark a
// trailing block of zero symbols. The encoder takes data as it comes and holds a piece
// and its window at a time; close ends the stream. out must outlive it.
std::unique_ptr<core::WriteCloser> newLhEncoder(core::Writer& out, int dicbit, int np, int pbit, int level, int window,
                                                bool endMark = false);
std::vector<uint8_t> lhEncode(std::span<const uint8_t> data, int dicbit, int np, int pbit, int level, int window,
                              bool endMark = false);

}  // namespace morwend::formats
