/*
 * Wraps OpenSSL's EVP interface for a streaming SHA-1 writer and for one-shot SHA-1 and SHA-256.
 * Sha1 owns one EVP context through its hidden Ctx, feeds it on each write, and reads each digest
 * from a copy so that writing can go on.
 */
#include "zpaq/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace morwend::zpaq {

struct Sha1::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha1::Sha1() : ctx_(std::make_unique<Ctx>()) {
  // A plain std::runtime_error, not an engine Error, so catchErr lets it keep unwinding to the
  // caller.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
}

Sha1::~Sha1() = default;

core::IoResult Sha1::write(std::span<const uint8_t> buf) {
  if (!buf.empty()) EVP_DigestUpdate(ctx_->md, buf.data(), buf.size());
  return {static_cast<int64_t>(buf.size()), {}};
}

std::array<uint8_t, 20> Sha1::sum() const {
  std::array<uint8_t, 20> out{};
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Finalizing the copy leaves the running context untouched, which is what lets sum be called
  // mid-stream.
  EVP_MD_CTX_copy_ex(copy, ctx_->md);
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, out.data(), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

std::array<uint8_t, 20> sha1Of(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

std::array<uint8_t, 32> sha256Of(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace morwend::zpaq
