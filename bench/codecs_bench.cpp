// Each stream codec through our wrapper, compressing and decompressing a mixed corpus.
// Compare with the command-line tools on the same file, for example:
//   bench/corpus.sh > /tmp/corpus && time gzip -6 -c /tmp/corpus > /dev/null
// Set MORWEND_BENCH_CORPUS to a file to use it instead of the generated sample.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "codecs/codecs.h"
#include "core/file.h"
#include "core/registry.h"
#include "core/testutil.h"
#include "sample.h"

namespace {

using namespace morwend;

const std::vector<uint8_t>& corpus() {
  static std::vector<uint8_t> data = bench::sampleBytes(200000, 4 << 20);
  return data;
}

const core::Codec* codec(const std::string& id) {
  static bool once = [] {
    codecs::registerAll();
    return true;
  }();
  (void)once;
  return core::CodecByID(id);
}

std::vector<uint8_t> compress(const core::Codec& c, int level) {
  core::VectorWriter out;
  core::Options o;
  o.Level = level;
  auto w = c.NewWriter(out, o);
  (void)(*w)->write(corpus());
  (void)(*w)->close();
  return out.data;
}

void BM_Compress(benchmark::State& st, std::string id, int level) {
  const core::Codec* c = codec(id);
  size_t packed = 0;
  for (auto _ : st) packed = compress(*c, level).size();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
  st.counters["ratio"] = double(corpus().size()) / double(packed);
}

void BM_Decompress(benchmark::State& st, std::string id, int level) {
  const core::Codec* c = codec(id);
  auto packed = compress(*c, level);
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : st) {
    core::BytesReader in(packed);
    auto r = c->NewReader(in);
    for (;;) {
      auto res = (*r)->read(buf);
      if (res.err) break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * corpus().size()));
}

#define CODEC_BENCH(id, level)                                                             \
  BENCHMARK_CAPTURE(BM_Compress, id##_##level, #id, level)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_Decompress, id##_##level, #id, level)->Unit(benchmark::kMillisecond);

CODEC_BENCH(gzip, 6)
CODEC_BENCH(bzip2, 9)
CODEC_BENCH(xz, 6)
CODEC_BENCH(lzip, 6)
CODEC_BENCH(zstd, 3)
CODEC_BENCH(lz4, 1)
CODEC_BENCH(brotli, 6)
CODEC_BENCH(snappy, 5)
CODEC_BENCH(s2, 5)
CODEC_BENCH(lzop, 5)
CODEC_BENCH(zlib, 6)
CODEC_BENCH(base64, 0)

}  // namespace
