// A 256 MiB object read sequentially through the remote file's ReadAt from nginx on the
// loopback, next to `curl -s -o /dev/null` of the same object in the same run. The
// counter vs_curl is the best of curl's times over the best of ours (at least 0.5 is the
// aim; the first reads of a run pay for fresh memory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "remote/nginx_testutil.h"
#include "remote/remote.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSize = int64_t{256} << 20;

// Stopped, with its folder removed, when the program ends.
morwend::remote::testing::Nginx* server() {
  static std::unique_ptr<morwend::remote::testing::Nginx> n = [] {
    auto s = std::make_unique<morwend::remote::testing::Nginx>();
    if (std::string why = s->start(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::exit(1);
    }
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
    std::FILE* f = std::fopen((s->www() + "/big.bin").c_str(), "wb");
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(chunk.size()); i++)
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    morwend::remote::registerAll();
    return s;
  }();
  return n.get();
}

double curlSeconds = 0;

void BM_Curl(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null " + server()->url("http", "/big.bin");
  for (auto _ : state) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (curlSeconds == 0 || s < curlSeconds) curlSeconds = s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Curl)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadAt(benchmark::State& state) {
  const std::string address = server()->url("http", "/big.bin");
  std::vector<uint8_t> buf(1 << 20);
  double best = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto f = morwend::remote::Open(address, {});
    if (!f) {
      state.SkipWithError(f.error().message().c_str());
      return;
    }
    for (int64_t off = 0; off < kSize; off += static_cast<int64_t>(buf.size())) {
      auto r = (*f)->ReadAt(buf, off);
      if (r.err) {
        state.SkipWithError(r.err.message().c_str());
        return;
      }
    }
    (void)(*f)->Close();
    double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (best == 0 || s < best) best = s;
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  if (curlSeconds > 0) state.counters["vs_curl"] = curlSeconds / best;
}
BENCHMARK(BM_ReadAt)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
