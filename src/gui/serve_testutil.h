// Test helper: runs the built program, with --serve reading the page address it prints.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morwend::gui::testing {

struct Served {
  pid_t pid = -1;
  std::string url;    // the whole printed line
  std::string addr;   // host:port
  std::string token;  // after "/#t="
};

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the read end of the program's standard output
};

// Starts `bin args...` with the extra environment (in the folder cwd when given), its
// standard output on a pipe. pid stays -1 when the program could not be started.
inline Spawned spawn(const std::string& bin, const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& cwd = {}) {
  Spawned s;
  int out[2];
  if (::pipe(out) != 0) return s;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return s;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all{"morwend-gui"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  s.pid = pid;
  s.out = out[0];
  return s;
}

// Starts `bin --serve args...` with the extra environment and reads its first output
// line. pid stays -1 when the program could not be started.
inline Served startServe(const std::string& bin, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Served s;
  std::vector<std::string> all{"--serve"};
  all.insert(all.end(), args.begin(), args.end());
  Spawned p = spawn(bin, all, env);
  if (p.pid < 0) return s;
  s.pid = p.pid;
  char c;
  while (::read(p.out, &c, 1) == 1 && c != '\n') s.url += c;
  ::close(p.out);
  if (auto hash = s.url.find("/#t="); s.url.starts_with("http://") && hash != std::string::npos) {
    s.addr = s.url.substr(7, hash - 7);
    s.token = s.url.substr(hash + 4);
  }
  return s;
}

// Runs a shell command line and gives its exit status and what it printed.
struct ShellRun {
  int status = -1;
  std::string out;
};
inline ShellRun runShell(const std::string& cmd) {
  ShellRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Waits up to five seconds for the program to end; kills it after that. True when it
// ended by itself; status is its wait status.
inline bool waitEnd(pid_t pid, int& status) {
  for (int i = 0; i < 500; i++) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

}  // namespace morwend::gui::testing
