// What the whole-tree benchmarks share: a run in a child process of its own (so its peak
// RSS and processor time are its own), and copying a sample of this machine's files.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace morwend::bench {

struct ChildRun {
  double wall = 0, cpu = 0, rssMiB = 0;  // cpu: user + system
  bool ok = false;                       // exited with 0
};

inline ChildRun runChild(const std::function<int()>& body) {
  ChildRun r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The regular files below root (links left out), in sorted order.
inline std::vector<std::filesystem::path> regularFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Regular files of root in sorted order, copied under dst (keeping their paths from "/")
// while budget lasts, which shrinks by what was copied; skip leaves a file out.
inline void copyFiles(const std::string& root, const std::string& dst, int64_t& budget,
                      const std::function<bool(const std::filesystem::path&)>& skip = nullptr) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& f : regularFiles(root)) {
    if (budget <= 0) return;
    if (skip && skip(f)) continue;
    auto size = static_cast<int64_t>(fs::file_size(f, ec));
    if (ec || size > budget || ::access(f.c_str(), R_OK) != 0) continue;
    fs::path to = fs::path(dst) / fs::relative(f, "/");
    fs::create_directories(to.parent_path());
    fs::copy_file(f, to, ec);
    if (!ec) budget -= size;
  }
}

}  // namespace morwend::bench
