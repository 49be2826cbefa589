#include "gui/quitsignals.h"

#include <signal.h>

namespace morwend::gui {

QuitOnSignals::QuitOnSignals(std::function<void()> quit)
    // SIGHUP: the terminal the program ran in was closed.
    : watch_({SIGINT, SIGTERM, SIGHUP}, [quit = std::move(quit)](int) {
        // Shutdown may wait for jobs; whoever presses Ctrl+C again wants out now.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        quit();
      }) {}

}  // namespace morwend::gui
