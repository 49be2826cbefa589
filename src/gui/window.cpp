/*
 * Shows the web client by the first route that works, then holds the caller until the user is
 * done. Run picks the route from the mode: serving only prints the address, the browser mode goes
 * to the default browser, and any other mode tries a native web view, then each app-window browser
 * from appModeBrowsers, then the default browser. Each browser route starts on a page from
 * writeBootstrap rather than on the server address. The waits watch the server's quit signal, and
 * the browser waits also watch its heartbeat. WindowEnv carries the clock, output and start hooks,
 * and gathers failedStarts across routes for the final error.
 */
#include "gui/window.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/file.h"
#include "core/scope.h"
#include "core/tempname.h"
#include "core/time.h"
#include "platform/process.h"
#include "platform/webview.h"

namespace morwend::gui {

namespace {

constexpr const char* kTitle = "Morwend";
constexpr int kWidth = 1180;
constexpr int kHeight = 760;
constexpr int kIcon = 2;

// Errors go into ec, so a folder that can't be removed neither throws nor stops the caller.
void removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Wall-clock Unix nanoseconds, the scale of Server::lastBeatNano, so the two can be subtracted.
int64_t RealClock::nowNano() { return core::Time::now().unixNano(); }

// An unset variable reads as the empty string, which appModeBrowsers skips; exists is true for any
// path stat can reach, file or folder alike.
BrowserSearch systemBrowserSearch() {
  return BrowserSearch{
      .getenv = [](const std::string& name) -> std::string {
        const char* v = std::getenv(name.c_str());
        return v ? v : "";
      },
      .exists =
          [](const std::string& p) {
            struct stat st;
            return ::stat(p.c_str(), &st) == 0;
          },
      .onPath = platform::findOnPath,
  };
}

// Results are grouped by base variable first, then by browser in list order, with the PATH
// programs last; a browser found under two bases appears twice.
std::vector<std::string> appModeBrowsers(const BrowserSearch& s) {
  static const char* const windowsPaths[] = {
      "Microsoft/Edge/Application/msedge.exe",
      "Google/Chrome/Application/chrome.exe",
      "BraveSoftware/Brave-Browser/Application/brave.exe",
      "Chromium/Application/chrome.exe",
  };
  // The same browsers in the same order, by the names their packages install here.
  static const char* const programs[] = {"microsoft-edge", "google-chrome", "brave-browser", "chromium"};
  std::vector<std::string> out;
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string base = s.getenv(var);
    if (base.empty()) continue;
    for (const char* rel : windowsPaths) {
      // A separator is added only when the base lacks one, so "/pf" and "/pf/" both give
      // "/pf/Google/..."; base is non-empty here, so back() is valid.
      std::string p = base + (base.back() == '/' ? "" : "/") + rel;
      if (s.exists(p)) out.push_back(p);
    }
  }
  for (const char* name : programs) {
    std::string p = s.onPath(name);
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

WindowEnv systemWindowEnv(Clock& clock) {
  WindowEnv env;
  env.clock = &clock;
  // When stdout is redirected or absent, as under a launcher, outSeen is false, and
  // runDefaultBrowser then ends with an error instead of printing to nobody.
  env.outSeen = ::isatty(STDOUT_FILENO) == 1;
  env.browsers = appModeBrowsers();
  env.openURL = [](const std::string& target) -> BrowserStart {
    auto p = platform::startDefaultHandler(target);
    if (!p) return {p.error(), {}};
    // Held by a shared pointer so the process outlives this call inside the failed closure, which
    // polls it each tick.
    auto proc = std::make_shared<platform::Process>(std::move(*p));
    return {{}, [proc]() -> std::optional<std::string> {
              auto st = proc->poll();
              // poll gives no status while the opener still runs; that case and a clean exit both
              // mean no failure is known, so only a non-zero exit or a signal is reported.
              if (!st || (WIFEXITED(*st) && WEXITSTATUS(*st) == 0)) return std::nullopt;
              return openerFailure(*st);
            }};
  };
  return env;
}

std::string openerFailure(int st) {
  // The signal is checked first. A status that neither exited nor was signalled reports code -1.
  if (WIFSIGNALED(st)) return "the opener, xdg-open, was ended by signal " + std::to_string(WTERMSIG(st));
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (code == 3) return "the opener, xdg-open, found no browser";
  if (code == 4) return "the opener, xdg-open, found a browser, but it could not start";
  return "the opener, xdg-open, exited with status " + std::to_string(code);
}

// Only the file name is shown, so "/opt/x/b" reads as "b". A zero exit still counts as a failure,
// because runAppMode calls this only for a browser that left before kEarlyExit with no heartbeat.
std::string browserFailure(const std::string& exe, int st) {
  const std::string name = std::filesystem::path(exe).filename().string();
  if (WIFSIGNALED(st)) return name + " was ended by signal " + std::to_string(WTERMSIG(st)) + " as it started";
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (code == 0) return name + " ended as it started, without showing the page";
  return name + " exited with status " + std::to_string(code) + " as it started";
}

std::string fileURL(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

core::Result<std::string> writeBootstrap(const std::string& dir, const std::string& url) {
  // The address holds only the loopback address, digits and hexadecimal digits, so it
  // needs no escaping inside the page.
  std::string page =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<title>Morwend</title>\n<script>location.replace(\"" +
      url + "\");</script>\n<noscript><meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"></noscript>\n";
  std::string path = dir + "/start.html";
  // O_EXCL makes the open fail if start.html already exists, so no existing file is reused; mode
  // 0600 keeps the page with its token to its owner.
  auto f = core::File::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return core::fail(f.error());
  auto w = (*f)->write(core::bytesOf(page));
  if (w.err) return core::fail(w.err);
  // The close is checked as well, and the path is given back only after it succeeds.
  if (auto err = (*f)->close()) return core::fail(err);
  return path;
}

bool runNative(Server& srv) {
  auto version = platform::webViewVersion();
  // Without a web view runtime, or with an empty version, Run goes on to the app-window browsers.
  if (!version || version->empty()) return false;
  std::string profile = "Morwend/WebView2";
  // Without LOCALAPPDATA the profile path stays relative.
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) profile = std::string(local) + "/" + profile;
  auto win = platform::createWebView(platform::WebViewOptions{
      .ProfileDir = profile, .Title = kTitle, .Width = kWidth, .Height = kHeight, .IconResource = kIcon});
  if (!win) return false;
  srv.Window = win->handle();
  auto* w = win.get();
  // Together with Window, this lets other server threads reach the window; dispatch queues work on
  // the window's own thread.
  srv.dispatch = [w](std::function<void()> f) { w->dispatch(std::move(f)); };
  win->setSize(kWidth, kHeight);
  win->navigate(srv.URL());
  Signal closed;
  // Checks quit every 100 ms and, on quit, asks the window's thread to terminate, which makes run
  // return. closed ends the watch when the user closed the window first.
  std::thread watcher([&] {
    // Either the quit signal ends the window, or the window closed by itself.
    while (!closed.closed()) {
      if (srv.Quit().waitFor(std::chrono::milliseconds(100))) {
        w->dispatch([w] { w->terminate(); });
        return;
      }
    }
  });
  win->run();
  // The order matters: closed stops the watcher before the join, and dispatch and Window are
  // cleared before win is destroyed at the end of scope.
  closed.close();
  watcher.join();
  srv.dispatch = nullptr;
  srv.Window = 0;
  return true;
}

bool runAppMode(Server& srv, WindowEnv& env) {
  for (const auto& exe : env.browsers) {
    // Each attempt gets a fresh profile folder. Failing to make the folder or its start page
    // abandons app mode as a whole, not just this browser.
    auto dir = core::createTempDir(core::tempDir(), "morwend-window-*");
    if (!dir) return false;
    // The guard lives for one iteration, so each folder is removed when its attempt ends, on the
    // return paths too.
    core::ScopeGuard cleanup([&] { removeAll(*dir); });
    auto boot = writeBootstrap(*dir, srv.URL());
    if (!boot) return false;
    auto proc = platform::Process::start({
        exe,
        "--app=" + fileURL(*boot),
        "--user-data-dir=" + *dir,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-features=Translate,TranslateUI",
        "--class=Morwend",
        "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
    });
    // A browser that can't be launched is noted and the next one is tried.
    if (!proc) {
      env.failedStarts.push_back(std::filesystem::path(exe).filename().string() +
                                 " could not be started: " + proc.error().message());
      continue;
    }
    int64_t started = env.clock->nowNano();
    std::optional<int> status;
    for (;;) {
      // Checks quit every 50 ms. On quit, the browser is killed and reaped before the guard
      // removes its folder.
      if (srv.Quit().waitFor(std::chrono::milliseconds(50))) {
        proc->kill();
        proc->wait();
        return true;
      }
      if ((status = proc->poll())) break;
    }
    auto ran = std::chrono::nanoseconds(env.clock->nowNano() - started);
    // The browser counts as used if it ran at least kEarlyExit (4 s) or its page sent a heartbeat.
    // One that exits after 1 s with no heartbeat is a failed start; one that exits after 5 s was
    // closed by the user.
    if (ran >= kEarlyExit || srv.lastBeatNano() != 0) return true;
    // Exited at once without the page ever calling: a failed start; try the next one.
    env.failedStarts.push_back(browserFailure(exe, *status));
  }
  // false lets Run fall back to the default browser.
  return false;
}

core::Error runDefaultBrowser(Server& srv, WindowEnv& env) {
  BrowserStart started;
  // The folder is the server's, and it is removed when the server shuts down.
  auto dir = srv.tempDir("morwend-start-*");
  if (!dir) {
    started.err = dir.error();
  } else if (auto boot = writeBootstrap(*dir, srv.URL()); !boot) {
    started.err = boot.error();
  } else {
    // A failure at any earlier step lands in started.err and is handled like an opener that can't
    // start.
    started = env.openURL(*boot);
  }
  bool shown = false;
  auto showAddress = [&] {
    shown = true;
    std::fprintf(env.out, "Open this address in a web browser: %s\n", srv.URL().c_str());
    std::fflush(env.out);
  };
  // No browser, and the address would go where nobody reads it (started from a file
  // manager or a launcher): the program ends with the error rather than wait unseen.
  auto unseen = [&](const std::string& why) {
    std::string all;
    // Earlier app-window failures come first, each followed by "; ", then why, e.g. "a could not
    // be started: gone; no xdg-open".
    for (const std::string& f : env.failedStarts) all += f + "; ";
    return core::newError("no browser window could be opened (" + all + why +
                          "), and there is no terminal to show the page's address on");
  };
  if (started.err) {
    // With nobody reading out, the error ends the run before any wait.
    if (!env.outSeen) return unseen(started.err.message());
    showAddress();
  }
  // The opener starting is no sign of a browser: it may find none, or the browser may
  // never load the page. Either way the user gets the address rather than a silent wait.
  core::Error err;
  waitForUI(srv, kBrowserFirstBeat, *env.clock, [&](std::chrono::nanoseconds waited) {
    // Once the address is printed or the page has called, the opener is no longer polled.
    if (shown || srv.lastBeatNano() != 0) return false;
    std::optional<std::string> openerFailed = started.failed ? started.failed() : std::nullopt;
    if (openerFailed && !env.outSeen) {
      err = unseen(*openerFailed);
      return true;
    }
    // Prints on the opener's failure, or once more than kBrowserNoShow has passed with no
    // heartbeat; with one-second ticks, that is at the 11th tick.
    if (openerFailed || waited > kBrowserNoShow) showAddress();
    return false;
  });
  // Empty unless the unseen case ended the wait.
  return err;
}

void waitForUI(Server& srv, std::chrono::nanoseconds firstBeat, Clock& clock,
               const std::function<bool(std::chrono::nanoseconds)>& onTick) {
  // Every limit is measured from this start on the given clock, so a fake clock drives them all.
  const int64_t start = clock.nowNano();
  for (;;) {
    // tick waits one second, or gives true as soon as quit is closed.
    if (clock.tick(srv.Quit())) return;
    int64_t now = clock.nowNano();
    // onTick runs before the heartbeat checks and can end the wait by itself.
    if (onTick && onTick(std::chrono::nanoseconds(now - start))) return;
    int64_t beat = srv.lastBeatNano();
    if (beat != 0) {
      // The first heartbeat turns the start time-out off for good; a running job
      // keeps the program alive however long the page has been gone.
      if (std::chrono::nanoseconds(now - beat) > kHeartbeatSilence && !srv.jobs().busy()) return;
    } else if (std::chrono::nanoseconds(now - start) > firstBeat) {
      return;
    }
  }
}

core::Error Run(Server& srv, int mode, WindowEnv& env) {
  // Any mode other than ModeBrowser and ModeServe, not only ModeAuto, takes the fallback chain.
  switch (mode) {
    case ModeServe:
      std::fprintf(env.out, "%s\n", srv.URL().c_str());
      std::fflush(env.out);
      // Serving prints only the bare address, then waits up to kServeFirstBeat for the first
      // heartbeat.
      waitForUI(srv, kServeFirstBeat, *env.clock);
      return {};
    case ModeBrowser: return runDefaultBrowser(srv, env);
    default:
      if (runNative(srv)) return {};
      // Each route runs only if the one before it showed nothing; the failedStarts gathered here
      // feed runDefaultBrowser's error.
      if (runAppMode(srv, env)) return {};
      return runDefaultBrowser(srv, env);
  }
}

}  // namespace morwend::gui
