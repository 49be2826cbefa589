// Adding a recovery record at 5% to a 1 GiB file on one core (the target is at least
// 500 MB/s: two passes over the data, CRC-32C and GF(2^8) multiply-add, both bound by
// memory), shown next to the rate of a plain `cat file > /dev/null` of the same file.
// MORWEND_RECOVERY_BENCH_MB changes the size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "core/file.h"
#include "core/testutil.h"
#include "recovery/record.h"

namespace {

using namespace morwend;

int64_t benchSize() {
  const char* mb = std::getenv("MORWEND_RECOVERY_BENCH_MB");
  return (mb ? std::atoll(mb) : 1024) << 20;
}

double catRate(const std::string& path, int64_t size) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(("cat '" + path + "' > /dev/null").c_str()) != 0) return 0;
  std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return static_cast<double>(size) / dt.count() / 1e6;
}

void BM_AppendRecord(benchmark::State& state) {
  core::testing::TempDir d;
  const std::string path = d / "big.bin";
  const int64_t n = benchSize();
  {
    auto f = core::File::create(path);
    auto chunk = core::testing::noise(16 << 20, 11);
    for (int64_t off = 0; off < n; off += static_cast<int64_t>(chunk.size()))
      (void)(*f)->write(std::span(chunk).first(static_cast<size_t>(std::min<int64_t>(n - off, chunk.size()))));
    (void)(*f)->close();
  }
  catRate(path, n);  // warms the page cache
  state.counters["cat_MB/s"] = catRate(path, n);
  for (auto _ : state) {
    if (core::Error e = recovery::Append(path, {}, 0.05)) {
      state.SkipWithError(e.message().c_str());
      break;
    }
    state.PauseTiming();
    auto f = core::File::open(path, O_RDWR);
    (void)(*f)->truncate(n);
    (void)(*f)->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendRecord)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
