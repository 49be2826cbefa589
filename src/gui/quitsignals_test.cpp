#include "gui/quitsignals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "gui/signal.h"

namespace morwend::gui {
namespace {

// Whatever the first signal, it quits; then a second Ctrl+C is the default (out now),
// while SIGTERM and SIGHUP, which a logout sends one after the other, only ask to quit
// again and leave the process to finish its shutdown.
TEST(QuitOnSignals, FirstSignalQuitsThenOnlyCtrlCEndsAtOnce) {
  for (int first : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(first));
    struct sigaction before[3]{};
    const int all[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; i++) ASSERT_EQ(::sigaction(all[i], nullptr, &before[i]), 0);
    {
      Signal quit;
      std::atomic<int> asked{0};
      QuitOnSignals q([&] {
        asked++;
        quit.close();
      });
      ASSERT_EQ(::raise(first), 0);
      ASSERT_TRUE(quit.waitFor(std::chrono::seconds(5)));
      struct sigaction now {};
      ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_DFL);
      for (int later : {SIGTERM, SIGHUP}) {
        ASSERT_EQ(::sigaction(later, nullptr, &now), 0);
        // Checked before raising: a default action here would end the test program.
        ASSERT_NE(now.sa_handler, SIG_DFL) << strsignal(later);
        ASSERT_NE(now.sa_handler, SIG_IGN) << strsignal(later) << ": a child started now would inherit it";
        ASSERT_EQ(::raise(later), 0);
      }
      for (int i = 0; i < 500 && asked < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(asked, 3);
    }
    for (int i = 0; i < 3; i++) {
      struct sigaction after {};
      ASSERT_EQ(::sigaction(all[i], nullptr, &after), 0);
      EXPECT_EQ(after.sa_handler, before[i].sa_handler) << strsignal(all[i]);
    }
  }
}

}  // namespace
}  // namespace morwend::gui
