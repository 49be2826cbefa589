// Ctrl+C, SIGTERM and SIGHUP (a closed terminal) end the run the way the quit endpoint does, so the main task
// leaves the window step and runs the normal shutdown: jobs cancelled and joined, the
// run's temporary folders (extracted members, the start page with the token) deleted.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace morwend::gui {

// While it lives, the first SIGINT, SIGTERM or SIGHUP calls quit on a task of the object's own;
// a second one ends the process at once, as without a handler. The handler itself only
// writes a byte to a pipe. One at a time per process.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(std::function<void()> quit);
  // Puts the earlier handlers back and stops the task.
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  int fds_[2] = {-1, -1};
  struct sigaction old_[3]{};
  std::thread watcher_;
};

}  // namespace morwend::gui
