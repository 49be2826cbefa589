// The journaling ZPAQ writer and reader beside zpaq 7.15 on one tree of text, binaries and
// random data: archive sizes at methods 1 to 5, with one worker and with every processor;
// creation scaling at method 1; extraction of a multi-block archive with and without the
// block cache's read-ahead; peak memory. Each run is a process of its own, so its peak RSS
// and processor time (user + system, from wait4) are its own; the machine may be shared, so
// processor time beside wall time shows the parallelism a run reached.
//
//   zpaqarchive_bench [--mib N] [--methods 12345] [--reads 14,34,12,32] [--keep DIR] [--rows-only 1]
//
//   zpaqarchive_bench --peer-rows R [--mib N] [--methods 12345]
//
//   zpaqarchive_bench --only write|read [--mib N] [--methods 12345] --keep DIR
//
// --peer-rows runs only the speed rows against the peer: for each method, R rounds of ours
// writing with one worker, `zpaq a -mN -t1`, ours reading that archive back without
// read-ahead (members read whole and dropped) and `zpaq x -t1` of the peer's archive,
// interleaved in that order; it prints processor seconds (user + system) of each, and the
// ratio of the peer's time to ours per round (median, min-max).
// --only runs one side alone for counting the whole process (perf stat, callgrind): write
// makes c<method>.zpaq in DIR with one worker, read reads it back without read-ahead.
// --mib sets the tree's size (default 96: 40 % text from /usr/include and /usr/share, 40 %
// shared libraries from /usr/lib, 20 % random); --keep leaves the tree and the archives in DIR
// (and reuses a tree found there); --rows-only skips the scaling and extraction runs; --reads
// names the methods of the archives read back (16 MiB and 4 MiB blocks at methods 1 and 3 by
// default, the latter as many blocks as a tree four times this size has at 16 MiB).
// Goals: sizes within 1 % of zpaq's; method 1 at least 5x faster on 8 workers than on one;
// extraction with read-ahead at least 3x faster than without; peak memory with one worker at
// most 1.25x zpaq's with one thread.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "childrun.h"
#include "core/create.h"
#include "core/file.h"
#include "core/tempname.h"
#include "formats/zpaq.h"
#include "platform/process.h"

namespace {

using namespace morwend;
namespace fs = std::filesystem;

struct Run {
  int64_t size = -1;
  double wall = 0, cpu = 0, rssMiB = 0;
  bool ok = false;
};

// Runs body in a child process: its wall and processor time, peak RSS and out's size.
Run measure(const std::string& name, const std::string& out, const std::function<int()>& body) {
  Run r;
  if (!out.empty()) fs::remove(out);
  const auto c = bench::runChild(body);
  r.wall = c.wall;
  r.cpu = c.cpu;
  r.rssMiB = c.rssMiB;
  r.ok = c.ok;
  std::error_code ec;
  if (r.ok && !out.empty()) r.size = static_cast<int64_t>(fs::file_size(out, ec));
  std::printf("%-30s %12lld bytes %8.2f s wall %8.2f s cpu (%4.1fx) %8.1f MiB peak%s\n", name.c_str(),
              static_cast<long long>(r.size), r.wall, r.cpu, r.cpu / std::max(r.wall, 1e-9), r.rssMiB,
              r.ok ? "" : "  FAILED");
  std::fflush(stdout);
  return r;
}

Run shell(const std::string& name, const std::string& out, const std::string& cmd) {
  return measure(name, out, [&] {
    ::execl("/bin/sh", "sh", "-c", (cmd + " >/dev/null 2>&1").c_str(), nullptr);
    return 127;
  });
}

// Our writer over the gathered tree; workers 0 lets the writer choose.
Run write(const std::vector<core::SrcEntry>& items, const std::string& out, const std::string& method, int workers,
          const std::string& name) {
  return measure(name, out, [&] {
    auto f = core::File::create(out);
    if (!f) return 1;
    core::Options o;
    o.Method = method;
    formats::zpaqHooks h;
    h.workers = workers;
    auto err = formats::writeZpaqWith(**f, items, o, h);
    auto cerr = (*f)->close();
    return err || cerr ? 1 : 0;
  });
}

// Our reader: every member read whole and dropped; the bytes read must add up to want.
Run extract(const std::string& arc, int readAhead, int64_t want, const std::string& name) {
  return measure(name, "", [&] {
    auto f = core::File::open(arc);
    if (!f) return 1;
    core::Input in;
    in.Size = static_cast<int64_t>(fs::file_size(arc));
    in.ReaderAt = std::shared_ptr<core::File>(std::move(*f));
    formats::zpaqHooks h;
    h.readAhead = readAhead;
    int64_t total = 0;
    std::vector<uint8_t> buf(1 << 20);
    auto err = formats::readZpaqWith(
        in,
        [&](const core::Entry& e) -> core::Error {
          if (!e.Open) return {};
          auto r = e.Open();
          if (!r) return r.error();
          for (;;) {
            auto got = (*r)->read(buf);
            total += got.n;
            if (got.err) return core::same(got.err, core::ErrEOF) ? core::Error() : got.err;
          }
        },
        h);
    return err || total != want ? 1 : 0;
  });
}

// Compressed files are left out of the sample, so that "text" stays text.
void gather(const std::string& root, const std::string& dst, int64_t budget) {
  bench::copyFiles(root, dst, budget, [](const fs::path& f) {
    const auto ext = f.extension().string();
    return ext == ".gz" || ext == ".xz" || ext == ".bz2" || ext == ".zst" || ext == ".png";
  });
}

void random(const std::string& dir, int64_t bytes) {
  fs::create_directories(dir);
  std::mt19937_64 rng(47);
  const int64_t part = 4 << 20;
  for (int i = 0; bytes > 0; i++, bytes -= part) {
    std::vector<uint64_t> d(static_cast<size_t>(std::min(bytes, part) / 8));
    for (auto& v : d) v = rng();
    FILE* f = std::fopen((dir + "/r" + std::to_string(i) + ".dat").c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(d.data(), 8, d.size(), f);
    std::fclose(f);
  }
}

// The ratio of the peer's processor time to ours: median and range over the rounds.
std::string ratios(std::vector<double> r) {
  std::sort(r.begin(), r.end());
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2fx)", r[r.size() / 2], r.front(), r.back());
  return buf;
}

int speedRows(const std::vector<core::SrcEntry>& items, int64_t input, const std::string& methods, int rounds,
              const std::string& work) {
  bool failed = false;
  std::string table = "| method | ours write | zpaq a -t1 | write ratio | ours read | zpaq x -t1 | read ratio |\n|---|---|---|---|---|---|---|\n";
  for (char m : methods) {
    const std::string ms(1, m);
    std::vector<double> ow, pw, orr, pr, wr, rr;
    for (int k = 0; k < rounds; k++) {
      const auto o = write(items, work + "/r" + ms + ".zpaq", ms, 1, "ours write m" + ms);
      const auto p = shell("zpaq a m" + ms + " -t1", work + "/q" + ms + ".zpaq",
                           "zpaq a q" + ms + ".zpaq tree -m" + ms + " -t1");
      const auto orun = extract(work + "/r" + ms + ".zpaq", 0, input, "ours read m" + ms);
      const auto prun = shell("zpaq x m" + ms + " -t1", "", "zpaq x q" + ms + ".zpaq -to qx -t1 -force");
      fs::remove_all(work + "/qx");
      failed |= !o.ok || !p.ok || !orun.ok || !prun.ok;
      ow.push_back(o.cpu), pw.push_back(p.cpu), orr.push_back(orun.cpu), pr.push_back(prun.cpu);
      wr.push_back(p.cpu / o.cpu), rr.push_back(prun.cpu / orun.cpu);
    }
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    char row[256];
    std::snprintf(row, sizeof row, "| %c | %.2f s | %.2f s | %s | %.2f s | %.2f s | %s |\n", m, med(ow), med(pw),
                  ratios(wr).c_str(), med(orr), med(pr), ratios(rr).c_str());
    table += row;
  }
  std::printf("\n%s", table.c_str());
  return failed ? 1 : 0;
}

void goal(const std::string& what, bool met) { std::printf("goal: %-62s %s\n", what.c_str(), met ? "met" : "MISSED"); }

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 96;
  std::string methods = "12345", keep;
  bool rowsOnly = false;
  int peerRows = 0;
  std::string only;
  std::vector<std::string> readMethods = {"14", "34", "12", "32"};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mib") mib = std::stoll(argv[i + 1]);
    if (a == "--methods") methods = argv[i + 1];
    if (a == "--keep") keep = argv[i + 1];
    if (a == "--rows-only") rowsOnly = std::string(argv[i + 1]) == "1";
    if (a == "--peer-rows") peerRows = std::stoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
    if (a == "--reads") {
      readMethods.clear();
      std::string list = argv[i + 1];
      for (size_t p = 0; p <= list.size();) {
        size_t q = std::min(list.find(',', p), list.size());
        if (q > p) readMethods.push_back(list.substr(p, q - p));
        p = q + 1;
      }
    }
  }
  const auto folder = bench::WorkFolder::make(keep, "morwend-zpaqarchive-bench-*");
  if (!folder) return 1;
  const std::string& work = folder->path();

  const std::string tree = work + "/tree";
  if (!fs::exists(tree)) {
    const int64_t all = mib << 20;
    gather("/usr/include", tree + "/text", all * 24 / 100);
    gather("/usr/share/perl", tree + "/text", all * 8 / 100);
    gather("/usr/share/cmake-3.25", tree + "/text", all * 8 / 100);
    gather("/usr/lib/x86_64-linux-gnu", tree + "/bin", all * 40 / 100);
    random(tree + "/random", all * 20 / 100);
  }
  ::chdir(work.c_str());
  auto items = core::Gather(std::vector<std::string>{"tree"});
  if (!items) return 1;
  int64_t input = 0, files = 0;
  for (const auto& e : *items) {
    if (e.Type == core::EntryType::File) input += e.Size, files++;
  }
  const int cpus = platform::usableProcessors();
  std::printf("tree: %lld files, %lld bytes; %d processors\n", static_cast<long long>(files),
              static_cast<long long>(input), cpus);

  if (only == "write" || only == "read") {
    bool failed = false;
    for (char m : methods) {
      const std::string ms(1, m), arc = work + "/c" + ms + ".zpaq";
      const auto r = only == "write" ? write(*items, arc, ms, 1, "ours write m" + ms) : extract(arc, 0, input, "ours read m" + ms);
      failed |= !r.ok;
    }
    return failed ? 1 : 0;
  }
  if (peerRows > 0) return speedRows(*items, input, methods, peerRows, work);

  struct Row {
    Run ours1, oursN, peer1, peerN;
  };
  std::map<char, Row> rows;
  bool failed = false;
  for (char m : methods) {
    const std::string ms(1, m), tag = "m" + ms;
    Row& r = rows[m];
    r.ours1 = write(*items, work + "/o" + ms + "-1.zpaq", ms, 1, "ours " + tag + " 1 worker");
    r.oursN = write(*items, work + "/o" + ms + ".zpaq", ms, 0, "ours " + tag + " all workers");
    r.peer1 = shell("zpaq a " + tag + " -t1", work + "/p" + ms + "-1.zpaq",
                    "zpaq a p" + ms + "-1.zpaq tree -m" + ms + " -t1");
    r.peerN = shell("zpaq a " + tag + " -t" + std::to_string(cpus), work + "/p" + ms + ".zpaq",
                    "zpaq a p" + ms + ".zpaq tree -m" + ms + " -t" + std::to_string(cpus));
    failed |= !r.ours1.ok || !r.oursN.ok || !r.peer1.ok || !r.peerN.ok;
    if (r.ours1.size != r.oursN.size) std::printf("ours %s: the worker count changed the size\n", tag.c_str());
  }
  // Method 1 on 1 and 8 workers: at its own 16 MiB blocks, and at 4 MiB blocks, which give
  // this tree as many blocks as a tree four times its size would have at 16 MiB.
  std::map<std::string, std::pair<Run, Run>> scaling;
  if (!rowsOnly && methods.find('1') != std::string::npos) {
    scaling["1"] = {rows['1'].ours1, write(*items, work + "/s1-8.zpaq", "1", 8, "ours m1 8 workers")};
    scaling["12"] = {write(*items, work + "/s12-1.zpaq", "12", 1, "ours 12 1 worker"),
                     write(*items, work + "/s12-8.zpaq", "12", 8, "ours 12 8 workers")};
  }
  std::map<std::string, std::pair<Run, Run>> reads;
  for (const std::string& m : readMethods) {
    if (rowsOnly) break;
    const std::string arc = work + "/x" + m + ".zpaq";
    if (!write(*items, arc, m, 0, "ours " + m + " for extraction").ok) continue;
    auto single = extract(arc, 0, input, "read " + m + " no read-ahead");
    auto ahead = extract(arc, -1, input, "read " + m + " read-ahead");
    shell("zpaq x " + m + " -t1", "", "zpaq x x" + m + ".zpaq -to px1 -t1 -force");
    shell("zpaq x " + m + " -t" + std::to_string(cpus), "",
          "zpaq x x" + m + ".zpaq -to px -t" + std::to_string(cpus) + " -force");
    fs::remove_all(work + "/px1");
    fs::remove_all(work + "/px");
    reads[m] = {single, ahead};
    failed |= !single.ok || !ahead.ok;
  }

  std::printf(
      "\n| method | ours | zpaq | size ratio | ours 1 / all workers (s) | zpaq -t1 / -t%d (s) | peak MiB "
      "ours 1 worker / zpaq -t1 | peak MiB ours all / zpaq -t%d |\n|---|---|---|---|---|---|---|---|\n",
      cpus, cpus);
  for (auto& [m, r] : rows) {
    std::printf("| %c | %lld | %lld | %.4f | %.1f / %.1f | %.1f / %.1f | %.0f / %.0f (%.2fx) | %.0f / %.0f |\n", m,
                static_cast<long long>(r.oursN.size), static_cast<long long>(r.peerN.size),
                double(r.oursN.size) / double(r.peerN.size), r.ours1.wall, r.oursN.wall, r.peer1.wall, r.peerN.wall,
                r.ours1.rssMiB, r.peer1.rssMiB, r.ours1.rssMiB / r.peer1.rssMiB, r.oursN.rssMiB, r.peerN.rssMiB);
  }
  std::printf("\n");
  for (auto& [m, r] : rows) {
    goal(std::string("m") + m + " size within 1% of zpaq",
         std::abs(double(r.oursN.size) / double(r.peerN.size) - 1) <= 0.01);
    goal(std::string("m") + m + " peak memory, 1 worker, at most 1.25x zpaq -t1",
         r.ours1.rssMiB <= 1.25 * r.peer1.rssMiB);
  }
  for (auto& [m, sc] : scaling) {
    const auto& [one, eight] = sc;
    std::printf("%s scaling: wall %.2fx, processor time %.1f s on 1 worker, %.1f s on 8 (parallelism %.1fx)\n",
                m.c_str(), one.wall / eight.wall, one.cpu, eight.cpu, eight.cpu / eight.wall);
    goal(m + " creation at least 5x faster on 8 workers", one.wall >= 5 * eight.wall);
  }
  for (auto& [m, rr] : reads) {
    std::printf("read %s: %.2fx faster with read-ahead (parallelism %.1fx)\n", m.c_str(),
                rr.first.wall / rr.second.wall, rr.second.cpu / rr.second.wall);
    goal("read " + m + " with read-ahead at least 3x faster", rr.first.wall >= 3 * rr.second.wall);
  }
  return failed ? 1 : 0;
}
