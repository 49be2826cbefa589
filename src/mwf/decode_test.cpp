// Decoder: the worked streams, coded-stream edge cases and every corruption check.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwf/mwf.h"

namespace morwend::mwf {
namespace {

using Bytes = std::vector<uint8_t>;

using core::testing::fromHex;
using core::testing::repeat;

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
    auto r = Decode(fromHex(w.stream), w.want.size());
    ASSERT_TRUE(r) << w.name;
    EXPECT_EQ(*r, w.want) << w.name;
    // Bytes after the completing segment are never read.
    auto tail = fromHex(w.stream);
    tail.push_back(0xFF);
    tail.push_back(0x17);
    auto r2 = Decode(tail, w.want.size());
    ASSERT_TRUE(r2) << w.name;
    EXPECT_EQ(*r2, w.want) << w.name;
  }
}

TEST(MwfDecode, EmptyAndSizeMismatch) {
  auto r = Decode(fromHex("00"), 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(isCorrupt(fromHex("00"), 1));
  EXPECT_TRUE(isCorrupt(fromHex("03 01 03 00 00 03 61 62 63 02 03 00 00 00 00 00"), 4));
  EXPECT_TRUE(isCorrupt({}, 0));
  EXPECT_EQ(Decode(fromHex("00"), 1).error().message(), "mwf: corrupt data");
  // A size so large that adding the spare bytes would wrap around is refused, not allocated.
  Bytes huge;
  core::putUvarint(huge, ~uint64_t(0) - 8);
  huge.insert(huge.end(), {0x01, 0x01, 0x00, 0x02, 0x61, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(isCorrupt(huge, ~uint64_t(0) - 8));
}

// A stream of one segment: the literals, then one match of length M at offset d written with
// its explicit offset code (never a repeat code).
Bytes oneMatch(const Bytes& lits, uint64_t d, uint64_t M) {
  Bytes s, ext;
  core::putUvarint(s, lits.size() + M);
  s.insert(s.end(), {0x01});
  core::putUvarint(s, lits.size());
  s.push_back(0x01);
  s.push_back(0x00);
  core::putUvarint(s, lits.size());
  s.insert(s.end(), lits.begin(), lits.end());
  size_t L = lits.size();
  s.insert(s.end(), {0x02, static_cast<uint8_t>(std::min<size_t>(L, 15) | std::min<uint64_t>(M - 3, 15) << 4)});
  if (L >= 15) core::putUvarint(ext, L - 15);
  if (M >= 18) core::putUvarint(ext, M - 18);
  int B = std::bit_width(d);
  s.insert(s.end(), {0x02, static_cast<uint8_t>(B + 2)});
  uint64_t raw;
  int nraw;
  if (B <= 4) {
    raw = d & ((1u << (B - 1)) - 1);
    nraw = B - 1;
    s.push_back(0x00);
  } else {
    raw = (d >> 4) & ((uint64_t(1) << (B - 5)) - 1);
    nraw = B - 5;
    s.insert(s.end(), {0x02, static_cast<uint8_t>(d & 15)});
  }
  core::putUvarint(s, (nraw + 7) / 8);
  for (int i = 0; i < nraw; i += 8) s.push_back(static_cast<uint8_t>(raw >> i));
  core::putUvarint(s, ext.size());
  s.push_back(0x00);
  if (!ext.empty()) {
    core::putUvarint(s, ext.size());
    s.insert(s.end(), ext.begin(), ext.end());
  }
  return s;
}

Bytes expectMatch(Bytes out, uint64_t d, uint64_t M) {
  for (uint64_t k = 0; k < M; k++) out.push_back(out[out.size() - d]);
  return out;
}

// The decoder first sets aside 32 MiB plus a multiple of the stream's length and grows the
// output as sequences fill it, so streams that expand far more must still come out whole.
TEST(MwfDecode, OutputGrowsPastItsFirstRoom) {
  // One match of 40 MiB from a stream of a few dozen bytes.
  Bytes lits = repeat("abcdefghijklmnopq", 1);
  Bytes s = oneMatch(lits, 17, 40 << 20);
  ASSERT_LT(s.size(), 64u);
  auto r = Decode(s, lits.size() + (40 << 20));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == expectMatch(lits, 17, 40 << 20));
  // Long runs between stretches of noise, so that literal runs and matches both cross the
  // points where the output grows (two parsers suffice: the growth does not depend on them).
  Bytes in;
  for (int i = 0; i < 6; i++) {
    auto n = core::testing::noise(300 + 150 * i, i + 1);
    in.insert(in.end(), n.begin(), n.end());
    in.insert(in.end(), size_t(7) << 20, uint8_t(i * 40));
  }
  for (int level : {1, 2}) {
    auto e = Encode(in, level);
    ASSERT_TRUE(e);
    ASSERT_LT((size_t(32) << 20) + 256 * e->size(), in.size()) << "level " << level;
    auto d = Decode(*e, in.size());
    ASSERT_TRUE(d) << "level " << level;
    EXPECT_TRUE(*d == in) << "level " << level;
  }
}

// One buffer taken from block to block: larger, smaller, empty, after a corrupt stream, and
// one that must grow past its storage; each result is the stream's bytes alone.
TEST(MwfDecode, IntoAReusedBuffer) {
  const Bytes big = core::testing::noise(3 << 20, 5), small = repeat("small text, small text. ", 40);
  const Bytes grown = repeat("0123456789", 1 << 20);
  Bytes out(100, 0xAA);
  const Bytes empty;
  for (const Bytes* in : {&big, &small, &empty, &big, &grown, &small}) {
    auto e = Encode(*in, 1);
    ASSERT_TRUE(e);
    ASSERT_FALSE(DecodeInto(*e, in->size(), out));
    EXPECT_TRUE(out == *in) << in->size();
    Bytes bad = *e;
    bad.resize(bad.size() / 2);
    if (!in->empty()) {
      EXPECT_TRUE(core::same(DecodeInto(bad, in->size(), out), errCorrupt));
    }
  }
  EXPECT_GE(out.capacity(), grown.size());
}

TEST(MwfDecode, MatchCopiesRepeatTheirPeriod) {
  auto lits = core::testing::noise(40, 3);
  for (uint64_t d = 1; d <= 40; d++) {
    for (uint64_t M : {3u, 7u, 8u, 9u, 16u, 17u, 100u}) {
      Bytes l(lits.begin(), lits.begin() + d);
      auto r = Decode(oneMatch(l, d, M), d + M);
      ASSERT_TRUE(r) << d << " " << M;
      EXPECT_EQ(*r, expectMatch(l, d, M)) << d << " " << M;
    }
  }
}

// Offsets 1, 15, 16 and 65,536 use codes 3, 6, 7 and 19 with 0, 3, 0 and 12 raw bits.
TEST(MwfDecode, OffsetCodes) {
  auto lits = core::testing::noise(65536, 4);
  for (uint64_t d : {1u, 15u, 16u, 65536u}) {
    Bytes l(lits.begin(), lits.begin() + d);
    Bytes s = oneMatch(l, d, 20);
    auto r = Decode(s, d + 20);
    ASSERT_TRUE(r) << d;
    EXPECT_TRUE(*r == expectMatch(l, d, 20)) << d;
  }
}

const std::string kMap32 =
    "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(MwfDecode, ValidEdgeCases) {
  struct Case {
    const char* name;
    std::string stream;
    Bytes want;
  };
  const Bytes z3 = {0, 0, 0};
  const Case cases[] = {
      {"mode 1", "03 | 01 03 00 | 01 01 11 01 06 | 02 03 | 00 | 00 | 00 | 00 00", {0, 1, 1}},
      {"incomplete one-symbol code", "03 | 01 03 00 | 01 00 01 01 00 | 02 03 | 00 | 00 | 00 | 00 00", z3},
      {"pattern no code starts: symbol 0, no bits", "03 | 01 03 00 | 01 00 01 01 FF | 02 03 | 00 | 00 | 00 | 00 00",
       z3},
      {"mode 2 of length 0 uses two bytes", "03 | 01 03 00 | 02 00 | 02 03 | 02 55 | 00 | 00 | 00 00", z3},
      {"mode 3 with n 3", "03 | 01 03 00 | 03 00 01 01 01 01 00 00 00 00 | 02 03 | 00 | 00 | 00 | 00 00", z3},
      {"mode 4", "03 | 01 03 00 | 04 02 " + kMap32 + " 00 01 00 01 01 01 01 00 00 00 00 | 02 03 | 00 | 00 | 00 | 00 00",
       z3},
      {"15 literals with extension 0",
       "0F | 01 0F 00 | 00 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F | 02 0F | 00 | 00 | 00 | 01 02 00",
       {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}},
      {"offset code 0 first is offset 1",
       "05 | 01 01 01 | 02 7A | 02 11 | 02 00 | 00 | 00 | 00 00",
       {'z', 'z', 'z', 'z', 'z'}},
      {"offset code 1 first is offset 4",
       "09 | 01 04 01 | 00 04 61 62 63 64 | 02 24 | 02 01 | 00 | 00 | 00 00",
       {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'a'}},
      {"offset code 2 first is offset 8",
       "0B | 01 08 01 | 00 08 31 32 33 34 35 36 37 38 | 02 08 | 02 02 | 00 | 00 | 00 00",
       {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3'}},
      {"repeat offsets carry across segments",
       "0B | 01 04 01 | 00 04 61 62 63 64 | 02 04 | 02 01 | 00 | 00 | 00 00 | 01 01 01 | 02 7A | 02 01 | 02 01 | 00 | "
       "00 | 00 00",
       {'a', 'b', 'c', 'd', 'a', 'b', 'c', 'z', 'z', 'z', 'z'}},
  };
  for (const auto& c : cases) {
    auto r = Decode(fromHex(c.stream), c.want.size());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(MwfDecode, CorruptStreams) {
  struct Case {
    const char* name;
    std::string stream;
    uint64_t size;
  };
  const Case cases[] = {
      {"size varint of 10 bytes with a tenth above 1", "FF FF FF FF FF FF FF FF FF 02", 0},
      {"size varint of 11 bytes", "80 80 80 80 80 80 80 80 80 80 00", 0},
      {"segment header missing", "03", 3},
      {"S above N - P", "03 | 04 03 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"T above N - P", "03 | 01 04 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"F above S", "03 | 01 03 02 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"S above F + 1", "03 | 02 03 00 | 00 03 61 62 63 | 02 03 03 | 00 | 00 | 00 | 00 00", 3},
      {"mode byte 5", "03 | 01 03 00 | 05 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"mode 4 in the alignment stream", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 04 | 04 | 01 01 | 00 00", 18},
      {"mode 4 in the extension stream", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 04 | 00 | 01 01 | 00 04", 18},
      {"mode 0 count differs", "03 | 01 03 00 | 00 02 61 62 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"mode 0 too few bytes", "03 | 01 03 00 | 00 03 61 62", 3},
      {"mode 2 without its byte", "03 | 01 03 00 | 00 03 61 62 63 | 02", 3},
      {"coded stream missing", "03 | 01 03 00 | 00 03 61 62 63", 3},
      {"length table cut short", "03 | 01 03 00 | 01 05 11", 3},
      {"code length above 11", "03 | 01 03 00 | 01 01 C1 01 06 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"Kraft sum above 2048", "03 | 01 03 00 | 01 02 11 01 01 06 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"Kraft sum of 0", "03 | 01 03 00 | 01 01 00 01 06 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"bit stream longer than the input", "03 | 01 03 00 | 01 01 11 7F 06 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"more bits read than the bit stream holds", "03 | 01 03 00 | 01 01 11 00 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"mode 3 with n 1", "01 | 01 01 00 | 03 00 01 01 00 00 00 00 | 02 01 | 00 | 00 | 00 | 00 00", 1},
      {"mode 3 with n 2", "02 | 01 02 00 | 03 00 01 01 01 00 00 00 00 | 02 02 | 00 | 00 | 00 | 00 00", 2},
      {"mode 3 with n 5", "05 | 01 05 00 | 03 00 01 01 01 01 01 00 00 00 00 | 02 05 | 00 | 00 | 00 | 00 00", 5},
      {"mode 3 part lengths beyond the input", "03 | 01 03 00 | 03 00 01 01 01 01 09 00 00 00", 3},
      {"mode 4 with K 1",
       "03 | 01 03 00 | 04 01 " + kMap32 + " 00 01 01 01 01 00 00 00 00 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"mode 4 with K 9", "03 | 01 03 00 | 04 09 " + kMap32 + kMap32 + kMap32, 3},
      {"mode 4 class map entry not below K", "03 | 01 03 00 | 04 03 03 " + kMap32 + kMap32, 3},
      {"mode 4 class map cut short", "03 | 01 03 00 | 04 02 00 00", 3},
      {"mode 4 table cut short", "03 | 01 03 00 | 04 02 " + kMap32 + " 00 01 05", 3},
      {"mode 4 for n 2",
       "02 | 01 02 00 | 04 02 " + kMap32 + " 00 01 00 01 01 01 00 00 00 00 | 02 02 | 00 | 00 | 00 | 00 00", 2},
      {"raw bits above the bytes left", "03 | 01 03 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 05", 3},
      {"X above 2N + 10", "03 | 01 03 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 11 00", 3},
      {"literal extension missing",
       "0F | 01 0F 00 | 00 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F | 02 0F | 00 | 00 | 00 | 00 00", 15},
      {"literal extension above N",
       "0F | 01 0F 00 | 00 0F 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F | 02 0F | 00 | 00 | 00 | 01 02 10", 15},
      {"match extension missing", "12 | 01 03 01 | 00 03 61 62 63 | 02 F3 | 02 04 | 00 | 01 01 | 00 00", 18},
      {"literal count above the literals left", "03 | 01 02 00 | 00 02 61 62 | 02 03 | 00 | 00 | 00 | 00 00", 3},
      {"offset code 35", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 23 | 02 00 | 01 01 | 00 00", 18},
      {"offset above the bytes produced", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 01 | 00 | 00 | 00 00", 18},
      {"offset code 7 reaching back past the start",
       "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 07 | 02 00 | 00 | 00 00", 18},
      {"match longer than the bytes left", "11 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 04 | 00 | 01 01 | 00 00", 17},
      {"last sequence without match short of N", "04 | 01 03 00 | 00 03 61 62 63 | 02 03 | 00 | 00 | 00 | 00 00", 4},
      {"literals left over", "12 | 01 03 01 | 00 03 61 62 63 | 02 C2 | 02 04 | 00 | 01 01 | 00 00", 18},
      {"raw bits read beyond R", "12 | 01 03 01 | 00 03 61 62 63 | 02 C3 | 02 04 | 00 | 00 | 00 00", 18},
      {"segment that produces nothing, then the end", "03 | 00 00 00 | 00 | 00 | 00 | 00 | 00 | 00 00", 3},
  };
  for (const auto& c : cases) EXPECT_TRUE(isCorrupt(fromHex(c.stream), c.size)) << c.name;
}

}  // namespace
}  // namespace morwend::mwf
