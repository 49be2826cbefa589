// The forward passes against an independent reading of what their post-processors undo:
// the x86 transform is exactly inverted by the restoring pass (overlaps and the last four
// bytes included), block sorting of nothing is the five-byte form, and the byte-aligned
// coder pays for long offsets in match length.
#include <gtest/gtest.h>

#include <string>

#include "core/io.h"
#include "core/testutil.h"
#include "zpaq/error.h"
#include "zpaq/method.h"
#include "zpaq/prepass.h"
#include "zpaq/zpaql.h"

namespace morwend::zpaq {
namespace {

// The restoring pass as the format describes it, written apart from the product.
std::vector<uint8_t> restore(std::vector<uint8_t> m) {
  for (size_t b = 0; b < m.size(); b++) {
    if (b + 4 < m.size() && (m[b] & 0xFE) == 0xE8 && (m[b + 4] == 0 || m[b + 4] == 0xFF)) {
      uint32_t x = m[b + 1] | m[b + 2] << 8 | m[b + 3] << 16;
      x -= static_cast<uint32_t>(b);
      m[b + 1] = uint8_t(x), m[b + 2] = uint8_t(x >> 8), m[b + 3] = uint8_t(x >> 16);
    }
  }
  return m;
}

// The e8e9 post-processor on the interpreter.
std::vector<uint8_t> runE8E9Program(const std::vector<uint8_t>& in) {
  std::array<int, 9> args{};
  zpaql hz, pz;
  compile(makeConfig("x0,4", args), args, hz, pz);
  core::VectorWriter out;
  pz.output = &out;
  pz.initp();
  for (uint8_t b : in) pz.run(b);
  pz.run(0xFFFFFFFFu);
  pz.flush();
  return out.data;
}

TEST(ZpaqPrepass, E8E9IsInvertedExactly) {
  using core::testing::fromHex;
  struct Case {
    const char* hex;
    const char* forward;  // expected transform, or null to check only the inverse
  } cases[] = {
      {"", ""},
      {"e8", "e8"},
      {"e8010203", "e8010203"},                  // fewer than five bytes: untouched
      {"00e8010203ff", "00e8020203ff"},          // E8 at 1: operand 0x030201 + 1
      {"e80102031200", "e80102031200"},          // fifth byte neither 00 nor FF
      {"e8e8000000000000", "e8e8010000000000"},  // overlapping: the later one first
      {"e9ffffffff"
       "e800000000",
       nullptr},
      {"0000e8ffffff00", nullptr},
      {"e8e8e8e8e8e8e8e800ff00ff", nullptr},
      {"11223344e8000000", "11223344e8000000"},  // E8 in the last four bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto orig = fromHex(c.hex);
    auto buf = orig;
    e8e9(buf);
    if (c.forward) {
      EXPECT_TRUE(buf == fromHex(c.forward));
    }
    EXPECT_TRUE(restore(buf) == orig);
    EXPECT_TRUE(runE8E9Program(buf) == orig);
  }
  // Dense random patterns.
  auto r = core::testing::noise(5000, 3);
  for (size_t i = 0; i < r.size(); i += 3) r[i] = (r[i] & 1) ? 0xE8 : (r[i] & 2) ? 0xFF : 0x00;
  auto buf = r;
  e8e9(buf);
  EXPECT_NE(buf, r);
  EXPECT_TRUE(restore(buf) == r);
  EXPECT_TRUE(runE8E9Program(buf) == r);
}

TEST(ZpaqPrepass, BlockSortingForm) {
  std::array<int, 9> args{0, 3};
  std::vector<uint8_t> none;
  EXPECT_TRUE(lzEncode(none, args) == (std::vector<uint8_t>{255, 0, 0, 0, 0}));
  // "banana": last byte, then the byte before each sorted suffix (255 for the whole
  // string, whose row is the index), then the index.
  auto b = core::testing::bytes("banana");
  // Sorted suffixes: a(5) ana(3) anana(1) banana(0) na(4) nana(2).
  EXPECT_TRUE(lzEncode(b, args) == (std::vector<uint8_t>{'a', 'n', 'n', 'b', 255, 'a', 'a', 4, 0, 0, 0}));
}

// Matches at or beyond 2^16 cost a third offset byte, so they need one more byte of
// length than the minimum.
TEST(ZpaqPrepass, LongOffsetNeedsLongerMatch) {
  const std::array<int, 9> args{4, 2, 4, 0, 2, 22, 0};
  struct Case {
    uint32_t offset;
    size_t len;
    bool taken;
  } cases[] = {{65535, 4, true}, {65536, 4, false}, {65536, 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.len));
    const size_t at = 100;  // past the first positions, whose hashes are still filling
    auto d = core::testing::noise(at + c.offset + 64, 11);
    const uint8_t x[] = {'W', 'X', 'Y', 'Z', 'Q'};
    for (size_t k = 0; k < c.len; k++) d[at + k] = d[at + c.offset + k] = x[k];
    d[at - 1] = 'c', d[at + c.offset - 1] = 'd';
    d[at + c.len] = 'a', d[at + c.offset + c.len] = 'b';
    auto t = lzEncode(d, args);
    bool found = false;
    for (size_t p = 0, pos = 0; p < t.size();) {
      const uint8_t code = t[p++];
      if (code < 64) {
        p += code + 1u, pos += code + 1u;
        continue;
      }
      const int n = (code >> 6) + 1;
      uint32_t o = 0;
      for (int k = 0; k < n; k++) o = o << 8 | t[p++];
      if (pos == at + c.offset && o + 1 == c.offset) found = true;
      pos += (code & 63u) + 4;
    }
    EXPECT_EQ(found, c.taken);
  }
}

TEST(ZpaqPrepass, TooShortMinimumMatch) {
  std::vector<uint8_t> d(10, 'a');
  for (std::array<int, 9> args : {std::array<int, 9>{0, 1, 3}, std::array<int, 9>{0, 2, 0}}) {
    auto err = catchErr([&] { lzEncode(d, args); });
    EXPECT_EQ(err.message(), "zpaq: match length $3 too small");
  }
}

}  // namespace
}  // namespace morwend::zpaq
