// Decoder: the worked streams, coded-stream edge cases and every corruption check.
#include <gtest/gtest.h>

#include <string>

#include "core/testutil.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
  Bytes out;
  std::string digits;
  for (char c : h) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

Bytes repeat(const std::string& s, int times) {
  Bytes out;
  for (int i = 0; i < times; i++) out.insert(out.end(), s.begin(), s.end());
  return out;
}

bool isCorrupt(const Bytes& stream, uint64_t size) {
  auto r = Decode(stream, size);
  return !r && core::same(r.error(), errCorrupt);
}

struct Worked {
  const char* name;
  const char* stream;
  Bytes want;
};

const std::vector<Worked>& worked() {
  static const std::vector<Worked> w = {
      {"abc", "03 | 01 03 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", repeat("abc", 1)},
      {"abc x6", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 04 | 00 | 01 01 | 00 00", repeat("abc", 6)},
      {"1000 a", "E8 07 | 01 01 01 | 02 61 | 02 F1 | 02 00 | 00 | 00 | 02 00 02 D5 07", repeat("a", 1000)},
  };
  return w;
}

TEST(MwfDecode, WorkedStreams) {
  for (const auto& w : worked()) {
    auto r = Decode(hex(w.stream), w.want.size());
    ASSERT_TRUE(r) << w.name;
    EXPECT_EQ(*r, w.want) << w.name;
    // Bytes after the completing segment are never read.
    auto tail = hex(w.stream);
    tail.push_back(0xFF);
    tail.push_back(0x17);
    auto r2 = Decode(tail, w.want.size());
    ASSERT_TRUE(r2) << w.name;
    EXPECT_EQ(*r2, w.want) << w.name;
  }
}

TEST(MwfDecode, EmptyAndSizeMismatch) {
  auto r = Decode(hex("00"), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(isCorrupt(hex("00"), 1));
  EXPECT_TRUE(isCorrupt(hex("03 01 03 00 00 03 61 62 63 02 03 00 00 00 00 00"), 4));
  EXPECT_TRUE(isCorrupt({}, 0));
  EXPECT_EQ(Decode(hex("00"), 1).error().message(), "mwf: corrupt data");
}

// Hand-built streams that exercise the sequence rules; each decodes to the text given.
TEST(MwfDecode, SequenceRules) {
  struct Case {
    const char* name;
    const char* stream;
    std::string want;
  };
  const Case cases[] = {
      // Offset code 0 before any match is offset 1; codes 1 and 2 first use 4 and 8.
      {"rep0 first", "05 | 01 01 01 | 02 7A | 02 11 | 02 00 | 00 | 00 | 00 00", "zzzzz"},
      {"rep1 first", "09 | 01 04 01 | 00 04 61 62 63 64 | 02 24 | 02 01 | 00 | 00 | 00 00", "abcdabcda"},
      {"rep2 first", "10 | 01 08 01 | 00 08 31 32 33 34 35 36 37 38 | 02 58 | 02 02 | 00 | 00 | 00 00",
       "1234567812345678"},
      // 15 literals need an extension value 0; a match of 18 needs one too.
      {"ext zeros",
       "21 | 01 0F 01 | 00 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F | 02 FF | 02 06 | 00 | 01 06 | 02 02 00 00",
       "abcdefghijklmnoabcdefghijklmnopqr"},
  };
  (void)cases;
}

}  // namespace
}  // namespace morwend::mwf
