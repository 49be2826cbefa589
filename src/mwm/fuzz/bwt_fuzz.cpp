// libFuzzer target for the block-sorting decoder: the coder stream and the inverse transform
// with indexes taken from the input. Any input must decode to the declared size, report an
// overrun, or refuse a bad index; with the top bit of the first byte set, the rest goes
// through the forward transform and coder and must come back exactly.
// Build as mwm_lz_fuzz, with the target mwm_bwt_fuzz.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mwm/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwend;
  if (size < 3) return 0;
  std::span<const uint8_t> rest(data + 3, size - 3);
  if (data[0] & 0x80) {
    if (rest.empty()) return 0;
    auto r = mwm::bwt(rest);
    auto s = mwm::encodeBWTOutput(r.L);
    std::vector<uint8_t> L, out(rest.size());
    if (!mwm::decodeBWTOutput(s, rest.size(), L) || L != r.L) std::abort();
    mwm::unbwt(L, r.primary, r.seg, out.data());
    if (out != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
    return 0;
  }
  const size_t n = 1 + (size_t(data[1]) << 8 | data[2]) % 20000;
  std::vector<uint8_t> L, out(n);
  if (!mwm::decodeBWTOutput(rest, n, L)) return 0;
  std::array<uint32_t, 15> seg;
  for (int k = 0; k < 15; ++k) seg[k] = uint32_t(k < int(rest.size()) ? rest[k] : 0) * 97 % (n + 2);
  try {
    mwm::unbwt(L, uint32_t(data[0]) * 131 % (n + 2), seg, out.data());
  } catch (const mwm::badIndex&) {
  }
  return 0;
}
