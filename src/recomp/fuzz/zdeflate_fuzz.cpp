// libFuzzer entry for zdeflateOnce.
#include "recomp/fuzz/entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  morwend::recomp::fuzz::zdeflateOnce({data, size});
  return 0;
}
