/*
 * Tests the window step against fakes. FakeClock moves one second per tick and runs test code at
 * chosen ticks, so waitForUI's limits are counted in ticks. App mode runs small shell scripts as
 * browsers, which record their arguments, start page and profile folder, while a thread plays the
 * page's heartbeat. A table drives runDefaultBrowser through a fake opener and captures its output
 * in memory with Printed; another test puts a fake xdg-open first on PATH for the system
 * environment. The rest check the failure wording and the command-line parsing.
 */
#include "gui/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/testutil.h"
#include "gui/cmdline.h"

namespace morwend::gui {
namespace {

using namespace std::chrono_literals;

// Time moves one second per tick, and the test can act at chosen ticks.
class FakeClock final : public Clock {
 public:
  // Starts at a fixed, non-zero Unix time, because a heartbeat time of 0 means none has arrived.
  int64_t now = int64_t{1'700'000'000} * 1'000'000'000;
  int ticks = 0;
  std::function<void(int)> onTick;
  int64_t nowNano() override { return now; }
  // An already closed quit ends the wait without moving time; otherwise time moves, onTick runs,
  // and a quit it closed is reported at once.
  bool tick(const Signal& quit) override {
    if (quit.closed()) return true;
    now += 1'000'000'000;
    ticks++;
    if (onTick) onTick(ticks);
    return quit.closed();
  }
};

TEST(WaitForUI, FirstHeartbeatTimeOut) {
  Server srv("0.1.0", {});
  FakeClock clock;
  // With a 180 s limit the wait ends only once more than 180 s have passed: 181 ticks. The serve
  // limit of 30 minutes gives 1801.
  waitForUI(srv, 180s, clock);
  EXPECT_EQ(clock.ticks, 181) << "strictly more than the time-out";
  FakeClock serve;
  waitForUI(srv, kServeFirstBeat, serve);
  EXPECT_EQ(serve.ticks, 30 * 60 + 1);
}

TEST(WaitForUI, SilenceAfterHeartbeats) {
  Server srv("0.1.0", {});
  FakeClock clock;
  // Beats every 3 seconds until tick 300 (long past the 180-second start limit).
  clock.onTick = [&](int t) {
    // The last beat is at tick 300. At tick 320 the silence is exactly 20 s, which is not enough;
    // at 321 it is 21 s, so the wait ends there.
    if (t % 3 == 0 && t <= 300) srv.beat(clock.now);
  };
  waitForUI(srv, 180s, clock);
  EXPECT_EQ(clock.ticks, 321);
}

TEST(WaitForUI, RunningJobKeepsTheProgramAlive) {
  Server srv("0.1.0", {});
  FakeClock clock;
  Signal release;
  // The job blocks until release, so jobs().busy() stays true and outlasts the 20 s silence that
  // would otherwise end the wait at tick 22.
  auto job = srv.jobs().start("extract", [&](Job&) {
    release.wait();
    return JobOutcome{};
  });
  clock.onTick = [&](int t) {
    if (t == 1) srv.beat(clock.now);
    // Waiting here until the job has finished makes the check after tick 100 see no busy job and
    // 99 s of silence.
    if (t == 100) {
      release.close();
      while (srv.jobs().busy()) std::this_thread::sleep_for(1ms);
    }
  };
  waitForUI(srv, 180s, clock);
  EXPECT_EQ(clock.ticks, 100) << "ends at the first tick after the job, silence being long past";
}

TEST(WaitForUI, QuitEndsAtOnce) {
  Server srv("0.1.0", {});
  FakeClock clock;
  clock.onTick = [&](int t) {
    // requestQuit closes the quit signal, which tick reports on the same tick.
    if (t == 5) srv.requestQuit();
  };
  waitForUI(srv, 180s, clock);
  EXPECT_EQ(clock.ticks, 5);
}

TEST(AppModeBrowsers, Order) {
  // LOCALAPPDATA is set but empty, so it is skipped like an unset variable.
  std::map<std::string, std::string> env = {
      {"ProgramFiles", "/pf"}, {"ProgramFiles(x86)", "/pf86"}, {"LOCALAPPDATA", ""}};
  std::set<std::string> files = {"/pf/Google/Chrome/Application/chrome.exe",
                                 "/pf/Microsoft/Edge/Application/msedge.exe", "/pf86/Chromium/Application/chrome.exe"};
  BrowserSearch s{
      .getenv = [&](const std::string& k) { return env.count(k) ? env[k] : ""; },
      .exists = [&](const std::string& p) { return files.count(p) > 0; },
      .onPath = [](const std::string& n) { return n == "chromium" || n == "google-chrome" ? "/usr/bin/" + n : ""; },
  };
  // The expected order is by base variable first (ProgramFiles(x86) before ProgramFiles), then by
  // browser within a base, then the PATH programs in list order: google-chrome before chromium.
  EXPECT_EQ(appModeBrowsers(s), (std::vector<std::string>{
                                    "/pf86/Chromium/Application/chrome.exe",
                                    "/pf/Microsoft/Edge/Application/msedge.exe",
                                    "/pf/Google/Chrome/Application/chrome.exe",
                                    "/usr/bin/google-chrome",
                                    "/usr/bin/chromium",
                                }));
}

// A stand-in browser: records its arguments, optionally beats the heartbeat, exits.
std::string fakeBrowser(const core::testing::TempDir& dir, const std::string& name, const std::string& action) {
  std::string path = dir / name;
  // The script writes each argument on its own line into "<script>.args" and then runs action.
  core::testing::put(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" + action + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(AppMode, EarlyExitTriesTheNextAndTheTokenStaysOffTheCommandLine) {
  core::testing::TempDir dir;
  Server srv("0.1.0", {});
  ASSERT_FALSE(srv.Start());
  RealClock clock;
  WindowEnv env;
  env.clock = &clock;
  // The first exits at once without a heartbeat: failed. The second reads its start page,
  // then exits at once too, but a heartbeat has arrived by then, so the run is over.
  env.browsers = {dir / "missing-browser", fakeBrowser(dir, "first", "exit 0"),
                  fakeBrowser(dir, "second",
                              "page=$(printf '%s\\n' \"$@\" | sed -n 's|^--app=file://||p')\n"
                              "cp \"$page\" \"$0.page\"; stat -c %a \"$page\" > \"$0.mode\"\n"
                              "ls -d \"$(dirname \"$page\")\" > \"$0.dir\"\n"
                              "while [ ! -e \"$0.go\" ]; do sleep 0.01; done")};
  // Beats only once the second browser has started, then lets it exit, so runAppMode sees a
  // heartbeat rather than an early exit with no call.
  std::thread beat([&] {
    while (!std::filesystem::exists(dir / "second.args")) std::this_thread::sleep_for(5ms);
    srv.beat(clock.nowNano());
    core::testing::put(dir / "second.go", "");
  });
  EXPECT_TRUE(runAppMode(srv, env));
  beat.join();
  auto args = core::testing::slurp(dir / "second.args");
  // The token must appear in neither the arguments nor the --user-data-dir value; it reaches the
  // browser only through the page.
  EXPECT_EQ(args.find(srv.Token()), std::string::npos) << args;
  EXPECT_NE(args.find("--user-data-dir="), std::string::npos);
  EXPECT_NE(args.find("--class=Morwend\n--window-size=1180,760\n"), std::string::npos) << args;
  EXPECT_NE(core::testing::slurp(dir / "first.args").find("--app=file://"), std::string::npos);
  EXPECT_NE(core::testing::slurp(dir / "second.page").find(srv.URL()), std::string::npos);
  EXPECT_EQ(core::testing::slurp(dir / "second.mode"), "600\n");
  // Each attempt's profile folder is gone afterwards.
  auto profile = core::testing::slurp(dir / "second.dir");
  // Drops the newline that ls wrote after the folder's name.
  profile.pop_back();
  EXPECT_NE(profile.find("morwend-window-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(profile));
  srv.Shutdown();
}

TEST(AppMode, AllFailAndQuitKills) {
  core::testing::TempDir dir;
  Server srv("0.1.0", {});
  ASSERT_FALSE(srv.Start());
  RealClock clock;
  WindowEnv env;
  env.clock = &clock;
  // a exits 1, b exits 0, c kills its own shell with signal 9, and missing can't be started: four
  // failures, noted in this order.
  env.browsers = {fakeBrowser(dir, "a", "exit 1"), fakeBrowser(dir, "b", "exit 0"), fakeBrowser(dir, "c", "kill -9 $$"),
                  (dir / "missing")};
  EXPECT_FALSE(runAppMode(srv, env));
  // Each failed start is kept, in its own words, for the message if nothing shows the page.
  ASSERT_EQ(env.failedStarts.size(), 4u);
  EXPECT_EQ(env.failedStarts[0], "a exited with status 1 as it started");
  EXPECT_EQ(env.failedStarts[1], "b ended as it started, without showing the page");
  EXPECT_EQ(env.failedStarts[2], "c was ended by signal 9 as it started");
  EXPECT_TRUE(env.failedStarts[3].starts_with("missing could not be started: ")) << env.failedStarts[3];

  // The sleep takes over the script's process, so the kill on quit stops the browser itself.
  env.browsers = {fakeBrowser(dir, "slow", "exec sleep 30")};
  std::thread quit([&] {
    std::this_thread::sleep_for(200ms);
    srv.requestQuit();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runAppMode(srv, env));
  // The quit comes after 200 ms, well before the 30 s sleep, so a run that ends in under 10 s
  // shows the kill worked.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  quit.join();
  srv.Shutdown();
}

// Output of the window step into memory, and the tick by which the address line had
// been printed (-1: never); tick 0 is before the first tick.
struct Printed {
  char buf[512] = {};
  // fmemopen writes into buf, which starts all zeros, so buf[0] becomes non-zero with the first
  // output.
  std::FILE* out = fmemopen(buf, sizeof buf, "w");
  int at = -1;
  ~Printed() { std::fclose(out); }
  // Called from the clock at tick t, which comes after the step's work for tick t - 1.
  void look(int t) {
    // Output first seen at tick t was printed during the step's work for tick t - 1; output from
    // before the first tick reads as 0.
    if (at < 0 && buf[0]) at = t - 1;
  }
};

// Where nobody reads the output (no terminal), a browser that certainly can't be started
// ends the run with an error instead of an address printed to nobody; one that may
// still come up is waited for as before.
TEST(DefaultBrowser, TheAddressIsPrintedWhenNoBrowserShowsThePage) {
  Server srv("0.1.0", {});
  ASSERT_FALSE(srv.Start());
  struct Case {
    const char* name;
    bool startFails;
    // The fields are in the order of the brace lists below. For example, "opener finds no browser"
    // fails from tick 3, so the address is printed at 3 and the wait still runs to the 181 s
    // limit.
    int openerFailsAt;  // tick from which the opener reports failure; 0 never
    int beatAt;         // tick of the page's first heartbeat; 0 never
    int printedAt;      // -1 never
    int ticks;          // when the wait ends
    bool seen = true;   // the output is a terminal
    std::string err = {};
    std::vector<std::string> failedStarts = {};  // app-window browsers tried before
    // The opener's exit code once it fails: 3 for no browser, 4 for a browser that couldn't start.
    int openerExit = 3;
  };
  const std::string unseen = "), and there is no terminal to show the page's address on";
  // "page loads" beats at tick 2 and ends at 23, after 21 s of silence. The "exits badly after
  // use" cases fail only after that heartbeat, so nothing is printed. The unseen cases with a
  // known failure end at once at that tick, or at 0.
  const Case cases[] = {
      {"opener can't start", true, 0, 0, 0, 181},
      {"opener finds no browser", false, 3, 0, 3, 181},
      {"browser never loads the page", false, 0, 0, 11, 181},
      {"page loads", false, 0, 2, -1, 23},
      {"foreground browser exits badly after use", false, 5, 2, -1, 23},
      {"unseen: opener can't start", true, 0, 0, -1, 0, false,
       "no browser window could be opened (no xdg-open" + unseen},
      {"unseen: opener finds no browser", false, 3, 0, -1, 3, false,
       "no browser window could be opened (the opener, xdg-open, found no browser" + unseen},
      {"unseen: the browser the opener found can't start",
       false,
       3,
       0,
       -1,
       3,
       false,
       "no browser window could be opened (chromium exited with status 1 as it started; the opener, xdg-open, found a "
       "browser, but it could not start" +
           unseen,
       {"chromium exited with status 1 as it started"},
       4},
      {"unseen: app-window browsers failed and there is no opener",
       true,
       0,
       0,
       -1,
       0,
       false,
       "no browser window could be opened (a could not be started: gone; b ended as it started, without showing the "
       "page; no xdg-open" +
           unseen,
       {"a could not be started: gone", "b ended as it started, without showing the page"}},
      {"unseen: browser never loads the page", false, 0, 0, 11, 181, false},
      {"unseen: page loads", false, 0, 2, -1, 23, false},
      {"unseen: foreground browser exits badly after use", false, 5, 2, -1, 23, false},
  };
  for (const auto& c : cases) {
    // Resets the heartbeat to "never" so that each case starts without one.
    srv.beat(0);
    FakeClock clock;
    Printed p;
    WindowEnv env;
    env.clock = &clock;
    env.out = p.out;
    env.outSeen = c.seen;
    env.failedStarts = c.failedStarts;
    std::string opened;
    env.openURL = [&](const std::string& t) {
      opened = t;
      if (c.startFails) return BrowserStart{core::newError("no xdg-open"), {}};
      return BrowserStart{{}, [&]() -> std::optional<std::string> {
                            if (c.openerFailsAt == 0 || clock.ticks < c.openerFailsAt) return std::nullopt;
                            // Shifting by 8 gives the wait-status form of a normal exit with that
                            // code.
                            return openerFailure(c.openerExit << 8);
                          }};
    };
    clock.onTick = [&](int t) {
      p.look(t);
      if (t == c.beatAt) srv.beat(clock.now);
    };
    EXPECT_EQ(runDefaultBrowser(srv, env).message(), c.err) << c.name;
    // Catches output printed after the last tick, such as the address printed before any tick in
    // "opener can't start".
    p.look(clock.ticks + 1);
    EXPECT_EQ(p.at, c.printedAt) << c.name;
    EXPECT_EQ(clock.ticks, c.ticks) << c.name;
    if (c.printedAt >= 0) {
      EXPECT_EQ(std::string(p.buf), "Open this address in a web browser: " + srv.URL() + "\n") << c.name;
    }
    // The browser is handed the run's start page, never the token itself.
    EXPECT_EQ(opened.find(srv.Token()), std::string::npos) << c.name;
    // What the opener was given is the start page's path, and that page forwards to the full
    // address.
    EXPECT_NE(core::testing::slurp(opened).find(srv.URL()), std::string::npos) << c.name;
  }
  auto dirs = srv.tempDirs();
  srv.Shutdown();
  // The start pages were written in the server's folders, which Shutdown removes.
  for (const auto& d : dirs) EXPECT_FALSE(std::filesystem::exists(d)) << "the start page goes with the run's folders";
}

// The opener's and the browsers' ends in words: what xdg-open's status means, and
// the status or signal a browser ended with.
TEST(DefaultBrowser, FailuresSayWhatHappened) {
  const struct {
    int status;
    const char* opener;
    const char* browser;
  } cases[] = {
      {3 << 8, "the opener, xdg-open, found no browser", "b exited with status 3 as it started"},
      {4 << 8, "the opener, xdg-open, found a browser, but it could not start", "b exited with status 4 as it started"},
      {1 << 8, "the opener, xdg-open, exited with status 1", "b exited with status 1 as it started"},
      {0, "the opener, xdg-open, exited with status 0", "b ended as it started, without showing the page"},
      {SIGSEGV, "the opener, xdg-open, was ended by signal 11", "b was ended by signal 11 as it started"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openerFailure(c.status), c.opener) << c.status;
    EXPECT_EQ(browserFailure("/opt/x/b", c.status), c.browser) << c.status;
  }
}

TEST(DefaultBrowser, SystemOpenerThatFindsNoBrowser) {
  // xdg-open as it behaves on a system without a browser: it starts, then exits 3.
  core::testing::TempDir bin;
  // Writes the target it was given into "xdg-open.target", then exits 3, as for no browser.
  core::testing::put(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.target\"\nexit 3\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  Server srv("0.1.0", {});
  ASSERT_FALSE(srv.Start());
  const char* oldPath = std::getenv("PATH");
  std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  FakeClock clock;
  Printed p;
  // Uses the real environment, so the opener is the script that is first on PATH.
  WindowEnv env = systemWindowEnv(clock);
  env.out = p.out;
  env.outSeen = true;
  clock.onTick = [&](int t) {
    p.look(t);
    // Once the address is out, quitting ends the wait.
    if (p.at >= 0) return srv.requestQuit();
    // Real time for the opener to run and exit before the step looks again.
    if (t == 1) {
      // Gives the real opener up to 5 s to run, and each tick a further 100 ms for it to exit
      // before the step looks again.
      for (int i = 0; i < 500 && !std::filesystem::exists(bin / "xdg-open.target"); i++)
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
  };
  // No error is expected, since outSeen is true; the address is printed instead.
  EXPECT_FALSE(runDefaultBrowser(srv, env));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_GE(p.at, 1);
  // kBrowserNoShow would print the address only at tick 11, so printing by tick 10 means the
  // opener's failure caused it.
  EXPECT_LE(p.at, 10) << "printed on the opener's failure, not after the page failed to call";
  EXPECT_EQ(std::string(p.buf), "Open this address in a web browser: " + srv.URL() + "\n");
  auto target = core::testing::slurp(bin / "xdg-open.target");
  EXPECT_NE(core::testing::slurp(target).find(srv.URL()), std::string::npos) << target;
  srv.Shutdown();
}

TEST(CommandLine, Roads) {
  const std::string cwd = "/work/here";
  struct Case {
    std::vector<std::string> args;
    CommandLine::Road road;
    int mode;
    std::vector<std::string> paths;
  };
  // The cases show that the last of --serve and --browser wins (1 is the browser mode, 2 serving),
  // that -h wins over --version, and --register over it, that "-psn_" arguments are dropped while
  // "-psn" is bad, and that plain paths are resolved against cwd with "." and ".." folded and a
  // trailing slash dropped.
  const Case cases[] = {
      {{}, CommandLine::Normal, 0, {}},
      {{"a.zip", "-V", "b.zip"}, CommandLine::Version, 0, {}},
      {{"--version"}, CommandLine::Version, 0, {}},
      {{"--serve", "--browser"}, CommandLine::Normal, 1, {}},
      {{"--browser", "--serve"}, CommandLine::Normal, 2, {}},
      {{"--shell"}, CommandLine::Help, 0, {}},
      {{"a.zip", "--help"}, CommandLine::Help, 0, {}},
      {{"-h", "--version"}, CommandLine::Help, 0, {}},
      {{"--shell", "extract", "x.zip"}, CommandLine::Shell, 0, {"x.zip"}},
      {{"a.zip", "-psn_0_12345", "-psn_"}, CommandLine::Normal, 0, {"/work/here/a.zip"}},
      {{"--frobnicate", "a.zip"}, CommandLine::BadOption, 0, {}},
      {{"-psn"}, CommandLine::BadOption, 0, {}},
      {{"-"}, CommandLine::Normal, 0, {"/work/here/-"}},
      {{"../a/./b.zip", "/abs/c.7z", "d/"}, CommandLine::Normal, 0, {"/work/a/b.zip", "/abs/c.7z", "/work/here/d"}},
      {{"--register", "--version"}, CommandLine::Register, 0, {}},
      {{"x", "--unregister"}, CommandLine::Unregister, 0, {}},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args, cwd);
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.road, c.road) << name;
    // The mode and paths are compared only where the case keeps them.
    if (cl.road == CommandLine::Normal || cl.road == CommandLine::Shell) {
      EXPECT_EQ(cl.mode, c.mode) << name;
      EXPECT_EQ(cl.paths, c.paths) << name;
    }
  }
  // The shell road's verb is the word after --shell, and its paths stay as given, unresolved.
  EXPECT_EQ(parseCommandLine({"--shell", "extract", "x.zip"}).verb, "extract");
  EXPECT_EQ(parseCommandLine({"x.zip", "--frobnicate"}).bad, "--frobnicate");
}

}  // namespace
}  // namespace morwend::gui
