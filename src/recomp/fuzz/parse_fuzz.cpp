// libFuzzer entry for parseOnce.
#include "recomp/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morwend::recomp::fuzz::parseOnce({data, size});
  return 0;
}
