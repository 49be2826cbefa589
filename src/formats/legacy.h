// Pieces the legacy archive formats share: CRC-16/ARC (reflected polynomial 0xA001,
// initial value 0), little-endian fields, and a member reader checked against a CRC-16.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/io.h"

namespace morwend::formats {

uint16_t crc16ARC(std::span<const uint8_t> data, uint16_t crc = 0);

// Sums everything written through it.
class crc16Writer final : public core::Writer {
 public:
  core::IoResult write(std::span<const uint8_t> b) override {
    sum = crc16ARC(b, sum);
    return {static_cast<int64_t>(b.size()), {}};
  }
  uint16_t sum = 0;
};

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Makes the decoder of a member's packed bytes (src outlives it); null reads them as
// they are.
using DecoderFunc = std::function<core::Result<std::unique_ptr<core::Reader>>(core::Reader& src)>;

// A member's data: the decoder over len bytes of ra from off, limited to size bytes and
// reporting "CRC mismatch" at the end when their CRC-16/ARC is not crc.
core::Result<std::unique_ptr<core::ReadCloser>> crc16Member(std::shared_ptr<core::ReaderAt> ra, int64_t off,
                                                            int64_t len, int64_t size, uint16_t crc,
                                                            const DecoderFunc& decoder);

}  // namespace morwend::formats
