// The container's chunker and codec choice. Targets: addStream at least half the speed of
// SHA-256 alone over the same bytes (it hashes every chunk, so SHA-256 bounds it), and at
// level 5 a block of random bytes costs at most 1.1 times its mwf probe (the strong engine is
// skipped). Both ratios are measured in the same run and shown as counters.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
#include <cstring>

#include "core/io.h"
#include "core/testutil.h"
#include "mwarchive/block.h"
#include "mwarchive/chunk.h"
#include "mwf/mwf.h"

namespace {

using namespace morwend;

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Hands out a span's bytes without owning a copy.
class SpanReader final : public core::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> d) : d_(d) {}
  core::IoResult read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), d_.size() - pos_);
    std::memcpy(buf.data(), d_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), pos_ == d_.size() ? core::ErrEOF : core::Error()};
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

void BM_AddStream(benchmark::State& state) {
  const std::vector<uint8_t> data = core::testing::noise(256 << 20, 5);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  double sha = 1e9, ours = 1e9;
  // The session writer's stream buffers and block buffers live as long as the writer; carried
  // from one round to the next, as a second file in the same session would find them.
  std::vector<mwarchive::piece> buffers;
  std::vector<std::vector<uint8_t>> spare;
  for (auto _ : state) {
    sha = std::min(sha, seconds([&] { SHA256(data.data(), data.size(), digest); }));
    benchmark::DoNotOptimize(digest);
    mwarchive::chunkSink sink;
    sink.blockSize = 32 << 20;
    sink.buffers = std::move(buffers);
    sink.spare = std::move(spare);
    // The writer gives each block's buffer back once the block is written.
    sink.submit = [&sink](std::vector<uint8_t> b) {
      sink.spare.push_back(std::move(b));
      return core::Error();
    };
    SpanReader r(data);
    ours = std::min(ours, seconds([&] {
                      auto got = mwarchive::addStream(sink, r);
                      benchmark::DoNotOptimize(got);
                    }));
    buffers = std::move(sink.buffers);
    spare = std::move(sink.spare);
    if (sink.block.capacity()) spare.push_back(std::move(sink.block));
  }
  state.counters["sha256_MB/s"] = static_cast<double>(data.size()) / sha / 1e6;
  state.counters["addStream_MB/s"] = static_cast<double>(data.size()) / ours / 1e6;
  state.counters["speed_vs_sha256"] = sha / ours;  // target >= 0.5
}
BENCHMARK(BM_AddStream)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The cut rule alone, chunk after chunk over the same bytes.
void BM_Cut(benchmark::State& state) {
  const std::vector<uint8_t> data = core::testing::noise(64 << 20, 6);
  for (auto _ : state) {
    for (size_t off = 0; off < data.size();) off += mwarchive::cut(std::span(data).subspan(off), true).length;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Cut)->Unit(benchmark::kMillisecond);

void BM_Level5RandomBlock(benchmark::State& state) {
  const std::vector<uint8_t> block = core::testing::noise(32 << 20, 9);
  auto level = mwarchive::morwendLevel(5);
  double probe = 1e9, ours = 1e9;
  uint8_t codec = 255;
  for (auto _ : state) {
    probe = std::min(probe, seconds([&] { benchmark::DoNotOptimize(mwf::Encode(block, 1)); }));
    std::vector<uint8_t> handed = block;  // the writer hands its block over whole
    ours = std::min(ours, seconds([&] {
                      auto c = mwarchive::mwCompress(std::move(handed), level.codec, level.fast);
                      codec = c ? c->codec : 255;
                    }));
  }
  state.counters["codec"] = codec;
  state.counters["cost_vs_probe"] = ours / probe;  // target <= 1.1
}
BENCHMARK(BM_Level5RandomBlock)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
