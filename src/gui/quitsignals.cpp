#include "gui/quitsignals.h"

#include <signal.h>

namespace morwend::gui {

QuitOnSignals::QuitOnSignals(std::function<void()> quit)
    // SIGHUP: the terminal the program ran in was closed.
    : watch_({SIGINT, SIGTERM, SIGHUP}, [quit = std::move(quit)](int) {
        // Shutdown may wait for jobs; whoever presses Ctrl+C again wants out now. SIGTERM
        // and SIGHUP stay with the watch and only ask to quit again, which changes
        // nothing: killed in the middle, the shutdown would leave its temporaries.
        ::signal(SIGINT, SIG_DFL);
        quit();
      }) {}

}  // namespace morwend::gui
