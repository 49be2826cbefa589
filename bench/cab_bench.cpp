// Extracting Cabinets beside cabextract on the same cabinets: one LZX (window 2^21) and
// one MSZIP cabinet of the same 16 MiB of mixed text and binary data, each read to the
// end. Bytes per second count the unpacked data. The goal is at least 0.8x
// cabextract's speed.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/cab.h"
#include "formats/helpers.h"
#include "formats/lzx.h"
#include "formats/lzx_testenc.h"

namespace {

using namespace morwend;

core::testing::TempDir& scratch() {
  static core::testing::TempDir d;
  return d;
}

const std::string& sample() {
  static const std::string s = [] {
    std::string out;
    auto nz = core::testing::noise(1 << 20, 5);
    uint64_t x = 1;
    for (int i = 0; out.size() < (16u << 20); i++) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      int kind = static_cast<int>(x >> 60);
      if (kind < 9) {
        out += "<row id=\"" + std::to_string(i) + "\" name=\"item" + std::to_string((x >> 20) % 5000) + "\" value=\"" +
               std::to_string((x >> 40) % 100000) + "\"/>\n";
      } else if (kind < 14) {
        // structured binary: little-endian counters
        for (int k = 0; k < 64; k++) {
          uint32_t v = static_cast<uint32_t>(i * 64 + k);
          out.append(reinterpret_cast<const char*>(&v), 4);
        }
      } else {
        size_t at = (x >> 8) % (nz.size() - 512);
        out.append(nz.begin() + static_cast<ptrdiff_t>(at), nz.begin() + static_cast<ptrdiff_t>(at) + 512);
      }
    }
    return out;
  }();
  return s;
}

// 0: LZX, 1: MSZIP.
const std::string& cabinet(int kind) {
  static std::string paths[2];
  if (!paths[kind].empty()) return paths[kind];
  formats::registerLzx();
  const auto& s = sample();
  std::string path = scratch() / (kind == 0 ? "lzx.cab" : "mszip.cab");
  if (kind == 0) {
    auto c =
        formats::testing::lzxCabinet("data.bin", std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 21);
    core::testing::put(path, std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
  } else {
    core::SrcEntry e;
    e.Name = "data.bin";
    e.Size = static_cast<int64_t>(s.size());
    e.Open = formats::bytesOpener(std::vector<uint8_t>(s.begin(), s.end()));
    auto f = core::File::create(path);
    if (!f || formats::writeCab(**f, std::span(&e, 1), {}) || (*f)->close()) std::abort();
  }
  paths[kind] = path;
  return paths[kind];
}

void BM_CabRead(benchmark::State& state) {
  const std::string& path = cabinet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto f = core::File::open(path);
    core::Input in;
    in.ReaderAt = std::shared_ptr<core::ReaderAt>(std::move(*f));
    in.Size = *core::fileSize(path);
    core::Error err = formats::readCab(in, [](const core::Entry& e) -> core::Error {
      auto r = e.Open();
      if (!r) return r.error();
      return core::drain(**r);
    });
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sample().size()));
}
BENCHMARK(BM_CabRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cabextract(benchmark::State& state) {
  const std::string& path = cabinet(static_cast<int>(state.range(0)));
  std::string cmd = "cabextract -q -p '" + path + "' >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cabextract failed (is it installed?)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sample().size()));
}
BENCHMARK(BM_Cabextract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
