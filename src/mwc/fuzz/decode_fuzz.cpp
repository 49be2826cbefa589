// libFuzzer entry for DecodeBlock: the first byte picks the mode and the size to
// ask for; the rest is the block. Sizes stay small so that each run is quick.
#include <cstddef>
#include <cstdint>
#include <span>

#include "mwc/mwc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int mode = 1 + (data[0] & 1);
  int64_t want = (data[0] >> 1) * 37;
  auto out = morwend::mwc::DecodeBlock(std::span<const uint8_t>(data + 1, size - 1), want, mode);
  if (out && static_cast<int64_t>(out->size()) != want) __builtin_trap();
  return 0;
}
