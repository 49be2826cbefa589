// A signal that is closed once and can be waited on, with or without a time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace morwend::gui {

class Signal {
 public:
  // Later calls do nothing.
  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Gives true once closed, false when the time ran out first.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace morwend::gui
