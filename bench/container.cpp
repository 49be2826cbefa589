// The container on a whole tree: levels 1, 5 and 9 beside zstd -3 -T0, xz -9 -T0 and zpaq
// -m5, each run in a process of its own so its peak RSS is its own; then a second identical
// copy of the tree, and level 5 on every processor against one (taskset -c 0).
// Goals: level 9 smaller than zpaq -m5; level 1 within 1.2x zstd -3's time at no larger
// size; the second copy adds under 1%; level 5 at least 5x faster on 8 processors.
//
//   container_bench --corpus DIR   the tree of bench/corpus.sh
//   container_bench --smoke        64 MiB of this machine's headers, documents and libraries,
//                                  levels 1 and 5 only (the CI pass)
//   container_bench --pipeline --corpus DIR [--cpus 4-7] [--reps N]
//                                  level 1 the way the program runs it (gathering the tree and
//                                  creating through the create call; opening and extracting
//                                  through the extract call) on the given processors and on the
//                                  first of them alone, interleaved with tar -c | zstd -3 -T<n>
//                                  and zstd -d | tar -x pinned to the same processors; with
//                                  --only create (or extract) one run in this process, to profile.
#include <openssl/sha.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "childrun.h"
#include "core/create.h"
#include "core/extract.h"
#include "core/file.h"
#include "core/open.h"
#include "core/tempname.h"
#include "mwarchive/format.h"

namespace {

using namespace morwend;
namespace fs = std::filesystem;

struct Run {
  std::string name;
  int64_t size = -1;
  double secs = 0;
  double rssMiB = 0;
  bool ok = false;
};

// Runs body in a child process; its time, peak RSS and the size of out.
Run measure(const std::string& name, const std::string& out, const std::function<int()>& body) {
  Run r;
  r.name = name;
  fs::remove(out);
  auto c = bench::runChild(body);
  r.secs = c.wall;
  r.rssMiB = c.rssMiB;
  r.ok = c.ok;
  std::error_code ec;
  if (r.ok) r.size = static_cast<int64_t>(fs::file_size(out, ec));
  std::printf("%-22s %14lld bytes %8.2f s %9.1f MiB peak%s\n", name.c_str(), static_cast<long long>(r.size), r.secs,
              r.rssMiB, r.ok ? "" : "  FAILED");
  std::fflush(stdout);
  return r;
}

Run ours(const std::vector<std::string>& sources, const std::string& out, int64_t level, bool oneCpu,
         const std::string& name) {
  return measure(name, out, [&] {
    if (oneCpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(0, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) return 2;
    }
    mwarchive::registerAll();
    core::CreateOptions co;
    co.Options.Level = level;
    return core::Create(out, sources, co) ? 1 : 0;
  });
}

Run shell(const std::string& name, const std::string& out, const std::string& cmd) {
  return measure(name, out, [&] { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr) < 0 ? 127 : 0; });
}

// Processors "a-b" or "a,b,c" (or a mix).
std::vector<int> cpuList(const std::string& text) {
  std::vector<int> cpus;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    size_t dash = part.find('-');
    int lo = std::stoi(part.substr(0, dash));
    int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; c++) cpus.push_back(c);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return cpus;
}

bool pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// What the processors give together: one child working on the first processor, then one such
// child on each processor at once, for work that hashes (bound by the processor) and work
// that copies (bound by memory). The same work taking longer when all run is the machine's
// own limit on any speed-up from more processors (shared cores or memory beneath the virtual
// processors); the 4-against-1 row can't pass it.
struct Ceiling {
  double hash = 0, copy = 0;
};
Ceiling machineCeiling(const std::vector<int>& cpus) {
  auto hash = [] {
    std::vector<uint8_t> buf(32 << 20, 7);
    uint8_t d[SHA256_DIGEST_LENGTH];
    for (int i = 0; i < 8; i++) SHA256(buf.data(), buf.size(), d);
    return d[0] == 0x55 ? 3 : 0;  // keeps the hashing
  };
  auto copy = [] {
    std::vector<uint8_t> a(64 << 20, 7), b(64 << 20);
    for (int i = 0; i < 16; i++) std::memcpy(i % 2 ? a.data() : b.data(), i % 2 ? b.data() : a.data(), a.size());
    return a[12345] == 7 ? 0 : 3;
  };
  auto wave = [&](const std::vector<int>& on, int (*work)()) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<pid_t> kids;
    for (int c : on) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(pin({c}) ? work() : 2);
      kids.push_back(pid);
    }
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto ratio = [&](int (*work)()) {
    std::vector<double> one, all;
    for (int r = 0; r < 3; r++) {
      one.push_back(wave({cpus.front()}, work));
      all.push_back(wave(cpus, work));
    }
    std::sort(one.begin(), one.end());
    std::sort(all.begin(), all.end());
    return static_cast<double>(cpus.size()) * one[1] / all[1];
  };
  return {ratio(+hash), ratio(+copy)};
}

// The rows of the level-1 pipeline: each run a child process pinned to its processors, every
// kind once per round so that the machine's load falls on all of them alike.
int pipeline(const std::string& corpus, const std::string& work, const std::vector<int>& cpus, int reps, int64_t input,
             const std::string& only) {
  const std::vector<int> one = {cpus.front()};
  const std::string n = std::to_string(cpus.size());
  const std::string ours = work + "/p.morwend", zst = work + "/p.tar.zst", out = work + "/x";
  // Wall time; the processor time (user and system, of every process of the run) goes to cpu.
  // A create writes a new file: the last run's archive is removed before, as the extracted
  // tree is, so that freeing its 233 MB of page cache (which replacing it costs) is not timed.
  auto timed = [&](const std::vector<int>& on, const std::function<int()>& body, std::vector<double>& cpu,
                   const std::string& fresh = {}) {
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    if (!fresh.empty()) fs::remove(fresh, ec);
    // The previous run's writes are flushed first, so that their write-back does not fall
    // into this run's time.
    ::sync();
    auto c = bench::runChild([&] { return pin(on) ? body() : 2; });
    cpu.push_back(c.cpu);
    return c.ok ? c.wall : -1.0;
  };
  auto create = [&] {
    mwarchive::registerAll();
    core::CreateOptions co;
    co.Options.Level = 1;
    return core::Create(ours, std::vector<std::string>{corpus + "/"}, co) ? 1 : 0;
  };
  auto extract = [&] {
    mwarchive::registerAll();
    auto opened = core::Open(ours);
    if (!opened) return 1;
    core::ExtractOptions eo;
    eo.Overwrite = true;
    auto r = core::Extract(*opened, out, eo);
    return r.Err || opened->Close() ? 1 : 0;
  };
  auto sh = [](const std::string& cmd) {
    return [cmd] { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr) < 0 ? 127 : 0; };
  };
  if (only == "create") {  // one run in this process, for a profiler
    auto t0 = std::chrono::steady_clock::now();
    int r = create();
    std::fprintf(stderr, "create %.3f s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return r;
  }
  if (only == "extract") return fs::create_directories(out), create() || extract();
  const auto zstdCreate = sh("tar -cf - -C '" + corpus + "' . | zstd -3 -T" + n + " -q -f -o '" + zst + "'");
  const auto zstdExtract = sh("zstd -d -q -c '" + zst + "' | tar -xf - -C '" + out + "'");

  struct Row {
    const char* name;
    std::vector<double> secs, cpu;
  };
  Row oc{"morwend 1 create, n cpus", {}, {}}, o1{"morwend 1 create, 1 cpu", {}, {}}, zc{"tar | zstd -3 -Tn", {}, {}};
  Row ox{"morwend 1 extract, n cpus", {}, {}}, zx{"zstd -d | tar -x", {}, {}};
  std::vector<double> vsPeer, scaling, vsPeerX;
  bool failed = false;
  const Ceiling ceiling = machineCeiling(cpus);
  std::printf("machine: %zu processors hash %.2fx and copy %.2fx as much as one (the ceiling of n against 1)\n",
              cpus.size(), ceiling.hash, ceiling.copy);
  for (int r = 0; r < reps; r++) {
    double a = timed(cpus, create, oc.cpu, ours), b = timed(one, create, o1.cpu, ours),
           c = timed(cpus, zstdCreate, zc.cpu, zst);
    double d = timed(cpus, extract, ox.cpu), e = timed(cpus, zstdExtract, zx.cpu);
    failed |= a < 0 || b < 0 || c < 0 || d < 0 || e < 0;
    oc.secs.push_back(a), o1.secs.push_back(b), zc.secs.push_back(c), ox.secs.push_back(d), zx.secs.push_back(e);
    vsPeer.push_back(c / a), scaling.push_back(b / a), vsPeerX.push_back(e / d);
    std::printf("round %d: create %.3f s, 1 cpu %.3f s, peer %.3f s; extract %.3f s, peer %.3f s\n", r + 1, a, b, c, d,
                e);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::printf("sizes: morwend %lld, tar.zst %lld bytes, of %lld\n", static_cast<long long>(fs::file_size(ours, ec)),
              static_cast<long long>(fs::file_size(zst, ec)), static_cast<long long>(input));
  for (const Row* row : {&oc, &o1, &zc, &ox, &zx}) {
    auto [lo, hi] = std::minmax_element(row->secs.begin(), row->secs.end());
    std::printf("%-28s median %.3f s (%.3f to %.3f), processor time %.3f s\n", row->name, median(row->secs), *lo, *hi,
                median(row->cpu));
  }
  auto ratio = [](const char* what, const std::vector<double>& v, double want) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::printf("%-44s %.2fx (rounds %.2f to %.2f), goal %.1fx: %s\n", what, median(v), *lo, *hi, want,
                median(v) >= want ? "reached" : "MISSED");
  };
  ratio("create speed against tar | zstd -3 -Tn", vsPeer, 1.0);
  ratio("create speed on n cpus against 1 cpu", scaling, 2.5);
  ratio("extract speed against zstd -d | tar -x", vsPeerX, 1.0);
  return failed ? 1 : 0;
}

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

void goal(const char* what, bool met) { std::printf("goal: %-58s %s\n", what, met ? "met" : "MISSED"); }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus;
  bool smoke = false, rows = false;
  std::string cpus = "4-7", only;
  int reps = 5;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--smoke")
      smoke = true;
    else if (a == "--pipeline")
      rows = true;
    else if (a == "--only" && i + 1 < argc)
      only = argv[++i];
    else if (a == "--cpus" && i + 1 < argc)
      cpus = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--corpus" && i + 1 < argc)
      corpus = argv[++i];
  }
  const auto folder = bench::WorkFolder::make("", "morwend-container-bench-*");
  if (!folder) return 1;
  const std::string& work = folder->path();

  if (corpus.empty()) {
    if (!smoke) {
      // scripts/bench runs every benchmark without arguments: this one needs its corpus.
      std::fprintf(stderr,
                   "container_bench --corpus DIR | --smoke [--pipeline] [--cpus LIST] [--reps N] [--only LIST]: "
                   "no corpus given, nothing run (bench/container.sh makes it and runs this)\n");
      return 0;
    }
    corpus = work + "/tree";
    int64_t budget = int64_t(64) << 20;
    for (const char* root : {"/usr/include", "/usr/share/doc", "/usr/lib/x86_64-linux-gnu"}) {
      int64_t part = std::min<int64_t>(budget, int64_t(24) << 20);
      int64_t left = part;
      bench::copyFiles(root, corpus, left);
      budget -= part - left;
    }
  }
  int64_t input = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(corpus, ec))
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) input += static_cast<int64_t>(e.file_size(ec));
  std::printf("tree %s: %lld bytes\n", corpus.c_str(), static_cast<long long>(input));
  if (rows) return pipeline(corpus, work, cpuList(cpus), reps, input, only);

  const std::vector<std::string> tree = {corpus + "/"};
  bool failed = false;
  auto note = [&](const Run& r) {
    failed |= !r.ok;
    return r;
  };
  Run l1 = note(ours(tree, work + "/l1.morwend", 1, false, "morwend level 1"));
  Run l5 = note(ours(tree, work + "/l5.morwend", 5, false, "morwend level 5"));
  if (smoke) return failed ? 1 : 0;

  Run l9 = note(ours(tree, work + "/l9.morwend", 9, false, "morwend level 9"));
  const std::string tarOf = "tar -cf - -C '" + corpus + "' . | ";
  Run zstd, xz, zpaq;
  if (have("zstd")) zstd = shell("zstd -3 -T0", work + "/t.zst", tarOf + "zstd -3 -T0 -q -o '" + work + "/t.zst'");
  if (have("xz")) xz = shell("xz -9 -T0", work + "/t.xz", tarOf + "xz -9 -T0 > '" + work + "/t.xz'");
  if (have("zpaq"))
    zpaq = shell("zpaq a -m5 -t8", work + "/t.zpaq",
                 "cd '" + corpus + "' && zpaq a '" + work + "/t.zpaq' . -m5 -t8 >/dev/null 2>&1");

  // The same tree twice in one archive.
  fs::copy(corpus, work + "/twice/a", fs::copy_options::recursive, ec);
  fs::copy(corpus, work + "/twice/b", fs::copy_options::recursive, ec);
  Run twice = note(ours({work + "/twice/"}, work + "/twice.morwend", 1, false, "morwend level 1, twice"));
  Run one = note(ours(tree, work + "/l5one.morwend", 5, true, "morwend level 5, 1 cpu"));
  std::printf("xz -9 size beside level 5: %lld vs %lld\n", static_cast<long long>(xz.size),
              static_cast<long long>(l5.size));

  if (zpaq.ok) goal("level 9 smaller than zpaq -m5", l9.size < zpaq.size);
  if (zstd.ok)
    goal("level 1 within 1.2x zstd -3's time, no larger", l1.secs <= 1.2 * zstd.secs && l1.size <= zstd.size);
  goal("a second identical copy adds under 1%", twice.size < l1.size + l1.size / 100);
  goal("level 5 on every cpu at least 5x its one-cpu speed", one.secs >= 5 * l5.secs);
  return failed ? 1 : 0;
}
