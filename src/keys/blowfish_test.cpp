// OpenSSL's own Blowfish (deprecated, and only in its legacy provider through
// EVP) serves as an oracle here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include "keys/blowfish.h"

#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/testutil.h"
#include "keys/testhex.h"

namespace morwend::keys {
namespace {

using testing::hex;
using testing::unhex;

std::string encryptHex(const Blowfish& bf, std::string_view block) {
  Bytes b = unhex(block);
  uint32_t l = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  uint32_t r = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  bf.encrypt(l, r);
  Bytes out;
  core::putBE(out, l, 4);
  core::putBE(out, r, 4);
  return hex(out);
}

// The published ECB vectors of the cipher.
TEST(Blowfish, PublishedVectors) {
  struct {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const auto& c : cases) EXPECT_EQ(encryptHex(Blowfish::withKey(unhex(c.key)), c.plain), c.cipher) << c.key;
}

// Every key length up to and past the 72 bytes that take part, against OpenSSL.
TEST(Blowfish, MatchesOpenSSLForAllKeyLengths) {
  for (size_t n = 1; n <= 80; n++) {
    Bytes key = core::testing::noise(n, n), block = core::testing::noise(8, 1000 + n);
    BF_KEY ref;
    BF_set_key(&ref, static_cast<int>(n), key.data());
    uint8_t want[8];
    BF_ecb_encrypt(block.data(), want, &ref, BF_ENCRYPT);
    EXPECT_EQ(encryptHex(Blowfish::withKey(key), hex(block)), hex(want)) << n;
  }
}

// The vectors that OpenBSD publishes with bcrypt_pbkdf: short and long
// outputs (strides 1 to 3), NUL bytes inside passphrase and salt, 4 to 42 rounds.
TEST(BcryptPBKDF, PublishedVectors) {
  const std::string lorem =
      "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor incididunt ut labore et "
      "dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex "
      "ea commodo consequat. Duis aute irure dolor in reprehenderit in voluptate velit esse cillum dolore eu "
      "fugiat nulla pariatur. Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt "
      "mollit anim id est laborum.";
  using namespace std::string_literals;
  struct {
    std::string pass, salt;
    uint32_t rounds;
    const char* out;
  } cases[] = {
      {"password", "salt", 4, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", "\0"s, 4, "c12b566235eee04c212598970a579a67"},
      {"\0"s, "salt", 4, "6051be18c2f4f82cbf0efee5471b4bb9"},
      {"password\0"s, "salt\0"s, 4, "7410e44cf4fa07bfaac8a928b1727fac001375e7bf7384370f48efd121743050"},
      {"pass\0wor"s, "sa\0l"s, 4, "c2bffd9db38f6569efef4372f4de83c0"},
      {"pass\0word"s, "sa\0lt"s, 4, "4ba4ac3925c0e8d7f0cdb6bb1684a56f"},
      {"password", "salt", 8,
       "e1367ec5151a33faac4cc1c144cd23fa15d5548493ecc99b9b5d9c0d3b27bec76227ea66088b849b20ab7aa478010246e74bba51723f"
       "efa9f9474d6508845e8d"},
      {"password", "salt", 42, "833cf0dcf56db65608e8f0dc0ce882bd"},
      {lorem, "salis\0"s, 8, "10978b07253df57f71a162eb0e8ad30a"},
  };
  for (const auto& c : cases) {
    size_t n = std::string_view(c.out).size() / 2;
    auto got = bcryptPBKDF(core::testing::bytes(c.pass), core::testing::bytes(c.salt), c.rounds, n);
    ASSERT_TRUE(got) << c.pass;
    EXPECT_EQ(hex(*got), c.out) << c.pass.substr(0, 20) << " rounds " << c.rounds;
  }
}

TEST(BcryptPBKDF, RefusesWhatItCannotDerive) {
  Bytes pw = core::testing::bytes("pw"), salt = core::testing::bytes("salt"), empty;
  struct {
    const char* what;
    std::span<const uint8_t> pass, salt;
    uint32_t rounds;
    size_t n;
  } cases[] = {
      {"no rounds", pw, salt, 0, 32}, {"empty passphrase", empty, salt, 1, 32}, {"empty salt", pw, empty, 1, 32},
      {"no output", pw, salt, 1, 0},  {"output over 1024", pw, salt, 1, 1025},
  };
  for (const auto& c : cases) {
    auto got = bcryptPBKDF(c.pass, c.salt, c.rounds, c.n);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), "unsupported key derivation options") << c.what;
  }
  Bytes bigSalt((size_t(1) << 20) + 1, 7);
  EXPECT_FALSE(bcryptPBKDF(pw, bigSalt, 1, 32));
}

}  // namespace
}  // namespace morwend::keys
