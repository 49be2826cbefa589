// An opened archive: the chain found, the input that the format reads, and the
// clean-ups to run when its owner closes it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/model.h"

namespace morwend::core {

class Opened {
 public:
  Opened() = default;
  Opened(Opened&&) noexcept = default;
  Opened& operator=(Opened&& o) noexcept {
    if (this != &o) {
      (void)Close();
      Chain = std::move(o.Chain);
      name = std::move(o.name);
      size = o.size;
      input = std::move(o.input);
      single = std::move(o.single);
      closers = std::move(o.closers);
    }
    return *this;
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  ~Opened() { (void)Close(); }

  // Runs the clean-ups newest first; a second call does nothing. Gives the first error.
  Error Close();

  core::Chain Chain;
  std::string name;  // display name
  int64_t size = 0;  // bytes of the archive data, without a trailing recovery record
  std::shared_ptr<Input> input;
  std::string single;  // name of the lone decompressed stream when the chain has no format
  std::vector<std::function<Error()>> closers;
};

}  // namespace morwend::core
