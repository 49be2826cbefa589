// A queue that holds nothing: a send returns once a receiver has taken the item, so a
// producer never runs ahead of its workers by more than the items they hold. Closing it
// wakes everyone; sends then fail and receives give null.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace morwend::core {

template <class T>
class Handoff {
 public:
  bool send(std::shared_ptr<T> item) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(item);
    T* mine = slot_.get();
    cv_.notify_all();
    cv_.wait(lk, [&] { return slot_.get() != mine || closed_; });
    return true;
  }
  std::shared_ptr<T> recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_ || closed_; });
    if (!slot_) return nullptr;
    auto item = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<T> slot_;
  bool closed_ = false;
};

}  // namespace morwend::core
