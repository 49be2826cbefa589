// Decoding -lh5-, -lh7- and ARJ method 1 archives of 20 MB beside the peers on the same
// archives: `lhasa p` to /dev/null for LHA, `arj t` for ARJ. The LHA archives come
// from our writer, the ARJ one from `arj a -m1`; the data is text-like with some
// incompressible stretches. Bytes per second count the unpacked data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/arj.h"
#include "formats/helpers.h"
#include "formats/lha.h"
#include "sample.h"

namespace {

using namespace morwend;

constexpr size_t kSize = 20u << 20;

core::testing::TempDir& scratch() {
  static core::testing::TempDir d;
  return d;
}

const std::string& sample() {
  static const std::string s = [] {
    std::mt19937 rng(42);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; i++) {
      std::string w;
      for (int k = 0, n = 2 + static_cast<int>(rng() % 9); k < n; k++) w += static_cast<char>('a' + rng() % 26);
      words.push_back(w);
    }
    std::string out;
    out.reserve(kSize);
    while (out.size() < kSize) {
      if (rng() % 50 == 0) {
        for (int k = 0; k < 2000; k++) out += static_cast<char>(rng());
        continue;
      }
      for (int k = 0; k < 12; k++) out += words[rng() % (k % 3 ? 300 : words.size())] + ' ';
      out += '\n';
    }
    out.resize(kSize);
    return out;
  }();
  return s;
}

// 0: -lh5- (ours), 1: -lh7- (ours), 2: ARJ method 1 (arj a -m1). Empty when unavailable.
const std::string& archive(int kind) {
  static std::map<int, std::string> made;
  if (auto it = made.find(kind); it != made.end()) return it->second;
  std::string& path = made[kind];
  std::string data = scratch() / "sample.txt";
  if (!std::filesystem::exists(data)) core::testing::put(data, sample());
  if (kind == 2) {
    std::string p = scratch() / "m1.arj";
    std::string cmd = "cd '" + scratch().path() + "' && arj a -m1 -y m1.arj sample.txt >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) path = p;
    return path;
  }
  core::SrcEntry e;
  e.Name = "sample.txt";
  e.Size = static_cast<int64_t>(kSize);
  e.Open = formats::bytesOpener(std::vector<uint8_t>(sample().begin(), sample().end()));
  core::Options o;
  o.Method = kind == 0 ? "lh5" : "lh7";
  core::VectorWriter w;
  if (formats::writeLHA(w, std::span(&e, 1), o)) return path;
  std::string p = scratch() / (kind == 0 ? "lh5.lzh" : "lh7.lzh");
  core::testing::put(p, std::string(w.data.begin(), w.data.end()));
  path = p;
  return path;
}

void readAll(benchmark::State& state, int kind) {
  const std::string& path = archive(kind);
  if (path.empty()) {
    state.SkipWithError("archive could not be made (is arj installed?)");
    return;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    core::Input in = bench::fileInput(path);
    auto walk = [&](const core::Entry& e) { return bench::drainMember(e, buf); };
    core::Error err = kind == 2 ? formats::readARJ(in, walk) : formats::readLHA(in, walk);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}

void runPeer(benchmark::State& state, int kind) {
  const std::string& path = archive(kind);
  if (path.empty()) {
    state.SkipWithError("archive could not be made (is arj installed?)");
    return;
  }
  std::string cmd = kind == 2 ? "arj t -y '" + path + "' >/dev/null 2>&1" : "lhasa p '" + path + "' >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("peer failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSize));
}

void BM_ReadLha(benchmark::State& state) { readAll(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_ReadLha)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_LhasaP(benchmark::State& state) { runPeer(state, static_cast<int>(state.range(0))); }
BENCHMARK(BM_LhasaP)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ReadArj(benchmark::State& state) { readAll(state, 2); }
BENCHMARK(BM_ReadArj)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_ArjTest(benchmark::State& state) { runPeer(state, 2); }
BENCHMARK(BM_ArjTest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
