#include "gui/quitsignals.h"

#include <gtest/gtest.h>

#include <chrono>

#include "gui/signal.h"

namespace morwend::gui {
namespace {

TEST(QuitOnSignals, FirstSignalQuitsAndTheNextOneIsTheDefault) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(sig, nullptr, &before), 0);
    {
      Signal quit;
      QuitOnSignals q([&] { quit.close(); });
      ASSERT_EQ(::raise(sig), 0);
      EXPECT_TRUE(quit.waitFor(std::chrono::seconds(5))) << sig;
      // The shutdown may wait for jobs; another Ctrl+C is not held up by it.
      struct sigaction now {};
      ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
      EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(sig, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
}

}  // namespace
}  // namespace morwend::gui
