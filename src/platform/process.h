// Started programs: always from an argument array, never through a shell, so no
// argument is ever parsed as shell text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace morwend::platform {

// A started child process that the caller waits for or kills.
class Process {
 public:
  // argv[0] is the program (a path, or a name looked up on PATH).
  static core::Result<Process> start(const std::vector<std::string>& argv);
  // The same with standard input read from inFd (which the caller keeps and closes).
  // With endWithUs the program is sent SIGTERM when the calling thread ends, and so
  // whenever this process ends, however it does: only for a thread that outlives it.
  static core::Result<Process> start(const std::vector<std::string>& argv, int inFd, bool endWithUs = false);

  Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  // Waits for the exit; gives the wait status. Safe to call again after the exit.
  int wait();
  // The exit status once the process has ended, without blocking.
  std::optional<int> poll();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A program run to its end with its standard output kept, and its standard error too
// when asked (else it goes to ours). With endWithUs it is ended (SIGTERM) if this
// process ends first, as a dialog left open must be.
struct RunOutput {
  int Status = -1;  // the exit status; -1 when it ended by a signal
  std::string Out, Err;
};
core::Result<RunOutput> runOutput(const std::vector<std::string>& argv, bool keepErr = false, bool endWithUs = false);

// Starts a program that nobody waits for; it is reaped in the background.
core::Error startDetached(const std::vector<std::string>& argv);

// The first executable file called name in the folders of $PATH, or empty.
std::string findOnPath(const std::string& name);

// How many processors this process may run on (its affinity mask), at least 1: fewer
// than the machine has when it was started pinned to some of them.
int usableProcessors();

// Starts the user's default handler (xdg-open) for an address or a file. It ends once
// it has handed the target over, with a status other than 0 when it found no program
// to open it with; a hand-over to a browser started in the foreground ends only when
// that browser does.
core::Result<Process> startDefaultHandler(const std::string& target);

// Opens an address (or a file) with the user's default handler. Waits up to `grace`
// for the opener to say whether it found a program; a failure comes back as an error
// that reads after "Couldn't open NAME: ".
core::Error openWithDefault(const std::string& target,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

}  // namespace morwend::platform
