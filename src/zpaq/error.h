// The engine's error convention: failures deep inside are raised by unwinding and
// turned into returned errors at each public operation.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "core/error.h"

namespace morwend::zpaq {

// An engine failure; returned as "zpaq: " followed by the text.
struct Error {
  std::string text;
};

// An error from the outside world (a reader, a writer, the cancel check), returned
// unchanged so callers can compare it by identity.
struct ioError {
  core::Error err;
};

// The engine stops on its cancel signal with this value of its own, raised as an
// ioError so it comes back unprefixed; the archive adapter reports core::ErrCancelled.
inline const core::Error errCancelled = core::sentinel("cancelled");

[[noreturn]] void fail(std::string text);
[[noreturn]] inline void raiseIo(core::Error err) { throw ioError{std::move(err)}; }

// Runs one public operation: engine errors come back "zpaq: "-prefixed, outside errors
// unchanged, a failed allocation (a block may ask for up to 6 GiB of model memory) as
// "zpaq: out of memory", and anything else keeps unwinding to the caller.
template <class F>
[[nodiscard]] core::Error catchErr(F&& f) {
  try {
    std::forward<F>(f)();
    return {};
  } catch (const Error& e) {
    return core::newError("zpaq: " + e.text);
  } catch (const ioError& e) {
    return e.err;
  } catch (const std::bad_alloc&) {
    return core::newError("zpaq: out of memory");
  }
}

}  // namespace morwend::zpaq
