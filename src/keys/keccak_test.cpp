#include "keys/keccak.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "keys/testhex.h"

namespace morwend::keys {
namespace {

using testing::hex;

std::vector<uint8_t> oracle(const EVP_MD* md, std::span<const uint8_t> in, size_t outLen) {
  std::vector<uint8_t> out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(Keccak, KnownDigestsOfEmptyInput) {
  EXPECT_EQ(hex(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Keccak s = Keccak::shake128();
  std::array<uint8_t, 16> out;
  s.squeeze(out);
  EXPECT_EQ(hex(out), "7f9c2ba4e88f827d616045507605853e");
}

// Lengths around each rate (72, 136, 168) catch padding and block-boundary faults.
TEST(Keccak, MatchesOpenSSLAcrossBlockBoundaries) {
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 335, 336, 1000}) {
    auto in = core::testing::noise(len, len + 1);
    EXPECT_EQ(hex(sha3_256(in)), hex(oracle(EVP_sha3_256(), in, 32))) << len;
    EXPECT_EQ(hex(sha3_512(in)), hex(oracle(EVP_sha3_512(), in, 64))) << len;
    std::vector<uint8_t> out(500);
    shake256(in, out);
    EXPECT_EQ(hex(out), hex(oracle(EVP_shake256(), in, 500))) << len;
  }
}

// Squeezing in uneven pieces and absorbing in pieces give the one-shot stream.
TEST(Keccak, IncrementalAbsorbAndSqueeze) {
  auto in = core::testing::noise(777, 9);
  auto want = oracle(EVP_shake128(), in, 1500);
  Keccak k = Keccak::shake128();
  for (size_t off = 0, step = 1; off < in.size(); off += step, step = step * 3 % 200 + 1)
    k.absorb(std::span(in).subspan(off, std::min(step, in.size() - off)));
  std::vector<uint8_t> got(1500);
  for (size_t off = 0, step = 5; off < got.size(); off += step, step = step * 7 % 301 + 1)
    k.squeeze(std::span(got).subspan(off, std::min(step, got.size() - off)));
  EXPECT_EQ(hex(got), hex(want));
}

}  // namespace
}  // namespace morwend::keys
