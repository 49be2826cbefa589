// The pieces of ZIP encryption: the traditional PKWARE keys, WinZip AES's counter mode,
// HMAC-SHA1 and key derivation, and the method helpers the encrypted paths share.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "core/model.h"

namespace morwend::formats {

class ZipWriter;

// The three keys of traditional encryption, started from the password's bytes.
struct ZipCryptoKeys {
  explicit ZipCryptoKeys(std::string_view password);
  uint8_t decryptByte(uint8_t c);
  void update(uint8_t plain);
  uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
};

// WinZip AES counter mode: a 128-bit little-endian counter from 1, encrypted with AES
// (key of 16, 24 or 32 bytes); the same call encrypts and decrypts.
class WinzipCTR {
 public:
  explicit WinzipCTR(std::span<const uint8_t> key);
  ~WinzipCTR();
  WinzipCTR(const WinzipCTR&) = delete;
  WinzipCTR& operator=(const WinzipCTR&) = delete;
  void XORKeyStream(std::span<uint8_t> dst, std::span<const uint8_t> src);
  bool ok() const { return ok_; }

 private:
  void refill();
  EVP_CIPHER_CTX* ctx_;
  uint8_t counter_[16] = {};
  std::vector<uint8_t> stream_;
  size_t pos_ = 0;
  bool ok_ = false;
};

class HmacSHA1 {
 public:
  explicit HmacSHA1(std::span<const uint8_t> key);
  ~HmacSHA1();
  HmacSHA1(const HmacSHA1&) = delete;
  HmacSHA1& operator=(const HmacSHA1&) = delete;
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 20> sum();
  bool ok() const { return ok_; }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

struct AESKeys {
  std::vector<uint8_t> Encryption, Authentication;
  std::array<uint8_t, 2> Verifier{};
};
// PBKDF2-HMAC-SHA1, 1000 rounds: key, authentication key and the 2-byte verifier.
AESKeys aesKeys(std::string_view password, std::span<const uint8_t> salt, size_t keyLen);

// The decoder for a member method (0 passes the data through; size is the member's
// unpacked size, endMarker its LZMA end-marker flag), or "unsupported compression method N".
core::Result<std::unique_ptr<core::ReadCloser>> decompressorFor(uint16_t method, std::unique_ptr<core::ReadCloser> in,
                                                                int64_t size, bool endMarker);
// The encoder for a member method into dst (0 writes through, closing does nothing).
core::Result<std::unique_ptr<core::WriteCloser>> compressorFor(uint16_t method, core::Writer& dst,
                                                               const core::Options& o);

// One AES-256 (AE-1) member: encrypted and authenticated into a scratch file while it is
// compressed, then copied after the member's header.
core::Error writeAESEntry(ZipWriter& w, const core::SrcEntry& it, uint16_t method, const core::Options& o);

}  // namespace morwend::formats
