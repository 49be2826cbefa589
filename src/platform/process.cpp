#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/signals.h"

extern char** environ;

namespace morwend::platform {

namespace {

// Started by fork, so that the child can ask to be ended (SIGTERM) when the thread that
// started it goes, before it runs the program: this process ending, by a signal or
// normally, takes the program with it. Otherwise as spawn below.
core::Result<pid_t> spawnTied(const std::vector<std::string>& argv, int outFd, int inFd, int errFd) {
  std::string prog = argv[0].find('/') == std::string::npos ? findOnPath(argv[0]) : argv[0];
  if (prog.empty()) return core::fail(core::osError("start", argv[0], ENOENT));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child reports a failed exec through this pipe, which the exec itself closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(core::osError("pipe", argv[0]));
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return core::fail(core::osError("start", argv[0], e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // we ended before the request was in place
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    defaultSignalsForChild();
    int in = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0 || ::dup2(in, 0) < 0 || (outFd >= 0 && ::dup2(outFd, 1) < 0) || (errFd >= 0 && ::dup2(errFd, 2) < 0)) {
      int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(prog.c_str(), args.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return core::fail(core::osError("start", argv[0], childErr));
  }
  return pid;
}

core::Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd = -1, int inFd = -1, int errFd = -1,
                          bool endWithUs = false) {
  if (argv.empty()) return core::fail(core::newError("start: no program"));
  if (endWithUs) return spawnTied(argv, outFd, inFd, errFd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child must not inherit our listening socket or anything else by accident;
  // descriptors are opened close-on-exec, and stdin comes from /dev/null so a browser
  // cannot read the terminal.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new process group, so killing the browser takes its helper processes along.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  defaultSignalSet(dfl);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::fail(core::osError("start", argv[0], rc));
  return pid;
}

}  // namespace

core::Result<Process> Process::start(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return core::fail(pid.error());
  return Process(*pid);
}

core::Result<Process> Process::start(const std::vector<std::string>& argv, int inFd, bool endWithUs) {
  auto pid = spawn(argv, -1, inFd, -1, endWithUs);
  if (!pid) return core::fail(pid.error());
  return Process(*pid);
}

Process::~Process() {
  // A child still running when its owner goes away is left to run; reap it in the
  // background so it never stays a zombie.
  if (pid_ > 0 && !status_) {
    pid_t p = pid_;
    std::thread([p] {
      int st;
      while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

int Process::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      st = -1;
      break;
    }
  }
  status_ = st;
  return st;
}

std::optional<int> Process::poll() {
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return status_;
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  // The whole group: browsers start helpers that would otherwise outlive us.
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

core::Result<RunOutput> runOutput(const std::vector<std::string>& argv, bool keepErr, bool endWithUs) {
  const std::string prog = argv.empty() ? "" : argv[0];
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return core::fail(core::osError("pipe", prog));
  if (keepErr && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return core::fail(core::osError("pipe", prog));
  }
  auto pid = spawn(argv, out[1], -1, err[1], endWithUs);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (!pid) {
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    return core::fail(pid.error());
  }
  RunOutput res;
  // Both pipes read as they fill, so a program writing much to one never stalls on it.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&res.Out, &res.Err};
  int live = err[0] >= 0 ? 2 : 1;
  char buf[4096];
  while (live > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        live--;
        continue;
      }
      into[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0) {
    if (errno != EINTR) {
      st = -1;
      break;
    }
  }
  res.Status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

core::Error startDetached(const std::vector<std::string>& argv) {
  auto p = Process::start(argv);
  if (!p) return p.error();
  return {};  // the destructor reaps it in the background
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || !*path || name.empty() || name.find('/') != std::string::npos) return {};
  std::string all = path;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string dir = all.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return {};
}

core::Result<Process> startDefaultHandler(const std::string& target) { return Process::start({"xdg-open", target}); }

core::Error openWithDefault(const std::string& target, std::chrono::milliseconds grace) {
  auto p = startDefaultHandler(target);
  if (!p) return p.error();
  // The opener hands the target over and ends at once, with status 3 when no program
  // is set up for it; one that is still running after the grace period runs a handler
  // in the foreground, which means it found one.
  auto until = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (auto st = p->poll()) {
      if (WIFEXITED(*st) && WEXITSTATUS(*st) == 0) return {};
      if (WIFEXITED(*st) && WEXITSTATUS(*st) == 3) return core::newError("no program is set up to open it");
      if (WIFEXITED(*st))
        return core::newError("the program that opens it failed (xdg-open exit status " +
                              std::to_string(WEXITSTATUS(*st)) + ")");
      return core::newError("the program that opens it stopped unexpectedly");
    }
    if (std::chrono::steady_clock::now() >= until) return {};  // the destructor reaps it later
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace morwend::platform
