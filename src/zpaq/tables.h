// The fixed tables of the predictor: the logistic squash and stretch functions, the
// match confidence by length and the adaptation rate by count. Read-only once built.
#pragma once

#include <array>
#include <cstdint>

namespace morwend::zpaq {

struct Tables {
  std::array<int16_t, 4096> squash;    // squash(x) at x + 2048, 0..32767
  std::array<int16_t, 32768> stretch;  // stretch(p), -710..710
  std::array<int, 256> confidence;     // MATCH: 2048 / length
  std::array<int, 1024> rate;          // CM and SSE: adaptation by count
};

// Built once on first use; safe to call from several tasks.
const Tables& tables();

// squash(x) = 32768 / (1 + e^(-x/64)) for x in -2048..2047.
inline int squash(int x) { return tables().squash[static_cast<unsigned>(x + 2048)]; }
// The inverse of squash for p in 0..32767.
inline int stretch(int p) { return tables().stretch[static_cast<unsigned>(p)]; }

}  // namespace morwend::zpaq
