// The container on a whole tree: levels 1, 5 and 9 beside zstd -3 -T0, xz -9 -T0 and zpaq
// -m5, each run in a process of its own so its peak RSS is its own; then a second identical
// copy of the tree, and level 5 on every processor against one (taskset -c 0).
// Goals: level 9 smaller than zpaq -m5; level 1 within 1.2x zstd -3's time at no larger
// size; the second copy adds under 1%; level 5 at least 5x faster on 8 processors.
//
//   container_bench --corpus DIR   the tree of bench/corpus.sh
//   container_bench --smoke        64 MiB of this machine's headers, documents and libraries,
//                                  levels 1 and 5 only (the CI pass)
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "childrun.h"
#include "core/create.h"
#include "core/file.h"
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

bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

void goal(const char* what, bool met) { std::printf("goal: %-58s %s\n", what, met ? "met" : "MISSED"); }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus;
  bool smoke = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--smoke")
      smoke = true;
    else if (a == "--corpus" && i + 1 < argc)
      corpus = argv[++i];
  }
  auto scratch = core::createTempDir(core::tempDir(), "morwend-container-bench-*");
  if (!scratch) return 1;
  const std::string work = *scratch;
  struct Cleanup {
    std::string p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};

  if (corpus.empty()) {
    if (!smoke) {
      std::fprintf(stderr, "usage: container_bench --corpus DIR | --smoke\n");
      return 2;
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
