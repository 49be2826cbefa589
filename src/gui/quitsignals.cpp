#include "gui/quitsignals.h"

#include <signal.h>

namespace morwend::gui {

QuitOnSignals::QuitOnSignals(std::function<void()> quit)
    : watch_({SIGINT, SIGTERM}, [quit = std::move(quit)](int) {
        // Shutdown may wait for jobs; whoever presses Ctrl+C again wants out now.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        quit();
      }) {}

}  // namespace morwend::gui
