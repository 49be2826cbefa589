// scrypt and AES-CTR against published vectors, and offset addressing of the cipher.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/crypt.h"

namespace morwend::zpaq {
namespace {

// Reads pairs of hex digits and skips spaces only where a pair would start. A trailing lone digit
// is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Each case derives 64 bytes and compares them with the expected output.
TEST(ZpaqCrypt, ScryptRfc7914) {
  struct Case {
    std::string pw, salt;
    uint64_t N;
    uint32_t r, p;
    const char* want;
  } cases[] = {
      {"", "", 16, 1, 1,
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d362"
       "8cf35e20c38d18906"},
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee6"
       "d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705242a9af9e61e85dc0d651e4"
       "0dfcf017b45575887"},
  };
  for (const auto& c : cases) {
    auto k = scrypt(core::bytesOf(c.pw), core::bytesOf(c.salt), c.N, c.r, c.p, 64);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(*k, hex(c.want)) << c.pw;
  }
  // A 31-byte salt is one byte short of what Key needs.
  EXPECT_FALSE(Key("pw", std::vector<uint8_t>(31)));
}

TEST(ZpaqCrypt, AesCtrNistF55) {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::array<uint8_t, 16> counter{};
  auto c0 = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::copy(c0.begin(), c0.end(), counter.begin());
  const auto plain =
      hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  const auto cipher =
      hex("601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5 "
          "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6");
  auto buf = plain;
  // The whole stream from the start of the counter block is checked first, then a stream begun 5
  // bytes into that block.
  ctrXOR(key, counter, 0, buf);
  EXPECT_EQ(buf, cipher);
  // Starting part way into the first block gives the same stream from there on.
  std::vector<uint8_t> tail(plain.begin() + 5, plain.end());
  ctrXOR(key, counter, 5, tail);
  EXPECT_EQ(tail, std::vector<uint8_t>(cipher.begin() + 5, cipher.end()));
}

TEST(ZpaqCrypt, OffsetAddressing) {
  const auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto salt = hex("0102030405060708 090a0b0c0d0e0f10 1112131415161718 191a1b1c1d1e1f20");
  auto c = NewCipher(key, salt);
  ASSERT_TRUE(c);

  // Offset 37 (block 2, byte 5): bytes 5..9 of the keystream block for counter 2.
  std::array<uint8_t, 16> counter{};
  std::copy(salt.begin(), salt.begin() + 8, counter.begin());
  // The expected counter is built by hand from the 8 salt bytes, with block number 2 in the last
  // byte.
  counter[15] = 2;
  std::vector<uint8_t> stream(16, 0);
  ctrXOR(key, counter, 0, stream);
  std::vector<uint8_t> five(5, 0);
  // Ciphering zeros yields the keystream bytes themselves.
  c->XOR(five, 37);
  EXPECT_EQ(five, std::vector<uint8_t>(stream.begin() + 5, stream.begin() + 10));

  std::vector<uint8_t> empty;
  // Empty data returns at once and stays empty.
  c->XOR(empty, 40);
  EXPECT_TRUE(empty.empty());

  // A file enciphered at its absolute offsets reads back plain through several readers
  // at once, whatever their offsets and lengths.
  auto plain = core::testing::noise(100'000, 4);
  auto file = plain;
  // The file is enciphered in two pieces, each at its own absolute offset, and its first 32 bytes
  // are left plain. Reading back must not depend on where the pieces were split.
  c->XOR(std::span(file).subspan(32, 40'000), 32);
  c->XOR(std::span(file).subspan(40'032), 40'032);
  DecryptReaderAt dr(std::make_shared<core::BytesReader>(file), *c);
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&, t] {
      // Threads start at different offsets and read 500 + 111t bytes with a stride of 977, so
      // their reads cross block boundaries at varied points.
      for (int64_t off = 32 + t * 13; off < 99'000; off += 977) {
        std::vector<uint8_t> got(static_cast<size_t>(500 + t * 111));
        auto res = dr.readAt(got, off);
        got.resize(static_cast<size_t>(res.n));
        // bad is shared by all the threads, hence atomic.
        if (!std::equal(got.begin(), got.end(), plain.begin() + off)) bad++;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // 20 bytes is not an AES key size.
  EXPECT_FALSE(NewCipher(std::vector<uint8_t>(20), salt));
}

TEST(ZpaqCrypt, SaltNeverLooksLikeATagOrBlock) {
  Key32 s{};
  // Each pair is an input first byte and the expected result. '7' (0x37) and 'z' (0x7A) gain 128,
  // and other bytes stay as they are. Byte 1 stays 0x37, which shows that only byte 0 is changed.
  for (auto [first, want] : {std::pair{0x37, 0xB7}, {0x7A, 0xFA}, {0x38, 0x38}, {0xB7, 0xB7}}) {
    s[0] = static_cast<uint8_t>(first);
    s[1] = 0x37;
    fixSalt(s);
    EXPECT_EQ(s[0], want);
    EXPECT_EQ(s[1], 0x37);
  }
  auto a = NewSalt(), b = NewSalt();
  ASSERT_TRUE(a && b);
  // Two fresh random salts are expected to differ.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace morwend::zpaq
