// ML-KEM-768 (FIPS 203): key generation from a 64-byte seed, encapsulation and
// decapsulation. Written to run in constant time with respect to secrets: no
// branch, table index or division depends on a secret value.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace morwend::keys::mlkem {

inline constexpr size_t SeedSize = 64;  // d (32) followed by z (32)
inline constexpr size_t EncapsulationKeySize = 1184;
inline constexpr size_t DecapsulationKeySize = 2400;
inline constexpr size_t CiphertextSize = 1088;
inline constexpr size_t SharedKeySize = 32;

using SharedKey = std::array<uint8_t, SharedKeySize>;

// The decapsulation key in its FIPS 203 encoding; wiped when destroyed.
class DecapsulationKey {
 public:
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
  std::span<const uint8_t> bytes() const { return dk_; }
  // The encapsulation key is carried inside the decapsulation key.
  std::span<const uint8_t> encapsulationKey() const;

 private:
  friend core::Result<DecapsulationKey> newKeyFromSeed(std::span<const uint8_t> seed);
  std::array<uint8_t, DecapsulationKeySize> dk_{};
};

// Derives the key pair from d and z; any seed length but 64 is refused.
core::Result<DecapsulationKey> newKeyFromSeed(std::span<const uint8_t> seed);

// Checks an encapsulation key: its length and every coefficient below q.
core::Error checkEncapsulationKey(std::span<const uint8_t> ek);

struct Encapsulation {
  std::vector<uint8_t> Ciphertext;
  SharedKey Key{};
};

// Encapsulates with fresh randomness from the cryptographic source.
core::Result<Encapsulation> encapsulate(std::span<const uint8_t> ek);
// Encapsulates with a given 32-byte message m (deterministic; for tests).
core::Result<Encapsulation> encapsulateWith(std::span<const uint8_t> ek, std::span<const uint8_t> m);

// Implicit rejection: a ciphertext that was not made for this key gives a
// pseudo-random key, never an error; only a wrong length is an error.
core::Result<SharedKey> decapsulate(const DecapsulationKey& dk, std::span<const uint8_t> ct);
// The same over a raw 2400-byte decapsulation key (for the known-answer tests).
core::Result<SharedKey> decapsulateRaw(std::span<const uint8_t> dk, std::span<const uint8_t> ct);

}  // namespace morwend::keys::mlkem
