// The LZO1X encoder and the whole lzop writer beside `lzop -3`, the same bytes in the same
// run. The encoder runs on 256 KiB blocks as the writer hands them over; the writer adds the
// two Adler-32 sums of each block and its framing; the peer is the whole program reading the
// file and writing to /dev/null. All three are timed in CPU time (the peer's from its
// resource usage), which a loaded machine disturbs far less than the clock on the wall. Set
// MORWEND_BENCH_CORPUS to a file (bench/README.md says which); without it a generated sample
// of text and noise is used. On a loaded machine run it with
// --benchmark_enable_random_interleaving=true, so that ours and the peer's passes share the load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/io.h"
#include "core/testutil.h"
#include "lzo/lzo.h"
#include "lzo/lzop.h"
#include "sample.h"

namespace {

using namespace morwend;

constexpr size_t kBlock = 256 << 10;

const std::vector<uint8_t>& corpus() {
  static std::vector<uint8_t> data = bench::sampleBytes(400000, 2 << 20);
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

// One run of `lzop -3 -c` from the file to /dev/null; gives its CPU seconds, or -1.
double lzopSeconds(const std::string& file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char prog[] = "lzop", level[] = "-3", toOut[] = "-c";
  char* argv[] = {prog, level, toOut, nullptr};
  pid_t pid;
  int err = posix_spawnp(&pid, prog, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_Lzop(benchmark::State& st) {
  const std::string& f = corpusFile();
  for (auto _ : st) {
    double t = f.empty() ? -1 : lzopSeconds(f);
    if (t < 0) {
      st.SkipWithError("lzop failed (is it installed?)");
      break;
    }
    st.SetIterationTime(t);
  }
  report(st);
}

// Five passes each: on a shared machine read the fastest, the one least disturbed.
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Writer)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_Lzop)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(5);

}  // namespace
