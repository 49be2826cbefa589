#include "gui/quitsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace morwend::gui {

namespace {

// SIGHUP: the terminal the program ran in was closed.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
constexpr char kSignalled = 's';
constexpr char kStop = 'x';

volatile sig_atomic_t gWakeFd = -1;

// Async-signal-safe: one write, errno kept for the code it interrupted.
void onSignal(int) {
  int saved = errno;
  if (int fd = gWakeFd; fd >= 0) {
    char b = kSignalled;
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(std::function<void()> quit) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  // A full pipe already holds a wake-up, so the handler never needs to wait.
  ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  gWakeFd = fds_[1];
  watcher_ = std::thread([this, quit = std::move(quit)] {
    for (;;) {
      char b;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStop) return;
      // Shutdown may wait for jobs; whoever presses Ctrl+C again wants out now.
      for (int sig : kSignals) ::signal(sig, SIG_DFL);
      quit();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Blocking calls on the other tasks go on rather than fail with EINTR.
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &sa, &old_[i]);
}

QuitOnSignals::~QuitOnSignals() {
  if (fds_[0] < 0) return;
  for (size_t i = 0; i < std::size(kSignals); i++) ::sigaction(kSignals[i], &old_[i], nullptr);
  gWakeFd = -1;
  char b = kStop;
  // The task drains the pipe, so a full one soon has room.
  while (::write(fds_[1], &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  watcher_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace morwend::gui
