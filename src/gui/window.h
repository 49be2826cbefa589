// Showing the web client and holding the main task until the user is done: a native
// web-view window, an installed browser's app window, the default browser, or only the
// printed address.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "gui/server.h"

namespace morwend::gui {

enum WindowMode { ModeAuto = 0, ModeBrowser = 1, ModeServe = 2 };

inline constexpr auto kHeartbeatSilence = std::chrono::seconds(20);
inline constexpr auto kServeFirstBeat = std::chrono::minutes(30);
inline constexpr auto kBrowserFirstBeat = std::chrono::seconds(180);
inline constexpr auto kEarlyExit = std::chrono::seconds(4);
// The default browser has not shown the page this long after it was asked to: the
// address is printed after all, as when the browser can't be started.
inline constexpr auto kBrowserNoShow = std::chrono::seconds(10);

// The passage of time for the window step; tests drive it by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in nanoseconds (the heartbeat's scale).
  virtual int64_t nowNano() = 0;
  // Waits one tick (a second) or until quit is closed; gives true when it is.
  virtual bool tick(const Signal& quit) = 0;
};

class RealClock final : public Clock {
 public:
  int64_t nowNano() override;
  bool tick(const Signal& quit) override { return quit.waitFor(std::chrono::seconds(1)); }
};

// Where the candidates are looked for; replaceable for tests.
struct BrowserSearch {
  std::function<std::string(const std::string&)> getenv;
  std::function<bool(const std::string&)> exists;
  std::function<std::string(const std::string&)> onPath;
};
BrowserSearch systemBrowserSearch();

// Chromium-family browsers that can show an app window: the Windows install folders
// under ProgramFiles(x86), ProgramFiles and LOCALAPPDATA, then this platform's
// programs on PATH.
std::vector<std::string> appModeBrowsers(const BrowserSearch& s = systemBrowserSearch());

// What asking for the default browser gave: the error of starting the opener, or else
// a question, asked once a tick without waiting, whether it has since failed, answered
// with what it said of its failure (empty function: nothing more will be known).
struct BrowserStart {
  core::Error err;
  std::function<std::optional<std::string>()> failed;
};

// What the opener's wait status says of its failure, after "no browser window could be
// opened (": xdg-open ends with 3 when it finds no program for the page and with 4 when
// the one it found failed.
std::string openerFailure(int waitStatus);
// What an app-window browser's wait status says of a start that failed.
std::string browserFailure(const std::string& exe, int waitStatus);

// What the window step uses from outside; tests replace the parts they drive.
struct WindowEnv {
  Clock* clock = nullptr;
  std::vector<std::string> browsers;
  std::function<BrowserStart(const std::string&)> openURL;
  std::FILE* out = stdout;
  // Somebody reads out (it is a terminal), so a printed address reaches a person.
  bool outSeen = true;
  // How the app-window browsers tried failed to start, told with the default browser's
  // failure when nobody could be given the address.
  std::vector<std::string> failedStarts;
};
WindowEnv systemWindowEnv(Clock& clock);

// Shows the client in the given mode and returns when the user is done.
core::Error Run(Server& srv, int mode, WindowEnv& env);
bool runNative(Server& srv);
bool runAppMode(Server& srv, WindowEnv& env);
// Fails when no browser could be started and out isn't seen: nobody would get the address.
[[nodiscard]] core::Error runDefaultBrowser(Server& srv, WindowEnv& env);
// Returns when the user is done: quit, 20 s of heartbeat silence with no job running,
// or no first heartbeat within firstBeat. onTick, when given, runs at every tick with
// the time since the start, and ends the wait by giving true.
void waitForUI(Server& srv, std::chrono::nanoseconds firstBeat, Clock& clock,
               const std::function<bool(std::chrono::nanoseconds)>& onTick = {});

// Writes, in dir, the page that forwards a browser to the server's address with its
// token, readable by the user alone; gives its path. Browsers start on this file, so
// the token never appears on a command line that other users can read.
core::Result<std::string> writeBootstrap(const std::string& dir, const std::string& url);
std::string fileURL(const std::string& path);

}  // namespace morwend::gui
