// The logistic tables shared by the bit-predicting engines: squash turns a logit
// (ln(p/(1-p)) x 256) into a 12-bit probability, stretch is its inverse.
#pragma once

#include <cstdint>

namespace morwend::bitcode {

struct Logistic {
  int16_t squash[4096];   // index: logit + 2048
  int16_t stretch[4096];  // index: 12-bit probability
};

// Builds the tables from one fixed rule; call logistic() instead.
const Logistic& buildLogistic();

// Built on first use; read-only afterwards, safe to share. Inline, because the coding
// loops call squash and stretch several times per bit.
inline const Logistic& logistic() {
  static const Logistic& t = buildLogistic();
  return t;
}

// 12-bit probability (1 to 4095) of a logit; out-of-range logits saturate.
inline int squash(int s) {
  if (s >= 2048) return 4095;
  if (s < -2047) return 1;
  return logistic().squash[s + 2048];
}

// Logit (-2047 to 2047) of a 12-bit probability 0 to 4095.
inline int stretch(int p) { return logistic().stretch[p]; }

}  // namespace morwend::bitcode
