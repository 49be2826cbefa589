// The starter dictionary: decoded once per process from the stored stream, which also primes
// the model that every LZ block starts from.
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "core/cursor.h"
#include "mwm/internal.h"

namespace morwend::mwm {

uint32_t crc32of(std::span<const uint8_t> b) {
  uLong c = crc32(0, nullptr, 0);
  for (size_t i = 0; i < b.size(); i += 1u << 30) {
    size_t n = std::min<size_t>(b.size() - i, 1u << 30);
    c = crc32(c, b.data() + i, static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(c);
}

namespace {

Starter buildStarter() {
  Starter st;
  st.primed = std::make_unique<lzState>();
  resetLZState(*st.primed);
  bool ok = true;
  try {
    st.dict = decodeLZ(starterStream(), kDictSize, {}, *st.primed);
  } catch (const core::Fault&) {
    ok = false;
  }
  if (!ok || crc32of(st.dict) != starterCRC()) throw std::logic_error("mwm: built-in starter dictionary is damaged");
  // Blocks start from the counters the dictionary left, but from the initial history.
  st.primed->state = 0;
  for (auto& r : st.primed->reps) r = 1;
  return st;
}

}  // namespace

const Starter& starter() {
  static const Starter s = buildStarter();
  return s;
}

std::unique_ptr<lzState> primedState() { return std::make_unique<lzState>(*starter().primed); }

}  // namespace morwend::mwm
