// Our LZO1X coder against the system's liblzo2 (a test oracle only, never linked into the
// programs).
#include <gtest/gtest.h>

#include <lzo/lzo1x.h>
#include <algorithm>
#include <optional>

#include "lzo/lzo.h"
#include "lzo/lzo_testdata.h"

namespace morwend::lzo {
namespace {

using V = std::vector<uint8_t>;

// Checks both directions against liblzo2: it must decode our streams, and we must decode its fast
// and its best-ratio output.
class Lzo2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(lzo_init(), LZO_E_OK); }

  // One spare byte lets an output just one byte too long come back and fail the comparison;
  // anything longer makes liblzo2 report an overrun, which gives nullopt. LZO_E_INPUT_NOT_CONSUMED
  // is allowed because bytes after the end marker are ignored, as in Decompress.
  static std::optional<V> theirDecode(const V& in, size_t cap) {
    V out(cap + 1);
    lzo_uint n = out.size();
    int rc = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &n, nullptr);
    if (rc != LZO_E_OK && rc != LZO_E_INPUT_NOT_CONSUMED) return std::nullopt;
    out.resize(n);
    return out;
  }
  static V theirCompress(const V& in, bool best) {
    // Room for input growth of n + n/16 + 67 bytes; 100,000 bytes get 106,317.
    V out(in.size() + in.size() / 16 + 64 + 3);
    // The two compressors need work memory of different sizes.
    std::vector<uint8_t> wrk(best ? LZO1X_999_MEM_COMPRESS : LZO1X_1_MEM_COMPRESS);
    lzo_uint n = 0;
    int rc = best ? lzo1x_999_compress(in.data(), in.size(), out.data(), &n, wrk.data())
                  : lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data());
    EXPECT_EQ(rc, LZO_E_OK);
    out.resize(n);
    return out;
  }
  static std::vector<V> inputs() {
    // far repeats 60,000 bytes of noise at distance 60,000, beyond the 49,151-byte reach. The
    // repeatAt cases place a match exactly at that limit, and a 3,000-byte match at distance
    // 16,385.
    V far = core::testing::noise(60'000, 4);
    far.insert(far.end(), far.begin(), far.end());
    return {{},
            {'a'},
            V(100'000, 'x'),
            core::testing::noise(50'000, 8),
            testdata::text(300'000),
            far,
            testdata::repeatAt(49151),
            testdata::repeatAt(16385, 3000)};
  }
};

TEST_F(Lzo2, TheyDecodeOurs) {
  for (auto& in : inputs()) {
    auto back = theirDecode(Compress(in), in.size());
    ASSERT_TRUE(back) << in.size();
    EXPECT_EQ(*back, in);
  }
}

TEST_F(Lzo2, WeDecodeTheirs) {
  for (auto& in : inputs()) {
    for (bool best : {false, true}) {
      auto back = Decompress(theirCompress(in, best), static_cast<int64_t>(in.size()));
      ASSERT_TRUE(back) << in.size() << " best " << best;
      EXPECT_EQ(*back, in);
    }
  }
}

// Our stream must hold the exact length bytes each case expects, and liblzo2 must read them back
// to the same data.
TEST_F(Lzo2, ZeroFormLengthsOnMultiplesOf255) {
  for (auto& c : testdata::zeroFormCases()) {
    auto ours = Compress(c.data);
    ASSERT_NE(std::search(ours.begin(), ours.end(), c.form.begin(), c.form.end()), ours.end()) << c.name;
    auto back = theirDecode(ours, c.data.size());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.data) << c.name;
  }
}

TEST_F(Lzo2, HandMadeStreamsAgree) {
  auto far = testdata::farMatchAfterRun();
  auto back = theirDecode(far.stream, far.want.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, far.want);
  auto run = testdata::run(100'000);
  back = theirDecode(run, 100'000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, V(100'000, 'a'));
  // A bound of 0 means the 64 MiB default, so our decoder must give the same 100,000 bytes.
  EXPECT_EQ(*Decompress(run, 0), *back);
}

}  // namespace
}  // namespace morwend::lzo
