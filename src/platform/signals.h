// Signals turned into calls on a task of their own, so that a run can stop its work and
// clean up (a half-extracted folder, a member cut short) instead of dying where it is.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
#include <thread>

namespace morwend::platform {

// While it lives, each of the signals calls `on` with the signal's number on a task of
// the watch's own; the handler itself only writes a byte to a pipe. Watches nest: the
// newest takes the signals, and the one before gets them back when it ends.
class SignalWatch {
 public:
  SignalWatch(std::initializer_list<int> signals, std::function<void(int)> on);
  // Puts the earlier handlers back and stops the task.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static constexpr int kMax = 4;
  int fds_[2] = {-1, -1};
  int prevFd_ = -1;
  int count_ = 0;
  int signals_[kMax] = {};
  struct sigaction old_[kMax] {};
  std::thread watcher_;
};

// The first signal that asked the process to end while a watch turned it into a
// cleaner stop; 0 when none did. The programs end by it once they have cleaned up.
int endingSignal();
void noteEndingSignal(int sig);
// Ends the process by the signal, as it would have ended without a handler; the work set
// by setBeforeSignalEnd runs first.
[[noreturn]] void endBySignal(int sig);

// Work every way out by a signal does first (a program sets the temporary-name code's
// lock-file clean-up here, in main, before any task starts): endBySignal, the handlers of
// endOnSignals and any other handler that ends the process by its signal run it. It must
// be async-signal-safe. None by default.
void setBeforeSignalEnd(void (*fn)());
void beforeSignalEnd();
// Makes each of the signals end the process as by default, once beforeSignalEnd has run:
// for the times no watch turns them into a cleaner stop. A watch takes them over while it
// lives and gives them back to this handler.
void endOnSignals(std::initializer_list<int> signals);

// Makes a write past the process's file-size limit (RLIMIT_FSIZE, `ulimit -f`) fail with
// EFBIG, as any other failed write, instead of ending the process by SIGXFSZ where it
// stands: the run then names the file it could not write and cleans up after itself. The
// programs call it first thing; the programs they start get the default back
// (defaultSignalsForChild).
void ignoreFileSizeSignal();
// In a child between fork and exec (async-signal-safe): puts back the default of what
// ignoreFileSizeSignal changed, so that a program we start meets its limits as it would
// anywhere else. The same set for posix_spawn: defaultSignalSet.
void defaultSignalsForChild();
void defaultSignalSet(sigset_t& set);

}  // namespace morwend::platform
