// Ctrl+C, SIGTERM and SIGHUP (a closed terminal) end the run the way the quit endpoint does, so the main task
// leaves the window step and runs the normal shutdown: jobs cancelled and joined, the
// run's temporary folders (extracted members, the start page with the token) deleted.
#pragma once

#include <functional>

#include "platform/signals.h"

namespace morwend::gui {

// While it lives, the first SIGINT, SIGTERM or SIGHUP calls quit on a task of the object's own.
// From then on only a second Ctrl+C ends the process at once, as without a handler; a
// further SIGTERM or SIGHUP (a session that logs out sends both) lets the shutdown finish.
class QuitOnSignals {
 public:
  explicit QuitOnSignals(std::function<void()> quit);

 private:
  platform::SignalWatch watch_;
};

}  // namespace morwend::gui
