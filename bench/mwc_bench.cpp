// The mwc engine beside peer compressors (zpaq -m4/-m5 on one thread, xz -9e) on
// text, x86 code and 16-bit audio: ratio (counter "ratio", input / output) and
// throughput both ways. Peers run as programs on temporary files and are skipped
// when absent.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mwc/mwc.h"
#include "mwc/testgen.h"

namespace {

using morwend::mwc::testgen::text;
using morwend::mwc::testgen::wav;
using morwend::mwc::testgen::x86;

constexpr size_t kSize = 2 << 20;

const std::vector<uint8_t>& input(int kind) {
  static const std::vector<uint8_t> in[3] = {text(kSize), x86(kSize), wav(kSize / 4)};
  return in[kind];
}
const char* kindName(int kind) { return kind == 0 ? "text" : kind == 1 ? "x86" : "audio"; }

void encode(benchmark::State& st) {
  int mode = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1));
  const auto& d = input(kind);
  size_t out = 0;
  for (auto _ : st) {
    auto b = morwend::mwc::EncodeBlock(d, mode);
    if (!b) st.SkipWithError(b.error().message().c_str());
    out = b->size();
  }
  st.SetLabel(kindName(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["ratio"] = static_cast<double>(d.size()) / static_cast<double>(out);
}

void decode(benchmark::State& st) {
  int mode = static_cast<int>(st.range(0)), kind = static_cast<int>(st.range(1));
  const auto& d = input(kind);
  auto b = morwend::mwc::EncodeBlock(d, mode);
  for (auto _ : st) {
    auto o = morwend::mwc::DecodeBlock(*b, static_cast<int64_t>(d.size()), mode);
    if (!o || *o != d) st.SkipWithError("round trip failed");
  }
  st.SetLabel(kindName(kind));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

BENCHMARK(encode)->ArgsProduct({{1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(decode)->ArgsProduct({{1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->Iterations(1);

// A peer program: compress command and decompress command over files in a scratch folder.
struct Peer {
  const char* name;
  const char* tool;
  const char* pack;    // {in} input file, {out} compressed file
  const char* unpack;  // {out} compressed file, {dir} folder to extract into
  const char* packed;  // the compressed file's name
};

const Peer peers[] = {
    {"zpaq-m4", "zpaq", "zpaq a {out} {in} -m4 -t1 >/dev/null 2>&1",
     "zpaq x {out} -to {dir} -t1 -force >/dev/null 2>&1", "a.zpaq"},
    {"zpaq-m5", "zpaq", "zpaq a {out} {in} -m5 -t1 >/dev/null 2>&1",
     "zpaq x {out} -to {dir} -t1 -force >/dev/null 2>&1", "a.zpaq"},
    {"xz-9e", "xz", "xz -9e -T1 -c {in} > {out}", "xz -d -T1 -c {out} > {dir}/in", "a.xz"},
};

std::string fill(std::string s, const std::string& key, const std::string& v) {
  for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, key.size(), v);
  return s;
}

void peer(benchmark::State& st) {
  const Peer& p = peers[st.range(0)];
  int kind = static_cast<int>(st.range(1)), dir = static_cast<int>(st.range(2));
  if (std::system((std::string("command -v ") + p.tool + " >/dev/null 2>&1").c_str()) != 0) {
    st.SkipWithError("peer tool not installed");
    for (auto _ : st) {
    }
    return;
  }
  namespace fs = std::filesystem;
  fs::path tmp = fs::temp_directory_path() / ("mwc-bench-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "x");
  const auto& d = input(kind);
  std::ofstream(tmp / "in", std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
  auto cmd = [&](const char* t) {
    std::string s = fill(t, "{in}", "in");
    s = fill(s, "{out}", p.packed);
    s = "cd " + tmp.string() + " && " + fill(s, "{dir}", "x");
    return s;
  };
  if (dir == 1 && std::system(cmd(p.pack).c_str()) != 0) st.SkipWithError("compression failed");
  for (auto _ : st) {
    if (dir == 0) fs::remove(tmp / p.packed);
    if (std::system(cmd(dir == 0 ? p.pack : p.unpack).c_str()) != 0) st.SkipWithError("peer failed");
  }
  st.SetLabel(std::string(p.name) + " " + kindName(kind) + (dir == 0 ? " compress" : " decompress"));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
  st.counters["ratio"] = static_cast<double>(d.size()) / static_cast<double>(fs::file_size(tmp / p.packed));
  fs::remove_all(tmp);
}

BENCHMARK(peer)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
