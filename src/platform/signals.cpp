#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace morwend::platform {

namespace {

constexpr char kStop = 0;

volatile sig_atomic_t gWakeFd = -1;
std::atomic<int> gEnding{0};
std::atomic<void (*)()> gBeforeEnd{nullptr};

// Async-signal-safe: one write, errno kept for the code it interrupted.
void onSignal(int sig) {
  int saved = errno;
  if (int fd = gWakeFd; fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

extern "C" void endNow(int sig) {
  beforeSignalEnd();
  ::signal(sig, SIG_DFL);
  // Blocked while this handler runs: delivered as it returns.
  ::raise(sig);
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on) {
  if (::pipe2(fds_, O_CLOEXEC) != 0) return;
  // A full pipe already holds a wake-up, so the handler never needs to wait.
  ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this, on = std::move(on)] {
    for (;;) {
      char b;
      ssize_t n = ::read(fds_[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == kStop) return;
      on(static_cast<unsigned char>(b));
    }
  });
  prevFd_ = gWakeFd;
  gWakeFd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Blocking calls on the other tasks go on rather than fail with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (count_ == kMax) break;
    signals_[count_] = sig;
    ::sigaction(sig, &sa, &old_[count_++]);
  }
}

SignalWatch::~SignalWatch() {
  if (fds_[0] < 0) return;
  for (int i = count_ - 1; i >= 0; i--) ::sigaction(signals_[i], &old_[i], nullptr);
  gWakeFd = prevFd_;
  char b = kStop;
  // The task drains the pipe, so a full one soon has room.
  while (::write(fds_[1], &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  watcher_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int endingSignal() { return gEnding.load(); }

void noteEndingSignal(int sig) {
  int none = 0;
  gEnding.compare_exchange_strong(none, sig);
}

void setBeforeSignalEnd(void (*fn)()) { gBeforeEnd.store(fn); }

void beforeSignalEnd() {
  int saved = errno;
  if (auto fn = gBeforeEnd.load()) fn();
  errno = saved;
}

void endOnSignals(std::initializer_list<int> signals) {
  struct sigaction sa {};
  sa.sa_handler = endNow;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) {
    // A signal the program was started to ignore (nohup) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

void ignoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void defaultSignalsForChild() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

void defaultSignalSet(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGXFSZ);
}

void endBySignal(int sig) {
  std::fflush(nullptr);
  beforeSignalEnd();
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace morwend::platform
