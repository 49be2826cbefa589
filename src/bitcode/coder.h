// The binary arithmetic coder of the bit-predicting engines: a carry-less coder over
// a 32-bit interval, driven by 16-bit probabilities that the next bit is 1, with a
// 4-byte big-endian flush. The stream has no length and no end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morwend::bitcode {

class Encoder {
 public:
  // Codes bit y (0 or 1) with probability p (1 to 65535) that it is 1.
  void bit(int y, uint32_t p) {
    uint32_t xmid = x1_ + static_cast<uint32_t>((static_cast<uint64_t>(x2_ - x1_) * p) >> 16);
    if (y) {
      x2_ = xmid;
    } else {
      x1_ = xmid + 1;
    }
    while (((x1_ ^ x2_) & 0xFF000000u) == 0) {
      out_.push_back(static_cast<uint8_t>(x2_ >> 24));
      x1_ <<= 8;
      x2_ = (x2_ << 8) | 0xFF;
    }
  }
  // Appends the four bytes that pin the final interval.
  void flush() {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(x1_ >> s));
  }
  std::vector<uint8_t>& out() { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  uint32_t x1_ = 0;
  uint32_t x2_ = 0xFFFFFFFFu;
  std::vector<uint8_t> out_;
};

class Decoder {
 public:
  Decoder() = default;
  explicit Decoder(std::span<const uint8_t> in) { init(in); }

  // Starts on coded bytes; missing bytes read as 0.
  void init(std::span<const uint8_t> in) {
    in_ = in;
    pos_ = 0;
    x1_ = 0;
    x2_ = 0xFFFFFFFFu;
    x_ = 0;
    for (int i = 0; i < 4; ++i) x_ = (x_ << 8) | next();
  }
  // Decodes one bit coded with probability p (1 to 65535) that it is 1.
  int bit(uint32_t p) {
    uint32_t xmid = x1_ + static_cast<uint32_t>((static_cast<uint64_t>(x2_ - x1_) * p) >> 16);
    int y = x_ <= xmid;
    if (y) {
      x2_ = xmid;
    } else {
      x1_ = xmid + 1;
    }
    while (((x1_ ^ x2_) & 0xFF000000u) == 0) {
      x1_ <<= 8;
      x2_ = (x2_ << 8) | 0xFF;
      x_ = (x_ << 8) | next();
    }
    return y;
  }
  // Bytes consumed so far, counting those read past the end as zeros.
  size_t position() const { return pos_; }

 private:
  uint32_t next() {
    uint32_t b = pos_ < in_.size() ? in_[pos_] : 0;
    ++pos_;
    return b;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  uint32_t x1_ = 0;
  uint32_t x2_ = 0xFFFFFFFFu;
  uint32_t x_ = 0;
};

}  // namespace morwend::bitcode
