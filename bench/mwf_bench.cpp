// mwf levels 1-3 beside zstd -1/-9/-19 and gzip -9 on one core, over the corpus that
// scripts/mwf-corpus assembles (MWF_CORPUS overrides its folder). Each row prints the ratio
// and the throughput of the input size: BM_Compress and BM_Decompress, /codec/set, where set
// 0 is the mixed corpus and 1 the text-only one.
#include <benchmark/benchmark.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "core/file.h"
#include "mwf/mwf.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Pack takes one plain block; unpack also takes the block's plain size, because the zstd and gzip
// unpackers size their output buffer from it before decoding.
struct Codec {
  const char* name;
  std::function<Bytes(const Bytes&)> pack;
  std::function<Bytes(const Bytes&, size_t)> unpack;
};

// The output starts at ZSTD_compressBound, the worst-case size, so one call always has room, and
// is then cut to the byte count that ZSTD_compress returns.
Bytes zstdPack(const Bytes& in, int level) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level));
  return out;
}

Bytes zstdUnpack(const Bytes& in, size_t n) {
  Bytes out(n);
  ZSTD_decompress(out.data(), n, in.data(), in.size());
  return out;
}

// A windowBits of 31 (15 plus 16) makes zlib write a gzip header and trailer. Because the buffer
// is deflateBound bytes, one deflate call with Z_FINISH has room for the whole stream, and
// total_out gives its length.
Bytes gzipPack(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A windowBits of 31 makes inflate expect the gzip wrapper that gzipPack writes; the output is a
// single inflate call into n bytes.
Bytes gzipUnpack(const Bytes& in, size_t n) {
  z_stream z{};
  inflateInit2(&z, 31);
  Bytes out(n);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(n);
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

Bytes mwfPack(const Bytes& in, int level) { return *morwend::mwf::Encode(in, level); }
Bytes mwfUnpack(const Bytes& in, size_t n) { return *morwend::mwf::Decode(in, n); }

// Built once, on the first call. The order matters: state.range(0) indexes this list, and
// codecArgs counts to 7, one index for each entry here.
const std::vector<Codec>& codecs() {
  static const std::vector<Codec> c = {
      {"mwf-1", [](const Bytes& b) { return mwfPack(b, 1); }, mwfUnpack},
      {"mwf-2", [](const Bytes& b) { return mwfPack(b, 2); }, mwfUnpack},
      {"mwf-3", [](const Bytes& b) { return mwfPack(b, 3); }, mwfUnpack},
      {"zstd-1", [](const Bytes& b) { return zstdPack(b, 1); }, zstdUnpack},
      {"zstd-9", [](const Bytes& b) { return zstdPack(b, 9); }, zstdUnpack},
      {"zstd-19", [](const Bytes& b) { return zstdPack(b, 19); }, zstdUnpack},
      {"gzip-9", gzipPack, gzipUnpack},
  };
  return c;
}

// The corpus as one buffer per file, in sorted path order.
const std::vector<Bytes>& corpus(int set) {
  // Each set is read from disk once and kept for the rest of the process; an empty result is
  // cached as well.
  static std::map<int, std::vector<Bytes>> cache;
  auto it = cache.find(set);
  if (it != cache.end()) return it->second;
  const char* env = std::getenv("MWF_CORPUS");
  // For example, with MWF_CORPUS unset and set 1, the root is build/bench-corpus/text.
  std::string root = std::string(env ? env : "build/bench-corpus") + (set == 0 ? "/mixed" : "/text");
  std::vector<std::string> paths;
  // With an error_code, a missing folder ends the loop instead of throwing, so the corpus comes
  // back empty and ready() skips the row.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file()) paths.push_back(e.path().string());
  }
  // Sorting fixes the file order, and with it where block boundaries fall, from one run to the
  // next, since directory iteration order is unspecified.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files;
  for (auto& p : paths) {
    // Files that cannot be read, and empty files, are left out.
    if (auto d = morwend::core::readFile(p); d && !d->empty()) files.push_back(std::move(*d));
  }
  return cache[set] = std::move(files);
}

// Files are compressed one by one, as an archiver compresses its blocks; small files are
// joined into blocks of up to 1 MiB so that per-call set-up does not dominate.
const std::vector<Bytes>& blocks(int set) {
  static std::map<int, std::vector<Bytes>> cache;
  auto it = cache.find(set);
  if (it != cache.end()) return it->second;
  std::vector<Bytes> out;
  Bytes cur;
  for (const Bytes& f : corpus(set)) {
    // A block is closed before a file would push it past 1 MiB. With files of 700 KiB and 500 KiB,
    // the second starts a new block. A single file over 1 MiB still forms its own block, because
    // cur is empty when it arrives. clear() brings the moved-from buffer back to a known empty
    // state.
    if (!cur.empty() && cur.size() + f.size() > (1u << 20)) out.push_back(std::move(cur)), cur.clear();
    cur.insert(cur.end(), f.begin(), f.end());
  }
  // Flushes the last, partly filled block.
  if (!cur.empty()) out.push_back(std::move(cur));
  return cache[set] = std::move(out);
}

bool ready(benchmark::State& state, int set) {
  if (blocks(set).empty()) {
    state.SkipWithError("no corpus: run scripts/mwf-corpus (or set MWF_CORPUS)");
    return false;
  }
  return true;
}

// The ratio uses the totals of one pass. Bytes processed count plain input in both directions, so
// compress and decompress throughputs are on the same scale.
void label(benchmark::State& state, const Codec& c, int set, size_t in, size_t out) {
  state.SetLabel(std::string(c.name) + (set == 0 ? " mixed" : " text"));
  state.counters["ratio"] = double(in) / double(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in));
}

void BM_Compress(benchmark::State& state) {
  const Codec& c = codecs()[state.range(0)];
  int set = static_cast<int>(state.range(1));
  if (!ready(state, set)) return;
  // in and out are reset on every iteration, so after the loop they hold the totals of a single
  // pass.
  size_t in = 0, out = 0;
  for (auto _ : state) {
    in = out = 0;
    for (const Bytes& b : blocks(set)) {
      in += b.size();
      out += c.pack(b).size();
    }
  }
  label(state, c, set, in, out);
}

void BM_Decompress(benchmark::State& state) {
  const Codec& c = codecs()[state.range(0)];
  int set = static_cast<int>(state.range(1));
  if (!ready(state, set)) return;
  // Each block is compressed once, before timing starts. The packed blocks keep the order of
  // blocks(set), so packed[i] is decoded with the plain size of blocks(set)[i].
  std::vector<Bytes> packed;
  size_t in = 0, out = 0;
  for (const Bytes& b : blocks(set)) {
    packed.push_back(c.pack(b));
    in += b.size();
    out += packed.back().size();
  }
  for (auto _ : state) {
    for (size_t i = 0; i < packed.size(); i++) benchmark::DoNotOptimize(c.unpack(packed[i], blocks(set)[i].size()));
  }
  label(state, c, set, in, out);
}

// This registers 14 runs, each of the 7 codecs over both sets, and each runs for at least 0.5 s.
void codecArgs(benchmark::internal::Benchmark* b) {
  for (int set : {0, 1}) {
    for (int c = 0; c < 7; c++) b->Args({c, set});
  }
  b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_Compress)->Apply(codecArgs);
BENCHMARK(BM_Decompress)->Apply(codecArgs);

}  // namespace
