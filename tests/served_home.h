// Test helper for the peer tests: the built desktop program serving its API on a home of
// its own (configuration, data, cache, state and temporary folders inside it), which a test
// starts, quits, kills in the middle of a job and starts again.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/testutil.h"
#include "gui/apiclient_testutil.h"
#include "gui/serve_testutil.h"

#ifndef MORWEND_GUI_BIN
#error "the peer tests are built with MORWEND_GUI_BIN, the path of the built morwend-gui"
#endif

namespace morwend::gui::testing {

class ServedHome {
 public:
  // The program's temporary folder (its TMPDIR).
  std::string tmp() const { return home / "tmp"; }

  // Starts the program on this home's folders. pid is -1 when it could not be started;
  // c's address is empty when it printed no page address.
  void start() {
    std::filesystem::create_directories(tmp());
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", home.path()},
                                                            {"XDG_CONFIG_HOME", home / "config"},
                                                            {"XDG_DATA_HOME", home / "data"},
                                                            {"XDG_CACHE_HOME", home / "cache"},
                                                            {"XDG_STATE_HOME", home / "state"},
                                                            {"TMPDIR", tmp()}};
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    auto served = startServe(MORWEND_GUI_BIN, {}, env);
    pid = served.pid;
    c = ApiClient{served.addr, served.token};
    base = "http://" + served.addr;
    ASSERT_FALSE(served.token.empty()) << served.url;
  }

  // Asks the program to quit and waits for it to end; kills one that printed no address.
  void stop() {
    if (pid <= 0) return;
    if (c.addr.empty()) {
      killNow();
      return;
    }
    c.get("/api/quit");
    int status = 0;
    if (!waitEnd(pid, status)) ADD_FAILURE() << "the program did not end after quit";
    pid = -1;
  }

  // Ends the program at once, by SIGKILL, as a crash or a power cut would.
  void killNow() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // Waits until the job has begun the member `name` (as its "current" shows it); false
  // when the job ended first.
  bool waitCurrent(const std::string& id, const std::string& name) {
    for (int i = 0; i < 30000; i++) {
      auto st = c.get("/api/job?id=" + id).json;
      if (st.value("state", "") != "running") return false;
      if (st.value("current", "") == name) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Kills the program the given time after the job has read its first bytes.
  void killAfterFirstBytes(const std::string& id, std::chrono::milliseconds after) {
    for (int i = 0; i < 3000; i++) {
      auto st = c.get("/api/job?id=" + id).json;
      if (st.value("bytesDone", int64_t{0}) > 0 || st.value("state", "") != "running") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(after);
    killNow();
  }

  // Kills the program `after` the job has begun the member `name` (or has ended).
  void killInside(const std::string& id, const std::string& name, std::chrono::milliseconds after) {
    (void)waitCurrent(id, name);
    std::this_thread::sleep_for(after);
    killNow();
  }

  core::testing::TempDir home;
  // More environment for the next start.
  std::vector<std::pair<std::string, std::string>> moreEnv;
  pid_t pid = -1;
  ApiClient c;
  std::string base;
};

}  // namespace morwend::gui::testing
