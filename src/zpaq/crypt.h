// Archive encryption: a key from the password by scrypt, a salt at the start of the
// file, and AES in counter mode addressed by absolute file offset.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/io.h"

namespace morwend::zpaq {

using Key32 = std::array<uint8_t, 32>;

// scrypt of SHA-256(password) with the first 32 bytes of salt, N 16384, r 8, p 1.
core::Result<Key32> Key(std::string_view password, std::span<const uint8_t> salt);
// 32 random bytes whose first byte never starts a locator tag or a block header.
core::Result<Key32> NewSalt();
// The first-byte rule of NewSalt, apart so it can be tested.
void fixSalt(Key32& salt);
// scrypt itself.
core::Result<std::vector<uint8_t>> scrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint64_t N,
                                          uint32_t r, uint32_t p, size_t len);

// XORs data with the AES-CTR keystream that starts at the given 16-byte counter block
// (incremented as one big-endian number), skipping its first `skip` bytes (0..15).
void ctrXOR(std::span<const uint8_t> key, const std::array<uint8_t, 16>& counter, unsigned skip,
            std::span<uint8_t> data);

// AES-CTR whose counter block is the 8 iv bytes and the block number (offset / 16) as a
// 64-bit big-endian number. Read-only after NewCipher: each XOR builds its own stream,
// so several tasks may use one Cipher at once.
class Cipher {
 public:
  // Enciphers or deciphers data in place; off is the absolute offset of data[0].
  void XOR(std::span<uint8_t> data, int64_t off) const;

 private:
  friend core::Result<Cipher> NewCipher(std::span<const uint8_t> key, std::span<const uint8_t> salt);
  std::vector<uint8_t> key_;
  std::array<uint8_t, 8> iv_{};
};

core::Result<Cipher> NewCipher(std::span<const uint8_t> key, std::span<const uint8_t> salt);

// Deciphers what it reads from an encrypted archive at absolute offsets.
class DecryptReaderAt final : public core::ReaderAt {
 public:
  DecryptReaderAt(std::shared_ptr<core::ReaderAt> R, Cipher C) : R(std::move(R)), C(std::move(C)) {}
  core::IoResult readAt(std::span<uint8_t> buf, int64_t off) override;

  std::shared_ptr<core::ReaderAt> R;
  Cipher C;
};

}  // namespace morwend::zpaq
