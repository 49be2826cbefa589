// Running one body on several tasks at once, for work that its tasks share among themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace morwend::core {

// Runs body on up to n tasks: n - 1 threads of their own beside the caller's, or fewer when
// the system starts no more (the body must then finish the work on the tasks it has). Returns
// once every task has ended.
inline void runOnTasks(size_t n, const std::function<void()>& body) {
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < n; t++) {
    try {
      helpers.emplace_back(body);
    } catch (const std::system_error&) {
      break;
    }
  }
  body();
}

// Shares the indexes [from, to) among up to tasks tasks in steps of step: each task takes the
// next step in turn and calls body(first, last) for it, until none is left.
inline void runInSteps(size_t from, size_t to, size_t step, size_t tasks,
                       const std::function<void(size_t, size_t)>& body) {
  std::atomic<size_t> next{from};
  runOnTasks(tasks, [&] {
    for (size_t i; (i = next.fetch_add(step)) < to;) body(i, std::min(to, i + step));
  });
}

// Runs body(i) for every i in [0, n): the caller takes them in turn, and before each it starts
// one more task of its own whenever take() lends a processor (take may be empty: then the
// caller does them all); each such task takes indexes too until none is left, and hands its
// processor back with give().
inline void runBorrowing(size_t n, const std::function<bool()>& take, const std::function<void()>& give,
                         const std::function<void(size_t)>& body) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> working{1};
  auto loop = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
  };
  std::vector<std::jthread> helpers;  // joined before what they use goes
  for (size_t i; (i = next.fetch_add(1)) < n;) {
    if (take && n - i > working.load() && take()) {
      try {
        working++;
        helpers.emplace_back([&] {
          loop();
          give();
        });
      } catch (const std::system_error&) {
        working--;
        give();
      }
    }
    body(i);
  }
}

}  // namespace morwend::core
