// A checked cursor over untrusted bytes: every read is bounds-checked and an
// overrun throws Fault, which a walk turns into a "corrupt or unsupported" error.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morwend::core {

// A fault inside a parser or engine: bad data found where code expected more.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> data) : d_(data) {}

  size_t pos() const { return pos_; }
  size_t size() const { return d_.size(); }
  size_t remaining() const { return d_.size() - pos_; }
  bool empty() const { return pos_ >= d_.size(); }
  void seek(size_t p) {
    if (p > d_.size()) throw Fault("seek past end of data");
    pos_ = p;
  }
  void skip(uint64_t n) {
    need(n);
    pos_ += static_cast<size_t>(n);
  }

  std::span<const uint8_t> bytes(uint64_t n) {
    need(n);
    auto s = d_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }
  std::string str(uint64_t n) {
    auto b = bytes(n);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::span<const uint8_t> rest() { return bytes(remaining()); }

  uint8_t u8() {
    need(1);
    return d_[pos_++];
  }
  uint16_t u16le() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32le() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64le() { return le(8); }
  uint16_t u16be() { return static_cast<uint16_t>(be(2)); }
  uint32_t u32be() { return static_cast<uint32_t>(be(4)); }
  uint64_t u64be() { return be(8); }
  int64_t i64le() { return static_cast<int64_t>(le(8)); }
  uint64_t le(unsigned n) {
    need(n);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v |= uint64_t(d_[pos_ + i]) << (8 * i);
    pos_ += n;
    return v;
  }
  uint64_t be(unsigned n) {
    need(n);
    uint64_t v = 0;
    for (unsigned i = 0; i < n; i++) v = (v << 8) | d_[pos_ + i];
    pos_ += n;
    return v;
  }

  // Unsigned LEB128: 7 bits a byte, low group first, at most 10 bytes.
  uint64_t uvarint() {
    uint64_t v = 0;
    for (unsigned i = 0; i < 10; i++) {
      uint8_t b = u8();
      if (i == 9 && b > 1) throw Fault("varint overflows 64 bits");
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    throw Fault("varint longer than 10 bytes");
  }
  // Zigzag-coded signed varint.
  int64_t svarint() {
    uint64_t u = uvarint();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }

 private:
  void need(uint64_t n) const {
    if (n > d_.size() - pos_) throw Fault("unexpected end of data");
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// Appends the varint forms to a byte vector.
template <class Vec>
void putUvarint(Vec& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
template <class Vec>
void putSvarint(Vec& out, int64_t v) {
  putUvarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
template <class Vec>
void putLE(Vec& out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
template <class Vec>
void putBE(Vec& out, uint64_t v, unsigned n) {
  for (unsigned i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Unaligned loads and stores on buffers the caller has already bounds-checked.
inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64le(const uint8_t* p) { return uint64_t(load32le(p)) | uint64_t(load32le(p + 4)) << 32; }
inline void store32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace morwend::core
