#include "core/opened.h"

namespace morwend::core {

Error Opened::Close() {
  Error first;
  while (!closers.empty()) {
    auto f = std::move(closers.back());
    closers.pop_back();
    if (!f) continue;
    Error e = f();
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace morwend::core
