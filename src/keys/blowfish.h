// Blowfish with the expensive key schedule of bcrypt, and bcrypt_pbkdf, the
// key derivation that protects OpenSSH private keys. Written here because
// OpenSSL 3.0 keeps Blowfish in its legacy provider, which the self-extractor
// cannot count on.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "keys/crypto.h"

namespace morwend::keys {

class Blowfish {
 public:
  // The initial state: the digits of pi, before any key.
  Blowfish();
  ~Blowfish();
  Blowfish(const Blowfish&) = default;
  Blowfish& operator=(const Blowfish&) = default;

  // The cipher keyed as usual (1 to 72 key bytes take part).
  static Blowfish withKey(std::span<const uint8_t> key);

  // One pass of the key schedule over the current state, the key read
  // cyclically; the second form also mixes in the salt, read cyclically, into
  // the blocks that replace the state.
  void expand(std::span<const uint8_t> key);
  void expand(std::span<const uint8_t> key, std::span<const uint8_t> salt);

  // One 64-bit block as two big-endian halves.
  void encrypt(uint32_t& l, uint32_t& r) const;

 private:
  uint32_t f(uint32_t x) const;
  std::array<uint32_t, 18> p_;
  std::array<std::array<uint32_t, 256>, 4> s_;
};

// bcrypt_pbkdf: n bytes (1 to 1024) from the passphrase (not empty) and the salt
// (1 byte to 1 MiB) with rounds >= 1; other arguments are refused.
core::Result<Bytes> bcryptPBKDF(std::span<const uint8_t> pass, std::span<const uint8_t> salt, uint32_t rounds,
                                size_t n);

}  // namespace morwend::keys
