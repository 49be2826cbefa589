// Reading 7z archives member by member on one thread beside `7zz t -mmt1` on the same
// archives: the corpus of scripts/mwf-corpus (MWF_CORPUS overrides its folder) packed
// by 7zz as one solid LZMA2 and one LZMA archive, and a solid archive of 100,000 small
// files cut from that corpus. Bytes per second count the unpacked data.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/file.h"
#include "core/testutil.h"
#include "formats/sevenz.h"
#include "sample.h"

namespace {

using namespace morwend;

struct Built {
  std::string path;
  int64_t unpacked = 0;
};

core::testing::TempDir& scratch() {
  static core::testing::TempDir d;
  return d;
}

std::string corpusDir() {
  const char* env = std::getenv("MWF_CORPUS");
  return std::string(env ? env : "build/bench-corpus") + "/mixed";
}

// The archive of one kind, made once: 0 LZMA2, 1 LZMA, 2 many small files.
const Built* archive(int kind) {
  static std::map<int, Built> made;
  if (auto it = made.find(kind); it != made.end()) return it->second.path.empty() ? nullptr : &it->second;
  Built& b = made[kind];
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(corpusDir(), ec)) return nullptr;
  std::string root = scratch() / "corpus";
  int64_t total = 0;
  if (!fs::exists(root)) {
    fs::create_directories(root);
    fs::copy(corpusDir(), root, fs::copy_options::recursive, ec);
  }
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  std::string src = root;
  if (kind == 2) {
    // 100,000 files of the corpus's first bytes, cut into small pieces.
    src = scratch() / "small";
    fs::create_directories(src);
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(f), {});
      if (all.size() > (64u << 20)) break;
    }
    total = 0;
    size_t per = std::max<size_t>(1, all.size() / 100000);
    for (int i = 0; i < 100000; i++) {
      std::string dir = src + "/" + std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(dir);
      std::ofstream(dir + "/" + std::to_string(i), std::ios::binary).write(all.data() + i * per, per);
      total += static_cast<int64_t>(per);
    }
  }
  static const char* methods[] = {"-m0=LZMA2", "-m0=LZMA", "-m0=LZMA2"};
  b.path = scratch() / ("k" + std::to_string(kind) + ".7z");
  std::string cmd = "cd '" + src + "' && 7zz a -bd -mmt1 " + methods[kind] + " '" + b.path + "' . >/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    b.path.clear();
    return nullptr;
  }
  b.unpacked = total;
  return &b;
}

void BM_Read7z(benchmark::State& state) {
  const Built* b = archive(static_cast<int>(state.range(0)));
  if (!b) {
    state.SkipWithError("no corpus or no 7zz: run scripts/mwf-corpus (or set MWF_CORPUS)");
    return;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    core::Error err =
        formats::read7z(bench::fileInput(b->path), [&](const core::Entry& e) { return bench::drainMember(e, buf); });
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * b->unpacked);
}
BENCHMARK(BM_Read7z)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_7zzTest(benchmark::State& state) {
  const Built* b = archive(static_cast<int>(state.range(0)));
  if (!b) {
    state.SkipWithError("no corpus or no 7zz: run scripts/mwf-corpus (or set MWF_CORPUS)");
    return;
  }
  std::string cmd = "7zz t -bd -mmt1 '" + b->path + "' >/dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("7zz t failed");
  state.SetBytesProcessed(state.iterations() * b->unpacked);
}
BENCHMARK(BM_7zzTest)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass over the archive MORWEND_7Z_FILE names, for instruction counts under
// callgrind (`--benchmark_filter=BM_Read7zFile`); skipped without it.
void BM_Read7zFile(benchmark::State& state) {
  const char* path = std::getenv("MORWEND_7Z_FILE");
  if (!path) {
    state.SkipWithError("set MORWEND_7Z_FILE to an archive");
    return;
  }
  std::vector<uint8_t> buf(1 << 16);
  for (auto _ : state) {
    core::Error err =
        formats::read7z(bench::fileInput(path), [&](const core::Entry& e) { return bench::drainMember(e, buf); });
    if (err) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_Read7zFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
