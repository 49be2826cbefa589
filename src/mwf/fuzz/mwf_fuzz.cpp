// libFuzzer target; the first byte picks the road. Decoding arbitrary bytes must give the
// declared size or a fault (corrupt data); encoding arbitrary bytes must decode back exactly.
// Build: CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DMORWEND_TESTS=OFF
//        cmake --build build/fuzz --target mwf_fuzz && build/fuzz/src/mwf/mwf_fuzz -max_total_time=60
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/cursor.h"
#include "mwf/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace morwend;
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 0x80) {
    auto s = mwf::encodeAll(rest, data[0] & 3, {});
    if (!s) std::abort();
    if (mwf::decodeAll(*s, rest.size()) != std::vector<uint8_t>(rest.begin(), rest.end())) std::abort();
    return 0;
  }
  uint64_t n = 0;
  try {
    core::Cursor c(rest);
    n = c.uvarint();
  } catch (const core::Fault&) {
  }
  // Runs and long matches may describe that many bytes in earnest: keep them within memory.
  if (n > (uint64_t(1) << 24)) return 0;
  // Both builds of the decoder's loops must give the same bytes or both refuse the stream.
  auto run = [&](mwf::decodePath path) -> std::optional<std::vector<uint8_t>> {
    try {
      auto out = mwf::decodeWith(path, rest, n);
      if (out.size() != n) std::abort();
      return out;
    } catch (const core::Fault&) {
      return std::nullopt;
    }
  };
  auto portable = run(mwf::decodePath::portable);
  if (mwf::haveBmi2() && run(mwf::decodePath::bmi2) != portable) std::abort();
  return 0;
}
