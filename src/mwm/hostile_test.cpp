// Damaged and random blocks under the sanitizers: every answer is exactly the declared size
// or an error, never a crash, a hang or a read outside the block.
#include <gtest/gtest.h>

#include "core/cursor.h"
#include "core/testutil.h"
#include "mwm/internal.h"
#include "mwm/mwm.h"
#include "mwm/testgen.h"

namespace morwend::mwm {
namespace {

using Bytes = std::vector<uint8_t>;

// Decode may fail on a damaged block and that passes; only a success must give exactly the
// declared size. ASSERT_EQ returns from this helper, not from the calling test.
void expectSound(std::span<const uint8_t> block, uint64_t size, const char* what) {
  auto r = Decode(block, size);
  if (r) {
    ASSERT_EQ(r->size(), size) << what;
  }
}

struct Sample {
  const char* name;
  Bytes data;
  Bytes block;
};

std::vector<Sample> samples() {
  std::vector<Sample> s = {
      {"sorted", testing::text(3000, 21), {}},
      {"lz", Bytes(starter().dict.begin() + 5000, starter().dict.begin() + 7000), {}},
      {"x86", testing::x86(4500, 2), {}},
  };
  // Only each sample's data size is used later, as the size the damaged blocks declare.
  for (auto& x : s) x.block = *Encode(x.data, 2);
  // A small split block by hand: text, then a random run.
  Bytes inner = *Encode(testing::text(1000, 5), 1);
  Bytes rest = core::testing::noise(300, 6);
  // Hand-built block: the bytes 3 and 2, the run lengths 1000 and 300, the inner block's length
  // and bytes, a 0, then the 300 noise bytes.
  Bytes b{3, 2};
  for (uint64_t r : {1000, 300}) core::putUvarint(b, r);
  core::putUvarint(b, inner.size());
  b.insert(b.end(), inner.begin(), inner.end());
  b.push_back(0);
  b.insert(b.end(), rest.begin(), rest.end());
  // Zero-filled data stands for the 1300 bytes the two runs add up to.
  s.push_back({"split", Bytes(1300), b});
  return s;
}

TEST(Hostile, EveryTruncation) {
  for (auto& s : samples()) {
    // At most about 40 prefixes per block; for a 2000-byte block, step 50 gives lengths 0, 50, …,
    // 1950, and the whole block is never tried.
    const size_t step = std::max<size_t>(1, s.block.size() / 40);
    for (size_t n = 0; n < s.block.size(); n += step) expectSound(std::span(s.block).first(n), s.data.size(), s.name);
  }
}

TEST(Hostile, MutatedBlocks) {
  uint64_t seed = 1;
  for (auto& s : samples()) {
    for (int i = 0; i < 25; ++i) {
      Bytes b = s.block;
      auto r = core::testing::noise(8, ++seed);
      // One to three flips; each takes its position from two noise bytes and XORs a value from 1
      // to 255, which is never zero.
      for (int k = 0; k < 1 + r[0] % 3; ++k)
        b[(r[1 + 2 * k] | r[2 + 2 * k] << 8) % b.size()] ^= uint8_t(1 + r[7] % 255);
      expectSound(b, s.data.size(), s.name);
      // A declared size that the block cannot meet.
      expectSound(b, s.data.size() + 17, s.name);
    }
  }
}

TEST(Hostile, RandomBlocksOfEveryMethod) {
  for (uint64_t seed = 1; seed <= 120; ++seed) {
    auto b = core::testing::noise(20 + seed % 200, seed);
    // The first byte cycles through 0 to 3, and the sizes run from 1 to 70000.
    b[0] = static_cast<uint8_t>(seed % 4);
    expectSound(b, 1 + (seed * 977) % 70000, "random");
  }
}

TEST(Hostile, RandomLZAndSortedStreams) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    auto s = core::testing::noise(64 + seed * 5, seed + 1000);
    auto st = primedState();
    try {
      auto out = decodeLZ(s, 5000, starter().dict, *st);
      ASSERT_EQ(out.size(), 5000u);
    } catch (const core::Fault&) {
    }
    Bytes L;
    // Its result is ignored: the call just has to return without a crash or an out-of-bounds read.
    decodeBWTOutput(s, 3000, L);
  }
}

}  // namespace
}  // namespace morwend::mwm
