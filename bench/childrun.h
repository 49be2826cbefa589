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
#include <memory>
#include <string>
#include <vector>

#include "core/tempname.h"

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

// A benchmark's working folder: the one given (--keep; made when missing and left in place),
// or else a fresh folder in the temporary folder, removed with this object. Null when the
// fresh folder can't be made.
class WorkFolder {
 public:
  static std::unique_ptr<WorkFolder> make(const std::string& keep, const std::string& pattern) {
    if (!keep.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(keep, ec);
      return std::unique_ptr<WorkFolder>(new WorkFolder(keep, false));
    }
    auto scratch = core::createTempDir(core::tempDir(), pattern);
    if (!scratch) return nullptr;
    return std::unique_ptr<WorkFolder>(new WorkFolder(*scratch, true));
  }
  ~WorkFolder() {
    std::error_code ec;
    if (scratch_) std::filesystem::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  WorkFolder(std::string path, bool scratch) : path_(std::move(path)), scratch_(scratch) {}
  std::string path_;
  bool scratch_;
};

}  // namespace morwend::bench
