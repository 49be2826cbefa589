#include "bitcode/logistic.h"

#include <cmath>

namespace morwend::bitcode {

namespace {

Logistic build() {
  Logistic t{};
  for (int i = 0; i < 4096; ++i) {
    // Every value lies far enough from an integer that any correct exp() gives
    // the same truncation, so the table is identical on every machine.
    double v = 0.5 + 4096.0 / (1.0 + std::exp(-(i - 2048) / 256.0));
    int a = static_cast<int>(v);
    if (a > 4095) a = 4095;
    if (a <= 0) a = 1;
    t.squash[i] = static_cast<int16_t>(a);
  }
  int j = 0;
  for (int s = -2047; s <= 2047; ++s) {
    int v = s >= 2048 ? 4095 : t.squash[s + 2048];
    while (j <= v && j < 4096) t.stretch[j++] = static_cast<int16_t>(s);
  }
  while (j < 4096) t.stretch[j++] = 2047;
  return t;
}

}  // namespace

const Logistic& buildLogistic() {
  static const Logistic t = build();
  return t;
}

}  // namespace morwend::bitcode
