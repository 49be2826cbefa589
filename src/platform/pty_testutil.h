// Tests only: a program run on a pseudo-terminal of its own and driven as a person at the
// terminal would drive it: wait for a text to appear, type a line.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace morwend::platform::testing {

class PtyRun {
 public:
  // Runs argv[0] (a path) in dir with env added to the environment, without a display
  // unless env names one, so that the dialogs can only take the terminal.
  PtyRun(const std::vector<std::string>& argv, const std::string& dir,
         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads until text shows after what the last expect consumed, and consumes it; false
  // when the program's output ends first or the limit (a guard against a hang, not a
  // timing) passes.
  bool expect(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t at = seen_.find(text, pos_);
      if (at != std::string::npos) {
        last_ = seen_.substr(pos_, at + text.size() - pos_);
        pos_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline || !readSome(deadline)) return false;
    }
  }
  // What the last successful expect consumed, its text included.
  const std::string& consumed() const { return last_; }
  // Everything the program wrote so far, line ends as "\n".
  const std::string& seen() const { return seen_; }
  // Everything after what the last expect consumed.
  std::string rest() const { return seen_.substr(pos_); }

  void type(const std::string& s) {
    size_t at = 0;
    while (at < s.size()) {
      ssize_t n = ::write(master_, s.data() + at, s.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Closes the terminal, as closing its window does: the program gets SIGHUP.
  void hangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  // Reads the rest of the output and gives the exit status (128 + the signal when killed).
  int wait() {
    if (status_ >= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (master_ >= 0 && readSome(deadline)) {
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO once the program has closed the terminal
      for (ssize_t i = 0; i < n; i++)
        if (buf[i] != '\r') seen_ += buf[i];
      return true;
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -1;
  std::string seen_, last_;
  size_t pos_ = 0;
};

}  // namespace morwend::platform::testing
