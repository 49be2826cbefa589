#include "zpaq/statetable.h"

#include <utility>

namespace morwend::zpaq {
namespace {

// How many states stand for the counts (n0, n1): 0, 1, or 2 when the last bit is
// worth remembering. Large counts are only kept while the other count is small.
int numStates(int n0, int n1) {
  static constexpr int bound[6] = {20, 48, 15, 8, 6, 5};
  if (n0 < n1) return numStates(n1, n0);
  if (n0 < 0 || n1 < 0 || n1 >= 6 || n0 > bound[n1]) return 0;
  return 1 + (n1 > 0 && n0 + n1 <= 17);
}

// Seeing the opposite bit makes an old count lose weight quickly.
int discount(int n) { return (n >= 1) + (n >= 2) + (n >= 3) + (n >= 4) + (n >= 5) + (n >= 7) + (n >= 8); }

void nextCounts(int& n0, int& n1, int y) {
  if (n0 < n1) {
    nextCounts(n1, n0, 1 - y);
    return;
  }
  if (y) {
    n1++;
    n0 = discount(n0);
  } else {
    n0++;
    n1 = discount(n1);
  }
  // Fold counts that have no state back into the nearest pair that has one.
  while (!numStates(n0, n1)) {
    if (n1 < 2) {
      n0--;
    } else {
      n0 = (n0 * (n1 - 1) + n1 / 2) / n1;
      n1--;
    }
  }
}

}  // namespace

StateTable::StateTable() {
  constexpr int N = 50;
  uint8_t t[N][N][2] = {};  // (n0, n1, last bit) -> state
  int state = 0;
  for (int total = 0; total < N; total++) {
    for (int n1 = 0; n1 <= total; n1++) {
      int n0 = total - n1;
      int n = numStates(n0, n1);
      if (n) {
        t[n0][n1][0] = static_cast<uint8_t>(state);
        t[n0][n1][1] = static_cast<uint8_t>(state + n - 1);
        state += n;
      }
    }
  }
  for (int n0 = 0; n0 < N; n0++) {
    for (int n1 = 0; n1 < N; n1++) {
      for (int y = 0; y < numStates(n0, n1); y++) {
        int s = t[n0][n1][y];
        int a0 = n0, a1 = n1;
        nextCounts(a0, a1, 0);
        ns_[s * 4 + 0] = t[a0][a1][0];
        a0 = n0, a1 = n1;
        nextCounts(a0, a1, 1);
        ns_[s * 4 + 1] = t[a0][a1][1];
        ns_[s * 4 + 2] = static_cast<uint8_t>(n0);
        ns_[s * 4 + 3] = static_cast<uint8_t>(n1);
      }
    }
  }
}

const StateTable& stateTable() {
  static const StateTable table;
  return table;
}

}  // namespace morwend::zpaq
