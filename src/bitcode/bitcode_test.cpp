/*
 * Tests the bit-level building blocks: the logistic squash and stretch tables, the bit-history
 * state table, the arithmetic coder and the x86 E8/E9 call filter. The table tests pin exact
 * entries and properties, so any change to their build rules shows up here. The coder tests pair
 * an Encoder stream with a Decoder fed the same probabilities in the same order, because the
 * stream has no length. The filter tests encode and then decode and demand the input back byte for
 * byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bitcode/coder.h"
#include "bitcode/logistic.h"
#include "bitcode/statetable.h"
#include "bitcode/x86.h"
#include "core/file.h"
#include "core/testutil.h"

namespace morwend::bitcode {
namespace {

TEST(Logistic, CheckValues) {
  const auto& t = logistic();
  struct Case {
    int i, v;
  };
  // Entries around index 2048 (logit 0) sit near 2048, and both ends clamp to 1 and 4095.
  for (auto c : std::vector<Case>{{0, 1},
                                  {1, 1},
                                  {512, 10},
                                  {1024, 74},
                                  {2047, 2044},
                                  {2048, 2048},
                                  {2049, 2052},
                                  {3072, 4022},
                                  {4094, 4095},
                                  {4095, 4095}})
    EXPECT_EQ(t.squash[c.i], c.v) << "squash entry " << c.i;
  for (auto c : std::vector<Case>{{0, -2047},
                                  {1, -2047},
                                  {2, -2025},
                                  {1024, -281},
                                  {2047, 0},
                                  {2048, 0},
                                  {2049, 1},
                                  {3072, 282},
                                  {4095, 2026}})
    EXPECT_EQ(t.stretch[c.i], c.v) << "stretch entry " << c.i;
  // Logits beyond the table saturate instead of indexing past its ends.
  EXPECT_EQ(squash(-2048), 1);
  EXPECT_EQ(squash(-100000), 1);
  EXPECT_EQ(squash(2048), 4095);
  EXPECT_EQ(squash(100000), 4095);
  EXPECT_EQ(stretch(0), -2047);
  EXPECT_EQ(stretch(4095), 2026);
}

TEST(Logistic, StretchIsSmallestLogitReachingProbability) {
  // Stretch must return the smallest logit whose squash reaches p; s equal to 2047 is the fill
  // value past squash's largest entry, so it is skipped.
  for (int p = 0; p < 4096; ++p) {
    int s = stretch(p);
    if (s < 2047) {
      EXPECT_GE(squash(s), p);
      // At -2047 there is no smaller logit to compare against.
      if (s > -2047) {
        EXPECT_LT(squash(s - 1), p);
      }
    }
  }
}

TEST(StateTable, ShapeAndKnownTransitions) {
  const auto& t = stateTable();
  // The first states: nothing seen, one zero, one one.
  EXPECT_EQ(t.next[0][0], 1);
  EXPECT_EQ(t.next[0][1], 2);
  EXPECT_EQ(t.next[1][0], 3);
  EXPECT_EQ(t.next[1][1], 5);
  EXPECT_EQ(t.next[2][0], 4);
  EXPECT_EQ(t.next[2][1], 6);
  EXPECT_EQ(t.zeros[1], 1);
  EXPECT_EQ(t.ones[2], 1);
  // Every used state leads to used states, and a bit's own count is never zero after it.
  for (int s = 0; s < 255; ++s) {
    for (int y = 0; y < 2; ++y) {
      int n = t.next[s][y];
      EXPECT_LT(n, 255) << s;
      EXPECT_GE(y ? t.ones[n] : t.zeros[n], 1) << s;
    }
  }
  // Entry 255 is never built, so all its fields must stay zero.
  EXPECT_EQ(t.next[255][0] + t.next[255][1] + t.zeros[255] + t.ones[255], 0);
  // States are numbered by total count.
  for (int s = 1; s < 255; ++s) EXPECT_GE(t.zeros[s] + t.ones[s], t.zeros[s - 1] + t.ones[s - 1]);
  // Long runs saturate at the table's largest counts.
  int s = 0;
  // A hundred zeros from the empty state end in the state with the most zeros and no ones.
  for (int i = 0; i < 100; ++i) s = t.next[s][0];
  EXPECT_EQ(t.zeros[s], 20);
  EXPECT_EQ(t.ones[s], 0);
}

// Codes each (bit, probability) pair in order, then flushes the four bytes that pin the last
// interval.
std::vector<uint8_t> encodeBits(const std::vector<std::pair<int, uint32_t>>& bits) {
  Encoder e;
  for (auto [y, p] : bits) e.bit(y, p);
  e.flush();
  return e.take();
}

// With no bits the interval's low end is still 0, so the flush writes four zero bytes.
TEST(Coder, EmptyStreamIsFourZeroBytes) { EXPECT_EQ(encodeBits({}), std::vector<uint8_t>(4, 0)); }

TEST(Coder, RoundTripWithExtremeAndRandomProbabilities) {
  auto r = core::testing::noise(20000, 7);
  std::vector<std::pair<int, uint32_t>> bits;
  for (size_t i = 0; i + 2 < r.size(); i += 3) {
    // Two noise bytes give a 16-bit value, and mod 65535 plus 1 maps it onto the coder's range 1
    // to 65535.
    uint32_t p = (r[i] | (r[i + 1] << 8)) % 65535 + 1;
    bits.push_back({r[i + 2] & 1, p});
  }
  // Certain-looking bits that are right, and wrong.
  for (int i = 0; i < 50; ++i) bits.push_back({1, 65535});
  for (int i = 0; i < 50; ++i) bits.push_back({0, 1});
  // A hundred well-predicted bits barely narrow the interval, so little beyond the flush's four
  // bytes should come out.
  size_t cheap = encodeBits(std::vector(bits.end() - 100, bits.end())).size();
  EXPECT_LE(cheap, 5u);
  std::vector<std::pair<int, uint32_t>> wrong;
  for (int i = 0; i < 50; ++i) wrong.push_back({0, 65535});
  for (int i = 0; i < 50; ++i) wrong.push_back({1, 1});
  auto costly = encodeBits(wrong);
  // A hundred mispredicted bits at about 16 bits each give about 200 bytes, hence the bound of
  // 190.
  EXPECT_GE(costly.size(), 190u);  // about 16 bits each
  for (auto& w : wrong) bits.push_back(w);

  auto coded = encodeBits(bits);
  Decoder d(coded);
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(d.bit(bits[i].second), bits[i].first) << i;
}

TEST(Coder, DecoderCountsPastTheEndWithoutReadingThere) {
  // Exact-size heap buffers: the sanitizer would catch any read beyond them.
  for (size_t n : {0, 1, 3, 5}) {
    // The span keeps length n, so with n of 0 the one allocated byte is never part of the input.
    auto coded = std::make_unique<uint8_t[]>(n ? n : 1);
    for (size_t i = 0; i < n; ++i) coded[i] = static_cast<uint8_t>(0x5A + i);
    Decoder d(std::span<const uint8_t>(coded.get(), n));
    for (int i = 0; i < 200; ++i) d.bit(40000);
    // Decoding goes on after the data ends, and the position keeps counting the zero bytes
    // supplied past the end.
    EXPECT_GT(d.position(), n + 8) << n;
  }
}

TEST(Coder, ShortInputReadsZeros) {
  std::vector<uint8_t> two{0x80, 0x00};
  Decoder d(two);
  // Init always takes four bytes, so the position is 4 even though only two exist.
  EXPECT_EQ(d.position(), 4u);
  Decoder full(std::vector<uint8_t>{0x80, 0x00, 0x00, 0x00});
  // A two-byte stream must decode exactly like the same bytes padded with zeros to four.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(d.bit(32768), full.bit(32768));
}

// Repeats the five-byte call E8 00 00 00 00 and pads the rest with 0x90 up to n bytes.
std::vector<uint8_t> calls(size_t n) {
  std::vector<uint8_t> b;
  while (b.size() + 5 <= n) b.insert(b.end(), {0xE8, 0, 0, 0, 0});
  b.resize(n, 0x90);
  return b;
}

TEST(X86, DecisionThreshold) {
  // Dense calls are refused at 4095 bytes and accepted at 4096, so length alone sets this
  // boundary.
  EXPECT_FALSE(isX86(calls(4095)));
  EXPECT_TRUE(isX86(calls(4096)));
  // Exactly 3 per 1000 is not enough; one more is.
  std::vector<uint8_t> b(10000, 0x90);
  for (int i = 0; i < 30; ++i) {
    // Each candidate's fourth byte after the opcode is 0x00, and the extra one at 5000 has 0xFF
    // there.
    b[i * 100] = 0xE8;
    b[i * 100 + 4] = 0;
  }
  EXPECT_FALSE(isX86(b));
  b[5000] = 0xE9;
  b[5004] = 0xFF;
  EXPECT_TRUE(isX86(b));
}

TEST(X86, FilterCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in, encoded;
  };
  // In "last candidate" displacement 1 at offset 2 becomes 3; "too late" puts the opcode where it
  // is not converted; in "wraps" FF FF FF plus 2 becomes 01 00 00 while the last byte stays 00.
  std::vector<Case> cases = {
      {"short", {0xE8, 1, 2, 3}, {0xE8, 1, 2, 3}},
      {"last candidate", {0, 0, 0xE8, 1, 0, 0, 0xFF}, {0, 0, 0xE8, 3, 0, 0, 0xFF}},
      {"too late", {0, 0, 0, 0xE8, 1, 0, 0}, {0, 0, 0, 0xE8, 1, 0, 0}},
      {"wraps", {0, 0, 0xE9, 0xFF, 0xFF, 0xFF, 0x00}, {0, 0, 0xE9, 1, 0, 0, 0x00}},
  };
  for (auto& c : cases) {
    auto b = c.in;
    e8e9(b, Direction::Encode);
    EXPECT_EQ(b, c.encoded) << c.name;
    e8e9(b, Direction::Decode);
    EXPECT_EQ(b, c.in) << c.name;
  }
}

TEST(X86, ShortBuffersUnchangedBothWays) {
  for (size_t n = 0; n < 5; ++n) {
    // Fewer than five bytes cannot hold an opcode and four displacement bytes, so nothing may
    // change.
    std::vector<uint8_t> b(n, 0xE8);
    e8e9(b, Direction::Decode);
    EXPECT_EQ(b, std::vector<uint8_t>(n, 0xE8));
    e8e9(b, Direction::Encode);
    EXPECT_EQ(b, std::vector<uint8_t>(n, 0xE8));
  }
}

TEST(X86, RealSharedLibraryRoundTrips) {
  // Real x86-64 code from the system: the test must call it code and the filter must undo.
  const char* path = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  auto lib = core::readFile(path);
  ASSERT_TRUE(lib) << path << " (zlib1g) is missing";
  std::vector<uint8_t> b(lib->begin(), lib->end());
  EXPECT_TRUE(isX86(b));
  auto orig = b;
  e8e9(b, Direction::Encode);
  size_t changed = 0;
  for (size_t i = 0; i < b.size(); ++i) changed += b[i] != orig[i];
  // Real code should have well over 500 bytes rewritten by its calls and jumps.
  EXPECT_GT(changed, 500u);
  e8e9(b, Direction::Decode);
  EXPECT_EQ(b, orig);
}

TEST(X86, OverlappingAndRandomBuffersRoundTrip) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    auto b = core::testing::noise(300 + seed * 7, seed);
    // Dense candidates, many overlapping one to three bytes apart.
    for (size_t i = 0; i < b.size(); ++i) {
      // Low bits 0 to 2 make an E8 or E9 opcode, 3 and 4 make 0x00 or 0xFF displacement bytes, and
      // other values are left as noise.
      uint8_t r = b[i] & 7;
      if (r < 3) {
        b[i] = 0xE8 + (r & 1);
      } else if (r < 5) {
        b[i] = r == 3 ? 0x00 : 0xFF;
      }
    }
    auto orig = b;
    e8e9(b, Direction::Encode);
    // Dense candidates make encoding change at least one byte, so the round trip is not trivially
    // the identity.
    EXPECT_NE(b, orig);
    e8e9(b, Direction::Decode);
    ASSERT_EQ(b, orig) << seed;
  }
}

}  // namespace
}  // namespace morwend::bitcode
