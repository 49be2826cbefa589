/*
 * Tests the compression pieces one layer at a time. LZ77 tokens are checked against their limits
 * and replayed to the exact input. Lengths and Canonical are checked against small hand-worked
 * cases and the fixed codes. Deflate output is checked for its block layout and by inflating it
 * with zlib. replay, inflateRaw and mixed are shared helpers that build inputs and undo each
 * stage.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/testutil.h"
#include "huff/deflate.h"
#include "huff/huffman.h"
#include "huff/lz77.h"

namespace morwend::huff {
namespace {

using core::testing::bytes;
using core::testing::noise;

// Matches are copied one byte at a time, so a distance shorter than the length repeats bytes
// written during the same copy; "aaaaaa" comes back from a literal and a match of 5 at distance 1.
// A bad distance stops the replay and returns empty so it never indexes outside out.
std::vector<uint8_t> replay(const std::vector<Token>& toks) {
  std::vector<uint8_t> out;
  for (const Token& t : toks) {
    if (t.Lit) {
      out.push_back(static_cast<uint8_t>(t.V));
      continue;
    }
    EXPECT_GE(t.Dist, 1u);
    EXPECT_LE(t.Dist, out.size());
    if (t.Dist == 0 || t.Dist > out.size()) return {};
    for (int k = 0; k < t.V; k++) out.push_back(out[out.size() - t.Dist]);
  }
  return out;
}

// Raw inflate with zlib (window bits -15).
std::vector<uint8_t> inflateRaw(const std::vector<uint8_t>& in, size_t expect) {
  // Negative window bits select a raw stream, with no zlib header or checksum.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  // The 16 spare bytes let a stream that decodes to a little too much still finish, so the size
  // difference shows up in the caller's comparison.
  std::vector<uint8_t> out(expect + 16);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "trailing bytes after the final block";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Text with repeats near and far, runs, and a stretch of noise.
std::vector<uint8_t> mixed(size_t n) {
  // Slices of one noise block start at its beginning, so later slices match earlier ones far back.
  // The letter runs are 300 to 999 bytes long, which exercises long matches.
  std::vector<uint8_t> d;
  std::string words = "the quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs. ";
  auto nz = noise(4000, 9);
  while (d.size() < n) {
    d.insert(d.end(), words.begin(), words.end());
    d.insert(d.end(), 300 + d.size() % 700, static_cast<uint8_t>('a' + d.size() % 26));
    if (d.size() % 3 == 0) d.insert(d.end(), nz.begin(), nz.begin() + static_cast<ptrdiff_t>(d.size() % 4000));
  }
  d.resize(n);
  return d;
}

// One or two bytes are too short for any match. Six equal bytes become a literal followed by a
// match that overlaps itself.
TEST(LZ77, SmallInputs) {
  EXPECT_TRUE(LZ77({}, 5, 32768, 258).empty());
  for (auto in : {bytes("a"), bytes("ab")}) {
    auto t = LZ77(in, 9, 32768, 258);
    ASSERT_EQ(t.size(), in.size());
    for (auto& k : t) EXPECT_TRUE(k.Lit);
  }
  auto t = LZ77(bytes("aaaaaa"), 5, 32768, 258);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].Lit);
  EXPECT_EQ(t[0].V, 'a');
  EXPECT_FALSE(t[1].Lit);
  EXPECT_EQ(t[1].V, 5);
  EXPECT_EQ(t[1].Dist, 1u);
}

// The cases cover levels beyond the usual 0 to 9, windows smaller than 32768, and a maximum length
// of 65535 over a single long run.
TEST(LZ77, TokensReproduceInputWithinLimits) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t window;
    int maxLen;
  };
  std::vector<Case> cases = {
      {mixed(60'000), 32768, 258},
      {mixed(20'000), 4096, 256},
      {std::vector<uint8_t>(70'000, 'z'), 32768, 258},
      {std::vector<uint8_t>(70'000, 'z'), 8192, 65535},
      {noise(5000, 2), 32768, 258},
  };
  for (auto& c : cases) {
    for (int level : {-3, 0, 3, 4, 6, 9, 12}) {
      auto toks = LZ77(c.data, level, c.window, c.maxLen);
      for (auto& t : toks) {
        if (t.Lit) continue;
        EXPECT_GE(t.V, 3);
        EXPECT_LE(t.V, c.maxLen);
        EXPECT_LE(t.Dist, c.window);
      }
      EXPECT_EQ(replay(toks), c.data) << "level " << level;
    }
  }
}

// Positions: the second "a" is at 13 and "abcd" at 0, giving distance 13. "bcdefgh" at 14 matches
// position 5, giving distance 9. Level 3 takes the first match greedily, level 4 defers it by one
// literal.
TEST(LZ77, LazyLevelsPreferTheLongerNextMatch) {
  // "abcd" then "bcdefgh" then "abcdefgh": at the second "a" the greedy match is abcd (4),
  // one byte later bcdefgh (7) is longer.
  auto in = bytes("abcd-bcdefgh+abcdefgh");
  auto greedy = LZ77(in, 3, 32768, 258), lazy = LZ77(in, 4, 32768, 258);
  EXPECT_EQ(replay(greedy), in);
  EXPECT_EQ(replay(lazy), in);
  // The tokens that follow the '+' literal.
  auto after = [](const std::vector<Token>& t) {
    size_t i = 0;
    while (!(t[i].Lit && t[i].V == '+')) i++;
    return std::vector<Token>(t.begin() + static_cast<ptrdiff_t>(i) + 1, t.end());
  };
  auto g = after(greedy), l = after(lazy);
  ASSERT_FALSE(g[0].Lit);
  EXPECT_EQ(g[0].V, 4);
  EXPECT_EQ(g[0].Dist, 13u);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].Lit);
  EXPECT_EQ(l[1].V, 7);
  EXPECT_EQ(l[1].Dist, 9u);
}

// A single used symbol still gets a 1-bit code, and an all-zero count list gets no codes.
TEST(Lengths, EdgeCases) {
  EXPECT_EQ(Lengths({5}, 15), (std::vector<int>{1}));
  EXPECT_EQ(Lengths({0, 0}, 15), (std::vector<int>{0, 0}));
  EXPECT_EQ(Lengths({7, 7, 7, 7}, 15), (std::vector<int>{2, 2, 2, 2}));
  EXPECT_EQ(Lengths({0, 3, 0, 1}, 15), (std::vector<int>{0, 1, 0, 1}));

  // Fibonacci frequencies want a code as deep as the alphabet is long.
  std::vector<uint64_t> fib = {1, 1};
  while (fib.size() < 30) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  // Limiting the depth must keep every used symbol within maxBits and still give a complete code,
  // with a Kraft sum of exactly 1.
  auto open = Lengths(fib, 64);
  EXPECT_EQ(*std::max_element(open.begin(), open.end()), 29);
  for (int maxBits : {7, 9, 15}) {
    auto l = Lengths(fib, maxBits);
    double kraft = 0;
    for (int v : l) {
      EXPECT_GE(v, 1);
      EXPECT_LE(v, maxBits);
      kraft += std::ldexp(1.0, -v);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << maxBits;
  }
}

TEST(Canonical, Codes) {
  // Shorter codes come first numerically and equal lengths follow symbol order: symbol 1 gets 0,
  // symbol 0 gets 10, then 110 and 111. Unused symbols get 0.
  EXPECT_EQ(Canonical({2, 1, 3, 3}), (std::vector<uint32_t>{0b10, 0b0, 0b110, 0b111}));
  EXPECT_EQ(Canonical({0, 2, 0, 2, 2, 2}), (std::vector<uint32_t>{0, 0b00, 0, 0b01, 0b10, 0b11}));
  EXPECT_EQ(Reverse(0b110, 3), 0b011u);
  EXPECT_EQ(Reverse(0b1, 4), 0b1000u);
}

// RFC 1951's worked example (section 3.2.2) and its fixed literal/length and distance
// codes (3.2.6): an inflater rebuilds exactly these codes from the lengths alone.
TEST(Canonical, Rfc1951Codes) {
  // Symbols A to H with lengths (3, 3, 3, 3, 3, 2, 4, 4).
  EXPECT_EQ(Canonical({3, 3, 3, 3, 3, 2, 4, 4}),
            (std::vector<uint32_t>{0b010, 0b011, 0b100, 0b101, 0b110, 0b00, 0b1110, 0b1111}));

  // Fixed literal/length lengths: 8 for 0 to 143, 9 for 144 to 255, 7 for 256 to 279, 8 for 280 to
  // 287.
  std::vector<int> lit(288);
  for (int i = 0; i < 288; i++) lit[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  auto codes = Canonical(lit);
  ASSERT_EQ(codes.size(), 288u);
  for (uint32_t i = 0; i < 288; i++) {
    uint32_t want = i < 144   ? 0b0011'0000 + i
                    : i < 256 ? 0b1'1001'0000 + (i - 144)
                    : i < 280 ? 0b000'0000 + (i - 256)
                              : 0b1100'0000 + (i - 280);
    EXPECT_EQ(codes[i], want) << "literal/length symbol " << i;
  }
  // With every length equal to 5, each distance code equals its symbol.
  auto dist = Canonical(std::vector<int>(30, 5));
  for (uint32_t i = 0; i < 30; i++) EXPECT_EQ(dist[i], i) << "distance symbol " << i;
}

// At every level the 5-byte empty stored block must beat a dynamic block, whose header alone is
// longer.
TEST(Deflate, EmptyInputIsOneFinalStoredBlock) {
  for (int level : {-1, 0, 1, 6, 9}) EXPECT_EQ(Deflate({}, level), (std::vector<uint8_t>{1, 0, 0, 0xFF, 0xFF}));
}

TEST(Deflate, StoredBlocksSplitAt65535) {
  // 70,000 bytes split into blocks of 65,535 and 4,465 bytes, adding two 5-byte headers. The first
  // block is not final.
  auto in = mixed(70'000);
  auto out = Deflate(in, 0);
  ASSERT_EQ(out.size(), 70'000u + 10);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), (std::vector<uint8_t>{0, 0xFF, 0xFF, 0, 0}));
  size_t second = 5 + 65535;
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + second, out.begin() + second + 5),
            (std::vector<uint8_t>{1, 0x71, 0x11, 0x8E, 0xEE}));  // 4,465 = 0x1171
  EXPECT_EQ(inflateRaw(out, in.size()), in);
}

// The test expects the stored form here: a single final block, so only 5 bytes are added.
TEST(Deflate, IncompressibleInputIsStored) {
  auto in = noise(3000, 4);
  auto out = Deflate(in, 6);
  ASSERT_EQ(out.size(), in.size() + 5);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(inflateRaw(out, in.size()), in);
}

TEST(Deflate, ZlibInflatesEveryLevel) {
  std::vector<std::vector<uint8_t>> inputs = {
      bytes("a"),
      bytes("abababababababababab"),
      mixed(100'000),
      std::vector<uint8_t>(100'000, 0),
      [] {  // every byte value, then the same repeated: all 256 literals and long matches
        std::vector<uint8_t> d;
        for (int r = 0; r < 40; r++)
          for (int b = 0; b < 256; b++) d.push_back(static_cast<uint8_t>(b * (r % 3 + 1)));
        return d;
      }(),
  };
  for (auto& in : inputs) {
    for (int level : {-1, 1, 3, 4, 6, 9}) {
      auto out = Deflate(in, level);
      EXPECT_EQ(inflateRaw(out, in.size()), in) << "size " << in.size() << " level " << level;
      if (in.size() > 1000) {
        // The low three bits of the first byte are BFINAL and the block type; 5 means final and
        // dynamic.
        EXPECT_EQ(out[0] & 7, 5) << "expected one final dynamic block";
      }
    }
  }
}

}  // namespace
}  // namespace morwend::huff
