// The desktop program against a real browser and as a process: Debian's chromium,
// headless, started as the app window, must reach the page and send heartbeats; the
// program's command line must print, serve and end as documented.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/testutil.h"
#include "gui/api.h"
#include "gui/rawhttp_testutil.h"
#include "gui/serve_testutil.h"
#include "gui/server.h"
#include "gui/window.h"
#include "platform/process.h"

namespace morwend::gui {
namespace {

using namespace std::chrono_literals;

TEST(GuiBrowser, HeadlessChromiumAppWindowHeartbeats) {
  std::string chromium = platform::findOnPath("chromium");
  if (chromium.empty()) GTEST_FAIL() << "chromium not installed (run scripts/setup)";
  core::testing::TempDir dir;
  // The program passes exactly its own arguments; the wrapper adds what a machine
  // without a display or a user namespace needs.
  std::string wrapper = dir / "chromium-headless";
  core::testing::put(wrapper, "#!/bin/sh\nexec " + chromium +
                                  " --headless=new --no-sandbox --disable-gpu --disable-dev-shm-usage "
                                  "--no-zygote --disable-background-networking \"$@\" >/dev/null 2>&1\n");
  ::chmod(wrapper.c_str(), 0755);

  Server srv("0.1.0", {});
  Api api(srv, defaultCoreOps(), "", "");
  srv.addRoutes(serviceRoutes(api));
  ASSERT_FALSE(srv.Start());
  RealClock clock;
  WindowEnv env;
  env.clock = &clock;
  env.browsers = {wrapper};
  // The page beats at once and every 3 seconds: wait for two beats, then end the run.
  std::thread watch([&] {
    auto until = std::chrono::steady_clock::now() + 60s;
    int64_t first = 0;
    while (std::chrono::steady_clock::now() < until) {
      int64_t b = srv.lastBeatNano();
      if (b != 0 && first == 0) first = b;
      if (first != 0 && b != first) break;
      std::this_thread::sleep_for(50ms);
    }
    srv.requestQuit();
  });
  bool shown = runAppMode(srv, env);
  watch.join();
  int64_t beat = srv.lastBeatNano();
  srv.Shutdown();
  EXPECT_TRUE(shown);
  EXPECT_NE(beat, 0) << "the page never sent a heartbeat";
}

std::string guiBinary() { return MORWEND_GUI_BIN; }

// Runs the program to its end; the standard output, the standard error and the status.
struct Printed {
  std::string out, err;
  int status = -1;
};

Printed runGui(const std::string& args) {
  core::testing::TempDir dir;
  std::string errFile = dir / "stderr";
  Printed r;
  auto ran = testing::runShell(guiBinary() + " " + args + " 2>" + errFile + " </dev/null");
  r.out = std::move(ran.out);
  r.status = ran.status;
  r.err = core::testing::slurp(errFile);
  return r;
}

TEST(GuiCommandLine, VersionHelpAndUnknownOptions) {
  auto v = runGui("a.zip -V b.zip");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "morwend-gui 0.1.0\n");
  // Help, and "--shell" without a verb, print the usage at once: none of them starts a
  // server or waits for a browser.
  for (const char* args : {"--help", "-h", "--shell", "x.zip --help"}) {
    auto h = runGui(args);
    EXPECT_EQ(h.status, 0) << args;
    EXPECT_TRUE(h.out.starts_with("Usage: morwend-gui ")) << args << ": " << h.out;
    EXPECT_NE(h.out.find("--serve"), std::string::npos) << args;
    EXPECT_EQ(h.err, "") << args;
  }
  // An option the program doesn't know is a mistake, not a file to open.
  for (const char* args : {"--frobnicate", "x.zip -q"}) {
    auto b = runGui(args);
    EXPECT_EQ(b.status, 2) << args;
    EXPECT_EQ(b.out, "") << args;
    std::string opt = std::string(args).substr(std::string(args).rfind(' ') + 1);
    EXPECT_TRUE(b.err.starts_with("morwend-gui: unknown option " + opt + "\n")) << args << ": " << b.err;
    EXPECT_NE(b.err.find("Usage: morwend-gui "), std::string::npos) << args;
  }
}

TEST(GuiCommandLine, ServePrintsTheAddressAndServes) {
  auto served = testing::startServe(guiBinary(), {"x.zip"});
  ASSERT_GE(served.pid, 0);
  pid_t pid = served.pid;
  ASSERT_TRUE(served.url.starts_with("http://127.0.0.1:")) << served.url;
  ASSERT_FALSE(served.token.empty()) << served.url;
  std::string addr = served.addr, token = served.token;
  EXPECT_EQ(token.size(), 48u);
  int port = testing::portOf(addr);
  auto page = testing::rawExchange(port, "GET / HTTP/1.1\r\nHost: " + addr + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  auto quit = testing::rawExchange(port, "POST /api/quit HTTP/1.1\r\nHost: " + addr + "\r\nX-Morwend-Token: " + token +
                                             "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  int status = 0;
  if (!testing::waitEnd(pid, status)) FAIL() << "the program did not end after quit";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morwend::gui
