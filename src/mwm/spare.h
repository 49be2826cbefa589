// Processors an encode may borrow while it runs, apart from the rest of the engine's header so
// that the engine proper stays free of the core library.
#pragma once

#include <functional>

namespace morwend::mwm {

// take() gives true when a processor is spare at that moment; the encode that got it hands it
// back with give() once it is done with it. What the encode writes does not depend on it.
struct Spare {
  std::function<bool()> take;
  std::function<void()> give;
};

}  // namespace morwend::mwm
