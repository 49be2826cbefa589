// The recompressor. Targets: the zlib-exact deflater within 1.25 times zlib 1.2.13's time for
// the same settings and data (ratio counter, same run); restoring at about 50 MB/s of restored
// bytes; and a folder of real .jar, .whl, .png and .pdf files stored at level 5 in at most 70%
// of the size the same level gives them without recompression, where the data allows (per
// type, with the share of deflate streams rebuilt from settings, by diff, or left literal).
// The folder is RECOMP_BENCH_DIR, or files of installed packages.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwarchive/block.h"
#include "recomp/recomp.h"
#include "recomp/zlibref.h"

namespace {

using namespace morwend;

// Elapsed wall time of f on the steady clock, in seconds.
double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A missing or unreadable file yields an empty vector, because the stream iterators start at end.
std::vector<uint8_t> readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Text-like and binary data of a few MiB: the inflated contents of a real jar when present.
std::vector<uint8_t> sample() {
  // Takes up to 3 MiB from each of two fixed files. If neither exists, it falls back to 1 MiB of
  // noise, so the benchmark still has data.
  std::vector<uint8_t> d;
  for (const char* p : {"/usr/bin/cmake", "/usr/share/doc/ghostscript/News.htm"}) {
    auto f = readFile(p);
    d.insert(d.end(), f.begin(), f.begin() + static_cast<long>(std::min<size_t>(f.size(), 3 << 20)));
  }
  if (d.empty()) d = core::testing::noise(1 << 20);
  return d;
}

void BM_ZDeflateVsZlib(benchmark::State& state) {
  // The level comes from the benchmark argument, 1, 6 or 9.
  recomp::zparams p{static_cast<int>(state.range(0)), 8, 15, false};
  auto data = sample();
  double ours = 0, theirs = 0;
  // Both deflaters run in the same iteration on the same data. The counter is total own time over
  // total zlib time, so 1.2 s against 1.0 s gives 1.2.
  for (auto _ : state) {
    ours += seconds([&] { benchmark::DoNotOptimize(recomp::zdeflate(p, data)); });
    theirs += seconds([&] { benchmark::DoNotOptimize(recomp::testing::zlibDeflate(p, data)); });
  }
  state.counters["ratio_to_zlib"] = ours / theirs;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ZDeflateVsZlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// RECOMP_BENCH_DIR replaces the default roots. A root that is a regular file is taken whatever its
// extension; folders are walked for the four extensions, with symlinks skipped. The error_code
// lets a missing root add nothing instead of throwing.
std::vector<std::string> benchFiles() {
  std::vector<std::string> out;
  std::vector<std::string> roots;
  if (const char* d = std::getenv("RECOMP_BENCH_DIR")) {
    roots = {d};
  } else {
    roots = {"/usr/share/python-wheels", "/usr/share/java/junit4.jar", "/usr/share/java/commons-lang3.jar",
             "/usr/share/doc/ghostscript"};
  }
  std::error_code ec;
  for (const auto& r : roots) {
    if (std::filesystem::is_regular_file(r)) {
      out.push_back(r);
      continue;
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(r, ec)) {
      auto p = e.path().string();
      for (const char* ext : {".jar", ".whl", ".png", ".pdf"})
        if (e.is_regular_file() && !e.is_symlink() && p.ends_with(ext)) out.push_back(p);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The text after the last dot, so "a/b.jar" gives "jar". A path with no dot makes rfind return
// npos, and npos + 1 wraps to 0, giving the whole path.
std::string kindOf(const std::string& p) { return p.substr(p.rfind('.') + 1); }

// One line per file type. It holds sizes at level 5 without and with recompression, and counts of
// streams rebuilt from settings, by diff, or found by scanning the raw file.
struct kindTotals {
  int64_t files = 0, bytes = 0, plainStored = 0, recompStored = 0;
  int64_t settings = 0, diff = 0, candidates = 0;
};

// Deflate streams a file holds, as far as its structure tells without inflating.
int64_t candidates(const std::string& kind, std::span<const uint8_t> d) {
  // A png is counted as a single deflate stream.
  if (kind == "png") return 1;
  std::string_view s(reinterpret_cast<const char*>(d.data()), d.size());
  int64_t n = 0;
  if (kind == "pdf") {
    for (size_t at = s.find("/FlateDecode"); at != std::string_view::npos; at = s.find("/FlateDecode", at + 1)) n++;
    return n;
  }
  // Walks ZIP local file headers that lie back to back from offset 0. It stops at the first
  // non-header, such as the central directory, or when fewer than 30 bytes remain. Method 8 is
  // deflate.
  for (size_t at = 0; at + 30 <= d.size() && std::memcmp(d.data() + at, "PK\x03\x04", 4) == 0;) {
    uint16_t flags = d[at + 6] | d[at + 7] << 8, method = d[at + 8] | d[at + 9] << 8;
    uint32_t cs = d[at + 18] | d[at + 19] << 8 | d[at + 20] << 16 | uint32_t(d[at + 21]) << 24;
    // Flag bit 3 means the sizes follow the data in a descriptor, so the compressed size in the
    // header cannot be used to step over the data.
    if (flags & 8) break;
    n += method == 8;
    // The next header starts after the 30-byte fixed part, the name, the extra field and the
    // compressed data. With a 10-byte name, no extra field and 1000 compressed bytes, at advances
    // by 1040.
    at += 30 + (d[at + 26] | d[at + 27] << 8) + (d[at + 28] | d[at + 29] << 8) + cs;
  }
  return n;
}

// Steps over a 4-byte header, then reads tagged records until recEnd. Each record is counted as
// rebuilt from settings or by diff, and its payload is skipped by its length prefix.
void countRecords(std::span<const uint8_t> s, kindTotals& k) {
  core::Cursor r(s);
  r.skip(4);
  for (;;) {
    uint8_t t = r.u8();
    if (t == recomp::recEnd) return;
    if (t == recomp::recLiteral || t == recomp::recJPEG) {
      r.skip(r.uvarint());
    } else if (t == recomp::recDeflate || t == recomp::recDiff) {
      bool nested;
      if (t == recomp::recDeflate) {
        k.settings++;
        // For a deflate record, the nested flag sits in the fourth of its four parameter bytes.
        // For a diff record, it is a single byte that precedes a length-prefixed field.
        nested = r.bytes(4)[3] & recomp::flagNested;
      } else {
        k.diff++;
        nested = r.u8() & recomp::flagNested;
        r.skip(r.uvarint());
      }
      auto p = r.bytes(r.uvarint());
      // A nested payload is walked into a separate totals record, so its streams are not added to
      // k.
      if (nested) {
        kindTotals inner;
        countRecords(p, inner);
      }
    } else {
      // Any other tag has four bytes, and a zero first byte counts it as diff. Then follow an
      // optional length-prefixed field, two bytes, a counted list of uvarints and a
      // length-prefixed payload.
      bool diff = r.bytes(4)[0] == 0;
      (diff ? k.diff : k.settings)++;
      if (diff) r.skip(r.uvarint());
      r.skip(2);
      for (uint64_t c = r.uvarint(); c > 0; c--) r.uvarint();
      r.skip(r.uvarint());
    }
  }
}

// Splits d into blocks of the level-5 block size and compresses each with the level-5 codec; a
// block that fails to compress adds nothing to the total.
int64_t storedAtLevel5(std::span<const uint8_t> d) {
  auto lv = mwarchive::morwendLevel(5);
  int64_t total = 0;
  for (size_t at = 0; at < d.size(); at += static_cast<size_t>(lv.blockSize)) {
    std::vector<uint8_t> b(d.begin() + static_cast<long>(at),
                           d.begin() + static_cast<long>(std::min(d.size(), at + static_cast<size_t>(lv.blockSize))));
    auto c = mwarchive::mwCompress(std::move(b), lv.codec, lv.fast);
    total += c ? static_cast<int64_t>(c->data.size()) : 0;
  }
  return total;
}

// One pass over the folder: sizes at level 5 with and without recompression, stream shares,
// and the restore speed.
void BM_FolderAtLevel5(benchmark::State& state) {
  // Reading, sizing and transforming the files happen before the timed loop, so only Restore is
  // measured.
  auto files = benchFiles();
  std::map<std::string, kindTotals> kinds;
  std::vector<std::vector<uint8_t>> streams;
  int64_t restoredBytes = 0;
  for (const auto& f : files) {
    auto d = readFile(f);
    auto& k = kinds[kindOf(f)];
    k.files++;
    k.bytes += static_cast<int64_t>(d.size());
    k.candidates += candidates(kindOf(f), d);
    k.plainStored += storedAtLevel5(d);
    auto t = recomp::Transform(d);
    if (t.ok) {
      countRecords(t.stream, k);
      k.recompStored += storedAtLevel5(t.stream);
      restoredBytes += static_cast<int64_t>(d.size());
      streams.push_back(std::move(t.stream));
    } else {
      k.recompStored += storedAtLevel5(d);
    }
  }
  double restoreTime = 0;
  for (auto _ : state)
    for (const auto& s : streams) restoreTime += seconds([&] { benchmark::DoNotOptimize(recomp::Restore(s)); });
  // Megabytes per second of restored bytes: restoredBytes times iterations, divided by the summed
  // restore time.
  state.counters["restore_MBps"] =
      static_cast<double>(restoredBytes) * static_cast<double>(state.iterations()) / restoreTime / 1e6;
  for (const auto& [kind, k] : kinds) {
    double ratio = k.plainStored ? static_cast<double>(k.recompStored) / static_cast<double>(k.plainStored) : 0;
    state.counters[kind + "_ratio"] = ratio;
    // Streams the scan found but no record rebuilt count as literal, clamped at 0. With 10
    // candidates, 6 settings and 2 diff, that gives 2 literal and shares of 60%, 20% and 20%. all
    // is at least 1, so the division never sees zero.
    int64_t literal = std::max<int64_t>(0, k.candidates - k.settings - k.diff);
    int64_t all = std::max<int64_t>(1, k.settings + k.diff + literal);
    std::fprintf(stderr,
                 "%-4s %3lld files %9lld bytes: level 5 %9lld plain, %9lld recompressed (%.0f%%); streams %lld: "
                 "settings %.0f%%, diff %.0f%%, literal %.0f%%\n",
                 kind.c_str(), static_cast<long long>(k.files), static_cast<long long>(k.bytes),
                 static_cast<long long>(k.plainStored), static_cast<long long>(k.recompStored), 100 * ratio,
                 static_cast<long long>(all), 100.0 * static_cast<double>(k.settings) / static_cast<double>(all),
                 100.0 * static_cast<double>(k.diff) / static_cast<double>(all),
                 100.0 * static_cast<double>(literal) / static_cast<double>(all));
  }
}
// One pass is enough, since the setup above is slow and only restore is timed.
BENCHMARK(BM_FolderAtLevel5)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
