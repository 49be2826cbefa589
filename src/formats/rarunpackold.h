// Pieces the RAR 1.5 and RAR 2.x decoders share: the most-significant-bit-first input
// over one member's packed bytes, the circular window that decoded bytes wait in until
// read() takes them, and the canonical Huffman tables of RAR 2.x. Internal to the
// formats package.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/io.h"
#include "formats/rarunpack.h"

namespace morwend::formats::rar::old {

// "rar: <what>", for packed data that breaks the format's rules.
core::Error corrupt(const std::string& what);

// Reads a member's packed bytes as a bit stream, first bit = the top bit of the first
// byte. Past the end it reads zero bits, so a decoder may look ahead of the last code;
// consuming bits that are not there marks the input as overrun.
class BitInput {
 public:
  void reset(core::Reader* r);
  // The next 16 bits (zeros beyond the data).
  uint32_t peek16() {
    if ((bit_ >> 3) + 3 > buf_.size() && !eof_) fill((bit_ >> 3) + 3);
    // fill() may drop consumed bytes and move the position: read it afterwards.
    size_t byte = bit_ >> 3;
    uint32_t v = 0;
    for (size_t i = 0; i < 3; i++) v = (v << 8) | (byte + i < buf_.size() ? buf_[byte + i] : 0);
    return (v >> (8 - (bit_ & 7))) & 0xffff;
  }
  void skip(unsigned n) { bit_ += n; }
  // The next n bits (n <= 16), consumed.
  uint32_t bits(unsigned n) {
    uint32_t v = peek16() >> (16 - n);
    skip(n);
    return v;
  }
  // True once more bits were consumed than the data holds.
  bool overrun();
  // Whether at least n bytes remain counting from the byte that holds the next bit.
  bool bytesLeft(size_t n);
  // A read failure of the underlying reader (other than its end), else empty.
  const core::Error& error() const { return err_; }

 private:
  void fill(size_t want);
  core::Reader* r_ = nullptr;
  std::vector<uint8_t> buf_;
  uint64_t bit_ = 0;  // position in bits from the start of buf_
  bool eof_ = true;
  core::Error err_;
};

// Decoded bytes: a power-of-two ring that keeps the last `capacity` bytes for matches.
class Window {
 public:
  // `limit` is the largest distance a match may reach back (the dictionary);
  // the ring is at least `minRing` bytes so one step's output never overtakes
  // bytes not yet handed out.
  void init(uint64_t limit, uint64_t maxDistance, size_t minRing = 4096);
  void clear();
  void put(uint8_t b) {
    buf_[pos_] = b;
    pos_ = (pos_ + 1) & mask_;
  }
  // Copies len bytes from distance back; false when the distance exceeds the dictionary.
  bool copy(uint32_t distance, uint32_t len) {
    if (distance > limit_) return false;
    for (uint32_t i = 0; i < len; i++) {
      buf_[pos_] = buf_[(pos_ - distance) & mask_];
      pos_ = (pos_ + 1) & mask_;
    }
    return true;
  }
  // Copies the n bytes that end `back` bytes before the write position into out.
  void take(std::span<uint8_t> out, size_t back) const;

 private:
  std::vector<uint8_t> buf_;
  size_t mask_ = 0, pos_ = 0;
  uint64_t limit_ = 0;
};

// A canonical Huffman code (codes of equal length in symbol order, shorter first), as
// RAR 2.x sends them: code lengths 0 (unused) to 15.
class HuffTable {
 public:
  static constexpr int kMaxSymbols = 298;
  // False when the lengths over-fill the code space.
  bool build(const uint8_t* lengths, int n);
  // The next symbol, or -1 for a bit pattern that no symbol has.
  int decode(BitInput& in) const {
    uint32_t b = in.peek16();
    for (int len = 1; len <= 15; len++) {
      if (b < limit_[len]) {
        in.skip(len);
        return sym_[pos_[len] + ((b - limit_[len - 1]) >> (16 - len))];
      }
    }
    return -1;
  }

 private:
  std::array<uint32_t, 16> limit_{};  // left-aligned end of each length's codes
  std::array<uint16_t, 16> pos_{};    // index in sym_ of each length's first symbol
  std::array<uint16_t, kMaxSymbols> sym_{};
};

// The streaming half both decoders share: read() hands out what step() decoded, one
// code at a time, so a member is never held whole.
class StreamUnpacker : public Unpacker {
 public:
  core::Error begin(core::Reader& packed, int64_t unpackedSize, bool solid) final;
  core::IoResult read(std::span<uint8_t> out) final;

 protected:
  // Sets up for a member without reading: a fresh state unless solid.
  virtual void reset(bool solid) = 0;
  // Reads what precedes the member's first code (tables, flags), once it has data.
  virtual core::Error start() = 0;
  // Decodes at least one code into the window, adding the bytes made to `made_`
  // and never more than `left_`.
  virtual core::Error step() = 0;
  // Runs once the member's last byte is decoded (reads what the stream carries past it).
  virtual core::Error finish() { return {}; }

  // Helpers for step(): output of one byte or a match, checked against the member's size.
  void emit(uint8_t b) {
    win_.put(b);
    made_++;
    left_--;
  }
  core::Error match(uint32_t distance, uint32_t len);

  BitInput in_;
  Window win_;
  uint64_t left_ = 0;  // bytes of the member not yet decoded

 private:
  core::Error fail(core::Error e);
  size_t made_ = 0;  // decoded bytes not yet handed out
  bool started_ = false, begun_ = false, finished_ = false, clean_ = true;
  core::Error err_;
};

}  // namespace morwend::formats::rar::old
