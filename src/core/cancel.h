// The cancel signal is a std::stop_token: a default one never fires.
#pragma once

#include <stop_token>

#include "core/errors.h"

namespace morwend::core {

inline bool cancelled(const std::stop_token& t) { return t.stop_requested(); }
// ErrCancelled once the signal has fired, else no error.
[[nodiscard]] inline Error Cancelled(const std::stop_token& t) { return t.stop_requested() ? ErrCancelled : Error(); }

}  // namespace morwend::core
