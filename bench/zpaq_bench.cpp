// The ZPAQ block writer and reader beside zpaq 7.15 on one thread, over a tar of the
// C++ standard headers and an x86 executable: compression at methods 1 to 5 (ours one
// block per 16 MiB, the peer's whole archive, at its own choice of model and at ours),
// decoding of our method 1 and 2 blocks
// (native post-processors) against the peer's extraction, and the share of the peer's
// blocks whose post-processor our table runs natively (counter "native").
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/io.h"
#include "zpaq/decompresser.h"
#include "zpaq/hash.h"
#include "zpaq/method.h"

namespace {

namespace fs = std::filesystem;
using namespace morwend;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("zpaq-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::system(("tar cf " + (d / "headers.tar").string() + " -C /usr/include c++/12 2>/dev/null").c_str());
    fs::copy_file("/usr/bin/cmake", d / "cmake.bin", fs::copy_options::overwrite_existing);
    return d;
  }();
  return dir;
}
const char* kindFile(int kind) { return kind == 0 ? "headers.tar" : "cmake.bin"; }

const std::vector<uint8_t>& input(int kind) {
  static std::vector<uint8_t> in[2];
  if (in[kind].empty()) in[kind] = *core::readFile((scratch() / kindFile(kind)).string());
  return in[kind];
}

constexpr size_t kBlock = (16 << 20) - 4096;

// Our blocks of d, concatenated as one streaming archive.
core::Result<std::vector<uint8_t>> compressAll(const std::vector<uint8_t>& d, const std::string& method) {
  std::vector<uint8_t> all;
  for (size_t p = 0; p < d.size(); p += kBlock) {
    std::vector<uint8_t> part(d.begin() + long(p), d.begin() + long(std::min(d.size(), p + kBlock)));
    auto b = zpaq::CompressBlock(part, method, "part" + std::to_string(p), "");
    if (!b) return b;
    all.insert(all.end(), b->begin(), b->end());
  }
  return all;
}

struct Decoded {
  std::vector<uint8_t> data;
  int blocks = 0, native = 0;
  int dataBlocks = 0;  // journaling data blocks ("jDC" names with "d"), which carry the post-processors
  core::Error err;
};

Decoded decodeAll(const std::vector<uint8_t>& arc) {
  Decoded r;
  core::BytesReader in(arc);
  auto d = zpaq::NewDecompresser(in, 0);
  core::VectorWriter out;
  for (;;) {
    auto b = d->FindBlock();
    if (b.err) return r.err = b.err, r;
    if (!b.found) break;
    r.blocks++;
    bool first = true;
    for (;;) {
      auto s = d->FindFilename();
      if (s.err) return r.err = s.err, r;
      if (!s.found) break;
      if (!d->ReadComment()) return r;
      d->SetOutput(&out, nullptr);
      auto p = d->Decompress(-1);
      if (p.err) return r.err = p.err, r;
      if (first && d->NativePost()) r.native++;
      if (first && s.name.size() > 17 && s.name.compare(0, 3, "jDC") == 0 && s.name[17] == 'd') r.dataBlocks++;
      first = false;
      if (!d->ReadSegmentEnd()) return r;
    }
  }
  r.data = std::move(out.data);
  return r;
}

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Times are processor seconds (ours: this process; the peer: its finished children), so
// that a busy machine slows neither side's figure.
double selfCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double childCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void ours(benchmark::State& st) {
  const int method = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1));
  const auto& d = input(kind);
  size_t size = 0;
  for (auto _ : st) {
    const double t0 = selfCpu();
    auto a = compressAll(d, std::to_string(method));
    st.SetIterationTime(selfCpu() - t0);
    if (!a) {
      st.SkipWithError(a.error().message().c_str());
      return;
    }
    size = a->size();
  }
  st.SetLabel(kindFile(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["ratio"] = double(d.size()) / double(size);
}

// The peer's archive of the input under the given method option.
void peerCompress(benchmark::State& st, int kind, const std::string& methodOption) {
  const auto& d = input(kind);
  const fs::path arc = scratch() / "p.zpaq";
  for (auto _ : st) {
    fs::remove(arc);
    const double t0 = childCpu();
    const int rc =
        sh("zpaq a " + arc.string() + " " + (scratch() / kindFile(kind)).string() + " " + methodOption + " -t1");
    st.SetIterationTime(childCpu() - t0);
    if (rc != 0) {
      st.SkipWithError("zpaq failed");
      return;
    }
  }
  st.SetLabel(kindFile(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["ratio"] = double(d.size()) / double(fs::file_size(arc));
}

// The peer at its own choice of model for the level.
void peer(benchmark::State& st) { peerCompress(st, static_cast<int>(st.range(1)), "-m" + std::to_string(st.range(0))); }

// The peer given the explicit method ours expands the level to (ours has no block
// statistics here; the journaling writer supplies them), so that both run one model.
void peerSame(benchmark::State& st) {
  const int kind = static_cast<int>(st.range(1));
  peerCompress(st, kind, "-method " + zpaq::ExpandMethod(std::to_string(st.range(0)), input(kind)));
}

void oursDecode(benchmark::State& st) {
  const int method = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1));
  const auto& d = input(kind);
  auto a = compressAll(d, std::to_string(method));
  if (!a) return st.SkipWithError(a.error().message().c_str());
  Decoded r;
  for (auto _ : st) {
    const double t0 = selfCpu();
    r = decodeAll(*a);
    st.SetIterationTime(selfCpu() - t0);
  }
  if (r.err || r.data != d) return st.SkipWithError("round trip failed");
  st.SetLabel(kindFile(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["native"] = double(r.native) / double(std::max(r.blocks, 1));
}

// The peer's extraction of its own archive, and how many of its blocks our reader runs
// natively.
void peerDecode(benchmark::State& st) {
  const int method = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1));
  const auto& d = input(kind);
  const fs::path arc = scratch() / "q.zpaq", dir = scratch() / "x";
  fs::remove(arc);
  sh("zpaq a " + arc.string() + " " + (scratch() / kindFile(kind)).string() + " -m" + std::to_string(method) + " -t1");
  for (auto _ : st) {
    fs::remove_all(dir);
    const double t0 = childCpu();
    const int rc = sh("zpaq x " + arc.string() + " -to " + dir.string() + " -t1 -force");
    st.SetIterationTime(childCpu() - t0);
    if (rc != 0) {
      return st.SkipWithError("zpaq x failed");
    }
  }
  auto bytes = core::readFile(arc.string());
  auto r = decodeAll(*bytes);
  st.SetLabel(kindFile(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["native"] = double(r.native) / double(std::max(r.dataBlocks, 1));
}

BENCHMARK(ours)->ArgsProduct({{1, 2, 3, 4, 5}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(peerSame)
    ->ArgsProduct({{1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(peer)->ArgsProduct({{1, 2, 3, 4, 5}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(oursDecode)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(peerDecode)->ArgsProduct({{1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace
