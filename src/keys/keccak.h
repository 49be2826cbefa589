// Keccak-f[1600] sponges: SHA3-256, SHA3-512, and SHAKE128/SHAKE256 with an
// output that can be squeezed piece by piece, which ML-KEM's rejection
// sampling needs and OpenSSL 3.0 cannot give.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morwend::keys {

class Keccak {
 public:
  // rate in bytes; ds is the domain-separation byte (0x06 for SHA-3, 0x1F for SHAKE).
  Keccak(size_t rate, uint8_t ds) : rate_(rate), ds_(ds) {}
  ~Keccak();

  void absorb(std::span<const uint8_t> data);
  // Ends absorbing; the first squeeze does it by itself.
  void finish();
  void squeeze(std::span<uint8_t> out);

  static Keccak shake128() { return Keccak(168, 0x1F); }
  static Keccak shake256() { return Keccak(136, 0x1F); }

 private:
  std::array<uint64_t, 25> st_{};
  size_t rate_;
  size_t pos_ = 0;
  uint8_t ds_;
  bool squeezing_ = false;
};

// The bare permutation, exposed for the tests.
void keccakF1600(std::array<uint64_t, 25>& st);

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace morwend::keys
