// libFuzzer target for the LZ decoder with the starter dictionary; the first two bytes give
// the declared size. Decoding must give exactly that many bytes or a fault (corrupt data).
// With the top bit of the first byte set, the rest is encoded and must decode back exactly.
// Build: CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DMORWEND_TESTS=OFF -DMORWEND_FUZZ=ON
//        cmake --build build/fuzz --target mwm_lz_fuzz && build/fuzz/src/mwm/mwm_lz_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/cursor.h"
#include "mwm/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwend;
  if (size < 2) return 0;
  std::span<const uint8_t> rest(data + 2, size - 2);
  const auto& st = mwm::starter();
  if (data[0] & 0x80) {
    auto s = mwm::primedState();
    std::vector<uint8_t> all(st.dict);
    all.insert(all.end(), rest.begin(), rest.end());
    auto enc = mwm::encodeLZ(all, st.dict.size(), *s, {}, 1 + data[1] % 24, 8 + data[1] % 120, 25);
    if (!enc) std::abort();
    auto d = mwm::primedState();
    if (mwm::decodeLZ(*enc, rest.size(), st.dict, *d) != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
    return 0;
  }
  const size_t n = (size_t(data[0]) << 8 | data[1]) * 4;
  auto s = mwm::primedState();
  try {
    if (mwm::decodeLZ(rest, n, st.dict, *s).size() != n) std::abort();
  } catch (const core::Fault&) {
  }
  return 0;
}
