/*
 * Derives archive keys, makes salts and applies AES in counter mode through OpenSSL. Key hashes
 * the password with SHA-256 before running scrypt with fixed parameters. NewCipher keeps the key
 * and the first 8 salt bytes. Cipher::XOR turns an absolute offset into a counter block and a
 * skip, so any range of a file can be ciphered alone. DecryptReaderAt applies this to each read.
 */
#include "zpaq/crypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <algorithm>
#include <climits>
#include <stdexcept>

#include "zpaq/hash.h"

namespace morwend::zpaq {

core::Result<std::vector<uint8_t>> scrypt(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint64_t N,
                                          uint32_t r, uint32_t p, size_t len) {
  std::vector<uint8_t> out(len);
  // OpenSSL's default cap (32 MiB) is too small for larger parameters: allow what they need.
  const uint64_t maxmem = 128ull * r * N * p + 128ull * r * p + 256ull * r + (1u << 20);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(), N, r, p,
                     maxmem, out.data(), out.size()) != 1) {
    return core::fail(core::newError("zpaq: scrypt: invalid parameters"));
  }
  return out;
}

core::Result<Key32> Key(std::string_view password, std::span<const uint8_t> salt) {
  if (salt.size() < 32) return core::fail(core::newError("zpaq: salt too short"));
  auto pw = sha256Of(core::bytesOf(password));
  // Only the first 32 salt bytes take part, and a shorter salt is refused above.
  auto k = scrypt(pw, salt.first(32), 16384, 8, 1, 32);
  if (!k) return core::fail(k.error());
  Key32 key;
  std::copy(k->begin(), k->end(), key.begin());
  return key;
}

void fixSalt(Key32& salt) {
  // An encrypted archive must never look like it starts with a tag or a block.
  if (salt[0] == '7' || salt[0] == 'z') salt[0] = static_cast<uint8_t>(salt[0] + 128);
}

core::Result<Key32> NewSalt() {
  Key32 salt;
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return core::fail(core::newError("zpaq: random source failed"));
  }
  fixSalt(salt);
  return salt;
}

core::Result<Cipher> NewCipher(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return core::fail(core::newError(fmt::format("zpaq: invalid AES key size {}", key.size())));
  }
  if (salt.size() < 8) return core::fail(core::newError("zpaq: salt too short"));
  Cipher c;
  c.key_.assign(key.begin(), key.end());
  // The first 8 salt bytes become the IV, and the rest of the salt is not used here.
  std::copy(salt.begin(), salt.begin() + 8, c.iv_.begin());
  return c;
}

void ctrXOR(std::span<const uint8_t> key, const std::array<uint8_t, 16>& counter, unsigned skip,
            std::span<uint8_t> data) {
  if (data.empty()) return;
  const EVP_CIPHER* kind = key.size() == 16   ? EVP_aes_128_ctr()
                           : key.size() == 24 ? EVP_aes_192_ctr()
                                              : EVP_aes_256_ctr();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, kind, nullptr, key.data(), counter.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("AES-CTR unavailable");
  }
  int outl = 0;
  // Enciphering skip % 16 throwaway bytes advances the stream so that data starts mid-block.
  // Example: offset 37 gives block 2 and a skip of 5.
  if (skip % 16) {
    std::array<uint8_t, 16> waste{};
    EVP_EncryptUpdate(ctx, waste.data(), &outl, waste.data(), static_cast<int>(skip % 16));
  }
  for (size_t done = 0; done < data.size();) {
    // EVP_EncryptUpdate takes an int length, so data goes through in pieces of at most 2^30 bytes.
    const int n = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
    EVP_EncryptUpdate(ctx, data.data() + done, &outl, data.data() + done, n);
    done += static_cast<size_t>(n);
  }
  EVP_CIPHER_CTX_free(ctx);
}

void Cipher::XOR(std::span<uint8_t> data, int64_t off) const {
  std::array<uint8_t, 16> counter{};
  std::copy(iv_.begin(), iv_.end(), counter.begin());
  const uint64_t block = static_cast<uint64_t>(off) / 16;
  // Counter bytes 8..15 hold the block number, most significant byte first. Example: offset 37
  // gives block 2, so counter[15] is 2 and the other seven of those bytes are 0.
  for (int i = 0; i < 8; i++) counter[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(block >> (56 - 8 * i));
  ctrXOR(key_, counter, static_cast<unsigned>(static_cast<uint64_t>(off) % 16), data);
}

core::IoResult DecryptReaderAt::readAt(std::span<uint8_t> buf, int64_t off) {
  auto res = R->readAt(buf, off);
  // Only the bytes actually read are ciphered, using the offset they were read from.
  if (res.n > 0) C.XOR(buf.first(static_cast<size_t>(res.n)), off);
  return res;
}

}  // namespace morwend::zpaq
