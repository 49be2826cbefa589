#include "formats/crc16.h"

#include <array>

namespace morwend::formats {

namespace {

constexpr std::array<uint16_t, 256> kTable = [] {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    t[i] = static_cast<uint16_t>(c);
  }
  return t;
}();

}  // namespace

uint16_t crc16ARC(std::span<const uint8_t> data, uint16_t crc) {
  for (uint8_t b : data) crc = static_cast<uint16_t>(kTable[(crc ^ b) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace morwend::formats
