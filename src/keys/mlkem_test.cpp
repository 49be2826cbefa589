#include "keys/mlkem.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "keys/keccak.h"
#include "keys/testhex.h"

namespace morwend::keys::mlkem {
namespace {

using testing::hex;

// Accumulated vectors: inputs drawn from SHAKE128 of the empty string (d, z,
// m, and a random ciphertext for implicit rejection); ek, dk, ct, the shared
// key and the rejection key are fed to a second SHAKE128 whose first 32 bytes
// are compared. Random draws reach the edge cases of compression, sampling
// and reduction without large test files.
std::string accumulated(int n) {
  Keccak rng = Keccak::shake128();
  Keccak acc = Keccak::shake128();
  for (int i = 0; i < n; i++) {
    uint8_t seed[64], m[32], badCt[CiphertextSize];
    rng.squeeze(seed);  // d then z
    rng.squeeze(m);
    rng.squeeze(badCt);
    auto dk = newKeyFromSeed(seed);
    if (!dk) return "keygen: " + dk.error().message();
    auto enc = encapsulateWith(dk->encapsulationKey(), m);
    if (!enc) return "encaps: " + enc.error().message();
    auto k = decapsulate(*dk, enc->Ciphertext);
    if (!k || *k != enc->Key) return "decapsulation disagrees at " + std::to_string(i);
    auto rejected = decapsulate(*dk, badCt);
    if (!rejected) return "decaps: " + rejected.error().message();
    acc.absorb(dk->encapsulationKey());
    acc.absorb(dk->bytes());
    acc.absorb(enc->Ciphertext);
    acc.absorb(enc->Key);
    acc.absorb(*rejected);
  }
  std::array<uint8_t, 32> out;
  acc.squeeze(out);
  return hex(out);
}

// The 1000-test value comes from an independent implementation
// (tests/node/mlkem_accumulated.mjs), which also reproduces the published
// 10 000-test value checked below.
TEST(MLKEM768, Accumulated1000) {
  EXPECT_EQ(accumulated(1000), "5706194c22e3e0977b570e636de7364abce0609b341433cc4eb48062080b7c76");
}

// The published FIPS 203 accumulated value over 10 000 tests; about ten
// seconds under the sanitisers, so it is one of the slow cases.
TEST(MLKEM768, SlowAccumulated10000) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  EXPECT_EQ(accumulated(10000), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

TEST(MLKEM768, EncapsulationKeyModulusCheck) {
  std::array<uint8_t, 64> seed{};
  auto dk = newKeyFromSeed(seed);
  ASSERT_TRUE(dk);
  std::vector<uint8_t> ek(dk->encapsulationKey().begin(), dk->encapsulationKey().end());
  EXPECT_FALSE(checkEncapsulationKey(ek));
  // Coefficient 1 of polynomial 2 (12 bits across bytes 769-770) set to q, then to 4095.
  for (uint16_t bad : {3329, 4095}) {
    auto e = ek;
    size_t off = 2 * 384 + 1;
    e[off] = static_cast<uint8_t>((e[off] & 0x0F) | ((bad & 0x0F) << 4));
    e[off + 1] = static_cast<uint8_t>(bad >> 4);
    EXPECT_TRUE(checkEncapsulationKey(e)) << bad;
    EXPECT_FALSE(encapsulate(e)) << bad;
  }
  // The 32-byte rho at the end is not checked.
  auto e = ek;
  e.back() ^= 0xFF;
  EXPECT_FALSE(checkEncapsulationKey(e));
  e.pop_back();
  EXPECT_TRUE(checkEncapsulationKey(e));
}

TEST(MLKEM768, LengthsRefused) {
  std::array<uint8_t, 63> shortSeed{};
  EXPECT_FALSE(newKeyFromSeed(shortSeed));
  std::array<uint8_t, 64> seed{};
  auto dk = newKeyFromSeed(seed);
  ASSERT_TRUE(dk);
  std::vector<uint8_t> ct(CiphertextSize - 1);
  EXPECT_FALSE(decapsulate(*dk, ct));
  // A decapsulation key whose embedded hash does not match is refused.
  std::vector<uint8_t> raw(dk->bytes().begin(), dk->bytes().end());
  raw[2400 - 64] ^= 1;
  ct.resize(CiphertextSize);
  EXPECT_FALSE(decapsulateRaw(raw, ct));
}

// Each encapsulation draws its own message, so two differ and both decapsulate.
TEST(MLKEM768, RandomEncapsulations) {
  std::array<uint8_t, 64> seed{};
  seed[0] = 1;
  auto dk = newKeyFromSeed(seed);
  ASSERT_TRUE(dk);
  auto a = encapsulate(dk->encapsulationKey());
  auto b = encapsulate(dk->encapsulationKey());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Ciphertext, b->Ciphertext);
  EXPECT_EQ(*decapsulate(*dk, a->Ciphertext), a->Key);
  EXPECT_EQ(*decapsulate(*dk, b->Ciphertext), b->Key);
}

}  // namespace
}  // namespace morwend::keys::mlkem
