// The encoder's detectors: a fixed record length (tables, images, interleaved
// samples) and the layout of 16-bit samples. Their results go into the block header,
// so only the encoder runs them; they use plain IEEE doubles.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "mwc/kernels.h"
#include "mwc/mwc.h"

namespace morwend::mwc {

namespace {

struct peak {
  int64_t d;
  int32_t score;
};

class Scorer {
 public:
  explicit Scorer(std::span<const uint8_t> data) : data_(data), end_(std::min<int64_t>(data.size(), 2097152)) {}
  // The share of positions where the byte equals the one d back (0 with too few samples).
  double score(int64_t d) {
    auto it = memo_.find(d);
    if (it != memo_.end()) return it->second;
    int64_t c = 0, e = 0;
    for (int64_t g = d + 64; g < end_; g += 7) {
      ++c;
      e += data_[g] == data_[g - d];
    }
    double s = c > 1000 ? static_cast<double>(e) / static_cast<double>(c) : 0.0;
    memo_.emplace(d, s);
    return s;
  }
  // The chance that two bytes drawn from the data are equal.
  double chance() const {
    int64_t q[256] = {};
    int64_t Q = 0;
    for (int64_t i = 0; i < end_; i += 7) {
      ++q[data_[i]];
      ++Q;
    }
    double sum = 0;
    for (int b = 0; b < 256; ++b) {
      double f = static_cast<double>(q[b]) / static_cast<double>(Q);
      sum += f * f;
    }
    return sum;
  }

 private:
  std::span<const uint8_t> data_;
  int64_t end_;
  std::map<int64_t, double> memo_;
};

// c[i] += (d[i] == v) for i < n; the counts and the data never overlap. Kept out of
// line: inlined, the compiler loses the restrict and no longer vectorises it.
[[gnu::noinline]] void countEqualP(uint16_t* __restrict c, const uint8_t* __restrict d, int64_t n, uint8_t v) {
  for (int64_t i = 0; i < n; ++i) c[i] += d[i] == v;
}
#if defined(__x86_64__)
// The same loop compiled for AVX2: twice the counts a step.
[[gnu::noinline]] __attribute__((target("avx2"))) void countEqualAVX2(uint16_t* __restrict c,
                                                                      const uint8_t* __restrict d, int64_t n,
                                                                      uint8_t v) {
  for (int64_t i = 0; i < n; ++i) c[i] += d[i] == v;
}
#else
// Other processors have no AVX2 (hasAVX2 says so); the plain loop is their only one.
constexpr auto countEqualAVX2 = countEqualP;
#endif

}  // namespace

RecordInfo recordLength(std::span<const uint8_t> data) {
  const int64_t n = static_cast<int64_t>(data.size());
  if (n < 16384) return {0, 0};
  const int64_t m = n < 131072 ? n / 4 : 32768;
  // Counted back to front (hr[m - k] for distance k) so that the inner loop walks the
  // data forwards and vectorises; 2048 samples fit in 16 bits.
  std::vector<uint16_t> hr(m - 8, 0);
  uint16_t* hp = hr.data();
  auto* countEqual = hasAVX2() ? countEqualAVX2 : countEqualP;
  for (int64_t j = 0; j < 2048; ++j) {
    int64_t p = m + (n - m) * j / 2048;
    const uint8_t v = data[p];
    countEqual(hp, data.data() + p - m, m - 8, v);
  }
  std::vector<peak> peaks;
  peaks.reserve(m);
  for (int64_t k = 9; k <= m; ++k) peaks.push_back({k, hr[m - k]});
  std::sort(peaks.begin(), peaks.end(),
            [](const peak& a, const peak& b) { return a.score != b.score ? a.score > b.score : a.d < b.d; });
  std::set<int64_t> cand;
  for (int64_t d = 1; d <= 64; ++d) cand.insert(d);
  for (size_t i = 0; i < std::min<size_t>(24, peaks.size()); ++i) {
    int64_t d = peaks[i].d;
    cand.insert(d);
    for (int64_t l = 2; l <= 8; ++l) {
      if (d % l == 0) cand.insert(d / l);
    }
  }
  Scorer sc(data);
  const double chance = sc.chance();
  // The set is ordered by distance, so a strict comparison leaves ties to the smaller one.
  int64_t r = 0;
  double s = -1;
  for (int64_t d : cand) {
    double v = sc.score(d);
    if (v > s) r = d, s = v;
  }
  if (r <= 8) {
    int64_t r2 = 0;
    double s2 = -1;
    for (int64_t d : cand) {
      if (d <= 16) continue;
      double v = sc.score(d);
      if (v >= 0.9 * s && v > s2) r2 = d, s2 = v;
    }
    if (r2 != 0 && s2 > 0) r = r2, s = s2;
  }
  for (int64_t l = 2; l <= 8; ++l) {
    if (r % l != 0) continue;
    int64_t q = r / l;
    if ((q > 8 || (r <= 8 && q >= 2)) && sc.score(q) >= 0.97 * s) {
      r = q;
      s = sc.score(q);
      l = 1;  // start again at 2
    }
  }
  const double s1 = sc.score(1);
  const double t = 0.05 + 1.5 * std::max(s1, chance);
  int lane = 0;
  for (int v : {2, 4}) {
    double sv = sc.score(v);
    if (sv >= t && sv > 1.5 * s1) {
      lane = v;
      break;
    }
  }
  if (s < t || r < 2) return {0, lane};
  return {r, lane};
}

SampleLayout sampleLayout(std::span<const uint8_t> data) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t limit = std::min<int64_t>(n - 2, 1048576);
  SampleLayout best;
  int64_t bestSum = -1;
  for (int phase = 0; phase < 2; ++phase) {
    for (int big = 0; big < 2; ++big) {
      auto S = [&](int64_t o) {
        return big ? 256 * int64_t(data[o]) + data[o + 1] : 256 * int64_t(data[o + 1]) + data[o];
      };
      int64_t sum = 0;
      for (int64_t o = phase + 64; o < limit; o += 14) sum += std::llabs(S(o) - S(o - 2));
      if (bestSum < 0 || sum < bestSum) {
        bestSum = sum;
        best = {phase, big != 0};
      }
    }
  }
  return best;
}

}  // namespace morwend::mwc
