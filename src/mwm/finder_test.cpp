#include "mwm/finder.h"

#include <gtest/gtest.h>

#include "core/testutil.h"
#include "mwm/testgen.h"

namespace morwend::mwm {
namespace {

// With no depth limit the tree must find the longest match of 4 bytes or more that lies
// inside the window (distance at most window - 2), capped at the nice length.
TEST(Finder, TreeFindsTheLongestMatchInTheWindow) {
  auto data = testing::text(7000, 4);
  auto n = core::testing::noise(7000, 4);
  for (size_t i = 0; i < data.size(); i += 5) data[i] = 'a' + (n[i] & 3);  // many near misses
  const int nice = 40;
  finder f(data, 12, 1 << 20, nice);  // a 4096-byte window, so old positions fall out
  const size_t mask = 4095;
  for (size_t p = 0; p + 8 <= data.size(); ++p) {
    const size_t cap = std::min<size_t>(nice, data.size() - p);
    size_t best = 0, bestD = 0;
    for (size_t d = 1; d <= p && d < mask; ++d) {
      size_t l = 0;
      while (l < cap && data[p - d + l] == data[p + l]) ++l;
      if (l > best) best = l, bestD = d;
    }
    const auto& ms = f.find(p);
    size_t got = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i) {
        ASSERT_GT(ms[i].l, ms[i - 1].l) << p;  // strictly increasing lengths
      }
      const size_t l = ms[i].l, d = ms[i].off;
      ASSERT_TRUE(d >= 1 && d <= p) << p;
      ASSERT_EQ(std::memcmp(&data[p - d], &data[p], l), 0) << p;
      got = std::max(got, l);
    }
    if (best >= 4) {
      ASSERT_EQ(got, best) << "position " << p << " distance " << bestD;
    }
  }
}

TEST(Finder, SkipRecordsNothingButKeepsTheTree) {
  auto data = testing::text(3000, 8);
  finder a(data, 16, 64, 32), b(data, 16, 64, 32);
  for (size_t p = 0; p + 8 <= 2000; ++p) {
    a.skip(p);
    b.find(p);
  }
  for (size_t p = 2000; p + 8 <= data.size(); ++p) {
    const auto& x = a.find(p);
    std::vector<std::pair<int, int>> xa;
    for (auto m : x) xa.push_back({m.l, m.off});
    std::vector<std::pair<int, int>> xb;
    for (auto m : b.find(p)) xb.push_back({m.l, m.off});
    ASSERT_EQ(xa, xb) << p;
  }
}

}  // namespace
}  // namespace morwend::mwm
