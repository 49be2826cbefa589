// Test helper: a child process with mounts of its own, where a test may mount a volume
// (tmpfs, ramfs) below a temporary folder without touching the machine's.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace morwend::core::testing {

inline bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The child of withOwnMounts ends with this when the machine refuses what it needs.
inline constexpr int kNoMounts = 77;

inline void mountOrGiveUp(const char* type, const std::string& at) {
  if (::mount("none", at.c_str(), type, 0, nullptr) != 0) ::_exit(kNoMounts);
}

// Runs body in a child process with mounts of its own, so that it may mount a volume
// below a temporary folder without touching the machine's; gives body's answer, or
// nothing when this machine allows no such namespace (or not the mount body asks for).
inline std::optional<std::string> withOwnMounts(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    bool own = ::unshare(CLONE_NEWNS) == 0;
    if (!own && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      own = writeProcFile("/proc/self/setgroups", "deny") &&
            writeProcFile("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) &&
            writeProcFile("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
    }
    if (!own || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoMounts);
    std::string out = body();
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) ::_exit(1);
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMounts) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fmt::format("child ended with status {:#x}", status);
  return out;
}

}  // namespace morwend::core::testing
