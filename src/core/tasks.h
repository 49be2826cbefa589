// Running one body on several tasks at once, for work that its tasks share among themselves.
#pragma once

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

}  // namespace morwend::core
