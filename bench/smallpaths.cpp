// The small stream roads beside their peer tools, each run a process of its own through the
// program's own routes (Create for writing, Open and Extract for reading), interleaved with
// the peer's command on the same file, several times:
//   base64 encode and decode   beside `base64` and `base64 -d` (coreutils)
//   xz and LZMA-alone decode   beside `xz -d -T1`
//   lzip compress              beside `lzip` with the same dictionary and match length
//   LHA with stored members    beside `jlha az2` (stored, level-2 headers)
// A row's ratio is the peer's wall time over ours (above 1: we are faster); the median of
// the per-pair ratios is given with its lowest and highest. Every row checks its output:
// decoded files must equal the source, our Base64 text and lzip file the peer's.
//
//   smallpaths_bench [--mib N] [--lzip-mib N] [--reps N] [--rows base64,lzma,lzip,lha] [--keep DIR]
//                    [--profile 1]
//
// --mib sizes the sample (default 64: text from /usr/include and /usr/share/doc, then shared
// libraries from /usr/lib); --lzip-mib the slice compressed by lzip (default 8); --profile 1
// runs only ours, once a row, in this process (for perf or callgrind).
// Goal of each row: at least 0.9x the peer.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "childrun.h"
#include "codecs/codecs.h"
#include "core/create.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/tempname.h"
#include "formats/formats.h"

namespace {

using namespace morwend;
namespace fs = std::filesystem;

// Regular files under root in sorted order, appended to out until it holds limit bytes.
void gatherBytes(const std::string& root, size_t limit, std::vector<uint8_t>& out) {
  for (const auto& f : bench::regularFiles(root)) {
    if (out.size() >= limit) break;
    auto d = core::readFile(f.string());
    if (!d) continue;
    out.insert(out.end(), d->begin(), d->begin() + static_cast<ptrdiff_t>(std::min(d->size(), limit - out.size())));
  }
}

bool writeBytes(const std::string& path, std::span<const uint8_t> b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

bool sameFile(const std::string& a, const std::string& b) {
  auto x = core::readFile(a), y = core::readFile(b);
  return x && y && *x == *y;
}

// lzip fits the header's dictionary size (byte 5) to a file smaller than the dictionary;
// the rest must be the same.
bool sameAfterHeader(const std::string& a, const std::string& b) {
  auto x = core::readFile(a), y = core::readFile(b);
  return x && y && x->size() == y->size() && x->size() > 6 && std::equal(x->begin() + 6, x->end(), y->begin() + 6);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double timed(const std::function<int()>& body, bool& ok) {
  auto c = bench::runChild(body);
  ok = ok && c.ok;
  return c.wall;
}

int shellBody(const std::string& cmd) { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr) < 0 ? 127 : 0; }

// Set by --profile 1: each row runs ours once, in this process, without the peer or
// the checks, for a profiler to watch.
bool profileOnly = false;

// Runs ours and the peer reps times, alternating which goes first, and prints the row.
void row(const std::string& what, double mib, int reps, const std::function<int()>& ours, const std::string& peer,
         const std::function<bool()>& check) {
  if (profileOnly) {
    std::printf("%-32s ours %s\n", what.c_str(), ours() == 0 ? "ran" : "FAILED");
    return;
  }
  std::vector<double> us, them, ratios;
  bool ok = true;
  for (int i = 0; i < reps; i++) {
    double a, b;
    if (i % 2 == 0) {
      a = timed(ours, ok);
      b = timed([&] { return shellBody(peer); }, ok);
    } else {
      b = timed([&] { return shellBody(peer); }, ok);
      a = timed(ours, ok);
    }
    us.push_back(a);
    them.push_back(b);
    ratios.push_back(b / a);
  }
  ok = ok && check();
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(ratios.begin(), ratios.end());
  double r = median(ratios);
  std::printf("%-32s %6.1f MiB  ours %7.3f s (%6.1f MiB/s)  peer %7.3f s  ratio %5.2f (%4.2f-%4.2f)  goal 0.90 %s%s\n",
              what.c_str(), mib, median(us), mib / median(us), median(them), r, ratios.front(), ratios.back(),
              r >= 0.9 ? "reached" : "MISSED", ok ? "" : "  FAILED");
  std::fflush(stdout);
}

int create(const std::string& target, const std::string& src, const std::string& method, int level) {
  core::CreateOptions co;
  co.Options.Level = level;
  co.Options.Method = method;
  std::vector<std::string> sources{src};
  return core::Create(target, sources, co) ? 1 : 0;
}

int extract(const std::string& archive, const std::string& dest) {
  fs::remove_all(dest);
  auto o = core::Open(archive);
  if (!o) return 1;
  core::ExtractOptions xo;
  xo.Overwrite = true;
  core::ExtractResult r = core::Extract(*o, dest, xo);
  core::Error c = o->Close();
  return r.Err || c ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 64, lzipMib = 8;
  int reps = 5;
  std::string rows = "base64,lzma,lzip,lha", keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoll(argv[i + 1]);
    if (a == "--lzip-mib") lzipMib = std::stoll(argv[i + 1]);
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--rows") rows = argv[i + 1];
    if (a == "--keep") keep = argv[i + 1];
    if (a == "--profile") profileOnly = std::string(argv[i + 1]) == "1";
  }
  auto want = [&](const char* r) { return rows.find(r) != std::string::npos; };
  const auto folder = bench::WorkFolder::make(keep, "morwend-smallpaths-bench-*");
  if (!folder) return 1;
  const std::string& work = folder->path();
  codecs::registerAll();
  formats::registerAll();

  const std::string data = work + "/sample.bin";
  const size_t bytes = static_cast<size_t>(mib) << 20;
  if (!fs::exists(data) || fs::file_size(data) != bytes) {
    std::vector<uint8_t> b;
    gatherBytes("/usr/include", bytes / 4, b);
    gatherBytes("/usr/share/doc", bytes / 2, b);
    gatherBytes("/usr/lib/x86_64-linux-gnu", bytes, b);
    b.resize(bytes, 0);
    if (!writeBytes(data, b)) return 1;
  }
  const double m = static_cast<double>(mib);
  std::printf("sample: %lld MiB (text, then shared libraries; MiB/s count plain bytes), %d pairs a row, in %s\n", static_cast<long long>(mib),
              reps, work.c_str());
  const std::string out = work + "/out";

  if (want("base64")) {
    const std::string ref = work + "/sample.b64";
    sh("base64 " + data + " > " + ref);
    row(
        "base64 encode", m, reps, [&] { return create(out + ".b64", data, "", -1); },
        "base64 " + data + " > " + out + ".peer", [&] { return sameFile(out + ".b64", ref); });
    row(
        "base64 decode", m, reps, [&] { return extract(ref, out + ".d"); },
        "base64 -d " + ref + " > " + out + ".peer", [&] { return sameFile(out + ".d/sample", data); });
  }
  if (want("lzma")) {
    for (const char* kind : {"xz", "lzma"}) {
      const std::string packed = work + "/sample." + kind;
      if (!fs::exists(packed)) sh("xz -6 -T1 --format=" + std::string(kind) + " -c " + data + " > " + packed);
      row(
          std::string(kind) + " decode", m, reps, [&] { return extract(packed, out + ".d"); },
          "xz -d -T1 -c " + packed + " > " + out + ".peer", [&] { return sameFile(out + ".d/sample", data); });
    }
  }
  if (want("lzip")) {
    const std::string slice = work + "/slice.bin";
    if (!fs::exists(slice) || fs::file_size(slice) != static_cast<uintmax_t>(lzipMib) << 20)
      sh("head -c " + std::to_string(lzipMib << 20) + " " + data + " > " + slice);
    // Our levels fix the match length at 36 and vary the dictionary only, as lzip -6 does;
    // lzip's other levels also change the match length, so those rows give the peer the
    // same settings by hand (lzip -s DICT -m 36).
    struct Level {
      int level;
      std::string peer;
    };
    for (const Level& l : {Level{6, "-6"}, Level{1, "-s1MiB -m36"}, Level{9, "-s32MiB -m36"}}) {
      row(
          "lzip " + std::to_string(l.level) + " compress (" + l.peer + ")", static_cast<double>(lzipMib), reps,
          [&] { return create(out + ".lz", slice, "", l.level); },
          "lzip " + l.peer + " -c " + slice + " > " + out + ".peer.lz",
          [&] { return sameAfterHeader(out + ".lz", out + ".peer.lz"); });
    }
  }
  if (want("lha")) {
    // jlha names members by the path given, so both run in the work folder.
    row(
        "LHA store (-lh0-)", m, reps, [&] { return create(out + ".lzh", data, "lh0", -1); },
        "cd " + work + " && rm -f peer.lzh && jlha az2q peer.lzh sample.bin",
        [&] { return sh("lha t " + out + ".lzh >/dev/null && lha t " + work + "/peer.lzh >/dev/null") == 0; });
  }
  return 0;
}
