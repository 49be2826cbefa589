// Runs clean-up on every way out of a scope unless dismissed.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace morwend::core {

template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

// A stack of clean-ups run newest first.
class GuardStack {
 public:
  GuardStack() = default;
  GuardStack(const GuardStack&) = delete;
  GuardStack& operator=(const GuardStack&) = delete;
  ~GuardStack() { run(); }
  void push(std::function<void()> f) { fs_.push_back(std::move(f)); }
  void dismiss() { fs_.clear(); }
  void run() {
    while (!fs_.empty()) {
      auto f = std::move(fs_.back());
      fs_.pop_back();
      if (f) f();
    }
  }

 private:
  std::vector<std::function<void()>> fs_;
};

}  // namespace morwend::core
