// The LZX decoder of Cabinet folders: one frame per data block, with the window, the
// repeated offsets, the code lengths and the E8 translation state carried from frame
// to frame.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace morwend::formats {

inline const core::Error errLzxWindow = core::sentinel("lzx: unsupported window size");
inline const core::Error errLzxOversubscribed = core::sentinel("lzx: over-subscribed Huffman table");
inline const core::Error errLzxEmptyTable = core::sentinel("lzx: use of empty Huffman table");
inline const core::Error errLzxBadCode = core::sentinel("lzx: bad Huffman code");
// A run of equal code lengths whose delta is a run code (17 to 19) rather than 0 to 16.
inline const core::Error errLzxLengthRun = core::sentinel("lzx: bad code length run");
inline const core::Error errLzxBlockType = core::sentinel("lzx: invalid block type");
inline const core::Error errLzxRawHeader = core::sentinel("lzx: truncated uncompressed block header");
inline const core::Error errLzxRawBlock = core::sentinel("lzx: truncated uncompressed block");
inline const core::Error errLzxOffset = core::sentinel("lzx: invalid match offset");
inline const core::Error errLzxFrame = core::sentinel("lzx: match crosses frame boundary");

// Bits of one frame: 16-bit little-endian words, most significant bit first. Past the
// end of the frame every bit is 0, so a hostile frame cannot read beyond its bytes.
class lzxBits {
 public:
  explicit lzxBits(std::span<const uint8_t> data) : data_(data) {}
  // n bits, 0 <= n < 32.
  uint32_t read(unsigned n) {
    if (n == 0) return 0;
    fill();
    uint32_t v = static_cast<uint32_t>(buf_ >> (64 - n));
    buf_ <<= n;
    left_ -= n;
    return v;
  }
  uint32_t bit() { return read(1); }
  // The next 32 bits without consuming them.
  uint32_t peek32() {
    fill();
    return static_cast<uint32_t>(buf_ >> 32);
  }
  void drop(unsigned n) {
    buf_ <<= n;
    left_ -= n;
  }
  // Before an uncompressed block: the rest of the current word goes, or a whole word
  // when the position is already on a word boundary.
  void alignForRaw();
  // The byte position of the next unread byte (valid after alignForRaw).
  size_t bytePos() const { return pos_; }
  void setBytePos(size_t p) { pos_ = p; }
  std::span<const uint8_t> data() const { return data_; }

 private:
  void fill() {
    while (left_ <= 32) {
      uint64_t w = 0;
      if (pos_ + 1 < data_.size()) {
        w = data_[pos_] | static_cast<uint64_t>(data_[pos_ + 1]) << 8;
      } else if (pos_ < data_.size()) {
        w = data_[pos_];
      }
      pos_ += 2;
      buf_ |= w << (48 - left_);
      left_ += 16;
    }
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint64_t buf_ = 0;
  unsigned left_ = 0;
};

// A canonical Huffman code of at most 16-bit codes; incomplete codes are allowed, and
// a code that matches no symbol fails when it is read.
class lzxHuff {
 public:
  explicit lzxHuff(size_t nsyms) : lens(nsyms, 0) {}
  [[nodiscard]] core::Error build();
  // Decodes one symbol, or -1 with err set.
  int sym(lzxBits& b, core::Error& err) const;

  std::vector<uint8_t> lens;
  bool empty = true;

 private:
  static constexpr unsigned kFast = 10;
  std::array<uint32_t, 17> count_{}, first_{}, offset_{};
  std::vector<uint16_t> syms_;
  // Codes of at most kFast bits: symbol << 5 | length; 0 means "longer or none".
  std::vector<uint16_t> fast_;
};

class lzxDecoder {
 public:
  // Decodes one frame (one data block) into out, which receives cbUncomp bytes.
  [[nodiscard]] core::Error decodeFrame(std::span<const uint8_t> data, uint32_t cbUncomp, std::vector<uint8_t>& out);

  // Use newLZX, which checks the window exponent.
  lzxDecoder(unsigned w, unsigned slots);

 private:
  core::Error readBlockHeader(lzxBits& b, std::span<const uint8_t> data);
  core::Error readLengths(lzxBits& b, std::vector<uint8_t>& lens, size_t first, size_t end);
  // Decodes at least n bytes of the current block; a last match may run on as far as
  // frameLeft allows. produced receives the count.
  core::Error decodeCompressed(lzxBits& b, int64_t n, int64_t frameLeft, int64_t& produced);
  core::Error decodeRaw(lzxBits& b, int64_t n);
  void translateE8(std::span<uint8_t> frame);

  std::vector<uint8_t> window_;
  uint32_t wsize_, wmask_, wpos_ = 0;
  unsigned slots_;
  uint32_t r0_ = 1, r1_ = 1, r2_ = 1;
  lzxHuff main_, length_, aligned_, pretree_;
  unsigned blockType_ = 0;
  int64_t blockRemain_ = 0;
  // Bytes a match of the previous block ran past its end: they count against the next.
  int64_t owed_ = 0;
  uint32_t rawLength_ = 0;  // the current uncompressed block's size, for its padding
  bool headerRead_ = false;
  int32_t intelSize_ = 0, intelCurpos_ = 0;
  bool intelStart_ = false;
  uint32_t frame_ = 0;
};

// A decoder for a window of 2^w bytes, w in 15..21.
core::Result<std::unique_ptr<lzxDecoder>> newLZX(unsigned w);

// Builds the position slot tables; called once at start-up.
void registerLzx();

}  // namespace morwend::formats
