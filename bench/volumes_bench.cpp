// Throughput of reading a volume set as one file.
#include <benchmark/benchmark.h>

#include "core/testutil.h"
#include "core/volumes.h"

namespace {

void BM_MultiFileRead(benchmark::State& state) {
  using namespace morwend::core;
  testing::TempDir d;
  auto data = testing::noise(64 << 20);
  (void)writeFile(d / "big.bin", data);
  auto vols = SplitFile(d / "big.bin", state.range(0));
  auto m = openVolumes(*vols);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    for (int64_t off = 0; off < (*m)->size(); off += static_cast<int64_t>(buf.size())) {
      benchmark::DoNotOptimize((*m)->readAt(buf, off).n);
    }
  }
  state.SetBytesProcessed(state.iterations() * (*m)->size());
}
BENCHMARK(BM_MultiFileRead)->Arg(1 << 20)->Arg(10 << 20);

}  // namespace
