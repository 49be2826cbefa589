// The block decoding loop, shared by every generation of the predictor: each generation
// decodes its blocks through decodeWith with its own predictor type.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "bitcode/coder.h"
#include "core/error.h"
#include "mwc/kernels.h"
#include "mwc/mwc.h"

namespace morwend::mwc::blocks {

inline constexpr int64_t maxRecord = 1 << 20;
// The match tables store positions as signed 32-bit numbers.
inline constexpr int64_t maxBlock = INT32_MAX;
// The decoder's first output room: 64 KiB plus 64 bytes per coded byte.
inline constexpr int64_t kFirstRoom = 64 << 10;
inline constexpr int64_t kFirstRatio = 64;

inline core::Error checkArgs(int mode, const Params& p) {
  if (mode != 1 && mode != 2) return core::newError(fmt::format("mwc: unsupported mode {}", mode));
  if (p.rlen < 0 || p.rlen > maxRecord || p.lane < 0 || p.lane > 8 || p.align < 0 || p.align > 1)
    return core::newError("mwc: bad model parameters");
  return {};
}

// Engine faults (allocation failures, the mixer consistency check) become errors here.
inline core::Error faultError(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("mwc: ")) return core::newError(std::string(what));
  return core::newError(fmt::format("mwc: {}", what));
}

inline bool stopped(const std::stop_token& t) { return t.stop_possible() && t.stop_requested(); }

// A cancelled decode gives `cancelled`, the calling generation's own error.
template <class Pred>
core::Result<std::vector<uint8_t>> decodeWith(std::span<const uint8_t> coded, int64_t size, int mode, const Params& p,
                                              std::stop_token cancel, const Kernels* kernels,
                                              const core::Error& cancelled) {
  if (auto err = checkArgs(mode, p)) return core::fail(err);
  if (size < 0 || size > maxBlock) return core::fail(core::newError(fmt::format("mwc: invalid block size {}", size)));
  try {
    if (size == 0) return std::vector<uint8_t>{};
    // The output is also the model's history. It starts with room for what the coded bytes
    // nearly always hold and grows as bytes are decoded, so a short block that declares a huge
    // size fails as truncated before memory for that size is set aside.
    std::vector<uint8_t> out(static_cast<size_t>(std::min(size, kFirstRoom + kFirstRatio * int64_t(coded.size()))));
    bitcode::Decoder dec(coded);
    Pred pred(mode, out.data(), size, p, kernels ? *kernels : mwc::kernels());
    for (int64_t i = 0; i < size; ++i) {
      if ((i & 0xFFFF) == 0 && stopped(cancel)) return core::fail(cancelled);
      if (const auto room = static_cast<int64_t>(out.size()); i + 1 >= room && room < size) {
        out.resize(static_cast<size_t>(std::min(size, 2 * room)));
        pred.rebase(out.data());
      }
      for (int j = 0; j < 8; ++j) pred.update(dec.bit(static_cast<uint32_t>(pred.p())));
      if (dec.position() > coded.size() + 8) return core::fail(core::newError("mwc: compressed data is truncated"));
    }
    return out;
  } catch (const std::exception& e) {
    return core::fail(faultError(e));
  }
}

}  // namespace morwend::mwc::blocks
