#include "recomp/zdeflate.h"

#include <cstdlib>

#include "recomp/diff.h"
#include "recomp/testutil.h"

namespace morwend::recomp {
namespace {

using testing::zlibDeflate;

struct input {
  const char* name;
  std::vector<uint8_t> data;
};

std::vector<input> inputs() {
  std::vector<uint8_t> runs;
  for (int i = 0; i < 6; i++) runs.insert(runs.end(), 258 * (i + 1) + i, static_cast<uint8_t>('a' + i));
  auto big = testing::text(70000, 3);
  auto mixed = testing::code(40000);
  auto tail = core::testing::noise(30000, 5);
  mixed.insert(mixed.end(), tail.begin(), tail.end());
  return {
      {"empty", {}},
      {"one byte", {'x'}},
      {"text", testing::text(20000)},
      {"x86 code", testing::code(30000)},
      {"random", core::testing::noise(9000, 2)},
      {"258-byte runs", runs},
      {"past 64 KiB", big},
      {"code then random", mixed},
      // All literals: blocks close exactly at 2^(m+6) - 1 symbols for small memLevels.
      {"random 127", core::testing::noise(127, 7)},
      {"random 254", core::testing::noise(254, 8)},
      {"random 255", core::testing::noise(255, 9)},
      {"random 1023", core::testing::noise(1023, 10)},
      {"random 2047", core::testing::noise(2047, 11)},
  };
}

void check(const zparams& p, const input& in) {
  auto want = zlibDeflate(p, in.data);
  ASSERT_FALSE(want.empty()) << "zlib refused the settings";
  auto got = zdeflate(p, in.data);
  ASSERT_TRUE(got);
  SCOPED_TRACE(::testing::Message() << in.name << " level " << p.level << " memLevel " << p.memLevel << " wbits "
                                    << p.wbits << " filtered " << p.filtered);
  ASSERT_EQ(*got, want);
  EXPECT_TRUE(zmatches(p, in.data, want));
  dstream s;
  ASSERT_TRUE(parseDeflate(want, s));
  EXPECT_TRUE(tokensMatch(p, in.data, s.blocks));
  EXPECT_TRUE(rebuilds(p, in.data, flattenTokens(s.blocks), want));
}

TEST(ZDeflate, EmptyInputIsOneStaticEndBlock) {
  for (int level = 1; level <= 9; level++) {
    auto out = zdeflate({level, 8, 15, false}, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<uint8_t>{0x03, 0x00}));
  }
  EXPECT_TRUE(core::same(zdeflate({0, 8, 15, false}, {}).error(), errLevel0));
}

// A spread of the 9 x 9 x 8 x 2 settings over every input; the whole matrix runs by hand.
TEST(ZDeflate, MatchesZlibOnASampleOfSettings) {
  auto ins = inputs();
  uint64_t x = 12345;
  for (const auto& in : ins) {
    for (int i = 0; i < 24; i++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      zparams p{static_cast<int>((x >> 33) % 9) + 1, static_cast<int>((x >> 40) % 9) + 1,
                static_cast<int>((x >> 47) % 8) + 8, ((x >> 55) & 1) != 0};
      check(p, in);
      if (HasFatalFailure()) return;
    }
    // The corners: the smallest and largest memory and window, both strategies.
    for (int level : {1, 3, 4, 9})
      for (int m : {1, 9})
        for (int wb : {8, 15}) {
          check({level, m, wb, level == 4}, in);
          if (HasFatalFailure()) return;
        }
  }
}

TEST(ZDeflate, SlowFullMatrixMatchesZlib) {
  if (!std::getenv("MORWEND_SLOW")) GTEST_SKIP() << "slow: runs with MORWEND_SLOW=1 (scripts/slow, ctest -L slow)";
  for (const auto& in : inputs())
    for (int level = 1; level <= 9; level++)
      for (int m = 1; m <= 9; m++)
        for (int wb = 8; wb <= 15; wb++)
          for (bool f : {false, true}) {
            check({level, m, wb, f}, in);
            if (HasFatalFailure()) return;
          }
}

// The one-run check says what the token check and the byte comparison say together, for the
// settings that made a stream and for every other try a settings search makes of it: the
// same settings are found with one deflate per fitting try instead of two.
TEST(ZDeflate, OneRunCheckAgreesWithTokensThenBytes) {
  auto ins = inputs();
  int fits = 0, tries = 0;
  for (const auto& in : ins) {
    for (zparams made : {zparams{6, 8, 15, false}, zparams{9, 9, 15, false}, zparams{1, 1, 12, false},
                         zparams{5, 8, 15, true}}) {
      auto raw = zlibDeflate(made, in.data);
      ASSERT_FALSE(raw.empty());
      dstream s;
      ASSERT_TRUE(parseDeflate(raw, s));
      auto want = flattenTokens(s.blocks);
      for (int level = 1; level <= 9; level++)
        for (int m : {1, 8, 9})
          for (bool f : {false, true}) {
            zparams q{level, m, made.wbits, f};
            const bool both = tokensMatch(q, in.data, want) && zmatches(q, in.data, raw);
            EXPECT_EQ(rebuilds(q, in.data, want, raw), both)
                << in.name << " made at " << made.level << "/" << made.memLevel << "/" << made.filtered << ", tried "
                << level << "/" << m << "/" << f;
            fits += both;
            tries++;
          }
    }
  }
  // Both outcomes are met, many times over.
  EXPECT_GT(fits, 100);
  EXPECT_GT(tries - fits, 100);
}

TEST(ZDeflate, ComparisonModesRejectNearMisses) {
  auto data = testing::text(5000);
  zparams p{6, 8, 15, false};
  auto want = zlibDeflate(p, data);
  ASSERT_FALSE(want.empty());
  auto longer = want;
  longer.push_back(0);
  auto shorter = std::vector<uint8_t>(want.begin(), want.end() - 1);
  auto flipped = want;
  flipped[want.size() / 2] ^= 0x10;
  EXPECT_TRUE(zmatches(p, data, want));
  EXPECT_FALSE(zmatches(p, data, longer));
  EXPECT_FALSE(zmatches(p, data, shorter));
  EXPECT_FALSE(zmatches(p, data, flipped));
  {
    dstream s;
    ASSERT_TRUE(parseDeflate(want, s));
    auto tokens = flattenTokens(s.blocks);
    EXPECT_TRUE(rebuilds(p, data, tokens, want));
    EXPECT_FALSE(rebuilds(p, data, tokens, longer));
    EXPECT_FALSE(rebuilds(p, data, tokens, shorter));
    EXPECT_FALSE(rebuilds(p, data, tokens, flipped));
    EXPECT_FALSE(rebuilds({1, 8, 15, false}, data, tokens, want));
  }
  // Non-zero bits after the final block in its last byte are not what zlib writes.
  auto padded = want;
  int used = 0;
  {
    dstream s;
    ASSERT_TRUE(parseDeflate(want, s));
    EXPECT_EQ(s.tailPad, 0u);
  }
  for (int bit = 7; bit >= 0 && !(padded.back() >> bit & 1); bit--) used = bit;
  if (used > 0) {
    padded.back() |= 0x80;
    EXPECT_FALSE(zmatches(p, data, padded));
  }

  dstream s;
  ASSERT_TRUE(parseDeflate(want, s));
  EXPECT_TRUE(tokensMatch(p, data, s.blocks));
  EXPECT_FALSE(tokensMatch({1, 8, 15, false}, data, s.blocks));
  EXPECT_FALSE(tokensMatch({6, 8, 15, true}, data, s.blocks));
  // A stored block anywhere leaves the decision to the byte comparison.
  auto stored = s.blocks;
  stored.back().typ = 0;
  EXPECT_TRUE(tokensMatch({1, 1, 9, false}, data, stored));
}

TEST(ZDeflate, MatchesOfTheLongestLengthUseSymbol285) {
  std::vector<uint8_t> data(2000, 'z');
  auto out = zdeflate({9, 8, 15, false}, data);
  ASSERT_TRUE(out);
  dstream s;
  ASSERT_TRUE(parseDeflate(*out, s));
  int n258 = 0;
  for (const auto& b : s.blocks)
    for (const auto& t : b.tokens) {
      EXPECT_NE(t.len, 259);
      n258 += t.len == 258;
    }
  EXPECT_GT(n258, 0);
}

TEST(ZDeflate, WindowBits8And9AreTheSame) {
  auto data = testing::text(40000, 4);
  for (int level : {2, 7}) {
    auto a = zdeflate({level, 5, 8, false}, data), b = zdeflate({level, 5, 9, false}, data);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
  }
}

}  // namespace
}  // namespace morwend::recomp
