// morwend-gui: the desktop program's entry. It reads the command line, starts the
// local server, shows the web client and shuts everything down when the user is done.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/codecs.h"
#include "core/error.h"
#include "core/tempname.h"
#include "core/version.h"
#include "formats/formats.h"
#include "gui/api.h"
#include "gui/cmdline.h"
#include "gui/integration.h"
#include "gui/jobs.h"
#include "gui/quitsignals.h"
#include "gui/server.h"
#include "gui/shell.h"
#include "gui/window.h"
#include "mwarchive/format.h"
#include "platform/signals.h"
#include "remote/remote.h"
#include "remote/spill.h"

namespace {

using morwend::core::Error;

[[noreturn]] void fatal(const Error& err) {
  std::fprintf(stderr, "morwend-gui: %s\n", err.message().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  namespace gui = morwend::gui;
  // A member past a file-size limit fails as a write and is named, on every road.
  morwend::platform::ignoreFileSizeSignal();
  gui::boundIdleMemory();
  // The registries are filled before anything else runs, in the fixed order that
  // decides detection ties: the own container's format, the stream codecs, the
  // network opener, then the archive formats.
  morwend::mwarchive::registerAll();
  morwend::codecs::registerAll();
  morwend::remote::registerAll();
  morwend::formats::registerAll();
  // Ended by a signal, the program leaves no lock file behind unless something of its own
  // is left for a sweep to remove: this holds wherever no watch turns the signal into a
  // cleaner stop, and where one does, the stop ends by endBySignal, which does the same.
  morwend::platform::setBeforeSignalEnd(morwend::core::endWriterBySignal);
  morwend::platform::endOnSignals({SIGINT, SIGTERM, SIGHUP});

  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = gui::parseCommandLine(args);
  std::string initialAction;
  switch (cl.road) {
    case gui::CommandLine::Version: std::printf("morwend-gui %s\n", morwend::core::kVersion); return 0;
    case gui::CommandLine::Help: std::fputs(gui::usageText().c_str(), stdout); return 0;
    case gui::CommandLine::BadOption:
      std::fprintf(stderr, "morwend-gui: unknown option %s\n\n%s", cl.bad.c_str(), gui::usageText().c_str());
      return 2;
    case gui::CommandLine::Register:
      if (auto err = gui::Register(executablePath())) fatal(err);
      std::printf("Morwend is in the file managers' menus and under Open with.\n");
      return 0;
    case gui::CommandLine::Unregister:
      gui::Unregister();
      std::printf("Removed Morwend from the file managers' menus.\n");
      return 0;
    case gui::CommandLine::Shell: {
      auto r = gui::RunShell(cl.verb, cl.paths);
      // A verb that a signal stopped has cleaned up; the program ends by that signal.
      if (int sig = morwend::platform::endingSignal()) morwend::platform::endBySignal(sig);
      if (r.Err) {
        gui::shellError(r.Err);
        return 1;
      }
      if (!r.OpenWindow) return 0;
      cl.paths = std::move(r.Paths);
      initialAction = std::move(r.Action);
      break;
    }
    case gui::CommandLine::Normal: break;
  }

  // Temporary files and folders of runs that were killed go first; a running
  // program's are left alone. What the sweep put back (originals a killed extraction had
  // set aside) is told by the first job that ends done.
  std::vector<std::string> startNotes;
  {
    morwend::core::SweepReport report(
        [&startNotes](const std::string& path, const std::string& what) { startNotes.push_back(path + ": " + what); });
    (void)morwend::core::sweepDeadTemps(morwend::core::tempDir());
  }
  // Remote archives read again during the run (a listing, then each job) come from
  // the bytes already fetched, kept in the temporary folder until shutdown.
  morwend::remote::startSpill(morwend::core::tempDir());

  gui::Server srv(morwend::core::kVersion, cl.paths);
  if (!initialAction.empty()) srv.setInitialAction(initialAction);
  srv.jobs().holdNotes(std::move(startNotes));
  std::string home = gui::homeFolder();
  gui::Api api(srv, gui::defaultCoreOps(), gui::configFolder(home), home);
  srv.addRoutes(gui::routes(api));
  srv.addRoutes(gui::moreRoutes(api));
  srv.addRoutes(gui::v3Routes(api));
  // Ctrl+C and SIGTERM end the window step like the quit endpoint, so the shutdown
  // below runs for them too.
  gui::QuitOnSignals signals([&srv] { srv.requestQuit(); });
  if (auto err = srv.Start()) fatal(err);
  gui::RealClock clock;
  auto env = gui::systemWindowEnv(clock);
  if (auto err = gui::Run(srv, cl.mode, env)) {
    // Nothing could be shown: the run's folders go before the program ends with the error.
    srv.Shutdown();
    morwend::remote::stopSpill();
    fatal(err);
  }
  srv.Shutdown();
  morwend::remote::stopSpill();
  return 0;
}
