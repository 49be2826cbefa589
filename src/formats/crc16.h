// CRC-16/ARC (reflected polynomial 0xA001, initial value 0), shared by the legacy
// archive formats that check their members with it.
#pragma once

#include <cstdint>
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

}  // namespace morwend::formats
