// mwm levels 1-3 (and each road forced: LZ alone, block sorting alone) beside xz -9 and -9e
// (one thread), bzip2 -9 and bzip3 -b 32, over the corpus that scripts/mwf-corpus assembles
// (MWF_CORPUS overrides its folder). Each set is compressed as one block, as the container
// hands mwm blocks of 16 to 64 MiB. Rows print the ratio and the throughput of the input
// size: BM_Compress and BM_Decompress, /codec/set, where set 0 is the mixed corpus and 1 the
// text-only one. bzip3 runs as the Debian program (apt-get install bzip3) through files; its
// row is skipped when the program is missing.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/file.h"
#include "core/tempname.h"
#include "core/testutil.h"
#include "mwm/internal.h"
#include "mwm/mwm.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Codec {
  const char* name;
  std::function<Bytes(const Bytes&)> pack;
  std::function<Bytes(const Bytes&, size_t)> unpack;
  bool external = false;
};

Bytes xzPack(const Bytes& in, uint32_t preset = 9) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  size_t pos = 0;
  (void)lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(), &pos, out.size());
  out.resize(pos);
  return out;
}

Bytes xzUnpack(const Bytes& in, size_t n) {
  Bytes out(n);
  uint64_t limit = UINT64_MAX;
  size_t ip = 0, op = 0;
  if (lzma_stream_buffer_decode(&limit, 0, nullptr, in.data(), &ip, in.size(), out.data(), &op, n) != LZMA_OK)
    out.clear();
  return out;
}

Bytes bz2Pack(const Bytes& in) {
  unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  Bytes out(n);
  BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                           const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                           static_cast<unsigned int>(in.size()), 9, 0, 30);
  out.resize(n);
  return out;
}

Bytes bz2Unpack(const Bytes& in, size_t size) {
  Bytes out(size);
  unsigned int n = static_cast<unsigned int>(size);
  BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                             const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                             static_cast<unsigned int>(in.size()), 0, 0);
  return out;
}

// The bzip3 program through a scratch folder, removed at exit.
struct Scratch {
  std::string dir;
  Scratch() {
    auto d = morwend::core::createTempDir(morwend::core::tempDir(), "morwend-bench-*");
    if (d) dir = *d;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

std::string scratch() {
  static const Scratch s;
  return s.dir;
}

Bytes bzip3(const Bytes& in, bool decode) {
  std::string a = scratch() + "/in", b = scratch() + "/out";
  (void)morwend::core::writeFile(a, in);
  std::string cmd = std::string("bzip3 -f -j 1 ") + (decode ? "-d" : "-e -b 32") + " <" + a + " >" + b;
  if (std::system(cmd.c_str()) != 0) return {};
  auto d = morwend::core::readFile(b);
  return d ? *d : Bytes{};
}

Bytes mwmPack(const Bytes& in, int level) { return *morwend::mwm::Encode(in, level); }
Bytes mwmUnpack(const Bytes& in, size_t n) { return *morwend::mwm::Decode(in, n); }

const std::vector<Codec>& codecs() {
  using namespace morwend::mwm;
  static const std::vector<Codec> c = {
      {"mwm-1", [](const Bytes& b) { return mwmPack(b, 1); }, mwmUnpack},
      {"mwm-2", [](const Bytes& b) { return mwmPack(b, 2); }, mwmUnpack},
      {"mwm-3", [](const Bytes& b) { return mwmPack(b, 3); }, mwmUnpack},
      {"mwm-2 LZ road", [](const Bytes& b) { return *encodeLZBlock(b, 1, 8, 64, 25, {}); }, mwmUnpack},
      {"mwm-3 LZ road", [](const Bytes& b) { return *encodeLZBlock(b, 1, 24, 128, 25, {}); }, mwmUnpack},
      {"mwm sorting road", [](const Bytes& b) { return encodeBWT(b); }, mwmUnpack},
      {"xz -9", [](const Bytes& b) { return xzPack(b); }, xzUnpack},
      {"bzip2 -9", bz2Pack, bz2Unpack},
      {"bzip3 -b 32", [](const Bytes& b) { return bzip3(b, false); },
       [](const Bytes& b, size_t) { return bzip3(b, true); }, true},
      {"xz -9e", [](const Bytes& b) { return xzPack(b, 9 | LZMA_PRESET_EXTREME); }, xzUnpack},
  };
  return c;
}

// The whole set as one buffer, files in sorted path order.
const Bytes& corpus(int set) {
  static std::map<int, Bytes> cache;
  auto it = cache.find(set);
  if (it != cache.end()) return it->second;
  const char* env = std::getenv("MWF_CORPUS");
  std::string root = std::string(env ? env : "build/bench-corpus") + (set == 0 ? "/mixed" : "/text");
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  Bytes all;
  for (auto& p : paths) {
    if (auto d = morwend::core::readFile(p)) all.insert(all.end(), d->begin(), d->end());
  }
  return cache[set] = std::move(all);
}

bool ready(benchmark::State& state, const Codec& c, int set) {
  if (corpus(set).empty()) {
    state.SkipWithError("no corpus: run scripts/mwf-corpus (or set MWF_CORPUS)");
    return false;
  }
  if (c.external && !morwend::core::testing::haveTool("bzip3")) {
    state.SkipWithError("bzip3 is not installed (apt-get install bzip3)");
    return false;
  }
  return true;
}

void label(benchmark::State& state, const Codec& c, int set, size_t in, size_t out) {
  state.SetLabel(std::string(c.name) + (set == 0 ? " mixed" : " text"));
  state.counters["ratio"] = double(in) / double(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in));
}

void BM_Compress(benchmark::State& state) {
  const Codec& c = codecs()[state.range(0)];
  int set = static_cast<int>(state.range(1));
  if (!ready(state, c, set)) return;
  size_t out = 0;
  for (auto _ : state) out = c.pack(corpus(set)).size();
  label(state, c, set, corpus(set).size(), out);
}

void BM_Decompress(benchmark::State& state) {
  const Codec& c = codecs()[state.range(0)];
  int set = static_cast<int>(state.range(1));
  if (!ready(state, c, set)) return;
  const Bytes& in = corpus(set);
  Bytes packed = c.pack(in);
  for (auto _ : state) {
    Bytes back = c.unpack(packed, in.size());
    if (back != in) {
      state.SkipWithError("round trip failed");
      return;
    }
  }
  label(state, c, set, in.size(), packed.size());
}

void codecArgs(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1}) {
    for (int c = 0; c < static_cast<int>(codecs().size()); c++) b->Args({c, set});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Compression is slow enough to measure once; decoding is quick and noisier, so it runs thrice.
BENCHMARK(BM_Compress)->Apply(codecArgs)->Iterations(1);
BENCHMARK(BM_Decompress)->Apply(codecArgs)->Iterations(3);

}  // namespace
