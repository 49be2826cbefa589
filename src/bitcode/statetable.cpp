#include "bitcode/statetable.h"

#include <stdexcept>

namespace morwend::bitcode {

namespace {

// How many states stand for the counts (n0, n1): 0, 1, or 2 when the state also
// remembers which bit came last.
int numStates(int n0, int n1) {
  static const int bound[6] = {20, 48, 15, 8, 6, 5};
  if (n0 < n1) return numStates(n1, n0);
  if (n0 < 0 || n1 < 0 || n1 >= 6 || n0 > bound[n1]) return 0;
  return 1 + (n1 > 0 && n0 + n1 <= 17);
}

// The opposite count after a bit: large counts are cut back so the state adapts.
void discount(int& n) { n = (n >= 1) + (n >= 2) + (n >= 3) + (n >= 4) + (n >= 5) + (n >= 7) + (n >= 8); }

void nextCounts(int& n0, int& n1, int y) {
  if (n0 < n1) {
    nextCounts(n1, n0, 1 - y);
    return;
  }
  if (y) {
    ++n1;
    discount(n0);
  } else {
    ++n0;
    discount(n1);
  }
  // Counts with no state of their own move to the nearest representable ratio.
  while (!numStates(n0, n1)) {
    if (n1 < 2) {
      --n0;
    } else {
      n0 = (n0 * (n1 - 1) + (n1 / 2)) / n1;
      --n1;
    }
  }
}

StateTable build() {
  constexpr int N = 50;
  int num[N][N][2] = {};  // (n0, n1, last bit) -> state
  int state = 0;
  for (int i = 0; i < N; ++i) {
    for (int n1 = 0; n1 <= i; ++n1) {
      int n0 = i - n1;
      int k = numStates(n0, n1);
      if (k) {
        num[n0][n1][0] = state;
        num[n0][n1][1] = state + k - 1;
        state += k;
      }
    }
  }
  // The rule yields 255 states; entry 255 stays all zero and is never reached.
  if (state != 255) throw std::logic_error("bit-history table has the wrong number of states");
  StateTable t{};
  for (int n0 = 0; n0 < N; ++n0) {
    for (int n1 = 0; n1 < N; ++n1) {
      for (int y = 0; y < numStates(n0, n1); ++y) {
        int s = num[n0][n1][y];
        int a = n0, b = n1;
        nextCounts(a, b, 0);
        t.next[s][0] = static_cast<uint8_t>(num[a][b][0]);
        a = n0, b = n1;
        nextCounts(a, b, 1);
        t.next[s][1] = static_cast<uint8_t>(num[a][b][1]);
        t.zeros[s] = static_cast<uint8_t>(n0);
        t.ones[s] = static_cast<uint8_t>(n1);
      }
    }
  }
  return t;
}

}  // namespace

const StateTable& stateTable() {
  static const StateTable t = build();
  return t;
}

}  // namespace morwend::bitcode
