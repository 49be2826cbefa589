#include "keys/crypto.h"

#include <gtest/gtest.h>

#include "keys/testhex.h"

namespace morwend::keys {
namespace {

using testing::hex;
using testing::unhex;

// RFC 7748, section 6.1.
TEST(Crypto, X25519RFC7748) {
  auto alicePriv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(*x25519Public(alicePriv)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*x25519Public(bobPriv)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*x25519(alicePriv, unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))), shared);
  EXPECT_EQ(hex(*x25519(bobPriv, unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))), shared);
  // Section 5.2, first vector: scalar and u-coordinate given directly.
  EXPECT_EQ(hex(*x25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
}

// Low-order points give an all-zero secret, which is refused.
TEST(Crypto, X25519LowOrderPointsRefused) {
  auto priv = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* h : lowOrder) {
    auto got = x25519(priv, unhex(h));
    EXPECT_FALSE(got) << h;
  }
  EXPECT_FALSE(x25519(priv, unhex("0900")));
}

// RFC 5869, test cases 1 and 3 (SHA-256).
TEST(Crypto, HKDFRFC5869) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto okm = hkdfSHA256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  okm = hkdfSHA256(ikm, {}, {}, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, SealAndOpen) {
  Bytes key(32, 1), plain(32, 2), ad = {1, 2, 3, 4, 5, 6, 7, 8};
  auto sealed = seal(key, plain, ad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 48u);
  EXPECT_EQ(*open(key, *sealed, ad), plain);
  Bytes otherAd = ad;
  otherAd[0] ^= 1;
  EXPECT_FALSE(open(key, *sealed, otherAd));
  for (size_t at : {0, 31, 32, 47}) {
    Bytes t = *sealed;
    t[at] ^= 0x10;
    EXPECT_FALSE(open(key, t, ad)) << at;
  }
  EXPECT_FALSE(open(key, std::span(*sealed).first(15), ad));
}

}  // namespace
}  // namespace morwend::keys
