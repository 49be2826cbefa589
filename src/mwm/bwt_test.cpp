/*
 * Holds the forward transform to libdivsufsort's divbwt and to a plain sort of all suffixes, and
 * its segment indexes to the rows of that sort. The inverse must give back the input, as the
 * library's inverse does, and must throw badIndex for out-of-range indexes. The run-flag coder
 * must round-trip, stay small on runs, and notice a stream cut short beyond its slack.
 */
#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/testutil.h"
#include "mwm/internal.h"
#include "mwm/testgen.h"

namespace morwend::mwm {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Rows by a plain sort of all suffixes, the empty one first.
std::vector<uint32_t> naiveRows(const std::vector<uint8_t>& b) {
  // Takes n+1 positions: the empty suffix at n sorts first, as lexicographical_compare puts a
  // prefix before any longer range.
  std::vector<uint32_t> pos(b.size() + 1);
  std::iota(pos.begin(), pos.end(), 0);
  std::sort(pos.begin(), pos.end(), [&](uint32_t x, uint32_t y) {
    return std::lexicographical_compare(b.begin() + x, b.end(), b.begin() + y, b.end());
  });
  std::vector<uint32_t> row(b.size() + 1);
  for (uint32_t r = 0; r < pos.size(); ++r) row[pos[r]] = r;
  return row;
}

TEST(BWT, BananaMatchesTheLibraryConventions) {
  auto b = bytes("banana");
  auto r = bwt(b);
  EXPECT_EQ(std::string(r.L.begin(), r.L.end()), "annbaa");
  EXPECT_EQ(r.primary, 4u);
  std::vector<uint8_t> u(b.size());
  std::vector<int32_t> a(b.size());
  // divbwt drops the same row from L and returns its index, so both must agree.
  int32_t idx = divbwt(b.data(), u.data(), a.data(), static_cast<int32_t>(b.size()));
  EXPECT_EQ(u, r.L);
  EXPECT_EQ(idx, static_cast<int32_t>(r.primary));
}

TEST(BWT, TransformAgainstLibraryAndNaiveSort) {
  std::vector<std::vector<uint8_t>> inputs = {
      bytes("a"),        bytes("ab"),       bytes("aaaa"),         bytes("abracadabra"), bytes("mississippi\0x"),
      testing::text(64), testing::text(70), testing::text(5000, 2)};
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    auto n = core::testing::noise(1 + seed * 3, seed);
    for (auto& x : n) x &= 3;  // small alphabets give many ties
    inputs.push_back(n);
  }
  for (auto& b : inputs) {
    const size_t n = b.size();
    auto r = bwt(b);
    std::vector<uint8_t> u(n);
    std::vector<int32_t> a(n);
    int32_t idx = divbwt(b.data(), u.data(), a.data(), static_cast<int32_t>(n));
    ASSERT_EQ(u, r.L) << n;
    ASSERT_EQ(idx, static_cast<int32_t>(r.primary)) << n;
    auto rows = naiveRows(b);
    EXPECT_EQ(rows[0], r.primary);
    // seg[k-1] must be the row of the suffix starting at n*k/16.
    for (int k = 1; k <= 15; ++k) EXPECT_EQ(r.seg[k - 1], rows[n * k / 16]) << "n " << n << " k " << k;
    // The library's inverse is an independent oracle for ours (it leaves one byte alone).
    std::vector<uint8_t> back(n), lib(n);
    unbwt(r.L, r.primary, r.seg, back.data());
    ASSERT_EQ(back, b) << n;
    if (n < 2) continue;
    ASSERT_EQ(inverse_bw_transform(r.L.data(), lib.data(), nullptr, static_cast<int32_t>(n), idx), 0);
    EXPECT_EQ(lib, b);
  }
}

// For "x" the rows are "" and "x", so primary is 1. Every segment start n*k/16 is 0, so all of seg
// takes the placeholder primary. For 100 equal bytes, suffix 0 is longest and sorts last, in row
// 100.
TEST(BWT, OneByteAndEqualBytes) {
  auto r = bwt(bytes("x"));
  EXPECT_EQ(r.L, bytes("x"));
  EXPECT_EQ(r.primary, 1u);
  for (uint32_t s : r.seg) EXPECT_EQ(s, 1u);
  std::vector<uint8_t> same(100, 'q');
  r = bwt(same);
  EXPECT_EQ(r.primary, 100u);
  EXPECT_EQ(r.L, same);
}

TEST(BWT, InverseRefusesBadIndexes) {
  auto b = testing::text(40);
  auto r = bwt(b);
  std::vector<uint8_t> out(b.size());
  // For 40 bytes every index must lie in 1..40.
  EXPECT_THROW(unbwt(r.L, 0, r.seg, out.data()), badIndex);
  EXPECT_THROW(unbwt(r.L, 41, r.seg, out.data()), badIndex);
  auto seg = r.seg;
  seg[7] = 0;
  EXPECT_THROW(unbwt(r.L, r.primary, seg, out.data()), badIndex);
  seg[7] = 41;
  EXPECT_THROW(unbwt(r.L, r.primary, seg, out.data()), badIndex);
}

// On failure out can be shorter than n; resizing lets callers compare anyway.
std::vector<uint8_t> decodeL(std::span<const uint8_t> s, size_t n, bool* ok = nullptr) {
  std::vector<uint8_t> out;
  bool good = decodeBWTOutput(s, n, out);
  out.resize(n);
  if (ok) *ok = good;
  return out;
}

TEST(BWTCoder, RoundTripsAndRuns) {
  std::vector<std::vector<uint8_t>> inputs = {bwt(testing::text(200000)).L,
                                              core::testing::noise(30000, 5),
                                              std::vector<uint8_t>(70000, 0),
                                              std::vector<uint8_t>(1000, 'x'),
                                              bytes("\0abc"),
                                              testing::x86(9000)};
  for (auto& L : inputs) {
    auto s = encodeBWTOutput(L);
    bool ok = false;
    ASSERT_EQ(decodeL(s, L.size(), &ok), L);
    EXPECT_TRUE(ok);
  }
  // n equal bytes: one symbol, then nothing but repeat flags; a leading 0 needs no symbol.
  EXPECT_LT(encodeBWTOutput(std::vector<uint8_t>(1000, 'x')).size(), 16u);
  EXPECT_LT(encodeBWTOutput(std::vector<uint8_t>(4, 0)).size(), encodeBWTOutput(bytes("\1\1\1\1")).size() + 1);
  // Sorted text should code to under a third of its size.
  EXPECT_LT(encodeBWTOutput(inputs[0]).size(), inputs[0].size() / 3);
}

TEST(BWTCoder, TruncationIsCaughtPastTheSlack) {
  auto L = core::testing::noise(100000, 8);
  auto s = encodeBWTOutput(L);
  bool ok = true;
  // The decoder allows 8 bytes read past the end: 100 missing bytes exceed that, while 4 do not.
  decodeL(std::span(s).first(s.size() - 100), L.size(), &ok);
  EXPECT_FALSE(ok);
  decodeL(std::span(s).first(s.size() - 4), L.size(), &ok);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace morwend::mwm
