// The byte sample the codec benchmarks share: the file named by MORWEND_BENCH_CORPUS, else
// numbered text lines followed by incompressible noise.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/testutil.h"

namespace morwend::bench {

inline std::vector<uint8_t> sampleBytes(int lines, size_t noiseBytes) {
  if (const char* p = std::getenv("MORWEND_BENCH_CORPUS")) {
    if (auto d = core::readFile(p)) return *d;
  }
  std::string s;
  for (int i = 0; i < lines; i++) s += "entry " + std::to_string(i * 2654435761u % 1000003) + " some text here\n";
  std::vector<uint8_t> d(s.begin(), s.end());
  auto n = core::testing::noise(noiseBytes, 3);
  d.insert(d.end(), n.begin(), n.end());
  return d;
}

}  // namespace morwend::bench
