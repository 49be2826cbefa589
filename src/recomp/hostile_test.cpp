// The fuzz targets' bodies over mutated real inputs, under the sanitizers of the test build.
#include "recomp/fuzz/entries.h"
#include "recomp/recordtestutil.h"

namespace morwend::recomp {
namespace {

// Each mutation takes its own 8 noise bytes, so results depend only on seed, n and salt. An empty
// seed becomes a single noise byte. One case in three truncates to a 16-bit value modulo the size,
// which can reach length 0. The other two flip one to three bytes at noise-chosen positions,
// XORing each with an odd value so the byte always changes.
std::vector<std::vector<uint8_t>> mutations(const std::vector<uint8_t>& seed, int n, uint64_t salt) {
  std::vector<std::vector<uint8_t>> out;
  auto x = core::testing::noise(static_cast<size_t>(n) * 8, salt);
  for (int i = 0; i < n; i++) {
    auto m = seed;
    size_t r = static_cast<size_t>(i) * 8;
    if (m.empty()) {
      out.push_back({x[r]});
      continue;
    }
    switch (x[r] % 3) {
      case 0: m.resize((size_t(x[r + 1]) << 8 | x[r + 2]) % m.size()); break;
      default:
        for (int k = 0; k < 1 + x[r + 3] % 3; k++) m[(size_t(x[r + 4 + k]) << 8 | x[r + 1]) % m.size()] ^= x[r + 2] | 1;
    }
    out.push_back(std::move(m));
  }
  return out;
}

TEST(Hostile, RestoreParseAndDecodeSurviveMutations) {
  auto text = testing::text(6000, 12);
  auto def = testing::zlibDeflate({5, 7, 12, false}, text);
  auto png = testing::makePng(30, 20, 9, 200);
  auto t = Transform(png);
  ASSERT_TRUE(t.ok);
  dstream s;
  ASSERT_TRUE(parseDeflate(def, s));
  auto body = diffEncode(s);
  // The leading byte is the body length, capped at 255 because diffDecodeOnce reads the cut from a
  // single byte, so a longer body is truncated here.
  std::vector<uint8_t> bodyAndRaw = {static_cast<uint8_t>(std::min<size_t>(body.size(), 255))};
  bodyAndRaw.insert(bodyAndRaw.end(), body.begin(), body.begin() + bodyAndRaw[0]);
  bodyAndRaw.insert(bodyAndRaw.end(), s.raw.begin(), s.raw.end());
  for (auto& m : mutations(t.stream, 300, 1)) fuzz::restoreOnce(m);
  for (auto& m : mutations(def, 300, 2)) fuzz::parseOnce(m);
  for (auto& m : mutations(bodyAndRaw, 300, 3)) fuzz::diffDecodeOnce(m);
  // These four bytes become settings 5, 4, 9 and false under zdeflateOnce's modulo mapping;
  // mutations may change them to any other valid setting.
  std::vector<uint8_t> z = {4, 3, 1, 0};
  z.insert(z.end(), text.begin(), text.begin() + 3000);
  for (auto& m : mutations(z, 40, 4)) fuzz::zdeflateOnce(m);
}

}  // namespace
}  // namespace morwend::recomp
