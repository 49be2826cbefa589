#include "core/tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace morwend::core {
namespace {

// Every index runs exactly once however many processors are lent, each one lent is given
// back, and no more are asked for than there is work left for.
TEST(Tasks, RunBorrowingRunsEachIndexOnceAndGivesBack) {
  struct kase {
    size_t n;
    int lendable;  // processors take() lends at most at once
  };
  for (auto k : {kase{0, 4}, kase{1, 4}, kase{50, 0}, kase{50, 1}, kase{500, 3}, kase{5, 100}}) {
    SCOPED_TRACE(testing::Message() << k.n << " indexes, " << k.lendable << " lendable");
    std::mutex mu;
    std::multiset<size_t> ran;
    std::set<std::thread::id> threads;
    int out = 0, peak = 0, given = 0;
    auto take = [&] {
      std::lock_guard lk(mu);
      if (out >= k.lendable) return false;
      peak = std::max(peak, ++out);
      return true;
    };
    auto give = [&] {
      std::lock_guard lk(mu);
      out--;
      given++;
    };
    runBorrowing(k.n, take, give, [&](size_t i) {
      std::lock_guard lk(mu);
      ran.insert(i);
      threads.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(ran.size(), k.n);
    for (size_t i = 0; i < k.n; i++) EXPECT_EQ(ran.count(i), 1u) << i;
    EXPECT_EQ(out, 0);
    EXPECT_LE(peak, k.lendable);
    EXPECT_LE(static_cast<size_t>(given), k.n > 0 ? k.n - 1 : 0);
    EXPECT_LE(threads.size(), static_cast<size_t>(given) + 1);
  }
  // Nothing to lend with: the caller does it all.
  size_t count = 0;
  runBorrowing(7, {}, {}, [&](size_t) { count++; });
  EXPECT_EQ(count, 7u);
}

}  // namespace
}  // namespace morwend::core
