// The memory an idle program keeps after rounds of concurrent jobs on its own format:
// `morwend-gui --serve` runs as the user would run it, and each round starts 50 jobs at
// once over the loopback, as the page starts them (creating ".morwend" archives, testing
// and extracting one), waits for all of them, lets the program settle and reads its
// resident size from /proc. A report of its own, not timings; run it from an optimised
// build:
//   build/bench/bench/jobmemory_bench [rounds] [jobs]
// The program is found beside the benchmark's build (cmd/morwend-gui/morwend-gui) or in
// MORWEND_GUI_BIN.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testutil.h"
#include "gui/apiclient_testutil.h"
#include "gui/serve_testutil.h"

namespace {

namespace fs = std::filesystem;
using morwend::core::testing::TempDir;
using morwend::gui::testing::ApiClient;
using nlohmann::ordered_json;

std::string guiBinary() {
  if (const char* env = std::getenv("MORWEND_GUI_BIN")) return env;
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "cmd/morwend-gui/morwend-gui").string();
}

// The process's resident size in MiB, from /proc.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// The process's minor and major page faults so far, from /proc: each fresh page the
// allocator hands out is one, so they count the memory the jobs take anew from the kernel.
long faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt, majflt.
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 7; i++) fields >> skip;
  long minor = 0, childMinor = 0, major = 0;
  fields >> minor >> childMinor >> major;
  return fields ? minor + major : -1;
}

// About 6 MB of what people pack: words, a repetitive table and incompressible bytes.
void makeTree(const std::string& dir) {
  fs::create_directories(dir + "/docs");
  fs::create_directories(dir + "/data");
  static const char* words[] = {"archive", "block",  "member", "folder", "record", "stream", "index",
                                "version", "window", "engine", "reader", "writer", "buffer", "entry"};
  uint64_t x = 88172645463325252ull;
  for (int f = 0; f < 8; f++) {
    std::string text;
    while (text.size() < 400'000) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      text += words[x % 14];
      text += (x >> 8) % 11 == 0 ? ".\n" : " ";
    }
    morwend::core::testing::put(dir + "/docs/part" + std::to_string(f) + ".txt", text);
  }
  std::string table;
  for (int i = 0; table.size() < 1'500'000; i++)
    table += std::to_string(i) + "," + std::to_string(i * 37 % 1000) + ",ok\n";
  morwend::core::testing::put(dir + "/data/table.csv", table);
  auto noise = morwend::core::testing::noise(1'200'000, 5);
  morwend::core::testing::put(dir + "/data/noise.bin", std::string(noise.begin(), noise.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 50;
  TempDir home, tmp, work;
  makeTree(work / "src");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}, {"TMPDIR", tmp.path()}};
  auto served = morwend::gui::testing::startServe(guiBinary(), {}, env);
  if (served.token.empty()) {
    std::fprintf(stderr, "morwend-gui did not start: %s\n", guiBinary().c_str());
    if (served.pid > 0) {
      ::kill(served.pid, SIGKILL);
      ::waitpid(served.pid, nullptr, 0);
    }
    return 1;
  }
  ApiClient c{served.addr, served.token};
  auto start = [&](const std::string& route, const ordered_json& body) {
    auto r = c.post(route, body);
    return r.status == 200 ? r.json["job"].get<std::string>() : std::string();
  };
  // The archive every round tests and extracts.
  const std::string base = work / "base.morwend";
  std::string id = start("/api/create", {{"inputs", {work / "src"}}, {"output", base}});
  if (id.empty() || c.waitJob(id, std::chrono::seconds(600))["state"] != "done") {
    std::fprintf(stderr, "the first archive could not be made\n");
    c.post("/api/quit", ordered_json::object());
    ::waitpid(served.pid, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("jobs per round: %d (create, test and extract of .morwend in turn)\n", jobs);
  std::printf("idle after start-up and one create: %.0f MiB, %ld page faults\n", residentMiB(served.pid),
              faults(served.pid));
  int failed = 0;
  for (int round = 1; round <= rounds; round++) {
    const std::string out = work / ("round" + std::to_string(round));
    const long faultsBefore = faults(served.pid);
    fs::create_directories(out);
    std::vector<std::string> ids;
    for (int j = 0; j < jobs; j++) {
      const std::string n = std::to_string(j);
      switch (j % 3) {
        case 0:
          ids.push_back(start("/api/create", {{"inputs", {work / "src"}}, {"output", out + "/a" + n + ".morwend"}}));
          break;
        case 1: ids.push_back(start("/api/test", {{"archive", base}})); break;
        default: ids.push_back(start("/api/extract", {{"archive", base}, {"dest", out + "/x" + n}})); break;
      }
    }
    double peak = 0;
    for (const auto& i : ids) {
      peak = std::max(peak, residentMiB(served.pid));
      if (i.empty() || c.waitJob(i, std::chrono::seconds(1800))["state"] != "done") failed++;
    }
    // The last job's task hands memory back after the job shows as ended.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("round %d: idle %.0f MiB (seen while running: %.0f MiB), %ld page faults\n", round,
                residentMiB(served.pid), peak, faults(served.pid) - faultsBefore);
    std::fflush(stdout);
    fs::remove_all(out);
  }
  c.post("/api/quit", ordered_json::object());
  ::waitpid(served.pid, nullptr, 0);
  if (failed) std::printf("%d jobs did not end done\n", failed);
  return failed ? 1 : 0;
}
