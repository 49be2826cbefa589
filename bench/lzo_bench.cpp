// The LZO1X encoder and the whole lzop writer beside `lzop -3`, the same bytes in the same
// run. The encoder runs on 256 KiB blocks as the writer hands them over; the writer adds the
// two Adler-32 sums of each block and its framing; the peer is the whole program writing to
// /dev/null. Set MORWEND_BENCH_CORPUS to a file (bench/README.md says which); without it a
// generated sample of text and noise is used.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/io.h"
#include "core/testutil.h"
#include "lzo/lzo.h"
#include "lzo/lzop.h"

namespace {

using namespace morwend;

constexpr size_t kBlock = 256 << 10;

const std::vector<uint8_t>& corpus() {
  static std::vector<uint8_t> data = [] {
    if (const char* p = std::getenv("MORWEND_BENCH_CORPUS")) {
      if (auto d = core::readFile(p)) return *d;
    }
    std::string s;
    for (int i = 0; i < 400000; i++) s += "entry " + std::to_string(i * 2654435761u % 1000003) + " some text here\n";
    std::vector<uint8_t> d(s.begin(), s.end());
    auto n = core::testing::noise(2 << 20, 3);
    d.insert(d.end(), n.begin(), n.end());
    return d;
  }();
  return data;
}

// The corpus as a file for the peer: the named one, else the sample written out once.
const std::string& corpusFile() {
  static core::testing::TempDir dir;
  static std::string path = [] {
    if (const char* p = std::getenv("MORWEND_BENCH_CORPUS")) return std::string(p);
    std::string f = dir.path() + "/corpus";
    if (core::writeFile(f, corpus())) return std::string();
    return f;
  }();
  return path;
}

void report(benchmark::State& st) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(corpus().size()));
}

void BM_Encode(benchmark::State& st) {
  const auto& d = corpus();
  size_t packed = 0;
  for (auto _ : st) {
    packed = 0;
    for (size_t off = 0; off < d.size(); off += kBlock)
      packed += lzo::Compress(std::span(d).subspan(off, std::min(kBlock, d.size() - off))).size();
    benchmark::DoNotOptimize(packed);
  }
  report(st);
  st.counters["ratio"] = double(d.size()) / double(packed);
}

// The writer gets the corpus in 1 MiB pieces, as a copy loop hands it over.
void BM_Writer(benchmark::State& st) {
  const auto& d = corpus();
  for (auto _ : st) {
    core::CountingWriter sink;
    auto w = lzo::newLzopWriter(sink);
    for (size_t off = 0; off < d.size(); off += 1 << 20)
      (void)w->write(std::span(d).subspan(off, std::min<size_t>(1 << 20, d.size() - off)));
    (void)w->close();
    benchmark::DoNotOptimize(sink.count);
  }
  report(st);
}

void BM_Lzop(benchmark::State& st) {
  const std::string& f = corpusFile();
  std::string cmd = "lzop -3 -c '" + f + "' > /dev/null";
  for (auto _ : st)
    if (f.empty() || std::system(cmd.c_str()) != 0) st.SkipWithError("lzop failed (is it installed?)");
  report(st);
}

// Five passes each: on a shared machine read the fastest, the one least disturbed.
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_Lzop)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
